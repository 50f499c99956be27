// Category-level results: CategorySummaryInfo, BridgeItemInfo, CategoryPathStep,
// CategoryPathResult, DrillDownHit, InnerSphereInfo, DomainGroupInfo and
// ProjectionWarningInfo.
#include "pickling_types.h"
#include "results.h"

#include "results_detail.h"
#include "value_class.h"

namespace korvalen::py {
namespace {

using namespace results_detail;

// ---- CategorySummaryInfo -----------------------------------------------------------------------
using Summary = CategorySummaryValue;

// Gives the eight category-level query results (summaries, bridge items, category paths and steps,
// drill-down hits, inner spheres, domain groups and projection warnings) their Python classes.
// Each class follows the same pattern: a repr run inside guarded that unboxes the record and
// chains Repr calls, a read-only property table, and a method table holding only the pickle
// methods, so none of these classes gets to_json or from_json. A shared helper, steps_classified,
// backs the computed classified property of both path types by scanning the bridge items of their
// steps. The registration functions at the end pass each set to add_value_class, all comparing by
// value.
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

// centroid_theta and centroid_phi give the centroid as spherical angles, unlike the [x, y, z]
// vectors of the item-level results.
PyGetSetDef summary_getset[] = {
    KORVALEN_FIELD(Summary, name, "The category's name."),
    KORVALEN_FIELD(Summary, member_count, "Number of items in the category."),
    KORVALEN_FIELD(Summary, centroid_theta, "Azimuth of the category centroid's position, in radians, in [0, 2π)."),
    KORVALEN_FIELD(Summary, centroid_phi, "Polar angle of the category centroid's position from +z, in radians, in [0, π]."),
    KORVALEN_FIELD(Summary, angular_spread, "Mean angle from the members' positions to the centroid, in radians (0.0 for one member)."),
    KORVALEN_FIELD(Summary, cohesion, "1 / (1 + angular_spread), in (0, 1]; 1.0 for a tight category."),
    KORVALEN_FIELD(Summary, bridge_quality, "Mean territorial-adjusted bridge strength across outgoing edges.\n"
     "0.0 if this category has no bridged neighbors."),
    KORVALEN_END_FIELDS,
};

// Only pickling is offered; unlike the item-level classes there is no JSON macro here, so a
// CategorySummaryInfo has no JSON form.
PyMethodDef summary_methods[] = {
    KORVALEN_PICKLE_METHODS(Summary),
    {nullptr, nullptr, 0, nullptr},
};

// ---- BridgeItemInfo ---------------------------------------------------------------------------
using Bridge = BridgeItemValue;

// item, src and tgt print as bare indices rather than names, and the classification goes through
// name_of and plain, so it prints as an unquoted label.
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

// relation may be None, so the getter for that field must handle an absent value as well as a
// string.
PyGetSetDef bridge_getset[] = {
    KORVALEN_FIELD(Bridge, item_index, "Corpus index of the bridging item (its id is \"s-\" and this index)."),
    KORVALEN_FIELD(Bridge, source_category, "Index in the category layer of the category the item belongs to."),
    KORVALEN_FIELD(Bridge, target_category, "Index in the category layer of the category the item reaches towards."),
    KORVALEN_FIELD(Bridge, affinity_to_source, "Cosine similarity of the item's embedding to the source category's mean embedding."),
    KORVALEN_FIELD(Bridge, affinity_to_target, "Cosine similarity of the item's embedding to the target category's mean embedding."),
    KORVALEN_FIELD(Bridge, bridge_strength, "Harmonic mean of the two affinities times the pair's territorial factor, in [0, 1]."),
    KORVALEN_FIELD(Bridge, classification, "One of \"Genuine\", \"OverlapArtifact\", or \"Weak\"."),
    KORVALEN_FIELD(Bridge, relation, "Inferred semantic relation as a snake_case string (e.g.\n"
     "\"studies\", \"applies_to\", \"shared_method\"), or None if no relation\n"
     "was inferred for this bridge."),
    KORVALEN_FIELD(Bridge, classified, "False when the build skipped the classification step (the projection keeps\n"
     "too little variance to trust it): the classification is then the default\n"
     "\"Weak\", not a computed label."),
    KORVALEN_END_FIELDS,
};

// True unless some bridge item of the steps carries the default label of a skipped
// classification.
bool steps_classified(const std::vector<CategoryPathStepValue>& steps) {
    // Scans every bridge item of every step and stops at the first one whose classified flag is
    // false.
    for (const CategoryPathStepValue& step : steps)
        for (const BridgeItemValue& b : step.bridges_to_next)
            if (!b.classified) return false;
    // Reached when no bridge item is unclassified, which includes an empty step list and steps
    // whose bridge lists are all empty; such paths report classified as True.
    return true;
}

// Pickle methods only, so BridgeItemInfo has no JSON form.
PyMethodDef bridge_methods[] = {
    KORVALEN_PICKLE_METHODS(Bridge),
    {nullptr, nullptr, 0, nullptr},
};

// ---- CategoryPathStep -------------------------------------------------------------------------
using CatStep = CategoryPathStepValue;

// Prints the category name, its cumulative distance, how many bridge items lead on and the hop
// confidence; the category index and the bridge items themselves are omitted.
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

// The hand-written classified entry at the end has no stored field behind it; it is computed on
// each read from this step's bridge items.
PyGetSetDef cat_step_getset[] = {
    KORVALEN_FIELD(CatStep, category_index, "Index of the category in the category layer."),
    KORVALEN_FIELD(CatStep, category_name, "The category's name."),
    KORVALEN_FIELD(CatStep, cumulative_distance, "Path cost from the source category to this one: centroid angles in radians, shortened by bridges."),
    KORVALEN_FIELD(CatStep, bridges_to_next, "Up to three BridgeItemInfo towards the next category, strongest first (empty on the last step)."),
    KORVALEN_FIELD(CatStep, hop_confidence, "Spatial confidence of this hop: bridge_strength \xc3\x97 territorial_factor.\n0.0 for the last step."),
    {"classified",
     [](PyObject* self, void*) -> PyObject* {
         // Wraps this one step in a one-element vector so the same helper serves a single step and
         // a whole path; a captureless lambda converts to the plain getter function pointer the
         // table needs.
         return PyBool_FromLong(steps_classified({unbox<CatStep>(self)}) ? 1 : 0);
     },
     nullptr,
     "False when a bridge item of this step carries the default label of a skipped\n"
     "classification (see BridgeItemInfo.classified).",
     nullptr},
    KORVALEN_END_FIELDS,
};

// Pickle methods only, so CategoryPathStep has no JSON form.
PyMethodDef cat_step_methods[] = {
    KORVALEN_PICKLE_METHODS(CatStep),
    {nullptr, nullptr, 0, nullptr},
};

// ---- CategoryPathResult -----------------------------------------------------------------------
using CatPath = CategoryPathResultValue;

// Prints the step count, total distance and path confidence, but none of the steps.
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

// path_confidence is a product of per-hop values, so a path of three hops, each at the 0.01 floor,
// comes out at 0.01 × 0.01 × 0.01 = 0.000001.
PyGetSetDef cat_path_getset[] = {
    KORVALEN_FIELD(CatPath, total_distance, "Path cost to the target category (the last step's cumulative distance)."),
    KORVALEN_FIELD(CatPath, steps, "The CategoryPathStep list, source category first (a new list on each read)."),
    KORVALEN_FIELD(CatPath, path_confidence, "Product of all hop confidences along the path. Low values indicate\n"
     "the path routes through shaky connections. Each hop counts at least 0.01, so a\n"
     "path of h hops has a confidence of at least 0.01 ** h (1.0 for one step)."),
    {"classified",
     [](PyObject* self, void*) -> PyObject* {
         // Passes the whole steps vector, so the path reports False as soon as any bridge item on
         // any of its steps is unclassified.
         return PyBool_FromLong(steps_classified(unbox<CatPath>(self).steps) ? 1 : 0);
     },
     nullptr,
     "False when a bridge item on the path carries the default label of a skipped\n"
     "classification (see BridgeItemInfo.classified).",
     nullptr},
    KORVALEN_END_FIELDS,
};

// Pickle methods only, so CategoryPathResult has no JSON form.
PyMethodDef cat_path_methods[] = {
    KORVALEN_PICKLE_METHODS(CatPath),
    {nullptr, nullptr, 0, nullptr},
};

// ---- DrillDownHit -----------------------------------------------------------------------------
using Drill = DrillDownHitValue;

// The boolean flag shows which projection produced the distance, which matters when comparing
// distances from different hits.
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

// The distance is measured in whichever projection used_inner_sphere names, so distances from hits
// with different flags are not on one scale.
PyGetSetDef drill_getset[] = {
    KORVALEN_FIELD(Drill, item_index, "Corpus index of the item (its id is \"s-\" and this index)."),
    KORVALEN_FIELD(Drill, distance, "Angle between the query and the item in the projection used, in radians."),
    KORVALEN_FIELD(Drill, used_inner_sphere, "True when the category's own inner sphere projection answered, False for the global one."),
    KORVALEN_END_FIELDS,
};

// Pickle methods only, so DrillDownHit has no JSON form.
PyMethodDef drill_methods[] = {
    KORVALEN_PICKLE_METHODS(Drill),
    {nullptr, nullptr, 0, nullptr},
};

// ---- InnerSphereInfo --------------------------------------------------------------------------
using Inner = InnerSphereValue;

// Prints the explained-variance ratio and the improvement under the short labels "evr" and
// "improvement"; the global subset value and the projection type are not shown.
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

// evr_improvement is the difference of the two stored ratios, so it can be negative when the
// global projection explains the members better.
PyGetSetDef inner_getset[] = {
    KORVALEN_FIELD(Inner, category_name, "The category's name."),
    KORVALEN_FIELD(Inner, category_index, "Index of the category in the category layer."),
    KORVALEN_FIELD(Inner, member_count, "Number of items in the category."),
    KORVALEN_FIELD(Inner, projection_type, "The inner projection's family: \"LinearPca\" or \"KernelPca\"."),
    KORVALEN_FIELD(Inner, inner_evr, "Explained-variance ratio of the inner projection, in [0, 1]."),
    KORVALEN_FIELD(Inner, global_subset_evr, "Mean certainty of the members under the global projection, in [0, 1]."),
    KORVALEN_FIELD(Inner, evr_improvement, "inner_evr - global_subset_evr."),
    KORVALEN_END_FIELDS,
};

// Pickle methods only, so InnerSphereInfo has no JSON form.
PyMethodDef inner_methods[] = {
    KORVALEN_PICKLE_METHODS(Inner),
    {nullptr, nullptr, 0, nullptr},
};

// ---- DomainGroupInfo --------------------------------------------------------------------------
using Group = DomainGroupValue;

// The categories count is the length of member_categories, while items is the stored total_items
// rather than a sum over the members.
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

// category_names runs parallel to member_categories, so the two lists must keep the same length
// and order.
PyGetSetDef group_getset[] = {
    KORVALEN_FIELD(Group, member_categories, "Indices of member categories in the category layer."),
    KORVALEN_FIELD(Group, category_names, "Names of the member categories, in the order of member_categories."),
    KORVALEN_FIELD(Group, centroid_theta, "Azimuth of the group centroid, in radians, in [0, 2π)."),
    KORVALEN_FIELD(Group, centroid_phi, "Polar angle of the group centroid from +z, in radians, in [0, π]."),
    KORVALEN_FIELD(Group, angular_spread, "Mean angle from the member categories' centroids to the group centroid, in radians."),
    KORVALEN_FIELD(Group, cohesion, "1 / (1 + angular_spread), in (0, 1]."),
    KORVALEN_FIELD(Group, total_items, "Number of items in all member categories."),
    KORVALEN_END_FIELDS,
};

// Pickle methods only, so DomainGroupInfo has no JSON form.
PyMethodDef group_methods[] = {
    KORVALEN_PICKLE_METHODS(Group),
    {nullptr, nullptr, 0, nullptr},
};

// ---- ProjectionWarningInfo --------------------------------------------------------------------
using Warning = ProjectionWarningValue;

// The severity goes through name_of and plain, so it prints as an unquoted label, while the
// message is quoted.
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

PyGetSetDef warning_getset[] = {
    KORVALEN_FIELD(Warning, message, "The warning's text."),
    KORVALEN_FIELD(Warning, evr, "The projection's explained-variance ratio, in [0, 1]."),
    KORVALEN_FIELD(Warning, severity, "\"Info\", \"Warning\", or \"Critical\"."),
    KORVALEN_END_FIELDS,
};

// Pickle methods only, so ProjectionWarningInfo has no JSON form.
PyMethodDef warning_methods[] = {
    KORVALEN_PICKLE_METHODS(Warning),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// ---- registration -----------------------------------------------------------------------------
int add_category_summary_info_class(PyObject* m) {
    // Registers CategorySummaryInfo with by-value comparison; add_value_class's int result goes
    // back to the module setup code.
    return add_value_class<Summary, Compare::ByValue>(
        m, {"korvalen.CategorySummaryInfo",
            "One category of the category layer: size, centroid direction on the sphere, angular\n"
            "spread (radians), cohesion and bridge quality. Compares by value.",
            summary_repr, summary_getset, summary_methods});
}
int add_bridge_item_info_class(PyObject* m) {
    // Registered as a separate class because CategoryPathStep's bridges_to_next property returns
    // BridgeItemInfo objects.
    return add_value_class<Bridge, Compare::ByValue>(
        m, {"korvalen.BridgeItemInfo",
            "An item of one category that also lies close to another: a bridge from its source\n"
            "category to a target category, with its affinities, strength and classification.\n"
            "Compares by value.",
            bridge_repr, bridge_getset, bridge_methods});
}
int add_category_path_step_class(PyObject* m) {
    return add_value_class<CatStep, Compare::ByValue>(
        m, {"korvalen.CategoryPathStep",
            "One category on a CategoryPathResult, with the strongest bridge items towards the next one.\n"
            "Compares by value.",
            cat_step_repr, cat_step_getset, cat_step_methods});
}
int add_category_path_result_class(PyObject* m) {
    // CategoryPathResult's steps property returns the CategoryPathStep objects registered just
    // above.
    return add_value_class<CatPath, Compare::ByValue>(
        m, {"korvalen.CategoryPathResult",
            "The cheapest route between two categories through the category graph, with a\n"
            "confidence for every hop and for the whole path. Compares by value.",
            cat_path_repr, cat_path_getset, cat_path_methods});
}
int add_drill_down_hit_class(PyObject* m) {
    return add_value_class<Drill, Compare::ByValue>(
        m, {"korvalen.DrillDownHit",
            "One nearest member of a category or domain group, found by drill_down or\n"
            "hierarchical_nearest. Compares by value.",
            drill_repr, drill_getset, drill_methods});
}
int add_inner_sphere_info_class(PyObject* m) {
    return add_value_class<Inner, Compare::ByValue>(
        m, {"korvalen.InnerSphereInfo",
            "A category's own projection (its inner sphere), kept when it explains the members\n"
            "better than the global projection does. Compares by value.",
            inner_repr, inner_getset, inner_methods});
}
int add_domain_group_info_class(PyObject* m) {
    return add_value_class<Group, Compare::ByValue>(
        m, {"korvalen.DomainGroupInfo",
            "A domain group: neighbouring categories gathered around a common centroid direction.\n"
            "Compares by value.",
            group_repr, group_getset, group_methods});
}
int add_projection_warning_info_class(PyObject* m) {
    // The severity thresholds stated here are documentation only; nothing in this file compares
    // evr against them.
    return add_value_class<Warning, Compare::ByValue>(
        m, {"korvalen.ProjectionWarningInfo",
            "A warning that the global projection keeps little of the corpus's variance: its\n"
            "explained-variance ratio (EVR) is below 0.35 (Info), 0.25 (Warning) or 0.15 (Critical).\n"
            "Compares by value.",
            warning_repr, warning_getset, warning_methods});
}

}  // namespace korvalen::py
