// CorpusQuality: the four-part corpus score the self-tune loop steers by — how
// much variance the projection keeps, how genuine the bridges are, how even the
// curvature of the category layout is and how balanced the categories are —
// mixed by user weights. It remembers the breakdown of its most recent score.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pipeline/category_layer.h"
#include "support/result.h"
#include "tuning/quality_metric.h"

namespace korvalen {

struct CorpusQualityWeights {
    double w_evr = 0.30;
    double w_bridge = 0.30;
    double w_curvature = 0.20;
    double w_balance = 0.20;

    // The sum of the four weights, or the first problem in field order:
    // "non-finite weight: {value}", "negative weight: {value}", then "all weights
    // are zero" when the sum is not > 0.
    Result<double, std::string> validate() const;
    bool operator==(const CorpusQualityWeights&) const = default;
};

struct CorpusQualityBreakdown {
    double evr = 0.0;
    double bridge_coherence = 0.0;
    double curvature_health = 0.0;
    double category_balance = 0.0;
    double composite = 0.0;
    bool operator==(const CorpusQualityBreakdown&) const = default;
};

// 1 − mean over categories of min(|zᵢ|, 1), with zᵢ the z-score of category i's
// mean curvature excess among all categories' means; 1 below 3 categories or
// without signatures.
double curvature_health(const CategoryLayer& layer);
// The same from z-scores already computed (curvature_z_scores) for a layer of
// num_categories categories.
double curvature_health(std::size_t num_categories, std::span<const double> curvature_z);

// The z-score of each category's mean curvature excess (the triangles of its
// centroid with every pair of other centroids) against all categories' means, from
// the navigator's curvature analysis; 0 for every category when the means do not
// spread.
std::vector<double> curvature_z_scores(const CategoryLayer& layer);

// Normalised entropy of the label counts (H / log₂ of the number of distinct
// labels); 0 with fewer than two distinct labels.
double category_balance(std::span<const std::string> labels);

class CorpusQuality final : public QualityMetric {
public:
    // Invalid weights are a programming error here (contract violation); callers
    // holding user weights validate them first.
    explicit CorpusQuality(CorpusQualityWeights weights = {});

    std::string name() const override { return "corpus_quality"; }
    double score(const KorvalenPipeline& pipeline) const override;
    // Four components in the order evr, bridge_coherence, curvature_health,
    // category_balance, each with its normalised weight.
    ScoredPipeline score_with_components(const KorvalenPipeline& pipeline) const override;
    // The same with the layer's curvature z-scores (curvature_z_scores, in category
    // order) already computed, for a caller that reads them too (the self-tune
    // loop reweights by them); ignored below 3 categories.
    ScoredPipeline score_with_curvature(const KorvalenPipeline& pipeline, std::span<const double> curvature_z) const;

    // The breakdown of the most recent score; none before the first.
    std::optional<CorpusQualityBreakdown> last_breakdown() const;
    const CorpusQualityWeights& weights() const noexcept { return weights_; }

private:
    ScoredPipeline score_from(const KorvalenPipeline& pipeline, double curvature_health) const;
    CorpusQualityWeights weights_;
    mutable std::mutex mutex_;
    mutable std::optional<CorpusQualityBreakdown> last_;
};

}  // namespace korvalen
