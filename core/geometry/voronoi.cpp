/*
 * Estimates spherical Voronoi cells by Monte Carlo sampling. spherical_voronoi turns the centres
 * into unit vectors and streams blocks of uniform directions through tally_voronoi_samples. That
 * function gives each sample to the centre with the largest dot product and records near-tie pairs
 * as codes. Each block fills its own VoronoiTally, and the merge callback adds its counts and
 * folds its sorted, unique pair codes into one running list. voronoi_cells then turns the counts
 * into areas and decodes the pairs into symmetric neighbour lists.
 */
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

// Marks "no centre yet". It is still set after the scan only when no product compared greater,
// which means all products were NaN or n is 0.
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

using BlockTally = VoronoiTally;

}  // namespace

void tally_voronoi_samples(LcgSampler& sampler, std::size_t count, const double* xs, const double* ys,
                           const double* zs, std::size_t n, VoronoiTally& tally) {
    // The plain in-order scan with strict replacement. (Tiling samples against
    // centres with branch-free selects measured no faster: GCC does not vectorise
    // the paired value/index selects without fast-math.)
    for (std::size_t i = 0; i < count; ++i) {
        const CartesianPoint p = sampler.next_direction();
        // Both start at minus infinity, so the first product that is not NaN always becomes best.
        // A NaN product fails both comparisons and is skipped.
        double best = -std::numeric_limits<double>::infinity(), second = best;
        std::uint64_t best_at = kNone, second_at = kNone;
        for (std::size_t j = 0; j < n; ++j) {
            const double d = p.x * xs[j] + p.y * ys[j] + p.z * zs[j];
            if (d > best) {
                second = best;
                second_at = best_at;
                best = d;
                best_at = j;
            } else if (d > second) {
                second = d;
                second_at = j;
            }
        }
        if (best_at == kNone) continue;  // every dot product NaN
        ++tally.counts[best_at];
        // The pair code is lo·n + hi with lo < hi. For example, with n = 10, centres 7 and 3 give
        // 3·10 + 7 = 37, and voronoi_cells decodes it with / and %.
        if (second_at != kNone && best - second < 0.05)
            tally.pairs.push_back(std::min(best_at, second_at) * n + std::max(best_at, second_at));
    }
    // Sorting and removing repeats per block gives the sorted, unique pair list that the merge
    // step in spherical_voronoi depends on.
    std::sort(tally.pairs.begin(), tally.pairs.end());
    tally.pairs.erase(std::unique(tally.pairs.begin(), tally.pairs.end()), tally.pairs.end());
}

std::vector<VoronoiCell> spherical_voronoi(std::span<const SphericalPoint> centres, std::size_t samples,
                                          const StopCheck& stop) {
    const std::size_t n = centres.size();
    if (n == 0) return {};
    // A single centre owns the whole sphere (4π steradians) and has no neighbours, so no sampling
    // is done.
    if (n == 1) return {VoronoiCell{{}, 0, 4.0 * kPi}};

    const UnitDirections unit(centres);
    std::vector<std::uint64_t> counts(n, 0);
    std::vector<std::uint64_t> pairs;
    stream_sample_blocks(
        kVoronoiSeed, samples, stop, [&] { return BlockTally{std::vector<std::uint64_t>(n, 0), {}}; },
        [&](std::size_t begin, std::size_t end, LcgSampler& sampler, BlockTally& tally) {
            tally_voronoi_samples(sampler, end - begin, unit, tally);
        },
        [&](BlockTally& tally) {
            for (std::size_t j = 0; j < n; ++j) counts[j] += tally.counts[j];
            // Both the running list and the block's pairs are sorted and unique. Appending and
            // merging in place therefore keeps the list sorted, and unique then drops codes found
            // in both.
            const auto middle = static_cast<std::ptrdiff_t>(pairs.size());
            pairs.insert(pairs.end(), tally.pairs.begin(), tally.pairs.end());
            std::inplace_merge(pairs.begin(), pairs.begin() + middle, pairs.end());
            pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
        });

    // Areas are divided by the requested sample count. A sample dropped because all its products
    // were NaN therefore lowers the total area rather than being shared out.
    return voronoi_cells(counts, pairs, samples);
}

std::vector<VoronoiCell> voronoi_cells(std::span<const std::uint64_t> counts, std::span<const std::uint64_t> pairs,
                                       std::size_t samples) {
    const std::size_t n = counts.size();
    std::vector<VoronoiCell> cells(n);
    for (std::size_t i = 0; i < n; ++i) {
        cells[i].index = i;
        // For example, 1000 hits out of 10000 samples gives 0.1·4π ≈ 1.257 steradians.
        cells[i].area = samples == 0 ? 0.0
                                     : static_cast<double>(counts[i]) * 4.0 * kPi / static_cast<double>(samples);
    }
    // Pairs are sorted by (lo, hi), so each cell's neighbours arrive ascending
    // for the lo side; the hi side gets them ascending too (lo increases).
    for (const std::uint64_t code : pairs) {
        // Decodes the pair code: 37 with n = 10 gives lo = 3 and hi = 7. Each centre is then added
        // to the other's neighbour list.
        const std::size_t lo = static_cast<std::size_t>(code / n), hi = static_cast<std::size_t>(code % n);
        cells[lo].neighbors.push_back(hi);
        cells[hi].neighbors.push_back(lo);
    }
    // Makes each neighbour list ascending, as VoronoiCell promises, whatever order the pairs
    // arrive in.
    for (VoronoiCell& c : cells) std::sort(c.neighbors.begin(), c.neighbors.end());
    return cells;
}

}  // namespace korvalen
