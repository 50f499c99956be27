// Compiled with -ffp-contract=off (no multiply fused into an add, so the baseline
// and the x86-64-v3 clone round alike) and -fno-trapping-math (floating-point
// selects may then be if-converted, so the loops vectorise; no result changes).
#include "projection/umap_fast_forces.h"

#include <algorithm>
#include <cstddef>

#include "support/contract.h"
#include "support/fast_math.h"
#include "support/target_clones.h"

namespace korvalen {

FastCurve FastCurve::of(double a, double b) noexcept {
    return {a, b, 2.0 * a * b, fast_pow(1e-6, b - 1.0), -2.0 * b};
}

// Both clones give the same bits (see the file's compile options).
KORVALEN_VECTOR_CLONES
void fast_attraction(const FastCurve& curve, std::span<const double> d2, std::span<double> out) {
    KORVALEN_ASSERT(d2.size() == out.size(), "fast_attraction: one output per distance");
    const double a = curve.a, b = curve.b, two_ab = curve.two_ab, floor_b1 = curve.floor_b1;
    const double* x = d2.data();
    double* y = out.data();
    const std::size_t n = d2.size();
    for (std::size_t i = 0; i < n; ++i) {
        const double d = x[i];
        const double db = fast_pow(d, b);
        const double ratio = db / d;  // NaN at d = 0, not selected then
        const double dm_b1 = d >= 1e-6 ? ratio : floor_b1;
        y[i] = two_ab * dm_b1 / (1.0 + a * db);
    }
}

KORVALEN_VECTOR_CLONES
void fast_repulsion(const FastCurve& curve, std::span<const double> d2, std::span<double> out) {
    KORVALEN_ASSERT(d2.size() == out.size(), "fast_repulsion: one output per distance");
    const double a = curve.a, b = curve.b, minus_two_b = curve.minus_two_b;
    const double* x = d2.data();
    double* y = out.data();
    const std::size_t n = d2.size();
    for (std::size_t i = 0; i < n; ++i) {
        const double dp = std::max(x[i], 1e-6);
        y[i] = minus_two_b / ((1.0 + a * fast_pow(dp, b)) * dp);
    }
}

}  // namespace korvalen
