// Which category caps overlap (closed-form intersection areas) and how exclusive
// each cap is (the share of its area that no other cap covers, by the exclusivity
// sampler of the region analytics).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "geometry/point.h"
#include "support/stop.h"

namespace korvalen {

struct CategorySummary;

struct OverlapPair {
    std::size_t first = 0;  // category indices, first < second
    std::size_t second = 0;
    std::string category_a;  // their names
    std::string category_b;
    double area = 0.0;  // cap intersection area, steradians
    bool operator==(const OverlapPair&) const = default;
};

struct CategoryExclusivity {
    std::string category;
    double exclusivity = 1.0;
    bool operator==(const CategoryExclusivity&) const = default;
};

struct OverlapReport {
    std::vector<OverlapPair> pairs;                  // area > 1e-15, largest first (stable)
    std::vector<CategoryExclusivity> exclusivity;    // one per category, in index order
    bool operator==(const OverlapReport&) const = default;
};

// The same value as cap_exclusivity(cap_index, centres, half_angles, samples).
// Only caps that can meet cap `cap_index` are tested against its samples, and
// samples whose height rules out the cap are never turned into directions.
double stream_cap_exclusivity(std::size_t cap_index, std::span<const SphericalPoint> centres,
                              std::span<const double> half_angles, std::size_t samples,
                              const StopCheck& stop = StopCheck());

OverlapReport overlap_analysis(std::span<const CategorySummary> summaries, std::size_t samples,
                               const StopCheck& stop = StopCheck());

}  // namespace korvalen
