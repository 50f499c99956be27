// KorvalenPipeline: the assembled system for one labelled corpus. Building it fits
// (or takes) the projection, indexes every projected item under the id "s-0000",
// "s-0001", ..., keeps the Cartesian position of every item, builds the category
// layer (summaries, graph, bridges, inner spheres, domain groups, spatial quality)
// and derives the projection-quality warning. Afterwards it answers every query
// through one member per query (nearest, similar_above, ..., hierarchical_nearest).
//
// A built pipeline is immutable; the only state that changes is the embedding
// index's neighbour-graph cache (own lock) and the metric-points cache (filled at
// most once), so any number of threads may query one pipeline at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "geometry/point.h"
#include "items/slicing_manifold.h"
#include "pipeline/category_layer.h"
#include "pipeline/category_queries.h"
#include "pipeline/config.h"
#include "pipeline/configured_projection.h"
#include "items/embedding_index.h"
#include "pipeline/pipeline_error.h"
#include "pipeline/projection_warnings.h"
#include "projection/graph_index.h"
#include "projection/embedding.h"
#include "projection/pca.h"
#include "support/exact_knn.h"
#include "support/result.h"
#include "support/stop.h"

namespace korvalen {

// Confidence of one hit: score = evr · certainty · max(√certainty, 0.01), and its
// level 3 (score > 0.1), 2 (> 0.03), 1 (> 0.005) or 0.
struct Confidence {
    double score = 0.0;
    std::uint8_t level = 0;
    bool operator==(const Confidence&) const = default;
};

namespace pipeline {

// One hit of a nearest-type query. (Lives in its own namespace because the spatial
// index's per-item hit template owns the plain name.)
struct NearestResult {
    std::string id;
    std::string category;  // categories[item index], or "unknown"
    std::optional<Confidence> confidence;  // present for every hit the pipeline builds
    double distance = 0.0;   // angular distance (radians) on the sphere the query used
    double certainty = 1.0;  // the item's projection certainty (1 without a rich projection)
    double intensity = 1.0;  // the item's projection intensity (its magnitude without one)
    bool operator==(const NearestResult&) const = default;
};

}  // namespace pipeline

struct PipelinePathStep {
    std::string id;
    std::string category;  // cat_for(id)
    double cumulative_distance = 0.0;  // radians from the source
    double hop_distance = 0.0;         // radians from the previous step (0 first)
    std::optional<double> bridge_strength;
    bool operator==(const PipelinePathStep&) const = default;
};

struct PathResult {
    std::vector<PipelinePathStep> steps;  // source first
    double total_distance = 0.0;
    bool operator==(const PathResult&) const = default;
};

// One glob of the detect_globs query.
struct GlobSummary {
    std::size_t id = 0;  // the cluster number (numbers of empty clusters are skipped)
    CartesianPoint centroid;
    std::size_t member_count = 0;
    double radius = 0.0;  // radians
    // At most three (category, member count) pairs, most frequent first; equal
    // counts keep the order in which the categories first occur among the members.
    std::vector<std::pair<std::string, std::size_t>> top_categories;
};

// The answer of the CategoryStats query.
struct CategoryStats {
    std::vector<CategorySummary> summaries;  // layer order
    std::vector<InnerSphereReport> inner_spheres;
};

// The answers of many nearest queries at once: `rows` × `k` cells, row-major; row q
// holds query q's hits in the order nearest gives them (corpus index and distance),
// and a row with fewer hits than k is padded with index -1 and distance +inf.
struct BatchHits {
    std::size_t rows = 0;
    std::size_t k = 0;
    std::vector<std::int64_t> indices;
    std::vector<double> distances;
};

// The per-item data the quality metrics read, in corpus order: the position the
// embedding index stores for each id ((0, 0, 0) for an id it does not know) and the
// category index of each item (absent when its category was not kept).
struct MetricPoints {
    std::vector<SphericalPoint> positions;
    std::vector<std::optional<std::size_t>> category_indices;
};

// The confidence of a hit with this certainty under a projection with this
// explained-variance ratio.
Confidence confidence_for(double evr, double certainty) noexcept;

// "s-" followed by `index` zero-padded to at least four digits ("s-0007", "s-10000").
std::string item_id(std::size_t index);

// The item index an id names: "s-" followed by an unsigned decimal (digits only,
// optionally one leading "+", no sign otherwise, no blanks, within 64 bits).
std::optional<std::uint64_t> parse_item_id(std::string_view id) noexcept;

class KorvalenPipeline {
public:
    using Index = EmbeddingIndex<ConfiguredProjection>;

