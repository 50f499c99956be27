/*
 * Ranks every triangle of three category centroids by spherical excess, keeping the top_n, and
 * gives each category the mean, minimum and maximum excess of the triangles touching it, a z-score
 * of its mean and its range scaled by the largest maximum. Side angles are computed once into an
 * n×n table. Triangles are enumerated as i < j < k with i as the row, and rows run in parallel
 * batches of 32, each with its own tallies and heap, merged in row order. Before each batch the
 * stop check is asked; a stopped run returns signatures holding only names.
 */
#include "navigator/curvature.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "geometry/constants.h"
#include "geometry/curvature.h"
#include "geometry/distance.h"
#include "geometry/total_order.h"
#include "geometry/vec3.h"
#include "pipeline/category_layer.h"
#include "support/compensated_sum.h"
#include "support/contract.h"
#include "support/parallel.h"
#include "support/top_k.h"

namespace korvalen {

namespace {

// 32-bit indices keep heap entries small; the analysis asserts the category count fits.
struct RankedTriple {
    std::uint32_t i = 0, j = 0, k = 0;
    double excess = 0.0;
};

// Higher excess first, NaN after every number, then the index triple lexicographically; e.g. (0.3,
// {0,1,2}) precedes (0.2, {0,1,3}), and at equal 0.3 {0,1,2} precedes {0,2,3}.
inline bool ranks_before(double ea, std::array<std::size_t, 3> a, double eb, std::array<std::size_t, 3> b) noexcept {
    const bool nan_a = std::isnan(ea), nan_b = std::isnan(eb);
    if (nan_a != nan_b) return nan_b;
    if (!nan_a) {
        if (ea > eb) return true;
        if (ea < eb) return false;
    }
    return a < b;
}

inline bool ranks_before(const RankedTriple& a, const RankedTriple& b) noexcept {
    return ranks_before(a.excess, {a.i, a.j, a.k}, b.excess, {b.i, b.j, b.k});
}

// The best `limit` triples offered so far, as a heap whose top ranks last.
class TopTriples {
public:
    explicit TopTriples(std::size_t limit) : limit_(limit) {}
    void offer(const RankedTriple& t) { offer_top_k(heap_, limit_, t, cmp); }
    const std::vector<RankedTriple>& items() const noexcept { return heap_; }
    // Sorts best first and hands over the storage, so it is used once, at the end.
    std::vector<RankedTriple> take_sorted() {
        std::sort(heap_.begin(), heap_.end(), cmp);
        return std::move(heap_);
    }
    void clear() noexcept { heap_.clear(); }

private:
    static bool cmp(const RankedTriple& a, const RankedTriple& b) noexcept { return ranks_before(a, b); }
    std::size_t limit_;
    std::vector<RankedTriple> heap_;
};

// Per category: the running sum (compensated: the mean of a signature holds ~C²/2
// terms) and the total-order extremes of its excesses.
struct SignatureTally {
    CompensatedSum sum;
    // Extremes start at the opposite ends of the key range so the first add sets both.
    std::int64_t lo = std::numeric_limits<std::int64_t>::max();
    std::int64_t hi = std::numeric_limits<std::int64_t>::min();
    void add(double e, std::int64_t key) noexcept {
        sum.add(e);
        lo = std::min(lo, key);
        hi = std::max(hi, key);
    }
    void merge(const SignatureTally& o) noexcept {
        sum.add(o.sum);
        lo = std::min(lo, o.lo);
        hi = std::max(hi, o.hi);
    }
};

// Rows are processed this many at a time; each row keeps its own tallies, folded
// into the totals in row order, so no result depends on the worker count.
constexpr std::size_t kRowBatch = 32;

}  // namespace

bool triple_ranks_before(const CurvatureTriple& a, const CurvatureTriple& b) noexcept {
    return ranks_before(a.excess, a.indices, b.excess, b.indices);
}

CurvatureReport curvature_analysis(std::span<const std::string> names, std::span<const SphericalPoint> centroids,
                                   std::size_t top_n, const StopCheck& stop) {
    KORVALEN_ASSERT(names.size() == centroids.size(), "curvature analysis needs one name per centroid");
    const std::size_t n = centroids.size();
    KORVALEN_ASSERT(n < std::numeric_limits<std::uint32_t>::max(), "too many categories for curvature analysis");
    CurvatureReport report;
    report.signatures.resize(n);
    for (std::size_t c = 0; c < n; ++c) report.signatures[c].name = names[c];
    // With fewer than three categories there is no triangle; signatures keep only their names and
    // no triple is reported.
    if (n < 3) return report;

    // All pairwise sides once (angle_between is symmetric bit for bit).
    std::vector<CartesianPoint> dirs(n);
    for (std::size_t i = 0; i < n; ++i) dirs[i] = unit_direction(centroids[i]);
    // Row i writes only cells (i, j) and (j, i) with j > i, so workers never share a cell; the
    // diagonal stays 0.
    std::vector<double> side(n * n, 0.0);
    parallel::for_each_index(n, 128, [&](std::size_t i) {
        for (std::size_t j = i + 1; j < n; ++j) side[i * n + j] = side[j * n + i] = angle_between(dirs[i], dirs[j]);
    });

    std::vector<SignatureTally> totals(n);
    TopTriples top(top_n);

    struct Row {
        std::vector<SignatureTally> tally;  // indexed by category; only entries >= the row are touched
        TopTriples top{0};
    };
    // Slot r serves row first + r in each batch and is reset before reuse.
    std::vector<Row> rows(std::min(kRowBatch, n));
    // The last row holding a triangle is i = n − 3; e.g. n = 5 gives rows 0, 1, 2.
    for (std::size_t first = 0; first + 2 < n; first += kRowBatch) {
        if (stop()) return report;
        const std::size_t count = std::min(kRowBatch, n - 2 - first);
        parallel::for_each_index(count, n >= 128 ? 2 : count + 1, [&](std::size_t r) {
            const std::size_t i = first + r;
            Row& row = rows[r];
            row.tally.assign(n, SignatureTally{});
            // A row never holds more than its own triples.
            const std::size_t m = n - 1 - i;
            // m categories follow row i, giving m(m − 1)/2 triples; e.g. n = 10, i = 7 gives m = 2
            // and one triple.
            row.top = TopTriples(std::min<std::size_t>(top_n, m * (m - 1) / 2));
            const double* si = side.data() + i * n;
            for (std::size_t j = i + 1; j < n; ++j) {
                const double* sj = side.data() + j * n;
                const double side_ij = si[j];
                for (std::size_t k = j + 1; k < n; ++k) {
                    const double e = excess_from_sides(sj[k], si[k], side_ij);
                    const std::int64_t key = total_order_key(e);
                    // Each triangle counts toward all three of its vertices.
                    row.tally[i].add(e, key);
                    row.tally[j].add(e, key);
                    row.tally[k].add(e, key);
                    row.top.offer({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j),
                                   static_cast<std::uint32_t>(k), e});
                }
            }
        });
        for (std::size_t r = 0; r < count; ++r) {
            const std::size_t i = first + r;
            // Only entries from c = i onward were touched by this row; folding in row order keeps
            // sums independent of the worker count.
            for (std::size_t c = i; c < n; ++c) totals[c].merge(rows[r].tally[c]);
            for (const RankedTriple& t : rows[r].top.items()) top.offer(t);
        }
    }

