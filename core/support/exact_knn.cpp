#include "support/exact_knn.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "support/contract.h"
#include "support/norm.h"
#include "support/parallel.h"
#include "support/target_clones.h"
#include "support/top_k.h"

namespace korvalen {

// ---- the block ----------------------------------------------------------------------

CosineBlock CosineBlock::from_matrix(std::span<const double> values, std::size_t n, std::size_t dim) {
    KORVALEN_ASSERT(values.size() == n * dim, "cosine block: matrix size does not match its shape");
    return from_rows(n, dim, [&](std::size_t i) { return values.subspan(i * dim, dim); });
}

void CosineBlock::allocate() {
    const std::size_t cells = panel_count() * dim_ * kPanelRows;
    if (single_) {
        f32_.assign(cells, 0.0f);
        f64_.clear();
    } else {
        f64_.assign(cells, 0.0);
        f32_.clear();
    }
    norms_.assign(n_, 0.0);
}

int direction_exponent(std::span<const double> v) noexcept {
    constexpr double kLow = 0x1p-400, kHigh = 0x1p400;
    const double norm = stable_norm(v.data(), v.size());
    if (norm == 0.0 || (norm >= kLow && norm <= kHigh) || std::isnan(norm)) return 0;
    double m = 0.0;
    for (const double x : v) m = std::fmax(m, std::fabs(x));
    if (!std::isfinite(m)) return 0;
    int e = 0;
    (void)std::frexp(m, &e);
    return e;
}

void CosineBlock::set_row(std::size_t row, std::span<const double> values) {
    const std::size_t base = (row / kPanelRows) * dim_ * kPanelRows + row % kPanelRows;
    const int e = exponent(row);
    std::vector<double> scaled;
    if (e != 0) {
        scaled.resize(dim_);
        for (std::size_t d = 0; d < dim_; ++d) scaled[d] = std::ldexp(values[d], -e);
        values = scaled;
    }
    for (std::size_t d = 0; d < dim_; ++d) {
        if (single_)
            f32_[base + d * kPanelRows] = static_cast<float>(values[d]);
        else
            f64_[base + d * kPanelRows] = values[d];
    }
    norms_[row] = stable_norm(values.data(), dim_);
}

void CosineBlock::copy_direction_row(std::size_t row, std::span<double> out) const noexcept {
    const std::size_t base = (row / kPanelRows) * dim_ * kPanelRows + row % kPanelRows;
    for (std::size_t d = 0; d < dim_; ++d)
        out[d] = single_ ? static_cast<double>(f32_[base + d * kPanelRows]) : f64_[base + d * kPanelRows];
}

void CosineBlock::copy_row(std::size_t row, std::span<double> out) const noexcept {
    copy_direction_row(row, out);
    if (const int e = exponent(row); e != 0)
        for (std::size_t d = 0; d < dim_; ++d) out[d] = std::ldexp(out[d], e);
}

std::vector<double> CosineBlock::row(std::size_t row) const {
    std::vector<double> out(dim_);
    copy_row(row, out);
    return out;
}

std::size_t CosineBlock::memory_bytes() const noexcept {
    return f32_.size() * sizeof(float) + f64_.size() * sizeof(double) + norms_.size() * sizeof(double) +
           exps_.size() * sizeof(int);
}

// ---- the register tile ----------------------------------------------------------------

namespace {

using V4d = double __attribute__((vector_size(32)));
using V4f = float __attribute__((vector_size(16)));

// out[t · 8 + j] = Σ_d q[t][d] · panel[d · 8 + j] for t < Q, j < 8, each sum in d
// order. Every lane does the same operations whatever Q is, so a dot product does
// not depend on the tile that computed it.
template <int Q, typename T>
[[gnu::always_inline]] inline void panel_dots(const T* panel, const double* const* q, std::size_t dim,
                                              double* out) noexcept {
    V4d acc[Q][2] = {};
    for (std::size_t d = 0; d < dim; ++d, panel += CosineBlock::kPanelRows) {
        V4d x0, x1;
        if constexpr (sizeof(T) == sizeof(float)) {
            V4f a, b;
            std::memcpy(&a, panel, sizeof a);
            std::memcpy(&b, panel + 4, sizeof b);
            x0 = __builtin_convertvector(a, V4d);
            x1 = __builtin_convertvector(b, V4d);
        } else {
            std::memcpy(&x0, panel, sizeof x0);
            std::memcpy(&x1, panel + 4, sizeof x1);
        }
        for (int t = 0; t < Q; ++t) {
            const double s = q[t][d];
            acc[t][0] += s * x0;
            acc[t][1] += s * x1;
        }
    }
    for (int t = 0; t < Q; ++t) {
        std::memcpy(out + t * 8, &acc[t][0], sizeof(V4d));
        std::memcpy(out + t * 8 + 4, &acc[t][1], sizeof(V4d));
    }
}

// The dots of one query with P consecutive panels (panel p at panel0 + p · stride),
// out[p · 8 + j]. Each lane does exactly what panel_dots<1> does for that panel (one
// sum in d order); the P panels only give the core independent sums to overlap.
template <int P, typename T>
[[gnu::always_inline]] inline void panels_dots(const T* panel0, std::size_t stride, const double* q,
                                               std::size_t dim, double* out) noexcept {
    V4d acc[P][2] = {};
    for (std::size_t d = 0; d < dim; ++d) {
        const double s = q[d];
        for (int p = 0; p < P; ++p) {
            const T* panel = panel0 + p * stride + d * CosineBlock::kPanelRows;
            V4d x0, x1;
            if constexpr (sizeof(T) == sizeof(float)) {
                V4f a, b;
                std::memcpy(&a, panel, sizeof a);
                std::memcpy(&b, panel + 4, sizeof b);
                x0 = __builtin_convertvector(a, V4d);
                x1 = __builtin_convertvector(b, V4d);
            } else {
                std::memcpy(&x0, panel, sizeof x0);
                std::memcpy(&x1, panel + 4, sizeof x1);
            }
            acc[p][0] += s * x0;
            acc[p][1] += s * x1;
        }
    }
    for (int p = 0; p < P; ++p) {
        std::memcpy(out + p * 8, &acc[p][0], sizeof(V4d));
        std::memcpy(out + p * 8 + 4, &acc[p][1], sizeof(V4d));
    }
}

// Compiled for the x86-64 baseline and x86-64-v3; the v3 clone fuses each multiply
// and add, so machines with and without AVX2 can differ in the last bits (on one
// machine every call gives the same bits).
KORVALEN_VECTOR_CLONES
void dots_f32_1(const float* panel, const double* const* q, std::size_t dim, double* out) noexcept {
    panel_dots<1>(panel, q, dim, out);
}
KORVALEN_VECTOR_CLONES
void dots_f32_4(const float* panel, const double* const* q, std::size_t dim, double* out) noexcept {
    panel_dots<4>(panel, q, dim, out);
}
KORVALEN_VECTOR_CLONES
void dots_f32_1x4(const float* panel, std::size_t stride, const double* q, std::size_t dim, double* out) noexcept {
    panels_dots<4>(panel, stride, q, dim, out);
}
KORVALEN_VECTOR_CLONES
void dots_f64_1x4(const double* panel, std::size_t stride, const double* q, std::size_t dim, double* out) noexcept {
    panels_dots<4>(panel, stride, q, dim, out);
}
KORVALEN_VECTOR_CLONES
void dots_f64_1(const double* panel, const double* const* q, std::size_t dim, double* out) noexcept {
    panel_dots<1>(panel, q, dim, out);
}
KORVALEN_VECTOR_CLONES
void dots_f64_4(const double* panel, const double* const* q, std::size_t dim, double* out) noexcept {
    panel_dots<4>(panel, q, dim, out);
}

// A tile of up to four queries; a tile of two or three repeats its last query in
// the unused lanes (their sums are computed and ignored).
struct Tile {
    const double* q[4];
    double norm[4];
    std::size_t first = 0;  // query number of lane 0
    std::size_t count = 0;
};

void tile_dots(const CosineBlock& base, std::size_t panel, const Tile& tile, double* out) noexcept {
    const std::size_t dim = base.dim();
    if (base.single_precision()) {
        if (tile.count == 1)
            dots_f32_1(base.panel_f32(panel), tile.q, dim, out);
        else
            dots_f32_4(base.panel_f32(panel), tile.q, dim, out);
    } else {
        if (tile.count == 1)
            dots_f64_1(base.panel_f64(panel), tile.q, dim, out);
        else
            dots_f64_4(base.panel_f64(panel), tile.q, dim, out);
    }
}

double cosine_of(double dot, double query_norm, double row_norm) noexcept {
    const double product = query_norm * row_norm;
    return product == 0.0 ? 0.0 : dot / product;
}

// Scans panels [p0, p1) for the queries of `tiles`, a block of panels at a time so
// the block stays in cache while every tile passes over it; visit(query, row,
// cosine) for every row.
template <typename Visit>
void scan(const CosineBlock& base, std::span<const Tile> tiles, std::size_t p0, std::size_t p1, Visit&& visit) {
    constexpr std::size_t kBlockPanels = 32;
    const std::size_t n = base.size();
    double dots[32];
    const std::size_t stride = base.dim() * CosineBlock::kPanelRows;
    for (std::size_t b0 = p0; b0 < p1; b0 += kBlockPanels) {
        const std::size_t b1 = std::min(p1, b0 + kBlockPanels);
        for (const Tile& tile : tiles) {
            std::size_t first = b0;
            if (tile.count == 1) {
                // One query: four panels at a time (the same sums, more of them in flight).
                for (; first + 4 <= b1; first += 4) {
                    if (base.single_precision())
                        dots_f32_1x4(base.panel_f32(first), stride, tile.q[0], base.dim(), dots);
                    else
                        dots_f64_1x4(base.panel_f64(first), stride, tile.q[0], base.dim(), dots);
                    for (std::size_t p = first; p < first + 4; ++p) {
                        const std::size_t r0 = p * CosineBlock::kPanelRows;
                        const std::size_t rows = std::min(CosineBlock::kPanelRows, n - r0);
                        const double* pd = dots + (p - first) * 8;
                        for (std::size_t j = 0; j < rows; ++j)
                            visit(tile.first, r0 + j, cosine_of(pd[j], tile.norm[0], base.norm(r0 + j)));
                    }
                }
            }
            for (std::size_t p = first; p < b1; ++p) {
                tile_dots(base, p, tile, dots);
                const std::size_t r0 = p * CosineBlock::kPanelRows;
                const std::size_t rows = std::min(CosineBlock::kPanelRows, n - r0);
                for (std::size_t t = 0; t < tile.count; ++t)
                    for (std::size_t j = 0; j < rows; ++j)
                        visit(tile.first + t, r0 + j, cosine_of(dots[t * 8 + j], tile.norm[t], base.norm(r0 + j)));
            }
        }
    }
}

// The per-query state of one task: a bounded heap of the best hits so far (its front
// the worst of them), the row to skip, and the watched rows with their rank counts.
struct QueryState {
    std::vector<CosineHit> heap;
    std::size_t exclude = kNoRow;
    std::vector<CosineHit> watched;        // in search order
    std::vector<std::size_t> watch_slot;   // position of watched[i] in the caller's list
    std::vector<std::size_t> ahead;        // ahead[i]: rows counted before watched[i] (difference form)
};

void push_hit(std::vector<CosineHit>& heap, std::size_t k, CosineHit hit) {
    offer_top_k(heap, k, hit, cosine_before);
}

constexpr std::size_t kChunkQueries = 16;

}  // namespace

// ---- the searches ----------------------------------------------------------------------

namespace {

// The exact scan in double precision: every row's cosine to every query.
ExactKnnResult exact_knn_scan(const CosineBlock& base, const ExactKnnRequest& request) {
    const std::size_t n = base.size(), dim = base.dim(), m = request.m, k = request.k;
    KORVALEN_ASSERT(request.queries.size() == m * dim, "exact kNN: query matrix size does not match its shape");
    KORVALEN_ASSERT(request.exclude.empty() || request.exclude.size() == m, "exact kNN: one excluded row per query");
    KORVALEN_ASSERT(request.watch.empty() || request.watch.size() == m, "exact kNN: one watch list per query");
    ExactKnnResult out;
    out.hits.resize(m);
    if (!request.watch.empty()) {
        out.watch_ranks.resize(m);
        for (std::size_t q = 0; q < m; ++q) out.watch_ranks[q].assign(request.watch[q].size(), 0);
    }
    if (m == 0 || n == 0) return out;

    // Each query as its direction (scaled like the rows, see direction_exponent).
    std::vector<const double*> query_rows(m);
    std::vector<std::vector<double>> scaled_queries;
    std::vector<double> query_norms(m);
    for (std::size_t q = 0; q < m; ++q) {
        query_rows[q] = request.queries.data() + q * dim;
        const int e = direction_exponent({query_rows[q], dim});
        if (e != 0) {
            std::vector<double>& v = scaled_queries.emplace_back(dim);
            for (std::size_t d = 0; d < dim; ++d) v[d] = std::ldexp(query_rows[q][d], -e);
            query_rows[q] = v.data();
        }
        query_norms[q] = stable_norm(query_rows[q], dim);
    }

    // Tasks: blocks of queries × ranges of panels. Few query blocks split the rows so
    // that both cores work on a single query; the order of hits is total, so the
    // merged result does not depend on the split.
    const std::size_t panels = base.panel_count();
    const std::size_t chunks = (m + kChunkQueries - 1) / kChunkQueries;
    const std::size_t segments = chunks >= 8 ? 1 : std::clamp<std::size_t>(panels / 256, 1, 16);
    const std::size_t tasks = chunks * segments;
    std::vector<std::vector<QueryState>> states(tasks);

    // Below about 5e7 multiply-adds (one query over 100,000 × 384 rows takes about
    // 10 ms on one core) the screen stays on the calling thread: waking a worker
    // cost up to 18 ms per call on a busy machine, more than it saves.
    const double work = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(dim);
    parallel::for_each_index(tasks, work < 5.0e7 ? tasks + 1 : 2, [&](std::size_t task) {
        const std::size_t chunk = task / segments, segment = task % segments;
        const std::size_t q0 = chunk * kChunkQueries, q1 = std::min(m, q0 + kChunkQueries);
        const std::size_t p0 = segment * panels / segments, p1 = (segment + 1) * panels / segments;
        std::vector<Tile> tiles;
        for (std::size_t q = q0; q < q1; q += 4) {
            Tile t;
            t.first = q;
            t.count = std::min<std::size_t>(4, q1 - q);
            for (std::size_t l = 0; l < 4; ++l) {
                const std::size_t qq = q + std::min(l, t.count - 1);
                t.q[l] = query_rows[qq];
                t.norm[l] = query_norms[qq];
            }
            tiles.push_back(t);
        }
        std::vector<QueryState>& st = states[task];
        st.resize(q1 - q0);
        double dots[32];
        for (const Tile& tile : tiles) {
            for (std::size_t t = 0; t < tile.count; ++t) {
                const std::size_t q = tile.first + t;
                QueryState& s = st[q - q0];
                s.heap.reserve(std::min(k, n));
                if (!request.exclude.empty()) s.exclude = request.exclude[q];
                if (request.watch.empty()) continue;
                // A watched row's cosine comes from the same tile and kernel as in the
                // scan, so comparisons against it are exact.
                const std::vector<std::size_t>& w = request.watch[q];
                for (std::size_t i = 0; i < w.size(); ++i) {
                    if (w[i] >= n || w[i] == s.exclude) continue;
                    tile_dots(base, w[i] / CosineBlock::kPanelRows, tile, dots);
                    const double c = cosine_of(dots[t * 8 + w[i] % CosineBlock::kPanelRows], tile.norm[t],
                                               base.norm(w[i]));
                    s.watched.push_back({w[i], c});
                    s.watch_slot.push_back(i);
                }
                std::vector<std::size_t> order(s.watched.size());
                for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
                std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                    return cosine_before(s.watched[a], s.watched[b]);
                });
                std::vector<CosineHit> watched;
                std::vector<std::size_t> slots;
                for (const std::size_t o : order) {
                    watched.push_back(s.watched[o]);
                    slots.push_back(s.watch_slot[o]);
                }
                s.watched = std::move(watched);
                s.watch_slot = std::move(slots);
                s.ahead.assign(s.watched.size() + 1, 0);
            }
        }
        scan(base, tiles, p0, p1, [&](std::size_t q, std::size_t row, double cosine) {
            QueryState& s = st[q - q0];
            if (row == s.exclude) return;
            const CosineHit hit{row, cosine};
            if (k > 0) push_hit(s.heap, k, hit);
            if (s.watched.empty() || !cosine_before(hit, s.watched.back())) return;
            // The first watched row this one comes before; it comes before every
            // later one too.
            const auto it = std::upper_bound(s.watched.begin(), s.watched.end(), hit,
                                             [](const CosineHit& h, const CosineHit& w) { return cosine_before(h, w); });
            ++s.ahead[static_cast<std::size_t>(it - s.watched.begin())];
        });
    });

