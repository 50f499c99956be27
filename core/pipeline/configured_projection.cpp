/*
 * Turns a pipeline configuration into a fitted projection of the corpus embeddings.
 * fit_projection_for_config switches on projection_kind, fits that family with the magnitude
 * radial strategy, and wraps the result or its error into the ConfiguredProjection variant.
 * fit_umap_from_graph does the same for a UMAP sphere fitted from a neighbour graph built
 * beforehand. Both derive what the fit needs from the per-item category names, and each UMAP fit
 * takes its parameters from umap_params_for_config.
 */
#include "pipeline/configured_projection.h"

#include <cmath>
#include <unordered_map>

#include "support/contract.h"

namespace korvalen {

// Each item weighs 1/sqrt(size of its category), so a category of n items weighs sqrt(n) in total:
// four members get 0.5 each (total 2), a singleton 1.0. Empty input gives empty weights.
std::vector<double> category_balance_weights(const std::vector<std::string>& categories) {
    std::unordered_map<std::string, std::size_t> counts;
    for (const auto& c : categories) ++counts[c];
    std::vector<double> weights;
    weights.reserve(categories.size());
    for (const auto& c : categories) weights.push_back(1.0 / std::sqrt(static_cast<double>(counts[c])));
    return weights;
}

// Ids count up in order of first appearance: ["b","a","b"] gives 0,1,0. try_emplace leaves a seen
// name's id unchanged, and ids.size() is read before the insert.
std::vector<std::uint32_t> labels_by_first_appearance(const std::vector<std::string>& categories) {
    std::unordered_map<std::string, std::uint32_t> ids;
    std::vector<std::uint32_t> labels;
    labels.reserve(categories.size());
    for (const auto& c : categories) {
        auto [it, fresh] = ids.try_emplace(c, static_cast<std::uint32_t>(ids.size()));
        labels.push_back(it->second);
    }
    return labels;
}

UmapFitParams umap_params_for_config(const PipelineConfig& config) {
    // Under `faithful` the UMAP sphere takes its neighbourhood-keeping preset; this is
    // the one place where the switch reaches the layout.
    return config.faithful ? faithful_umap_config(config.umap) : config.umap;
}

namespace {
// Moves either the error or the fitted projection out of the result, so nothing is copied.
template <typename P>
Result<ConfiguredProjection, ProjectionError> wrap(Result<P, ProjectionError> fitted) {
    if (!fitted) return unexpected(std::move(fitted).error());
    return ConfiguredProjection(ConfiguredProjection::Variant(std::move(fitted).value()));
}
}  // namespace

Result<ConfiguredProjection, ProjectionError> fit_projection_for_config(
    const std::vector<Embedding>& embeddings, const std::vector<std::string>& categories,
    const PipelineConfig& config, const StopCheck& stop) {
    const RadialStrategy radial = RadialStrategy::magnitude();
    switch (config.projection_kind) {
        case ProjectionKind::Pca:
            // Only this branch checks the lengths, since each weight must line up with its
            // embedding.
            KORVALEN_ASSERT(categories.size() == embeddings.size(),
                            "fit_projection_for_config: one category per embedding");
            return wrap(PcaProjection::fit_weighted(embeddings, category_balance_weights(categories), radial));
        case ProjectionKind::KernelPca:
            // The build projects exactly these rows next: keep their coordinates.
            return wrap(KernelPcaProjection::fit(embeddings, radial,
                                                 KernelPcaProjection::KeepTrainingCoordinates::Yes, stop,
                                                 config.kernel_pca_solver));
        case ProjectionKind::LaplacianEigenmap:
            return wrap(LaplacianEigenmapProjection::fit_with_params(
                embeddings, static_cast<std::size_t>(config.laplacian.k_neighbors), radial,
                config.laplacian.active_threshold, stop));
        case ProjectionKind::UmapSphere: {
            const auto labels = labels_by_first_appearance(categories);
            return wrap(UmapSphereProjection::fit(embeddings, &labels, radial, umap_params_for_config(config), stop));
        }
    }
    // Reached only when the enumeration holds a value outside its four listed kinds.
    contract_failure("fit_projection_for_config: unknown projection kind");
}

Result<ConfiguredProjection, ProjectionError> fit_umap_from_graph(const UmapGraph& graph,
                                                                 const std::vector<std::string>& categories,
                                                                 const PipelineConfig& config,
                                                                 const StopCheck& stop) {
    const auto labels = labels_by_first_appearance(categories);
    return wrap(UmapSphereProjection::fit_from_graph(graph, &labels, RadialStrategy::magnitude(),
                                                     umap_params_for_config(config), stop));
}

}  // namespace korvalen
