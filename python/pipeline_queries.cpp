// The query methods of the Python `Pipeline` class. Each one converts its
// arguments with the interpreter lock held (the query embedding first, checked
// against the pipeline's dimension), runs the core query without the lock, and
// builds the result objects or JSON text with the lock held again.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "convert.h"
#include "pipeline/fidelity.h"
#include "pipeline_detail.h"
#include "results.h"
#include "support/text.h"

namespace korvalen::py::pipeline_detail {
namespace {

bool check_dim(PyObject* self, std::size_t len) {
    const std::size_t dim = object(self).dim;
    if (len == dim) return true;
    std::string msg = "query dimension mismatch: expected ";
    text::append_int(msg, dim);
    msg += ", got ";
    text::append_int(msg, len);
    raise_value_error(msg);
    return false;
}

// A query embedding: converted, then checked against the pipeline's dimension.
// With `optional`, an absent argument or None leaves `out` empty.
bool read_query(PyObject* self, PyObject* obj, std::vector<double>& out, bool optional = false) {
    if (optional && (obj == nullptr || obj == Py_None)) return true;
    if (!extract_embedding(obj, "query", out)) return false;
    return check_dim(self, out.size());
}

bool read_count(PyObject* obj, const char* name, std::uint64_t& out) {
    if (obj == nullptr) return true;  // keeps the default
    std::size_t v = 0;
    if (!read_size(obj, name, v)) return false;
    out = v;
    return true;
}

Result<KorvalenOutput, PipelineError> run(PyObject* self, const KorvalenQuery& request,
                                          std::span<const double> query) {
    const KorvalenPipeline& p = held(self);
    // Long queries (detect_globs) poll for signals between steps; a stopped query
    // leaves the handler's exception (KeyboardInterrupt) set for pipeline_error.
    SignalWatch signals;
    const StopCheck stop([&signals] { return signals.poll(); });
    auto out = without_gil([&] { return p.query(request, query, stop); });
    if (!out && out.error().kind == PipelineError::Kind::Interrupted) signals.raise_pending();
    return out;
}

// The output alternative a request kind answers with; ValueError otherwise.
template <typename Out>
const Out* expect(const KorvalenOutput& out) {
    const Out* o = std::get_if<Out>(&out);
    if (o == nullptr) raise_value_error("unexpected output type");
    return o;
}

// A list of NearestHit, or its compact JSON array.
PyObject* hits_result(const std::vector<pipeline::NearestResult>& hits, bool json) {
    const std::vector<NearestHitValue> values = values_of<NearestHitValue>(hits);
    if (!json) return make_list<NearestHitValue>(values, make_nearest_hit);
    std::string out;
    append_json_array<NearestHitValue>(out, values);
    return to_python(out);
}

// nearest(query, k=5) / nearest_json
template <bool Json>
PyObject* nearest_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const char* fname = Json ? "nearest_json" : "nearest";
        static constexpr std::array<const char*, 2> names{"query", "k"};
        PyObject* raw[2];
        if (!parse_args(fname, names, 1, args, nargs, kwnames, raw)) return nullptr;
        std::vector<double> query;
        if (!read_query(self, raw[0], query)) return nullptr;
        request::Nearest request;
        if (!read_count(raw[1], "k", request.k)) return nullptr;
        auto out = run(self, request, query);
        if (!out) return pipeline_error(out.error());
        const auto* o = expect<output::Nearest>(*out);
        return o == nullptr ? nullptr : hits_result(o->hits, Json);
    });
}

// similar_above(query, min_cosine=0.8) / similar_above_json
template <bool Json>
PyObject* similar_above_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const char* fname = Json ? "similar_above_json" : "similar_above";
        static constexpr std::array<const char*, 2> names{"query", "min_cosine"};
        PyObject* raw[2];
        if (!parse_args(fname, names, 1, args, nargs, kwnames, raw)) return nullptr;
        std::vector<double> query;
        if (!read_query(self, raw[0], query)) return nullptr;
        request::SimilarAbove request;
        if (raw[1] != nullptr && !read_double(raw[1], "min_cosine", request.min_cosine)) return nullptr;
        auto out = run(self, request, query);
        if (!out) return pipeline_error(out.error());
        const auto* o = expect<output::SimilarAbove>(*out);
        return o == nullptr ? nullptr : hits_result(o->hits, Json);
    });
}

