// GraphIndex: an approximate cosine k-nearest-neighbour index over the rows of a
// CosineBlock, a hierarchical navigable small-world graph (hnswlib) on the rows'
// unit directions in single precision.
//
// Rows are inserted one by one in row order with a fixed level seed, so the same
// rows and parameters always give the same graph and the same answers. Searches
// only read the graph and may run on several threads at once. The candidates a
// search finds are scored again exactly (cosine in double precision) and returned
// in the exact search's order (higher cosine first, equal cosines by lower row).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "support/exact_knn.h"

namespace korvalen {

struct GraphIndexParams {
    std::size_t m = 16;                 // links per node (hnswlib's M)
    std::size_t ef_construction = 200;  // candidate list while inserting
    std::size_t ef_search = 128;        // candidate list while searching (at least k)
    std::uint64_t seed = 100;           // level generator seed
};

class GraphIndex {
public:
    // Indexes every row of `rows` (shared: the index keeps it alive).
    static GraphIndex build(std::shared_ptr<const CosineBlock> rows, const GraphIndexParams& params = {});

    GraphIndex(GraphIndex&&) noexcept;
    GraphIndex& operator=(GraphIndex&&) noexcept;
    ~GraphIndex();

    // Up to k rows most cosine-similar to `query` (query.size() == rows.dim()).
    std::vector<CosineHit> search(std::span<const double> query, std::size_t k) const;

    std::size_t size() const noexcept;

private:
    struct Impl;
    explicit GraphIndex(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvalen
