// Seeded generators. There is no global random state: every user owns a
// SplitMix64 whose state it seeds (a fixed constant or a caller's seed), so the
// same input always draws the same numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvalen {

class SplitMix64 {
public:
    // The state starts at `seed` itself (no mixing).
    explicit SplitMix64(std::uint64_t seed) noexcept : state_(seed) {}

    static constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ULL;

    // Adds kGamma to the state and returns the mixed value.
    std::uint64_t next_u64() noexcept {
        state_ += kGamma;
        return mix(state_);
    }
    // The value next_u64() returns when the state before the call is `state`; the
    // d-th draw (from 0) after a state s is mix(s + (d + 1)·kGamma), so draws can be
    // taken out of order or on several threads.
    static std::uint64_t draw_at(std::uint64_t state, std::uint64_t d) noexcept {
        return mix(state + (d + 1) * kGamma);
    }
    // Skips `draws` draws at once.
    void advance(std::uint64_t draws) noexcept { state_ += draws * kGamma; }
    // Uniform in [0, 1): the top 53 bits times 2^-53.
    double next_f64() noexcept { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

    std::uint64_t state() const noexcept { return state_; }

private:
    static std::uint64_t mix(std::uint64_t z) noexcept {
        z ^= z >> 30;
        z *= 0xBF58476D1CE4E5B9ULL;
        z ^= z >> 27;
        z *= 0x94D049BB133111EBULL;
        z ^= z >> 31;
        return z;
    }

    std::uint64_t state_;
};

// x % d for a fixed divisor d >= 1, equal to the % operator for every 64-bit x,
// by three multiplications instead of a division: with c = ceil(2^128 / d) (taken
// mod 2^128, so 0 for d = 1), x % d = floor(((c·x) mod 2^128) · d / 2^128). The
// direct-remainder identity is exact whenever the fraction has at least
// 64 + ceil(log2 d) bits, which 128 bits are for every 64-bit d.
class ExactModulo {
    __extension__ typedef unsigned __int128 Wide;

public:
    explicit ExactModulo(std::uint64_t d) noexcept
        : d_(d), c_(d == 0 ? 0 : ~static_cast<Wide>(0) / d + 1) {}

    std::uint64_t divisor() const noexcept { return d_; }

    std::uint64_t operator()(std::uint64_t x) const noexcept {
        const Wide low = c_ * x;  // mod 2^128
        const auto low_lo = static_cast<std::uint64_t>(low);
        const auto low_hi = static_cast<std::uint64_t>(low >> 64);
        // floor(low · d / 2^128) from the two 64-bit halves of low.
        const Wide carry = (static_cast<Wide>(low_lo) * d_) >> 64;
        return static_cast<std::uint64_t>((static_cast<Wide>(low_hi) * d_ + carry) >> 64);
    }

private:
    std::uint64_t d_;
    Wide c_;
};

// One standard normal sample (Box–Muller, cosine branch only): consumes two
// uniform draws u1, u2; u1 is raised to at least the smallest positive normal
// double; the sample is sqrt(-2 ln u1) * cos(2π u2).
double gaussian(SplitMix64& rng) noexcept;

// n standard normal samples drawn one after another from `rng` (which advances).
std::vector<double> gaussian_vector(std::size_t n, SplitMix64& rng);
void gaussian_fill(std::span<double> out, SplitMix64& rng) noexcept;

}  // namespace korvalen
