// The Monte Carlo sampler of the region analytics: a 64-bit linear congruential
// generator (Knuth's MMIX multiplier and increment), s ← s·6364136223846793005 +
// 1442695040888963407 mod 2^64, each draw u = (s >> 33) / 2^31 in [0, 1) taken
// after a step. A uniform direction takes two draws: azimuth α = 2π·u₁, height
// z = 2·u₂ − 1, direction (√(1 − z²)·cos α, √(1 − z²)·sin α, z).
//
// The generator can jump ahead in O(log n), so sample blocks can be drawn on
// several threads and still see exactly the sequential stream.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "geometry/constants.h"
#include "geometry/point.h"
#include "support/parallel.h"
#include "support/stop.h"

namespace korvalen {

inline constexpr std::uint64_t kCoverageSeed = 0x123456789ABCDEF0ull;
inline constexpr std::uint64_t kVoronoiSeed = 0xDEADBEEFCAFE1337ull;
// cap_exclusivity seeds with this plus the cap index (wrapping).
inline constexpr std::uint64_t kExclusivitySeed = 0xFEEDFACE00000001ull;

class LcgSampler {
public:
    static constexpr std::uint64_t kMultiplier = 6364136223846793005ull;
    static constexpr std::uint64_t kIncrement = 1442695040888963407ull;

    explicit LcgSampler(std::uint64_t seed) noexcept : state_(seed) {}

    std::uint64_t state() const noexcept { return state_; }

    // One step, then the draw in [0, 1).
    double next_uniform() noexcept {
        state_ = state_ * kMultiplier + kIncrement;
        return static_cast<double>(state_ >> 33) / 2147483648.0;
    }

    // A uniform direction on the unit sphere (two steps).
    CartesianPoint next_direction() noexcept {
        const double alpha = kTwoPi * next_uniform();
        const double z = 2.0 * next_uniform() - 1.0;
        const double rho = std::sqrt(1.0 - z * z);
        return {rho * std::cos(alpha), rho * std::sin(alpha), z};
    }

    // Advances by `steps` steps at once (same state as stepping one by one).
    void discard(std::uint64_t steps) noexcept;

private:
    std::uint64_t state_;
};

// Samples are processed in fixed blocks of this many directions; block b starts at
// sample b·kSampleBlock, with the sampler advanced by 2·b·kSampleBlock steps.
inline constexpr std::size_t kSampleBlock = 4096;

inline std::size_t sample_block_count(std::size_t samples) noexcept {
    // Without the rounding-up sum, which would wrap for counts near 2^64.
    return samples / kSampleBlock + (samples % kSampleBlock != 0 ? 1 : 0);
}

// Blocks run a batch of this many at a time on the worker pool.
inline constexpr std::size_t kBlocksPerBatch = 64;

// The sample stream of an estimator: samples [0, samples) in the fixed blocks
// above, a batch of blocks at a time on the worker pool. body(begin, end, sampler,
// tally) handles samples [begin, end) with `sampler` positioned at `begin` (the
// directions of one sequential stream from `seed`, whatever the partition) and a
// tally from make_tally(); fold(tally) then runs on the calling thread in block
// order. So the counts equal one sequential pass for any worker count, memory is one
// batch of tallies whatever the sample count, and a stop request is polled between
// batches. Returns false when stopped (the folded counts are then incomplete).
template <typename MakeTally, typename Body, typename Fold>
bool stream_sample_blocks(std::uint64_t seed, std::size_t samples, const StopCheck& stop, MakeTally&& make_tally,
                          Body&& body, Fold&& fold) {
    const std::size_t blocks = sample_block_count(samples);
    using Tally = decltype(make_tally());
    std::vector<Tally> tallies;
    for (std::size_t first = 0; first < blocks; first += kBlocksPerBatch) {
        if (stop()) return false;
        const std::size_t count = std::min(kBlocksPerBatch, blocks - first);
        tallies.clear();
        for (std::size_t b = 0; b < count; ++b) tallies.push_back(make_tally());
        parallel::for_each_index(count, 2, [&](std::size_t r) {
            const std::size_t begin = (first + r) * kSampleBlock;
            LcgSampler sampler(seed);
            sampler.discard(2 * static_cast<std::uint64_t>(begin));
            body(begin, std::min(samples, begin + kSampleBlock), sampler, tallies[r]);
        });
        for (Tally& t : tallies) fold(t);
    }
    return true;
}

}  // namespace korvalen
