/*
 * Interpolates along the great circle between two unit directions with the slerp weights, then
 * converts the resulting vector back to spherical form.
 */
#include "geometry/interpolation.h"

#include <algorithm>
#include <cmath>

#include "geometry/conversions.h"
#include "geometry/distance.h"
#include "geometry/vec3.h"

namespace korvalen {

SphericalPoint slerp(SphericalPoint a, SphericalPoint b, double t) noexcept {
    using namespace vec3;
    const CartesianPoint u = unit_direction(a);
    const CartesianPoint v = unit_direction(b);
    const double omega = std::atan2(norm(cross(u, v)), dot(u, v));
    // This check comes before t is clamped, so nearly equal directions give a's angles for any t.
    if (std::fabs(omega) < 1e-10) return {1.0, a.theta, a.phi};
    t = std::clamp(t, 0.0, 1.0);
    const double s = std::sin(omega);
    CartesianPoint w;
    // A near-zero sine here means ω is near π, where dividing by s would blow up. A unit vector p
    // perpendicular to u is built instead by removing the helper axis's component along u.
    if (std::fabs(s) < 1e-10) {
        const CartesianPoint h = std::fabs(u.z) < 0.9 ? CartesianPoint{0, 0, 1} : CartesianPoint{1, 0, 0};
        const CartesianPoint p = normalize(sub(h, scale(u, dot(h, u))));
        w = add(scale(u, std::cos(t * omega)), scale(p, std::sin(t * omega)));
    } else {
        w = add(scale(u, std::sin((1.0 - t) * omega) / s), scale(v, std::sin(t * omega) / s));
    }
    return cartesian_to_spherical(w);
}

}  // namespace korvalen
