// The leading-eigenvector solver shared by the projection families, and the
// deterministic vector kernels beneath it.
//
// top_k_eigenvectors runs power iteration with deflation on the covariance
// C = XᵀX / n of n centred rows X (n × dim), three searches in turn from one
// SplitMix64 stream seeded with 0xDEADBEEF:
//   start r = gaussian(dim), normalised when its norm exceeds ε; λ = 0; then repeat
//   q = XᵀX r; deflate q against the accepted axes in order; t = ‖q‖; q /= t when
//   t > ε; t < ε accepts r with the previous λ; else λ = t / n and the search stops
//   when 1 − |q·r| < 1e-10 (accepting q) or after 200 products; r = q.
// Axes come in the order found with whatever sign the seeded start produced.
//
// How XᵀX r is evaluated is an implementation choice that changes results only by
// floating-point rounding, made by estimated cost (choose_eigen_path), P being the
// worst-case number of products (3 × 200):
//   Gram     the dim × dim matrix XᵀX formed once (~ n·dim²/2) and a matrix-vector
//            product on it per product (~ P·dim²);
//   RowGram  the n × n matrix G = XXᵀ formed once (~ n²·dim/2) and the iteration
//            carried in coefficient space (~ P·n²): after the first product every
//            iterate is r = Xᵀa, so XᵀX r = Xᵀ(Ga), dot products are aᵀGb and the
//            deflation acts on the coefficients; the axes are Xᵀb at the end. When
//            the problem is too ill-conditioned for that (an axis whose eigenvalue
//            is below 1e-6 of the first, or a search that ends on its start
//            vector), the solve is repeated on the fused path;
//   Fused    one pass over the rows per product (~ P·2·n·dim), every row's dot
//            product and scaled add while the row is in cache.
// Rows produced on demand are materialised once when they fit in memory. A tie
// keeps the Gram matrix for dim <= n and the fused pass otherwise. All paths are
// data-parallel with a fixed partition of the work that does not depend on the
// number of threads, so results are bit-identical from run to run (across machines
// they may differ in the last bits where one has fused multiply-add and the other
// not).
//
// Whatever the path, the eigenvalues found satisfy λ_k = v_kᵀ C r_k for orthonormal
// axes v_k and unit iterates r_k, so by von Neumann's trace inequality and
// Cauchy–Schwarz λ1 + λ2 + λ3 <= sqrt(3 (μ1² + μ2² + μ3²)) for the true eigenvalues
// μ of C, converged or not. That is at most sqrt(3) ‖C‖_F, and, as μ1² + μ2² + μ3² <=
// sqrt(3 Σ μ⁴) = sqrt(3) ‖C²‖_F, at most 3^(3/4) ‖C²‖_F^(1/2); and λ1 + λ2 + λ3 <=
// 3 μ1 <= 3 max_i Σ_j |C_ij| (Gershgorin). A solve that forms a Gram matrix offers
// these bounds to an optional gate before the searches: first the cheap
// min(sqrt(3) ‖G‖_F, Gershgorin), then, when the gate goes on, the one from G²
// (m³/2 more work) where it is smaller. The gate may abandon the solve.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "geometry/constants.h"
#include "projection/rng.h"
#include "support/kernels.h"
#include "support/stop.h"

