/*
 * Checks the linear projection layer from the bottom up: embedding norms, error texts, radial
 * strategies, placement helpers and the dimension contract, then the seeded SplitMix64 generator
 * and Gaussian sampler, the top-three eigen solver and Gram builder, and finally PCA and random
 * projection. The fixtures spectral_rows and corpus draw from fixed seeds, so exact equality
 * between two runs or two code paths is a meaningful check. Reference values such as the
 * covariance sums and the Box–Muller formula are recomputed by brute force inside the tests.
 */
#include <cmath>
#include <string>
#include <vector>

#include "doctest.h"
#include "geometry/constants.h"
#include "projection/eigen.h"
#include "projection/embedding.h"
#include "projection/projection.h"
#include "projection/projection_error.h"
#include "projection/radial.h"
#include "projection/rng.h"
#include "support/contract.h"

using namespace korvalen;

TEST_CASE("Embedding magnitude and normalisation") {
    CHECK(Embedding(std::vector<double>{3, 4}).magnitude() == 5.0);
    CHECK(Embedding().magnitude() == 0.0);
    CHECK(Embedding().normalized().values.empty());
    // A zero vector normalises to the first unit axis instead of dividing by zero, while an empty
    // vector has magnitude 0 and stays empty.
    CHECK(Embedding(std::vector<double>{0, 0, 0}).normalized().values == std::vector<double>{1, 0, 0});
    // 1e-300 squared underflows to 0, yet the result must still be exactly (1, 0).
    CHECK(Embedding(std::vector<double>{1e-300, 0}).normalized().values == std::vector<double>{1, 0});
    // Exact comparison works because 3/5 and 4/5 round to the same doubles as the literals 0.6 and
    // 0.8.
    CHECK(Embedding(std::vector<double>{0, 3, 4}).normalized().values == std::vector<double>{0, 0.6, 0.8});
}

TEST_CASE("ProjectionError messages") {
    struct Case {
        ProjectionError e;
        const char* text;
    };
    // The texts show the argument order: inconsistent_dimension takes (index, expected, actual),
    // and too_few_embeddings and auxiliary_length_mismatch take (expected, actual).
    const Case cases[] = {
        {ProjectionError::empty_input(), "need at least one embedding to fit a projection"},
        {ProjectionError::dimension_too_low(2, 3), "embedding dimension 2 is below the minimum 3 for this projection"},
        {ProjectionError::inconsistent_dimension(2, 5, 4), "embedding 2 has dimension 4, expected 5"},
        {ProjectionError::too_few_embeddings(4, 3), "need at least 4 embeddings, got 3"},
        {ProjectionError::invalid_bandwidth(0.0), "kernel bandwidth σ must be positive, got 0"},
        {ProjectionError::invalid_bandwidth(-0.25), "kernel bandwidth σ must be positive, got -0.25"},
        {ProjectionError::auxiliary_length_mismatch(4, 3), "auxiliary slice has length 3, expected 4"},
    };
    for (const Case& c : cases) CHECK(c.e.message() == c.text);
}

TEST_CASE("RadialStrategy variants and shared callables") {
    // The fields are magnitude 2.0, projection magnitude 0.5 and certainty 0.25, which the
    // context_fn sum of 2.75 confirms.
    const RadialContext ctx{2.0, 0.5, 0.25};
    CHECK(RadialStrategy().kind() == RadialStrategy::Kind::Magnitude);
    CHECK(RadialStrategy().radius(ctx) == 2.0);
    CHECK(RadialStrategy::fixed(7.5).radius(ctx) == 7.5);
    CHECK(RadialStrategy::fixed(7.5).value() == 7.5);
    CHECK(RadialStrategy::projection_magnitude().radius(ctx) == 0.5);
    // certainty_scaled multiplies its factor by the certainty: 8 × 0.25 = 2.0.
    CHECK(RadialStrategy::certainty_scaled(8).radius(ctx) == 2.0);
    int calls = 0;
    // The lambda captures the counter by reference, so calls counts invocations through both the
    // original and the copy; two radius calls give exactly 2, so copying invokes nothing.
    auto fn = RadialStrategy::magnitude_fn([&calls](double m) { ++calls; return m * 10; });
    RadialStrategy copy = fn;
    CHECK(copy.kind() == RadialStrategy::Kind::MagnitudeFn);
    CHECK(copy.radius(ctx) == 20.0);
    CHECK(fn.radius(ctx) == 20.0);
    CHECK(calls == 2);
    auto cf = RadialStrategy::context_fn([](const RadialContext& c) { return c.magnitude + c.projection_magnitude + c.certainty; });
    CHECK(cf.radius(ctx) == 2.75);
    // ContextFn has underlying value 5.
    CHECK(static_cast<int>(cf.kind()) == 5);
}

