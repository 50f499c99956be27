/*
 * Converts query result records to and from compact JSON, names the enumerations for Python and
 * compares records field by field. Writers append to a caller's string through JsonWriter, listing
 * keys alphabetically; nested records go through append_json_array and Cartesian triples through a
 * shared helper. Reading first parses the text into a json::Value, then a per-record reader fills
 * the record field by field and stops at the first failure, leaving its message in `error`.
 * read_json joins these two steps into a Result, so callers receive either a complete record or
 * one message.
 */
#include "pipeline/result_values.h"

#include "support/json_value.h"
#include "support/json_writer.h"
#include "support/text.h"

namespace korvalen {

std::string_view name_of(BridgeClassification c) { return bridge_classification_name(c); }

std::string_view name_of(BridgeRelation r) { return bridge_relation_name(r); }

// Any value other than KernelPca is named "LinearPca".
std::string_view name_of(InnerProjectionType t) {
    return t == InnerProjectionType::KernelPca ? "KernelPca" : "LinearPca";
}

std::string_view name_of(WarningSeverity s) { return warning_severity_name(s); }

// ---- equality --------------------------------------------------------------------------------
bool operator==(const NearestHitValue& a, const NearestHitValue& b) {
    // Plain == on doubles means a record holding a NaN does not equal even itself.
    return a.id == b.id && a.category == b.category && a.distance == b.distance &&
           a.certainty == b.certainty && a.intensity == b.intensity;
}

bool operator==(const PathStepValue& a, const PathStepValue& b) {
    // std::optional's == compares the held doubles with ==, so NaN stays unequal.
    return a.id == b.id && a.category == b.category && a.cumulative_distance == b.cumulative_distance &&
           a.hop_distance == b.hop_distance && a.bridge_strength == b.bridge_strength;
}

bool operator==(const PathResultValue& a, const PathResultValue& b) {
    // Vector == requires equal lengths, then compares the steps pairwise with the PathStepValue
    // operator above.
    return a.total_distance == b.total_distance && a.steps == b.steps;
}

bool operator==(const GlobInfoValue& a, const GlobInfoValue& b) {
    // top_categories compares in order, so the same pairs in a different order are unequal.
    return a.id == b.id && a.centroid == b.centroid && a.member_count == b.member_count &&
           a.radius == b.radius && a.top_categories == b.top_categories;
}

bool operator==(const ManifoldInfoValue& a, const ManifoldInfoValue& b) {
    return a.centroid == b.centroid && a.normal == b.normal && a.variance_ratio == b.variance_ratio;
}

bool operator==(const CategorySummaryValue& a, const CategorySummaryValue& b) {
    return a.name == b.name && a.member_count == b.member_count && a.centroid_theta == b.centroid_theta &&
           a.centroid_phi == b.centroid_phi && a.angular_spread == b.angular_spread &&
           a.cohesion == b.cohesion && a.bridge_quality == b.bridge_quality;
}

// ---- writing ---------------------------------------------------------------------------------
namespace {

// Writes "[x,y,z]" and returns the writer, so the caller can chain the object's remaining keys.
JsonWriter& triple(JsonWriter& w, const Triple& t) {
    return w.begin_array().value(t[0]).value(t[1]).value(t[2]).end_array();
}

}  // namespace

void append_json(std::string& out, const NearestHitValue& v) {
    // Keys are listed alphabetically; reordering these calls changes the output text.
    JsonWriter(out)
        .begin_object()
        .field("category", v.category)
        .field("certainty", v.certainty)
        .field("distance", v.distance)
        .field("id", v.id)
        .field("intensity", v.intensity)
        .end_object();
}

void append_json(std::string& out, const PathStepValue& v) {
    JsonWriter(out)
        .begin_object()
        .field("bridge_strength", v.bridge_strength)
        .field("category", v.category)
        .field("cumulative_distance", v.cumulative_distance)
        .field("hop_distance", v.hop_distance)
        .field("id", v.id)
        .end_object();
}

void append_json(std::string& out, const PathResultValue& v) {
    JsonWriter w(out);
    // The callback appends the nested array straight into the output string; "steps" sorts before
    // "total_distance", so it is written first.
    w.begin_object().key("steps").value_from([&](std::string& o) {
        append_json_array(o, std::span<const PathStepValue>(v.steps));
    });
    w.field("total_distance", v.total_distance).end_object();
}

void append_json(std::string& out, const GlobInfoValue& v) {
    JsonWriter w(out);
    // centroid is the alphabetically first key, so the object opens with its triple.
    w.begin_object().key("centroid");
    triple(w, v.centroid)
        .field("id", v.id)
        .field("member_count", v.member_count)
        .field("radius", v.radius)
        .key("top_categories")
        .begin_array();
    // Each pair becomes a two-element array, e.g. {("a",3),("b",1)} gives [["a",3],["b",1]].
    for (const auto& [category, count] : v.top_categories) w.begin_array().value(category).value(count).end_array();
    w.end_array().end_object();
}

void append_json(std::string& out, const ManifoldInfoValue& v) {
    JsonWriter w(out);
    w.begin_object().key("centroid");
    // The centroid triple is written before the "normal" key, which keeps alphabetical order.
    triple(w, v.centroid).key("normal");
    triple(w, v.normal).field("variance_ratio", v.variance_ratio).end_object();
}

// ---- reading ---------------------------------------------------------------------------------
namespace {

using json::Value;

// The value under `name`, or nullptr when absent (a document that is not an
// object has no fields).
const Value* field(const Value& doc, const char* name) {
    // For an array or scalar document, every required field therefore reports as missing.
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(name);
    return it == doc.end() ? nullptr : &*it;
}

bool is_unsigned(const Value& v) {
    // A non-negative value stored as a signed integer is accepted; -1 fails both tests.
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Each reader returns false with `error` set to the field's message.
bool required_string(const Value& doc, const char* name, std::string& out, std::string& error) {
    const Value* v = field(doc, name);
    if (v == nullptr || !v->is_string()) {
        error = std::string("missing or non-string field: ") + name;
        return false;
    }
    // A missing field and a wrongly typed one produce the same message.
    out = v->get<std::string>();
    return true;
}

bool required_number(const Value& doc, const char* name, double& out, std::string& error) {
    const Value* v = field(doc, name);
    if (v == nullptr || !v->is_number()) {
        error = std::string("missing or non-numeric field: ") + name;
        return false;
    }
    // Integer JSON numbers pass is_number and are read as doubles.
    out = v->get<double>();
    return true;
}

bool required_unsigned(const Value& doc, const char* name, std::uint64_t& out, std::string& error) {
    const Value* v = field(doc, name);
    if (v == nullptr || !is_unsigned(*v)) {
        error = std::string("missing or non-integer field: ") + name;
        return false;
    }
    out = v->get<std::uint64_t>();
    return true;
}

// An array of at least three elements gives its first three (non-numbers as 0);
// anything else gives zeros.
Triple lenient_triple(const Value& doc, const char* name) {
    // Never fails: e.g. [1,"x",3,4] gives {1,0,3}, and a two-element array gives all zeros.
    Triple t{0.0, 0.0, 0.0};
    const Value* v = field(doc, name);
    if (v == nullptr || !v->is_array() || v->size() < 3) return t;
    for (std::size_t i = 0; i < 3; ++i) {
        const Value& e = (*v)[i];
        if (e.is_number()) t[i] = e.get<double>();
    }
    return t;
}

bool read_nearest_hit(const Value& doc, NearestHitValue& out, std::string& error) {
    // && stops at the first failure, so the error names the first bad field in the order id,
    // category, distance, certainty, intensity.
    return required_string(doc, "id", out.id, error) && required_string(doc, "category", out.category, error) &&
           required_number(doc, "distance", out.distance, error) &&
           required_number(doc, "certainty", out.certainty, error) &&
           required_number(doc, "intensity", out.intensity, error);
}

bool read_path_step(const Value& doc, PathStepValue& out, std::string& error) {
    if (!(required_string(doc, "id", out.id, error) && required_string(doc, "category", out.category, error) &&
          required_number(doc, "cumulative_distance", out.cumulative_distance, error) &&
          required_number(doc, "hop_distance", out.hop_distance, error)))
        return false;
    // Only a numeric value is kept; absence or any other type, null included, leaves the strength
    // empty.
    const Value* b = field(doc, "bridge_strength");
    if (b != nullptr && b->is_number()) out.bridge_strength = b->get<double>();
    else out.bridge_strength.reset();
    return true;
}

bool read_path_result(const Value& doc, PathResultValue& out, std::string& error) {
    const Value* steps = field(doc, "steps");
    if (steps == nullptr || !steps->is_array()) {
        error = "missing 'steps' array";
        return false;
    }
    // Steps are read up to the first bad one, but a bad total distance is reported
    // in preference to a bad step.
    std::string step_error;
    bool steps_ok = true;
    out.steps.reserve(steps->size());
    // Reading stops at the first bad step; the steps already pushed are discarded along with the
    // record when read_json sees false.
    for (const Value& s : *steps) {
        PathStepValue step;
        if (!read_path_step(s, step, step_error)) {
            steps_ok = false;
            break;
        }
        out.steps.push_back(std::move(step));
    }
    // The step error is held in its own string, so it cannot occupy `error` before total_distance
    // is checked.
    if (!required_number(doc, "total_distance", out.total_distance, error)) return false;
    if (!steps_ok) {
        error = std::move(step_error);
        return false;
    }
    return true;
}

bool read_glob_info(const Value& doc, GlobInfoValue& out, std::string& error) {
    // id, member_count and radius are checked first; top_categories follows, and centroid is read
    // last without any chance of failure.
    if (!(required_unsigned(doc, "id", out.id, error) &&
          required_unsigned(doc, "member_count", out.member_count, error) &&
          required_number(doc, "radius", out.radius, error)))
        return false;
    const Value* top = field(doc, "top_categories");
    if (top == nullptr || !top->is_array()) {
        error = "missing 'top_categories' array";
        return false;
    }
    out.top_categories.reserve(top->size());
    for (std::size_t i = 0; i < top->size(); ++i) {
        const Value& pair = (*top)[i];
        // Path prefix for messages, e.g. "top_categories[2]".
        const std::string at = "top_categories[" + std::to_string(i) + "]";
        if (!pair.is_array()) {
            error = at + " must be an array";
            return false;
        }
        // Emptiness is checked before pair[0] is indexed; an empty pair reports "[0] must be a
        // string".
        if (pair.empty() || !pair[0].is_string()) {
            error = at + "[0] must be a string";
            return false;
        }
        // The size test guards pair[1]; elements after the second are ignored.
        if (pair.size() < 2 || !is_unsigned(pair[1])) {
            error = at + "[1] must be an integer";
            return false;
        }
        out.top_categories.emplace_back(pair[0].get<std::string>(), pair[1].get<std::uint64_t>());
    }
    out.centroid = lenient_triple(doc, "centroid");
    return true;
}

bool read_manifold_info(const Value& doc, ManifoldInfoValue& out, std::string& error) {
    // Both triples are lenient, so variance_ratio is the only field that can fail.
    out.centroid = lenient_triple(doc, "centroid");
    out.normal = lenient_triple(doc, "normal");
    return required_number(doc, "variance_ratio", out.variance_ratio, error);
}

template <typename T>
Result<T, std::string> read_json(std::string_view text, bool (*read)(const Value&, T&, std::string&)) {
    auto doc = json::parse(text);  // refuses documents nested deeper than 128 levels
    // A parse failure is returned unchanged as the message.
    if (!doc) return unexpected(std::move(doc).error());
    T value;
    std::string error;
    // On failure the partly filled value is dropped; only the message is returned.
    if (!read(*doc, value, error)) return unexpected(std::move(error));
    return value;
}

}  // namespace

// Each public reader pairs read_json with its record's reader.
Result<NearestHitValue, std::string> nearest_hit_from_json(std::string_view text) {
    return read_json<NearestHitValue>(text, read_nearest_hit);
}
Result<PathStepValue, std::string> path_step_from_json(std::string_view text) {
    return read_json<PathStepValue>(text, read_path_step);
}
Result<PathResultValue, std::string> path_result_from_json(std::string_view text) {
    return read_json<PathResultValue>(text, read_path_result);
}
Result<GlobInfoValue, std::string> glob_info_from_json(std::string_view text) {
    return read_json<GlobInfoValue>(text, read_glob_info);
}
Result<ManifoldInfoValue, std::string> manifold_info_from_json(std::string_view text) {
    return read_json<ManifoldInfoValue>(text, read_manifold_info);
}

}  // namespace korvalen
