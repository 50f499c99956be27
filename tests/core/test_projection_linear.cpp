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
    CHECK(Embedding(std::vector<double>{0, 0, 0}).normalized().values == std::vector<double>{1, 0, 0});
    CHECK(Embedding(std::vector<double>{1e-300, 0}).normalized().values == std::vector<double>{1, 0});
    CHECK(Embedding(std::vector<double>{0, 3, 4}).normalized().values == std::vector<double>{0, 0.6, 0.8});
}

TEST_CASE("ProjectionError messages") {
    struct Case {
        ProjectionError e;
        const char* text;
    };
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
    const RadialContext ctx{2.0, 0.5, 0.25};
    CHECK(RadialStrategy().kind() == RadialStrategy::Kind::Magnitude);
    CHECK(RadialStrategy().radius(ctx) == 2.0);
    CHECK(RadialStrategy::fixed(7.5).radius(ctx) == 7.5);
    CHECK(RadialStrategy::fixed(7.5).value() == 7.5);
    CHECK(RadialStrategy::projection_magnitude().radius(ctx) == 0.5);
    CHECK(RadialStrategy::certainty_scaled(8).radius(ctx) == 2.0);
    int calls = 0;
    auto fn = RadialStrategy::magnitude_fn([&calls](double m) { ++calls; return m * 10; });
    RadialStrategy copy = fn;
    CHECK(copy.kind() == RadialStrategy::Kind::MagnitudeFn);
    CHECK(copy.radius(ctx) == 20.0);
    CHECK(fn.radius(ctx) == 20.0);
    CHECK(calls == 2);
    auto cf = RadialStrategy::context_fn([](const RadialContext& c) { return c.magnitude + c.projection_magnitude + c.certainty; });
    CHECK(cf.radius(ctx) == 2.75);
    CHECK(static_cast<int>(cf.kind()) == 5);
}

TEST_CASE("placement helpers") {
    const SphericalPoint flat = place_direction(0, 0, 0, 0, 3.0);
    CHECK(flat.r == 3.0);
    CHECK(flat.theta == 0.0);
    CHECK(flat.phi == 0.0);
    const SphericalPoint up = place_direction(0, 0, 2, 2, 5.0);
    CHECK(up.r == 5.0);
    CHECK(up.phi == 0.0);
    const SphericalPoint centre = place_volumetric(0, 0, 0);
    CHECK(centre.r == 0.0);
    CHECK(place_volumetric(0, 3, 4).r == 5.0);
}

TEST_CASE("dimension contract message") {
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
    SplitMix64 a(42), b(42);
    const std::vector<double> g1 = gaussian_vector(1000, a);
    const std::vector<double> g2 = gaussian_vector(1000, b);
    CHECK(g1 == g2);
    CHECK(a.state() == 42 + 2000 * 0x9E3779B97F4A7C15ULL);
    double mean = 0, var = 0;
    for (double x : g1) mean += x;
    mean /= 1000;
    for (double x : g1) var += (x - mean) * (x - mean);
    var /= 1000;
    CHECK(std::fabs(mean) < 0.1);
    CHECK(std::fabs(var - 1.0) < 0.15);
    // Box–Muller from the first two draws.
    SplitMix64 c(7), d(7);
    const double u1 = c.next_f64(), u2 = c.next_f64();
    CHECK(gaussian(d) == std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2));
}

namespace {
// Rows with a known spectrum: coordinates along three axes with distinct variances.
std::vector<double> spectral_rows(std::size_t n, std::size_t dim) {
    SplitMix64 rng(123);
    std::vector<double> rows(n * dim);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < dim; ++j) {
            const double scale = j == 1 ? 3.0 : j == 4 ? 2.0 : j == 0 ? 1.5 : 0.1;
            rows[i * dim + j] = scale * gaussian(rng);
        }
    return rows;
}
}  // namespace

TEST_CASE("top_k_eigenvectors finds the dominant axes on both paths") {
    for (auto [n, dim] : {std::pair<std::size_t, std::size_t>{400, 9}, {6, 40}, {300, 300}, {2000, 37}}) {
        const std::vector<double> rows = spectral_rows(n, dim);
        const TopEigen e = top_k_eigenvectors(rows, n, dim);
        // Reference eigenvalues: the covariance along the planted axes.
        std::vector<std::vector<double>> list(n);
        for (std::size_t i = 0; i < n; ++i) list[i].assign(rows.begin() + i * dim, rows.begin() + (i + 1) * dim);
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
        CHECK(std::fabs(e.sum_squared_norms - sum) < 1e-9 * sum);
        CHECK(e.values[0] >= e.values[1]);
        CHECK(e.values[1] >= e.values[2]);
        if (n > dim) {
            CHECK(std::fabs(std::fabs(e.vectors[0][1]) - 1.0) < 1e-2);
            CHECK(std::fabs(std::fabs(e.vectors[1][4]) - 1.0) < 1e-2);
            CHECK(std::fabs(std::fabs(e.vectors[2][0]) - 1.0) < 1e-2);
        }
    }
}

TEST_CASE("top_k_eigenvectors of zero rows accepts the start vectors with eigenvalue 0") {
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
    const std::vector<double> g = gram_matrix(n, dim, [&](std::size_t b, std::size_t c, double* out) {
        std::copy(rows.begin() + b * dim, rows.begin() + (b + c) * dim, out);
    });
    for (std::size_t i = 0; i < dim; ++i)
        for (std::size_t j = 0; j < dim; ++j) {
            double s = 0;
            for (std::size_t k = 0; k < n; ++k) s += rows[k * dim + i] * rows[k * dim + j];
            CHECK(std::fabs(g[i * dim + j] - s) < 1e-10 * (1 + std::fabs(s)));
            CHECK(g[i * dim + j] == g[j * dim + i]);
        }
}