namespace korvalen {

struct TopEigen {
    std::array<std::vector<double>, 3> vectors;  // unit vectors of length dim, in the order found
    std::array<double, 3> values{};              // eigenvalues of XᵀX / n
    double sum_squared_norms = 0.0;              // Σ ‖x_i‖² over the rows (the trace of XᵀX)
    bool abandoned = false;                      // the gate stopped the solve: no vectors or values
};

// How XᵀX r is evaluated. Automatic takes choose_eigen_path(n, dim); the others
// force one way (for tests and benchmarks).
enum class EigenPath { Automatic, Gram, RowGram, Fused };

// The cheapest path by the estimates above (never Automatic).
EigenPath choose_eigen_path(std::size_t n, std::size_t dim) noexcept;

// Consulted before the searches with Σ ‖x_i‖² and an upper bound of the λ1 + λ2 + λ3
// the solve would report times n (+∞ on the fused path, which forms no matrix), and
// once more with a tighter bound when there is one; answering false abandons the
// solve.
using EigenGate = std::function<bool(double sum_squared_norms, double top_sum_bound)>;

// Rows given as n × dim row-major values (rows.size() == n * dim).
TopEigen top_k_eigenvectors(std::span<const double> rows, std::size_t n, std::size_t dim,
                            EigenPath path = EigenPath::Automatic);

// Rows given as a list; each must have length dim (a contract).
TopEigen top_k_eigenvectors(std::span<const std::vector<double>> rows, std::size_t dim);

// Rows produced on demand: fill(begin, count, out) writes rows [begin, begin + count)
// into out (count × dim, row-major). It is called concurrently for disjoint ranges,
// so it must only read shared state. Lets a caller solve for rows it never stores
// (for example the normalised, centred training vectors of PCA).
using RowFill = std::function<void(std::size_t begin, std::size_t count, double* out)>;
TopEigen top_k_eigenvectors(std::size_t n, std::size_t dim, const RowFill& fill,
                            EigenPath path = EigenPath::Automatic, const EigenGate& gate = {});

// The solve of the Gram path on an already formed dim × dim Gram matrix XᵀX of n
// rows (symmetric, row-major): what top_k_eigenvectors gives on that path for rows
// whose gram_matrix is `gram`, bit for bit. The gate is consulted as there.
TopEigen top_k_eigenvectors_of_gram(const std::vector<double>& gram, std::size_t n, std::size_t dim,
                                    const EigenGate& gate = {});

// ---- deflated power iteration ---------------------------------------------------------------
// The one power iteration behind every eigen-solver here (the covariance paths above,
// the kernel PCA and the Laplacian eigenmap). Search k = 0, 1, ... runs
//   x = space.start(k) (a unit vector); q = A x; λ = 0; then repeat
//     stop (incomplete) when space.stopped(); space.deflate(q, k) (against the space's
//     fixed axes and the k accepted ones, in the space's order); t = ‖q‖; q /= t when
//     t > ε; t < ε accepts x with the previous λ; else λ is the Rayleigh quotient qᵀ(Aq)
//     (that product is then the next pass's A x) or t / divisor; the search accepts q
//     when 1 − |qᵀx| < convergence or after max_passes passes; x = q, q = A x.
struct PowerRule {
    int max_passes = 200;
    double convergence = 1e-10;
    bool rayleigh = false;  // λ as qᵀ(Aq) instead of t / divisor
    double divisor = 1.0;   // t / divisor, 0 when divisor is 0
};

// Space supplies, for its iterate type V:
//   V start(k)                      the unit start vector of search k
//   void product(const V& x, V& y)  y = A x
//   void deflate(V& q, k)           q minus its parts along the fixed and the k accepted axes
//   double norm(V& q)               ‖q‖ (may complete state of q that needs a product)
//   void scale(V& q, double t)      q /= t
//   double dot(const V& a, const V& b)
//   bool accept(k, V&& v, double λ) records axis k; false abandons the solve
//   bool stopped()
// Returns false when the space stopped the solve or refused an axis.
template <typename Space>
bool deflated_power_iteration(Space& space, std::size_t components, const PowerRule& rule) {
    using Vector = decltype(space.start(std::size_t{0}));
    Vector q, next;
    for (std::size_t k = 0; k < components; ++k) {
        Vector x = space.start(k);
        space.product(x, q);
        double lambda = 0.0;
        int passes = 0;
        for (;;) {
            if (space.stopped()) return false;
            space.deflate(q, k);
            const double t = space.norm(q);
            if (t > kEpsilon) space.scale(q, t);
            if (t < kEpsilon) {
                if (!space.accept(k, std::move(x), lambda)) return false;
                break;
            }
            if (rule.rayleigh) {
                space.product(q, next);
                lambda = space.dot(q, next);
            } else {
                lambda = rule.divisor > 0.0 ? t / rule.divisor : 0.0;
            }
            const double cosine = std::fabs(space.dot(q, x));
            if (std::max(1.0 - cosine, 0.0) < rule.convergence || ++passes >= rule.max_passes) {
                if (!space.accept(k, std::move(q), lambda)) return false;
                break;
            }
            std::swap(x, q);
            if (rule.rayleigh)
                std::swap(q, next);
            else
                space.product(x, q);
        }
    }
    return true;
}

// v /= ‖v‖ unless ‖v‖ <= ε (a start vector).
inline void normalise_start(std::vector<double>& v) noexcept {
    const double length = norm(v);
    if (length > kEpsilon)
        for (double& x : v) x /= length;
}

// v ← v − (v·w) w.
inline void deflate(std::vector<double>& v, const std::vector<double>& w) noexcept {
    const double d = dot(v.data(), w.data(), v.size());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] -= d * w[i];
}

