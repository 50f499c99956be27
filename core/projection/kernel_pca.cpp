#include "projection/kernel_pca.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "geometry/constants.h"
#include "geometry/total_order.h"
#include "projection/eigen.h"
#include "projection/lanczos.h"
#include "projection/rng.h"
#include "support/contract.h"
#include "support/log.h"
#include "support/memory.h"
#include "support/parallel.h"
#include "support/target_clones.h"

// The distance kernel is compiled for the x86-64 baseline and for x86-64-v3 (AVX2)
// and picked at load time. The compiler may contract a multiply and an add into one
// fused operation where the target has it (x86-64-v3 does), so one machine always
// gives the same bits but a machine without AVX2 may differ in the last bits.

namespace korvalen {
namespace {

constexpr std::uint64_t kBandwidthSeed = 0xCAFEBABE;
constexpr std::uint64_t kEigenSeed = 0xBEEFCAFE;
constexpr int kMaxPasses = 300;
constexpr double kConvergence = 1e-10;
constexpr double kInvSqrt2 = 0.7071067811865476;
constexpr double kMinSigma = 1e-8;
// Rows below which a loop runs on the calling thread. The power iteration meets at a
// barrier once per pass (up to 900 passes), so it considers the worker pool only
// when a pass is long enough to amortise that.
constexpr std::size_t kParallelRows = 192;
constexpr std::size_t kParallelPassRows = 1024;
// Rows below which placing projected rows runs on the calling thread.
constexpr std::size_t kMinParallelRows = 256;

constexpr const char* kLogTarget = "korvalen_embed::kernel_pca";
constexpr const char* kCostWarning =
    "KernelPcaProjection::fit: O(n²·d) cost, expect minutes-to-hours. Consider PCA or downsampling.";

// ‖a − b‖², formed from the differences (never as ‖a‖² + ‖b‖² − 2a·b, which
// cancels for near-identical rows, where a large gamma magnifies the error).
KORVALEN_VECTOR_CLONES
double squared_distance(const double* a, const double* b, std::size_t n) noexcept {
    double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int l = 0; l < 8; ++l) {
            const double t = a[i + l] - b[i + l];
            acc[l] += t * t;
        }
    double s = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    for (; i < n; ++i) {
        const double t = a[i] - b[i];
        s += t * t;
    }
    return s;
}

// squared_distance(a, b_r, n) for four rows b_0..b_3 at once, for n a multiple of 8
// (no tail loop), with the bits of four separate calls: each pair keeps its own
// eight lanes, updated in the same order, and the same reduction tree. One pair
// leaves the loop waiting on the latency of its two vector accumulators; four
// interleaved pairs keep eight of them in flight.
KORVALEN_VECTOR_CLONES
void squared_distances4(const double* a, const double* const* b, std::size_t n, double* out) noexcept {
    // Lanes l and l + 4 of squared_distance's accumulators, as the vectoriser lays
    // them out there (four doubles a vector; a multiply–add fused where the target
    // has it, as there).
    typedef double Quad __attribute__((vector_size(32)));
    Quad lo[4] = {}, hi[4] = {};
    for (std::size_t i = 0; i < n; i += 8) {
        Quad xa, xb;
        std::memcpy(&xa, a + i, sizeof xa);
        std::memcpy(&xb, a + i + 4, sizeof xb);
        for (int r = 0; r < 4; ++r) {
            Quad ya, yb;
            std::memcpy(&ya, b[r] + i, sizeof ya);
            std::memcpy(&yb, b[r] + i + 4, sizeof yb);
            const Quad ta = xa - ya;
            const Quad tb = xb - yb;
            lo[r] += ta * ta;
            hi[r] += tb * tb;
        }
    }
    for (int r = 0; r < 4; ++r)
        out[r] = ((lo[r][0] + lo[r][1]) + (lo[r][2] + lo[r][3])) + ((hi[r][0] + hi[r][1]) + (hi[r][2] + hi[r][3]));
}

// Offset of row i in the upper triangle of an n × n matrix stored row by row:
// Σ_{r < i} (n − r).
constexpr std::size_t triangle_offset(std::size_t n, std::size_t i) noexcept { return i * (2 * n - i + 1) / 2; }

// exp(−gamma · d²) with the zero-distance entry pinned to 1, so that an infinite
// gamma (a bandwidth whose square underflows) never forms ∞ · 0.
double rbf(double gamma, double d2) noexcept { return d2 == 0.0 ? 1.0 : std::exp(-gamma * d2); }

// The kernel of every pair of the n rows (row-major, `dim` values each) into the
// packed upper triangle: triangle row i holds (i, j) for j ≥ i, the diagonal 1.
// Each entry is the distance kernel of its two rows (four partners at a time when
// the dimension is a multiple of 8, with the same bits), so the order of the work
// does not change a bit. The work comes in blocks of kFillBlockRows triangle rows,
// handed out in pairs (h, blocks − 1 − h) so it splits evenly; a block walks its
// partner rows kFillTileRows at a time, every row of the block meeting the tile
// while it sits in cache. Rows of a large corpus do not fit in cache: reading every
// partner row from memory once per row, the fill of the 12,376 × 384 docstrings
// corpus took 7.6 s, in tiles 4.5 s (two threads); four pairs at a time took a
// further sixth off on one thread (6.8 s to 5.7 s).
constexpr std::size_t kFillBlockRows = 32;
constexpr std::size_t kFillTileRows = 8;
// Pairs of row blocks filled between two stop polls.
constexpr std::size_t kBlockPairsPerPoll = 8;

void fill_kernel_triangle(const double* rows, std::size_t n, std::size_t dim, double gamma, double* triangle,
                          const StopCheck& stop = StopCheck()) {
    const std::size_t blocks = (n + kFillBlockRows - 1) / kFillBlockRows;
    auto fill_block = [&](std::size_t b) {
        const std::size_t first = b * kFillBlockRows;
        const std::size_t last = std::min(n, first + kFillBlockRows);
        for (std::size_t i = first; i < last; ++i) triangle[triangle_offset(n, i)] = 1.0;
        for (std::size_t tile = first; tile < n; tile += kFillTileRows) {
            const std::size_t tile_end = std::min(n, tile + kFillTileRows);
            for (std::size_t i = first; i < last; ++i) {
                double* row = triangle + triangle_offset(n, i);
                const double* a = rows + i * dim;
                std::size_t j = std::max(tile, i + 1);
                if (dim % 8 == 0) {
                    for (; j + 4 <= tile_end; j += 4) {
                        const double* partners[4] = {rows + j * dim, rows + (j + 1) * dim, rows + (j + 2) * dim,
                                                     rows + (j + 3) * dim};
                        double d2[4];
                        squared_distances4(a, partners, dim, d2);
                        for (std::size_t r = 0; r < 4; ++r) row[j + r - i] = rbf(gamma, d2[r]);
                    }
                }
                for (; j < tile_end; ++j) row[j - i] = rbf(gamma, squared_distance(a, rows + j * dim, dim));
            }
        }
    };
    const std::size_t pairs = (blocks + 1) / 2;
    for (std::size_t begin = 0; begin < pairs; begin += kBlockPairsPerPoll) {
        if (stop()) return;  // the caller discards the triangle
        const std::size_t count = std::min(kBlockPairsPerPoll, pairs - begin);
        parallel::for_each_index(count, n >= kParallelRows ? 2 : count + 1, [&](std::size_t p) {
            const std::size_t h = begin + p;
            fill_block(h);
            if (blocks - 1 - h != h) fill_block(blocks - 1 - h);
        });
    }
}


// A symmetric n × n matrix stored as its upper triangle, row by row: row i holds
// the entries (i, i), (i, i + 1), …, (i, n − 1). Half the memory of the dense
// matrix, and half the memory traffic per product, which is what a power-iteration
// pass over an n² matrix is bound by.
class PackedSymmetric {
public:
    explicit PackedSymmetric(std::size_t n) : n_(n), data_(n * (n + 1) / 2) {
        // A fixed number of row blocks of about equal triangle area, independent of
        // the number of threads: each block adds into its own partial result and the
        // partials are combined in block order, so every run gives the same bits.
        const std::size_t blocks = std::min<std::size_t>(n, kBlocks);
        begin_.push_back(0);
        const double total = static_cast<double>(data_.size());
        std::size_t r = 0;
        for (std::size_t b = 1; b < blocks; ++b) {
            const double target = total * static_cast<double>(b) / static_cast<double>(blocks);
            while (r < n && static_cast<double>(offset(r + 1)) <= target) ++r;
            begin_.push_back(std::max(r, begin_.back()));
        }
        begin_.push_back(n);
        partial_.resize((begin_.size() - 1) * n);
    }

