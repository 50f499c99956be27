// EmbeddingIndex: every projected item of a corpus in a shell-and-sector spatial
// index, with lookup by id, the cosine-threshold scan and item paths through a
// cached neighbour graph.
//
// P is the fitted projection (in the pipeline, ConfiguredProjection): insert uses
// its project_rich, search_similar its project. insert needs exclusive access;
// everything else only reads and may run on several threads at once (the
// neighbour-graph cache has its own lock).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "index/spatial_index.h"
#include "items/concept_path.h"
#include "items/embedding_item.h"
#include "projection/embedding.h"

namespace korvalen {

// The items of `index` (item order) whose angular distance to `query` is at most
// arccos(clamp(min_cosine, -1, 1)), unsorted, and the number of items walked.
SpatialQueryResult<EmbeddingItem> scan_within_cosine(const SpatialIndex<EmbeddingItem>& index,
                                                     SphericalPoint query, double min_cosine);

template <typename P>
class EmbeddingIndex {
public:
    EmbeddingIndex(P projection, SpatialIndex<EmbeddingItem> index)
        : projection_(std::move(projection)), index_(std::move(index)) {}

    // Projects `embedding` (rich), stores the item under `id` (a repeated id
    // behaves as the spatial index's insert says) and drops the neighbour graph.
    void insert(const std::string& id, std::span<const double> embedding) {
        insert_projected(id, embedding, projection_.project_rich(embedding));
    }
    // The same with the rich projection already computed: `projected` must be
    // projection().project_rich(embedding) (a batch projection gives the same bits).
    void insert_projected(const std::string& id, std::span<const double> embedding, const ProjectedPoint& projected) {
        index_.insert(EmbeddingItem{id, projected, projected.position, euclidean_norm(embedding)});
        cache_.clear_exclusive();
    }

    // Adds the items in order, as insert_projected would one by one (their placements
    // are computed on the workers), and drops the neighbour graph.
    void insert_all(std::vector<EmbeddingItem> items) {
        index_.insert_all(std::move(items));
        cache_.clear_exclusive();
    }

    // Room for `n` more items without reallocating.
    void reserve(std::size_t n) { index_.reserve(n); }

    std::optional<EmbeddingItem> get(const std::string& id) const { return index_.get(id); }
    // The stored item, or nullptr; valid until the next insert.
    const EmbeddingItem* find(const std::string& id) const { return index_.find(id); }

    // Copies of the items within the cosine threshold of the projected query, in
    // item order, and the number of items examined.
    SpatialQueryResult<EmbeddingItem> search_similar(std::span<const double> query, double min_cosine) const {
        return scan_within_cosine(index_, projection_.project(query), min_cosine);
    }

    std::optional<ConceptPath> concept_path(const std::string& source_id, const std::string& target_id,
                                            std::size_t graph_k) const {
        return korvalen::concept_path(index_, cache_, source_id, target_id, graph_k);
    }

    const P& projection() const noexcept { return projection_; }
    const SpatialIndex<EmbeddingItem>& spatial_index() const noexcept { return index_; }
    std::size_t len() const noexcept { return index_.len(); }

    // The current neighbour graph (tests and diagnostics): nothing when empty.
    std::optional<KnnCache> cached_graph() const {
        return cache_.with_lock([](std::optional<KnnCache>& c) { return c; });
    }
    // Runs fn on the cache under its lock (tests use it to poison the lock).
    template <typename Fn>
    auto with_cache_lock(Fn&& fn) const {
        return cache_.with_lock(std::forward<Fn>(fn));
    }

private:
    P projection_;
    SpatialIndex<EmbeddingItem> index_;
    mutable KnnCacheSlot cache_;
};

}  // namespace korvalen
