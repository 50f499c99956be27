#include "projection/eigen.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "geometry/constants.h"
#include "projection/rng.h"
#include "support/contract.h"
#include "support/kernels.h"
#include "support/memory.h"
#include "support/parallel.h"

// The products use the eight-lane dot, axpy and the 4 × 8 Gram tile of
// support/kernels.h (compiled for the baseline and for AVX2, picked at load time):
// on one machine results are bit-identical from run to run.

namespace korvalen {
namespace {

constexpr std::uint64_t kEigenSeed = 0xDEADBEEF;
constexpr int kMaxProducts = 200;
constexpr double kConvergence = 1e-10;
// Products assumed by the cost estimates: the worst case of three searches.
constexpr double kProductsEstimate = 3.0 * kMaxProducts;
// The coefficient-space iteration measures norms as aᵀGa, which loses relative
// precision as ‖a‖² grows, i.e. for axes far below the first one: from this ratio
// λ_k / λ_1 down the fused pass is used instead.
constexpr double kCoefficientCondition = 1e-6;
// Rows produced on demand and stored per task.
constexpr std::size_t kFillRows = 256;

// Gram kernel geometry: the block of rows being accumulated is packed into panels
// of 8 columns (row k of a panel is 8 contiguous doubles), and each task adds one
// 4 × 8 tile of the upper triangle. 256 rows keep two panels (32 KiB) in L1.
constexpr std::size_t kPanel = 8;
constexpr std::size_t kTileRows = 4;
constexpr std::size_t kBlockRows = 256;
constexpr std::size_t kGramChunks = 8;
// Work below these sizes runs on the calling thread. A parallel region costs a few
// microseconds on an idle machine but can cost a scheduler time slice on a busy
// one, so the power iteration's products (hundreds per fit) go parallel only when
// each is worth milliseconds.
constexpr std::size_t kParallelWork = std::size_t{1} << 15;
constexpr std::size_t kParallelProduct = std::size_t{1} << 22;


// An upper bound of λ1 + λ2 + λ3 (times n) from a formed symmetric m × m Gram
// matrix: min(sqrt(3) ‖G‖_F, 3 max_i Σ_j |G_ij|) (see the header).
double top_sum_bound(const std::vector<double>& gram, std::size_t m) noexcept {
    double frobenius = 0.0, gershgorin = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        double row = 0.0;
        for (std::size_t j = 0; j < m; ++j) {
            const double g = gram[i * m + j];
            frobenius += g * g;
            row += std::fabs(g);
        }
        gershgorin = std::max(gershgorin, row);
    }
    return std::min(std::sqrt(3.0 * frobenius), 3.0 * gershgorin);
}

// Σ ‖x_i‖² in row order (the fused path's sum).
template <typename RowAt>
double sum_of_squares(std::size_t n, std::size_t dim, RowAt&& row_at) {
    double sum = 0.0;
    std::vector<double> scratch(dim);
    for (std::size_t i = 0; i < n; ++i) {
        const double* x = row_at(i, scratch.data());
        sum += dot(x, x, dim);
    }
    return sum;
}

// The tighter bound 3^(3/4) ‖G²‖_F^(1/2) (see the header), at the cost of forming G²
// (m³/2 multiply-adds): G is symmetric, so G² is the Gram matrix of its rows.
double squared_gram_bound(const std::vector<double>& gram, std::size_t m) {
    const std::vector<double> square = gram_matrix(m, m, [&](std::size_t begin, std::size_t count, double* out) {
        std::memcpy(out, gram.data() + begin * m, count * m * sizeof(double));
    });
    double frobenius = 0.0;
    for (const double x : square) frobenius += x * x;
    return std::pow(3.0, 0.75) * std::sqrt(std::sqrt(frobenius));
}

// Offers the gate the cheap bound and, when it goes on, the tighter one where that
// is smaller; false when the gate abandons the solve.
bool gate_goes_on(const EigenGate& gate, double sum_squared_norms, const std::vector<double>& gram, std::size_t m) {
    if (!gate) return true;
    const double cheap = top_sum_bound(gram, m);
    if (!gate(sum_squared_norms, cheap)) return false;
    const double tight = squared_gram_bound(gram, m);
    return !(tight < cheap) || gate(sum_squared_norms, tight);
}

TopEigen abandoned(double sum_squared_norms) {
    TopEigen out;
    out.sum_squared_norms = sum_squared_norms;
    out.abandoned = true;
    return out;
}

// The power iteration itself (deflated_power_iteration with λ = t / n); multiply(r, q)
// writes q = XᵀX r.
template <typename Multiply>
TopEigen power_iterate(std::size_t n, std::size_t dim, Multiply&& multiply) {
    SplitMix64 rng(kEigenSeed);
    std::array<EigenPair, 3> found;
    const PowerRule rule{kMaxProducts, kConvergence, false, static_cast<double>(n)};
    power_eigenpairs(dim, multiply, rng, rule, found);
    TopEigen out;
    for (std::size_t k = 0; k < 3; ++k) {
        out.vectors[k] = std::move(found[k].vector);
        out.values[k] = found[k].value;
    }
    return out;
}

// Solve on a formed dim × dim Gram matrix.
TopEigen solve_with_gram(std::size_t n, std::size_t dim, const RowFill& fill, const EigenGate& gate) {
    return top_k_eigenvectors_of_gram(gram_matrix(n, dim, fill), n, dim, gate);
}

}  // namespace

