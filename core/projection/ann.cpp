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
#include "support/kernels.h"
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

// Every projection and score uses the four-lane dot4 of support/kernels.h, so that
// a stored point descends exactly the way it was partitioned.
// Divides by the norm when it exceeds machine epsilon; a zero vector stays zero.
void normalize_in_place(double* v, std::size_t n) noexcept {
    const double norm = std::sqrt(dot4(v, v, n));
    if (norm > kEpsilon)
        for (std::size_t i = 0; i < n; ++i) v[i] /= norm;
}

std::string dim_message(const char* fn, std::size_t i, std::size_t len, std::size_t dim) {
    return std::string("AnnIndex::") + fn + ": vector " + std::to_string(i) + " has dim " + std::to_string(len) +
           ", expected " + std::to_string(dim);
}

// ---- single-precision screening ------------------------------------------------------------
//
// Building is bound by reading rows from memory. Large nodes therefore first
// project a float copy of the rows (half the bytes) and compute the exact double
// projection only for the few points whose float estimate lies too close to the
// median to decide their side. The outcome is the exact rule's outcome:
//
// * every estimate e_j is within delta of the exact projection p_j (bound below);
// * order statistics move by at most delta under such perturbations, so the exact
//   median t lies within delta of the estimates' median e*;
// * a point with e_j < e* - 2 delta has p_j < t (left), one with e_j > e* + 2 delta
//   has p_j > t (right); only the band in between is computed exactly, and t is
//   the exact value of the right rank inside the band.
//
// delta bounds the float rounding of the inputs (2u relative each, u = 2^-24), of
// the products and of the float sum (gamma_dim = dim·u / (1 - dim·u)) relative to
// |normal|·|row| (Cauchy–Schwarz), plus the double dot's own rounding, doubled for
// margin, plus an absolute term for float underflow. Screening is used only when
// every row is finite with norm at most kScreenMaxNorm, so nothing overflows.

// Screening pays from this many points on. Once used, it serves every split of
// the forest: the float rows a node just read are still in cache for its children,
// while its double rows would have to come from memory again.
constexpr std::size_t kScreenMin = 512;
constexpr double kScreenMaxNorm = 1e6;

inline void prefetch_row_f32(const float* row, std::size_t dim) noexcept {
    for (std::size_t c = 0; c < dim; c += 16) __builtin_prefetch(row + c);
}

// The float copy of the rows and the error bound parameters; read-only while the
// trees are built. Made by prepare_rows in the same pass that copies the rows.
struct Shadow {
    bool enabled = false;
    std::vector<float, LargePageAllocator<float>> rows;
    double relative = 0.0;  // delta = relative · |normal| + absolute
    double absolute = 0.0;
};

// Whether rows of this size get a float copy at all.
bool screen_wanted(std::size_t n, std::size_t dim) noexcept {
    return n >= kScreenMin && dim > 0 && static_cast<double>(dim) * 0x1.0p-24 < 0.5;
}

// The bound parameters once every row is known to be finite with norm at most
// kScreenMaxNorm (the largest being max_norm).
void enable_screen(Shadow& shadow, std::size_t dim, double max_norm) noexcept {
    const double u = 0x1.0p-24;
    const double du = static_cast<double>(dim) * u;
    const double gamma = du / (1.0 - du);
    shadow.relative = 2.0 * (3.0 * u + gamma + static_cast<double>(dim) * 0x1.0p-52) * max_norm;
    shadow.absolute = static_cast<double>(dim) * 1e-36;
    shadow.enabled = true;
}

// ---- one tree -----------------------------------------------------------------------------------

struct BuiltNode {
    double threshold = 0.0;
    std::size_t first = 0, second = 0;  // split: children; leaf: item offset and count
    std::size_t normal = static_cast<std::size_t>(-1);  // split: normal row; leaf: none
};

