// The weighted category graph of a category layer: the items that bridge one
// category toward another, and one complete, weight-sorted edge list per category.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace korvalen {

enum class BridgeClassification { Genuine, OverlapArtifact, Weak };

// "Genuine", "OverlapArtifact", "Weak".
std::string_view bridge_classification_name(BridgeClassification c) noexcept;

// The relation vocabulary of a bridge. The layer never infers one.
enum class BridgeRelation { Studies, AppliesTo, Enables, CausedBy, Contains, SharedMethod, HistoricalLink };

// "studies", "applies_to", "enables", "caused_by", "contains", "shared_method",
// "historical_link".
std::string_view bridge_relation_name(BridgeRelation r) noexcept;

struct BridgeItem {
    std::size_t item_index = 0;       // corpus index of the bridging item (a member of the source)
    std::size_t source_category = 0;  // category indices
    std::size_t target_category = 0;
    double affinity_to_source = 0.0;  // cosine of the item's embedding to each centroid embedding
    double affinity_to_target = 0.0;
    // Harmonic mean of the two affinities × the pair's territorial factor.
    double bridge_strength = 0.0;
    BridgeClassification classification = BridgeClassification::Weak;
    std::optional<BridgeRelation> relation;  // always absent from the layer build
    bool operator==(const BridgeItem&) const = default;
};

struct CategoryEdge {
    std::size_t target = 0;            // the other category's index
    double distance = 0.0;             // angular distance between the two centroids, radians
    std::size_t bridge_count = 0;      // bridge items from the source toward the target
    double max_bridge_strength = 0.0;  // 0 without bridges
    double mean_bridge_strength = 0.0;  // 0 without bridges
    // Path cost: f · distance / (1 + bridge_count · mean_bridge_strength), f = 0.8
    // toward a Voronoi neighbour, else 1.
    double weight = 0.0;
    bool operator==(const CategoryEdge&) const = default;
};

struct CategoryGraph {
    // adjacency[s]: one edge toward every other category, by weight ascending (stable
    // from target order).
    std::vector<std::vector<CategoryEdge>> adjacency;
    // (source, target) → its bridge items by bridge_strength descending (stable from
    // member order). Only pairs with at least one bridge have an entry.
    std::map<std::pair<std::size_t, std::size_t>, std::vector<BridgeItem>> bridges;

    // The bridge list of (source, target); empty when the pair has none.
    std::span<const BridgeItem> bridges_between(std::size_t source, std::size_t target) const noexcept;
    // The first edge of source's list whose target is `target`; null when none.
    const CategoryEdge* edge(std::size_t source, std::size_t target) const noexcept;

    bool operator==(const CategoryGraph&) const = default;
};

}  // namespace korvalen
