#include "items/embedding_index.h"

#include <algorithm>
#include <cmath>

#include "geometry/distance.h"

namespace korvalen {

SpatialQueryResult<EmbeddingItem> scan_within_cosine(const SpatialIndex<EmbeddingItem>& index,
                                                     SphericalPoint query, double min_cosine) {
    // NaN stays NaN through the clamp and its arccos, so nothing matches.
    const double threshold = std::acos(std::clamp(min_cosine, -1.0, 1.0));
    SpatialQueryResult<EmbeddingItem> out;
    index.for_each_item([&](const EmbeddingItem& item) {
        ++out.examined;
        if (angular_distance(item.position, query) <= threshold) out.items.push_back(item);
    });
    return out;
}

}  // namespace korvalen
