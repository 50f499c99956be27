#include "geometry/error.h"

#include "support/text.h"

namespace korvalen {

std::string KorvalenError::message() const {
    using text::append_float;
    std::string out;
    auto one = [&](const char* head, const char* tail) {
        out += head;
        append_float(out, a);
        out += tail;
    };
    auto two = [&](const char* head, const char* mid, const char* tail) {
        out += head;
        append_float(out, a);
        out += mid;
        append_float(out, b);
        out += tail;
    };
    switch (kind) {
        case Kind::InvalidRadius: one("invalid radius ", ": must be >= 0"); break;
        case Kind::InvalidTheta: one("invalid theta ", ": must be in [0, 2π)"); break;
        case Kind::InvalidPhi: one("invalid phi ", ": must be in [0, π]"); break;
        case Kind::InvalidLatitude: one("invalid latitude ", ": must be in [-90, 90]"); break;
        case Kind::InvalidLongitude: one("invalid longitude ", ": must be in [-180, 180]"); break;
        case Kind::InvalidAltitude: one("invalid altitude ", ": must be >= 0"); break;
        case Kind::InvalidShellBounds:
            two("invalid shell bounds: inner ", " must be < outer ", "");
            break;
        case Kind::InvalidBandBounds:
            two("invalid band bounds: phi_min ", " must be < phi_max ", "");
            break;
        case Kind::InvalidConeAngle: one("invalid cone: half_angle ", " must be in (0, π]"); break;
        case Kind::InvalidCapAngle: one("invalid cap: half_angle ", " must be in (0, π]"); break;
        case Kind::InvalidWedgeBounds:
            two("invalid wedge bounds: theta_min ", " and theta_max ", " must be in [0, 2π)");
            break;
        case Kind::ZeroVector: out = "zero vector cannot be normalized"; break;
        case Kind::DimensionMismatch:
            out = "vector length mismatch: expected ";
            text::append_int(out, expected);
            out += ", got ";
            text::append_int(out, actual);
            break;
    }
    return out;
}

}  // namespace korvalen
