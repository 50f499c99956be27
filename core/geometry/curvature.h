// Spherical triangle areas and the curvature signature of a point set. Points are
// used through their unit directions (radius ignored); results in steradians.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "geometry/point.h"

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

}  // namespace korvalen
