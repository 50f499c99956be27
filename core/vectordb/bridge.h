// VectorStoreBridge: builds a pipeline from the records of any VectorStore and
// answers its queries in the store's ids.
//
// Building pages every record out of the store (batch_size per page, at most
// max_records), takes each record's category from a metadata key, builds the
// pipeline (a caller-configured projection, or a PCA with the bridge's radial
// strategy and volumetric flag) and keeps two id maps: store id <-> pipeline item
// id ("s-0000", ...). sync_projections writes each item's spherical coordinates
// into the store's metadata ("_korvalen_r", "_korvalen_theta", "_korvalen_phi");
// hybrid_search recalls candidates from the store and re-ranks them by exact
// cosine similarity.
//
// The store is shared (reference-counted) with whoever else holds it. The bridge
// itself is not synchronised: a build replaces the pipeline and the id maps, so no
// other call may run on the same bridge during it; queries only read.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "pipeline/config.h"
#include "pipeline/pipeline.h"
#include "projection/embedding.h"
#include "projection/radial.h"
#include "support/result.h"
#include "vectordb/vector_store.h"

namespace korvalen {

struct StoreBridgeConfig {
    RadialStrategy radial;             // of the PCA that build_pipeline fits (Magnitude)
    std::size_t batch_size = 100;      // records per page read, updates per payload batch; > 0
    std::size_t max_records = 500000;  // upper bound on the records a build loads
    bool volumetric = true;            // volumetric flag of that PCA
};

// What a build reads from the store, in listing order.
struct PreparedRecords {
    std::vector<std::string> categories;
    std::vector<Embedding> embeddings;
    std::vector<std::string> store_ids;
};

// A pipeline built from prepared records, ready to be installed in a bridge.
struct BuiltPipeline {
    KorvalenPipeline pipeline;
    std::vector<std::string> store_ids;  // item i's store id
};

// Errors of a bridged query: the store's (pipeline not built) or the pipeline's
// (unknown id, unknown category).
using BridgeQueryError = std::variant<VectorStoreError, PipelineError>;
std::string message_of(const BridgeQueryError& error);

// The log target of the bridge's events (Python logger "korvalen.vectordb.bridge").
inline constexpr std::string_view kBridgeLogTarget = "korvalen_vectordb::bridge";

class VectorStoreBridge {
public:
    // No store call. A zero batch_size is refused (InvalidConfiguration), since
    // paging and payload batches need a positive size.
    static Result<VectorStoreBridge, VectorStoreError> create(std::shared_ptr<VectorStore> store,
                                                              StoreBridgeConfig config);

    // Loads, prepares and builds with the default configuration and a PCA fitted
    // with the bridge's radial strategy and volumetric flag; replaces any previous
    // pipeline and id maps. Fitting and pipeline errors come back as
    // InvalidConfiguration carrying their display text; nothing changes on error.
    Status<VectorStoreError> build_pipeline(std::string_view category_key);
    // The same, with the projection `config` selects, keeping `config`.
    Status<VectorStoreError> build_pipeline_with_config(std::string_view category_key,
                                                        const PipelineConfig& config);

    // The build in its three steps (so a caller can check for interruption between
    // them): read and check the records; build a pipeline from them (nullptr
    // config: the bridge's PCA and the default configuration); install it.
    //
    // prepare_records pages through the store from the start until no cursor is
    // returned or max_records records are read, keeps the first max_records (a
    // warning event reports a truncation) and checks, in order: at least 3 records
    // (InsufficientData "need at least 3 records, got {n}"), then record by record
    // a vector of the first record's length (DimensionMismatch), finite values
    // (InvalidConfiguration "record '{id}' (index {i}) has a non-finite value {v}
    // at position {j}") and a norm of at least 1e-9 (InvalidConfiguration "record
    // '{id}' (index {i}) is a near-zero vector (magnitude {m:.2e})") and an id not
    // seen before (InvalidConfiguration "record '{id}' (index {i}) repeats the id of
    // index {j}"). The category
    // is the metadata string under `category_key`, else "unknown".
    Result<PreparedRecords, VectorStoreError> prepare_records(std::string_view category_key) const;
    Result<BuiltPipeline, VectorStoreError> assemble(PreparedRecords records,
                                                     const PipelineConfig* config) const;
    void install(BuiltPipeline built);

    // Fills both id maps from the built pipeline's item order (store_ids[i] is
    // item i's store id). Requires a pipeline with as many items.
    void install_id_maps(std::vector<std::string> store_ids);

