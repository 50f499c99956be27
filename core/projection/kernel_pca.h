// Kernel PCA with a Gaussian (RBF) kernel: the normalised training vectors are
// embedded through k(u, w) = exp(-gamma · ‖u − w‖²), gamma = 0.5 / sigma², the
// kernel matrix is centred in feature space and its three leading eigenvectors
// (deflated power iteration, seeded; or, when asked, thick-restart Lanczos) give
// dual coefficients; any new vector is placed by its centred kernel similarities to
// the training set.
//
// Fitting costs O(n²·dim) time and O(n²) memory (the dense kernel matrix exists only
// while fitting); the fitted projection keeps the n training vectors (O(n·dim)) and
// is immutable, so it may be used from many threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "geometry/point.h"
#include "projection/embedding.h"
#include "projection/projected_point.h"
#include "projection/projection.h"
#include "projection/projection_error.h"
#include "projection/radial.h"
#include "support/result.h"
#include "support/stop.h"

namespace korvalen {

namespace state {
class Reader;
}  // namespace state

class KernelPcaProjection final : public Projection {
public:
    // Whether a fit also keeps the coordinates of its own training rows, computed from
    // the kernel entries it already holds. A caller that will project exactly its
    // training rows (a pipeline projecting its corpus) then pays no second O(n²·dim)
    // kernel evaluation, for a copy of the kernel triangle while fitting (the fit's
    // peak memory doubles; without room for it the fit keeps nothing) and 32 bytes a
    // row afterwards.
    enum class KeepTrainingCoordinates : bool { No, Yes };

    // How the three leading eigenpairs of the centred kernel matrix are found; both
    // multiply by the same packed kernel triangle.
    //   Power    deflated power iteration, one seeded start vector per component, up
    //            to 300 products each (the default).
    //   Lanczos  thick-restart Lanczos with full reorthogonalisation (lanczos.h):
    //            usually a few dozen products in all, every pair to a relative
    //            residual of 1e-11; each eigenvector signed to agree with the start
    //            vector the power iteration gives its component. The fitted state has
    //            the same form either way.
    enum class Solver { Power, Lanczos };
    // Names as written in configurations and accepted by the binding, in enum order.
    static constexpr std::string_view kSolverNames[] = {"power", "lanczos"};

    // Out-of-sample coordinates of one normalised vector and the squared norm of its
    // centred feature vector.
    struct KernelCoordinates {
        double x = 0.0;
        double y = 0.0;
        double z = 0.0;
        double self_energy = 0.0;
    };

    // Bandwidth heuristic: up to kAllPairsMaxRows rows every pair enters the median,
    // above it kSampledPairs sampled pairs do.
    static constexpr std::size_t kAllPairsMaxRows = 100;
    static constexpr std::size_t kSampledPairs = 5000;
    // From this many rows a fit logs a cost warning (it still runs).
    static constexpr std::size_t kWarnRows = 2000;

    // Bandwidth from the median heuristic. Errors: EmptyInput, DimensionTooLow (< 3),
    // InconsistentDimension. `stop` is polled between blocks of kernel rows and
    // between power-iteration passes; once it has answered true the fit returns at
    // once and its result must be discarded.
    static Result<KernelPcaProjection, ProjectionError> fit(
        const std::vector<Embedding>& embeddings, RadialStrategy radial,
        KeepTrainingCoordinates keep = KeepTrainingCoordinates::No, const StopCheck& stop = StopCheck(),
        Solver solver = Solver::Power);
    // Given bandwidth; sigma <= 0 (or NaN) fails with InvalidBandwidth before anything
    // else is examined.
    static Result<KernelPcaProjection, ProjectionError> fit_with_sigma(
        const std::vector<Embedding>& embeddings, double sigma, RadialStrategy radial,
        Solver solver = Solver::Power);

    // `u` must be a normalised vector of `dimensionality()` values.
    KernelCoordinates kernel_project(std::span<const double> u) const;

    // Contract: the input length equals dimensionality() ("expected dimension {dim}, got {len}").
    SphericalPoint project(std::span<const double> embedding) const override;
    ProjectedPoint project_rich(std::span<const double> embedding) const override;
    // Blocked over the training rows and parallel over the rows; the same bits as
    // project_rich row by row. A batch of exactly the training rows, in order (a
    // pipeline projecting its own corpus), evaluates each kernel pair once and holds
    // the kernel triangle (the fit's O(n²) memory) for the call; where that cannot
    // be allocated it takes the blocked path.
    void project_rich_batch(std::span<const Embedding> rows, std::span<ProjectedPoint> out) const override;
    // Share of the centred kernel trace held by the three components, in [0, 1]
    // (1 when the trace is zero).
    double explained_variance_ratio() const override;
    std::size_t dimensionality() const override { return dim_; }

