// Portable exp, log and x^b that gcc vectorises: plain C++ range reduction and
// polynomials, with no table, no branch on the value and no library call, so a
// loop over an array of arguments becomes packed SSE2 (or, in a clone built for
// x86-64-v3, AVX2) arithmetic.
//
// The same bits everywhere: every step is one IEEE operation (+, −, ×, ÷, or an
// integer operation on the bit pattern) rounded to nearest, and packed lanes round
// exactly as the scalar instruction does. That holds only where the compiler does
// not fuse a multiply and an add into one FMA: a source that calls these functions
// on a path whose bits matter is compiled with -ffp-contract=off (CMakeLists.txt;
// there also -fno-trapping-math, without which gcc 12 keeps the selects below as
// branches and does not vectorise the loop).
//
// Measured maximum relative error against glibc's libm (std::exp, std::log, and
// exp(b·log x) as the exact epoch takes x^b), over 10^6 + 1 points evenly spaced in
// y for exp and in ln x for log and pow, on the ranges the UMAP epoch uses (squared
// chord lengths on the unit sphere, the exponents b of its curve); the stated
// bound is what tests/core/test_fast_math.cpp checks:
//   fast_exp,  y in [−708, 10]:                    4.7e-16  (bound 5e-16)
//   fast_log,  x in [DBL_MIN, 4]:                  3.8e-16, 4.3e-16 near x = 1 (bound 5e-16)
//   fast_pow,  x in [1e-12, 4], b in [0.1, 2.5]:   1.2e-15 at b = 2.5 (bound 2e-15)
// (x^b's error grows with |b·ln x|: an error of ln x is multiplied by b·ln x in
// the result, as it is for libm's exp(b·log x)).
// Outside the domains: fast_exp(y) is 0 for y < −708 (where e^y is subnormal or
// 0) and not meaningful above 709; fast_log is meaningful for positive normal x
// only; fast_pow(x, b) is 0 for x below DBL_MIN (0 included), as x^b is then below
// the precision 1 + a·x^b can hold for b >= 0.1.
#pragma once

#include <bit>
#include <cfloat>
#include <cstdint>

namespace korvalen {

namespace fast_math_detail {
// ln 2 split so that k·kLn2Hi is exact for |k| < 2^21 (the low 21 bits of
// kLn2Hi's significand are zero); kLn2Lo carries the rest.
inline constexpr double kLn2Hi = 6.93147180369123816490e-01;
inline constexpr double kLn2Lo = 1.90821492927058770002e-10;
inline constexpr double kLog2e = 1.44269504088896338700e+00;
// 1.5·2^52: adding it rounds a number of magnitude below 2^51 to an integer,
// which then sits in the low bits of the sum's significand.
inline constexpr double kRoundMagic = 6755399441055744.0;
inline constexpr double kTwo52 = 4503599627370496.0;
}  // namespace fast_math_detail

// e^y. Range reduction y = k·ln 2 + r with |r| <= ln 2 / 2 (Cody–Waite), e^r by its
// Taylor polynomial to degree 12 (truncation below 2e-16 there), then 2^k put
// into the exponent field.
inline double fast_exp(double y) noexcept {
    using namespace fast_math_detail;
    const double lo = y < -708.0 ? -708.0 : y;
    const double yc = lo > 709.0 ? 709.0 : lo;
    const double t = yc * kLog2e + kRoundMagic;
    const double k = t - kRoundMagic;
    const double r = (yc - k * kLn2Hi) - k * kLn2Lo;
    // Estrin's scheme: short dependency chains, so the lanes of consecutive
    // iterations overlap.
    const double r2 = r * r, r4 = r2 * r2;
    const double p01 = 1.0 + r, p23 = 0.5 + r * (1.0 / 6.0), p45 = 1.0 / 24.0 + r * (1.0 / 120.0);
    const double p67 = 1.0 / 720.0 + r * (1.0 / 5040.0), p89 = 1.0 / 40320.0 + r * (1.0 / 362880.0);
    const double p1011 = 1.0 / 3628800.0 + r * (1.0 / 39916800.0), p12 = 1.0 / 479001600.0;
    const double p03 = p01 + r2 * p23, p47 = p45 + r2 * p67, p811 = p89 + r2 * p1011;
    const double p = p03 + r4 * (p47 + r4 * (p811 + r4 * p12));
    // k is t's low significand bits (two's complement); 2^k has exponent field k + 1023.
    const std::uint64_t ki = std::bit_cast<std::uint64_t>(t) - std::bit_cast<std::uint64_t>(kRoundMagic);
    const double scale = std::bit_cast<double>((ki + 1023u) << 52);
    const double v = p * scale;
    return y < -708.0 ? 0.0 : v;
}

// ln x for positive normal x. x = 2^k·z with z in [√½, √2), then
// ln z = 2·atanh(f), f = (z − 1)/(z + 1), |f| <= 0.172, by its series to f^19
// (truncation below 3e-17), and ln x = k·ln 2 + ln z.
inline double fast_log(double x) noexcept {
    using namespace fast_math_detail;
    constexpr std::uint64_t kSqrtHalfBits = 0x3fe6a09e667f3bcdULL;  // √½
    constexpr std::uint64_t kOneBits = 0x3ff0000000000000ULL;
    const std::uint64_t ix = std::bit_cast<std::uint64_t>(x);
    // k + 1023 for x in [√½·2^k, √½·2^(k+1)); no wrap-around for normal x.
    const std::uint64_t biased = (ix - kSqrtHalfBits + kOneBits) >> 52;
    const double z = std::bit_cast<double>(ix - ((biased << 52) - kOneBits));
    const double k = (std::bit_cast<double>(biased | std::bit_cast<std::uint64_t>(kTwo52)) - kTwo52) - 1023.0;
    const double f = (z - 1.0) / (z + 1.0);
    const double s = f * f;
    const double s2 = s * s, s4 = s2 * s2;
    const double q01 = 1.0 / 3.0 + s * (1.0 / 5.0), q23 = 1.0 / 7.0 + s * (1.0 / 9.0);
    const double q45 = 1.0 / 11.0 + s * (1.0 / 13.0), q67 = 1.0 / 15.0 + s * (1.0 / 17.0);
    const double p = (q01 + s2 * q23) + s4 * ((q45 + s2 * q67) + s4 * (1.0 / 19.0));
    const double two_f = f + f;
    const double ln_z = two_f + two_f * (s * p);
    return k * kLn2Hi + (ln_z + k * kLn2Lo);
}

// x^b for x >= 0 as e^(b·ln x); 0 for x below DBL_MIN.
inline double fast_pow(double x, double b) noexcept {
    const double v = fast_exp(b * fast_log(x));
    return x >= DBL_MIN ? v : 0.0;
}

}  // namespace korvalen
