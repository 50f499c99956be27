/*
 * Computes the geometric audit of one layer's category caps: cap areas in closed form, then each
 * cap's exclusivity by sampling, the Voronoi cells of the centroids, pairwise cap overlaps, sphere
 * coverage, and finally the bridge threshold derived from the EVR. The stop check is polled
 * between these stages and inside the longer loops; an early return leaves the later fields at
 * their defaults. The bridge quality matrix stays zero until set_bridge_quality_matrix is given
 * the category graph.
 */
#include "pipeline/spatial_quality.h"

#include <algorithm>
#include <cmath>

#include "geometry/constants.h"
#include "geometry/regions.h"
#include "pipeline/category_graph.h"
#include "support/contract.h"
#include "support/parallel.h"

namespace korvalen {

double territorial_factor(std::span<const double> exclusivity, std::size_t a, std::size_t b) noexcept {
    const double ea = a < exclusivity.size() ? exclusivity[a] : 1.0;
    const double eb = b < exclusivity.size() ? exclusivity[b] : 1.0;
    // E.g. exclusivities 0.25 and 0.04 give √0.01 = 0.1, while 0.01 and 0.01 give 0.01, which is
    // raised to the floor of 0.05.
    return std::max(kTerritorialFloor, std::sqrt(ea * eb));
}

SpatialQuality SpatialQuality::compute_with_config(std::span<const SphericalPoint> centroids,
                                                   std::span<const double> half_angles,
                                                   const PipelineConfig& config, double evr, const StopCheck& stop) {
    KORVALEN_ASSERT(centroids.size() == half_angles.size(), "centroids and half_angles must have matching length");
    const std::size_t n = centroids.size();
    SpatialQuality q;

    q.cap_areas.resize(n);
    // E.g. h = π/2 gives 2π (a hemisphere), and h = π gives 4π (the whole sphere).
    for (std::size_t i = 0; i < n; ++i) q.cap_areas[i] = kTwoPi * (1.0 - std::cos(half_angles[i]));

    // Parallel passes over batches of caps (each estimate draws its own seeded
    // stream, so the values do not depend on which thread runs which cap), with a
    // stop check between batches: a few thousand caps take seconds.
    constexpr std::size_t kCapsPerBatch = 16;
    q.exclusivity.resize(n);
    for (std::size_t begin = 0; begin < n; begin += kCapsPerBatch) {
        // The last batch may be short: n = 40 gives batches of 16, 16 and 8.
        const std::size_t count = std::min(kCapsPerBatch, n - begin);
        parallel::for_each_index(count, 2, [&](std::size_t i) {
            q.exclusivity[begin + i] =
                cap_exclusivity(begin + i, centroids, half_angles, config.spatial.exclusivity_samples);
        });
        // On an early stop, the exclusivity entries of unprocessed caps remain 0 from resize.
        if (stop()) return q;
    }

    q.voronoi_cells = spherical_voronoi(centroids, config.spatial.voronoi_samples);
    if (stop()) return q;

    constexpr std::size_t kRowsPerCheck = 64;
    for (std::size_t i = 0; i < n; ++i) {
        // Only pairs with i < j are stored, which is why overlap_area orders its arguments before
        // the lookup.
        for (std::size_t j = i + 1; j < n; ++j) {
            const double area = cap_intersection_area(centroids[i], centroids[j], half_angles[i], half_angles[j]);
            if (area > kMinOverlapArea) q.overlaps.emplace(std::pair{i, j}, area);
        }
        // Polls after every 64th row (i = 63, 127, …).
        if (i % kRowsPerCheck == kRowsPerCheck - 1 && stop()) return q;
    }

    q.coverage = estimate_coverage(centroids, half_angles, config.spatial.coverage_samples);
    q.bridge_quality_matrix.assign(n, std::vector<double>(n, 0.0));
    q.evr = evr;
    const double miss = 1.0 - evr;
    // E.g. evr 0.8 gives miss 0.2, so the threshold is base + 0.04·penalty; evr 1 gives base
    // alone.
    q.bridge_threshold = config.bridges.threshold_base + miss * miss * config.bridges.threshold_evr_penalty;
    return q;
}

void SpatialQuality::set_bridge_quality_matrix(const CategoryGraph& graph) {
    const std::size_t n = size();
    bridge_quality_matrix.assign(n, std::vector<double>(n, 0.0));
    // Rows and targets beyond the record's n are skipped, so a larger graph cannot index past the
    // matrix.
    for (std::size_t i = 0; i < graph.adjacency.size() && i < n; ++i) {
        for (const CategoryEdge& e : graph.adjacency[i]) {
            if (e.target < n) bridge_quality_matrix[i][e.target] = territorial_factor(i, e.target) * e.max_bridge_strength;
        }
    }
}

bool SpatialQuality::is_voronoi_neighbor(std::size_t a, std::size_t b) const noexcept {
    if (a >= voronoi_cells.size()) return false;
    const std::vector<std::size_t>& nb = voronoi_cells[a].neighbors;
    // binary_search relies on each neighbour list being ascending.
    return std::binary_search(nb.begin(), nb.end(), b);
}

double SpatialQuality::overlap_area(std::size_t a, std::size_t b) const noexcept {
    // The key is (min, max), matching the i < j order used when storing.
    const auto it = overlaps.find(a < b ? std::pair{a, b} : std::pair{b, a});
    return it == overlaps.end() ? 0.0 : it->second;
}

}  // namespace korvalen
