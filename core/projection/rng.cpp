/*
 * Gaussian samples for the projections; each sample advances the caller's generator by exactly two
 * draws.
 */
#include "projection/rng.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "geometry/constants.h"

namespace korvalen {

double gaussian(SplitMix64& rng) noexcept {
    // Clamping u1 keeps the logarithm finite, because next_f64 can return 0, whose log is
    // −infinity.
    const double u1 = std::max(rng.next_f64(), std::numeric_limits<double>::min());
    const double u2 = rng.next_f64();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
}

void gaussian_fill(std::span<double> out, SplitMix64& rng) noexcept {
    for (double& x : out) x = gaussian(rng);
}

std::vector<double> gaussian_vector(std::size_t n, SplitMix64& rng) {
    std::vector<double> out(n);
    gaussian_fill(out, rng);
    return out;
}

}  // namespace korvalen
