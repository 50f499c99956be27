// Item-level results: NearestHit, PathResult, PathStep, GlobInfo, ManifoldInfo
// (each with a JSON form).
#include "pickling_types.h"
#include "results.h"

#include "results_detail.h"

namespace korvalen::py {
namespace {

using namespace results_detail;

PyTypeObject* g_nearest_hit = nullptr;
PyTypeObject* g_path_result = nullptr;
PyTypeObject* g_path_step = nullptr;
PyTypeObject* g_glob_info = nullptr;
PyTypeObject* g_manifold_info = nullptr;

template <typename T>
bool same_value(const T& a, const T& b) {
    return a == b;
}

// ---- NearestHit ------------------------------------------------------------------------------
using Hit = NearestHitValue;

PyObject* hit_repr(PyObject* self) {
    return guarded([&] {
        const Hit& v = unbox<Hit>(self);
        return Repr("NearestHit").quoted("id", v.id).quoted("category", v.category).fixed4("distance", v.distance).done();
    });
}

PyMethodDef hit_methods[] = {
    KORVALEN_RESULT_JSON_METHODS(Hit, nearest_hit_from_json, make_nearest_hit),
    KORVALEN_PICKLE_METHODS(Hit),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef hit_getset[] = {
    {"id", get_string<Hit, &Hit::id>, nullptr,
     "The item's id: \"s-\" and its zero-padded corpus index (a store's id through a bridge).", nullptr},
    {"category", get_string<Hit, &Hit::category>, nullptr,
     "The item's category (\"unknown\" when the id names none).", nullptr},
    {"distance", get_double<Hit, &Hit::distance>, nullptr,
     "Angle of arc between the query's and the item's positions, in radians (0 to π).", nullptr},
    {"certainty", get_double<Hit, &Hit::certainty>, nullptr,
     "The item's projection certainty in [0, 1] (1.0 without a rich projection).", nullptr},
    {"intensity", get_double<Hit, &Hit::intensity>, nullptr,
     "The item's projection intensity: the Euclidean norm of its embedding.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot hit_slots[] = {
    {Py_tp_doc, const_cast<char*>("One hit of a nearest-type query: the item's id and category, its angular distance to\n"
                                  "the query in radians and its projection scores. Compares by value; JSON form by to_json and from_json.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Hit>)},
    {Py_tp_repr, reinterpret_cast<void*>(hit_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(richcompare_eq<Hit, same_value<Hit>>)},
    {Py_tp_methods, hit_methods},
    {Py_tp_getset, hit_getset},
    {0, nullptr},
};

PyType_Spec hit_spec = {"korvalen.NearestHit", sizeof(Box<Hit>), 0, kResultFlags, hit_slots};

// ---- PathStep --------------------------------------------------------------------------------
using Step = PathStepValue;

PyObject* step_repr(PyObject* self) {
    return guarded([&] {
        const Step& v = unbox<Step>(self);
        return Repr("PathStep")
            .quoted("id", v.id)
            .quoted("category", v.category)
            .fixed4("cumulative_distance", v.cumulative_distance)
            .fixed4("hop", v.hop_distance)
            .done();
    });
}

PyObject* step_bridge_strength(PyObject* self, void*) {
    const Step& v = unbox<Step>(self);
    if (!v.bridge_strength) Py_RETURN_NONE;
    return PyFloat_FromDouble(*v.bridge_strength);
}

PyMethodDef step_methods[] = {
    KORVALEN_RESULT_JSON_METHODS(Step, path_step_from_json, make_path_step),
    KORVALEN_PICKLE_METHODS(Step),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef step_getset[] = {
    {"id", get_string<Step, &Step::id>, nullptr, "The item's id.", nullptr},
    {"category", get_string<Step, &Step::category>, nullptr,
     "The item's category (\"unknown\" when the id names none).", nullptr},
    {"cumulative_distance", get_double<Step, &Step::cumulative_distance>, nullptr,
     "Path length from the source to this item, in radians.", nullptr},
    {"hop_distance", get_double<Step, &Step::hop_distance>, nullptr,
     "Length of the hop from the previous item, in radians (0.0 for the source).", nullptr},
    {"bridge_strength", step_bridge_strength, nullptr,
     "Bridge strength of the hop, or None (always None on item paths).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot step_slots[] = {
    {Py_tp_doc, const_cast<char*>("One item on a PathResult: its id and category, the path length up to it and the length\n"
                                  "of the hop that reached it, in radians. Compares by value; JSON form by to_json and from_json.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Step>)},
    {Py_tp_repr, reinterpret_cast<void*>(step_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(richcompare_eq<Step, same_value<Step>>)},
    {Py_tp_methods, step_methods},
    {Py_tp_getset, step_getset},
    {0, nullptr},
};

PyType_Spec step_spec = {"korvalen.PathStep", sizeof(Box<Step>), 0, kResultFlags, step_slots};

// ---- PathResult ------------------------------------------------------------------------------
using Path = PathResultValue;

PyObject* path_repr(PyObject* self) {
    return guarded([&] {
        const Path& v = unbox<Path>(self);
        return Repr("PathResult").count("steps", v.steps.size()).fixed4("total_distance", v.total_distance).done();
    });
}

PyObject* path_steps(PyObject* self, void*) {
    return guarded([&] { return make_list(std::span<const Step>(unbox<Path>(self).steps), make_path_step); });
}

PyMethodDef path_methods[] = {
    KORVALEN_RESULT_JSON_METHODS(Path, path_result_from_json, make_path_result),
    KORVALEN_PICKLE_METHODS(Path),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef path_getset[] = {
    {"total_distance", get_double<Path, &Path::total_distance>, nullptr,
     "Length of the path in radians: the last step's cumulative distance.", nullptr},
    {"steps", path_steps, nullptr, "The PathStep list, source first (a new list on each read).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot path_slots[] = {
    {Py_tp_doc, const_cast<char*>("A shortest item path through the items' neighbour graph, source first.\n"
                                  "Compares by value; JSON form by to_json and from_json.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Path>)},
    {Py_tp_repr, reinterpret_cast<void*>(path_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(richcompare_eq<Path, same_value<Path>>)},
    {Py_tp_methods, path_methods},
    {Py_tp_getset, path_getset},
    {0, nullptr},
};

PyType_Spec path_spec = {"korvalen.PathResult", sizeof(Box<Path>), 0, kResultFlags, path_slots};

// ---- GlobInfo --------------------------------------------------------------------------------
using Glob = GlobInfoValue;

PyObject* glob_repr(PyObject* self) {
    return guarded([&] {
        const Glob& v = unbox<Glob>(self);
        return Repr("GlobInfo").count("id", v.id).count("members", v.member_count).fixed4("radius", v.radius).done();
    });
}

// A new list of (category, count) tuples.
PyObject* glob_top_categories(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const auto& top = unbox<Glob>(self).top_categories;
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(top.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < top.size(); ++i) {
            PyObject* pair = Py_BuildValue("(s#K)", top[i].first.data(), static_cast<Py_ssize_t>(top[i].first.size()),
                                           static_cast<unsigned long long>(top[i].second));
            if (pair == nullptr) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
        }
        return list.release();
    });
}

PyMethodDef glob_methods[] = {
    KORVALEN_RESULT_JSON_METHODS(Glob, glob_info_from_json, make_glob_info),
    KORVALEN_PICKLE_METHODS(Glob),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef glob_getset[] = {
    {"id", get_unsigned<Glob, &Glob::id>, nullptr,
     "The cluster number (ids may have gaps where a cluster came out empty).", nullptr},
    {"centroid", get_triple<Glob, &Glob::centroid>, nullptr,
     "Unit centroid direction [x, y, z] (zero when the members' directions cancel).", nullptr},
    {"member_count", get_unsigned<Glob, &Glob::member_count>, nullptr, "Number of member items.", nullptr},
    {"radius", get_double<Glob, &Glob::radius>, nullptr,
     "Largest angular distance of a member from the centroid, in radians.", nullptr},
    {"top_categories", glob_top_categories, nullptr,
     "Up to three (category, member count) tuples, most frequent first.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot glob_slots[] = {
    {Py_tp_doc, const_cast<char*>("One cluster of items found by detect_globs: its centroid direction, size, angular\n"
                                  "radius and most frequent categories. Compares by value; JSON form by to_json and from_json.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Glob>)},
    {Py_tp_repr, reinterpret_cast<void*>(glob_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(richcompare_eq<Glob, same_value<Glob>>)},
    {Py_tp_methods, glob_methods},
    {Py_tp_getset, glob_getset},
    {0, nullptr},
};

PyType_Spec glob_spec = {"korvalen.GlobInfo", sizeof(Box<Glob>), 0, kResultFlags, glob_slots};

// ---- ManifoldInfo ----------------------------------------------------------------------------
using Manifold = ManifoldInfoValue;

PyObject* manifold_repr(PyObject* self) {
    return guarded([&] { return Repr("ManifoldInfo").fixed4("variance_ratio", unbox<Manifold>(self).variance_ratio).done(); });
}

PyMethodDef manifold_methods[] = {
    KORVALEN_RESULT_JSON_METHODS(Manifold, manifold_info_from_json, make_manifold_info),
    KORVALEN_PICKLE_METHODS(Manifold),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef manifold_getset[] = {
    {"centroid", get_triple<Manifold, &Manifold::centroid>, nullptr,
     "Mean [x, y, z] of the neighbourhood's points.", nullptr},
    {"normal", get_triple<Manifold, &Manifold::normal>, nullptr,
     "Unit normal [x, y, z] of the plane: the direction of least variance.", nullptr},
    {"variance_ratio", get_double<Manifold, &Manifold::variance_ratio>, nullptr,
     "Share of the variance in the plane, (λ1 + λ2) / (λ1 + λ2 + λ3), in [0, 1]; 1.0 without spread.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot manifold_slots[] = {
    {Py_tp_doc, const_cast<char*>("The local plane fitted to a query's neighbourhood on the sphere.\n"
                                  "Compares by value; JSON form by to_json and from_json.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Manifold>)},
    {Py_tp_repr, reinterpret_cast<void*>(manifold_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(richcompare_eq<Manifold, same_value<Manifold>>)},
    {Py_tp_methods, manifold_methods},
    {Py_tp_getset, manifold_getset},
    {0, nullptr},
};

PyType_Spec manifold_spec = {"korvalen.ManifoldInfo", sizeof(Box<Manifold>), 0, kResultFlags, manifold_slots};

}  // namespace

// ---- builders ---------------------------------------------------------------------------------
PyObject* make_nearest_hit(const NearestHitValue& v) {
    return guarded([&] { return box_new(g_nearest_hit, v); });
}
PyObject* make_path_result(const PathResultValue& v) {
    return guarded([&] { return box_new(g_path_result, v); });
}
PyObject* make_path_step(const PathStepValue& v) {
    return guarded([&] { return box_new(g_path_step, v); });
}
PyObject* make_glob_info(const GlobInfoValue& v) {
    return guarded([&] { return box_new(g_glob_info, v); });
}
PyObject* make_manifold_info(const ManifoldInfoValue& v) {
    return guarded([&] { return box_new(g_manifold_info, v); });
}

// ---- registration -----------------------------------------------------------------------------
int add_nearest_hit_class(PyObject* m) { return add_type(m, &hit_spec, &g_nearest_hit); }
int add_path_result_class(PyObject* m) { return add_type(m, &path_spec, &g_path_result); }
int add_path_step_class(PyObject* m) { return add_type(m, &step_spec, &g_path_step); }
int add_glob_info_class(PyObject* m) { return add_type(m, &glob_spec, &g_glob_info); }
int add_manifold_info_class(PyObject* m) { return add_type(m, &manifold_spec, &g_manifold_info); }

}  // namespace korvalen::py
