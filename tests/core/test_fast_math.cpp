/*
 * Checks the fast exp, log and pow routines against libm by sweeping a million and one points over
 * each range and keeping the worst relative error. It then pins exact values at the edges of each
 * domain. Finally it checks the batched UMAP force coefficients against formulas written with
 * std::exp and std::log. max_error drives every sweep, and its arg parameter maps an evenly spaced
 * t to the argument, so the log and pow sweeps space x evenly in ln x rather than in x. The force
 * test also requires that slicing the input into batches never changes an element's bits.
 */
#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "doctest.h"
#include "projection/rng.h"
#include "projection/umap_fast_forces.h"
#include "support/fast_math.h"

using namespace korvalen;

namespace {

// The bounds support/fast_math.h states.
constexpr double kExpBound = 5e-16, kLogBound = 5e-16, kPowBound = 2e-15;
// Each sweep evaluates kPoints + 1 arguments, so both lo and hi are included, and the pow loop
// runs seven such sweeps.
constexpr int kPoints = 1000000;

// Divides by |want|, so a zero reference must never reach it; max_error skips those, and the
// edge-case test compares them exactly instead.
double relative_error(double got, double want) { return std::fabs(got - want) / std::fabs(want); }

// The largest relative error of f against g over kPoints + 1 points t evenly spaced
// in [lo, hi], the argument being arg(t).
template <typename F, typename G, typename Arg>
double max_error(double lo, double hi, Arg arg, F f, G g) {
    double worst = 0.0;
    for (int p = 0; p <= kPoints; ++p) {
        // The point is computed afresh as lo + (hi - lo) * p / kPoints, not by adding a step, so
        // no rounding accumulates and p = kPoints lands exactly on hi. For example, p = 500000
        // over [-708, 10] gives -349.
        const double x = arg(lo + (hi - lo) * p / kPoints);
        const double want = g(x);
        // Zeros of the reference are skipped because a relative error is undefined there (ln at x
        // = 1); the near-one sweep probes that neighbourhood from both sides.
        if (want != 0.0) worst = std::fmax(worst, relative_error(f(x), want));
    }
    return worst;
}

const auto identity = [](double t) { return t; };
// Turns the sweep variable into e^t, so a range [log(a), log(b)] samples x geometrically between a
// and b.
const auto exp_of = [](double t) { return std::exp(t); };

}  // namespace

TEST_CASE("fast exp, log and pow stay within their stated error of libm over the ranges the epoch uses") {
    // The sweep stops at -708 because fast_exp flushes smaller arguments to 0, where the relative
    // error against libm's nonzero subnormal result would be exactly 1.
    const double exp_error =
        max_error(-708.0, 10.0, identity, [](double y) { return fast_exp(y); }, [](double y) { return std::exp(y); });
    // x runs geometrically from DBL_MIN, the smallest normal double, up to 4.
    const double log_error = max_error(std::log(DBL_MIN), std::log(4.0), exp_of, [](double x) { return fast_log(x); },
                                       [](double x) { return std::log(x); });
    // ln near 1, where its relative accuracy is hardest to keep.
    const double log_near_one = max_error(1.0 - 1e-4, 1.0 + 1e-4, identity, [](double x) { return fast_log(x); },
                                          [](double x) { return std::log(x); });
    MESSAGE("fast_exp " << exp_error << ", fast_log " << log_error << " (near 1: " << log_near_one << ")");
    CHECK(exp_error <= kExpBound);
    CHECK(log_error <= kLogBound);
    CHECK(log_near_one <= kLogBound);
    for (const double b : {0.1, 0.5, 0.7915, 1.0, 1.5, 1.93, 2.5}) {
        CAPTURE(b);
        // The reference is exp(b·ln x) rather than std::pow, with x spanning 1e-12 to 4 for each
        // exponent.
        const double pow_error = max_error(
            std::log(1e-12), std::log(4.0), exp_of, [b](double x) { return fast_pow(x, b); },
            [b](double x) { return std::exp(b * std::log(x)); });
        MESSAGE("fast_pow b = " << b << ": " << pow_error);
        CHECK(pow_error <= kPowBound);
    }
}

