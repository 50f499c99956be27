// The saved state of a built Pipeline: everything the build computed (the fitted
// projection, each item's rich projection, the category layer with its inner
// spheres, graph and spatial quality, the warnings and the configuration), so a
// restored pipeline answers every query as the original does without any fit.
#include <cmath>

#include "pickling_types.h"
#include "pipeline/config.h"

namespace korvalen::py::state {

// The fields listed here form an item's saved state, and the read side takes them back in the same
// order. EmbeddingItem and the other value types below are saved only through their
// KORVALEN_STATE_FIELDS lists, so a field left off a list is not restored.
KORVALEN_STATE_FIELDS(EmbeddingItem, v.projected, v.position, v.magnitude);
KORVALEN_STATE_FIELDS(CategorySummary, v.name, v.member_indices, v.centroid_embedding, v.centroid, v.angular_spread,
                      v.cohesion, v.member_count, v.cap_area, v.exclusivity, v.voronoi_area, v.density,
                      v.bridge_quality);
KORVALEN_STATE_FIELDS(BridgeItem, v.item_index, v.source_category, v.target_category, v.affinity_to_source,
                      v.affinity_to_target, v.bridge_strength, v.classification, v.relation);
KORVALEN_STATE_FIELDS(CategoryEdge, v.target, v.distance, v.bridge_count, v.max_bridge_strength,
                      v.mean_bridge_strength, v.weight);
KORVALEN_STATE_FIELDS(CategoryGraph, v.adjacency, v.bridges);
KORVALEN_STATE_FIELDS(DomainGroup, v.member_categories, v.category_names, v.centroid, v.angular_spread, v.cohesion,
                      v.total_items);
KORVALEN_STATE_FIELDS(VoronoiCell, v.neighbors, v.index, v.area);
KORVALEN_STATE_FIELDS(SpatialQuality, v.cap_areas, v.exclusivity, v.voronoi_cells, v.bridge_quality_matrix,
                      v.overlaps, v.evr, v.coverage, v.bridge_threshold);
KORVALEN_STATE_FIELDS(ProjectionWarning, v.severity, v.evr, v.message);

// A projection held in a variant: its alternative's number, then its saved form.
template <typename Kind, typename... Alts>
void write_variant(Writer& w, const VariantProjection<Kind, Alts...>& p) {
    // The alternative's index goes first, as one byte, so that read_variant can pick the matching
    // alternative's codec before it reads any of the body.
    w.u8(static_cast<std::uint8_t>(p.variant().index()));
    std::visit([&w](const auto& alt) { Pickled<std::decay_t<decltype(alt)>>::write(w, alt); }, p.variant());
}

template <typename V, std::size_t I = 0>
std::optional<V> read_alternative(Reader& r, std::size_t index) {
    using Variant = typename V::Variant;
    if constexpr (I == std::variant_size_v<Variant>) {
        r.fail("invalid projection kind");
        return std::nullopt;
    } else {
        using Alt = std::variant_alternative_t<I, Variant>;
        if (index != I) return read_alternative<V, I + 1>(r, index);
        std::optional<Alt> alt = Pickled<Alt>::read(r);
        if (!alt) return std::nullopt;
        return V(Variant(std::in_place_index<I>, std::move(*alt)));
    }
}

template <typename V>
std::optional<V> read_variant(Reader& r) {
    // If the index byte cannot be read, nothing further is attempted and the failure already
    // recorded by the reader stands.
    std::uint8_t index;
    if (!r.u8(index)) return std::nullopt;
    return read_alternative<V>(r, index);
}

// Inner spheres by index (an inner sphere has no empty form to read into).
template <>
struct Codec<std::map<std::size_t, InnerSphere>> {
    // Writes the entry count as u64. std::map walks keys in ascending order, so the same map
    // always saves to the same bytes: key, projection variant, then the sphere's five data fields.
    static void write(Writer& w, const std::map<std::size_t, InnerSphere>& m) {
        w.u64(m.size());
        for (const auto& [key, v] : m) {
            state::write(w, key);
            write_variant(w, v.projection);
            state::write(w, v.projected_members);
            state::write(w, v.member_indices);
            state::write(w, v.inner_evr);
            state::write(w, v.global_subset_evr);
            state::write(w, v.evr_improvement);
        }
    }
    static bool read(Reader& r, std::map<std::size_t, InnerSphere>& m) {
        std::size_t n;
        // Passes 8 + 1 to count as the least size of one entry: the key, then the projection's
        // one-byte alternative index.
        if (!r.count(n, 8 + 1)) return false;
        // Cleared so that a map which held entries before the read ends up with only the entries
        // read.
        m.clear();
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t key;
            if (!state::read(r, key)) return false;
            std::optional<InnerProjection> projection = read_variant<InnerProjection>(r);
            if (!projection) return false;
            // The projection has to be read first and moved in at construction. The other fields
            // start empty or zero and are overwritten by the reads that follow, in the order write
            // saved them.
            InnerSphere v{std::move(*projection), {}, {}, 0.0, 0.0, 0.0};
            if (!state::read(r, v.projected_members) || !state::read(r, v.member_indices) ||
                !state::read(r, v.inner_evr) || !state::read(r, v.global_subset_evr) ||
                !state::read(r, v.evr_improvement))
                return false;
            // emplace leaves the map unchanged and returns false for a key already present. A
            // repeated key therefore fails the whole read instead of losing a sphere silently.
            if (!m.emplace(key, std::move(v)).second) return r.fail("wrong sizes (a repeated key)");
        }
        return true;
    }
};

