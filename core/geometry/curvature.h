// Spherical triangle areas and the curvature signature of a point set. Points are
// used through their unit directions (radius ignored); results in steradians.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "geometry/point.h"
#include "geometry/vec3.h"

namespace korvalen {

// Spherical excess (area) of triangle abc by L'Huilier's theorem, with the sides
// the angles between the vertex directions; 0 when the L'Huilier product is
// negative (degenerate triangles give 0).
double spherical_excess(SphericalPoint a, SphericalPoint b, SphericalPoint c) noexcept;

// Excess of triangle (points[vertex], points[f], points[g]) for every pair f < g
// with f, g != vertex, sorted ascending in IEEE total order. Empty when vertex >=
// points.size() or fewer than 3 points. Rows run in parallel from 128 points; the
// result is the same.
std::vector<double> curvature_signature(std::size_t vertex, std::span<const SphericalPoint> points);

// The two formulas behind spherical_excess, for callers that must reproduce its
// bits from sides they computed once (the navigator's triple scan).
// The angle between two directions, atan2(|u × v|, u · v) (symmetric bit for bit).
inline double angle_between(CartesianPoint u, CartesianPoint v) noexcept {
    return std::atan2(vec3::norm(vec3::cross(u, v)), vec3::dot(u, v));
}

// L'Huilier from the three sides (side_a opposite vertex a, and so on); 0 when the
// product is negative.
inline double excess_from_sides(double side_a, double side_b, double side_c) noexcept {
    const double s = (side_a + side_b + side_c) / 2.0;
    const double p = std::tan(s / 2.0) * std::tan((s - side_a) / 2.0) * std::tan((s - side_b) / 2.0) *
                     std::tan((s - side_c) / 2.0);
    if (p < 0.0) return 0.0;
    return 4.0 * std::atan(std::sqrt(p));
}

}  // namespace korvalen
