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

    // Adds 0x9E3779B97F4A7C15 to the state and returns the mixed value.
    std::uint64_t next_u64() noexcept {
        state_ += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state_;
        z ^= z >> 30;
        z *= 0xBF58476D1CE4E5B9ULL;
        z ^= z >> 27;
        z *= 0x94D049BB133111EBULL;
        z ^= z >> 31;
        return z;
    }
    // Uniform in [0, 1): the top 53 bits times 2^-53.
    double next_f64() noexcept { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

    std::uint64_t state() const noexcept { return state_; }

private:
    std::uint64_t state_;
};

// One standard normal sample (Box–Muller, cosine branch only): consumes two
// uniform draws u1, u2; u1 is raised to at least the smallest positive normal
// double; the sample is sqrt(-2 ln u1) * cos(2π u2).
double gaussian(SplitMix64& rng) noexcept;

// n standard normal samples drawn one after another from `rng` (which advances).
std::vector<double> gaussian_vector(std::size_t n, SplitMix64& rng);
void gaussian_fill(std::span<double> out, SplitMix64& rng) noexcept;

}  // namespace korvalen
