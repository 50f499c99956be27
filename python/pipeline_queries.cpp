// The query methods of the Python `Pipeline` class: the shared query bindings
// (query_bindings.h) over the pipeline itself. Each converts its arguments with
// the interpreter lock held (the query embedding first, checked against the
// pipeline's dimension), runs the core query without the lock, and builds the
// result objects or JSON text with the lock held again.
#include <array>
#include <cstdint>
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

using queries::Call;
using queries::Signature;

template <typename T>
struct IsResult : std::false_type {};
template <typename T, typename E>
struct IsResult<Result<T, E>> : std::true_type {};

// A Pipeline as the target of the shared query methods (see query_bindings.h).
class PipelineTarget {
public:
    static constexpr const char* query_name = "query";
    static constexpr bool query_first = true;
    static constexpr bool query_optional = true;
    static constexpr bool none_keeps_default = false;

    explicit PipelineTarget(PyObject* self) : object_(object(self)) {}
    explicit operator bool() const noexcept { return true; }

    bool read_query(PyObject* obj, std::vector<double>& out, bool optional) const {
        if (optional && (obj == nullptr || obj == Py_None)) return true;
        if (!extract_embedding(obj, "query", out)) return false;
        return queries::check_query_length(object_.dim, out.size());
    }

    template <typename Query, typename Make>
    PyObject* answer(Query&& query, Make&& make) const {
        // Long queries (detect_globs) poll for signals between steps; a stopped query
        // leaves the handler's exception (KeyboardInterrupt) set for pipeline_error.
        SignalWatch signals;
        const StopCheck stop([&signals] { return signals.poll(); });
        auto out = without_gil([&] { return query(object_.pipeline, stop); });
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
    const PipelineObject& object_;
};

template <auto Body, std::size_t N>
PyObject* run(PyObject* self, const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return queries::call_method<PipelineTarget>(self, sig, args, nargs, kwnames, Body);
}

constexpr Signature<2> kNearest{"nearest", {"query", "k"}, 1};
constexpr Signature<2> kNearestJson{"nearest_json", {"query", "k"}, 1};
constexpr Signature<2> kSimilar{"similar_above", {"query", "min_cosine"}, 1};
constexpr Signature<2> kSimilarJson{"similar_above_json", {"query", "min_cosine"}, 1};
constexpr Signature<4> kPath{"concept_path", {"source_id", "target_id", "graph_k", "query"}, 2, 2};
constexpr Signature<4> kPathJson{"concept_path_json", {"source_id", "target_id", "graph_k", "query"}, 2, 2};
constexpr Signature<3> kGlobs{"detect_globs", {"k", "max_k", "query"}, 0, 0};
constexpr Signature<3> kGlobsJson{"detect_globs_json", {"k", "max_k", "query"}, 0, 0};
constexpr Signature<2> kManifold{"local_manifold", {"query", "neighborhood_k"}, 1, 1};
constexpr Signature<2> kManifoldJson{"local_manifold_json", {"query", "neighborhood_k"}, 1, 1};
constexpr Signature<2> kCategoryPath{"category_concept_path", {"source_category", "target_category"}, 2};
constexpr Signature<2> kNeighbors{"category_neighbors", {"category", "k"}, 1};
constexpr Signature<3> kDrillDown{"drill_down", {"category", "query", "k"}, 2};
constexpr Signature<2> kHierarchical{"hierarchical_nearest", {"query", "k"}, 1};

}  // namespace

PyObject* nearest(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run<queries::nearest<false, PipelineTarget>>(self, kNearest, args, nargs, kwnames);
}
PyObject* nearest_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run<queries::nearest<true, PipelineTarget>>(self, kNearestJson, args, nargs, kwnames);
}
PyObject* similar_above(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run<queries::similar_above<false, PipelineTarget>>(self, kSimilar, args, nargs, kwnames);
}
PyObject* similar_above_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run<queries::similar_above<true, PipelineTarget>>(self, kSimilarJson, args, nargs, kwnames);
}
PyObject* concept_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run<queries::concept_path<false, PipelineTarget>>(self, kPath, args, nargs, kwnames);
}
PyObject* concept_path_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run<queries::concept_path<true, PipelineTarget>>(self, kPathJson, args, nargs, kwnames);
}
PyObject* detect_globs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run<queries::detect_globs<false, PipelineTarget>>(self, kGlobs, args, nargs, kwnames);
}
PyObject* detect_globs_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run<queries::detect_globs<true, PipelineTarget>>(self, kGlobsJson, args, nargs, kwnames);
}
PyObject* local_manifold(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run<queries::local_manifold<false, PipelineTarget>>(self, kManifold, args, nargs, kwnames);
}
PyObject* local_manifold_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run<queries::local_manifold<true, PipelineTarget>>(self, kManifoldJson, args, nargs, kwnames);
}
PyObject* category_concept_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run<queries::category_concept_path<PipelineTarget>>(self, kCategoryPath, args, nargs, kwnames);
}
PyObject* category_neighbors(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run<queries::category_neighbors<PipelineTarget>>(self, kNeighbors, args, nargs, kwnames);
}
PyObject* drill_down(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run<queries::drill_down<PipelineTarget>>(self, kDrillDown, args, nargs, kwnames);
}
PyObject* hierarchical_nearest(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run<queries::hierarchical_nearest<PipelineTarget>>(self, kHierarchical, args, nargs, kwnames);
}
PyObject* category_stats(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* { return queries::category_stats(PipelineTarget(self), Call{}); });
}

namespace {

// A count option of fidelity: absent keeps `out`.
bool read_option(PyObject* obj, const char* name, std::uint64_t& out) {
    std::size_t v = out;
    if (!queries::read_count<PipelineTarget>(obj, name, v)) return false;
    out = v;
    return true;
}

}  // namespace

// fidelity(*, sample=500, k=10, seed=0) -> dict
PyObject* fidelity(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<const char*, 3> names{"sample", "k", "seed"};
        if (!positional_at_most("fidelity", nargs, 0)) return nullptr;
        PyObject* raw[3];
        if (!parse_args("fidelity", names, 0, args, nargs, kwnames, raw)) return nullptr;
        FidelityOptions options;
        if (!read_option(raw[0], "sample", options.sample) || !read_option(raw[1], "k", options.k) ||
            !read_option(raw[2], "seed", options.seed))
            return nullptr;
        const KorvalenPipeline& p = held(self);
        SignalWatch signals;
        const StopCheck stop([&signals] { return signals.poll(); });
        auto report = without_gil([&] { return measure_fidelity(p, options, stop); });
        if (!report) {
            if (report.error().kind == PipelineError::Kind::Interrupted) signals.raise_pending();
            return pipeline_error(report.error());
        }
        const FidelityReport& r = *report;
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) return nullptr;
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
            if (!value || PyDict_SetItemString(dict.get(), key, value.get()) < 0) return nullptr;
        }
        return dict.release();
    });
}

}  // namespace korvalen::py::pipeline_detail
