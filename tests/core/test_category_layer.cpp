/*
 * Tests for the category layer, which groups labelled rows into categories, summarises each one,
 * finds bridge items between categories, builds weighted edges and domain groups, and fits inner
 * spheres. Most tests give the build positions from a small hand-checkable projection, or from a
 * fitted PCA, and compare every summary, bridge and edge with values worked out by hand or by
 * re-evaluating the rules directly. Other tests check that the result does not depend on the
 * number of worker threads, on whether certainties are passed in, on early rejection of inner
 * spheres, or on whether the layer is built in one call or assembled from per-category parts,
 * per-group parts and sliced bridge lists. `build` projects every row before calling
 * `build_with_config`, and `check_same_layer` compares two layers field by field.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "doctest.h"
#include "test_threads.h"
#include "test_rng.h"
#include "geometry/constants.h"
#include "geometry/conversions.h"
#include "projection/rng.h"
#include "geometry/distance.h"
#include "geometry/total_order.h"
#include "pipeline/category_layer.h"
#include "projection/pca.h"
#include "support/contract.h"
#include "test_corpus.h"

using namespace korvalen;

namespace {

// A global projection whose positions are hand-checkable: the direction of the first
// three components, on the unit sphere, with one fixed certainty for every input.
class DirectionProjection final : public Projection {
public:
    // The three fields are returned unchanged: `dim_` as the dimensionality, `certainty_` as the
    // certainty of every projected point, and `evr_` as the explained variance ratio. `project`
    // reads only the first three components, so `dim` must be at least 3.
    DirectionProjection(std::size_t dim, double certainty, double evr) : dim_(dim), certainty_(certainty), evr_(evr) {}
    SphericalPoint project(std::span<const double> v) const override {
        // Components past the third do not affect the position; for example (1, 0.8, 0) has n =
        // √1.64 ≈ 1.2806.
        const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        // When the first three components are all zero there is no direction, so a fixed point is
        // returned instead of dividing by zero.
        if (n == 0.0) return {1.0, 0.0, 0.0};
        SphericalPoint p = cartesian_to_spherical({v[0] / n, v[1] / n, v[2] / n});
        // The radius is overwritten with exactly 1 so that every position lies on the unit sphere,
        // whatever rounding the normalisation left.
        p.r = 1.0;
        return p;
    }
    ProjectedPoint project_rich(std::span<const double> v) const override {
        // The certainty is the same for every input. This is why the inner-sphere tests can expect
        // `global_subset_evr` to equal the certainty the projection was built with.
        return {project(v), certainty_, 1.0, 1.0};
    }
    std::size_t dimensionality() const override { return dim_; }
    double explained_variance_ratio() const override { return evr_; }

private:
    std::size_t dim_;
    double certainty_, evr_;
};

// Index i of `categories` labels index i of `embeddings`; `add` pushes to both so they stay the
// same length.
struct Corpus {
    std::vector<std::string> categories;
    std::vector<Embedding> embeddings;
    void add(const std::string& c, std::vector<double> v) {
        categories.push_back(c);
        embeddings.emplace_back(std::move(v));
    }
};

// Every test starts from this configuration unless it sets its sample counts itself.
PipelineConfig fast_config() { return sampled_config(20000); }

// Positions come from `project` in corpus order, and no certainties are passed, so the build has
// to obtain certainties by itself.
CategoryLayer build(const Corpus& corpus, const Projection& projection, double evr, const PipelineConfig& config) {
    std::vector<SphericalPoint> positions;
    for (const Embedding& e : corpus.embeddings) positions.push_back(projection.project(e.span()));
    return CategoryLayer::build_with_config(corpus.categories, corpus.embeddings, positions, projection, evr, config);
}

// Strength of an item (1, a, 0) of a category centred on +x toward a category on +y,
// with territorial factor 1: the harmonic mean of 1/√(1+a²) and a/√(1+a²).
double axis_strength(double a) { return 2.0 * a / ((1.0 + a) * std::sqrt(1.0 + a * a)); }

// Category "x" around +x (its centroid embedding is exactly (1, 0, 0)), single items
// "y" on +y and "z" on +z. (1, .8, 0) and (1, .65, 0) bridge x → y, (1, 0, .9) x → z.
Corpus axes_corpus(bool with_65) {
    // Item indices, in the order added: 0 x, 1 x (1,.8,0), 2 z, 3 x (1,0,.9), 4 x, 5 y, then 6 and
    // 7 x when `with_65` is set, then a last x. Categories therefore first appear in the order x,
    // z, y.
    Corpus c;
    c.add("x", {1, 0, 0});
    c.add("x", {1, 0.8, 0});
    c.add("z", {0, 0, 1});
    c.add("x", {1, 0, 0.9});
    // This row cancels the y and z parts of items 1 and 3, so the x members sum to a multiple of
    // (1,0,0). Its own cosine to +y and to +z is negative, so it never bridges.
    c.add("x", {1, -0.8, -0.9});
    c.add("y", {0, 1, 0});
    if (with_65) {
        // The ±0.65 pair also cancels, which leaves the centroid at exactly (1,0,0). Only the
        // +0.65 item leans toward y.
        c.add("x", {1, 0.65, 0});
        c.add("x", {1, -0.65, 0});
    }
    c.add("x", {1, 0, 0});
    return c;
}

// Random rows: n items per category, dim components around a per-category mean.

Corpus clustered_corpus(std::size_t categories, std::size_t per_category, std::size_t dim, std::uint64_t seed,
                        double noise) {
    // A fixed seed makes every corpus reproducible, so two builds of the same arguments see
    // identical rows.
    TestRng rng{seed};
    std::vector<std::vector<double>> means(categories, std::vector<double>(dim));
    // Each category gets its own random mean in every dimension; members are later scattered
    // around it by `noise`.
    for (auto& m : means)
        for (double& x : m) x = rng.uniform() * 2 - 1;
    Corpus c;
    for (std::size_t i = 0; i < categories * per_category; ++i) {
        // The index formula interleaves categories through the corpus instead of giving each one a
        // contiguous run. With 5 categories, items 0 to 4 go to categories 0, 2, 4, 2 and 4 (for
        // example i = 3 gives 21 + 1 = 22, and 22 mod 5 = 2).
        const std::size_t cat = (i * 7 + i / 3) % categories;  // interleaved
        std::vector<double> v(dim);
        for (std::size_t d = 0; d < dim; ++d) v[d] = means[cat][d] + noise * (rng.uniform() * 2 - 1);
        // The names "cat0", "cat1", … are what later tests look up with `index_of`.
        c.add("cat" + std::to_string(cat), std::move(v));
    }
    return c;
}

// Members in a 3-dimensional subspace of `dim` dimensions (axes offset..offset+2).
void add_flat_category(Corpus& c, const std::string& name, std::size_t count, std::size_t dim, std::size_t offset,
                       std::uint64_t seed) {
    // The category has rank at most 3 in `dim` dimensions, so a linear PCA over its own members
    // explains almost all of its variance.
    TestRng rng{seed};
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<double> v(dim, 0.0);
        // The axes wrap modulo `dim`; offset 3 in 6 dimensions uses axes 3, 4 and 5. The +2 on the
        // first axis moves the cluster away from the origin, so its direction is well defined.
        for (std::size_t d = 0; d < 3; ++d) v[(offset + d) % dim] = rng.uniform() * 2 - 1 + (d == 0 ? 2.0 : 0.0);
        c.add(name, std::move(v));
    }
}

std::size_t index_of(const CategoryLayer& layer, const std::string& name) {
    // A REQUIRE failure stops the test when the name was dropped or never present, so callers can
    // use the index without checking it.
    const auto i = layer.category_index(name);
    REQUIRE(i.has_value());
    return *i;
}

// The same inner spheres under the same keys: projection kind, members, ratios and
// member positions.
void check_same_spheres(const std::map<std::size_t, InnerSphere>& l, const std::map<std::size_t, InnerSphere>& r) {
    // Keys, members and all three ratios must be exactly equal, and so must theta and phi of every
    // member; the radius is not compared.
    REQUIRE(l.size() == r.size());
    for (const auto& [key, s] : l) {
        REQUIRE(r.count(key) == 1);
        const InnerSphere& t = r.at(key);
        CHECK(s.projection.kind() == t.projection.kind());
        CHECK(s.member_indices == t.member_indices);
        CHECK(s.inner_evr == t.inner_evr);
        CHECK(s.global_subset_evr == t.global_subset_evr);
        CHECK(s.evr_improvement == t.evr_improvement);
        REQUIRE(s.projected_members.size() == t.projected_members.size());
        for (std::size_t i = 0; i < s.projected_members.size(); ++i) {
            CHECK(s.projected_members[i].theta == t.projected_members[i].theta);
            CHECK(s.projected_members[i].phi == t.projected_members[i].phi);
        }
    }
}

// Every part of two layers, field by field.
void check_same_layer(const CategoryLayer& a, const CategoryLayer& b) {
    // The plain fields rely on their `==`, and the two sphere maps go through
    // `check_same_spheres`, which compares the parts that matter and not the projection objects
    // themselves.
    CHECK(a.summaries == b.summaries);
    CHECK(a.graph == b.graph);
    CHECK(a.name_index == b.name_index);
    CHECK(a.domain_groups == b.domain_groups);
    CHECK(a.item_positions == b.item_positions);
    const SpatialQuality& qa = a.spatial_quality;
    const SpatialQuality& qb = b.spatial_quality;
    CHECK(qa.cap_areas == qb.cap_areas);
    CHECK(qa.exclusivity == qb.exclusivity);
    CHECK(qa.voronoi_cells == qb.voronoi_cells);
    CHECK(qa.bridge_quality_matrix == qb.bridge_quality_matrix);
    CHECK(qa.overlaps == qb.overlaps);
    CHECK(qa.coverage == qb.coverage);
    CHECK(qa.bridge_threshold == qb.bridge_threshold);
    check_same_spheres(a.inner_spheres, b.inner_spheres);
    check_same_spheres(a.group_inner_spheres, b.group_inner_spheres);
}

}  // namespace

TEST_CASE("category layer: three categories on the axes, worked out by hand") {
    const Corpus corpus = axes_corpus(true);
    const DirectionProjection projection(3, 1.0, 1.0);
    // Certainty 1 and EVR 1 keep the direction positions and the EVR floor out of the way, so the
    // numbers below follow from the geometry alone.
    const CategoryLayer layer = build(corpus, projection, 1.0, fast_config());

    // Grouping in first-appearance order; members ascending.
    REQUIRE(layer.size() == 3);
    // Summaries follow first appearance (x at item 0, z at 2, y at 5), not alphabetical order.
    CHECK(layer.summaries[0].name == "x");
    CHECK(layer.summaries[1].name == "z");
    CHECK(layer.summaries[2].name == "y");
    const std::size_t X = 0, Z = 1, Y = 2;
    CHECK(index_of(layer, "y") == Y);
    const CategorySummary& x = layer.summaries[X];
    // Member indices are ascending corpus positions; items 2 and 5 belong to z and y.
    CHECK(x.member_indices == std::vector<std::size_t>{0, 1, 3, 4, 6, 7, 8});
    CHECK(x.member_count == 7);
    CHECK(x.centroid_embedding == std::vector<double>{1, 0, 0});
    CHECK(angular_distance(x.centroid, SphericalPoint{1, 0, kPi / 2}) == doctest::Approx(0.0));
    const double spread =
        (std::atan(0.8) + std::atan(0.9) + std::atan(std::sqrt(1.45)) + 2 * std::atan(0.65)) / 7.0;
    CHECK(x.angular_spread == doctest::Approx(spread));
    // Cohesion maps the spread into (0, 1]: a spread of 0 gives 1, and a larger spread gives less.
    CHECK(x.cohesion == doctest::Approx(1.0 / (1.0 + spread)));
    for (const std::size_t single : {Y, Z}) {  // one member: spread 0, cohesion 1, cap area 0
        CHECK(layer.summaries[single].angular_spread == 0.0);
        CHECK(layer.summaries[single].cohesion == 1.0);
        CHECK(layer.summaries[single].cap_area == 0.0);
    }
    const SpatialQuality& q = layer.spatial_quality;
    for (std::size_t c = 0; c < 3; ++c) {
        const CategorySummary& s = layer.summaries[c];
        CHECK(s.cap_area == q.cap_areas[c]);
        CHECK(s.exclusivity == 1.0);  // no cap overlaps another
        CHECK(s.voronoi_area == q.voronoi_cells[c].area);
        // Density is members per unit of Voronoi area, so the summary copies must agree with the
        // `SpatialQuality` tables.
        CHECK(s.density == doctest::Approx(static_cast<double>(s.member_count) / s.voronoi_area));
        for (std::size_t t = 0; t < 3; ++t)
            if (t != c) CHECK(q.is_voronoi_neighbor(c, t));  // the three axes share boundaries pairwise
    }

    // Bridges (threshold 0.5, territorial factor 1): strongest first.
    const CategoryGraph& g = layer.graph;
    // There are only two directed pairs with bridges, (x, y) and (x, z). y and z are single items
    // on the axes, and their cosine to the other centroids is 0, so they never exceed a positive
    // threshold.
    REQUIRE(g.bridges.size() == 2);
    const auto xy = g.bridges_between(X, Y);
    REQUIRE(xy.size() == 2);
    // With threshold 0.5, item 6 qualifies because its target affinity is 0.65 × its source
    // affinity. Lists run from the strongest bridge down: axis_strength(0.8) ≈ 0.694 comes before
    // axis_strength(0.65) ≈ 0.661.
    CHECK(xy[0].item_index == 1);
    CHECK(xy[1].item_index == 6);
    CHECK(xy[0].bridge_strength == doctest::Approx(axis_strength(0.8)));
    CHECK(xy[1].bridge_strength == doctest::Approx(axis_strength(0.65)));
    // The source affinity is the cosine of (1, .8, 0) with (1, 0, 0), 1/√1.64 ≈ 0.781. The target
    // affinity is 0.8/√1.64 ≈ 0.625.
    CHECK(xy[0].affinity_to_source == doctest::Approx(1 / std::sqrt(1.64)));
    CHECK(xy[0].affinity_to_target == doctest::Approx(0.8 / std::sqrt(1.64)));
    CHECK(xy[0].source_category == X);
    CHECK(xy[0].target_category == Y);
    // No relation is attached to a bridge by this build.
    CHECK_FALSE(xy[0].relation.has_value());
    const auto xz = g.bridges_between(X, Z);
    REQUIRE(xz.size() == 1);
    CHECK(xz[0].item_index == 3);
    CHECK(xz[0].bridge_strength == doctest::Approx(axis_strength(0.9)));
    // Three strengths: the median is the middle one (0.8), so 0.65 alone is Weak.
    CHECK(xy[0].classification == BridgeClassification::Genuine);
    CHECK(xy[1].classification == BridgeClassification::Weak);
    CHECK(xz[0].classification == BridgeClassification::Genuine);

    // Complete edge lists, cheapest first; Voronoi neighbours get the 0.8 factor.
    const double mean_xy = (axis_strength(0.8) + axis_strength(0.65)) / 2;
    // Every category has an edge to each other category, sorted by ascending weight. For x:
    // mean_xy ≈ 0.677 gives weight 0.8·(π/2)/2.355 ≈ 0.534 toward y, against 0.8·(π/2)/1.704 ≈
    // 0.737 toward z, so y comes first.
    REQUIRE(g.adjacency.size() == 3);
    REQUIRE(g.adjacency[X].size() == 2);
    CHECK(g.adjacency[X][0].target == Y);
    CHECK(g.adjacency[X][0].distance == doctest::Approx(kPi / 2));
    CHECK(g.adjacency[X][0].bridge_count == 2);
    CHECK(g.adjacency[X][0].max_bridge_strength == xy[0].bridge_strength);
    CHECK(g.adjacency[X][0].mean_bridge_strength == doctest::Approx(mean_xy));
    CHECK(g.adjacency[X][0].weight == doctest::Approx(0.8 * (kPi / 2) / (1 + 2 * mean_xy)));
    CHECK(g.adjacency[X][1].target == Z);
    CHECK(g.adjacency[X][1].weight == doctest::Approx(0.8 * (kPi / 2) / (1 + axis_strength(0.9))));
    // y and z have no bridges, so both their edges weigh 0.8·π/2 ≈ 1.257. A stable sort leaves
    // them in ascending target order, so x (index 0) is first for both.
    for (const std::size_t s : {Y, Z}) {  // no bridges: equal weights keep target order
        REQUIRE(g.adjacency[s].size() == 2);
        CHECK(g.adjacency[s][0].target == X);
        for (const CategoryEdge& e : g.adjacency[s]) {
            CHECK(e.bridge_count == 0);
            CHECK(e.max_bridge_strength == 0.0);
            CHECK(e.mean_bridge_strength == 0.0);
            CHECK(e.weight == doctest::Approx(0.8 * kPi / 2));
        }
        CHECK(layer.summaries[s].bridge_quality == 0.0);
    }
    // This is the average of the mean bridge strengths of x's two edges: (0.677 + 0.704)/2 ≈
    // 0.691.
    CHECK(x.bridge_quality == doctest::Approx((mean_xy + axis_strength(0.9)) / 2));

    // Matrix from each edge's strongest bridge.
    CHECK(q.bridge_quality_matrix[X][Y] == xy[0].bridge_strength);
    CHECK(q.bridge_quality_matrix[X][Z] == xz[0].bridge_strength);
    // The matrix is directed: y has no bridge toward x, so [Y][X] is 0 while [X][Y] holds the
    // strongest x → y bridge.
    CHECK(q.bridge_quality_matrix[Y][X] == 0.0);

    // Three categories, five groups requested: each its own group; no inner spheres.
    REQUIRE(layer.domain_groups.size() == 3);
    // There are fewer categories than requested groups, so each group holds exactly one category.
    // x's 7 members are below the inner-sphere minimum, so no spheres are fitted.
    CHECK(layer.domain_groups[0].member_categories == std::vector<std::size_t>{X});
    CHECK(layer.inner_spheres.empty());
    CHECK(layer.group_inner_spheres.empty());
    CHECK(layer.item_positions.size() == corpus.embeddings.size());
}

TEST_CASE("category layer: classification by the upper median and the EVR floor") {
    struct Case {
        bool with_65;
        double evr;
        std::set<std::size_t> genuine;  // item indices
    };
    // Penalty 0 keeps the threshold at 0.5, so every case finds the same bridges.
    const std::vector<Case> cases = {
        {true, 1.0, {1, 3}},   // odd count: the middle strength (item 1) and above
        {false, 1.0, {3}},     // even count: the upper of the two middle ones
        {true, 0.2, {1, 3}},   // exactly at the floor: classified
        {true, 0.1999, {}},    // below the floor: every bridge Weak
        {false, 0.0, {}},
    };
    // With ±0.65, the strengths are 0.661, 0.694 and 0.704, and index 3/2 = 1 picks 0.694 (items 1
    // and 3). Without them, the strengths are 0.694 and 0.704, and index 2/2 = 1 picks the upper
    // one (item 3 only). An EVR below the 0.2 floor leaves every bridge Weak.
    for (const Case& c : cases) {
        CAPTURE(c.with_65);
        CAPTURE(c.evr);
        PipelineConfig config = fast_config();
        // Without this setting the threshold would move with the EVR of each case, and a lower EVR
        // could change which bridges exist, not only how they are classified.
        config.bridges.threshold_evr_penalty = 0.0;
        const DirectionProjection projection(3, 1.0, c.evr);
        // The same EVR is given to the projection and to the build, so the floor is tested on the
        // value the build receives.
        const CategoryLayer layer = build(axes_corpus(c.with_65), projection, c.evr, config);
        std::size_t total = 0;
        for (const auto& [pair, list] : layer.graph.bridges) {
            for (const BridgeItem& b : list) {
                ++total;
                CHECK(b.classification == (c.genuine.count(b.item_index) ? BridgeClassification::Genuine
                                                                        : BridgeClassification::Weak));
            }
        }
        // Three bridges with the ±0.65 pair (items 1, 3 and 6) and two without it, whatever the
        // EVR.
        CHECK(total == (c.with_65 ? 3u : 2u));
    }
}

TEST_CASE("category layer: caps shared with another category make overlap artifacts") {
    // p and q have identical centroids and spreads: exclusivity 0, factor 0.05 < 0.3.
    Corpus c;
    // p and q get identical rows, so their centroids, spreads and caps coincide. Each cap lies
    // entirely inside the other, so both exclusivities are 0.
    c.add("p", {1, 0.1, 0});
    c.add("q", {1, 0.1, 0});
    c.add("p", {1, -0.1, 0});
    c.add("q", {1, -0.1, 0});
    const DirectionProjection projection(3, 1.0, 1.0);
    const CategoryLayer layer = build(c, projection, 1.0, fast_config());
    CHECK(layer.spatial_quality.exclusivity == std::vector<double>{0.0, 0.0});
    // At zero exclusivity the territorial factor drops to 0.05, below the 0.3 overlap-artifact
    // limit, so every bridge between p and q is classed as an artifact whatever its strength.
    CHECK(layer.territorial_factor(0, 1) == 0.05);
    CHECK(layer.spatial_quality.overlap_area(0, 1) == doctest::Approx(layer.summaries[0].cap_area));
    // Both directions p → q and q → p get a list, and each list holds both members of its source.
    REQUIRE(layer.graph.bridges.size() == 2);
    for (const auto& [pair, list] : layer.graph.bridges) {
        REQUIRE(list.size() == 2);
        for (const BridgeItem& b : list) {
            CHECK(b.classification == BridgeClassification::OverlapArtifact);
            // Equal affinities: the harmonic mean is the affinity itself.
            CHECK(b.bridge_strength == doctest::Approx(0.05 / std::sqrt(1.01)));
        }
    }
}

TEST_CASE("category layer: an item pointing away from its own centroid never bridges") {
    Corpus c;
    c.add("x", {1, 0, 0});
    c.add("x", {1, 0, 0});
    // The x centroid embedding is the sum (1, 0.1, 0)/3 = (1/3, 1/30, 0). The dot product with
    // (−1, 0.1, 0) is −1/3 + 1/300 < 0. Items with a non-positive affinity to their own centroid
    // are skipped before any target is tried.
    c.add("x", {-1, 0.1, 0});  // cosine to (1/3, 1/30, 0) is negative; to +y positive
    c.add("y", {0, 1, 0});
    const DirectionProjection projection(3, 1.0, 1.0);
    const CategoryLayer layer = build(c, projection, 1.0, fast_config());
    // Items 0 and 1 have cosine 0 to +y, and the y item has cosine 0 to the x centroid, so no
    // other pair qualifies either.
    CHECK(layer.graph.bridges.empty());
}

TEST_CASE("category layer: min_category_size, a single category and an empty layer") {
    Corpus c;
    // The y component is 0.1 times the number of rows already added, so rows are (1, 0, .2), (1,
    // .1, .2), … . The sizes are a = 3 (items 0, 2, 4), b = 1 (item 1) and c = 2 (items 3 and 5).
    for (const char* name : {"a", "b", "a", "c", "a", "c"}) c.add(name, {1, 0.1 * static_cast<double>(c.categories.size()), 0.2});
    const DirectionProjection projection(3, 1.0, 1.0);
    PipelineConfig config = fast_config();

    SUBCASE("a category below the minimum is dropped and the rest renumbered") {
        // b is dropped, and c moves from index 2 to index 1. Member indices still refer to corpus
        // positions, so c keeps {3, 5}, and item 1 belongs to no summary.
        config.min_category_size = 2;
        const CategoryLayer layer = build(c, projection, 1.0, config);
        REQUIRE(layer.size() == 2);
        CHECK(index_of(layer, "a") == 0);
        CHECK(index_of(layer, "c") == 1);
        CHECK_FALSE(layer.category_index("b").has_value());
        CHECK(layer.name_index.size() == 2);
        CHECK(layer.summaries[1].member_indices == std::vector<std::size_t>{3, 5});
        for (const CategorySummary& s : layer.summaries)
            CHECK(std::find(s.member_indices.begin(), s.member_indices.end(), 1u) == s.member_indices.end());
        CHECK(layer.graph.adjacency.size() == 2);
    }
    SUBCASE("every category below the minimum: an empty layer") {
        // Every category is dropped, but item positions are still kept for all 6 items.
        config.min_category_size = 4;
        const CategoryLayer layer = build(c, projection, 1.0, config);
        CHECK(layer.summaries.empty());
        CHECK(layer.name_index.empty());
        CHECK(layer.graph.adjacency.empty());
        CHECK(layer.graph.bridges.empty());
        CHECK(layer.domain_groups.empty());
        CHECK(layer.inner_spheres.empty());
        CHECK(layer.spatial_quality.size() == 0);
        CHECK(layer.item_positions.size() == 6);
    }
    SUBCASE("one category: no edges, bridge quality 0, one group") {
        // Only a, with 3 members, survives. With one category there are no edges, nothing to
        // bridge, and exclusivity 1.
        config.min_category_size = 3;
        const CategoryLayer layer = build(c, projection, 1.0, config);
        REQUIRE(layer.size() == 1);
        REQUIRE(layer.graph.adjacency.size() == 1);
        CHECK(layer.graph.adjacency[0].empty());
        CHECK(layer.summaries[0].bridge_quality == 0.0);
        CHECK(layer.spatial_quality.exclusivity == std::vector<double>{1.0});
        REQUIRE(layer.domain_groups.size() == 1);
        CHECK(layer.group_inner_spheres.empty());
    }
}

TEST_CASE("category layer: caller contracts") {
    Corpus c;
    c.add("a", {1, 0, 0});
    c.add("b", {0, 1, 0, 5});
    const DirectionProjection projection(3, 1.0, 1.0);
    std::vector<SphericalPoint> positions(2, SphericalPoint{1, 0, 1});
    // Row b has 4 values against a's 3. With one position per row, the dimension check fails first
    // and its message is checked.
    CHECK_THROWS_WITH_AS(CategoryLayer::build_with_config(c.categories, c.embeddings, positions, projection, 1.0,
                                                          fast_config()),
                         "centroid and member share fixed embedding dimensionality", ContractViolation);
    // With one position for two rows the build also throws; only the exception type is checked
    // here.
    positions.pop_back();
    CHECK_THROWS_AS(CategoryLayer::build_with_config(c.categories, c.embeddings, positions, projection, 1.0,
                                                     fast_config()),
                    ContractViolation);
}

TEST_CASE("category layer: bridges and edges equal a direct evaluation of their rules") {
    // 1101 items over 5 categories: several blocks of the item × centroid product and
    // a partial tile at the end.
    const Corpus corpus = clustered_corpus(5, 220, 12, 0x5eed, 1.2);
    // The extra all-0.3 row brings the corpus to 1101 items, which leaves a partial block at the
    // end of the item × centroid product.
    Corpus extra = corpus;
    extra.add("cat3", std::vector<double>(12, 0.3));
    auto pca = PcaProjection::fit(extra.embeddings, RadialStrategy::magnitude());
    REQUIRE(pca.has_value());
    const double evr = pca->explained_variance_ratio();
    PipelineConfig config = fast_config();
    // A floor of 0 means the fitted PCA's EVR can never suppress classification, so every bridge
    // gets the median rule.
    config.bridges.min_evr_for_classification = 0.0;
    const CategoryLayer layer = build(extra, *pca, evr, config);
    const std::size_t k = layer.size();
    REQUIRE(k == 5);

    const double T = layer.spatial_quality.bridge_threshold;
    std::map<std::pair<std::size_t, std::size_t>, std::vector<BridgeItem>> expected;
    std::vector<double> strengths;
    // This recomputes the bridge rule directly. Take the cosine a of each member to its own
    // centroid and skip a ≤ 0. Each other category t qualifies when its cosine b is positive and
    // above T·a. The strength is the harmonic mean 2ab/(a+b) times the territorial factor; for
    // example a = 0.8, b = 0.6 and T = 0.5 qualify, with strength 0.96/1.4 ≈ 0.686 before the
    // factor.
    for (std::size_t s = 0; s < k; ++s) {
        for (const std::size_t m : layer.summaries[s].member_indices) {
            const double a = *cosine_similarity(extra.embeddings[m].span(), layer.summaries[s].centroid_embedding);
            if (a <= 0) continue;
            for (std::size_t t = 0; t < k; ++t) {
                if (t == s) continue;
                const double b = *cosine_similarity(extra.embeddings[m].span(), layer.summaries[t].centroid_embedding);
                if (!(b > T * a && b > 0)) continue;
                BridgeItem item{m, s, t, a, b, 2 * a * b / (a + b) * layer.territorial_factor(s, t)};
                expected[{s, t}].push_back(item);
                strengths.push_back(item.bridge_strength);
            }
        }
    }
    REQUIRE(strengths.size() > 10);
    // The median is the upper middle element, index size/2, taken over every bridge including
    // overlap artifacts, as in the hand-worked classification test.
    std::sort(strengths.begin(), strengths.end(), total_order_less);
    const double median = strengths[strengths.size() / 2];
    for (auto& [pair, list] : expected) {
        for (BridgeItem& b : list) {
            // The overlap-artifact test comes first. Only bridges of pairs whose territorial
            // factor clears the limit are split into Genuine (at or above the median) and Weak.
            b.classification = config.bridges.overlap_artifact_territorial > layer.territorial_factor(pair.first, pair.second)
                                   ? BridgeClassification::OverlapArtifact
                               : b.bridge_strength >= median ? BridgeClassification::Genuine
                                                             : BridgeClassification::Weak;
        }
        // Members were visited in ascending index order, so a stable descending sort keeps equal
        // strengths in item order, which the map equality below depends on.
        std::stable_sort(list.begin(), list.end(),
                         [](const BridgeItem& l, const BridgeItem& r) { return l.bridge_strength > r.bridge_strength; });
    }
    // The whole map is compared exactly: keys, list order and every field of every bridge.
    CHECK(layer.graph.bridges == expected);

    for (std::size_t s = 0; s < k; ++s) {
        std::vector<CategoryEdge> edges;
        for (std::size_t t = 0; t < k; ++t) {
            if (t == s) continue;
            // An edge without bridges keeps a zero count and zero strengths, so its weight reduces
            // to the distance times the factor.
            CategoryEdge e{t, angular_distance(layer.summaries[s].centroid, layer.summaries[t].centroid)};
            if (const auto it = expected.find({s, t}); it != expected.end()) {
                e.bridge_count = it->second.size();
                // The list is already sorted by falling strength, so its first entry is the
                // maximum.
                e.max_bridge_strength = it->second.front().bridge_strength;
                double sum = 0;
                for (const BridgeItem& b : it->second) sum += b.bridge_strength;
                e.mean_bridge_strength = sum / static_cast<double>(e.bridge_count);
            }
            const double f = layer.spatial_quality.is_voronoi_neighbor(s, t) ? 0.8 : 1.0;
            // count × mean is the sum of strengths. For example, Voronoi neighbours at distance 1
            // with 4 bridges of mean 0.5 weigh 0.8/(1 + 2) ≈ 0.267.
            e.weight = f * e.distance / (1 + static_cast<double>(e.bridge_count) * e.mean_bridge_strength);
            edges.push_back(e);
        }
        // Ascending weight, with ties left in target order.
        std::stable_sort(edges.begin(), edges.end(),
                         [](const CategoryEdge& l, const CategoryEdge& r) { return l.weight < r.weight; });
        CHECK(layer.graph.adjacency[s] == edges);
    }
}

TEST_CASE("category layer: bridges equal a direct evaluation with 5, 200 and 2,000 categories") {
    // The cosines go in blocks of items sized by the category count (blocks of many
    // items for few categories, of a few for many), never one item × category table.
    struct Case {
        std::size_t categories, per_category, dim;
    };
    // Few large categories, many medium ones and very many tiny ones cover the different block
    // shapes the comment above describes.
    for (const Case c : {Case{5, 300, 16}, Case{200, 9, 16}, Case{2000, 3, 8}}) {
        CAPTURE(c.categories);
        const Corpus corpus = clustered_corpus(c.categories, c.per_category, c.dim, 0xb41d + c.categories, 0.6);
        auto pca = PcaProjection::fit(corpus.embeddings, RadialStrategy::magnitude());
        REQUIRE(pca.has_value());
        const double evr = pca->explained_variance_ratio();
        // This starts from the default configuration and lowers the sample counts only. A base
        // threshold of 0.2 with no EVR penalty produces many bridges.
        PipelineConfig config;
        config.spatial.coverage_samples = 2000;
        config.spatial.exclusivity_samples = 200;
        config.spatial.voronoi_samples = 4000;
        config.bridges.threshold_base = 0.2;
        config.bridges.threshold_evr_penalty = 0.0;
        // A minimum size no category reaches means no inner sphere is fitted, so the test time
        // goes to bridges.
        config.inner_sphere.min_size = 1000000;  // no inner spheres: bridges only
        const CategoryLayer layer = build(corpus, *pca, evr, config);
        const std::size_t k = layer.size();
        REQUIRE(k == c.categories);
        const double T = layer.spatial_quality.bridge_threshold;
        std::map<std::pair<std::size_t, std::size_t>, std::vector<BridgeItem>> expected;
        for (std::size_t src = 0; src < k; ++src) {
            for (const std::size_t m : layer.summaries[src].member_indices) {
                const auto row = corpus.embeddings[m].span();
                const double a = *cosine_similarity(row, layer.summaries[src].centroid_embedding);
                if (a <= 0) continue;
                for (std::size_t t = 0; t < k; ++t) {
                    if (t == src) continue;
                    const double b = *cosine_similarity(row, layer.summaries[t].centroid_embedding);
                    if (!(b > T * a && b > 0)) continue;
                    // The fields follow the BridgeItem order used above: item, source, target,
                    // both affinities and strength.
                    expected[{src, t}].push_back({m, src, t, a, b, 2 * a * b / (a + b) * layer.territorial_factor(src, t)});
                }
            }
        }
        std::size_t count = 0;
        for (auto& [pair, list] : expected) {
            count += list.size();
            std::stable_sort(list.begin(), list.end(),
                             [](const BridgeItem& l, const BridgeItem& r) { return l.bridge_strength > r.bridge_strength; });
        }
        // Requiring more than 100 bridges keeps the comparison from passing on a near-empty map.
        REQUIRE(count > 100);
        // Everything but the classification (which the rule test above checks).
        REQUIRE(layer.graph.bridges.size() == expected.size());
        for (const auto& [pair, list] : expected) {
            REQUIRE(layer.graph.bridges.count(pair) == 1);
            const std::vector<BridgeItem>& got = layer.graph.bridges.at(pair);
            REQUIRE(got.size() == list.size());
            for (std::size_t i = 0; i < list.size(); ++i) {
                CHECK(got[i].item_index == list[i].item_index);
                // Affinities and strengths are compared with exact equality, so the build's
                // blocked cosines must give the same bits as `cosine_similarity` on one row.
                CHECK(got[i].affinity_to_source == list[i].affinity_to_source);
                CHECK(got[i].affinity_to_target == list[i].affinity_to_target);
                CHECK(got[i].bridge_strength == list[i].bridge_strength);
            }
        }
    }
}

// The members of every domain group, category by category, and its categories' sizes.
std::pair<std::vector<std::size_t>, std::vector<std::size_t>> group_members(const CategoryLayer& layer, std::size_t g) {
    // Members are concatenated in the group's category order, then each category's own order. The
    // tests expect a group sphere's `member_indices` in exactly this order, and `sizes` lets
    // `group_part` split the rows back into categories.
    std::vector<std::size_t> ids, sizes;
    for (const std::size_t c : layer.domain_groups[g].member_categories) {
        ids.insert(ids.end(), layer.summaries[c].member_indices.begin(), layer.summaries[c].member_indices.end());
        sizes.push_back(layer.summaries[c].member_indices.size());
    }
    return {ids, sizes};
}

TEST_CASE("PCA moments: the fit solved on them is the fit over the rows; pooled moments are the union's") {
    SplitMix64 rng(0x3017);
    for (const std::size_t n : {std::size_t{40}, std::size_t{300}, std::size_t{1500}}) {
        CAPTURE(n);
        const std::size_t dim = 12;
        std::vector<Embedding> data;
        for (std::size_t i = 0; i < n; ++i) {
            std::vector<double> v = gaussian_vector(dim, rng);
            // Adding 3 to one of the first three components, in turn, gives the rows a clear
            // structure for PCA to find.
            v[i % 3] += 3.0;
            data.emplace_back(std::move(v));
        }
        std::vector<std::span<const double>> rows;
        for (const Embedding& e : data) rows.push_back(e.span());
        // The sizes tried must be ones the moment path accepts, or the comparison below would not
        // test it.
        REQUIRE(PcaProjection::fits_by_moments(n, dim));
        auto moments = PcaProjection::moments(rows);
        REQUIRE(moments.has_value());
        for (const bool gated : {false, true}) {
            double offered = -1.0;
            PcaProjection::FitGate gate;
            // This gate records the bound it is offered and lets the fit go on. Without a gate
            // `offered` stays −1 on both paths.
            if (gated) gate = [&](double bound) { offered = bound; return true; };
            auto direct = PcaProjection::fit_gated(rows, RadialStrategy::fixed(1.0), gate);
            REQUIRE(direct.has_value());
            REQUIRE(direct->has_value());
            double offered_direct = offered;
            const auto solved = PcaProjection::fit_moments_gated(*moments, RadialStrategy::fixed(1.0), gate);
            REQUIRE(solved.has_value());
            // Both paths offer the gate the same bound, bit for bit, before solving.
            CHECK(offered == offered_direct);
            // Solving on moments gives exactly the components, mean, eigenvalues and total
            // variance of the fit over the rows.
            CHECK(solved->components() == (*direct)->components());
            CHECK(solved->mean() == (*direct)->mean());
            CHECK(solved->eigenvalues() == (*direct)->eigenvalues());
            CHECK(solved->total_variance() == (*direct)->total_variance());
        }
        // A gate that refuses abandons the solve on moments as on rows.
        CHECK_FALSE(PcaProjection::fit_moments_gated(*moments, RadialStrategy::fixed(1.0), [](double) { return false; }));

        // Three uneven parts pool into the moments of all rows (up to rounding).
        const std::size_t cut1 = n / 5, cut2 = n / 2;
        // Computes the moments of rows [b, e) through a subspan of the row list. For n = 40, the
        // cuts are 8 and 20, giving parts of 8, 12 and 20 rows.
        const auto part = [&](std::size_t b, std::size_t e) {
            return *PcaProjection::moments(std::span<const std::span<const double>>(rows).subspan(b, e - b));
        };
        const PcaProjection::Moments p0 = part(0, cut1), p1 = part(cut1, cut2), p2 = part(cut2, n);
        const PcaProjection::Moments* parts[] = {&p0, &p1, &p2};
        const PcaProjection::Moments pooled = PcaProjection::pooled(parts);
        // Counts add exactly, while means and scatter are only checked to rounding because the
        // pooled sums are formed in a different order.
        CHECK(pooled.count == n);
        double scale = 0.0;
        // The scatter tolerance is relative to its largest entry, because entries near zero have
        // no meaningful relative error.
        for (const double x : moments->scatter) scale = std::max(scale, std::fabs(x));
        for (std::size_t j = 0; j < dim; ++j) CHECK(pooled.mean[j] == doctest::Approx(moments->mean[j]).epsilon(1e-12));
        for (std::size_t j = 0; j < dim * dim; ++j) CHECK(std::fabs(pooled.scatter[j] - moments->scatter[j]) <= 1e-12 * scale);
        // The pooled scatter must be exactly symmetric, not just close to it.
        for (std::size_t i = 0; i < dim; ++i)
            for (std::size_t j = 0; j < dim; ++j) CHECK(pooled.scatter[i * dim + j] == pooled.scatter[j * dim + i]);
        // Pooling in place is pooling the two parts.
        PcaProjection::Moments acc = p0;
        // `pool_into` adds p1 into `acc` in place and must give the same bits as `pooled` over the
        // two parts.
        PcaProjection::pool_into(acc, p1);
        const PcaProjection::Moments* two[] = {&p0, &p1};
        const PcaProjection::Moments pair = PcaProjection::pooled(two);
        CHECK(acc.count == pair.count);
        CHECK(acc.mean == pair.mean);
        CHECK(acc.scatter == pair.scatter);
    }
}

TEST_CASE("category layer: inner spheres against the fit over each category's and group's rows") {
    // Category spheres are solved on their own moments (the same bits as the fit over
    // their rows); group spheres on their categories' pooled moments, within rounding
    // of the fit over the group's rows.
    struct Case {
        std::size_t categories, per_category, dim;
    };
    for (const Case c : {Case{5, 120, 10}, Case{50, 40, 10}, Case{2000, 2, 6}}) {
        CAPTURE(c.categories);
        const Corpus corpus = clustered_corpus(c.categories, c.per_category, c.dim, 0x1a7e + c.categories, 0.9);
        auto pca = PcaProjection::fit(corpus.embeddings, RadialStrategy::magnitude());
        REQUIRE(pca.has_value());
        const double evr = pca->explained_variance_ratio();
        PipelineConfig config;
        config.spatial.coverage_samples = 2000;
        config.spatial.exclusivity_samples = 200;
        config.spatial.voronoi_samples = 4000;
        // A minimum of 20 members, with no required gain and kernel PCA out of reach, keeps every
        // linear sphere that can be fitted, so the reference fits below are directly comparable.
        config.inner_sphere.min_size = 20;
        config.inner_sphere.min_evr_improvement = -1.0;  // keep every inner sphere
        config.inner_sphere.kernel_pca_min_size = 1000000;
        config.routing.num_domain_groups = 4;
        // The certainties the build receives are the ones `certainties_of` hands to the reference
        // fits, so `global_subset_evr` can be compared exactly.
        std::vector<SphericalPoint> positions;
        std::vector<double> certainties;
        for (const Embedding& e : corpus.embeddings) {
            const ProjectedPoint p = pca->project_rich(e.span());
            positions.push_back(p.position);
            certainties.push_back(p.certainty);
        }
        const CategoryLayer layer = CategoryLayer::build_with_config(corpus.categories, corpus.embeddings, positions,
                                                                     *pca, evr, config, certainties);
        const auto certainties_of = [&](const std::vector<std::size_t>& ids) {
            std::vector<double> out;
            for (const std::size_t m : ids) out.push_back(certainties[m]);
            return out;
        };
        std::map<std::size_t, InnerSphere> by_rows;
        for (std::size_t cat = 0; cat < layer.size(); ++cat) {
            const auto& ids = layer.summaries[cat].member_indices;
            // This applies the build's size rule to the reference, so both maps should hold the
            // same keys.
            if (ids.size() < config.inner_sphere.min_size) continue;
            if (auto s = fit_inner_sphere(corpus.embeddings, ids, certainties_of(ids), config.inner_sphere))
                by_rows.emplace(cat, std::move(*s));
        }
        CHECK(by_rows.size() == (c.per_category >= 20 ? c.categories : 0u));
        // Category spheres must match the fit over their own rows exactly.
        check_same_spheres(layer.inner_spheres, by_rows);

        REQUIRE(layer.domain_groups.size() == 4);
        REQUIRE_FALSE(layer.group_inner_spheres.empty());
        double worst_angle = 0.0, worst_evr = 0.0;
        for (std::size_t g = 0; g < 4; ++g) {
            const auto [ids, sizes] = group_members(layer, g);
            // A group gets a sphere exactly when its pooled member count reaches the minimum; in
            // the 2000 × 2 case only groups have spheres.
            REQUIRE(layer.group_inner_spheres.count(g) == (ids.size() >= config.inner_sphere.min_size ? 1u : 0u));
            if (ids.size() < config.inner_sphere.min_size) continue;
            const auto reference = fit_inner_sphere(corpus.embeddings, ids, certainties_of(ids), config.inner_sphere);
            REQUIRE(reference);
            const InnerSphere& got = layer.group_inner_spheres.at(g);
            CHECK(got.member_indices == ids);
            CHECK(got.global_subset_evr == reference->global_subset_evr);
            // Group spheres pool their categories' moments, so only their members' angles and
            // inner EVR are held to tolerances and not to exact bits.
            worst_evr = std::max(worst_evr, std::fabs(got.inner_evr - reference->inner_evr));
            for (std::size_t i = 0; i < ids.size(); ++i)
                worst_angle = std::max(worst_angle,
                                       angular_distance(got.projected_members[i], reference->projected_members[i]));
            // A group part given its categories' sizes pools as the build does.
            std::vector<Embedding> rows;
            for (const std::size_t m : ids) rows.push_back(corpus.embeddings[m]);
            // `group_part`, given the group's rows and its categories' sizes, must reproduce the
            // build's group sphere exactly.
            const auto part = CategoryLayer::group_part(ids, rows, certainties_of(ids), config.inner_sphere, sizes);
            REQUIRE(part);
            std::map<std::size_t, InnerSphere> l, r;
            l.emplace(0, *part);
            r.emplace(0, got);
            check_same_spheres(l, r);
        }
        MESSAGE("pooled group spheres vs fit over rows: max angle ", worst_angle, " rad, max |d evr| ", worst_evr);
        CHECK(worst_angle < 1e-9);
        CHECK(worst_evr < 1e-12);
    }
}

TEST_CASE("inner spheres: a group fitted on a seeded sample above max_fit_rows") {
    const Corpus corpus = clustered_corpus(6, 100, 10, 0x5a3b, 0.9);
    auto pca = PcaProjection::fit(corpus.embeddings, RadialStrategy::magnitude());
    REQUIRE(pca.has_value());
    const double evr = pca->explained_variance_ratio();
    PipelineConfig config = fast_config();
    // Keeping every sphere and disabling kernel PCA means any difference between the layers comes
    // from sampling alone.
    config.inner_sphere.min_evr_improvement = -1.0;
    config.inner_sphere.kernel_pca_min_size = 1000000;
    config.routing.num_domain_groups = 2;
    const CategoryLayer plain = build(corpus, *pca, evr, config);
    REQUIRE(plain.group_inner_spheres.size() == 2);
    std::size_t largest = 0;
    for (const auto& [g, sphere] : plain.group_inner_spheres) largest = std::max(largest, sphere.member_indices.size());

    // At or above the largest group: nothing is sampled, the layer is the default one.
    config.inner_sphere.max_fit_rows = largest;
    check_same_layer(build(corpus, *pca, evr, config), plain);

    // 150 rows is below the size of at least one of the two groups of this 600-item corpus, so at
    // least one group is sampled.
    config.inner_sphere.max_fit_rows = 150;
    const CategoryLayer sampled = build(corpus, *pca, evr, config);
    check_same_spheres(sampled.inner_spheres, plain.inner_spheres);  // categories are never sampled
    for (std::size_t g = 0; g < 2; ++g) {
        const auto [ids, sizes] = group_members(plain, g);
        const InnerSphere& got = sampled.group_inner_spheres.at(g);
        CHECK(got.member_indices == ids);
        REQUIRE(got.projected_members.size() == ids.size());
        // Groups of 150 or fewer members are not sampled and keep the unsampled sphere.
        if (ids.size() <= 150) {
            std::map<std::size_t, InnerSphere> l, r;
            l.emplace(g, got);
            r.emplace(g, plain.group_inner_spheres.at(g));
            check_same_spheres(l, r);
            continue;
        }
        // The fit over the sample: the same projection as a fit over those rows alone.
        const std::vector<std::size_t> sample = inner_sphere_fit_sample(ids, 150);
        REQUIRE(sample.size() == 150);
        CHECK(std::is_sorted(sample.begin(), sample.end(), [&](std::size_t a, std::size_t b) {
            return std::find(ids.begin(), ids.end(), a) < std::find(ids.begin(), ids.end(), b);
        }));
        CHECK(inner_sphere_fit_sample(ids, 150) == sample);  // seeded
        // Only the reference's projection is used below, so its certainties do not matter.
        const std::vector<double> no_certainty(sample.size(), 0.0);
        const auto reference = fit_inner_sphere(corpus.embeddings, sample, no_certainty, config.inner_sphere);
        REQUIRE(reference);
        // Every member, sampled or not, is placed by the projection fitted on the sample.
        for (std::size_t i = 0; i < ids.size(); ++i)
            CHECK(got.projected_members[i] == reference->projection.project_rich(corpus.embeddings[ids[i]].span()).position);
        // and a group part reads the same sample.
        std::vector<Embedding> rows;
        std::vector<double> cert;
        for (const std::size_t m : ids) {
            rows.push_back(corpus.embeddings[m]);
            // `group_part` gets the certainties from the global PCA. The comparison below expects
            // them to equal the ones the build uses.
            cert.push_back(pca->project_rich(corpus.embeddings[m].span()).certainty);
        }
        const auto part = CategoryLayer::group_part(ids, rows, cert, config.inner_sphere, sizes);
        REQUIRE(part);
        std::map<std::size_t, InnerSphere> l, r;
        l.emplace(g, *part);
        r.emplace(g, got);
        check_same_spheres(l, r);
    }
}

TEST_CASE("category layer: inner spheres kept only when they beat the global projection") {
    // 20 members in a 3-dimensional subspace of 6: linear PCA keeps (almost) everything.
    Corpus corpus;
    add_flat_category(corpus, "flat", 20, 6, 0, 11);
    add_flat_category(corpus, "small", 19, 6, 3, 12);
    struct Case {
        double certainty;
        std::uint64_t kernel_min_size;
        double kernel_improvement;
        bool kept;
        InnerProjection::Kind kind;
    };
    const std::vector<Case> cases = {
        {0.85, 80, 0.05, true, InnerProjection::Kind::LinearPca},  // gain 0.15 >= 0.1
        {0.95, 80, 0.05, false, {}},                               // gain 0.05 < 0.1
        {0.0, 20, -1.0, true, InnerProjection::Kind::KernelPca},   // kernel tried from 20 members and better
        {0.0, 20, 1.0, true, InnerProjection::Kind::LinearPca},    // kernel never better by more than 1
        {0.0, 21, -1.0, true, InnerProjection::Kind::LinearPca},   // too few members for kernel PCA
    };
    // The projection's certainty is the global subset EVR, and the flat category's own PCA
    // explains almost everything. Certainty 0.85 leaves a gain of about 0.15 (kept), 0.95 leaves
    // about 0.05 (dropped). With certainty 0, the kernel fields choose the kind: kernel PCA from
    // 20 members is kept when any gain is enough, but not when it must beat linear by more than 1,
    // and is not tried when the minimum is 21.
    for (const Case& c : cases) {
        CAPTURE(c.certainty);
        CAPTURE(c.kernel_min_size);
        PipelineConfig config = fast_config();
        config.inner_sphere.kernel_pca_min_size = c.kernel_min_size;
        config.inner_sphere.min_kernel_improvement = c.kernel_improvement;
        // A single domain group means no group spheres, so only category spheres are tested.
        config.routing.num_domain_groups = 1;
        const DirectionProjection projection(6, c.certainty, 0.3);
        const CategoryLayer layer = build(corpus, projection, 0.3, config);
        CHECK(layer.inner_spheres.count(1) == 0);  // 19 members < min_size 20
        CHECK(layer.group_inner_spheres.empty());  // one domain group
        REQUIRE(layer.inner_spheres.count(0) == (c.kept ? 1u : 0u));
        if (!c.kept) continue;
        const InnerSphere& sphere = layer.inner_spheres.at(0);
        const std::vector<std::size_t>& members = layer.summaries[0].member_indices;
        CHECK(sphere.member_indices == members);
        CHECK(sphere.projection.kind() == c.kind);
        // DirectionProjection gives every member the same certainty, so the mean over the members
        // equals it.
        CHECK(sphere.global_subset_evr == doctest::Approx(c.certainty));
        std::vector<Embedding> subset;
        for (const std::size_t m : members) subset.push_back(corpus.embeddings[m]);
        if (c.kind == InnerProjection::Kind::LinearPca) {
            CHECK(sphere.projection.type_name() == "LinearPca");
            // The inner EVR must equal a fresh fit over the members with a fixed radius, bit for
            // bit.
            CHECK(sphere.inner_evr == PcaProjection::fit(subset, RadialStrategy::fixed(1.0))->explained_variance_ratio());
        } else {
            CHECK(sphere.projection.type_name() == "KernelPca");
            CHECK(sphere.inner_evr ==
                  KernelPcaProjection::fit(subset, RadialStrategy::fixed(1.0))->explained_variance_ratio());
        }
        CHECK(sphere.evr_improvement == sphere.inner_evr - sphere.global_subset_evr);
        REQUIRE(sphere.projected_members.size() == members.size());
        for (std::size_t i = 0; i < members.size(); ++i) {
            const SphericalPoint p = sphere.projection.project_rich(corpus.embeddings[members[i]].span()).position;
            CHECK(sphere.projected_members[i].theta == p.theta);
            CHECK(sphere.projected_members[i].phi == p.phi);
            // The inner projection here puts every member at radius 1, but only up to rounding.
            CHECK(sphere.projected_members[i].r == doctest::Approx(1.0));
        }
    }
}

TEST_CASE("category layer: group inner spheres need at least two domain groups") {
    Corpus corpus;
    add_flat_category(corpus, "a", 12, 6, 0, 21);
    add_flat_category(corpus, "b", 12, 6, 3, 22);
    add_flat_category(corpus, "c", 12, 6, 1, 23);
    const DirectionProjection projection(6, 0.0, 0.3);
    // There are 36 members in three categories of 12. Two groups give at least one group of 24 or
    // more, and three groups give three groups of 12, each below the minimum of 20.
    for (const std::uint64_t groups : {1u, 2u, 3u}) {
        CAPTURE(groups);
        PipelineConfig config = fast_config();
        config.routing.num_domain_groups = groups;
        const CategoryLayer layer = build(corpus, projection, 0.3, config);
        CHECK(layer.inner_spheres.empty());  // 12 members < min_size 20
        REQUIRE(layer.domain_groups.size() == groups);
        if (groups == 1) {
            CHECK(layer.group_inner_spheres.empty());
            continue;
        }
        for (std::size_t g = 0; g < groups; ++g) {
            std::vector<std::size_t> members;
            for (const std::size_t c : layer.domain_groups[g].member_categories)
                members.insert(members.end(), layer.summaries[c].member_indices.begin(),
                               layer.summaries[c].member_indices.end());
            // A group gets a sphere exactly when its combined membership reaches 20, and its
            // members are listed category by category.
            CHECK(layer.group_inner_spheres.count(g) == (members.size() >= 20 ? 1u : 0u));
            if (members.size() >= 20) CHECK(layer.group_inner_spheres.at(g).member_indices == members);
        }
    }
}

TEST_CASE("category layer: builds are identical at 1 and 2 threads, with or without given certainties") {
    const Corpus corpus = clustered_corpus(6, 60, 10, 0xabc, 0.9);
    auto pca = PcaProjection::fit(corpus.embeddings, RadialStrategy::magnitude());
    REQUIRE(pca.has_value());
    PipelineConfig config = fast_config();
    config.inner_sphere.min_size = 50;
    config.inner_sphere.min_evr_improvement = -1.0;  // keep every inner sphere
    // With a kernel minimum of 60, categories large enough get a kernel PCA attempt, so that path
    // is part of what must match.
    config.inner_sphere.kernel_pca_min_size = 60;
    config.routing.num_domain_groups = 3;
    const double evr = pca->explained_variance_ratio();
    std::vector<SphericalPoint> positions;
    std::vector<double> certainties;
    for (const Embedding& e : corpus.embeddings) {
        positions.push_back(pca->project(e.span()));
        certainties.push_back(pca->project_rich(e.span()).certainty);
    }
    // One worker thread without certainties, two with them: the layer is the same.
    const CategoryLayer a = [&] {
        // The thread count is set only inside the lambda, for the duration of this build.
        ThreadCount threads(1);
        return CategoryLayer::build_with_config(corpus.categories, corpus.embeddings, positions, *pca, evr, config);
    }();
    const CategoryLayer b = [&] {
        ThreadCount threads(2);
        return CategoryLayer::build_with_config(corpus.categories, corpus.embeddings, positions, *pca, evr, config,
                                                certainties);
    }();
    REQUIRE(a.size() == 6);
    REQUIRE_FALSE(a.inner_spheres.empty());
    REQUIRE_FALSE(a.group_inner_spheres.empty());
    check_same_layer(a, b);
    // The categories have 60 members (>= kernel_pca_min_size), so kernel PCA was tried.
    const CategoryLayer copy = a;  // the layer can be cloned
    // The copy compares equal to the original.
    CHECK(copy.summaries == a.summaries);
}

TEST_CASE("inner spheres of kMaxKernelMembers members or more stay linear") {
    // Kernel PCA is set up to win whenever it is fitted; only the size cap stops it.
    InnerSphereConfig config;
    // Kernel PCA is tried from one member and accepted at any gain, so only the member cap can
    // decide the kind.
    config.kernel_pca_min_size = 1;
    config.min_kernel_improvement = -1.0;
    config.min_evr_improvement = -1.0;
    SplitMix64 rng(3);
    std::vector<Embedding> data;
    for (std::size_t i = 0; i < kMaxKernelMembers; ++i) data.emplace_back(gaussian_vector(5, rng));
    // 40 members are below the cap, so kernel PCA is fitted and wins. At the cap the sphere stays
    // linear.
    for (std::size_t n : {std::size_t{40}, kMaxKernelMembers}) {
        std::vector<std::size_t> members(n);
        for (std::size_t i = 0; i < n; ++i) members[i] = i;
        const std::vector<double> certainties(n, 0.0);
        const auto sphere = fit_inner_sphere(data, members, certainties, config);
        REQUIRE(sphere);
        CHECK(sphere->projection.kind() ==
              (n < kMaxKernelMembers ? InnerProjection::Kind::KernelPca : InnerProjection::Kind::LinearPca));
    }
}

TEST_CASE("category layer: rejecting inner spheres early leaves the layer unchanged") {
    // Flat categories (their own PCA keeps nearly everything) among noisy clusters in
    // 40 dimensions (their own PCA keeps little), of 30 to 60 members: both Gram paths.
    Corpus corpus = clustered_corpus(4, 45, 40, 0x5eed, 1.5);
    // The flat categories sit on axes 0–2 and 7–9 of 40, with 38 and 41 members. The noisy
    // clusters, in all 40 dimensions, have low inner EVR.
    add_flat_category(corpus, "flat0", 38, 40, 0, 31);
    add_flat_category(corpus, "flat1", 41, 40, 7, 32);
    auto pca = PcaProjection::fit(corpus.embeddings, RadialStrategy::magnitude());
    REQUIRE(pca.has_value());
    const double evr = pca->explained_variance_ratio();

    // Per category: the bound the fit offers its gate, and the mean global certainty.
    std::vector<std::pair<double, double>> bound_and_subset;
    for (const std::string name : {"cat0", "cat1", "cat2", "cat3", "flat0", "flat1"}) {
        std::vector<std::span<const double>> rows;
        double certainty_sum = 0.0;
        for (std::size_t i = 0; i < corpus.embeddings.size(); ++i)
            if (corpus.categories[i] == name) {
                rows.push_back(corpus.embeddings[i].span());
                certainty_sum += pca->project_rich(corpus.embeddings[i].span()).certainty;
            }
        double bound = -1.0;
        // The gate records the bound and accepts, so the full fit runs and the bound can be
        // checked against its result.
        auto fitted = PcaProjection::fit_gated(rows, RadialStrategy::fixed(1.0), [&](double b) {
            bound = b;
            return true;
        });
        REQUIRE(fitted);
        REQUIRE(*fitted);
        // The bound offered to the gate is never below the EVR the fit ends up with, which is what
        // makes rejection on the bound alone possible.
        CHECK(bound >= (*fitted)->explained_variance_ratio());
        // Each pair holds the bound and the mean global certainty of the category's members: the
        // best inner EVR the category could reach and the subset EVR it must beat.
        bound_and_subset.emplace_back(bound, certainty_sum / static_cast<double>(rows.size()));
    }
    // Thresholds: the default; one where some noisy categories are rejected early and
    // the flat ones kept; exactly at a bound (no early rejection there) and just past
    // it (early rejection); and one that rejects everything early.
    const auto [b0, g0] = bound_and_subset[0];
    // b0 − g0 is cat0's bound minus its subset EVR. At exactly that value, bound − subset <
    // improvement is false, so cat0 is not rejected early. The next double above it makes the
    // comparison true, so it is rejected early.
    const std::vector<double> improvements = {0.1, 0.2, b0 - g0, std::nextafter(b0 - g0, 2.0), 2.0};
    std::size_t rejected_early = 0;
    for (const double improvement : improvements) {
        CAPTURE(improvement);
        // Adding a bool counts one for each category whose bound cannot reach the required gain.
        // Over the 5 thresholds and 6 categories this totals 30 checks.
        for (const auto& [bound, subset] : bound_and_subset) rejected_early += bound - subset < improvement;
        PipelineConfig config = fast_config();
        config.inner_sphere.min_evr_improvement = improvement;
        config.routing.num_domain_groups = 3;
        std::vector<SphericalPoint> positions;
        for (const Embedding& e : corpus.embeddings) positions.push_back(pca->project(e.span()));
        const auto layer_with = [&](bool early) {
            // Early rejection is a global switch. It is set back to true after every build, so
            // later builds and tests see it on.
            set_inner_sphere_early_rejection(early);
            CategoryLayer layer =
                CategoryLayer::build_with_config(corpus.categories, corpus.embeddings, positions, *pca, evr, config);
            set_inner_sphere_early_rejection(true);
            return layer;
        };
        const CategoryLayer early = layer_with(true);
        const CategoryLayer full = layer_with(false);
        REQUIRE(full.domain_groups.size() >= 2);
        // The early and full layers must have the same groups and spheres; early rejection may
        // only skip work, not change results.
        CHECK(early.domain_groups == full.domain_groups);
        check_same_spheres(early.inner_spheres, full.inner_spheres);
        check_same_spheres(early.group_inner_spheres, full.group_inner_spheres);
        if (improvement == 0.2) {
            // The flat categories keep their spheres; the first noisy one is rejected early.
            CHECK(full.inner_spheres.count(index_of(full, "flat0")) == 1);
            CHECK(full.inner_spheres.count(index_of(full, "cat0")) == 0);
            CHECK(bound_and_subset[0].first - bound_and_subset[0].second < improvement);
        }
    }
    // At least 8 of the 30 category checks must fall below their threshold, or the early path
    // would barely have been exercised.
    CHECK(rejected_early >= 8);
}

namespace {

// The layer of `corpus` assembled from its parts: one part per kept category, one
// part per domain group, the bridges of the corpus in `slices` consecutive slices.
CategoryLayer assemble_from_parts(const Corpus& corpus, const Projection& projection, double evr,
                                  const PipelineConfig& config, std::size_t slices) {
    // The steps follow the order the parts depend on. Each kept category becomes a part, and
    // `assemble` combines the parts into a layer with its domain groups. Group spheres can only be
    // made once those groups exist. Bridge lists are then collected slice by slice on the
    // assembled layer, and `finish_graph` runs once every slice has been added.
    const std::size_t n = corpus.embeddings.size();
    std::vector<SphericalPoint> positions;
    std::vector<double> certainties;
    for (const Embedding& e : corpus.embeddings) {
        positions.push_back(projection.project(e.span()));
        certainties.push_back(projection.project_rich(e.span()).certainty);
    }
    // This yields category names in first-appearance order and, for each name, its member indices
    // in corpus order, which is the grouping the build uses.
    auto [names, members] = members_by_first_appearance(corpus.categories);
    std::vector<CategoryLayer::CategoryPart> parts;
    std::map<std::string, std::size_t> kept;
    // This copies rows, positions and certainties for the given ids, in the same order, so each
    // part sees its members as the build does.
    auto gather = [&](const std::vector<std::size_t>& ids, auto& rows, auto& pos, auto& cert) {
        for (const std::size_t i : ids) {
            rows.push_back(corpus.embeddings[i]);
            pos.push_back(positions[i]);
            cert.push_back(certainties[i]);
        }
    };
    for (const std::string& name : names) {
        const std::vector<std::size_t>& ids = members[name];
        // The build's size rule is applied here. `kept` maps each surviving name to its new index,
        // which is the part's position in `parts`.
        if (ids.size() < config.min_category_size) continue;
        std::vector<Embedding> rows;
        std::vector<SphericalPoint> pos;
        std::vector<double> cert;
        gather(ids, rows, pos, cert);
        kept.emplace(name, parts.size());
        parts.push_back(
            CategoryLayer::category_part(name, ids, rows, pos, cert, projection, config.inner_sphere));
    }
    CategoryLayer layer = CategoryLayer::assemble(std::move(parts), positions, config, evr);
    // The group spheres need the domain groups only, not the graph.
    if (layer.domain_groups.size() >= 2) {
        // Group spheres are made only when there are at least two domain groups, as in the build.
        for (std::size_t g = 0; g < layer.domain_groups.size(); ++g) {
            std::vector<std::size_t> ids, sizes;
            for (const std::size_t c : layer.domain_groups[g].member_categories) {
                ids.insert(ids.end(), layer.summaries[c].member_indices.begin(),
                           layer.summaries[c].member_indices.end());
                sizes.push_back(layer.summaries[c].member_indices.size());
            }
            std::vector<Embedding> rows;
            std::vector<SphericalPoint> pos;
            std::vector<double> cert;
            gather(ids, rows, pos, cert);
            // `group_part` may produce no sphere; only the groups that get one appear in the map.
            if (auto sphere = CategoryLayer::group_part(ids, rows, cert, config.inner_sphere, sizes))
                layer.group_inner_spheres.emplace(g, std::move(*sphere));
        }
    }
    CategoryLayer::BridgeLists bridges;
    for (std::size_t s = 0; s < slices; ++s) {
        // Slice bounds are n·s/slices, rounded down, so the slices are contiguous and cover every
        // item once. With 361 items and 7 slices they start at 0, 51, 103, 154, 206, 257 and 309.
        const std::size_t begin = n * s / slices, end = n * (s + 1) / slices;
        std::vector<Embedding> rows(corpus.embeddings.begin() + static_cast<std::ptrdiff_t>(begin),
                                    corpus.embeddings.begin() + static_cast<std::ptrdiff_t>(end));
        std::vector<std::size_t> items, sources;
        for (std::size_t i = begin; i < end; ++i) {
            items.push_back(i);
            const auto it = kept.find(corpus.categories[i]);
            // Items of a dropped category have no source, marked with kNoCategory.
            sources.push_back(it == kept.end() ? CategoryLayer::kNoCategory : it->second);
        }
        // Each call appends to the same bridge lists, so the slices add up to the lists for the
        // whole corpus.
        layer.bridges_of(rows, items, sources, config, bridges);
    }
    layer.finish_graph(std::move(bridges), config, evr);
    return layer;
}

}  // namespace

TEST_CASE("category layer: assembled from parts equals the built layer") {
    // Categories interleaved through the corpus, one too small to keep, slices that
    // cut categories apart.
    Corpus clustered = clustered_corpus(6, 60, 10, 0xdef, 0.9);
    Corpus corpus;
    SplitMix64 rng(11);
    std::vector<std::size_t> order(clustered.embeddings.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // A Fisher–Yates shuffle driven by the seeded generator scatters the categories through the
    // corpus, so a slice can cut a category apart.
    for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[rng.next_u64() % i]);
    for (const std::size_t i : order) corpus.add(clustered.categories[i], clustered.embeddings[i].values);
    // "lonely" has one member, below the minimum of 2, so it is dropped. Its row repeats row 0's
    // values.
    corpus.add("lonely", clustered.embeddings[0].values);
    auto pca = PcaProjection::fit(corpus.embeddings, RadialStrategy::magnitude());
    REQUIRE(pca.has_value());
    const double evr = pca->explained_variance_ratio();
    for (const bool embedding_space : {false, true}) {
        CAPTURE(embedding_space);
        PipelineConfig config = fast_config();
        config.min_category_size = 2;
        config.inner_sphere.min_size = 50;
        config.inner_sphere.min_evr_improvement = -1.0;  // keep every inner sphere
        config.inner_sphere.kernel_pca_min_size = 60;
        config.routing.num_domain_groups = 3;
        // The embedding answer space is tested as well as the default, so both ways of building
        // the category layer must match their assembled versions.
        if (embedding_space) config.category_space = AnswerSpace::Embedding;
        const CategoryLayer built = build(corpus, *pca, evr, config);
        // One slice covers the whole corpus in a single `bridges_of` call, and seven slices cut it
        // up; both must give the built layer.
        for (const std::size_t slices : {std::size_t{1}, std::size_t{7}}) {
            CAPTURE(slices);
            const CategoryLayer a = assemble_from_parts(corpus, *pca, evr, config, slices);
            REQUIRE(a.size() == 6);
            REQUIRE_FALSE(a.graph.bridges.empty());
            REQUIRE_FALSE(a.group_inner_spheres.empty());
            check_same_layer(a, built);
        }
    }
}
