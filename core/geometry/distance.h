// Distances between points on the sphere and the cosine similarity of raw vectors.
#pragma once

#include <span>

#include "geometry/error.h"
#include "geometry/point.h"
#include "support/result.h"

namespace korvalen {

// Unit direction of a spherical point from its angles alone (radius ignored).
CartesianPoint unit_direction(SphericalPoint p) noexcept;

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