TopEigen top_k_eigenvectors_of_gram(const std::vector<double>& gram, std::size_t n, std::size_t dim,
                                    const EigenGate& gate) {
    KORVALEN_ASSERT(gram.size() == dim * dim, "top_k_eigenvectors_of_gram: the Gram matrix must be dim x dim");
    double trace = 0.0;
    for (std::size_t i = 0; i < dim; ++i) trace += gram[i * dim + i];
    if (!gate_goes_on(gate, trace, gram, dim)) return abandoned(trace);
    TopEigen out = power_iterate(n, dim, [&](const std::vector<double>& r, std::vector<double>& q) {
        matvec(gram, dim, dim, r, q);
    });
    out.sum_squared_norms = trace;
    return out;
}

namespace {

// Solve with one fused pass over the rows per product: every row's dot product and
// its scaled add happen while the row is in cache. The rows are cut into a fixed
// number of blocks whose partial sums are added in block order. row_at(i, scratch)
// returns row i, either stored or written into scratch (dim values owned by the
// calling block).
template <typename RowAt>
TopEigen solve_fused(std::size_t n, std::size_t dim, RowAt&& row_at, const EigenGate& gate) {
    const double sum = sum_of_squares(n, dim, row_at);
    if (gate && !gate(sum, std::numeric_limits<double>::infinity())) return abandoned(sum);
    const std::size_t blocks = std::min<std::size_t>(n, 16);
    std::vector<double> partial(blocks * dim);
    const std::size_t min_parallel = n * dim >= kParallelProduct ? 2 : blocks + 1;
    TopEigen out = power_iterate(n, dim, [&](const std::vector<double>& r, std::vector<double>& q) {
        parallel::for_each_index(blocks, min_parallel, [&](std::size_t b) {
            double* qb = partial.data() + b * dim;
            std::fill(qb, qb + dim, 0.0);
            std::vector<double> scratch(dim);
            for (std::size_t i = b * n / blocks; i < (b + 1) * n / blocks; ++i) {
                const double* x = row_at(i, scratch.data());
                axpy(qb, dot(x, r.data(), dim), x, dim);
            }
        });
        std::fill(q.begin(), q.end(), 0.0);
        for (std::size_t b = 0; b < blocks; ++b)
            for (std::size_t i = 0; i < dim; ++i) q[i] += partial[b * dim + i];
    });
    out.sum_squared_norms = sum;
    return out;
}

// The power iteration of power_iterate carried in coefficient space over stored
// rows (row(i) → row i, n < dim typically), on the formed G = XXᵀ. Each iterate r
// after a search's first product is Xᵀa; alongside a the solve keeps p = Xr = Ga,
// so a product is one matrix-vector product on G and every dot product of the
// original iteration is a dot product of coefficients with an image:
//   q = XᵀX r = Xᵀp            (coefficients c = p; the first product p = X r₀)
//   q·v_j = c·(G b_j)          (deflation: c −= (c·h_j) b_j, h_j = G b_j)
//   ‖q‖² = c·(Gc),  q·r = c·p.
// An iterate is the pair (a, p); the start vector has only its image p.
// Returns false (and leaves `out` unspecified) when the problem is too
// ill-conditioned for that, so that the caller solves it on the fused path.
template <typename Row>
bool power_iterate_coefficients(std::size_t n, std::size_t dim, Row&& row, const std::vector<double>& gram,
                                TopEigen& out) {
    struct Iterate {
        std::vector<double> coefficients, image;
        bool combination = false;  // Xᵀ coefficients (not the start vector)
    };
    struct Space {
        std::size_t n, dim;
        Row& row;
        const std::vector<double>& gram;
        TopEigen& out;
        SplitMix64 rng{kEigenSeed};
        std::array<std::vector<double>, 3> b, h;  // accepted axes: coefficients and their images G b
        double first = 0.0;                       // t of the first axis

        Iterate start(std::size_t) {
            std::vector<double> r = gaussian_vector(dim, rng);
            normalise_start(r);
            Iterate x{{}, std::vector<double>(n), false};
            const std::size_t min_parallel = n * dim >= kParallelProduct ? 64 : n + 1;
            parallel::for_each_index(n, min_parallel, [&](std::size_t i) { x.image[i] = korvalen::dot(row(i), r.data(), dim); });
            return x;
        }
        static void product(const Iterate& x, Iterate& y) {
            y.coefficients = x.image;
            y.combination = true;
        }
        void deflate(Iterate& q, std::size_t k) const noexcept {
            std::vector<double>& c = q.coefficients;
            for (std::size_t j = 0; j < k; ++j) {
                const double d = korvalen::dot(c.data(), h[j].data(), n);
                for (std::size_t i = 0; i < n; ++i) c[i] -= d * b[j][i];
            }
        }
        double norm(Iterate& q) const {
            q.image.resize(n);
            matvec(gram, n, n, q.coefficients, q.image);
            return std::sqrt(std::max(korvalen::dot(q.coefficients.data(), q.image.data(), n), 0.0));
        }
        void scale(Iterate& q, double t) const noexcept {
            for (std::size_t i = 0; i < n; ++i) {
                q.coefficients[i] /= t;
                q.image[i] /= t;
            }
        }
        // q·x for a new iterate q and the current one x.
        double dot(const Iterate& q, const Iterate& x) const noexcept {
            return korvalen::dot(q.coefficients.data(), x.image.data(), n);
        }
        bool accept(std::size_t k, Iterate&& v, double lambda) {
            if (!v.combination) return false;  // accepting the start vector: not a row combination
            b[k] = std::move(v.coefficients);
            h[k] = std::move(v.image);
            const double t = lambda * static_cast<double>(n);
            if (k == 0) first = t;
            if (!(t > kCoefficientCondition * first)) return false;
            out.values[k] = lambda;
            return true;
        }
        static bool stopped() noexcept { return false; }
    } space{n, dim, row, gram, out};
    const PowerRule rule{kMaxProducts, kConvergence, false, static_cast<double>(n)};
    if (!deflated_power_iteration(space, 3, rule)) return false;
    // The axes v_k = Xᵀ b_k, normalised (their norms are 1 up to rounding).
    for (std::size_t k = 0; k < 3; ++k) {
        std::vector<double> v(dim, 0.0);
        for (std::size_t i = 0; i < n; ++i) axpy(v.data(), space.b[k][i], row(i), dim);
        const double nv = norm(v);
        if (!(nv > kEpsilon)) return false;
        for (double& x : v) x /= nv;
        out.vectors[k] = std::move(v);
    }
    return true;
}

// Solve over stored rows on the n × n Gram matrix, falling back to the fused pass
// for an ill-conditioned problem.
template <typename Row>
TopEigen solve_with_row_gram(std::size_t n, std::size_t dim, Row&& row, const EigenGate& gate) {
    // G = XXᵀ is the Gram matrix of the dim columns of X: fill hands out rows of Xᵀ.
    const std::vector<double> gram = gram_matrix(dim, n, [&](std::size_t begin, std::size_t count, double* out) {
        for (std::size_t i = 0; i < n; ++i) {
            const double* x = row(i) + begin;
            for (std::size_t k = 0; k < count; ++k) out[k * n + i] = x[k];
        }
    });
    const auto row_at = [&](std::size_t i, double*) { return row(i); };
    const double sum = sum_of_squares(n, dim, row_at);
    if (!gate_goes_on(gate, sum, gram, n)) return abandoned(sum);
    TopEigen out;
    if (!power_iterate_coefficients(n, dim, row, gram, out)) return solve_fused(n, dim, row_at, {});
    out.sum_squared_norms = sum;
    return out;
}

// Solve over stored rows (row(i) → row i) on `path` (not Automatic).
template <typename Row>
TopEigen solve_stored(std::size_t n, std::size_t dim, EigenPath path, Row&& row, const EigenGate& gate) {
    switch (path) {
        case EigenPath::Gram:
            return solve_with_gram(n, dim, [&](std::size_t begin, std::size_t count, double* out) {
                for (std::size_t i = 0; i < count; ++i) std::memcpy(out + i * dim, row(begin + i), dim * sizeof(double));
            }, gate);
        case EigenPath::RowGram:
            return solve_with_row_gram(n, dim, row, gate);
        default:
            return solve_fused(n, dim, [&](std::size_t i, double*) { return row(i); }, gate);
    }
}

// Rows produced on demand, stored once (in parallel, in blocks).
std::vector<double> materialise(std::size_t n, std::size_t dim, const RowFill& fill) {
    std::vector<double> rows(n * dim);
    const std::size_t blocks = (n + kFillRows - 1) / kFillRows;
    parallel::for_each_index(blocks, n * dim >= kParallelProduct ? 2 : blocks + 1, [&](std::size_t blk) {
        const std::size_t begin = blk * kFillRows;
        fill(begin, std::min(kFillRows, n - begin), rows.data() + begin * dim);
    });
    return rows;
}

}  // namespace

