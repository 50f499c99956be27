// Pipeline.project_batch: new embeddings placed on the sphere by the pipeline's own
// fitted projection (whatever its family), the placement a sphere query gets.
#include "pickling_types.h"

#include <vector>

#include "convert.h"
#include "pipeline_detail.h"
#include "projection.h"
#include "support/parallel.h"

namespace korvalen::py::pipeline_detail {

// project_batch(embeddings) -> list[SphericalPoint], rows in input order. Rows are
// independent and projected in parallel with the lock released; the dimension of
// every row is checked first (ValueError naming the row).
PyObject* project_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature sig("project_batch(embeddings)");
        EmbeddingBatch rows;
        if (!sig.read(args, nargs, kwnames, with(extract_embeddings_2d, rows))) return nullptr;
        const PipelineObject& held_object = object(self);
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (!projection_detail::check_dimension<ConfiguredProjection>(held_object.dim, rows.row(i).size(), &i))
                return nullptr;
        const ConfiguredProjection& projection = held_object.pipeline.projection();
        std::vector<SphericalPoint> out(rows.size());
        without_gil([&] {
            const std::size_t work = rows.size() * (held_object.dim + 16);
            parallel::for_each_index(rows.size(), work >= (std::size_t{1} << 16) ? 256 : rows.size() + 1,
                                     [&](std::size_t i) { out[i] = projection.project(rows.row(i)); });
        });
        return to_object(out);
    });
}

}  // namespace korvalen::py::pipeline_detail