TEST_CASE("placement helpers") {
    const SphericalPoint flat = place_direction(0, 0, 0, 0, 3.0);
    CHECK(flat.r == 3.0);
    CHECK(flat.theta == 0.0);
    CHECK(flat.phi == 0.0);
    // The radius comes from the last argument (5), not from the vector length (2); a direction
    // along the third axis gives phi 0.
    const SphericalPoint up = place_direction(0, 0, 2, 2, 5.0);
    CHECK(up.r == 5.0);
    CHECK(up.phi == 0.0);
    // place_volumetric uses the Euclidean length of its arguments as r: the origin gives 0 and (0,
    // 3, 4) gives 5.
    const SphericalPoint centre = place_volumetric(0, 0, 0);
    CHECK(centre.r == 0.0);
    CHECK(place_volumetric(0, 3, 4).r == 5.0);
}

TEST_CASE("dimension contract message") {
    // check_dimension(expected, actual) is silent on a match and otherwise throws
    // ContractViolation naming both numbers.
    CHECK_NOTHROW(check_dimension(4, 4));
    try {
        check_dimension(4, 3);
        FAIL("no throw");
    } catch (const ContractViolation& e) {
        CHECK(std::string(e.what()) == "expected dimension 4, got 3");
    }
}

TEST_CASE("SplitMix64 and the Gaussian sampler") {
    SplitMix64 rng(0);
    // Reference outputs of SplitMix64 seeded with 0.
    CHECK(rng.next_u64() == 0xE220A8397B1DCDAFULL);
    CHECK(rng.next_u64() == 0x6E789E6AA1B965F4ULL);
    // Equal seeds must yield bit-identical Gaussian vectors.
    SplitMix64 a(42), b(42);
    const std::vector<double> g1 = gaussian_vector(1000, a);
    const std::vector<double> g2 = gaussian_vector(1000, b);
    CHECK(g1 == g2);
    // The state advances by one fixed increment per draw. 1000 Gaussians costing 2000 increments
    // means each one uses exactly two uniform draws and keeps no spare value.
    CHECK(a.state() == 42 + 2000 * 0x9E3779B97F4A7C15ULL);
    double mean = 0, var = 0;
    for (double x : g1) mean += x;
    mean /= 1000;
    for (double x : g1) var += (x - mean) * (x - mean);
    var /= 1000;
    // With 1000 samples the standard error is about 0.032 for the mean and √(2/1000) ≈ 0.045 for
    // the variance, so the bounds 0.1 and 0.15 sit near three standard errors.
    CHECK(std::fabs(mean) < 0.1);
    CHECK(std::fabs(var - 1.0) < 0.15);
    // Box–Muller from the first two draws.
    SplitMix64 c(7), d(7);
    const double u1 = c.next_f64(), u2 = c.next_f64();
    // Exact equality requires gaussian to take the two draws in this order and use the cosine
    // branch.
    CHECK(gaussian(d) == std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2));
}

