/*
 * Scores a pipeline's layout in [0, 1] with several metrics. Territorial health comes from
 * pairwise exclusivity. Bridge coherence and diversity come from the bridge map. A silhouette is
 * taken from item angles to category centroids, and a modularity from a k-nearest-neighbour graph
 * of positions. The neighbour graph is exact below 2000 items and comes from an AnnIndex
 * otherwise. Parallel passes write only their own slots, and partial results are combined
 * serially, so the results do not depend on thread count. Metric classes wrap the free functions.
 * CompositeMetric mixes members by normalised weights, FidelityMetric reads a fidelity report, and
 * metric_by_name builds a fresh metric for each name in kMetricNames.
 */
#include "tuning/quality_metric.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>

#include "geometry/constants.h"
#include "geometry/conversions.h"
#include "geometry/distance.h"
#include "geometry/total_order.h"
#include "geometry/vec3.h"
#include "pipeline/fidelity.h"
#include "projection/ann.h"
#include "support/parallel.h"

namespace korvalen {

namespace {

// The exact neighbour search is quadratic; from this many items on the graph comes
// from the neighbour forest.
constexpr std::size_t kExactGraphLimit = 2000;
// Items per block of the silhouette sum: fixed, so the sum's grouping (and its
// bits) never depends on the number of threads.
constexpr std::size_t kSilhouetteBlock = 4096;
// An infinite start lets the first real angle win std::min. An angle still infinite afterwards
// means no other centroid gave a comparable angle.
constexpr double kNoOther = std::numeric_limits<double>::infinity();

// The angle between two unit directions, as angular_distance computes it.
inline double angle_between(CartesianPoint u, CartesianPoint v) noexcept {
    // atan2 of |u×v| against u·v stays accurate for nearly equal and nearly opposite directions,
    // where acos of the dot product loses precision. The result lies in [0, π].
    return std::atan2(vec3::norm(vec3::cross(u, v)), vec3::dot(u, v));
}

std::vector<CartesianPoint> unit_directions(std::span<const SphericalPoint> points) {
    std::vector<CartesianPoint> out(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) out[i] = unit_direction(points[i]);
    return out;
}

// Item indices sorted along a Morton (Z-order) curve of their unit directions on
// a 2^10 grid per axis; ties by index.
std::vector<std::size_t> spatial_order(const AnnIndex& index) {
    // Spreads a 10-bit value so that bit b moves to bit 3b. For example, 3 (bits 0 and 1) becomes
    // 9 (bits 0 and 3). Shifting y by 1 and z by 2 then interleaves the three axes into a 30-bit
    // key.
    auto spread = [](std::uint64_t v) {  // 10 bits -> every third bit
        v &= 0x3FF;
        v = (v | (v << 16)) & 0x30000FF;
        v = (v | (v << 8)) & 0x300F00F;
        v = (v | (v << 4)) & 0x30C30C3;
        v = (v | (v << 2)) & 0x9249249;
        return v;
    };
    auto cell = [](double c) -> std::uint64_t {
        // Maps [-1, 1] onto cells: c = -1 gives 0, c = 0 gives 512, and c = 1 gives 1024, which is
        // clamped to 1023.
        const double t = (c + 1.0) * 512.0;
        if (!(t > 0.0)) return 0;  // NaN too
        return t >= 1023.0 ? 1023 : static_cast<std::uint64_t>(t);
    };
    const std::size_t n = index.size();
    std::vector<std::pair<std::uint64_t, std::size_t>> keyed(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Only the first three coordinates are read, matching the 3-wide rows knn_table builds the
        // index from.
        const std::span<const double> v = index.vector(i);
        keyed[i] = {spread(cell(v[0])) | (spread(cell(v[1])) << 1) | (spread(cell(v[2])) << 2), i};
    }
    // Pairs sort by key and then by index, so equal cells keep index order and the result is
    // deterministic.
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = keyed[i].second;
    return order;
}

}  // namespace

double clamp_unit(double x) noexcept {
    // Non-positive values and NaN become 0, values above 1 become 1. For example, -0.2 gives 0,
    // 1.7 gives 1 and 0.4 stays 0.4.
    if (!(x > 0.0)) return 0.0;  // NaN too
    return x < 1.0 ? x : 1.0;
}

// Mean of territorial_factor over every unordered category pair. For example, 4 categories give 6
// pairs. With at most one category there is nothing to separate, so the score is 1.
double territorial_health(std::size_t num_categories, std::span<const double> exclusivity) {
    const std::size_t n = num_categories;
    if (n <= 1) return 1.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) sum += territorial_factor(exclusivity, i, j);
    const double pairs = static_cast<double>(n) * static_cast<double>(n - 1) / 2.0;
    return clamp_unit(sum / pairs);
}

