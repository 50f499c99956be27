// Pieces shared by the Pipeline class's sources (pipeline.cpp, pipeline_queries.cpp).
#pragma once

#include <cstddef>

#include "pipeline.h"

namespace korvalen::py::pipeline_detail {

// What a Python `Pipeline` holds: the built pipeline and the query length it
// accepts. Never changed after construction.
struct PipelineObject {
    KorvalenPipeline pipeline;
    std::size_t dim = 0;
};

extern PyTypeObject* g_pipeline;
extern PyTypeObject* g_pca;

inline const PipelineObject& object(PyObject* self) noexcept { return unbox<PipelineObject>(self); }
inline const KorvalenPipeline& held(PyObject* self) noexcept { return object(self).pipeline; }


// ValueError with the error's display text; returns nullptr.
PyObject* pipeline_error(const PipelineError& e);

// The query methods (interpreter lock released around the core call).
PyObject* nearest(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* nearest_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* similar_above(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* similar_above_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* concept_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* concept_path_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* detect_globs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* detect_globs_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* local_manifold(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* local_manifold_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* category_concept_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* category_neighbors(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* drill_down(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* hierarchical_nearest(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* fidelity(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* category_stats(PyObject* self, PyObject* unused);
// New embeddings placed by the pipeline's projection (pipeline_project.cpp).
PyObject* project_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The array methods (pipeline_arrays.cpp).
PyObject* search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* ids_of(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* positions(PyObject* self, PyObject* unused);
PyObject* unit_vectors(PyObject* self, PyObject* unused);
PyObject* category_codes(PyObject* self, PyObject* unused);

// The parts of a distributed build and their assembly (pipeline_parts.cpp): static
// methods, fast-call with positional arguments only.
PyObject* part_items(PyObject* cls, PyObject* const* args, Py_ssize_t nargs);
PyObject* part_category(PyObject* cls, PyObject* const* args, Py_ssize_t nargs);
PyObject* part_group(PyObject* cls, PyObject* const* args, Py_ssize_t nargs);
PyObject* layer_start(PyObject* cls, PyObject* const* args, Py_ssize_t nargs);
PyObject* part_bridges(PyObject* cls, PyObject* const* args, Py_ssize_t nargs);
PyObject* layer_graph(PyObject* cls, PyObject* const* args, Py_ssize_t nargs);
PyObject* assemble(PyObject* cls, PyObject* const* args, Py_ssize_t nargs);

}  // namespace korvalen::py::pipeline_detail
