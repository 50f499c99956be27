#include "projection/ann.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <limits>
#include <numeric>
#include <string>

#include "geometry/constants.h"
#include "geometry/total_order.h"
#include "projection/rng.h"
#include "support/contract.h"
#include "support/parallel.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace korvalen {
namespace {

// Pivot redraws allowed when the second pivot equals the first.
constexpr int kPivotRedraws = 10;
// Nodes at least this large compute their projections on the worker pool (each
// projection is independent, so the result does not depend on the split).
constexpr std::size_t kParallelProjections = 16384;

// Rows of a node are scattered through the block (ascending, with gaps), which
// defeats the hardware prefetcher at every row boundary; the projection passes are
// memory-bound, so fetch a row a few iterations before it is used.
constexpr std::size_t kPrefetchAhead = 2;
inline void prefetch_row(const double* row, std::size_t dim) noexcept {
    for (std::size_t c = 0; c < dim; c += 8) __builtin_prefetch(row + c);
}

// Dot product with four interleaved partial sums, combined in a fixed order (the
// compiler can vectorise it without reassociating). Used for every projection and
// score so that a stored point descends exactly the way it was partitioned.
double dot(const double* a, const double* b, std::size_t n) noexcept {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < n; ++i) s0 += a[i] * b[i];
    return (s0 + s1) + (s2 + s3);
}

// Divides by the norm when it exceeds machine epsilon; a zero vector stays zero.
void normalize_in_place(double* v, std::size_t n) noexcept {
    const double norm = std::sqrt(dot(v, v, n));
    if (norm > kEpsilon)
        for (std::size_t i = 0; i < n; ++i) v[i] /= norm;
}

std::string dim_message(const char* fn, std::size_t i, std::size_t len, std::size_t dim) {
    return std::string("AnnIndex::") + fn + ": vector " + std::to_string(i) + " has dim " + std::to_string(len) +
           ", expected " + std::to_string(dim);
}

using Block = std::vector<double, LargePageAllocator<double>>;

template <typename Row, typename Values>
Block flatten(std::span<const Row> vectors, const char* fn, Values values) {
    KORVALEN_ASSERT(!vectors.empty(), std::string("AnnIndex::") + fn + " requires at least one vector");
    const std::size_t dim = values(vectors[0]).size();
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        const std::size_t len = values(vectors[i]).size();
        KORVALEN_ASSERT(len == dim, dim_message(fn, i, len, dim));
    }
    Block rows(vectors.size() * dim);
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        auto v = values(vectors[i]);
        std::copy(v.begin(), v.end(), rows.begin() + static_cast<std::ptrdiff_t>(i * dim));
    }
    return rows;
}

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kLargeBlock = std::size_t{4} << 20;

}  // namespace