struct BuiltTree {
    std::vector<BuiltNode> nodes;  // nodes[0] is the root; indices local to the tree
    std::vector<double> normals;
    std::vector<std::uint32_t> items;
    std::size_t splits = 0;       // split nodes (rows of normals)
    std::uint64_t end_state = 0;  // generator state after the tree
};

constexpr std::size_t kNoNormal = static_cast<std::size_t>(-1);

// Builds single trees; owns the scratch space of one thread.
class TreeBuilder {
public:
    TreeBuilder(const double* vec, std::size_t n, std::size_t dim, std::size_t leaf_size, const Shadow& shadow,
                bool parallel_nodes)
        : vec_(vec), n_(n), dim_(dim), leaf_size_(leaf_size), shadow_(shadow), parallel_nodes_(parallel_nodes),
          work_(n), scratch_(n), proj_(n), keys_(n), side_(n), normal_(dim) {
        if (shadow.enabled) {
            estimates_.resize(n);
            normal_f_.resize(dim);
        }
    }

    // The tree over points 0..n-1 with the generator starting at `state`.
    BuiltTree build(std::uint64_t state) {
        BuiltTree tree;
        SplitMix64 rng(state);
        std::iota(work_.begin(), work_.end(), std::uint32_t{0});
        struct Task {
            std::size_t begin, end;
            std::size_t parent;  // kNoNormal for the root
            bool left;
        };
        // Depth first, left before right: the generator draws in the order of the
        // recursive definition (an explicit stack, since unbalanced splits of
        // nearly duplicated points can nest very deep).
        std::vector<Task> stack{{0, n_, kNoNormal, false}};
        while (!stack.empty()) {
            const Task task = stack.back();
            stack.pop_back();
            const std::size_t id = tree.nodes.size();
            if (task.parent != kNoNormal)
                (task.left ? tree.nodes[task.parent].first : tree.nodes[task.parent].second) = id;
            const std::size_t m = task.end - task.begin;
            std::uint32_t* pts = work_.data() + task.begin;

            if (m <= leaf_size_) {
                tree.nodes.push_back({0.0, tree.items.size(), m, kNoNormal});
                tree.items.insert(tree.items.end(), pts, pts + m);
                continue;
            }

            // Pivots; the second is redrawn while equal to the first, at most 10 times.
            const std::uint32_t a = pts[rng.next_u64() % m];
            std::uint32_t b = pts[rng.next_u64() % m];
            for (int r = 0; r < kPivotRedraws && b == a; ++r) b = pts[rng.next_u64() % m];

            const double* va = vec_ + std::size_t{a} * dim_;
            const double* vb = vec_ + std::size_t{b} * dim_;
            for (std::size_t c = 0; c < dim_; ++c) normal_[c] = va[c] - vb[c];
            const double norm = std::sqrt(dot4(normal_.data(), normal_.data(), dim_));
            if (norm > kEpsilon) {
                for (double& x : normal_) x /= norm;
            } else if (norm < kEpsilon) {
                gaussian_fill(normal_, rng);
                normalize_in_place(normal_.data(), dim_);
            }

            // Which side each point goes to: p_j < threshold, the threshold being the
            // p at position floor(m/2) in total order.
            double threshold = 0.0;
            std::uint8_t* left = side_.data() + task.begin;
            if (!(shadow_.enabled && screened_split(pts, m, left, threshold)))
                threshold = exact_split(pts, m, left);

            std::size_t n_left = 0;
            for (std::size_t j = 0; j < m; ++j) n_left += left[j];
            if (n_left == 0 || n_left == m) {
                n_left = m / 2;  // positional split: the list order stays
            } else {
                std::uint32_t* out = scratch_.data();
                std::size_t l = 0, r = n_left;
                for (std::size_t j = 0; j < m; ++j) out[left[j] ? l++ : r++] = pts[j];
                std::copy(out, out + m, pts);
            }

            tree.nodes.push_back({threshold, 0, 0, tree.splits++});
            tree.normals.insert(tree.normals.end(), normal_.begin(), normal_.end());
            stack.push_back({task.begin + n_left, task.end, id, false});
            stack.push_back({task.begin, task.begin + n_left, id, true});
        }
        tree.end_state = rng.state();
        return tree;
    }

private:
    template <typename Body>
    void over_points(std::size_t m, Body&& body) {
        if (parallel_nodes_)
            parallel::for_each_block(m, static_cast<std::size_t>(parallel::max_threads()), kParallelProjections,
                                     body);
        else
            body(std::size_t{0}, m);
    }

