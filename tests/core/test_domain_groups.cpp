/*
 * Tests domain-group detection on hand-built category layers. It covers: similarity from Voronoi
 * neighbourhood and cap overlap; average-linkage merging with its tie and order rules; clamping of
 * the requested group count, with a logged warning; and build_group's derived fields and contract
 * checks. It also checks average_linkage_clusters against a plain reference that re-sums every
 * pair each round, over random and heavily tied similarity matrices. hand_layer fills only what
 * detection reads, make_neighbors links Voronoi cells both ways, and a log sink records events
 * into a global vector that the clamping test clears before each call.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "doctest.h"
#include "geometry/constants.h"
#include "geometry/distance.h"
#include "pipeline/category_layer.h"
#include "pipeline/domain_groups.h"
#include "support/contract.h"
#include "support/log.h"
#include "test_rng.h"

using namespace korvalen;

namespace {

// A layer holding only what the group detection reads: summaries (name, centroid,
// member count) and the spatial-quality record (Voronoi neighbours, cap areas,
// overlaps), all set by hand.
CategoryLayer hand_layer(const std::vector<SphericalPoint>& centroids) {
    // Names run "c0", "c1", and so on. Member counts are 10·(i + 1), so group totals such as 20 +
    // 10 = 30 show which members were summed. Caps start at area 0 and no cells are neighbours, so
    // every similarity is 0 until a test sets these.
    CategoryLayer layer;
    const std::size_t n = centroids.size();
    for (std::size_t i = 0; i < n; ++i) {
        CategorySummary s;
        s.name = std::string(1, 'c');
        s.name += std::to_string(i);
        s.centroid = centroids[i];
        s.member_count = 10 * (i + 1);
        layer.name_index.emplace(s.name, i);
        layer.summaries.push_back(s);
    }
    layer.spatial_quality.cap_areas.assign(n, 0.0);
    layer.spatial_quality.exclusivity.assign(n, 1.0);
    layer.spatial_quality.voronoi_cells.resize(n);
    for (std::size_t i = 0; i < n; ++i) layer.spatial_quality.voronoi_cells[i].index = i;
    return layer;
}

// Both neighbour lists are re-sorted after each link, keeping them in ascending order.
void make_neighbors(CategoryLayer& layer, std::size_t a, std::size_t b) {
    auto& cells = layer.spatial_quality.voronoi_cells;
    cells[a].neighbors.push_back(b);
    cells[b].neighbors.push_back(a);
    std::sort(cells[a].neighbors.begin(), cells[a].neighbors.end());
    std::sort(cells[b].neighbors.begin(), cells[b].neighbors.end());
}

SphericalPoint dir(double theta, double phi) { return {1.0, theta, phi}; }

struct Recorded {
    std::string target, message;
    std::vector<std::pair<std::string, std::uint64_t>> fields;
    log::Level level;
};
std::vector<Recorded> g_group_events;
// Every field is read as std::uint64_t through std::get, which throws if a field holds another
// alternative.
void record_group_event(const log::Event& e) {
    Recorded r{std::string(e.target), std::string(e.message), {}, e.level};
    for (const log::Field& f : e.fields) r.fields.emplace_back(f.name, std::get<std::uint64_t>(f.value));
    g_group_events.push_back(std::move(r));
}

std::vector<std::vector<std::size_t>> members_of(const std::vector<DomainGroup>& groups) {
    std::vector<std::vector<std::size_t>> out;
    for (const DomainGroup& g : groups) out.push_back(g.member_categories);
    return out;
}

}  // namespace

TEST_CASE("domain groups: similarity from Voronoi neighbourhood and cap overlap") {
    CategoryLayer layer = hand_layer({dir(0, 1), dir(0.5, 1), dir(1, 1), dir(1.5, 1)});
    auto& q = layer.spatial_quality;
    q.cap_areas = {1.0, 0.4, 0.0, 2.0};
    make_neighbors(layer, 0, 1);
    // The expected matrix fits half the weight for being Voronoi neighbours plus half the overlap
    // ratio. That gives s01 = 0.5 + 0.5·0.25 = 0.625, s03 = 0 + 0.5·1 = 0.5, and s12 = 0 because 1
    // and 2 are not neighbours and their overlap is ignored.
    q.overlaps[{0, 1}] = 0.1;  // 0.1 / min(1.0, 0.4) = 0.25
    q.overlaps[{0, 3}] = 3.0;  // saturates at 1
    q.overlaps[{1, 2}] = 0.3;  // smaller cap has area 0: overlap ignored
    // The result is a flat row-major n×n matrix, read here as sim[i·4 + j], symmetric and with a
    // zero diagonal.
    const std::vector<double> sim = domain_similarity(layer);
    const std::vector<double> expected = {
        0.0,   0.625, 0.0, 0.5,  //
        0.625, 0.0,   0.0, 0.0,  //
        0.0,   0.0,   0.0, 0.0,  //
        0.5,   0.0,   0.0, 0.0,
    };
    REQUIRE(sim.size() == 16);
    for (std::size_t i = 0; i < 16; ++i) CHECK(sim[i] == doctest::Approx(expected[i]));
}

TEST_CASE("domain groups: average-linkage agglomeration, merge order and the first maximal pair") {
    SUBCASE("average linkage") {
        // s01 = 1, s12 = 0.5, s23 = 0.5 (neighbours only). First merge {0,1}; then
        // link({0,1},{2}) = (0 + 0.5)/2 = 0.25 < link({2},{3}) = 0.5.
        CategoryLayer layer = hand_layer({dir(0, 1), dir(0.2, 1), dir(0.4, 1), dir(0.6, 1)});
        auto& q = layer.spatial_quality;
        q.cap_areas = {0.5, 0.5, 0.0, 0.0};
        make_neighbors(layer, 0, 1);
        // The overlap 0.5 divided by min(0.5, 0.5) is 1, so s01 = 0.5 + 0.5 = 1. Pairs 1–2 and 2–3
        // are neighbours only, so each is 0.5.
        q.overlaps[{0, 1}] = 0.5;
        make_neighbors(layer, 1, 2);
        make_neighbors(layer, 2, 3);
        CHECK(members_of(detect_domain_groups(layer, 2)) == std::vector<std::vector<std::size_t>>{{0, 1}, {2, 3}});
        CHECK(members_of(detect_domain_groups(layer, 3)) ==
              std::vector<std::vector<std::size_t>>{{0, 1}, {2}, {3}});
    }
    SUBCASE("later clusters append to earlier ones in their own order") {
        // s03 = 1 first: {0,3},{1},{2}; then s12 = 0.5 beats link({0,3},{x}) = 0:
        // {0,3},{1,2}; then a single group keeps cluster order: 0, 3, 1, 2.
        CategoryLayer layer = hand_layer({dir(0, 1), dir(1, 1), dir(2, 1), dir(3, 1)});
        auto& q = layer.spatial_quality;
        q.cap_areas = {0.5, 0.0, 0.0, 0.5};
        make_neighbors(layer, 0, 3);
        q.overlaps[{0, 3}] = 0.5;
        make_neighbors(layer, 1, 2);
        CHECK(members_of(detect_domain_groups(layer, 2)) == std::vector<std::vector<std::size_t>>{{0, 3}, {1, 2}});
        CHECK(members_of(detect_domain_groups(layer, 1)) == std::vector<std::vector<std::size_t>>{{0, 3, 1, 2}});
    }
    // With every similarity zero, each linkage ties. The scan order picks (0,1) first and then
    // ({0,1},{2}).
    SUBCASE("all similarities zero: the first pair in list order merges each time") {
        CategoryLayer layer = hand_layer({dir(0, 1), dir(1, 1), dir(2, 1), dir(3, 1)});
        CHECK(members_of(detect_domain_groups(layer, 3)) ==
              std::vector<std::vector<std::size_t>>{{0, 1}, {2}, {3}});
        CHECK(members_of(detect_domain_groups(layer, 2)) == std::vector<std::vector<std::size_t>>{{0, 1, 2}, {3}});
    }
}

TEST_CASE("domain groups: requested count clamped to the categories, with a warning event only above it") {
    CategoryLayer layer = hand_layer({dir(0, 1), dir(1, 1), dir(2, 1)});
    struct Case {
        std::uint64_t requested;
        std::size_t groups;
        bool warned;
    };
    // Each case lists the requested count, the expected number of groups and whether a warning is
    // expected. A request of 0 gives one group with no warning, while 4 and 50 exceed the 3
    // categories and are clamped with exactly one warning.
    for (const Case c : {Case{0, 1, false}, Case{1, 1, false}, Case{3, 3, false}, Case{4, 3, true}, Case{50, 3, true}}) {
        CAPTURE(c.requested);
        g_group_events.clear();
        // set_sink returns the previous sink, which is restored right after the call so later
        // logging is not captured.
        auto previous = log::set_sink(&record_group_event);
        const auto groups = detect_domain_groups(layer, c.requested);
        log::set_sink(previous);
        CHECK(groups.size() == c.groups);
        REQUIRE(g_group_events.size() == (c.warned ? 1u : 0u));
        if (!c.warned) continue;
        const Recorded& e = g_group_events[0];
        CHECK(e.level == log::Level::Warning);
        CHECK(e.target == kDomainGroupsLogTarget);
        CHECK(e.message == "num_domain_groups clamped to 3 (corpus has only 3 distinct categories)");
        CHECK(e.fields == std::vector<std::pair<std::string, std::uint64_t>>{
                              {"requested", c.requested}, {"effective", 3}, {"n_categories", 3}});
    }
    // r >= n: every category its own group, in category order.
    CHECK(members_of(detect_domain_groups(layer, 3)) == std::vector<std::vector<std::size_t>>{{0}, {1}, {2}});
    // An empty layer yields no groups, even when five are requested.
    CHECK(detect_domain_groups(hand_layer({}), 5).empty());
}

TEST_CASE("build_group: names, totals, centroid, spread and cohesion") {
    SUBCASE("one category") {
        // The radius is 2.5, but the group centroid must match the category's direction to within
        // 1e-12, with spread 0 and cohesion 1.
        CategoryLayer layer = hand_layer({SphericalPoint{2.5, 1.0, 0.7}});
        const auto groups = detect_domain_groups(layer, 5);
        REQUIRE(groups.size() == 1);
        CHECK(groups[0].member_categories == std::vector<std::size_t>{0});
        CHECK(groups[0].category_names == std::vector<std::string>{"c0"});
        CHECK(groups[0].total_items == 10);
        CHECK(groups[0].angular_spread == 0.0);
        CHECK(groups[0].cohesion == 1.0);
        CHECK(angular_distance(groups[0].centroid, layer.summaries[0].centroid) == doctest::Approx(0.0).epsilon(1e-12));
    }
    // Both centroids lie on the equator, at θ = 0 and θ = π/3. Their bisector is θ = π/6, each is
    // π/6 from it, and cohesion is expected to be 1/(spread + 1). Names and members keep the given
    // order {1, 0}.
    SUBCASE("two categories 60 degrees apart: centroid on the bisector, spread 30 degrees") {
        CategoryLayer layer = hand_layer({dir(0, kPi / 2), dir(kPi / 3, kPi / 2), dir(2, 2)});
        const std::vector<std::size_t> members = {1, 0};
        const DomainGroup g = build_group(layer, members);
        CHECK(g.member_categories == members);
        CHECK(g.category_names == std::vector<std::string>{"c1", "c0"});
        CHECK(g.total_items == 30);
        CHECK(g.centroid.r == doctest::Approx(1.0));
        CHECK(g.centroid.theta == doctest::Approx(kPi / 6));
        CHECK(g.centroid.phi == doctest::Approx(kPi / 2));
        CHECK(g.angular_spread == doctest::Approx(kPi / 6));
        CHECK(g.cohesion == doctest::Approx(1.0 / (kPi / 6 + 1.0)));
    }
    SUBCASE("antipodal centroids cancel: the first member's direction, on the unit sphere") {
        // The radii 3.0 and 0.5 differ, yet the centroids are expected to cancel, so only
        // directions enter the sum. The fallback is member 1's direction at r = 1, and the spread
        // π/2 is the mean of its distances, 0 and π.
        CategoryLayer layer = hand_layer({SphericalPoint{3.0, 0.0, kPi / 2}, SphericalPoint{0.5, kPi, kPi / 2}});
        const std::vector<std::size_t> members = {1, 0};
        const DomainGroup g = build_group(layer, members);
        CHECK(g.centroid.r == 1.0);
        CHECK(g.centroid.theta == kPi);
        CHECK(g.centroid.phi == kPi / 2);
        CHECK(g.angular_spread == doctest::Approx(kPi / 2));
    }
    // An empty member list and an out-of-range index (1 in a one-category layer) must both throw
    // ContractViolation.
    CHECK_THROWS_AS(build_group(hand_layer({dir(0, 1)}), std::vector<std::size_t>{}), ContractViolation);
    CHECK_THROWS_AS(build_group(hand_layer({dir(0, 1)}), std::vector<std::size_t>{1}), ContractViolation);
}

namespace {

// The plain agglomeration: every round re-sums every pair of clusters member by
// member and merges the first pair of greatest mean similarity.
std::vector<std::vector<std::size_t>> plain_average_linkage(const std::vector<double>& sim, std::size_t n,
                                                            std::size_t count) {
    std::vector<std::vector<std::size_t>> clusters(n);
    for (std::size_t i = 0; i < n; ++i) clusters[i] = {i};
    // The merge stops at max(count, 1) clusters, so a count of 0 behaves like 1.
    while (clusters.size() > std::max<std::size_t>(count, 1)) {
        std::size_t best_a = 0, best_b = 1;
        double best = 0.0;
        bool found = false;
        for (std::size_t a = 0; a < clusters.size(); ++a) {
            for (std::size_t b = a + 1; b < clusters.size(); ++b) {
                double sum = 0.0;
                for (const std::size_t i : clusters[a])
                    for (const std::size_t j : clusters[b]) sum += sim[i * n + j];
                // Average linkage is the sum of cross-cluster similarities divided by the product
                // of the two cluster sizes.
                const double linkage = sum / static_cast<double>(clusters[a].size() * clusters[b].size());
                // Strict > keeps the first pair in scan order when linkages tie. The !found check
                // accepts the first pair even when its linkage is 0.
                if (!found || linkage > best) {
                    best = linkage;
                    best_a = a;
                    best_b = b;
                    found = true;
                }
            }
        }
        // b is appended to a, then b is erased. Because b > a, index a is still valid after the
        // erase.
        clusters[best_a].insert(clusters[best_a].end(), clusters[best_b].begin(), clusters[best_b].end());
        clusters.erase(clusters.begin() + static_cast<std::ptrdiff_t>(best_b));
    }
    return clusters;
}

}  // namespace

TEST_CASE("average linkage: the same clusters as re-summing every pair each round") {
    TestRng rng{0x9e3779b97f4a7c15ULL};
    // Random similarities, and coarse ones (many exact ties, as Voronoi
    // neighbourhood alone gives), with every target count.
    for (const bool coarse : {false, true}) {
        // n runs 1 to 7, then 8, 13, 18 and 23, so small sizes are covered one by one.
        for (std::size_t n = 1; n <= 24; n += (n < 8 ? 1 : 5)) {
            std::vector<double> sim(n * n, 0.0);
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t j = i + 1; j < n; ++j) {
                    const double u = rng.uniform();
                    // Coarse values are 0.25·floor(5u), which gives steps of 0, 0.25, 0.5 and up,
                    // so many pairs tie exactly.
                    const double s = coarse ? 0.25 * std::floor(u * 5.0) : u;
                    sim[i * n + j] = s;
                    sim[j * n + i] = s;
                }
            }
            for (std::size_t count = 0; count <= n + 1; ++count) {
                CAPTURE(coarse);
                CAPTURE(n);
                CAPTURE(count);
                // Exact vector equality means the two methods must agree on tie resolution and on
                // member order within each cluster.
                CHECK(average_linkage_clusters(sim, n, count) == plain_average_linkage(sim, n, count));
            }
        }
    }
}
