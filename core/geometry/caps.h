// Spherical caps on the unit sphere: closed-form intersection areas, pairwise
// overlaps, Monte Carlo coverage and exclusivity, and the density coherence of
// points inside a cap. Centres are spherical points used through their unit
// direction (radius ignored); half-angles and areas are radians / steradians.
// A cap with centre c and half-angle h contains direction p when p · c >= cos h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "geometry/point.h"
#include "support/stop.h"

namespace korvalen {

struct PairwiseOverlap {
    std::size_t first = 0;   // cap index, first < second
    std::size_t second = 0;
    double area = 0.0;
    bool operator==(const PairwiseOverlap&) const = default;
};

struct CoverageEstimate {
    double coverage_fraction = 0.0;
    double covered_area = 0.0;
    double overlap_area = 0.0;
    std::size_t void_samples = 0;
    std::size_t total_samples = 0;
    bool operator==(const CoverageEstimate&) const = default;
};

// Area of the intersection of cap (a, ra) and cap (b, rb): 0 when apart, the
// smaller cap when one holds the other, A(ra) + A(rb) − 4π when together they
// cover the sphere without their boundaries crossing, otherwise the lens.
double cap_intersection_area(SphericalPoint a, SphericalPoint b, double ra, double rb) noexcept;

// Every pair i < j of caps whose intersection area exceeds 1e-15, by area
// descending (stable: equal areas keep pair order). centres and half_angles have
// one entry per cap. Rows run in parallel from 128 caps; the result is the same.
std::vector<PairwiseOverlap> pairwise_overlaps(std::span<const SphericalPoint> centres,
                                               std::span<const double> half_angles);

// Monte Carlo coverage of the sphere by the caps from `samples` uniform directions
// (seed 0x123456789ABCDEF0). 0 samples gives all fields 0. The samples are streamed
// (stream_sample_blocks): memory does not grow with their number, and once `stop`
// answers true the result is incomplete and must be discarded.
CoverageEstimate estimate_coverage(std::span<const SphericalPoint> centres, std::span<const double> half_angles,
                                   std::size_t samples, const StopCheck& stop = StopCheck());

// Share of the samples inside cap `cap_index` that lie in no other cap, from
// `samples` uniform directions over the whole sphere (seed 0xFEEDFACE00000001 +
// cap_index); 1.0 when no sample falls inside the cap. cap_index must be below the
// number of caps (contract: "cap_index {cap_index} out of bounds for {n} caps").
// Only caps that can meet cap `cap_index` are tested against its samples, and
// samples whose height rules out the cap are never turned into directions (the
// counts are those of testing every cap). Streamed and stoppable as above.
double cap_exclusivity(std::size_t cap_index, std::span<const SphericalPoint> centres,
                       std::span<const double> half_angles, std::size_t samples, const StopCheck& stop = StopCheck());

// (share of points within angle h of the centre) / (the cap's share of the sphere);
// 0 when h <= 0, there are no points, or the cap's share is below machine epsilon.
double region_coherence(SphericalPoint centre, std::span<const SphericalPoint> points, double half_angle) noexcept;

}  // namespace korvalen
