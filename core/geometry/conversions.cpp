/*
 * Converts between geographic, spherical and Cartesian point forms, with geographic points on the
 * unit sphere raised by their altitude. geo_to_cartesian passes through the spherical form.
 * cartesian_to_spherical and normalize both treat a stable_norm3 result below ε as the zero
 * vector.
 */
#include "geometry/conversions.h"

#include <algorithm>
#include <cmath>

#include "geometry/constants.h"
#include "support/norm.h"

namespace korvalen {

double wrap_two_pi(double angle) noexcept {
    double m = std::fmod(angle, kTwoPi);
    // fmod keeps the sign of its argument, so a remainder such as -π/2 is lifted to 3π/2.
    if (m < 0) m += kTwoPi;
    return m;
}

CartesianPoint spherical_to_cartesian(SphericalPoint p) noexcept {
    const double s = std::sin(p.phi);
    return {p.r * s * std::cos(p.theta), p.r * s * std::sin(p.theta), p.r * std::cos(p.phi)};
}

SphericalPoint cartesian_to_spherical(CartesianPoint p) noexcept {
    const double r = stable_norm3(p.x, p.y, p.z);
    if (r < kEpsilon) return {0.0, 0.0, 0.0};
    const double theta = wrap_two_pi(std::atan2(p.y, p.x));
    // Rounding can push z / r just past ±1, where acos would give NaN.
    const double c = std::clamp(p.z / r, -1.0, 1.0);
    return {r, theta, std::acos(c)};
}

SphericalPoint geo_to_spherical(GeoPoint p) noexcept {
    // Latitude 90 maps to phi 0 at the +z pole; for example, latitude 30 gives phi = 60° in
    // radians.
    return {p.alt + 1.0, wrap_two_pi(p.lon * kDegToRad), (90.0 - p.lat) * kDegToRad};
}

GeoPoint spherical_to_geo(SphericalPoint p) noexcept {
    const double lat = 90.0 - p.phi * kRadToDeg;
    double lon = p.theta * kRadToDeg;
    // An azimuth past π becomes a negative longitude, so 270° gives -90°.
    if (lon > 180.0) lon -= 360.0;
    const double alt = p.r - 1.0 > 0 ? p.r - 1.0 : 0.0;
    return {lat, lon, alt};
}

CartesianPoint geo_to_cartesian(GeoPoint p) noexcept {
    return spherical_to_cartesian(geo_to_spherical(p));
}

double magnitude(CartesianPoint p) noexcept { return stable_norm3(p.x, p.y, p.z); }

CartesianPoint normalize(CartesianPoint p) noexcept {
    const double m = magnitude(p);
    if (m < kEpsilon) return {0.0, 0.0, 0.0};
    return {p.x / m, p.y / m, p.z / m};
}

}  // namespace korvalen
