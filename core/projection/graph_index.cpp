/*
 * Builds a hierarchical navigable small-world graph directly on hnswlib's internal structures and
 * answers nearest-row queries from it. Impl owns a fixed-order distance space, the hnswlib graph
 * and the permutation between input rows and internal ids. insert_all grows the graph batch by
 * batch: it lays out each point, searches the pre-batch graph for its links in parallel, then
 * merges reverse links one target list at a time. nearest descends greedily from the entry point
 * and then searches level 0. search and knn_graph turn its distances back into similarities, so
 * building must have finished before either is called.
 */
#include "projection/graph_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <queue>
#include <string>

#include <hnswlib/hnswlib.h>

#include "projection/rng.h"
#include "support/contract.h"
#include "support/norm.h"
#include "support/parallel.h"
#include "support/target_clones.h"

namespace korvalen {
namespace {

using Hnsw = hnswlib::HierarchicalNSW<float>;
using Id = hnswlib::tableint;
using Candidates = std::priority_queue<std::pair<float, Id>, std::vector<std::pair<float, Id>>, Hnsw::CompareByFirst>;

// Compared with the graph's entry point to recognise the first batch, which has no graph to
// search; check_build keeps every internal id below it.
constexpr Id kNoPoint = static_cast<Id>(-1);
// A batch adds this fraction (1/kBatchDivisor) of the points already in the graph.
constexpr std::size_t kBatchDivisor = 32;
// Rows per block of knn_graph between two stop polls.
constexpr std::size_t kGraphBlock = 2048;

// 1 − a·b over `dim` floats: sixteen partial sums (lane l takes the terms
// l, l + 16, ...), the remainder into lane 0, the lanes added in a fixed tree. No
// fused multiply-add (ISO mode does not contract), so both clones give the same
// bits; the AVX2 clone runs the sixteen lanes as two registers.
KORVALEN_VECTOR_CLONES
float inner_product_distance(const void* a_ptr, const void* b_ptr, const void* dim_ptr) {
    const auto* a = static_cast<const float*>(a_ptr);
    const auto* b = static_cast<const float*>(b_ptr);
    const std::size_t dim = *static_cast<const std::size_t*>(dim_ptr);
    // Zero-initialised partial sums. With dim 20, lanes 0..15 take terms 0..15 and terms 16..19
    // all go into lane 0.
    float lane[16] = {};
    std::size_t i = 0;
    for (; i + 16 <= dim; i += 16)
        for (std::size_t l = 0; l < 16; ++l) lane[l] += a[i + l] * b[i + l];
    for (; i < dim; ++i) lane[0] += a[i] * b[i];
    // Adds lanes 8..15 into 0..7, then 4..7 into 0..3, then 2, then 1, leaving the total in lane 0
    // in an order that does not depend on vector width.
    for (std::size_t w = 8; w > 0; w /= 2)
        for (std::size_t l = 0; l < w; ++l) lane[l] += lane[l + w];
    return 1.0f - lane[0];
}

// hnswlib's inner-product space with our distance: the same value on every
// machine (hnswlib's own picks SSE or AVX by compile flags, summing differently).
class InnerProductFloatSpace final : public hnswlib::SpaceInterface<float> {
public:
    explicit InnerProductFloatSpace(std::size_t dim) : dim_(dim) {}
    std::size_t get_data_size() override { return dim_ * sizeof(float); }
    hnswlib::DISTFUNC<float> get_dist_func() override { return &inner_product_distance; }
    // The distance function reads this as the dimension, so the space must stay alive and in place
    // while hnsw uses it.
    void* get_dist_func_param() override { return &dim_; }

private:
    std::size_t dim_;
};

// Writes row `row` (length dim) as float into `out`, normalised for cosine; a norm
// at or below machine epsilon writes zeros.
template <typename T>
void write_row(const T* row, std::size_t dim, GraphMetric metric, float* out) {
    if (metric == GraphMetric::inner_product) {
        for (std::size_t j = 0; j < dim; ++j) out[j] = static_cast<float>(row[j]);
        return;
    }
    // Sums the squares in double before taking the norm.
    double plain = 0.0;
    for (std::size_t j = 0; j < dim; ++j) plain += static_cast<double>(row[j]) * static_cast<double>(row[j]);
    double norm;
    if constexpr (std::is_same_v<T, double>) {
        norm = norm_from_plain(plain, row, dim);
    } else {
        norm = std::sqrt(plain);  // float squares never overflow a double
    }
    // The negated test also sends a NaN norm down the zero-row path.
    if (!(norm > std::numeric_limits<double>::epsilon())) {
        std::fill(out, out + dim, 0.0f);
        return;
    }
    for (std::size_t j = 0; j < dim; ++j) out[j] = static_cast<float>(static_cast<double>(row[j]) / norm);
}

// The point reached from `entry` by hnswlib's greedy descent through the levels
// above `down_to` (exclusive).
Id greedy_descent(const Hnsw& g, const void* query, Id entry, int from_level, int down_to) {
    // At each level the walk moves to any neighbour closer than the current point and repeats
    // until a full scan of the list finds none.
    Id cur = entry;
    float cur_dist = g.fstdistfunc_(query, g.getDataByInternalId(cur), g.dist_func_param_);
    for (int level = from_level; level > down_to; --level) {
        bool changed = true;
        while (changed) {
            changed = false;
            unsigned* list = g.get_linklist(cur, level);
            const int size = g.getListCount(list);
            // A link list is one count word followed by the ids.
            const Id* ids = reinterpret_cast<const Id*>(list + 1);
            for (int i = 0; i < size; ++i) {
                const float d = g.fstdistfunc_(query, g.getDataByInternalId(ids[i]), g.dist_func_param_);
                if (d < cur_dist) {
                    cur_dist = d;
                    cur = ids[i];
                    changed = true;
                }
            }
        }
    }
    return cur;
}

// Sorting by (level, target, source) makes each target list's new sources one contiguous run in
// ascending internal id, so the merge does not depend on thread timing.
struct ReverseLink {
    int level;
    Id target, source;
    bool operator<(const ReverseLink& o) const noexcept {
        if (level != o.level) return level < o.level;
        if (target != o.target) return target < o.target;
        return source < o.source;
    }
};

}  // namespace

struct GraphIndex::Impl {
    Impl(std::size_t n_rows, std::size_t d, GraphMetric m, const GraphIndexConfig& c)
        : n(n_rows), dim(d), metric(m), config(c), space(d), hnsw(&space, n_rows, c.m, c.ef_construction, c.seed) {}

