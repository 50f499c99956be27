/*
 * Turns each category summary into a spherical cap centred on its centroid with its angular spread
 * as half-angle, and passes the caps to estimate_coverage. knowledge_coverage also records each
 * cap's exact area and copies the sampled counts into its report.
 */
#include "navigator/coverage.h"

#include <cmath>

#include "geometry/caps.h"
#include "geometry/constants.h"
#include "pipeline/category_layer.h"

namespace korvalen {

// Both outputs are resized to one entry per summary and overwritten by index, so any earlier
// contents are replaced.
void category_caps(std::span<const CategorySummary> summaries, std::vector<SphericalPoint>& centres,
                   std::vector<double>& half_angles) {
    centres.resize(summaries.size());
    half_angles.resize(summaries.size());
    for (std::size_t c = 0; c < summaries.size(); ++c) {
        centres[c] = summaries[c].centroid;
        half_angles[c] = summaries[c].angular_spread;
    }
}

CoverageEstimate stream_coverage(std::span<const SphericalPoint> centres, std::span<const double> half_angles,
                                 std::size_t samples, const StopCheck& stop) {
    // A direct pass-through, so the counts match estimate_coverage exactly.
    return estimate_coverage(centres, half_angles, samples, stop);
}

KnowledgeCoverageReport knowledge_coverage(std::span<const CategorySummary> summaries, std::size_t samples,
                                           const StopCheck& stop) {
    std::vector<SphericalPoint> centres;
    std::vector<double> half_angles;
    category_caps(summaries, centres, half_angles);
    KnowledgeCoverageReport report;
    for (const CategorySummary& s : summaries) {
        // The area is exact, not sampled; e.g. a spread of π/2 gives 2π(1 − 0) = 2π, a hemisphere.
        report.caps.push_back({s.name, s.centroid, s.angular_spread, 2.0 * kPi * (1.0 - std::cos(s.angular_spread))});
    }
    const CoverageEstimate est = stream_coverage(centres, half_angles, samples, stop);
    report.coverage_fraction = est.coverage_fraction;
    report.covered_area = est.covered_area;
    report.overlap_area = est.overlap_area;
    report.void_samples = est.void_samples;
    report.total_samples = est.total_samples;
    return report;
}

}  // namespace korvalen