    std::size_t size() const noexcept { return n_; }
    const std::vector<double>& values() const noexcept { return data_; }
    double* row(std::size_t i) noexcept { return data_.data() + offset(i); }
    const double* row(std::size_t i) const noexcept { return data_.data() + offset(i); }
    double diagonal(std::size_t i) const noexcept { return row(i)[0]; }

    // y = A x. Row i contributes row · x[i..] to y_i and x_i · row[1..] to y[i+1..].
    // The blocks run on the worker pool when `parallel` is set; the bits are the same.
    void multiply(const double* x, double* y, bool parallel) {
        const std::size_t blocks = begin_.size() - 1;
        const std::size_t min_parallel = parallel ? 2 : blocks + 1;
        parallel::for_each_index(blocks, min_parallel, [&](std::size_t b) {
            double* part = partial_.data() + b * n_;
            const std::size_t first = begin_[b];
            std::fill(part + first, part + n_, 0.0);
            for (std::size_t i = first; i < begin_[b + 1]; ++i) {
                const double* a = row(i);
                const std::size_t len = n_ - i;
                part[i] += dot(a, x + i, len);
                axpy(part + i + 1, x[i], a + 1, len - 1);
            }
        });
        for (std::size_t i = 0; i < n_; ++i) {
            double s = 0.0;
            for (std::size_t b = 0; b < blocks && begin_[b] <= i; ++b) s += partial_[b * n_ + i];
            y[i] = s;
        }
    }

private:
    static constexpr std::size_t kBlocks = 16;
    std::size_t offset(std::size_t i) const noexcept { return triangle_offset(n_, i); }

