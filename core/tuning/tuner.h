// The auto-tuner: builds one pipeline per trial configuration from one corpus,
// scores it with a quality metric and keeps the best, walking a search space by
// grid, random sampling or a discrete TPE.
//
// Trials run one after another on the calling thread. Fitted projections are
// cached by their projection key (the kind plus the whole record of its family)
// and UMAP neighbour graphs by n_neighbors and source, so trials that differ only
// in layer knobs never refit and trials that differ in anything a fit reads never
// share one.
// A trial whose projection cannot be fitted or whose pipeline cannot be built
// (running out of memory included) is recorded as a failure and the run goes on.
// Each finished trial logs one INFO event on the target "korvalen_embed::tuner".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/pipeline.h"
#include "pipeline/pipeline_error.h"
#include "projection/embedding.h"
#include "support/result.h"
#include "tuning/quality_metric.h"
#include "tuning/search_space.h"
#include "tuning/tune_report.h"

namespace korvalen {

inline constexpr const char* kTunerLogTarget = "korvalen_embed::tuner";

struct TuneOutcome {
    KorvalenPipeline best;
    TuneReport report;
};

struct TuneFailure {
    // InvalidSearchSpace before any trial, or NoSuccessfulTrials.
    PipelineError error;
    std::vector<std::pair<PipelineConfig, std::string>> failures;
    // True when the run was stopped by TuneControl::should_stop.
    bool interrupted = false;
};

// Optional hooks of a run.
struct TuneControl {
    // Asked between trials; true stops the run at once (an interrupted failure).
    std::function<bool()> should_stop;
};

// Cache counters of the last run (for callers that measure reuse).
struct TuneCacheStats {
    std::uint64_t projection_fits = 0;
    std::uint64_t projection_hits = 0;
    std::uint64_t umap_graphs_built = 0;
};

// What a fitted projection depends on: the kind and its family's whole record
// (for "UmapSphere" the fit parameters, the faithful preset applied; for
// "KernelPca" its solver); the other families' records keep their defaults. Two
// configurations share a fitted projection exactly when their keys are equal.
struct ProjectionKey {
    ProjectionKind kind = ProjectionKind::Pca;
    LaplacianConfig laplacian;
    UmapFitParams umap;
    KernelPcaProjection::Solver kernel_pca_solver = KernelPcaProjection::Solver::Power;
    bool operator==(const ProjectionKey&) const = default;
};

ProjectionKey projection_key(const PipelineConfig& config);

// Runs the search. `categories` and `embeddings` have one entry per item; the
// pipeline of every trial is built from copies of them. `stats`, when given,
// receives the cache counters.
Result<TuneOutcome, TuneFailure> auto_tune(const std::vector<std::string>& categories,
                                           const std::vector<Embedding>& embeddings, const SearchSpace& space,
                                           const QualityMetric& metric, const SearchStrategy& strategy,
                                           const PipelineConfig& base, const TuneControl& control = {},
                                           TuneCacheStats* stats = nullptr);

}  // namespace korvalen
