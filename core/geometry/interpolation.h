// Spherical linear interpolation between two directions.
#pragma once

#include "geometry/point.h"

namespace korvalen {

// Interpolates the directions of a and b (radii ignored) at t clamped to [0, 1].
// Equal directions (angle below 1e-10) return (1, a.theta, a.phi) for any t;
// opposite directions rotate from a through the plane containing a helper axis
// (+z, or +x when a is within acos(0.9) of a pole). The result's radius is the
// norm of the interpolated vector (1 up to rounding).
SphericalPoint slerp(SphericalPoint a, SphericalPoint b, double t) noexcept;

}  // namespace korvalen
