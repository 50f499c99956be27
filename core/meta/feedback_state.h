// Saved state of a feedback event (support/state.h).
#pragma once

#include "meta/feedback.h"
#include "support/state.h"

namespace korvalen::state {

KORVALEN_STATE_FIELDS(FeedbackEvent, v.corpus_id, v.query_id, v.score, v.timestamp);

}  // namespace korvalen::state