    // Fits the default configuration's projection (PCA) and keeps the default
    // configuration. `embeddings` is read during the call only.
    static Result<KorvalenPipeline, PipelineError> create(std::vector<std::string> categories,
                                                          const std::vector<Embedding>& embeddings);
    // Fits the projection `config` selects and keeps `config`.
    //
    // The constructors that take a StopCheck poll it between build phases (see
    // with_projection_parts); a stopped build returns Interrupted.
    static Result<KorvalenPipeline, PipelineError> new_with_config(std::vector<std::string> categories,
                                                                   const std::vector<Embedding>& embeddings,
                                                                   const PipelineConfig& config,
                                                                   const StopCheck& stop = StopCheck());
    // Uses the caller's fitted PCA and keeps the default configuration.
    static Result<KorvalenPipeline, PipelineError> with_projection(std::vector<std::string> categories,
                                                                   PcaProjection projection,
                                                                   std::span<const Embedding> embeddings);
    // Uses the caller's fitted PCA and keeps `config` (its projection_kind is not read).
    static Result<KorvalenPipeline, PipelineError> with_projection_and_config(
        std::vector<std::string> categories, std::span<const Embedding> embeddings, PcaProjection projection,
        const PipelineConfig& config, const StopCheck& stop = StopCheck());
    static Result<KorvalenPipeline, PipelineError> with_configured_projection_and_config(
        std::vector<std::string> categories, std::span<const Embedding> embeddings,
        ConfiguredProjection projection, const PipelineConfig& config, const StopCheck& stop = StopCheck());

    // The build step all constructors end in. Checks, in order: equal lengths
    // (LengthMismatch), at least 3 items (NotEnoughEmbeddings), every embedding of
    // the projection's dimension (InvalidInput), a category layer and sample counts
    // whose bookkeeping fit in the available memory (TooLarge; a large layer logs a
    // warning with its estimated size). Each build phase is an INFO event on the pipeline's log target; `stop`
    // is polled after each, and a stopped build returns Interrupted.
    static Result<KorvalenPipeline, PipelineError> with_projection_parts(std::vector<std::string> categories,
                                                                         std::span<const Embedding> embeddings,
                                                                         ConfiguredProjection projection,
                                                                         const PipelineConfig& config,
                                                                         const StopCheck& stop = StopCheck());

    // Reassembles a built pipeline from the parts its accessors give (a saved
    // state): no projection fit, no layer build. `items` are the items' records in
    // corpus order (ids item_id(0), item_id(1), ...); the spatial index is refilled
    // from them in that order, as the build fills it.
    // `embeddings` are the corpus rows when the saved state kept them (empty
    // otherwise: fidelity then reports InvalidInput; a saved state keeps them
    // whenever the configuration answers in the embedding space).
    static KorvalenPipeline from_saved_parts(ConfiguredProjection projection, std::vector<std::string> categories,
                                             std::vector<EmbeddingItem> items, std::vector<CartesianPoint> positions,
                                             CategoryLayer layer, std::vector<ProjectionWarning> warnings,
                                             PipelineConfig config, double evr, CosineBlock embeddings = {});

    KorvalenPipeline(const KorvalenPipeline& other);
    KorvalenPipeline(KorvalenPipeline&&) noexcept = default;
    KorvalenPipeline& operator=(const KorvalenPipeline& other);
    KorvalenPipeline& operator=(KorvalenPipeline&&) noexcept = default;
    ~KorvalenPipeline() = default;

    // ---- queries ----------------------------------------------------------------
    // One member per query. `query` (the fitted dimension) is read during the call
    // only; counts saturate where they exceed what exists. Errors: UnknownId and
    // UnknownCategory (source checked first), Interrupted for a stopped detect_globs.

    // nearest for each of the m rows of `queries` (m × dim values, row-major), one
    // call: k is cut to the item count, each row's hits are exactly those nearest
    // gives for it (embedding-space exact queries share one blocked scan, graph and
    // sphere queries run in parallel over the rows). `stop` is polled between blocks
    // of rows; a stopped search returns Interrupted.
    Result<BatchHits, PipelineError> search(std::span<const double> queries, std::size_t m, std::size_t k,
                                            const StopCheck& stop = StopCheck()) const;

    // The k nearest items as default_nearest finds them. The one error: Interrupted
    // when `stop` fires while the embedding-space graph index is built (the first
    // such query of a pipeline whose item queries go through it).
    Result<std::vector<pipeline::NearestResult>, PipelineError> nearest(std::span<const double> query,
                                                                        std::size_t k,
                                                                        const StopCheck& stop = StopCheck()) const;

