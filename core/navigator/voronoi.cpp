/*
 * Estimates each category centroid's Voronoi cell by sampling, then sets each cell against its
 * category: members per unit of cell area, and how far the cell's Voronoi neighbours agree with
 * the category's graph-edge targets. The layer overload only unpacks the summaries and adjacency
 * and passes them through.
 */
#include "navigator/voronoi.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>

#include "geometry/constants.h"
#include "geometry/distance.h"
#include "pipeline/category_layer.h"

namespace korvalen {

std::vector<VoronoiCell> stream_voronoi(std::span<const SphericalPoint> centres, std::size_t samples,
                                        const StopCheck& stop) {
    return spherical_voronoi(centres, samples, stop);
}

VoronoiReport voronoi_analysis(std::span<const CategorySummary> summaries,
                               std::span<const std::vector<CategoryEdge>> adjacency, std::size_t samples,
                               const StopCheck& stop) {
    std::vector<SphericalPoint> centres(summaries.size());
    // Only the centroids reach the sampler; cell.index maps each returned cell back to its
    // summary.
    for (std::size_t c = 0; c < summaries.size(); ++c) centres[c] = summaries[c].centroid;
    const std::vector<VoronoiCell> cells = stream_voronoi(centres, samples, stop);

    VoronoiReport report;
    for (const VoronoiCell& cell : cells) {
        const CategorySummary& s = summaries[cell.index];
        VoronoiCellReport r;
        r.category_name = s.name;
        r.cell_area = cell.area;
        r.item_count = s.member_count;
        // A cell that got almost no samples would give a huge or infinite density, so areas at or
        // below 1e-15 give 0 instead.
        r.territorial_efficiency = cell.area > 1e-15 ? static_cast<double>(s.member_count) / cell.area : 0.0;
        std::vector<std::size_t> targets;
        if (cell.index < adjacency.size()) {
            for (const CategoryEdge& e : adjacency[cell.index]) targets.push_back(e.target);
        }
        // set_intersection and set_union need sorted input, and several edges to the same target
        // must count once, so the targets are sorted and de-duplicated; cell.neighbors is used as
        // it comes.
        std::sort(targets.begin(), targets.end());
        targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
        std::vector<std::size_t> both, either;
        std::set_intersection(cell.neighbors.begin(), cell.neighbors.end(), targets.begin(), targets.end(),
                              std::back_inserter(both));
        std::set_union(cell.neighbors.begin(), cell.neighbors.end(), targets.begin(), targets.end(),
                       std::back_inserter(either));
        // Jaccard similarity: neighbours {1,3} and targets {3,4} give both {3} and either {1,3,4},
        // so the overlap is 1/3.
        r.graph_neighbor_overlap =
            either.empty() ? 1.0 : static_cast<double>(both.size()) / static_cast<double>(either.size());
        r.neighbor_indices = cell.neighbors;
        for (std::size_t v : cell.neighbors) r.voronoi_neighbors.push_back(summaries[v].name);
        // Sums sampled areas, so the total only approximates 4π.
        report.total_area += cell.area;
        report.cells.push_back(std::move(r));
    }
    return report;
}

VoronoiReport voronoi_analysis(const CategoryLayer& layer, std::size_t samples, const StopCheck& stop) {
    return voronoi_analysis(layer.summaries, layer.graph.adjacency, samples, stop);
}

}  // namespace korvalen
