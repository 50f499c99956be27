// EmbeddingItem: one projected corpus item as the embedding index stores it.
#pragma once

#include <optional>
#include <string>

#include "geometry/point.h"
#include "projection/projected_point.h"

namespace korvalen {

struct EmbeddingItem {
    std::string id;
    // The rich projection of the source embedding; present for every item that
    // EmbeddingIndex::insert created.
    std::optional<ProjectedPoint> projected;
    // Where the spatial index files the item (a copy of projected->position).
    SphericalPoint position;
    // Euclidean norm of the source embedding (0 for an empty vector).
    double magnitude = 0.0;
};

}  // namespace korvalen
