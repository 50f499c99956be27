// Voronoi territories of the category centroids, estimated with the Voronoi
// sampler of the region analytics, set against each category's members and graph.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "geometry/point.h"
#include "geometry/voronoi.h"
#include "support/stop.h"

namespace korvalen {

struct CategorySummary;
struct CategoryEdge;
struct CategoryLayer;

struct VoronoiCellReport {
    std::string category_name;
    double cell_area = 0.0;     // steradians
    std::size_t item_count = 0;  // the category's member count
    // item_count / cell_area when the area exceeds 1e-15, else 0.
    double territorial_efficiency = 0.0;
    // Jaccard similarity of the Voronoi neighbours and the category's graph-edge
    // targets; 1 when both are empty.
    double graph_neighbor_overlap = 0.0;
    std::vector<std::size_t> neighbor_indices;    // ascending
    std::vector<std::string> voronoi_neighbors;   // their names, in index order
    bool operator==(const VoronoiCellReport&) const = default;
};

struct VoronoiReport {
    std::vector<VoronoiCellReport> cells;  // one per category, in index order
    double total_area = 0.0;               // sum of the cell areas (about 4π)
    bool operator==(const VoronoiReport&) const = default;
};

// The same cells as spherical_voronoi(centres, samples), streamed in bounded
// memory.
std::vector<VoronoiCell> stream_voronoi(std::span<const SphericalPoint> centres, std::size_t samples,
                                        const StopCheck& stop = StopCheck());

// adjacency holds each category's graph edges (an absent entry counts as no edges).
VoronoiReport voronoi_analysis(std::span<const CategorySummary> summaries,
                               std::span<const std::vector<CategoryEdge>> adjacency, std::size_t samples,
                               const StopCheck& stop = StopCheck());
VoronoiReport voronoi_analysis(const CategoryLayer& layer, std::size_t samples, const StopCheck& stop = StopCheck());

}  // namespace korvalen