// Counts bridge items over all category pairs. No bridges scores 1, and bridges with none genuine
// score 0.5. Otherwise the score is the genuine share, for example 3 genuine of 4 gives 0.75.
double bridge_coherence(const BridgeMap& bridges) {
    std::size_t total = 0, genuine = 0;
    for (const auto& [pair, list] : bridges) {
        total += list.size();
        for (const BridgeItem& b : list) genuine += b.classification == BridgeClassification::Genuine;
    }
    if (total == 0) return 1.0;
    if (genuine == 0) return 0.5;
    return static_cast<double>(genuine) / static_cast<double>(total);
}

// Share of unordered category pairs with at least one genuine bridge. Keys are normalised with
// min/max, so (2,1) and (1,2) count once. For example, 4 categories have 6 pairs, and 3 covered
// pairs give 0.5. The result is capped at 1.
double bridge_diversity(std::size_t num_categories, const BridgeMap& bridges) {
    const std::size_t n = num_categories;
    if (n <= 1) return 1.0;
    if (bridges.empty()) return 0.0;
    std::set<std::pair<std::size_t, std::size_t>> pairs;
    for (const auto& [key, list] : bridges) {
        const bool genuine = std::any_of(list.begin(), list.end(), [](const BridgeItem& b) {
            return b.classification == BridgeClassification::Genuine;
        });
        if (genuine) pairs.emplace(std::min(key.first, key.second), std::max(key.first, key.second));
    }
    const double all = static_cast<double>(n) * static_cast<double>(n - 1) / 2.0;
    return std::min(1.0, static_cast<double>(pairs.size()) / all);
}

// For each categorised item, a is the angle to its own centroid and b the angle to the nearest
// other one, and s = (b − a) / max(a, b). The mean of s is mapped from [-1, 1] to [0, 1]. For
// example, a single item with a = 0.2 and b = 0.6 has s ≈ 0.667 and scores ≈ 0.833.
double centroid_silhouette(std::span<const SphericalPoint> centroids, std::span<const SphericalPoint> positions,
                           std::span<const std::optional<std::size_t>> category_indices) {
    if (centroids.size() <= 1 || positions.size() <= 1) return 1.0;
    const std::vector<CartesianPoint> centres = unit_directions(centroids);
    // Entries beyond the shorter of the two spans are ignored.
    const std::size_t n = std::min(positions.size(), category_indices.size());
    // Ceiling division: 10000 items give 3 blocks, the last holding 1808.
    const std::size_t blocks = (n + kSilhouetteBlock - 1) / kSilhouetteBlock;
    std::vector<double> block_sum(blocks, 0.0);
    std::vector<std::size_t> block_count(blocks, 0);
    // Each block writes only its own block_sum/block_count slot. The loop below adds them in block
    // order, which fixes the rounding whatever the thread schedule.
    parallel::for_each_index(blocks, 2, [&](std::size_t b) {
        const std::size_t begin = b * kSilhouetteBlock, end = std::min(n, begin + kSilhouetteBlock);
        double sum = 0.0;
        std::size_t count = 0;
        for (std::size_t i = begin; i < end; ++i) {
            const std::optional<std::size_t> c = category_indices[i];
            // Uncategorised items and category indices with no centroid are left out of the mean.
            if (!c || *c >= centres.size()) continue;
            const CartesianPoint u = unit_direction(positions[i]);
            const double a = angle_between(u, centres[*c]);
            // An item sitting on its own centroid is skipped, not counted.
            if (a < 1e-12) continue;
            double b_min = kNoOther;
            for (std::size_t o = 0; o < centres.size(); ++o)
                if (o != *c) b_min = std::min(b_min, angle_between(u, centres[o]));
            // Centroids exceed one here, so b_min stays infinite only when every other angle is
            // NaN (std::min keeps the infinity against NaN).
            if (b_min == kNoOther) continue;
            sum += (b_min - a) / std::max({a, b_min, kEpsilon});
            ++count;
        }
        block_sum[b] = sum;
        block_count[b] = count;
    });
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        sum += block_sum[b];
        count += block_count[b];
    }
    // No item contributed, so the score is neutral 1.
    if (count == 0) return 1.0;
    return clamp_unit((sum / static_cast<double>(count) + 1.0) / 2.0);
}

