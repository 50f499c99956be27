// Numeric constants of the sphere geometry (all 64-bit).
#pragma once

namespace korvalen {

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;
inline constexpr double kDegToRad = 0.017453292519943295;  // π / 180
inline constexpr double kRadToDeg = 57.29577951308232;     // 180 / π
// Machine epsilon: a norm below it counts as zero.
inline constexpr double kEpsilon = 2.220446049250313e-16;

}  // namespace korvalen
