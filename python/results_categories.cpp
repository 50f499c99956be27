// Category-level results: CategorySummaryInfo, BridgeItemInfo, CategoryPathStep,
// CategoryPathResult, DrillDownHit, InnerSphereInfo, DomainGroupInfo and
// ProjectionWarningInfo.
#include "pickling_types.h"
#include "results.h"

#include "results_detail.h"

namespace korvalen::py {
namespace {

using namespace results_detail;

PyTypeObject* g_category_summary = nullptr;
PyTypeObject* g_bridge_item = nullptr;
PyTypeObject* g_category_path_step = nullptr;
PyTypeObject* g_category_path_result = nullptr;
PyTypeObject* g_drill_down_hit = nullptr;
PyTypeObject* g_inner_sphere = nullptr;
PyTypeObject* g_domain_group = nullptr;
PyTypeObject* g_projection_warning = nullptr;

// ---- CategorySummaryInfo -----------------------------------------------------------------------
using Summary = CategorySummaryValue;

bool same_summary(const Summary& a, const Summary& b) { return a == b; }

PyObject* summary_repr(PyObject* self) {
    return guarded([&] {
        const Summary& v = unbox<Summary>(self);
        return Repr("CategorySummaryInfo")
            .quoted("name", v.name)
            .count("members", v.member_count)
            .fixed4("cohesion", v.cohesion)
            .fixed4("bridge_quality", v.bridge_quality)
            .done();
    });
}

PyGetSetDef summary_getset[] = {
    {"name", get_string<Summary, &Summary::name>, nullptr, "The category's name.", nullptr},
    {"member_count", get_unsigned<Summary, &Summary::member_count>, nullptr,
     "Number of items in the category.", nullptr},
    {"centroid_theta", get_double<Summary, &Summary::centroid_theta>, nullptr,
     "Azimuth of the category centroid's position, in radians, in [0, 2π).", nullptr},
    {"centroid_phi", get_double<Summary, &Summary::centroid_phi>, nullptr,
     "Polar angle of the category centroid's position from +z, in radians, in [0, π].", nullptr},
    {"angular_spread", get_double<Summary, &Summary::angular_spread>, nullptr,
     "Mean angle from the members' positions to the centroid, in radians (0.0 for one member).", nullptr},
    {"cohesion", get_double<Summary, &Summary::cohesion>, nullptr,
     "1 / (1 + angular_spread), in (0, 1]; 1.0 for a tight category.", nullptr},
    {"bridge_quality", get_double<Summary, &Summary::bridge_quality>, nullptr,
     "Mean territorial-adjusted bridge strength across outgoing edges.\n"
     "0.0 if this category has no bridged neighbors.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef summary_methods[] = {
    KORVALEN_PICKLE_METHODS(Summary),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot summary_slots[] = {
    {Py_tp_doc, const_cast<char*>("One category of the category layer: size, centroid direction on the sphere, angular\n"
                                  "spread (radians), cohesion and bridge quality. Compares by value.")},
    {Py_tp_methods, summary_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Summary>)},
    {Py_tp_repr, reinterpret_cast<void*>(summary_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(richcompare_eq<Summary, same_summary>)},
    {Py_tp_getset, summary_getset},
    {0, nullptr},
};

PyType_Spec summary_spec = {"korvalen.CategorySummaryInfo", sizeof(Box<Summary>), 0, kResultFlags,
                            summary_slots};

// ---- BridgeItemInfo ---------------------------------------------------------------------------
using Bridge = BridgeItemValue;

PyObject* bridge_repr(PyObject* self) {
    return guarded([&] {
        const Bridge& v = unbox<Bridge>(self);
        return Repr("BridgeItemInfo")
            .count("item", v.item_index)
            .count("src", v.source_category)
            .count("tgt", v.target_category)
            .fixed4("strength", v.bridge_strength)
            .plain("class", name_of(v.classification))
            .done();
    });
}

PyObject* bridge_classification(PyObject* self, void*) {
    return to_python(name_of(unbox<Bridge>(self).classification));
}

PyObject* bridge_relation(PyObject* self, void*) {
    const Bridge& v = unbox<Bridge>(self);
    if (!v.relation) Py_RETURN_NONE;
    return to_python(name_of(*v.relation));
}

PyGetSetDef bridge_getset[] = {
    {"item_index", get_unsigned<Bridge, &Bridge::item_index>, nullptr,
     "Corpus index of the bridging item (its id is \"s-\" and this index).", nullptr},
    {"source_category", get_unsigned<Bridge, &Bridge::source_category>, nullptr,
     "Index in the category layer of the category the item belongs to.", nullptr},
    {"target_category", get_unsigned<Bridge, &Bridge::target_category>, nullptr,
     "Index in the category layer of the category the item reaches towards.", nullptr},
    {"affinity_to_source", get_double<Bridge, &Bridge::affinity_to_source>, nullptr,
     "Cosine similarity of the item's embedding to the source category's mean embedding.", nullptr},
    {"affinity_to_target", get_double<Bridge, &Bridge::affinity_to_target>, nullptr,
     "Cosine similarity of the item's embedding to the target category's mean embedding.", nullptr},
    {"bridge_strength", get_double<Bridge, &Bridge::bridge_strength>, nullptr,
     "Harmonic mean of the two affinities times the pair's territorial factor, in [0, 1].", nullptr},
    {"classification", bridge_classification, nullptr, "One of \"Genuine\", \"OverlapArtifact\", or \"Weak\".",
     nullptr},
    {"relation", bridge_relation, nullptr,
     "Inferred semantic relation as a snake_case string (e.g.\n"
     "\"studies\", \"applies_to\", \"shared_method\"), or None if no relation\n"
     "was inferred for this bridge.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef bridge_methods[] = {
    KORVALEN_PICKLE_METHODS(Bridge),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot bridge_slots[] = {
    {Py_tp_doc, const_cast<char*>("An item of one category that also lies close to another: a bridge from its source\n"
                                  "category to a target category, with its affinities, strength and classification.")},
    {Py_tp_methods, bridge_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Bridge>)},
    {Py_tp_repr, reinterpret_cast<void*>(bridge_repr)},
    {Py_tp_getset, bridge_getset},
    {0, nullptr},
};

PyType_Spec bridge_spec = {"korvalen.BridgeItemInfo", sizeof(Box<Bridge>), 0, kResultFlags, bridge_slots};

// ---- CategoryPathStep -------------------------------------------------------------------------
using CatStep = CategoryPathStepValue;

PyObject* cat_step_repr(PyObject* self) {
    return guarded([&] {
        const CatStep& v = unbox<CatStep>(self);
        return Repr("CategoryPathStep")
            .quoted("category", v.category_name)
            .fixed4("distance", v.cumulative_distance)
            .count("bridges", v.bridges_to_next.size())
            .fixed4("hop_conf", v.hop_confidence)
            .done();
    });
}

PyObject* cat_step_bridges(PyObject* self, void*) {
    return guarded([&] {
        return make_list(std::span<const Bridge>(unbox<CatStep>(self).bridges_to_next), make_bridge_item_info);
    });
}

PyGetSetDef cat_step_getset[] = {
    {"category_index", get_unsigned<CatStep, &CatStep::category_index>, nullptr,
     "Index of the category in the category layer.", nullptr},
    {"category_name", get_string<CatStep, &CatStep::category_name>, nullptr, "The category's name.", nullptr},
    {"cumulative_distance", get_double<CatStep, &CatStep::cumulative_distance>, nullptr,
     "Path cost from the source category to this one: centroid angles in radians, shortened by bridges.", nullptr},
    {"bridges_to_next", cat_step_bridges, nullptr,
     "Up to three BridgeItemInfo towards the next category, strongest first (empty on the last step).", nullptr},
    {"hop_confidence", get_double<CatStep, &CatStep::hop_confidence>, nullptr,
     "Spatial confidence of this hop: bridge_strength \xc3\x97 territorial_factor.\n0.0 for the last step.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef cat_step_methods[] = {
    KORVALEN_PICKLE_METHODS(CatStep),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot cat_step_slots[] = {
    {Py_tp_doc, const_cast<char*>("One category on a CategoryPathResult, with the strongest bridge items towards the next one.")},
    {Py_tp_methods, cat_step_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<CatStep>)},
    {Py_tp_repr, reinterpret_cast<void*>(cat_step_repr)},
    {Py_tp_getset, cat_step_getset},
    {0, nullptr},
};

PyType_Spec cat_step_spec = {"korvalen.CategoryPathStep", sizeof(Box<CatStep>), 0, kResultFlags,
                             cat_step_slots};

// ---- CategoryPathResult -----------------------------------------------------------------------
using CatPath = CategoryPathResultValue;

PyObject* cat_path_repr(PyObject* self) {
    return guarded([&] {
        const CatPath& v = unbox<CatPath>(self);
        return Repr("CategoryPathResult")
            .count("steps", v.steps.size())
            .fixed4("total_distance", v.total_distance)
            .fixed4("path_conf", v.path_confidence)
            .done();
    });
}

PyObject* cat_path_steps(PyObject* self, void*) {
    return guarded([&] {
        return make_list(std::span<const CatStep>(unbox<CatPath>(self).steps), make_category_path_step);
    });
}

PyGetSetDef cat_path_getset[] = {
    {"total_distance", get_double<CatPath, &CatPath::total_distance>, nullptr,
     "Path cost to the target category (the last step's cumulative distance).", nullptr},
    {"steps", cat_path_steps, nullptr,
     "The CategoryPathStep list, source category first (a new list on each read).", nullptr},
    {"path_confidence", get_double<CatPath, &CatPath::path_confidence>, nullptr,
     "Product of all hop confidences along the path. Low values indicate\n"
     "the path routes through shaky connections.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef cat_path_methods[] = {
    KORVALEN_PICKLE_METHODS(CatPath),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot cat_path_slots[] = {
    {Py_tp_doc, const_cast<char*>("The cheapest route between two categories through the category graph, with a\n"
                                  "confidence for every hop and for the whole path.")},
    {Py_tp_methods, cat_path_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<CatPath>)},
    {Py_tp_repr, reinterpret_cast<void*>(cat_path_repr)},
    {Py_tp_getset, cat_path_getset},
    {0, nullptr},
};

PyType_Spec cat_path_spec = {"korvalen.CategoryPathResult", sizeof(Box<CatPath>), 0, kResultFlags,
                             cat_path_slots};

// ---- DrillDownHit -----------------------------------------------------------------------------
using Drill = DrillDownHitValue;

PyObject* drill_repr(PyObject* self) {
    return guarded([&] {
        const Drill& v = unbox<Drill>(self);
        return Repr("DrillDownHit")
            .count("item", v.item_index)
            .fixed4("distance", v.distance)
            .boolean("inner", v.used_inner_sphere)
            .done();
    });
}

PyGetSetDef drill_getset[] = {
    {"item_index", get_unsigned<Drill, &Drill::item_index>, nullptr,
     "Corpus index of the item (its id is \"s-\" and this index).", nullptr},
    {"distance", get_double<Drill, &Drill::distance>, nullptr,
     "Angle between the query and the item in the projection used, in radians.", nullptr},
    {"used_inner_sphere", get_bool<Drill, &Drill::used_inner_sphere>, nullptr,
     "True when the category's own inner sphere projection answered, False for the global one.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef drill_methods[] = {
    KORVALEN_PICKLE_METHODS(Drill),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot drill_slots[] = {
    {Py_tp_doc, const_cast<char*>("One nearest member of a category or domain group, found by drill_down or\n"
                                  "hierarchical_nearest.")},
    {Py_tp_methods, drill_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Drill>)},
    {Py_tp_repr, reinterpret_cast<void*>(drill_repr)},
    {Py_tp_getset, drill_getset},
    {0, nullptr},
};

PyType_Spec drill_spec = {"korvalen.DrillDownHit", sizeof(Box<Drill>), 0, kResultFlags, drill_slots};

// ---- InnerSphereInfo --------------------------------------------------------------------------
using Inner = InnerSphereValue;

PyObject* inner_repr(PyObject* self) {
    return guarded([&] {
        const Inner& v = unbox<Inner>(self);
        return Repr("InnerSphereInfo")
            .quoted("category", v.category_name)
            .count("members", v.member_count)
            .fixed4("evr", v.inner_evr)
            .fixed4("improvement", v.evr_improvement)
            .done();
    });
}

PyObject* inner_projection_type(PyObject* self, void*) {
    return to_python(name_of(unbox<Inner>(self).projection_type));
}

PyGetSetDef inner_getset[] = {
    {"category_name", get_string<Inner, &Inner::category_name>, nullptr, "The category's name.", nullptr},
    {"category_index", get_unsigned<Inner, &Inner::category_index>, nullptr,
     "Index of the category in the category layer.", nullptr},
    {"member_count", get_unsigned<Inner, &Inner::member_count>, nullptr, "Number of items in the category.", nullptr},
    {"projection_type", inner_projection_type, nullptr,
     "The inner projection's family: \"LinearPca\" or \"KernelPca\".", nullptr},
    {"inner_evr", get_double<Inner, &Inner::inner_evr>, nullptr,
     "Explained-variance ratio of the inner projection, in [0, 1].", nullptr},
    {"global_subset_evr", get_double<Inner, &Inner::global_subset_evr>, nullptr,
     "Mean certainty of the members under the global projection, in [0, 1].", nullptr},
    {"evr_improvement", get_double<Inner, &Inner::evr_improvement>, nullptr, "inner_evr - global_subset_evr.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef inner_methods[] = {
    KORVALEN_PICKLE_METHODS(Inner),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot inner_slots[] = {
    {Py_tp_doc, const_cast<char*>("A category's own projection (its inner sphere), kept when it explains the members\n"
                                  "better than the global projection does.")},
    {Py_tp_methods, inner_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Inner>)},
    {Py_tp_repr, reinterpret_cast<void*>(inner_repr)},
    {Py_tp_getset, inner_getset},
    {0, nullptr},
};

PyType_Spec inner_spec = {"korvalen.InnerSphereInfo", sizeof(Box<Inner>), 0, kResultFlags, inner_slots};

// ---- DomainGroupInfo --------------------------------------------------------------------------
using Group = DomainGroupValue;

PyObject* group_repr(PyObject* self) {
    return guarded([&] {
        const Group& v = unbox<Group>(self);
        return Repr("DomainGroupInfo")
            .count("categories", v.member_categories.size())
            .count("items", v.total_items)
            .fixed4("cohesion", v.cohesion)
            .done();
    });
}

PyObject* unsigned_item(const std::uint64_t& v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* string_item(const std::string& v) { return to_python(v); }

PyObject* group_member_categories(PyObject* self, void*) {
    return guarded([&] {
        return make_list(std::span<const std::uint64_t>(unbox<Group>(self).member_categories), unsigned_item);
    });
}

PyObject* group_category_names(PyObject* self, void*) {
    return guarded([&] {
        return make_list(std::span<const std::string>(unbox<Group>(self).category_names), string_item);
    });
}

PyGetSetDef group_getset[] = {
    {"member_categories", group_member_categories, nullptr, "Indices of member categories in the category layer.",
     nullptr},
    {"category_names", group_category_names, nullptr,
     "Names of the member categories, in the order of member_categories.", nullptr},
    {"centroid_theta", get_double<Group, &Group::centroid_theta>, nullptr,
     "Azimuth of the group centroid, in radians, in [0, 2π).", nullptr},
    {"centroid_phi", get_double<Group, &Group::centroid_phi>, nullptr,
     "Polar angle of the group centroid from +z, in radians, in [0, π].", nullptr},
    {"angular_spread", get_double<Group, &Group::angular_spread>, nullptr,
     "Mean angle from the member categories' centroids to the group centroid, in radians.", nullptr},
    {"cohesion", get_double<Group, &Group::cohesion>, nullptr, "1 / (1 + angular_spread), in (0, 1].", nullptr},
    {"total_items", get_unsigned<Group, &Group::total_items>, nullptr,
     "Number of items in all member categories.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef group_methods[] = {
    KORVALEN_PICKLE_METHODS(Group),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot group_slots[] = {
    {Py_tp_doc, const_cast<char*>("A domain group: neighbouring categories gathered around a common centroid direction.")},
    {Py_tp_methods, group_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Group>)},
    {Py_tp_repr, reinterpret_cast<void*>(group_repr)},
    {Py_tp_getset, group_getset},
    {0, nullptr},
};

PyType_Spec group_spec = {"korvalen.DomainGroupInfo", sizeof(Box<Group>), 0, kResultFlags, group_slots};

// ---- ProjectionWarningInfo --------------------------------------------------------------------
using Warning = ProjectionWarningValue;

PyObject* warning_repr(PyObject* self) {
    return guarded([&] {
        const Warning& v = unbox<Warning>(self);
        return Repr("ProjectionWarningInfo")
            .plain("severity", name_of(v.severity))
            .fixed4("evr", v.evr)
            .quoted("msg", v.message)
            .done();
    });
}

PyObject* warning_severity(PyObject* self, void*) {
    return to_python(name_of(unbox<Warning>(self).severity));
}

PyGetSetDef warning_getset[] = {
    {"message", get_string<Warning, &Warning::message>, nullptr, "The warning's text.", nullptr},
    {"evr", get_double<Warning, &Warning::evr>, nullptr,
     "The projection's explained-variance ratio, in [0, 1].", nullptr},
    {"severity", warning_severity, nullptr, "\"Info\", \"Warning\", or \"Critical\".", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef warning_methods[] = {
    KORVALEN_PICKLE_METHODS(Warning),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot warning_slots[] = {
    {Py_tp_doc, const_cast<char*>("A warning that the global projection keeps little of the corpus's variance: its\n"
                                  "explained-variance ratio (EVR) is below 0.35 (Info), 0.25 (Warning) or 0.15 (Critical).")},
    {Py_tp_methods, warning_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Warning>)},
    {Py_tp_repr, reinterpret_cast<void*>(warning_repr)},
    {Py_tp_getset, warning_getset},
    {0, nullptr},
};

PyType_Spec warning_spec = {"korvalen.ProjectionWarningInfo", sizeof(Box<Warning>), 0, kResultFlags,
                            warning_slots};

}  // namespace

// ---- builders ---------------------------------------------------------------------------------
PyObject* make_category_summary_info(const CategorySummaryValue& v) {
    return guarded([&] { return box_new(g_category_summary, v); });
}
PyObject* make_bridge_item_info(const BridgeItemValue& v) {
    return guarded([&] { return box_new(g_bridge_item, v); });
}
PyObject* make_category_path_step(const CategoryPathStepValue& v) {
    return guarded([&] { return box_new(g_category_path_step, v); });
}
PyObject* make_category_path_result(const CategoryPathResultValue& v) {
    return guarded([&] { return box_new(g_category_path_result, v); });
}
PyObject* make_drill_down_hit(const DrillDownHitValue& v) {
    return guarded([&] { return box_new(g_drill_down_hit, v); });
}
PyObject* make_inner_sphere_info(const InnerSphereValue& v) {
    return guarded([&] { return box_new(g_inner_sphere, v); });
}
PyObject* make_domain_group_info(const DomainGroupValue& v) {
    return guarded([&] { return box_new(g_domain_group, v); });
}
PyObject* make_projection_warning_info(const ProjectionWarningValue& v) {
    return guarded([&] { return box_new(g_projection_warning, v); });
}

// ---- registration -----------------------------------------------------------------------------
int add_category_summary_info_class(PyObject* m) { return add_type(m, &summary_spec, &g_category_summary); }
int add_bridge_item_info_class(PyObject* m) { return add_type(m, &bridge_spec, &g_bridge_item); }
int add_category_path_step_class(PyObject* m) { return add_type(m, &cat_step_spec, &g_category_path_step); }
int add_category_path_result_class(PyObject* m) {
    return add_type(m, &cat_path_spec, &g_category_path_result);
}
int add_drill_down_hit_class(PyObject* m) { return add_type(m, &drill_spec, &g_drill_down_hit); }
int add_inner_sphere_info_class(PyObject* m) { return add_type(m, &inner_spec, &g_inner_sphere); }
int add_domain_group_info_class(PyObject* m) { return add_type(m, &group_spec, &g_domain_group); }
int add_projection_warning_info_class(PyObject* m) {
    return add_type(m, &warning_spec, &g_projection_warning);
}

}  // namespace korvalen::py
