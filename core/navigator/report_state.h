// Saved states of the navigator's report records (support/state.h).
#pragma once

#include "geometry/geometry_state.h"
#include "navigator/antipodal.h"
#include "navigator/curvature.h"
#include "navigator/lunes.h"
#include "navigator/voronoi.h"
#include "support/state.h"

namespace korvalen::state {

// Each entry names, as members of v, the fields of one report record that support/state.h saves.
KORVALEN_STATE_FIELDS(AntipodalItem, v.category, v.item_index, v.distance);
KORVALEN_STATE_FIELDS(AntipodalReport, v.category_name, v.items, v.antipodal_item_count,
                      v.dominant_antipodal_category, v.centroid, v.antipode, v.antipodal_coherence);
KORVALEN_STATE_FIELDS(VoronoiCellReport, v.category_name, v.cell_area, v.item_count, v.territorial_efficiency,
                      v.graph_neighbor_overlap, v.neighbor_indices, v.voronoi_neighbors);
// Fields appear in the struct's declaration order, as for LuneReport below; asymmetry is saved as
// well, even though it is derived from the three counts.
KORVALEN_STATE_FIELDS(CurvatureTriple, v.indices, v.categories, v.excess);
KORVALEN_STATE_FIELDS(LuneReport, v.a, v.b, v.category_a, v.category_b, v.a_leaning_count, v.b_leaning_count,
                      v.on_bisector_count, v.asymmetry);

}  // namespace korvalen::state
