// RandomProjection: three Gaussian axes (independent standard normal entries, not
// normalised) drawn from a seeded SplitMix64 stream. No centring, no volumetric
// mode; certainty is 1 for every input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "geometry/point.h"
#include "projection/radial.h"

namespace korvalen {

namespace state {
class Reader;
}  // namespace state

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

    // The saved state (support/state.h): the fitted fields in saved order, the one
    // list both saving (a const Self) and restoring (a mutable one) go through.
    template <typename Self, typename Visitor>
    static bool visit_state(Self& self, Visitor&& visit) {
        return visit(self.radial_, self.axes_, self.dim_);
    }
    // A projection restored from a saved state's fields; checks that the sizes fit together.
    // nullopt, with the reason in `r`, otherwise.
    static std::optional<RandomProjection> read_state(state::Reader& r);

private:
    RadialStrategy radial_;
    std::array<std::vector<double>, 3> axes_;
    std::size_t dim_;
};

}  // namespace korvalen