    std::size_t n, dim;
    GraphMetric metric;
    GraphIndexConfig config;
    InnerProductFloatSpace space;  // must outlive hnsw
    Hnsw hnsw;
    // Points go in in a seeded random order: internal id p holds row row_of[p] (its
    // hnswlib label), row r is internal id id_of[r].
    std::vector<Id> row_of, id_of;

    // Fills hnsw for all n rows; returns early, leaving a partial graph, when stop answers true.
    template <typename T>
    void insert_all(const T* rows, const StopCheck& stop);
    // Up to `keep` (distance, row) pairs nearest `query` (already prepared), nearest
    // first, ties by row.
    std::vector<std::pair<float, Id>> nearest(const float* query, std::size_t keep, std::size_t ef) const;
};

template <typename T>
void GraphIndex::Impl::insert_all(const T* rows, const StopCheck& stop) {
    Hnsw& g = hnsw;
    // A random insert order: rows often come sorted (by category, by source), and a
    // batch of neighbouring rows could not link to each other.
    row_of.resize(n);
    id_of.resize(n);
    for (std::size_t i = 0; i < n; ++i) row_of[i] = static_cast<Id>(i);
    SplitMix64 shuffle(config.seed ^ 0x5DEECE66DULL);
    // Fisher–Yates from the back: position i − 1 swaps with a draw j in [0, i).
    for (std::size_t i = n; i > 1; --i) {
        const std::size_t j = static_cast<std::size_t>(shuffle.next_u64() % i);
        std::swap(row_of[i - 1], row_of[j]);
    }
    // id_of is the inverse permutation of row_of.
    for (std::size_t p = 0; p < n; ++p) id_of[row_of[p]] = static_cast<Id>(p);

    std::vector<int> levels(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The top 53 bits scaled by 2^-53 give [0, 1), and one minus that gives (0, 1], so the log
        // is finite. With mult_ = 1/ln 16 ≈ 0.361, u = 0.01 gives 4.6 · 0.361 ≈ 1.66, which is
        // level 1. Draws are keyed by index, not taken from the shuffle stream.
        const double u = 1.0 - static_cast<double>(SplitMix64::draw_at(config.seed, i) >> 11) * 0x1.0p-53;
        levels[i] = static_cast<int>(-std::log(u) * g.mult_);
    }

    std::vector<std::vector<std::vector<Id>>> chosen;  // per batch point, per level
    std::vector<ReverseLink> reverse;
    std::size_t start = 0;
    while (start < n) {
        if (stop()) return;
        // Batch size is max(1, start/32), capped by what remains. Starts 0..31 give 1, start 64
        // gives 2 and start 3200 gives 100.
        const std::size_t count = std::min(n - start, std::max<std::size_t>(1, start / kBatchDivisor));
        // Snapshot of the entry point and top level before the batch. The batch searches only the
        // graph as it was, even after 267 raises them.
        const Id entry = g.enterpoint_node_;
        const int top_level = g.maxlevel_;

        // Lay the batch's points out (unreachable until the reverse links exist).
        for (std::size_t p = start; p < start + count; ++p) {
            const int level = levels[p];
            g.element_levels_[p] = level;
            // Zeroes the point's level-0 record, so its list count starts at 0.
            std::memset(g.data_level0_memory_ + p * g.size_data_per_element_ + g.offsetLevel0_, 0,
                        g.size_data_per_element_);
            const hnswlib::labeltype label = row_of[p];
            std::memcpy(g.getExternalLabeLp(static_cast<Id>(p)), &label, sizeof(label));
            write_row(rows + label * dim, dim, metric,
                      reinterpret_cast<float*>(g.getDataByInternalId(static_cast<Id>(p))));
            // Level-0 points own no upper lists.
            g.linkLists_[p] = nullptr;
            if (level > 0) {
                // One id of slack past the top list: hnswlib's search prefetches the id one
                // past the end of a full list (a read that only feeds a prefetch hint).
                const std::size_t bytes = g.size_links_per_element_ * static_cast<std::size_t>(level) + sizeof(Id);
                g.linkLists_[p] = static_cast<char*>(std::malloc(bytes));
                KORVALEN_ASSERT(g.linkLists_[p] != nullptr, "graph index: out of memory for link lists");
                std::memset(g.linkLists_[p], 0, bytes);
            }
            g.cur_element_count = p + 1;  // so that clear() frees what is laid out
            // Maps the row label to its internal id.
            g.label_lookup_[label] = static_cast<Id>(p);
        }

        // Each point searches the graph as it stood before the batch (read only).
        chosen.assign(count, {});
        // The first batch is a single point with nothing to link to. It keeps empty lists and
        // becomes the entry point at 267.
        if (entry != kNoPoint) {
            // Each worker writes only its own point's lists and chosen[b]. No existing list points
            // at a new point yet, so no other worker reads those lists while they are written.
            parallel::for_each_index_dynamic(count, 4, [&](std::size_t b) {
                const Id p = static_cast<Id>(start + b);
                const void* data = g.getDataByInternalId(p);
                const int level = levels[p];
                auto& mine = chosen[b];
                // Levels above the old top have no graph to search. Those lists stay empty, as
                // zeroed at 191.
                mine.resize(static_cast<std::size_t>(std::min(level, top_level)) + 1);
                Id cur = greedy_descent(g, data, entry, top_level, level);
                for (int l = std::min(level, top_level); l >= 0; --l) {
                    Candidates top = g.searchBaseLayer(cur, data, l);
                    // Prunes the candidates to at most M_ with hnswlib's diversity heuristic.
                    g.getNeighborsByHeuristic2(top, g.M_);
                    auto& links = mine[static_cast<std::size_t>(l)];
                    while (!top.empty()) {  // farthest first, as hnswlib lists them
                        links.push_back(top.top().second);
                        top.pop();
                    }
                    // Popping leaves the nearest candidate last, and it seeds the search one level
                    // down.
                    cur = links.back();
                }
                for (std::size_t l = 0; l < mine.size(); ++l) {
                    unsigned* list = g.get_linklist_at_level(p, static_cast<int>(l));
                    g.setListCount(list, static_cast<unsigned short>(mine[l].size()));
                    std::copy(mine[l].begin(), mine[l].end(), reinterpret_cast<Id*>(list + 1));
                }
            });
        }

        // Reverse links, grouped by target list; each group's new sources in index order.
        reverse.clear();
        // Every chosen link q ← p becomes a request to add p to q's list at that level.
        for (std::size_t b = 0; b < count; ++b)
            for (std::size_t l = 0; l < chosen[b].size(); ++l)
                for (Id q : chosen[b][l])
                    reverse.push_back({static_cast<int>(l), q, static_cast<Id>(start + b)});
        std::sort(reverse.begin(), reverse.end());
        std::vector<std::size_t> group_start;
        // For example, sorted entries (0,5,40), (0,5,41) and (0,7,40) give group starts {0, 2, 3}.
        for (std::size_t r = 0; r < reverse.size(); ++r)
            if (r == 0 || reverse[r].level != reverse[r - 1].level || reverse[r].target != reverse[r - 1].target)
                group_start.push_back(r);
        group_start.push_back(reverse.size());
        // One worker per group, so each target list has a single writer.
        parallel::for_each_index_dynamic(group_start.size() - 1, 32, [&](std::size_t grp) {
            const std::size_t first = group_start[grp], last = group_start[grp + 1];
            const int level = reverse[first].level;
            const Id q = reverse[first].target;
            // Level 0 lists hold up to maxM0_ ids, and higher levels up to maxM_.
            const std::size_t cap = level ? g.maxM_ : g.maxM0_;
            unsigned* list = g.get_linklist_at_level(q, level);
            Id* ids = reinterpret_cast<Id*>(list + 1);
            const std::size_t size = g.getListCount(list);
            // When everything fits, the new sources are appended in sorted order. For example, 10
            // existing links plus 3 sources against a cap of 32 gives a count of 13.
            if (size + (last - first) <= cap) {
                for (std::size_t r = first; r < last; ++r) ids[size + (r - first)] = reverse[r].source;
                g.setListCount(list, static_cast<unsigned short>(size + (last - first)));
                return;
            }
            // Otherwise the old and new neighbours are pooled by distance from q, pruned with the
            // heuristic to cap, and written back farthest first.
            const void* qd = g.getDataByInternalId(q);
            Candidates candidates;
            for (std::size_t j = 0; j < size; ++j)
                candidates.emplace(g.fstdistfunc_(qd, g.getDataByInternalId(ids[j]), g.dist_func_param_), ids[j]);
            for (std::size_t r = first; r < last; ++r) {
                const Id s = reverse[r].source;
                candidates.emplace(g.fstdistfunc_(qd, g.getDataByInternalId(s), g.dist_func_param_), s);
            }
            g.getNeighborsByHeuristic2(candidates, cap);
            std::size_t written = 0;
            while (!candidates.empty()) {
                ids[written++] = candidates.top().second;
                candidates.pop();
            }
            g.setListCount(list, static_cast<unsigned short>(written));
        });

        for (std::size_t p = start; p < start + count; ++p) {
            // Strictly greater, so among new points that share a new top level the lowest internal
            // id becomes the entry point.
            if (levels[p] > g.maxlevel_) {
                g.maxlevel_ = levels[p];
                g.enterpoint_node_ = static_cast<Id>(p);
            }
        }
        start += count;
    }
}

std::vector<std::pair<float, Id>> GraphIndex::Impl::nearest(const float* query, std::size_t keep,
                                                            std::size_t ef) const {
    std::vector<std::pair<float, Id>> out;
    // An empty request or an empty graph yields no results.
    if (keep == 0 || hnsw.cur_element_count == 0) return out;
    const Id cur = greedy_descent(hnsw, query, hnsw.enterpoint_node_, hnsw.maxlevel_, 0);
    // The candidate list is at least keep long, so up to keep results can come back.
    Candidates top = hnsw.searchBaseLayerST<true>(cur, query, std::max(ef, keep));
    out.reserve(top.size());
    while (!top.empty()) {
        out.emplace_back(top.top().first, row_of[top.top().second]);
        top.pop();
    }
    // Sorting after mapping to rows makes equal distances break ties by row index, not by internal
    // id.
    std::sort(out.begin(), out.end());  // by distance, then row
    if (out.size() > keep) out.resize(keep);
    return out;
}

// Defined here, where Impl is complete, as unique_ptr<Impl> requires.
GraphIndex::GraphIndex(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
GraphIndex::GraphIndex(GraphIndex&&) noexcept = default;
GraphIndex& GraphIndex::operator=(GraphIndex&&) noexcept = default;
GraphIndex::~GraphIndex() = default;

namespace {
template <typename T>
void check_build(std::span<const T> rows, std::size_t dim, const GraphIndexConfig& config) {
    KORVALEN_ASSERT(dim > 0 && !rows.empty() && rows.size() % dim == 0,
                    "graph index: rows must be a positive multiple of dim");
    // Keeps every internal id, and n itself, below kNoPoint.
    KORVALEN_ASSERT(rows.size() / dim < static_cast<std::size_t>(kNoPoint), "graph index: too many rows");
    KORVALEN_ASSERT(config.m >= 2 && config.m <= 10000, "graph index: m must be in [2, 10000]");
}
}  // namespace

template <typename T>
GraphIndex GraphIndex::build_from(std::span<const T> rows, std::size_t dim, GraphMetric metric,
                                  const GraphIndexConfig& config, const StopCheck& stop) {
    check_build(rows, dim, config);
    auto impl = std::make_unique<Impl>(rows.size() / dim, dim, metric, config);
    // A stopped build still returns an index, whose graph is incomplete.
    impl->insert_all(rows.data(), stop);
    return GraphIndex(std::move(impl));
}

GraphIndex GraphIndex::build(std::span<const float> rows, std::size_t dim, GraphMetric metric,
                             const GraphIndexConfig& config, const StopCheck& stop) {
    return build_from(rows, dim, metric, config, stop);
}

GraphIndex GraphIndex::build(std::span<const double> rows, std::size_t dim, GraphMetric metric,
                             const GraphIndexConfig& config, const StopCheck& stop) {
    return build_from(rows, dim, metric, config, stop);
}

template <typename T>
std::vector<GraphNeighbor> GraphIndex::search_for(std::span<const T> query, std::size_t k, std::size_t ef) const {
    KORVALEN_ASSERT(query.size() == impl_->dim, "graph index: query length must equal dim");
    std::vector<float> prepared(impl_->dim);
    // The query goes through the same preparation as the rows, so cosine queries are normalised
    // and a zero query stays zero.
    write_row(query.data(), impl_->dim, impl_->metric, prepared.data());
    const auto found = impl_->nearest(prepared.data(), k, ef == 0 ? impl_->config.ef_search : ef);
    std::vector<GraphNeighbor> out;
    out.reserve(found.size());
    // Similarity is 1 − distance, widened to double.
    for (const auto& [d, id] : found) out.emplace_back(id, 1.0 - static_cast<double>(d));
    return out;
}

std::vector<GraphNeighbor> GraphIndex::search(std::span<const float> query, std::size_t k, std::size_t ef) const {
    return search_for(query, k, ef);
}

std::vector<GraphNeighbor> GraphIndex::search(std::span<const double> query, std::size_t k, std::size_t ef) const {
    return search_for(query, k, ef);
}

KnnGraph GraphIndex::knn_graph(std::size_t k, std::size_t ef, const StopCheck& stop) const {
    const std::size_t n = impl_->n;
    KnnGraph graph;
    graph.n = n;
    graph.k = k;
    // Unfilled slots hold n, which is not a valid row index.
    graph.indices.assign(n * k, static_cast<std::uint32_t>(n));
    graph.similarities.assign(n * k, 0.0f);
    graph.counts.assign(n, 0);
    // One extra candidate, since the row itself is normally among its own results.
    const std::size_t search_ef = std::max(ef == 0 ? impl_->config.ef_search : ef, k + 1);
    // The stop check is polled once per block of 2048 rows. Rows finished before a stop keep their
    // neighbours.
    for (std::size_t begin = 0; begin < n; begin += kGraphBlock) {
        if (stop()) break;
        const std::size_t end = std::min(n, begin + kGraphBlock);
        parallel::for_each_index_dynamic(end - begin, 16, [&](std::size_t b) {
            const std::size_t i = begin + b;
            // Reuses row i's prepared float vector stored in the graph.
            const auto* row = reinterpret_cast<const float*>(impl_->hnsw.getDataByInternalId(impl_->id_of[i]));
            const auto found = impl_->nearest(row, k + 1, search_ef);
            std::uint32_t written = 0;
            for (const auto& [d, id] : found) {
                // Skips the row itself by index and keeps at most k. With k = 10 and 11 results
                // that include i, exactly 10 are written.
                if (id == i || written == k) continue;
                graph.indices[i * k + written] = id;
                // Stored as float, unlike search, which returns double.
                graph.similarities[i * k + written] = 1.0f - d;
                ++written;
            }
            graph.counts[i] = written;
        });
    }
    return graph;
}

std::size_t GraphIndex::size() const noexcept { return impl_->n; }
std::size_t GraphIndex::dim() const noexcept { return impl_->dim; }
GraphMetric GraphIndex::metric() const noexcept { return impl_->metric; }
const GraphIndexConfig& GraphIndex::config() const noexcept { return impl_->config; }

}  // namespace korvalen
