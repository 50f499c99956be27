// Curvature of a category layout: the spherical excess of the triangle spanned by
// every triple of category centroids, the largest of them, and per category the
// mean, minimum and maximum of the excesses of all triangles through it, with a
// z-score of that mean against all categories and a normalised range.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "geometry/point.h"
#include "support/stop.h"

namespace korvalen {

struct CategorySummary;
struct CategoryLayer;

struct CurvatureTriple {
    std::array<std::size_t, 3> indices{};     // category indices, ascending
    std::array<std::string, 3> categories;    // their names
    double excess = 0.0;                      // steradians
    bool operator==(const CurvatureTriple&) const = default;
};

struct CategoryCurvatureSignature {
    std::string name;
    // Of the excesses of every triangle through the category (steradians); all 0
    // with fewer than 3 categories. min and max follow the IEEE total order.
    double mean = 0.0;
    double max = 0.0;
    double min = 0.0;
    // (mean − μ) / σ over all categories' means (population σ); 0 when σ <= ε.
    double z_score = 0.0;
    // (max − min) / M with M the largest max; 0 when M <= ε.
    double normalized_range = 0.0;
    bool operator==(const CategoryCurvatureSignature&) const = default;
};

struct CurvatureReport {
    std::vector<CurvatureTriple> top_triples;                 // largest excess first
    std::vector<CategoryCurvatureSignature> signatures;       // one per category, in index order
    bool operator==(const CurvatureReport&) const = default;
};

// The order of the triple ranking: larger excess first, NaN after every number,
// equal excesses (and NaNs) by triple order (i, j, k lexicographic). A strict
// total order on distinct triples, and the order a stable sort by excess
// descending gives whenever no excess is NaN.
bool triple_ranks_before(const CurvatureTriple& a, const CurvatureTriple& b) noexcept;

// The analysis over explicit centres: names and centroids have one entry per
// category (contract). Keeps the first top_n triples of the ranking over all
// i < j < k (all of them when fewer exist; none for top_n 0) without holding the
// others, and computes every signature in one pass over the triples: memory is
// quadratic in the category count, never cubic. Deterministic for any worker count.
// `stop` is polled between row batches.
CurvatureReport curvature_analysis(std::span<const std::string> names, std::span<const SphericalPoint> centroids,
                                   std::size_t top_n, const StopCheck& stop = StopCheck());

// The same over a layer's summaries (each summary's centroid and name).
CurvatureReport curvature_analysis(std::span<const CategorySummary> summaries, std::size_t top_n,
                                   const StopCheck& stop = StopCheck());
CurvatureReport curvature_analysis(const CategoryLayer& layer, std::size_t top_n,
                                   const StopCheck& stop = StopCheck());

}  // namespace korvalen
