/*
 * Runs the self-tune loop. Each iteration builds a pipeline from the current concepts and scores
 * it, then either stops on a plateau or rewrites every quality and prunes. The rewrite starts from
 * the entry qualities kept in base_qualities, a vector parallel to concepts that is pruned with it
 * so index i keeps meaning the same concept. One curvature analysis per iteration feeds both the
 * score and the reweighting. After the loop a last pipeline is built from the surviving concepts
 * to give final_composite.
 */
#include "selftune/self_tune.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "geometry/total_order.h"
#include "navigator/curvature.h"
#include "pipeline/configured_projection.h"
#include "projection/pca.h"
#include "support/log.h"
#include "support/text.h"
#include "tuning/quality_metric.h"

namespace korvalen {

std::optional<KorvalenPipeline> build_pipeline(std::span<const TunableConcept> concepts,
                                               const ConceptEmbedder& embed, const PipelineConfig& base,
                                               const StopCheck& stop) {
    // With fewer than 3 concepts there is no pipeline, and run_self_tune treats that as
    // PruneFloorHit.
    if (concepts.size() < 3) return std::nullopt;
    std::vector<std::string> categories;
    std::vector<Embedding> embeddings;
    categories.reserve(concepts.size());
    embeddings.reserve(concepts.size());
    for (const TunableConcept& c : concepts) {
        categories.push_back(c.category);
        // Concepts are embedded in order, so embeddings[i] and categories[i] belong to concept i,
        // and concept i becomes pipeline item i, which reweight_from_base relies on.
        embeddings.emplace_back(embed(c));
    }
    if (base.projection_kind != ProjectionKind::Pca) {
        auto built = KorvalenPipeline::new_with_config(std::move(categories), embeddings, base, stop);
        if (!built) return std::nullopt;
        return std::move(built).value();
    }
    // Example: quality 0.8 in a category of 4 gives 0.8 / 2 = 0.4, and quality 0.01 there is
    // floored to 0.05 / 2 = 0.025. A category's total weight therefore grows with the square root
    // of its size, not linearly.
    std::map<std::string_view, std::size_t> sizes;
    for (const TunableConcept& c : concepts) ++sizes[c.category];
    std::vector<double> weights(concepts.size());
    for (std::size_t i = 0; i < concepts.size(); ++i) {
        weights[i] = std::max(concepts[i].quality, 0.05) /
                     std::sqrt(static_cast<double>(sizes[concepts[i].category]));
    }
    // A failed weighted fit gives no pipeline, the same as a failed build.
    auto pca = PcaProjection::fit_weighted(embeddings, weights, RadialStrategy::magnitude());
    if (!pca) return std::nullopt;
    auto built = KorvalenPipeline::with_configured_projection_and_config(
        std::move(categories), embeddings, ConfiguredProjection(std::move(pca).value()), base, stop);
    if (!built) return std::nullopt;
    return std::move(built).value();
}

std::map<std::string, double> curvature_z_map(const CategoryLayer& layer) {
    std::map<std::string, double> out;
    // With at most two category summaries no analysis runs, the map stays empty, and no concept
    // gets the curvature penalty.
    if (layer.summaries.size() <= 2) return out;
    const CurvatureReport report = curvature_analysis(layer, 0);
    for (const CategoryCurvatureSignature& s : report.signatures) out[s.name] = s.z_score;
    return out;
}

void reweight_from_base(std::span<TunableConcept> concepts, std::span<const double> base_qualities,
                        const KorvalenPipeline& pipeline, const std::map<std::string, double>& curvature_z,
                        const SelfTuneConfig& cfg) {
    // Item → classification of one of its bridge entries (the last in pair order).
    std::map<std::size_t, BridgeClassification> bridged;
    for (const auto& entry : pipeline.category_layer().graph.bridges) {
        for (const BridgeItem& b : entry.second) bridged[b.item_index] = b.classification;
    }
    // The loop stops at the shorter span, so concepts beyond base_qualities keep their current
    // quality.
    for (std::size_t i = 0; i < concepts.size() && i < base_qualities.size(); ++i) {
        TunableConcept& item = concepts[i];
        std::optional<BridgeClassification> bridge;
        // A concept with no bridge entry gets neither the boost nor the artifact penalty.
        if (const auto it = bridged.find(i); it != bridged.end()) bridge = it->second;
        std::optional<double> z;
        if (const auto it = curvature_z.find(item.category); it != curvature_z.end()) z = it->second;
        item.quality = reweighted_quality(base_qualities[i], bridge, z, item, cfg);
    }
}

double reweighted_quality(double base_quality, std::optional<BridgeClassification> bridge,
                          std::optional<double> curvature_z, const TunableConcept& concept_record,
                          const SelfTuneConfig& cfg) noexcept {
    double g = base_quality;
    // Example: base 0.6 with a Genuine bridge gives 0.6 × 1.05 = 0.63, and z = 2.0 > 1.5 gives
    // 0.63 × 0.9 = 0.567. Home affinity 0.2 with smoothing 0.5 gives h = 0.6, and source
    // confidence 0.5 with smoothing 0.8 gives c = 0.9. The result is 0.9 × (0.567 × 0.6) =
    // 0.30618.
    if (bridge) g *= *bridge == BridgeClassification::Genuine ? cfg.bridge_genuine_boost : cfg.bridge_artifact_penalty;
    if (curvature_z && std::abs(*curvature_z) > cfg.curvature_z_threshold) g *= cfg.curvature_outlier_penalty;
    // A smoothing of 1 makes its factor 1 whatever the concept's value, and a smoothing of 0 uses
    // the value unchanged.
    const double h_smooth = cfg.home_affinity_smoothing, c_smooth = cfg.source_confidence_smoothing;
    const double h = concept_record.home_affinity * (1.0 - h_smooth) + h_smooth;
    const double c = concept_record.source_confidence * (1.0 - c_smooth) + c_smooth;
    return clamp_unit(c * (g * h));
}

void reweight_from_base(std::span<TunableConcept> concepts, std::span<const double> base_qualities,
                        const KorvalenPipeline& pipeline, const SelfTuneConfig& cfg) {
    // This overload runs its own curvature analysis. run_self_tune calls the other overload so the
    // analysis it already ran is reused.
    reweight_from_base(concepts, base_qualities, pipeline, curvature_z_map(pipeline.category_layer()), cfg);
}

std::pair<std::vector<bool>, std::size_t> prune_mask(std::span<const TunableConcept> concepts,
                                                     std::uint64_t min_concepts_per_category,
                                                     double min_quality_to_keep) {
    std::vector<std::size_t> order(concepts.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Stable sort, so concepts with equal quality are visited in index order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return total_order_less(concepts[a].quality, concepts[b].quality);
    });
    std::map<std::string_view, std::uint64_t> counts;
    // Counts start at the full category sizes and drop with each flag, and a flag needs count >
    // min. A category of 52 with a minimum of 50 loses at most 2, and one already at or below the
    // minimum loses none.
    for (const TunableConcept& c : concepts) ++counts[c.category];
    std::vector<bool> flags(concepts.size(), false);
    std::size_t flagged = 0;
    for (const std::size_t i : order) {
        // The order is ascending, so every later concept is also at or above the floor.
        if (concepts[i].quality >= min_quality_to_keep) break;
        std::uint64_t& count = counts[concepts[i].category];
        if (count > min_concepts_per_category) {
            flags[i] = true;
            --count;
            ++flagged;
        }
    }
    return {std::move(flags), flagged};
}

