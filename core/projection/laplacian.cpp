#include "projection/laplacian.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <utility>

#include "geometry/constants.h"
#include "geometry/total_order.h"
#include "projection/eigen.h"
#include "projection/rng.h"
#include "support/log.h"
#include "support/target_clones.h"
#include "support/top_k.h"

// The popcount kernel is compiled for the x86-64 baseline and for x86-64-v3 (which
// has POPCNT) and picked at load time; both count exactly.

namespace korvalen {
namespace {

constexpr const char* kLogTarget = "korvalen_embed::laplacian";
// From this many rows the fit logs its start and end at info level (below it, at
// debug level), as kernel PCA does.
constexpr std::size_t kProgressRows = 2000;


constexpr std::uint64_t kEigenSeed = 0xC0FFEECAFE00;
constexpr int kMaxPasses = 400;
constexpr double kConvergence = 1e-10;
constexpr double kMinEigenvalue = 1e-10;
constexpr double kMinSimilaritySum = 1e-6;


// |A ∩ B| for two ascending lists (merge).
std::size_t intersection_size(std::span<const std::size_t> a, std::span<const std::size_t> b) noexcept {
    std::size_t i = 0, j = 0, common = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] < b[j]) ++i;
        else if (b[j] < a[i]) ++j;
        else {
            ++common;
            ++i;
            ++j;
        }
    }
    return common;
}

double jaccard_from_counts(std::size_t common, std::size_t size_a, std::size_t size_b) noexcept {
    if (size_a == 0 && size_b == 0) return 0.0;
    return static_cast<double>(common) / static_cast<double>(size_a + size_b - common);
}

// The active sets of n items, concatenated: item j owns axes[offsets[j] .. offsets[j + 1]).
struct ActiveSets {
    const std::vector<std::size_t>& axes;
    const std::vector<std::size_t>& offsets;

    std::size_t count() const noexcept { return offsets.size() - 1; }
    std::size_t size(std::size_t j) const noexcept { return offsets[j + 1] - offsets[j]; }
    std::span<const std::size_t> set(std::size_t j) const noexcept {
        return {axes.data() + offsets[j], size(j)};
    }
};

void offer_pair(std::vector<BoundedTopK>& queues, std::size_t i, std::size_t j, std::size_t common,
                const ActiveSets& sets) {
    const double s = jaccard_from_counts(common, sets.size(i), sets.size(j));
    if (s > 0.0) {
        queues[i].push({s, j});
        queues[j].push({s, i});
    }
}

// |A_i ∩ A_j| for j = i+1 .. n−1 as popcounts over bit rows of `words` words each.
KORVALEN_VECTOR_CLONES
void and_counts(const std::uint64_t* a, const std::uint64_t* rows, std::size_t count, std::size_t words,
                std::size_t* out) noexcept {
    for (std::size_t j = 0; j < count; ++j) {
        const std::uint64_t* b = rows + j * words;
        std::size_t c = 0;
        for (std::size_t w = 0; w < words; ++w) c += static_cast<std::size_t>(std::popcount(a[w] & b[w]));
        out[j] = c;
    }
}

// Offers every pair i < j with a positive similarity to both items' queues. The
// kept set of a bounded queue does not depend on the push order, and both ways of
// counting below give exactly the merge's |A ∩ B|, so the choice between them (by
// estimated work) never changes the result:
// * inverted index (axis → the ascending items where it is active): only pairs that
//   share an axis are visited; cheap for sparse sets;
// * bit rows: one AND + popcount per 64 axes per pair; cheap for dense sets.
// Rows of the neighbour search between two stop polls.
constexpr std::size_t kRowsPerPoll = 256;

