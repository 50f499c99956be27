// Spherical Voronoi cells of a set of centres, estimated by sampling uniform
// directions (seed 0xDEADBEEFCAFE1337).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "geometry/distance.h"
#include "geometry/point.h"
#include "geometry/sampling.h"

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
// The samples are streamed (stream_sample_blocks): memory does not grow with their
// number, and once `stop` answers true the result is incomplete and must be discarded.
std::vector<VoronoiCell> spherical_voronoi(std::span<const SphericalPoint> centres, std::size_t samples,
                                           const StopCheck& stop = StopCheck());

// What one block of samples found: samples per centre, and the neighbour pairs seen
// (as lo·n + hi with lo < hi, sorted and unique).
struct VoronoiTally {
    std::vector<std::uint64_t> counts;
    std::vector<std::uint64_t> pairs;
};

// Draws `count` directions from `sampler` and tallies each against the n centres
// given as unit-vector coordinates xs, ys, zs: the largest dot product wins (an
// in-order scan replacing only on strictly greater products, so ties keep the
// earlier centre), and best and second-best closer than 0.05 make a pair. A
// sample whose products are all NaN is not counted. `tally.counts` must hold n
// entries.
void tally_voronoi_samples(LcgSampler& sampler, std::size_t count, const double* xs, const double* ys,
                           const double* zs, std::size_t n, VoronoiTally& tally);
inline void tally_voronoi_samples(LcgSampler& sampler, std::size_t count, const UnitDirections& c,
                                  VoronoiTally& tally) {
    tally_voronoi_samples(sampler, count, c.x.data(), c.y.data(), c.z.data(), c.size(), tally);
}

// The cells from the merged tallies of `samples` samples: area counts[i]·4π/samples
// (0 when no samples), neighbours from the sorted unique pairs, ascending.
std::vector<VoronoiCell> voronoi_cells(std::span<const std::uint64_t> counts, std::span<const std::uint64_t> pairs,
                                       std::size_t samples);

}  // namespace korvalen
