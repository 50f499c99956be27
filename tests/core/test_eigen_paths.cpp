// The eigen-solver's three evaluations (dim × dim Gram matrix, n × n Gram matrix in
// coefficient space, fused pass), the cost rule that picks one, and the bound a
// solve offers its gate, checked against a plain Jacobi eigen-decomposition.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "doctest.h"
#include "projection/eigen.h"
#include "projection/rng.h"
#include "test_threads.h"

using namespace korvalen;

namespace {

// Rows whose covariance has the given leading variances along random orthonormal
// directions, plus isotropic noise of the given scale.
std::vector<std::vector<double>> random_axes(std::size_t count, std::size_t dim, SplitMix64& rng) {
    std::vector<std::vector<double>> axes;
    for (std::size_t k = 0; k < count; ++k) {
        std::vector<double> a = gaussian_vector(dim, rng);
        for (const auto& b : axes) {
            const double d = std::inner_product(a.begin(), a.end(), b.begin(), 0.0);
            for (std::size_t j = 0; j < dim; ++j) a[j] -= d * b[j];
        }
        const double len = std::sqrt(std::inner_product(a.begin(), a.end(), a.begin(), 0.0));
        for (double& x : a) x /= len;
        axes.push_back(std::move(a));
    }
    return axes;
}

// Rows whose covariance has the given leading variances along random orthonormal
// directions, plus isotropic noise of the given scale.
std::vector<double> planted_rows(std::size_t n, std::size_t dim, std::vector<double> variances, double noise,
                                 std::uint64_t seed) {
    SplitMix64 rng(seed);
    const std::vector<std::vector<double>> axes = random_axes(variances.size(), dim, rng);
    std::vector<double> rows(n * dim);
    for (std::size_t i = 0; i < n; ++i) {
        double* row = rows.data() + i * dim;
        for (std::size_t j = 0; j < dim; ++j) row[j] = noise * gaussian(rng);
        for (std::size_t k = 0; k < axes.size(); ++k) {
            const double c = std::sqrt(variances[k]) * gaussian(rng);
            for (std::size_t j = 0; j < dim; ++j) row[j] += c * axes[k][j];
        }
    }
    return rows;
}

// Rows ±s_k a_k in pairs, so that XᵀX = Σ 2 s_k² a_k a_kᵀ exactly (n = 2 · count);
// the axes are the unit axes when `aligned`, random orthonormal ones otherwise.
std::vector<double> exact_rows(std::size_t dim, std::vector<double> scales, bool aligned, std::uint64_t seed) {
    SplitMix64 rng(seed);
    std::vector<std::vector<double>> axes = random_axes(scales.size(), dim, rng);
    if (aligned)
        for (std::size_t k = 0; k < axes.size(); ++k) {
            axes[k].assign(dim, 0.0);
            axes[k][k] = 1.0;
        }
    std::vector<double> rows;
    for (std::size_t k = 0; k < scales.size(); ++k)
        for (const double sign : {1.0, -1.0})
            for (std::size_t j = 0; j < dim; ++j) rows.push_back(sign * scales[k] * axes[k][j]);
    return rows;
}

struct Reference {
    std::vector<double> values;                // descending
    std::vector<std::vector<double>> vectors;  // matching unit vectors
};

// Eigen-decomposition of XᵀX / n by cyclic Jacobi rotations.
Reference jacobi_reference(const std::vector<double>& rows, std::size_t n, std::size_t dim) {
    std::vector<double> a(dim * dim, 0.0), v(dim * dim, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t p = 0; p < dim; ++p)
            for (std::size_t q = 0; q < dim; ++q) a[p * dim + q] += rows[i * dim + p] * rows[i * dim + q] / double(n);
    for (std::size_t p = 0; p < dim; ++p) v[p * dim + p] = 1.0;
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0.0;
        for (std::size_t p = 0; p < dim; ++p)
            for (std::size_t q = p + 1; q < dim; ++q) off += a[p * dim + q] * a[p * dim + q];
        if (off < 1e-30) break;
        for (std::size_t p = 0; p < dim; ++p)
            for (std::size_t q = p + 1; q < dim; ++q) {
                const double apq = a[p * dim + q];
                if (std::fabs(apq) < 1e-300) continue;
                const double theta = (a[q * dim + q] - a[p * dim + p]) / (2.0 * apq);
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                for (std::size_t k = 0; k < dim; ++k) {  // columns p, q
                    const double akp = a[k * dim + p], akq = a[k * dim + q];
                    a[k * dim + p] = c * akp - s * akq;
                    a[k * dim + q] = s * akp + c * akq;
                }
                for (std::size_t k = 0; k < dim; ++k) {  // rows p, q
                    const double apk = a[p * dim + k], aqk = a[q * dim + k];
                    a[p * dim + k] = c * apk - s * aqk;
                    a[q * dim + k] = s * apk + c * aqk;
                }
                for (std::size_t k = 0; k < dim; ++k) {
                    const double vkp = v[k * dim + p], vkq = v[k * dim + q];
                    v[k * dim + p] = c * vkp - s * vkq;
                    v[k * dim + q] = s * vkp + c * vkq;
                }
            }
    }
    std::vector<std::size_t> order(dim);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](auto x, auto y) { return a[x * dim + x] > a[y * dim + y]; });
    Reference out;
    for (const std::size_t k : order) {
        out.values.push_back(a[k * dim + k]);
        std::vector<double> col(dim);
        for (std::size_t j = 0; j < dim; ++j) col[j] = v[j * dim + k];
        out.vectors.push_back(std::move(col));
    }
    return out;
}

