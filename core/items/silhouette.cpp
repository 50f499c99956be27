#include "items/silhouette.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "geometry/constants.h"
#include "items/vector_angle.h"
#include "support/contract.h"
#include "support/parallel.h"

namespace korvalen {
namespace {

// Columns per block of the distance row: small enough to stay in L1 with the
// coordinates, large enough for the loops to vectorise.
constexpr std::size_t kBlock = 256;
// Rows below which the quadratic pass stays on the calling thread.
constexpr std::size_t kMinParallelRows = 512;

// Per-point silhouette value from its per-cluster distance sums.
double point_score(const double* sums, const std::size_t* counts, std::size_t k, std::size_t own) {
    const double a = counts[own] > 1 ? sums[own] / static_cast<double>(counts[own] - 1) : 0.0;
    double b = 0.0;
    bool have_b = false;
    for (std::size_t c = 0; c < k; ++c) {
        if (c == own || counts[c] == 0) continue;
        const double mean = sums[c] / static_cast<double>(counts[c]);
        if (!have_b || mean < b) b = mean;
        have_b = true;
    }
    const double m = std::max(a, b);
    return m > 0.0 ? (b - a) / m : 0.0;
}

void check_clustering(std::size_t n, const Clustering& c) {
    KORVALEN_ASSERT(c.assignments.size() == n, "silhouette: one assignment per point required");
    for (const std::size_t a : c.assignments) {
        KORVALEN_ASSERT(a < c.k, "silhouette: assignment outside the cluster range");
    }
}

// asin(s) = s + s·t·P(t) with t = s², s in [0, 1/2]: P interpolates
// (asin(√t) − √t) / t^{3/2} at Chebyshev nodes of [0, 1/4] (relative error 2e-16,
// which the small correction term s·t·P(t) shrinks well below one ulp of asin).
constexpr double kAsinP[] = {
    0.16666666666666669,  0.07499999999998433,   0.04464285714635543, 0.030381944138531247, 0.02237217294214989,
    0.017352392720869973, 0.013971212973552933,  0.011479177415184906, 0.01032281435018578, 0.005457506718640358,
    0.01740087944269402,  -0.014851887071247204, 0.028757851367421566};

}  // namespace

namespace {

// acos v = π/2 − asin v for |v| <= 1/2; above, acos |v| = 2·asin √((1 − |v|)/2),
// mirrored to π − … for negative v. One lane; the SSE2 form below performs the
// very same IEEE operations two lanes at a time (same bits).
inline double arccos_one(double v) noexcept {
    const double a = std::fabs(v);
    const bool outer = a > 0.5;
    const double t = outer ? (1.0 - a) * 0.5 : a * a;
    const double s = outer ? std::sqrt(t) : a;
    double p = kAsinP[12];
    for (int c = 11; c >= 0; --c) p = p * t + kAsinP[c];
    const double asin_s = s + s * t * p;
    if (!outer) return kPi / 2 - std::copysign(asin_s, v);
    const double twice = 2.0 * asin_s;
    return v < 0 ? kPi - twice : twice;
}

#if defined(__SSE2__)
// Written with intrinsics: with trapping math (the default) the compiler will
// not turn the branches above into vector selects by itself.
inline __m128d select(__m128d mask, __m128d yes, __m128d no) noexcept {
    return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no));
}

inline __m128d arccos_two(__m128d v) noexcept {
    const __m128d sign = _mm_set1_pd(-0.0);
    const __m128d a = _mm_andnot_pd(sign, v);
    const __m128d outer = _mm_cmpgt_pd(a, _mm_set1_pd(0.5));
    const __m128d t = select(outer, _mm_mul_pd(_mm_sub_pd(_mm_set1_pd(1.0), a), _mm_set1_pd(0.5)), _mm_mul_pd(a, a));
    const __m128d s = select(outer, _mm_sqrt_pd(t), a);
    __m128d p = _mm_set1_pd(kAsinP[12]);
    for (int c = 11; c >= 0; --c) p = _mm_add_pd(_mm_mul_pd(p, t), _mm_set1_pd(kAsinP[c]));
    const __m128d asin_s = _mm_add_pd(s, _mm_mul_pd(_mm_mul_pd(s, t), p));
    // copysign(asin_s, v): asin_s is never negative.
    const __m128d signed_asin = _mm_or_pd(asin_s, _mm_and_pd(sign, v));
    const __m128d inner = _mm_sub_pd(_mm_set1_pd(kPi / 2), signed_asin);
    const __m128d twice = _mm_mul_pd(_mm_set1_pd(2.0), asin_s);
    const __m128d mirrored = _mm_sub_pd(_mm_set1_pd(kPi), twice);
    const __m128d negative = _mm_cmplt_pd(v, _mm_setzero_pd());
    return select(outer, select(negative, mirrored, twice), inner);
}
#endif

}  // namespace

void arccos_block(std::span<const double> in, std::span<double> out) noexcept {
    const std::size_t len = std::min(in.size(), out.size());
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 2 <= len; i += 2) _mm_storeu_pd(out.data() + i, arccos_two(_mm_loadu_pd(in.data() + i)));
#endif
    for (; i < len; ++i) out[i] = arccos_one(in[i]);
}

