// Saving and restoring a built pipeline, with the checks that make a damaged state
// a refusal rather than a pipeline whose queries read out of bounds.
#include "pipeline/pipeline_state.h"

#include <cmath>
#include <span>
#include <string>
#include <vector>

namespace korvalen::state {

namespace {

bool keeps_embeddings(const PipelineConfig& config) {
    return queries_in_embedding_space(config) || categories_in_embedding_space(config);
}

bool fail(Reader& r, const char* what) {
    std::string msg = "wrong sizes (";
    msg += what;
    msg += ")";
    return r.fail(std::move(msg));
}

// Every index the queries follow stays inside what it indexes.
bool check_layer(Reader& r, const CategoryLayer& layer, std::size_t n, std::size_t dim) {
    const std::size_t c = layer.summaries.size();
    if (layer.item_positions.size() != n) return fail(r, "item positions");
    for (const CategorySummary& s : layer.summaries) {
        for (std::size_t i : s.member_indices)
            if (i >= n) return fail(r, "category members");
        if (s.centroid_embedding.size() != dim) return fail(r, "category centroids");
    }
    if (layer.graph.adjacency.size() != c) return fail(r, "category graph");
    for (const auto& edges : layer.graph.adjacency)
        for (const CategoryEdge& e : edges)
            if (e.target >= c) return fail(r, "category graph");
    for (const auto& [pair, bridges] : layer.graph.bridges) {
        if (pair.first >= c || pair.second >= c) return fail(r, "bridges");
        for (const BridgeItem& b : bridges)
            if (b.item_index >= n || b.source_category >= c || b.target_category >= c) return fail(r, "bridges");
    }
    for (const DomainGroup& g : layer.domain_groups)
        for (std::size_t i : g.member_categories)
            if (i >= c) return fail(r, "domain groups");
    const SpatialQuality& q = layer.spatial_quality;
    if (q.cap_areas.size() != c || q.exclusivity.size() != c || q.voronoi_cells.size() != c ||
        q.bridge_quality_matrix.size() != c)
        return fail(r, "spatial quality");
    for (const auto& row : q.bridge_quality_matrix)
        if (row.size() != c) return fail(r, "spatial quality");
    for (const VoronoiCell& cell : q.voronoi_cells)
        for (std::size_t i : cell.neighbors)
            if (i >= c) return fail(r, "spatial quality");
    for (const auto& [pair, area] : q.overlaps)
        if (pair.first >= c || pair.second >= c) return fail(r, "spatial quality");
    auto check_spheres = [&](const std::map<std::size_t, InnerSphere>& spheres, std::size_t limit) {
        for (const auto& [key, sphere] : spheres) {
            if (key >= limit || sphere.member_indices.size() != sphere.projected_members.size()) return false;
            if (sphere.projection.dimensionality() != dim) return false;
            for (std::size_t i : sphere.member_indices)
                if (i >= n) return false;
        }
        return true;
    };
    if (!check_spheres(layer.inner_spheres, c) || !check_spheres(layer.group_inner_spheres, layer.domain_groups.size()))
        return fail(r, "inner spheres");
    for (const auto& [name, index] : layer.name_index)
        if (index >= c || layer.summaries[index].name != name) return fail(r, "category names");
    return true;
}

// Each category's members are exactly the items labelled with it, so the item and
// category queries agree about which item belongs where.
bool check_memberships(Reader& r, const CategoryLayer& layer, const std::vector<std::string>& categories) {
    const std::size_t n = categories.size();
    std::vector<unsigned char> seen(n, 0);
    std::vector<std::size_t> labelled(layer.summaries.size(), 0);
    for (const std::string& category : categories)
        if (auto it = layer.name_index.find(category); it != layer.name_index.end()) ++labelled[it->second];
    for (std::size_t s = 0; s < layer.summaries.size(); ++s) {
        const CategorySummary& summary = layer.summaries[s];
        auto named = layer.name_index.find(summary.name);
        if (named == layer.name_index.end() || named->second != s) return fail(r, "category names");
        if (summary.member_indices.size() != labelled[s])
            return r.fail("item categories disagree with the category layer");
        for (std::size_t i : summary.member_indices) {
            if (seen[i] || categories[i] != summary.name)
                return r.fail("item categories disagree with the category layer");
            seen[i] = 1;
        }
    }
    return true;
}

}  // namespace

void write_pipeline(Writer& w, const KorvalenPipeline& p, std::size_t dim) {
    state::write(w, dim);
    write_variant(w, p.projection());
    w.str(pipeline_config_to_json(p.config()));
    state::write(w, p.categories());
    w.u64(p.size());
    // Items are stored in corpus order (slot i holds item i), so each is read by
    // its slot; the id lookup is the fallback for an index filled otherwise.
    const auto& spatial = p.embedding_index().spatial_index();
    const bool by_slot = spatial.slot_count() == p.size();
    for (std::size_t i = 0; i < p.size(); ++i) {
        const std::string& id = p.ids()[i];
        const EmbeddingItem* item = by_slot && spatial.slot_item(i).id == id ? &spatial.slot_item(i) : p.find_item(id);
        if (item == nullptr) {
            w.fail("an item is missing from its index");
            return;
        }
        state::write(w, *item);
    }
    state::write(w, p.positions());
    state::write(w, p.category_layer());
    state::write(w, p.warnings());
    state::write(w, p.explained_variance_ratio());
    // The corpus rows, kept only by configurations that answer in the embedding
    // space (every other saved state stays as it was).
    if (keeps_embeddings(p.config())) {
        const CosineBlock& block = p.embeddings();
        std::vector<double> rows(block.size() * block.dim());
        for (std::size_t i = 0; i < block.size(); ++i)
            block.copy_row(i, std::span<double>(rows).subspan(i * block.dim(), block.dim()));
        state::write(w, rows);
    }
}

std::optional<PipelineState> read_pipeline(Reader& r) {
    // Every float a built pipeline keeps is finite (the build refuses non-finite
    // embeddings and configurations), and its queries compute with all of them.
    struct FiniteScope {
        Reader& r;
        bool before;
        ~FiniteScope() { r.require_finite(before); }
    } finite{r, r.finite_required()};
    r.require_finite(true);
    std::size_t dim = 0;
    if (!state::read(r, dim)) return std::nullopt;
    std::optional<ConfiguredProjection> projection = read_variant<ConfiguredProjection>(r);
    if (!projection) return std::nullopt;
    std::string config_text;
    if (!r.str(config_text)) return std::nullopt;
    auto config = read_pipeline_config_json(config_text);
    if (!config) return r.fail("invalid configuration: " + config.error()), std::nullopt;
    std::vector<std::string> categories;
    std::vector<EmbeddingItem> items;
    std::vector<CartesianPoint> positions;
    CategoryLayer layer;
    std::vector<ProjectionWarning> warnings;
    double evr = 0.0;
    if (!state::read(r, categories) || !state::read(r, items) || !state::read(r, positions) ||
        !state::read(r, layer) || !state::read(r, warnings) || !state::read(r, evr))
        return std::nullopt;
    const std::size_t n = items.size();
    if (categories.size() != n || positions.size() != n) return fail(r, "items"), std::nullopt;
    if (dim != projection->dimensionality()) return fail(r, "dimension"), std::nullopt;
    for (const EmbeddingItem& item : items) {
        const SphericalPoint& p = item.position;
        if (!SphericalPoint::make(p.r, p.theta, p.phi) || !std::isfinite(p.r))
            return r.fail("invalid item position"), std::nullopt;
    }
    if (!check_layer(r, layer, n, dim) || !check_memberships(r, layer, categories)) return std::nullopt;
    CosineBlock block;
    if (keeps_embeddings(*config)) {
        std::vector<double> rows;
        if (!state::read(r, rows)) return std::nullopt;
        // A pipeline assembled from parts keeps no rows; only one that answers item
        // queries in the embedding space cannot do without them.
        const bool none_kept = rows.empty() && !queries_in_embedding_space(*config);
        if (rows.size() != n * dim && !none_kept) return fail(r, "embeddings"), std::nullopt;
        if (!none_kept) block = CosineBlock::from_matrix(rows, n, dim);
    }
    return PipelineState{
        KorvalenPipeline::from_saved_parts(std::move(*projection), std::move(categories), std::move(items),
                                           std::move(positions), std::move(layer), std::move(warnings),
                                           std::move(*config), evr, std::move(block)),
        dim};
}

}  // namespace korvalen::state