    std::size_t n_;
    std::vector<double> data_;
    std::vector<std::size_t> begin_;  // row blocks: [begin_[b], begin_[b + 1])
    std::vector<double> partial_;     // blocks × n
};

// Decides, pass by pass, whether the product runs on the worker pool. Both ways
// compute the same blocks and give the same bits; only the speed differs. A parallel
// pass ends at a barrier, and on a machine whose cores are busy with other work that
// wait can cost more than the second worker saves. So one sequential and one
// parallel pass are timed and the faster way is kept for a window of passes; each
// time the pool loses, the next trial comes twice as late.
class PassScheduler {
public:
    explicit PassScheduler(bool allowed) : allowed_(allowed) {}

    template <typename Product>
    void run(Product&& product) {
        if (!allowed_) {
            product(false);
            return;
        }
        if (until_trial_ > 0) {
            --until_trial_;
            product(parallel_);
            return;
        }
        const bool parallel = trial_step_ == 1;
        const auto start = std::chrono::steady_clock::now();
        product(parallel);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (!parallel) {
            sequential_time_ = elapsed;
            trial_step_ = 1;
            return;
        }
        parallel_ = elapsed < sequential_time_;
        window_ = parallel_ ? kWindow : window_ * 2;
        until_trial_ = window_;
        trial_step_ = 0;
    }

private:
    static constexpr std::size_t kWindow = 32;
    bool allowed_;
    bool parallel_ = false;
    int trial_step_ = 0;  // 0: time a sequential pass next, 1: a parallel one
    std::size_t window_ = kWindow;
    std::size_t until_trial_ = 0;
    std::chrono::steady_clock::duration sequential_time_{};
};

// The three leading eigenvectors of the centred kernel matrix by power iteration
// with deflation (λ the Rayleigh quotient); one generator state for all three start
// vectors. Incomplete (and to be discarded) when `stop` ended it.
std::array<EigenPair, 3> leading_components(PackedSymmetric& k, const StopCheck& stop) {
    const std::size_t n = k.size();
    PassScheduler schedule(n >= kParallelPassRows && parallel::max_threads() > 1);
    std::array<EigenPair, 3> found;
    SplitMix64 rng(kEigenSeed);
    const PowerRule rule{kMaxPasses, kConvergence, true};
    const auto product = [&](const std::vector<double>& x, std::vector<double>& y) {
        schedule.run([&](bool parallel) { k.multiply(x.data(), y.data(), parallel); });
    };
    power_eigenpairs(n, product, rng, rule, found, {}, stop);
    return found;
}

// The same three pairs by thick-restart Lanczos on the same products, the start
// vectors drawn as the power iteration draws them (one stream, component by
// component) so that each component comes out with the sign the power iteration
// gives it: a pass of either keeps the sign of an iterate's share along the
// eigenvector (the eigenvalues are positive), so power iteration ends on the
// eigenvector signed by its start.
std::array<EigenPair, 3> lanczos_components(PackedSymmetric& k, const StopCheck& stop) {
    const std::size_t n = k.size();
    PassScheduler schedule(n >= kParallelPassRows && parallel::max_threads() > 1);
    SplitMix64 rng(kEigenSeed);
    std::array<std::vector<double>, 3> starts;
    for (auto& start : starts) start = gaussian_vector(n, rng);
    const SymmetricProduct product = [&](const double* x, double* y) {
        schedule.run([&](bool parallel) { k.multiply(x, y, parallel); });
    };
    LanczosResult solved = lanczos_leading_eigenpairs(n, 3, product, starts, stop);
    std::array<EigenPair, 3> found;
    for (std::size_t c = 0; c < 3; ++c) found[c] = {std::move(solved.vectors[c]), solved.values[c]};
    return found;
}

}  // namespace

