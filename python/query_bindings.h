// The query methods that Pipeline and VectorStoreBridge share: one implementation
// of each query's argument reading and result building. Each class names its own
// methods and parameters (a Signature) and supplies a target, the object a query
// runs on:
//
//   PipelineTarget (pipeline_queries.cpp): the built pipeline, item ids as they are;
//     query embedding "query", read before the other arguments, optional where the
//     query takes no part; a count given as None is refused; errors through
//     pipeline_error; Ctrl-C stops a long query.
//   BridgeTarget (vectordb.cpp): the bridge, that is the pipeline plus the map
//     between its item ids and the store's ids; query embedding "embedding", always
//     required, read in parameter order; a count given as None keeps its default;
//     errors through the store's rules (RuntimeError before a build).
//
// A target provides:
//   static constexpr const char* query_name;   // parameter name of the embedding
//   static constexpr bool query_first;          // read the embedding before the rest
//   static constexpr bool query_optional;       // embedding may be absent or None
//                                               // where the query does not read it
//   static constexpr bool none_keeps_default;   // a count of None keeps its default
//   explicit Target(PyObject* self);
//   explicit operator bool() const;             // false with an exception set
//   bool read_query(PyObject* obj, std::vector<double>& out, bool optional) const;
//   PyObject* answer(Query query, Make make) const;
//       runs query(core, stop) without the interpreter lock (core is the pipeline or
//       the bridge, which answer the same typed queries), then make(value), or
//       raises the target's exception for an error.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binding.h"
#include "pipeline.h"
#include "results.h"
#include "support/stop.h"
#include "support/text.h"

namespace korvalen::py::queries {

// A query method's parameter list: its name (in "f() takes ..." messages), its
// parameters in positional order, how many are required, and how many may be
// passed by position (-1: all of them).
template <std::size_t N>
struct Signature {
    const char* name;
    std::array<const char*, N> params;
    std::size_t required;
    Py_ssize_t max_positional = -1;
};

// The arguments of one call by parameter name (nullptr when absent, borrowed).
struct Call {
    const char* fname = "";
    std::span<const char* const> params;
    PyObject* const* raw = nullptr;

