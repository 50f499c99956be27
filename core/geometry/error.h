// KorvalenError: the geometry error enumeration. Each variant carries the
// offending values; `message()` is the user-visible display text.
#pragma once

#include <cstddef>
#include <string>

namespace korvalen {

struct KorvalenError {
    enum class Kind {
        InvalidRadius,
        InvalidTheta,
        InvalidPhi,
        InvalidLatitude,
        InvalidLongitude,
        InvalidAltitude,
        InvalidShellBounds,
        InvalidBandBounds,
        InvalidConeAngle,
        InvalidCapAngle,
        InvalidWedgeBounds,
        ZeroVector,
        DimensionMismatch,
    };

    Kind kind;
    // The carried values: one value in `a`, pairs in `a` and `b`.
    double a = 0.0;
    double b = 0.0;
    // DimensionMismatch carries unsigned lengths.
    std::size_t expected = 0;
    std::size_t actual = 0;

    static KorvalenError with_value(Kind kind, double value) { return {kind, value}; }
    static KorvalenError with_pair(Kind kind, double first, double second) {
        return {kind, first, second};
    }
    static KorvalenError dimension_mismatch(std::size_t expected, std::size_t actual) {
        return {Kind::DimensionMismatch, 0.0, 0.0, expected, actual};
    }

    std::string message() const;
    bool operator==(const KorvalenError&) const = default;
};

}  // namespace korvalen