void fill_neighbour_queues(const std::vector<std::size_t>& axes, const std::vector<std::size_t>& offsets,
                           std::vector<BoundedTopK>& queues, const StopCheck& stop) {
    const ActiveSets sets{axes, offsets};
    const std::size_t n = sets.count();
    std::size_t num_axes = 0;
    for (std::size_t a : axes) num_axes = std::max(num_axes, a + 1);
    std::vector<std::size_t> posting_offsets(num_axes + 1, 0);
    for (std::size_t a : axes) ++posting_offsets[a + 1];

    double inverted_work = 0.0;
    for (std::size_t a = 0; a < num_axes; ++a) {
        const auto m = static_cast<double>(posting_offsets[a + 1]);
        inverted_work += m * (m - 1.0) / 2.0;
    }
    const std::size_t words = (num_axes + 63) / 64;
    const double bitset_work = static_cast<double>(n) * static_cast<double>(n - 1) / 2.0 * static_cast<double>(words);

    if (bitset_work < 4.0 * inverted_work) {
        std::vector<std::uint64_t> bits(n * words, 0);
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t a : sets.set(j)) bits[j * words + a / 64] |= std::uint64_t{1} << (a % 64);
        std::vector<std::size_t> common(n);
        for (std::size_t i = 0; i + 1 < n; ++i) {
            if (i % kRowsPerPoll == 0 && stop()) return;  // the caller discards the queues
            and_counts(bits.data() + i * words, bits.data() + (i + 1) * words, n - i - 1, words, common.data());
            for (std::size_t j = i + 1; j < n; ++j)
                if (common[j - i - 1] != 0) offer_pair(queues, i, j, common[j - i - 1], sets);
        }
        return;
    }

    std::partial_sum(posting_offsets.begin(), posting_offsets.end(), posting_offsets.begin());
    std::vector<std::size_t> postings(axes.size());
    {
        std::vector<std::size_t> fill(posting_offsets.begin(), posting_offsets.end() - 1);
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t a : sets.set(j)) postings[fill[a]++] = j;
    }
    std::vector<std::size_t> common(n, 0);
    std::vector<std::size_t> touched;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % kRowsPerPoll == 0 && stop()) return;
        touched.clear();
        for (std::size_t a : sets.set(i)) {
            const std::size_t* first = postings.data() + posting_offsets[a];
            const std::size_t* last = postings.data() + posting_offsets[a + 1];
            for (const std::size_t* p = std::upper_bound(first, last, i); p != last; ++p)
                if (common[*p]++ == 0) touched.push_back(*p);
        }
        for (std::size_t j : touched) {
            offer_pair(queues, i, j, common[j], sets);
            common[j] = 0;
        }
    }
}

// The symmetric neighbour graph in compressed rows: row i lists its neighbours in
// ascending order with the normalised weights w_ij / (√d'_i · √d'_j). Only the
// non-zero entries of the dense normalised adjacency are stored; summing a row in
// ascending column order skips exactly the zero terms of the dense product.
struct SparseRows {
    std::vector<std::size_t> offsets;
    std::vector<std::size_t> columns;
    std::vector<double> values;

    void multiply(const std::vector<double>& x, std::vector<double>& y) const noexcept {
        const std::size_t n = offsets.size() - 1;
        for (std::size_t i = 0; i < n; ++i) {
            double s = 0.0;
            for (std::size_t e = offsets[i]; e < offsets[i + 1]; ++e) s += values[e] * x[columns[e]];
            y[i] = s;
        }
    }
};

// Three leading eigenvectors of M orthogonal to the trivial vector t, by power
// iteration with deflation (λ the Rayleigh quotient; the start vectors deflated too);
// one generator state for all three start vectors. Incomplete (and to be discarded)
// when `stop` ended it.
std::array<EigenPair, 3> leading_components(const SparseRows& m, const std::vector<double>& trivial,
                                            const StopCheck& stop) {
    std::array<EigenPair, 3> found;
    SplitMix64 rng(kEigenSeed);
    const PowerRule rule{kMaxPasses, kConvergence, true};
    const auto product = [&](const std::vector<double>& x, std::vector<double>& y) { m.multiply(x, y); };
    power_eigenpairs(trivial.size(), product, rng, rule, found, {{&trivial, 1}, true}, stop);
    return found;
}

}  // namespace

std::vector<std::size_t> active_axes(std::span<const double> v, double threshold) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < v.size(); ++i)
        if (std::abs(v[i]) > threshold) out.push_back(i);
    return out;
}

double jaccard_similarity(std::span<const std::size_t> a, std::span<const std::size_t> b) noexcept {
    return jaccard_from_counts(intersection_size(a, b), a.size(), b.size());
}

bool operator<(const TopKEntry& a, const TopKEntry& b) noexcept {
    const auto ka = total_order_key(a.similarity), kb = total_order_key(b.similarity);
    if (ka != kb) return ka < kb;
    return a.index < b.index;
}

void BoundedTopK::push(TopKEntry e) {
    // Pushing e and dropping the smallest of the k + 1 keeps e only when it beats the
    // current smallest.
    offer_top_k(heap_, k_, e, [](const TopKEntry& a, const TopKEntry& b) { return b < a; });
}