    // Merge in task order.
    for (std::size_t q = 0; q < m; ++q) {
        const std::size_t chunk = q / kChunkQueries, local = q % kChunkQueries;
        std::vector<CosineHit>& hits = out.hits[q];
        for (std::size_t s = 0; s < segments; ++s) {
            QueryState& st = states[chunk * segments + s][local];
            hits.insert(hits.end(), st.heap.begin(), st.heap.end());
            std::size_t running = 0;
            for (std::size_t i = 0; i < st.watched.size(); ++i) {
                running += st.ahead[i];
                out.watch_ranks[q][st.watch_slot[i]] += running;
            }
        }
        std::sort(hits.begin(), hits.end(), cosine_before);
        if (hits.size() > k) hits.resize(k);
        for (std::size_t i = 0; !request.watch.empty() && i < request.watch[q].size(); ++i) {
            const std::size_t w = request.watch[q][i];
            if (w < n && w != (request.exclude.empty() ? kNoRow : request.exclude[q])) ++out.watch_ranks[q][i];
        }
    }
    return out;
}


// ---- screening in single precision ------------------------------------------------------
//
// Many queries over a single-precision block: a first pass in float arithmetic (8
// lanes, four queries by two panels per step) keeps each query's best
// `screen_width(k)` rows by approximate cosine; those of them that can still be
// among the k best (within twice the error of the k-th approximate cosine) are then
// scored exactly, by the same double-precision kernel as the scan (so their cosines are the
// scan's bits), and ranked. The answer is the scan's whenever the k-th exact cosine
// is above every row left out: each left-out row's approximate cosine is at most
// its segment's screening threshold, and an approximate cosine is within
// screen_error(dim) of the exact one (the rows are exact floats; the float query,
// the float sum of dim products and the inverse norm each add rounding errors
// bounded by a unit roundoff times the product of the norms). A query that fails
// the check is answered by the scan itself, so the results never depend on the
// screening (nor on the machine's vector unit or thread count).