    // The rule itself: every projection in double precision, the median by total order.
    double exact_split(const std::uint32_t* pts, std::size_t m, std::uint8_t* left) {
        double* p = proj_.data();
        const double* nrm = normal_.data();
        const double* vec = vec_;
        const std::size_t dim = dim_;
        over_points(m, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t j = lo; j < hi; ++j) {
                if (j + kPrefetchAhead < hi) prefetch_row(vec + std::size_t{pts[j + kPrefetchAhead]} * dim, dim);
                p[j] = dot4(nrm, vec + std::size_t{pts[j]} * dim, dim);
            }
        });
        std::int64_t* key = keys_.data();
        for (std::size_t j = 0; j < m; ++j) key[j] = total_order_key(p[j]);
        std::nth_element(key, key + m / 2, key + m);
        const double threshold = from_total_order_key(key[m / 2]);
        for (std::size_t j = 0; j < m; ++j) left[j] = p[j] < threshold;
        return threshold;
    }

    // The same outcome through the float screen; false when it cannot decide (the
    // caller then runs exact_split).
    bool screened_split(const std::uint32_t* pts, std::size_t m, std::uint8_t* left, double& threshold) {
        for (std::size_t c = 0; c < dim_; ++c) normal_f_[c] = static_cast<float>(normal_[c]);
        const double normal_norm = std::sqrt(dot4(normal_.data(), normal_.data(), dim_)) * (1.0 + 1e-12);
        if (!(normal_norm <= 2.0)) return false;
        const double delta = shadow_.relative * normal_norm + shadow_.absolute;

        float* e = estimates_.data();
        const float* nf = normal_f_.data();
        const float* sh = shadow_.rows.data();
        const std::size_t dim = dim_;
        over_points(m, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t j = lo; j < hi; ++j) {
                if (j + kPrefetchAhead < hi) prefetch_row_f32(sh + std::size_t{pts[j + kPrefetchAhead]} * dim, dim);
                e[j] = dot_f32(nf, sh + std::size_t{pts[j]} * dim, dim);
            }
        });
        sorted_.assign(e, e + m);
        std::nth_element(sorted_.begin(), sorted_.begin() + static_cast<std::ptrdiff_t>(m / 2), sorted_.end());
        const double median = sorted_[m / 2];
        const double lo = median - 2.0 * delta, hi = median + 2.0 * delta;

        std::size_t certain_left = 0;
        band_.clear();
        for (std::size_t j = 0; j < m; ++j) {
            const double ej = e[j];
            if (ej < lo) {
                left[j] = 1;
                ++certain_left;
            } else if (ej > hi) {
                left[j] = 0;
            } else {
                band_.push_back({total_order_key(dot4(normal_.data(), vec_ + std::size_t{pts[j]} * dim, dim)), j});
            }
        }
        const std::size_t rank = m / 2;
        if (rank < certain_left || rank - certain_left >= band_.size()) return false;  // outside the bound
        band_keys_.resize(band_.size());
        for (std::size_t k = 0; k < band_.size(); ++k) band_keys_[k] = band_[k].key;
        const auto nth = band_keys_.begin() + static_cast<std::ptrdiff_t>(rank - certain_left);
        std::nth_element(band_keys_.begin(), nth, band_keys_.end());
        threshold = from_total_order_key(*nth);
        for (const Banded& x : band_) left[x.j] = from_total_order_key(x.key) < threshold;
        return true;
    }

    struct Banded {
        std::int64_t key;
        std::size_t j;
    };

    const double* vec_;
    std::size_t n_, dim_, leaf_size_;
    const Shadow& shadow_;
    bool parallel_nodes_;
    std::vector<std::uint32_t> work_, scratch_;
    std::vector<double> proj_;
    std::vector<std::int64_t> keys_;
    std::vector<std::uint8_t> side_;
    std::vector<double> normal_;
    std::vector<float> estimates_, sorted_, normal_f_;
    std::vector<Banded> band_;
    std::vector<std::int64_t> band_keys_;
};

