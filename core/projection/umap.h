// UMAP-style embedding whose output space is the unit sphere.
//
// A fuzzy k-nearest-neighbour graph over the normalised embeddings (UmapGraph) is
// built once and may feed several fits; its neighbours come from the source that
// NeighborGraph names (by default exact neighbours below 2000 rows and the
// random-projection forest from 2000 on). A fit starts every item at its PCA direction
// and runs full-batch Riemannian Adam on the sphere under the UMAP attraction and
// repulsion forces, optionally pulled together by category and anchored to the
// start. New vectors are placed by a soft-max-weighted average of the positions of
// their nearest training items.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "projection/ann.h"
#include "projection/embedding.h"
#include "projection/neighbor_graph.h"
#include "projection/projection.h"
#include "projection/projection_error.h"
#include "projection/radial.h"
#include "support/result.h"
#include "support/stop.h"

namespace korvalen {

// The UMAP sphere layout's knobs: the one record that a pipeline configuration
// holds (as UmapConfig, with its written form) and that a fit reads, with the one
// set of defaults. Equality compares every field, so whatever a fit depends on is
// part of a comparison (the tuner's projection cache keys on it).
//
// category_weight is a supervision term, not part of the neighbourhood layout:
// every epoch it pulls each item toward a random item of its own category and
// pushes it from one of another category, so categories come out as tighter, better
// separated regions than the embeddings alone give them. It raises how often an
// item's sphere neighbours share its category (above what the original vectors
// show) and lowers how faithfully the sphere keeps the original neighbourhoods
// (trustworthiness); 0 turns it off, and so do absent labels. The fields after seed
// are written only when they differ from their defaults.
struct UmapFitParams {
    std::size_t n_neighbors = 15;    // neighbours per item (capped at n - 1, at least 1)
    std::size_t n_epochs = 200;      // 0 keeps the PCA start
    double category_weight = 1.5;    // same-category pull / other-category push; <= 0 disables
    double min_dist = 0.1;           // shape of the low-dimensional similarity curve
    double warm_start_anchor = 0.0;  // pull toward the start position; <= 0 disables
    std::uint64_t seed = 0xA1B2C3D4;  // 2712847316: initial SplitMix64 state of the optimiser's sampling
    double learning_rate = 0.05;           // initial Adam step size (decays linearly to 0)
    std::size_t negative_sample_rate = 5;  // negative samples per positive edge and epoch
    NeighborGraph neighbor_graph = NeighborGraph::forest;  // "forest", "exact" or "hnsw"
    // x^b in the force coefficients by fast_pow (support/fast_math.h) instead of
    // libm, computed a batch of pairs at a time: other positions than the exact
    // epoch's (the coefficients differ in the last bits, and the fit amplifies
    // that), the same bits at any thread count and on every x86-64 machine.
    bool fast_epoch = false;
    // n_epochs ignored: umap_epochs_for_size(items) epochs instead.
    bool epochs_by_size = false;
    // Start from the neighbour graph's spectral embedding on the sphere instead of
    // the PCA directions (the anchor then pulls toward it).
    bool spectral_init = false;
    bool operator==(const UmapFitParams&) const = default;
};

// The epochs of a fit with epochs_by_size: 500 up to 10,000 items, 200 above
// (small corpora take few updates per epoch and need more epochs to settle).
std::size_t umap_epochs_for_size(std::size_t items) noexcept;

using Vec3 = std::array<double, 3>;

// Rows of (index, similarity) turned into index rows and distance rows with
// distance = max(1 - similarity, 0).
std::pair<std::vector<std::vector<std::size_t>>, std::vector<std::vector<double>>> split_knn_rows(
    const std::vector<std::vector<std::pair<std::size_t, double>>>& rows);

// The curve parameters (a, b) fitted to min_dist (spread 1) by the six-pass grid search.
std::pair<double, double> fit_curve_parameters(double min_dist);

class UmapGraph {
public:
    // `stop` is polled between the steps of the build (and inside the neighbour
    // search); once it has answered true the graph returned is incomplete and must
    // be discarded.
    static Result<UmapGraph, ProjectionError> build(std::span<const Embedding> embeddings,
                                                    std::size_t n_neighbors,
                                                    NeighborGraph source = NeighborGraph::forest,
                                                    const StopCheck& stop = StopCheck());

