// The query methods of the Python `Pipeline` class: the shared query bindings
// (query_bindings.h) over the pipeline itself. Each converts its arguments with
// the interpreter lock held (the query embedding first, checked against the
// pipeline's dimension), runs the core query without the lock, and builds the
// result objects or JSON text with the lock held again.
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "convert.h"
#include "pipeline/fidelity.h"
#include "pipeline_detail.h"
#include "query_bindings.h"

namespace korvalen::py::pipeline_detail {
namespace {

// Lets answer tell at compile time whether a query body returns a Result, which can fail, or a
// plain value; only the partial specialization for Result<T, E> yields true.
template <typename T>
struct IsResult : std::false_type {};
template <typename T, typename E>
struct IsResult<Result<T, E>> : std::true_type {};

// The rank of the buffer `obj` exports, or -1 when it exports none.
int buffer_rank(PyObject* obj) {
    // Objects without the buffer protocol, such as plain lists, tuples and scalars, report -1 so
    // callers treat them as not array-shaped.
    if (!PyObject_CheckBuffer(obj)) return -1;
    Py_buffer view;
    // PyBUF_RECORDS_RO asks for a read-only view with shape and strides, so ndim is filled in. A
    // refused request leaves an exception set, which is cleared because the rank is only a probe
    // and the real conversion later reports its own error.
    if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) < 0) {
        PyErr_Clear();
        return -1;
    }
    const int rank = view.ndim;
    // The view is released at once and only its rank is kept, so no buffer stays exported after
    // the probe.
    PyBuffer_Release(&view);
    return rank;
}

// True (TypeError raised) when a one-query argument holds several queries: a 2-D
// array, or a list whose first item is itself a row.
bool refused_as_batch(PyObject* obj, const char* name) {
    // Rank 2 or more means several rows. Example: a (3, 128) array has rank 2 and is refused,
    // while a (128,) array has rank 1 and goes on to extract_embedding.
    bool batch = buffer_rank(obj) >= 2;
    // For lists and tuples only the first item is inspected: [[0.1, 0.2], ...] or a list of 1-D
    // arrays counts as a batch, while [0.1, 0.2, ...] does not. An empty list falls through and is
    // judged by extract_embedding.
    if (!batch && (PyList_Check(obj) || PyTuple_Check(obj)) && PySequence_Fast_GET_SIZE(obj) > 0) {
        PyObject* first = PySequence_Fast_GET_ITEM(obj, 0);
        batch = PyList_Check(first) || PyTuple_Check(first) || buffer_rank(first) >= 1;
    }
    if (!batch) return false;
    argument_error(name,
                   "expected one embedding (a 1-D array or a list of floats), got several rows: use "
                   "search(queries, k) for a batch of queries, or pass one row (e.g. queries[0])");
    // True tells the caller an exception is already set, so it returns failure without raising
    // again.
    return true;
}

// A Pipeline as the target of the shared query methods (see query_bindings.h).
class PipelineTarget {
public:
    // Compile-time settings read by the shared query templates: the Python name of the query
    // argument and flags for how that argument is placed and defaulted.
    static constexpr const char* query_name = "query";
    static constexpr bool query_first = true;
    static constexpr bool query_optional = true;
    static constexpr bool none_keeps_default = false;

    // Holds a reference to the PipelineObject inside self rather than a copy, so a target lives
    // only for the one method call that made it.
    explicit PipelineTarget(PyObject* self) : object_(object(self)) {}
    // Always true, so any validity test the shared bindings make on the target passes for a
    // pipeline.
    explicit operator bool() const noexcept { return true; }

    // Order of checks: an absent or None query is accepted only when optional and leaves out
    // untouched; then batch-shaped input is refused; then the value is converted; then its length
    // is checked against the pipeline's dimension.
    bool read_query(PyObject* obj, std::vector<double>& out, bool optional) const {
        if (optional && (obj == nullptr || obj == Py_None)) return true;
        if (refused_as_batch(obj, "query")) return false;
        if (!extract_embedding(obj, "query", out)) return false;
        return queries::check_query_length(object_.dim, out.size());
    }