Result<LaplacianEigenmapProjection, ProjectionError> LaplacianEigenmapProjection::fit_with_params(
    const std::vector<Embedding>& embeddings, std::size_t k_neighbors, RadialStrategy radial,
    double active_threshold, const StopCheck& stop) {
    const std::size_t n = embeddings.size();
    if (n < kMinEmbeddings) return unexpected(ProjectionError::too_few_embeddings(kMinEmbeddings, n));
    const std::size_t dim = embeddings[0].values.size();
    if (dim == 0) return unexpected(ProjectionError::dimension_too_low(0, 1));
    const std::size_t k = std::max<std::size_t>(std::min(n - 1, k_neighbors), 1);
    const auto started = std::chrono::steady_clock::now();
    const log::Level progress_level = n >= kProgressRows ? log::Level::Info : log::Level::Debug;
    if (log::enabled()) {
        log::emit(progress_level, kLogTarget, "Laplacian eigenmap fit: start",
                  {{"n", static_cast<std::uint64_t>(n)}, {"dim", static_cast<std::uint64_t>(dim)},
                   {"k_neighbors", static_cast<std::uint64_t>(k)}});
    }

    LaplacianEigenmapProjection out;
    out.radial_ = std::move(radial);
    out.active_threshold_ = active_threshold;
    out.dim_ = dim;
    out.active_offsets_.reserve(n + 1);
    out.active_offsets_.push_back(0);
    for (const Embedding& e : embeddings) {
        const auto axes = active_axes(e.values, active_threshold);
        out.active_axes_.insert(out.active_axes_.end(), axes.begin(), axes.end());
        out.active_offsets_.push_back(out.active_axes_.size());
    }

    std::vector<BoundedTopK> queues(n, BoundedTopK(k));
    fill_neighbour_queues(out.active_axes_, out.active_offsets_, queues, stop);
    if (stop()) return out;  // incomplete: the caller discards it

    // Undirected edge set: the union of both directions, one record per pair.
    struct Edge {
        std::size_t a, b;
        double w;
    };
    std::vector<Edge> edges;
    for (std::size_t i = 0; i < n; ++i)
        for (const TopKEntry& e : queues[i].entries())
            edges.push_back({std::min(i, e.index), std::max(i, e.index), e.similarity});
    queues.clear();
    queues.shrink_to_fit();
    std::sort(edges.begin(), edges.end(),
              [](const Edge& x, const Edge& y) { return x.a != y.a ? x.a < y.a : x.b < y.b; });
    edges.erase(std::unique(edges.begin(), edges.end(),
                            [](const Edge& x, const Edge& y) { return x.a == y.a && x.b == y.b; }),
                edges.end());

    // Symmetric compressed rows, columns ascending within each row (edges are sorted
    // by (a, b), so row a receives its b's in order and row b its a's in order).
    SparseRows m;
    m.offsets.assign(n + 1, 0);
    for (const Edge& e : edges) {
        ++m.offsets[e.a + 1];
        ++m.offsets[e.b + 1];
    }
    std::partial_sum(m.offsets.begin(), m.offsets.end(), m.offsets.begin());
    m.columns.resize(2 * edges.size());
    m.values.resize(2 * edges.size());
    {
        std::vector<std::size_t> fill(m.offsets.begin(), m.offsets.end() - 1);
        // Lower neighbours of row r come from edges (j, r) with j < r, upper ones from
        // (r, j); place lower ones first, then upper, to keep each row ascending.
        for (const Edge& e : edges) {
            m.columns[fill[e.b]] = e.a;
            m.values[fill[e.b]++] = e.w;
        }
        for (const Edge& e : edges) {
            m.columns[fill[e.a]] = e.b;
            m.values[fill[e.a]++] = e.w;
        }
    }

    out.degrees_.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        double d = 0.0;
        for (std::size_t e = m.offsets[i]; e < m.offsets[i + 1]; ++e) d += m.values[e];
        out.degrees_[i] = std::max(d, kMinDegree);
    }
    std::vector<double> root_degree(n);
    for (std::size_t i = 0; i < n; ++i) root_degree[i] = std::sqrt(out.degrees_[i]);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t e = m.offsets[i]; e < m.offsets[i + 1]; ++e)
            m.values[e] = m.values[e] / (root_degree[i] * root_degree[m.columns[e]]);

    double degree_sum = 0.0;
    for (double d : out.degrees_) degree_sum += d;
    const double root_sum = std::sqrt(degree_sum);
    std::vector<double> trivial(n);
    for (std::size_t i = 0; i < n; ++i) trivial[i] = root_degree[i] / root_sum;

    auto components = leading_components(m, trivial, stop);
    if (stop()) return out;
    std::array<std::size_t, 3> order{0, 1, 2};
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        return components[x].value > components[y].value;
    });
    for (std::size_t r = 0; r < 3; ++r) {
        out.eigenvalues_[r] = components[order[r]].value;
        out.coordinates_[r] = std::move(components[order[r]].vector);
    }
    out.connectivity_ratio_ =
        (std::abs(out.eigenvalues_[0]) + std::abs(out.eigenvalues_[1]) + std::abs(out.eigenvalues_[2])) / 3.0;
    out.build_placement_tables();
    log::emit_fit_done(progress_level, kLogTarget, "Laplacian eigenmap fit: done", n, dim, started);
    return out;
}

