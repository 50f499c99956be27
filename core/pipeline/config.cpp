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

bool read_space(Reader& r, const Value& v, AnswerSpace& out) {
    std::size_t index = 0;
    if (!r.read_variant(v, kAnswerSpaceNames, index)) return false;
    out = static_cast<AnswerSpace>(index);
    return true;
}

bool read_flag(Reader& r, const Value& v, bool& out) {
    if (!v.is_boolean()) return r.fail("expected a boolean, found " + json::describe(v));
    out = v.get<bool>();
    return true;
}

// Field tables in declaration order (the positional order of the array form).
constexpr Field<InnerSphereConfig> kInnerSphereFields[] = {
    {"min_size", [](Reader& r, const Value& v, InnerSphereConfig& c) { return r.read_u64(v, c.min_size); }},
    {"min_evr_improvement",
     [](Reader& r, const Value& v, InnerSphereConfig& c) { return r.read_f64(v, c.min_evr_improvement); }},
    {"kernel_pca_min_size",
     [](Reader& r, const Value& v, InnerSphereConfig& c) { return r.read_u64(v, c.kernel_pca_min_size); }},
    {"min_kernel_improvement",
     [](Reader& r, const Value& v, InnerSphereConfig& c) { return r.read_f64(v, c.min_kernel_improvement); }},
};

constexpr Field<BridgeConfig> kBridgeFields[] = {
    {"threshold_base", [](Reader& r, const Value& v, BridgeConfig& c) { return r.read_f64(v, c.threshold_base); }},
    {"threshold_evr_penalty",
     [](Reader& r, const Value& v, BridgeConfig& c) { return r.read_f64(v, c.threshold_evr_penalty); }},
    {"overlap_artifact_territorial",
     [](Reader& r, const Value& v, BridgeConfig& c) { return r.read_f64(v, c.overlap_artifact_territorial); }},
    {"balanced_affinity_quantile",
     [](Reader& r, const Value& v, BridgeConfig& c) { return r.read_f64(v, c.balanced_affinity_quantile); }},
    {"min_evr_for_classification",
     [](Reader& r, const Value& v, BridgeConfig& c) { return r.read_f64(v, c.min_evr_for_classification); }},
};

constexpr Field<RoutingConfig> kRoutingFields[] = {
    {"num_domain_groups",
     [](Reader& r, const Value& v, RoutingConfig& c) { return r.read_u64(v, c.num_domain_groups); }},
    {"group_routing_alpha",
     [](Reader& r, const Value& v, RoutingConfig& c) { return r.read_f64(v, c.group_routing_alpha); }},
    {"low_evr_threshold",
     [](Reader& r, const Value& v, RoutingConfig& c) { return r.read_f64(v, c.low_evr_threshold); }},
};

constexpr Field<LaplacianConfig> kLaplacianFields[] = {
    {"k_neighbors", [](Reader& r, const Value& v, LaplacianConfig& c) { return r.read_u64(v, c.k_neighbors); }},
    {"active_threshold",
     [](Reader& r, const Value& v, LaplacianConfig& c) { return r.read_f64(v, c.active_threshold); }},
};

constexpr Field<UmapConfig> kUmapFields[] = {
    {"n_neighbors", [](Reader& r, const Value& v, UmapConfig& c) { return r.read_u64(v, c.n_neighbors); }},
    {"n_epochs", [](Reader& r, const Value& v, UmapConfig& c) { return r.read_u64(v, c.n_epochs); }},
    {"category_weight", [](Reader& r, const Value& v, UmapConfig& c) { return r.read_f64(v, c.category_weight); }},
    {"min_dist", [](Reader& r, const Value& v, UmapConfig& c) { return r.read_f64(v, c.min_dist); }},
    {"warm_start_anchor",
     [](Reader& r, const Value& v, UmapConfig& c) { return r.read_f64(v, c.warm_start_anchor); }},
    {"seed", [](Reader& r, const Value& v, UmapConfig& c) { return r.read_u64(v, c.seed); }},
    {"learning_rate", [](Reader& r, const Value& v, UmapConfig& c) { return r.read_f64(v, c.learning_rate); }},
    {"negative_sample_rate",
     [](Reader& r, const Value& v, UmapConfig& c) { return r.read_u64(v, c.negative_sample_rate); }},
    {"neighbor_graph",
     [](Reader& r, const Value& v, UmapConfig& c) {
         std::size_t index = 0;
         if (!r.read_variant(v, kNeighborGraphNames, index)) return false;
         c.neighbor_graph = static_cast<NeighborGraph>(index);
         return true;
     }},
    {"fast_epoch", [](Reader& r, const Value& v, UmapConfig& c) { return read_flag(r, v, c.fast_epoch); }},
    {"epochs_by_size", [](Reader& r, const Value& v, UmapConfig& c) { return read_flag(r, v, c.epochs_by_size); }},
};