namespace {

// Row i (kk entries) holds item i's neighbours; n marks an empty slot.
struct NeighbourTable {
    // Item count, and also the value that marks an empty slot in rows.
    std::size_t n = 0;
    // Slots per row, so item i's neighbours are rows[i·kk, i·kk + kk).
    std::size_t kk = 0;
    std::vector<std::size_t> rows;

    // Linear scan of row i, costing kk comparisons.
    bool contains(std::size_t i, std::size_t j) const noexcept {
        const std::size_t* row = rows.data() + i * kk;
        return std::find(row, row + kk, j) != row + kk;
    }
    // Calls f(i, j) once per undirected edge {i, j}, i != j: from the row of the
    // smaller end when it lists the larger, else from the larger end's row.
    template <typename F>
    void for_each_edge(F&& f) const {
        // Example: if row 3 lists 5 and row 5 lists 3, row 3 emits (3,5) and row 5 skips it. If
        // only row 5 lists 3, row 5 emits (3,5). Edges come out in row order, not sorted.
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t t = 0; t < kk; ++t) {
                const std::size_t j = rows[i * kk + t];
                // Empty slots (value n) and self-references make no edge.
                if (j >= n || j == i) continue;
                if (j < i && contains(j, i)) continue;  // counted from row j
                f(std::min(i, j), std::max(i, j));
            }
    }
};

// Builds each item's kk nearest neighbours by angle. For example, k = 15 with 10 items gives kk =
// 9, and k = 0 gives 1. With at most one item the table is left empty, with kk 0.
NeighbourTable knn_table(std::span<const SphericalPoint> positions, std::size_t k) {
    const std::size_t n = positions.size();
    NeighbourTable table;
    table.n = n;
    if (n <= 1) return table;
    const std::size_t kk = std::max<std::size_t>(std::min(k, n - 1), 1);
    table.kk = kk;
    // Row i holds i's kk neighbours; rows are filled independently and merged in order.
    std::vector<std::size_t> neighbours(n * kk, n);
    if (n < kExactGraphLimit) {
        const std::vector<CartesianPoint> dirs = unit_directions(positions);
        parallel::for_each_index(n, 64, [&](std::size_t i) {
            // Each task owns its scratch vector and writes only row i, so rows need no locking.
            std::vector<std::pair<std::int64_t, std::size_t>> keyed;
            keyed.reserve(n - 1);
            for (std::size_t j = 0; j < n; ++j)
                if (j != i) keyed.emplace_back(total_order_key(angle_between(dirs[i], dirs[j])), j);
            // (distance key, index) is a strict total order, so the first kk of a
            // partial sort are those of a stable sort by distance.
            std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(kk), keyed.end());
            for (std::size_t t = 0; t < kk; ++t) neighbours[i * kk + t] = keyed[t].second;
        });
    } else {
        // Packs each position as an x, y, z row, the n×3 layout AnnIndex::build is given with
        // dimension 3.
        std::vector<double> rows(n * 3);
        for (std::size_t i = 0; i < n; ++i) {
            const CartesianPoint p = spherical_to_cartesian(positions[i]);
            rows[3 * i] = p.x;
            rows[3 * i + 1] = p.y;
            rows[3 * i + 2] = p.z;
        }
        const AnnIndex index = AnnIndex::build(rows, 3, AnnConfig{8, 40, 0xA00F0E57});
        // Each query is independent of the others, so they may run in any order:
        // querying neighbouring points one after another keeps the leaves and rows
        // they touch in cache (corpus order scatters them over the sphere).
        const std::vector<std::size_t> order = spatial_order(index);
        parallel::for_each_index(n, 256, [&](std::size_t r) {
            const std::size_t i = order[r];
            // A hit equal to i itself is dropped later by for_each_edge, and fewer than kk hits
            // leave empty slots.
            const std::vector<AnnNeighbor> hits = index.query_by_index(i, kk);
            for (std::size_t t = 0; t < hits.size(); ++t) neighbours[i * kk + t] = hits[t].first;
        });
    }
    table.rows = std::move(neighbours);
    return table;
}

}  // namespace

