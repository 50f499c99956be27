/*
 * Gives display names for the bridge enums and answers lookups on a built category graph.
 * bridges_between searches the map keyed by (source, target) pair. edge scans one category's
 * adjacency list in order.
 */
#include "pipeline/category_graph.h"

namespace korvalen {

std::string_view bridge_classification_name(BridgeClassification c) noexcept {
    switch (c) {
        case BridgeClassification::Genuine: return "Genuine";
        case BridgeClassification::OverlapArtifact: return "OverlapArtifact";
        case BridgeClassification::Weak: return "Weak";
    }
    // Reached only for a value outside the listed enumerators, for example an integer cast to the
    // enum, which then reads as "Weak".
    return "Weak";
}

std::string_view bridge_relation_name(BridgeRelation r) noexcept {
    switch (r) {
        case BridgeRelation::Studies: return "studies";
        case BridgeRelation::AppliesTo: return "applies_to";
        case BridgeRelation::Enables: return "enables";
        case BridgeRelation::CausedBy: return "caused_by";
        case BridgeRelation::Contains: return "contains";
        case BridgeRelation::SharedMethod: return "shared_method";
        case BridgeRelation::HistoricalLink: return "historical_link";
    }
    // As above, an unlisted value falls back to "studies".
    return "studies";
}

std::span<const BridgeItem> CategoryGraph::bridges_between(std::size_t source, std::size_t target) const noexcept {
    const auto it = bridges.find({source, target});
    // Pairs without bridges have no map entry, so they yield an empty span.
    if (it == bridges.end()) return {};
    // The span views the stored vector and stays valid only while that vector is unchanged.
    return it->second;
}

// The lists are sorted by weight, not by target, so finding a target needs a linear scan.
const CategoryEdge* CategoryGraph::edge(std::size_t source, std::size_t target) const noexcept {
    // A source past the adjacency rows returns null rather than indexing out of range.
    if (source >= adjacency.size()) return nullptr;
    for (const CategoryEdge& e : adjacency[source])
        if (e.target == target) return &e;
    return nullptr;
}

}  // namespace korvalen
