/*
 * Checks the navigator analyses against the region analytics they build on, or against hand-worked
 * results. Streaming samplers for coverage, Voronoi cells and cap exclusivity must match the
 * in-memory estimators bit for bit, and must stop when asked even for sample counts far too large
 * to hold. `run_full_analysis` is worked by hand for a single category. Antipodal, lune, Voronoi
 * and overlap analyses are compared with direct evaluation or hand counts. The helpers build
 * summaries, layers with a complete graph and bridge items, so each case sets only the fields it
 * needs.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "doctest.h"
#include "test_rng.h"
#include "geometry/constants.h"
#include "geometry/conversions.h"
#include "geometry/distance.h"
#include "geometry/regions.h"
#include "navigator/navigator.h"
#include "pipeline/category_layer.h"
#include "support/contract.h"

using namespace korvalen;

namespace {

// Used to build caps whose half-angle or centre is NaN, which contain no sample.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

SphericalPoint at(double x, double y, double z) {
    const double n = std::sqrt(x * x + y * y + z * z);
    return cartesian_to_spherical({x / n, y / n, z / n});
}

// Sets only the name, centroid, angular spread and member count; every other field keeps its
// default-constructed value.
CategorySummary summary(const std::string& name, SphericalPoint centroid, double spread, std::size_t members) {
    CategorySummary s;
    s.name = name;
    s.centroid = centroid;
    s.angular_spread = spread;
    s.member_count = members;
    return s;
}

// A layer over the given summaries with the complete graph the layer builds
// (edge targets only; weights do not matter here).
CategoryLayer layer_of(std::vector<CategorySummary> summaries) {
    CategoryLayer layer;
    layer.summaries = std::move(summaries);
    const std::size_t n = layer.summaries.size();
    // Every ordered pair s ≠ t gets an edge, with targets in ascending order; a single category
    // gets one empty list.
    layer.graph.adjacency.resize(n);
    for (std::size_t s = 0; s < n; ++s)
        for (std::size_t t = 0; t < n; ++t)
            if (s != t) layer.graph.adjacency[s].push_back(CategoryEdge{t, 0.0, 0, 0.0, 0.0, 0.0});
    // Maps each summary's name to its position, for analyses that look categories up by name.
    for (std::size_t c = 0; c < n; ++c) layer.name_index[layer.summaries[c].name] = c;
    return layer;
}

// Fills the item index, the source and target category indices, and the item's affinity to each of
// them.
BridgeItem bridge(std::size_t item, std::size_t s, std::size_t t, double to_source, double to_target) {
    BridgeItem b;
    b.item_index = item;
    b.source_category = s;
    b.target_category = t;
    b.affinity_to_source = to_source;
    b.affinity_to_target = to_target;
    return b;
}

}  // namespace

TEST_CASE("navigator sampling: streamed estimates equal the region analytics") {
    TestRng rng{77};
    std::vector<SphericalPoint> centres;
    std::vector<double> half;
    for (int i = 0; i < 7; ++i) {
        centres.push_back(random_unit_direction(rng));
        half.push_back(0.2 + 0.6 * rng.uniform());
    }
    // Odd caps: a duplicate, a point cap, a negative and an over-wide half-angle (the
    // rule uses cos h only), a NaN half-angle and a NaN centre (they contain nothing).
    centres.push_back(centres[2]);
    // The 13 caps are the 7 random ones plus 6 odd ones, and that count is what the out-of-bounds
    // check relies on.
    half.push_back(half[2]);
    centres.push_back(centres[0]);
    half.push_back(0.0);
    centres.push_back(random_unit_direction(rng));
    half.push_back(-0.7);
    centres.push_back(random_unit_direction(rng));
    half.push_back(5.0);
    centres.push_back(random_unit_direction(rng));
    half.push_back(kNaN);
    centres.push_back({1.0, kNaN, 1.0});
    half.push_back(0.4);

    // 300000 samples span several batches of blocks, the last one partial.
    for (std::size_t samples : {std::size_t{0}, std::size_t{1}, std::size_t{4097}, std::size_t{300000}}) {
        CAPTURE(samples);
        // `==` demands exactly the same result, so streaming must draw and count samples exactly
        // as the in-memory estimator does.
        CHECK(stream_coverage(centres, half, samples) == estimate_coverage(centres, half, samples));
        CHECK(stream_voronoi(centres, samples) == spherical_voronoi(centres, samples));
        // Exclusivity runs once per cap, so its sample count is capped at 60000 to keep 13 runs
        // affordable.
        const std::size_t excl_samples = std::min<std::size_t>(samples, 60000);
        for (std::size_t c = 0; c < centres.size(); ++c) {
            CAPTURE(c);
            CHECK(stream_cap_exclusivity(c, centres, half, excl_samples) ==
                  cap_exclusivity(c, centres, half, excl_samples));
        }
    }
    // An index equal to the cap count is rejected with a `ContractViolation` carrying this exact
    // message.
    CHECK_THROWS_WITH_AS(stream_cap_exclusivity(13, centres, half, 10), "cap_index 13 out of bounds for 13 caps",
                         ContractViolation);

    // Many small caps: most are pruned from each cap's test.
    std::vector<SphericalPoint> many;
    std::vector<double> small;
    for (int i = 0; i < 200; ++i) {
        many.push_back(random_unit_direction(rng));
        small.push_back(0.05 + 0.2 * rng.uniform());
    }
    // Every seventh of the 200 caps is tested, which still mixes caps with few and many
    // neighbours.
    for (std::size_t c = 0; c < many.size(); c += 7) {
        CHECK(stream_cap_exclusivity(c, many, small, 20000) == cap_exclusivity(c, many, small, 20000));
    }
    CHECK(stream_voronoi(many, 9000) == spherical_voronoi(many, 9000));
}

TEST_CASE("navigator sampling: a huge sample count streams in bounded memory and stops on request") {
    const std::vector<SphericalPoint> centres{at(1, 0, 0), at(0, 1, 0), at(0, 0, 1)};
    const std::vector<double> half{0.3, 0.3, 0.3};
    const std::size_t huge = std::size_t{1} << 50;  // far more directions than memory could hold
    // Each `StopCheck` owns its own counter and asks to stop on the poll after the given count,
    // which is the third poll for 2.
    const auto stop_after = [](int polls) {
        return StopCheck([count = 0, polls]() mutable { return ++count > polls; });
    };
    // Separate checks give each streaming call its own poll count.
    const StopCheck s1 = stop_after(2), s2 = stop_after(2), s3 = stop_after(2);
    (void)stream_coverage(centres, half, huge, s1);
    (void)stream_voronoi(centres, huge, s2);
    (void)stream_cap_exclusivity(0, centres, half, huge, s3);
    // Reaching these checks at all shows that each call returned despite 2^50 samples; `stopped()`
    // confirms that the request ended it.
    CHECK(s1.stopped());
    CHECK(s2.stopped());
    CHECK(s3.stopped());
}

TEST_CASE("navigator: one category, by hand") {
    const CategoryLayer layer = layer_of({summary("only", at(0, 0, 1), 0.5, 4)});
    // Two items lie near the north pole at the centroid and two near the south pole, one of them
    // labelled "other".
    const std::vector<SphericalPoint> items{at(0, 0, 1), at(0, 0.1, 1), at(0, 0, -1), at(0.1, 0, -1)};
    const std::vector<std::string> labels{"only", "only", "only", "other"};
    NavigatorConfig config;
    config.coverage_samples = 20000;
    config.voronoi_samples = 20000;
    config.exclusivity_samples = 20000;
    const auto report = run_full_analysis(layer, items, labels, 0.75, config);
    REQUIRE(report.has_value());
    CHECK(report->num_categories == 1);
    CHECK(report->num_items == 4);
    // The explained variance ratio is passed through unchanged.
    CHECK(report->explained_variance_ratio == 0.75);
    REQUIRE(report->overlap.has_value());
    CHECK(report->overlap->pairs.empty());
    REQUIRE(report->overlap->exclusivity.size() == 1);
    // With no other cap, the one cap is fully exclusive.
    CHECK(report->overlap->exclusivity[0].exclusivity == 1.0);
    CHECK(report->curvature.top_triples.empty());
    REQUIRE(report->voronoi.cells.size() == 1);
    const VoronoiCellReport& cell = report->voronoi.cells[0];
    // A single centre owns the whole sphere, 4π.
    CHECK(cell.cell_area == doctest::Approx(4 * kPi));
    CHECK(report->voronoi.total_area == doctest::Approx(4 * kPi));
    CHECK(cell.voronoi_neighbors.empty());
    CHECK(cell.graph_neighbor_overlap == 1.0);  // no neighbours, no edges
    // Territorial efficiency is members over cell area: 4/(4π).
    CHECK(cell.territorial_efficiency == doctest::Approx(4 / (4 * kPi)));
    CHECK(report->lunes.empty());
    // The coverage of one cap of half-angle 0.5: (1 − cos 0.5)/2 of the sphere.
    CHECK(report->coverage.coverage_fraction == doctest::Approx((1 - std::cos(0.5)) / 2).epsilon(0.03));
    CHECK(report->coverage.overlap_area == 0.0);
    REQUIRE(report->coverage.caps.size() == 1);
    CHECK(report->coverage.caps[0].area == doctest::Approx(2 * kPi * (1 - std::cos(0.5))));
    // The antipode is the south pole: two items near it, one "only" and one "other";
    // equally frequent, so the label of the nearer item, (0, 0, −1), wins.
    REQUIRE(report->antipodal.size() == 1);
    const AntipodalReport& anti = report->antipodal[0];
    // Item 2 at the south pole lies at distance 0, and item 3 at about atan 0.1 ≈ 0.0997; both are
    // within the radius of 0.5.
    CHECK(anti.antipodal_item_count == 2);
    CHECK(anti.dominant_antipodal_category == std::optional<std::string>("only"));
    REQUIRE(anti.items.size() == 2);
    CHECK(anti.items[0].item_index == 2);
    CHECK(anti.items[1].category == "other");
    // Coherence is taken over the same 0.5 radius as the category's spread.
    CHECK(anti.antipodal_coherence == region_coherence(anti.antipode, items, 0.5));

    // Two runs are equal; coverage_samples 0 zeroes the estimate.
    CHECK(*run_full_analysis(layer, items, labels, 0.75, config) == *report);
    config.coverage_samples = 0;
    // These flags leave out the overlap report and the antipodal item lists, while the counts are
    // still computed.
    const auto zero = run_full_analysis(layer, items, labels, 0.75, config, {false, false});
    REQUIRE(zero.has_value());
    CHECK(zero->coverage.coverage_fraction == 0.0);
    CHECK(zero->coverage.covered_area == 0.0);
    CHECK(zero->coverage.total_samples == 0);
    CHECK(zero->coverage.void_samples == 0);
    CHECK_FALSE(zero->overlap.has_value());
    CHECK(zero->antipodal[0].items.empty());
    CHECK(zero->antipodal[0].antipodal_item_count == 2);

    // A stop request ends the run without a report.
    CHECK_FALSE(run_full_analysis(layer, items, labels, 0.75, config, {}, StopCheck([] { return true; })));
}

TEST_CASE("navigator antipodes: items, counts and coherence equal a direct evaluation") {
    TestRng rng{4242};
    std::vector<CategorySummary> summaries;
    for (int c = 0; c < 6; ++c) summaries.push_back(summary("c" + std::to_string(c), random_unit_direction(rng), 0.3, 1));
    std::vector<SphericalPoint> items;
    std::vector<std::string> labels;
    for (int i = 0; i < 3000; ++i) {
        items.push_back(random_unit_direction(rng));
        labels.push_back("l" + std::to_string(static_cast<int>(rng.uniform() * 4)));
    }
    // The radii range from 0 to past π; any angular distance is at most π, so radii π and 4.0 take
    // in every item.
    for (double radius : {0.0, 0.4, 1.2, kPi, 4.0}) {
        CAPTURE(radius);
        const auto reports = antipodal_analysis(summaries, items, labels, radius);
        REQUIRE(reports.size() == summaries.size());
        for (std::size_t c = 0; c < summaries.size(); ++c) {
            const AntipodalReport& r = reports[c];
            const SphericalPoint anti = antipode_of(summaries[c].centroid);
            CHECK(r.antipode == anti);
            // The reference keeps items within the radius and sorts by (distance, index), so ties
            // in distance fall back to item order.
            std::vector<std::pair<double, std::size_t>> want;
            std::map<std::string, std::size_t> counts;
            for (std::size_t i = 0; i < items.size(); ++i) {
                const double d = angular_distance(anti, items[i]);
                if (d <= radius) {
                    want.push_back({d, i});
                    ++counts[labels[i]];
                }
            }
            std::sort(want.begin(), want.end());
            REQUIRE(r.items.size() == want.size());
            for (std::size_t k = 0; k < want.size(); ++k) {
                // Distances must match exactly, so the analysis must use the same
                // `angular_distance` as the reference.
                CHECK(r.items[k].distance == want[k].first);
                CHECK(r.items[k].item_index == want[k].second);
            }
            CHECK(r.antipodal_item_count == want.size());
            CHECK(r.antipodal_coherence == region_coherence(anti, items, radius));
            if (want.empty()) {
                CHECK_FALSE(r.dominant_antipodal_category.has_value());
            } else {
                REQUIRE(r.dominant_antipodal_category.has_value());
                std::size_t top = 0;
                // Only the count of the winning label is checked here, since equal counts are
                // resolved by the tie rule tested below.
                for (const auto& [label, n] : counts) top = std::max(top, n);
                CHECK(counts[*r.dominant_antipodal_category] == top);
            }
        }
    }
    // Equal counts: the label whose nearest item is closer to the antipode wins.
    const std::vector<CategorySummary> north{summary("n", at(0, 0, 1), 0.1, 1)};
    // Each label has two items within 0.5 of the south pole; the nearest "near" item is about 0.05
    // away and the nearest "far" item about 0.141, so "near" wins.
    const std::vector<SphericalPoint> south{at(0.2, 0, -1), at(0, 0.05, -1), at(0.1, 0.1, -1), at(0, 0.3, -1)};
    const std::vector<std::string> tie{"far", "near", "far", "near"};
    const auto r = antipodal_analysis(north, south, tie, 0.5);
    CHECK(r[0].dominant_antipodal_category == std::optional<std::string>("near"));
    // A category whose antipodal cap is empty: count 0, no label, coherence 0.
    const auto empty = antipodal_analysis(north, std::vector<SphericalPoint>{at(0, 0, 1)},
                                          std::vector<std::string>{"n"}, 0.5);
    CHECK(empty[0].antipodal_item_count == 0);
    CHECK_FALSE(empty[0].dominant_antipodal_category.has_value());
    CHECK(empty[0].antipodal_coherence == 0.0);
}

TEST_CASE("navigator lunes: leaning counts from the bridge affinities, by hand") {
    CategoryLayer layer = layer_of({summary("a", at(1, 0, 0), 0.1, 3), summary("b", at(0, 1, 0), 0.1, 3),
                                    summary("c", at(0, 0, 1), 0.1, 3), summary("d", at(1, 1, 1), 0.1, 3)});
    CHECK(lune_analysis(layer).empty());  // no bridges at all
    // (a, b): two items of a lean to a, one sits on the bisector; one item of b
    // leans to its target a. (c, b) only from c's side: reported as (b, c).
    layer.graph.bridges[{0, 1}] = {bridge(1, 0, 1, 0.9, 0.5), bridge(2, 0, 1, 0.5, 0.5), bridge(3, 0, 1, 0.8, 0.7)};
    // Item 4 belongs to b but has affinity 0.6 to a against 0.4 to b, giving a its third leaning
    // item.
    layer.graph.bridges[{1, 0}] = {bridge(4, 1, 0, 0.4, 0.6)};
    layer.graph.bridges[{2, 1}] = {bridge(5, 2, 1, 0.3, 0.6), bridge(6, 2, 1, 0.7, 0.6)};
    layer.graph.bridges[{3, 0}] = {bridge(7, 3, 0, 0.5, 0.45)};
    const std::vector<LuneReport> lunes = lune_analysis(layer);
    // Lunes come out ordered by their category pair: (a, b), (a, d), (b, c).
    REQUIRE(lunes.size() == 3);
    CHECK(lunes[0].category_a == "a");
    CHECK(lunes[0].category_b == "b");
    CHECK(lunes[0].a_leaning_count == 3);
    CHECK(lunes[0].b_leaning_count == 0);
    CHECK(lunes[0].on_bisector_count == 1);
    // The asymmetry is 3/(3 + 0 + 1): the leaning difference over all counted items, bisector
    // items included.
    CHECK(lunes[0].asymmetry == doctest::Approx(3.0 / 4.0));
    CHECK(lunes[1].category_a == "a");
    CHECK(lunes[1].category_b == "d");
    CHECK(lunes[1].a_leaning_count == 0);  // the item of d leans to d (b's side)
    CHECK(lunes[1].b_leaning_count == 1);
    // A single item, 0.5 to d against 0.45 to a, gives |0 − 1|/1 = 1.
    CHECK(lunes[1].asymmetry == 1.0);
    CHECK(lunes[2].category_a == "b");
    CHECK(lunes[2].category_b == "c");
    CHECK(lunes[2].a_leaning_count == 1);  // c's item 5 leans to its target b
    CHECK(lunes[2].b_leaning_count == 1);
    // Item 5 leans to b (0.6 vs 0.3) and item 6 to c (0.7 vs 0.6), so the counts balance and the
    // asymmetry is 0.
    CHECK(lunes[2].asymmetry == 0.0);
}

TEST_CASE("navigator voronoi: cells against the graph and the members") {
    // Four centroids of a regular tetrahedron: every pair of cells touches, so with
    // the complete graph the overlap is 1; dropping edges lowers it to |V ∩ G|/|V ∪ G|.
    CategoryLayer layer = layer_of({summary("p", at(1, 1, 1), 0.2, 10), summary("q", at(1, -1, -1), 0.2, 20),
                                    summary("r", at(-1, 1, -1), 0.2, 30), summary("s", at(-1, -1, 1), 0.2, 40)});
    // The sample count is large enough that each sampled cell area lands within 5% of π, a quarter
    // of the sphere.
    const VoronoiReport full = voronoi_analysis(layer, 40000);
    REQUIRE(full.cells.size() == 4);
    double total = 0.0;
    for (std::size_t c = 0; c < 4; ++c) {
        const VoronoiCellReport& cell = full.cells[c];
        CHECK(cell.item_count == layer.summaries[c].member_count);
        CHECK(cell.cell_area == doctest::Approx(kPi).epsilon(0.05));
        // The item count comes from the summary's member count, not from sampled items.
        CHECK(cell.territorial_efficiency == doctest::Approx(static_cast<double>(cell.item_count) / cell.cell_area));
        CHECK(cell.voronoi_neighbors.size() == 3);
        CHECK(cell.graph_neighbor_overlap == 1.0);
        total += cell.cell_area;
    }
    CHECK(full.total_area == doctest::Approx(total));
    // Neighbour names are listed in category index order.
    CHECK(full.cells[0].voronoi_neighbors == std::vector<std::string>{"q", "r", "s"});
    // `layer_of` pushes targets in ascending order, so the first remaining edge is the one to q.
    layer.graph.adjacency[0].resize(1);  // p keeps only its edge to q
    layer.graph.adjacency[1].clear();
    const VoronoiReport cut = voronoi_analysis(layer, 40000);
    // p's Voronoi neighbours are {q, r, s} and its graph neighbours {q}: 1/3. q has no edges left,
    // so 0 of its 3 neighbours match.
    CHECK(cut.cells[0].graph_neighbor_overlap == doctest::Approx(1.0 / 3.0));
    CHECK(cut.cells[1].graph_neighbor_overlap == 0.0);
}

TEST_CASE("navigator overlaps: named pairs and exclusivity on both scheduling paths") {
    TestRng rng{515};
    std::vector<CategorySummary> summaries;
    std::vector<SphericalPoint> centres;
    std::vector<double> half;
    for (int c = 0; c < 40; ++c) {
        summaries.push_back(summary("c" + std::to_string(c), random_unit_direction(rng), 0.15 + 0.3 * rng.uniform(), 1));
        centres.push_back(summaries.back().centroid);
        half.push_back(summaries.back().angular_spread);
    }
    // The random caps give a mix of overlapping and separate pairs, and the named pairs must
    // follow the order of `pairwise_overlaps`.
    const OverlapReport r = overlap_analysis(summaries, 3000);
    const std::vector<PairwiseOverlap> pairs = pairwise_overlaps(centres, half);
    REQUIRE(r.pairs.size() == pairs.size());
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        CHECK(r.pairs[k].area == pairs[k].area);
        CHECK(r.pairs[k].category_a == summaries[pairs[k].first].name);
        CHECK(r.pairs[k].category_b == summaries[pairs[k].second].name);
    }
    REQUIRE(r.exclusivity.size() == summaries.size());
    for (std::size_t c = 0; c < summaries.size(); ++c) {
        CHECK(r.exclusivity[c].category == summaries[c].name);
        // Exclusivity must equal the direct estimator bit for bit at the same sample count.
        CHECK(r.exclusivity[c].exclusivity == cap_exclusivity(c, centres, half, 3000));
    }
    // Past 64 blocks of samples each cap streams its blocks on the pool instead.
    const std::vector<CategorySummary> three(summaries.begin(), summaries.begin() + 3);
    // Only three caps are used, so the long per-cap streaming run stays affordable, and it must
    // still equal the direct estimator exactly.
    const OverlapReport long_run = overlap_analysis(three, 270000);
    for (std::size_t c = 0; c < 3; ++c) {
        CHECK(long_run.exclusivity[c].exclusivity ==
              cap_exclusivity(c, std::span(centres).first(3), std::span(half).first(3), 270000));
    }
}