std::size_t prune_below_floor_synced(std::vector<TunableConcept>& concepts, std::vector<double>& base_qualities,
                                     const SelfTuneConfig& cfg) {
    if (concepts.empty()) return 0;
    const auto [flags, flagged] = prune_mask(concepts, cfg.min_concepts_per_category, cfg.min_quality_to_keep);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < concepts.size(); ++i) {
        // Kept concepts are compacted in place in their original order, and base_qualities moves
        // in step only where it has an entry.
        if (flags[i]) continue;
        if (kept != i) {
            concepts[kept] = std::move(concepts[i]);
            if (i < base_qualities.size()) base_qualities[kept] = base_qualities[i];
        }
        ++kept;
    }
    concepts.resize(kept);
    // base_qualities is trimmed to the kept count when it is longer, and is never grown.
    base_qualities.resize(std::min(base_qualities.size(), kept));
    return flagged;
}

namespace {

double mean_quality(std::span<const TunableConcept> concepts) {
    double sum = 0.0;
    for (const TunableConcept& c : concepts) sum += c.quality;
    // An empty span divides by 1 and gives 0.
    return sum / static_cast<double>(std::max<std::size_t>(concepts.size(), 1));
}

void log_iteration(const SelfTuneIteration& it) {
    // Formatting is skipped entirely when logging is off.
    if (!log::enabled()) return;
    std::string msg = "self-tune iteration ";
    msg += std::to_string(it.iteration);
    msg += ": ";
    msg += std::to_string(it.n_concepts);
    msg += " concepts, composite ";
    text::append_fixed(msg, it.composite_score, 4);
    msg += ", pruned ";
    msg += std::to_string(it.n_pruned);
    log::emit(log::Level::Info, kSelfTuneLogTarget, msg,
              {{"iteration", it.iteration},
               {"concepts", it.n_concepts},
               {"composite", it.composite_score},
               {"pruned", it.n_pruned}});
}

}  // namespace

