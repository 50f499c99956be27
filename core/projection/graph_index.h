// GraphIndex: approximate k-nearest-neighbour search by a hierarchical navigable
// small-world graph (hnswlib 0.8.0, vendored unchanged under third_party/hnswlib),
// over rows compared by cosine similarity or by inner product.
//
// Building is deterministic for a seed at any thread count. hnswlib's own parallel
// insert is not (which point links to which depends on the order threads reach the
// lists), so the graph is grown here in batches over hnswlib's data structures:
// every point of a batch searches the graph as it stood before the batch (read
// only, in parallel), chooses its links with hnswlib's neighbour heuristic, and the
// reverse links are then added per target point, the new points in index order
// (in parallel over targets, each list written by one worker). A batch is 1/32 of
// the points inserted so far (at least 1), so the first 32 points go in one at a
// time exactly as a sequential insert would place them. Points of one batch cannot
// link to each other, so rows go in in a seeded random order (rows often come
// sorted, and a batch of neighbouring rows would lose its links). The order and
// the levels come from our own SplitMix64 seeded with `seed`, not from the
// standard library's engine, so they are the same with every standard library.
//
// Distances are 1 − dot of float rows, summed in sixteen fixed lanes (vectorised,
// with an AVX2 clone picked at load time; no fused multiply-add), so the graph,
// the searches and the similarities are the same bits on every machine.
// Immutable after building; any number of threads may search at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "support/stop.h"

namespace korvalen {

enum class GraphMetric {
    cosine,         // rows and queries are normalised (a zero row stays zero)
    inner_product,  // rows and queries are used as given
};

struct GraphIndexConfig {
    std::size_t m = 16;                 // links per point and level (2·m at level 0); >= 2
    std::size_t ef_construction = 200;  // candidate list while building; raised to m
    std::size_t ef_search = 64;         // default candidate list of a search; raised to k
    std::uint64_t seed = 100;           // SplitMix64 state of the level draws
};

// (row index, similarity): the dot product of the (normalised, for cosine) float
// query and row, as 1 − hnswlib's distance.
using GraphNeighbor = std::pair<std::size_t, double>;

// k neighbours of each of n rows, flat: row i's neighbours are
// indices[i*k .. i*k + count(i)), most similar first (ties by ascending index).
struct KnnGraph {
    std::size_t n = 0, k = 0;
    std::vector<std::uint32_t> indices;  // n × k; unused slots hold n
    std::vector<float> similarities;     // n × k
    std::vector<std::uint32_t> counts;   // n: neighbours found for each row (<= k)
    std::span<const std::uint32_t> neighbors(std::size_t i) const noexcept {
        return {indices.data() + i * k, counts[i]};
    }
    std::span<const float> similarity(std::size_t i) const noexcept {
        return {similarities.data() + i * k, counts[i]};
    }
};

class GraphIndex {
public:
    GraphIndex(GraphIndex&&) noexcept;
    GraphIndex& operator=(GraphIndex&&) noexcept;
    ~GraphIndex();

    // Builds over `rows`, an n × dim row-major block (dim > 0, rows.size() a
    // positive multiple of dim, n < 2^32 − 1; contract violations otherwise).
    // `stop` is polled on the calling thread between insert batches; once it has
    // answered true the build returns at once with an incomplete index that the
    // caller must discard.
    static GraphIndex build(std::span<const float> rows, std::size_t dim, GraphMetric metric,
                            const GraphIndexConfig& config = {}, const StopCheck& stop = StopCheck());
    static GraphIndex build(std::span<const double> rows, std::size_t dim, GraphMetric metric,
                            const GraphIndexConfig& config = {}, const StopCheck& stop = StopCheck());

    // Up to k rows most similar to `query` (length dim), most similar first, ties by
    // ascending index; `ef` is the candidate list (0: config's ef_search), raised to k.
    std::vector<GraphNeighbor> search(std::span<const float> query, std::size_t k, std::size_t ef = 0) const;
    std::vector<GraphNeighbor> search(std::span<const double> query, std::size_t k, std::size_t ef = 0) const;

    // The k nearest other rows of every row (the row itself left out), searched
    // with candidate list max(ef, k + 1) in parallel over rows. `stop` is polled
    // between blocks of rows (an incomplete graph is to be discarded).
    KnnGraph knn_graph(std::size_t k, std::size_t ef = 0, const StopCheck& stop = StopCheck()) const;

    std::size_t size() const noexcept;
    std::size_t dim() const noexcept;
    GraphMetric metric() const noexcept;
    const GraphIndexConfig& config() const noexcept;

private:
    struct Impl;
    explicit GraphIndex(std::unique_ptr<Impl> impl) noexcept;
    // The bodies of build and search for either element type.
    template <typename T>
    static GraphIndex build_from(std::span<const T> rows, std::size_t dim, GraphMetric metric,
                                 const GraphIndexConfig& config, const StopCheck& stop);
    template <typename T>
    std::vector<GraphNeighbor> search_for(std::span<const T> query, std::size_t k, std::size_t ef) const;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvalen
