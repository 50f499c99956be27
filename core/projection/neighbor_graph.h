// NeighborGraph: where a fit's k-nearest-neighbour graph comes from.
#pragma once

#include <string_view>

namespace korvalen {

enum class NeighborGraph {
    forest,  // exact neighbours below 2000 rows, the random-projection forest from there (the default)
    exact,   // exact cosine neighbours at every size (a blocked scan; cheap up to some 10^4 rows)
    hnsw,    // the graph index (GraphIndex): recall@15 >= 0.95 against exact at any size
};

// The written names, in enumeration order: "forest", "exact", "hnsw".
inline constexpr std::string_view kNeighborGraphNames[] = {"forest", "exact", "hnsw"};

}  // namespace korvalen
