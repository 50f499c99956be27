// Embedding: one high-dimensional vector (64-bit floats) that owns its values.
#pragma once

#include <cstddef>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace korvalen {

// The shortest vector whose direction is computed: the smallest normal double.
// Directions do not depend on scale, so the bound is not a tolerance: only a zero
// (or subnormal) vector has no direction, and it stands for the first unit axis.
inline constexpr double kMinDirectionNorm = std::numeric_limits<double>::min();

struct Embedding {
    std::vector<double> values;

    Embedding() = default;
    explicit Embedding(std::vector<double> v) : values(std::move(v)) {}
    // Copies `v`.
    explicit Embedding(std::span<const double> v) : values(v.begin(), v.end()) {}

    std::size_t size() const noexcept { return values.size(); }
    std::span<const double> span() const noexcept { return values; }

    // Euclidean norm (0 for an empty vector).
    double magnitude() const noexcept;
    // Unit vector of the same length; a norm below kMinDirectionNorm gives the first
    // unit axis (1, 0, ..., 0); an empty vector stays empty.
    Embedding normalized() const;
};

// Free forms over plain spans, used by every projection's hot path.
double euclidean_norm(std::span<const double> v) noexcept;
// Writes normalized(v) into out (same length as v).
void normalize_into(std::span<const double> v, std::span<double> out) noexcept;

}  // namespace korvalen
