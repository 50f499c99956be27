#include "selftune/concept.h"

#include <cmath>

#include "support/text.h"

namespace korvalen {

namespace {

using json::Field;
using json::Reader;
using json::Value;

bool read_optional_string(Reader& r, const Value& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    std::string s;
    if (!r.read_string(v, s)) return false;
    out = std::move(s);
    return true;
}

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

constexpr Field<TunableConcept> kConceptFields[] = {
    {"label", [](Reader& r, const Value& v, TunableConcept& c) { return r.read_string(v, c.label); }},
    {"category", [](Reader& r, const Value& v, TunableConcept& c) { return r.read_string(v, c.category); }},
    {"features", read_features},
    {"quality", [](Reader& r, const Value& v, TunableConcept& c) { return r.read_f64(v, c.quality); }},
    {"axis_coherence",
     [](Reader& r, const Value& v, TunableConcept& c) { return r.read_f64(v, c.axis_coherence); }},
    {"bridge_degree", [](Reader& r, const Value& v, TunableConcept& c) { return r.read_u64(v, c.bridge_degree); }},
    {"source_confidence",
     [](Reader& r, const Value& v, TunableConcept& c) { return r.read_f64(v, c.source_confidence); }},
    {"home_affinity", [](Reader& r, const Value& v, TunableConcept& c) { return r.read_f64(v, c.home_affinity); }},
    {"source", [](Reader& r, const Value& v, TunableConcept& c) { return read_optional_string(r, v, c.source); }},
    {"openalex_id",
     [](Reader& r, const Value& v, TunableConcept& c) { return read_optional_string(r, v, c.openalex_id); }},
};
constexpr std::size_t kRequiredConceptFields = 8;  // all but source and openalex_id

constexpr Field<SelfTuneConfig> kConfigFields[] = {
    {"max_iterations", [](Reader& r, const Value& v, SelfTuneConfig& c) { return r.read_u64(v, c.max_iterations); }},
    {"plateau_epsilon", [](Reader& r, const Value& v, SelfTuneConfig& c) { return r.read_f64(v, c.plateau_epsilon); }},
    {"min_quality_to_keep",
     [](Reader& r, const Value& v, SelfTuneConfig& c) { return r.read_f64(v, c.min_quality_to_keep); }},
    {"min_concepts_per_category",
     [](Reader& r, const Value& v, SelfTuneConfig& c) { return r.read_u64(v, c.min_concepts_per_category); }},
    {"bridge_genuine_boost",
     [](Reader& r, const Value& v, SelfTuneConfig& c) { return r.read_f64(v, c.bridge_genuine_boost); }},
    {"bridge_artifact_penalty",
     [](Reader& r, const Value& v, SelfTuneConfig& c) { return r.read_f64(v, c.bridge_artifact_penalty); }},
    {"curvature_outlier_penalty",
     [](Reader& r, const Value& v, SelfTuneConfig& c) { return r.read_f64(v, c.curvature_outlier_penalty); }},
    {"curvature_z_threshold",
     [](Reader& r, const Value& v, SelfTuneConfig& c) { return r.read_f64(v, c.curvature_z_threshold); }},
    {"home_affinity_smoothing",
     [](Reader& r, const Value& v, SelfTuneConfig& c) { return r.read_f64(v, c.home_affinity_smoothing); }},
    {"source_confidence_smoothing",
     [](Reader& r, const Value& v, SelfTuneConfig& c) { return r.read_f64(v, c.source_confidence_smoothing); }},
};

bool in_unit(double x) noexcept { return x >= 0.0 && x <= 1.0; }  // NaN fails

}  // namespace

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

std::string_view stop_reason_name(StopReason r) noexcept {
    switch (r) {
        case StopReason::Plateau: return "plateau";
        case StopReason::MaxIterations: return "max_iterations";
        case StopReason::PruneFloorHit: return "prune_floor_hit";
    }
    return "max_iterations";
}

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

Result<SelfTuneConfig, std::string> read_self_tune_config(const json::Value& value) {
    SelfTuneConfig c;
    Reader reader;
    if (!reader.read_record(value, "SelfTuneConfig", kConfigFields, c)) return unexpected(reader.error().message);
    return c;
}

json::Value tunable_concept_value(const TunableConcept& c) {
    json::Value v = json::Value::object();
    v["label"] = c.label;
    v["category"] = c.category;
    json::Value features = json::Value::array();
    for (const auto& [axis, weight] : c.features) features.push_back(json::Value::array({axis, weight}));
    v["features"] = std::move(features);
    v["quality"] = c.quality;
    v["axis_coherence"] = c.axis_coherence;
    v["bridge_degree"] = c.bridge_degree;
    v["source_confidence"] = c.source_confidence;
    v["home_affinity"] = c.home_affinity;
    v["source"] = c.source ? json::Value(*c.source) : json::Value(nullptr);
    v["openalex_id"] = c.openalex_id ? json::Value(*c.openalex_id) : json::Value(nullptr);
    return v;
}

}  // namespace korvalen
