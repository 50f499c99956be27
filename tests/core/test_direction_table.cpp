/*
 * Tests DirectionTable::nearest_candidates against an exact brute-force ranking. For several hard
 * layouts, queries and values of k, the candidates are ranked and cut to k by the same rule. They
 * must then match the true k nearest by position and by angle bits, both over the whole table and
 * over a row selection that has repeats and rows past the end. A second case limits how many
 * candidates come back for a spread layout. A third checks that NaN, infinite, non-unit and zero
 * queries are refused, and that an empty table or an empty selection gives an empty result.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "doctest.h"
#include "geometry/constants.h"
#include "geometry/direction_table.h"
#include "geometry/distance.h"
#include "test_rng.h"

using namespace korvalen;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Ranked = std::vector<std::pair<double, std::size_t>>;

// Ascending by angle, NaN last, ties by position: the order every drill-down uses.
void rank(Ranked& v) {
    // When exactly one angle is NaN, the comparison returns bn, so a real angle sorts before a NaN
    // one. Two NaNs, or two equal angles, fall through to position, which keeps the order total.
    // Example: (0.3, 5) sorts before (NaN, 0).
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
        const bool an = std::isnan(a.first), bn = std::isnan(b.first);
        if (an != bn) return bn;
        if (!an && a.first != b.first) return a.first < b.first;
        return a.second < b.second;
    });
}

// The k nearest by brute force: every entry's exact angle from its spherical
// position, ranked, cut to k.
Ranked brute_force(const std::vector<SphericalPoint>& points, std::span<const std::size_t> rows, bool all,
                   CartesianPoint q, std::size_t k) {
    Ranked v;
    // With all set, the position is the table row. Otherwise the position indexes the selection
    // and the row is looked up through it. Either way the pair stores the position, which the test
    // expects nearest_candidates to report too.
    const std::size_t m = all ? points.size() : rows.size();
    for (std::size_t pos = 0; pos < m; ++pos) {
        const std::size_t r = all ? pos : rows[pos];
        // Rows past the end of points are dropped, not ranked, so the test's rows m and m + 40
        // never appear among the brute-force results.
        if (r < points.size()) v.emplace_back(direction_angle(q, unit_direction(points[r])), pos);
    }
    rank(v);
    v.resize(std::min(k, v.size()));
    return v;
}

// There can be more candidates than k because of ties or near-ties. Ranking them by the
// brute-force rule and cutting to k makes the two lists comparable.
Ranked first_k(Ranked v, std::size_t k) {
    rank(v);
    v.resize(std::min(k, v.size()));
    return v;
}

// Same positions and the same angle bits (NaN included).
bool same(const Ranked& a, const Ranked& b) {
    if (a.size() != b.size()) return false;
    // Comparing bit patterns makes a NaN equal to an identical NaN and tells -0.0 from 0.0, which
    // == would not do.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].second != b[i].second ||
            std::bit_cast<std::uint64_t>(a[i].first) != std::bit_cast<std::uint64_t>(b[i].first))
            return false;
    return true;
}

SphericalPoint nudged(SphericalPoint p, double eps, TestRng& rng) {
    // Each coordinate moves by at most eps/2 either way. Theta is left unwrapped, while phi is
    // clamped to [0, π] so it stays a valid polar angle.
    p.theta += eps * (rng.uniform() - 0.5);
    p.phi = std::clamp(p.phi + eps * (rng.uniform() - 0.5), 0.0, kPi);
    return p;
}

// Layouts that stress the cut: exact ties, dots closer than the margin, NaN
// positions, angles near π and the poles (where every azimuth is one direction).
std::vector<SphericalPoint> layout(const std::string& kind, std::size_t m, SphericalPoint anchor, TestRng& rng) {
    std::vector<SphericalPoint> p;
    for (std::size_t i = 0; i < m; ++i) {
        if (kind == "uniform") {
            p.push_back(random_unit_direction(rng));
        } else if (kind == "duplicates") {
            // The first m/4 entries (175 for m = 700) are random. Each later entry copies one of
            // them, picked by scaling rng.uniform() by m/4, which gives many exact dot ties.
            p.push_back(i < m / 4 ? random_unit_direction(rng) : p[static_cast<std::size_t>(rng.uniform() * (m / 4))]);
        } else if (kind == "tight cluster") {
            // Spreads from 1e-15 to 1e-6 rad: many dots within the margin of each other.
            p.push_back(nudged(anchor, std::pow(10.0, -15.0 + 9.0 * rng.uniform()), rng));
        } else if (kind == "antipodal cluster") {
            // Adding π to theta (wrapped by fmod) and reflecting phi gives the anchor's antipode.
            // A query at the anchor therefore sees these points at angles close to π.
            const SphericalPoint opposite{1.0, std::fmod(anchor.theta + kPi, kTwoPi), kPi - anchor.phi};
            p.push_back(nudged(opposite, std::pow(10.0, -12.0 + 8.0 * rng.uniform()), rng));
        } else if (kind == "some NaN") {
            // Every third entry (i % 3 == 1) has a NaN azimuth.
            p.push_back(i % 3 == 1 ? SphericalPoint{1.0, kNaN, 0.5} : random_unit_direction(rng));
        } else if (kind == "mostly NaN") {
            // Only entries with i % 97 == 5 are real; for m = 700 that is i = 5, 102, ..., 684,
            // which is 8 entries, and the rest have a NaN polar angle.
            p.push_back(i % 97 == 5 ? random_unit_direction(rng) : SphericalPoint{1.0, 0.3, kNaN});
        } else if (kind == "poles") {
            // Points alternate between phi 0 and phi π. The 0.999 factor keeps theta below 2π. At
            // a pole theta does not change the direction, so each half is one direction with many
            // ties.
            p.push_back({1.0, kTwoPi * rng.uniform() * 0.999, i % 2 == 0 ? 0.0 : kPi});
        }
    }
    return p;
}

}  // namespace

TEST_CASE("nearest direction candidates hold the brute-force k nearest bit for bit") {
    const std::vector<std::string> kinds{"uniform",  "duplicates", "tight cluster", "antipodal cluster",
                                         "some NaN", "mostly NaN", "poles"};
    const std::size_t m = 700;
    TestRng rng{0x9E3779B97F4A7C15ull};
    for (const std::string& kind : kinds) {
        CAPTURE(kind);
        const SphericalPoint anchor = random_unit_direction(rng);
        const std::vector<SphericalPoint> points = layout(kind, m, anchor, rng);
        const DirectionTable table(points);
        REQUIRE(table.size() == m);
        CHECK(table.near_unit());
        // Queries: the anchor, a member's own position, a pole, random directions.
        std::vector<SphericalPoint> queries{anchor, points[5], {1.0, 0.0, 0.0}};
        for (int i = 0; i < 3; ++i) queries.push_back(random_unit_direction(rng));
        // Selections: shuffled rows with repeats and rows past the table.
        std::vector<std::size_t> rows;
        // There are m/2 = 350 random rows, then two rows past the table, then repeats of the first
        // 20, for 372 entries in all. The k list therefore includes 371 = rows.size() - 1, plus
        // values at and above m.
        for (std::size_t i = 0; i < m / 2; ++i) rows.push_back(static_cast<std::size_t>(rng.uniform() * m));
        rows.push_back(m);
        rows.push_back(m + 40);
        for (std::size_t i = 0; i < 20; ++i) rows.push_back(rows[i]);
        for (const SphericalPoint& query : queries) {
            const CartesianPoint q = unit_direction(query);
            for (const std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{10},
                                        std::size_t{64}, rows.size() - 1, m - 1, m, m + 3}) {
                CAPTURE(k);
                const std::optional<Ranked> c = table.nearest_candidates(q, k);
                REQUIRE(c);
                // Whole-table candidates, cut to k, must equal the exact k nearest over every
                // point.
                CHECK(same(first_k(*c, k), brute_force(points, {}, true, q, k)));
                const std::optional<Ranked> s = table.nearest_candidates(q, k, rows);
                REQUIRE(s);
                // Selection candidates are compared using selection positions, so repeated rows
                // appear once per position.
                CHECK(same(first_k(*s, k), brute_force(points, rows, false, q, k)));
            }
        }
    }
}

TEST_CASE("nearest direction candidates are few for a spread layout") {
    TestRng rng{42};
    std::vector<SphericalPoint> points;
    for (int i = 0; i < 20000; ++i) points.push_back(random_unit_direction(rng));
    const DirectionTable table(points);
    const std::optional<Ranked> c = table.nearest_candidates(unit_direction(random_unit_direction(rng)), 10);
    REQUIRE(c);
    CHECK(c->size() >= 10);
    // With 20000 random directions and k = 10, at most two extra candidates are tolerated.
    CHECK(c->size() <= 12);  // only exact dot ties or near-ties beyond the 10 nearest
}

TEST_CASE("nearest direction candidates refuse an unusable query") {
    TestRng rng{5};
    std::vector<SphericalPoint> points;
    for (int i = 0; i < 50; ++i) points.push_back(random_unit_direction(rng));
    const DirectionTable table(points);
    const std::vector<std::size_t> rows{3, 1, 4};
    // The four refused queries are: a NaN component, an infinite component, a length of 1 + 1e-9
    // (not unit), and the zero vector.
    for (const CartesianPoint q : {CartesianPoint{kNaN, 0.0, 1.0}, CartesianPoint{0.0, std::numeric_limits<double>::infinity(), 0.0},
                                   CartesianPoint{0.0, 0.0, 1.0 + 1e-9}, CartesianPoint{0.0, 0.0, 0.0}}) {
        CHECK_FALSE(table.nearest_candidates(q, 5));
        CHECK_FALSE(table.nearest_candidates(q, 5, rows));
    }
    // An empty table or selection has no candidates.
    const CartesianPoint up{0.0, 0.0, 1.0};
    // An empty table still returns an engaged optional, which is dereferenced here, holding no
    // candidates.
    CHECK(DirectionTable().nearest_candidates(up, 3)->empty());
    CHECK(table.nearest_candidates(up, 3, std::span<const std::size_t>())->empty());
}