struct EigenPair {
    std::vector<double> vector;
    double value = 0.0;
};

// What the plain-vector solve deflates against: `fixed` first, then the accepted axes
// in order; `start` deflates the start vectors too (before they are normalised).
struct PowerDeflation {
    std::span<const std::vector<double>> fixed;
    bool start = false;
};

// The leading found.size() eigenpairs of a symmetric n × n operator given by
// product(x, y) (y = A x, both n values), the start vectors drawn one after the other
// from `rng`. False when `stop` ended the solve (found is then incomplete).
template <typename Product>
bool power_eigenpairs(std::size_t n, Product&& product, SplitMix64& rng, const PowerRule& rule,
                      std::span<EigenPair> found, const PowerDeflation& deflation = {},
                      const StopCheck& stop = {}) {
    struct Space {
        std::size_t n;
        Product& apply;
        SplitMix64& rng;
        std::span<EigenPair> found;
        const PowerDeflation& deflation;
        const StopCheck& stop;

        void deflate(std::vector<double>& v, std::size_t k) const noexcept {
            for (const auto& w : deflation.fixed) korvalen::deflate(v, w);
            for (std::size_t a = 0; a < k; ++a) korvalen::deflate(v, found[a].vector);
        }
        std::vector<double> start(std::size_t k) {
            std::vector<double> r = gaussian_vector(n, rng);
            if (deflation.start) deflate(r, k);
            normalise_start(r);
            return r;
        }
        void product(const std::vector<double>& x, std::vector<double>& y) {
            y.resize(n);
            apply(x, y);
        }
        static double norm(const std::vector<double>& v) noexcept { return korvalen::norm(v); }
        static void scale(std::vector<double>& v, double t) noexcept {
            for (double& x : v) x /= t;
        }
        double dot(const std::vector<double>& a, const std::vector<double>& b) const noexcept {
            return korvalen::dot(a.data(), b.data(), n);
        }
        bool accept(std::size_t k, std::vector<double>&& v, double lambda) {
            found[k] = {std::move(v), lambda};
            return true;
        }
        bool stopped() const { return stop(); }
    } space{n, product, rng, found, deflation, stop};
    return deflated_power_iteration(space, found.size(), rule);
}

// ---- kernels (deterministic: fixed summation order, vectorisable) --------------------------
// dot (eight interleaved lanes) and axpy come from support/kernels.h.
inline double dot(std::span<const double> a, std::span<const double> b) noexcept {
    return dot(a.data(), b.data(), a.size());
}
// out_i = dot(row i of a, x) for a row-major rows × cols matrix; parallel over rows
// above a size threshold.
void matvec(std::span<const double> a, std::size_t rows, std::size_t cols,
            std::span<const double> x, std::span<double> out);

// The full symmetric dim × dim Gram matrix Σ x_i x_iᵀ of n rows from `fill`.
std::vector<double> gram_matrix(std::size_t n, std::size_t dim, const RowFill& fill);

}  // namespace korvalen
