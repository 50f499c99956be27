/*
 * Runs the auto-tuning search. auto_tune validates the space, works out the planned trial count
 * and feeds configurations in grid, random or TPE order into one TrialRunner. For each
 * configuration, the runner fits or reuses a projection, builds and scores a pipeline, records the
 * trial or the failure and keeps the best pipeline. The runner owns the report and both caches,
 * and it holds references to the corpus, metric and stop state, which must outlive it. A run ends
 * by consuming the runner through finish or interrupted, and the caller's stats pointer is filled
 * on every exit after the runner exists.
 */
#include "tuning/tuner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>

#include "pipeline/configured_projection.h"
#include "projection/umap.h"
#include "support/log.h"
#include "support/text.h"
#include "tuning/tpe.h"

namespace korvalen {

double TuneReport::mean_score() const noexcept {
    // A single NaN score makes the mean NaN, since the sum carries it.
    if (trials.empty()) return 0.0;
    double sum = 0.0;
    for (const TrialRecord& t : trials) sum += t.score;
    return sum / static_cast<double>(trials.size());
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kOutOfMemoryFit = "out of memory while fitting the projection";
constexpr const char* kOutOfMemoryBuild = "out of memory while building the pipeline";

// Accumulates one run's state across evaluate calls. auto_tune then calls finish or interrupted
// once, and both of them move the report out.
class TrialRunner {
public:
    TrialRunner(const std::vector<std::string>& categories, const std::vector<Embedding>& embeddings,
                const QualityMetric& metric, std::uint64_t planned, const StopCheck& stop)
        : categories_(categories), embeddings_(embeddings), metric_(metric), planned_(planned), stop_(stop) {
        report_.metric_name = metric.name();
    }

    // Builds, scores and records one configuration.
    void evaluate(const PipelineConfig& config) {
        // Counted before any work, so a failed or stopped trial still uses a slot of the budget
        // that auto_tune compares against.
        ++evaluated_;
        bool cached = false;
        std::optional<ConfiguredProjection> projection = projection_for(config, cached);
        // A fit cut short by the stop check returns none without appending a failure. Returning
        // here keeps log_failure from reading a failure that was never recorded; the run loop
        // reports the interruption at its next check.
        if (!projection && stop_.stopped()) return;
        if (!projection) {
            log_failure(config);
            return;
        }
        // Timing starts once the projection is in hand, which is why elapsed_ms leaves fitting
        // out.
        const auto start = Clock::now();
        std::optional<KorvalenPipeline> pipeline;
        try {
            // Moving the projection in does not touch the cache, because projection_for returned a
            // copy.
            auto built = KorvalenPipeline::with_configured_projection_and_config(categories_, embeddings_,
                                                                                std::move(*projection), config);
            if (!built) {
                report_.failures.emplace_back(config, built.error().message());
                log_failure(config);
                return;
            }
            pipeline.emplace(std::move(built).value());
        } catch (const std::bad_alloc&) {
            report_.failures.emplace_back(config, kOutOfMemoryBuild);
            log_failure(config);
            return;
        } catch (const std::length_error&) {
            report_.failures.emplace_back(config, kOutOfMemoryBuild);
            log_failure(config);
            return;
        }
        ScoredPipeline scored = metric_.score_with_components(*pipeline);
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        report_.trials.push_back({config, scored.score, std::move(scored.components),
                                  static_cast<std::uint64_t>(elapsed.count()), scored.error});
        // The trial is recorded before the comparison, so the report lists every scored trial,
        // whether or not it leads.
        if (replaces_best(scored.score, scored.error)) {
            best_.emplace(std::move(*pipeline));
            best_score_ = scored.score;
            best_error_ = scored.error;
        }
        log_trial(scored.score, cached);
    }

    // Exact scores: a later equal score replaces the best; a NaN never displaces a
    // number. Sampled scores (an error on either side): only a lead larger than the
    // standard error of the difference, √(e² + e_best²), replaces it, so sampling
    // noise alone never picks a configuration.
    bool replaces_best(double score, double error) const {
        if (!best_) return true;
        // Example: a best of 0.80 ± 0.02 against a new 0.83 ± 0.01 gives a threshold of √(0.0004 +
        // 0.0001) ≈ 0.022; the lead of 0.03 clears it, while 0.82 would not.
        if (error > 0.0 || best_error_ > 0.0)
            return score - best_score_ > std::sqrt(error * error + best_error_ * best_error_);
        // !(best > score) is true on a tie or when either side is NaN. The second clause then
        // blocks only a NaN over a numeric best, so a number does replace a NaN best.
        return !(best_score_ > score) && !(std::isnan(score) && !std::isnan(best_score_));
    }

    std::uint64_t evaluated() const noexcept { return evaluated_; }
    const std::vector<TrialRecord>& trials() const noexcept { return report_.trials; }
    const TuneCacheStats& stats() const noexcept { return stats_; }

    Result<TuneOutcome, TuneFailure> finish() && {
        // With no pipeline ever kept, the run fails as NoSuccessfulTrials, carrying the failure
        // count and list.
        if (!best_) {
            TuneFailure f{PipelineError::no_successful_trials(report_.failures.size()),
                          std::move(report_.failures), false};
            return unexpected(std::move(f));
        }
        // The report's best fields are filled from the runner just before both are moved out.
        report_.best_config = best_->config();
        report_.best_score = best_score_;
        report_.best_score_error = best_error_;
        report_.umap_graphs_built = stats_.umap_graphs_built;
        return TuneOutcome{std::move(*best_), std::move(report_)};
    }

    TuneFailure interrupted() && {
        // Only the failures are returned; trials scored before the stop are not.
        return TuneFailure{PipelineError::invalid_input("interrupted"), std::move(report_.failures), true};
    }

private:
    // The fitted projection for `config` from the cache, or a fresh fit stored in
    // it; none (with the failure recorded) when fitting fails.
    std::optional<ConfiguredProjection> projection_for(const PipelineConfig& config, bool& cached) {
        // Looked up by full key equality. A hit returns a copy of the stored projection, so the
        // entry survives the caller moving it into a pipeline.
        const ProjectionKey key = projection_key(config);
        const auto hit = std::find_if(projections_.begin(), projections_.end(),
                                      [&key](const auto& entry) { return entry.first == key; });
        if (hit != projections_.end()) {
            ++stats_.projection_hits;
            cached = true;
            return hit->second;
        }
        // Only bad_alloc and length_error are caught and turned into failures; a fit's own errors
        // come back as values.
        try {
            std::optional<Result<ConfiguredProjection, ProjectionError>> fitted;
            // Polled inside the fit's long loops; a stopped fit is not kept (the run
            // ends at its next check, which answers true from then on).
            const StopCheck& stop = stop_;
            if (config.projection_kind == ProjectionKind::UmapSphere) {
                // The graph the fit would build itself: the preset's source under faithful.
                const GraphKey graph_key{key.umap.n_neighbors, key.umap.neighbor_graph};
                auto g = graphs_.find(graph_key);
                if (g == graphs_.end()) {
                    auto graph = UmapGraph::build(embeddings_, key.umap.n_neighbors, key.umap.neighbor_graph, stop);
                    if (!graph) {
                        report_.failures.emplace_back(config, graph.error().message());
                        return std::nullopt;
                    }
                    // A graph finished after a stop request is dropped rather than cached, and no
                    // failure is recorded.
                    if (stop()) return std::nullopt;
                    ++stats_.umap_graphs_built;
                    g = graphs_.emplace(graph_key, std::move(graph).value()).first;
                }
                fitted.emplace(fit_umap_from_graph(g->second, categories_, config, stop));
            } else {
                fitted.emplace(fit_projection_for_config(embeddings_, categories_, config, stop));
            }
            // Checked before the result is inspected, so a fit ended by the stop is neither cached
            // nor reported as a failure.
            if (stop()) return std::nullopt;
            if (!*fitted) {
                report_.failures.emplace_back(config, fitted->error().message());
                return std::nullopt;
            }
            ++stats_.projection_fits;
            // Stored only after success, so a key whose fit failed is fitted again if proposed
            // again.
            projections_.emplace_back(key, std::move(*fitted).value());
            return projections_.back().second;
        } catch (const std::bad_alloc&) {
            report_.failures.emplace_back(config, kOutOfMemoryFit);
        } catch (const std::length_error&) {
            report_.failures.emplace_back(config, kOutOfMemoryFit);
        }
        return std::nullopt;
    }

    void append_progress(std::string& msg) const {
        // Produces a prefix such as "trial 3/20". evaluated_ already includes the current trial.
        msg = "trial ";
        text::append_int(msg, evaluated_);
        msg += '/';
        text::append_int(msg, planned_);
    }

    std::vector<log::Field> fields() const {
        std::vector<log::Field> f;
        f.push_back({"trial", static_cast<std::uint64_t>(evaluated_)});
        f.push_back({"budget", static_cast<std::uint64_t>(planned_)});
        // best_score appears only once some trial has been kept.
        if (best_) f.push_back({"best_score", best_score_});
        return f;
    }

    // Called after the best is updated, so the "best" shown already counts this trial if it led.
    void log_trial(double score, bool cached) const {
        if (!log::enabled()) return;
        std::string msg;
        append_progress(msg);
        msg += ": score ";
        text::append_fixed(msg, score, 4);
        msg += " (best ";
        text::append_fixed(msg, best_score_, 4);
        msg += ')';
        std::vector<log::Field> f = fields();
        f.push_back({"score", score});
        f.push_back({"projection_cached", cached});
        log::emit(log::Level::Info, kTunerLogTarget, msg, f);
    }

    // Precondition: a failure was just appended; its message comes from the last entry of
    // report_.failures.
    void log_failure(const PipelineConfig&) const {
        if (!log::enabled()) return;
        std::string msg;
        append_progress(msg);
        msg += " failed: ";
        msg += report_.failures.back().second;
        if (best_) {
            msg += " (best ";
            text::append_fixed(msg, best_score_, 4);
            msg += ')';
        }
        std::vector<log::Field> f = fields();
        f.push_back({"error", report_.failures.back().second});
        log::emit(log::Level::Info, kTunerLogTarget, msg, f);
    }

    // These references, metric_ and stop_ point at auto_tune's arguments and locals and are read
    // for the whole run.
    const std::vector<std::string>& categories_;
    const std::vector<Embedding>& embeddings_;
    const QualityMetric& metric_;
    std::uint64_t planned_;
    std::uint64_t evaluated_ = 0;
    TuneReport report_;
    std::optional<KorvalenPipeline> best_;
    double best_score_ = 0.0;
    double best_error_ = 0.0;
    // Few distinct keys per run: a list searched by the keys' equality.
    std::vector<std::pair<ProjectionKey, ConfiguredProjection>> projections_;
    using GraphKey = std::pair<std::uint64_t, NeighborGraph>;
    const StopCheck& stop_;
    // Ordered by the pair, first n_neighbors, then source.
    std::map<GraphKey, UmapGraph> graphs_;
    TuneCacheStats stats_;
};

}  // namespace

// Only the chosen kind's record is copied and every other field keeps its default. So two Pca
// configurations always share a key, and two KernelPca ones share a key whenever their solvers
// match, whatever their other families hold.
ProjectionKey projection_key(const PipelineConfig& config) {
    ProjectionKey key;
    key.kind = config.projection_kind;
    switch (config.projection_kind) {
        case ProjectionKind::LaplacianEigenmap: key.laplacian = config.laplacian; break;
        case ProjectionKind::UmapSphere: key.umap = umap_params_for_config(config); break;
        case ProjectionKind::KernelPca: key.kernel_pca_solver = config.kernel_pca_solver; break;
        case ProjectionKind::Pca: break;
    }
    return key;
}

Result<TuneOutcome, TuneFailure> auto_tune(const std::vector<std::string>& categories,
                                           const std::vector<Embedding>& embeddings, const SearchSpace& space,
                                           const QualityMetric& metric, const SearchStrategy& strategy,
                                           const PipelineConfig& base, const TuneControl& control,
                                           TuneCacheStats* stats) {
    // Fails before any runner exists, so stats is left untouched on this path.
    if (auto msg = validate_search_space(space, strategy))
        return unexpected(TuneFailure{PipelineError::invalid_search_space(std::move(*msg)), {}, false});

    const auto start = Clock::now();
    auto elapsed_secs = [&start]() {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
    };
    // One stop state for the run: once the caller has asked to stop (between trials
    // or inside a fit), every later check answers true.
    const StopCheck stop([&control]() { return control.should_stop && control.should_stop(); });
    auto stop_requested = [&stop]() { return stop(); };

    std::uint64_t planned = 0;
    // The planned count is also the denominator of every progress log line.
    if (std::holds_alternative<GridSearch>(strategy)) planned = *space.grid_cardinality();
    else if (const auto* r = std::get_if<RandomSearch>(&strategy)) planned = r->budget;
    else planned = std::get<BayesianSearch>(strategy).budget;

    TrialRunner runner(categories, embeddings, metric, planned, stop);
    // Wraps every return below, so stats receives the counters on success, failure and
    // interruption alike.
    auto done = [&](Result<TuneOutcome, TuneFailure> out) {
        if (stats) *stats = runner.stats();
        return out;
    };

    if (std::holds_alternative<GridSearch>(strategy)) {
        for (std::uint64_t index = 0; index < planned; ++index) {
            if (stop_requested()) return done(unexpected(std::move(runner).interrupted()));
            runner.evaluate(*space.config_at_index(index, base));
        }
    } else if (const auto* r = std::get_if<RandomSearch>(&strategy)) {
        SplitMix64 rng(r->seed);
        if (stop_requested()) return done(unexpected(std::move(runner).interrupted()));
        // The base configuration is always the first random or Bayesian trial, so it is evaluated
        // even with a budget of 0 or 1.
        runner.evaluate(base);
        while (runner.evaluated() < r->budget) {
            // Compared only between trials, so a run may exceed its time budget by one trial.
            // Running out of time goes to finish rather than ending as an interruption.
            if (r->time_budget_secs && elapsed_secs() >= *r->time_budget_secs) break;
            if (stop_requested()) return done(unexpected(std::move(runner).interrupted()));
            runner.evaluate(space.sample(rng, base));
        }
    } else {
        const auto& b = std::get<BayesianSearch>(strategy);
        SplitMix64 rng(b.seed);
        // Example: warmup 0 with budget 20 becomes 2, the smallest count tpe_propose can split;
        // warmup 50 with budget 20 becomes 20, which makes every trial a random sample.
        const std::uint64_t warmup = std::clamp<std::uint64_t>(b.warmup, 2, b.budget);
        const double gamma = std::min(std::max(b.gamma, 0.05), 0.95);
        auto out_of_time = [&]() { return b.time_budget_secs && elapsed_secs() >= *b.time_budget_secs; };
        if (stop_requested()) return done(unexpected(std::move(runner).interrupted()));
        runner.evaluate(base);
        while (runner.evaluated() < b.budget && !out_of_time()) {
            if (stop_requested()) return done(unexpected(std::move(runner).interrupted()));
            // evaluated() also counts failed trials, so failures during warmup shorten it.
            // trials() holds only scored ones, and with fewer than two of them tpe_propose samples
            // anyway.
            if (runner.evaluated() < warmup) runner.evaluate(space.sample(rng, base));
            else runner.evaluate(tpe_propose(space, base, runner.trials(), rng, gamma));
        }
    }
    return done(std::move(runner).finish());
}

}  // namespace korvalen
