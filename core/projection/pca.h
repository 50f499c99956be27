// PcaProjection: principal component analysis of the normalised training vectors,
// projecting any embedding onto the three leading axes and placing it on (or, in
// volumetric mode, inside) the sphere.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "projection/embedding.h"
#include "projection/projection.h"
#include "projection/projection_error.h"
#include "projection/radial.h"
#include "support/result.h"

namespace korvalen {

namespace state {
class Reader;
}  // namespace state

class PcaProjection final : public Projection {
public:
    // The three coordinates of one input and the centred energy they miss.
    struct Coordinates {
        double x = 0.0;
        double y = 0.0;
        double z = 0.0;
        double residual = 0.0;  // max(‖m‖² − (x² + y² + z²), 0), m the centred input
    };

    // Fits on the normalised embeddings (all of one length, at least 3). Errors, in
    // order: EmptyInput, DimensionTooLow(first length, 3), InconsistentDimension
    // (first index whose length differs).
    static Result<PcaProjection, ProjectionError> fit(std::span<const Embedding> embeddings,
                                                      RadialStrategy radial = {});

    // The same over rows the caller keeps (views valid for the call), so a corpus
    // that already sits in memory is not copied.
    static Result<PcaProjection, ProjectionError> fit(std::span<const std::span<const double>> rows,
                                                      RadialStrategy radial = {});

    // Consulted before the axes are searched with an upper bound of the
    // explained_variance_ratio() the fit would report (rounding included), and
    // possibly once more with a tighter one; answering false abandons the fit.
    using FitGate = std::function<bool(double evr_upper_bound)>;

    // As fit(rows, radial), except that the result holds no projection when `gate`
    // abandons the fit. The bounds come from the Gram matrix the solve forms (the
    // usual case); without one the bound is 1.
    static Result<std::optional<PcaProjection>, ProjectionError> fit_gated(
        std::span<const std::span<const double>> rows, RadialStrategy radial, const FitGate& gate);

    // The centred second moments of rows as fit forms them: the mean of the
    // normalised rows u_i and the scatter Σ (u_i − mean)(u_i − mean)ᵀ (dim × dim,
    // row-major). Moments of disjoint row sets pool exactly (in exact arithmetic)
    // into the moments of their union, so a fit over a union needs no second pass
    // over its rows.
    struct Moments {
        std::size_t count = 0;
        std::size_t dim = 0;
        std::vector<double> mean;
        std::vector<double> scatter;
    };
    // Errors as fit.
    static Result<Moments, ProjectionError> moments(std::span<const std::span<const double>> rows);
    // The moments of the union of the parts (at least one, all of one dim), summed in
    // the order given: Σ scatter_p + Σ count_p (mean_p − mean)(mean_p − mean)ᵀ.
    static Moments pooled(std::span<const Moments* const> parts);
    // acc becomes pooled({&acc, &part}) (the same values), in place.
    static void pool_into(Moments& acc, const Moments& part);
    // Whether fit_gated(rows) forms the scatter that moments(rows) returns and solves on
    // it, so that fit_moments_gated gives the same projection bit for bit.
    static bool fits_by_moments(std::size_t count, std::size_t dim) noexcept;
    // The fit solved on formed moments (count >= 1), gated as fit_gated.
    static std::optional<PcaProjection> fit_moments_gated(const Moments& moments, RadialStrategy radial,
                                                          const FitGate& gate);

    // As fit, with one weight per embedding (AuxiliaryLengthMismatch first when the
    // lengths differ). Weights are clamped at 0 (NaN counts as 0); the mean is the
    // weighted mean and row i of the solved matrix is sqrt(w_i)(u_i − mean). Weights
    // summing below machine epsilon give exactly fit(embeddings, radial).
    static Result<PcaProjection, ProjectionError> fit_weighted(std::span<const Embedding> embeddings,
                                                               std::span<const double> weights,
                                                               RadialStrategy radial = {});

    // Assembles a projection from a finished decomposition: at least three vectors
    // of length dim (the first three are the axes), eigenvalues for as many as given
    // (missing ones count as 0), the mean (length dim). Volumetric starts false.
    static PcaProjection from_eigendecomp(std::vector<std::vector<double>> vectors,
                                          std::span<const double> eigenvalues, std::vector<double> mean,
                                          std::size_t dim, RadialStrategy radial, double total_variance);

    // values must have length dim (a contract, "expected dimension {dim}, got {len}").
    Coordinates project_xyz_residual(std::span<const double> values) const;

    SphericalPoint project(std::span<const double> embedding) const override;
    ProjectedPoint project_rich(std::span<const double> embedding) const override;
    std::size_t dimensionality() const override { return dim_; }
    // (λ1 + λ2 + λ3) / total_variance clamped to [0, 1]; 1 when total_variance < ε.
    double explained_variance_ratio() const override;

    const RadialStrategy& radial() const noexcept { return radial_; }
    const std::array<std::vector<double>, 3>& components() const noexcept { return components_; }
    const std::vector<double>& mean() const noexcept { return mean_; }
    const std::array<double, 3>& eigenvalues() const noexcept { return eigenvalues_; }
    double total_variance() const noexcept { return total_variance_; }
    bool volumetric() const noexcept { return volumetric_; }
    // Volumetric mode places (x, y, z) as Cartesian coordinates and ignores the
    // radial strategy. Set once, before the projection is shared.
    void set_volumetric(bool on) noexcept { volumetric_ = on; }

    // The saved state (support/state.h): the fitted fields in saved order, the one
    // list both saving (a const Self) and restoring (a mutable one) go through.
    template <typename Self, typename Visitor>
    static bool visit_state(Self& self, Visitor&& visit) {
        return visit(self.radial_, self.components_, self.mean_, self.dim_, self.eigenvalues_, self.total_variance_,
                     self.volumetric_);
    }
    // A projection restored from a saved state's fields; checks that the sizes fit together.
    // nullopt, with the reason in `r`, otherwise.
    static std::optional<PcaProjection> read_state(state::Reader& r);

private:
    PcaProjection() = default;

    RadialStrategy radial_;
    std::array<std::vector<double>, 3> components_;
    std::vector<double> mean_;
    std::size_t dim_ = 0;
    std::array<double, 3> eigenvalues_{};
    double total_variance_ = 0.0;
    bool volumetric_ = false;
};

}  // namespace korvalen
