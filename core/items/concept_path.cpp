/*
 * Builds an undirected nearest-neighbour graph over a spatial index's items and finds shortest
 * paths through it. ItemOrder::of fixes item indices by storage order and maps each index slot to
 * one; build_knn_graph turns one nearest query per item into edges between those indices, and
 * adjacency_from_neighbours does the same from given cosine lists. shortest_graph_path runs
 * Dijkstra over either graph. concept_path ties these together, reusing or storing the graph in
 * the shared KnnCacheSlot and mapping path nodes back to ids.
 */
#include "items/concept_path.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <unordered_set>

#include "geometry/distance.h"

namespace korvalen {

ItemOrder ItemOrder::of(const SpatialIndex<EmbeddingItem>& index) {
    ItemOrder order;
    const SpatialIndexCore& core = index.core();
    order.items.reserve(core.slot_count());
    // for_each_item and storage_order walk the same sequence (shells ascending, insertion order
    // within a shell), so item i and slots[i] are the same stored copy; that pairing is what fills
    // slot_item and slot_node below without a search.
    index.for_each_item([&](const EmbeddingItem& item) { order.items.push_back(&item); });
    // storage_order() lists the slots in the order for_each_item visits them.
    const std::vector<std::uint32_t> slots = core.storage_order();
    KORVALEN_ASSERT(slots.size() == order.items.size(), "item order and slot order differ in length");
    order.node_of.reserve(order.items.size());
    // Keys view the stored ids, so the map holds only while the index is unchanged. For a repeated
    // id the later assignment wins, so slot_node sends every copy of that id to its last item
    // index.
    for (std::size_t i = 0; i < order.items.size(); ++i) order.node_of[order.items[i]->id] = i;
    order.slot_node.assign(core.slot_count(), 0);
    order.slot_item.assign(core.slot_count(), nullptr);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        order.slot_item[slots[i]] = order.items[i];
        order.slot_node[slots[i]] = order.node_of.at(order.items[i]->id);
    }
    return order;
}

std::optional<std::size_t> ItemOrder::find(const std::string& id) const {
    const auto it = node_of.find(id);
    if (it == node_of.end()) return std::nullopt;
    return it->second;
}

KnnAdjacency build_knn_graph(const SpatialIndex<EmbeddingItem>& index, const ItemOrder& order,
                             std::size_t graph_k) {
    const std::size_t n = order.items.size();
    KnnAdjacency adjacency(n);
    // Unordered pairs (smaller << 32 | larger) already linked.
    std::unordered_set<std::uint64_t> linked;
    // One more than graph_k because the query's own entry normally comes back at distance 0 and is
    // skipped below; graph_k = 5 asks for 6. SIZE_MAX is kept as is, since adding 1 would wrap to
    // 0.
    const std::size_t want = graph_k == std::numeric_limits<std::size_t>::max() ? graph_k : graph_k + 1;
    // Capped at 64 per item so a huge graph_k does not reserve an enormous set up front.
    linked.reserve(n * std::min<std::size_t>(want, 64));
    std::vector<ProxyDistEntry> hits;
    for (std::size_t i = 0; i < n; ++i) {
        const SphericalPoint at = order.items[i]->position;
        index.core().nearest(at, want, hits);
        for (const ProxyDistEntry& hit : hits) {
            // A copy of a duplicate id maps to the same item index as i and is skipped like the
            // item itself.
            const std::size_t j = order.slot_node[hit.slot];
            if (j == i) continue;
            const std::uint64_t lo = std::min(i, j), hi = std::max(i, j);
            // The pair (3, 7) has key 3 << 32 | 7; when item 7's query later finds 3, the insert
            // fails and no second edge is added.
            if (!linked.insert(lo << 32 | hi).second) continue;
            // The distance the index reports for this hit.
            const double d = angular_distance(at, order.slot_item[hit.slot]->position);
            adjacency[i].push_back({j, d});
            adjacency[j].push_back({i, d});
        }
    }
    return adjacency;
}

KnnAdjacency adjacency_from_neighbours(const std::vector<std::vector<CosineHit>>& lists) {
    const std::size_t n = lists.size();
    KnnAdjacency adjacency(n);
    std::unordered_set<std::uint64_t> linked;
    for (std::size_t i = 0; i < n; ++i) {
        for (const CosineHit& hit : lists[i]) {
            const std::size_t j = hit.index;
            // Self-links and indices past the last list are dropped rather than indexing outside
            // adjacency.
            if (j == i || j >= n) continue;
            const std::uint64_t lo = std::min(i, j), hi = std::max(i, j);
            if (!linked.insert(lo << 32 | hi).second) continue;
            // Clamping keeps a cosine rounded just past 1 or -1 from making acos return NaN; it
            // gives 0 or π instead.
            const double d = std::acos(std::clamp(hit.cosine, -1.0, 1.0));
            adjacency[i].push_back({j, d});
            adjacency[j].push_back({i, d});
        }
    }
    return adjacency;
}

