/*
 * Measures how far apart sphere points and raw vectors are. Angles use unit directions built from
 * theta and phi alone, while the chord uses the full Cartesian forms with their radii.
 * UnitDirections stores unit_direction results column by column for scans. cosine_similarity
 * accepts vectors of any shared length and recomputes from scaled directions when a squared norm
 * is flagged as out of range.
 */
#include "geometry/distance.h"

#include <algorithm>
#include <cmath>

#include "geometry/constants.h"
#include "geometry/conversions.h"
#include "geometry/vec3.h"
#include "support/norm.h"

namespace korvalen {

CartesianPoint unit_direction(SphericalPoint p) noexcept {
    const double s = std::sin(p.phi);
    return {s * std::cos(p.theta), s * std::sin(p.theta), std::cos(p.phi)};
}

UnitDirections::UnitDirections(std::span<const SphericalPoint> points)
    : x(points.size()), y(points.size()), z(points.size()) {
    for (std::size_t i = 0; i < points.size(); ++i) {
        const CartesianPoint c = unit_direction(points[i]);
        x[i] = c.x;
        y[i] = c.y;
        z[i] = c.z;
    }
}

double angular_distance(SphericalPoint a, SphericalPoint b) noexcept {
    const CartesianPoint u = unit_direction(a);
    const CartesianPoint v = unit_direction(b);
    return std::atan2(vec3::norm(vec3::cross(u, v)), vec3::dot(u, v));
}

double great_circle_distance(SphericalPoint a, SphericalPoint b, double radius) noexcept {
    return angular_distance(a, b) * radius;
}

double chord_distance(SphericalPoint a, SphericalPoint b) noexcept {
    const CartesianPoint p = spherical_to_cartesian(a);
    const CartesianPoint q = spherical_to_cartesian(b);
    const double dx = p.x - q.x, dy = p.y - q.y, dz = p.z - q.z;
    return stable_norm3(dx, dy, dz);
}

Result<double, KorvalenError> cosine_similarity(std::span<const double> a,
                                                std::span<const double> b) noexcept {
    // The length check runs before the empty case, so an empty a against a non-empty b is an error
    // rather than 0.
    if (a.size() != b.size()) return unexpected(KorvalenError::dimension_mismatch(a.size(), b.size()));
    if (a.empty()) return 0.0;
    double dot = 0.0, na = 0.0, nb = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    // The sums above are then discarded, and the cosine is rebuilt from the scaled values and
    // norms of the DirectionView objects.
    if (needs_rescaling(na) || needs_rescaling(nb)) {
        // A norm out of range: the same formula over directions scaled into range.
        const DirectionView da(a), db(b);
        const double norms = db.norm() * da.norm();
        if (norms < kEpsilon) return 0.0;
        double d = 0.0;
        for (std::size_t i = 0; i < a.size(); ++i) d += da.values()[i] * db.values()[i];
        return std::clamp(d / norms, -1.0, 1.0);
    }
    // Multiplying the two roots avoids forming na·nb: with na = nb = 1e200 the product would
    // overflow, but here the result is 1e200.
    const double norms = std::sqrt(nb) * std::sqrt(na);
    if (norms < kEpsilon) return 0.0;
    // Rounding can push the ratio just past ±1 for parallel or opposite vectors.
    return std::clamp(dot / norms, -1.0, 1.0);
}

}  // namespace korvalen
