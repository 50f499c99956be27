/*
 * Checks the quality measures computed for a spherical layout of category caps, each cap given by
 * a centre and a half-angle. projection_warnings maps a projection's EVR to at most one warning.
 * territorial_factor combines two caps' exclusivities. SpatialQuality::compute_with_config gathers
 * per-cap areas, exclusivities, Voronoi cells, coverage, pairwise overlaps and a bridge threshold.
 * Its bridge-quality matrix stays zero until set_bridge_quality_matrix is called with a category
 * graph. The region figures are compared for exact equality with the standalone estimators run on
 * the same sample count.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "doctest.h"
#include "geometry/constants.h"
#include "geometry/regions.h"
#include "pipeline/category_graph.h"
#include "pipeline/projection_warnings.h"
#include "pipeline/spatial_quality.h"
#include "support/contract.h"
#include "test_corpus.h"

using namespace korvalen;

namespace {

// These are unit points; with the third angle measured from +Z they lie on the +X, +Y and +Z axes.
// Any two are therefore a right angle apart, and two caps whose half-angles sum to less than π/2
// cannot meet.
const SphericalPoint kPlusX{1.0, 0.0, kPi / 2};
const SphericalPoint kPlusY{1.0, kPi / 2, kPi / 2};
const SphericalPoint kPlusZ{1.0, 0.0, 0.0};


}  // namespace

TEST_CASE("projection warnings: bands, severities and message texts") {
    // Every warning text is the formatted ratio, then this em-dash separator, then the band's
    // advice.
    const std::string dash = " \u2014 ";
    struct Case {
        double evr;
        bool warned;
        WarningSeverity severity;
        std::string message;
    };
    // The rows walk down the bands. 0.35 and above give nothing. 0.3499 is already Info, though it
    // prints as 35.0% after rounding to one decimal. 0.25 is still Info while 0.2 and 0.15 are
    // Warning. 0.1234, printed as 12.3%, and zero are Critical.
    const std::vector<Case> cases = {
        {1.0, false, {}, ""},
        {0.35, false, {}, ""},
        {0.3499, true, WarningSeverity::Info,
         "EVR=35.0%" + dash + "below recommended 35%. Results usable with caution."},
        {0.25, true, WarningSeverity::Info, "EVR=25.0%" + dash + "below recommended 35%. Results usable with caution."},
        {0.2, true, WarningSeverity::Warning,
         "EVR=20.0%" + dash + "projection is lossy. Bridge counts may be inflated. Certainty-weighted results recommended."},
        {0.15, true, WarningSeverity::Warning,
         "EVR=15.0%" + dash + "projection is lossy. Bridge counts may be inflated. Certainty-weighted results recommended."},
        {0.1234, true, WarningSeverity::Critical,
         "EVR=12.3%" + dash +
             "projection captures very little variance. Category routing and bridges are unreliable. Use inner spheres."},
        {0.0, true, WarningSeverity::Critical,
         "EVR=0.0%" + dash +
             "projection captures very little variance. Category routing and bridges are unreliable. Use inner spheres."},
    };
    for (const Case& c : cases) {
        CAPTURE(c.evr);
        const std::vector<ProjectionWarning> w = projection_warnings(c.evr);
        // REQUIRE rather than CHECK, so w[0] is never read from an empty result.
        REQUIRE(w.size() == (c.warned ? 1u : 0u));
        if (!c.warned) continue;
        CHECK(w[0].severity == c.severity);
        CHECK(w[0].evr == c.evr);
        CHECK(w[0].message == c.message);
    }
    // The Info band's text names the recommended ratio in its shortest form, and a
    // ratio the projection could not compute is the gravest case.
    const auto nan = projection_warnings(std::numeric_limits<double>::quiet_NaN());
    REQUIRE(nan.size() == 1);
    CHECK(nan[0].severity == WarningSeverity::Critical);
    CHECK(warning_severity_name(WarningSeverity::Info) == "Info");
    CHECK(warning_severity_name(WarningSeverity::Warning) == "Warning");
    CHECK(warning_severity_name(WarningSeverity::Critical) == "Critical");
}

// With ex[0] = 1 and ex[1] = 0.25, the pair gives sqrt(0.25) = 0.5, and index 1 paired with itself
// gives 0.25. Any zero drives the product to 0, which is lifted to the 0.05 floor.
TEST_CASE("territorial factor: geometric mean of exclusivities, floored at 0.05, missing entries count 1") {
    const std::vector<double> ex = {1.0, 0.25, 0.0, 0.01};
    CHECK(territorial_factor(ex, 0, 1) == doctest::Approx(0.5));
    CHECK(territorial_factor(ex, 1, 1) == doctest::Approx(0.25));
    CHECK(territorial_factor(ex, 1, 2) == 0.05);        // sqrt(0) floored
    CHECK(territorial_factor(ex, 3, 3) == 0.05);        // sqrt(0.0001) = 0.01 floored
    CHECK(territorial_factor(ex, 1, 9) == doctest::Approx(0.5));  // index 9 counts as 1
    // With no exclusivities both indices are missing, so the factor is sqrt(1 · 1) = 1.
    CHECK(territorial_factor({}, 4, 7) == 1.0);
}

TEST_CASE("spatial quality: caps on the axes, a zero cap and a duplicated cap") {
    // Caps 0 and 3 are identical; cap 2 has half-angle 0 (a single-member category).
    const std::vector<SphericalPoint> centres = {kPlusX, kPlusY, kPlusZ, kPlusX};
    const std::vector<double> half = {0.4, 0.3, 0.0, 0.4};
    // The exact == checks against cap_exclusivity, spherical_voronoi and estimate_coverage below
    // rely on those estimators giving the same result for the same inputs and the 20000 samples
    // used here.
    const PipelineConfig config = fast_config(20000);
    const SpatialQuality q = SpatialQuality::compute_with_config(centres, half, config, 0.5);

    REQUIRE(q.size() == 4);
    // Cap area on the unit sphere is 2π(1 − cos h): h = 0.4 gives about 0.496, and h = 0 gives
    // exactly zero.
    for (std::size_t i = 0; i < 4; ++i) CHECK(q.cap_areas[i] == doctest::Approx(kTwoPi * (1 - std::cos(half[i]))));
    CHECK(q.cap_areas[2] == 0.0);

    // The estimators of the region analytics with the configured sample counts.
    for (std::size_t i = 0; i < 4; ++i) CHECK(q.exclusivity[i] == cap_exclusivity(i, centres, half, 20000));
    CHECK(q.exclusivity[2] == 1.0);  // no sample falls in a zero cap
    CHECK(q.exclusivity[0] == 0.0);  // cap 0 is entirely shared with cap 3
    CHECK(q.exclusivity[1] == 1.0);
    CHECK(q.voronoi_cells == spherical_voronoi(centres, 20000));
    CHECK(q.coverage == estimate_coverage(centres, half, 20000));

    // Only the duplicated pair overlaps, by its full cap area.
    REQUIRE(q.overlaps.size() == 1);
    CHECK(q.overlaps.count({0, 3}) == 1);
    CHECK(q.overlaps.at({0, 3}) == doctest::Approx(q.cap_areas[0]));
    CHECK(q.overlap_area(3, 0) == q.overlap_area(0, 3));
    CHECK(q.overlap_area(0, 1) == 0.0);

    CHECK(q.evr == 0.5);
    // Expected as 0.5 + (1 − 0.5)² · 0.4, the base-plus-penalty form traced in the next test.
    CHECK(q.bridge_threshold == doctest::Approx(0.5 + 0.25 * 0.4));
    REQUIRE(q.bridge_quality_matrix.size() == 4);
    // No graph has been given yet, so every entry is zero.
    for (const auto& row : q.bridge_quality_matrix) CHECK(row == std::vector<double>(4, 0.0));

    // Voronoi neighbourhood is read from the cells (either direction), never out of range.
    CHECK(q.is_voronoi_neighbor(1, 2) == q.is_voronoi_neighbor(2, 1));
    // The cells around +Y and +Z share a border.
    CHECK(q.is_voronoi_neighbor(1, 2));
    CHECK_FALSE(q.is_voronoi_neighbor(7, 1));
    CHECK_FALSE(q.is_voronoi_neighbor(1, 7));

    CHECK_THROWS_WITH_AS(SpatialQuality::compute_with_config(centres, std::vector<double>{0.1}, config, 1.0),
                         "centroids and half_angles must have matching length", ContractViolation);
}

TEST_CASE("spatial quality: bridge threshold from the configuration, and an empty layout") {
    PipelineConfig config = fast_config(20000);
    config.bridges.threshold_base = 0.6;
    config.bridges.threshold_evr_penalty = 0.5;
    struct Case {
        double evr, threshold;
    };
    // The threshold is base + penalty · (1 − evr)². So evr 1 keeps 0.6, evr 0 gives 0.6 + 0.5 =
    // 1.1, and evr 0.8 gives 0.6 + 0.04 · 0.5 = 0.62.
    for (const Case c : {Case{1.0, 0.6}, Case{0.0, 1.1}, Case{0.8, 0.6 + 0.04 * 0.5}}) {
        const SpatialQuality q = SpatialQuality::compute_with_config({}, {}, config, c.evr);
        CHECK(q.bridge_threshold == doctest::Approx(c.threshold));
        CHECK(q.size() == 0);
        CHECK(q.voronoi_cells.empty());
        CHECK(q.overlaps.empty());
        // No caps cover nothing, yet the configured sample count is still reported.
        CHECK(q.coverage.coverage_fraction == 0.0);
        CHECK(q.coverage.total_samples == 20000);
    }
    // exactly the base when the projection keeps everything
    CHECK(SpatialQuality::compute_with_config({}, {}, config, 1.0).bridge_threshold == 0.6);
}

TEST_CASE("spatial quality: the bridge-quality matrix follows the graph's edges") {
    const std::vector<SphericalPoint> centres = {kPlusX, kPlusY, kPlusZ};
    const std::vector<double> half = {0.2, 0.2, 0.2};
    SpatialQuality q = SpatialQuality::compute_with_config(centres, half, fast_config(20000), 1.0);
    q.exclusivity = {1.0, 0.25, 0.0};  // factors: (0,1) 0.5, (0,2) and (1,2) the floor

    CategoryGraph graph;
    graph.adjacency.resize(3);
    // Only each edge's fourth value enters the matrix. Edges whose fourth value is 0 leave their
    // entry at zero, and node 2 has no edges at all.
    graph.adjacency[0] = {CategoryEdge{1, 1.0, 2, 0.8, 0.6, 0.5}, CategoryEdge{2, 1.0, 0, 0.0, 0.0, 1.0}};
    graph.adjacency[1] = {CategoryEdge{2, 1.0, 1, 0.4, 0.4, 0.5}, CategoryEdge{0, 1.0, 0, 0.0, 0.0, 1.0}};
    q.bridge_quality_matrix[2][0] = 9.0;  // stale value: the matrix is rebuilt from zeros
    q.set_bridge_quality_matrix(graph);

    // Each entry is the pair's territorial factor times the edge's fourth value: 0.5 · 0.8 for
    // 0→1, and the 0.05 floor · 0.4 for 1→2. Rows are the edge's source.
    const std::vector<std::vector<double>> expected = {
        {0.0, 0.5 * 0.8, 0.0},
        {0.0, 0.0, 0.05 * 0.4},
        {0.0, 0.0, 0.0},
    };
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) CHECK(q.bridge_quality_matrix[i][j] == doctest::Approx(expected[i][j]));
}
