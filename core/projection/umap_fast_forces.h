// The force coefficients of the UMAP sphere's fast epoch, over arrays of squared
// distances: the formulas of the exact epoch with x^b taken by fast_pow
// (support/fast_math.h) instead of libm, so that a batch of pairs runs as packed
// arithmetic.
//
// Every element is computed on its own by the same IEEE operations, so a batch
// gives each element the bits a batch of one gives it, in either clone and at any
// batch size; the fast epoch relies on that to give the same positions for every
// thread count and every way of splitting its pairs.
#pragma once

#include <span>

namespace korvalen {

// The curve 1 / (1 + a·D^b) over squared distances D, with the constants the
// coefficients share.
struct FastCurve {
    double a = 1.0, b = 1.0;
    double two_ab = 2.0;       // (2·a)·b
    double floor_b1 = 1.0;     // fast_pow(1e-6, b − 1)
    double minus_two_b = -2.0;

    static FastCurve of(double a, double b) noexcept;
};

// out[i] = 2ab·max(D, 1e-6)^(b−1) / (1 + a·D^b) with D = d2[i] >= 0 (the attraction
// coefficient). d2 and out have the same length; they may be the same array.
void fast_attraction(const FastCurve& curve, std::span<const double> d2, std::span<double> out);

// out[i] = −2b / ((1 + a·D'^b)·D') with D' = max(d2[i], 1e-6) (the repulsion
// coefficient). d2 and out have the same length; they may be the same array.
void fast_repulsion(const FastCurve& curve, std::span<const double> d2, std::span<double> out);

}  // namespace korvalen
