#include "projection/lanczos.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

#include "projection/rng.h"
#include "support/contract.h"
#include "support/kernels.h"

namespace korvalen {
namespace {

// A direction whose norm falls below this share of the largest product norm seen
// after orthogonalisation adds nothing new: the Krylov space is invariant.
constexpr double kBreakdown = 1e-12;
// A widening direction keeping less than this share of its norm after
// orthogonalisation means the basis already spans the whole space.
constexpr double kExhausted = 1e-8;
constexpr double kNegligibleStart = 1e-12;
constexpr std::uint64_t kWideningSeed = 0x1A2C05E5;
constexpr int kMaxJacobiSweeps = 64;

using Vector = std::vector<double>;


// f ← f − Σ (v_a · f) v_a, twice (one pass leaves O(ε κ) of the basis in f).
void orthogonalise(Vector& f, const std::vector<Vector>& basis) {
    std::vector<double> h(basis.size());
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t a = 0; a < basis.size(); ++a) h[a] = dot(basis[a].data(), f.data(), f.size());
        for (std::size_t a = 0; a < basis.size(); ++a) {
            const double c = h[a];
            const double* v = basis[a].data();
            for (std::size_t i = 0; i < f.size(); ++i) f[i] -= c * v[i];
        }
    }
}

// out = Σ_a s[a · stride] · columns[a], summed in basis order.
void combine(const std::vector<Vector>& columns, std::size_t count, const double* s, std::size_t stride,
             Vector& out) {
    std::fill(out.begin(), out.end(), 0.0);
    for (std::size_t a = 0; a < count; ++a) {
        const double c = s[a * stride];
        const double* v = columns[a].data();
        for (std::size_t i = 0; i < out.size(); ++i) out[i] += c * v[i];
    }
}

}  // namespace

void symmetric_jacobi(std::span<const double> matrix, std::size_t m, std::vector<double>& values,
                      std::vector<double>& vectors) {
    KORVALEN_ASSERT(matrix.size() == m * m, "symmetric_jacobi: an m × m matrix");
    std::vector<double> a(matrix.begin(), matrix.end());
    std::vector<double> v(m * m, 0.0);
    for (std::size_t i = 0; i < m; ++i) v[i * m + i] = 1.0;
    double frobenius = 0.0;
    for (double x : a) frobenius += x * x;
    for (int sweep = 0; sweep < kMaxJacobiSweeps; ++sweep) {
        double off = 0.0;
        for (std::size_t p = 0; p < m; ++p)
            for (std::size_t q = p + 1; q < m; ++q) off += a[p * m + q] * a[p * m + q];
        // Off-diagonal mass at the rounding level of the whole matrix: diagonal.
        if (off <= 1e-32 * frobenius) break;
        for (std::size_t p = 0; p < m; ++p) {
            for (std::size_t q = p + 1; q < m; ++q) {
                const double apq = a[p * m + q];
                if (apq == 0.0) continue;
                const double theta = (a[q * m + q] - a[p * m + p]) / (2.0 * apq);
                const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double s = t * c;
                for (std::size_t r = 0; r < m; ++r) {  // columns p, q
                    const double arp = a[r * m + p];
                    const double arq = a[r * m + q];
                    a[r * m + p] = c * arp - s * arq;
                    a[r * m + q] = s * arp + c * arq;
                }
                for (std::size_t r = 0; r < m; ++r) {  // rows p, q
                    const double apr = a[p * m + r];
                    const double aqr = a[q * m + r];
                    a[p * m + r] = c * apr - s * aqr;
                    a[q * m + r] = s * apr + c * aqr;
                }
                for (std::size_t r = 0; r < m; ++r) {
                    const double vrp = v[r * m + p];
                    const double vrq = v[r * m + q];
                    v[r * m + p] = c * vrp - s * vrq;
                    v[r * m + q] = s * vrp + c * vrq;
                }
            }
        }
    }
    std::vector<std::size_t> order(m);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return a[x * m + x] > a[y * m + y]; });
    values.resize(m);
    vectors.assign(m * m, 0.0);
    for (std::size_t c = 0; c < m; ++c) {
        values[c] = a[order[c] * m + order[c]];
        for (std::size_t r = 0; r < m; ++r) vectors[r * m + c] = v[r * m + order[c]];
    }
}

