// Euclidean norms that neither overflow nor underflow for finite input.
//
// The plain sum of squares is used whenever it is a normal finite number, so
// ordinary inputs keep their exact bits; only when it overflows (a component near
// 1e154 or above) or falls below the normal range (every component below about
// 1e-154) is the sum taken again over the values divided by the largest magnitude.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace korvalen {

// True when a plain sum of squares cannot be trusted (inf, NaN or below DBL_MIN).
inline bool needs_rescaling(double sum_of_squares) noexcept {
    return !(sum_of_squares >= DBL_MIN && sum_of_squares <= DBL_MAX);
}

// max |v_i| and Σ (v_i / max)², for a sum that needs rescaling (no NaN component);
// an infinite component gives scale inf (and the sum is not computed).
struct ScaledSquares {
    double scale = 0.0;
    double sum = 0.0;
};

inline ScaledSquares scaled_squares(const double* v, std::size_t n) noexcept {
    ScaledSquares out;
    for (std::size_t i = 0; i < n; ++i) out.scale = std::fmax(out.scale, std::fabs(v[i]));
    if (out.scale == 0.0 || std::isinf(out.scale)) return out;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = v[i] / out.scale;
        out.sum += x * x;
    }
    return out;
}

// ‖v‖ given the plain sum of squares of the same values (summed in index order).
inline double norm_from_plain(double plain, const double* v, std::size_t n) noexcept {
    // Squares are never negative, so a NaN sum means a NaN component: kept as NaN.
    if (!needs_rescaling(plain) || std::isnan(plain)) return std::sqrt(plain);
    const ScaledSquares s = scaled_squares(v, n);
    if (s.scale == 0.0) return 0.0;
    if (std::isinf(s.scale)) return s.scale;
    return s.scale * std::sqrt(s.sum);
}

// ‖v‖ with the plain sum in index order.
inline double stable_norm(const double* v, std::size_t n) noexcept {
    double plain = 0.0;
    for (std::size_t i = 0; i < n; ++i) plain += v[i] * v[i];
    return norm_from_plain(plain, v, n);
}

// ‖(x, y, z)‖ with the plain sum x² + y² + z².
inline double stable_norm3(double x, double y, double z) noexcept {
    const double plain = x * x + y * y + z * z;
    if (!needs_rescaling(plain)) return std::sqrt(plain);
    const double v[3] = {x, y, z};
    return norm_from_plain(plain, v, 3);
}

// Writes v / ‖v‖ into out (same length) and returns true, unless ‖v‖ < min_norm
// (then false, out untouched; a NaN norm divides like any other). A finite vector whose norm
// exceeds the largest double is still normalised (through the scaled values).
inline bool stable_normalize(const double* v, std::size_t n, double min_norm, double* out) noexcept {
    const double norm = stable_norm(v, n);
    if (norm < min_norm) return false;
    if (!std::isinf(norm)) {
        for (std::size_t i = 0; i < n; ++i) out[i] = v[i] / norm;
        return true;
    }
    const ScaledSquares s = scaled_squares(v, n);
    if (std::isinf(s.scale)) {  // an infinite component: the plain division
        for (std::size_t i = 0; i < n; ++i) out[i] = v[i] / norm;
        return true;
    }
    const double inner = std::sqrt(s.sum);
    for (std::size_t i = 0; i < n; ++i) out[i] = v[i] / s.scale / inner;
    return true;
}

// A vector for direction computations (normalisation, cosines): the values
// themselves, or, when they are finite but their norm exceeds the largest double,
// the values times an exact power of two that brings the largest to [0.5, 1). The
// direction, and every ratio of components, is unchanged by such a scaling.
class DirectionView {
public:
    explicit DirectionView(std::span<const double> v) : values_(v), norm_(stable_norm(v.data(), v.size())) {
        if (!std::isinf(norm_)) return;
        double m = 0.0;
        for (const double x : v) m = std::fmax(m, std::fabs(x));
        if (!std::isfinite(m)) return;  // an infinite component: nothing to rescue
        int e = 0;
        (void)std::frexp(m, &e);
        scaled_.resize(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) scaled_[i] = std::ldexp(v[i], -e);
        values_ = scaled_;
        norm_ = stable_norm(scaled_.data(), scaled_.size());
    }
    DirectionView(const DirectionView&) = delete;
    DirectionView& operator=(const DirectionView&) = delete;

    std::span<const double> values() const noexcept { return values_; }
    double norm() const noexcept { return norm_; }  // the norm of values()

private:
    std::span<const double> values_;
    double norm_;
    std::vector<double> scaled_;
};

}  // namespace korvalen
