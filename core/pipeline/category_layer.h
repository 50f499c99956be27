// CategoryLayer: the per-category structure of a labelled corpus on the sphere —
// category summaries, bridge items, the complete weighted category graph, the
// spatial-quality record, per-category and per-group inner spheres, and the domain
// groups. Built once while a pipeline is built; immutable afterwards.
//
// Every output is ordered by category index or explicitly sorted, so the same corpus,
// projection and configuration always give the same layer.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "geometry/direction_table.h"
#include "geometry/point.h"
#include "pipeline/category_graph.h"
#include "pipeline/config.h"
#include "pipeline/domain_groups.h"
#include "pipeline/inner_sphere.h"
#include "pipeline/spatial_quality.h"
#include "projection/embedding.h"
#include "projection/projection.h"
#include "support/stop.h"

namespace korvalen {

struct CategorySummary {
    std::string name;
    std::vector<std::size_t> member_indices;  // corpus indices, ascending
    std::vector<double> centroid_embedding;   // component-wise mean of the members' embeddings
    SphericalPoint centroid;                  // global projection of centroid_embedding
    // Mean angular distance (radians) from the members' positions to the centroid
    // with at least 2 members, else 0.
    double angular_spread = 0.0;
    double cohesion = 1.0;  // 1 / (angular_spread + 1)
    std::size_t member_count = 0;
    double cap_area = 0.0;     // steradians
    double exclusivity = 1.0;
    double voronoi_area = 0.0;  // steradians; 0 when there is no cell
    double density = 0.0;       // member_count / voronoi_area when the area exceeds 1e-15, else 0
    // Mean over the category's edges of territorial_factor · mean_bridge_strength; 0
    // without edges.
    double bridge_quality = 0.0;
    // Field by field (points by their three coordinates).
    bool operator==(const CategorySummary& other) const;
};

struct CategoryLayer {
    std::vector<CategorySummary> summaries;  // kept categories, in first-appearance order
    CategoryGraph graph;
    std::vector<SphericalPoint> item_positions;  // every item's projected position, by corpus index
    std::vector<DomainGroup> domain_groups;
    SpatialQuality spatial_quality;
    std::map<std::size_t, InnerSphere> inner_spheres;  // by category index
    std::map<std::string, std::size_t, std::less<>> name_index;  // kept category name → index
    std::map<std::size_t, InnerSphere> group_inner_spheres;  // by domain-group index
    // The directions of item_positions, for the nearest-member queries; made by
    // index_directions (a build does it, a restored layer must).
    DirectionTable item_directions;
    // Whether the category geometry (bridge strengths, edge lengths, path
    // confidences, domain groups) was taken from the original vectors rather than
    // the sphere (configuration category_space "embedding"); the caps and Voronoi
    // cells are the sphere's either way. Not saved: the configuration restores it.
    bool embedding_geometry = false;

    // Builds the layer. categories, embeddings and item_positions have one entry per
    // item (contract); every embedding has the dimension of the first (contract:
    // "centroid and member share fixed embedding dimensionality"). `projection` is
    // the fitted global projection and global_evr its explained-variance ratio.
    // Categories with fewer than config.min_category_size members are dropped; their
    // items belong to no category.
    //
    // item_certainties, when given, holds each item's certainty under the global
    // projection (one per item, as its rich projection reports it), so a caller that
    // has already projected every item richly spares the layer a second pass; when
    // empty the layer projects the members it needs itself.
    //
    // Each build phase is reported as an INFO event on the pipeline's log target,
    // and `stop` is polled after each: once it answers true the build returns at
    // once and the layer it returns is incomplete (the caller discards it).
    static CategoryLayer build_with_config(std::span<const std::string> categories,
                                           std::span<const Embedding> embeddings,
                                           std::span<const SphericalPoint> item_positions,
                                           const Projection& projection, double global_evr,
                                           const PipelineConfig& config,
                                           std::span<const double> item_certainties = {},
                                           const StopCheck& stop = StopCheck());

    // ---- A layer assembled from parts computed apart: one category's members, or
    // one slice of the corpus, at a time (on other processes or machines). Each part
    // runs the same arithmetic on the same values as build_with_config, so parts from
    // the same corpus, positions, certainties and projection assemble into a layer
    // equal to the built one. The order: category_part for every kept category,
    // assemble; then bridges_of over slices that cover the corpus followed by
    // finish_graph, and group_part for each domain group when there are two or more
    // (the two are independent).

    // A kept category's summary (centroid, spread, cohesion; the cap and graph fields
    // are filled by assemble and finish_graph) and inner sphere.
    struct CategoryPart {
        CategorySummary summary;
        std::optional<InnerSphere> sphere;
    };
    // Bridge items by (source, target) category.
    using BridgeLists = std::map<std::pair<std::size_t, std::size_t>, std::vector<BridgeItem>>;
    static constexpr std::size_t kNoCategory = static_cast<std::size_t>(-1);

    // The part of the category `name` whose members are the corpus items `members`
    // (ascending): rows[i] is member i's embedding, positions[i] and certainties[i]
    // its position and certainty under the global projection.
    static CategoryPart category_part(std::string name, std::vector<std::size_t> members,
                                      std::span<const Embedding> rows, std::span<const SphericalPoint> positions,
                                      std::span<const double> certainties, const Projection& projection,
                                      const InnerSphereConfig& inner);
    // The inner sphere of a domain group over its members (the members of its
    // categories, category by category), as the build fits one: category_sizes holds
    // the member count of each of those categories in the same order, so the fit can
    // pool their moments as the build does. Without them (or when they do not add up
    // to the members) the fit reads the group's rows as a whole, which may differ from
    // the build in the last bits.
    static std::optional<InnerSphere> group_part(std::vector<std::size_t> members, std::span<const Embedding> rows,
                                                 std::span<const double> certainties,
                                                 const InnerSphereConfig& inner,
                                                 std::span<const std::size_t> category_sizes = {});
    // Begins a layer from the kept categories' parts in category order and every
    // item's position: the categories, their caps, the spatial quality and the
    // domain groups (which depend on the caps and centroids alone).
    static CategoryLayer assemble(std::vector<CategoryPart> parts, std::vector<SphericalPoint> item_positions,
                                  const PipelineConfig& config, double global_evr);
    // Adds to `out` the bridges whose source item is among `rows`: row r is corpus
    // item items[r] of kept category sources[r] (kNoCategory for none). Slices taken
    // in corpus order and appended in that order give each list as the build does.
    void bridges_of(std::span<const Embedding> rows, std::span<const std::size_t> items,
                    std::span<const std::size_t> sources, const PipelineConfig& config, BridgeLists& out) const;
    // Completes the category graph from the bridges of every item: classification,
    // edges and bridge quality.
    void finish_graph(BridgeLists bridges, const PipelineConfig& config, double global_evr);

    // (Re)makes item_directions and every inner sphere's member directions from the
    // stored positions. Queries stay correct without it, only slower.
    void index_directions();

    std::size_t size() const noexcept { return summaries.size(); }
    // Rough bytes the layer of `categories` kept categories over `items` items takes
    // at its peak: the complete category graph, the pair matrices and the item ×
    // category cosines grow with the square of the category count. Saturates.
    static std::size_t estimated_bytes(std::size_t categories, std::size_t items) noexcept;

    // The index of a kept category; absent for unknown or dropped names.
    std::optional<std::size_t> category_index(std::string_view name) const;
    double territorial_factor(std::size_t a, std::size_t b) const noexcept {
        return spatial_quality.territorial_factor(a, b);
    }
};

}  // namespace korvalen