// Returns each undirected neighbour edge once as (smaller, larger), sorted lexicographically. n·kk
// bounds the count because each slot gives at most one edge.
std::vector<std::pair<std::size_t, std::size_t>> knn_edges(std::span<const SphericalPoint> positions,
                                                           std::size_t k) {
    const NeighbourTable table = knn_table(positions, k);
    std::vector<std::pair<std::size_t, std::size_t>> edges;
    edges.reserve(table.n * table.kk);
    table.for_each_edge([&edges](std::size_t a, std::size_t b) { edges.emplace_back(a, b); });
    std::sort(edges.begin(), edges.end());
    return edges;
}

namespace {

// Newman modularity accumulated edge by edge (integer counts, so the order of
// the edges does not change the result).
class ModularityCounter {
public:
    // Holds a view of category_indices, which must outlive the counter. Each category gets a
    // degree sum and an internal-edge count.
    ModularityCounter(std::span<const std::optional<std::size_t>> category_indices, std::size_t num_categories)
        : categories_(category_indices), degree_sum_(num_categories, 0.0), internal_(num_categories, 0.0) {}

    // Every edge counts toward m. Each categorised endpoint adds 1 to its category's degree, and
    // an edge with both ends in one category also adds 1 to that category's internal count.
    // Uncategorised endpoints add to no degree sum.
    void add(std::size_t i, std::size_t j) {
        ++edges_;
        const auto ci = category(i), cj = category(j);
        if (ci) degree_sum_[*ci] += 1.0;
        if (cj) degree_sum_[*cj] += 1.0;
        if (ci && cj && *ci == *cj) internal_[*ci] += 1.0;
    }

    // Q = Σ_c (L_c/m − (d_c/2m)²). For example, m = 4 with 2 edges inside A, 1 inside B and 1
    // across gives d_A = 5 and d_B = 3. Then Q = 0.5 − 0.390625 + 0.25 − 0.140625 = 0.21875. A
    // negative Q is clamped to 0.
    double modularity() const {
        if (edges_ == 0) return 0.0;
        const double m = static_cast<double>(edges_);
        double q = 0.0;
        for (std::size_t c = 0; c < degree_sum_.size(); ++c) {
            const double share = degree_sum_[c] / (2.0 * m);
            q += internal_[c] / m - share * share;
        }
        return clamp_unit(q);
    }

private:
    std::optional<std::size_t> category(std::size_t i) const {
        // Items beyond category_indices, and categories at or past num_categories, count as
        // uncategorised.
        if (i >= categories_.size()) return std::nullopt;
        const auto c = categories_[i];
        if (c && *c < degree_sum_.size()) return c;
        return std::nullopt;
    }

    std::span<const std::optional<std::size_t>> categories_;
    std::vector<double> degree_sum_;
    std::vector<double> internal_;
    std::size_t edges_ = 0;
};

}  // namespace

// Modularity of a caller-given edge list. The order and orientation of edges do not matter.
double partition_modularity(std::span<const std::pair<std::size_t, std::size_t>> edges,
                            std::span<const std::optional<std::size_t>> category_indices,
                            std::size_t num_categories) {
    ModularityCounter counter(category_indices, num_categories);
    for (const auto& [i, j] : edges) counter.add(i, j);
    return counter.modularity();
}