std::optional<std::vector<GraphPathNode>> shortest_graph_path(const KnnAdjacency& adjacency,
                                                              std::size_t source, std::size_t target) {
    const std::size_t n = adjacency.size();
    KORVALEN_ASSERT(source < n && target < n, "path endpoint outside the graph");
    constexpr double kInf = std::numeric_limits<double>::infinity();
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::vector<double> dist(n, kInf);
    std::vector<std::size_t> pred(n, kNone);

    struct Entry {
        double distance;
        std::size_t node;
    };
    // Min-heap ordered by distance alone.
    const auto later = [](const Entry& a, const Entry& b) { return a.distance > b.distance; };
    std::priority_queue<Entry, std::vector<Entry>, decltype(later)> heap(later);
    dist[source] = 0.0;
    heap.push({0.0, source});
    while (!heap.empty()) {
        const Entry top = heap.top();
        heap.pop();
        // A node can be in the heap several times; only the entry matching its current best
        // distance is expanded.
        if (top.distance > dist[top.node]) continue;  // stale entry
        // With non-negative edge lengths the target's distance is final once it is popped, so the
        // rest of the graph need not be settled.
        if (top.node == target) break;
        for (const KnnEdge& edge : adjacency[top.node]) {
            const double candidate = edge.distance + dist[top.node];
            if (candidate < dist[edge.neighbor]) {
                dist[edge.neighbor] = candidate;
                pred[edge.neighbor] = top.node;
                heap.push({candidate, edge.neighbor});
            }
        }
    }
    if (dist[target] == kInf) return std::nullopt;

    std::vector<GraphPathNode> path;
    for (std::size_t node = target;;) {
        const std::size_t before = pred[node];
        double hop = 0.0;
        if (before != kNone) {
            // Each pair has one edge, so the first edge from the predecessor to this node is the
            // one that was relaxed; the source has no predecessor and keeps hop 0.
            for (const KnnEdge& edge : adjacency[before]) {
                if (edge.neighbor == node) {
                    hop = edge.distance;
                    break;
                }
            }
        }
        path.push_back({node, dist[node], hop});
        if (before == kNone) break;
        // Predecessor chains end at the source; more steps than nodes would mean a cycle.
        KORVALEN_ASSERT(path.size() <= n, "shortest-path predecessor chain has a cycle");
        node = before;
    }
    // Predecessors are walked from the target, so the list is reversed to put the source first.
    std::reverse(path.begin(), path.end());
    return path;
}

std::optional<ConceptPath> concept_path(const SpatialIndex<EmbeddingItem>& index, KnnCacheSlot& cache,
                                        const std::string& source_id, const std::string& target_id,
                                        std::size_t graph_k) {
    const ItemOrder order = ItemOrder::of(index);
    const std::size_t n = order.items.size();
    // When source and target are the same id, the search stops at once and the path is a single
    // step of length 0.
    if (n < 2) return std::nullopt;
    const auto source = order.find(source_id);
    const auto target = order.find(target_id);
    if (!source || !target) return std::nullopt;

    std::shared_ptr<const KnnAdjacency> adjacency = cache.with_lock([&](std::optional<KnnCache>& c) {
        // The copied shared_ptr keeps the graph alive even if another thread replaces the cache
        // while this one searches it.
        if (c && c->graph_k == graph_k && c->adjacency && c->adjacency->size() == n) return c->adjacency;
        return std::shared_ptr<const KnnAdjacency>();
    });
    if (!adjacency) {
        // Built outside the lock: two threads that miss together both build, and
        // the later store wins.
        adjacency = std::make_shared<const KnnAdjacency>(build_knn_graph(index, order, graph_k));
        cache.with_lock([&](std::optional<KnnCache>& c) { c = KnnCache{graph_k, adjacency}; });
    }

    const auto nodes = shortest_graph_path(*adjacency, *source, *target);
    if (!nodes) return std::nullopt;
    ConceptPath path;
    path.steps.reserve(nodes->size());
    for (const GraphPathNode& node : *nodes) {
        path.steps.push_back({order.items[node.node]->id, node.cumulative_distance, node.hop_distance, std::nullopt});
    }
    // nodes always holds at least the target, so back() is its cumulative distance.
    path.total_distance = nodes->back().cumulative_distance;
    return path;
}

}  // namespace korvalen