double kernel_bandwidth_heuristic(std::span<const double> rows, std::size_t n, std::size_t dim) {
    if (n < 2) return 1.0;
    std::vector<double> distances;
    auto row = [&](std::size_t i) { return rows.data() + i * dim; };
    if (n <= KernelPcaProjection::kAllPairsMaxRows) {
        distances.reserve(n * (n - 1) / 2);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j)
                distances.push_back(std::sqrt(squared_distance(row(i), row(j), dim)));
    } else {
        distances.reserve(KernelPcaProjection::kSampledPairs);
        SplitMix64 rng(kBandwidthSeed);
        for (std::size_t s = 0; s < KernelPcaProjection::kSampledPairs; ++s) {
            const std::size_t i = static_cast<std::size_t>(rng.next_u64() % n);
            std::size_t j = static_cast<std::size_t>(rng.next_u64() % n);
            if (j == i) j = (j + 1 == n) ? 0 : j + 1;
            distances.push_back(std::sqrt(squared_distance(row(i), row(j), dim)));
        }
    }
    const auto mid = distances.begin() + static_cast<std::ptrdiff_t>(distances.size() / 2);
    std::nth_element(distances.begin(), mid, distances.end(),
                     [](double a, double b) { return total_order_key(a) < total_order_key(b); });
    return std::max(*mid * kInvSqrt2, kMinSigma);
}

Result<KernelPcaProjection, ProjectionError> KernelPcaProjection::fit(const std::vector<Embedding>& embeddings,
                                                                     RadialStrategy radial,
                                                                     KeepTrainingCoordinates keep,
                                                                     const StopCheck& stop, Solver solver) {
    return fit_impl(embeddings, std::nullopt, std::move(radial), keep, stop, solver);
}

Result<KernelPcaProjection, ProjectionError> KernelPcaProjection::fit_with_sigma(
    const std::vector<Embedding>& embeddings, double sigma, RadialStrategy radial, Solver solver) {
    // NaN is refused too: it would turn every kernel entry and every projection into NaN.
    if (!(sigma > 0.0)) return unexpected(ProjectionError::invalid_bandwidth(sigma));
    return fit_impl(embeddings, sigma, std::move(radial), KeepTrainingCoordinates::No, StopCheck(), solver);
}

