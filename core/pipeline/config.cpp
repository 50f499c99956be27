#include "pipeline/config.h"

#include "pipeline/build_progress.h"
#include "support/log.h"
#include "support/text.h"

namespace korvalen {
namespace {

using json::Field;
using json::Reader;
using json::Value;

constexpr std::string_view kProjectionKindNames[] = {"Pca", "KernelPca", "LaplacianEigenmap",
                                                     "UmapSphere"};
constexpr std::string_view kAnswerSpaceNames[] = {"sphere", "embedding"};
constexpr std::string_view kEmbeddingIndexNames[] = {"auto", "exact", "graph"};

using json::member;
using json::member_if_set;
using json::record_member;
using json::variant_member;

// Field tables in declaration order (the positional order of the array form), read
// and written. Unsigned fields stay unsigned integers; float fields stay floats even
// when whole (0.0), so every written form keeps the field's type.
constexpr Field<InnerSphereConfig> kInnerSphereFields[] = {
    member<&InnerSphereConfig::min_size>("min_size"),
    member<&InnerSphereConfig::min_evr_improvement>("min_evr_improvement"),
    member<&InnerSphereConfig::kernel_pca_min_size>("kernel_pca_min_size"),
    member<&InnerSphereConfig::min_kernel_improvement>("min_kernel_improvement"),
    member_if_set<&InnerSphereConfig::max_fit_rows>("max_fit_rows"),
};

constexpr Field<BridgeConfig> kBridgeFields[] = {
    member<&BridgeConfig::threshold_base>("threshold_base"),
    member<&BridgeConfig::threshold_evr_penalty>("threshold_evr_penalty"),
    member<&BridgeConfig::overlap_artifact_territorial>("overlap_artifact_territorial"),
    member<&BridgeConfig::balanced_affinity_quantile>("balanced_affinity_quantile"),
    member<&BridgeConfig::min_evr_for_classification>("min_evr_for_classification"),
};

constexpr Field<RoutingConfig> kRoutingFields[] = {
    member<&RoutingConfig::num_domain_groups>("num_domain_groups"),
    member<&RoutingConfig::group_routing_alpha>("group_routing_alpha"),
    member<&RoutingConfig::low_evr_threshold>("low_evr_threshold"),
};

constexpr Field<LaplacianConfig> kLaplacianFields[] = {
    member<&LaplacianConfig::k_neighbors>("k_neighbors"),
    member<&LaplacianConfig::active_threshold>("active_threshold"),
};

// The fields after seed appear in the written form only when set.
constexpr Field<UmapConfig> kUmapFields[] = {
    member<&UmapConfig::n_neighbors>("n_neighbors"),
    member<&UmapConfig::n_epochs>("n_epochs"),
    member<&UmapConfig::category_weight>("category_weight"),
    member<&UmapConfig::min_dist>("min_dist"),
    member<&UmapConfig::warm_start_anchor>("warm_start_anchor"),
    member<&UmapConfig::seed>("seed"),
    member_if_set<&UmapConfig::learning_rate>("learning_rate"),
    member_if_set<&UmapConfig::negative_sample_rate>("negative_sample_rate"),
    variant_member<&UmapConfig::neighbor_graph, kNeighborGraphNames, true>("neighbor_graph"),
    member_if_set<&UmapConfig::fast_epoch>("fast_epoch"),
    member_if_set<&UmapConfig::epochs_by_size>("epochs_by_size"),
    member_if_set<&UmapConfig::spectral_init>("spectral_init"),
};

constexpr Field<SpatialConfig> kSpatialFields[] = {
    member<&SpatialConfig::coverage_samples>("coverage_samples"),
    member<&SpatialConfig::exclusivity_samples>("exclusivity_samples"),
    member<&SpatialConfig::voronoi_samples>("voronoi_samples"),
};

// The fields after min_category_size are written only when they differ from their
// defaults, so the forms of every other configuration stay as they were.
constexpr Field<PipelineConfig> kPipelineFields[] = {
    variant_member<&PipelineConfig::projection_kind, kProjectionKindNames>("projection_kind"),
    record_member<&PipelineConfig::inner_sphere, kInnerSphereFields, "InnerSphereConfig">("inner_sphere"),
    record_member<&PipelineConfig::bridges, kBridgeFields, "BridgeConfig">("bridges"),
    record_member<&PipelineConfig::routing, kRoutingFields, "RoutingConfig">("routing"),
    record_member<&PipelineConfig::laplacian, kLaplacianFields, "LaplacianConfig">("laplacian"),
    record_member<&PipelineConfig::umap, kUmapFields, "UmapConfig">("umap"),
    record_member<&PipelineConfig::spatial, kSpatialFields, "SpatialConfig">("spatial"),
    member<&PipelineConfig::min_category_size>("min_category_size"),
    variant_member<&PipelineConfig::query_space, kAnswerSpaceNames, true>("query_space"),
    variant_member<&PipelineConfig::category_space, kAnswerSpaceNames, true>("category_space"),
    member_if_set<&PipelineConfig::faithful>("faithful"),
    variant_member<&PipelineConfig::embedding_index, kEmbeddingIndexNames, true>("embedding_index"),
    variant_member<&PipelineConfig::kernel_pca_solver, KernelPcaProjection::kSolverNames, true>("kernel_pca_solver"),
};

}  // namespace

UmapConfig faithful_umap_config(UmapConfig base) {
    // Chosen over six real corpora (digits 1,797 × 64 and five MiniLM text corpora
    // of 3,845 to 12,376 items: manual-page names, CMake help, AWS CLI examples,
    // docstrings, Debian package descriptions) by trustworthiness@10 on 2,000 items
    // and layout recall@10 over 500 items against exact cosine neighbours. The
    // earlier fields (graph index, no category pull, learning rate 0.1, one
    // negative sample, 500 epochs) kept fewer neighbourhoods than umap-learn's 3-D
    // cosine map on four of the six (recall 0.17 against 0.22–0.25 on the larger
    // texts); min_dist 0 raised both figures on every corpus (recall +0.01 to
    // +0.08, trust +0.005 to +0.04), ten neighbours instead of fifteen raised
    // recall again on every corpus (+0.01 to +0.02, trust within 0.01), and the fast
    // epoch kept both within 0.007 while taking less time. With all three the map
    // keeps at least umap-learn's trust and recall on all six. The spectral start
    // was no better than the PCA start (trust −0.01 to +0.015) and is not part of it.
    // The graph index takes the exact scan below 5,000 rows, where that is faster.
    base.neighbor_graph = NeighborGraph::hnsw;
    base.category_weight = 0.0;
    base.learning_rate = 0.1;
    base.negative_sample_rate = 1;
    base.n_epochs = 500;
    base.min_dist = 0.0;
    base.n_neighbors = 10;
    base.fast_epoch = true;
    return base;
}

std::string_view projection_kind_name(ProjectionKind kind) noexcept {
    return kProjectionKindNames[static_cast<std::size_t>(kind)];
}

std::string_view projection_kind_short_name(ProjectionKind kind) noexcept {
    static constexpr std::string_view kShortNames[] = {"pca", "kernel_pca", "laplacian_eigenmap", "umap_sphere"};
    return kShortNames[static_cast<std::size_t>(kind)];
}

std::string_view answer_space_name(AnswerSpace space) noexcept {
    return kAnswerSpaceNames[static_cast<std::size_t>(space)];
}

std::string_view embedding_index_name(EmbeddingIndexKind kind) noexcept {
    return kEmbeddingIndexNames[static_cast<std::size_t>(kind)];
}

bool queries_in_embedding_space(const PipelineConfig& config) noexcept {
    return config.faithful || config.query_space == AnswerSpace::Embedding;
}

bool categories_in_embedding_space(const PipelineConfig& config) noexcept {
    return config.faithful || config.category_space == AnswerSpace::Embedding;
}

Value pipeline_config_to_value(const PipelineConfig& c) { return json::write_record(kPipelineFields, c); }

void append_pipeline_config_json(std::string& out, const PipelineConfig& config, int indent, int depth) {
    json::append(out, pipeline_config_to_value(config), indent, depth);
}

std::string pipeline_config_to_json(const PipelineConfig& config, int indent) {
    std::string out;
    append_pipeline_config_json(out, config, indent, 0);
    return out;
}

Result<PipelineConfig, json::ReadError> read_pipeline_config(const Value& value) {
    PipelineConfig config;  // every field starts at its default
    Reader reader;
    if (!reader.read_record(value, "PipelineConfig", kPipelineFields, config)) return unexpected(reader.error());
    // Unknown keys are skipped; a misspelt field would otherwise go unnoticed.
    for (const std::string& key : reader.skipped_keys()) {
        log::emit(log::Level::Warning, kPipelineLogTarget,
                  "unknown configuration key " + text::quote(key) + " skipped", {{"key", key}});
    }
    return config;
}

bool read_pipeline_config_field(Reader& reader, const Value& value, PipelineConfig& out) {
    return reader.read_record(value, "PipelineConfig", kPipelineFields, out);
}

Result<PipelineConfig, std::string> read_pipeline_config_json(std::string_view text) {
    return json::read_text<PipelineConfig>(text, [](const Value& v) { return read_pipeline_config(v); });
}

}  // namespace korvalen