    // Builds the embedding-space graph index now when this pipeline's item queries go
    // through it (see uses_graph_index), polling `stop` between insert batches; false
    // when stopped (nothing is kept). True at once when already built or not used.
    bool prepare_graph_index(const StopCheck& stop) const;
    // Every item within arccos(min_cosine) of the query (cosine >= min_cosine between
    // embeddings when the queries are answered in the embedding space), in index
    // order, not sorted; the confidence filter applies.
    Result<std::vector<pipeline::NearestResult>, PipelineError> similar_above(std::span<const double> query,
                                                                              double min_cosine) const;
    // The item path from one id to another through the graph_k-nearest-neighbour
    // graph; absent when the items are not connected. In the embedding space the
    // first call for a graph_k builds the exact graph, polling `stop` between blocks
    // of rows (interrupted once stopped, nothing kept).
    Result<std::optional<PathResult>, PipelineError> concept_path(const std::string& source_id,
                                                                  const std::string& target_id,
                                                                  std::size_t graph_k,
                                                                  const StopCheck& stop = StopCheck()) const;
    // The globs of the items' positions: k clusters, or (k absent) the count in
    // [2, max_k] of best silhouette. `stop` is polled between the candidate counts.
    Result<std::vector<GlobSummary>, PipelineError> detect_globs(std::optional<std::size_t> k, std::size_t max_k,
                                                                 const StopCheck& stop = StopCheck()) const;
    // The plane through the positions of the query's max(neighborhood_k, 3) nearest
    // items.
    Result<SlicingManifold, PipelineError> local_manifold(std::span<const double> query,
                                                          std::size_t neighborhood_k) const;
    // The path between two categories through the category graph; absent when none.
    Result<std::optional<CategoryPath>, PipelineError> category_concept_path(std::string_view source_category,
                                                                             std::string_view target_category) const;
    // The k categories nearest to `category`.
    Result<std::vector<CategorySummary>, PipelineError> category_neighbors(std::string_view category,
                                                                           std::size_t k) const;
    // The k items of `category` nearest to the query (through the category's inner
    // sphere when it has one).
    Result<std::vector<DrillDownHit>, PipelineError> drill_down(std::string_view category,
                                                                std::span<const double> query, std::size_t k) const;
    // Every category's summary and every inner sphere's report.
    Result<CategoryStats, PipelineError> category_stats() const;

    // The nearest query's search: routed into a domain group's inner sphere when the
    // projection is weak (EVR < 0.9, group_routing_alpha > 0) and the query is
    // clearly nearest to one group (alpha > d1/d2) that has one; otherwise the k
    // nearest items of the spatial index.
    std::vector<pipeline::NearestResult> default_nearest(std::span<const double> query_embedding,
                                                         std::size_t k) const;
    // The k nearest items of the spatial index to the projected query, nearest first
    // (the k items of highest cosine to the query's embedding when the queries are
    // answered in the embedding space).
    std::vector<pipeline::NearestResult> nearest_filtered(std::span<const double> query_embedding,
                                                          std::size_t k) const;
    // The k items whose embeddings have the highest cosine to the query, highest
    // first, equal cosines by corpus order; distance is the angle between the
    // embeddings (radians). Needs the embeddings (has_embeddings()).
    std::vector<pipeline::NearestResult> embedding_nearest(std::span<const double> query_embedding,
                                                           std::size_t k) const;
    // Whether the item queries are answered in the embedding space.
    bool queries_in_embedding() const noexcept { return queries_in_embedding_space(config_); }
    // Whether the build classified the bridges (always with the embedding geometry;
    // on the sphere only when the explained-variance ratio reaches
    // bridges.min_evr_for_classification). When not, every bridge keeps the label Weak.
    bool bridges_classified() const noexcept {
        return layer_.embedding_geometry || evr_ >= config_.bridges.min_evr_for_classification;
    }
    // The same for a query already projected with projection().
    std::vector<pipeline::NearestResult> nearest_filtered(const SphericalPoint& projected, std::size_t k) const;
    // Below routing.low_evr_threshold: drills into every member category of the
    // nearest domain group and merges the hits by distance; otherwise (or when that
    // finds nothing) nearest_filtered.
    std::vector<pipeline::NearestResult> hierarchical_nearest(std::span<const double> query_embedding,
                                                              std::size_t k) const;
    // The same, first building the embedding-space graph index when the item queries
    // go through it (Interrupted when `stop` fires meanwhile), as nearest does.
    Result<std::vector<pipeline::NearestResult>, PipelineError> hierarchical_nearest(
        std::span<const double> query_embedding, std::size_t k, const StopCheck& stop) const;

    // categories[i] for an id naming item i < n, else "unknown".
    const std::string& cat_for(std::string_view id) const noexcept;

    double explained_variance_ratio() const noexcept { return evr_; }
    // The kept categories' names in layer order.
    std::vector<std::string> unique_categories() const;

