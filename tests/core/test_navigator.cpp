/*
 * Checks `curvature_analysis` against hand-worked and independently computed results. `at` and
 * `names_for` build the inputs, and `all_triples_sorted` is a reference ranking built by brute
 * force over every triple. The cases cover the octant worked by hand, fewer than three categories,
 * `top_n` of 0, and ranking that has ties and NaN. They also check agreement with
 * `curvature_signature`, identical results across OpenMP thread counts, and the `CategoryLayer`
 * overload with a stop request. Thread counts are changed inside one case and restored before it
 * ends.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <omp.h>

#include "doctest.h"
#include "test_rng.h"
#include "geometry/constants.h"
#include "geometry/conversions.h"
#include "geometry/regions.h"
#include "geometry/total_order.h"
#include "navigator/curvature.h"
#include "pipeline/category_layer.h"

using namespace korvalen;

namespace {

// Scales the vector to unit length before converting, so directions can be written unnormalized,
// as in (1, 1, 1).
SphericalPoint at(double x, double y, double z) {
    const double n = std::sqrt(x * x + y * y + z * z);
    return cartesian_to_spherical({x / n, y / n, z / n});
}

// Labels are "c0" to "c(n−1)"; n of 0 gives an empty list.
std::vector<std::string> names_for(std::size_t n) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < n; ++i) names.push_back("c" + std::to_string(i));
    return names;
}

// Every triple in (i, j, k) order with spherical_excess, then the stable sort by
// excess descending that the ranking stands for (NaN placed last, which a plain
// `>` cannot express).
std::vector<CurvatureTriple> all_triples_sorted(const std::vector<std::string>& names,
                                                const std::vector<SphericalPoint>& c) {
    // Triples are pushed with i < j < k, so the order before sorting is lexicographic by index,
    // and stable sorting keeps that order among equal excesses.
    std::vector<CurvatureTriple> all;
    for (std::size_t i = 0; i < c.size(); ++i)
        for (std::size_t j = i + 1; j < c.size(); ++j)
            for (std::size_t k = j + 1; k < c.size(); ++k)
                all.push_back({{i, j, k}, {names[i], names[j], names[k]}, spherical_excess(c[i], c[j], c[k])});
    // Partitioning first keeps NaN away from the comparator, since `>` on NaN would not be a
    // strict weak ordering for `stable_sort`.
    const auto numbers_end =
        std::stable_partition(all.begin(), all.end(), [](const CurvatureTriple& t) { return !std::isnan(t.excess); });
    std::stable_sort(all.begin(), numbers_end,
                     [](const CurvatureTriple& a, const CurvatureTriple& b) { return a.excess > b.excess; });
    return all;
}

}  // namespace

TEST_CASE("navigator curvature: the octant and its three sub-triangles, worked by hand") {
    const std::vector<std::string> names{"x", "y", "z", "mid"};
    const std::vector<SphericalPoint> c{at(1, 0, 0), at(0, 1, 0), at(0, 0, 1), at(1, 1, 1)};
    // With top_n 2 only the two largest of the four triangles are kept: the octant, then one of
    // the three tied π/6 triangles.
    const CurvatureReport r = curvature_analysis(names, c, 2);
    // Triangles: xyz = π/2; the centre splits the octant into three of π/6.
    REQUIRE(r.top_triples.size() == 2);
    CHECK(r.top_triples[0].categories == std::array<std::string, 3>{"x", "y", "z"});
    CHECK(r.top_triples[0].excess == doctest::Approx(kPi / 2).epsilon(1e-12));
    CHECK(r.top_triples[0].excess == spherical_excess(c[0], c[1], c[2]));  // same bits
    // Three triangles tie at π/6, so only the value of the second entry is checked here.
    CHECK(r.top_triples[1].excess == doctest::Approx(kPi / 6).epsilon(1e-12));
    REQUIRE(r.signatures.size() == 4);
    // x, y, z each lie on π/2, π/6, π/6; mid on three of π/6. μ = π/4, σ = √3·π/36.
    for (std::size_t a = 0; a < 3; ++a) {
        const CategoryCurvatureSignature& s = r.signatures[a];
        CHECK(s.name == names[a]);
        // For x, the mean is (π/2 + π/6 + π/6)/3 = 5π/18, so z = (5π/18 − π/4)/(√3·π/36) =
        // (π/36)/(√3·π/36) = 1/√3.
        CHECK(s.mean == doctest::Approx(5 * kPi / 18).epsilon(1e-12));
        CHECK(s.min == doctest::Approx(kPi / 6).epsilon(1e-12));
        CHECK(s.max == doctest::Approx(kPi / 2).epsilon(1e-12));
        CHECK(s.z_score == doctest::Approx(1 / std::sqrt(3.0)).epsilon(1e-9));
        // The normalized range divides by the largest max over all categories: (π/2 − π/6)/(π/2) =
        // 2/3.
        CHECK(s.normalized_range == doctest::Approx(2.0 / 3.0).epsilon(1e-12));
    }
    // mid sits only on π/6 triangles, so its z = (π/6 − π/4)/σ = (−3π/36)/(√3·π/36) = −√3, and its
    // range is 0.
    CHECK(r.signatures[3].mean == doctest::Approx(kPi / 6).epsilon(1e-12));
    CHECK(r.signatures[3].z_score == doctest::Approx(-std::sqrt(3.0)).epsilon(1e-9));
    CHECK(std::abs(r.signatures[3].normalized_range) < 1e-12);
}

TEST_CASE("navigator curvature: fewer than three categories, and top_n 0") {
    for (std::size_t n : {0u, 1u, 2u}) {
        const std::vector<SphericalPoint> c{at(1, 0, 0), at(0, 1, 0)};
        // The span takes the first n of the two points, so the names and centroids always have
        // equal length.
        const CurvatureReport r = curvature_analysis(names_for(n), std::span(c).first(n), 20);
        CHECK(r.top_triples.empty());
        REQUIRE(r.signatures.size() == n);
        for (const auto& s : r.signatures) {
            // With no triangle through a category, every statistic is 0 rather than NaN from an
            // empty mean.
            CHECK((s.mean == 0.0 && s.min == 0.0 && s.max == 0.0 && s.z_score == 0.0 && s.normalized_range == 0.0));
        }
    }
    // Octant alone: one triangle, σ = 0 gives z 0, and range 0 (max = min).
    const std::vector<SphericalPoint> octant{at(1, 0, 0), at(0, 1, 0), at(0, 0, 1)};
    // top_n 0 returns no triples but still computes every signature.
    const CurvatureReport none = curvature_analysis(names_for(3), octant, 0);
    CHECK(none.top_triples.empty());
    REQUIRE(none.signatures.size() == 3);
    for (const auto& s : none.signatures) {
        CHECK(s.mean == doctest::Approx(kPi / 2));
        CHECK(s.z_score == 0.0);
        CHECK(s.normalized_range == 0.0);
    }
}

TEST_CASE("navigator curvature: top triples equal a full stable sort, with ties and NaN") {
    TestRng rng{0x9E3779B97F4A7C15ull};
    for (std::size_t n : {5u, 23u, 60u}) {
        std::vector<SphericalPoint> c;
        for (std::size_t i = 0; i < n; ++i) c.push_back(random_unit_direction(rng));
        c[3] = c[1];  // duplicates: many triangles of excess exactly 0, and equal pairs
        c[n - 1] = c[0];
        if (n > 20) c[n / 2] = {1.0, std::numeric_limits<double>::quiet_NaN(), 1.0};  // every triple through it NaN
        const std::vector<std::string> names = names_for(n);
        const std::vector<CurvatureTriple> ref = all_triples_sorted(names, c);
        // The top counts cover 0, 1, a middle value, and values just below, at and past the number
        // of triples, so the clamp want = min(top, ref.size()) is tested from both sides.
        for (std::size_t top : {std::size_t{0}, std::size_t{1}, std::size_t{7}, ref.size() - 1, ref.size(),
                                ref.size() + 5}) {
            const CurvatureReport r = curvature_analysis(names, c, top);
            const std::size_t want = std::min(top, ref.size());
            REQUIRE(r.top_triples.size() == want);
            for (std::size_t t = 0; t < want; ++t) {
                CHECK(r.top_triples[t].indices == ref[t].indices);
                // The excess is compared by bits so that NaN entries, which never compare equal
                // with `==`, must also match exactly.
                CHECK(std::bit_cast<std::uint64_t>(r.top_triples[t].excess) ==
                      std::bit_cast<std::uint64_t>(ref[t].excess));
                CHECK(r.top_triples[t].categories == ref[t].categories);
            }
            // Consecutive entries must also satisfy `triple_ranks_before`, the library's own
            // ordering predicate.
            for (std::size_t t = 1; t < want; ++t) CHECK(triple_ranks_before(r.top_triples[t - 1], r.top_triples[t]));
        }
    }
}

TEST_CASE("navigator curvature: signatures agree with the per-vertex curvature signature") {
    TestRng rng{12345};
    // 130 categories: the parallel row path.
    for (std::size_t n : {9u, 130u}) {
        std::vector<SphericalPoint> c;
        for (std::size_t i = 0; i < n; ++i) c.push_back(random_unit_direction(rng));
        const std::vector<std::string> names = names_for(n);
        const CurvatureReport r = curvature_analysis(names, c, 5);
        std::vector<double> means;
        double biggest = 0.0;
        for (std::size_t v = 0; v < n; ++v) {
            // The test reads front and back as min and max, so the signature is taken to be in
            // ascending order.
            const std::vector<double> sig = curvature_signature(v, c);
            double sum = 0.0;
            for (double e : sig) sum += e;
            means.push_back(sum / static_cast<double>(sig.size()));
            // The per-vertex signature evaluates L'Huilier with the sides in another
            // order; for slivers and near-hemispherical triangles the formula itself
            // is that sensitive to rounding.
            CHECK(std::abs(r.signatures[v].mean - means.back()) < 1e-12);
            CHECK(std::abs(r.signatures[v].min - sig.front()) < 1e-9);
            CHECK(std::abs(r.signatures[v].max - sig.back()) < 1e-9);
            biggest = std::max(biggest, sig.back());
        }
        // The mean and variance are population statistics over the per-vertex means, dividing by
        // n, not n − 1.
        double mu = 0.0;
        for (double m : means) mu += m / static_cast<double>(n);
        double var = 0.0;
        for (double m : means) var += (m - mu) * (m - mu) / static_cast<double>(n);
        for (std::size_t v = 0; v < n; ++v) {
            CHECK(r.signatures[v].z_score == doctest::Approx((means[v] - mu) / std::sqrt(var)).epsilon(1e-9));
            CHECK(r.signatures[v].normalized_range ==
                  doctest::Approx((r.signatures[v].max - r.signatures[v].min) / biggest).epsilon(1e-12));
        }
        // Same bits on one worker as on several, and run to run.
        const int workers = omp_get_max_threads();
        omp_set_num_threads(1);
        const CurvatureReport single = curvature_analysis(names, c, 5);
        omp_set_num_threads(3);
        const CurvatureReport three = curvature_analysis(names, c, 5);
        omp_set_num_threads(workers);
        // `==` compares whole reports exactly, so the parallel row path must give the same bits
        // for any thread count.
        CHECK(single == r);
        CHECK(three == r);
    }
}

TEST_CASE("navigator curvature: over a layer's summaries, and a stop request") {
    CategoryLayer layer;
    const std::vector<SphericalPoint> c{at(1, 0, 0), at(0, 1, 0), at(0, 0, 1), at(1, 1, 1)};
    for (std::size_t i = 0; i < c.size(); ++i) {
        CategorySummary s;
        s.name = "cat-" + std::to_string(i);
        s.centroid = c[i];
        layer.summaries.push_back(s);
    }
    // Only names and centroids are set on the layer; its graph stays empty, and the result must
    // still match the explicit-name overload.
    const CurvatureReport r = curvature_analysis(layer, 1);
    REQUIRE(r.top_triples.size() == 1);
    CHECK(r.top_triples[0].categories == std::array<std::string, 3>{"cat-0", "cat-1", "cat-2"});
    CHECK(r == curvature_analysis(std::vector<std::string>{"cat-0", "cat-1", "cat-2", "cat-3"}, c, 1));

    int polls = 0;
    // The predicate counts its calls and asks to stop on the first one.
    const StopCheck stop([&] { return ++polls >= 1; });
    (void)curvature_analysis(layer, 1, stop);
    CHECK(stop.stopped());
    // One poll is enough to end the run, and the check records that it stopped.
    CHECK(polls == 1);
}
