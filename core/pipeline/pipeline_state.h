// The saved state of a built pipeline (support/state.h): everything the build
// computed (the fitted projection, each item's rich projection, the category layer
// with its inner spheres, graph and spatial quality, the warnings and the
// configuration), so a restored pipeline answers every query as the original does
// without any fit.
#pragma once

#include <cstddef>
#include <optional>

#include "pipeline/layer_state.h"
#include "pipeline/pipeline.h"
#include "support/state.h"

namespace korvalen::state {

// A pipeline with the query length its holder accepts (saved first; it equals the
// projection's dimensionality).
struct PipelineState {
    KorvalenPipeline pipeline;
    std::size_t dim = 0;
};

// Items are saved in corpus order; the corpus rows only by a configuration that
// answers in the embedding space. Fails (Writer::fail) when an item is missing from
// the index.
void write_pipeline(Writer& w, const KorvalenPipeline& p, std::size_t dim);

// Checks that every index the queries follow stays inside what it indexes and that
// each category's members are exactly the items labelled with it; nullopt, with the
// reason in `r`, otherwise.
std::optional<PipelineState> read_pipeline(Reader& r);

}  // namespace korvalen::state
