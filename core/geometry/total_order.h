// IEEE 754 totalOrder on doubles: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
// Used wherever floats are sorted or binned so that NaN and signed zeros have a
// fixed place (a plain `<` is not a strict weak order once NaN is present).
#pragma once

#include <bit>
#include <cstdint>

namespace korvalen {

// A signed integer whose natural order is the IEEE total order of `value`, and
// which maps back to the same bits (see from_total_order_key).
inline std::int64_t total_order_key(double value) noexcept {
    const auto bits = std::bit_cast<std::int64_t>(value);
    // Negative values: flip the magnitude bits so that larger magnitudes sort lower.
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

inline double from_total_order_key(std::int64_t key) noexcept {
    return std::bit_cast<double>(key ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(key >> 63) >> 1));
}

inline bool total_order_less(double a, double b) noexcept {
    return total_order_key(a) < total_order_key(b);
}

}  // namespace korvalen
