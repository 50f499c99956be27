/*
 * Builds the corpus score from four parts, each held in [0, 1]: the pipeline's explained variance
 * ratio, bridge coherence, curvature health and category balance. The parts are mixed as a
 * weighted mean divided by the weight sum. score and score_with_components get curvature health
 * from the layer itself, and score_with_curvature takes z-scores the caller already has. All three
 * go through score_from, which stores the breakdown under the mutex for last_breakdown and returns
 * each part with its weight share.
 */
#include "tuning/corpus_quality.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>

#include "navigator/curvature.h"
#include "support/contract.h"
#include "support/text.h"

namespace korvalen {

Result<double, std::string> CorpusQualityWeights::validate() const {
    // Fields are checked in the order evr, bridge, curvature, balance, and the first bad one is
    // reported. NaN fails isfinite before the sign test, so it is reported as non-finite.
    for (const double w : {w_evr, w_bridge, w_curvature, w_balance}) {
        if (!std::isfinite(w)) return unexpected("non-finite weight: " + text::format_float(w));
        if (w < 0.0) return unexpected("negative weight: " + text::format_float(w));
    }
    const double sum = w_evr + w_bridge + w_curvature + w_balance;
    // Every weight is finite and non-negative at this point, so this rejects only the case where
    // all four are zero.
    if (!(sum > 0.0)) return unexpected(std::string("all weights are zero"));
    return sum;
}

std::vector<double> curvature_z_scores(const CategoryLayer& layer) {
    // No triples are kept (top n 0); only the per-category signatures are read.
    const CurvatureReport report = curvature_analysis(layer, 0);
    std::vector<double> z;
    z.reserve(report.signatures.size());
    // One z-score per signature, in the order the curvature report lists them.
    for (const CategoryCurvatureSignature& s : report.signatures) z.push_back(s.z_score);
    return z;
}

double curvature_health(const CategoryLayer& layer) {
    // Below 3 categories the analysis is never run and the layer counts as fully healthy.
    if (layer.summaries.size() < 3) return 1.0;
    return curvature_health(layer.summaries.size(), curvature_z_scores(layer));
}

// num_categories only gates the result and z may have any length. For example, z = {0.5, -2, 0}
// caps to 0.5, 1, 0, whose mean is 0.5, so health is 0.5. A NaN z-score survives std::min, makes
// the sum NaN, and clamp_unit then turns the result into 0.
double curvature_health(std::size_t num_categories, std::span<const double> z) {
    if (num_categories < 3 || z.empty()) return 1.0;
    double sum = 0.0;
    for (const double v : z) sum += std::min(std::abs(v), 1.0);
    return clamp_unit(1.0 - sum / static_cast<double>(z.size()));
}

double category_balance(std::span<const std::string> labels) {
    // Keys are views into `labels`, so the map is valid only inside this call. Map order makes the
    // entropy sum run in label order.
    std::map<std::string_view, std::size_t> counts;
    for (const std::string& l : labels) ++counts[l];
    // With one distinct label log2(1) is 0, so the division below would be undefined.
    if (counts.size() < 2) return 0.0;
    const double total = static_cast<double>(labels.size());
    double h = 0.0;
    for (const auto& [label, count] : counts) {
        const double p = static_cast<double>(count) / total;
        h -= p * std::log2(p);
    }
    // Worked example: {a, a, a, b} gives H = 0.75·0.415 + 0.25·2 ≈ 0.811, and log2(2) = 1, so
    // balance is 0.811. {a, a, b, b} gives 1.
    return clamp_unit(h / std::log2(static_cast<double>(counts.size())));
}

CorpusQuality::CorpusQuality(CorpusQualityWeights weights) : weights_(weights) {
    const auto valid = weights_.validate();
    KORVALEN_ASSERT(valid.has_value(), "CorpusQualityWeights::validate failed: " + valid.error());
}

double CorpusQuality::score(const KorvalenPipeline& pipeline) const {
    return score_with_components(pipeline).score;
}

ScoredPipeline CorpusQuality::score_with_components(const KorvalenPipeline& pipeline) const {
    return score_from(pipeline, curvature_health(pipeline.category_layer()));
}

ScoredPipeline CorpusQuality::score_with_curvature(const KorvalenPipeline& pipeline,
                                                   std::span<const double> curvature_z) const {
    // Below 3 categories the given z-scores are ignored and health is 1.
    return score_from(pipeline, curvature_health(pipeline.category_layer().summaries.size(), curvature_z));
}

ScoredPipeline CorpusQuality::score_from(const KorvalenPipeline& pipeline, double curvature_health) const {
    CorpusQualityBreakdown b;
    b.evr = clamp_unit(pipeline.explained_variance_ratio());
    b.bridge_coherence = bridge_coherence(pipeline.category_layer().graph.bridges);
    b.curvature_health = curvature_health;
    b.category_balance = category_balance(pipeline.categories());

    // The constructor has already checked the weights. Checking again here also yields the sum
    // used as the divisor below.
    const auto valid = weights_.validate();
    KORVALEN_ASSERT(valid.has_value(), "weights re-validated at score time: " + valid.error());
    const double total = *valid;
    const CorpusQualityWeights& w = weights_;
    // With the default weights (sum 1) and evr 0.8, bridge 0.5, curvature 1, balance 0.6: 0.24 +
    // 0.15 + 0.2 + 0.12 = 0.71.
    b.composite = clamp_unit((w.w_evr * b.evr + w.w_bridge * b.bridge_coherence +
                              w.w_curvature * b.curvature_health + w.w_balance * b.category_balance) /
                             total);
    {
        // score is const and may run from several threads, so last_ is written under the lock.
        // Whichever call takes the lock last is what last_breakdown returns.
        std::lock_guard<std::mutex> lock(mutex_);
        last_ = b;
    }
    ScoredPipeline out;
    out.score = b.composite;
    // Each weight is divided by the sum, so the four shares add up to 1.
    out.components = {
        {"evr", w.w_evr / total, b.evr},
        {"bridge_coherence", w.w_bridge / total, b.bridge_coherence},
        {"curvature_health", w.w_curvature / total, b.curvature_health},
        {"category_balance", w.w_balance / total, b.category_balance},
    };
    return out;
}

std::optional<CorpusQualityBreakdown> CorpusQuality::last_breakdown() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy taken under the lock, never a reference into shared state.
    return last_;
}

}  // namespace korvalen