// Draws a tree over n points consumes when every split puts exactly floor(m/2)
// points left and no two distinct pivots share a vector: the shape then follows
// from the sizes, and the redraws and the Gaussian fallback for equal pivot
// positions follow from the generator alone. Used to start trees in parallel;
// every guess is checked against the state the previous tree really ended with.
std::uint64_t predicted_draws(std::size_t n, std::size_t leaf_size, std::size_t dim, std::uint64_t state) {
    SplitMix64 rng(state);
    std::uint64_t draws = 0;
    std::vector<std::size_t> stack{n};
    while (!stack.empty()) {
        const std::size_t m = stack.back();
        stack.pop_back();
        if (m <= leaf_size) continue;
        const std::uint64_t a = rng.next_u64() % m;
        std::uint64_t b = rng.next_u64() % m;
        draws += 2;
        for (int r = 0; r < kPivotRedraws && b == a; ++r, ++draws) b = rng.next_u64() % m;
        if (b == a) {
            for (std::size_t k = 0; k < 2 * dim; ++k) rng.next_u64();
            draws += 2 * dim;
        }
        stack.push_back(m - m / 2);
        stack.push_back(m / 2);
    }
    return draws;
}

constexpr std::uint64_t kSplitMixGamma = 0x9E3779B97F4A7C15ULL;
// Trees are built in parallel only over this many points (below, one thread is faster).
constexpr std::size_t kParallelTrees = 4096;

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

// Rows are copied in blocks of this many on the worker pool.
constexpr std::size_t kRowsPerTask = 256;

template <typename RowSource>
AnnIndex AnnIndex::build_rows(std::size_t n, std::size_t dim, bool normalize, const RowSource& row,
                              const AnnConfig& config, const StopCheck& stop) {
    KORVALEN_ASSERT(config.n_trees > 0,
                    "AnnConfig.n_trees must be > 0 (zero trees yields an index that returns no neighbors)");
    KORVALEN_ASSERT(config.max_leaf_size > 0,
                    "AnnConfig.max_leaf_size must be > 0 (zero recurses forever on singleton partitions)");
    KORVALEN_ASSERT(n <= std::numeric_limits<std::uint32_t>::max(),
                    "AnnIndex holds at most 4294967295 vectors");
    AnnIndex index;
    index.n_ = n;
    index.dim_ = dim;
    index.vectors_.resize(n * dim);  // uninitialised: every row is written below
    Shadow shadow;
    const bool screen = screen_wanted(n, dim);
    if (screen) shadow.rows.resize(n * dim);

    // One pass per row: copy, normalise, check the norm the screen bound relies on
    // and convert to float. Rows are independent; the largest norm and the veto are
    // combined per block (a maximum and a flag, so the block split cannot matter).
    const std::size_t tasks = (n + kRowsPerTask - 1) / kRowsPerTask;
    std::vector<double> block_max(tasks, 0.0);
    std::vector<std::uint8_t> block_veto(tasks, 0);
    double* out = index.vectors_.data();
    parallel::for_each_index(tasks, 2, [&](std::size_t t) {
        const std::size_t lo = t * kRowsPerTask, hi = std::min(n, lo + kRowsPerTask);
        double max_norm = 0.0;
        bool veto = false;
        for (std::size_t i = lo; i < hi; ++i) {
            double* dst = out + i * dim;
            const double* src = row.values(i);
            std::copy(src, src + dim, dst);
            row.release(i);
            if (normalize) normalize_in_place(dst, dim);
            if (!screen) continue;
            const double norm = std::sqrt(dot4(dst, dst, dim));
            if (!(norm <= kScreenMaxNorm)) veto = true;  // also NaN
            max_norm = std::max(max_norm, norm);
            float* f = shadow.rows.data() + i * dim;
            for (std::size_t c = 0; c < dim; ++c) f[c] = static_cast<float>(dst[c]);
        }
        block_max[t] = max_norm;
        block_veto[t] = veto;
    });
    if (screen) {
        const bool vetoed = std::any_of(block_veto.begin(), block_veto.end(), [](std::uint8_t v) { return v != 0; });
        if (vetoed) decltype(shadow.rows)().swap(shadow.rows);
        else enable_screen(shadow, dim, *std::max_element(block_max.begin(), block_max.end()));
    }
    index.build_forest(config, shadow, stop);
    return index;
}

