// AnnIndex: approximate cosine-similarity k-nearest-neighbour search with a forest
// of random-projection trees.
//
// Building: one SplitMix64 state, started at `seed`, serves the whole forest; trees
// are built one after another over all points, so tree t depends on the draws of
// the trees before it. A node with more than `max_leaf_size` points splits on the
// hyperplane through the median (IEEE total order) of the projections onto the
// difference of two random pivot points (a Gaussian direction when the pivots
// coincide); a split that would leave a side empty splits by position instead, so
// duplicated points always terminate.
//
// Querying: descend every tree to one leaf, take the union of the leaves, score
// each candidate by the dot product with the normalised query and keep the k best
// (ties by ascending index). An item's own entry is left out by query_by_index.
//
// Storage: the vectors are one contiguous row-major n × dim block; the forest is
// flat arrays (nodes, split normals, leaf items), no allocation per node. Immutable
// after building; any number of threads may query at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "projection/embedding.h"
#include "support/stop.h"

namespace korvalen {

// Allocator for the index's large arrays: blocks of 4 MiB and more are aligned to
// 2 MiB and offered transparent huge pages (Linux), because tree building and
// queries touch rows all over the block and would otherwise miss the TLB on
// nearly every row. Smaller blocks come from operator new.
void* large_page_allocate(std::size_t bytes);
void large_page_deallocate(void* p, std::size_t bytes) noexcept;

template <typename T>
struct LargePageAllocator {
    using value_type = T;
    LargePageAllocator() = default;
    template <typename U>
    LargePageAllocator(const LargePageAllocator<U>&) noexcept {}  // NOLINT: rebinding
    T* allocate(std::size_t n) { return static_cast<T*>(large_page_allocate(n * sizeof(T))); }
    // Elements made without a value are left uninitialised (default-initialised):
    // the blocks are written in full by parallel passes right after allocation, which
    // also spreads the first touch of their pages over the workers.
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    void deallocate(T* p, std::size_t n) noexcept { large_page_deallocate(p, n * sizeof(T)); }
    template <typename U>
    bool operator==(const LargePageAllocator<U>&) const noexcept { return true; }
};

struct AnnConfig {
    std::size_t n_trees = 8;         // > 0
    std::size_t max_leaf_size = 40;  // > 0; a node with at most this many points is a leaf
    std::uint64_t seed = 0xA00F0E57;  // initial SplitMix64 state of the whole forest
};

// (item index, cosine similarity) — the similarity is the dot product of the
// normalised query and the normalised stored vector.
using AnnNeighbor = std::pair<std::size_t, double>;

class AnnIndex {
public:
    // Copy and normalise the vectors (a norm at or below machine epsilon leaves a
    // zero vector). Every vector must have the first one's length and there must
    // be at least one (contract violations otherwise).
    static AnnIndex build(std::span<const std::vector<double>> vectors, const AnnConfig& config = {});
    static AnnIndex build(std::span<const Embedding> vectors, const AnnConfig& config = {});
    // The same over a row-major block of rows of length `dim` (rows.size() a
    // positive multiple of dim).
    static AnnIndex build(std::span<const double> rows, std::size_t dim, const AnnConfig& config = {});

    // Takes vectors the caller has already normalised (same checks as build).
    static AnnIndex build_normalized(std::vector<std::vector<double>> vectors, const AnnConfig& config = {});

    // The common builder: `rows` is an n × dim row-major block of normalised rows,
    // copied as they are (dim > 0, rows.size() a multiple of dim). `stop` is polled
    // between trees; once it has answered true the forest is incomplete and must be
    // discarded (not queried).
    static AnnIndex build_from_normalized(std::span<const double> rows, std::size_t dim,
                                          const AnnConfig& config = {}, const StopCheck& stop = StopCheck());

    // Up to k neighbours of `vector` (length dim, normalised here), most similar first.
    std::vector<AnnNeighbor> query(std::span<const double> vector, std::size_t k) const;
    // Up to k neighbours of stored item i (i < size()), never i itself.
    std::vector<AnnNeighbor> query_by_index(std::size_t i, std::size_t k) const;

    std::size_t size() const noexcept { return n_; }
    std::size_t dim() const noexcept { return dim_; }
    std::size_t n_trees() const noexcept { return roots_.size(); }
    // The normalised vectors: n × dim row-major; row i.
    std::span<const double> vectors() const noexcept { return vectors_; }
    std::span<const double> vector(std::size_t i) const noexcept { return {vectors_.data() + i * dim_, dim_}; }

    // Same vectors and the identical forest (node by node, bit for bit).
    bool operator==(const AnnIndex&) const = default;

private:
    struct Node {
        double threshold = 0.0;    // split: left when normal · v < threshold
        std::size_t first = 0;     // split: left child node; leaf: offset into leaf_items_
        std::size_t second = 0;    // split: right child node; leaf: item count
        std::size_t normal = kLeaf;  // split: row of normals_; kLeaf for a leaf
        bool operator==(const Node&) const = default;
    };
    static constexpr std::size_t kLeaf = static_cast<std::size_t>(-1);

    AnnIndex() = default;
    // Copies row(i) for every i < n into the block (normalising it when asked), in
    // one parallel pass that also makes the float copy building screens with, then
    // builds the forest. Both are defined in ann.cpp.
    template <typename RowSource>
    static AnnIndex build_rows(std::size_t n, std::size_t dim, bool normalize, const RowSource& row,
                               const AnnConfig& config, const StopCheck& stop = StopCheck());
    template <typename Screen>
    void build_forest(const AnnConfig& config, const Screen& screen, const StopCheck& stop);
    std::vector<AnnNeighbor> search(const double* unit, std::size_t k, std::size_t exclude) const;

    std::size_t n_ = 0;
    std::size_t dim_ = 0;
    std::vector<double, LargePageAllocator<double>> vectors_;  // n × dim
    std::vector<Node> nodes_;                 // all trees
    std::vector<std::size_t> roots_;          // root node of each tree
    std::vector<double> normals_;             // one row of dim per split node
    std::vector<std::uint32_t> leaf_items_;   // leaf contents, in the order they reached the leaf
};

}  // namespace korvalen