Result<KernelPcaProjection, ProjectionError> KernelPcaProjection::fit_impl(const std::vector<Embedding>& embeddings,
                                                                          std::optional<double> sigma,
                                                                          RadialStrategy radial,
                                                                          KeepTrainingCoordinates keep,
                                                                          const StopCheck& stop, Solver solver) {
    if (embeddings.empty()) return unexpected(ProjectionError::empty_input());
    const std::size_t dim = embeddings[0].values.size();
    if (dim < 3) return unexpected(ProjectionError::dimension_too_low(dim, 3));
    const std::size_t n = embeddings.size();
    if (n >= kWarnRows) {
        log::emit(log::Level::Warning, kLogTarget, kCostWarning,
                  {{"n", static_cast<std::uint64_t>(n)}, {"dim", static_cast<std::uint64_t>(dim)}});
    }
    for (std::size_t i = 1; i < n; ++i) {
        const std::size_t len = embeddings[i].values.size();
        if (len != dim) return unexpected(ProjectionError::inconsistent_dimension(i, dim, len));
    }

    const auto started = std::chrono::steady_clock::now();
    // A costly fit (the size from which kernel PCA warns) reports at info level; the
    // many small fits of a pipeline's inner spheres at debug level.
    const log::Level progress_level = n >= kWarnRows ? log::Level::Info : log::Level::Debug;
    if (log::enabled()) {
        log::emit(progress_level, kLogTarget, "kernel PCA fit: start",
                  {{"n", static_cast<std::uint64_t>(n)}, {"dim", static_cast<std::uint64_t>(dim)}});
    }

    KernelPcaProjection out;
    out.radial_ = std::move(radial);
    out.n_ = n;
    out.dim_ = dim;
    out.training_.resize(n * dim);
    for (std::size_t i = 0; i < n; ++i) {
        const Embedding u = embeddings[i].normalized();
        std::copy(u.values.begin(), u.values.end(), out.training_.begin() + static_cast<std::ptrdiff_t>(i * dim));
    }
    const double* rows = out.training_.data();

    out.sigma_ = sigma ? *sigma : kernel_bandwidth_heuristic(out.training_, n, dim);
    out.gamma_ = 0.5 / (out.sigma_ * out.sigma_);
    const double gamma = out.gamma_;

    // Kernel matrix (upper triangle). Row i holds the pairs (i, j ≥ i); rows are
    // handed out in blocks (fill_kernel_triangle).
    PackedSymmetric k(n);
    fill_kernel_triangle(rows, n, dim, gamma, k.row(0), stop);
    if (stop()) return out;  // incomplete: the caller discards it

    // The uncentred triangle, kept for the training rows' coordinates when asked and
    // when there is room for it.
    std::vector<double> uncentred;
    if (keep == KeepTrainingCoordinates::Yes && allocation_fits(k.values().size(), sizeof(double))) {
        try {
            uncentred = k.values();
        } catch (const std::bad_alloc&) {
            uncentred.clear();
        }
    }

    // Centring in feature space: row sums are the product with the ones vector.
    out.row_means_.resize(n);
    {
        const std::vector<double> ones(n, 1.0);
        k.multiply(ones.data(), out.row_means_.data(), n >= kParallelPassRows);
    }
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        total += out.row_means_[i];
        out.row_means_[i] /= static_cast<double>(n);
    }
    out.grand_mean_ = total / (static_cast<double>(n) * static_cast<double>(n));
    const double grand = out.grand_mean_;
    const double* rm = out.row_means_.data();
    parallel::for_each_index(n, kParallelRows, [&](std::size_t i) {
        double* row = k.row(i);
        for (std::size_t j = i; j < n; ++j) row[j - i] = row[j - i] - rm[i] - rm[j] + grand;
    });
    double trace = 0.0;
    for (std::size_t i = 0; i < n; ++i) trace += k.diagonal(i);
    out.mean_centred_diagonal_ = trace / static_cast<double>(n);

    auto components = solver == Solver::Lanczos ? lanczos_components(k, stop) : leading_components(k, stop);
    if (stop()) return out;
    for (std::size_t c = 0; c < 3; ++c) {
        const double lambda = components[c].value;
        out.eigenvalues_[c] = lambda;
        std::vector<double>& alpha = out.alphas_[c];
        alpha.assign(n, 0.0);
        if (lambda > kEpsilon) {
            const double root = std::sqrt(lambda);
            for (std::size_t i = 0; i < n; ++i) alpha[i] = components[c].vector[i] / root;
        }
    }
    if (!uncentred.empty()) {
        out.training_coordinates_.resize(n);
        out.coordinates_from_triangle(uncentred.data(), out.training_coordinates_);
    }
    log::emit_fit_done(progress_level, kLogTarget, "kernel PCA fit: done", n, dim, started);
    return out;
}

