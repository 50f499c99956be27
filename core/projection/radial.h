// RadialStrategy: how the radius of a projected point is chosen, and the helpers
// that place a projected direction on the sphere.
#pragma once

#include <functional>
#include <memory>
#include <variant>

#include "geometry/point.h"

namespace korvalen {

// What a ContextFn strategy sees about one projected input.
struct RadialContext {
    double magnitude = 0.0;             // Euclidean norm of the raw input
    double projection_magnitude = 0.0;  // norm of the three coordinates before normalising
    double certainty = 0.0;             // share of centred energy kept, in [0, 1]
};

class RadialStrategy {
public:
    enum class Kind { Fixed, Magnitude, MagnitudeFn, ProjectionMagnitude, CertaintyScaled, ContextFn };
    using MagnitudeFunction = std::function<double(double)>;
    using ContextFunction = std::function<double(const RadialContext&)>;

    // The default strategy is Magnitude.
    RadialStrategy() = default;

    static RadialStrategy fixed(double r) { return RadialStrategy(Fixed{r}); }
    static RadialStrategy magnitude() { return RadialStrategy(Magnitude{}); }
    // The callable is shared (never copied) by every copy of the strategy and must
    // be safe to call from several threads at once.
    static RadialStrategy magnitude_fn(MagnitudeFunction fn) {
        return RadialStrategy(MagnitudeFn{std::make_shared<const MagnitudeFunction>(std::move(fn))});
    }
    static RadialStrategy projection_magnitude() { return RadialStrategy(ProjectionMagnitude{}); }
    static RadialStrategy certainty_scaled(double scale) { return RadialStrategy(CertaintyScaled{scale}); }
    static RadialStrategy context_fn(ContextFunction fn) {
        return RadialStrategy(ContextFn{std::make_shared<const ContextFunction>(std::move(fn))});
    }

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    // The carried float of Fixed (the radius) or CertaintyScaled (the scale); 0 otherwise.
    double value() const noexcept;

    // The radius for one projected input.
    double radius(const RadialContext& ctx) const;

private:
    struct Fixed { double r; };
    struct Magnitude {};
    struct MagnitudeFn { std::shared_ptr<const MagnitudeFunction> fn; };
    struct ProjectionMagnitude {};
    struct CertaintyScaled { double scale; };
    struct ContextFn { std::shared_ptr<const ContextFunction> fn; };
    // Alternative order equals Kind order.
    using Variant = std::variant<Fixed, Magnitude, MagnitudeFn, ProjectionMagnitude, CertaintyScaled, ContextFn>;

    explicit RadialStrategy(Variant v) : v_(std::move(v)) {}
    Variant v_{Magnitude{}};
};

// Places three projected coordinates on the sphere of radius `r`: when p (their
// norm) or the norm of (x, y, z) / p is below machine epsilon the result is
// (r, 0, 0); otherwise the direction (x, y, z) / p with its radius replaced by r.
SphericalPoint place_direction(double x, double y, double z, double p, double r) noexcept;

// Volumetric placement: (x, y, z) as Cartesian coordinates; a radius below machine
// epsilon gives (0, 0, 0).
SphericalPoint place_volumetric(double x, double y, double z) noexcept;

}  // namespace korvalen
