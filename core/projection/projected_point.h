// The rich result of projecting one embedding: a spherical position plus three
// scores (certainty and intensity in [0, 1] by convention, and the raw norm of the
// projected coordinates before the radial strategy was applied).
#pragma once

#include "geometry/point.h"

namespace korvalen {

struct ProjectedPoint {
    SphericalPoint position;
    double certainty = 0.0;
    double intensity = 0.0;
    double projection_magnitude = 0.0;
};

}  // namespace korvalen
