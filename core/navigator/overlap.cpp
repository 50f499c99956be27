#include "navigator/overlap.h"

#include <algorithm>

#include "geometry/caps.h"
#include "geometry/sampling.h"
#include "navigator/coverage.h"
#include "pipeline/category_layer.h"
#include "support/parallel.h"

namespace korvalen {

double stream_cap_exclusivity(std::size_t cap_index, std::span<const SphericalPoint> centres,
                              std::span<const double> half_angles, std::size_t samples, const StopCheck& stop) {
    return cap_exclusivity(cap_index, centres, half_angles, samples, stop);
}

OverlapReport overlap_analysis(std::span<const CategorySummary> summaries, std::size_t samples,
                               const StopCheck& stop) {
    std::vector<SphericalPoint> centres;
    std::vector<double> half_angles;
    category_caps(summaries, centres, half_angles);
    OverlapReport report;
    for (const PairwiseOverlap& o : pairwise_overlaps(centres, half_angles)) {
        report.pairs.push_back({o.first, o.second, summaries[o.first].name, summaries[o.second].name, o.area});
    }
    const std::size_t n = summaries.size();
    report.exclusivity.resize(n);
    for (std::size_t c = 0; c < n; ++c) report.exclusivity[c].category = summaries[c].name;
    if (samples >= kBlocksPerBatch * kSampleBlock) {
        // Long streams: one cap at a time, its sample blocks on the pool, and a stop
        // request seen between batches.
        for (std::size_t c = 0; c < n && !stop(); ++c) {
            report.exclusivity[c].exclusivity = stream_cap_exclusivity(c, centres, half_angles, samples, stop);
        }
        return report;
    }
    // Short streams: whole caps on the pool (a parallel region per cap would cost
    // more than its few blocks), a stop request seen between cap batches.
    constexpr std::size_t kCapBatch = 32;
    for (std::size_t first = 0; first < n && !stop(); first += kCapBatch) {
        const std::size_t count = std::min(kCapBatch, n - first);
        parallel::for_each_index(count, 2, [&](std::size_t r) {
            report.exclusivity[first + r].exclusivity =
                stream_cap_exclusivity(first + r, centres, half_angles, samples);
        });
    }
    return report;
}

}  // namespace korvalen
