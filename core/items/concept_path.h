// Shortest paths between indexed items through a k-nearest-neighbour graph.
//
// The graph links every item to the graph_k + 1 nearest items the spatial index
// reports for its position (itself excluded), each unordered pair once, weighted
// by the reported angular distance (radians). Building it costs one nearest
// query per item, so it is kept in a KnnCache shared by all path queries and
// reused while graph_k and the item count stay the same.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "index/spatial_index.h"
#include "items/embedding_item.h"
#include "support/contract.h"
#include "support/exact_knn.h"

namespace korvalen {

// One weighted edge of the neighbour graph: the neighbour's item index (in the
// index's item order) and the edge length (radians).
struct KnnEdge {
    std::size_t neighbor = 0;
    double distance = 0.0;
};

// One neighbour list per item, in the index's item order.
using KnnAdjacency = std::vector<std::vector<KnnEdge>>;

struct KnnCache {
    std::size_t graph_k = 0;
    // Immutable once built and shared by every reader that took it from the cache.
    std::shared_ptr<const KnnAdjacency> adjacency;
};

// The mutex-guarded optional KnnCache. The lock is only ever held to read or
// replace the cache, never while a graph is built or searched. If code holding
// the lock throws, the slot is poisoned and every later lock attempt fails with
// the contract violation "knn cache mutex poisoned".
class KnnCacheSlot {
public:
    KnnCacheSlot() = default;
    // Copies and moves take the other slot's cache (and poison) under its lock, so
    // an index that owns a slot stays copyable and movable.
    KnnCacheSlot(const KnnCacheSlot& other) { std::tie(poisoned_, cache_) = other.snapshot(); }
    KnnCacheSlot(KnnCacheSlot&& other) { std::tie(poisoned_, cache_) = other.snapshot(); }
    KnnCacheSlot& operator=(const KnnCacheSlot& other) {
        if (this != &other) {
            auto [poisoned, cache] = other.snapshot();
            std::lock_guard<std::mutex> lock(mu_);
            poisoned_ = poisoned;
            cache_ = std::move(cache);
        }
        return *this;
    }
    KnnCacheSlot& operator=(KnnCacheSlot&& other) { return *this = static_cast<const KnnCacheSlot&>(other); }

    // Runs fn(std::optional<KnnCache>&) under the lock and returns its result.
    template <typename Fn>
    auto with_lock(Fn&& fn) {
        std::lock_guard<std::mutex> lock(mu_);
        KORVALEN_ASSERT(!poisoned_, "knn cache mutex poisoned");
        const PoisonOnUnwind guard(poisoned_);
        return fn(cache_);
    }

    // Drops the cache without locking; the caller has exclusive access.
    void clear_exclusive() noexcept { cache_.reset(); }

private:
    std::pair<bool, std::optional<KnnCache>> snapshot() const {
        std::lock_guard<std::mutex> lock(mu_);
        return {poisoned_, cache_};
    }

    struct PoisonOnUnwind {
        bool& poisoned;
        int uncaught = std::uncaught_exceptions();
        ~PoisonOnUnwind() {
            if (std::uncaught_exceptions() > uncaught) poisoned = true;
        }
    };

    mutable std::mutex mu_;
    bool poisoned_ = false;
    std::optional<KnnCache> cache_;
};

struct PathStep {
    std::string id;
    double cumulative_distance = 0.0;  // radians from the source to this step
    double hop_distance = 0.0;         // length of the edge from the previous step (0 first)
    std::optional<double> bridge_strength;  // always absent for item paths
};

struct ConceptPath {
    std::vector<PathStep> steps;  // source first, target last
    double total_distance = 0.0;  // the target's cumulative distance
};

// One traversal of an index's items in storage order, taken afresh per call:
// item i is items[i]; node_of maps an id to its item index (a later duplicate id
// overrides an earlier one); slot_node maps each index slot to the item index of
// its id, and slot_item to the item stored in that slot.
struct ItemOrder {
    std::vector<const EmbeddingItem*> items;
    std::unordered_map<std::string_view, std::size_t> node_of;
    std::vector<std::size_t> slot_node;
    std::vector<const EmbeddingItem*> slot_item;

    // Valid while `index` is not modified.
    static ItemOrder of(const SpatialIndex<EmbeddingItem>& index);
    std::optional<std::size_t> find(const std::string& id) const;
};

// The neighbour graph: item i asks the index for the graph_k + 1 nearest entries
// to its position; each neighbour other than i itself joins both lists, once per
// unordered pair, with the distance the index reported.
KnnAdjacency build_knn_graph(const SpatialIndex<EmbeddingItem>& index, const ItemOrder& order,
                             std::size_t graph_k);

// The neighbour graph from neighbour lists by cosine (item i's list in lists[i], as
// exact_knn_graph gives them): each neighbour joins both lists, once per unordered
// pair, weighted by the angle arccos(cosine) in radians.
KnnAdjacency adjacency_from_neighbours(const std::vector<std::vector<CosineHit>>& lists);

// Dijkstra over `adjacency` from `source` to `target` (item indices). Returns the
// nodes of the path, source first, with their cumulative distances and the hop
// distance of the edge that reached each; nothing when target is unreachable.
struct GraphPathNode {
    std::size_t node = 0;
    double cumulative_distance = 0.0;
    double hop_distance = 0.0;
};
std::optional<std::vector<GraphPathNode>> shortest_graph_path(const KnnAdjacency& adjacency,
                                                              std::size_t source, std::size_t target);

// The shortest path from item `source_id` to item `target_id` through the graph
// with neighbour count graph_k, reusing or replacing the graph in `cache`.
// Nothing when either id is unknown, the index holds fewer than 2 items or the
// target is unreachable. Safe to call from several threads at once.
std::optional<ConceptPath> concept_path(const SpatialIndex<EmbeddingItem>& index, KnnCacheSlot& cache,
                                        const std::string& source_id, const std::string& target_id,
                                        std::size_t graph_k);

}  // namespace korvalen