namespace {
// Rows with a known spectrum: coordinates along three axes with distinct variances.
std::vector<double> spectral_rows(std::size_t n, std::size_t dim) {
    SplitMix64 rng(123);
    std::vector<double> rows(n * dim);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < dim; ++j) {
            // Scales 3, 2 and 1.5 on axes 1, 4 and 0 give variances 9, 4 and 2.25 against 0.01
            // elsewhere, so the top eigenvectors follow those axes in that order; dim must exceed
            // 4.
            const double scale = j == 1 ? 3.0 : j == 4 ? 2.0 : j == 0 ? 1.5 : 0.1;
            rows[i * dim + j] = scale * gaussian(rng);
        }
    return rows;
}
}  // namespace

TEST_CASE("top_k_eigenvectors finds the dominant axes on both paths") {
    // The shapes cover more rows than columns, far fewer rows (6 × 40), a square 300 × 300 case
    // and a large 2000 × 37 case.
    for (auto [n, dim] : {std::pair<std::size_t, std::size_t>{400, 9}, {6, 40}, {300, 300}, {2000, 37}}) {
        const std::vector<double> rows = spectral_rows(n, dim);
        const TopEigen e = top_k_eigenvectors(rows, n, dim);
        // Reference eigenvalues: the covariance along the planted axes.
        std::vector<std::vector<double>> list(n);
        for (std::size_t i = 0; i < n; ++i) list[i].assign(rows.begin() + i * dim, rows.begin() + (i + 1) * dim);
        // The flat row-major overload and the list-of-vectors overload must agree bit for bit.
        const TopEigen same = top_k_eigenvectors(list, dim);
        for (int k = 0; k < 3; ++k) {
            CHECK(e.vectors[k] == same.vectors[k]);
            CHECK(e.values[k] == same.values[k]);
            double len = 0;
            for (double x : e.vectors[k]) len += x * x;
            CHECK(std::fabs(len - 1.0) < 1e-9);
        }
        double sum = 0;
        for (double x : rows) sum += x * x;
        // sum_squared_norms is the sum of every squared entry, checked to a relative 1e-9.
        CHECK(std::fabs(e.sum_squared_norms - sum) < 1e-9 * sum);
        CHECK(e.values[0] >= e.values[1]);
        CHECK(e.values[1] >= e.values[2]);
        // Axis recovery is asserted only when rows outnumber columns; the 6 × 40 and 300 × 300
        // shapes check only ordering, unit length and agreement.
        if (n > dim) {
            // An absolute component near 1 means the vector lies along that axis up to sign.
            CHECK(std::fabs(std::fabs(e.vectors[0][1]) - 1.0) < 1e-2);
            CHECK(std::fabs(std::fabs(e.vectors[1][4]) - 1.0) < 1e-2);
            CHECK(std::fabs(std::fabs(e.vectors[2][0]) - 1.0) < 1e-2);
        }
    }
}

TEST_CASE("the Gram and fused evaluations agree up to rounding") {
    for (auto [n, dim] : {std::pair<std::size_t, std::size_t>{500, 20}, {12, 30}}) {
        const std::vector<double> rows = spectral_rows(n, dim);
        const TopEigen g = top_k_eigenvectors(rows, n, dim, EigenPath::Gram);
        const TopEigen f = top_k_eigenvectors(rows, n, dim, EigenPath::Fused);
        // The norm sums must match to a relative 1e-12 and the eigenvalues to 1e-9.
        CHECK(g.sum_squared_norms == doctest::Approx(f.sum_squared_norms).epsilon(1e-12));
        for (int k = 0; k < 3; ++k) {
            CHECK(g.values[k] == doctest::Approx(f.values[k]).epsilon(1e-9));
            // Same seeded start, so the same sign.
            CHECK(dot(g.vectors[k], f.vectors[k]) == doctest::Approx(1.0).epsilon(1e-6));
        }
    }
}

TEST_CASE("top_k_eigenvectors of zero rows accepts the start vectors with eigenvalue 0") {
    // All-zero data must give eigenvalues of exactly 0 while the returned vectors stay unit
    // length.
    const std::vector<double> rows(5 * 4, 0.0);
    const TopEigen e = top_k_eigenvectors(rows, 5, 4);
    for (int k = 0; k < 3; ++k) CHECK(e.values[k] == 0.0);
    double len = 0;
    for (double x : e.vectors[0]) len += x * x;
    CHECK(std::fabs(len - 1.0) < 1e-12);
}

