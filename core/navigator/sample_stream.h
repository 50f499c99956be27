// Streaming of the region analytics' fixed-seed sample directions for the
// navigator's Monte Carlo analyses. Samples run in the sampler's fixed blocks
// (kSampleBlock directions, block b starting at sample b·kSampleBlock), a batch of
// blocks at a time on the worker pool; each block fills its own tally and the
// batch's tallies are folded on the calling thread in block order. So the counts
// equal one sequential pass for any worker count, memory is one batch of tallies
// whatever the sample count, and a stop request is polled between batches.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "geometry/sampling.h"
#include "support/stop.h"
#include "support/parallel.h"

namespace korvalen::navigator_detail {

inline constexpr std::size_t kBlocksPerBatch = 64;

// body(begin, end, sampler, tally) handles samples [begin, end) with `sampler`
// positioned at `begin` and a tally from make_tally(); fold(tally) runs in block
// order. Returns false when stopped (the folded counts are then incomplete).
template <typename MakeTally, typename Body, typename Fold>
bool stream_samples(std::uint64_t seed, std::size_t samples, const StopCheck& stop, MakeTally&& make_tally,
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

}  // namespace korvalen::navigator_detail
