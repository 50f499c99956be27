// Exact cosine search over a block of embedding rows: the k most similar rows of
// each query, the rows above a cosine threshold, the exact k-nearest-neighbour
// graph of the rows themselves, and (for fidelity measurements) the rank of chosen
// rows among all rows. One scan serves them all.
//
// Cosine of a query q and row x: dot(q, x) / (|q| · |x|), 0 when either norm is 0.
// Every dot product is one sum in dimension order (a multiply and an add per term,
// or one fused multiply-add on machines with AVX2), whichever tile, thread or call
// computes it, so results are bit-identical from run to run and for any number of
// threads. Rows are ordered by cosine, higher first, equal cosines by lower index,
// NaN after every number.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "support/parallel.h"
#include "support/stop.h"

namespace korvalen {

// 0 for a vector whose Euclidean norm is 0, in [2^-400, 2^400] or not finite
// because of a NaN or infinite value; otherwise the exponent e with
// max |v_i| / 2^e in [0.5, 1). Dividing by 2^e keeps every ratio of components, and
// for vectors that need no scaling the searches keep their exact bits.
int direction_exponent(std::span<const double> v) noexcept;

// The rows of an n × dim matrix as the scan reads them: panels of kPanelRows rows
// interleaved by dimension (row r's value d at panel r / 8, offset d · 8 + r % 8),
// the last panel padded with zero rows, with every row's Euclidean norm. Stored in
// single precision when every value survives the round trip to float exactly (the
// usual case for model embeddings: the scan then reads half the bytes and loses
// nothing), in double precision otherwise; sums are always in double precision.
//
// A row whose norm lies outside [2^-400, 2^400] is stored times an exact power of
// two that brings its largest magnitude to [0.5, 1) (its direction exponent): the
// dot products of the scan then neither overflow nor underflow at any finite
// scale, and the cosines are those of the rows as given. norm() is the norm of the
// stored values; copy_row() gives the row as given, copy_direction_row() as stored.
// Queries are treated the same way by the searches (direction_exponent).
class CosineBlock {
public:
    static constexpr std::size_t kPanelRows = 8;

    CosineBlock() = default;
    // Copies `values` (n × dim, row-major).
    static CosineBlock from_matrix(std::span<const double> values, std::size_t n, std::size_t dim);
    // Copies the rows row(0) ... row(n - 1), each a span of `dim` doubles.
    // The rows are read on the workers, a panel per task (row(i) must only read
    // shared state); the block is the same for any number of threads.
    template <typename RowFn>
    static CosineBlock from_rows(std::size_t n, std::size_t dim, RowFn&& row) {
        CosineBlock b;
        b.n_ = n;
        b.dim_ = dim;
        const std::size_t panels = b.panel_count();
        const std::size_t min_parallel = n * dim >= kParallelValues ? 2 : panels + 1;
        // Each row's scale exponent (0 for ordinary rows) and whether every row
        // survives single precision once scaled.
        std::vector<int> exps(n, 0);
        std::vector<char> exact(panels, 1);
        parallel::for_each_index(panels, min_parallel, [&](std::size_t p) {
            for (std::size_t i = p * kPanelRows; i < std::min(n, (p + 1) * kPanelRows); ++i) {
                exps[i] = direction_exponent(row(i));
                if (!exact[p]) continue;
                for (const double v : row(i))
                    if (!fits_float(std::ldexp(v, -exps[i]))) {
                        exact[p] = 0;
                        break;
                    }
            }
        });
        b.single_ = std::find(exact.begin(), exact.end(), 0) == exact.end();
        if (std::any_of(exps.begin(), exps.end(), [](int e) { return e != 0; })) b.exps_ = std::move(exps);
        b.allocate();
        parallel::for_each_index(panels, min_parallel, [&](std::size_t p) {
            for (std::size_t i = p * kPanelRows; i < std::min(n, (p + 1) * kPanelRows); ++i) b.set_row(i, row(i));
        });
        return b;
    }

    std::size_t size() const noexcept { return n_; }
    std::size_t dim() const noexcept { return dim_; }
    bool single_precision() const noexcept { return single_; }
    std::size_t panel_count() const noexcept { return (n_ + kPanelRows - 1) / kPanelRows; }
    // The Euclidean norm of the stored values of `row` (of the row as given unless it
    // was scaled to its direction).
    double norm(std::size_t row) const noexcept { return norms_[row]; }
    // Writes row `row` (dim values, as given) into `out`.
    void copy_row(std::size_t row, std::span<double> out) const noexcept;
    // Writes the stored values of `row` (the row divided by 2^direction exponent).
    void copy_direction_row(std::size_t row, std::span<double> out) const noexcept;
    std::vector<double> row(std::size_t row) const;
    // Bytes the stored values and norms take.
    std::size_t memory_bytes() const noexcept;