double abs_dot(const std::vector<double>& a, const std::vector<double>& b) {
    return std::fabs(std::inner_product(a.begin(), a.end(), b.begin(), 0.0));
}

// λ1 + λ2 + λ3 of XᵀX (times n) and the bounds offered to a gate, on a given path.
std::pair<double, std::vector<double>> sum_and_bounds(const std::vector<double>& rows, std::size_t n,
                                                      std::size_t dim, EigenPath path) {
    std::vector<double> bounds;
    const RowFill fill = [&](std::size_t b, std::size_t c, double* out) {
        std::copy(rows.begin() + b * dim, rows.begin() + (b + c) * dim, out);
    };
    const TopEigen e = top_k_eigenvectors(n, dim, fill, path, [&](double, double top_sum_bound) {
        bounds.push_back(top_sum_bound);
        return true;
    });
    return {(e.values[0] + e.values[1] + e.values[2]) * double(n), bounds};
}

}  // namespace

TEST_CASE("the cost rule: Gram matrix of the smaller side, fused only for large products, shape on ties") {
    struct Case {
        std::size_t n, dim;
        EigenPath path;
    };
    const Case cases[] = {
        {383, 384, EigenPath::RowGram},  // one row short of square: no longer the fused pass
        {384, 384, EigenPath::Gram},     // a tie keeps today's choice by shape
        {385, 384, EigenPath::Gram},
        {20000, 384, EigenPath::Gram},
        {6, 40, EigenPath::RowGram},
        {600, 24, EigenPath::Gram},
        {100000, 5000, EigenPath::Fused},  // dim above 4·P: forming XᵀX costs more than the products
        {3000, 10000, EigenPath::Fused},
        {0, 10, EigenPath::Fused},  // nothing to do: shape
    };
    for (const Case& c : cases) {
        CAPTURE(c.n);
        CAPTURE(c.dim);
        CHECK(choose_eigen_path(c.n, c.dim) == c.path);
    }
}

TEST_CASE("all three paths agree with each other and with a Jacobi decomposition") {
    struct Shape {
        std::size_t n, dim;
    };
    // n ≈ dim on either side, n << dim, n >> dim.
    for (const Shape s : {Shape{40, 40}, Shape{38, 40}, Shape{43, 40}, Shape{9, 60}, Shape{400, 12}}) {
        CAPTURE(s.n);
        CAPTURE(s.dim);
        const std::vector<double> rows = planted_rows(s.n, s.dim, {9.0, 4.0, 1.5}, 0.05, 77 + s.n);
        const Reference ref = jacobi_reference(rows, s.n, s.dim);
        std::vector<TopEigen> found;
        for (const EigenPath path : {EigenPath::Gram, EigenPath::RowGram, EigenPath::Fused}) {
            found.push_back(top_k_eigenvectors(rows, s.n, s.dim, path));
            const TopEigen& e = found.back();
            for (int k = 0; k < 3; ++k) {
                CAPTURE(k);
                CHECK(e.values[k] == doctest::Approx(ref.values[k]).epsilon(1e-8));
                CHECK(abs_dot(e.vectors[k], ref.vectors[k]) == doctest::Approx(1.0).epsilon(1e-6));
                CHECK(abs_dot(e.vectors[k], e.vectors[k]) == doctest::Approx(1.0).epsilon(1e-12));
            }
            double sum = 0.0;
            for (const double x : rows) sum += x * x;
            CHECK(e.sum_squared_norms == doctest::Approx(sum).epsilon(1e-12));
        }
        // Same seeded starts: the same signs on every path.
        for (std::size_t p = 1; p < found.size(); ++p)
            for (int k = 0; k < 3; ++k) {
                CHECK(found[p].values[k] == doctest::Approx(found[0].values[k]).epsilon(1e-10));
                CHECK(std::inner_product(found[p].vectors[k].begin(), found[p].vectors[k].end(),
                                         found[0].vectors[k].begin(), 0.0) == doctest::Approx(1.0).epsilon(1e-9));
            }
        // Rows produced on demand (materialised) give the stored rows' result bit for bit.
        const RowFill fill = [&](std::size_t b, std::size_t c, double* out) {
            std::copy(rows.begin() + b * s.dim, rows.begin() + (b + c) * s.dim, out);
        };
        for (const EigenPath path : {EigenPath::Gram, EigenPath::RowGram, EigenPath::Fused}) {
            const TopEigen a = top_k_eigenvectors(rows, s.n, s.dim, path);
            const TopEigen b = top_k_eigenvectors(s.n, s.dim, fill, path);
            for (int k = 0; k < 3; ++k) {
                CHECK(a.vectors[k] == b.vectors[k]);
                CHECK(a.values[k] == b.values[k]);
            }
        }
    }
}

