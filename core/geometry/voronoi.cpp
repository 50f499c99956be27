#include "geometry/voronoi.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "geometry/constants.h"
#include "geometry/distance.h"
#include "geometry/sampling.h"
#include "support/contract.h"

namespace korvalen {

namespace {

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

// Per-block tallies: samples per centre and the neighbour pairs seen (as
// first·n + second with first < second, sorted and unique).
struct BlockTally {
    std::vector<std::uint64_t> counts;
    std::vector<std::uint64_t> pairs;
};

}  // namespace

std::vector<VoronoiCell> spherical_voronoi(std::span<const SphericalPoint> centres, std::size_t samples) {
    const std::size_t n = centres.size();
    if (n == 0) return {};
    if (n == 1) return {VoronoiCell{{}, 0, 4.0 * kPi}};

    std::vector<double> cx(n), cy(n), cz(n);
    for (std::size_t j = 0; j < n; ++j) {
        const CartesianPoint c = unit_direction(centres[j]);
        cx[j] = c.x;
        cy[j] = c.y;
        cz[j] = c.z;
    }

    std::vector<BlockTally> tallies(sample_block_count(samples));
    for_each_sample_block(kVoronoiSeed, samples, [&](std::size_t b, std::size_t begin, std::size_t end,
                                                     LcgSampler& sampler) {
        // A tile of samples is scanned against each centre in turn; per sample this
        // is the in-order scan with strict replacement, and the inner loop over the
        // tile runs without branches.
        constexpr std::size_t kTile = 256;
        double px[kTile], py[kTile], pz[kTile], best[kTile], second[kTile];
        std::uint64_t best_at[kTile], second_at[kTile];
        BlockTally& tally = tallies[b];
        tally.counts.assign(n, 0);
        for (std::size_t t0 = begin; t0 < end; t0 += kTile) {
            const std::size_t m = std::min(kTile, end - t0);
            for (std::size_t s = 0; s < m; ++s) {
                const CartesianPoint p = sampler.next_direction();
                px[s] = p.x;
                py[s] = p.y;
                pz[s] = p.z;
                best[s] = second[s] = -std::numeric_limits<double>::infinity();
                best_at[s] = second_at[s] = kNone;
            }
            for (std::size_t j = 0; j < n; ++j) {
                const double x = cx[j], y = cy[j], z = cz[j];
                const std::uint64_t at = j;
                for (std::size_t s = 0; s < m; ++s) {
                    const double d = px[s] * x + py[s] * y + pz[s] * z;
                    const bool above_best = d > best[s];
                    const bool above_second = d > second[s];
                    second[s] = above_best ? best[s] : (above_second ? d : second[s]);
                    second_at[s] = above_best ? best_at[s] : (above_second ? at : second_at[s]);
                    best[s] = above_best ? d : best[s];
                    best_at[s] = above_best ? at : best_at[s];
                }
            }
            for (std::size_t s = 0; s < m; ++s) {
                if (best_at[s] == kNone) continue;  // every dot product NaN
                ++tally.counts[best_at[s]];
                if (second_at[s] != kNone && best[s] - second[s] < 0.05) {
                    const std::uint64_t lo = std::min(best_at[s], second_at[s]);
                    const std::uint64_t hi = std::max(best_at[s], second_at[s]);
                    tally.pairs.push_back(lo * n + hi);
                }
            }
        }
        std::sort(tally.pairs.begin(), tally.pairs.end());
        tally.pairs.erase(std::unique(tally.pairs.begin(), tally.pairs.end()), tally.pairs.end());
    });

    std::vector<std::uint64_t> counts(n, 0);
    std::vector<std::uint64_t> pairs;
    for (const BlockTally& t : tallies) {
        for (std::size_t j = 0; j < n; ++j) counts[j] += t.counts[j];
        pairs.insert(pairs.end(), t.pairs.begin(), t.pairs.end());
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

    std::vector<VoronoiCell> cells(n);
    for (std::size_t i = 0; i < n; ++i) {
        cells[i].index = i;
        cells[i].area = samples == 0 ? 0.0
                                     : static_cast<double>(counts[i]) * 4.0 * kPi / static_cast<double>(samples);
    }
    // Pairs are sorted by (lo, hi), so each cell's neighbours arrive ascending
    // for the lo side; the hi side gets them ascending too (lo increases).
    for (const std::uint64_t code : pairs) {
        const std::size_t lo = static_cast<std::size_t>(code / n), hi = static_cast<std::size_t>(code % n);
        cells[lo].neighbors.push_back(hi);
        cells[hi].neighbors.push_back(lo);
    }
    for (VoronoiCell& c : cells) std::sort(c.neighbors.begin(), c.neighbors.end());
    return cells;
}

}  // namespace korvalen
