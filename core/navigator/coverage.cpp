#include "navigator/coverage.h"

#include <cmath>

#include "geometry/cap_set.h"
#include "geometry/constants.h"
#include "navigator/sample_stream.h"
#include "pipeline/category_layer.h"

namespace korvalen {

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
    const CapSet caps(centres, half_angles);
    if (samples == 0) return {};
    struct Counts {
        std::size_t covered = 0, doubly = 0;
    };
    Counts total;
    navigator_detail::stream_samples(
        kCoverageSeed, samples, stop, [] { return Counts{}; },
        [&](std::size_t begin, std::size_t end, LcgSampler& sampler, Counts& c) {
            for (std::size_t i = begin; i < end; ++i) {
                const std::size_t hits = caps.count_containing(sampler.next_direction());
                c.covered += hits >= 1;
                c.doubly += hits >= 2;
            }
        },
        [&](const Counts& c) {
            total.covered += c.covered;
            total.doubly += c.doubly;
        });
    const auto n = static_cast<double>(samples);
    CoverageEstimate est;
    est.coverage_fraction = static_cast<double>(total.covered) / n;
    est.covered_area = 4.0 * kPi * static_cast<double>(total.covered) / n;
    est.overlap_area = 4.0 * kPi * static_cast<double>(total.doubly) / n;
    est.void_samples = samples - total.covered;
    est.total_samples = samples;
    return est;
}

KnowledgeCoverageReport knowledge_coverage(std::span<const CategorySummary> summaries, std::size_t samples,
                                           const StopCheck& stop) {
    std::vector<SphericalPoint> centres;
    std::vector<double> half_angles;
    category_caps(summaries, centres, half_angles);
    KnowledgeCoverageReport report;
    for (const CategorySummary& s : summaries) {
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