    std::size_t size() const noexcept { return n_; }
    std::size_t dim() const noexcept { return dim_; }
    std::size_t k() const noexcept { return k_; }
    // Neighbours of item i, most similar first, and their symmetrised weights.
    std::span<const std::size_t> neighbors(std::size_t i) const noexcept {
        return {indices_.data() + row_start_[i], row_start_[i + 1] - row_start_[i]};
    }
    std::span<const double> weights(std::size_t i) const noexcept {
        return {weights_.data() + row_start_[i], row_start_[i + 1] - row_start_[i]};
    }
    // The normalised training vectors, n × dim row-major.
    std::span<const double> vectors() const noexcept { return *vectors_; }
    std::span<const double> vector(std::size_t i) const noexcept {
        return {vectors_->data() + i * dim_, dim_};
    }
    // One unit 3-vector per item: the PCA start.
    const std::vector<Vec3>& initial_positions() const noexcept { return initial_; }
    // The shared neighbour index (present from 2000 rows on).
    const std::shared_ptr<const AnnIndex>& ann() const noexcept { return ann_; }

private:
    std::size_t n_ = 0, dim_ = 0, k_ = 0;
    std::vector<std::size_t> row_start_;  // n + 1 offsets into indices_/weights_
    std::vector<std::size_t> indices_;
    std::vector<double> weights_;
    std::shared_ptr<const std::vector<double>> vectors_;  // immutable, shared with fitted projections
    std::vector<Vec3> initial_;
    std::shared_ptr<const AnnIndex> ann_;

    friend class UmapSphereProjection;
};

class UmapSphereProjection final : public Projection {
public:
    // Builds the graph with params.n_neighbors and params.neighbor_graph, then
    // fit_from_graph.
    static Result<UmapSphereProjection, ProjectionError> fit(std::span<const Embedding> embeddings,
                                                             const std::vector<std::uint32_t>* labels,
                                                             RadialStrategy radial,
                                                             const UmapFitParams& params,
                                                             const StopCheck& stop = StopCheck());
    // labels (optional, one per item) drive the category pull and push. `stop` is
    // polled before every epoch; once it has answered true the fit returns at once
    // and its result must be discarded.
    static Result<UmapSphereProjection, ProjectionError> fit_from_graph(
        const UmapGraph& graph, const std::vector<std::uint32_t>* labels, RadialStrategy radial,
        const UmapFitParams& params, const StopCheck& stop = StopCheck());

    struct Xyz {
        double x, y, z, certainty;
    };
    // Out-of-sample placement of one vector: (x, y, z) inside the unit ball and certainty.
    Xyz project_xyz(std::span<const double> values) const;

    SphericalPoint project(std::span<const double> embedding) const override;
    ProjectedPoint project_rich(std::span<const double> embedding) const override;
    std::size_t dimensionality() const override { return dim_; }
    // The neighbourhood preservation score.
    double explained_variance_ratio() const override { return knn_preservation_; }

    const RadialStrategy& radial() const noexcept { return radial_; }
    // One unit 3-vector per training item.
    const std::vector<Vec3>& positions() const noexcept { return positions_; }
    double knn_preservation() const noexcept { return knn_preservation_; }
    std::size_t k() const noexcept { return k_; }

    // For a saved form: the normalised training vectors (n × dim row-major) and
    // whether out-of-sample queries search the neighbour forest.
    std::span<const double> training_vectors() const noexcept { return *vectors_; }
    bool uses_forest() const noexcept { return ann_ != nullptr; }
    // A fitted projection from the parts the accessors give (positions: n unit
    // vectors; vectors: n × dim). The exact-match table and, with `forest`, the
    // neighbour forest are rebuilt from the vectors as the fit built them, so the
    // result projects every vector exactly as the original. Sizes are the caller's
    // to check (contract violations otherwise).
    static UmapSphereProjection restore(RadialStrategy radial, std::vector<Vec3> positions, std::vector<double> vectors,
                                        std::size_t dim, std::size_t k, double knn_preservation, bool forest);

private:
    RadialStrategy radial_;
    std::vector<Vec3> positions_;
    std::shared_ptr<const std::vector<double>> vectors_;  // n × dim, shared with the graph
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> exact_lookup_;
    std::shared_ptr<const AnnIndex> ann_;
    std::size_t n_ = 0, dim_ = 0, k_ = 0;
    double knn_preservation_ = 1.0;
};

// For tests: the positions fit_from_graph reaches, through the parallel epoch with
// blocks of about `forces_per_block` pair forces (every epoch on the workers), or
// with forces_per_block == 0 through the one-thread epoch that adds each force as
// soon as it is computed (no blocks, no jump-ahead, plain % for the draws): the
// definition the parallel epoch reproduces bit for bit at any thread count.
std::vector<Vec3> umap_fitted_positions(const UmapGraph& graph, const std::vector<std::uint32_t>* labels,
                                        const UmapFitParams& params, std::size_t forces_per_block);

// FNV-1a over whole 64-bit words: the IEEE bit patterns of the values, in order.
std::uint64_t vector_hash(std::span<const double> values) noexcept;

}  // namespace korvalen
