// A set of caps laid out for the Monte Carlo loops: centre directions as three
// parallel arrays and cos(half-angle) computed once, so testing a sample against
// every cap is one plain, vectorisable loop of dot products. The test is the
// containment rule itself (p · c >= cos h, products summed x, y, z), so it gives
// the same answer bit for bit as evaluating the rule per cap.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "geometry/distance.h"
#include "geometry/point.h"
#include "support/contract.h"

namespace korvalen {

struct CapSet {
    std::vector<double> x, y, z;  // centre directions, one per cap
    std::vector<double> cos_half;  // cos(half-angle), one per cap

    CapSet(std::span<const SphericalPoint> centres, std::span<const double> half_angles) {
        KORVALEN_ASSERT(centres.size() == half_angles.size(), "caps need one half-angle per centre");
        const std::size_t n = centres.size();
        x.resize(n);
        y.resize(n);
        z.resize(n);
        cos_half.resize(n);
        for (std::size_t j = 0; j < n; ++j) {
            const CartesianPoint c = unit_direction(centres[j]);
            x[j] = c.x;
            y[j] = c.y;
            z[j] = c.z;
            cos_half[j] = std::cos(half_angles[j]);
        }
    }

    std::size_t size() const noexcept { return x.size(); }

    bool contains(std::size_t j, CartesianPoint p) const noexcept {
        return p.x * x[j] + p.y * y[j] + p.z * z[j] >= cos_half[j];
    }

    // Number of caps containing p.
    std::size_t count_containing(CartesianPoint p) const noexcept {
        const std::size_t n = x.size();
        const double* cx = x.data();
        const double* cy = y.data();
        const double* cz = z.data();
        const double* ch = cos_half.data();
        std::uint64_t count = 0;
        for (std::size_t j = 0; j < n; ++j) count += (p.x * cx[j] + p.y * cy[j] + p.z * cz[j] >= ch[j]) ? 1u : 0u;
        return static_cast<std::size_t>(count);
    }
};

}  // namespace korvalen