TEST_CASE("Gram matrix matches the plain triple loop, including padding and several blocks") {
    const std::size_t n = 600, dim = 13;
    const std::vector<double> rows = spectral_rows(n, dim);
    // The callback receives a first row b, a row count c and a buffer, and must write those c rows
    // into it in row-major order.
    const std::vector<double> g = gram_matrix(n, dim, [&](std::size_t b, std::size_t c, double* out) {
        std::copy(rows.begin() + b * dim, rows.begin() + (b + c) * dim, out);
    });
    for (std::size_t i = 0; i < dim; ++i)
        for (std::size_t j = 0; j < dim; ++j) {
            double s = 0;
            for (std::size_t k = 0; k < n; ++k) s += rows[k * dim + i] * rows[k * dim + j];
            // The tolerance is relative to 1 + |s|, so entries near zero are judged absolutely.
            CHECK(std::fabs(g[i * dim + j] - s) < 1e-10 * (1 + std::fabs(s)));
            // Symmetry is checked exactly, not within rounding.
            CHECK(g[i * dim + j] == g[j * dim + i]);
        }
}

// ---- PCA and random projection ---------------------------------------------------------
#include "geometry/conversions.h"
#include "projection/pca.h"
#include "projection/random_projection.h"

namespace {
// Each Gaussian vector gets +4 on axis i % 3, so items rotate through three offsets; dim must be
// at least 3.
std::vector<Embedding> corpus(std::size_t n, std::size_t dim, std::uint64_t seed) {
    SplitMix64 rng(seed);
    std::vector<Embedding> out;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<double> v = gaussian_vector(dim, rng);
        v[i % 3] += 4.0;  // three clusters
        out.emplace_back(std::move(v));
    }
    return out;
}
Embedding emb(std::initializer_list<double> v) { return Embedding(std::vector<double>(v)); }
}  // namespace

TEST_CASE("PCA fit errors in their order") {
    const std::vector<Embedding> none;
    CHECK(PcaProjection::fit(none).error().message() == "need at least one embedding to fit a projection");
    // The first embedding's dimension 2 is reported as too low even though the second differs, so
    // the minimum check comes before the consistency check.
    CHECK(PcaProjection::fit(std::vector{emb({1, 2}), emb({1, 2, 3})}).error().message() ==
          "embedding dimension 2 is below the minimum 3 for this projection");
    // The reported index is the zero-based position of the first mismatching embedding.
    CHECK(PcaProjection::fit(std::vector{emb({1, 2, 3, 4, 5}), emb({1, 2, 3, 4, 5}), emb({1, 2, 3, 4})})
              .error()
              .message() == "embedding 2 has dimension 4, expected 5");
    const auto four = corpus(4, 5, 1);
    const std::vector<double> three_weights{1, 1, 1};
    CHECK(PcaProjection::fit_weighted(four, three_weights).error().message() ==
          "auxiliary slice has length 3, expected 4");
    // The weight count is checked before the corpus itself.
    CHECK(PcaProjection::fit_weighted(none, three_weights).error().message() ==
          "auxiliary slice has length 3, expected 0");
}