TEST_CASE("fast exp, log and pow at the edges of their domains") {
    struct Case {
        const char* name;
        double got, want;
    };
    const Case cases[] = {
        {"exp(0)", fast_exp(0.0), 1.0},
        {"exp(1)", fast_exp(1.0), std::exp(1.0)},
        {"exp below -708 flushes to 0", fast_exp(-708.5), 0.0},
        {"exp(-1000)", fast_exp(-1000.0), 0.0},
        {"exp(-inf)", fast_exp(-INFINITY), 0.0},
        {"log(1)", fast_log(1.0), 0.0},
        {"log(2)", fast_log(2.0), std::log(2.0)},
        {"log(DBL_MIN)", fast_log(DBL_MIN), std::log(DBL_MIN)},
        {"log(DBL_MAX)", fast_log(DBL_MAX), std::log(DBL_MAX)},
        {"pow(0, b)", fast_pow(0.0, 0.79), 0.0},
        {"pow of a subnormal", fast_pow(1e-310, 0.1), 0.0},
        {"pow(1, b)", fast_pow(1.0, 1.7), 1.0},
        {"pow(4, 0.5)", fast_pow(4.0, 0.5), 2.0},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        // Results expected to be exactly 0, 1 or 2 must match bit for bit. The others only need to
        // fall within the log bound: exp(1) and the four log cases.
        if (c.want == 0.0 || c.want == 1.0 || c.want == 2.0) CHECK(c.got == c.want);
        else CHECK(relative_error(c.got, c.want) <= kLogBound);
    }
}

TEST_CASE("fast force coefficients: libm's formulas to rounding, each element's bits independent of its batch") {
    const auto [a, b] = std::pair{1.577, 0.8951};  // the curve of min_dist 0.1
    // The curve is built once from a and b, and both force routines take it together with the
    // squared distances.
    const FastCurve curve = FastCurve::of(a, b);
    SplitMix64 rng(7);
    std::vector<double> d2(203);
    for (std::size_t i = 0; i < d2.size(); ++i) {
        // Keeps the top 53 bits of a 64-bit draw and scales them by 2^-53, giving a uniform double
        // in [0, 1).
        const double u = static_cast<double>(rng.next_u64() >> 11) * 0x1p-53;
        // Indices 0, 17, 34, ... are exact zeros, other multiples of 13 lie below 1e-9, and the
        // rest lie in [0, 4). Having 203 elements, an odd count, means any even batch width leaves
        // a tail.
        d2[i] = i % 17 == 0 ? 0.0 : (i % 13 == 0 ? 1e-9 * u : 4.0 * u);  // zeros and values below the 1e-6 floor
    }
    const auto power = [](double x, double e) { return std::exp(e * std::log(x)); };
    std::vector<double> attract(d2.size()), repel(d2.size());
    fast_attraction(curve, d2, attract);
    fast_repulsion(curve, d2, repel);
    for (std::size_t i = 0; i < d2.size(); ++i) {
        CAPTURE(d2[i]);
        const double d = d2[i], db = power(d, b), dp = std::max(d, 1e-6);
        // Attraction is 2ab·d^(b-1)/(1 + a·d^b). Below the 1e-6 floor only d^(b-1) is taken at
        // 1e-6, while d^b keeps the true d. At d = 0 this gives a numerator of 2ab·(1e-6)^(b-1)
        // and a denominator of 1, since power(0, b) = exp(-inf) = 0.
        const double want_attract = 2.0 * a * b * (d >= 1e-6 ? db / d : power(1e-6, b - 1.0)) / (1.0 + a * db);
        // Repulsion clamps the distance to 1e-6 before everything else: -2b / ((1 + a·dp^b)·dp).
        const double want_repel = -2.0 * b / ((1.0 + a * power(dp, b)) * dp);
        CHECK(relative_error(attract[i], want_attract) <= 1e-14);
        CHECK(relative_error(repel[i], want_repel) <= 1e-14);
    }
    // Every batch length (the packed body and every tail) and every offset give an
    // element the bits it has alone.
    for (std::size_t len = 1; len <= 19; ++len)
        for (std::size_t start = 0; start + len <= d2.size(); start += 23) {
            CAPTURE(len);
            CAPTURE(start);
            std::vector<double> out_a(len), out_r(len);
            fast_attraction(curve, {d2.data() + start, len}, out_a);
            fast_repulsion(curve, {d2.data() + start, len}, out_r);
            for (std::size_t i = 0; i < len; ++i) {
                double one_a = 0.0, one_r = 0.0;
                // The same element recomputed as a batch of one.
                fast_attraction(curve, {&d2[start + i], 1}, {&one_a, 1});
                fast_repulsion(curve, {&d2[start + i], 1}, {&one_r, 1});
                CHECK(std::bit_cast<std::uint64_t>(out_a[i]) == std::bit_cast<std::uint64_t>(one_a));
                CHECK(std::bit_cast<std::uint64_t>(out_r[i]) == std::bit_cast<std::uint64_t>(one_r));
                // The attraction must also equal the value from the full 203-element run, so it
                // never depends on its neighbours in the batch.
                CHECK(std::bit_cast<std::uint64_t>(out_a[i]) == std::bit_cast<std::uint64_t>(attract[start + i]));
            }
        }
}