// inner_spheres and group_inner_spheres are saved with the map codec above; the other members use
// their own field lists.
KORVALEN_STATE_FIELDS(CategoryLayer, v.summaries, v.graph, v.item_positions, v.domain_groups, v.spatial_quality,
                      v.inner_spheres, v.name_index, v.group_inner_spheres);

}  // namespace korvalen::py::state

namespace korvalen::py {

namespace {

// Both write and read call this on the same configuration, so the embedding rows are appended and
// expected under exactly the same condition. If either query space or category space is the
// embedding space, the rows are kept.
bool keeps_embeddings(const PipelineConfig& config) {
    return queries_in_embedding_space(config) || categories_in_embedding_space(config);
}

// Returns whatever r.fail returns, so a check can write `return fail(r, ...)` directly.
bool fail(state::Reader& r, const char* what) {
    std::string msg = "wrong sizes (";
    msg += what;
    msg += ")";
    return r.fail(std::move(msg));
}

// Every index the queries follow stays inside what it indexes.
bool check_layer(state::Reader& r, const CategoryLayer& layer, std::size_t n, std::size_t dim) {
    // c is the number of kept categories. Every category index in the layer must be below c, and
    // every item index must be below n. For example, with n = 4 a summary listing member 4 fails
    // "category members".
    const std::size_t c = layer.summaries.size();
    if (layer.item_positions.size() != n) return fail(r, "item positions");
    for (const CategorySummary& s : layer.summaries) {
        for (std::size_t i : s.member_indices)
            if (i >= n) return fail(r, "category members");
        if (s.centroid_embedding.size() != dim) return fail(r, "category centroids");
    }
    // The graph must hold one adjacency list per category, so adjacency[s] exists for every
    // summary s.
    if (layer.graph.adjacency.size() != c) return fail(r, "category graph");
    for (const auto& edges : layer.graph.adjacency)
        for (const CategoryEdge& e : edges)
            if (e.target >= c) return fail(r, "category graph");
    // Bridges are keyed by a category pair. Both the key and each bridge's own source, target and
    // item index are bounded.
    for (const auto& [pair, bridges] : layer.graph.bridges) {
        if (pair.first >= c || pair.second >= c) return fail(r, "bridges");
        for (const BridgeItem& b : bridges)
            if (b.item_index >= n || b.source_category >= c || b.target_category >= c) return fail(r, "bridges");
    }
    for (const DomainGroup& g : layer.domain_groups)
        for (std::size_t i : g.member_categories)
            if (i >= c) return fail(r, "domain groups");
    const SpatialQuality& q = layer.spatial_quality;
    // Each of these spatial arrays holds one entry per category. The bridge quality matrix is c by
    // c, and its row lengths are checked next.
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
    // Inner sphere keys index categories for inner_spheres and domain groups for
    // group_inner_spheres, hence the separate limit. Each sphere's projection must take embeddings
    // of the pipeline's dimension. Its member list and projected points must pair up one to one.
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
    // The index is bounded before summaries[index] is read, so a bad entry fails without indexing
    // out of range.
    for (const auto& [name, index] : layer.name_index)
        if (index >= c || layer.summaries[index].name != name) return fail(r, "category names");
    return true;
}

// Each category's members are exactly the items labelled with it, so the item and
// category queries agree about which item belongs where.
bool check_memberships(state::Reader& r, const CategoryLayer& layer, const std::vector<std::string>& categories) {
    // This relies on check_layer having already bounded every member index by n, because seen[i]
    // and categories[i] are indexed directly. Items whose category is not in name_index (a
    // category that was not kept) are counted for no summary.
    const std::size_t n = categories.size();
    std::vector<unsigned char> seen(n, 0);
    std::vector<std::size_t> labelled(layer.summaries.size(), 0);
    for (const std::string& category : categories)
        if (auto it = layer.name_index.find(category); it != layer.name_index.end()) ++labelled[it->second];
    for (std::size_t s = 0; s < layer.summaries.size(); ++s) {
        const CategorySummary& summary = layer.summaries[s];
        auto named = layer.name_index.find(summary.name);
        // Together with the check in check_layer, this makes name_index and the summaries agree
        // both ways. Two summaries with the same name fail here, because the name can map back to
        // only one of them.
        if (named == layer.name_index.end() || named->second != s) return fail(r, "category names");
        // The member count must equal the number of items with that label. In the example above,
        // summary "a" must list exactly two members.
        if (summary.member_indices.size() != labelled[s]) return r.fail("item categories disagree with the category layer");
        for (std::size_t i : summary.member_indices) {
            // A member listed twice (members {0,0} passes the count check for "a") is caught by
            // seen. A member whose label differs is caught by the name comparison.
            if (seen[i] || categories[i] != summary.name)
                return r.fail("item categories disagree with the category layer");
            seen[i] = 1;
        }
    }
    return true;
}

}  // namespace

// Saves in this order: dim, projection variant, configuration as JSON text, categories, item
// count, items, positions, category layer, warnings, EVR, then the rows when keeps_embeddings
// holds. read must consume the same order.
void Pickled<pipeline_detail::PipelineObject>::write(state::Writer& w, const pipeline_detail::PipelineObject& v) {
    const KorvalenPipeline& p = v.pipeline;
    state::write(w, v.dim);
    state::write_variant(w, p.projection());
    w.str(pipeline_config_to_json(p.config()));
    state::write(w, p.categories());
    w.u64(p.size());
    // Items are stored in corpus order (slot i holds item i), so each is read by
    // its slot; the id lookup is the fallback for an index filled otherwise.
    const auto& spatial = p.embedding_index().spatial_index();
    // Reading by slot is used only when the spatial index has one slot per item. Even then, each
    // slot's id is compared with the corpus id before the slot is trusted.
    const bool by_slot = spatial.slot_count() == p.size();
    for (std::size_t i = 0; i < p.size(); ++i) {
        const std::string& id = p.ids()[i];
        const EmbeddingItem* item = by_slot && spatial.slot_item(i).id == id ? &spatial.slot_item(i) : p.find_item(id);
        // The writer's failure is recorded and nothing more is written, so a partial state is not
        // completed.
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
        // The rows are flattened row-major into n × dim doubles. With 2 items of dimension 3, rows
        // has 6 values and item 1 fills positions 3 to 5.
        std::vector<double> rows(block.size() * block.dim());
        for (std::size_t i = 0; i < block.size(); ++i)
            block.copy_row(i, std::span<double>(rows).subspan(i * block.dim(), block.dim()));
        state::write(w, rows);
    }
}

// Reads everything first, then validates sizes, positions and the layer before any pipeline is
// built. Any failure leaves a message on the reader and returns nullopt.
std::optional<pipeline_detail::PipelineObject> Pickled<pipeline_detail::PipelineObject>::read(state::Reader& r) {
    std::size_t dim = 0;
    if (!state::read(r, dim)) return std::nullopt;
    std::optional<ConfiguredProjection> projection = state::read_variant<ConfiguredProjection>(r);
    if (!projection) return std::nullopt;
    std::string config_text;
    if (!r.str(config_text)) return std::nullopt;
    auto config = read_pipeline_config_json(config_text);
    // The comma operator records the failure and then yields nullopt as the function's result. The
    // same pattern is used below.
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
    // Categories and positions must each hold one entry per item, or the per-item checks below
    // would index past them.
    if (categories.size() != n || positions.size() != n) return fail(r, "items"), std::nullopt;
    // The stored dim is the query length the object accepts, so it must equal what the restored
    // projection takes.
    if (dim != projection->dimensionality()) return fail(r, "dimension"), std::nullopt;
    for (const EmbeddingItem& item : items) {
        const SphericalPoint& p = item.position;
        // Each position is rebuilt through SphericalPoint::make, which yields nothing for values
        // it rejects. r must also be finite.
        if (!SphericalPoint::make(p.r, p.theta, p.phi) || !std::isfinite(p.r))
            return r.fail("invalid item position"), std::nullopt;
    }
    // check_layer runs first because check_memberships indexes by member indices that only
    // check_layer bounds.
    if (!check_layer(r, layer, n, dim) || !check_memberships(r, layer, categories)) return std::nullopt;
    CosineBlock block;
    if (keeps_embeddings(*config)) {
        std::vector<double> rows;
        if (!state::read(r, rows)) return std::nullopt;
        // The row data must be exactly n × dim doubles, matching the flattening done in write.
        if (rows.size() != n * dim) return fail(r, "embeddings"), std::nullopt;
        block = CosineBlock::from_matrix(rows, n, dim);
    }
    // The restored parts are handed over as they are. No projection or layer is fitted again.
    pipeline_detail::PipelineObject out{
        KorvalenPipeline::from_saved_parts(std::move(*projection), std::move(categories), std::move(items),
                                           std::move(positions), std::move(layer), std::move(warnings),
                                           std::move(*config), evr, std::move(block)),
        dim};
    return out;
}

}  // namespace korvalen::py
