// SpatialQuality: the geometric audit of the category caps on the unit sphere,
// computed once per category layer. Cap i is centred on category i's centroid with
// half-angle = its angular spread (radians); areas are steradians.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "geometry/caps.h"
#include "geometry/point.h"
#include "geometry/voronoi.h"
#include "pipeline/config.h"
#include "support/stop.h"

namespace korvalen {

struct CategoryGraph;

// Floor of the territorial factor.
inline constexpr double kTerritorialFloor = 0.05;
// Overlap areas at or below this are not stored.
inline constexpr double kMinOverlapArea = 1e-15;

// max(0.05, √(exclusivity[a] · exclusivity[b])), where an index beyond the list
// counts as exclusivity 1. It discounts a bridge or hop between two categories whose
// caps are mostly shared with other caps.
double territorial_factor(std::span<const double> exclusivity, std::size_t a, std::size_t b) noexcept;

struct SpatialQuality {
    // One entry per category (n), in category order.
    std::vector<double> cap_areas;    // 2π(1 − cos h)
    std::vector<double> exclusivity;  // share of the cap inside no other cap (1 when no sample hit it)
    // The Voronoi cells of the centroids; cell i's neighbour list (ascending) says
    // which categories are Voronoi neighbours of category i.
    std::vector<VoronoiCell> voronoi_cells;
    // n × n, row = source category; 0 until set_bridge_quality_matrix runs, and 0
    // wherever there is no edge.
    std::vector<std::vector<double>> bridge_quality_matrix;
    // Cap intersection area of every pair (i, j), i < j, whose area exceeds 1e-15.
    std::map<std::pair<std::size_t, std::size_t>, double> overlaps;
    double evr = 0.0;  // the global explained-variance ratio the record was computed for
    CoverageEstimate coverage;
    // threshold_base + (1 − evr)² · threshold_evr_penalty
    double bridge_threshold = 0.0;

    // centroids and half_angles have one entry per category (contract: "centroids
    // and half_angles must have matching length"). Sample counts come from
    // config.spatial, the threshold terms from config.bridges. `stop` is polled
    // between batches of caps and between the estimates; once it answers true the
    // record returned is incomplete (the caller discards it).
    static SpatialQuality compute_with_config(std::span<const SphericalPoint> centroids,
                                              std::span<const double> half_angles, const PipelineConfig& config,
                                              double evr, const StopCheck& stop = StopCheck());

    // Resets the matrix to n × n zeros, then for every edge (i → j) of the graph sets
    // matrix[i][j] = territorial_factor(i, j) · the edge's max_bridge_strength.
    void set_bridge_quality_matrix(const CategoryGraph& graph);

    std::size_t size() const noexcept { return cap_areas.size(); }
    double territorial_factor(std::size_t a, std::size_t b) const noexcept {
        return korvalen::territorial_factor(exclusivity, a, b);
    }
    // True when b is in a's Voronoi neighbour list (false for indices out of range).
    bool is_voronoi_neighbor(std::size_t a, std::size_t b) const noexcept;
    // The stored overlap area of caps a and b in either order; 0 when not stored.
    double overlap_area(std::size_t a, std::size_t b) const noexcept;
};

}  // namespace korvalen