void matvec(std::span<const double> a, std::size_t rows, std::size_t cols, std::span<const double> x,
            std::span<double> out) {
    KORVALEN_ASSERT(a.size() == rows * cols && x.size() == cols && out.size() == rows,
                    "matvec: shape mismatch");
    const std::size_t min_parallel = rows * cols >= kParallelProduct ? 64 : rows + 1;
    parallel::for_each_index(rows, min_parallel, [&](std::size_t i) {
        out[i] = dot(a.data() + i * cols, x.data(), cols);
    });
}

std::vector<double> gram_matrix(std::size_t n, std::size_t dim, const RowFill& fill) {
    const std::size_t padded = (dim + kPanel - 1) / kPanel * kPanel;
    const std::size_t panels = padded / kPanel;

    // Upper-triangle tiles (i0, panel of j), in a fixed order.
    std::vector<std::pair<std::size_t, std::size_t>> tiles;
    for (std::size_t i0 = 0; i0 < padded; i0 += kTileRows)
        for (std::size_t jp = i0 / kPanel; jp < panels; ++jp) tiles.emplace_back(i0, jp);

    // The rows are cut into a fixed number of chunks, each accumulated into its own
    // partial Gram matrix by one worker and then added in chunk order: one parallel
    // region for the whole product (no per-block synchronisation, which costs dearly
    // on a loaded machine), and a result that does not depend on the thread count.
    // The partials together take at most the memory of the rows.
    const std::size_t chunks = std::clamp<std::size_t>(n / std::max(padded, kBlockRows), 1, kGramChunks);
    std::vector<std::vector<double>> partial(chunks);
    const std::size_t min_parallel = n * padded * padded >= 64 * kParallelWork ? 2 : chunks + 1;
    parallel::for_each_index(chunks, min_parallel, [&](std::size_t chunk) {
        std::vector<double>& g = partial[chunk];
        g.assign(padded * padded, 0.0);
        std::vector<double> rows(kBlockRows * dim);
        std::vector<double> packed(kBlockRows * padded);
        const std::size_t chunk_end = (chunk + 1) * n / chunks;
        for (std::size_t begin = chunk * n / chunks; begin < chunk_end; begin += kBlockRows) {
            const std::size_t count = std::min(kBlockRows, chunk_end - begin);
            fill(begin, count, rows.data());
            for (std::size_t k = 0; k < count; ++k) {
                const double* row = rows.data() + k * dim;
                for (std::size_t p = 0; p < panels; ++p) {
                    double* dst = packed.data() + (p * count + k) * kPanel;
                    for (std::size_t c = 0; c < kPanel; ++c) {
                        const std::size_t col = p * kPanel + c;
                        dst[c] = col < dim ? row[col] : 0.0;
                    }
                }
            }
            for (const auto& [i0, jp] : tiles) {
                const double* a = packed.data() + (i0 / kPanel) * count * kPanel + i0 % kPanel;
                const double* b = packed.data() + jp * count * kPanel;
                gram_tile_4x8(a, b, count, g.data() + i0 * padded + jp * kPanel, padded);
            }
        }
    });
    for (std::size_t c = 1; c < chunks; ++c) {
        for (std::size_t i = 0; i < partial[0].size(); ++i) partial[0][i] += partial[c][i];
        std::vector<double>().swap(partial[c]);
    }
    const std::vector<double>& g = partial[0];

    // Mirror the upper triangle and drop the padding.
    std::vector<double> out(dim * dim);
    for (std::size_t i = 0; i < dim; ++i)
        for (std::size_t j = 0; j < dim; ++j)
            out[i * dim + j] = j >= i ? g[i * padded + j] : g[j * padded + i];
    return out;
}