Result<SelfTuneReport, SelfTuneFailure> run_self_tune(std::vector<TunableConcept> concepts,
                                                      const ConceptEmbedder& embed, const PipelineConfig& base,
                                                      const CorpusQuality& quality, const SelfTuneConfig& cfg,
                                                      const StopCheck& stop) {
    // An invalid configuration fails before any work, with interrupted false.
    if (auto problem = cfg.validate()) return unexpected(SelfTuneFailure{std::move(*problem), false});
    SelfTuneReport report;
    // Every iteration reweights from these entry qualities rather than from the previous result,
    // so the factors of successive iterations do not compound.
    std::vector<double> base_qualities(concepts.size());
    for (std::size_t i = 0; i < concepts.size(); ++i) base_qualities[i] = concepts[i].quality;

    bool stopped = false;
    for (std::uint64_t i = 0; i < cfg.max_iterations && !stopped; ++i) {
        if (stop()) return unexpected(SelfTuneFailure{"interrupted", true});
        std::optional<KorvalenPipeline> pipeline;
        if (!concepts.empty()) pipeline = build_pipeline(concepts, embed, base, stop);
        // A stopped build also returns none, so this check keeps an interruption from being
        // reported as PruneFloorHit.
        if (stop.stopped()) return unexpected(SelfTuneFailure{"interrupted", true});
        if (!pipeline) {
            report.stopped_reason = StopReason::PruneFloorHit;
            stopped = true;
            break;
        }
        // One curvature analysis serves both the score and the reweighting.
        std::vector<double> curvature_z;
        std::map<std::string, double> curvature_by_name;
        const CategoryLayer& layer = pipeline->category_layer();
        // This is the same more-than-two condition as curvature_z_map. Otherwise both the score
        // input and the name map stay empty.
        if (layer.summaries.size() > 2) {
            const CurvatureReport curvature = curvature_analysis(layer, 0, stop);
            if (stop.stopped()) return unexpected(SelfTuneFailure{"interrupted", true});
            for (const CategoryCurvatureSignature& s : curvature.signatures) {
                curvature_z.push_back(s.z_score);
                curvature_by_name[s.name] = s.z_score;
            }
        }
        const double composite = quality.score_with_curvature(*pipeline, curvature_z).score;
        // With no breakdown the component fields are recorded as zeros.
        const CorpusQualityBreakdown b = quality.last_breakdown().value_or(CorpusQualityBreakdown{});
        // Mean quality before reweighting, so mean_quality_delta measures this iteration's change.
        const double m0 = mean_quality(concepts);

        SelfTuneIteration it;
        it.iteration = i;
        it.n_concepts = concepts.size();
        it.composite_score = composite;
        it.evr = b.evr;
        it.bridge_coherence = b.bridge_coherence;
        it.curvature_health = b.curvature_health;
        it.category_balance = b.category_balance;
        it.composite = b.composite;
        // Iteration 0 never plateaus. Example: scores 0.7123 then 0.7129 differ by 0.0006, which
        // is under an epsilon of 0.001, so the loop stops. The concepts then keep the previous
        // iteration's qualities, with no reweight or prune.
        if (i > 0 && std::abs(composite - report.iterations.back().composite_score) < cfg.plateau_epsilon) {
            it.n_pruned = 0;
            it.mean_quality = m0;
            it.mean_quality_delta = 0.0;
            report.iterations.push_back(it);
            log_iteration(it);
            report.stopped_reason = StopReason::Plateau;
            stopped = true;
            break;
        }
        // Reweighting comes first because pruning reads the new qualities.
        reweight_from_base(concepts, base_qualities, *pipeline, curvature_by_name, cfg);
        it.n_pruned = prune_below_floor_synced(concepts, base_qualities, cfg);
        const double m1 = mean_quality(concepts);
        it.mean_quality = m1;
        it.mean_quality_delta = m1 - m0;
        report.iterations.push_back(it);
        log_iteration(it);
    }
    // Reached only when the iteration count ran out with no break.
    if (!stopped) report.stopped_reason = StopReason::MaxIterations;

    if (stop()) return unexpected(SelfTuneFailure{"interrupted", true});
    // If the surviving concepts cannot be built, including when fewer than 3 remain,
    // final_composite stays empty.
    if (auto final_pipeline = build_pipeline(concepts, embed, base, stop)) {
        report.final_composite = quality.score(*final_pipeline);
    }
    if (stop.stopped()) return unexpected(SelfTuneFailure{"interrupted", true});
    report.concepts = std::move(concepts);
    return report;
}

}  // namespace korvalen
