// Small inline vector algebra on CartesianPoint, shared by the geometry code.
#pragma once

#include <cmath>

#include "geometry/point.h"

namespace korvalen::vec3 {

inline double dot(CartesianPoint a, CartesianPoint b) noexcept {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline CartesianPoint cross(CartesianPoint a, CartesianPoint b) noexcept {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double norm(CartesianPoint a) noexcept { return std::sqrt(dot(a, a)); }
inline CartesianPoint scale(CartesianPoint a, double s) noexcept { return {a.x * s, a.y * s, a.z * s}; }
inline CartesianPoint add(CartesianPoint a, CartesianPoint b) noexcept {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline CartesianPoint sub(CartesianPoint a, CartesianPoint b) noexcept {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

}  // namespace korvalen::vec3
