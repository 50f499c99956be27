// Conversions between the three point forms, and vector magnitude/normalisation.
// All are pure, allocation-free and total: degenerate input (zero vectors, NaN)
// flows through the formulas.
#pragma once

#include "geometry/point.h"

namespace korvalen {

CartesianPoint spherical_to_cartesian(SphericalPoint p) noexcept;
// r < ε gives (0, 0, 0); theta is reduced into [0, 2π), phi = acos(clamp(z / r)).
SphericalPoint cartesian_to_spherical(CartesianPoint p) noexcept;
// r = alt + 1, theta = lon in radians reduced into [0, 2π), phi = (90 - lat) in radians.
SphericalPoint geo_to_spherical(GeoPoint p) noexcept;
// Longitude in (-180, 180] for theta in [0, 2π); altitude r - 1 clamped at 0.
GeoPoint spherical_to_geo(SphericalPoint p) noexcept;
CartesianPoint geo_to_cartesian(GeoPoint p) noexcept;

double magnitude(CartesianPoint p) noexcept;
// Unit vector; a vector with norm below ε gives (0, 0, 0).
CartesianPoint normalize(CartesianPoint p) noexcept;

// Reduces an angle in radians into [0, 2π) (floating remainder, then +2π if negative).
double wrap_two_pi(double angle) noexcept;

}  // namespace korvalen