namespace {

// Rows of a list of vectors (or embeddings), after the same-length check.
template <typename Row, typename Values>
struct ListRows {
    std::span<const Row> vectors;
    Values get;
    const double* values(std::size_t i) const { return get(vectors[i]).data(); }
    void release(std::size_t) const noexcept {}
};

template <typename Row, typename Values>
std::size_t check_rows(std::span<const Row> vectors, const char* fn, Values values) {
    KORVALEN_ASSERT(!vectors.empty(), std::string("AnnIndex::") + fn + " requires at least one vector");
    const std::size_t dim = values(vectors[0]).size();
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        const std::size_t len = values(vectors[i]).size();
        KORVALEN_ASSERT(len == dim, dim_message(fn, i, len, dim));
    }
    return dim;
}

// Rows of a row-major block.
struct BlockRows {
    const double* data;
    std::size_t dim;
    const double* values(std::size_t i) const noexcept { return data + i * dim; }
    void release(std::size_t) const noexcept {}
};

// Rows handed over by the caller: each is freed once copied, to keep the peak near one copy.
struct OwnedRows {
    std::vector<std::vector<double>>& vectors;
    const double* values(std::size_t i) const noexcept { return vectors[i].data(); }
    void release(std::size_t i) const noexcept { std::vector<double>().swap(vectors[i]); }
};

}  // namespace

AnnIndex AnnIndex::build(std::span<const std::vector<double>> vectors, const AnnConfig& config) {
    const auto get = [](const std::vector<double>& v) { return std::span<const double>(v); };
    const std::size_t dim = check_rows(vectors, "build", get);
    return build_rows(vectors.size(), dim, true, ListRows<std::vector<double>, decltype(get)>{vectors, get}, config);
}

AnnIndex AnnIndex::build(std::span<const Embedding> vectors, const AnnConfig& config) {
    const auto get = [](const Embedding& e) { return e.span(); };
    const std::size_t dim = check_rows(vectors, "build", get);
    return build_rows(vectors.size(), dim, true, ListRows<Embedding, decltype(get)>{vectors, get}, config);
}

AnnIndex AnnIndex::build(std::span<const double> rows, std::size_t dim, const AnnConfig& config) {
    KORVALEN_ASSERT(!rows.empty(), "AnnIndex::build requires at least one vector");
    KORVALEN_ASSERT(dim > 0 && rows.size() % dim == 0,
                    dim_message("build", dim == 0 ? 0 : rows.size() / dim, dim == 0 ? rows.size() : rows.size() % dim,
                                dim));
    return build_rows(rows.size() / dim, dim, true, BlockRows{rows.data(), dim}, config);
}

AnnIndex AnnIndex::build_normalized(std::vector<std::vector<double>> vectors, const AnnConfig& config) {
    const std::size_t dim = check_rows(std::span<const std::vector<double>>(vectors), "build_normalized",
                                       [](const std::vector<double>& v) { return std::span<const double>(v); });
    return build_rows(vectors.size(), dim, false, OwnedRows{vectors}, config);
}

