// The result records that queries hand out (NearestHit, PathResult, ...), and the
// JSON form of the five that have one. The query records of the pipeline convert
// into these (python/pipeline.h `values_of`); the Python result classes hold them.
//
// Counts and indices are unsigned 64-bit integers; angles are radians; centroids
// and normals are Cartesian (x, y, z).
//
// JSON: compact objects with keys in byte order, numbers in the system's JSON form
// (non-finite as null), strings escaped. Reading parses strict JSON (a key given
// twice in one object is an error) and reports the first failing field in the
// documented reading order; every failure is a message for ValueError.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pipeline/category_graph.h"
#include "pipeline/category_queries.h"
#include "pipeline/projection_warnings.h"
#include "support/result.h"

namespace korvalen {

using Triple = std::array<double, 3>;

struct NearestHitValue {
    std::string id;
    std::string category;
    double distance = 0;
    double certainty = 0;
    double intensity = 0;
};

struct PathStepValue {
    std::string id;
    std::string category;
    double cumulative_distance = 0;
    double hop_distance = 0;
    std::optional<double> bridge_strength;  // absent when the hop crossed no bridge
};

struct PathResultValue {
    double total_distance = 0;
    std::vector<PathStepValue> steps;  // in path order
};

struct GlobInfoValue {
    std::uint64_t id = 0;  // the glob's cluster number
    Triple centroid{};
    std::uint64_t member_count = 0;
    double radius = 0;
    // (category, member count), at most three when built from a query.
    std::vector<std::pair<std::string, std::uint64_t>> top_categories;
};

struct ManifoldInfoValue {
    Triple centroid{};
    Triple normal{};
    double variance_ratio = 0;
};

struct CategorySummaryValue {
    std::string name;
    std::uint64_t member_count = 0;
    double centroid_theta = 0;
    double centroid_phi = 0;
    double angular_spread = 0;
    double cohesion = 0;
    double bridge_quality = 0;
};

// The core enumerations, shown in Python by their names.
using korvalen::BridgeClassification;
using korvalen::BridgeRelation;

struct BridgeItemValue {
    std::uint64_t item_index = 0;  // corpus index of the bridging item
    std::uint64_t source_category = 0;
    std::uint64_t target_category = 0;
    double affinity_to_source = 0;
    double affinity_to_target = 0;
    double bridge_strength = 0;
    BridgeClassification classification = BridgeClassification::Weak;
    std::optional<BridgeRelation> relation;
    // False when the build skipped the classification step: `classification` is
    // then the default label, not a computed one. Saved in the classification's
    // byte (its high bit set when false), so the states of classified bridges stay
    // as they were; no JSON form carries it.
    bool classified = true;
    bool operator==(const BridgeItemValue&) const = default;
};

struct CategoryPathStepValue {
    std::uint64_t category_index = 0;
    std::string category_name;
    double cumulative_distance = 0;
    std::vector<BridgeItemValue> bridges_to_next;
    double hop_confidence = 0;
    bool operator==(const CategoryPathStepValue&) const = default;
};

struct CategoryPathResultValue {
    double total_distance = 0;
    std::vector<CategoryPathStepValue> steps;
    double path_confidence = 0;
    bool operator==(const CategoryPathResultValue&) const = default;
};

// A drill-down hit is the query record itself.
using DrillDownHitValue = DrillDownHit;

enum class InnerProjectionType { LinearPca, KernelPca };

struct InnerSphereValue {
    std::string category_name;
    std::uint64_t category_index = 0;
    std::uint64_t member_count = 0;
    InnerProjectionType projection_type = InnerProjectionType::LinearPca;
    double inner_evr = 0;
    double global_subset_evr = 0;
    double evr_improvement = 0;
    bool operator==(const InnerSphereValue&) const = default;
};

struct DomainGroupValue {
    std::vector<std::uint64_t> member_categories;  // category indices in the layer
    std::vector<std::string> category_names;
    double centroid_theta = 0;
    double centroid_phi = 0;
    double angular_spread = 0;
    double cohesion = 0;
    std::uint64_t total_items = 0;
    bool operator==(const DomainGroupValue&) const = default;
};

using korvalen::WarningSeverity;

struct ProjectionWarningValue {
    std::string message;
    double evr = 0;
    WarningSeverity severity = WarningSeverity::Info;
    bool operator==(const ProjectionWarningValue&) const = default;
};

// Names as Python sees them: "Genuine"; "applies_to"; "KernelPca"; "Critical".
std::string_view name_of(BridgeClassification c);
std::string_view name_of(BridgeRelation r);
std::string_view name_of(InnerProjectionType t);
std::string_view name_of(WarningSeverity s);

// Equality of every field; floats by value (NaN never equal), an absent
// bridge strength equals only another absent one. (The category records above
// compare the same way, field by field.)
bool operator==(const NearestHitValue& a, const NearestHitValue& b);
bool operator==(const PathStepValue& a, const PathStepValue& b);
bool operator==(const PathResultValue& a, const PathResultValue& b);
bool operator==(const GlobInfoValue& a, const GlobInfoValue& b);
bool operator==(const ManifoldInfoValue& a, const ManifoldInfoValue& b);
bool operator==(const CategorySummaryValue& a, const CategorySummaryValue& b);

// ---- JSON ------------------------------------------------------------------------------------
void append_json(std::string& out, const NearestHitValue& v);
void append_json(std::string& out, const PathStepValue& v);
void append_json(std::string& out, const PathResultValue& v);
void append_json(std::string& out, const GlobInfoValue& v);
void append_json(std::string& out, const ManifoldInfoValue& v);

// "[a,b,...]" with each element as append_json writes it.
template <typename T>
void append_json_array(std::string& out, std::span<const T> values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ',';
        append_json(out, values[i]);
    }
    out += ']';
}

template <typename T>
std::string to_json(const T& v) {
    std::string out;
    append_json(out, v);
    return out;
}

Result<NearestHitValue, std::string> nearest_hit_from_json(std::string_view text);
Result<PathStepValue, std::string> path_step_from_json(std::string_view text);
Result<PathResultValue, std::string> path_result_from_json(std::string_view text);
Result<GlobInfoValue, std::string> glob_info_from_json(std::string_view text);
Result<ManifoldInfoValue, std::string> manifold_info_from_json(std::string_view text);

}  // namespace korvalen