// concept_path(source_id, target_id, *, graph_k=10, query=None) / concept_path_json.
// The query is checked when given but does not take part in the search.
template <bool Json>
PyObject* concept_path_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const char* fname = Json ? "concept_path_json" : "concept_path";
        static constexpr std::array<const char*, 4> names{"source_id", "target_id", "graph_k", "query"};
        if (!positional_at_most(fname, nargs, 2)) return nullptr;
        PyObject* raw[4];
        if (!parse_args(fname, names, 2, args, nargs, kwnames, raw)) return nullptr;
        std::vector<double> query;
        if (!read_query(self, raw[3], query, true)) return nullptr;
        request::ConceptPath request;
        if (!read_string(raw[0], "source_id", request.source_id)) return nullptr;
        if (!read_string(raw[1], "target_id", request.target_id)) return nullptr;
        if (!read_count(raw[2], "graph_k", request.graph_k)) return nullptr;
        auto out = run(self, request, query);
        if (!out) return pipeline_error(out.error());
        const auto* o = expect<output::ConceptPath>(*out);
        if (o == nullptr) return nullptr;
        if (!o->path) {
            if (Json) return to_python(std::string_view("null"));
            Py_RETURN_NONE;
        }
        const PathResultValue value = to_value(*o->path);
        return Json ? to_python(to_json(value)) : make_path_result(value);
    });
}

// detect_globs(*, k=None, max_k=10, query=None) / detect_globs_json. The query is
// checked when given but does not take part in the clustering.
template <bool Json>
PyObject* detect_globs_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const char* fname = Json ? "detect_globs_json" : "detect_globs";
        static constexpr std::array<const char*, 3> names{"k", "max_k", "query"};
        if (!positional_at_most(fname, nargs, 0)) return nullptr;
        PyObject* raw[3];
        if (!parse_args(fname, names, 0, args, nargs, kwnames, raw)) return nullptr;
        std::vector<double> query;
        if (!read_query(self, raw[2], query, true)) return nullptr;
        request::DetectGlobs request;
        if (raw[0] != nullptr && raw[0] != Py_None) {
            std::uint64_t k = 0;
            if (!read_count(raw[0], "k", k)) return nullptr;
            request.k = k;
        }
        if (!read_count(raw[1], "max_k", request.max_k)) return nullptr;
        auto out = run(self, request, query);
        if (!out) return pipeline_error(out.error());
        const auto* o = expect<output::Globs>(*out);
        if (o == nullptr) return nullptr;
        const std::vector<GlobInfoValue> values = values_of<GlobInfoValue>(o->globs);
        if (!Json) return make_list<GlobInfoValue>(values, make_glob_info);
        std::string text;
        append_json_array<GlobInfoValue>(text, values);
        return to_python(text);
    });
}

// local_manifold(query, *, neighborhood_k=10) / local_manifold_json
template <bool Json>
PyObject* local_manifold_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const char* fname = Json ? "local_manifold_json" : "local_manifold";
        static constexpr std::array<const char*, 2> names{"query", "neighborhood_k"};
        if (!positional_at_most(fname, nargs, 1)) return nullptr;
        PyObject* raw[2];
        if (!parse_args(fname, names, 1, args, nargs, kwnames, raw)) return nullptr;
        std::vector<double> query;
        if (!read_query(self, raw[0], query)) return nullptr;
        request::LocalManifold request;
        if (!read_count(raw[1], "neighborhood_k", request.neighborhood_k)) return nullptr;
        auto out = run(self, request, query);
        if (!out) return pipeline_error(out.error());
        const auto* o = expect<output::Manifold>(*out);
        if (o == nullptr) return nullptr;
        const ManifoldInfoValue value = to_value(*o);
        return Json ? to_python(to_json(value)) : make_manifold_info(value);
    });
}

}  // namespace

PyObject* nearest(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return nearest_impl<false>(self, args, nargs, kwnames);
}
PyObject* nearest_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return nearest_impl<true>(self, args, nargs, kwnames);
}
PyObject* similar_above(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return similar_above_impl<false>(self, args, nargs, kwnames);
}
PyObject* similar_above_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return similar_above_impl<true>(self, args, nargs, kwnames);
}
PyObject* concept_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return concept_path_impl<false>(self, args, nargs, kwnames);
}
PyObject* concept_path_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return concept_path_impl<true>(self, args, nargs, kwnames);
}
PyObject* detect_globs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return detect_globs_impl<false>(self, args, nargs, kwnames);
}
PyObject* detect_globs_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return detect_globs_impl<true>(self, args, nargs, kwnames);
}
PyObject* local_manifold(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return local_manifold_impl<false>(self, args, nargs, kwnames);
}
PyObject* local_manifold_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return local_manifold_impl<true>(self, args, nargs, kwnames);
}

