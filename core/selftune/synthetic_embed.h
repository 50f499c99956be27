// The deterministic synthetic embedder of the self-tune loop: a concept's sparse
// features laid into 128 dimensions plus a seeded noise term.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace korvalen {

inline constexpr std::size_t kSyntheticDim = 128;

// The noise term of a seed: 128 steps of the LCG s ← s·6364136223846793005 +
// 1442695040888963407 (wrapping), entry j = (u_j − 0.5)·0.04 with u_j = (s >> 33)/2³¹
// after step j + 1. Every entry is in [−0.02, 0.02).
std::array<double, kSyntheticDim> synthetic_noise(std::uint64_t seed) noexcept;

// v[axis] = weight for each pair in order with axis < 128 (a later pair for the
// same axis wins, larger axes are ignored), then v[j] += noise[j]. With the noise
// of `seed`, this is synthetic_embed(features, seed) bit for bit; a run embeds all
// its concepts with one seed, so it computes the noise once.
std::vector<double> synthetic_embed_with_noise(std::span<const std::pair<std::uint64_t, double>> features,
                                               const std::array<double, kSyntheticDim>& noise);

std::vector<double> synthetic_embed(std::span<const std::pair<std::uint64_t, double>> features,
                                    std::uint64_t seed);

}  // namespace korvalen