using V8f = float __attribute__((vector_size(32)));

constexpr std::size_t kScreenChunk = 256;   // queries per task (a multiple of 16)
constexpr std::size_t kScreenBlock = 16;    // panels kept in cache while a chunk passes

std::size_t screen_width(std::size_t k) { return k + 16 + k / 2; }

double screen_error(std::size_t dim) {
    const double u = 0x1p-24;
    const double nu = static_cast<double>(dim + 6) * u;
    return nu / (1.0 - nu) * 1.01 + 1e-12;
}

bool screening_applies(const CosineBlock& base, const ExactKnnRequest& request) {
    return base.single_precision() && request.watch.empty() && request.m >= 1 && request.k > 0 &&
           base.size() > screen_width(request.k) && base.dim() > 0 && base.dim() < (std::size_t{1} << 20);
}

// out[t · 16 + j] for t < 4 queries (qt: value d of query t at qt[d · 4 + t]) and
// the 16 rows of panels panel0 and panel0 + stride (P = 2) or the 8 of panel0 (P = 1).
template <int P>
[[gnu::always_inline]] inline void screen_dots(const float* panel0, std::size_t stride, const float* qt,
                                               std::size_t dim, float* out) noexcept {
    V8f acc[4][P] = {};
    for (std::size_t d = 0; d < dim; ++d) {
        V8f x[P];
        for (int p = 0; p < P; ++p) std::memcpy(&x[p], panel0 + p * stride + d * 8, sizeof(V8f));
        for (int t = 0; t < 4; ++t) {
            const float s = qt[d * 4 + t];
            for (int p = 0; p < P; ++p) acc[t][p] += s * x[p];
        }
    }
    for (int t = 0; t < 4; ++t)
        for (int p = 0; p < P; ++p) std::memcpy(out + t * 16 + p * 8, &acc[t][p], sizeof(V8f));
}

