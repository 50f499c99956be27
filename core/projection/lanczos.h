// Leading eigenpairs of a symmetric matrix known only through its product with a
// vector, by thick-restart Lanczos with full reorthogonalisation.
//
// The Krylov basis V (n × m, m = LanczosOptions::basis) and its products W = A V
// are kept; every new direction is orthogonalised twice against the whole basis
// (classical Gram–Schmidt, twice), so no spurious copies of converged eigenvalues
// appear. After every product the Rayleigh–Ritz step diagonalises the projected
// matrix Vᵀ W (cyclic Jacobi; m is small, and it costs O(m·n) against the O(n²)
// product) and checks the k leading pairs: a pair counts as converged when
// ‖A y − θ y‖ <= tolerance · max(|θ_1|, ‖A v‖ seen), the residual formed explicitly
// from the kept products. When the basis is full it keeps the `keep` leading Ritz
// vectors and their products (V S, W S: no new product) and continues from the last
// residual direction, which is orthogonal to all of them (Wu & Simon's thick
// restart). When the Krylov space becomes invariant before enough pairs are found,
// it is widened with a seeded Gaussian direction.
//
// A single vector is used rather than a block: the product is the existing packed
// one-vector product, and for three well-separated leading eigenvalues one vector
// converges in a few dozen products. Everything runs on the calling thread except
// the product itself, with sums in index order, so the result has the bits of the
// product (the same for any number of threads when the product is).
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "support/stop.h"

namespace korvalen {

// y = A x for a symmetric n × n matrix A; x and y hold n values and do not overlap.
using SymmetricProduct = std::function<void(const double* x, double* y)>;

struct LanczosOptions {
    std::size_t basis = 24;          // Krylov basis size m (capped at n)
    std::size_t keep = 12;           // Ritz vectors kept at a restart (at least k, below the basis size)
    double tolerance = 1e-11;        // relative residual of a converged pair
    std::size_t max_products = 900;  // products before the best pairs are accepted
};

struct LanczosResult {
    // k unit vectors of n values and their eigenvalues, largest eigenvalue first.
    // Where the matrix has fewer than k dimensions (n < k) the missing pairs are
    // zero vectors with eigenvalue 0.
    std::vector<std::vector<double>> vectors;
    std::vector<double> values;
    std::size_t products = 0;
    bool converged = false;
};

// The k largest (algebraic) eigenpairs of A (n × n). `starts` holds k vectors of n
// values: starts[0] seeds the Krylov space, and eigenvector c takes the sign that
// makes its dot product with starts[c] positive (when that product is negligible,
// |y · s| <= 1e-12 ‖s‖, the sign that makes its largest-magnitude entry, first
// such index, positive). `stop` is polled before every product; once it has
// answered true the call returns at once and its result must be discarded.
LanczosResult lanczos_leading_eigenpairs(std::size_t n, std::size_t k, const SymmetricProduct& product,
                                         std::span<const std::vector<double>> starts, const StopCheck& stop = StopCheck(),
                                         const LanczosOptions& options = LanczosOptions());

// Eigen-decomposition of a symmetric m × m matrix (row-major, m·m values) by cyclic
// Jacobi rotations: eigenvalues in descending order and the matching unit
// eigenvectors as the columns of `vectors` (m × m, row-major).
void symmetric_jacobi(std::span<const double> matrix, std::size_t m, std::vector<double>& values,
                      std::vector<double>& vectors);

}  // namespace korvalen
