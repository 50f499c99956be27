// The deterministic vector kernels shared by the projections, the neighbour forest
// and the category layer. Each states its summation order: results depend on it in
// the last bits, and callers that must reproduce an earlier result (a stored point
// descending the forest exactly the way it was partitioned) pick the kernel whose
// order they were built with. None reassociates a sum across calls or threads.
//
// dot, axpy and gram_tile_4x8 are compiled twice (x86-64 baseline and x86-64-v3) and
// picked at load time; the v3 clone may fuse a multiply and an add, so a machine
// without AVX2 can differ from one with it in the last bits. The inline kernels are
// compiled once, for the baseline, and inlined into their hot loops.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>
#include <cstring>

namespace korvalen {

// Σ a_i b_i over n values in eight interleaved lanes (lane j takes i ≡ j mod 8),
// combined as ((l0+l4)+(l1+l5))+((l2+l6)+(l3+l7)), then the tail summed in order.
double dot(const double* a, const double* b, std::size_t n) noexcept;

// √(Σ v_i²) through dot: the plain Euclidean length the eigen-solvers use for their
// iterates (unit scale, so no guard against overflow).
inline double norm(const std::vector<double>& v) noexcept { return std::sqrt(dot(v.data(), v.data(), v.size())); }

// y_i += s · x_i for i < n.
void axpy(double* y, double s, const double* x, std::size_t n) noexcept;

// Rank-k update of one 4 × 8 tile: g[ii·ld + jj] += Σ_k a[k·8 + ii] · b[k·8 + jj] for
// ii < 4, jj < 8 over `rows` values of k, each sum in k order. a and b point into
// panels whose rows are 8 contiguous doubles (a offset to the tile's first column).
void gram_tile_4x8(const double* a, const double* b, std::size_t rows, double* g, std::size_t ld) noexcept;

// Σ a_i b_i over n values in four interleaved lanes (lane j takes i ≡ j mod 4, the
// tail joins lane 0), combined as (l0+l1)+(l2+l3).
inline double dot4(const double* a, const double* b, std::size_t n) noexcept {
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

// Single-precision dot product in eight lanes (the tail joins lane 0), combined as
// ((l0+l1)+(l2+l3))+((l4+l5)+(l6+l7)). Used only for screening with an error bound.
inline float dot_f32(const float* a, const float* b, std::size_t n) noexcept {
    float s[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t l = 0; l < 8; ++l) s[l] += a[i + l] * b[i + l];
    for (; i < n; ++i) s[0] += a[i] * b[i];
    return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// Register tile of 4 rows × 4 columns: dots[t·ld + j] = Σ_d x[t][d] · panel[d·4 + j],
// each of the 16 sums in plain index order (a multiply then an add per term, so
// every value equals the scalar loop's bit for bit). `panel` holds 4 columns
// interleaved by dimension (dim × 4, contiguous).
#if defined(__GNUC__)
inline void tile_dots_4x4(const double* const* x, const double* panel, std::size_t ld, std::size_t dim,
                          double* dots) noexcept {
    // Two-lane vectors keep the 16 sums in 8 registers.
    using Lanes = double __attribute__((vector_size(16)));
    const auto load = [](const double* p) noexcept {
        Lanes v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    Lanes a00{}, a01{}, a10{}, a11{}, a20{}, a21{}, a30{}, a31{};
    const double *x0 = x[0], *x1 = x[1], *x2 = x[2], *x3 = x[3];
    for (std::size_t d = 0; d < dim; ++d, panel += 4) {
        const Lanes c0 = load(panel), c1 = load(panel + 2);
        const Lanes b0 = {x0[d], x0[d]}, b1 = {x1[d], x1[d]}, b2 = {x2[d], x2[d]}, b3 = {x3[d], x3[d]};
        a00 += b0 * c0;
        a01 += b0 * c1;
        a10 += b1 * c0;
        a11 += b1 * c1;
        a20 += b2 * c0;
        a21 += b2 * c1;
        a30 += b3 * c0;
        a31 += b3 * c1;
    }
    std::memcpy(dots, &a00, sizeof a00);
    std::memcpy(dots + 2, &a01, sizeof a01);
    std::memcpy(dots + ld, &a10, sizeof a10);
    std::memcpy(dots + ld + 2, &a11, sizeof a11);
    std::memcpy(dots + 2 * ld, &a20, sizeof a20);
    std::memcpy(dots + 2 * ld + 2, &a21, sizeof a21);
    std::memcpy(dots + 3 * ld, &a30, sizeof a30);
    std::memcpy(dots + 3 * ld + 2, &a31, sizeof a31);
}
#else
inline void tile_dots_4x4(const double* const* x, const double* panel, std::size_t ld, std::size_t dim,
                          double* dots) noexcept {
    double acc[4][4] = {};
    for (std::size_t d = 0; d < dim; ++d, panel += 4)
        for (std::size_t t = 0; t < 4; ++t)
            for (std::size_t j = 0; j < 4; ++j) acc[t][j] += x[t][d] * panel[j];
    for (std::size_t t = 0; t < 4; ++t)
        for (std::size_t j = 0; j < 4; ++j) dots[t * ld + j] = acc[t][j];
}
#endif

}  // namespace korvalen