void KernelPcaProjection::kernel_row(const double* u, std::size_t first, std::size_t last, double* row) const noexcept {
    for (std::size_t j = first; j < last; ++j)
        row[j] = rbf(gamma_, squared_distance(u, training_.data() + j * dim_, dim_));
}

KernelPcaProjection::KernelCoordinates KernelPcaProjection::coordinates_from_row(double* row) const noexcept {
    double sum = 0.0;
    for (std::size_t j = 0; j < n_; ++j) sum += row[j];
    const double m = sum / static_cast<double>(n_);
    for (std::size_t j = 0; j < n_; ++j) row[j] = row[j] - m - row_means_[j] + grand_mean_;
    KernelCoordinates out;
    out.x = dot(alphas_[0].data(), row, n_);
    out.y = dot(alphas_[1].data(), row, n_);
    out.z = dot(alphas_[2].data(), row, n_);
    out.self_energy = std::max(1.0 - 2.0 * m + grand_mean_, 0.0);
    return out;
}

KernelPcaProjection::KernelCoordinates KernelPcaProjection::kernel_project(std::span<const double> u) const {
    check_dimension(dim_, u.size());
    std::vector<double> row(n_);
    // Each kernel entry is independent of the others, so a long row is split into a
    // fixed number of slices over the worker pool; the sums run afterwards, in index
    // order, on this thread.
    if (n_ * dim_ < kParallelKernelWork || n_ < kKernelRowSlices) {
        kernel_row(u.data(), 0, n_, row.data());
    } else {
        parallel::for_each_block(n_, kKernelRowSlices, 0, [&](std::size_t first, std::size_t last) {
            kernel_row(u.data(), first, last, row.data());
        });
    }
    return coordinates_from_row(row.data());
}

ProjectedPoint KernelPcaProjection::rich_from(std::span<const double> embedding, const KernelCoordinates& c) const {
    ProjectedPoint out;
    out.intensity = euclidean_norm(embedding);
    const double h = c.x * c.x + c.y * c.y + c.z * c.z;
    out.projection_magnitude = std::sqrt(h);
    out.certainty = c.self_energy > kEpsilon ? std::min(h / c.self_energy, 1.0) : 0.0;
    if (volumetric_) {
        out.position = place_volumetric(c.x, c.y, c.z);
    } else {
        const double r = radial_.radius({out.intensity, out.projection_magnitude, out.certainty});
        out.position = place_direction(c.x, c.y, c.z, out.projection_magnitude, r);
    }
    return out;
}

ProjectedPoint KernelPcaProjection::project_rich(std::span<const double> embedding) const {
    check_dimension(dim_, embedding.size());
    std::vector<double> u(dim_);
    normalize_into(embedding, u);
    return rich_from(embedding, kernel_project(u));
}

void KernelPcaProjection::coordinates_from_triangle(const double* triangle, std::span<KernelCoordinates> out) const {
    const std::size_t n = n_;
    const std::size_t blocks = (n + kTriangleBlock - 1) / kTriangleBlock;
    parallel::for_each_index(blocks, 2, [&](std::size_t b) {
        const std::size_t first = b * kTriangleBlock;
        const std::size_t count = std::min(kTriangleBlock, n - first);
        std::vector<double> kernel(count * n);
        // Entries left of the diagonal come from earlier triangle rows: for a fixed
        // column j the block's entries sit side by side in row j.
        for (std::size_t j = 0; j < first + count; ++j) {
            const double* seg = triangle + triangle_offset(n, j);
            for (std::size_t q = (j >= first ? j - first + 1 : 0); q < count; ++q)
                kernel[q * n + j] = seg[first + q - j];
        }
        for (std::size_t q = 0; q < count; ++q) {
            const std::size_t i = first + q;
            std::copy_n(triangle + triangle_offset(n, i), n - i, kernel.data() + q * n + i);
            out[i] = coordinates_from_row(kernel.data() + q * n);
        }
    });
}

