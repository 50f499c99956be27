// Directions of a list of spherical positions kept as three parallel arrays (made
// once with unit_direction), and the k nearest of them to a query direction by
// angle without a trigonometric call per entry.
//
// The nearest entries are found in two steps: one plain, vectorisable pass of dot
// products with the query that keeps the k largest and every entry within
// kDotMargin of the k-th largest, then the exact angle (direction_angle, the
// formula every scan uses) for those few only. The margin is wide enough that no
// entry left out can be among the k nearest by exact angle, so a caller that orders
// the candidates as it would order a full scan gets the full scan's answer bit for
// bit (the bound is derived in direction_table.cpp).
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "geometry/distance.h"
#include "geometry/point.h"
#include "geometry/vec3.h"

namespace korvalen {

// The angle in [0, π] between two directions, atan2(|u × v|, u · v): the form every
// member scan uses, so scanning stored directions gives the same bits as rebuilding
// them from their spherical positions.
inline double direction_angle(CartesianPoint u, CartesianPoint v) noexcept {
    return std::atan2(vec3::norm(vec3::cross(u, v)), vec3::dot(u, v));
}

class DirectionTable {
public:
    // A stored direction (and the query) is trusted by the dot pass only when its
    // squared length is within this of 1; the sine and cosine of a finite angle give
    // about 1e-16.
    static constexpr double kUnitTolerance = 1e-14;
    // Entries whose dot product with the query is within this of the k-th largest
    // get their exact angle computed. Far above the rounding that separates the dot
    // order from the exact-angle order (below 1e-13, see the .cpp).
    static constexpr double kDotMargin = 1e-12;

    DirectionTable() = default;
    // unit_direction of every point, in order.
    explicit DirectionTable(std::span<const SphericalPoint> points);

    std::size_t size() const noexcept { return dirs_.size(); }
    CartesianPoint at(std::size_t i) const noexcept { return dirs_.at(i); }
    // False when some finite direction is not within kUnitTolerance of unit length
    // (the dot pass is then not trusted and callers scan every entry).
    bool near_unit() const noexcept { return near_unit_; }

    // The entries that may be among the k nearest of `query` (a unit direction, as
    // unit_direction makes it), each as (exact angle, position), in no particular
    // order; positions are table rows. Every position among the k nearest by (angle,
    // position), NaN angles last, is included with the angle direction_angle(query,
    // entry) gives. When fewer than k entries have a finite direction, every entry
    // is returned. Absent when the shortcut does not apply: a query that is not
    // finite or not of unit length, or a table that is not near_unit(); the caller
    // then scans.
    std::optional<std::vector<std::pair<double, std::size_t>>> nearest_candidates(CartesianPoint query,
                                                                                  std::size_t k) const;
    // The same over a selection: positions run over `rows`, rows[position] naming
    // the table entry; a row beyond the table is skipped.
    std::optional<std::vector<std::pair<double, std::size_t>>> nearest_candidates(
        CartesianPoint query, std::size_t k, std::span<const std::size_t> rows) const;

private:
    template <bool kAll>
    std::optional<std::vector<std::pair<double, std::size_t>>> candidates(CartesianPoint query, std::size_t k,
                                                                          std::span<const std::size_t> rows) const;

    UnitDirections dirs_;
    bool near_unit_ = true;
};

}  // namespace korvalen
