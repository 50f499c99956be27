// Spherical Voronoi cells of a set of centres, estimated by sampling uniform
// directions (seed 0xDEADBEEFCAFE1337).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "geometry/point.h"

namespace korvalen {

struct VoronoiCell {
    std::vector<std::size_t> neighbors;  // ascending
    std::size_t index = 0;               // the centre this cell belongs to
    double area = 0.0;                   // estimated area, steradians
    bool operator==(const VoronoiCell&) const = default;
};

// One cell per centre, in centre order. Each sample goes to the centre with the
// largest dot product (ties keep the earlier centre); when the best and second-best
// dot products differ by less than 0.05 the two centres become neighbours. No
// centres: empty; one centre: one cell of area 4π; 0 samples: cells of area 0.
std::vector<VoronoiCell> spherical_voronoi(std::span<const SphericalPoint> centres, std::size_t samples);

}  // namespace korvalen