TEST_CASE("PCA fits deterministically and non-positive weights fall back to fit") {
    const auto c = corpus(500, 12, 9);
    const auto a = PcaProjection::fit(c).value();
    const auto b = PcaProjection::fit(c).value();
    CHECK(a.components() == b.components());
    CHECK(a.eigenvalues() == b.eigenvalues());
    CHECK(a.mean() == b.mean());
    CHECK(a.dimensionality() == 12);
    const std::vector<double> bad(500, -1.0);
    const std::vector<double> nan_weights(500, std::nan(""));
    // All-negative and all-NaN weights both reduce to the unweighted fit exactly, not
    // approximately.
    for (const std::vector<double>* w : {&bad, &nan_weights}) {
        const auto f = PcaProjection::fit_weighted(c, *w).value();
        CHECK(f.components() == a.components());
        CHECK(f.eigenvalues() == a.eigenvalues());
        CHECK(f.total_variance() == a.total_variance());
    }
    // Unit weights give the plain covariance up to rounding.
    const std::vector<double> ones(500, 1.0);
    const auto u = PcaProjection::fit_weighted(c, ones).value();
    for (int k = 0; k < 3; ++k) CHECK(u.eigenvalues()[k] == doctest::Approx(a.eigenvalues()[k]).epsilon(1e-9));
    CHECK(a.explained_variance_ratio() > 0.0);
    CHECK(a.explained_variance_ratio() <= 1.0);
}

TEST_CASE("PCA projection: scale invariance, magnitude radius, zero input, certainty") {
    const auto c = corpus(300, 8, 3);
    const auto pca = PcaProjection::fit(c).value();
    std::vector<double> q = c[5].values;
    std::vector<double> q3 = q;
    for (double& x : q3) x *= 3.0;
    const ProjectedPoint a = pca.project_rich(q), b = pca.project_rich(q3);
    // Angles depend only on direction, so scaling by 3 leaves theta and phi unchanged.
    CHECK(a.position.theta == doctest::Approx(b.position.theta).epsilon(1e-12));
    CHECK(a.position.phi == doctest::Approx(b.position.phi).epsilon(1e-12));
    CHECK(b.position.r == doctest::Approx(3.0 * a.position.r));
    // Under the default Magnitude strategy r is the query's Euclidean norm, and intensity copies
    // r.
    CHECK(a.position.r == doctest::Approx(Embedding(q).magnitude()));
    CHECK(a.intensity == a.position.r);
    CHECK(a.certainty >= 0.0);
    CHECK(a.certainty <= 1.0);
    const auto xyz = pca.project_xyz_residual(q);
    // projection_magnitude is exactly the length of the project_xyz_residual vector.
    CHECK(a.projection_magnitude == std::sqrt(xyz.x * xyz.x + xyz.y * xyz.y + xyz.z * xyz.z));

    const std::vector<double> zero(8, 0.0);
    // A zero query yields r and intensity of 0 rather than a division by zero.
    const ProjectedPoint z = pca.project_rich(zero);
    CHECK(z.intensity == 0.0);
    CHECK(z.position.r == 0.0);
    // The direction comes from −mean.
    std::vector<double> neg_mean = pca.mean();
    for (double& x : neg_mean) x = -x;
    const auto d = pca.project_xyz_residual(zero);
    // The residual is the centred query dotted with the components, so for a zero query it is each
    // component dotted with −mean.
    CHECK(std::fabs(d.x - dot(pca.components()[0], neg_mean)) < 1e-12);
    const double eps = 1e-12;
    CHECK(std::fabs(d.y - dot(pca.components()[1], neg_mean)) < eps);

    CHECK_THROWS_WITH_AS(pca.project(std::vector<double>(7, 1.0)), "expected dimension 8, got 7", ContractViolation);
}

TEST_CASE("PCA of identical vectors: ratio 1 and certainty 0") {
    std::vector<Embedding> same(5, emb({1, 2, 3, 4}));
    const auto pca = PcaProjection::fit(same).value();
    // With every eigenvalue 0, the explained ratio is defined as 1 instead of 0/0.
    CHECK(pca.explained_variance_ratio() == 1.0);
    for (int k = 0; k < 3; ++k) CHECK(pca.eigenvalues()[k] == 0.0);
    // The query is twice the training vector; certainty is 0 when no variance was found.
    CHECK(pca.project_rich(std::vector<double>{2, 4, 6, 8}).certainty == 0.0);
}

