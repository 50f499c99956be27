// Projection: the interface shared by the fitted projection families (PCA, kernel
// PCA, Laplacian eigenmap, UMAP sphere) and by VariantProjection, which holds one of
// them (the pipeline's ConfiguredProjection, pipeline/configured_projection.h, is
// one). A fitted projection is immutable: every method is const and safe to call from
// several threads at once.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "geometry/point.h"
#include "projection/embedding.h"
#include "projection/projected_point.h"

namespace korvalen {

class Projection {
public:
    virtual ~Projection() = default;

    // Projects one embedding of length dimensionality(). Another length is a caller
    // contract violation ("expected dimension {dim}, got {len}").
    virtual SphericalPoint project(std::span<const double> embedding) const = 0;
    virtual ProjectedPoint project_rich(std::span<const double> embedding) const = 0;
    // Rich projections of many rows: out[i] equals project_rich(rows[i]) bit for bit
    // for any number of threads (rows are spread over the worker pool; a family may
    // share work between rows, never between the sums of one row). out has one entry
    // per row.
    virtual void project_rich_batch(std::span<const Embedding> rows, std::span<ProjectedPoint> out) const;

    // The input dimension the projection was fitted on.
    virtual std::size_t dimensionality() const = 0;
    // A float in [0, 1] whose meaning is family-specific: a variance share only for
    // PCA (kernel PCA: share of the centred kernel trace; Laplacian eigenmap: the
    // connectivity ratio of the neighbour graph; UMAP sphere: the share of graph
    // neighbours kept among the nearest positions). None of them measures how
    // faithfully the layout keeps the input's neighbourhoods.
    virtual double explained_variance_ratio() const = 0;
};

// The shared contract check: length must equal dim, else ContractViolation with
// "expected dimension {dim}, got {len}".
void check_dimension(std::size_t dim, std::size_t len);

}  // namespace korvalen
