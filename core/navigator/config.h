// The navigator's settings. Counts are sample numbers; angles are radians.
#pragma once

#include <cstddef>

namespace korvalen {

struct NavigatorConfig {
    double antipodal_radius = 0.5;          // angular radius around each antipode
    std::size_t coverage_samples = 200000;  // samples of the coverage estimate
    double geodesic_epsilon = 0.3;          // kept and exposed; no analysis reads it
    std::size_t density_bins = 20;          // kept and exposed; no analysis reads it
    std::size_t voronoi_samples = 200000;   // samples of the Voronoi estimate
    std::size_t exclusivity_samples = 50000;  // samples of each cap-exclusivity estimate
    std::size_t curvature_top_n = 20;       // curvature triples kept
    double gap_sharpness = 5.0;             // kept and exposed; no analysis reads it
    bool operator==(const NavigatorConfig&) const = default;
};

}  // namespace korvalen
