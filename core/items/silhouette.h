// Mean silhouette of clusterings of 3-D directions, with the angle between
// vectors (vector_angle, with arccos_block for the arccosine) as the distance. Every pairwise distance is computed
// directly (quadratic in the point count), once per pair for all clusterings
// scored together, in blocks spread over the worker pool; each point's sums are
// taken in ascending point order, so the result is the same bits for any number
// of workers and for any grouping of clusterings.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "geometry/point.h"

namespace korvalen {

// One clustering of the points: assignments[i] in [0, k) is point i's cluster.
struct Clustering {
    std::span<const std::size_t> assignments;  // one per point
    std::size_t k = 0;
};

// For each point: a = mean distance to the other points of its cluster (0 if none),
// b = the smallest mean distance to the points of another non-empty cluster (0 if
// none), s = (b − a) / max(a, b) when that is positive, else 0. The silhouette is
// the mean of s over all points; 0 when k < 2 or there are no points.
double silhouette(std::span<const CartesianPoint> points, const Clustering& clustering);

// The silhouettes of several clusterings of the same points, in the order given;
// each equals silhouette(points, clusterings[i]) bit for bit.
std::vector<double> silhouettes(std::span<const CartesianPoint> points, std::span<const Clustering> clusterings);

// out[i] = arccos(in[i]) for in[i] in [−1, 1] (NaN stays NaN), within about one
// ulp of the correctly rounded value; arccos(1) is exactly 0. Written to vectorise:
// the silhouette's pairwise pass spends most of its time here.
void arccos_block(std::span<const double> in, std::span<double> out) noexcept;

// Plain one-pair-at-a-time evaluation of the same definition with std::acos
// (tests compare the blocked kernel against it; they agree to rounding).
double silhouette_reference(std::span<const CartesianPoint> points, const Clustering& clustering);

}  // namespace korvalen
