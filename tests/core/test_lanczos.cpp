// Thick-restart Lanczos against matrices of known spectrum: A = H diag(λ) H with a
// Householder reflection H = I − 2uuᵀ, whose eigenvectors are the columns of H.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <numeric>
#include <vector>

#include "doctest.h"
#include "projection/lanczos.h"
#include "projection/rng.h"
#include "support/stop.h"

using namespace korvalen;

namespace {

// A test matrix together with its exact eigen-decomposition: vectors[c] belongs to values[c], so
// finding a value's position finds its exact vector.
struct KnownSpectrum {
    std::size_t n = 0;
    std::vector<double> dense;                 // n × n, row-major
    std::vector<double> values;                // λ, in the order given
    std::vector<std::vector<double>> vectors;  // the column of H for each λ
};

// Builds A = H diag(λ) H. H is symmetric and H² = I, so column c of H is an eigenvector with
// eigenvalue lambda[c]. The same seed gives the same u and therefore the same matrix.
KnownSpectrum known_spectrum(const std::vector<double>& lambda, std::uint64_t seed) {
    const std::size_t n = lambda.size();
    SplitMix64 rng(seed);
    std::vector<double> u = gaussian_vector(n, rng);
    // Normalising u is what makes H a reflection. Without it H would not be orthogonal, and the
    // stored pairs would not be eigenpairs of A.
    const double s = std::sqrt(std::inner_product(u.begin(), u.end(), u.begin(), 0.0));
    for (double& x : u) x /= s;
    KnownSpectrum out;
    out.n = n;
    out.values = lambda;
    // Entries of H are computed on demand rather than stored. Because H is symmetric, h(i, c) is
    // both row i and column c.
    auto h = [&](std::size_t i, std::size_t j) { return (i == j ? 1.0 : 0.0) - 2.0 * u[i] * u[j]; };
    out.dense.assign(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double acc = 0.0;
            // A[i][j] = Σ_c H[i][c] λ_c H[c][j], an O(n³) build.
            for (std::size_t c = 0; c < n; ++c) acc += h(i, c) * lambda[c] * h(c, j);
            out.dense[i * n + j] = acc;
        }
    for (std::size_t c = 0; c < n; ++c) {
        std::vector<double> col(n);
        for (std::size_t i = 0; i < n; ++i) col[i] = h(i, c);
        out.vectors.push_back(std::move(col));
    }
    return out;
}

// The lambda captures `a` by reference, so the KnownSpectrum must outlive every call to the
// returned product.
SymmetricProduct dense_product(const KnownSpectrum& a) {
    return [&a](const double* x, double* y) {
        for (std::size_t i = 0; i < a.n; ++i) {
            double acc = 0.0;
            for (std::size_t j = 0; j < a.n; ++j) acc += a.dense[i * a.n + j] * x[j];
            y[i] = acc;
        }
    };
}

// k Gaussian start vectors drawn in sequence from one seeded generator, so the same seed gives the
// same vectors; the sign checks below depend on this.
std::vector<std::vector<double>> starts(std::size_t n, std::size_t k, std::uint64_t seed) {
    SplitMix64 rng(seed);
    std::vector<std::vector<double>> out;
    for (std::size_t c = 0; c < k; ++c) out.push_back(gaussian_vector(n, rng));
    return out;
}

double dot_of(const std::vector<double>& a, const std::vector<double>& b) {
    return std::inner_product(a.begin(), a.end(), b.begin(), 0.0);
}

// A spectrum of n values: the given leading ones, the rest spread below them
// (some negative, so "largest" is not "largest in magnitude" by accident).
std::vector<double> spectrum(std::size_t n, std::vector<double> leading, double rest_top) {
    std::vector<double> out = leading;
    // The tail falls linearly below rest_top. Example with n = 300, 3 leading values and rest_top
    // = 5: index 3 gets 5, and index 299 gets 5·(1 − 1.6·296/300) ≈ −2.89.
    for (std::size_t i = leading.size(); i < n; ++i)
        out.push_back(rest_top * (1.0 - 1.6 * static_cast<double>(i - leading.size()) / static_cast<double>(n)));
    // Shuffle deterministically so the leading pairs are not the first columns.
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace

TEST_CASE("Lanczos: leading eigenpairs of known spectra, restarts included, signed by the start vectors") {
    struct Case {
        const char* name;
        std::size_t n;
        std::vector<double> leading;
        double rest_top;
        double value_tolerance;  // relative
    };
    // value_tolerance is relative to the largest eigenvalue.
    const Case cases[] = {
        {"well separated, many restarts", 300, {10.0, 9.0, 8.5}, 5.0, 1e-12},
        {"slow gap", 200, {10.0, 9.9, 9.8}, 9.5, 1e-12},
        {"near-degenerate second and third", 200, {10.0, 8.0, 8.0 + 1e-9}, 5.0, 1e-12},
        {"smaller than the basis", 7, {3.0, 2.0, 1.0}, 0.5, 1e-12},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        const KnownSpectrum a = known_spectrum(spectrum(c.n, c.leading, c.rest_top), 17);
        const auto s = starts(c.n, 3, 41);
        // Asks for the k = 3 largest eigenpairs, with one start vector per pair.
        const LanczosResult r = lanczos_leading_eigenpairs(c.n, 3, dense_product(a), s);
        CHECK(r.converged);
        std::vector<double> sorted = a.values;
        std::sort(sorted.begin(), sorted.end(), std::greater<>());
        for (std::size_t k = 0; k < 3; ++k) {
            // Example: with a tolerance of 1e-12 and a largest value of 10, the absolute bound is
            // 1e-11.
            CHECK(std::abs(r.values[k] - sorted[k]) <= c.value_tolerance * sorted[0]);
            CHECK(std::abs(dot_of(r.vectors[k], r.vectors[k]) - 1.0) < 1e-12);
            // The returned vector's sign is chosen so that it has a positive dot product with its
            // own start vector.
            CHECK(dot_of(r.vectors[k], s[k]) > 0.0);
            for (std::size_t l = 0; l < k; ++l) CHECK(std::abs(dot_of(r.vectors[k], r.vectors[l])) < 1e-12);
        }
        // Where the eigenvalue is simple, the vector is the known one.
        if (c.leading[1] - c.leading[2] > 1e-6) {
            for (std::size_t k = 0; k < 3; ++k) {
                // Exact equality is sound here because sorted holds copies of the doubles in
                // a.values. The absolute value of the dot product is taken because the stored
                // column's sign is arbitrary.
                const auto it = std::find(a.values.begin(), a.values.end(), sorted[k]);
                const auto& exact = a.vectors[static_cast<std::size_t>(it - a.values.begin())];
                CHECK(std::abs(std::abs(dot_of(r.vectors[k], exact)) - 1.0) < 1e-10);
            }
        }
    }
}

TEST_CASE("Lanczos: matrices with fewer than k dimensions or no spectrum") {
    // With n = 2 only two eigenpairs exist, so the third slot must be filled with zeros.
    SUBCASE("n = 2 < k: the missing pair is a zero vector with eigenvalue 0") {
        const KnownSpectrum a = known_spectrum({2.0, 5.0}, 3);
        const LanczosResult r = lanczos_leading_eigenpairs(2, 3, dense_product(a), starts(2, 3, 1));
        CHECK(r.converged);
        CHECK(r.values[0] == doctest::Approx(5.0).epsilon(1e-14));
        CHECK(r.values[1] == doctest::Approx(2.0).epsilon(1e-14));
        CHECK(r.values[2] == 0.0);
        CHECK(r.vectors[2] == std::vector<double>(2, 0.0));
    }
    SUBCASE("the zero matrix: eigenvalues 0, unit vectors, a handful of products") {
        const KnownSpectrum a = known_spectrum(std::vector<double>(50, 0.0), 3);
        const LanczosResult r = lanczos_leading_eigenpairs(50, 3, dense_product(a), starts(50, 3, 1));
        CHECK(r.converged);
        // The zero matrix must not make the solver run on; at most 3 products are allowed.
        CHECK(r.products <= 3);
        for (std::size_t k = 0; k < 3; ++k) {
            CHECK(r.values[k] == 0.0);
            CHECK(dot_of(r.vectors[k], r.vectors[k]) == doctest::Approx(1.0));
        }
    }
    SUBCASE("rank 2: the Krylov space closes after two products and is widened") {
        // Only two eigenvalues are non-zero, so every product lies in a 2-dimensional span and the
        // third pair comes from the null space.
        std::vector<double> lambda(40, 0.0);
        lambda[7] = 4.0;
        lambda[20] = 1.0;
        const KnownSpectrum a = known_spectrum(lambda, 9);
        const LanczosResult r = lanczos_leading_eigenpairs(40, 3, dense_product(a), starts(40, 3, 2));
        CHECK(r.converged);
        CHECK(r.values[0] == doctest::Approx(4.0).epsilon(1e-13));
        CHECK(r.values[1] == doctest::Approx(1.0).epsilon(1e-13));
        CHECK(std::abs(r.values[2]) < 1e-13);
    }
}

TEST_CASE("Lanczos: small bases and restarts that keep the whole basis converge as well") {
    const KnownSpectrum a = known_spectrum(spectrum(150, {10.0, 9.0, 8.5}, 5.0), 23);
    std::vector<double> sorted = a.values;
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    // The same matrix and start vectors are solved under two option sets; capturing the basis size
    // identifies which one failed.
    for (const LanczosOptions options : {LanczosOptions{4, 3, 1e-11, 900}, LanczosOptions{10, 40, 1e-11, 900}}) {
        CAPTURE(options.basis);
        // The empty braces pass no stop check.
        const LanczosResult r = lanczos_leading_eigenpairs(150, 3, dense_product(a), starts(150, 3, 5), {}, options);
        CHECK(r.converged);
        for (std::size_t k = 0; k < 3; ++k) CHECK(std::abs(r.values[k] - sorted[k]) <= 1e-12 * sorted[0]);
    }
}

TEST_CASE("Lanczos: a stop request ends the solve before the next product") {
    const KnownSpectrum a = known_spectrum(spectrum(120, {10.0, 9.9, 9.8}, 9.5), 5);
    std::size_t polls = 0;
    // The check answers true from its fifth poll on.
    const StopCheck stop([&] { return ++polls > 4; });
    const LanczosResult r = lanczos_leading_eigenpairs(120, 3, dense_product(a), starts(120, 3, 1), stop);
    // Exactly 4 products means the check is polled before each product and the solve stops at the
    // first true answer, unconverged.
    CHECK(r.products == 4);
    CHECK_FALSE(r.converged);
}

TEST_CASE("symmetric Jacobi: eigenvalues descending with orthonormal vectors") {
    // The two eigenvalues 2.5 and 2.501 lie close together, and −3 makes the spectrum span zero.
    const KnownSpectrum a = known_spectrum({1.0, -3.0, 2.5, 0.0, 2.5 + 1e-3}, 11);
    std::vector<double> values, vectors;
    symmetric_jacobi(a.dense, 5, values, vectors);
    // Eigenvalues are expected in descending order.
    const std::vector<double> expected = {2.501, 2.5, 1.0, 0.0, -3.0};
    for (std::size_t c = 0; c < 5; ++c) {
        CHECK(values[c] == doctest::Approx(expected[c]).epsilon(1e-13));
        // A v = λ v, column c.
        for (std::size_t i = 0; i < 5; ++i) {
            double av = 0.0;
            // Eigenvector c is column c of the row-major 5 × 5 result, read as vectors[j·5 + c].
            for (std::size_t j = 0; j < 5; ++j) av += a.dense[i * 5 + j] * vectors[j * 5 + c];
            CHECK(std::abs(av - values[c] * vectors[i * 5 + c]) < 1e-13);
        }
    }
}