    // Every category lies on (n − 1)(n − 2)/2 triangles.
    const double per_category = static_cast<double>((n - 1) * (n - 2) / 2);
    double max_of_max = 0.0;
    std::int64_t max_key = std::numeric_limits<std::int64_t>::min();
    CompensatedSum mean_sum;
    for (std::size_t c = 0; c < n; ++c) {
        CategoryCurvatureSignature& s = report.signatures[c];
        // Every category lies on (n − 1)(n − 2)/2 triangles, e.g. 6 for n = 5, which divides its
        // sum.
        s.mean = totals[c].sum.value() / per_category;
        s.min = from_total_order_key(totals[c].lo);
        s.max = from_total_order_key(totals[c].hi);
        mean_sum.add(s.mean);
        // Compared by key, so max_of_max is the largest maximum under the total order.
        if (totals[c].hi > max_key) {
            max_key = totals[c].hi;
            max_of_max = s.max;
        }
    }
    const double mu = mean_sum.value() / static_cast<double>(n);
    CompensatedSum square_sum;
    for (const CategoryCurvatureSignature& s : report.signatures) square_sum.add((s.mean - mu) * (s.mean - mu));
    // A population deviation, divided by n rather than n − 1.
    const double sigma = std::sqrt(square_sum.value() / static_cast<double>(n));
    for (CategoryCurvatureSignature& s : report.signatures) {
        // When the means are (nearly) equal, sigma falls below kEpsilon and every z-score is 0
        // instead of a division blow-up.
        s.z_score = sigma > kEpsilon ? (s.mean - mu) / sigma : 0.0;
        s.normalized_range = max_of_max > kEpsilon ? (s.max - s.min) / max_of_max : 0.0;
    }

    for (const RankedTriple& t : top.take_sorted()) {
        CurvatureTriple out;
        out.indices = {t.i, t.j, t.k};
        out.categories = {names[t.i], names[t.j], names[t.k]};
        out.excess = t.excess;
        report.top_triples.push_back(std::move(out));
    }
    return report;
}

CurvatureReport curvature_analysis(std::span<const CategorySummary> summaries, std::size_t top_n,
                                   const StopCheck& stop) {
    std::vector<std::string> names(summaries.size());
    std::vector<SphericalPoint> centroids(summaries.size());
    for (std::size_t c = 0; c < summaries.size(); ++c) {
        names[c] = summaries[c].name;
        centroids[c] = summaries[c].centroid;
    }
    return curvature_analysis(names, centroids, top_n, stop);
}

CurvatureReport curvature_analysis(const CategoryLayer& layer, std::size_t top_n, const StopCheck& stop) {
    return curvature_analysis(std::span<const CategorySummary>(layer.summaries), top_n, stop);
}

}  // namespace korvalen
