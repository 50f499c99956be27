/*
 * Validating constructors for spherical and geographic points. Each returns the first failed range
 * check as a KorvalenError carrying the offending value.
 */
#include "geometry/point.h"

#include <cmath>

#include "geometry/constants.h"

namespace korvalen {

Result<SphericalPoint, KorvalenError> SphericalPoint::make(double r, double theta, double phi) {
    using K = KorvalenError::Kind;
    if (r < 0) return unexpected(KorvalenError::with_value(K::InvalidRadius, r));
    // Written as a negated range so that NaN fails, since every comparison with NaN is false.
    if (!(theta >= 0 && theta < kTwoPi))
        return unexpected(KorvalenError::with_value(K::InvalidTheta, theta));
    if (!(phi >= 0 && phi <= kPi)) return unexpected(KorvalenError::with_value(K::InvalidPhi, phi));
    return SphericalPoint{r, theta, phi};
}

Result<GeoPoint, KorvalenError> GeoPoint::make(double lat, double lon, double alt) {
    using K = KorvalenError::Kind;
    if (!(std::fabs(lat) <= 90.0))
        return unexpected(KorvalenError::with_value(K::InvalidLatitude, lat));
    if (!(std::fabs(lon) <= 180.0))
        return unexpected(KorvalenError::with_value(K::InvalidLongitude, lon));
    // alt < 0 is false for NaN, so a NaN altitude passes, like a NaN radius.
    if (alt < 0) return unexpected(KorvalenError::with_value(K::InvalidAltitude, alt));
    return GeoPoint{lat, lon, alt};
}

}  // namespace korvalen