TEST_CASE("an ill-conditioned problem on the coefficient path is solved on the fused pass") {
    // Rank 2 (two planted axes, no noise), zero rows, and a single row: the third
    // axis (or all) is rounding noise, which the fused pass answers as it always did.
    struct Case {
        std::size_t n, dim;
        std::vector<double> variances;
    };
    const Case cases[] = {{12, 30, {4.0, 1.0}}, {7, 20, {}}, {1, 9, {2.0}}};
    for (const Case& c : cases) {
        CAPTURE(c.n);
        const std::vector<double> rows = planted_rows(c.n, c.dim, c.variances, 0.0, 5);
        const TopEigen coefficient = top_k_eigenvectors(rows, c.n, c.dim, EigenPath::RowGram);
        const TopEigen fused = top_k_eigenvectors(rows, c.n, c.dim, EigenPath::Fused);
        for (int k = 0; k < 3; ++k) {
            CHECK(coefficient.vectors[k] == fused.vectors[k]);
            CHECK(coefficient.values[k] == fused.values[k]);
        }
        CHECK(coefficient.sum_squared_norms == fused.sum_squared_norms);
    }
}

TEST_CASE("the coefficient path does not depend on the number of threads") {
    // Enough values for the parallel first products and a Gram matrix in several chunks.
    const std::size_t n = 300, dim = 14000;
    const std::vector<double> rows = planted_rows(n, dim, {9.0, 4.0, 1.5}, 0.3, 11);
    TopEigen one, two;
    {
        ThreadCount threads(1);
        one = top_k_eigenvectors(rows, n, dim, EigenPath::RowGram);
    }
    {
        ThreadCount threads(2);
        two = top_k_eigenvectors(rows, n, dim, EigenPath::RowGram);
    }
    for (int k = 0; k < 3; ++k) {
        CHECK(one.vectors[k] == two.vectors[k]);
        CHECK(one.values[k] == two.values[k]);
    }
}

TEST_CASE("the offered bound holds for the eigenvalues found, converged or not") {
    struct Case {
        const char* what;
        std::size_t dim;
        std::vector<double> rows;
    };
    const std::vector<double> near{1.0, 0.9999, 0.9998, 0.9997, 0.9996};
    const Case cases[] = {
        {"random", 30, planted_rows(50, 30, {}, 1.0, 3)},
        {"random, fewer rows", 45, planted_rows(20, 45, {}, 1.0, 3)},
        {"planted, noisy", 40, planted_rows(90, 40, {6.0, 3.0, 2.0}, 0.5, 3)},
        {"rank 1", 25, exact_rows(25, {2.0}, false, 3)},
        // λ1 = λ2 = λ3 and nothing else: the Frobenius bound is exact.
        {"rank 3, equal", 20, exact_rows(20, {1.5, 1.5, 1.5}, false, 3)},
        // XᵀX = 2 I: the Gershgorin bound 3 · 2 is exact.
        {"isotropic", 6, exact_rows(6, std::vector<double>(6, 1.0), true, 3)},
        // Leading variances a hair apart: the searches stop unconverged at 200 products.
        {"near-degenerate", 40, exact_rows(40, near, false, 3)},
    };
    std::size_t tighter = 0;
    for (const Case& c : cases) {
        CAPTURE(c.what);
        const std::size_t n = c.rows.size() / c.dim;
        const Reference ref = jacobi_reference(c.rows, n, c.dim);
        const double true_sum = (ref.values[0] + ref.values[1] + ref.values[2]) * double(n);
        for (const EigenPath path : {EigenPath::Gram, EigenPath::RowGram}) {
            CAPTURE(static_cast<int>(path));
            const auto [found, bounds] = sum_and_bounds(c.rows, n, c.dim, path);
            REQUIRE((bounds.size() == 1 || bounds.size() == 2));
            if (bounds.size() == 2) {
                CHECK(bounds[1] < bounds[0]);  // a second bound only when tighter
                ++tighter;
            }
            for (const double bound : bounds) {
                CHECK(bound >= true_sum * (1 - 1e-12));
                CHECK(found <= bound * (1 + 1e-12));
            }
        }
        // The fused pass forms no matrix and offers no finite bound.
        CHECK(sum_and_bounds(c.rows, n, c.dim, EigenPath::Fused).second ==
              std::vector<double>{std::numeric_limits<double>::infinity()});
    }
    CHECK(tighter >= 4);  // the bound from G² is the tighter one on the noisy cases
}