    // Runs query on the held pipeline with the lock released, then calls make with the lock held
    // again. A failed Result becomes a Python exception through pipeline_error; a plain value goes
    // straight to make.
    template <typename Query, typename Make>
    PyObject* answer(Query&& query, Make&& make) const {
        // Long queries (detect_globs) poll for signals between steps; a stopped query
        // leaves the handler's exception (KeyboardInterrupt) set for pipeline_error.
        SignalWatch signals;
        const StopCheck stop([&signals] { return signals.poll(); });
        auto out = without_gil([&] { return query(object_.pipeline, stop); });
        // if constexpr discards the branch not taken, so bodies returning plain values need no
        // operator bool or error().
        if constexpr (!IsResult<decltype(out)>::value) {
            return make(out);
        } else {
            if (!out) {
                if (out.error().kind == PipelineError::Kind::Interrupted) signals.raise_pending();
                return pipeline_error(out.error());
            }
            return make(*out);
        }
    }

private:
    // Valid only while self is alive, which holds for the length of one method call.
    const PipelineObject& object_;
};

// Each query method's parameters (detect_globs lists its keyword-only query first,
// the order the pipeline reads them).
constexpr char kNearest[] = "nearest(query, k=5)";
constexpr char kNearestJson[] = "nearest_json(query, k=5)";
constexpr char kSimilar[] = "similar_above(query, min_cosine=0.8)";
constexpr char kSimilarJson[] = "similar_above_json(query, min_cosine=0.8)";
// query=None reaches read_query as Py_None, which it takes as no query when optional.
constexpr char kPath[] = "concept_path(source_id, target_id, *, graph_k=10, query=None)";
constexpr char kPathJson[] = "concept_path_json(source_id, target_id, *, graph_k=10, query=None)";
constexpr char kGlobs[] = "detect_globs(*, query=None, k=None, max_k=10)";
constexpr char kGlobsJson[] = "detect_globs_json(*, query=None, k=None, max_k=10)";
constexpr char kManifold[] = "local_manifold(query, *, neighborhood_k=10)";
constexpr char kManifoldJson[] = "local_manifold_json(query, *, neighborhood_k=10)";
constexpr char kCategoryPath[] = "category_concept_path(source_category, target_category)";
constexpr char kNeighbors[] = "category_neighbors(category, k=5)";
constexpr char kDrillDown[] = "drill_down(category, query, k=10)";
constexpr char kHierarchical[] = "hierarchical_nearest(query, k=5)";
constexpr char kStats[] = "category_stats()";

// Binds a query body and its signature text into one fastcall entry point. Text is a pointer
// template argument, so it must name an object with static storage, which is why the signatures
// are namespace-scope arrays.
template <auto Body, const char* Text>
PyObject* run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return queries::method<PipelineTarget, Body, Text>(self, args, nargs, kwnames);
}

}  // namespace

