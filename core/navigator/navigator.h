// The navigator: read-only geometric analyses of a built pipeline's category
// layout, run together with one NavigatorConfig. Every sample comes from the
// fixed-seed samplers of the region analytics, so a report is reproducible, and
// each analysis is also callable alone (see its own header).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "geometry/point.h"
#include "navigator/antipodal.h"
#include "navigator/config.h"
#include "navigator/coverage.h"
#include "navigator/curvature.h"
#include "navigator/lunes.h"
#include "navigator/overlap.h"
#include "support/stop.h"
#include "navigator/voronoi.h"

namespace korvalen {

struct CategoryLayer;

struct NavigatorReport {
    std::vector<AntipodalReport> antipodal;  // one per category
    KnowledgeCoverageReport coverage;
    VoronoiReport voronoi;
    // Absent when the caller skipped the overlap analysis (NavigatorParts).
    std::optional<OverlapReport> overlap;
    CurvatureReport curvature;
    std::vector<LuneReport> lunes;
    std::size_t num_categories = 0;
    std::size_t num_items = 0;
    double explained_variance_ratio = 0.0;
    bool operator==(const NavigatorReport&) const = default;
};

// Parts of the report a caller may leave out when nothing it returns depends on
// them (the overlap analysis costs exclusivity_samples × categories samples).
struct NavigatorParts {
    bool overlap = true;          // the overlap report
    bool antipodal_items = true;  // the per-category antipodal item lists (counts are always kept)
};

// Runs the antipodal analysis, then coverage, Voronoi, overlap, curvature and lunes
// over the layer's summaries and bridges. item_positions and item_categories have
// one entry per item (contract); evr is the global explained-variance ratio.
// Returns nothing when `stop` asked to stop (polled between and inside the steps).
std::optional<NavigatorReport> run_full_analysis(const CategoryLayer& layer,
                                                 std::span<const SphericalPoint> item_positions,
                                                 std::span<const std::string> item_categories, double evr,
                                                 const NavigatorConfig& config, const NavigatorParts& parts = {},
                                                 const StopCheck& stop = StopCheck());

}  // namespace korvalen
