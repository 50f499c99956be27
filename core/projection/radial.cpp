/*
 * Evaluates a radial strategy by dispatching on its variant alternative, and places projected
 * coordinates on the sphere either as a direction rescaled to a chosen radius or as a plain
 * Cartesian point.
 */
#include "projection/radial.h"

#include <cmath>

#include "geometry/constants.h"
#include "geometry/conversions.h"

namespace korvalen {

double RadialStrategy::value() const noexcept {
    if (const auto* f = std::get_if<Fixed>(&v_)) return f->r;
    if (const auto* c = std::get_if<CertaintyScaled>(&v_)) return c->scale;
    return 0.0;
}

double RadialStrategy::radius(const RadialContext& ctx) const {
    switch (kind()) {
        // std::get cannot throw here, because kind() is the variant's index and Kind follows the
        // alternative order.
        case Kind::Fixed: return std::get<Fixed>(v_).r;
        case Kind::Magnitude: return ctx.magnitude;
        case Kind::MagnitudeFn: return (*std::get<MagnitudeFn>(v_).fn)(ctx.magnitude);
        case Kind::ProjectionMagnitude: return ctx.projection_magnitude;
        case Kind::CertaintyScaled: return ctx.certainty * std::get<CertaintyScaled>(v_).scale;
        case Kind::ContextFn: return (*std::get<ContextFn>(v_).fn)(ctx);
    }
    return ctx.magnitude;
}

SphericalPoint place_direction(double x, double y, double z, double p, double r) noexcept {
    if (p < kEpsilon) return {r, 0.0, 0.0};
    const CartesianPoint dir{x / p, y / p, z / p};
    if (magnitude(dir) < kEpsilon) return {r, 0.0, 0.0};
    SphericalPoint s = cartesian_to_spherical(dir);
    s.r = r;
    return s;
}

SphericalPoint place_volumetric(double x, double y, double z) noexcept {
    const SphericalPoint s = cartesian_to_spherical({x, y, z});
    // Near the origin the angles carry no meaning, so the point collapses to all zeros instead of
    // keeping arbitrary angles.
    if (s.r < kEpsilon) return {0.0, 0.0, 0.0};
    return s;
}

}  // namespace korvalen
