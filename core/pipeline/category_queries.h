// Read-only queries over a finished category layer: the cheapest route between two
// categories through the category graph with a confidence for every hop, the
// nearest categories of a category, the nearest members of one category or one
// domain group to a query embedding, and the inner-sphere reports.
//
// Unknown category names or group indices are not errors here: they give an absent
// path or an empty list. No query modifies the layer, so any number of them may run
// at once on one layer.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/category_graph.h"
#include "pipeline/category_layer.h"
#include "projection/projection.h"

namespace korvalen {

// Boost of a hop toward a Voronoi neighbour of its category (the hop confidence is
// still capped at 1).
inline constexpr double kVoronoiHopBoost = 1.2;
// The least a hop contributes to a path's confidence, so one hop without bridges
// lowers the product instead of zeroing it.
inline constexpr double kHopConfidenceFloor = 0.01;
// At most this many bridge items are reported from one path step toward the next.
inline constexpr std::size_t kMaxBridgesPerStep = 3;

struct CategoryPathStep {
    std::size_t category_index = 0;
    std::string category_name;
    double cumulative_distance = 0.0;  // path cost (sum of edge weights) from the source category
    // The strongest bridge items (at most 3, strongest first) from this category
    // toward the next one on the path; empty for the last step or a pair without any.
    std::vector<BridgeItem> bridges_to_next;
    // min(1, max_bridge_strength · territorial factor · boost) of the hop to the next
    // step, boost 1.2 toward a Voronoi neighbour, else 1; 0 for the last step.
    double hop_confidence = 0.0;
    bool operator==(const CategoryPathStep&) const = default;
};

struct CategoryPath {
    std::vector<CategoryPathStep> steps;  // source first, target last
    double total_distance = 0.0;          // the target's cumulative distance
    // Product over every step but the last of max(0.01, hop_confidence); 1 for a
    // one-step path.
    double path_confidence = 1.0;
    // False when the layer skipped the bridge classification (the projection keeps
    // too little variance to trust the territories), so every bridge item carries
    // the default label Weak rather than a computed one.
    bool bridges_classified = true;
    bool operator==(const CategoryPath&) const = default;
};

struct DrillDownHit {
    std::size_t item_index = 0;  // corpus index of the member
    double distance = 0.0;       // angular distance (radians) in the projection used
    bool used_inner_sphere = false;
    bool operator==(const DrillDownHit&) const = default;
};

struct InnerSphereReport {
    std::string category_name;
    std::size_t category_index = 0;
    std::size_t member_count = 0;
    std::string projection_type;  // "LinearPca" or "KernelPca"
    double inner_evr = 0.0;
    double global_subset_evr = 0.0;
    double evr_improvement = 0.0;
    bool operator==(const InnerSphereReport&) const = default;
};

// The cheapest route from `source` to `target` (Dijkstra over edge weights; among
// routes of equal cost the one found first with ties popped by lower category index).
// Absent when either name is unknown or the target cannot be reached. A category to
// itself is one step with distance 0 and path confidence 1.
std::optional<CategoryPath> category_path(const CategoryLayer& layer, std::string_view source,
                                          std::string_view target);

// The summaries of the targets of the category's first k edges (nearest by edge
// weight first); fewer when it has fewer edges, empty for an unknown name.
std::vector<CategorySummary> category_neighbors(const CategoryLayer& layer, std::string_view category,
                                                std::size_t k);

// The k members of `category` nearest to `query` (length = the projections' input
// dimension). With an inner sphere, the query's inner projection is compared with the
// members' inner positions; otherwise `global_projection` places the query and the
// members' stored positions are compared. Sorted by distance ascending (ties keep
// member order, a NaN distance sorts last); empty for an unknown name or k = 0.
std::vector<DrillDownHit> drill_down_with_projection(const CategoryLayer& layer, std::string_view category,
                                                     std::span<const double> query,
                                                     const Projection& global_projection, std::size_t k);

// As drill_down_with_projection through the inner sphere of domain group
// `group_index`; empty when that group has none (or does not exist).
std::vector<DrillDownHit> drill_down_group(const CategoryLayer& layer, std::size_t group_index,
                                           std::span<const double> query, std::size_t k);

// One report per category inner sphere, by category index ascending.
std::vector<InnerSphereReport> inner_sphere_stats(const CategoryLayer& layer);

}  // namespace korvalen