LanczosResult lanczos_leading_eigenpairs(std::size_t n, std::size_t k, const SymmetricProduct& product,
                                         std::span<const std::vector<double>> starts, const StopCheck& stop,
                                         const LanczosOptions& options) {
    KORVALEN_ASSERT(starts.size() >= k, "lanczos_leading_eigenpairs: one start vector per eigenpair");
    LanczosResult out;
    out.vectors.assign(k, Vector(n, 0.0));
    out.values.assign(k, 0.0);
    if (n == 0 || k == 0) {
        out.converged = true;
        return out;
    }
    const std::size_t m = std::min(std::max(options.basis, k + 1), n);
    // A restart keeps fewer vectors than the basis holds, so it always has room to
    // grow (where m <= k, m is n and the space is spanned before any restart).
    const std::size_t keep = std::min(std::max(options.keep, k), m > k ? m - 1 : m);
    SplitMix64 widening(kWideningSeed);

    std::vector<Vector> basis;     // V: orthonormal; one more than `products` while a direction is pending
    std::vector<Vector> products;  // W = A V
    basis.reserve(m + 1);
    products.reserve(m);
    double scale = 0.0;  // the largest ‖A v‖ seen

    // A direction orthogonal to the basis from the widening stream; false when the
    // basis already spans the space.
    auto widen = [&]() {
        for (int attempt = 0; attempt < 3; ++attempt) {
            Vector g = gaussian_vector(n, widening);
            const double before = norm(g);
            orthogonalise(g, basis);
            const double after = norm(g);
            if (after > kExhausted * before) {
                for (double& x : g) x /= after;
                basis.push_back(std::move(g));
                return true;
            }
        }
        return false;
    };

    {
        Vector v0 = starts[0];
        const double s = norm(v0);
        if (s > 0.0 && std::isfinite(s)) {
            for (double& x : v0) x /= s;
            basis.push_back(std::move(v0));
        } else if (!widen()) {
            return out;
        }
    }

    // The projected matrix Vᵀ A V (symmetrised), row stride m, grown by one row and
    // column a product; the Rayleigh–Ritz step runs after every product, so the
    // solve stops at the first product whose pairs meet the tolerance.
    std::vector<double> t(m * m, 0.0), window, theta, s;
    auto set_entry = [&](std::size_t a, std::size_t b) {
        const double ab = dot(basis[a].data(), products[b].data(), n);
        const double ba = dot(basis[b].data(), products[a].data(), n);
        t[a * m + b] = t[b * m + a] = 0.5 * (ab + ba);
    };
    Vector y(n), z(n);
    std::vector<Vector> kept_v, kept_w;
    while (true) {
        if (stop()) return out;  // incomplete: the caller discards it
        Vector w(n);
        product(basis[products.size()].data(), w.data());
        ++out.products;
        scale = std::max(scale, norm(w));
        Vector f = w;
        products.push_back(std::move(w));
        const std::size_t j = products.size();
        for (std::size_t a = 0; a < j; ++a) set_entry(a, j - 1);
        orthogonalise(f, basis);
        const double beta = norm(f);
        if (beta > kBreakdown * scale && beta > 0.0 && basis.size() < n) {
            for (double& x : f) x /= beta;
            basis.push_back(std::move(f));
        }

        // Rayleigh–Ritz.
        window.resize(j * j);
        for (std::size_t a = 0; a < j; ++a) std::copy_n(t.data() + a * m, j, window.data() + a * j);
        symmetric_jacobi(window, j, theta, s);
        const std::size_t found = std::min(k, j);
        const double limit = options.tolerance * std::max(std::abs(theta[0]), scale);
        bool converged = found == std::min(k, n);
        for (std::size_t c = 0; c < found; ++c) {
            combine(basis, j, s.data() + c, j, y);
            combine(products, j, s.data() + c, j, z);
            for (std::size_t i = 0; i < n; ++i) z[i] -= theta[c] * y[i];
            if (!(norm(z) <= limit)) converged = false;
            out.vectors[c] = y;
            out.values[c] = theta[c];
        }
        out.converged = converged;
        if (converged || out.products >= options.max_products) break;

        const bool pending = basis.size() > j;
        if (pending && j < m) continue;
        if (!pending && j < m) {
            // The space closed before the basis filled: widen it, or stop when it is
            // already the whole space (the pairs above are then exact).
            if (!widen()) break;
            continue;
        }
        // Thick restart: the `keep` leading Ritz vectors, their products, and the
        // pending (or a widening) direction, orthogonal to all of them.
        const std::size_t p = std::min(keep, j);
        kept_v.assign(p, Vector(n));
        kept_w.assign(p, Vector(n));
        for (std::size_t c = 0; c < p; ++c) {
            combine(basis, j, s.data() + c, j, kept_v[c]);
            combine(products, j, s.data() + c, j, kept_w[c]);
        }
        Vector next;
        if (pending) next = std::move(basis.back());
        basis.swap(kept_v);
        products.swap(kept_w);
        for (std::size_t a = 0; a < p; ++a)
            for (std::size_t b = a; b < p; ++b) set_entry(a, b);
        if (pending) {
            // Re-orthogonalised against the kept vectors, whose rounding differs
            // from the basis it was made against.
            orthogonalise(next, basis);
            const double r = norm(next);
            for (double& x : next) x /= r;
            basis.push_back(std::move(next));
        } else if (!widen()) {
            break;
        }
    }

    // Signs from the start vectors: each eigenvector points along its own start.
    for (std::size_t c = 0; c < k; ++c) {
        Vector& v = out.vectors[c];
        const double d = dot(v.data(), starts[c].data(), n);
        const double reference = norm(starts[c]);
        bool flip = false;
        if (std::abs(d) > kNegligibleStart * reference) {
            flip = d < 0.0;
        } else {
            std::size_t largest = 0;
            for (std::size_t i = 1; i < n; ++i)
                if (std::abs(v[i]) > std::abs(v[largest])) largest = i;
            flip = v[largest] < 0.0;
        }
        if (flip)
            for (double& x : v) x = -x;
    }
    return out;
}

}  // namespace korvalen