    std::size_t size() const noexcept { return ids_.size(); }
    const PipelineConfig& config() const noexcept { return config_; }
    const std::vector<ProjectionWarning>& warnings() const noexcept { return warnings_; }
    const CategoryLayer& category_layer() const noexcept { return layer_; }
    const std::vector<std::string>& ids() const noexcept { return ids_; }
    const std::vector<std::string>& categories() const noexcept { return categories_; }
    // Cartesian plain projection of every item, corpus order.
    const std::vector<CartesianPoint>& positions() const noexcept { return positions_; }
    const Index& embedding_index() const noexcept { return index_; }
    // The corpus embeddings in corpus order, as the exact search reads them; empty
    // for a pipeline restored from a saved state that did not keep them.
    const CosineBlock& embeddings() const noexcept { return *embeddings_; }
    bool has_embeddings() const noexcept {
        return embeddings_ != nullptr && embeddings_->size() == ids_.size() && !ids_.empty();
    }
    // Whether embedding-space nearest queries go through the graph index
    // (configuration embedding_index, the corpus size under "auto").
    bool uses_graph_index() const noexcept;
    const ConfiguredProjection& projection() const noexcept { return index_.projection(); }
    double min_certainty() const noexcept { return min_certainty_; }
    double min_confidence() const noexcept { return min_confidence_; }

    // Filled on first use (at most once, whichever thread comes first); the
    // reference stays valid for the pipeline's lifetime.
    const MetricPoints& metric_points() const;

    // The item the index stores under `id`, or nullptr.
    const EmbeddingItem* find_item(const std::string& id) const { return index_.find(id); }

private:
    struct MetricCache {
        std::once_flag once;
        MetricPoints points;
    };

    KorvalenPipeline(Index index, std::vector<std::string> categories, std::vector<std::string> ids,
                     std::vector<CartesianPoint> positions, CategoryLayer layer,
                     std::vector<ProjectionWarning> warnings, PipelineConfig config, double evr,
                     CosineBlock embeddings);

    // The item path of ConceptPath through the exact cosine kNN graph of the
    // embeddings (cached per graph_k; absent and not cached once `stop` answered).
    std::optional<PathResult> embedding_concept_path(std::size_t source, std::size_t target, std::size_t graph_k,
                                                     const StopCheck& stop) const;
    // The items (corpus indices) of the k highest cosines to the query's embedding.
    std::vector<std::size_t> embedding_neighbourhood(std::span<const double> query_embedding, std::size_t k) const;

    // One item as a hit: certainty and intensity from its rich projection (1.0 and
    // its magnitude without one; 1.0 and 1.0 for no item), and its confidence.
    pipeline::NearestResult to_result(std::string id, const EmbeddingItem* item, double distance) const;
    // certainty >= min_certainty and score >= min_confidence.
    bool passes_filter(const pipeline::NearestResult& r) const noexcept;
    // to_result, or nothing when the filter drops the hit.
    std::optional<pipeline::NearestResult> make_result(std::string id, const EmbeddingItem* item,
                                                       double distance) const;
    // The hits of embedding_nearest for the rows found by the exact or graph search
    // (the filter applied), as (item index, distance) pairs.
    void embedding_hits(const std::vector<CosineHit>& found, std::int64_t* indices, double* distances) const;
    // A drill-down hit as a hit of item ids[hit.item_index].
    pipeline::NearestResult drill_result_to_nearest(const DrillDownHit& hit) const;

    Index index_;
    std::vector<std::string> categories_;
    std::vector<std::string> ids_;
    std::vector<CartesianPoint> positions_;
    CategoryLayer layer_;
    std::vector<ProjectionWarning> warnings_;
    PipelineConfig config_;
    double evr_ = 0.0;
    double min_certainty_ = 0.0;
    double min_confidence_ = 0.0;
    // The graph index, built once and shared by copies of the pipeline (it is
    // immutable once built), and by pipelines restored in this process whose rows
    // equal those of a live pipeline's built index (a restored pipeline otherwise
    // builds it again on its first query). The lock is held while it is built.
    struct GraphIndexCache {
        std::mutex lock;
        std::shared_ptr<const GraphIndex> index;
    };
    // The graph index, built on first use (the first nearest query that needs it);
    // null when `stop` fired during the build, which is then discarded (the next
    // query builds it again).
    std::shared_ptr<const GraphIndex> graph_index(const StopCheck& stop = StopCheck()) const;
    // Up to k rows most cosine-similar to `query` through the graph index, re-scored exactly.
    std::vector<CosineHit> graph_nearest(std::span<const double> query, std::size_t k) const;
    // The embedding-space graph index's parameters (hnswlib's M, ef_construction, ef).
    static constexpr GraphIndexConfig kEmbeddingGraphConfig{16, 200, 128, 100};

    std::unique_ptr<MetricCache> metric_cache_;
    // Immutable and shared by copies (and by the graph index).
    std::shared_ptr<const CosineBlock> embeddings_;
    std::unique_ptr<GraphIndexCache> graph_index_;
    // The embedding-space item graph of ConceptPath (own lock, like the index's).
    mutable KnnCacheSlot embedding_graph_;
};

}  // namespace korvalen
