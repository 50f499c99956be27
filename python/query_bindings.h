// The query methods that Pipeline and VectorStoreBridge share: one implementation
// of each query's argument reading and result building. Each class names its own
// methods and parameters (a text signature read by a Signature) and supplies a
// target, the object a query runs on:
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
// Arguments are converted in parameter order; a class whose query comes first
// lists its keyword-only parameters in reading order, and the two queries whose
// query stands among positional parameters (concept_path, drill_down) take the
// objects first and convert them in the target's order.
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

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding.h"
#include "pipeline.h"
#include "results.h"
#include "support/stop.h"
#include "support/text.h"
#include "value_class.h"

namespace korvalen::py::queries {

// One call's arguments, read with its method's Signature.
struct Call {
    const Signature& sig;
    PyObject* const* args;
    Py_ssize_t nargs;
    PyObject* kwnames;

    template <typename... Out>
    bool read(Out&&... out) const {
        return sig.read(args, nargs, kwnames, std::forward<Out>(out)...);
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

// A count that None leaves at its value.
inline bool read_count(PyObject* obj, const char* name, std::size_t& out) {
    return obj == Py_None || read_size(obj, name, out);
}

// A count as the target reads it: None keeps the default, or is refused.
template <typename Target>
With<std::size_t> count(std::size_t& out) {
    return with(Target::none_keeps_default ? read_count : read_size, out);
}

// The query embedding as read_arg reads it: through the target (converted and
// checked against the dimension; None allowed when `optional` and the target
// permits it).
template <typename Target>
struct QueryArg {
    const Target& target;
    std::vector<double>& out;
    bool optional = false;
    bool read(PyObject* obj, const char*, std::vector<double>&) const { return target.read_query(obj, out, optional); }
};
template <typename Target>
QueryArg<Target> query_arg(const Target& t, std::vector<double>& out, bool optional = false) {
    return {t, out, optional};
}

// The method `Body` of the text signature `Text` on the target: the target first
// (refused borrows end here), then body(target, call).
template <typename Target, auto Body, const char* Text>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature sig(Text);
        const Target target(self);
        if (!target) return nullptr;
        return Body(target, Call{sig, args, nargs, kwnames});
    });
}

// ---- results --------------------------------------------------------------------------

// The result objects of core records as a list, or their compact JSON array.
template <typename Value, bool Json = false, typename Record>
PyObject* list_result(const std::vector<Record>& records) {
    const std::vector<Value> values = values_of<Value>(records);
    if constexpr (!Json) {
        return to_object(values);
    } else {
        std::string out;
        append_json_array<Value>(out, values);
        return to_python(out);
    }
}

// ---- the queries ----------------------------------------------------------------------

// nearest(query, k=5)
template <bool Json, typename Target>
PyObject* nearest(const Target& t, const Call& call) {
    std::vector<double> query;
    std::size_t k = 5;
    if (!call.read(query_arg(t, query), count<Target>(k))) return nullptr;
    return t.answer([&](const auto& core, const StopCheck& stop) { return core.nearest(query, k, stop); },
                    [](const auto& hits) { return list_result<NearestHitValue, Json>(hits); });
}

// similar_above(query, min_cosine=0.8)
template <bool Json, typename Target>
PyObject* similar_above(const Target& t, const Call& call) {
    std::vector<double> query;
    double min_cosine = 0.8;
    if (!call.read(query_arg(t, query), min_cosine)) return nullptr;
    return t.answer([&](const auto& core, const StopCheck&) { return core.similar_above(query, min_cosine); },
                    [](const auto& hits) { return list_result<NearestHitValue, Json>(hits); });
}

// concept_path(source_id, target_id, *, graph_k=10, query): the query is checked
// but takes no part in the search. The signature gives the query a default; a
// target that requires it reports its absence before converting anything.
template <bool Json, typename Target>
PyObject* concept_path(const Target& t, const Call& call) {
    PyObject *source_obj = nullptr, *target_obj = nullptr, *graph_k_obj = nullptr, *query_obj = nullptr;
    if (!call.read(source_obj, target_obj, graph_k_obj, query_obj)) return nullptr;
    if (!Target::query_optional && query_obj == nullptr) {
        std::string msg = call.sig.function();
        msg += "() missing required keyword argument '";
        msg += Target::query_name;
        msg += "'";
        return raise_type_error(msg);
    }
    std::string source, target;
    std::size_t graph_k = 10;
    std::vector<double> query;
    auto graph_k_in = count<Target>(graph_k);
    auto query_in = query_arg(t, query, Target::query_optional);
    const auto read_query = [&] { return read_arg(query_obj, Target::query_name, query_in); };
    if ((Target::query_first && !read_query()) || !read_arg(source_obj, "source_id", source) ||
        !read_arg(target_obj, "target_id", target) || !read_arg(graph_k_obj, "graph_k", graph_k_in) ||
        (!Target::query_first && !read_query()))
        return nullptr;
    return t.answer([&](const auto& core, const StopCheck& stop) { return core.concept_path(source, target, graph_k, stop); },
                    [](const std::optional<PathResult>& path) -> PyObject* {
                        if (!path) {
                            if (Json) return to_python(std::string_view("null"));
                            Py_RETURN_NONE;
                        }
                        const PathResultValue value = to_value(*path);
                        return Json ? to_python(to_json(value)) : to_object(value);
                    });
}

