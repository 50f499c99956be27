/*
 * Tests clustering of 3-D points by direction. It covers kmeans_3d and kmeans_3d_assignments, the
 * silhouette score in its batched, single and reference forms, and the arccos_block kernel. It
 * also covers build_globs, which turns assignments into member lists, centroids and radii, and
 * GlobResult::detect, which clamps or searches the cluster count and keeps the best silhouette.
 * Distances are angles between directions, so vector length does not matter and zero vectors sit
 * at distance 0 from everything. Helper reference implementations recompute k-means and the
 * silhouette from scratch, and several cases set the OpenMP worker count to require bit-identical
 * results across thread counts.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <omp.h>

#include "doctest.h"
#include "test_rng.h"
#include "geometry/constants.h"
#include "items/globs.h"
#include "items/silhouette.h"
#include "support/contract.h"

using namespace korvalen;

namespace {

// `per_group` points scattered by up to `spread` around each of the given centres,
// interleaved (point i belongs to centre i mod centres).
std::vector<CartesianPoint> groups(const std::vector<CartesianPoint>& centres, std::size_t per_group, double spread,
                                   std::uint64_t seed) {
    TestRng rng{seed};
    std::vector<CartesianPoint> out;
    // Point i goes to centre i mod centres.size(), so with three centres points 0, 3, 6, ... form
    // one group.
    for (std::size_t i = 0; i < per_group * centres.size(); ++i) {
        const CartesianPoint c = centres[i % centres.size()];
        // Each coordinate moves by spread·(u - 0.5), so with spread 0.2 every coordinate stays
        // within ±0.1 of its centre.
        out.push_back({c.x + spread * (rng.uniform() - 0.5), c.y + spread * (rng.uniform() - 0.5),
                       c.z + spread * (rng.uniform() - 0.5)});
    }
    return out;
}

std::vector<CartesianPoint> random_points(std::size_t n, std::uint64_t seed) {
    TestRng rng{seed};
    std::vector<CartesianPoint> out;
    // Uniform in the unit cube centred on the origin, so the directions cover the whole sphere.
    for (std::size_t i = 0; i < n; ++i) out.push_back({rng.uniform() - 0.5, rng.uniform() - 0.5, rng.uniform() - 0.5});
    return out;
}

std::vector<std::string> ids_for(std::size_t n) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back("p" + std::to_string(i));
    return ids;
}

double angle(CartesianPoint a, CartesianPoint b) {
    const double na = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z), nb = std::sqrt(b.x * b.x + b.y * b.y + b.z * b.z);
    // A near-zero vector has no direction, so its angle to anything is taken as 0.
    if (na * nb < kEpsilon) return 0.0;
    // Clamping the cosine to [-1, 1] stops rounding just past ±1 from making acos return NaN.
    return std::acos(std::max(-1.0, std::min(1.0, (a.x * b.x + a.y * b.y + a.z * b.z) / (na * nb))));
}

// The silhouette straight from its definition, cluster by cluster (an independent
// formulation: per-cluster member lists and means, no shared sums).
double silhouette_by_definition(const std::vector<CartesianPoint>& p, const std::vector<std::size_t>& a, std::size_t k) {
    // With fewer than two clusters the silhouette is taken as 0.
    if (k < 2) return 0.0;
    std::vector<std::vector<std::size_t>> members(k);
    for (std::size_t i = 0; i < p.size(); ++i) members[a[i]].push_back(i);
    double total = 0.0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        double a_i = 0.0;
        // a_i is the mean angle to the other members of the point's own cluster; a singleton keeps
        // a_i = 0.
        if (members[a[i]].size() > 1) {
            for (const std::size_t j : members[a[i]]) a_i += j == i ? 0.0 : angle(p[i], p[j]);
            a_i /= static_cast<double>(members[a[i]].size() - 1);
        }
        std::optional<double> b_i;
        for (std::size_t c = 0; c < k; ++c) {
            // b_i is the smallest mean angle to any other non-empty cluster; skipping empty ones
            // avoids a 0/0 mean.
            if (c == a[i] || members[c].empty()) continue;
            double mean = 0.0;
            for (const std::size_t j : members[c]) mean += angle(p[i], p[j]);
            mean /= static_cast<double>(members[c].size());
            if (!b_i || mean < *b_i) b_i = mean;
        }
        // When no other cluster has members, b counts as 0.
        const double b = b_i.value_or(0.0);
        const double m = std::max(a_i, b);
        // s = (b - a)/max(a, b), taken as 0 when both are 0. For example, a = 10° and b = 95° give
        // 85/95.
        total += m > 0 ? (b - a_i) / m : 0.0;
    }
    return total / static_cast<double>(p.size());
}

bool same_result(const GlobResult& x, const GlobResult& y) {
    // Silhouettes count as equal when both are NaN, since NaN != NaN would otherwise fail two
    // identical results. Every other field must match exactly.
    if (x.k != y.k || !(x.silhouette == y.silhouette || (std::isnan(x.silhouette) && std::isnan(y.silhouette))) ||
        x.globs.size() != y.globs.size()) {
        return false;
    }
    for (std::size_t g = 0; g < x.globs.size(); ++g) {
        const ConceptGlob &a = x.globs[g], &b = y.globs[g];
        if (a.id != b.id || a.member_ids != b.member_ids || a.member_distances != b.member_distances ||
            a.radius != b.radius || a.centroid.x != b.centroid.x || a.centroid.y != b.centroid.y ||
            a.centroid.z != b.centroid.z) {
            return false;
        }
    }
    return true;
}

// The three positive axes plus the negative x axis, which is opposite the first.
const std::vector<CartesianPoint> kAxes{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}};

}  // namespace

TEST_CASE("kmeans_3d: well separated directions are split into their groups") {
    const auto points = groups({kAxes[0], kAxes[1], kAxes[2]}, 10, 0.2, 5);
    const KMeansResult r = kmeans_3d(points, 3);
    REQUIRE(r.assignments.size() == 30);
    // Interleaved groups: points i and i + 3 share a group, so they share a cluster,
    // and the three groups get three different clusters.
    for (std::size_t i = 3; i < 30; ++i) CHECK(r.assignments[i] == r.assignments[i - 3]);
    CHECK(r.assignments[0] != r.assignments[1]);
    CHECK(r.assignments[1] != r.assignments[2]);
    CHECK(r.assignments[0] != r.assignments[2]);
    CHECK(r.silhouette > 0.8);
    // The score matches the independent silhouette definition to a relative 1e-12.
    CHECK(r.silhouette == doctest::Approx(silhouette_by_definition(points, r.assignments, 3)).epsilon(1e-12));
    // Initial centroids are points 0, 10 and 20 (groups 0, 1 and 2): cluster c keeps group c.
    CHECK(r.assignments[0] == 0);
    CHECK(r.assignments[1] == 1);  // point 10 (group 1, like point 1) seeds cluster 1
    CHECK(r.assignments[2] == 2);
}

TEST_CASE("kmeans_3d: matches a plain reference, including runs stopped by the 50-update cap") {
    // The algorithm written out plainly: returns the assignments and the number of updates made.
    const auto reference = [](const std::vector<CartesianPoint>& p, std::size_t k) {
        const std::size_t n = p.size();
        std::vector<CartesianPoint> centroids;
        // Centroid i is seeded with point i·n/k: for n = 30 and k = 3, points 0, 10 and 20.
        for (std::size_t i = 0; i < k; ++i) centroids.push_back(p[i * n / k]);
        std::vector<std::size_t> assign(n, 0);
        std::size_t updates = 0;
        for (;;) {
            bool changed = false;
            for (std::size_t i = 0; i < n; ++i) {
                std::size_t best = 0;
                for (std::size_t c = 1; c < k; ++c) {
                    // A strict < keeps the lowest-numbered cluster on ties.
                    if (angle(p[i], centroids[c]) < angle(p[i], centroids[best])) best = c;
                }
                changed |= best != assign[i];
                assign[i] = best;
            }
            // The loop ends as soon as an assignment pass changes nothing, before any further
            // centroid update.
            if (!changed) break;
            for (std::size_t c = 0; c < k; ++c) {
                CartesianPoint sum{0, 0, 0};
                std::size_t count = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    if (assign[i] != c) continue;
                    const double norm = std::sqrt(p[i].x * p[i].x + p[i].y * p[i].y + p[i].z * p[i].z);
                    // A centroid is the normalised sum of unit vectors. Near-zero points count as
                    // members but add no direction.
                    if (norm >= kEpsilon) sum = {sum.x + p[i].x / norm, sum.y + p[i].y / norm, sum.z + p[i].z / norm};
                    ++count;
                }
                const double norm = std::sqrt(sum.x * sum.x + sum.y * sum.y + sum.z * sum.z);
                // An empty cluster keeps its previous centroid, and a sum that cancels out becomes
                // the zero centroid.
                if (count > 0) centroids[c] = norm < kEpsilon ? CartesianPoint{0, 0, 0} :
                                                               CartesianPoint{sum.x / norm, sum.y / norm, sum.z / norm};
            }
            // After 50 centroid updates the run stops with the assignments from its last pass.
            if (++updates == 50) break;
        }
        return std::make_pair(assign, updates);
    };
    std::size_t capped = 0;
    // Seeds 105 and 111 (3000 points, 12 clusters) still change after 50 updates.
    for (const std::uint64_t seed : {1, 2, 3, 4, 5, 6, 7, 8, 105, 111}) {
        // Seeds 1 to 8 give n = 340 to 620 and k = 2 + seed mod 9 (3 to 10); seeds above 100 use
        // 3000 points and 12 clusters.
        const std::size_t n = seed > 100 ? 3000 : 300 + 40 * seed, k = seed > 100 ? 12 : 2 + seed % 9;
        CAPTURE(seed);
        const auto points = random_points(n, seed * 7919);
        const auto [expected, updates] = reference(points, k);
        // The bool adds as 0 or 1, counting runs that reached the cap.
        capped += updates == 50;
        CHECK(kmeans_3d_assignments(points, k) == expected);
    }
    // At least one capped run is needed so that the cap path itself gets compared.
    CHECK(capped >= 1);
}

TEST_CASE("kmeans_3d: identical points stop after the first pass in cluster 0") {
    // Seven equal points are all at angle 0 from each other and from every centroid.
    const std::vector<CartesianPoint> same(7, CartesianPoint{0, 0, 2});
    for (const std::size_t k : {1, 2, 3, 7, 9}) {
        CAPTURE(k);
        const KMeansResult r = kmeans_3d(same, k);
        CHECK(r.assignments == std::vector<std::size_t>(7, 0));
        CHECK(r.silhouette == 0.0);
    }
    // k = 0 breaks kmeans_3d's contract and throws ContractViolation.
    CHECK_THROWS_AS(kmeans_3d(same, 0), ContractViolation);
}

TEST_CASE("silhouette: the blocked pass equals the plain evaluation and the definition") {
    // 1100 points: several column blocks, and enough rows to run on the worker pool.
    const auto points = random_points(1100, 99);
    std::vector<std::vector<std::size_t>> runs;
    std::vector<Clustering> clusterings;
    for (std::size_t k = 1; k <= 6; ++k) runs.push_back(kmeans_3d_assignments(points, k));
    // A clustering with an empty cluster (cluster 2 of 4 unused).
    runs.push_back(std::vector<std::size_t>(points.size()));
    // Labels cycle 0, 1, 3, so cluster 2 of k = 4 has no members.
    for (std::size_t i = 0; i < points.size(); ++i) runs.back()[i] = i % 3 == 2 ? 3 : i % 3;
    // Runs 0 to 5 have k = r + 1, and the last run has k = 4.
    for (std::size_t r = 0; r < runs.size(); ++r) clusterings.push_back({runs[r], r < 6 ? r + 1 : 4});

    const std::vector<double> together = silhouettes(points, clusterings);
    for (std::size_t r = 0; r < runs.size(); ++r) {
        CAPTURE(r);
        // The batched pass must equal a single silhouette call bit for bit, and the reference to a
        // relative 1e-13.
        CHECK(together[r] == silhouette(points, clusterings[r]));
        CHECK(together[r] == doctest::Approx(silhouette_reference(points, clusterings[r])).epsilon(1e-13));
        if (r % 3 == 0) {  // the quadratic definition check is slow; a few suffice
            CHECK(together[r] ==
                  doctest::Approx(silhouette_by_definition(points, runs[r], clusterings[r].k)).epsilon(1e-12));
        }
    }
    CHECK(together[0] == 0.0);  // k = 1

    // Same bits on one worker as on several.
    const int workers = omp_get_max_threads();
    // The previous maximum is restored afterwards so that later tests see the original worker
    // count.
    omp_set_num_threads(1);
    const std::vector<double> single = silhouettes(points, clusterings);
    omp_set_num_threads(3);
    const std::vector<double> three = silhouettes(points, clusterings);
    omp_set_num_threads(workers);
    CHECK(single == together);
    CHECK(three == together);
}

TEST_CASE("arccos_block: within two ulp of std::acos over [-1, 1], exact at the ends") {
    std::vector<double> in;
    // 400001 evenly spaced values from -1 to 1 in steps of 5e-6.
    for (int i = -200000; i <= 200000; ++i) in.push_back(static_cast<double>(i) / 200000.0);
    // Around the branch points and the ends, ulp by ulp.
    for (const double edge : {-1.0, -0.5, 0.0, 0.5, 1.0}) {
        // The 64 doubles on each side of -1, -0.5, 0, 0.5 and 1 are added, dropping any that fall
        // outside [-1, 1].
        double up = edge, down = edge;
        for (int i = 0; i < 64; ++i) {
            up = std::nextafter(up, 2.0);
            down = std::nextafter(down, -2.0);
            if (up <= 1.0) in.push_back(up);
            if (down >= -1.0) in.push_back(down);
        }
    }
    TestRng rng{42};
    // Values 1 - u·2^-m with m from 0 to 49, crowding towards 1, where acos is small.
    for (int i = 0; i < 200000; ++i) in.push_back(1.0 - std::ldexp(rng.uniform(), -static_cast<int>(rng.uniform() * 50)));
    std::vector<double> out(in.size());
    arccos_block(in, out);
    double worst = 0.0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const double expected = std::acos(in[i]);
        // One ulp of the expected result, measured upward.
        const double ulp = std::nextafter(expected, 4.0) - expected;
        // Where acos is exactly 0 an ulp is unusable, so the error is counted in units of
        // denorm_min; an output more than two of those from zero fails.
        const double err = expected == 0.0 ? std::fabs(out[i]) / std::numeric_limits<double>::denorm_min()
                                           : std::fabs(out[i] - expected) / ulp;
        worst = std::max(worst, err);
    }
    CHECK(worst <= 2.0);
    MESSAGE("largest difference from std::acos: " << worst << " ulp");
    // The two-lane path and the one-lane tail give the same bits.
    for (std::size_t i = 0; i < in.size(); i += 997) {
        double one = 0.0;
        arccos_block(std::span<const double>(&in[i], 1), std::span<double>(&one, 1));
        CHECK(one == out[i]);
    }
    const std::vector<double> ends{1.0, -1.0, std::numeric_limits<double>::quiet_NaN()};
    std::vector<double> end_out(3);
    arccos_block(ends, end_out);
    CHECK(end_out[0] == 0.0);
    // acos(-1) must be exactly kPi, and NaN must pass through as NaN.
    CHECK(end_out[1] == kPi);
    CHECK(std::isnan(end_out[2]));
}

TEST_CASE("silhouette: hand-checked values") {
    // Two points per cluster on the equator: cluster 0 at 0° and 10°, cluster 1 at 90° and 100°.
    const double d = kPi / 180.0;
    std::vector<CartesianPoint> p;
    for (const double deg : {0.0, 10.0, 90.0, 100.0}) p.push_back({std::cos(deg * d), std::sin(deg * d), 0});
    const std::vector<std::size_t> a{0, 0, 1, 1};
    // Point at 0°: a = 10°, b = mean(90°, 100°) = 95°, s = 85/95; the same by symmetry
    // for 100°; the inner points: a = 10°, b = mean(80°, 90°) = 85°, s = 75/85.
    const double expected = (2 * (85.0 / 95.0) + 2 * (75.0 / 85.0)) / 4;
    CHECK(silhouette(p, Clustering{a, 2}) == doctest::Approx(expected).epsilon(1e-12));
    // Zero vectors are at distance 0 from everything.
    const std::vector<CartesianPoint> zeros{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const std::vector<std::size_t> z{0, 1, 1};
    // Point 0: a = 0 (alone), b = 0, s = 0. Point 1: a = 90°, b = 0 -> s = -1. Point 2 likewise.
    CHECK(silhouette(zeros, Clustering{z, 2}) == doctest::Approx(-2.0 / 3.0));
    // An empty point set scores 0 even with k = 2.
    CHECK(silhouette(std::vector<CartesianPoint>{}, Clustering{{}, 2}) == 0.0);
}

TEST_CASE("build_globs: ascending members, gaps for empty clusters, centroids and radii") {
    const std::vector<CartesianPoint> p{{2, 0, 0}, {0, 1, 0}, {0, 0, 3}, {1, 1, 0}, {-1, 0, 0}, {1, 0, 0}};
    const auto ids = ids_for(p.size());
    // Cluster 0 has one member, cluster 1 none, and clusters 2 and 3 three and two.
    const std::vector<std::size_t> a{0, 2, 2, 2, 3, 3};
    const auto globs = build_globs(p, ids, a, 4);
    REQUIRE(globs.size() == 3);
    CHECK(globs[0].id == 0);
    CHECK(globs[0].member_ids == std::vector<std::string>{"p0"});
    CHECK(globs[0].radius == 0.0);
    // A lone member's centroid is its own direction normalised, so (2, 0, 0) gives x = 1.
    CHECK(globs[0].centroid.x == 1.0);

    CHECK(globs[1].id == 2);  // cluster 1 is empty and makes no glob
    CHECK(globs[1].member_ids == std::vector<std::string>{"p1", "p2", "p3"});
    // Centroid: normalised (0,1,0) + (0,0,1) + (1,1,0)/√2.
    const double h = 1 / std::sqrt(2.0);
    const CartesianPoint sum{h, 1 + h, 1};
    const double norm = std::sqrt(sum.x * sum.x + sum.y * sum.y + sum.z * sum.z);
    CHECK(globs[1].centroid.x == doctest::Approx(sum.x / norm));
    CHECK(globs[1].centroid.y == doctest::Approx(sum.y / norm));
    CHECK(globs[1].centroid.z == doctest::Approx(sum.z / norm));
    REQUIRE(globs[1].member_distances.size() == 3);
    double largest = 0;
    for (std::size_t m = 0; m < 3; ++m) {
        const double expected = angle(p[m + 1], globs[1].centroid);
        CHECK(globs[1].member_distances[m] == doctest::Approx(expected));
        largest = std::max(largest, expected);
    }
    CHECK(globs[1].radius == doctest::Approx(largest));

    // Opposite members cancel: zero centroid, every distance 0, radius 0.
    CHECK(globs[2].id == 3);
    CHECK(globs[2].centroid.x == 0.0);
    CHECK(globs[2].centroid.y == 0.0);
    CHECK(globs[2].centroid.z == 0.0);
    // (-1, 0, 0) and (1, 0, 0) cancel to a zero centroid, and every angle to a zero vector is 0.
    CHECK(globs[2].member_distances == std::vector<double>{0.0, 0.0});
    CHECK(globs[2].radius == 0.0);
}

TEST_CASE("detect: cluster-count clamping") {
    const auto points = groups(kAxes, 2, 0.1, 1);  // 8 points
    const auto ids = ids_for(points.size());
    struct Case {
        std::optional<std::size_t> k;
        std::size_t max_k;
        std::size_t expected_k;
    };
    for (const Case& c : std::vector<Case>{
             {std::nullopt, 0, 2},  // max_k below 3 counts as 2: only k = 2 is tried
             {std::nullopt, 1, 2},
             {std::nullopt, 2, 2},
             {0, 10, 2},            // explicit k below 2 becomes 2
             {1, 10, 2},
             {5, 10, 5},
             {20, 10, 8},           // explicit k above the point count becomes n
             {20, 100, 8},
             {6, 4, 4},             // and above max_k becomes max_k
             {6, 1, 2},
         }) {
        CAPTURE(c.max_k);
        // 999 marks an absent k in the captured message.
        CAPTURE(c.k.value_or(999));
        const GlobResult r = GlobResult::detect(points, ids, c.k, c.max_k);
        CHECK(r.k == c.expected_k);
        // With an explicit k, the silhouette must equal that of kmeans_3d at the clamped count.
        if (c.k) CHECK(r.silhouette == kmeans_3d(points, r.k).silhouette);
        std::size_t members = 0;
        for (const auto& g : r.globs) {
            CHECK(g.id < r.k);
            members += g.member_ids.size();
        }
        // The globs' member counts must add up to the number of points.
        CHECK(members == points.size());
    }
}

TEST_CASE("detect: automatic count picks the best silhouette, first best on ties") {
    const auto points = groups({kAxes[0], kAxes[1], kAxes[2]}, 12, 0.15, 8);
    const auto ids = ids_for(points.size());
    const GlobResult r = GlobResult::detect(points, ids, std::nullopt, 8);
    CHECK(r.k == 3);
    CHECK(r.globs.size() == 3);
    double best = -std::numeric_limits<double>::infinity();
    std::size_t best_k = 0;
    // Repeats the automatic search: k from 2 to max_k, taking a new best only on a strictly
    // greater score, so ties keep the smaller k.
    for (std::size_t k = 2; k <= 8; ++k) {
        const double s = kmeans_3d(points, k).silhouette;
        if (s > best) {
            best = s;
            best_k = k;
        }
    }
    CHECK(r.k == best_k);
    CHECK(r.silhouette == best);

    // Identical points: every count scores 0, so the first (k = 2) is kept; one glob of radius 0.
    const std::vector<CartesianPoint> same(5, CartesianPoint{0, 0, 2});
    // max_k exceeds the five points, yet only one glob forms because every point stays in cluster
    // 0.
    const GlobResult s = GlobResult::detect(same, ids_for(5), std::nullopt, 10);
    CHECK(s.k == 2);
    CHECK(s.silhouette == 0.0);
    REQUIRE(s.globs.size() == 1);
    CHECK(s.globs[0].id == 0);
    CHECK(s.globs[0].radius == 0.0);
    CHECK(s.globs[0].member_ids.size() == 5);
}

TEST_CASE("detect: fewer than two points, with and without k") {
    const std::vector<CartesianPoint> one{{0, 1, 0}};
    for (const std::optional<std::size_t> k : {std::optional<std::size_t>{}, std::optional<std::size_t>{3}}) {
        const GlobResult r = GlobResult::detect(one, ids_for(1), k, 10);
        CHECK(r.k == 2);
        // With one point, k = 2 and a silhouette of -infinity are reported whether or not k was
        // given.
        CHECK(r.silhouette == -std::numeric_limits<double>::infinity());
        REQUIRE(r.globs.size() == 1);
        CHECK(r.globs[0].member_ids == std::vector<std::string>{"p0"});
        CHECK(r.globs[0].radius == 0.0);
        // No points at all give no globs, still with k = 2.
        const GlobResult none = GlobResult::detect({}, {}, k, 10);
        CHECK(none.globs.empty());
        CHECK(none.k == 2);
    }
    // NaN coordinates: every angle is NaN, every point stays in cluster 0, the NaN
    // member distances are ignored by the radius.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<CartesianPoint> broken{{nan, 0, 0}, {0, nan, 0}, {0, 0, nan}};
    const GlobResult b = GlobResult::detect(broken, ids_for(3), std::nullopt, 10);
    REQUIRE(b.globs.size() == 1);
    CHECK(b.globs[0].member_ids.size() == 3);
    CHECK(std::isnan(b.globs[0].member_distances[0]));
    CHECK(b.globs[0].radius == 0.0);
}

TEST_CASE("detect: deterministic on a few thousand points, for any worker count") {
    const auto points = random_points(3000, 2024);
    const auto ids = ids_for(points.size());
    const GlobResult first = GlobResult::detect(points, ids, std::nullopt, 6);
    const GlobResult second = GlobResult::detect(points, ids, std::nullopt, 6);
    // Two runs in a row must agree field by field and bit for bit, and a single-worker run must
    // agree with them too.
    CHECK(same_result(first, second));
    const int workers = omp_get_max_threads();
    omp_set_num_threads(1);
    const GlobResult single = GlobResult::detect(points, ids, std::nullopt, 6);
    omp_set_num_threads(workers);
    CHECK(same_result(first, single));
    std::size_t members = 0;
    for (const auto& g : first.globs) members += g.member_ids.size();
    CHECK(members == points.size());
}