    const float* panel_f32(std::size_t panel) const noexcept { return f32_.data() + panel * dim_ * kPanelRows; }
    const double* panel_f64(std::size_t panel) const noexcept { return f64_.data() + panel * dim_ * kPanelRows; }

    bool operator==(const CosineBlock& other) const = default;

private:
    // Values from which copying the rows goes on the workers.
    static constexpr std::size_t kParallelValues = std::size_t{1} << 16;
    static bool fits_float(double v) noexcept {
        return static_cast<double>(static_cast<float>(v)) == v || v != v;
    }
    void allocate();
    void set_row(std::size_t row, std::span<const double> values);
    int exponent(std::size_t row) const noexcept { return exps_.empty() ? 0 : exps_[row]; }

    std::size_t n_ = 0;
    std::size_t dim_ = 0;
    bool single_ = true;
    std::vector<float> f32_;   // panel_count() × dim × 8 when single_
    std::vector<double> f64_;  // the same in double precision otherwise
    std::vector<double> norms_;
    std::vector<int> exps_;  // per row direction exponent; empty when no row is scaled
};

// One row of a result: its index and its cosine to the query.
struct CosineHit {
    std::size_t index = 0;
    double cosine = 0.0;
    bool operator==(const CosineHit&) const = default;
};

// The search order: a before b when a's cosine is higher, or equal with a lower index
// (NaN after every number, equal NaNs by index).
inline bool cosine_before(const CosineHit& a, const CosineHit& b) noexcept {
    const bool an = a.cosine != a.cosine, bn = b.cosine != b.cosine;
    if (an != bn) return bn;
    if (!an && a.cosine != b.cosine) return a.cosine > b.cosine;
    return a.index < b.index;
}

// No row to skip.
inline constexpr std::size_t kNoRow = std::numeric_limits<std::size_t>::max();

// What one exact search asks for: `m` queries (m × base.dim() values, row-major),
// the k best rows of each, optionally a row to skip per query (`exclude`, empty or
// m entries, kNoRow for none) and, per query, rows whose rank is wanted (`watch`,
// empty or m lists).
struct ExactKnnRequest {
    std::span<const double> queries;
    std::size_t m = 0;
    std::size_t k = 10;
    std::span<const std::size_t> exclude;
    std::span<const std::vector<std::size_t>> watch;
};

struct ExactKnnResult {
    // Per query, min(k, rows not skipped) hits in search order.
    std::vector<std::vector<CosineHit>> hits;
    // Per query (when watch lists were given), the 1-based rank of each watched row
    // among the rows not skipped, in the watch list's order (0 for a skipped or
    // out-of-range row).
    std::vector<std::vector<std::size_t>> watch_ranks;
};

// The exact search. Parallel over blocks of queries and ranges of rows; memory
// grows with m · k and the watch lists, never with m · n.
ExactKnnResult exact_knn(const CosineBlock& base, const ExactKnnRequest& request);

// Whether a batch may be screened with 512-bit vectors where the machine has them
// (true by default). The answers are the same either way; tests turn it off to
// exercise the other kernel.
void allow_wide_screen(bool allowed) noexcept;

// The k best rows for one query (query.size() == base.dim()).
std::vector<CosineHit> exact_knn_one(const CosineBlock& base, std::span<const double> query, std::size_t k,
                                     std::size_t exclude = kNoRow);

// The exact k-nearest-neighbour graph of the rows themselves (each row skips
// itself): n lists of min(k, n - 1) hits. Rows are read back as queries a block at
// a time, so memory stays at n · k hits plus one block.
std::vector<std::vector<CosineHit>> exact_knn_graph(const CosineBlock& base, std::size_t k);
// The same, polling `stop` before each block of rows (a block takes about a tenth
// of a second); nothing once stopped.
std::optional<std::vector<std::vector<CosineHit>>> exact_knn_graph(const CosineBlock& base, std::size_t k,
                                                                   const StopCheck& stop);

// Every row whose cosine to `query` is at least `min_cosine`, in row order.
std::vector<CosineHit> rows_within_cosine(const CosineBlock& base, std::span<const double> query,
                                          double min_cosine);

}  // namespace korvalen
