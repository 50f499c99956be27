// Saved states of the category layer and its pieces (support/state.h), shared by a
// pipeline's saved state and the parts a distributed build exchanges.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <utility>

#include "items/item_state.h"
#include "pipeline/category_graph.h"
#include "pipeline/category_layer.h"
#include "pipeline/domain_groups.h"
#include "pipeline/inner_sphere.h"
#include "pipeline/projection_warnings.h"
#include "pipeline/spatial_quality.h"
#include "projection/projection_state.h"
#include "support/state.h"

namespace korvalen::state {

KORVALEN_STATE_ENUM(BridgeClassification, BridgeClassification::Weak);
KORVALEN_STATE_ENUM(BridgeRelation, BridgeRelation::HistoricalLink);
KORVALEN_STATE_ENUM(WarningSeverity, WarningSeverity::Critical);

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
KORVALEN_STATE_FIELDS(SpatialQuality, v.cap_areas, v.exclusivity, v.voronoi_cells, v.bridge_quality_matrix,
                      v.overlaps, v.evr, v.coverage, v.bridge_threshold);
KORVALEN_STATE_FIELDS(ProjectionWarning, v.severity, v.evr, v.message);

// Inner spheres by index: each one's projection, then its other fields (an inner
// sphere has no empty form to read into, so the projection comes first).
template <>
struct Codec<std::map<std::size_t, InnerSphere>> {
    // Templated on Sphere so one field list serves the const sphere when writing and the mutable
    // one when reading. member_directions is absent, so a read sphere has an empty direction table
    // until index_directions runs.
    template <typename Sphere, typename Visitor>
    static bool fields(Sphere& v, Visitor&& visit) {
        return visit(v.projected_members, v.member_indices, v.inner_evr, v.global_subset_evr, v.evr_improvement);
    }
    static void write(Writer& w, const std::map<std::size_t, InnerSphere>& m) {
        w.u64(m.size());
        for (const auto& [key, v] : m) {
            // Each entry is key, then projection, then fields; read consumes them in the same
            // order.
            state::write(w, key);
            write_variant(w, v.projection);
            fields(v, FieldWriter{w});
        }
    }
    static bool read(Reader& r, std::map<std::size_t, InnerSphere>& m) {
        std::size_t n;
        if (!r.count(n, 8 + 1)) return false;
        // The map is cleared only once the count has been read, so a bad count leaves it
        // untouched; a failure partway leaves the entries read so far.
        m.clear();
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t key;
            if (!state::read(r, key)) return false;
            std::optional<InnerProjection> projection = read_variant<InnerProjection>(r);
            if (!projection) return false;
            // The vectors start empty and the three ratios at 0.0; fields then overwrites all
            // five.
            InnerSphere v{std::move(*projection), {}, {}, 0.0, 0.0, 0.0};
            if (!fields(v, FieldReader{r})) return false;
            // A repeated key fails the whole read instead of keeping one of the two spheres.
            if (!m.emplace(key, std::move(v)).second) return r.fail("wrong sizes (a repeated key)");
        }
        return true;
    }
};

// Both inner-sphere maps go through the map codec above; the direction tables and
// embedding_geometry are not listed and are rebuilt after a read.
KORVALEN_STATE_FIELDS(CategoryLayer, v.summaries, v.graph, v.item_positions, v.domain_groups, v.spatial_quality,
                      v.inner_spheres, v.name_index, v.group_inner_spheres);

}  // namespace korvalen::state
