// The angle between two 3-D vectors as the item algorithms measure it: 0 when the
// product of their Euclidean norms is below machine epsilon, otherwise the
// arccosine of the dot product over that product, clamped to [-1, 1] first.
#pragma once

#include <algorithm>
#include <cmath>

#include "geometry/constants.h"
#include "geometry/conversions.h"
#include "geometry/vec3.h"

namespace korvalen {

// Angle in radians, from the two vectors' norms computed beforehand (so hot loops
// reuse them); identical to vector_angle(a, b).
inline double vector_angle_with_norms(CartesianPoint a, double norm_a, CartesianPoint b, double norm_b) noexcept {
    const double product = norm_a * norm_b;
    if (product < kEpsilon) return 0.0;
    return std::acos(std::clamp(vec3::dot(a, b) / product, -1.0, 1.0));
}

inline double vector_angle(CartesianPoint a, CartesianPoint b) noexcept {
    return vector_angle_with_norms(a, magnitude(a), b, magnitude(b));
}

}  // namespace korvalen