    double sigma() const noexcept { return sigma_; }
    double gamma() const noexcept { return gamma_; }
    std::size_t num_training_points() const noexcept { return n_; }
    // Eigenvalues of the centred kernel matrix for the three components, in the
    // order found (0 where none was found).
    const std::array<double, 3>& eigenvalues() const noexcept { return eigenvalues_; }
    // Dual coefficients of component k (n values).
    std::span<const double> alphas(std::size_t k) const noexcept { return alphas_[k]; }
    std::span<const double> row_means() const noexcept { return row_means_; }
    double grand_mean() const noexcept { return grand_mean_; }
    double mean_centred_diagonal() const noexcept { return mean_centred_diagonal_; }
    const RadialStrategy& radial() const noexcept { return radial_; }

    bool volumetric() const noexcept { return volumetric_; }
    void set_volumetric(bool volumetric) noexcept { volumetric_ = volumetric; }

    // The saved state (support/state.h): the fitted fields in saved order, the one
    // list both saving (a const Self) and restoring (a mutable one) go through (the training
    // coordinates a fit may keep are not saved).
    template <typename Self, typename Visitor>
    static bool visit_state(Self& self, Visitor&& visit) {
        return visit(self.radial_, self.training_, self.alphas_, self.row_means_, self.sigma_, self.gamma_,
                     self.eigenvalues_, self.grand_mean_, self.mean_centred_diagonal_, self.n_, self.dim_,
                     self.volumetric_);
    }
    // A projection restored from a saved state's fields; checks that the sizes fit together.
    // nullopt, with the reason in `r`, otherwise.
    static std::optional<KernelPcaProjection> read_state(state::Reader& r);

private:
    // A query's kernel row is split into slices over the worker pool from this many
    // training values (rows × dimension).
    static constexpr std::size_t kParallelKernelWork = std::size_t{1} << 20;
    static constexpr std::size_t kKernelRowSlices = 16;
    // Batch projection: rows per task and training rows per cache tile.
    static constexpr std::size_t kBatchRows = 16;
    static constexpr std::size_t kTrainingTile = 64;
    static constexpr std::size_t kTriangleBlock = 32;

    KernelPcaProjection() = default;
    // row[j] = k(u, training row j) for j in [first, last).
    void kernel_row(const double* u, std::size_t first, std::size_t last, double* row) const noexcept;
    // Centres a full kernel row in place and reads off the coordinates.
    KernelCoordinates coordinates_from_row(double* row) const noexcept;
    ProjectedPoint rich_from(std::span<const double> embedding, const KernelCoordinates& c) const;
    // Coordinates of every training row from the upper triangle of the uncentred
    // kernel matrix (row i holds k(i, j) for j >= i), each row's sums in index order.
    void coordinates_from_triangle(const double* triangle, std::span<KernelCoordinates> out) const;
    bool project_training_rows(std::span<const Embedding> rows, std::span<ProjectedPoint> out) const;
    static Result<KernelPcaProjection, ProjectionError> fit_impl(const std::vector<Embedding>& embeddings,
                                                                 std::optional<double> sigma, RadialStrategy radial,
                                                                 KeepTrainingCoordinates keep,
                                                                 const StopCheck& stop, Solver solver);

    RadialStrategy radial_;
    std::vector<double> training_;  // n × dim, row-major, normalised rows
    std::array<std::vector<double>, 3> alphas_;
    std::vector<double> row_means_;
    // Coordinates of the training rows in order, when the fit kept them (else empty;
    // never saved: a restored projection recomputes them when asked).
    std::vector<KernelCoordinates> training_coordinates_;
    double sigma_ = 1.0;
    double gamma_ = 0.5;
    std::array<double, 3> eigenvalues_{};
    double grand_mean_ = 0.0;
    double mean_centred_diagonal_ = 0.0;
    std::size_t n_ = 0;
    std::size_t dim_ = 0;
    bool volumetric_ = false;
};

// The median heuristic's bandwidth for normalised rows (n × dim, row-major):
// 1.0 below two rows; otherwise max(median pair distance / √2, 1e-8) over all pairs
// (n ≤ 100) or 5000 pairs sampled with SplitMix64 seeded 0xCAFEBABE (n > 100). The
// median is the upper median in IEEE total order.
double kernel_bandwidth_heuristic(std::span<const double> rows, std::size_t n, std::size_t dim);

}  // namespace korvalen