// The boolean template argument picks between result objects (false) and JSON text (true) for the
// same query.
PyObject* nearest(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run<queries::nearest<false, PipelineTarget>, kNearest>(self, args, nargs, kwnames);
}
PyObject* nearest_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run<queries::nearest<true, PipelineTarget>, kNearestJson>(self, args, nargs, kwnames);
}
PyObject* similar_above(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run<queries::similar_above<false, PipelineTarget>, kSimilar>(self, args, nargs, kwnames);
}
PyObject* similar_above_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run<queries::similar_above<true, PipelineTarget>, kSimilarJson>(self, args, nargs, kwnames);
}
PyObject* concept_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run<queries::concept_path<false, PipelineTarget>, kPath>(self, args, nargs, kwnames);
}
PyObject* concept_path_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run<queries::concept_path<true, PipelineTarget>, kPathJson>(self, args, nargs, kwnames);
}
PyObject* detect_globs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run<queries::detect_globs<false, PipelineTarget>, kGlobs>(self, args, nargs, kwnames);
}
PyObject* detect_globs_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run<queries::detect_globs<true, PipelineTarget>, kGlobsJson>(self, args, nargs, kwnames);
}
PyObject* local_manifold(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run<queries::local_manifold<false, PipelineTarget>, kManifold>(self, args, nargs, kwnames);
}
PyObject* local_manifold_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run<queries::local_manifold<true, PipelineTarget>, kManifoldJson>(self, args, nargs, kwnames);
}
PyObject* category_concept_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run<queries::category_concept_path<PipelineTarget>, kCategoryPath>(self, args, nargs, kwnames);
}
PyObject* category_neighbors(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run<queries::category_neighbors<PipelineTarget>, kNeighbors>(self, args, nargs, kwnames);
}
PyObject* drill_down(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run<queries::drill_down<PipelineTarget>, kDrillDown>(self, args, nargs, kwnames);
}
PyObject* hierarchical_nearest(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run<queries::hierarchical_nearest<PipelineTarget>, kHierarchical>(self, args, nargs, kwnames);
}
// Takes no arguments, so it forwards an empty argument vector and no keywords to the shared
// reader.
PyObject* category_stats(PyObject* self, PyObject*) {
    return run<queries::category_stats<PipelineTarget>, kStats>(self, nullptr, 0, nullptr);
}

// fidelity(*, sample=500, k=10, seed=0) -> dict
PyObject* fidelity(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature sig("fidelity(*, sample=500, k=10, seed=0)");
        FidelityOptions options;
        // The signature reader fills sample, k and seed in the order they are listed.
        if (!sig.read(args, nargs, kwnames, options.sample, options.k, options.seed)) return nullptr;
        const KorvalenPipeline& p = held(self);
        SignalWatch signals;
        const StopCheck stop([&signals] { return signals.poll(); });
        // Measurement runs without the lock and under the same stop check the queries use, so a
        // long sample can be interrupted.
        auto report = without_gil([&] { return measure_fidelity(p, options, stop); });
        if (!report) {
            if (report.error().kind == PipelineError::Kind::Interrupted) signals.raise_pending();
            return pipeline_error(report.error());
        }
        const FidelityReport& r = *report;
        // An empty Ref here means PyDict_New failed and left its exception set.
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) return nullptr;
        // Every value is built before any insertion. A failed conversion leaves an empty Ref that
        // the loop below catches, and because the Refs own the values, an early return releases
        // all of them.
        const std::pair<const char*, Ref> items[] = {
            {"items", Ref::steal(PyLong_FromSize_t(r.items))},
            {"sample", Ref::steal(PyLong_FromSize_t(r.sample))},
            {"k", Ref::steal(PyLong_FromSize_t(r.k))},
            {"seed", Ref::steal(PyLong_FromUnsignedLongLong(r.seed))},
            {"query_space", Ref::steal(to_python(r.query_space))},
            {"nearest_recall", Ref::steal(to_python(r.nearest_recall))},
            {"layout_recall", Ref::steal(to_python(r.layout_recall))},
            {"trustworthiness", Ref::steal(to_python(r.trustworthiness))},
            {"category_agreement_nearest", Ref::steal(to_python(r.category_agreement_nearest))},
            {"category_agreement_layout", Ref::steal(to_python(r.category_agreement_layout))},
            {"category_agreement_embedding", Ref::steal(to_python(r.category_agreement_embedding))},
            {"self_retrieval", Ref::steal(to_python(r.self_retrieval))},
        };
        for (const auto& [key, value] : items) {
            // PyDict_SetItemString takes its own reference, so the Refs in items still drop theirs
            // afterwards; returning at the first failure keeps that failure's exception set.
            if (!value || PyDict_SetItemString(dict.get(), key, value.get()) < 0) return nullptr;
        }
        // release hands the dict's single reference to the caller.
        return dict.release();
    });
}

}  // namespace korvalen::py::pipeline_detail
