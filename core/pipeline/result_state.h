// Saved states of the result records that queries hand out (support/state.h).
#pragma once

#include "pipeline/layer_state.h"
#include "pipeline/result_values.h"
#include "support/state.h"

namespace korvalen::state {

KORVALEN_STATE_ENUM(InnerProjectionType, InnerProjectionType::KernelPca);

KORVALEN_STATE_FIELDS(NearestHitValue, v.id, v.category, v.distance, v.certainty, v.intensity);
KORVALEN_STATE_FIELDS(PathStepValue, v.id, v.category, v.cumulative_distance, v.hop_distance, v.bridge_strength);
KORVALEN_STATE_FIELDS(PathResultValue, v.total_distance, v.steps);
KORVALEN_STATE_FIELDS(GlobInfoValue, v.id, v.centroid, v.member_count, v.radius, v.top_categories);
KORVALEN_STATE_FIELDS(ManifoldInfoValue, v.centroid, v.normal, v.variance_ratio);
KORVALEN_STATE_FIELDS(CategorySummaryValue, v.name, v.member_count, v.centroid_theta, v.centroid_phi,
                      v.angular_spread, v.cohesion, v.bridge_quality);
// A bridge's classification byte carries its `classified` flag in the high bit
// (set for a skipped classification), so a classified bridge saves as before.
template <>
struct Codec<BridgeItemValue> {
    // Bit 7 of the classification byte. Any BridgeClassification code must stay below 0x80, or it
    // would be read back as the flag and lose that bit.
    static constexpr std::uint8_t kNotClassified = 0x80;
    static void write(Writer& w, const BridgeItemValue& v) {
        state::write(w, v.item_index);
        state::write(w, v.source_category);
        state::write(w, v.target_category);
        state::write(w, v.affinity_to_source);
        state::write(w, v.affinity_to_target);
        state::write(w, v.bridge_strength);
        // Merges the enum code with the flag. Code 2 unclassified writes 0x82, while code 2
        // classified writes 0x02.
        w.u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(v.classification) |
                                       (v.classified ? 0 : kNotClassified)));
        state::write(w, v.relation);
    }
    static bool read(Reader& r, BridgeItemValue& v) {
        // Reads fields in exactly the order write emits them. The first failed read stops at once
        // and leaves v partly filled.
        if (!state::read(r, v.item_index) || !state::read(r, v.source_category) ||
            !state::read(r, v.target_category) || !state::read(r, v.affinity_to_source) ||
            !state::read(r, v.affinity_to_target) || !state::read(r, v.bridge_strength))
            return false;
        std::uint8_t b = 0;
        if (!r.u8(b)) return false;
        // A clear high bit means classified, so 0x02 reads back as classified and 0x82 as not.
        v.classified = (b & kNotClassified) == 0;
        // Strips the flag before the range check, so 0x82 becomes 2 here.
        b = static_cast<std::uint8_t>(b & ~kNotClassified);
        // Rejects codes above the enumeration's largest value so the cast below never yields an
        // unnamed BridgeClassification. The reader's fail result becomes this read's result.
        if (b > EnumMax<BridgeClassification>::value) return r.fail("invalid enumeration value");
        v.classification = static_cast<BridgeClassification>(b);
        // relation is read last, matching its position in write.
        return state::read(r, v.relation);
    }
};
KORVALEN_STATE_FIELDS(CategoryPathStepValue, v.category_index, v.category_name, v.cumulative_distance,
                      v.bridges_to_next, v.hop_confidence);
KORVALEN_STATE_FIELDS(CategoryPathResultValue, v.total_distance, v.steps, v.path_confidence);
KORVALEN_STATE_FIELDS(DrillDownHitValue, v.item_index, v.distance, v.used_inner_sphere);
KORVALEN_STATE_FIELDS(InnerSphereValue, v.category_name, v.category_index, v.member_count, v.projection_type,
                      v.inner_evr, v.global_subset_evr, v.evr_improvement);
KORVALEN_STATE_FIELDS(DomainGroupValue, v.member_categories, v.category_names, v.centroid_theta, v.centroid_phi,
                      v.angular_spread, v.cohesion, v.total_items);
KORVALEN_STATE_FIELDS(ProjectionWarningValue, v.message, v.evr, v.severity);

}  // namespace korvalen::state
