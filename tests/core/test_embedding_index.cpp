/*
 * Tests for the embedding index: `insert` and `get` keep each item's rich projection and source
 * norm, `search_similar` filters items by cosine to a query in storage order, and `concept_path`
 * builds a graph linking each item to its nearest others by angle and returns a shortest path
 * through it. The path tests check the graph against brute-force neighbour lists and check path
 * lengths against a Bellman-Ford reference. They also check that the graph is cached per
 * `graph_k`, cleared by `insert`, shared by copies and poisoned when a callback throws under its
 * lock. `DirectProjection` places each item exactly where its first three values point, with their
 * norm as radius, so tests control positions and shells directly.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "doctest.h"
#include "test_rng.h"
#include "geometry/constants.h"
#include "geometry/conversions.h"
#include "geometry/distance.h"
#include "items/embedding_index.h"
#include "support/contract.h"

using namespace korvalen;

namespace {

// Projects a 3-value embedding onto the direction it points at, keeping its norm
// as the radius (so the test controls each item's shell and direction).
struct DirectProjection {
    // Converts the first three values from Cartesian to spherical coordinates; any later values
    // are ignored, and at least three must be present since `e[0..2]` are read unconditionally.
    SphericalPoint project(std::span<const double> e) const {
        return cartesian_to_spherical({e[0], e[1], e[2]});
    }
    // Certainty 0.5 and intensity 0.25 are constants the first test reads back; the last field is
    // the Euclidean norm of the three values, which the index reports as `magnitude` (0.6 for `{0,
    // 0.6, 0}`).
    ProjectedPoint project_rich(std::span<const double> e) const {
        return {project(e), 0.5, 0.25, std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2])};
    }
};

using Index = EmbeddingIndex<DirectProjection>;

// Each test starts from an empty index with the same shell layout, so storage order depends only
// on the items inserted.
Index make_index() {
    return Index(DirectProjection{}, SpatialIndexBuilder{}.uniform_shells(10, 1.0).build<EmbeddingItem>());
}

// Pads to four digits, e.g. 7 → "s-0007" and 123 → "s-0123"; numbers of five or more digits are
// not truncated ("s-12345").
std::string item_id(std::size_t i) {
    std::string digits = std::to_string(i);
    return "s-" + std::string(digits.size() < 4 ? 4 - digits.size() : 0, '0') + digits;
}

// Unit-norm (radius `r`) embedding at azimuth `theta` and polar angle `phi`.
std::vector<double> at(double theta, double phi, double r = 0.8) {
    // Standard spherical-to-Cartesian conversion: `theta` 0, `phi` π/2 and the default radius give
    // (0.8, 0, 0), on the equator at zero azimuth.
    return {r * std::sin(phi) * std::cos(theta), r * std::sin(phi) * std::sin(theta), r * std::cos(phi)};
}

std::vector<double> direction(TestRng& rng) {
    // Taking `phi` as acos of a uniform `z` in [−1, 1) spreads directions evenly over the sphere's
    // area rather than bunching them at the poles.
    const double z = 2.0 * rng.uniform() - 1.0;
    // The radius lies between 0.3 and 0.9, so random items fall into several shells.
    return at(kTwoPi * rng.uniform(), std::acos(z), 0.3 + 0.6 * rng.uniform());
}

// The same `n` and `seed` give the same ids and positions; the determinism test relies on this by
// building two separate indexes and comparing their answers exactly.
Index random_index(std::size_t n, std::uint64_t seed) {
    Index index = make_index();
    TestRng rng{seed};
    for (std::size_t i = 0; i < n; ++i) index.insert(item_id(i), direction(rng));
    return index;
}

// Shortest distances from `source` by Bellman-Ford relaxation over the graph's
// edges: an independent reference for the Dijkstra search.
std::vector<double> bellman_ford(const KnnAdjacency& graph, std::size_t source) {
    std::vector<double> dist(graph.size(), std::numeric_limits<double>::infinity());
    dist[source] = 0.0;
    // Repeats full sweeps until one changes nothing; with non-negative edge weights this reaches
    // the shortest distances.
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t u = 0; u < graph.size(); ++u) {
            for (const KnnEdge& e : graph[u]) {
                // The 1e-15 margin ignores rounding-level improvements, which could otherwise keep
                // `changed` set and prevent the loop from ending.
                if (dist[u] + e.distance < dist[e.neighbor] - 1e-15) {
                    dist[e.neighbor] = dist[u] + e.distance;
                    changed = true;
                }
            }
        }
    }
    // Unreachable items keep infinity; the caller takes this to mean `concept_path` must return no
    // path.
    return dist;
}

// Checks the invariants every returned path must keep: it starts at `source` with zero hop and
// zero cumulative distance, ends at `target`, each cumulative distance is the previous one plus
// its hop, and `total_distance` equals the last cumulative distance.
void check_path_shape(const ConceptPath& path, const std::string& source, const std::string& target) {
    REQUIRE(!path.steps.empty());
    CHECK(path.steps.front().id == source);
    CHECK(path.steps.back().id == target);
    CHECK(path.steps.front().hop_distance == 0.0);
    CHECK(path.steps.front().cumulative_distance == 0.0);
    for (std::size_t s = 1; s < path.steps.size(); ++s) {
        CHECK(path.steps[s].cumulative_distance ==
              doctest::Approx(path.steps[s - 1].cumulative_distance + path.steps[s].hop_distance).epsilon(1e-12));
        // A strictly positive hop means no step repeats the previous item's position.
        CHECK(path.steps[s].hop_distance > 0.0);
    }
    for (const PathStep& step : path.steps) CHECK(!step.bridge_strength.has_value());
    CHECK(path.total_distance == path.steps.back().cumulative_distance);
}

// Compares ids and distances with exact equality rather than `Approx`, because determinism across
// indexes and threads means bit-identical answers; two absent paths count as equal.
bool same_path(const std::optional<ConceptPath>& a, const std::optional<ConceptPath>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->total_distance != b->total_distance || a->steps.size() != b->steps.size()) return false;
    for (std::size_t s = 0; s < a->steps.size(); ++s) {
        if (a->steps[s].id != b->steps[s].id || a->steps[s].cumulative_distance != b->steps[s].cumulative_distance ||
            a->steps[s].hop_distance != b->steps[s].hop_distance) {
            return false;
        }
    }
    return true;
}

}  // namespace

// `"a"` at (0, 0.6, 0) lies on the equator at azimuth π/2; `"b"` is the zero vector and must
// report magnitude exactly 0.
TEST_CASE("embedding index: insert and get keep the rich projection and the source norm") {
    Index index = make_index();
    index.insert("a", std::vector<double>{0.0, 0.6, 0.0});
    index.insert("b", std::vector<double>{0.0, 0.0, 0.0});
    const auto a = index.get("a");
    REQUIRE(a.has_value());
    CHECK(a->id == "a");
    REQUIRE(a->projected.has_value());
    CHECK(a->projected->certainty == 0.5);
    CHECK(a->projected->intensity == 0.25);
    CHECK(a->position.r == doctest::Approx(0.6));
    CHECK(a->position.theta == doctest::Approx(kPi / 2));
    CHECK(a->position.phi == doctest::Approx(kPi / 2));
    CHECK(a->projected->position.theta == a->position.theta);
    CHECK(a->magnitude == doctest::Approx(0.6));
    CHECK(index.get("b")->magnitude == 0.0);
    CHECK(!index.get("c").has_value());
    CHECK(index.len() == 2);
}

TEST_CASE("embedding index: search_similar walks the item order and clamps min_cosine") {
    Index index = make_index();
    // Storage order is by shell (radius) first: "far" (r 0.95) comes after "near" (r 0.15).
    index.insert("far", at(0.0, kPi / 2, 0.95));
    index.insert("near", at(0.3, kPi / 2, 0.15));
    index.insert("side", at(kPi / 2, kPi / 2, 0.5));
    index.insert("back", at(kPi, kPi / 2, 0.5));

    const auto names = [](const SpatialQueryResult<EmbeddingItem>& r) {
        std::vector<std::string> out;
        for (const auto& item : r.items) out.push_back(item.id);
        return out;
    };
    struct Case {
        double min_cosine;
        std::vector<std::string> expected;
    };
    // Only direction counts for similarity: `"far"` has radius 0.95 against the query's 0.8 yet
    // has cosine 1. The other cosines are `"near"` ≈ 0.955, `"side"` 0 and `"back"` −1.
    const std::vector<double> query = at(0.0, kPi / 2);
    for (const Case& c : std::vector<Case>{
             {-5.0, {"near", "side", "back", "far"}},             // below −1: every item
             {-1.0, {"near", "side", "back", "far"}},
             {0.9, {"near", "far"}},                              // cos 0.3 ≈ 0.955
             {0.99, {"far"}},
             {1.0, {"far"}},                                      // angle exactly 0 still matches
             {7.0, {"far"}},                                      // above 1 acts as 1
             {std::numeric_limits<double>::quiet_NaN(), {}},
         }) {
        CAPTURE(c.min_cosine);
        const auto result = index.search_similar(query, c.min_cosine);
        CHECK(names(result) == c.expected);
        // `examined` stays 4 for every threshold, NaN included, so the filter is applied after
        // visiting every item rather than by pruning.
        CHECK(result.examined == 4);
    }
}

TEST_CASE("concept path: a chain along the equator visits every item with exact hops") {
    Index index = make_index();
    // Gaps of 10°, 11°, ..., 14°: each item's single nearest neighbour is the one
    // before it, so graph_k 1 links the items into one chain.
    std::vector<double> hops{0.0};
    double angle = 0.0;
    index.insert(item_id(0), at(angle, kPi / 2));
    for (std::size_t i = 1; i < 6; ++i) {
        // Hops run 10°, 11°, 12°, 13°, 14°, so `angle` ends at 60° in radians, which is the
        // expected `total_distance`.
        hops.push_back((9.0 + static_cast<double>(i)) * kDegToRad);
        angle += hops.back();
        index.insert(item_id(i), at(angle, kPi / 2));
    }
    const auto path = index.concept_path("s-0000", "s-0005", 1);
    REQUIRE(path.has_value());
    check_path_shape(*path, "s-0000", "s-0005");
    REQUIRE(path->steps.size() == 6);
    for (std::size_t s = 0; s < 6; ++s) {
        CHECK(path->steps[s].id == item_id(s));
        CHECK(path->steps[s].hop_distance == doctest::Approx(hops[s]).epsilon(1e-12));
    }
    CHECK(path->total_distance == doctest::Approx(angle).epsilon(1e-12));
    // The reverse direction is the same chain backwards.
    const auto back = index.concept_path("s-0005", "s-0000", 1);
    REQUIRE(back.has_value());
    CHECK(back->steps.front().id == "s-0005");
    CHECK(back->total_distance == doctest::Approx(path->total_distance).epsilon(1e-12));
}

TEST_CASE("concept path: absent results and the one-step path") {
    Index index = make_index();
    SUBCASE("fewer than two items") {
        // `at(0, 1)` means azimuth 0 and polar angle 1 radian.
        index.insert("only", at(0, 1));
        CHECK(!index.concept_path("only", "only", 3).has_value());
    }
    SUBCASE("unknown ids, graph_k 0, unreachable groups, source equals target") {
        // Two tight pairs on opposite sides: with graph_k 1 each item only links to its partner.
        index.insert("a1", at(0.0, 1.0));
        index.insert("a2", at(0.05, 1.0));
        index.insert("b1", at(kPi, 2.0));
        index.insert("b2", at(kPi + 0.05, 2.0));
        CHECK(!index.concept_path("a1", "zz", 2).has_value());
        CHECK(!index.concept_path("zz", "a1", 2).has_value());
        // `graph_k` 0 gives no path even between two existing, neighbouring ids.
        CHECK(!index.concept_path("a1", "a2", 0).has_value());
        CHECK(!index.concept_path("a1", "b1", 1).has_value());
        const auto near = index.concept_path("a1", "a2", 1);
        REQUIRE(near.has_value());
        CHECK(near->steps.size() == 2);
        const auto self = index.concept_path("b2", "b2", 1);
        REQUIRE(self.has_value());
        REQUIRE(self->steps.size() == 1);
        CHECK(self->steps[0].id == "b2");
        CHECK(self->steps[0].cumulative_distance == 0.0);
        CHECK(self->steps[0].hop_distance == 0.0);
        CHECK(self->total_distance == 0.0);
        // With enough neighbours the groups join.
        CHECK(index.concept_path("a1", "b1", 3).has_value());
    }
}

TEST_CASE("concept path: the graph matches brute-force neighbours and Dijkstra matches Bellman-Ford") {
    for (const std::size_t n : {std::size_t{60}, std::size_t{620}}) {  // 620: past the exhaustive search
        CAPTURE(n);
        const Index index = random_index(n, 0x9E3779B97F4A7C15ull + n);
        const std::size_t graph_k = 4;
        const ItemOrder order = ItemOrder::of(index.spatial_index());
        const KnnAdjacency graph = build_knn_graph(index.spatial_index(), order, graph_k);
        REQUIRE(graph.size() == n);

        // Each edge appears in both lists with the same weight, once per pair, and
        // its weight is the angle between the two items.
        std::set<std::pair<std::size_t, std::size_t>> edges;
        for (std::size_t u = 0; u < n; ++u) {
            for (const KnnEdge& e : graph[u]) {
                CHECK(e.neighbor != u);
                CHECK(e.distance == doctest::Approx(angular_distance(order.items[u]->position,
                                                                     order.items[e.neighbor]->position)));
                edges.insert({std::min(u, e.neighbor), std::max(u, e.neighbor)});
            }
        }
        std::size_t listed = 0;
        for (const auto& list : graph) listed += list.size();
        CHECK(listed == 2 * edges.size());

        if (n <= 500) {
            // Exhaustive search: the edges are exactly each item's graph_k nearest others.
            std::set<std::pair<std::size_t, std::size_t>> expected;
            for (std::size_t u = 0; u < n; ++u) {
                std::vector<std::pair<double, std::size_t>> by_angle;
                for (std::size_t v = 0; v < n; ++v) {
                    if (v != u) by_angle.push_back({angular_distance(order.items[u]->position, order.items[v]->position), v});
                }
                std::sort(by_angle.begin(), by_angle.end());
                // Reading `by_angle[t]` for t < `graph_k` needs n > `graph_k`; ties in angle fall
                // back to index order through the pair comparison.
                for (std::size_t t = 0; t < graph_k; ++t) {
                    expected.insert({std::min(u, by_angle[t].second), std::max(u, by_angle[t].second)});
                }
            }
            CHECK(edges == expected);
        }

        // One `slot` serves every query below, so later queries can reuse the graph built by the
        // first.
        KnnCacheSlot slot;
        // Sources are the first item, one a third of the way in and the last; targets are every
        // seventh item, so unreachable ones are checked as well as reachable ones.
        for (const std::size_t source : {std::size_t{0}, n / 3, n - 1}) {
            const std::vector<double> reference = bellman_ford(graph, source);
            for (std::size_t target = 0; target < n; target += 7) {
                const auto path = concept_path(index.spatial_index(), slot,
                                               order.items[source]->id, order.items[target]->id, graph_k);
                if (std::isinf(reference[target])) {
                    CHECK(!path.has_value());
                    continue;
                }
                REQUIRE(path.has_value());
                check_path_shape(*path, order.items[source]->id, order.items[target]->id);
                CHECK(path->total_distance == doctest::Approx(reference[target]).epsilon(1e-12));
            }
        }
    }
}

TEST_CASE("concept path: the neighbour graph is cached, reused, replaced and cleared") {
    Index index = random_index(40, 7);
    CHECK(!index.cached_graph().has_value());

    const auto first = index.concept_path("s-0001", "s-0030", 3);
    const auto cached = index.cached_graph();
    REQUIRE(cached.has_value());
    CHECK(cached->graph_k == 3);
    REQUIRE(cached->adjacency != nullptr);
    CHECK(cached->adjacency->size() == 40);

    // Same graph_k: the very same adjacency is reused, and the answer is unchanged.
    const auto again = index.concept_path("s-0001", "s-0030", 3);
    // Pointer equality shows the adjacency was reused, not rebuilt into an equal copy.
    CHECK(index.cached_graph()->adjacency == cached->adjacency);
    CHECK(same_path(first, again));

    // Another graph_k replaces the cache.
    index.concept_path("s-0001", "s-0030", 5);
    CHECK(index.cached_graph()->graph_k == 5);
    CHECK(index.cached_graph()->adjacency != cached->adjacency);

    // An insert clears it; the next query rebuilds over the new item count.
    index.insert("s-0040", at(0.1, 0.2));
    CHECK(!index.cached_graph().has_value());
    CHECK(index.concept_path("s-0040", "s-0002", 5).has_value());
    CHECK(index.cached_graph()->adjacency->size() == 41);

    // A cache whose size no longer matches the items is not reused.
    index.with_cache_lock([&](std::optional<KnnCache>& c) { c = KnnCache{5, cached->adjacency}; });
    const auto rebuilt = index.concept_path("s-0040", "s-0002", 5);
    CHECK(index.cached_graph()->adjacency->size() == 41);

    // Copies carry the cache along.
    const Index copy = index;
    CHECK(copy.cached_graph()->adjacency == index.cached_graph()->adjacency);
    CHECK(same_path(copy.concept_path("s-0040", "s-0002", 5), rebuilt));
}

TEST_CASE("concept path: a failure while holding the cache lock poisons it") {
    Index index = random_index(10, 3);
    // The callback throws while the cache lock is held; later graph queries must then fail with
    // `ContractViolation` instead of trusting a possibly half-written cache.
    CHECK_THROWS_AS(index.with_cache_lock([](std::optional<KnnCache>&) -> int { throw std::runtime_error("boom"); }),
                    std::runtime_error);
    CHECK_THROWS_WITH_AS(index.concept_path("s-0001", "s-0002", 3), "knn cache mutex poisoned", ContractViolation);
    // Lookups that do not need the graph still work.
    CHECK(index.get("s-0001").has_value());
    // An unknown id returns no path before the graph, and so the poisoned lock, is touched.
    CHECK(!index.concept_path("s-0001", "nope", 3).has_value());
}

TEST_CASE("concept path: deterministic, and the same answers from several threads at once") {
    const Index a = random_index(300, 11);
    const Index b = random_index(300, 11);
    struct Query {
        std::string source, target;
        std::size_t graph_k;
    };
    std::vector<Query> queries;
    for (std::size_t i = 0; i < 24; ++i) {
        // Ids are spread over the 300 items by multiplying by 37 and 101, and `graph_k` cycles
        // through 2, 3 and 4.
        queries.push_back({item_id((i * 37) % 300), item_id((i * 101 + 5) % 300), 2 + i % 3});
    }
    std::vector<std::optional<ConceptPath>> expected;
    for (const Query& q : queries) {
        expected.push_back(a.concept_path(q.source, q.target, q.graph_k));
        CHECK(same_path(expected.back(), b.concept_path(q.source, q.target, q.graph_k)));
    }
    std::size_t found = 0;
    for (const auto& p : expected) found += p.has_value();
    // More than half of the 24 queries must find a path, so the exact comparisons below test real
    // paths rather than mostly absent ones.
    CHECK(found > 12);

    // Threads alternate graph_k, so they keep missing, building and replacing the cache.
    constexpr std::size_t kThreads = 4;
    std::vector<std::size_t> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t round = 0; round < 5; ++round) {
                for (std::size_t q = 0; q < queries.size(); ++q) {
                    // Each thread starts five queries later than the previous one, so concurrent
                    // threads ask for different `graph_k` values and keep replacing each other's
                    // cache.
                    const std::size_t pick = (q + t * 5) % queries.size();
                    const Query& query = queries[pick];
                    if (!same_path(a.concept_path(query.source, query.target, query.graph_k), expected[pick])) {
                        // Each thread writes only its own slot of `mismatches`, so the counters
                        // need no lock.
                        ++mismatches[t];
                    }
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (const std::size_t m : mismatches) CHECK(m == 0);
}