void LaplacianEigenmapProjection::build_placement_tables() {
    root_degrees_.resize(degrees_.size());
    for (std::size_t i = 0; i < degrees_.size(); ++i) root_degrees_[i] = std::sqrt(degrees_[i]);
    build_overlap_index();
}

ProjectedPoint LaplacianEigenmapProjection::project_rich(std::span<const double> embedding) const {
    const auto [x, y, z] = project_to_3d(embedding);
    ProjectedPoint out;
    out.projection_magnitude = std::sqrt(x * x + y * y + z * z);
    out.certainty = std::tanh(out.projection_magnitude);
    out.intensity = euclidean_norm(embedding);
    const double r = radial_.radius({out.intensity, out.projection_magnitude, out.certainty});
    out.position = place_direction(x, y, z, out.projection_magnitude, r);
    return out;
}

SphericalPoint LaplacianEigenmapProjection::project(std::span<const double> embedding) const {
    return project_rich(embedding).position;
}

void LaplacianEigenmapProjection::build_overlap_index() {
    const std::size_t n = degrees_.size();
    num_axes_ = 0;
    for (std::size_t a : active_axes_) num_axes_ = std::max(num_axes_, a + 1);
    words_ = (num_axes_ + 63) / 64;
    if (words_ * n <= std::max(active_axes_.size(), n)) {
        bit_rows_.assign(n * words_, 0);
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t a : active_set(j)) bit_rows_[j * words_ + a / 64] |= std::uint64_t{1} << (a % 64);
        return;
    }
    words_ = 0;
    posting_offsets_.assign(num_axes_ + 1, 0);
    for (std::size_t a : active_axes_) ++posting_offsets_[a + 1];
    std::partial_sum(posting_offsets_.begin(), posting_offsets_.end(), posting_offsets_.begin());
    postings_.resize(active_axes_.size());
    std::vector<std::size_t> fill(posting_offsets_.begin(), posting_offsets_.end() - 1);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t a : active_set(j)) postings_[fill[a]++] = j;
}

void LaplacianEigenmapProjection::overlap_counts(std::span<const std::size_t> query,
                                                 std::span<std::size_t> common) const {
    const std::size_t n = degrees_.size();
    if (words_ > 0) {
        // Axes past the training's last active axis meet no training item.
        std::vector<std::uint64_t> q(words_, 0);
        for (std::size_t a : query)
            if (a < num_axes_) q[a / 64] |= std::uint64_t{1} << (a % 64);
        and_counts(q.data(), bit_rows_.data(), n, words_, common.data());
        return;
    }
    std::fill(common.begin(), common.end(), std::size_t{0});
    if (posting_offsets_.empty()) return;
    for (std::size_t a : query) {
        if (a >= num_axes_) break;  // ascending
        for (std::size_t p = posting_offsets_[a]; p < posting_offsets_[a + 1]; ++p) ++common[postings_[p]];
    }
}

std::array<double, 3> LaplacianEigenmapProjection::project_to_3d(std::span<const double> values) const {
    const auto query = active_axes(values, active_threshold_);
    const std::size_t n = degrees_.size();
    // Overlaps by the fitted bit rows or inverted index: exactly the merge's counts,
    // so every similarity, and every sum below (index order), is unchanged.
    std::vector<std::size_t> common(n);
    overlap_counts(query, common);
    std::vector<double> s(n);
    double total = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        s[j] = jaccard_from_counts(common[j], query.size(), active_offsets_[j + 1] - active_offsets_[j]);
        total += s[j];
    }
    const double b = std::sqrt(std::max(total, kMinSimilaritySum));
    for (std::size_t j = 0; j < n; ++j) s[j] = s[j] / (b * root_degrees_[j]);
    std::array<double, 3> out{0.0, 0.0, 0.0};
    for (std::size_t c = 0; c < 3; ++c) {
        const double mu = eigenvalues_[c];
        if (std::abs(mu) < kMinEigenvalue) continue;
        const std::vector<double>& coord = coordinates_[c];
        double acc = 0.0;
        for (std::size_t j = 0; j < n; ++j) acc += s[j] * coord[j];
        out[c] = acc / mu;
    }
    return out;
}

}  // namespace korvalen

