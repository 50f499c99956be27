/*
 * Builds the user-visible text for each KorvalenError kind. It fills the text::message
 * placeholders in order from the carried fields: a alone for single values, a and b for bound
 * pairs, and expected and actual for length mismatches.
 */
#include "geometry/error.h"

#include "support/text.h"

namespace korvalen {

std::string KorvalenError::message() const {
    using text::message;
    switch (kind) {
        case Kind::InvalidRadius: return message("invalid radius {}: must be >= 0", {a});
        case Kind::InvalidTheta: return message("invalid theta {}: must be in [0, 2π)", {a});
        case Kind::InvalidPhi: return message("invalid phi {}: must be in [0, π]", {a});
        case Kind::InvalidLatitude: return message("invalid latitude {}: must be in [-90, 90]", {a});
        case Kind::InvalidLongitude: return message("invalid longitude {}: must be in [-180, 180]", {a});
        case Kind::InvalidAltitude: return message("invalid altitude {}: must be >= 0", {a});
        case Kind::InvalidShellBounds: return message("invalid shell bounds: inner {} must be < outer {}", {a, b});
        case Kind::InvalidBandBounds: return message("invalid band bounds: phi_min {} must be < phi_max {}", {a, b});
        case Kind::InvalidConeAngle: return message("invalid cone: half_angle {} must be in (0, π]", {a});
        case Kind::InvalidCapAngle: return message("invalid cap: half_angle {} must be in (0, π]", {a});
        case Kind::InvalidWedgeBounds:
            return message("invalid wedge bounds: theta_min {} and theta_max {} must be in [0, 2π)", {a, b});
        // ZeroVector carries no value, so its text is fixed.
        case Kind::ZeroVector: return "zero vector cannot be normalized";
        case Kind::DimensionMismatch: return message("vector length mismatch: expected {}, got {}", {expected, actual});
    }
    // Reached only when kind holds a value outside the listed enumerators, which a cast can
    // produce; the text is then an empty string.
    return {};
}

}  // namespace korvalen