std::vector<double> silhouettes(std::span<const CartesianPoint> points, std::span<const Clustering> clusterings) {
    const std::size_t n = points.size();
    std::vector<double> out(clusterings.size(), 0.0);
    if (n == 0) return out;

    // Clusterings that need the pairwise pass (k >= 2), each owning the column range
    // [offset, offset + k) of a point's per-cluster sums.
    std::vector<std::size_t> active, offset;
    std::size_t columns = 0;
    for (std::size_t s = 0; s < clusterings.size(); ++s) {
        check_clustering(n, clusterings[s]);
        if (clusterings[s].k < 2) continue;
        active.push_back(s);
        offset.push_back(columns);
        columns += clusterings[s].k;
    }
    if (active.empty()) return out;
    const std::size_t m = active.size();

    std::vector<std::size_t> counts(columns, 0);
    // label[j * m + t]: the sum column that point j feeds for active clustering t.
    std::vector<std::uint32_t> label(n * m);
    KORVALEN_ASSERT(columns <= std::numeric_limits<std::uint32_t>::max(), "silhouette: too many clusters");
    for (std::size_t t = 0; t < m; ++t) {
        const auto& a = clusterings[active[t]].assignments;
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t col = offset[t] + a[j];
            label[j * m + t] = static_cast<std::uint32_t>(col);
            ++counts[col];
        }
    }

    // Coordinates and norms as separate arrays so the distance loop vectorises.
    std::vector<double> xs(n), ys(n), zs(n), norms(n);
    for (std::size_t j = 0; j < n; ++j) {
        xs[j] = points[j].x;
        ys[j] = points[j].y;
        zs[j] = points[j].z;
        norms[j] = magnitude(points[j]);
    }

    // score[i * m + t]: point i's silhouette value under active clustering t.
    std::vector<double> score(n * m, 0.0);
    const std::size_t blocks = std::min<std::size_t>(n, 8 * static_cast<std::size_t>(parallel::max_threads()));
    parallel::for_each_block(n, blocks, kMinParallelRows, [&](std::size_t begin, std::size_t end) {
        std::vector<double> sums(columns);
        double dist[kBlock];
        for (std::size_t i = begin; i < end; ++i) {
            std::fill(sums.begin(), sums.end(), 0.0);
            const double xi = xs[i], yi = ys[i], zi = zs[i], ni = norms[i];
            for (std::size_t j0 = 0; j0 < n; j0 += kBlock) {
                const std::size_t len = std::min(kBlock, n - j0);
                const double* xj = xs.data() + j0;
                const double* yj = ys.data() + j0;
                const double* zj = zs.data() + j0;
                const double* nj = norms.data() + j0;
                // Cosine of the angle; a norm product below epsilon counts as
                // cosine 1 (distance exactly 0), as does the point itself.
                for (std::size_t jj = 0; jj < len; ++jj) {
                    const double product = ni * nj[jj];
                    const double cosine = (xi * xj[jj] + yi * yj[jj] + zi * zj[jj]) / product;
                    const double clamped = cosine < -1.0 ? -1.0 : (cosine > 1.0 ? 1.0 : cosine);
                    dist[jj] = product < kEpsilon ? 1.0 : clamped;
                }
                if (i >= j0 && i < j0 + len) dist[i - j0] = 1.0;
                arccos_block(std::span<const double>(dist, len), std::span<double>(dist, len));
                const std::uint32_t* lab = label.data() + j0 * m;
                for (std::size_t jj = 0; jj < len; ++jj) {
                    for (std::size_t t = 0; t < m; ++t) sums[lab[jj * m + t]] += dist[jj];
                }
            }
            for (std::size_t t = 0; t < m; ++t) {
                const std::size_t own = label[i * m + t] - offset[t];
                score[i * m + t] = point_score(sums.data() + offset[t], counts.data() + offset[t],
                                               clusterings[active[t]].k, own);
            }
        }
    });

    for (std::size_t t = 0; t < m; ++t) {
        double total = 0.0;
        for (std::size_t i = 0; i < n; ++i) total += score[i * m + t];
        out[active[t]] = total / static_cast<double>(n);
    }
    return out;
}

double silhouette(std::span<const CartesianPoint> points, const Clustering& clustering) {
    return silhouettes(points, std::span<const Clustering>(&clustering, 1))[0];
}

double silhouette_reference(std::span<const CartesianPoint> points, const Clustering& clustering) {
    const std::size_t n = points.size();
    check_clustering(n, clustering);
    const std::size_t k = clustering.k;
    if (k < 2 || n == 0) return 0.0;
    std::vector<std::size_t> counts(k, 0);
    for (const std::size_t a : clustering.assignments) ++counts[a];
    double total = 0.0;
    std::vector<double> sums(k);
    for (std::size_t i = 0; i < n; ++i) {
        std::fill(sums.begin(), sums.end(), 0.0);
        for (std::size_t j = 0; j < n; ++j) {
            if (j != i) sums[clustering.assignments[j]] += vector_angle(points[i], points[j]);
        }
        total += point_score(sums.data(), counts.data(), k, clustering.assignments[i]);
    }
    return total / static_cast<double>(n);
}

}  // namespace korvalen
