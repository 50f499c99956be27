// The saved forms of the classes that pickle: the core's saved states of its values
// (support/state.h and the *_state.h headers beside each class), and here those of
// the two values that live only in the binding (the navigator report and the
// pipeline object).
#pragma once

#include "geometry/geometry_state.h"
#include "meta/feedback_state.h"
#include "navigator/report_state.h"
#include "navigator_detail.h"
#include "pickling.h"
#include "pipeline/pipeline_state.h"
#include "pipeline/result_state.h"
#include "pipeline_detail.h"
#include "projection/projection_state.h"

namespace korvalen::state {

KORVALEN_STATE_FIELDS(py::navigator_detail::ReportValue, v.antipodal, v.coverage, v.voronoi,
                      v.top_curvature_triples, v.lunes, v.num_categories, v.num_items, v.explained_variance_ratio);

}  // namespace korvalen::state

namespace korvalen::py {

// The pipeline: the core's saved pipeline with the query length the object accepts.
template <>
struct Pickled<pipeline_detail::PipelineObject> {
    static void write(state::Writer& w, const pipeline_detail::PipelineObject& v) {
        state::write_pipeline(w, v.pipeline, v.dim);
    }
    static std::optional<pipeline_detail::PipelineObject> read(state::Reader& r) {
        std::optional<state::PipelineState> saved = state::read_pipeline(r);
        if (!saved) return std::nullopt;
        return pipeline_detail::PipelineObject{std::move(saved->pipeline), saved->dim};
    }
};

}  // namespace korvalen::py
