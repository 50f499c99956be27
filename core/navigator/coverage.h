// How much of the sphere the category caps cover (centre = centroid, half-angle =
// angular spread), by the coverage sampler of the region analytics.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "geometry/caps.h"
#include "geometry/point.h"
#include "support/stop.h"

namespace korvalen {

struct CategorySummary;

struct CategoryCapInfo {
    std::string name;
    SphericalPoint centroid;
    double half_angle = 0.0;  // the category's angular spread, radians
    double area = 0.0;        // 2π(1 − cos half_angle), steradians
    bool operator==(const CategoryCapInfo&) const = default;
};

struct KnowledgeCoverageReport {
    std::vector<CategoryCapInfo> caps;  // one per category, in index order
    double coverage_fraction = 0.0;
    double covered_area = 0.0;
    double overlap_area = 0.0;
    std::size_t void_samples = 0;
    std::size_t total_samples = 0;
    bool operator==(const KnowledgeCoverageReport&) const = default;
};

// Caps of the summaries as (centres, half-angles), one entry per summary.
void category_caps(std::span<const CategorySummary> summaries, std::vector<SphericalPoint>& centres,
                   std::vector<double>& half_angles);

// The same counts as estimate_coverage over the categories' caps with `samples`
// samples (0 gives all fields 0), streamed in bounded memory.
CoverageEstimate stream_coverage(std::span<const SphericalPoint> centres, std::span<const double> half_angles,
                                 std::size_t samples, const StopCheck& stop = StopCheck());

KnowledgeCoverageReport knowledge_coverage(std::span<const CategorySummary> summaries, std::size_t samples,
                                           const StopCheck& stop = StopCheck());

}  // namespace korvalen