KORVALEN_VECTOR_CLONES
void screen_dots_2(const float* panel0, std::size_t stride, const float* qt, std::size_t dim, float* out) noexcept {
    screen_dots<2>(panel0, stride, qt, dim, out);
}
KORVALEN_VECTOR_CLONES
void screen_dots_1(const float* panel0, std::size_t stride, const float* qt, std::size_t dim, float* out) noexcept {
    screen_dots<1>(panel0, stride, qt, dim, out);
}

// One query (q: dim floats) against P consecutive panels, the rows in the lanes:
// out[p · 8 + j] = the sum for row j of panel p times inv[p · 8 + j] (the row's
// inverse norm); true when some value is above `bar`.
template <int P>
[[gnu::always_inline]] inline bool screen_one(const float* panel0, std::size_t stride, const float* q,
                                              std::size_t dim, const float* inv, float bar, float* out) noexcept {
    V8f acc[P] = {};
    for (std::size_t d = 0; d < dim; ++d) {
        const float s = q[d];
        for (int p = 0; p < P; ++p) {
            V8f x;
            std::memcpy(&x, panel0 + p * stride + d * 8, sizeof x);
            acc[p] += s * x;
        }
    }
    bool above = false;
    for (int p = 0; p < P; ++p) {
        V8f w;
        std::memcpy(&w, inv + p * 8, sizeof w);
        const V8f a = acc[p] * w;
        std::memcpy(out + p * 8, &a, sizeof a);
        for (int j = 0; j < 8; ++j) above = above || a[j] > bar;
    }
    return above;
}