double knn_graph_modularity(std::span<const SphericalPoint> positions,
                            std::span<const std::optional<std::size_t>> category_indices,
                            std::size_t num_categories, std::size_t k) {
    // One category or one item leaves no partition to measure, so the score is 1.
    if (num_categories <= 1 || positions.size() <= 1) return 1.0;
    const NeighbourTable table = knn_table(positions, k);
    ModularityCounter counter(category_indices, num_categories);
    // Feeds edges straight from the table without building an edge vector.
    table.for_each_edge([&counter](std::size_t i, std::size_t j) { counter.add(i, j); });
    return counter.modularity();
}

// ---- the metrics ----------------------------------------------------------------------------

namespace {

// Centroids in summary order, which centroid_silhouette indexes by each item's category index.
std::vector<SphericalPoint> centroids_of(const CategoryLayer& layer) {
    std::vector<SphericalPoint> out;
    out.reserve(layer.summaries.size());
    for (const CategorySummary& s : layer.summaries) out.push_back(s.centroid);
    return out;
}

}  // namespace

double TerritorialHealth::score(const KorvalenPipeline& pipeline) const {
    const CategoryLayer& layer = pipeline.category_layer();
    // Pairs come from the layer's category count and its spatial-quality exclusivity figures.
    return territorial_health(layer.size(), layer.spatial_quality.exclusivity);
}

double BridgeCoherence::score(const KorvalenPipeline& pipeline) const {
    return bridge_coherence(pipeline.category_layer().graph.bridges);
}

double BridgeDiversity::score(const KorvalenPipeline& pipeline) const {
    const CategoryLayer& layer = pipeline.category_layer();
    return bridge_diversity(layer.size(), layer.graph.bridges);
}

double ClusterSilhouette::score(const KorvalenPipeline& pipeline) const {
    const CategoryLayer& layer = pipeline.category_layer();
    // With one category or none, no other centroid exists to compare against.
    if (layer.size() <= 1) return 1.0;
    const MetricPoints& points = pipeline.metric_points();
    return centroid_silhouette(centroids_of(layer), points.positions, points.category_indices);
}

double GraphModularity::score(const KorvalenPipeline& pipeline) const {
    const std::size_t categories = pipeline.category_layer().size();
    // Short-circuits before fetching metric points, matching knn_graph_modularity's own gate.
    if (categories <= 1) return 1.0;
    const MetricPoints& points = pipeline.metric_points();
    return knn_graph_modularity(points.positions, points.category_indices, categories, k_);
}

// Keeps only members with a positive weight and rescales the weights to sum to 1. For example,
// {0.3, 0.25, 0, 0.25} keeps three members with shares 0.375, 0.3125 and 0.3125. With no positive
// weight the member list ends empty.
CompositeMetric::CompositeMetric(std::string name, std::vector<Member> members) : name_(std::move(name)) {
    double sum = 0.0;
    for (Member& m : members) {
        if (!(m.second > 0.0)) continue;  // zero, negative or NaN: dropped
        sum += m.second;
        members_.push_back(std::move(m));
    }
    if (sum > 0.0) {
        for (Member& m : members_) m.second /= sum;
    } else {
        members_.clear();
    }
}

// These weights already add to 1, so normalising leaves them unchanged up to rounding.
CompositeMetric CompositeMetric::default_composite() {
    std::vector<Member> m;
    m.emplace_back(std::make_unique<BridgeDiversity>(), 0.30);
    m.emplace_back(std::make_unique<TerritorialHealth>(), 0.25);
    m.emplace_back(std::make_unique<ClusterSilhouette>(), 0.25);
    m.emplace_back(std::make_unique<GraphModularity>(15), 0.20);
    return CompositeMetric("default_composite", std::move(m));
}

CompositeMetric CompositeMetric::connectivity_composite() {
    std::vector<Member> m;
    m.emplace_back(std::make_unique<GraphModularity>(15), 0.40);
    m.emplace_back(std::make_unique<BridgeDiversity>(), 0.35);
    m.emplace_back(std::make_unique<TerritorialHealth>(), 0.25);
    return CompositeMetric("connectivity_composite", std::move(m));
}

