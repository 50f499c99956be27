// The Python `Pipeline` class: builds a KorvalenPipeline from categories, an
// embedding matrix and an optional configuration dict or fitted PcaProjection, and
// answers every query with the interpreter lock released, returning the result
// value classes, JSON text or plain containers.
//
// An instance is immutable after construction: any number of Python threads may
// query one pipeline at once (the core pipeline's only mutable state, its caches,
// has its own guards). Query embeddings must have the length of the first training
// embedding ("query dimension mismatch: expected {dim}, got {len}").
//
// Other areas take or return pipelines through read_pipeline / make_pipeline, and
// convert the core's query records with the to_value overloads.
#pragma once

#include <cstddef>
#include <vector>

#include "binding.h"
#include "pipeline/category_queries.h"
#include "pipeline/pipeline.h"
#include "pipeline/result_values.h"

namespace korvalen::py {

// Registration (row 16 of the module table). Needs PcaProjection registered first.
int add_pipeline_class(PyObject* module);

// The pipeline held by a `Pipeline` argument; TypeError "argument '{name}': ..."
// (and nullptr) for any other object. Valid while the Python object lives.
const KorvalenPipeline* read_pipeline(PyObject* obj, const char* name);

// A new `Pipeline` owning `pipeline`; `dim` is the query length it accepts (the
// length of its first training embedding). New reference, nullptr with an error set.
PyObject* make_pipeline(KorvalenPipeline pipeline, std::size_t dim);

// A build whose item queries are answered on the sphere while its projection keeps
// critically little of the variance: one UserWarning that says what that means and
// how to switch (the projection warning itself stays in projection_warnings() and
// the log). Emitted by every builder of a pipeline, once per build. False with the
// exception set when the warnings filter raises it.
bool warn_sphere_answers(const KorvalenPipeline& p);

// A sequence (or other iterable) of str, a plain str refused; TypeError
// "argument '{name}': ..." on failure. Shared by every function taking categories.
bool read_categories(PyObject* obj, const char* name, std::vector<std::string>& out);

// "categories length ({n}) != embeddings length ({m})".
std::string count_mismatch(std::size_t categories, std::size_t embeddings);

// The batch search of `p` (queries of length `dim`) over the matrix `queries` as
// the tuple (indices, distances) of NumPy arrays, k cut to the item count; the
// argument is named `name` in errors and `method` ("Pipeline.search") in the
// ImportError when NumPy is missing. The interpreter lock is released for the search.
PyObject* search_arrays(const KorvalenPipeline& p, std::size_t dim, PyObject* queries, std::size_t k,
                        const char* name, const char* method);
// The ids[i] of a 1-D sequence of ints i, as a list (IndexError outside the ids).
PyObject* ids_list(const std::vector<std::string>& ids, PyObject* indices, const char* name);

// Core query records as the plain values behind the result classes.
NearestHitValue to_value(const pipeline::NearestResult& r);
PathResultValue to_value(const PathResult& r);
GlobInfoValue to_value(const GlobSummary& g);
ManifoldInfoValue to_value(const SlicingManifold& m);
CategorySummaryValue to_value(const CategorySummary& s);
BridgeItemValue to_value(const BridgeItem& b);
CategoryPathResultValue to_value(const CategoryPath& p);
InnerSphereValue to_value(const InnerSphereReport& r);
ProjectionWarningValue to_value(const ProjectionWarning& w);
DomainGroupValue to_value(const DomainGroup& g);

// The result records of a list of core query records, in order (a copy where they
// are the same records).
template <typename Value, typename Record>
std::vector<Value> values_of(const std::vector<Record>& records) {
    if constexpr (std::is_same_v<Value, Record>) {
        return records;
    } else {
        std::vector<Value> values;
        values.reserve(records.size());
        for (const Record& r : records) values.push_back(to_value(r));
        return values;
    }
}

}  // namespace korvalen::py