KORVALEN_VECTOR_CLONES
bool screen_one_4(const float* panel0, std::size_t stride, const float* q, std::size_t dim, const float* inv,
                  float bar, float* out) noexcept {
    return screen_one<4>(panel0, stride, q, dim, inv, bar, out);
}
KORVALEN_VECTOR_CLONES
bool screen_one_1(const float* panel0, std::size_t stride, const float* q, std::size_t dim, const float* inv,
                  float bar, float* out) noexcept {
    return screen_one<1>(panel0, stride, q, dim, inv, bar, out);
}

// The same with the queries in the lanes, for machines with 512-bit vectors: 16
// queries (qw: value d of query t at qw[d · 16 + t]) by the 8 rows of one panel,
// out[j · 16 + t].
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define KORVALEN_WIDE_SCREEN 1
using V16f = float __attribute__((vector_size(64)));

using V16i = std::int32_t __attribute__((vector_size(64)));

// Also scales row j's sums by inv[j] (its inverse norm), and sets any[t] non-zero
// when some row's value for query t is above bars[t] (only those are offered).
__attribute__((target("arch=x86-64-v4"))) void screen_dots_wide(const float* panel, const float* qw,
                                                                std::size_t dim, const float* inv,
                                                                const float* bars, float* out,
                                                                std::int32_t* any) noexcept {
    V16f acc[8] = {};
    for (std::size_t d = 0; d < dim; ++d) {
        V16f q;
        std::memcpy(&q, qw + d * 16, sizeof q);
        const float* x = panel + d * 8;
        for (int j = 0; j < 8; ++j) acc[j] += x[j] * q;
    }
    V16f bar;
    std::memcpy(&bar, bars, sizeof bar);
    V16i above = {};
    for (int j = 0; j < 8; ++j) {
        const V16f a = acc[j] * inv[j];
        above |= a > bar;
        std::memcpy(out + j * 16, &a, sizeof(V16f));
    }
    std::memcpy(any, &above, sizeof above);
}

std::atomic<bool> g_wide_allowed{true};

bool wide_screen_available() noexcept {
    if (!g_wide_allowed.load(std::memory_order_relaxed)) return false;
    static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                                  __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
    return available;
}
#else
std::atomic<bool> g_wide_allowed{true};
bool wide_screen_available() noexcept { return false; }
#endif

// One query's screening state in one task: a bounded heap of (row, approximate
// cosine) and its entry bar (the worst kept value once full).
struct ScreenState {
    std::vector<CosineHit> heap;
    float bar = -std::numeric_limits<float>::infinity();
    std::size_t exclude = kNoRow;
};

