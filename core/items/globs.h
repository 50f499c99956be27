// Globs: clusters of items found by spherical k-means on their 3-D directions,
// with the cluster count chosen by the silhouette when the caller gives none.
// Points are Cartesian vectors (only their directions matter); distances are
// vector_angle (radians).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "geometry/point.h"
#include "support/stop.h"

namespace korvalen {

struct KMeansResult {
    std::vector<std::size_t> assignments;  // cluster number in [0, k) per point
    double silhouette = 0.0;               // mean silhouette; 0 when k < 2
};

// The spherical k-means clustering alone: initial centroid i is point ⌊i·n/k⌋;
// each pass assigns every point to the first nearest centroid and stops when
// nothing changed; otherwise each non-empty cluster's centroid becomes the
// normalised sum of its normalised members. At most 50 updates. Requires k >= 1.
std::vector<std::size_t> kmeans_3d_assignments(std::span<const CartesianPoint> points, std::size_t k);

// kmeans_3d_assignments and the clustering's silhouette.
KMeansResult kmeans_3d(std::span<const CartesianPoint> points, std::size_t k);

struct ConceptGlob {
    std::vector<std::string> member_ids;  // ascending point index
    std::vector<double> member_distances; // radians to the centroid, same order
    std::size_t id = 0;                   // cluster number
    CartesianPoint centroid;              // unit vector, or zero when the members cancel
    double radius = 0.0;                  // largest member distance (NaN ignored), >= 0
};

// One glob per non-empty cluster c in [0, k), ascending. ids[i] names points[i];
// assignments has one entry per point.
std::vector<ConceptGlob> build_globs(std::span<const CartesianPoint> points, std::span<const std::string> ids,
                                     std::span<const std::size_t> assignments, std::size_t k);

struct GlobResult {
    std::vector<ConceptGlob> globs;  // ascending id
    std::size_t k = 2;               // cluster count used
    // Mean silhouette of the clustering; negative infinity when no clustering was
    // scored (fewer than two points).
    double silhouette = 0.0;

    // Clusters `points` (ids[i] names points[i]). With k given it is clamped to
    // [2, min(n, max_k)] (a max_k below 3 counts as 2); without, every count from 2
    // to that bound is tried and the first best silhouette wins. Fewer than two
    // points give one glob per point (at most one) with k 2 and silhouette −∞,
    // with or without k.
    //
    // `stop` is polled between candidate counts; once it answers true the result
    // is incomplete (the caller discards it).
    static GlobResult detect(std::span<const CartesianPoint> points, std::span<const std::string> ids,
                             std::optional<std::size_t> k, std::size_t max_k, const StopCheck& stop = StopCheck());
};

}  // namespace korvalen
