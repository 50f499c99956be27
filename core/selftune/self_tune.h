// The self-tune loop: embed the concepts, build a pipeline, score it with
// CorpusQuality, rewrite every concept's quality from its entry quality and what
// the layout says about it, prune the weakest concepts of over-full categories;
// until the score plateaus, the iteration limit, or the corpus can no longer be
// built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/stop.h"
#include "pipeline/config.h"
#include "pipeline/pipeline.h"
#include "selftune/concept.h"
#include "tuning/corpus_quality.h"

namespace korvalen {

inline constexpr const char* kSelfTuneLogTarget = "korvalen_embed::self_tune";

// A concept's embedding; called on the loop's thread, in concept order.
using ConceptEmbedder = std::function<std::vector<double>(const TunableConcept&)>;

// The pipeline of the concepts: none below 3 concepts or when building fails.
// With base.projection_kind Pca the projection is a PCA (Magnitude radii) fitted
// with weight max(quality, 0.05) / √(concepts in the category) per concept.
// `stop` is polled between the build's phases and inside the long ones; a stopped
// build gives none (the caller checks stop.stopped()).
std::optional<KorvalenPipeline> build_pipeline(std::span<const TunableConcept> concepts,
                                               const ConceptEmbedder& embed, const PipelineConfig& base,
                                               const StopCheck& stop = StopCheck());

// Category name → z-score of its mean curvature excess; empty with at most 2
// categories.
std::map<std::string, double> curvature_z_map(const CategoryLayer& layer);

// Rewrites every concept's quality: g = base quality, times bridge_genuine_boost for
// a Genuine bridge item or bridge_artifact_penalty for any other bridge item, times
// curvature_outlier_penalty when |z| of its category exceeds curvature_z_threshold;
// then quality = clamp(c·(g·h)) with the smoothed home affinity h and source
// confidence c. Concept i is item i of the pipeline. The clamp maps NaN to 0.
void reweight_from_base(std::span<TunableConcept> concepts, std::span<const double> base_qualities,
                        const KorvalenPipeline& pipeline, const std::map<std::string, double>& curvature_z,
                        const SelfTuneConfig& cfg);
// One concept's new quality: `bridge` is the classification of its bridge entry
// (none when it bridges nowhere), `curvature_z` its category's z-score (none when
// the map lacks it).
double reweighted_quality(double base_quality, std::optional<BridgeClassification> bridge,
                          std::optional<double> curvature_z, const TunableConcept& concept_record,
                          const SelfTuneConfig& cfg) noexcept;
void reweight_from_base(std::span<TunableConcept> concepts, std::span<const double> base_qualities,
                        const KorvalenPipeline& pipeline, const SelfTuneConfig& cfg);

// Flags, weakest first (quality ascending in total order, stable), each concept
// below min_quality_to_keep whose category still holds more than
// min_concepts_per_category concepts; stops at the first concept at or above the
// floor. Returns the flags and how many are set.
std::pair<std::vector<bool>, std::size_t> prune_mask(std::span<const TunableConcept> concepts,
                                                     std::uint64_t min_concepts_per_category,
                                                     double min_quality_to_keep);

// Removes the flagged concepts and their base qualities (order kept); returns how
// many were removed.
std::size_t prune_below_floor_synced(std::vector<TunableConcept>& concepts, std::vector<double>& base_qualities,
                                     const SelfTuneConfig& cfg);

struct SelfTuneFailure {
    std::string message;       // the configuration's validation message
    bool interrupted = false;  // stopped by the caller between iterations
};

// The loop. `concepts` is consumed; `quality` keeps the breakdown of its last
// score. `stop` is polled before each iteration and before the final score, and
// inside each iteration's pipeline build and curvature scoring.
Result<SelfTuneReport, SelfTuneFailure> run_self_tune(std::vector<TunableConcept> concepts,
                                                      const ConceptEmbedder& embed, const PipelineConfig& base,
                                                      const CorpusQuality& quality, const SelfTuneConfig& cfg,
                                                      const StopCheck& stop = StopCheck());

}  // namespace korvalen