TEST_CASE("PCA volumetric mode: a query whose direction is the mean lies at the centre") {
    // With identical training vectors the mean is the unit vector itself.
    std::vector<Embedding> same(4, emb({0, 3, 4}));
    // pca is a copy, so switching it to volumetric leaves flat non-volumetric with its fixed
    // radius 9.
    auto flat = PcaProjection::fit(same, RadialStrategy::fixed(9.0)).value();
    auto pca = flat;
    pca.set_volumetric(true);
    // {0, 6, 8} points the same way as the mean {0, 0.6, 0.8}, so the centred point is zero.
    const SphericalPoint centre = pca.project(std::vector<double>{0, 6, 8});
    CHECK(centre.r == 0.0);
    CHECK(centre.theta == 0.0);
    CHECK(centre.phi == 0.0);
    CHECK(flat.project(std::vector<double>{0, 6, 8}).r == 9.0);

    const auto c = corpus(100, 6, 5);
    auto vol = PcaProjection::fit(c, RadialStrategy::fixed(9.0)).value();
    vol.set_volumetric(true);
    const auto xyz = vol.project_xyz_residual(c[0].values);
    const SphericalPoint p = vol.project(c[0].values);
    // In volumetric mode r is the residual length and the fixed radius of 9 is ignored.
    CHECK(p.r == doctest::Approx(std::sqrt(xyz.x * xyz.x + xyz.y * xyz.y + xyz.z * xyz.z)));
    CHECK(p.r != 9.0);
}

