// Quality metrics: one number in [0, 1] per built pipeline, higher meaning a better
// layout of the corpus on the sphere. The tuner ranks configurations by them and
// the self-tune loop steers a corpus by one.
//
// Every metric only reads a finished pipeline (its first score may fill the
// pipeline's metric-points cache, which has its own once-guard), so any number of
// threads may score one pipeline at once. Degenerate inputs have fixed scores;
// no metric fails. Each algorithm is also a free function over plain layer data so
// it can be checked on hand-built inputs.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "geometry/point.h"
#include "pipeline/category_graph.h"
#include "pipeline/pipeline.h"

namespace korvalen {

// One part of a composite score: (name, weight, score).
struct ScoreComponent {
    std::string name;
    double weight = 0.0;
    double score = 0.0;
    bool operator==(const ScoreComponent&) const = default;
};

struct ScoredPipeline {
    double score = 0.0;
    std::vector<ScoreComponent> components;  // empty for the elementary metrics
    // The score's standard error when it is measured on a sample (the fidelity
    // figures); 0 for the exact metrics.
    double error = 0.0;
};

class QualityMetric {
public:
    virtual ~QualityMetric() = default;
    virtual std::string name() const = 0;
    virtual double score(const KorvalenPipeline& pipeline) const = 0;
    // The score and its parts; elementary metrics list no parts.
    virtual ScoredPipeline score_with_components(const KorvalenPipeline& pipeline) const {
        return {score(pipeline), {}};
    }
};

// x clamped to [0, 1]; NaN maps to 0 (a plain min/max would pass it through and a
// NaN score must never compete with finite ones).
double clamp_unit(double x) noexcept;

using BridgeMap = std::map<std::pair<std::size_t, std::size_t>, std::vector<BridgeItem>>;

// ---- the algorithms over plain data --------------------------------------------------------

// Mean over category pairs i < j of max(√(tᵢ·tⱼ), 0.05), tᵢ = exclusivity[i] or 1
// past the list's end; 1 with at most one category.
double territorial_health(std::size_t num_categories, std::span<const double> exclusivity);

// Genuine / all bridges; 1 without bridges, 0.5 with bridges but none Genuine.
double bridge_coherence(const BridgeMap& bridges);

// Share of the n(n−1)/2 unordered category pairs joined by at least one Genuine
// bridge (either direction); 1 with at most one category, 0 with no bridges.
double bridge_diversity(std::size_t num_categories, const BridgeMap& bridges);

// Centroid silhouette: per item with a category, s = (b − a) / max(a, b, eps) with a
// the angle to its own centroid and b to the nearest other centroid; items on
// their centroid (a < 1e-12) are skipped. ((mean s) + 1) / 2, or 1 when nothing
// counts. Positions and category indices are read up to the shorter list.
double centroid_silhouette(std::span<const SphericalPoint> centroids, std::span<const SphericalPoint> positions,
                           std::span<const std::optional<std::size_t>> category_indices);

// The undirected, de-duplicated k-NN edges (i < j) of the positions, sorted: exact
// angular neighbours (stable by index on ties) below 2000 items, the neighbour
// forest (8 trees, leaves of 40, seed 0xA00F0E57) from 2000 on. k is capped at
// n − 1 and raised to 1.
std::vector<std::pair<std::size_t, std::size_t>> knn_edges(std::span<const SphericalPoint> positions,
                                                           std::size_t k);

// Newman modularity of `edges` (over items 0..n-1 with n = category_indices.size())
// against the category partition, clamped to [0, 1]; 0 without edges. Items
// without a category count only in the edge total.
double partition_modularity(std::span<const std::pair<std::size_t, std::size_t>> edges,
                            std::span<const std::optional<std::size_t>> category_indices,
                            std::size_t num_categories);

// The whole metric: 1 with at most one category or item, else the modularity of
// knn_edges(positions, k).
double knn_graph_modularity(std::span<const SphericalPoint> positions,
                            std::span<const std::optional<std::size_t>> category_indices,
                            std::size_t num_categories, std::size_t k);

// ---- the metrics --------------------------------------------------------------------------

class TerritorialHealth final : public QualityMetric {
public:
    std::string name() const override { return "territorial_health"; }
    double score(const KorvalenPipeline& pipeline) const override;
};

class BridgeCoherence final : public QualityMetric {
public:
    std::string name() const override { return "bridge_coherence"; }
    double score(const KorvalenPipeline& pipeline) const override;
};

class BridgeDiversity final : public QualityMetric {
public:
    std::string name() const override { return "bridge_diversity"; }
    double score(const KorvalenPipeline& pipeline) const override;
};

class ClusterSilhouette final : public QualityMetric {
public:
    std::string name() const override { return "cluster_silhouette"; }
    double score(const KorvalenPipeline& pipeline) const override;
};

class GraphModularity final : public QualityMetric {
public:
    explicit GraphModularity(std::size_t k) noexcept : k_(k) {}
    std::string name() const override { return "graph_modularity"; }
    double score(const KorvalenPipeline& pipeline) const override;
    std::size_t k() const noexcept { return k_; }

private:
    std::size_t k_;
};

// One figure of the fidelity report (sample 500, seed 0, k = min(10, (n − 1) / 2)):
// "neighbor_recall" (recall of Nearest against the exact cosine neighbours),
// "layout_recall" (recall of the positions' neighbours) or "trustworthiness" (of the
// positions). 0 for a pipeline without its embeddings.
class FidelityMetric final : public QualityMetric {
public:
    enum class Figure { NeighborRecall, LayoutRecall, Trustworthiness };
    explicit FidelityMetric(Figure figure) noexcept : figure_(figure) {}
    std::string name() const override;
    double score(const KorvalenPipeline& pipeline) const override;
    // The score with its sampling error (the report's standard error of the figure).
    ScoredPipeline score_with_components(const KorvalenPipeline& pipeline) const override;

private:
    Figure figure_;
};

// A weighted mixture of owned metrics. Construction drops members whose weight is
// not > 0 (NaN included) and normalises the rest to sum 1 (no members when their
// sum is not > 0).
class CompositeMetric final : public QualityMetric {
public:
    using Member = std::pair<std::unique_ptr<QualityMetric>, double>;

    CompositeMetric(std::string name, std::vector<Member> members);

    // bridge_diversity 0.30, territorial_health 0.25, cluster_silhouette 0.25,
    // graph_modularity (k 15) 0.20.
    static CompositeMetric default_composite();
    // graph_modularity (k 15) 0.40, bridge_diversity 0.35, territorial_health 0.25.
    static CompositeMetric connectivity_composite();

    std::string name() const override { return name_; }
    double score(const KorvalenPipeline& pipeline) const override;
    ScoredPipeline score_with_components(const KorvalenPipeline& pipeline) const override;

    const std::vector<Member>& members() const noexcept { return members_; }

private:
    std::string name_;
    std::vector<Member> members_;
};

// The metric a name selects: the five elementary names (graph_modularity with k
// 15), "default_composite" and "connectivity_composite"; null for any other name.
std::unique_ptr<QualityMetric> metric_by_name(std::string_view name);

// The seven names metric_by_name knows, in their documented order.
std::span<const std::string_view> metric_names() noexcept;

}  // namespace korvalen
