// The lunes between bridged category pairs: for each pair a < b with bridge items
// in either direction, how many of those items lean toward a, toward b, or sit on
// the bisector, judged by their two centroid affinities.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace korvalen {

struct CategoryLayer;

struct LuneReport {
    std::size_t a = 0;  // category indices, a < b
    std::size_t b = 0;
    std::string category_a;
    std::string category_b;
    std::size_t a_leaning_count = 0;
    std::size_t b_leaning_count = 0;
    std::size_t on_bisector_count = 0;
    double asymmetry = 0.0;  // |a_leaning − b_leaning| / (sum of the three counts)
    bool operator==(const LuneReport&) const = default;
};

// One report per pair a < b (in index order) with at least one bridge item from a
// toward b or from b toward a; empty without categories or without bridges.
std::vector<LuneReport> lune_analysis(const CategoryLayer& layer);

}  // namespace korvalen
