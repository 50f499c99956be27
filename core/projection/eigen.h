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

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "support/kernels.h"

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
