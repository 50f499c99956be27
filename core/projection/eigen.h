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
// floating-point rounding: when dim <= n the dim × dim Gram matrix XᵀX is formed
// once with a cache-blocked kernel (its memory is at most the data's) and every
// product is a matrix-vector product on it; otherwise each product is one fused
// pass over the rows. Both are data-parallel with a fixed partition of the work
// that does not depend on the number of threads, so results are bit-identical from
// run to run (across machines they may differ in the last bits where one has
// fused multiply-add and the other not).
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
};

// How XᵀX r is evaluated. Automatic takes the Gram matrix when dim <= n and the
// fused pass otherwise; the others force one way (for tests and benchmarks).
enum class EigenPath { Automatic, Gram, Fused };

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
TopEigen top_k_eigenvectors(std::size_t n, std::size_t dim, const RowFill& fill);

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
