#include "pipeline/config.h"

#include <cmath>
#include <type_traits>
#include <utility>
#include <vector>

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

using json::record_member;
using json::variant_member;

// The tables' data members: json::member and json::member_if_set, except that every
// float field refuses NaN and infinities (a non-finite parameter would build a
// pipeline of NaN positions whose configuration no written form can hold).
template <auto Member, bool IfSet>
struct ConfigCodec : json::MemberCodec<Member, IfSet> {
    using Record = typename json::MemberOf<decltype(Member)>::Record;
    using Type = typename json::MemberOf<decltype(Member)>::Type;
    static bool read(Reader& reader, const Value& value, Record& record) {
        if constexpr (std::is_same_v<Type, double>) return reader.read_finite_f64(value, record.*Member);
        else return json::MemberCodec<Member, IfSet>::read(reader, value, record);
    }
};

template <auto Member>
constexpr Field<typename json::MemberOf<decltype(Member)>::Record> member(std::string_view name) {
    using Codec = ConfigCodec<Member, false>;
    return {name, Codec::read, false, Codec::write};
}

template <auto Member>
constexpr Field<typename json::MemberOf<decltype(Member)>::Record> member_if_set(std::string_view name) {
    using Codec = ConfigCodec<Member, true>;
    return {name, Codec::read, false, Codec::write};
}

bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// projection_kind: a variant name or its short name, in any letter case, or the
// unit-variant object {"Pca": null}; written as the variant name.
bool read_projection_kind(Reader& reader, const Value& value, PipelineConfig& config) {
    if (value.is_string()) {
        if (auto kind = projection_kind_from_name(value.string_ref())) {
            config.projection_kind = *kind;
            return true;
        }
    }
    std::size_t index = 0;
    if (!reader.read_variant(value, kProjectionKindNames, index)) return false;
    config.projection_kind = static_cast<ProjectionKind>(index);
    return true;
}

bool write_projection_kind(const PipelineConfig& config, Value& out) {
    out = Value(projection_kind_name(config.projection_kind));
    return true;
}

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
    {"projection_kind", read_projection_kind, false, write_projection_kind},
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

std::span<const std::string_view> projection_kind_names() noexcept {
    return kProjectionKindNames;
}

std::string_view projection_kind_short_name(ProjectionKind kind) noexcept {
    static constexpr std::string_view kShortNames[] = {"pca", "kernel_pca", "laplacian_eigenmap", "umap_sphere"};
    return kShortNames[static_cast<std::size_t>(kind)];
}

std::optional<ProjectionKind> projection_kind_from_name(std::string_view name) noexcept {
    for (std::size_t i = 0; i < std::size(kProjectionKindNames); ++i) {
        const auto kind = static_cast<ProjectionKind>(i);
        if (equal_ignoring_case(name, projection_kind_name(kind)) ||
            equal_ignoring_case(name, projection_kind_short_name(kind)))
            return kind;
    }
    return std::nullopt;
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

namespace {

// The first non-finite float of a written record, as its dotted key path.
bool find_non_finite(const Value& value, std::string& path) {
    if (value.is_number_float()) return !std::isfinite(value.get<double>());
    if (!value.is_object()) return false;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!find_non_finite(it.value(), path)) continue;
        path = path.empty() ? it.key() : it.key() + "." + path;
        return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> non_finite_config_field(const PipelineConfig& config) {
    // Every float field is written (the if-set ones whenever they differ from their
    // finite defaults), so the written form shows every non-finite one.
    std::string path;
    if (find_non_finite(pipeline_config_to_value(config), path)) return path;
    return std::nullopt;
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

namespace {

// Characters in common: the longest common substring (earliest in a, then in b),
// then recursively the parts left of it and right of it.
std::size_t matching_characters(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty()) return 0;
    std::vector<std::size_t> previous(b.size() + 1, 0), current(b.size() + 1, 0);
    std::size_t best = 0, best_a = 0, best_b = 0;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            current[j] = a[i - 1] == b[j - 1] ? previous[j - 1] + 1 : 0;
            if (current[j] > best) {
                best = current[j];
                best_a = i - best;
                best_b = j - best;
            }
        }
        std::swap(previous, current);
    }
    if (best == 0) return 0;
    return best + matching_characters(a.substr(0, best_a), b.substr(0, best_b)) +
           matching_characters(a.substr(best_a + best), b.substr(best_b + best));
}

double similarity(std::string_view a, std::string_view b) {
    const std::size_t total = a.size() + b.size();
    return total == 0 ? 1.0 : 2.0 * static_cast<double>(matching_characters(a, b)) / static_cast<double>(total);
}

template <typename Record, std::size_t N>
std::vector<std::string_view> names_of(const Field<Record> (&fields)[N]) {
    std::vector<std::string_view> out;
    for (const Field<Record>& f : fields) out.push_back(f.name);
    return out;
}

// The field names of the record at `path` ("" for the top, "umap", ...).
std::vector<std::string_view> config_field_names(std::string_view path) {
    if (path.empty()) return names_of(kPipelineFields);
    if (path == "inner_sphere") return names_of(kInnerSphereFields);
    if (path == "bridges") return names_of(kBridgeFields);
    if (path == "routing") return names_of(kRoutingFields);
    if (path == "laplacian") return names_of(kLaplacianFields);
    if (path == "umap") return names_of(kUmapFields);
    if (path == "spatial") return names_of(kSpatialFields);
    return {};
}

std::string closest_config_field(const std::string& dotted) {
    const std::size_t dot = dotted.rfind('.');
    const std::string_view record = dot == std::string::npos ? std::string_view() : std::string_view(dotted).substr(0, dot);
    const std::string_view key = dot == std::string::npos ? std::string_view(dotted) : std::string_view(dotted).substr(dot + 1);
    double best = 0.6;  // the least similarity that counts as close
    std::string_view found;
    for (const std::string_view name : config_field_names(record)) {
        const double score = similarity(key, name);
        if (score >= best && (found.empty() || score > best)) {
            best = score;
            found = name;
        }
    }
    if (found.empty()) return {};
    return record.empty() ? std::string(found) : std::string(record) + "." + std::string(found);
}

}  // namespace

Result<PipelineConfig, json::ReadError> read_pipeline_config(const Value& value,
                                                             std::vector<UnknownConfigKey>* unknown) {
    PipelineConfig config;  // every field starts at its default
    Reader reader;
    if (!reader.read_record(value, "PipelineConfig", kPipelineFields, config)) return unexpected(reader.error());
    // Unknown keys are skipped; a misspelt field would otherwise go unnoticed.
    for (const std::string& key : reader.skipped_keys()) {
        log::emit(log::Level::Warning, kPipelineLogTarget,
                  "unknown configuration key " + text::quote(key) + " skipped", {{"key", key}});
        if (unknown != nullptr) unknown->push_back({key, closest_config_field(key)});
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