EigenPath choose_eigen_path(std::size_t n, std::size_t dim) noexcept {
    const double rows = static_cast<double>(n), cols = static_cast<double>(dim);
    const double P = kProductsEstimate;
    const double fused = P * 2.0 * rows * cols;
    const double gram = rows * cols * cols / 2.0 + P * cols * cols;
    const double row_gram = rows * rows * cols / 2.0 + P * rows * rows;
    // A tie keeps the choice by shape.
    const EigenPath by_shape = dim <= n ? EigenPath::Gram : EigenPath::Fused;
    const double shape_cost = dim <= n ? gram : fused;
    const double best = std::min({fused, gram, row_gram});
    if (shape_cost <= best) return by_shape;
    if (gram == best) return EigenPath::Gram;
    if (row_gram == best) return EigenPath::RowGram;
    return EigenPath::Fused;
}

TopEigen top_k_eigenvectors(std::span<const double> rows, std::size_t n, std::size_t dim, EigenPath path) {
    KORVALEN_ASSERT(rows.size() == n * dim, "top_k_eigenvectors: rows must hold n * dim values");
    if (path == EigenPath::Automatic) path = choose_eigen_path(n, dim);
    return solve_stored(n, dim, path, [&](std::size_t i) { return rows.data() + i * dim; }, {});
}

