// RandomProjection: three Gaussian axes (independent standard normal entries, not
// normalised) drawn from a seeded SplitMix64 stream. No centring, no volumetric
// mode; certainty is 1 for every input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "geometry/point.h"
#include "projection/radial.h"

namespace korvalen {

class RandomProjection {
public:
    // dim below 3 is a contract violation ("embedding dimension must be >= 3").
    // The generator state starts at `seed` itself; the axes are drawn one after
    // another, dim samples each.
    RandomProjection(std::size_t dim, RadialStrategy radial, std::uint64_t seed);

    // embedding must have length dim ("expected dimension {dim}, got {len}").
    SphericalPoint project(std::span<const double> embedding) const;
    std::size_t dimensionality() const noexcept { return dim_; }

    const RadialStrategy& radial() const noexcept { return radial_; }
    const std::array<std::vector<double>, 3>& axes() const noexcept { return axes_; }

    // Saved and restored state (pickling in the binding layer).
    friend struct StateAccess;

private:
    RadialStrategy radial_;
    std::array<std::vector<double>, 3> axes_;
    std::size_t dim_;
};

}  // namespace korvalen
