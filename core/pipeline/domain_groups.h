// Domain groups: a coarse partition of the categories into at most the requested
// number of clusters of geometrically related categories (Voronoi neighbourhood and
// cap overlap), by average-linkage agglomeration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "geometry/point.h"

namespace korvalen {

struct CategoryLayer;

struct DomainGroup {
    std::vector<std::size_t> member_categories;  // category indices, in merge order
    std::vector<std::string> category_names;     // the members' names, same order
    SphericalPoint centroid;                     // on the unit sphere (r = 1)
    // Mean angular distance (radians) of the member centroids to the group centroid
    // with at least 2 members, else 0.
    double angular_spread = 0.0;
    double cohesion = 1.0;  // 1 / (angular_spread + 1)
    std::size_t total_items = 0;  // sum of the members' member_count
    // Field by field (the centroid by its three coordinates).
    bool operator==(const DomainGroup& other) const;
};

// Log target of the clamp warning.
inline constexpr std::string_view kDomainGroupsLogTarget = "korvalen_embed::domain_groups";

// Symmetric n × n similarity (row-major, zero diagonal) of the layer's categories:
// 0.5 for Voronoi neighbours, plus 0.5 · min(1, overlap / smaller cap area) when the
// smaller cap area exceeds 1e-15.
std::vector<double> domain_similarity(const CategoryLayer& layer);

// Symmetric n × n cosine similarity (row-major, zero diagonal) of the categories'
// centroid embeddings (0 for a zero centroid); the similarity of the domain groups
// when the layer takes its geometry from the original vectors.
std::vector<double> centroid_cosine_similarity(const CategoryLayer& layer);

// Average-linkage agglomeration of n items under a symmetric n × n similarity
// (row-major): while more than `count` (at least 1) clusters remain, the first pair
// of clusters (in list order) with the greatest mean member similarity merges, the
// later one appended to the earlier. Returns the clusters in list order, members in
// merge order. Each merge costs O(n) plus O(n) per cluster whose best partner
// changed, instead of re-summing every pair of clusters.
std::vector<std::vector<std::size_t>> average_linkage_clusters(std::vector<double> similarity, std::size_t n,
                                                               std::size_t count);

// Reads the layer's summaries and spatial-quality record. The effective count is
// min(n, max(requested, 1)); requested > n logs a warning (fields requested,
// effective, n_categories). No categories: no groups.
std::vector<DomainGroup> detect_domain_groups(const CategoryLayer& layer, std::uint64_t requested);

// One group of the listed categories (at least one; indices into the summaries).
DomainGroup build_group(const CategoryLayer& layer, std::span<const std::size_t> members);

}  // namespace korvalen