TopEigen top_k_eigenvectors(std::span<const std::vector<double>> rows, std::size_t dim) {
    for (const auto& row : rows)
        KORVALEN_ASSERT(row.size() == dim, "top_k_eigenvectors: every row must have length dim");
    const std::size_t n = rows.size();
    return solve_stored(n, dim, choose_eigen_path(n, dim), [&](std::size_t i) { return rows[i].data(); }, {});
}

TopEigen top_k_eigenvectors(std::size_t n, std::size_t dim, const RowFill& fill, EigenPath path,
                            const EigenGate& gate) {
    if (path == EigenPath::Automatic) path = choose_eigen_path(n, dim);
    // The Gram matrix is formed from the rows as they are produced.
    if (path == EigenPath::Gram) return solve_with_gram(n, dim, fill, gate);
    // The other paths read the rows many times: store them once when they fit.
    std::size_t values = 0;
    if (n > 0 && !__builtin_mul_overflow(n, dim, &values) && allocation_fits(values, sizeof(double))) {
        const std::vector<double> rows = materialise(n, dim, fill);
        return solve_stored(n, dim, path, [&](std::size_t i) { return rows.data() + i * dim; }, gate);
    }
    // Otherwise each product rebuilds the rows as it goes, so the solve needs no
    // memory proportional to the data.
    return solve_fused(n, dim, [&](std::size_t i, double* scratch) {
        fill(i, 1, scratch);
        return static_cast<const double*>(scratch);
    }, gate);
}

}  // namespace korvalen