// detect_globs(*, k=None, max_k=10, query): the query is checked but takes no part
// in the clustering. The signature lists the query first.
template <bool Json, typename Target>
PyObject* detect_globs(const Target& t, const Call& call) {
    std::vector<double> query;
    std::optional<std::size_t> k;
    std::size_t max_k = 10;
    if (!call.read(query_arg(t, query, Target::query_optional), k, count<Target>(max_k))) return nullptr;
    return t.answer([&](const auto& core, const StopCheck& stop) { return core.detect_globs(k, max_k, stop); },
                    [](const std::vector<GlobSummary>& globs) { return list_result<GlobInfoValue, Json>(globs); });
}

// local_manifold(query, *, neighborhood_k=10)
template <bool Json, typename Target>
PyObject* local_manifold(const Target& t, const Call& call) {
    std::vector<double> query;
    std::size_t neighborhood_k = 10;
    if (!call.read(query_arg(t, query), count<Target>(neighborhood_k))) return nullptr;
    return t.answer(
        [&](const auto& core, const StopCheck&) { return core.local_manifold(query, neighborhood_k); },
        [](const SlicingManifold& m) {
            const ManifoldInfoValue value = to_value(m);
            return Json ? to_python(to_json(value)) : to_object(value);
        });
}

// hierarchical_nearest(query, k=5)
template <typename Target>
PyObject* hierarchical_nearest(const Target& t, const Call& call) {
    std::vector<double> query;
    std::size_t k = 5;
    if (!call.read(query_arg(t, query), count<Target>(k))) return nullptr;
    return t.answer([&](const auto& core, const StopCheck& stop) { return core.hierarchical_nearest(query, k, stop); },
                    [](const auto& hits) { return list_result<NearestHitValue>(hits); });
}

// category_concept_path(source_category, target_category)
template <typename Target>
PyObject* category_concept_path(const Target& t, const Call& call) {
    std::string source, target;
    if (!call.read(source, target)) return nullptr;
    return t.answer(
        [&](const auto& core, const StopCheck&) { return core.category_concept_path(source, target); },
        [](const std::optional<CategoryPath>& path) -> PyObject* {
            if (!path) Py_RETURN_NONE;
            return to_object(to_value(*path));
        });
}

// category_neighbors(category, k=5)
template <typename Target>
PyObject* category_neighbors(const Target& t, const Call& call) {
    std::string category;
    std::size_t k = 5;
    if (!call.read(category, count<Target>(k))) return nullptr;
    return t.answer([&](const auto& core, const StopCheck&) { return core.category_neighbors(category, k); },
                    [](const std::vector<CategorySummary>& neighbors) {
                        return list_result<CategorySummaryValue>(neighbors);
                    });
}

// drill_down(category, query, k=10): the query and the category in the target's
// order, then k.
template <typename Target>
PyObject* drill_down(const Target& t, const Call& call) {
    PyObject *category_obj = nullptr, *query_obj = nullptr, *k_obj = nullptr;
    if (!call.read(category_obj, query_obj, k_obj)) return nullptr;
    std::string category;
    std::vector<double> query;
    std::size_t k = 10;
    auto query_in = query_arg(t, query);
    auto k_in = count<Target>(k);
    const auto read_query = [&] { return read_arg(query_obj, Target::query_name, query_in); };
    if ((Target::query_first && !read_query()) || !read_arg(category_obj, "category", category) ||
        (!Target::query_first && !read_query()) || !read_arg(k_obj, "k", k_in))
        return nullptr;
    return t.answer([&](const auto& core, const StopCheck&) { return core.drill_down(category, query, k); },
                    [](const std::vector<DrillDownHit>& hits) { return list_result<DrillDownHitValue>(hits); });
}

// category_stats() -> (list of CategorySummaryInfo, list of InnerSphereInfo)
template <typename Target>
PyObject* category_stats(const Target& t, const Call& call) {
    if (!call.read()) return nullptr;
    return t.answer([](const auto& core, const StopCheck&) { return core.category_stats(); },
                    [](const CategoryStats& stats) {
                        return to_object(std::pair(values_of<CategorySummaryValue>(stats.summaries),
                                                   values_of<InnerSphereValue>(stats.inner_spheres)));
                    });
}

}  // namespace korvalen::py::queries
