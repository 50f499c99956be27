// Concentric shells by radius. The boundaries are kept sorted in IEEE total order
// without repeats; shell s holds the items whose radius has exactly s boundaries
// <= it (so there are boundaries + 1 shells, the last one unbounded above).
// Items are referred to by their storage slot in the owning SpatialIndex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvalen {

// Shell radii in the order added; ShellIndex sorts them.
struct ShellIndexBuilder {
    std::vector<double> boundaries;

    // Appends radius r (not validated).
    ShellIndexBuilder& boundary(double r) {
        boundaries.push_back(r);
        return *this;
    }
};

class ShellIndex {
public:
    // Sorts `boundaries` ascending (total order) and drops equal neighbours.
    explicit ShellIndex(std::vector<double> boundaries);

    std::span<const double> boundaries() const noexcept { return boundaries_; }
    std::size_t shell_count() const noexcept { return shells_.size(); }

    // Number of boundaries <= r in total order (binary search), capped at the last
    // shell. A NaN radius with the sign bit clear counts every boundary.
    std::size_t shell_for(double r) const noexcept;

    // Appends storage slot `slot` to shell `shell` (insertion order is kept).
    void append(std::size_t shell, std::uint32_t slot) { shells_[shell].push_back(slot); }

    // Slots of shell s in insertion order.
    std::span<const std::uint32_t> slots(std::size_t s) const noexcept { return shells_[s]; }

private:
    std::vector<double> boundaries_;
    std::vector<std::vector<std::uint32_t>> shells_;
};

}  // namespace korvalen