ExactKnnResult screened_knn(const CosineBlock& base, const ExactKnnRequest& request) {
    const std::size_t n = base.size(), dim = base.dim(), m = request.m, k = request.k;
    const std::size_t width = screen_width(k);
    const std::size_t panels = base.panel_count();
    const std::size_t stride = dim * CosineBlock::kPanelRows;

    // The queries as unit float vectors, four to a tile in d-major order, and their
    // directions in double precision for the exact scoring.
    // Four queries to a tile, or sixteen for the wide kernel; one at a time for a
    // small batch (the rows in the lanes).
    const bool narrow = m < 8;
    const bool wide = !narrow && wide_screen_available();
    const std::size_t lanes = narrow ? 1 : wide ? 16 : 4;
    const std::size_t tiles = (m + lanes - 1) / lanes;
    std::vector<float> qt(tiles * dim * lanes, 0.0f);
    std::vector<std::vector<double>> direction(m);
    std::vector<double> query_norm(m);
    parallel::for_each_index(m, 64, [&](std::size_t q) {
        const std::span<const double> raw = request.queries.subspan(q * dim, dim);
        std::vector<double>& v = direction[q];
        v.assign(raw.begin(), raw.end());
        if (const int e = direction_exponent(raw); e != 0)
            for (double& x : v) x = std::ldexp(x, -e);
        query_norm[q] = stable_norm(v.data(), dim);
        const double inv = query_norm[q] == 0.0 ? 0.0 : 1.0 / query_norm[q];
        float* tile = qt.data() + (q / lanes) * dim * lanes + q % lanes;
        for (std::size_t d = 0; d < dim; ++d) tile[d * lanes] = static_cast<float>(v[d] * inv);
    });
    // Rows of norm 0 or within [1e-18, 1e18] keep the float sums well inside the
    // normal range (the error bound holds); a block with others is scanned.
    std::vector<float> inv_norm(panels * CosineBlock::kPanelRows, 0.0f);
    for (std::size_t r = 0; r < n; ++r) {
        const double norm = base.norm(r);
        if (norm == 0.0) continue;
        if (!(norm >= 1e-18 && norm <= 1e18)) return exact_knn_scan(base, request);
        inv_norm[r] = static_cast<float>(1.0 / norm);
    }

    const std::size_t chunks = (m + kScreenChunk - 1) / kScreenChunk;
    const std::size_t segments = chunks >= 2 ? 1 : std::clamp<std::size_t>(panels / 512, 1, 4);
    const std::size_t tasks = chunks * segments;
    std::vector<std::vector<ScreenState>> states(tasks);
    // Below about 5e7 multiply-adds (one query over 100,000 × 384 rows takes about
    // 10 ms on one core) the screen stays on the calling thread: waking a worker
    // cost up to 18 ms per call on a busy machine, more than it saves.
    const double work = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(dim);
    parallel::for_each_index(tasks, work < 5.0e7 ? tasks + 1 : 2, [&](std::size_t task) {
        const std::size_t chunk = task / segments, segment = task % segments;
        const std::size_t q0 = chunk * kScreenChunk, q1 = std::min(m, q0 + kScreenChunk);
        const std::size_t p0 = segment * panels / segments, p1 = (segment + 1) * panels / segments;
        std::vector<ScreenState>& st = states[task];
        st.resize(q1 - q0);
        for (std::size_t q = q0; q < q1; ++q) {
            st[q - q0].heap.reserve(width);
            if (!request.exclude.empty()) st[q - q0].exclude = request.exclude[q];
        }
        float dots[64];
        const auto offer = [&](std::size_t q, std::size_t row, float approx) {
            ScreenState& s = st[q - q0];
            if (approx <= s.bar || row == s.exclude) return;
            offer_top_k(s.heap, width, CosineHit{row, approx}, cosine_before);
            if (s.heap.size() == width) s.bar = static_cast<float>(s.heap.front().cosine);
        };
        for (std::size_t b0 = p0; b0 < p1; b0 += kScreenBlock) {
            const std::size_t b1 = std::min(p1, b0 + kScreenBlock);
            if (narrow) {
                float one_dots[32];
                for (std::size_t q = q0; q < q1; ++q) {
                    const float* qv = qt.data() + q * dim;
                    for (std::size_t p = b0; p < b1;) {
                        const std::size_t step = b1 - p >= 4 ? 4 : 1;
                        const float* inv = inv_norm.data() + p * CosineBlock::kPanelRows;
                        const float bar = st[q - q0].bar;
                        const bool above = step == 4
                                               ? screen_one_4(base.panel_f32(p), stride, qv, dim, inv, bar, one_dots)
                                               : screen_one_1(base.panel_f32(p), stride, qv, dim, inv, bar, one_dots);
                        const std::size_t r0 = p * CosineBlock::kPanelRows;
                        const std::size_t rows = std::min(step * CosineBlock::kPanelRows, n - r0);
                        if (above)
                            for (std::size_t j = 0; j < rows; ++j) offer(q, r0 + j, one_dots[j]);
                        p += step;
                    }
                }
                continue;
            }
#ifdef KORVALEN_WIDE_SCREEN
            if (wide) {
                float wide_dots[128];
                float bars[16];
                std::int32_t any[16];
                for (std::size_t q = q0; q < q1; q += 16) {
                    const float* tile = qt.data() + (q / 16) * dim * 16;
                    const std::size_t count = std::min<std::size_t>(16, q1 - q);
                    for (std::size_t t = 0; t < 16; ++t)
                        bars[t] = t < count ? st[q + t - q0].bar : std::numeric_limits<float>::infinity();
                    for (std::size_t p = b0; p < b1; ++p) {
                        const std::size_t r0 = p * CosineBlock::kPanelRows;
                        screen_dots_wide(base.panel_f32(p), tile, dim, inv_norm.data() + r0, bars, wide_dots, any);
                        const std::size_t rows = std::min(CosineBlock::kPanelRows, n - r0);
                        for (std::size_t t = 0; t < count; ++t) {
                            if (any[t] == 0) continue;
                            for (std::size_t j = 0; j < rows; ++j) offer(q + t, r0 + j, wide_dots[j * 16 + t]);
                            bars[t] = st[q + t - q0].bar;
                        }
                    }
                }
                continue;
            }
#endif
            for (std::size_t q = q0; q < q1; q += 4) {
                const float* tile = qt.data() + (q / 4) * dim * 4;
                const std::size_t count = std::min<std::size_t>(4, q1 - q);
                for (std::size_t p = b0; p < b1; p += 2) {
                    const std::size_t pair = std::min<std::size_t>(2, b1 - p);
                    if (pair == 2)
                        screen_dots_2(base.panel_f32(p), stride, tile, dim, dots);
                    else
                        screen_dots_1(base.panel_f32(p), stride, tile, dim, dots);
                    const std::size_t r0 = p * CosineBlock::kPanelRows;
                    const std::size_t rows = std::min(pair * CosineBlock::kPanelRows, n - r0);
                    for (std::size_t t = 0; t < count; ++t)
                        for (std::size_t j = 0; j < rows; ++j)
                            offer(q + t, r0 + j, dots[t * 16 + j] * inv_norm[r0 + j]);
                }
            }
        }
    });

    // Exact scoring of the candidates, the check, and the scan for the rest.
    ExactKnnResult out;
    out.hits.resize(m);
    const double error = screen_error(dim);
    // (1) Per query, the rows to score exactly (ascending) and the screening bar.
    std::vector<std::vector<std::size_t>> rescore(m);
    std::vector<double> bars(m, -std::numeric_limits<double>::infinity());
    parallel::for_each_index(m, 64, [&](std::size_t q) {
        const std::size_t chunk = q / kScreenChunk, local = q % kScreenChunk;
        std::vector<CosineHit> candidates;
        double bar = -std::numeric_limits<double>::infinity();
        for (std::size_t s = 0; s < segments; ++s) {
            const ScreenState& st = states[chunk * segments + s][local];
            candidates.insert(candidates.end(), st.heap.begin(), st.heap.end());
            if (st.heap.size() == width) bar = std::max(bar, static_cast<double>(st.bar));
        }
        bars[q] = bar;
        // Only candidates within 2·error of the k-th best approximate cosine a_k can
        // be among the k best: the k rows at or above a_k are exactly above
        // a_k − error, every other row exactly below approx + error.
        std::vector<std::size_t>& rows = rescore[q];
        if (candidates.size() > k) {
            std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(k - 1),
                             candidates.end(), cosine_before);
            const double floor = candidates[k - 1].cosine - 2.0 * error;
            for (const CosineHit& c : candidates)
                if (!(c.cosine < floor)) rows.push_back(c.index);
        } else {
            for (const CosineHit& c : candidates) rows.push_back(c.index);
        }
        std::sort(rows.begin(), rows.end());
    });
    // (2) The exact cosines, panel by panel in address order (each panel read once
    // for all the queries that want it, up to four queries a tile); each cell is
    // written by one task.
    struct Want {
        std::size_t panel, query, first, count;  // rescore[query][first, first + count) lie in panel
    };
    std::vector<Want> wants;
    std::vector<std::vector<double>> exact(m);
    for (std::size_t q = 0; q < m; ++q) {
        const std::vector<std::size_t>& rows = rescore[q];
        exact[q].assign(rows.size(), 0.0);
        for (std::size_t i = 0; i < rows.size();) {
            const std::size_t panel = rows[i] / CosineBlock::kPanelRows;
            std::size_t j = i;
            while (j < rows.size() && rows[j] / CosineBlock::kPanelRows == panel) ++j;
            wants.push_back({panel, q, i, j - i});
            i = j;
        }
    }
    std::sort(wants.begin(), wants.end(), [](const Want& a, const Want& b) {
        return a.panel != b.panel ? a.panel < b.panel : a.query < b.query;
    });
    const std::size_t parts = std::min<std::size_t>(64, wants.size());
    parallel::for_each_index(parts, wants.size() < 256 ? parts + 1 : 2, [&](std::size_t part) {
        std::size_t i = part * wants.size() / parts;
        const std::size_t end = (part + 1) * wants.size() / parts;
        double dots[32];
        while (i < end) {
            std::size_t j = i + 1;
            while (j < end && j < i + 4 && wants[j].panel == wants[i].panel) ++j;
            Tile tile;
            tile.first = 0;
            tile.count = j - i;
            for (std::size_t l = 0; l < 4; ++l) {
                const Want& w = wants[i + std::min(l, tile.count - 1)];
                tile.q[l] = direction[w.query].data();
                tile.norm[l] = query_norm[w.query];
            }
            if (j < end) {  // the next panel on its way while this one is scored
                const char* next = reinterpret_cast<const char*>(base.panel_f32(wants[j].panel));
                for (std::size_t b = 0; b < stride * sizeof(float); b += 64) __builtin_prefetch(next + b);
            }
            tile_dots(base, wants[i].panel, tile, dots);
            for (std::size_t t = 0; t < tile.count; ++t) {
                const Want& w = wants[i + t];
                for (std::size_t c = 0; c < w.count; ++c) {
                    const std::size_t r = rescore[w.query][w.first + c];
                    exact[w.query][w.first + c] =
                        cosine_of(dots[t * 8 + r % CosineBlock::kPanelRows], query_norm[w.query], base.norm(r));
                }
            }
            i = j;
        }
    });
    // (3) Rank and check.
    std::vector<unsigned char> failed(m, 0);
    parallel::for_each_index(m, 64, [&](std::size_t q) {
        std::vector<CosineHit>& hits = out.hits[q];
        for (std::size_t i = 0; i < rescore[q].size(); ++i) hits.push_back({rescore[q][i], exact[q][i]});
        std::sort(hits.begin(), hits.end(), cosine_before);
        if (hits.size() > k) hits.resize(k);
        // Every left-out row is below bar + error; the k-th kept row must be above it.
        const double bar = bars[q];
        const bool complete = std::isinf(bar) && bar < 0;
        if (!complete && !(hits.size() == k && hits.back().cosine > bar + error)) failed[q] = 1;
    });
    std::vector<std::size_t> redo;
    for (std::size_t q = 0; q < m; ++q)
        if (failed[q]) redo.push_back(q);
    if (!redo.empty()) {
        std::vector<double> queries(redo.size() * dim);
        std::vector<std::size_t> exclude;
        for (std::size_t i = 0; i < redo.size(); ++i) {
            std::copy_n(request.queries.data() + redo[i] * dim, dim, queries.data() + i * dim);
            if (!request.exclude.empty()) exclude.push_back(request.exclude[redo[i]]);
        }
        ExactKnnRequest again;
        again.queries = queries;
        again.m = redo.size();
        again.k = k;
        again.exclude = exclude;
        ExactKnnResult scanned = exact_knn_scan(base, again);
        for (std::size_t i = 0; i < redo.size(); ++i) out.hits[redo[i]] = std::move(scanned.hits[i]);
    }
    return out;
}

}  // namespace