constexpr Field<SpatialConfig> kSpatialFields[] = {
    {"coverage_samples",
     [](Reader& r, const Value& v, SpatialConfig& c) { return r.read_u64(v, c.coverage_samples); }},
    {"exclusivity_samples",
     [](Reader& r, const Value& v, SpatialConfig& c) { return r.read_u64(v, c.exclusivity_samples); }},
    {"voronoi_samples",
     [](Reader& r, const Value& v, SpatialConfig& c) { return r.read_u64(v, c.voronoi_samples); }},
};

constexpr Field<PipelineConfig> kPipelineFields[] = {
    {"projection_kind",
     [](Reader& r, const Value& v, PipelineConfig& c) {
         std::size_t index = 0;
         if (!r.read_variant(v, kProjectionKindNames, index)) return false;
         c.projection_kind = static_cast<ProjectionKind>(index);
         return true;
     }},
    {"inner_sphere",
     [](Reader& r, const Value& v, PipelineConfig& c) {
         return r.read_record(v, "InnerSphereConfig", kInnerSphereFields, c.inner_sphere);
     }},
    {"bridges",
     [](Reader& r, const Value& v, PipelineConfig& c) {
         return r.read_record(v, "BridgeConfig", kBridgeFields, c.bridges);
     }},
    {"routing",
     [](Reader& r, const Value& v, PipelineConfig& c) {
         return r.read_record(v, "RoutingConfig", kRoutingFields, c.routing);
     }},
    {"laplacian",
     [](Reader& r, const Value& v, PipelineConfig& c) {
         return r.read_record(v, "LaplacianConfig", kLaplacianFields, c.laplacian);
     }},
    {"umap",
     [](Reader& r, const Value& v, PipelineConfig& c) { return r.read_record(v, "UmapConfig", kUmapFields, c.umap); }},
    {"spatial",
     [](Reader& r, const Value& v, PipelineConfig& c) {
         return r.read_record(v, "SpatialConfig", kSpatialFields, c.spatial);
     }},
    {"min_category_size",
     [](Reader& r, const Value& v, PipelineConfig& c) { return r.read_u64(v, c.min_category_size); }},
    {"query_space", [](Reader& r, const Value& v, PipelineConfig& c) { return read_space(r, v, c.query_space); }},
    {"category_space",
     [](Reader& r, const Value& v, PipelineConfig& c) { return read_space(r, v, c.category_space); }},
    {"faithful",
     [](Reader& r, const Value& v, PipelineConfig& c) {
         if (!v.is_boolean()) return r.fail("expected a boolean, found " + json::describe(v));
         c.faithful = v.get<bool>();
         return true;
     }},
    {"embedding_index",
     [](Reader& r, const Value& v, PipelineConfig& c) {
         std::size_t index = 0;
         if (!r.read_variant(v, kEmbeddingIndexNames, index)) return false;
         c.embedding_index = static_cast<EmbeddingIndexKind>(index);
         return true;
     }},
    {"kernel_pca_solver",
     [](Reader& r, const Value& v, PipelineConfig& c) {
         std::size_t index = 0;
         if (!r.read_variant(v, KernelPcaProjection::kSolverNames, index)) return false;
         c.kernel_pca_solver = static_cast<KernelPcaProjection::Solver>(index);
         return true;
     }},
};

}  // namespace

UmapConfig faithful_umap_config(UmapConfig base) {
    // Measured with trustworthiness@10 / layout recall@10 of the sphere positions
    // (500 sampled items for recall, 2,000 for trust): digits 1,797 × 64 0.979 /
    // 0.465 (the default fields: 0.942 / 0.385), the docstrings corpus 12,376 × 384
    // 0.805 / 0.166 (the pipeline's default: 0.768 / 0.050). Learning rates 0.2 to
    // 1.0 and two negative samples kept fewer neighbourhoods; 500 epochs gained
    // 0.01 trust and 0.02–0.05 recall over 200 on both. The graph index takes the
    // exact scan below 5,000 rows, where that is faster.
    base.neighbor_graph = NeighborGraph::hnsw;
    base.category_weight = 0.0;
    base.learning_rate = 0.1;
    base.negative_sample_rate = 1;
    base.n_epochs = 500;
    return base;
}

