// Distances between points on the sphere and the cosine similarity of raw vectors.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "geometry/error.h"
#include "geometry/point.h"
#include "support/result.h"

namespace korvalen {

// Unit direction of a spherical point from its angles alone (radius ignored).
CartesianPoint unit_direction(SphericalPoint p) noexcept;

// unit_direction of every point, in order, kept as three coordinate arrays: the
// layout the dot-product scans over many directions read.
struct UnitDirections {
    std::vector<double> x, y, z;

    UnitDirections() = default;
    explicit UnitDirections(std::span<const SphericalPoint> points);
    std::size_t size() const noexcept { return x.size(); }
    CartesianPoint at(std::size_t i) const noexcept { return {x[i], y[i], z[i]}; }
};

// Angle in radians in [0, π] between the directions of a and b (radii ignored),
// as atan2(|u × v|, u · v), accurate for nearly equal and nearly opposite directions.
double angular_distance(SphericalPoint a, SphericalPoint b) noexcept;

// angular_distance × radius; the radius is not checked.
double great_circle_distance(SphericalPoint a, SphericalPoint b, double radius) noexcept;

// Euclidean distance between the Cartesian forms, each at its own radius.
double chord_distance(SphericalPoint a, SphericalPoint b) noexcept;

// Cosine of the angle between a and b (sums in index order), clamped to [-1, 1];
// 0 for empty input or a norm product below ε. Lengths must match
// (DimensionMismatch{expected = a.size(), actual = b.size()}).
Result<double, KorvalenError> cosine_similarity(std::span<const double> a,
                                                std::span<const double> b) noexcept;

}  // namespace korvalen