void allow_wide_screen(bool allowed) noexcept { g_wide_allowed.store(allowed, std::memory_order_relaxed); }

ExactKnnResult exact_knn(const CosineBlock& base, const ExactKnnRequest& request) {
    KORVALEN_ASSERT(request.queries.size() == request.m * base.dim(),
                    "exact kNN: query matrix size does not match its shape");
    KORVALEN_ASSERT(request.exclude.empty() || request.exclude.size() == request.m,
                    "exact kNN: one excluded row per query");
    if (screening_applies(base, request)) return screened_knn(base, request);
    return exact_knn_scan(base, request);
}

std::vector<CosineHit> exact_knn_one(const CosineBlock& base, std::span<const double> query, std::size_t k,
                                     std::size_t exclude) {
    ExactKnnRequest request;
    request.queries = query;
    request.m = 1;
    request.k = k;
    request.exclude = std::span<const std::size_t>(&exclude, 1);
    return std::move(exact_knn(base, request).hits[0]);
}

std::optional<std::vector<std::vector<CosineHit>>> exact_knn_graph(const CosineBlock& base, std::size_t k,
                                                                   const StopCheck& stop) {
    const std::size_t n = base.size(), dim = base.dim();
    std::vector<std::vector<CosineHit>> out;
    out.reserve(n);
    // Rows per block: at most 1024, fewer over many long rows so that one block
    // stays near kGraphWorkPerPoll multiply-adds (about a tenth of a second on two
    // cores) between polls; at least 16 (one chunk of the scan), a multiple of 16.
    // Each row's hits do not depend on the blocks.
    constexpr double kGraphWorkPerPoll = 4.0e9;
    const double per_row = std::max(1.0, static_cast<double>(n) * static_cast<double>(dim));
    const auto chunks = static_cast<std::size_t>(std::clamp(kGraphWorkPerPoll / per_row / 16.0, 1.0, 64.0));
    const std::size_t block_rows = 16 * chunks;
    std::vector<double> queries;
    std::vector<std::size_t> exclude;
    for (std::size_t r0 = 0; r0 < n; r0 += block_rows) {
        if (stop()) return std::nullopt;
        const std::size_t r1 = std::min(n, r0 + block_rows);
        queries.resize((r1 - r0) * dim);
        exclude.resize(r1 - r0);
        for (std::size_t r = r0; r < r1; ++r) {
            base.copy_row(r, std::span<double>(queries).subspan((r - r0) * dim, dim));
            exclude[r - r0] = r;
        }
        ExactKnnRequest request;
        request.queries = queries;
        request.m = r1 - r0;
        request.k = k;
        request.exclude = exclude;
        for (auto& hits : exact_knn(base, request).hits) out.push_back(std::move(hits));
    }
    return out;
}

