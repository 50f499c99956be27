/*
 * Builds deterministic synthetic embeddings. A seed fixes one noise vector through a linear
 * congruential recurrence, and each concept's sparse features are written into a dense vector of
 * kSyntheticDim entries before that noise is added.
 */
#include "selftune/synthetic_embed.h"

namespace korvalen {

std::array<double, kSyntheticDim> synthetic_noise(std::uint64_t seed) noexcept {
    std::array<double, kSyntheticDim> noise{};
    std::uint64_t s = seed;
    for (std::size_t j = 0; j < kSyntheticDim; ++j) {
        // Unsigned arithmetic wraps modulo 2^64, so the sequence is fully determined by the seed.
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        const double u = static_cast<double>(s >> 33) / 2147483648.0;
        noise[j] = (u - 0.5) * 0.04;
    }
    return noise;
}

std::vector<double> synthetic_embed_with_noise(std::span<const std::pair<std::uint64_t, double>> features,
                                               const std::array<double, kSyntheticDim>& noise) {
    // The vector starts at zeros, so axes that no feature names hold only their noise entry.
    std::vector<double> v(kSyntheticDim, 0.0);
    for (const auto& [axis, weight] : features) {
        if (axis < kSyntheticDim) v[axis] = weight;
    }
    for (std::size_t j = 0; j < kSyntheticDim; ++j) v[j] = v[j] + noise[j];
    return v;
}

std::vector<double> synthetic_embed(std::span<const std::pair<std::uint64_t, double>> features,
                                    std::uint64_t seed) {
    return synthetic_embed_with_noise(features, synthetic_noise(seed));
}

}  // namespace korvalen