TEST_CASE("a gate that answers false abandons the solve") {
    const std::vector<double> rows = planted_rows(30, 20, {4.0, 2.0, 1.0}, 0.1, 9);
    const RowFill fill = [&](std::size_t b, std::size_t c, double* out) {
        std::copy(rows.begin() + b * 20, rows.begin() + (b + c) * 20, out);
    };
    double sum = 0.0;
    for (const double x : rows) sum += x * x;
    for (const EigenPath path : {EigenPath::Gram, EigenPath::RowGram, EigenPath::Fused}) {
        int calls = 0;
        const TopEigen e = top_k_eigenvectors(30, 20, fill, path, [&](double sum_squared_norms, double) {
            ++calls;
            CHECK(sum_squared_norms == doctest::Approx(sum).epsilon(1e-12));
            return false;
        });
        CHECK(calls == 1);
        CHECK(e.abandoned);
        CHECK(e.vectors[0].empty());
        CHECK(e.sum_squared_norms == doctest::Approx(sum).epsilon(1e-12));
    }
}

TEST_CASE("the deflated power iteration: both eigenvalue rules, fixed axes, start deflation and a stop") {
    const std::size_t n = 400, dim = 12;
    const std::vector<double> rows = planted_rows(n, dim, {9.0, 5.0, 3.0, 2.0}, 0.1, 41);
    const Reference ref = jacobi_reference(rows, n, dim);
    // A = XᵀX / n as an operator.
    const auto product = [&](const std::vector<double>& x, std::vector<double>& y) {
        std::fill(y.begin(), y.end(), 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            const double* row = rows.data() + i * dim;
            const double d = std::inner_product(row, row + dim, x.begin(), 0.0) / double(n);
            for (std::size_t j = 0; j < dim; ++j) y[j] += d * row[j];
        }
    };
    struct Case {
        bool rayleigh;
        std::size_t fixed;  // leading reference axes deflated in advance
        bool deflate_start;
    };
    for (const Case c : {Case{true, 0, false}, Case{false, 0, false}, Case{true, 1, true}, Case{false, 2, true},
                         Case{true, 1, false}}) {
        CAPTURE(c.rayleigh);
        CAPTURE(c.fixed);
        CAPTURE(c.deflate_start);
        const std::vector<std::vector<double>> fixed(ref.vectors.begin(), ref.vectors.begin() + c.fixed);
        SplitMix64 rng(7);
        std::array<EigenPair, 3> found;
        const PowerRule rule{2000, 1e-14, c.rayleigh, 1.0};
        REQUIRE(power_eigenpairs(dim, product, rng, rule, found, {fixed, c.deflate_start}));
        for (std::size_t k = 0; k < 3; ++k) {
            CAPTURE(k);
            CHECK(found[k].value == doctest::Approx(ref.values[c.fixed + k]).epsilon(1e-6));
            CHECK(abs_dot(found[k].vector, ref.vectors[c.fixed + k]) == doctest::Approx(1.0).epsilon(1e-6));
            for (const auto& f : fixed) CHECK(abs_dot(found[k].vector, f) < 1e-6);
        }
    }
    // A stop request ends the solve on the pass it is noticed.
    int polls = 0;
    const StopCheck stop([&] { return ++polls > 5; });
    SplitMix64 rng(7);
    std::array<EigenPair, 3> found;
    CHECK_FALSE(power_eigenpairs(dim, product, rng, PowerRule{2000, 1e-14, true, 1.0}, found, {}, stop));
    CHECK(polls == 6);
    CHECK(found[0].vector.empty());
}
