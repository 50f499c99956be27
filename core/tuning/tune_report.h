// The records of a tuning run: one TrialRecord per successful trial and the
// TuneReport that collects them with the failures and the winner.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/config.h"
#include "tuning/quality_metric.h"

namespace korvalen {

struct TrialRecord {
    PipelineConfig config;
    double score = 0.0;
    std::vector<ScoreComponent> score_components;
    // Whole milliseconds to build and score the trial's pipeline (fitting excluded).
    std::uint64_t elapsed_ms = 0;
    double score_error = 0.0;  // the metric's sampling error of the score (0 for exact metrics)
};

struct TuneReport {
    std::string metric_name;
    std::vector<TrialRecord> trials;  // evaluation order
    std::vector<std::pair<PipelineConfig, std::string>> failures;  // evaluation order
    PipelineConfig best_config;
    double best_score = 0.0;
    double best_score_error = 0.0;  // the best trial's score_error
    std::uint64_t umap_graphs_built = 0;

    // Mean of the trial scores; 0 without trials.
    double mean_score() const noexcept;
};

}  // namespace korvalen