std::vector<std::vector<CosineHit>> exact_knn_graph(const CosineBlock& base, std::size_t k) {
    return std::move(*exact_knn_graph(base, k, StopCheck()));
}

std::vector<CosineHit> rows_within_cosine(const CosineBlock& base, std::span<const double> query,
                                          double min_cosine) {
    const std::size_t n = base.size(), dim = base.dim();
    KORVALEN_ASSERT(query.size() == dim, "cosine scan: query dimension does not match the block");
    if (n == 0) return {};
    std::vector<double> scaled;
    if (const int e = direction_exponent(query); e != 0) {
        scaled.resize(dim);
        for (std::size_t d = 0; d < dim; ++d) scaled[d] = std::ldexp(query[d], -e);
        query = scaled;
    }
    Tile tile;
    tile.first = 0;
    tile.count = 1;
    for (std::size_t l = 0; l < 4; ++l) {
        tile.q[l] = query.data();
        tile.norm[l] = stable_norm(query.data(), dim);
    }
    const std::size_t panels = base.panel_count();
    const std::size_t segments = std::clamp<std::size_t>(panels / 256, 1, 16);
    std::vector<std::vector<CosineHit>> found(segments);
    const double work = static_cast<double>(n) * static_cast<double>(dim);
    parallel::for_each_index(segments, work < 4.0e6 ? segments + 1 : 2, [&](std::size_t s) {
        scan(base, std::span<const Tile>(&tile, 1), s * panels / segments, (s + 1) * panels / segments,
             [&](std::size_t, std::size_t row, double cosine) {
                 if (cosine >= min_cosine) found[s].push_back({row, cosine});
             });
    });
    std::vector<CosineHit> out;
    for (auto& part : found) out.insert(out.end(), part.begin(), part.end());
    return out;
}

}  // namespace korvalen