// The training set projected as a batch (what a pipeline does with its own corpus):
// when every row normalises to exactly its training row, k(row i, training j) is
// k(training i, training j), the same bits as k(training j, training i) (the
// distance kernel squares differences, and a − b is −(b − a) exactly). The fit may
// have kept every row's coordinates from its own kernel entries (the same entries);
// otherwise each pair is evaluated once, into the upper triangle (the same memory
// the fit used), and every row's full kernel row is read back from it in index
// order. Returns false, having written nothing, when the rows are not the training
// rows or the triangle cannot be allocated.
bool KernelPcaProjection::project_training_rows(std::span<const Embedding> rows, std::span<ProjectedPoint> out) const {
    const std::size_t n = n_;
    {
        std::vector<double> u(dim_);
        for (std::size_t i = 0; i < n; ++i) {
            normalize_into(rows[i].span(), u);
            if (std::memcmp(u.data(), training_.data() + i * dim_, dim_ * sizeof(double)) != 0) return false;
        }
    }
    if (!training_coordinates_.empty()) {
        parallel::for_each_index(n, kMinParallelRows, [&](std::size_t i) {
            out[i] = rich_from(rows[i].span(), training_coordinates_[i]);
        });
        return true;
    }
    std::vector<double> triangle;
    try {
        triangle.resize(n * (n + 1) / 2);
    } catch (const std::bad_alloc&) {
        return false;
    }
    fill_kernel_triangle(training_.data(), n, dim_, gamma_, triangle.data());
    std::vector<KernelCoordinates> coordinates(n);
    coordinates_from_triangle(triangle.data(), coordinates);
    parallel::for_each_index(n, kMinParallelRows, [&](std::size_t i) {
        out[i] = rich_from(rows[i].span(), coordinates[i]);
    });
    return true;
}

void KernelPcaProjection::project_rich_batch(std::span<const Embedding> rows, std::span<ProjectedPoint> out) const {
    KORVALEN_ASSERT(rows.size() == out.size(), "one output per row");
    for (const Embedding& e : rows) check_dimension(dim_, e.size());
    // Rows are taken kBatchRows at a time; within a batch the training rows are
    // walked in tiles of kTrainingTile, each tile serving every row of the batch
    // while it sits in cache. Every kernel entry is the same distance kernel on the
    // same two vectors as in project_rich, and every row's sums run over the whole
    // kernel row in index order, so the results are the same bits.
    const std::size_t m = rows.size();
    if (m == n_ && m >= kBatchRows && project_training_rows(rows, out)) return;
    const std::size_t batches = (m + kBatchRows - 1) / kBatchRows;
    parallel::for_each_index(batches, 2, [&](std::size_t b) {
        const std::size_t first = b * kBatchRows;
        const std::size_t count = std::min(kBatchRows, m - first);
        std::vector<double> units(count * dim_);
        for (std::size_t q = 0; q < count; ++q)
            normalize_into(rows[first + q].span(), std::span<double>(units.data() + q * dim_, dim_));
        std::vector<double> kernel(count * n_);
        for (std::size_t t = 0; t < n_; t += kTrainingTile) {
            const std::size_t last = std::min(n_, t + kTrainingTile);
            for (std::size_t q = 0; q < count; ++q) kernel_row(units.data() + q * dim_, t, last, kernel.data() + q * n_);
        }
        for (std::size_t q = 0; q < count; ++q)
            out[first + q] = rich_from(rows[first + q].span(), coordinates_from_row(kernel.data() + q * n_));
    });
}

SphericalPoint KernelPcaProjection::project(std::span<const double> embedding) const {
    return project_rich(embedding).position;
}

double KernelPcaProjection::explained_variance_ratio() const {
    if (mean_centred_diagonal_ < kEpsilon) return 1.0;
    const double held = eigenvalues_[0] + eigenvalues_[1] + eigenvalues_[2];
    return std::clamp(held / (static_cast<double>(n_) * mean_centred_diagonal_), 0.0, 1.0);
}

}  // namespace korvalen