AnnIndex AnnIndex::build_from_normalized(std::span<const double> rows, std::size_t dim, const AnnConfig& config,
                                         const StopCheck& stop) {
    KORVALEN_ASSERT(dim > 0 && rows.size() % dim == 0,
                    "AnnIndex::build_from_normalized: " + std::to_string(rows.size()) +
                        " values do not form rows of dim " + std::to_string(dim));
    return build_rows(rows.size() / dim, dim, false, BlockRows{rows.data(), dim}, config, stop);
}

template <typename Screen>
void AnnIndex::build_forest(const AnnConfig& config, const Screen& shadow, const StopCheck& stop) {
    const std::size_t n = n_, dim = dim_, count = config.n_trees;
    std::vector<BuiltTree> trees(count);

    // Trees on separate threads need each tree's starting generator state, which
    // depends on how many draws the trees before it made. Guess the counts from
    // the sizes (exact for data without ties or duplicated pivots), build, then
    // check each guess against the state the previous tree really ended with and
    // rebuild from the first wrong guess on, one after another. Either way every
    // tree is built from its true starting state.
    const int threads = parallel::max_threads();
    std::size_t done = 0;
    if (threads > 1 && count > 1 && n >= kParallelTrees) {
        std::vector<std::uint64_t> start(count);
        start[0] = config.seed;
        for (std::size_t t = 1; t < count; ++t)
            start[t] = start[t - 1] + predicted_draws(n, config.max_leaf_size, dim, start[t - 1]) * kSplitMixGamma;
        parallel::for_each_block(count, std::min<std::size_t>(count, static_cast<std::size_t>(threads)), 0,
                                 [&](std::size_t lo, std::size_t hi) {
                                     TreeBuilder builder(vectors_.data(), n, dim, config.max_leaf_size, shadow, false);
                                     for (std::size_t t = lo; t < hi; ++t) trees[t] = builder.build(start[t]);
                                 });
        done = 1;
        while (done < count && trees[done - 1].end_state == start[done]) ++done;
    }
    if (done < count) {
        TreeBuilder builder(vectors_.data(), n, dim, config.max_leaf_size, shadow, true);
        std::uint64_t state = done == 0 ? config.seed : trees[done - 1].end_state;
        for (std::size_t t = done; t < count; ++t) {
            if (stop()) break;  // the caller discards the forest
            trees[t] = builder.build(state);
            state = trees[t].end_state;
        }
    }

    // One flat forest: renumber each tree's nodes, normals and leaf items.
    std::size_t total_nodes = 0, total_items = 0, total_normals = 0;
    for (const BuiltTree& tree : trees) {
        total_nodes += tree.nodes.size();
        total_items += tree.items.size();
        total_normals += tree.normals.size();
    }
    nodes_.reserve(total_nodes);
    leaf_items_.reserve(total_items);
    normals_.reserve(total_normals);
    std::size_t normal_base = 0;
    for (BuiltTree& tree : trees) {
        const std::size_t node_base = nodes_.size(), item_base = leaf_items_.size();
        roots_.push_back(node_base);
        for (const BuiltNode& b : tree.nodes) {
            if (b.normal == kNoNormal) nodes_.push_back({0.0, item_base + b.first, b.second, kLeaf});
            else nodes_.push_back({b.threshold, node_base + b.first, node_base + b.second, normal_base + b.normal});
        }
        leaf_items_.insert(leaf_items_.end(), tree.items.begin(), tree.items.end());
        normals_.insert(normals_.end(), tree.normals.begin(), tree.normals.end());
        normal_base += tree.splits;
        tree = BuiltTree{};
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
            const double side = dot4(normals_.data() + node->normal * dim_, unit, dim_);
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
        scored.push_back({total_order_key(dot4(unit, vectors_.data() + std::size_t{j} * dim_, dim_)), j});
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
