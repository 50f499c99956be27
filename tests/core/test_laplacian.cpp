/*
 * Tests the Laplacian eigenmap projection and the pieces it is built from: active-axis extraction,
 * Jaccard similarity between sorted axis sets, and a bounded top-k. `brute_force_adjacency` builds
 * a slow reference for the fitted model to match. For each item it keeps the top k Jaccard
 * neighbours, makes the links symmetric, and normalises by the square roots of the degrees. Other
 * cases check that fits are bit-for-bit deterministic, that dense and sparse pair counting give
 * identical bits, and that out-of-sample queries land by the Nyström formula. `grouped` supplies
 * the clustered synthetic embeddings all of these share.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "doctest.h"
#include "geometry/constants.h"
#include "projection/laplacian.h"
#include "projection/rng.h"

using namespace korvalen;

namespace {

using Sets = std::vector<std::vector<std::size_t>>;

// Compares object representations rather than values, so +0 and −0 differ; the determinism checks
// therefore demand identical bits, not just equal numbers.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// `clusters` groups of `per` items; every item of group c activates 6 of the 10
// axes [10c, 10c + 10) with weights in (0.3, 1.3], and now and then one axis of the
// next group, so the groups are linked but clearly separated.
std::vector<Embedding> grouped(std::size_t clusters, std::size_t per, std::uint64_t seed) {
    SplitMix64 rng(seed);
    std::vector<Embedding> out;
    const std::size_t dim = 10 * clusters;
    for (std::size_t i = 0; i < clusters * per; ++i) {
        // Items are interleaved across groups: with 4 groups, items 0, 4, 8, … belong to group 0.
        const std::size_t c = i % clusters;
        std::vector<double> v(dim, 0.0);
        std::size_t set = 0;
        // A draw that hits an axis already set is thrown away because v[a] is no longer zero, so
        // exactly 6 distinct axes of the group end up set.
        while (set < 6) {
            const std::size_t a = 10 * c + rng.next_u64() % 10;
            if (v[a] == 0.0) {
                v[a] = 0.3 + rng.next_f64();
                ++set;
            }
        }
        // About one item in five gets a link axis in the next group; the modulo by dim wraps the
        // last group's link back into group 0, so the groups form a ring.
        if (rng.next_f64() < 0.2) v[(10 * (c + 1) + rng.next_u64() % 10) % dim] = 0.5;
        // Sub-threshold noise on every other axis.
        for (std::size_t a = 0; a < dim; ++a)
            if (v[a] == 0.0) v[a] = 0.04 * (rng.next_f64() - 0.5);
        out.emplace_back(std::move(v));
    }
    return out;
}

// The normalised adjacency built the slow, obvious way: every candidate of item i
// sorted by (similarity, index) descending, the first k kept, both directions united.
struct Dense {
    // Holds D^−1/2 W D^−1/2, row-major.
    std::vector<double> m;  // n × n
    // Row sums of the symmetric weight matrix W, floored at 1e-6.
    std::vector<double> degrees;
};
// Only pairs with positive similarity are candidates. Each item's candidates are sorted by
// TopKEntry ordering, reversed to descending, and the first k are written to both W[i][j] and
// W[j][i]. An edge chosen by either end is therefore present, and a mutual choice writes the same
// value twice.
Dense brute_force_adjacency(const Sets& sets, std::size_t k) {
    const std::size_t n = sets.size();
    std::vector<double> w(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<TopKEntry> cand;
        for (std::size_t j = 0; j < n; ++j) {
            if (j == i) continue;
            const double s = jaccard_similarity(sets[i], sets[j]);
            if (s > 0) cand.push_back({s, j});
        }
        std::sort(cand.begin(), cand.end(), [](const TopKEntry& a, const TopKEntry& b) { return b < a; });
        for (std::size_t r = 0; r < std::min(k, cand.size()); ++r) {
            w[i * n + cand[r].index] = cand[r].similarity;
            w[cand[r].index * n + i] = cand[r].similarity;
        }
    }
    Dense d;
    d.degrees.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) d.degrees[i] += w[i * n + j];
        // The floor keeps an item with no edges from dividing by zero; its row of m stays all
        // zeros.
        d.degrees[i] = std::max(d.degrees[i], 1e-6);
    }
    d.m.assign(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            d.m[i * n + j] = w[i * n + j] / (std::sqrt(d.degrees[i]) * std::sqrt(d.degrees[j]));
    return d;
}

}  // namespace

TEST_CASE("active axes and Jaccard similarity") {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // An axis is active only when its magnitude is strictly above the threshold. 0.05 and −0.05
    // equal it and are dropped, NaN fails the comparison, and only −0.06 (axis 1) and 0.051 (axis
    // 4) remain.
    CHECK(active_axes(std::vector<double>{0.05, -0.06, 0.0, nan, 0.051, -0.05}, 0.05) ==
          std::vector<std::size_t>{1, 4});
    CHECK(active_axes(std::vector<double>{}, 0.05).empty());

    struct Case {
        std::vector<std::size_t> a, b;
        double expected;
    };
    // Jaccard is |a∩b| / |a∪b|, and an empty union gives 0. Example: {2,4,6,8,10} and {1,2,3,4}
    // share {2,4} in a union of 7, so 2/7. {1,2,3} and {2,3,4} give 2/4 = 0.5.
    const Case cases[] = {
        {{}, {}, 0.0},
        {{1, 2}, {}, 0.0},
        {{1, 2, 3}, {1, 2, 3}, 1.0},
        {{1, 2, 3}, {2, 3, 4}, 0.5},
        {{0, 5}, {1, 6}, 0.0},
        {{0, 1, 2, 3}, {3}, 0.25},
        {{2, 4, 6, 8, 10}, {1, 2, 3, 4}, 2.0 / 7.0},
    };
    for (const auto& c : cases) {
        CHECK(jaccard_similarity(c.a, c.b) == c.expected);
        // Swapping the arguments must give the same bits.
        CHECK(jaccard_similarity(c.b, c.a) == c.expected);
    }
}

TEST_CASE("bounded top-k keeps the k largest (similarity, index); ties keep the larger index") {
    SplitMix64 rng(11);
    for (std::size_t k : {1u, 2u, 5u, 17u}) {
        std::vector<TopKEntry> all;
        for (std::size_t i = 0; i < 60; ++i)
            all.push_back({static_cast<double>(rng.next_u64() % 4) * 0.25, i});  // many ties
        // Push in a scrambled order: the kept set must not depend on it.
        BoundedTopK q(k);
        // 37 and 60 are coprime, so (s·37) mod 60 pushes every index exactly once, in a scrambled
        // order.
        for (std::size_t s = 0; s < all.size(); ++s) q.push(all[(s * 37) % all.size()]);
        std::vector<TopKEntry> kept(q.entries().begin(), q.entries().end());
        std::sort(all.begin(), all.end(), [](const TopKEntry& a, const TopKEntry& b) { return b < a; });
        std::sort(kept.begin(), kept.end(), [](const TopKEntry& a, const TopKEntry& b) { return b < a; });
        // The reference is the full list sorted descending by the same ordering; both lists are
        // sorted before comparing, so the order of entries() is left unchecked.
        REQUIRE(kept.size() == k);
        for (std::size_t r = 0; r < k; ++r) {
            CHECK(kept[r].index == all[r].index);
            CHECK(kept[r].similarity == all[r].similarity);
        }
    }
    // With room for one entry and three equal similarities, index 9 must survive whichever order
    // they arrive in.
    BoundedTopK tie(1);
    tie.push({0.5, 7});
    tie.push({0.5, 3});
    tie.push({0.5, 9});
    CHECK(tie.entries()[0].index == 9);
}

TEST_CASE("Laplacian eigenmap: fitting errors") {
    struct Case {
        std::vector<std::vector<double>> rows;
        const char* message;
    };
    // The row-count check fires before the dimension check. In the third case there are 4 rows,
    // and the reported dimension 0 matches the empty first row.
    const Case cases[] = {
        {{}, "need at least 4 embeddings, got 0"},
        {{{1, 0}, {0, 1}, {1, 1}}, "need at least 4 embeddings, got 3"},
        {{{}, {1}, {1}, {1}}, "embedding dimension 0 is below the minimum 1 for this projection"},
    };
    for (const auto& c : cases) {
        std::vector<Embedding> rows;
        for (const auto& r : c.rows) rows.emplace_back(r);
        auto fitted = LaplacianEigenmapProjection::fit_with_params(rows, 15, RadialStrategy::magnitude(), 0.05);
        REQUIRE_FALSE(fitted.has_value());
        CHECK(fitted.error().message() == c.message);
    }
}

TEST_CASE("Laplacian eigenmap: eigenpairs of the brute-force normalised adjacency") {
    const auto rows = grouped(4, 12, 5);
    const std::size_t k = 6;
    // 4 groups of 12 give 48 items; k = 6 neighbours per item, threshold 0.05.
    auto fitted = LaplacianEigenmapProjection::fit_with_params(rows, k, RadialStrategy::magnitude(), 0.05);
    REQUIRE(fitted.has_value());
    const std::size_t n = rows.size();
    Sets sets;
    for (const auto& r : rows) sets.push_back(active_axes(r.values, 0.05));
    // The fitted active sets must match active_axes exactly, or the brute-force reference would
    // describe a different graph.
    for (std::size_t j = 0; j < n; ++j) {
        const auto s = fitted->active_set(j);
        REQUIRE(std::vector<std::size_t>(s.begin(), s.end()) == sets[j]);
    }
    const Dense d = brute_force_adjacency(sets, k);
    for (std::size_t i = 0; i < n; ++i) CHECK(fitted->degrees()[i] == doctest::Approx(d.degrees[i]).epsilon(1e-14));

    const auto& mu = fitted->eigenvalues();
    CHECK(mu[0] >= mu[1]);
    CHECK(mu[1] >= mu[2]);
    // The ratio is the mean absolute value of the three retained eigenvalues, compared for exact
    // equality.
    CHECK(fitted->connectivity_ratio() == (std::abs(mu[0]) + std::abs(mu[1]) + std::abs(mu[2])) / 3.0);
    CHECK(fitted->explained_variance_ratio() == fitted->connectivity_ratio());
    // Four linked groups: three non-trivial eigenvalues close to 1.
    CHECK(mu[2] > 0.7);

    double degree_sum = 0;
    for (double x : d.degrees) degree_sum += x;
    for (std::size_t c = 0; c < 3; ++c) {
        const auto v = fitted->coordinates(c);
        double norm2 = 0, along_trivial = 0, residual = 0;
        for (std::size_t i = 0; i < n; ++i) {
            norm2 += v[i] * v[i];
            // The trivial eigenvector of D^−1/2 W D^−1/2 is sqrt(degree) / sqrt(Σ degree), with
            // eigenvalue 1. Each coordinate vector must be orthogonal to it, which shows the
            // trivial pair is not among the three returned.
            along_trivial += v[i] * std::sqrt(d.degrees[i] / degree_sum);
            double mv = 0;
            for (std::size_t j = 0; j < n; ++j) mv += d.m[i * n + j] * v[j];
            residual += (mv - mu[c] * v[i]) * (mv - mu[c] * v[i]);
        }
        CHECK(norm2 == doctest::Approx(1.0));
        CHECK(std::abs(along_trivial) < 1e-9);
        // The residual ‖M v − μ v‖ uses a looser bound than the value checks, so it tests that
        // each vector solves the reference eigenproblem rather than testing the solver's own
        // precision.
        CHECK(std::sqrt(residual) < 1e-4);
    }
}

TEST_CASE("Laplacian eigenmap: clamped neighbour count, determinism, ragged rows") {
    // 3 groups of 4 items on 30 axes.
    const auto rows = grouped(3, 4, 21);  // 12 items
    auto fit = [&](std::size_t k) {
        auto f = LaplacianEigenmapProjection::fit_with_params(rows, k, RadialStrategy::magnitude(), 0.05);
        REQUIRE(f.has_value());
        // Moving out of the result leaves the fitted projection owned by the caller.
        return std::move(f).value();
    };
    auto same = [](const LaplacianEigenmapProjection& a, const LaplacianEigenmapProjection& b) {
        for (std::size_t c = 0; c < 3; ++c) {
            if (!same_bits(a.eigenvalues()[c], b.eigenvalues()[c])) return false;
            for (std::size_t i = 0; i < a.num_training_points(); ++i)
                if (!same_bits(a.coordinates(c)[i], b.coordinates(c)[i])) return false;
        }
        return true;
    };
    // k = 0 must behave like k = 1. With 12 items no item has more than 11 neighbours, so 11 and
    // 500 must give the same graph and the same bits.
    CHECK(same(fit(0), fit(1)));
    CHECK(same(fit(11), fit(500)));
    CHECK(same(fit(4), fit(4)));
    // Different neighbour counts must change the result, so the identical fits above are not
    // trivially identical.
    CHECK_FALSE(same(fit(2), fit(4)));

    // Rows of other lengths are accepted: only active sets matter.
    std::vector<Embedding> ragged(rows.begin(), rows.end());
    // Row 5 becomes a 4-long vector whose active set is {1, 3}; only the active sets enter the
    // graph.
    ragged[5] = Embedding(std::vector<double>{0.0, 0.9, 0.0, 0.7});
    auto r = LaplacianEigenmapProjection::fit_with_params(ragged, 4, RadialStrategy::magnitude(), 0.05);
    REQUIRE(r.has_value());
    // The reported dimensionality is still 30, the length of the other rows.
    CHECK(r->dimensionality() == 30);
    // A 2-long query with active set {1} must still project to finite coordinates.
    const auto p = r->project_to_3d(std::vector<double>{0.0, 0.9});
    CHECK(std::isfinite(p[0]));
}

TEST_CASE("Laplacian eigenmap: dense and sparse pair counting agree exactly") {
    // The same active sets laid out on 40 axes (dense: counted with bit rows) and
    // spread over 40 000 axes (sparse: counted through an inverted index).
    const auto rows = grouped(4, 12, 31);
    std::vector<Embedding> spread;
    for (const auto& r : rows) {
        std::vector<double> v(40000, 0.0);
        // Axis a maps to a·1000 + 7, so the 40 axes land on 7, 1007, …, 39007. The mapping is
        // one-to-one, so every Jaccard value and every graph is unchanged; only the counting path
        // differs.
        for (std::size_t a = 0; a < r.values.size(); ++a) v[a * 1000 + 7] = r.values[a];
        spread.emplace_back(std::move(v));
    }
    auto dense = LaplacianEigenmapProjection::fit_with_params(rows, 6, RadialStrategy::magnitude(), 0.05);
    auto sparse = LaplacianEigenmapProjection::fit_with_params(spread, 6, RadialStrategy::magnitude(), 0.05);
    REQUIRE(dense.has_value());
    REQUIRE(sparse.has_value());
    // Both paths must produce identical bits for degrees, eigenvalues and coordinates, not merely
    // close values.
    for (std::size_t i = 0; i < rows.size(); ++i) CHECK(same_bits(dense->degrees()[i], sparse->degrees()[i]));
    for (std::size_t c = 0; c < 3; ++c) {
        CHECK(same_bits(dense->eigenvalues()[c], sparse->eigenvalues()[c]));
        for (std::size_t i = 0; i < rows.size(); ++i)
            REQUIRE(same_bits(dense->coordinates(c)[i], sparse->coordinates(c)[i]));
    }
}

TEST_CASE("Laplacian eigenmap: out-of-sample placement") {
    const auto rows = grouped(4, 10, 8);
    // With a fixed radial strategy every projected point gets radius 3.0.
    auto fitted = LaplacianEigenmapProjection::fit_with_params(rows, 8, RadialStrategy::fixed(3.0), 0.05);
    REQUIRE(fitted.has_value());
    SUBCASE("no shared active axis: the origin, position (r, 0, 0), certainty 0") {
        // None of the three queries has an active axis: 0.01 is below the threshold, the empty
        // vector has no entries, and 60 zeros are all inactive.
        for (const auto& q : {std::vector<double>(40, 0.01), std::vector<double>{}, std::vector<double>(60, 0.0)}) {
            const auto xyz = fitted->project_to_3d(q);
            CHECK(xyz == std::array<double, 3>{0.0, 0.0, 0.0});
            const ProjectedPoint p = fitted->project_rich(q);
            CHECK(p.position.r == 3.0);
            CHECK(p.position.theta == 0.0);
            CHECK(p.position.phi == 0.0);
            CHECK(p.certainty == 0.0);
            CHECK(p.projection_magnitude == 0.0);
        }
    }
    SUBCASE("a training vector lands by the Nyström formula and a scaled copy at the same place") {
        const auto& v = rows[6].values;
        const auto xyz = fitted->project_to_3d(v);
        // Reference: the formula evaluated directly over all training items.
        const auto a = active_axes(v, 0.05);
        std::vector<double> s(rows.size());
        double total = 0;
        // The query's degree `total` sums its similarity to every training item, not only its top
        // k. Coordinate c is then Σ_j s_j / (√total · √d_j) · v_c[j], divided by μ_c.
        for (std::size_t j = 0; j < rows.size(); ++j) total += s[j] = jaccard_similarity(a, fitted->active_set(j));
        for (std::size_t c = 0; c < 3; ++c) {
            double acc = 0;
            for (std::size_t j = 0; j < rows.size(); ++j)
                acc += s[j] / (std::sqrt(total) * std::sqrt(fitted->degrees()[j])) * fitted->coordinates(c)[j];
            CHECK(xyz[c] == doctest::Approx(acc / fitted->eigenvalues()[c]).epsilon(1e-12));
        }
        std::vector<double> twice(v);
        // Doubling keeps the noise at most 0.04 and the active weights above 0.05, so the active
        // set and hence the direction are unchanged, while intensity doubles.
        for (double& x : twice) x *= 2.0;  // noise stays below the threshold: same active set
        const ProjectedPoint p = fitted->project_rich(v);
        const ProjectedPoint p2 = fitted->project_rich(twice);
        CHECK(p2.position.theta == p.position.theta);
        CHECK(p2.position.phi == p.position.phi);
        CHECK(p2.intensity == doctest::Approx(2.0 * p.intensity));
        // Certainty is tanh of the projection magnitude; intensity equals the embedding's own
        // magnitude.
        CHECK(p.certainty == doctest::Approx(std::tanh(p.projection_magnitude)));
        CHECK(p.intensity == doctest::Approx(rows[6].magnitude()));
        CHECK(p.position.r == 3.0);
    }
}
