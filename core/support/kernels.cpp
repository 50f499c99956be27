/*
 * Defines the three kernels that are built once per target and chosen at load time: an eight-lane
 * dot product, a plain axpy and a 4 × 8 rank-k tile update. Each keeps one fixed summation order.
 */
#include "support/kernels.h"

#include "support/target_clones.h"

namespace korvalen {

KORVALEN_VECTOR_CLONES
double dot(const double* a, const double* b, std::size_t n) noexcept {
    double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t j = 0; j < 8; ++j) acc[j] += a[i + j] * b[i + j];
    double tail = 0.0;
    for (; i < n; ++i) tail += a[i] * b[i];
    // Lane j is paired with lane j+4 before the halves meet, and the tail is added last. For n =
    // 19, indices 0–15 fill the lanes and 16–18 form the tail.
    return (((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]))) + tail;
}

KORVALEN_VECTOR_CLONES
void axpy(double* y, double s, const double* x, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) y[i] += s * x[i];
}

KORVALEN_VECTOR_CLONES
void gram_tile_4x8(const double* a, const double* b, std::size_t rows, double* g, std::size_t ld) noexcept {
    // Each 32-byte vector holds four doubles, so a row of the 8-wide tile is two accumulators
    // (columns 0–3 and 4–7).
    typedef double v4d __attribute__((vector_size(32)));
    v4d c00{}, c01{}, c10{}, c11{}, c20{}, c21{}, c30{}, c31{};
    for (std::size_t k = 0; k < rows; ++k) {
        const double* ak = a + k * 8;
        v4d b0, b1;
        // memcpy loads put no alignment requirement on b.
        std::memcpy(&b0, b + k * 8, sizeof b0);
        std::memcpy(&b1, b + k * 8 + 4, sizeof b1);
        const double a0 = ak[0], a1 = ak[1], a2 = ak[2], a3 = ak[3];
        c00 += a0 * b0;
        c01 += a0 * b1;
        c10 += a1 * b0;
        c11 += a1 * b1;
        c20 += a2 * b0;
        c21 += a2 * b1;
        c30 += a3 * b0;
        c31 += a3 * b1;
    }
    const v4d acc[4][2] = {{c00, c01}, {c10, c11}, {c20, c21}, {c30, c31}};
    // The tile is added into g, not stored, so g must already hold its starting values; row ii
    // writes columns h·4+jj, 0 to 7.
    for (std::size_t ii = 0; ii < 4; ++ii)
        for (std::size_t h = 0; h < 2; ++h)
            for (std::size_t jj = 0; jj < 4; ++jj) g[ii * ld + h * 4 + jj] += acc[ii][h][jj];
}

}  // namespace korvalen
