// PipelineConfig: the record that tells a pipeline how to build itself, with its
// nested records, defaults, JSON form and the one reader for JSON text and for
// values converted from other sources (Python dictionaries).
//
// Field order is the key order of every written form and the positional order
// of the array form. Reading, at every level: an object (unknown keys skipped,
// a repeated key an error naming it) or an array read positionally; absent fields
// and absent nested records take their defaults; projection_kind is one of the
// four variant names or their short names in any letter case ("UmapSphere",
// "umap_sphere", "UMAPSPHERE"), or {"Name": null}; unsigned fields take only
// non-negative integers (15.0 is an error), float fields integers and finite
// floats (NaN and infinities are errors naming the field). No field is otherwise
// range-checked. A failed read returns only the error message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "projection/kernel_pca.h"
#include "projection/neighbor_graph.h"
#include "projection/umap.h"
#include "support/json_value.h"
#include "support/result.h"

namespace korvalen {

// The fitted projection families; written as the variant name ("Pca", ...).
enum class ProjectionKind { Pca, KernelPca, LaplacianEigenmap, UmapSphere };

// "Pca", "KernelPca", "LaplacianEigenmap", "UmapSphere".
std::string_view projection_kind_name(ProjectionKind kind) noexcept;
// Those four names, indexed by the enumeration's value (what a variant reader takes).
std::span<const std::string_view> projection_kind_names() noexcept;
// The short stable names a pipeline shows for its projection family: "pca",
// "kernel_pca", "laplacian_eigenmap", "umap_sphere".
std::string_view projection_kind_short_name(ProjectionKind kind) noexcept;
// The family a variant name or short name names, in any letter case ("pca", "PCA",
// "KernelPca", "kernel_pca"); nothing for any other text.
std::optional<ProjectionKind> projection_kind_from_name(std::string_view name) noexcept;

// Where item queries or the category geometry are answered: on the sphere (the
// projected positions) or in the embedding space (cosine between the original
// vectors). Written "sphere" and "embedding".
enum class AnswerSpace { Sphere, Embedding };

std::string_view answer_space_name(AnswerSpace space) noexcept;

// How embedding-space item queries find their nearest items: "auto" (the exact
// blocked search below kGraphIndexMinRows items, the graph index from there),
// "exact" or "graph" (the approximate graph index at any size).
enum class EmbeddingIndexKind { Auto, Exact, Graph };
inline constexpr std::size_t kGraphIndexMinRows = 200000;

std::string_view embedding_index_name(EmbeddingIndexKind kind) noexcept;

struct InnerSphereConfig {
    std::uint64_t min_size = 20;
    double min_evr_improvement = 0.1;
    std::uint64_t kernel_pca_min_size = 80;
    double min_kernel_improvement = 0.05;
    // Group inner spheres of more members are fitted on a seeded sample of this many
    // (0: every member).
    std::uint64_t max_fit_rows = 0;
    bool operator==(const InnerSphereConfig&) const = default;
};

struct BridgeConfig {
    double threshold_base = 0.5;
    double threshold_evr_penalty = 0.4;
    double overlap_artifact_territorial = 0.3;
    double balanced_affinity_quantile = 0.25;  // carried and written; no build step reads it
    double min_evr_for_classification = 0.2;
    bool operator==(const BridgeConfig&) const = default;
};

struct RoutingConfig {
    std::uint64_t num_domain_groups = 5;
    double group_routing_alpha = 0.8;
    double low_evr_threshold = 0.35;
    bool operator==(const RoutingConfig&) const = default;
};

struct LaplacianConfig {
    std::uint64_t k_neighbors = 15;
    double active_threshold = 0.05;
    bool operator==(const LaplacianConfig&) const = default;
};

// The UMAP sphere layout: the record the fit reads (projection/umap.h), with its
// defaults and field comments there.
using UmapConfig = UmapFitParams;

// The faithful preset of the UMAP sphere: `base` with the neighbourhood-keeping
// choices (a high-recall neighbour graph of ten neighbours, no category
// supervision, min_dist 0, a larger step, fewer negative samples, 500 epochs and
// the fast epoch), chosen by trustworthiness@10 and layout recall@10 measured on
// six real corpora. Fields the preset does not choose keep base's values.
UmapConfig faithful_umap_config(UmapConfig base);

struct SpatialConfig {
    std::uint64_t coverage_samples = 100000;
    std::uint64_t exclusivity_samples = 30000;
    std::uint64_t voronoi_samples = 100000;
    bool operator==(const SpatialConfig&) const = default;
};

struct PipelineConfig {
    ProjectionKind projection_kind = ProjectionKind::Pca;
    InnerSphereConfig inner_sphere;
    BridgeConfig bridges;
    RoutingConfig routing;
    LaplacianConfig laplacian;
    UmapConfig umap;
    SpatialConfig spatial;
    std::uint64_t min_category_size = 1;
    // The item queries (nearest, similar_above, hierarchical_nearest, the item graph
    // of concept_path, the neighbourhoods of detect_globs and local_manifold).
    AnswerSpace query_space = AnswerSpace::Sphere;
    // Category neighbours, bridges, the category graph and paths, domain groups.
    AnswerSpace category_space = AnswerSpace::Sphere;
    // Every faithful choice at once: both spaces above in the embedding space and,
    // for "UmapSphere", the layout preset that keeps neighbourhoods.
    bool faithful = false;
    EmbeddingIndexKind embedding_index = EmbeddingIndexKind::Auto;
    // How the "KernelPca" projection finds its eigenvectors: "power" or "lanczos"
    // (KernelPcaProjection::Solver). Inner spheres keep the power iteration.
    KernelPcaProjection::Solver kernel_pca_solver = KernelPcaProjection::Solver::Power;
    bool operator==(const PipelineConfig&) const = default;
};

// The spaces a configuration answers in, `faithful` included.
bool queries_in_embedding_space(const PipelineConfig& config) noexcept;
bool categories_in_embedding_space(const PipelineConfig& config) noexcept;

// The dotted path of the first float field (in field order) holding NaN or an
// infinity ("umap.min_dist"), or nothing when every float field is finite. Reading
// refuses such values; a pipeline build checks records made in code as well.
std::optional<std::string> non_finite_config_field(const PipelineConfig& config);

// The value model of the record (objects with keys in field order; query_space,
// category_space, faithful, embedding_index and kernel_pca_solver only when they differ from their defaults); the Python
// form and every JSON writer start from it.
json::Value pipeline_config_to_value(const PipelineConfig& config);

// JSON text of the record: compact when indent < 0, otherwise indented by
// `indent` spaces per level starting at nesting level `depth`.
void append_pipeline_config_json(std::string& out, const PipelineConfig& config, int indent = -1,
                                 int depth = 0);
std::string pipeline_config_to_json(const PipelineConfig& config, int indent = -1);

// A key that reading skipped because no field has its name: its dotted path
// ("umap.n_neighbours") and the closest field name of its record with the record's
// path ("umap.n_neighbors"), empty when none is close (a similarity ratio below 0.6:
// twice the characters of the recursively longest common substrings over both
// lengths, as Python's difflib measures it).
struct UnknownConfigKey {
    std::string key;
    std::string closest;
};

// Reads a record from a value model (a parsed document or a converted Python
// object). The error's path locates it in the source text. Each skipped key is a
// WARNING event on the pipeline's log target and, with `unknown`, appended there.
Result<PipelineConfig, json::ReadError> read_pipeline_config(const json::Value& value,
                                                             std::vector<UnknownConfigKey>* unknown = nullptr);

// Reads the record as a field of an enclosing record with the enclosing reader (so
// errors name the whole field path); absent fields keep what `out` holds.
bool read_pipeline_config_field(json::Reader& reader, const json::Value& value, PipelineConfig& out);

// Reads a record from JSON text; errors carry their line and column.
Result<PipelineConfig, std::string> read_pipeline_config_json(std::string_view text);

}  // namespace korvalen
