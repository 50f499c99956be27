/*
 * Tests the category-layer queries against small hand-built layers and against brute force. The
 * queries are the cheapest category path (with its bridge items and hop confidences), the nearest
 * categories, drill-down ranking of a category's or domain group's members, and inner-sphere
 * reports. Helpers in the anonymous namespace fill a CategoryLayer's fields directly: add_category
 * appends a summary and its name_index entry, set_graph builds weight-sorted adjacency with bridge
 * statistics, set_voronoi sets neighbour cells, and inner_sphere packs a projection with its
 * members. four_categories combines them into a fixture whose expected answers are worked out in
 * its comment, and brute_force_cost supplies reference path costs. The last test builds a real
 * layer with CategoryLayer::build_with_config and checks every query against independent
 * computations.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "doctest.h"
#include "geometry/constants.h"
#include "geometry/distance.h"
#include "pipeline/category_queries.h"
#include "projection/kernel_pca.h"
#include "projection/pca.h"
#include "projection/rng.h"
#include "test_corpus.h"

using namespace korvalen;

namespace {

// Marks a missing edge in weight tables; set_graph and enumerate detect it with std::isnan,
// because NaN compares unequal to everything, itself included.
constexpr double kNoEdge = std::numeric_limits<double>::quiet_NaN();

// Converts a Cartesian direction into a radius-1 SphericalPoint. The second field is the azimuth
// from atan2, and the third is the polar angle acos(z/r). The input must be nonzero: for (0, 0,
// 0), z/r is 0/0 and the polar angle comes out NaN.
SphericalPoint unit(double x, double y, double z) {
    const double r = std::sqrt(x * x + y * y + z * z);
    const double theta = std::atan2(y, x);
    // atan2 returns values in (−π, π], so negative azimuths are shifted into [0, 2π). For example,
    // unit(0, −1, 0) gives atan2(−1, 0) = −π/2, stored as 3π/2, with polar angle acos(0) = π/2.
    return {1.0, theta < 0.0 ? theta + kTwoPi : theta, std::acos(z / r)};
}

// A 3-d "projection" that keeps the direction of its input: PCA with the unit axes as
// components and a zero mean, radius fixed at 1.
PcaProjection identity_pca() {
    // Because the components are the unit axes and the mean is zero, drill-down distances under
    // this projection equal the angles between the raw query and the stored positions; the query's
    // magnitude does not matter.
    return PcaProjection::from_eigendecomp({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, std::vector<double>{1, 1, 1},
                                           {0, 0, 0}, 3, RadialStrategy::fixed(1.0), 3.0);
}

// Tests compare returned bridges with values built through this same helper, so both sides carry
// the same field settings.
BridgeItem bridge(std::size_t item, std::size_t s, std::size_t t, double strength) {
    BridgeItem b;
    b.item_index = item;
    b.source_category = s;
    b.target_category = t;
    b.bridge_strength = strength;
    return b;
}

// Fills the layer's graph from a weight table (kNoEdge: no edge) and bridge lists
// (strongest first): edges carry the pair's bridge count and strengths and are
// sorted by weight ascending (stable from target order), as a built layer has them.
void set_graph(CategoryLayer& layer, const std::vector<std::vector<double>>& weights,
               std::map<std::pair<std::size_t, std::size_t>, std::vector<BridgeItem>> bridges) {
    // The table is square and indexed [source][target]; row s becomes adjacency[s], so category
    // indices follow the row order.
    const std::size_t n = weights.size();
    layer.graph.adjacency.assign(n, {});
    for (std::size_t s = 0; s < n; ++s) {
        for (std::size_t t = 0; t < n; ++t) {
            // Self-loops are never stored, so the diagonal of a weight table is ignored whatever
            // it holds.
            if (s == t || std::isnan(weights[s][t])) continue;
            CategoryEdge e;
            e.target = t;
            e.weight = weights[s][t];
            // Bridges are looked up by the directed pair (s, t), so A→B and B→A keep separate
            // lists and statistics.
            if (const auto it = bridges.find({s, t}); it != bridges.end()) {
                e.bridge_count = it->second.size();
                // front() is taken as the maximum because lists are given strongest first. Each
                // list present in the map must therefore be nonempty, which is why callers omit
                // pairs with no bridges rather than passing empty lists.
                e.max_bridge_strength = it->second.front().bridge_strength;
                double sum = 0.0;
                for (const BridgeItem& b : it->second) sum += b.bridge_strength;
                // For the fixture's A→B list, the mean is (0.9 + 0.8 + 0.7 + 0.6) / 4 = 0.75.
                e.mean_bridge_strength = sum / static_cast<double>(it->second.size());
            }
            layer.graph.adjacency[s].push_back(e);
        }
        // Edges of equal weight keep ascending target order. B's row (A 1, C 1, D 2) becomes A, C,
        // D, and C's row (A 3, B 1, D 0.5) becomes D, B, A, which is the order category_neighbors
        // returns.
        std::stable_sort(layer.graph.adjacency[s].begin(), layer.graph.adjacency[s].end(),
                         [](const CategoryEdge& a, const CategoryEdge& b) { return a.weight < b.weight; });
    }
    // The map was taken by value, so it is moved into the layer rather than copied again.
    layer.graph.bridges = std::move(bridges);
}

// Appends a summary whose position in summaries equals its name_index entry, the name lookup the
// queries use. A repeated name would repoint name_index at the later summary.
void add_category(CategoryLayer& layer, std::string name, std::vector<std::size_t> members, SphericalPoint centroid) {
    CategorySummary s;
    s.name = std::move(name);
    s.member_indices = std::move(members);
    s.member_count = s.member_indices.size();
    s.centroid = centroid;
    // Recorded before push_back, while size() still equals the new summary's index.
    layer.name_index[s.name] = layer.summaries.size();
    layer.summaries.push_back(std::move(s));
}

// Cell i belongs to category i. Neighbour lists are what decide the 1.2 neighbour boost to hop
// confidence in these tests. Clearing first makes a call replace any earlier cells instead of
// appending to them.
void set_voronoi(CategoryLayer& layer, const std::vector<std::vector<std::size_t>>& neighbors) {
    layer.spatial_quality.voronoi_cells.clear();
    for (std::size_t i = 0; i < neighbors.size(); ++i) {
        VoronoiCell cell;
        cell.index = i;
        cell.neighbors = neighbors[i];
        layer.spatial_quality.voronoi_cells.push_back(cell);
    }
}

// Parameters come members first, but the aggregate stores positions before members; the
// improvement field is the plain difference, e.g. 0.9 − 0.4 for B.
InnerSphere inner_sphere(InnerProjection projection, std::vector<std::size_t> members,
                         std::vector<SphericalPoint> positions, double inner_evr, double global_evr) {
    return InnerSphere{std::move(projection), std::move(positions), std::move(members), inner_evr, global_evr,
                       inner_evr - global_evr};
}

// Four categories A, B, C, D, centroids on +x, +y, −x, −y, chained as Voronoi
// neighbours A–B–C–D. Symmetric edge weights:
//   A–B 1, B–C 1, C–D 0.5, A–C 3, B–D 2, A–D 5
// so the cheapest route A→D is A, B, C, D at cumulative costs 0, 1, 2, 2.5.
// Bridges: A→B four items (0.9, 0.8, 0.7, 0.6), B→A one (0.4), C→D one (0.5); none
// between B and C. Exclusivity 1, 1, 0.64, 1.
// Items: A = {0, 1, 2, 3} at −x, +y, +x, +y; B = {4, 5}; C = {6}; D = {7}.
CategoryLayer four_categories() {
    CategoryLayer layer;
    add_category(layer, "A", {0, 1, 2, 3}, unit(1, 0, 0));
    add_category(layer, "B", {4, 5}, unit(0, 1, 0));
    add_category(layer, "C", {6}, unit(-1, 0, 0));
    add_category(layer, "D", {7}, unit(0, -1, 0));
    // Rows are A, B, C, D. The zero diagonal is skipped by set_graph, so every category has an
    // edge to each of the other three.
    set_graph(layer,
              {{0, 1, 3, 5}, {1, 0, 1, 2}, {3, 1, 0, 0.5}, {5, 2, 0.5, 0}},
              {{{0, 1}, {bridge(0, 0, 1, 0.9), bridge(1, 0, 1, 0.8), bridge(2, 0, 1, 0.7), bridge(3, 0, 1, 0.6)}},
               {{1, 0}, {bridge(4, 1, 0, 0.4)}},
               {{2, 3}, {bridge(6, 2, 3, 0.5)}}});
    // Indexed by category. C's 0.64 gives the territorial factor √0.64 = 0.8 used in the C→D hop.
    layer.spatial_quality.exclusivity = {1.0, 1.0, 0.64, 1.0};
    // Neighbour lists per category index: A–B, B–C and C–D are neighbours, so all three hops of
    // A→D get the neighbour boost.
    set_voronoi(layer, {{1}, {0, 2}, {1, 3}, {2}});
    // Indexed by item, so items 0..7 here line up with the member lists given to add_category
    // above.
    layer.item_positions = {unit(-1, 0, 0), unit(0, 1, 0), unit(1, 0, 0), unit(0, 1, 0),
                            unit(0, 1, 0),  unit(0, 1, 0), unit(-1, 0, 0), unit(0, -1, 0)};
    // B has an inner sphere that places its members opposite each other, 5 on +x.
    layer.inner_spheres.emplace(1, inner_sphere(InnerProjection(identity_pca()), {4, 5},
                                                {unit(-1, 0, 0), unit(1, 0, 0)}, 0.9, 0.4));
    // Domain group 0 has an inner sphere over items 7, 6, 4 (group order) at +y, +x, +y.
    layer.group_inner_spheres.emplace(0, inner_sphere(InnerProjection(identity_pca()), {7, 6, 4},
                                                      {unit(0, 1, 0), unit(1, 0, 0), unit(0, 1, 0)}, 0.8, 0.5));
    return layer;
}

// Gives each generated category a distinct name, so looking it up by name maps back to index i.
std::string cat_name(std::size_t i) {
    std::string name = "c";
    name += std::to_string(i);
    return name;
}

// Keeps only the item order of the hits, so checks can compare rankings as plain index vectors.
std::vector<std::size_t> indices_of(const std::vector<DrillDownHit>& hits) {
    std::vector<std::size_t> out;
    for (const DrillDownHit& h : hits) out.push_back(h.item_index);
    return out;
}

// Keeps only the names, in the order the query returned them.
std::vector<std::string> names_of(const std::vector<CategorySummary>& summaries) {
    std::vector<std::string> out;
    for (const CategorySummary& s : summaries) out.push_back(s.name);
    return out;
}

// Cheapest simple path cost from s to t by enumerating every simple path (weights
// summed in path order, as the search does); nullopt when t is unreachable.
void enumerate(const std::vector<std::vector<double>>& w, std::size_t at, std::size_t t, double cost,
               std::vector<bool>& seen, std::optional<double>& best) {
    if (at == t) {
        // Reaching t ends this branch, so a path is never extended through the target.
        if (!best || cost < *best) best = cost;
        return;
    }
    for (std::size_t next = 0; next < w.size(); ++next) {
        // Skips visited nodes (which keeps paths simple), missing edges and self-edges.
        if (seen[next] || std::isnan(w[at][next]) || next == at) continue;
        seen[next] = true;
        enumerate(w, next, t, cost + w[at][next], seen, best);
        // Unmarking after the recursive call lets other branches pass through this node on a
        // different route.
        seen[next] = false;
    }
}

// Marks s as seen so no path returns to its start. For s == t the search records cost 0 straight
// away.
std::optional<double> brute_force_cost(const std::vector<std::vector<double>>& w, std::size_t s, std::size_t t) {
    std::vector<bool> seen(w.size(), false);
    seen[s] = true;
    std::optional<double> best;
    enumerate(w, s, t, 0.0, seen, best);
    return best;
}

}  // namespace

TEST_CASE("category path follows the cheapest route with bridges and hop confidences") {
    const CategoryLayer layer = four_categories();
    // The fixture's comment works out the expected route and costs; every cumulative value there
    // is exact in binary, so the checks can use ==.
    const std::optional<CategoryPath> path = category_path(layer, "A", "D");
    REQUIRE(path);
    REQUIRE(path->steps.size() == 4);
    const std::vector<std::string> names{"A", "B", "C", "D"};
    const std::vector<double> cumulative{0.0, 1.0, 2.0, 2.5};
    for (std::size_t i = 0; i < 4; ++i) {
        CHECK(path->steps[i].category_index == i);
        CHECK(path->steps[i].category_name == names[i]);
        CHECK(path->steps[i].cumulative_distance == cumulative[i]);
    }
    CHECK(path->total_distance == 2.5);

    // A→B: the three strongest of four bridges; 0.9 · 1 · 1.2 = 1.08 is capped at 1.
    const std::vector<BridgeItem> ab = path->steps[0].bridges_to_next;
    // Four bridges exist, but a step carries only the three strongest, in descending strength.
    REQUIRE(ab.size() == 3);
    CHECK(ab[0] == bridge(0, 0, 1, 0.9));
    CHECK(ab[1] == bridge(1, 0, 1, 0.8));
    CHECK(ab[2] == bridge(2, 0, 1, 0.7));
    // Hop confidence is capped at 1 even though the raw product, 1.08, exceeds it.
    CHECK(path->steps[0].hop_confidence == 1.0);
    // B→C has no bridges: confidence 0, which enters the product as the 0.01 floor.
    CHECK(path->steps[1].bridges_to_next.empty());
    CHECK(path->steps[1].hop_confidence == 0.0);
    // C→D: 0.5 · √(0.64 · 1) · 1.2 = 0.48.
    CHECK(path->steps[2].bridges_to_next == std::vector<BridgeItem>{bridge(6, 2, 3, 0.5)});
    CHECK(path->steps[2].hop_confidence == doctest::Approx(0.48).epsilon(1e-14));
    // The last step never has bridges or a hop confidence.
    CHECK(path->steps[3].bridges_to_next.empty());
    CHECK(path->steps[3].hop_confidence == 0.0);
    // Path confidence multiplies the hop confidences with each one floored at 0.01, which here
    // gives 1 × 0.01 × 0.48.
    CHECK(path->path_confidence == doctest::Approx(1.0 * 0.01 * 0.48).epsilon(1e-14));

    // The reverse route reads the bridges of the reverse pairs: D→C and C→B have none,
    // B→A has 0.4 (0.4 · 1 · 1.2 = 0.48).
    const std::optional<CategoryPath> back = category_path(layer, "D", "A");
    REQUIRE(back);
    REQUIRE(back->steps.size() == 4);
    CHECK(back->steps[0].category_name == "D");
    CHECK(back->steps[3].category_name == "A");
    CHECK(back->total_distance == 2.5);
    CHECK(back->steps[0].hop_confidence == 0.0);
    CHECK(back->steps[1].hop_confidence == 0.0);
    CHECK(back->steps[2].bridges_to_next == std::vector<BridgeItem>{bridge(4, 1, 0, 0.4)});
    CHECK(back->steps[2].hop_confidence == doctest::Approx(0.48).epsilon(1e-14));
    // Two bridgeless hops contribute 0.01 each, and the last hop contributes 0.48.
    CHECK(back->path_confidence == doctest::Approx(0.01 * 0.01 * 0.48).epsilon(1e-14));
}

TEST_CASE("category path: same category, unknown names and unreachable targets") {
    CategoryLayer layer = four_categories();

    // A path from a category to itself is a single step. Its confidence is 1, the empty product.
    const std::optional<CategoryPath> self = category_path(layer, "C", "C");
    REQUIRE(self);
    REQUIRE(self->steps.size() == 1);
    CHECK(self->steps[0].category_index == 2);
    CHECK(self->steps[0].category_name == "C");
    CHECK(self->steps[0].cumulative_distance == 0.0);
    CHECK(self->steps[0].bridges_to_next.empty());
    CHECK(self->steps[0].hop_confidence == 0.0);
    CHECK(self->total_distance == 0.0);
    CHECK(self->path_confidence == 1.0);

    // Name lookup is exact: case differs for "a", and the empty string names no category.
    for (const auto& [s, t] : std::vector<std::pair<std::string, std::string>>{
             {"A", "nope"}, {"nope", "A"}, {"nope", "nope"}, {"", "A"}, {"a", "A"}}) {
        CAPTURE(s);
        CAPTURE(t);
        CHECK_FALSE(category_path(layer, s, t));
    }
    // An empty layer has no names at all, so even a path from a name to itself is absent.
    CHECK_FALSE(category_path(CategoryLayer{}, "A", "A"));

    // A negative cycle is never built (weights are scaled angles), but a layer that has
    // one still gets an answer instead of an endless search.
    {
        // P and Q are joined both ways with weight −1, forming a negative cycle. The expected
        // answer is the direct edge, cost −1.
        CategoryLayer negative;
        add_category(negative, "P", {0}, unit(1, 0, 0));
        add_category(negative, "Q", {1}, unit(0, 1, 0));
        add_category(negative, "R", {2}, unit(0, 0, 1));
        // R has no edges in or out, so it cannot be reached from P.
        set_graph(negative, {{0, -1, kNoEdge}, {-1, 0, kNoEdge}, {kNoEdge, kNoEdge, 0}}, {});
        const std::optional<CategoryPath> pq = category_path(negative, "P", "Q");
        REQUIRE(pq);
        CHECK(pq->steps.size() == 2);
        CHECK(pq->total_distance == -1.0);
        CHECK_FALSE(category_path(negative, "P", "R"));
    }

    // No edge leads into D: no path toward it, while paths out of it still exist.
    for (auto& edges : layer.graph.adjacency)
        std::erase_if(edges, [](const CategoryEdge& e) { return e.target == 3; });
    CHECK_FALSE(category_path(layer, "A", "D"));
    CHECK(category_path(layer, "D", "A"));
}

TEST_CASE("hop confidence of a two-category path") {
    struct Case {
        double strength;  // max bridge strength of the edge X→Y (0: no bridges)
        double exclusivity_x;
        bool neighbors;
        double hop;
    };
    // territorial factor = max(0.05, √(exclusivity_x · 1)); boost 1.2 for neighbours.
    const std::vector<Case> cases{
        {0.6, 0.25, false, 0.3},   {0.6, 0.25, true, 0.36},  {0.6, 0.0, false, 0.03},
        {0.6, 0.0, true, 0.036},   {0.0, 1.0, true, 0.0},    {0.95, 1.0, true, 1.0},
        {0.95, 1.0, false, 0.95},  {0.5, 1.0, true, 0.6},
    };
    for (const Case& c : cases) {
        CAPTURE(c.strength);
        CAPTURE(c.exclusivity_x);
        CAPTURE(c.neighbors);
        CategoryLayer layer;
        add_category(layer, "X", {0}, unit(1, 0, 0));
        add_category(layer, "Y", {1}, unit(0, 0, 1));
        std::map<std::pair<std::size_t, std::size_t>, std::vector<BridgeItem>> bridges;
        // A strength of 0 leaves the pair out of the map altogether, because set_graph reads
        // front() of every list it finds.
        if (c.strength > 0.0) bridges[{0, 1}] = {bridge(0, 0, 1, c.strength)};
        // Weight 0.75 is exact in binary, so the cumulative and total distances can be checked
        // with ==.
        set_graph(layer, {{0, 0.75}, {0.75, 0}}, bridges);
        layer.spatial_quality.exclusivity = {c.exclusivity_x, 1.0};
        // The two categories are either mutual Voronoi neighbours or have no neighbours at all,
        // which switches the boost on or off.
        set_voronoi(layer, c.neighbors ? std::vector<std::vector<std::size_t>>{{1}, {0}}
                                       : std::vector<std::vector<std::size_t>>{{}, {}});
        const std::optional<CategoryPath> path = category_path(layer, "X", "Y");
        REQUIRE(path);
        REQUIRE(path->steps.size() == 2);
        CHECK(path->steps[0].hop_confidence == doctest::Approx(c.hop).epsilon(1e-14));
        CHECK(path->steps[0].hop_confidence <= 1.0);
        CHECK(path->steps[1].hop_confidence == 0.0);
        CHECK(path->steps[1].cumulative_distance == 0.75);
        CHECK(path->total_distance == 0.75);
        // With one hop, the path confidence is just that hop floored at 0.01; the no-bridge case
        // therefore gives 0.01.
        CHECK(path->path_confidence == doctest::Approx(std::max(0.01, c.hop)).epsilon(1e-14));
    }
}

TEST_CASE("category path cost matches brute force over every simple path") {
    // A fixed seed makes every trial reproducible.
    SplitMix64 rng(0x5EEDC0DE);
    for (int trial = 0; trial < 40; ++trial) {
        const std::size_t n = 2 + static_cast<std::size_t>(rng.next_u64() % 6);  // 2..7 categories
        CategoryLayer layer;
        // All centroids coincide and no bridges are given, so only the edge weights distinguish
        // routes.
        for (std::size_t i = 0; i < n; ++i) add_category(layer, cat_name(i), {i}, unit(1, 0, 0));
        // Directed, asymmetric weights; some edges missing, some of weight 0, few
        // distinct values so that equal-cost routes occur.
        std::vector<std::vector<double>> w(n, std::vector<double>(n, 0.0));
        for (std::size_t s = 0; s < n; ++s)
            for (std::size_t t = 0; t < n; ++t) {
                if (s == t) continue;
                const double u = rng.next_f64();
                // About 30% of directed edges are missing. Even trials draw weights from {0, 0.25,
                // 0.5, 0.75}, giving many ties and zero-cost edges; odd trials draw from [0, 2).
                w[s][t] = u < 0.3 ? kNoEdge : (trial % 2 == 0 ? static_cast<double>(rng.next_u64() % 4) * 0.25
                                                              : rng.next_f64() * 2.0);
            }
        set_graph(layer, w, {});
        // One empty cell per category, so every category has a cell but none are neighbours.
        set_voronoi(layer, std::vector<std::vector<std::size_t>>(n));
        for (std::size_t s = 0; s < n; ++s) {
            for (std::size_t t = 0; t < n; ++t) {
                CAPTURE(trial);
                CAPTURE(s);
                CAPTURE(t);
                const std::optional<CategoryPath> path =
                    category_path(layer, cat_name(s), cat_name(t));
                // A path from a category to itself is expected to exist with cost 0 whether or not
                // any edges exist.
                const std::optional<double> best = s == t ? std::optional<double>(0.0) : brute_force_cost(w, s, t);
                REQUIRE(path.has_value() == best.has_value());
                if (!path) continue;
                CHECK(path->total_distance == doctest::Approx(*best).epsilon(1e-12));
                // The route is real: consecutive edges exist and the cumulative costs are
                // their running sums.
                REQUIRE(path->steps.front().category_index == s);
                REQUIRE(path->steps.back().category_index == t);
                double running = 0.0;
                for (std::size_t i = 0; i + 1 < path->steps.size(); ++i) {
                    const std::size_t a = path->steps[i].category_index;
                    const std::size_t b = path->steps[i + 1].category_index;
                    REQUIRE_FALSE(std::isnan(w[a][b]));
                    // Exact equality holds because both sides add the same weights in the same
                    // order.
                    CHECK(path->steps[i].cumulative_distance == running);
                    running += w[a][b];
                    // No bridges anywhere: every hop contributes the floor.
                    CHECK(path->steps[i].hop_confidence == 0.0);
                }
                CHECK(path->steps.back().cumulative_distance == running);
                CHECK(path->total_distance == running);
                // Every hop has confidence 0, floored at 0.01, so a path of h hops scores 0.01^h.
                CHECK(path->path_confidence ==
                      doctest::Approx(std::pow(0.01, static_cast<double>(path->steps.size() - 1))));
            }
        }
    }
}

TEST_CASE("category neighbors are the first k edges' targets") {
    const CategoryLayer layer = four_categories();
    struct Case {
        std::string name;
        std::size_t k;
        std::vector<std::string> expected;
    };
    // A's row sorts to B 1, C 3, D 5. A k larger than the edge count returns all edges, k 0
    // returns nothing, and an unknown name gives an empty result.
    const std::vector<Case> cases{
        {"A", 2, {"B", "C"}},       {"A", 3, {"B", "C", "D"}},  {"A", 10, {"B", "C", "D"}},
        {"A", 0, {}},               {"C", 1, {"D"}},            {"C", 3, {"D", "B", "A"}},
        {"B", 3, {"A", "C", "D"}},  {"nope", 3, {}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        CAPTURE(c.k);
        CHECK(names_of(category_neighbors(layer, c.name, c.k)) == c.expected);
    }
    // The neighbours are copies of the summaries themselves.
    const std::vector<CategorySummary> near = category_neighbors(layer, "D", 1);
    REQUIRE(near.size() == 1);
    CHECK(near[0].name == "C");
    CHECK(near[0].member_indices == layer.summaries[2].member_indices);
    CHECK(near[0].centroid.theta == layer.summaries[2].centroid.theta);
    CHECK(category_neighbors(CategoryLayer{}, "A", 5).empty());
}

TEST_CASE("drill down through the global projection") {
    const CategoryLayer layer = four_categories();
    const PcaProjection global = identity_pca();
    const std::vector<double> query{2.0, 0.0, 0.0};  // toward +x
    // A's members 0..3 sit at −x, +y, +x, +y: distances π, π/2, 0, π/2; the two at +y
    // keep member order.
    struct Case {
        std::size_t k;
        std::vector<std::size_t> expected;
    };
    // k 0 yields nothing, and k 50 is cut to A's four members.
    for (const Case& c : std::vector<Case>{{0, {}}, {1, {2}}, {2, {2, 1}}, {4, {2, 1, 3, 0}}, {50, {2, 1, 3, 0}}}) {
        CAPTURE(c.k);
        const std::vector<DrillDownHit> hits = drill_down_with_projection(layer, "A", query, global, c.k);
        CHECK(indices_of(hits) == c.expected);
        // A has no entry in inner_spheres, so ranking falls back to the global projection and
        // stored item positions.
        for (const DrillDownHit& h : hits) CHECK_FALSE(h.used_inner_sphere);
    }
    const std::vector<DrillDownHit> all = drill_down_with_projection(layer, "A", query, global, 4);
    REQUIRE(all.size() == 4);
    CHECK(all[0].distance == doctest::Approx(0.0));
    CHECK(all[1].distance == doctest::Approx(kPi / 2));
    CHECK(all[2].distance == doctest::Approx(kPi / 2));
    CHECK(all[3].distance == doctest::Approx(kPi));

    CHECK(drill_down_with_projection(layer, "nope", query, global, 5).empty());
    CHECK(drill_down_with_projection(CategoryLayer{}, "A", query, global, 5).empty());

    // A member whose stored position is NaN is ranked after every number.
    CategoryLayer odd = four_categories();
    odd.item_positions[1] = {1.0, std::nan(""), std::nan("")};
    // With item 1's position NaN, the remaining order is 2 (0), 3 (π/2) and 0 (π), and item 1
    // comes last.
    CHECK(indices_of(drill_down_with_projection(odd, "A", query, global, 4)) == std::vector<std::size_t>{2, 3, 0, 1});
}

TEST_CASE("drill down through category and group inner spheres") {
    const CategoryLayer layer = four_categories();
    const PcaProjection global = identity_pca();
    const std::vector<double> query{1.0, 0.0, 0.0};

    // B's members both sit at +y globally, but its inner sphere puts 5 on +x and 4 on −x.
    const std::vector<DrillDownHit> b = drill_down_with_projection(layer, "B", query, global, 5);
    REQUIRE(b.size() == 2);
    CHECK(b[0].item_index == 5);
    CHECK(b[0].distance == doctest::Approx(0.0));
    CHECK(b[1].item_index == 4);
    CHECK(b[1].distance == doctest::Approx(kPi));
    CHECK(b[0].used_inner_sphere);
    CHECK(b[1].used_inner_sphere);
    CHECK(drill_down_with_projection(layer, "B", query, global, 0).empty());

    // Group 0: items 7 (+y), 6 (+x), 4 (+y); 7 and 4 tie at π/2 and keep group order.
    const std::vector<DrillDownHit> g = drill_down_group(layer, 0, query, 10);
    CHECK(indices_of(g) == std::vector<std::size_t>{6, 7, 4});
    for (const DrillDownHit& h : g) CHECK(h.used_inner_sphere);
    CHECK(g[1].distance == doctest::Approx(kPi / 2));
    CHECK(indices_of(drill_down_group(layer, 0, query, 2)) == std::vector<std::size_t>{6, 7});
    CHECK(drill_down_group(layer, 0, query, 0).empty());
    // No inner sphere for group 1, and no group 99.
    CHECK(drill_down_group(layer, 1, query, 5).empty());
    CHECK(drill_down_group(layer, 99, query, 5).empty());
}

TEST_CASE("inner sphere stats report every category inner sphere by category index") {
    CategoryLayer layer = four_categories();
    SplitMix64 rng(7);
    std::vector<Embedding> corpus;
    // Six random 3-d Gaussian embeddings serve only to fit a kernel PCA, so that a second
    // projection type appears in the reports.
    for (int i = 0; i < 6; ++i) corpus.emplace_back(gaussian_vector(3, rng));
    auto kernel = KernelPcaProjection::fit(corpus, RadialStrategy::fixed(1.0));
    REQUIRE(kernel);
    // Inserted after B's (index 1) but for index 0: the reports still go by index.
    layer.inner_spheres.emplace(0, inner_sphere(InnerProjection(std::move(kernel).value()), {0, 1, 2, 3},
                                                std::vector<SphericalPoint>(4, unit(1, 0, 0)), 0.75, 0.5));
    const std::vector<InnerSphereReport> reports = inner_sphere_stats(layer);
    REQUIRE(reports.size() == 2);
    // The fields are name, index, member count, projection type, inner EVR, global-subset EVR and
    // their difference; 0.75 − 0.5 = 0.25 is exact.
    CHECK(reports[0] == InnerSphereReport{"A", 0, 4, "KernelPca", 0.75, 0.5, 0.25});
    CHECK(reports[1].category_name == "B");
    CHECK(reports[1].category_index == 1);
    CHECK(reports[1].member_count == 2);
    CHECK(reports[1].projection_type == "LinearPca");
    CHECK(reports[1].inner_evr == 0.9);
    CHECK(reports[1].global_subset_evr == 0.4);
    // Compared with the same subtraction inner_sphere used to fill the field, so the check does
    // not depend on rounding.
    CHECK(reports[1].evr_improvement == 0.9 - 0.4);
    CHECK(inner_sphere_stats(CategoryLayer{}).empty());
}

TEST_CASE("category queries are deterministic") {
    const CategoryLayer layer = four_categories();
    const PcaProjection global = identity_pca();
    const std::vector<double> query{0.3, -0.7, 0.2};
    // Repeated calls on the same layer and query must give equal results, including the order of
    // ties.
    CHECK(category_path(layer, "A", "D") == category_path(layer, "A", "D"));
    CHECK(category_path(layer, "D", "B") == category_path(layer, "D", "B"));
    CHECK(drill_down_with_projection(layer, "A", query, global, 3) ==
          drill_down_with_projection(layer, "A", query, global, 3));
    CHECK(drill_down_group(layer, 0, query, 3) == drill_down_group(layer, 0, query, 3));
}

TEST_CASE("category queries over a built layer agree with brute force") {
    // Five categories of 12 items around random centres in 10 dimensions.
    const std::size_t n_cat = 5, per = 12;
    // Returns the category assignments and the 10-dimensional embeddings together, from a fixed
    // seed.
    const auto [categories, embeddings] = clustered_categories(n_cat, per, 10, 0.4, 0xC0FFEE);
    PipelineConfig config;
    config.spatial = {2000, 2000, 2000};
    config.inner_sphere.min_size = 10;
    config.inner_sphere.min_evr_improvement = -1.0;  // every category gets an inner sphere
    config.routing.num_domain_groups = 2;
    // The global projection is fitted with magnitude radii, so stored positions come from the same
    // projection used to query them.
    const PcaProjection global = PcaProjection::fit(embeddings, RadialStrategy::magnitude()).value();
    std::vector<SphericalPoint> positions;
    for (const Embedding& e : embeddings) positions.push_back(global.project(e.span()));
    const CategoryLayer layer = CategoryLayer::build_with_config(categories, embeddings, positions, global,
                                                                 global.explained_variance_ratio(), config);
    REQUIRE(layer.summaries.size() == n_cat);

    // Rebuilds a weight table from the built adjacency for brute_force_cost; pairs with no edge
    // stay NaN.
    std::vector<std::vector<double>> w(n_cat, std::vector<double>(n_cat, kNoEdge));
    for (std::size_t s = 0; s < n_cat; ++s)
        for (const CategoryEdge& e : layer.graph.adjacency[s]) w[s][e.target] = e.weight;
    for (std::size_t s = 0; s < n_cat; ++s) {
        const std::string& source = layer.summaries[s].name;
        // Neighbours: every other category, in the edge order.
        const std::vector<CategorySummary> near = category_neighbors(layer, source, 99);
        REQUIRE(near.size() == n_cat - 1);
        for (std::size_t i = 0; i < near.size(); ++i)
            CHECK(near[i].name == layer.summaries[layer.graph.adjacency[s][i].target].name);
        for (std::size_t t = 0; t < n_cat; ++t) {
            const std::optional<CategoryPath> path = category_path(layer, source, layer.summaries[t].name);
            // Every ordered pair must have a path, since the REQUIRE above shows each category has
            // an edge to every other one.
            REQUIRE(path);
            CHECK(path->total_distance ==
                  doctest::Approx(s == t ? 0.0 : *brute_force_cost(w, s, t)).epsilon(1e-12));
            double product = 1.0;
            for (std::size_t i = 0; i + 1 < path->steps.size(); ++i) {
                CHECK(path->steps[i].hop_confidence >= 0.0);
                CHECK(path->steps[i].hop_confidence <= 1.0);
                CHECK(path->steps[i].bridges_to_next.size() <= 3);
                product *= std::max(0.01, path->steps[i].hop_confidence);
            }
            // Skipped for s == t, whose single-step path has no hops to multiply.
            if (s != t) CHECK(path->path_confidence == doctest::Approx(product));
        }
    }

    // Drill-down ranks match a full sort of the members' distances, through the inner
    // sphere and, once it is removed, through the global projection.
    CategoryLayer plain = layer;
    plain.inner_spheres.clear();
    for (std::size_t c = 0; c < n_cat; ++c) {
        CAPTURE(c);
        const std::string& name = layer.summaries[c].name;
        // The query is the fourth member's own embedding. Its stored position is the projection of
        // that same embedding, so the best hit is at distance exactly 0.
        const std::size_t item = layer.summaries[c].member_indices[3];
        const std::span<const double> query = embeddings[item].span();

        const std::vector<DrillDownHit> global_hits = drill_down_with_projection(plain, name, query, global, per);
        REQUIRE(global_hits.size() == per);
        CHECK(global_hits[0].distance == 0.0);  // the query's own position is stored
        std::vector<double> expected;
        for (std::size_t m : layer.summaries[c].member_indices)
            expected.push_back(angular_distance(global.project(query), positions[m]));
        std::sort(expected.begin(), expected.end());
        for (std::size_t i = 0; i < per; ++i) {
            // Exact equality holds because both sides come from angular_distance on identical
            // values, sorted the same way.
            CHECK(global_hits[i].distance == expected[i]);
            CHECK(angular_distance(global.project(query), positions[global_hits[i].item_index]) ==
                  global_hits[i].distance);
        }

        REQUIRE(layer.inner_spheres.count(c) == 1);
        const InnerSphere& sphere = layer.inner_spheres.at(c);
        // A k of 5 keeps only the five nearest of the category's twelve members.
        const std::vector<DrillDownHit> inner_hits = drill_down_with_projection(layer, name, query, global, 5);
        REQUIRE(inner_hits.size() == 5);
        std::vector<double> inner_expected;
        for (const SphericalPoint& p : sphere.projected_members)
            inner_expected.push_back(angular_distance(sphere.projection.project(query), p));
        std::sort(inner_expected.begin(), inner_expected.end());
        for (std::size_t i = 0; i < 5; ++i) {
            CHECK(inner_hits[i].used_inner_sphere);
            CHECK(inner_hits[i].distance == inner_expected[i]);
            // Each inner hit must be a member of the sphere, listed in it exactly once.
            CHECK(std::count(sphere.member_indices.begin(), sphere.member_indices.end(), inner_hits[i].item_index) ==
                  1);
        }
    }

    const std::vector<InnerSphereReport> reports = inner_sphere_stats(layer);
    REQUIRE(reports.size() == n_cat);
    for (std::size_t c = 0; c < n_cat; ++c) {
        CHECK(reports[c].category_index == c);
        CHECK(reports[c].category_name == layer.summaries[c].name);
        CHECK(reports[c].member_count == per);
    }
    // A group without an inner sphere yields no hits. Otherwise, with a k far above the group
    // size, every member comes back in non-decreasing distance.
    for (std::size_t g = 0; g < layer.domain_groups.size(); ++g) {
        const auto it = layer.group_inner_spheres.find(g);
        const std::vector<DrillDownHit> hits = drill_down_group(layer, g, embeddings[0].span(), 1000);
        if (it == layer.group_inner_spheres.end()) {
            CHECK(hits.empty());
            continue;
        }
        CHECK(hits.size() == it->second.member_indices.size());
        for (std::size_t i = 1; i < hits.size(); ++i) CHECK(hits[i - 1].distance <= hits[i].distance);
    }
}
