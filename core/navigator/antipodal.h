// What lies opposite each category: the items near the antipode of its centroid,
// the category most of them carry, and how densely they crowd that region.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "geometry/point.h"
#include "support/stop.h"

namespace korvalen {

struct CategorySummary;

struct AntipodalItem {
    std::string category;     // the item's category label
    std::size_t item_index = 0;
    double distance = 0.0;    // angular distance to the antipode, radians
    bool operator==(const AntipodalItem&) const = default;
};

struct AntipodalReport {
    std::string category_name;
    // Items within the radius of the antipode, by distance (ties by item index);
    // left empty when the caller asks for counts only.
    std::vector<AntipodalItem> items;
    std::size_t antipodal_item_count = 0;
    // The label most frequent among those items; among equally frequent labels the
    // one whose nearest item is closest to the antipode (then the lower item
    // index). Absent without items.
    std::optional<std::string> dominant_antipodal_category;
    SphericalPoint centroid;
    SphericalPoint antipode;  // azimuth (θ + π) mod 2π, polar angle π − φ, same radius
    double antipodal_coherence = 0.0;  // region_coherence of the antipode over all items
    bool operator==(const AntipodalReport&) const = default;
};

// The antipode of a point: azimuth (θ + π) mod 2π, polar angle π − φ, same radius.
SphericalPoint antipode_of(SphericalPoint p) noexcept;

// One report per summary, in index order. item_positions and item_categories have
// one entry per item (contract); radius in radians. With keep_items false only the
// counts, dominant label and coherence are computed.
std::vector<AntipodalReport> antipodal_analysis(std::span<const CategorySummary> summaries,
                                                std::span<const SphericalPoint> item_positions,
                                                std::span<const std::string> item_categories, double radius,
                                                bool keep_items = true, const StopCheck& stop = StopCheck());

}  // namespace korvalen