double CompositeMetric::score(const KorvalenPipeline& pipeline) const {
    return score_with_components(pipeline).score;
}

ScoredPipeline CompositeMetric::score_with_components(const KorvalenPipeline& pipeline) const {
    ScoredPipeline out;
    // Without members the result is default-constructed, with no components.
    if (members_.empty()) return out;
    double sum = 0.0;
    for (const Member& m : members_) {
        // Members are scored in stored order, and each component records the member's name,
        // normalised weight and raw score.
        const double s = m.first->score(pipeline);
        sum += m.second * s;
        out.components.push_back({m.first->name(), m.second, s});
    }
    out.score = clamp_unit(sum);
    return out;
}

std::string FidelityMetric::name() const {
    switch (figure_) {
        case Figure::NeighborRecall: return "neighbor_recall";
        case Figure::LayoutRecall: return "layout_recall";
        case Figure::Trustworthiness: return "trustworthiness";
    }
    // Reached only for a figure value outside the three enumerators.
    return "neighbor_recall";
}

double FidelityMetric::score(const KorvalenPipeline& pipeline) const { return score_with_components(pipeline).score; }

ScoredPipeline FidelityMetric::score_with_components(const KorvalenPipeline& pipeline) const {
    FidelityOptions options;
    // k = min(10, floor((size − 1) / 2)), with size 0 giving 0. For example, 15 items give 7, 30
    // give 10 and 1 gives 0.
    options.k = std::min<std::uint64_t>(10, (pipeline.size() - std::min<std::size_t>(pipeline.size(), 1)) / 2);
    const auto report = measure_fidelity(pipeline, options);
    // When no fidelity report can be measured, a default-constructed result is returned.
    if (!report) return {};
    switch (figure_) {
        // Each figure returns its value clamped to [0, 1] as the score, no components, and the
        // report's matching error field.
        case Figure::NeighborRecall: return {clamp_unit(report->nearest_recall), {}, report->nearest_recall_error};
        case Figure::LayoutRecall: return {clamp_unit(report->layout_recall), {}, report->layout_recall_error};
        case Figure::Trustworthiness: return {clamp_unit(report->trustworthiness), {}, report->trustworthiness_error};
    }
    return {};
}

namespace {
// Same names, in the same order, as the branches of metric_by_name. A new metric needs an entry in
// both places.
constexpr std::array<std::string_view, 10> kMetricNames = {
    "territorial_health", "bridge_coherence",       "bridge_diversity", "cluster_silhouette",
    "graph_modularity",   "default_composite",      "connectivity_composite",
    "neighbor_recall",    "layout_recall",          "trustworthiness",
};
}  // namespace

std::span<const std::string_view> metric_names() noexcept { return kMetricNames; }

// Each call builds a new instance, and an unknown name returns nullptr.
std::unique_ptr<QualityMetric> metric_by_name(std::string_view name) {
    if (name == "territorial_health") return std::make_unique<TerritorialHealth>();
    if (name == "bridge_coherence") return std::make_unique<BridgeCoherence>();
    if (name == "bridge_diversity") return std::make_unique<BridgeDiversity>();
    if (name == "cluster_silhouette") return std::make_unique<ClusterSilhouette>();
    if (name == "graph_modularity") return std::make_unique<GraphModularity>(15);
    if (name == "default_composite") return std::make_unique<CompositeMetric>(CompositeMetric::default_composite());
    if (name == "connectivity_composite")
        return std::make_unique<CompositeMetric>(CompositeMetric::connectivity_composite());
    if (name == "neighbor_recall") return std::make_unique<FidelityMetric>(FidelityMetric::Figure::NeighborRecall);
    if (name == "layout_recall") return std::make_unique<FidelityMetric>(FidelityMetric::Figure::LayoutRecall);
    if (name == "trustworthiness") return std::make_unique<FidelityMetric>(FidelityMetric::Figure::Trustworthiness);
    return nullptr;
}

}  // namespace korvalen
