/*
 * Builds a pipeline in parts. Each function checks its inputs, computes one part from a slice of
 * rows with the shared fitted PCA, and returns the part or the message of its first fault. Rows
 * are always projected through a ConfiguredProjection wrapping that PCA. start_layer, bridge_part
 * and finish_layer split the CategoryLayer's construction around the bridge computation. assemble
 * concatenates the item parts in the order given, checks them against the category labels and the
 * layer, and passes everything to KorvalenPipeline::from_saved_parts.
 */
#include "pipeline/distributed_build.h"

#include <iterator>
#include <utility>

#include "geometry/conversions.h"
#include "pipeline/configured_projection.h"
#include "pipeline/projection_warnings.h"
#include "support/text.h"

namespace korvalen::distributed {
namespace {

// Wraps the PCA as the PCA alternative of the variant. Each call builds a new wrapper from the
// given PCA.
ConfiguredProjection configured(const PcaProjection& pca) {
    return ConfiguredProjection(ConfiguredProjection::Variant(pca));
}

// The rich projections of the rows, as the build computes them.
std::vector<ProjectedPoint> project_rows(const PcaProjection& pca, std::span<const Embedding> rows) {
    // The output is sized to one point per row before the batch fills it in row order.
    std::vector<ProjectedPoint> projected(rows.size());
    configured(pca).project_rich_batch(rows, projected);
    return projected;
}

std::optional<std::string> check_dimension(const PcaProjection& pca, std::span<const Embedding> rows) {
    // Every row must match the PCA's dimensionality exactly. An empty span passes.
    for (const Embedding& row : rows)
        if (row.size() != pca.dimensionality()) return "rows do not have the projection's dimension";
    return std::nullopt;
}

std::vector<double> certainties_of(std::span<const ProjectedPoint> projected) {
    std::vector<double> out(projected.size());
    for (std::size_t i = 0; i < projected.size(); ++i) out[i] = projected[i].certainty;
    return out;
}

// Each kept category's members are exactly the items labelled with it.
bool members_agree(const CategoryLayer& layer, std::span<const std::string> categories) {
    const std::size_t n = categories.size();
    std::vector<std::size_t> labelled(layer.summaries.size(), 0);
    for (const std::string& category : categories)
        if (auto c = layer.category_index(category)) ++labelled[*c];
    for (std::size_t c = 0; c < layer.summaries.size(); ++c) {
        const CategorySummary& s = layer.summaries[c];
        if (s.member_indices.size() != labelled[c]) return false;
        for (const std::size_t i : s.member_indices)
            if (i >= n || categories[i] != s.name) return false;
    }
    return true;
}

}  // namespace

Checked<std::vector<EmbeddingItem>> item_part(const PcaProjection& projection, std::span<const Embedding> rows) {
    if (auto fault = check_dimension(projection, rows)) return unexpected(std::move(*fault));
    const std::vector<ProjectedPoint> projected = project_rows(projection, rows);
    std::vector<EmbeddingItem> items(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        items[i] = EmbeddingItem{{}, projected[i], projected[i].position, euclidean_norm(rows[i].span())};
    return items;
}

Checked<CategoryLayer::CategoryPart> category_part(const PcaProjection& projection, const PipelineConfig& config,
                                                   std::string name, std::vector<std::size_t> members,
                                                   std::span<const Embedding> rows) {
    if (auto fault = check_dimension(projection, rows)) return unexpected(std::move(*fault));
    // The dimension check runs first, so a mismatch in dimension is reported before an empty or
    // miscounted member list.
    if (members.empty() || members.size() != rows.size())
        return unexpected(std::string("a category part needs one row per member, and at least one member"));
    const std::vector<ProjectedPoint> projected = project_rows(projection, rows);
    std::vector<SphericalPoint> positions(rows.size());
    // Positions and certainties are both taken in member order, matching rows[i] to members[i].
    for (std::size_t i = 0; i < rows.size(); ++i) positions[i] = projected[i].position;
    return CategoryLayer::category_part(std::move(name), std::move(members), rows, positions,
                                        certainties_of(projected), configured(projection), config.inner_sphere);
}

Checked<std::optional<InnerSphere>> group_part(const PcaProjection& projection, const PipelineConfig& config,
                                               std::vector<std::size_t> members, std::span<const Embedding> rows,
                                               std::span<const std::size_t> category_sizes) {
    if (auto fault = check_dimension(projection, rows)) return unexpected(std::move(*fault));
    // Unlike category_part, an empty member list is allowed. category_sizes is passed through
    // unchanged.
    if (members.size() != rows.size()) return unexpected(std::string("a group part needs one row per member"));
    const std::vector<ProjectedPoint> projected = project_rows(projection, rows);
    return CategoryLayer::group_part(std::move(members), rows, certainties_of(projected), config.inner_sphere,
                                     category_sizes);
}

LayerStart start_layer(const PcaProjection& projection, const PipelineConfig& config,
                       std::vector<CategoryLayer::CategoryPart> parts) {
    LayerStart out;
    // The layer is assembled from the parts with an empty second argument.
    out.layer = CategoryLayer::assemble(std::move(parts), {}, config, projection.explained_variance_ratio());
    out.context.summaries = out.layer.summaries;
    // The context keeps centroids and names but no member lists. name_index and spatial_quality
    // are copied so that category lookups and sphere geometry still work in bridge_part.
    for (CategorySummary& s : out.context.summaries) s.member_indices.clear();
    out.context.name_index = out.layer.name_index;
    out.context.spatial_quality = out.layer.spatial_quality;
    for (const DomainGroup& g : out.layer.domain_groups) out.groups.push_back(g.member_categories);
    return out;
}

// The context is taken by value because embedding_geometry is set on this copy.
Checked<CategoryLayer::BridgeLists> bridge_part(CategoryLayer context, const PipelineConfig& config,
                                                std::span<const std::size_t> sources, std::size_t first,
                                                std::span<const Embedding> rows) {
    if (sources.size() != rows.size()) return unexpected(std::string("one source per row is needed"));
    for (const std::size_t c : sources)
        if (c != CategoryLayer::kNoCategory && c >= context.size())
            return unexpected(std::string("argument 'sources': a category index out of range"));
    // The expected dimension comes from the first centroid. With no summaries it is 0, so only
    // empty rows pass.
    const std::size_t dim = context.summaries.empty() ? 0 : context.summaries[0].centroid_embedding.size();
    for (const Embedding& row : rows)
        if (row.size() != dim) return unexpected(std::string("rows do not have the centroids' dimension"));
    context.embedding_geometry = categories_in_embedding_space(config);
    std::vector<std::size_t> items(rows.size());
    // Rows are numbered as corpus items. For example, first = 100 with three rows gives items 100,
    // 101, 102.
    for (std::size_t i = 0; i < rows.size(); ++i) items[i] = first + i;
    CategoryLayer::BridgeLists bridges;
    context.bridges_of(rows, items, sources, config, bridges);
    return bridges;
}

CategoryLayer finish_layer(const PcaProjection& projection, const PipelineConfig& config, CategoryLayer layer,
                           std::vector<CategoryLayer::BridgeLists> bridge_parts) {
    // Sets embedding_geometry on the layer before finish_graph, as bridge_part does on its
    // context.
    layer.embedding_geometry = categories_in_embedding_space(config);
    CategoryLayer::BridgeLists bridges;
    for (CategoryLayer::BridgeLists& part : bridge_parts) {
        for (auto& [pair, list] : part) {
            std::vector<BridgeItem>& into = bridges[pair];
            // Lists for the same pair are appended in the order of bridge_parts. The caller must
            // therefore pass the slices in corpus order.
            into.insert(into.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
        }
    }
    layer.finish_graph(std::move(bridges), config, projection.explained_variance_ratio());
    return layer;
}

std::optional<std::string> refuse_config(const PipelineConfig& config) {
    if (queries_in_embedding_space(config))
        return "a pipeline assembled from parts answers on the sphere: query_space must be \"sphere\" (and faithful "
               "false)";
    return std::nullopt;
}

Checked<KorvalenPipeline> assemble(const PcaProjection& projection, const PipelineConfig& config,
                                   std::vector<std::string> categories,
                                   std::vector<std::vector<EmbeddingItem>> item_parts, CategoryLayer layer,
                                   std::vector<std::optional<InnerSphere>> group_parts) {
    // The checks run in a fixed order: configuration, then item count against labels, then at
    // least three items, then group count, then member agreement. Only the first failure is
    // reported.
    if (auto refused = refuse_config(config)) return unexpected(std::move(*refused));
    std::vector<EmbeddingItem> items;
    for (std::vector<EmbeddingItem>& part : item_parts)
        items.insert(items.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    const std::size_t n = items.size();
    if (categories.size() != n) return unexpected(count_mismatch(categories.size(), n));
    if (n < 3) return unexpected(std::string("a pipeline needs at least 3 items"));
    // Group parts are expected only when there are two or more domain groups. For example, one
    // group needs an empty list, and three groups need exactly three entries.
    if (group_parts.size() != (layer.domain_groups.size() >= 2 ? layer.domain_groups.size() : 0))
        return unexpected(std::string("one group part per domain group is needed"));
    if (!members_agree(layer, categories))
        return unexpected(std::string("item categories disagree with the category parts"));
    for (std::size_t g = 0; g < group_parts.size(); ++g)
        if (group_parts[g]) layer.group_inner_spheres.emplace(g, std::move(*group_parts[g]));
    std::vector<CartesianPoint> positions(n);
    layer.item_positions.resize(n);
    // Each position is stored twice: spherical in the layer, and Cartesian for the pipeline.
    for (std::size_t i = 0; i < n; ++i) {
        layer.item_positions[i] = items[i].position;
        positions[i] = spherical_to_cartesian(items[i].position);
    }
    const double evr = projection.explained_variance_ratio();
    return KorvalenPipeline::from_saved_parts(configured(projection), std::move(categories), std::move(items),
                                              std::move(positions), std::move(layer), projection_warnings(evr),
                                              config, evr);
}

// For example, count_mismatch(4, 5) gives "categories length (4) != embeddings length (5)".
std::string count_mismatch(std::size_t categories, std::size_t embeddings) {
    std::string msg = "categories length (";
    text::append_int(msg, categories);
    msg += ") != embeddings length (";
    text::append_int(msg, embeddings);
    msg += ')';
    return msg;
}

}  // namespace korvalen::distributed