    PyObject* operator[](std::string_view name) const {
        for (std::size_t i = 0; i < params.size(); ++i)
            if (name == params[i]) return raw[i];
        return nullptr;
    }
};

// ValueError "query dimension mismatch: expected {expected}, got {got}" unless equal.
inline bool check_query_length(std::size_t expected, std::size_t got) {
    if (got == expected) return true;
    std::string msg = "query dimension mismatch: expected ";
    text::append_int(msg, expected);
    msg += ", got ";
    text::append_int(msg, got);
    raise_value_error(msg);
    return false;
}

// A count argument: absent (or None, where the target allows it) keeps `out`.
template <typename Target>
bool read_count(PyObject* obj, const char* name, std::size_t& out) {
    if (obj == nullptr || (Target::none_keeps_default && obj == Py_None)) return true;
    return read_size(obj, name, out);
}

// Runs one method: the target (refused borrows end here), the positional limit,
// the argument table, then `body(target, call)`.
template <typename Target, std::size_t N, typename Body>
PyObject* call_method(PyObject* self, const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, Body&& body) {
    return guarded([&]() -> PyObject* {
        const Target target(self);
        if (!target) return nullptr;
        if (sig.max_positional >= 0 && !positional_at_most(sig.name, nargs, sig.max_positional)) return nullptr;
        PyObject* raw[N > 0 ? N : 1];
        if (!parse_args(sig.name, sig.params, sig.required, args, nargs, kwnames, raw)) return nullptr;
        return body(target, Call{sig.name, sig.params, raw});
    });
}

// ---- results --------------------------------------------------------------------------

// A list of NearestHit, or its compact JSON array.
inline PyObject* hits_result(const std::vector<pipeline::NearestResult>& hits, bool json) {
    const std::vector<NearestHitValue> values = values_of<NearestHitValue>(hits);
    if (!json) return make_list<NearestHitValue>(values, make_nearest_hit);
    std::string out;
    append_json_array<NearestHitValue>(out, values);
    return to_python(out);
}

// ---- the queries ----------------------------------------------------------------------

// nearest(query, k=5)
template <bool Json, typename Target>
PyObject* nearest(const Target& t, const Call& call) {
    std::vector<double> query;
    if (!t.read_query(call[Target::query_name], query, false)) return nullptr;
    std::size_t k = 5;
    if (!read_count<Target>(call["k"], "k", k)) return nullptr;
    return t.answer([&](const auto& core, const StopCheck&) { return core.nearest(query, k); },
                    [](const auto& hits) { return hits_result(hits, Json); });
}

// similar_above(query, min_cosine=0.8)
template <bool Json, typename Target>
PyObject* similar_above(const Target& t, const Call& call) {
    std::vector<double> query;
    if (!t.read_query(call[Target::query_name], query, false)) return nullptr;
    double min_cosine = 0.8;
    if (PyObject* obj = call["min_cosine"]; obj != nullptr && !read_double(obj, "min_cosine", min_cosine))
        return nullptr;
    return t.answer([&](const auto& core, const StopCheck&) { return core.similar_above(query, min_cosine); },
                    [](const auto& hits) { return hits_result(hits, Json); });
}

// concept_path(source_id, target_id, *, graph_k=10, query): the query is checked
// but takes no part in the search.
template <bool Json, typename Target>
PyObject* concept_path(const Target& t, const Call& call) {
    PyObject* query_obj = call[Target::query_name];
    if (!Target::query_optional && query_obj == nullptr) {
        std::string msg = call.fname;
        msg += "() missing required keyword argument '";
        msg += Target::query_name;
        msg += "'";
        return raise_type_error(msg);
    }
    std::vector<double> query;
    if (Target::query_first && !t.read_query(query_obj, query, Target::query_optional)) return nullptr;
    std::string source, target;
    if (!read_string(call["source_id"], "source_id", source)) return nullptr;
    if (!read_string(call["target_id"], "target_id", target)) return nullptr;
    std::size_t graph_k = 10;
    if (!read_count<Target>(call["graph_k"], "graph_k", graph_k)) return nullptr;
    if (!Target::query_first && !t.read_query(query_obj, query, Target::query_optional)) return nullptr;
    return t.answer([&](const auto& core, const StopCheck&) { return core.concept_path(source, target, graph_k); },
                    [](const std::optional<PathResult>& path) -> PyObject* {
                        if (!path) {
                            if (Json) return to_python(std::string_view("null"));
                            Py_RETURN_NONE;
                        }
                        const PathResultValue value = to_value(*path);
                        return Json ? to_python(to_json(value)) : make_path_result(value);
                    });
}

// detect_globs(*, k=None, max_k=10, query): the query is checked but takes no part
// in the clustering.
template <bool Json, typename Target>
PyObject* detect_globs(const Target& t, const Call& call) {
    std::vector<double> query;
    if (!t.read_query(call[Target::query_name], query, Target::query_optional)) return nullptr;
    std::optional<std::size_t> k;
    if (PyObject* obj = call["k"]; obj != nullptr && obj != Py_None && !read_size(obj, "k", k.emplace()))
        return nullptr;
    std::size_t max_k = 10;
    if (!read_count<Target>(call["max_k"], "max_k", max_k)) return nullptr;
    return t.answer([&](const auto& core, const StopCheck& stop) { return core.detect_globs(k, max_k, stop); },
                    [](const std::vector<GlobSummary>& globs) {
                        const std::vector<GlobInfoValue> values = values_of<GlobInfoValue>(globs);
                        if (!Json) return make_list<GlobInfoValue>(values, make_glob_info);
                        std::string text;
                        append_json_array<GlobInfoValue>(text, values);
                        return to_python(text);
                    });
}

// local_manifold(query, *, neighborhood_k=10)
template <bool Json, typename Target>
PyObject* local_manifold(const Target& t, const Call& call) {
    std::vector<double> query;
    if (!t.read_query(call[Target::query_name], query, false)) return nullptr;
    std::size_t neighborhood_k = 10;
    if (!read_count<Target>(call["neighborhood_k"], "neighborhood_k", neighborhood_k)) return nullptr;
    return t.answer(
        [&](const auto& core, const StopCheck&) { return core.local_manifold(query, neighborhood_k); },
        [](const SlicingManifold& m) {
            const ManifoldInfoValue value = to_value(m);
            return Json ? to_python(to_json(value)) : make_manifold_info(value);
        });
}

// hierarchical_nearest(query, k=5)
template <typename Target>
PyObject* hierarchical_nearest(const Target& t, const Call& call) {
    std::vector<double> query;
    if (!t.read_query(call[Target::query_name], query, false)) return nullptr;
    std::size_t k = 5;
    if (!read_count<Target>(call["k"], "k", k)) return nullptr;
    return t.answer([&](const auto& core, const StopCheck&) { return core.hierarchical_nearest(query, k); },
                    [](const auto& hits) { return hits_result(hits, false); });
}

// category_concept_path(source_category, target_category)
template <typename Target>
PyObject* category_concept_path(const Target& t, const Call& call) {
    std::string source, target;
    if (!read_string(call["source_category"], "source_category", source)) return nullptr;
    if (!read_string(call["target_category"], "target_category", target)) return nullptr;
    return t.answer(
        [&](const auto& core, const StopCheck&) { return core.category_concept_path(source, target); },
        [](const std::optional<CategoryPath>& path) -> PyObject* {
            if (!path) Py_RETURN_NONE;
            return make_category_path_result(to_value(*path));
        });
}

// category_neighbors(category, k=5)
template <typename Target>
PyObject* category_neighbors(const Target& t, const Call& call) {
    std::string category;
    if (!read_string(call["category"], "category", category)) return nullptr;
    std::size_t k = 5;
    if (!read_count<Target>(call["k"], "k", k)) return nullptr;
    return t.answer([&](const auto& core, const StopCheck&) { return core.category_neighbors(category, k); },
                    [](const std::vector<CategorySummary>& neighbors) {
                        const auto values = values_of<CategorySummaryValue>(neighbors);
                        return make_list<CategorySummaryValue>(values, make_category_summary_info);
                    });
}

// drill_down(category, query, k=10)
template <typename Target>
PyObject* drill_down(const Target& t, const Call& call) {
    std::vector<double> query;
    if (Target::query_first && !t.read_query(call[Target::query_name], query, false)) return nullptr;
    std::string category;
    if (!read_string(call["category"], "category", category)) return nullptr;
    if (!Target::query_first && !t.read_query(call[Target::query_name], query, false)) return nullptr;
    std::size_t k = 10;
    if (!read_count<Target>(call["k"], "k", k)) return nullptr;
    return t.answer([&](const auto& core, const StopCheck&) { return core.drill_down(category, query, k); },
                    [](const std::vector<DrillDownHit>& hits) {
                        const auto values = values_of<DrillDownHitValue>(hits);
                        return make_list<DrillDownHitValue>(values, make_drill_down_hit);
                    });
}

// category_stats() -> (list of CategorySummaryInfo, list of InnerSphereInfo)
template <typename Target>
PyObject* category_stats(const Target& t, const Call&) {
    return t.answer([](const auto& core, const StopCheck&) { return core.category_stats(); },
                    [](const CategoryStats& stats) -> PyObject* {
                        const auto summaries = values_of<CategorySummaryValue>(stats.summaries);
                        const auto spheres = values_of<InnerSphereValue>(stats.inner_spheres);
                        Ref first = Ref::steal(make_list<CategorySummaryValue>(summaries, make_category_summary_info));
                        if (!first) return nullptr;
                        Ref second = Ref::steal(make_list<InnerSphereValue>(spheres, make_inner_sphere_info));
                        if (!second) return nullptr;
                        return PyTuple_Pack(2, first.get(), second.get());
                    });
}

}  // namespace korvalen::py::queries