    // The store id of a pipeline item id, and the reverse; absent when unknown.
    std::optional<std::string_view> store_id_for(std::string_view pipeline_id) const;
    std::optional<std::string_view> pipeline_id_for(std::string_view store_id) const;

    // The pipeline's queries in store ids, one member per query (see
    // KorvalenPipeline): PipelineNotBuilt before a build, else the pipeline's answer
    // or error. concept_path takes store ids (an id the bridge does not map is
    // UnknownId naming it, never passed through); every item id of a hit or path is
    // a store id. Item indices (drill-down hits, bridge items) count in the listing
    // order of the build, the order of store_ids().
    Result<std::vector<pipeline::NearestResult>, BridgeQueryError> nearest(std::span<const double> query,
                                                                           std::size_t k,
                                                                           const StopCheck& stop = StopCheck()) const;
    Result<std::vector<pipeline::NearestResult>, BridgeQueryError> similar_above(std::span<const double> query,
                                                                                 double min_cosine) const;
    Result<std::optional<PathResult>, BridgeQueryError> concept_path(const std::string& source_id,
                                                                     const std::string& target_id,
                                                                     std::size_t graph_k,
                                                                     const StopCheck& stop = StopCheck()) const;
    Result<std::vector<GlobSummary>, BridgeQueryError> detect_globs(std::optional<std::size_t> k, std::size_t max_k,
                                                                    const StopCheck& stop = StopCheck()) const;
    Result<SlicingManifold, BridgeQueryError> local_manifold(std::span<const double> query,
                                                             std::size_t neighborhood_k) const;
    Result<std::optional<CategoryPath>, BridgeQueryError> category_concept_path(
        std::string_view source_category, std::string_view target_category) const;
    Result<std::vector<CategorySummary>, BridgeQueryError> category_neighbors(std::string_view category,
                                                                              std::size_t k) const;
    Result<std::vector<DrillDownHit>, BridgeQueryError> drill_down(std::string_view category,
                                                                   std::span<const double> query,
                                                                   std::size_t k) const;
    Result<CategoryStats, BridgeQueryError> category_stats() const;
    Result<std::vector<pipeline::NearestResult>, BridgeQueryError> hierarchical_nearest(
        std::span<const double> query, std::size_t k, const StopCheck& stop = StopCheck()) const;

    // Writes every item's projected position (r, θ, φ of its rich projection) into
    // its record's metadata, in item order, batch_size records per
    // set_payload_columns (one column per coordinate).
    Status<VectorStoreError> sync_projections() const;

    // Recalls recall_k candidates from the store, re-scores each by the exact cosine
    // similarity to the query (dropping those without a vector or of another
    // length), sorts them (stable, best first) and keeps final_k. Fewer than final_k
    // left emits a warning event; dropped candidates otherwise a debug event.
    Result<std::vector<SearchResult>, VectorStoreError> hybrid_search(std::span<const double> query_embedding,
                                                                      std::size_t final_k,
                                                                      std::size_t recall_k) const;

    const std::shared_ptr<VectorStore>& store() const noexcept { return store_; }
    const StoreBridgeConfig& config() const noexcept { return config_; }
    // The built pipeline, or nullptr before a build.
    const KorvalenPipeline* pipeline() const noexcept { return pipeline_ ? &*pipeline_ : nullptr; }
    // The query length the built pipeline takes (0 before a build).
    std::size_t dimension() const noexcept { return dimension_; }
    // Number of records mapped between store and pipeline ids (0 before a build).
    std::size_t size() const noexcept { return store_ids_.size(); }
    const std::vector<std::string>& store_ids() const noexcept { return store_ids_; }

private:
    VectorStoreBridge(std::shared_ptr<VectorStore> store, StoreBridgeConfig config)
        : store_(std::move(store)), config_(std::move(config)) {}

    // Item id -> store id for a result; every item of the pipeline is mapped.
    const std::string& to_store_id(const std::string& pipeline_id) const;
    void translate(std::vector<pipeline::NearestResult>& hits) const;
    // `query(pipeline)` on the built pipeline, its error as a BridgeQueryError.
    template <typename T, typename Query>
    Result<T, BridgeQueryError> answer(Query&& query) const;

    std::shared_ptr<VectorStore> store_;
    StoreBridgeConfig config_;
    std::optional<KorvalenPipeline> pipeline_;
    std::size_t dimension_ = 0;
    std::vector<std::string> store_ids_;  // by item index
    struct IdHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    using IdMap = std::unordered_map<std::string, std::size_t, IdHash, std::equal_to<>>;
    IdMap by_store_id_;     // store id -> item index
    IdMap by_pipeline_id_;  // pipeline item id -> item index
};

}  // namespace korvalen