TEST_CASE("PCA from_eigendecomp fills missing eigenvalues with 0") {
    std::vector<std::vector<double>> vecs{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const std::vector<double> vals{2.0};
    // One eigenvalue is given for three vectors; the last argument 4.0 is the denominator of the
    // explained ratio, so 2 / 4 = 0.5.
    const auto p = PcaProjection::from_eigendecomp(vecs, vals, {0, 0, 0}, 3, RadialStrategy::fixed(1), 4.0);
    CHECK(p.eigenvalues() == std::array<double, 3>{2.0, 0.0, 0.0});
    CHECK(p.explained_variance_ratio() == 0.5);
    CHECK_FALSE(p.volumetric());
    // With zero mean, a query along the third vector lands at phi 0, and fixed(1) sets r to 1.
    const SphericalPoint s = p.project(std::vector<double>{0, 0, 5});
    CHECK(s.r == 1.0);
    CHECK(s.phi == 0.0);
}

TEST_CASE("RandomProjection: seeded axes, contract checks, certainty-scaled radius") {
    // The arguments are dimension, radial strategy and seed; only the seed differs between b and
    // c.
    const RandomProjection a(16, {}, 42), b(16, {}, 42), c(16, {}, 43);
    CHECK(a.axes() == b.axes());
    CHECK(a.axes() != c.axes());
    SplitMix64 rng(42);
    // The axes are successive gaussian_vector draws from a SplitMix64 seeded with the projection's
    // seed.
    CHECK(a.axes()[0] == gaussian_vector(16, rng));
    CHECK(a.axes()[1] == gaussian_vector(16, rng));
    CHECK_THROWS_WITH_AS(RandomProjection(2, {}, 1), "embedding dimension must be >= 3", ContractViolation);
    CHECK_THROWS_WITH_AS(a.project(std::vector<double>(3, 1.0)), "expected dimension 16, got 3", ContractViolation);
    const RandomProjection scaled(16, RadialStrategy::certainty_scaled(2.5), 7);
    std::vector<double> v(16, 0.5);
    // certainty_scaled(2.5) returning 2.5 means the certainty for this input is 1.
    CHECK(scaled.project(v).r == 2.5);
    // The default strategy gives ‖v‖ = √(16 × 0.25) = 2.
    CHECK(a.project(v).r == doctest::Approx(2.0));
    // A zero input uses the first unit axis.
    const SphericalPoint z = a.project(std::vector<double>(16, 0.0));
    const SphericalPoint e0 = a.project([] { std::vector<double> e(16, 0.0); e[0] = 1.0; return e; }());
    CHECK(z.theta == e0.theta);
    CHECK(z.phi == e0.phi);
    CHECK(z.r == 0.0);
}

TEST_CASE("weighted PCA axes solve the weighted covariance (brute-force reference)") {
    const std::size_t n = 400, dim = 7;
    const auto c = corpus(n, dim, 21);
    std::vector<double> w(n);
    // Every fifth weight is −1 and is clamped to 0; the others are 0.25 + i % 7, so item 1 weighs
    // 1.25 and item 7 weighs 0.25.
    for (std::size_t i = 0; i < n; ++i) w[i] = (i % 5 == 0) ? -1.0 : 0.25 + static_cast<double>(i % 7);
    const auto pca = PcaProjection::fit_weighted(c, w).value();
    // Reference: clamped weights, weighted mean, C = Σ w_i (u_i − m)(u_i − m)ᵀ / n.
    std::vector<double> mean(dim, 0.0);
    double total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double wi = std::max(w[i], 0.0);
        // The reference works on unit vectors, so the fit must normalise each embedding before
        // weighting it.
        const Embedding u = c[i].normalized();
        for (std::size_t j = 0; j < dim; ++j) mean[j] += wi * u.values[j];
        total += wi;
    }
    for (double& m : mean) m /= total;
    for (std::size_t j = 0; j < dim; ++j) CHECK(pca.mean()[j] == doctest::Approx(mean[j]).epsilon(1e-12));
    std::vector<double> cov(dim * dim, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double wi = std::max(w[i], 0.0);
        const Embedding u = c[i].normalized();
        for (std::size_t a = 0; a < dim; ++a)
            for (std::size_t b = 0; b < dim; ++b)
                cov[a * dim + b] += wi * (u.values[a] - mean[a]) * (u.values[b] - mean[b]) / static_cast<double>(n);
    }
    double trace = 0;
    for (std::size_t a = 0; a < dim; ++a) trace += cov[a * dim + a];
    // total_variance equals the trace of the weighted covariance.
    CHECK(pca.total_variance() == doctest::Approx(trace).epsilon(1e-10));
    for (int k = 0; k < 3; ++k) {
        const auto& v = pca.components()[k];
        // ‖C v − λ v‖ is small and λ is the Rayleigh quotient.
        double residual = 0, rayleigh = 0;
        for (std::size_t a = 0; a < dim; ++a) {
            double cv = 0;
            for (std::size_t b = 0; b < dim; ++b) cv += cov[a * dim + b] * v[b];
            residual += (cv - pca.eigenvalues()[k] * v[a]) * (cv - pca.eigenvalues()[k] * v[a]);
            rayleigh += v[a] * cv;
        }
        // The residual bound is relative to the largest eigenvalue.
        CHECK(std::sqrt(residual) < 1e-4 * pca.eigenvalues()[0]);
        CHECK(rayleigh == doctest::Approx(pca.eigenvalues()[k]).epsilon(1e-6));
    }
}

TEST_CASE("PCA project equals the position of project_rich for every radial strategy") {
    const auto c = corpus(200, 9, 31);
    const RadialStrategy strategies[] = {
        RadialStrategy::magnitude(), RadialStrategy::fixed(2.0), RadialStrategy::projection_magnitude(),
        RadialStrategy::certainty_scaled(3.0), RadialStrategy::magnitude_fn([](double m) { return m * m; }),
        RadialStrategy::context_fn([](const RadialContext& x) { return x.certainty + x.magnitude; })};
    // Six strategies in both modes, each on the first 20 items, must give identical positions from
    // project and project_rich.
    for (const RadialStrategy& s : strategies) {
        for (bool volumetric : {false, true}) {
            auto pca = PcaProjection::fit(c, s).value();
            pca.set_volumetric(volumetric);
            for (std::size_t i = 0; i < 20; ++i) {
                const SphericalPoint a = pca.project(c[i].values);
                const SphericalPoint b = pca.project_rich(c[i].values).position;
                CHECK(a.r == b.r);
                CHECK(a.theta == b.theta);
                CHECK(a.phi == b.phi);
            }
        }
    }
}
