// ConfiguredProjection: the one fitted projection a pipeline works with, whichever
// family the configuration names (PCA, kernel PCA, Laplacian eigenmap, UMAP
// sphere), and the factories that fit it from a configuration. Immutable after
// fitting; copying copies the fitted projection (immutable parts such as the UMAP
// neighbour index are shared).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "pipeline/config.h"
#include "projection/kernel_pca.h"
#include "projection/laplacian.h"
#include "projection/pca.h"
#include "projection/umap.h"
#include "projection/variant_projection.h"

namespace korvalen {

// Alternatives in ProjectionKind order.
class ConfiguredProjection final
    : public VariantProjection<ProjectionKind, PcaProjection, KernelPcaProjection, LaplacianEigenmapProjection,
                               UmapSphereProjection> {
public:
    using VariantProjection::VariantProjection;
};

// Item weights 1 / sqrt(size of the item's category), so each category contributes
// a total weight of sqrt(its size). One category per embedding.
std::vector<double> category_balance_weights(const std::vector<std::string>& categories);

// Labels 0, 1, 2, ... in order of each category's first appearance.
std::vector<std::uint32_t> labels_by_first_appearance(const std::vector<std::string>& categories);

// The UMAP parameters a configuration selects.
UmapFitParams umap_params_for_config(const PipelineConfig& config);

// Fits the family named by config.projection_kind with the Magnitude radial
// strategy. `categories` has one entry per embedding (the caller checks lengths).
// `stop` is polled inside the fit's long loops; once it has answered true the
// result is incomplete and must be discarded.
Result<ConfiguredProjection, ProjectionError> fit_projection_for_config(
    const std::vector<Embedding>& embeddings, const std::vector<std::string>& categories,
    const PipelineConfig& config, const StopCheck& stop = StopCheck());

// The UMAP family from a prebuilt neighbour graph of the same embeddings.
Result<ConfiguredProjection, ProjectionError> fit_umap_from_graph(const UmapGraph& graph,
                                                                 const std::vector<std::string>& categories,
                                                                 const PipelineConfig& config,
                                                                 const StopCheck& stop = StopCheck());

}  // namespace korvalen
