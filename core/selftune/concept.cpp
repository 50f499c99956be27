/*
 * Reads and writes self-tuning concepts and the self-tune configuration as JSON, and checks a
 * configuration's values. Each record's fields are listed once in a table, in order. The shared
 * json reader and writer walk that table. The features field has its own read and write functions
 * because it holds a list of pairs. read_tunable_concept adds its own required-field checks around
 * the table reader. For an object these run before reading, and for an array they run after
 * reading, by the array's length.
 */
#include "selftune/concept.h"

#include <cmath>

#include "support/text.h"

namespace korvalen {

namespace {

using json::Field;
using json::Reader;
using json::Value;

// Clears c.features first, so a reread concept holds only the pairs given here. The first
// malformed pair fails through the reader and keeps the pairs already read. For example, [[3,
// 0.5], [7]] fails on the second entry with c.features holding (3, 0.5).
bool read_features(Reader& r, const Value& v, TunableConcept& c) {
    if (!v.is_array()) return r.fail("expected a list of [axis, weight] pairs, found " + json::describe(v));
    c.features.clear();
    for (const Value& pair : v) {
        if (!pair.is_array() || pair.size() != 2) {
            return r.fail("expected an [axis, weight] pair, found " + json::describe(pair));
        }
        std::uint64_t axis = 0;
        double weight = 0.0;
        if (!r.read_u64(pair[0], axis) || !r.read_f64(pair[1], weight)) return false;
        c.features.emplace_back(axis, weight);
    }
    return true;
}

// Never fails; each (axis, weight) becomes a two-element array, in stored order.
bool write_features(const TunableConcept& c, Value& out) {
    out = Value::array();
    for (const auto& [axis, weight] : c.features) out.push_back(Value::array({axis, weight}));
    return true;
}

// The order here is load-bearing. kRequiredConceptFields treats the leading entries as required,
// so source and openalex_id must stay last. For an array, the missing-field message is picked by
// position in this table.
constexpr Field<TunableConcept> kConceptFields[] = {
    json::member<&TunableConcept::label>("label"),
    json::member<&TunableConcept::category>("category"),
    {"features", read_features, false, write_features},
    json::member<&TunableConcept::quality>("quality"),
    json::member<&TunableConcept::axis_coherence>("axis_coherence"),
    json::member<&TunableConcept::bridge_degree>("bridge_degree"),
    json::member<&TunableConcept::source_confidence>("source_confidence"),
    json::member<&TunableConcept::home_affinity>("home_affinity"),
    json::member<&TunableConcept::source>("source"),
    json::member<&TunableConcept::openalex_id>("openalex_id"),
};
// Must equal the count of leading required entries in kConceptFields; inserting a required field
// ahead of source means raising it.
constexpr std::size_t kRequiredConceptFields = 8;  // all but source and openalex_id

constexpr Field<SelfTuneConfig> kConfigFields[] = {
    json::member<&SelfTuneConfig::max_iterations>("max_iterations"),
    json::member<&SelfTuneConfig::plateau_epsilon>("plateau_epsilon"),
    json::member<&SelfTuneConfig::min_quality_to_keep>("min_quality_to_keep"),
    json::member<&SelfTuneConfig::min_concepts_per_category>("min_concepts_per_category"),
    json::member<&SelfTuneConfig::bridge_genuine_boost>("bridge_genuine_boost"),
    json::member<&SelfTuneConfig::bridge_artifact_penalty>("bridge_artifact_penalty"),
    json::member<&SelfTuneConfig::curvature_outlier_penalty>("curvature_outlier_penalty"),
    json::member<&SelfTuneConfig::curvature_z_threshold>("curvature_z_threshold"),
    json::member<&SelfTuneConfig::home_affinity_smoothing>("home_affinity_smoothing"),
    json::member<&SelfTuneConfig::source_confidence_smoothing>("source_confidence_smoothing"),
};

bool in_unit(double x) noexcept { return x >= 0.0 && x <= 1.0; }  // NaN fails

}  // namespace

// Returns the first failing rule in the order checked here, or nullopt when all pass. The negated
// comparisons make NaN fail every range check.
std::optional<std::string> SelfTuneConfig::validate() const {
    const std::pair<const char*, double> unit_fields[] = {
        {"home_affinity_smoothing", home_affinity_smoothing},
        {"source_confidence_smoothing", source_confidence_smoothing},
        {"bridge_artifact_penalty", bridge_artifact_penalty},
        {"curvature_outlier_penalty", curvature_outlier_penalty},
    };
    for (const auto& [name, value] : unit_fields) {
        if (!in_unit(value)) return std::string(name) + " must be in [0, 1], got " + text::format_float(value);
    }
    if (!(std::isfinite(bridge_genuine_boost) && bridge_genuine_boost >= 1.0)) {
        return "bridge_genuine_boost must be >= 1.0, got " + text::format_float(bridge_genuine_boost);
    }
    if (!(std::isfinite(plateau_epsilon) && plateau_epsilon >= 0.0)) {
        return "plateau_epsilon must be finite and >= 0.0, got " + text::format_float(plateau_epsilon);
    }
    if (max_iterations < 1) return std::string("max_iterations must be >= 1");
    // Not finite, a floor or threshold would keep or prune everything at once
    // (NaN compares false both ways).
    if (!std::isfinite(min_quality_to_keep)) {
        return "min_quality_to_keep must be finite, got " + text::format_float(min_quality_to_keep);
    }
    if (!std::isfinite(curvature_z_threshold)) {
        return "curvature_z_threshold must be finite, got " + text::format_float(curvature_z_threshold);
    }
    return std::nullopt;
}

// The return after the switch covers a StopReason value outside its three enumerators, such as one
// cast from an integer.
std::string_view stop_reason_name(StopReason r) noexcept {
    switch (r) {
        case StopReason::Plateau: return "plateau";
        case StopReason::MaxIterations: return "max_iterations";
        case StopReason::PruneFloorHit: return "prune_floor_hit";
    }
    return "max_iterations";
}

// For an object, the eight required names are checked in table order, so the message names the
// first missing one. An array is only length-checked after the reader accepts it. The reported
// name is the table entry at the array's length: a five-element array reports bridge_degree.
Result<TunableConcept, std::string> read_tunable_concept(const json::Value& value) {
    if (value.is_object()) {
        for (std::size_t f = 0; f < kRequiredConceptFields; ++f) {
            if (!value.contains(std::string(kConceptFields[f].name))) {
                return unexpected("missing field " + text::quote(kConceptFields[f].name));
            }
        }
    }
    TunableConcept c;
    Reader reader;
    if (!reader.read_record(value, "TunableConcept", kConceptFields, c)) return unexpected(reader.error().message);
    if (value.is_array() && value.size() < kRequiredConceptFields) {
        return unexpected("missing field " + text::quote(kConceptFields[value.size()].name));
    }
    return c;
}

// Stops at the first bad concept and prefixes its index, giving for example "concept 2: missing
// field ...". No partial list is returned.
Result<std::vector<TunableConcept>, std::string> read_tunable_concepts(const json::Value& value) {
    if (!value.is_array()) return unexpected("expected a list of concepts, found " + json::describe(value));
    std::vector<TunableConcept> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto c = read_tunable_concept(value[i]);
        if (!c) return unexpected("concept " + std::to_string(i) + ": " + c.error());
        out.push_back(std::move(c).value());
    }
    return out;
}

// On failure only the reader's message text is kept.
Result<SelfTuneConfig, std::string> read_self_tune_config(const json::Value& value) {
    auto config = json::read_record_value(value, "SelfTuneConfig", kConfigFields);
    if (!config) return unexpected(std::move(config).error().message);
    return std::move(config).value();
}

// Writes through the same table that reading uses, so field order and names match
// read_tunable_concept.
json::Value tunable_concept_value(const TunableConcept& c) { return json::write_record(kConceptFields, c); }

}  // namespace korvalen
