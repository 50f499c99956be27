// Item-level results: NearestHit, PathResult, PathStep, GlobInfo, ManifoldInfo
// (each with a JSON form).
#include "pickling_types.h"
#include "results.h"

#include "results_detail.h"
#include "pipeline/pipeline.h"
#include "value_class.h"

namespace korvalen::py {
namespace {

using namespace results_detail;

// ---- NearestHit ------------------------------------------------------------------------------
using Hit = NearestHitValue;

// Gives five item-level query results (nearest hits, item paths and their steps, clusters and
// local planes) their Python classes, each built by add_value_class from a name, a docstring, a
// repr function, a read-only property table and a method table. Each repr runs inside guarded and
// reads the stored record through unbox, then chains Repr calls into a short summary that shows
// only a few of the fields. Each method table pairs the JSON methods, bound to that type's
// *_from_json reader, with the pickle methods. The registration functions at the end wire these
// pieces together, all comparing by value.
PyObject* hit_repr(PyObject* self) {
    return guarded([&] {
        const Hit& v = unbox<Hit>(self);
        return Repr("NearestHit").quoted("id", v.id).quoted("category", v.category).fixed4("distance", v.distance).done();
    });
}

// The corpus row an "s-NNNN" id names (None for any other id, such as a store's).
// Derived from the id, so no written form carries it.
PyObject* hit_index(PyObject* self, void*) {
    // Works only from the stored id string, so the value is the same whether the hit came from a
    // query, from_json or unpickling.
    return guarded([&]() -> PyObject* {
        const std::string& id = unbox<Hit>(self).id;
        const std::optional<std::uint64_t> index = parse_item_id(id);
        // Parsing alone is not enough: the id must round-trip, so that formatting the parsed
        // number with item_id gives back exactly the stored string. An id that parses to a number
        // but is written in another form, such as with different padding, yields None, as does any
        // id parse_item_id rejects.
        if (!index || item_id(static_cast<std::size_t>(*index)) != id) Py_RETURN_NONE;
        return PyLong_FromUnsignedLongLong(*index);
    });
}

// Python reads this table up to the all-null entry, so that terminator must stay last; the JSON
// macro receives nearest_hit_from_json as the static reader for this class.
PyMethodDef hit_methods[] = {
    KORVALEN_RESULT_JSON_METHODS(Hit, nearest_hit_from_json),
    KORVALEN_PICKLE_METHODS(Hit),
    {nullptr, nullptr, 0, nullptr},
};

// Every entry has a getter only, which keeps each attribute read-only; index is written out by
// hand because it is computed from the id rather than read from a stored field.
PyGetSetDef hit_fields[] = {
    KORVALEN_FIELD(Hit, id, "The item's id: \"s-\" and its zero-padded corpus index (a store's id through a bridge)."),
    KORVALEN_FIELD(Hit, category, "The item's category (\"unknown\" when the id names none)."),
    KORVALEN_FIELD(Hit, distance, "Angle of arc between the query's and the item's positions, in radians (0 to π)."),
    KORVALEN_FIELD(Hit, certainty, "The item's projection certainty in [0, 1] (1.0 without a rich projection)."),
    KORVALEN_FIELD(Hit, intensity, "The item's projection intensity: the Euclidean norm of its embedding."),
    {"index", hit_index, nullptr,
     "The item's corpus row (the number in its \"s-NNNN\" id), or None for an id of another form\n"
     "(a store's id through a bridge). Read from the id: not part of repr, JSON or pickle.",
     nullptr},
    KORVALEN_END_FIELDS,
};

// ---- PathStep --------------------------------------------------------------------------------
using Step = PathStepValue;

// Shows the hop length under the shorter label "hop" and leaves out bridge_strength, so two steps
// that differ only in that field print alike.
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

// Same layout as the NearestHit table, with path_step_from_json as the JSON reader.
PyMethodDef step_methods[] = {
    KORVALEN_RESULT_JSON_METHODS(Step, path_step_from_json),
    KORVALEN_PICKLE_METHODS(Step),
    {nullptr, nullptr, 0, nullptr},
};

// bridge_strength is listed like the other fields even though the docstring says it is always None
// on item paths, so the property still exists and the getter returns whatever the record holds.
PyGetSetDef step_fields[] = {
    KORVALEN_FIELD(Step, id, "The item's id."),
    KORVALEN_FIELD(Step, category, "The item's category (\"unknown\" when the id names none)."),
    KORVALEN_FIELD(Step, cumulative_distance, "Path length from the source to this item, in radians."),
    KORVALEN_FIELD(Step, hop_distance, "Length of the hop from the previous item, in radians (0.0 for the source)."),
    KORVALEN_FIELD(Step, bridge_strength, "Bridge strength of the hop, or None (always None on item paths)."),
    KORVALEN_END_FIELDS,
};

// ---- PathResult ------------------------------------------------------------------------------
using Path = PathResultValue;

// Prints only how many steps the path has, not the steps themselves, so the repr stays one short
// line for any path length.
PyObject* path_repr(PyObject* self) {
    return guarded([&] {
        const Path& v = unbox<Path>(self);
        return Repr("PathResult").count("steps", v.steps.size()).fixed4("total_distance", v.total_distance).done();
    });
}

// Same layout, with path_result_from_json as the JSON reader.
PyMethodDef path_methods[] = {
    KORVALEN_RESULT_JSON_METHODS(Path, path_result_from_json),
    KORVALEN_PICKLE_METHODS(Path),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef path_fields[] = {
    KORVALEN_FIELD(Path, total_distance, "Length of the path in radians: the last step's cumulative distance."),
    KORVALEN_FIELD(Path, steps, "The PathStep list, source first (a new list on each read)."),
    KORVALEN_END_FIELDS,
};

// ---- GlobInfo --------------------------------------------------------------------------------
using Glob = GlobInfoValue;

// The cluster number goes through count, the same integer formatter used for the member total,
// rather than being quoted like the string ids of hits and steps.
PyObject* glob_repr(PyObject* self) {
    return guarded([&] {
        const Glob& v = unbox<Glob>(self);
        return Repr("GlobInfo").count("id", v.id).count("members", v.member_count).fixed4("radius", v.radius).done();
    });
}

PyMethodDef glob_methods[] = {
    KORVALEN_RESULT_JSON_METHODS(Glob, glob_info_from_json),
    KORVALEN_PICKLE_METHODS(Glob),
    {nullptr, nullptr, 0, nullptr},
};

// centroid may be the zero vector, so code that divides by its length must handle that case.
PyGetSetDef glob_fields[] = {
    KORVALEN_FIELD(Glob, id, "The cluster number (ids may have gaps where a cluster came out empty)."),
    KORVALEN_FIELD(Glob, centroid, "Unit centroid direction [x, y, z] (zero when the members' directions cancel)."),
    KORVALEN_FIELD(Glob, member_count, "Number of member items."),
    KORVALEN_FIELD(Glob, radius, "Largest angular distance of a member from the centroid, in radians."),
    KORVALEN_FIELD(Glob, top_categories, "Up to three (category, member count) tuples, most frequent first."),
    KORVALEN_END_FIELDS,
};

// ---- ManifoldInfo ----------------------------------------------------------------------------
using Manifold = ManifoldInfoValue;

// Only variance_ratio reaches the repr; the centroid and normal vectors are left out.
PyObject* manifold_repr(PyObject* self) {
    return guarded([&] { return Repr("ManifoldInfo").fixed4("variance_ratio", unbox<Manifold>(self).variance_ratio).done(); });
}

PyMethodDef manifold_methods[] = {
    KORVALEN_RESULT_JSON_METHODS(Manifold, manifold_info_from_json),
    KORVALEN_PICKLE_METHODS(Manifold),
    {nullptr, nullptr, 0, nullptr},
};

// The normal is the direction of least variance, so it is the axis the fitted plane is
// perpendicular to.
PyGetSetDef manifold_fields[] = {
    KORVALEN_FIELD(Manifold, centroid, "Mean [x, y, z] of the neighbourhood's points."),
    KORVALEN_FIELD(Manifold, normal, "Unit normal [x, y, z] of the plane: the direction of least variance."),
    KORVALEN_FIELD(Manifold, variance_ratio,
                   "Share of the variance in the plane, (λ1 + λ2) / (λ1 + λ2 + λ3), in [0, 1]; 1.0 without spread."),
    KORVALEN_END_FIELDS,
};

}  // namespace

// ---- registration -----------------------------------------------------------------------------
int add_nearest_hit_class(PyObject* m) {
    // Registers NearestHit on the module m and returns add_value_class's int status, which the
    // module table's caller uses to decide whether setup succeeded.
    return add_value_class<Hit, Compare::ByValue>(
        m, {"korvalen.NearestHit",
            "One hit of a nearest-type query: the item's id and category, its angular distance to\n"
            "the query in radians and its projection scores. Compares by value; JSON form by to_json and from_json.",
            hit_repr, hit_fields, hit_methods});
}
// PathResult's steps property is backed by the steps vector of PathResultValue, the same record
// whose element type PathStep registers below.
int add_path_result_class(PyObject* m) {
    return add_value_class<Path, Compare::ByValue>(
        m, {"korvalen.PathResult",
            "A shortest item path through the items' neighbour graph, source first.\n"
            "Compares by value; JSON form by to_json and from_json.",
            path_repr, path_fields, path_methods});
}
int add_path_step_class(PyObject* m) {
    return add_value_class<Step, Compare::ByValue>(
        m, {"korvalen.PathStep",
            "One item on a PathResult: its id and category, the path length up to it and the length\n"
            "of the hop that reached it, in radians. Compares by value; JSON form by to_json and from_json.",
            step_repr, step_fields, step_methods});
}
int add_glob_info_class(PyObject* m) {
    return add_value_class<Glob, Compare::ByValue>(
        m, {"korvalen.GlobInfo",
            "One cluster of items found by detect_globs: its centroid direction, size, angular\n"
            "radius and most frequent categories. Compares by value; JSON form by to_json and from_json.",
            glob_repr, glob_fields, glob_methods});
}
int add_manifold_info_class(PyObject* m) {
    return add_value_class<Manifold, Compare::ByValue>(
        m, {"korvalen.ManifoldInfo",
            "The local plane fitted to a query's neighbourhood on the sphere.\n"
            "Compares by value; JSON form by to_json and from_json.",
            manifold_repr, manifold_fields, manifold_methods});
}

}  // namespace korvalen::py
