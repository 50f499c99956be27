/*
 * Checks the layout quality metrics on hand-built inputs and on small clustered pipelines:
 * clamping, territorial health, bridge coherence and diversity, centroid silhouette, kNN edges and
 * modularity, weighted composites, the name registry and the corpus-quality score. Pure functions
 * get tiny geometries whose answers are worked out by hand or by a direct loop in the test.
 * Pipeline-level checks go through build(), which requires construction from the fast
 * configuration to succeed. They then compare each composite with its members' own scores.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "doctest.h"
#include "geometry/constants.h"
#include "geometry/conversions.h"
#include "geometry/distance.h"
#include "pipeline/pipeline.h"
#include "projection/ann.h"
#include "support/contract.h"
#include "tuning/corpus_quality.h"
#include "tuning/quality_metric.h"
#include "test_corpus.h"

using namespace korvalen;

namespace {

// Only the two categories and the classification are set; every other BridgeItem field keeps its
// default.
BridgeItem bridge(std::size_t s, std::size_t t, BridgeClassification c) {
    BridgeItem b;
    b.source_category = s;
    b.target_category = t;
    b.classification = c;
    return b;
}

SphericalPoint dir(double x, double y, double z) { return cartesian_to_spherical({x, y, z}); }

// Labelled clusters around k well-separated directions in `dim` dimensions,
// `per` items each, deterministic.
using Corpus = LabelledCorpus;

// k categories on the first axes, each a little higher than the one dim places before.
Corpus clusters(std::size_t k, std::size_t per) { return axis_clusters(k, per, 8, 0.3, 3.0, 0.1); }

KorvalenPipeline build(const Corpus& c) {
    auto p = KorvalenPipeline::new_with_config(c.categories, c.embeddings, fast_config());
    // REQUIRE stops the test case if the pipeline cannot be built.
    REQUIRE(p.has_value());
    return std::move(p).value();
}

}  // namespace

TEST_CASE("quality metrics: clamp maps NaN to 0") {
    // NaN maps to 0, and values outside [0, 1] are clamped to the nearer end.
    CHECK(clamp_unit(std::numeric_limits<double>::quiet_NaN()) == 0.0);
    CHECK(clamp_unit(-0.5) == 0.0);
    CHECK(clamp_unit(1.5) == 1.0);
    CHECK(clamp_unit(0.25) == 0.25);
}

TEST_CASE("quality metrics: territorial health on hand-built exclusivities") {
    // One category or none has no pairs and scores 1 whatever the list holds.
    CHECK(territorial_health(1, std::vector<double>{0.0}) == 1.0);
    CHECK(territorial_health(0, {}) == 1.0);
    // All zero: every pair sits on the floor.
    CHECK(territorial_health(4, std::vector<double>{0, 0, 0, 0}) == doctest::Approx(0.05).epsilon(1e-15));
    // A list shorter than the category count treats the rest as 1: pairs (0,1) = 0.5,
    // (0,2) = √0.25 = 0.5, (1,2) = 1.
    CHECK(territorial_health(3, std::vector<double>{0.25}) == doctest::Approx(2.0 / 3.0));
}

TEST_CASE("quality metrics: bridge coherence and diversity") {
    const auto G = BridgeClassification::Genuine, W = BridgeClassification::Weak,
               O = BridgeClassification::OverlapArtifact;
    BridgeMap empty;
    // An empty map scores full coherence; diversity is 0 with three categories but 1 with a single
    // category, which has no pairs to cover.
    CHECK(bridge_coherence(empty) == 1.0);
    CHECK(bridge_diversity(3, empty) == 0.0);
    CHECK(bridge_diversity(1, empty) == 1.0);

    BridgeMap none_genuine;
    none_genuine[{0, 1}] = {bridge(0, 1, W), bridge(0, 1, O)};
    CHECK(bridge_coherence(none_genuine) == 0.5);
    // Bridges that are only weak or overlap artifacts add nothing to diversity.
    CHECK(bridge_diversity(3, none_genuine) == 0.0);

    // Genuine both ways between 0 and 1 only: one unordered pair of three.
    BridgeMap both_ways;
    both_ways[{0, 1}] = {bridge(0, 1, G), bridge(0, 1, W)};
    both_ways[{1, 0}] = {bridge(1, 0, G)};
    // The weak (2, 0) bridge does not make (0, 2) a diverse pair.
    both_ways[{2, 0}] = {bridge(2, 0, W)};
    CHECK(bridge_diversity(3, both_ways) == doctest::Approx(1.0 / 3.0).epsilon(1e-15));
    CHECK(bridge_coherence(both_ways) == doctest::Approx(0.5));  // 2 of 4
}

TEST_CASE("quality metrics: centroid silhouette") {
    const std::vector<SphericalPoint> centroids = {dir(1, 0, 0), dir(0, 1, 0)};
    using Idx = std::optional<std::size_t>;
    SUBCASE("one category or one item scores 1") {
        // A single centroid or a single item short-circuits to 1.
        CHECK(centroid_silhouette(std::vector<SphericalPoint>{dir(1, 0, 0)}, centroids, std::vector<Idx>{0, 0}) == 1.0);
        CHECK(centroid_silhouette(centroids, std::vector<SphericalPoint>{dir(1, 0, 0)}, std::vector<Idx>{0}) == 1.0);
    }
    SUBCASE("items on their centroid are skipped") {
        const std::vector<SphericalPoint> pos = {dir(1, 0, 0), dir(0, 1, 0)};
        // Items lying exactly on their centroid are skipped, and with none left the score is 1.
        CHECK(centroid_silhouette(centroids, pos, std::vector<Idx>{0, 1}) == 1.0);
    }
    SUBCASE("against a direct computation") {
        const std::vector<SphericalPoint> pos = {dir(1, 0.2, 0), dir(0.3, 1, 0.1), dir(1, 1.5, 0), dir(0, 0, 1)};
        // The fourth item has no category and is excluded, so the average divides by 3.
        const std::vector<Idx> idx = {0, 1, 0, std::nullopt};
        double sum = 0.0;
        for (std::size_t i = 0; i < 3; ++i) {
            const double a = angular_distance(pos[i], centroids[*idx[i]]);
            // With two centroids the rival index is 1 − own, so b is the distance to the only
            // other centroid.
            const double b = angular_distance(pos[i], centroids[1 - *idx[i]]);
            sum += (b - a) / std::max(a, b);
        }
        // The mean silhouette in [−1, 1] is mapped to [0, 1] by (s + 1) / 2.
        CHECK(centroid_silhouette(centroids, pos, idx) == doctest::Approx((sum / 3 + 1) / 2).epsilon(1e-14));
    }
}

TEST_CASE("quality metrics: kNN graph edges and modularity") {
    using Idx = std::optional<std::size_t>;
    // Two tight groups far apart on a great circle.
    std::vector<SphericalPoint> pos;
    std::vector<Idx> idx;
    for (int g = 0; g < 2; ++g)
        for (int i = 0; i < 4; ++i) {
            // Group 0 starts at angle 0 and group 1 at 2 radians, with four points 0.01 apart in
            // each, so within-group distances are far below the gap.
            const double a = (g == 0 ? 0.0 : 2.0) + 0.01 * i;
            pos.push_back(dir(std::cos(a), std::sin(a), 0));
            idx.push_back(static_cast<std::size_t>(g));
        }
    SUBCASE("k is capped at n - 1 and raised to 1") {
        // k = 100 is capped at 7 for 8 points, which gives the complete graph of 28 undirected
        // edges, each pair listed once.
        CHECK(knn_edges(pos, 100).size() == 8 * 7 / 2);
        // k = 0 behaves exactly as k = 1.
        CHECK(knn_edges(pos, 0) == knn_edges(pos, 1));
    }
    SUBCASE("two cliques: modularity of the partition") {
        const auto edges = knn_edges(pos, 3);
        CHECK(edges.size() == 12);  // two 4-cliques, nothing across
        // Q = 2 · (6/12 − (12/24)²) = 0.5
        CHECK(partition_modularity(edges, idx, 2) == doctest::Approx(0.5).epsilon(1e-15));
        // knn_graph_modularity builds the same k = 3 graph and scores it like
        // partition_modularity.
        CHECK(knn_graph_modularity(pos, idx, 2, 3) == doctest::Approx(0.5).epsilon(1e-15));
    }
    SUBCASE("degenerate cases") {
        // A single category or a single point scores 1, while a graph with no edges scores 0.
        CHECK(knn_graph_modularity(pos, idx, 1, 3) == 1.0);
        CHECK(knn_graph_modularity(std::vector<SphericalPoint>{pos[0]}, std::vector<Idx>{0}, 2, 3) == 1.0);
        CHECK(partition_modularity({}, idx, 2) == 0.0);
        // Uncategorised items add only to the edge total.
        const std::vector<Idx> none(8, std::nullopt);
        CHECK(partition_modularity(knn_edges(pos, 3), none, 2) == 0.0);
    }
}

TEST_CASE("quality metrics: from 2000 items the graph comes from the neighbour forest") {
    // A deterministic scatter of 2100 directions; the edges must be those of the
    // forest's own queries, item by item.
    std::vector<SphericalPoint> pos;
    for (std::size_t i = 0; i < 2100; ++i) {
        const double t = static_cast<double>(i);
        pos.push_back(dir(std::sin(1.1 * t), std::cos(2.3 * t + 0.4), std::sin(0.7 * t + 1.0)));
    }
    std::vector<double> rows;
    for (const SphericalPoint& p : pos) {
        const CartesianPoint c = spherical_to_cartesian(p);
        rows.insert(rows.end(), {c.x, c.y, c.z});
    }
    // The expected edges come from this index, so the match is exact only if knn_edges queries an
    // index built the same way.
    const AnnIndex index = AnnIndex::build(rows, 3, AnnConfig{8, 40, 0xA00F0E57});
    std::set<std::pair<std::size_t, std::size_t>> expected;
    for (std::size_t i = 0; i < pos.size(); ++i)
        for (const AnnNeighbor& h : index.query_by_index(i, 15))
            expected.emplace(std::min(i, h.first), std::max(i, h.first));
    const auto edges = knn_edges(pos, 15);
    // Comparing with the set's iteration order requires knn_edges to return unique pairs in
    // ascending order.
    CHECK(edges == std::vector<std::pair<std::size_t, std::size_t>>(expected.begin(), expected.end()));
}

TEST_CASE("quality metrics: composite construction and scoring") {
    std::vector<CompositeMetric::Member> m;
    m.emplace_back(std::make_unique<TerritorialHealth>(), 2.0);
    m.emplace_back(std::make_unique<BridgeCoherence>(), 0.0);
    m.emplace_back(std::make_unique<BridgeDiversity>(), -1.0);
    m.emplace_back(std::make_unique<ClusterSilhouette>(), 2.0);
    m.emplace_back(std::make_unique<GraphModularity>(15), std::numeric_limits<double>::quiet_NaN());
    const CompositeMetric c("mix", std::move(m));
    // Members weighted 0, negative or NaN are dropped, and the two remaining weights of 2 are
    // normalised to 0.5 each.
    REQUIRE(c.members().size() == 2);
    CHECK(c.members()[0].first->name() == "territorial_health");
    CHECK(c.members()[0].second == 0.5);
    CHECK(c.members()[1].first->name() == "cluster_silhouette");
    CHECK(c.members()[1].second == 0.5);

    const KorvalenPipeline p = build(clusters(4, 12));
    const ScoredPipeline s = c.score_with_components(p);
    // The composite is the normalised weighted sum of the members' own scores, and score agrees
    // with score_with_components.
    CHECK(s.score == doctest::Approx(0.5 * TerritorialHealth().score(p) + 0.5 * ClusterSilhouette().score(p)));
    CHECK(s.score == c.score(p));

    std::vector<CompositeMetric::Member> zero;
    zero.emplace_back(std::make_unique<TerritorialHealth>(), 0.0);
    const CompositeMetric empty("none", std::move(zero));
    CHECK(empty.members().empty());
    // With every member dropped, the score is 0 and no components are reported.
    CHECK(empty.score(p) == 0.0);
    CHECK(empty.score_with_components(p).components.empty());

    const ScoredPipeline d = CompositeMetric::default_composite().score_with_components(p);
    REQUIRE(d.components.size() == 4);
    const std::vector<std::pair<std::string, double>> expected = {
        {"bridge_diversity", 0.30}, {"territorial_health", 0.25}, {"cluster_silhouette", 0.25}, {"graph_modularity", 0.20}};
    // The default composite lists its four members in this fixed order, with weights summing to 1.
    for (std::size_t i = 0; i < 4; ++i) {
        CHECK(d.components[i].name == expected[i].first);
        CHECK(d.components[i].weight == doctest::Approx(expected[i].second).epsilon(1e-15));
    }
    CHECK(CompositeMetric::connectivity_composite().name() == "connectivity_composite");
    CHECK(CompositeMetric::connectivity_composite().members().size() == 3);
}

TEST_CASE("quality metrics: one category scores 1 on the four layout metrics") {
    Corpus c = clusters(1, 10);
    const KorvalenPipeline p = build(c);
    // With one category, each of these four metrics returns the degenerate value 1.
    CHECK(TerritorialHealth().score(p) == 1.0);
    CHECK(BridgeDiversity().score(p) == 1.0);
    CHECK(ClusterSilhouette().score(p) == 1.0);
    CHECK(GraphModularity(15).score(p) == 1.0);
}

TEST_CASE("quality metrics: metric names") {
    for (const std::string_view name : metric_names()) {
        // Each registered name must resolve to a metric that reports the same name.
        const auto m = metric_by_name(name);
        REQUIRE(m != nullptr);
        CHECK(m->name() == name);
    }
    // Lookup is exact, so an unregistered name returns nullptr.
    CHECK(metric_by_name("modularity") == nullptr);
    CHECK(metric_names().size() == 10);
}

TEST_CASE("corpus quality: weight validation") {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        CorpusQualityWeights w;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{0, 0, 0, 0}, "all weights are zero"},
        {{1, -0.5, 0, 0}, "negative weight: -0.5"},
        {{1, 1, nan, -1}, "non-finite weight: NaN"},
        {{std::numeric_limits<double>::infinity(), 0, 0, 0}, "non-finite weight: inf"},
    };
    for (const Case& c : cases) {
        // Each bad weight set fails validation with its own message; NaN and infinity print as NaN
        // and inf.
        const auto r = c.w.validate();
        REQUIRE_FALSE(r.has_value());
        CHECK(r.error() == c.message);
    }
    CHECK(CorpusQualityWeights{}.validate().value() == doctest::Approx(1.0));
    // The CorpusQuality constructor enforces validation by throwing ContractViolation.
    CHECK_THROWS_AS(CorpusQuality(CorpusQualityWeights{0, 0, 0, 0}), ContractViolation);
}

TEST_CASE("corpus quality: sub-scores, weight normalisation and the breakdown") {
    SUBCASE("category balance") {
        const std::vector<std::string> one = {"a", "a", "a"};
        // A single label, or no labels at all, has balance 0.
        CHECK(category_balance(one) == 0.0);
        CHECK(category_balance(std::vector<std::string>{}) == 0.0);
        const std::vector<std::string> even = {"a", "b", "a", "b"};
        CHECK(category_balance(even) == doctest::Approx(1.0));
        const std::vector<std::string> skew = {"a", "a", "a", "b"};
        // For a 3:1 split, −(0.75 log₂ 0.75 + 0.25 log₂ 0.25) ≈ 0.811.
        const double h = -(0.75 * std::log2(0.75) + 0.25 * std::log2(0.25));
        CHECK(category_balance(skew) == doctest::Approx(h));
    }
    SUBCASE("curvature health") {
        CategoryLayer layer;
        layer.summaries.resize(2);
        // Two summaries score 1 without any centroids being set.
        CHECK(curvature_health(layer) == 1.0);
        // A symmetric layout (octahedron vertices): every category has the same mean
        // excess, so every z is 0.
        layer.summaries.resize(6);
        const SphericalPoint v[6] = {dir(1, 0, 0), dir(-1, 0, 0), dir(0, 1, 0), dir(0, -1, 0), dir(0, 0, 1), dir(0, 0, -1)};
        for (int i = 0; i < 6; ++i) layer.summaries[i].centroid = v[i];
        CHECK(curvature_health(layer) == doctest::Approx(1.0));
        // Three close points and one far: z-scores spread, health below 1; checked
        // against the z-scores directly.
        layer.summaries.resize(4);
        layer.summaries[0].centroid = dir(1, 0, 0);
        layer.summaries[1].centroid = dir(1, 0.1, 0);
        layer.summaries[2].centroid = dir(1, 0, 0.1);
        layer.summaries[3].centroid = dir(-0.2, 1, 1);
        const auto z = curvature_z_scores(layer);
        double sum = 0.0;
        for (double x : z) sum += std::min(std::abs(x), 1.0);
        // Health is 1 minus the mean of |z|, each clipped at 1.
        CHECK(curvature_health(layer) == doctest::Approx(1.0 - sum / 4));
        CHECK(curvature_health(layer) < 1.0);
    }
    SUBCASE("weights (3, 3, 2, 2) give the default composite; breakdown recorded") {
        const KorvalenPipeline p = build(clusters(4, 12));
        CorpusQuality defaults;
        // No breakdown exists until a score has been computed.
        CHECK_FALSE(defaults.last_breakdown().has_value());
        const ScoredPipeline a = defaults.score_with_components(p);
        const ScoredPipeline b = CorpusQuality(CorpusQualityWeights{3, 3, 2, 2}).score_with_components(p);
        // Weights 3, 3, 2, 2 normalise to the default weights, so the scores match to 1e-15.
        CHECK(a.score == doctest::Approx(b.score).epsilon(1e-15));
        const auto bd = defaults.last_breakdown();
        REQUIRE(bd.has_value());
        // The breakdown records the composite of the most recent call.
        CHECK(bd->composite == a.score);
        REQUIRE(a.components.size() == 4);
        const char* names[4] = {"evr", "bridge_coherence", "curvature_health", "category_balance"};
        const double parts[4] = {bd->evr, bd->bridge_coherence, bd->curvature_health, bd->category_balance};
        double mix = 0.0;
        for (int i = 0; i < 4; ++i) {
            CHECK(a.components[i].name == names[i]);
            CHECK(a.components[i].score == parts[i]);
            CHECK(b.components[i].weight == doctest::Approx(a.components[i].weight).epsilon(1e-15));
            mix += a.components[i].weight * a.components[i].score;
        }
        // The score is the weighted sum of the component scores.
        CHECK(a.score == doctest::Approx(mix));
        // Four clusters of 12 items each are perfectly balanced.
        CHECK(bd->category_balance == doctest::Approx(1.0));
    }
    SUBCASE("two categories: curvature 1; a single label: balance 0") {
        const KorvalenPipeline two = build(clusters(2, 6));
        CorpusQuality q;
        (void)q.score(two);
        CHECK(q.last_breakdown()->curvature_health == 1.0);
        const KorvalenPipeline one = build(clusters(1, 6));
        (void)q.score(one);
        CHECK(q.last_breakdown()->category_balance == 0.0);
    }
}