void* large_page_allocate(std::size_t bytes) {
    if (bytes < kLargeBlock) return ::operator new(bytes);
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (p == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    (void)madvise(p, rounded, MADV_HUGEPAGE);  // advice only; failure changes nothing
#endif
    return p;
}

void large_page_deallocate(void* p, std::size_t bytes) noexcept {
    if (bytes < kLargeBlock) ::operator delete(p);
    else std::free(p);
}

// ---- building ---------------------------------------------------------------------------------

AnnIndex AnnIndex::build(std::span<const std::vector<double>> vectors, const AnnConfig& config) {
    Block rows =
        flatten(vectors, "build", [](const std::vector<double>& v) { return std::span<const double>(v); });
    const std::size_t n = vectors.size(), dim = vectors[0].size();
    for (std::size_t i = 0; i < n; ++i) normalize_in_place(rows.data() + i * dim, dim);
    return build_impl(std::move(rows), n, dim, config);
}

AnnIndex AnnIndex::build(std::span<const Embedding> vectors, const AnnConfig& config) {
    Block rows = flatten(vectors, "build", [](const Embedding& e) { return e.span(); });
    const std::size_t n = vectors.size(), dim = vectors[0].size();
    for (std::size_t i = 0; i < n; ++i) normalize_in_place(rows.data() + i * dim, dim);
    return build_impl(std::move(rows), n, dim, config);
}

AnnIndex AnnIndex::build(std::span<const double> rows, std::size_t dim, const AnnConfig& config) {
    KORVALEN_ASSERT(!rows.empty(), "AnnIndex::build requires at least one vector");
    KORVALEN_ASSERT(dim > 0 && rows.size() % dim == 0,
                    dim_message("build", dim == 0 ? 0 : rows.size() / dim, dim == 0 ? rows.size() : rows.size() % dim,
                                dim));
    Block copy(rows.begin(), rows.end());
    const std::size_t n = rows.size() / dim;
    for (std::size_t i = 0; i < n; ++i) normalize_in_place(copy.data() + i * dim, dim);
    return build_impl(std::move(copy), n, dim, config);
}

AnnIndex AnnIndex::build_normalized(std::vector<std::vector<double>> vectors, const AnnConfig& config) {
    KORVALEN_ASSERT(!vectors.empty(), "AnnIndex::build_normalized requires at least one vector");
    const std::size_t n = vectors.size(), dim = vectors[0].size();
    for (std::size_t i = 0; i < n; ++i)
        KORVALEN_ASSERT(vectors[i].size() == dim, dim_message("build_normalized", i, vectors[i].size(), dim));
    Block rows(n * dim);
    for (std::size_t i = 0; i < n; ++i) {
        std::copy(vectors[i].begin(), vectors[i].end(), rows.begin() + static_cast<std::ptrdiff_t>(i * dim));
        std::vector<double>().swap(vectors[i]);  // keep the peak near one copy
    }
    return build_impl(std::move(rows), n, dim, config);
}

AnnIndex AnnIndex::build_from_normalized(std::span<const double> rows, std::size_t dim, const AnnConfig& config) {
    KORVALEN_ASSERT(dim > 0 && rows.size() % dim == 0,
                    "AnnIndex::build_from_normalized: " + std::to_string(rows.size()) +
                        " values do not form rows of dim " + std::to_string(dim));
    const std::size_t n = rows.size() / dim;
    return build_impl(Block(rows.begin(), rows.end()), n, dim, config);
}

AnnIndex AnnIndex::build_impl(std::vector<double, LargePageAllocator<double>> rows, std::size_t n, std::size_t dim, const AnnConfig& config) {
    KORVALEN_ASSERT(config.n_trees > 0,
                    "AnnConfig.n_trees must be > 0 (zero trees yields an index that returns no neighbors)");
    KORVALEN_ASSERT(config.max_leaf_size > 0,
                    "AnnConfig.max_leaf_size must be > 0 (zero recurses forever on singleton partitions)");
    KORVALEN_ASSERT(n <= std::numeric_limits<std::uint32_t>::max(),
                    "AnnIndex holds at most 4294967295 vectors");
    AnnIndex index;
    index.n_ = n;
    index.dim_ = dim;
    index.vectors_ = std::move(rows);
    index.build_forest(config);
    return index;
}

void AnnIndex::build_forest(const AnnConfig& config) {
    const std::size_t n = n_, dim = dim_;
    const double* vec = vectors_.data();
    SplitMix64 rng(config.seed);

    // One pending node: the points work[begin, end) and where to link it.
    struct Task {
        std::size_t begin, end;
        std::size_t parent;  // node index, kLeaf for a root
        bool left;
    };
    std::vector<std::uint32_t> work(n), scratch(n);
    std::vector<double> proj(n);
    std::vector<std::int64_t> keys(n);
    std::vector<Task> stack;
    std::vector<double> normal(dim);
    leaf_items_.reserve(n * config.n_trees);

    for (std::size_t t = 0; t < config.n_trees; ++t) {
        std::iota(work.begin(), work.end(), std::uint32_t{0});
        roots_.push_back(nodes_.size());
        stack.push_back({0, n, kLeaf, false});
        // Depth first, left before right: the generator draws in the order of the
        // recursive definition (an explicit stack, since unbalanced splits of
        // nearly duplicated points can nest very deep).
        while (!stack.empty()) {
            const Task task = stack.back();
            stack.pop_back();
            const std::size_t id = nodes_.size();
            if (task.parent != kLeaf) (task.left ? nodes_[task.parent].first : nodes_[task.parent].second) = id;
            const std::size_t m = task.end - task.begin;
            std::uint32_t* pts = work.data() + task.begin;

            if (m <= config.max_leaf_size) {
                nodes_.push_back({0.0, leaf_items_.size(), m, kLeaf});
                leaf_items_.insert(leaf_items_.end(), pts, pts + m);
                continue;
            }

            // Pivots; the second is redrawn while equal to the first, at most 10 times.
            const std::uint32_t a = pts[rng.next_u64() % m];
            std::uint32_t b = pts[rng.next_u64() % m];
            for (int r = 0; r < kPivotRedraws && b == a; ++r) b = pts[rng.next_u64() % m];

            const double* va = vec + std::size_t{a} * dim;
            const double* vb = vec + std::size_t{b} * dim;
            for (std::size_t c = 0; c < dim; ++c) normal[c] = va[c] - vb[c];
            const double norm = std::sqrt(dot(normal.data(), normal.data(), dim));
            if (norm > kEpsilon) {
                for (double& x : normal) x /= norm;
            } else if (norm < kEpsilon) {
                gaussian_fill(normal, rng);
                normalize_in_place(normal.data(), dim);
            }

            // Projections, the median by total order, then a stable partition.
            const double* nrm = normal.data();
            double* p = proj.data() + task.begin;
            parallel::for_each_block(m, static_cast<std::size_t>(parallel::max_threads()), kParallelProjections,
                                     [&](std::size_t lo, std::size_t hi) {
                                         for (std::size_t j = lo; j < hi; ++j) {
                                             if (j + kPrefetchAhead < hi)
                                                 prefetch_row(vec + std::size_t{pts[j + kPrefetchAhead]} * dim, dim);
                                             p[j] = dot(nrm, vec + std::size_t{pts[j]} * dim, dim);
                                         }
                                     });
            std::int64_t* key = keys.data() + task.begin;
            for (std::size_t j = 0; j < m; ++j) key[j] = total_order_key(p[j]);
            std::nth_element(key, key + m / 2, key + m);
            const double threshold = from_total_order_key(key[m / 2]);

            std::size_t n_left = 0;
            for (std::size_t j = 0; j < m; ++j)
                if (p[j] < threshold) ++n_left;
            if (n_left == 0 || n_left == m) {
                n_left = m / 2;  // positional split: the list order stays
            } else {
                std::uint32_t* out = scratch.data();
                std::size_t l = 0, r = n_left;
                for (std::size_t j = 0; j < m; ++j) out[p[j] < threshold ? l++ : r++] = pts[j];
                std::copy(out, out + m, pts);
            }

            nodes_.push_back({threshold, 0, 0, normals_.size() / dim});
            normals_.insert(normals_.end(), normal.begin(), normal.end());
            stack.push_back({task.begin + n_left, task.end, id, false});
            stack.push_back({task.begin, task.begin + n_left, id, true});
        }
    }
}

// ---- querying ---------------------------------------------------------------------------------

std::vector<AnnNeighbor> AnnIndex::query(std::span<const double> vector, std::size_t k) const {
    KORVALEN_ASSERT(vector.size() == dim_, "AnnIndex::query: vector has dim " + std::to_string(vector.size()) +
                                               ", expected " + std::to_string(dim_));
    std::vector<double> unit(vector.begin(), vector.end());
    normalize_in_place(unit.data(), dim_);
    return search(unit.data(), k, kLeaf);
}

std::vector<AnnNeighbor> AnnIndex::query_by_index(std::size_t i, std::size_t k) const {
    KORVALEN_ASSERT(i < n_, "AnnIndex::query_by_index: index " + std::to_string(i) + " out of range for " +
                                std::to_string(n_) + " vectors");
    return search(vectors_.data() + i * dim_, k, i);
}

std::vector<AnnNeighbor> AnnIndex::search(const double* unit, std::size_t k, std::size_t exclude) const {
    std::vector<std::uint32_t> candidates;
    for (std::size_t root : roots_) {
        const Node* node = &nodes_[root];
        while (node->normal != kLeaf) {
            const double side = dot(normals_.data() + node->normal * dim_, unit, dim_);
            node = &nodes_[side < node->threshold ? node->first : node->second];
        }
        const std::uint32_t* items = leaf_items_.data() + node->first;
        candidates.insert(candidates.end(), items, items + node->second);
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

    struct Scored {
        std::int64_t key;  // total-order key of the similarity
        std::uint32_t index;
    };
    std::vector<Scored> scored;
    scored.reserve(candidates.size());
    for (std::uint32_t j : candidates) {
        if (j == exclude) continue;
        scored.push_back({total_order_key(dot(unit, vectors_.data() + std::size_t{j} * dim_, dim_)), j});
    }
    // Most similar first (IEEE total order); equal similarities by ascending index.
    const auto better = [](const Scored& x, const Scored& y) {
        return x.key != y.key ? x.key > y.key : x.index < y.index;
    };
    const std::size_t keep = std::min(k, scored.size());
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(), better);

    std::vector<AnnNeighbor> out;
    out.reserve(keep);
    for (std::size_t j = 0; j < keep; ++j) out.emplace_back(scored[j].index, from_total_order_key(scored[j].key));
    return out;
}

}  // namespace korvalen