// category_concept_path(source_category, target_category)
PyObject* category_concept_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<const char*, 2> names{"source_category", "target_category"};
        PyObject* raw[2];
        if (!parse_args("category_concept_path", names, 2, args, nargs, kwnames, raw)) return nullptr;
        request::CategoryConceptPath request;
        if (!read_string(raw[0], "source_category", request.source_category)) return nullptr;
        if (!read_string(raw[1], "target_category", request.target_category)) return nullptr;
        auto out = run(self, request, {});
        if (!out) return pipeline_error(out.error());
        const auto* o = expect<output::CategoryPath>(*out);
        if (o == nullptr) return nullptr;
        if (!o->path) Py_RETURN_NONE;
        return make_category_path_result(to_value(*o->path));
    });
}

// category_neighbors(category, k=5)
PyObject* category_neighbors(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<const char*, 2> names{"category", "k"};
        PyObject* raw[2];
        if (!parse_args("category_neighbors", names, 1, args, nargs, kwnames, raw)) return nullptr;
        request::CategoryNeighbors request;
        if (!read_string(raw[0], "category", request.category)) return nullptr;
        if (!read_count(raw[1], "k", request.k)) return nullptr;
        auto out = run(self, request, {});
        if (!out) return pipeline_error(out.error());
        const auto* o = expect<output::CategoryNeighbors>(*out);
        if (o == nullptr) return nullptr;
        const std::vector<CategorySummaryValue> values = values_of<CategorySummaryValue>(o->neighbors);
        return make_list<CategorySummaryValue>(values, make_category_summary_info);
    });
}

// drill_down(category, query, k=10)
PyObject* drill_down(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<const char*, 3> names{"category", "query", "k"};
        PyObject* raw[3];
        if (!parse_args("drill_down", names, 2, args, nargs, kwnames, raw)) return nullptr;
        std::vector<double> query;
        if (!read_query(self, raw[1], query)) return nullptr;
        request::DrillDown request;
        if (!read_string(raw[0], "category", request.category)) return nullptr;
        if (!read_count(raw[2], "k", request.k)) return nullptr;
        auto out = run(self, request, query);
        if (!out) return pipeline_error(out.error());
        const auto* o = expect<output::DrillDown>(*out);
        if (o == nullptr) return nullptr;
        const std::vector<DrillDownHitValue> values = values_of<DrillDownHitValue>(o->hits);
        return make_list<DrillDownHitValue>(values, make_drill_down_hit);
    });
}

// hierarchical_nearest(query, k=5)
PyObject* hierarchical_nearest(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<const char*, 2> names{"query", "k"};
        PyObject* raw[2];
        if (!parse_args("hierarchical_nearest", names, 1, args, nargs, kwnames, raw)) return nullptr;
        std::vector<double> query;
        if (!read_query(self, raw[0], query)) return nullptr;
        std::uint64_t k = 5;
        if (!read_count(raw[1], "k", k)) return nullptr;
        const KorvalenPipeline& p = held(self);
        const auto hits = without_gil([&] { return p.hierarchical_nearest(query, k); });
        return hits_result(hits, false);
    });
}

// category_stats() -> (list of CategorySummaryInfo, list of InnerSphereInfo)
PyObject* category_stats(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        auto out = run(self, request::CategoryStats{}, {});
        if (!out) return pipeline_error(out.error());
        const auto* o = expect<output::CategoryStats>(*out);
        if (o == nullptr) return nullptr;
        const std::vector<CategorySummaryValue> summaries = values_of<CategorySummaryValue>(o->summaries);
        const std::vector<InnerSphereValue> spheres = values_of<InnerSphereValue>(o->inner_spheres);
        Ref first = Ref::steal(make_list<CategorySummaryValue>(summaries, make_category_summary_info));
        if (!first) return nullptr;
        Ref second = Ref::steal(make_list<InnerSphereValue>(spheres, make_inner_sphere_info));
        if (!second) return nullptr;
        return PyTuple_Pack(2, first.get(), second.get());
    });
}

// fidelity(*, sample=500, k=10, seed=0) -> dict
PyObject* fidelity(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<const char*, 3> names{"sample", "k", "seed"};
        if (!positional_at_most("fidelity", nargs, 0)) return nullptr;
        PyObject* raw[3];
        if (!parse_args("fidelity", names, 0, args, nargs, kwnames, raw)) return nullptr;
        FidelityOptions options;
        if (!read_count(raw[0], "sample", options.sample) || !read_count(raw[1], "k", options.k) ||
            !read_count(raw[2], "seed", options.seed))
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
