// Saved state of an embedding item (support/state.h): its rich projection, its
// position and magnitude.
#pragma once

#include "items/embedding_item.h"
#include "projection/projection_state.h"
#include "support/state.h"

namespace korvalen::state {

KORVALEN_STATE_FIELDS(EmbeddingItem, v.projected, v.position, v.magnitude);

}  // namespace korvalen::state
