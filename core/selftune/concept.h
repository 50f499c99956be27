// The self-tune loop's records: a tunable concept, the loop's settings, one
// iteration's record and the run's report, with the readers of their dictionary
// / JSON forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json_value.h"
#include "support/result.h"

namespace korvalen {

struct TunableConcept {
    std::string label;
    std::string category;
    std::vector<std::pair<std::uint64_t, double>> features;  // sparse (axis, weight) pairs
    double quality = 0.0;  // rewritten by the loop, in [0, 1] once rewritten
    double axis_coherence = 0.0;   // carried
    std::uint64_t bridge_degree = 0;  // carried
    double source_confidence = 0.0;
    double home_affinity = 0.0;
    std::optional<std::string> source;       // carried
    std::optional<std::string> openalex_id;  // carried
    bool operator==(const TunableConcept&) const = default;
};

struct SelfTuneConfig {
    std::uint64_t max_iterations = 10;
    double plateau_epsilon = 0.001;
    double min_quality_to_keep = 0.3;
    std::uint64_t min_concepts_per_category = 50;
    double bridge_genuine_boost = 1.05;
    double bridge_artifact_penalty = 0.85;
    double curvature_outlier_penalty = 0.9;
    double curvature_z_threshold = 1.5;
    double home_affinity_smoothing = 0.5;
    double source_confidence_smoothing = 0.8;

    // The first problem, in this order: the two smoothings and the two penalties in
    // [0, 1] ("{field} must be in [0, 1], got {value}"), bridge_genuine_boost finite
    // and >= 1, plateau_epsilon finite and >= 0, max_iterations >= 1, then the two
    // thresholds finite ("{field} must be finite, got {value}").
    std::optional<std::string> validate() const;
    bool operator==(const SelfTuneConfig&) const = default;
};

enum class StopReason { Plateau, MaxIterations, PruneFloorHit };

// "plateau", "max_iterations", "prune_floor_hit".
std::string_view stop_reason_name(StopReason r) noexcept;

struct SelfTuneIteration {
    std::uint64_t iteration = 0;   // from 0
    std::uint64_t n_concepts = 0;  // at the start of the iteration
    double composite_score = 0.0;
    double evr = 0.0;
    double bridge_coherence = 0.0;
    double curvature_health = 0.0;
    double category_balance = 0.0;
    double composite = 0.0;
    std::uint64_t n_pruned = 0;
    double mean_quality = 0.0;
    double mean_quality_delta = 0.0;
    bool operator==(const SelfTuneIteration&) const = default;
};

struct SelfTuneReport {
    std::vector<TunableConcept> concepts;  // after the run
    std::vector<SelfTuneIteration> iterations;
    StopReason stopped_reason = StopReason::MaxIterations;
    std::optional<double> final_composite;
    bool operator==(const SelfTuneReport&) const = default;
};

// Readers of the dictionary forms. A concept needs every key except source and
// openalex_id (absent or null); a config takes defaults for absent keys. Unknown
// keys are skipped. Errors name the field ("missing field `home_affinity`").
Result<TunableConcept, std::string> read_tunable_concept(const json::Value& value);
Result<std::vector<TunableConcept>, std::string> read_tunable_concepts(const json::Value& value);
Result<SelfTuneConfig, std::string> read_self_tune_config(const json::Value& value);

// The written forms: the ten keys in field order, features as [axis, weight] pairs.
json::Value tunable_concept_value(const TunableConcept& c);

}  // namespace korvalen