std::string_view projection_kind_name(ProjectionKind kind) noexcept {
    return kProjectionKindNames[static_cast<std::size_t>(kind)];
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

Value pipeline_config_to_value(const PipelineConfig& c) {
    // Unsigned fields stay unsigned integers; float fields stay floats even when
    // whole (0.0), so every written form keeps the field's type.
    Value v = Value::object();
    v["projection_kind"] = std::string(projection_kind_name(c.projection_kind));
    Value& inner = v["inner_sphere"] = Value::object();
    inner["min_size"] = c.inner_sphere.min_size;
    inner["min_evr_improvement"] = c.inner_sphere.min_evr_improvement;
    inner["kernel_pca_min_size"] = c.inner_sphere.kernel_pca_min_size;
    inner["min_kernel_improvement"] = c.inner_sphere.min_kernel_improvement;
    Value& bridges = v["bridges"] = Value::object();
    bridges["threshold_base"] = c.bridges.threshold_base;
    bridges["threshold_evr_penalty"] = c.bridges.threshold_evr_penalty;
    bridges["overlap_artifact_territorial"] = c.bridges.overlap_artifact_territorial;
    bridges["balanced_affinity_quantile"] = c.bridges.balanced_affinity_quantile;
    bridges["min_evr_for_classification"] = c.bridges.min_evr_for_classification;
    Value& routing = v["routing"] = Value::object();
    routing["num_domain_groups"] = c.routing.num_domain_groups;
    routing["group_routing_alpha"] = c.routing.group_routing_alpha;
    routing["low_evr_threshold"] = c.routing.low_evr_threshold;
    Value& laplacian = v["laplacian"] = Value::object();
    laplacian["k_neighbors"] = c.laplacian.k_neighbors;
    laplacian["active_threshold"] = c.laplacian.active_threshold;
    Value& umap = v["umap"] = Value::object();
    umap["n_neighbors"] = c.umap.n_neighbors;
    umap["n_epochs"] = c.umap.n_epochs;
    umap["category_weight"] = c.umap.category_weight;
    umap["min_dist"] = c.umap.min_dist;
    umap["warm_start_anchor"] = c.umap.warm_start_anchor;
    umap["seed"] = c.umap.seed;
    const UmapConfig plain;  // the fields below appear only when set
    if (c.umap.learning_rate != plain.learning_rate)
        umap["learning_rate"] = c.umap.learning_rate;
    if (c.umap.negative_sample_rate != plain.negative_sample_rate)
        umap["negative_sample_rate"] = c.umap.negative_sample_rate;
    if (c.umap.neighbor_graph != plain.neighbor_graph)
        umap["neighbor_graph"] = std::string(kNeighborGraphNames[static_cast<std::size_t>(c.umap.neighbor_graph)]);
    if (c.umap.fast_epoch) umap["fast_epoch"] = true;
    if (c.umap.epochs_by_size) umap["epochs_by_size"] = true;
    Value& spatial = v["spatial"] = Value::object();
    spatial["coverage_samples"] = c.spatial.coverage_samples;
    spatial["exclusivity_samples"] = c.spatial.exclusivity_samples;
    spatial["voronoi_samples"] = c.spatial.voronoi_samples;
    v["min_category_size"] = c.min_category_size;
    // Written only when chosen, so the forms of every other configuration stay as
    // they were.
    if (c.query_space != AnswerSpace::Sphere) v["query_space"] = std::string(answer_space_name(c.query_space));
    if (c.category_space != AnswerSpace::Sphere)
        v["category_space"] = std::string(answer_space_name(c.category_space));
    if (c.faithful) v["faithful"] = true;
    if (c.embedding_index != EmbeddingIndexKind::Auto)
        v["embedding_index"] = std::string(embedding_index_name(c.embedding_index));
    if (c.kernel_pca_solver != KernelPcaProjection::Solver::Power)
        v["kernel_pca_solver"] =
            std::string(KernelPcaProjection::kSolverNames[static_cast<std::size_t>(c.kernel_pca_solver)]);
    return v;
}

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
