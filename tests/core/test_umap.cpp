/*
 * Exercises the UMAP sphere projection end to end. `clustered` makes seeded synthetic embeddings,
 * `UmapGraph::build` turns them into a neighbour graph, and `UmapSphereProjection::fit_from_graph`
 * (or `fit`, which builds the graph itself) lays the items out on the unit sphere. The tests check
 * input errors, graph weights and neighbour order, determinism and seed dependence, and exact
 * placement of training vectors. They also cover the switch to a neighbour index at 2000 rows, the
 * SplitMix64 jump-ahead and `ExactModulo`, bit-for-bit equality of the threaded fit, and epoch
 * counts chosen by corpus size.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "doctest.h"
#include "test_threads.h"
#include "projection/rng.h"
#include "projection/umap.h"

using namespace korvalen;

namespace {

// n points in `clusters` tight groups around random directions in `dim` dims.
std::vector<Embedding> clustered(std::size_t n, std::size_t dim, std::size_t clusters, std::uint64_t seed,
                                 std::vector<std::uint32_t>* labels = nullptr) {
    // One generator draws the centres first and then each point's noise, so the same seed always
    // gives the same corpus; reordering the draws would change every point.
    SplitMix64 rng(seed);
    std::vector<std::vector<double>> centres;
    for (std::size_t c = 0; c < clusters; ++c) centres.push_back(gaussian_vector(dim, rng));
    std::vector<Embedding> out;
    for (std::size_t i = 0; i < n; ++i) {
        // Points go to clusters round-robin: with n = 150 and 3 clusters, points 0, 3, 6, … get
        // label 0 and each cluster holds 50 points.
        const std::size_t c = i % clusters;
        std::vector<double> v = gaussian_vector(dim, rng);
        // The noise is scaled by 0.15, so each point stays close to its centre compared with the
        // spread between centres.
        for (std::size_t d = 0; d < dim; ++d) v[d] = centres[c][d] + 0.15 * v[d];
        out.emplace_back(std::move(v));
        if (labels) labels->push_back(static_cast<std::uint32_t>(c));
    }
    return out;
}

// Euclidean length of a 3-D position, used to check that points sit on the unit sphere (length 1).
double norm3(const Vec3& p) { return std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]); }

}  // namespace

TEST_CASE("curve parameters from min_dist") {
    // For min_dist 0.1, b is held to a relative tolerance of 1e-9 while a gets 1e-3.
    auto [a1, b1] = fit_curve_parameters(0.1);
    CHECK(a1 == doctest::Approx(1.568).epsilon(1e-3));
    CHECK(b1 == doctest::Approx(0.9).epsilon(1e-9));
    auto [a2, b2] = fit_curve_parameters(0.5);
    CHECK(a2 == doctest::Approx(0.590).epsilon(2e-3));
    CHECK(b2 == doctest::Approx(1.331).epsilon(1e-3));
}

TEST_CASE("umap corpus checks and small corpora") {
    UmapFitParams params;
    params.n_epochs = 10;
    // Three points is one short of the fit's minimum of 4.
    auto three = clustered(3, 8, 1, 1);
    auto r = UmapSphereProjection::fit(three, nullptr, RadialStrategy::magnitude(), params);
    REQUIRE_FALSE(r);
    CHECK(r.error().message() == "need at least 4 embeddings, got 3");

    std::vector<Embedding> low{Embedding(std::vector<double>{1, 2}), Embedding(std::vector<double>{1, 2})};
    // Two 2-dimensional rows are refused for their dimension, and the empty corpus gets its own
    // message, so `build` checks both before any neighbour search.
    CHECK(UmapGraph::build(low, 5).error().message() ==
          "embedding dimension 2 is below the minimum 3 for this projection");
    CHECK(UmapGraph::build({}, 5).error().message() == "need at least one embedding to fit a projection");

    auto four = clustered(4, 8, 2, 2);
    // 15 neighbours are asked for but only 3 other points exist, so k shrinks to n − 1 = 3 and
    // every row gets exactly 3 neighbours.
    auto g = UmapGraph::build(four, 15);
    REQUIRE(g);
    CHECK(g->k() == 3);
    for (std::size_t i = 0; i < 4; ++i) CHECK(g->neighbors(i).size() == 3);

    // The label slice must have one entry per graph item; 3 labels for 4 items is rejected.
    std::vector<std::uint32_t> wrong{0, 1, 0};
    auto bad = UmapSphereProjection::fit_from_graph(*g, &wrong, RadialStrategy::magnitude(), params);
    REQUIRE_FALSE(bad);
    CHECK(bad.error().message() == "auxiliary slice has length 3, expected 4");
}

TEST_CASE("umap graph: weights in (0, 1], neighbours most similar first") {
    auto data = clustered(120, 16, 4, 3);
    auto g = UmapGraph::build(data, 10);
    REQUIRE(g);
    for (std::size_t i = 0; i < g->size(); ++i) {
        const auto nb = g->neighbors(i);
        const auto w = g->weights(i);
        REQUIRE(nb.size() == 10);
        // The start value 2.0 is chosen so that the first neighbour's similarity stays under it.
        double prev = 2.0;
        for (std::size_t e = 0; e < nb.size(); ++e) {
            CHECK(nb[e] != i);
            CHECK(w[e] > 0.0);
            CHECK(w[e] <= 1.0);
            double s = 0;
            // Similarity is the dot product of the graph's stored vectors. Each neighbour must be
            // no more similar than the one before it, with 1e-12 slack for rounding.
            for (std::size_t d = 0; d < g->dim(); ++d) s += g->vector(i)[d] * g->vector(nb[e])[d];
            CHECK(s <= prev + 1e-12);
            prev = s;
        }
        // Even before any epoch, each starting position lies on the unit sphere.
        CHECK(norm3(g->initial_positions()[i]) == doctest::Approx(1.0));
    }
}

TEST_CASE("umap fit: zero epochs keeps the start, fits are deterministic, seeds matter") {
    std::vector<std::uint32_t> labels;
    auto data = clustered(150, 12, 3, 4, &labels);
    auto g = UmapGraph::build(data, 10);
    REQUIRE(g);
    UmapFitParams params;
    params.n_epochs = 0;
    auto still = UmapSphereProjection::fit_from_graph(*g, nullptr, RadialStrategy::magnitude(), params);
    REQUIRE(still);
    // With zero epochs the fit returns the graph's initial positions unchanged.
    CHECK(still->positions() == g->initial_positions());

    params.n_epochs = 60;
    params.category_weight = 0.5;
    params.warm_start_anchor = 0.1;
    auto a = UmapSphereProjection::fit_from_graph(*g, &labels, RadialStrategy::magnitude(), params);
    auto b = UmapSphereProjection::fit_from_graph(*g, &labels, RadialStrategy::magnitude(), params);
    REQUIRE(a);
    REQUIRE(b);
    // Two fits with identical inputs and parameters must agree exactly, not just approximately.
    CHECK(a->positions() == b->positions());
    for (const auto& p : a->positions()) CHECK(norm3(p) == doctest::Approx(1.0));
    params.seed = 7;
    auto c = UmapSphereProjection::fit_from_graph(*g, &labels, RadialStrategy::magnitude(), params);
    // Only the seed changed, so differing positions show that the seed drives the layout.
    CHECK(c->positions() != a->positions());
    CHECK(a->knn_preservation() >= 0.0);
    CHECK(a->knn_preservation() <= 1.0);
}

TEST_CASE("umap projection: training vectors (and power-of-two multiples) land exactly on their positions") {
    auto data = clustered(80, 10, 4, 5);
    UmapFitParams params;
    params.n_epochs = 30;
    auto proj = UmapSphereProjection::fit(data, nullptr, RadialStrategy::magnitude(), params);
    REQUIRE(proj);
    // These indices cover the first point, the last point and one in the middle.
    for (std::size_t i : {0u, 17u, 79u}) {
        std::vector<double> scaled = data[i].values;
        for (double& x : scaled) x *= 4.0;  // a power of two keeps the normalised values bit-identical
        const ProjectedPoint rich = proj->project_rich(scaled);
        CHECK(rich.certainty == 1.0);
        const Vec3& p = proj->positions()[i];
        const auto x = rich.position;
        // The spherical angles are converted back to Cartesian form: x = sin φ cos θ and z = cos
        // φ, with φ measured from the z axis.
        CHECK(std::sin(x.phi) * std::cos(x.theta) == doctest::Approx(p[0]));
        CHECK(std::cos(x.phi) == doctest::Approx(p[2]));
        // The magnitude strategy sets the radius to the query's own length, here four times the
        // training vector's length.
        CHECK(x.r == doctest::Approx(data[i].magnitude() * 4.0));
    }
    // An unseen vector lands inside the ball with certainty in [0, 1].
    std::vector<double> other(10, 0.3);
    const auto xyz = proj->project_xyz(other);
    CHECK(xyz.certainty >= 0.0);
    CHECK(xyz.certainty <= 1.0);
    // A query of the wrong length throws instead of returning an error value.
    CHECK_THROWS_WITH(proj->project(std::vector<double>(9, 1.0)), "expected dimension 10, got 9");
}

TEST_CASE("umap switches to the neighbour index at 2000 rows") {
    // 1999 rows must build without a neighbour index and 2000 rows with one.
    for (std::size_t n : {1999u, 2000u}) {
        auto data = clustered(n, 8, 10, 6);
        auto g = UmapGraph::build(data, 5);
        REQUIRE(g);
        CHECK(static_cast<bool>(g->ann()) == (n >= 2000));
    }
}

TEST_CASE("split-mix draws by jump-ahead and the exact modulo") {
    // draw_at and advance reproduce the sequential stream.
    SplitMix64 seq(12345);
    std::vector<std::uint64_t> stream(50);
    for (auto& x : stream) x = seq.next_u64();
    // draw_at(seed, d) must equal the d-th output of a stream started from that seed, including d
    // = 0.
    for (std::uint64_t d : {0u, 1u, 17u, 49u}) CHECK(SplitMix64::draw_at(12345, d) == stream[d]);
    SplitMix64 skipped(12345);
    // Skipping 30 outputs leaves output 30 as the next draw.
    skipped.advance(30);
    CHECK(skipped.next_u64() == stream[30]);

    // The modulo equals % for every divisor size and for the numerators next to its
    // multiples and at the ends of the range.
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    SplitMix64 rng(7);
    // The divisors sit around the 32-bit and 63-bit boundaries and at both ends of the 64-bit
    // range.
    std::vector<std::uint64_t> divisors = {1, 2, 3, 7, 10, 15, 1797, 10000, (1ull << 32) - 1, 1ull << 32,
                                           (1ull << 32) + 1, 1ull << 63, (1ull << 63) + 1, top - 1, top};
    // Shifting random values right by 0, 3, …, 57 bits gives divisors of many bit lengths.
    for (int r = 0; r < 20; ++r) divisors.push_back(rng.next_u64() >> (r * 3));
    for (const std::uint64_t d : divisors) {
        CAPTURE(d);
        const ExactModulo mod(d);
        // top / d * d is the largest multiple of d not above top; for d = 10 that is
        // 18446744073709551610. For large d, values such as 2 * d wrap modulo 2^64 and are still
        // valid numerators.
        std::vector<std::uint64_t> xs = {0, 1, d - 1, d, d + 1, 2 * d - 1, 2 * d, top, top - 1, top / d * d,
                                         top / d * d - 1, 1ull << 63};
        for (int r = 0; r < 200; ++r) xs.push_back(rng.next_u64());
        for (const std::uint64_t x : xs) REQUIRE(mod(x) == x % d);
    }
}

TEST_CASE("umap: the parallel epoch equals the sequential epoch bit for bit at 1 and 2 threads") {
    // The sequential epoch adds each force as soon as it is computed; the parallel
    // one pre-draws by jump-ahead, computes blocks of forces on the workers and
    // applies them by item ranges. Positions must agree to the last bit.
    struct Case {
        const char* name;
        std::size_t n, k, epochs, rate;
        double category_weight, anchor;
        std::size_t forces_per_block;  // 0: the default block
    };
    const Case cases[] = {
        {"plain, default blocks over several blocks", 900, 15, 12, 5, 0.0, 0.0, 0},
        {"categories and anchor, past the second timing round", 300, 10, 56, 5, 0.5, 0.1, 0},
        {"tiny blocks, categories split over blocks", 120, 6, 20, 3, 0.8, 0.05, 7},
        {"one force per block", 40, 4, 10, 2, 0.3, 0.0, 1},
        {"no negative samples", 200, 8, 15, 0, 0.0, 0.2, 0},
        {"a single category left for the push", 60, 5, 10, 4, 1.0, 0.0, 16},
        {"more draws per edge than a batch of the fast epoch holds", 50, 4, 3, 300, 0.0, 0.0, 0},
    };
    // Doubles are compared by their bit patterns, so any rounding difference fails the check,
    // where == might hide it (for example 0.0 against -0.0).
    auto bits = [](const std::vector<Vec3>& p) {
        std::vector<std::uint64_t> out;
        for (const Vec3& v : p)
            for (double x : v) out.push_back(std::bit_cast<std::uint64_t>(x));
        return out;
    };
    // Every case runs with both the exact epoch and the fast epoch.
    for (const bool fast : {false, true})
    for (const Case& c : cases) {
        CAPTURE(c.name);
        CAPTURE(fast);
        std::vector<std::uint32_t> labels;
        auto data = clustered(c.n, 10, 4, 21, &labels);
        if (std::string(c.name).find("single category") != std::string::npos)
            for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = i == 0 ? 0 : 1;  // item 0 alone
        auto g = UmapGraph::build(data, c.k);
        REQUIRE(g);
        UmapFitParams params;
        params.seed = 42;  // the cases were chosen under this seed
        params.n_epochs = c.epochs;
        params.negative_sample_rate = c.rate;
        params.category_weight = c.category_weight;
        params.warm_start_anchor = c.anchor;
        params.fast_epoch = fast;
        // Labels are passed only when the category weight is positive; otherwise the fit gets no
        // labels.
        const std::vector<std::uint32_t>* lab = c.category_weight > 0.0 ? &labels : nullptr;
        // The reference is the layout from umap_fitted_positions with the default block size (0).
        const auto reference = bits(umap_fitted_positions(*g, lab, params, 0));
        if (fast) {  // the fast coefficients were taken: other bits than the exact epoch's
            UmapFitParams exact = params;
            exact.fast_epoch = false;
            CHECK(bits(umap_fitted_positions(*g, lab, exact, 0)) != reference);
        }
        for (int threads : {1, 2}) {
            CAPTURE(threads);
            // The fit runs while a ThreadCount for 1 or 2 threads is alive.
            ThreadCount count(threads);
            auto fitted = UmapSphereProjection::fit_from_graph(*g, lab, RadialStrategy::magnitude(), params);
            REQUIRE(fitted);
            CHECK(bits(fitted->positions()) == reference);
            // An explicit small block size must give the same bits as the default block size.
            if (c.forces_per_block > 0) CHECK(bits(umap_fitted_positions(*g, lab, params, c.forces_per_block)) == reference);
        }
        // The forces moved the layout at all (a loop that skipped them would agree trivially).
        CHECK(bits(g->initial_positions()) != reference);
    }
}

TEST_CASE("umap: epochs by corpus size") {
    // The size rule gives 500 epochs up to 10000 rows and 200 above that.
    CHECK(umap_epochs_for_size(4) == 500);
    CHECK(umap_epochs_for_size(10000) == 500);
    CHECK(umap_epochs_for_size(10001) == 200);
    // The fit then ignores n_epochs: the same bits as 500 epochs asked for.
    auto data = clustered(120, 8, 3, 5);
    auto g = UmapGraph::build(data, 8);
    REQUIRE(g);
    UmapFitParams by_size;
    by_size.n_epochs = 3;
    by_size.epochs_by_size = true;
    UmapFitParams explicit_500;
    explicit_500.n_epochs = 500;
    const auto a = UmapSphereProjection::fit_from_graph(*g, nullptr, RadialStrategy::magnitude(), by_size);
    const auto b = UmapSphereProjection::fit_from_graph(*g, nullptr, RadialStrategy::magnitude(), explicit_500);
    REQUIRE(a);
    REQUIRE(b);
    CHECK(a->positions() == b->positions());
    by_size.epochs_by_size = false;
    // With the size rule off, the 3 requested epochs give a different layout, so the match above
    // came from the size rule.
    CHECK(umap_fitted_positions(*g, nullptr, by_size, 0) != b->positions());
}
