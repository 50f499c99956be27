// The three point records. Angles are radians: theta is the azimuth in [0, 2π)
// measured in the x-y plane from +x towards +y, phi the polar angle from +z in
// [0, π]. Geographic points are in degrees on the unit sphere (latitude 90 is the
// +z pole, longitude 0 the +x direction) with the altitude in sphere radii.
//
// The validating constructors (`make`) check their ranges; records built
// directly (by conversions) are not checked again.
#pragma once

#include "geometry/error.h"
#include "support/result.h"

namespace korvalen {

struct SphericalPoint {
    double r = 0.0;
    double theta = 0.0;
    double phi = 0.0;

    // Field-wise (a NaN field never compares equal).
    bool operator==(const SphericalPoint&) const = default;

    // Checks r >= 0 (a NaN radius passes), theta in [0, 2π), phi in [0, π].
    static Result<SphericalPoint, KorvalenError> make(double r, double theta, double phi);
};

struct CartesianPoint {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;

    bool operator==(const CartesianPoint&) const = default;
};

struct GeoPoint {
    double lat = 0.0;
    double lon = 0.0;
    double alt = 0.0;

    bool operator==(const GeoPoint&) const = default;

    // Checks |lat| <= 90, |lon| <= 180, alt >= 0.
    static Result<GeoPoint, KorvalenError> make(double lat, double lon, double alt);
};

}  // namespace korvalen
