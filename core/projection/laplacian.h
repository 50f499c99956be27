// Laplacian eigenmap over active-axis overlap. Each embedding is reduced to its
// active set (the ascending indices of the axes with |v_i| > active_threshold);
// items are linked to their k most similar items by the Jaccard similarity of those
// sets; the three leading non-trivial eigenvectors of the degree-normalised
// adjacency matrix D^-½ W D^-½ give the training coordinates, and new vectors are
// placed by the Nyström extension over all training items.
//
// Fitting compares all n(n−1)/2 pairs and runs a seeded power iteration; the fitted
// projection keeps the active sets, the degrees and three coordinate lists and is
// immutable, so it may be used from many threads at once. Vectors of any length
// are accepted, at fitting and at projection: only their active sets matter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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

// The ascending indices i with |v_i| > threshold (strictly; NaN values are dropped).
std::vector<std::size_t> active_axes(std::span<const double> v, double threshold);

// |A ∩ B| / (|A| + |B| − |A ∩ B|) for two ascending index lists; 0 when both are empty.
double jaccard_similarity(std::span<const std::size_t> a, std::span<const std::size_t> b) noexcept;

// A neighbour candidate while fitting, ordered by similarity (IEEE total order),
// then by item index.
struct TopKEntry {
    double similarity = 0.0;
    std::size_t index = 0;
};
bool operator<(const TopKEntry& a, const TopKEntry& b) noexcept;

// Keeps the k largest entries pushed into it: whenever it holds more than k, its
// smallest entry is dropped (so among equal similarities the larger index stays).
class BoundedTopK {
public:
    explicit BoundedTopK(std::size_t k) : k_(k) {}
    void push(TopKEntry e);
    // The kept entries, in no particular order.
    std::span<const TopKEntry> entries() const noexcept { return heap_; }

private:
    std::size_t k_;
    std::vector<TopKEntry> heap_;  // min-heap on operator<
};

class LaplacianEigenmapProjection final : public Projection {
public:
    static constexpr std::size_t kMinEmbeddings = 4;
    // Degrees are raised to this floor, so isolated items stay usable.
    static constexpr double kMinDegree = 1e-6;

    // Errors: TooFewEmbeddings (fewer than 4 rows), DimensionTooLow (a first row of
    // length 0). k_neighbors is clamped into [1, n − 1]. `stop` is polled between
    // blocks of rows of the neighbour search and between power-iteration passes;
    // once it has answered true the fit returns at once and its result must be
    // discarded.
    static Result<LaplacianEigenmapProjection, ProjectionError> fit_with_params(
        const std::vector<Embedding>& embeddings, std::size_t k_neighbors, RadialStrategy radial,
        double active_threshold, const StopCheck& stop = StopCheck());

    // Nyström placement (x, y, z) of any vector; (0, 0, 0) when it shares no active
    // axis with the training items.
    std::array<double, 3> project_to_3d(std::span<const double> values) const;

    // No length check: only the active set of the input matters.
    SphericalPoint project(std::span<const double> embedding) const override;
    ProjectedPoint project_rich(std::span<const double> embedding) const override;
    // The connectivity ratio (a spectral measure in [0, 1], not a variance share).
    double explained_variance_ratio() const override { return connectivity_ratio_; }
    std::size_t dimensionality() const override { return dim_; }

    // μ1 ≥ μ2 ≥ μ3: eigenvalues of the normalised adjacency for the kept components.
    const std::array<double, 3>& eigenvalues() const noexcept { return eigenvalues_; }
    // (|μ1| + |μ2| + |μ3|) / 3.
    double connectivity_ratio() const noexcept { return connectivity_ratio_; }
    double active_threshold() const noexcept { return active_threshold_; }
    std::size_t num_training_points() const noexcept { return degrees_.size(); }
    // Active set of training item j (ascending axis indices).
    std::span<const std::size_t> active_set(std::size_t j) const noexcept {
        return {active_axes_.data() + active_offsets_[j], active_offsets_[j + 1] - active_offsets_[j]};
    }
    // Weighted degree of each training item in the neighbour graph, at least 1e-6.
    std::span<const double> degrees() const noexcept { return degrees_; }
    // Component k (unit length, n values), in descending order of eigenvalue.
    std::span<const double> coordinates(std::size_t k) const noexcept { return coordinates_[k]; }
    const RadialStrategy& radial() const noexcept { return radial_; }

    // The saved state (support/state.h): the fitted fields in saved order, the one
    // list both saving (a const Self) and restoring (a mutable one) go through.
    template <typename Self, typename Visitor>
    static bool visit_state(Self& self, Visitor&& visit) {
        return visit(self.radial_, self.active_axes_, self.active_offsets_, self.degrees_, self.coordinates_,
                     self.active_threshold_, self.dim_, self.eigenvalues_, self.connectivity_ratio_);
    }
    // A projection restored from a saved state's fields; checks that the sizes and active sets fit together, then rebuilds the placement tables.
    // nullopt, with the reason in `r`, otherwise.
    static std::optional<LaplacianEigenmapProjection> read_state(state::Reader& r);

private:
    LaplacianEigenmapProjection() = default;

    RadialStrategy radial_;
    // Active sets of the n training items, concatenated: item j owns
    // active_axes_[active_offsets_[j] .. active_offsets_[j + 1]).
    std::vector<std::size_t> active_axes_;
    std::vector<std::size_t> active_offsets_;
    std::vector<double> degrees_;
    std::vector<double> root_degrees_;  // √degree, as the Nyström weights use it
    std::array<std::vector<double>, 3> coordinates_;
    // Overlap counting for new vectors, one of two forms (chosen at fitting, both
    // exact): bit rows (item j owns bit_rows_[j·words_ .. (j+1)·words_), bit a set
    // when axis a is active) when they take no more room than the active sets, else
    // an inverted index (axis a → the ascending items where it is active:
    // postings_[posting_offsets_[a] .. posting_offsets_[a + 1])).
    std::vector<std::uint64_t> bit_rows_;
    std::size_t words_ = 0;
    std::vector<std::size_t> posting_offsets_;
    std::vector<std::size_t> postings_;
    std::size_t num_axes_ = 0;  // one past the largest active training axis
    void build_overlap_index();
    // root_degrees_ and the overlap index from the fitted degrees and active sets
    // (at the end of a fit, and when a saved projection is restored).
    void build_placement_tables();
    // common[j] = |query ∩ A_j| for every training item j.
    void overlap_counts(std::span<const std::size_t> query, std::span<std::size_t> common) const;
    double active_threshold_ = 0.0;
    std::size_t dim_ = 0;
    std::array<double, 3> eigenvalues_{};
    double connectivity_ratio_ = 0.0;
};

}  // namespace korvalen
