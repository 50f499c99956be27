// The navigator's report classes: NavigatorReport, AntipodalReport, CoverageReport,
// VoronoiCell, CurvatureTriple and LuneReport. Read-only, not constructible from
// Python, compared by identity.
#include <span>
#include <string>

#include "pickling_types.h"
#include "navigator.h"
#include "navigator_detail.h"
#include "results_detail.h"
#include "value_class.h"

namespace korvalen::py {
namespace {

using navigator_detail::ReportValue;
using results_detail::Repr;

// ---- AntipodalReport ---------------------------------------------------------------------------
using Antipodal = AntipodalReport;

// Lists the category, the item count, the dominant category and the coherence, in that order.
PyObject* antipodal_repr(PyObject* self) {
    return guarded([&] {
        const Antipodal& v = unbox<Antipodal>(self);
        Repr r("AntipodalReport");
        r.quoted("category", v.category_name).count("items", v.antipodal_item_count);
        // An absent dominant category is written as bare None through plain, so the text reads as
        // Python None and not as a quoted name.
        if (v.dominant_antipodal_category) r.quoted("dominant", *v.dominant_antipodal_category);
        else r.plain("dominant", "None");
        return r.fixed4("coherence", v.antipodal_coherence).done();
    });
}

// Each row exposes one member of AntipodalReport through KORVALEN_FIELD.
PyGetSetDef antipodal_getset[] = {
    KORVALEN_FIELD(Antipodal, category_name, "The category's name."),
    KORVALEN_FIELD(Antipodal, antipodal_coherence, "Item density in the cap around the antipode relative to the sphere's average (1.0 = average, 0.0 = empty)."),
    KORVALEN_FIELD(Antipodal, antipodal_item_count, "Number of items within antipodal_radius of the category centroid's antipode."),
    KORVALEN_FIELD(Antipodal, dominant_antipodal_category, "The most frequent category among those items, or None when there are none."),
    KORVALEN_END_FIELDS,
};

// With KORVALEN_PICKLE_METHODS, a copy or a pickle round-trips through the core's saved form of
// AntipodalReport and does not rerun the analysis.
PyMethodDef antipodal_methods[] = {
    KORVALEN_PICKLE_METHODS(Antipodal),
    {nullptr, nullptr, 0, nullptr},
};

// ---- CoverageReport ----------------------------------------------------------------------------
using Coverage = CoverageEstimate;

// Shows the fraction, the overlap area and the sample count. covered_area and void_samples can be
// read as attributes but are left out of the text.
PyObject* coverage_repr(PyObject* self) {
    return guarded([&] {
        const Coverage& v = unbox<Coverage>(self);
        return Repr("CoverageReport")
            .fixed4("fraction", v.coverage_fraction)
            .fixed4("overlap_area", v.overlap_area)
            .count("samples", v.total_samples)
            .done();
    });
}

// Five getters over CoverageEstimate, the struct that run_navigator fills member by member into
// ReportValue.coverage.
PyGetSetDef coverage_getset[] = {
    KORVALEN_FIELD(Coverage, coverage_fraction, "Share of the sphere inside at least one category cap, in [0, 1]."),
    KORVALEN_FIELD(Coverage, covered_area, "Area inside at least one cap, in steradians (the unit sphere has 4π)."),
    KORVALEN_FIELD(Coverage, overlap_area, "Area inside two or more caps, in steradians."),
    KORVALEN_FIELD(Coverage, void_samples, "Number of sampled directions outside every cap."),
    KORVALEN_FIELD(Coverage, total_samples, "Number of sampled directions (NavigatorConfig.coverage_samples)."),
    KORVALEN_END_FIELDS,
};

// Restoring reads the saved CoverageEstimate; no directions are sampled again.
PyMethodDef coverage_methods[] = {
    KORVALEN_PICKLE_METHODS(Coverage),
    {nullptr, nullptr, 0, nullptr},
};

// ---- VoronoiCell -------------------------------------------------------------------------------
using Cell = VoronoiCellReport;

// The neighbour list appears only as its size; territorial_efficiency and graph_neighbor_overlap
// are left out.
PyObject* cell_repr(PyObject* self) {
    return guarded([&] {
        const Cell& v = unbox<Cell>(self);
        return Repr("VoronoiCell")
            .quoted("category", v.category_name)
            .fixed4("area", v.cell_area)
            .count("items", v.item_count)
            .count("neighbors", v.voronoi_neighbors.size())
            .done();
    });
}

// voronoi_neighbors is a list attribute, so each read of it builds a new list.
PyGetSetDef cell_getset[] = {
    KORVALEN_FIELD(Cell, category_name, "The category's name."),
    KORVALEN_FIELD(Cell, cell_area, "Area of the sphere closer to this category's centroid than to any other, in steradians."),
    KORVALEN_FIELD(Cell, item_count, "Number of items in the category."),
    KORVALEN_FIELD(Cell, territorial_efficiency, "item_count / cell_area, items per steradian (0.0 for an empty cell)."),
    KORVALEN_FIELD(Cell, graph_neighbor_overlap, "Jaccard similarity in [0, 1] of the Voronoi neighbours and the category-graph neighbours."),
    KORVALEN_FIELD(Cell, voronoi_neighbors, "Names of the categories whose cells border this one, in category order."),
    KORVALEN_END_FIELDS,
};

PyMethodDef cell_methods[] = {
    KORVALEN_PICKLE_METHODS(Cell),
    {nullptr, nullptr, 0, nullptr},
};

// ---- CurvatureTriple ---------------------------------------------------------------------------
using Curv = CurvatureTriple;

// Builds the names list by hand. Each name is appended quoted, with ", " before every name but the
// first. Names x, y and z give three quoted names inside one pair of brackets.
PyObject* triple_repr(PyObject* self) {
    return guarded([&] {
        const Curv& v = unbox<Curv>(self);
        std::string names = "[";
        for (std::size_t i = 0; i < v.categories.size(); ++i) {
            if (i > 0) names += ", ";
            text::append_quoted(names, v.categories[i]);
        }
        names += ']';
        // The list text goes through plain so that Repr does not quote it a second time.
        return Repr("CurvatureTriple").plain("categories", names).fixed4("excess", v.excess).done();
    });
}

// categories is a list attribute, so each read of it builds a new list.
PyGetSetDef triple_getset[] = {
    KORVALEN_FIELD(Curv, categories, "The three category names, in category order."),
    KORVALEN_FIELD(Curv, excess, "Spherical excess of the triangle of their centroids: its area, in steradians."),
    KORVALEN_END_FIELDS,
};

PyMethodDef triple_methods[] = {
    KORVALEN_PICKLE_METHODS(Curv),
    {nullptr, nullptr, 0, nullptr},
};

// ---- LuneReport --------------------------------------------------------------------------------
using Lune = LuneReport;

// Shows all six LuneReport members: both names quoted, then the three counts, then the asymmetry.
PyObject* lune_repr(PyObject* self) {
    return guarded([&] {
        const Lune& v = unbox<Lune>(self);
        return Repr("LuneReport")
            .quoted("a", v.category_a)
            .quoted("b", v.category_b)
            .count("a_leaning", v.a_leaning_count)
            .count("b_leaning", v.b_leaning_count)
            .count("on_bisector", v.on_bisector_count)
            .fixed4("asymmetry", v.asymmetry)
            .done();
    });
}

// Example of the asymmetry formula in the docstring: with 10 bridge items, 6 leaning to a and 2 to
// b, it gives abs(6 - 2) / 10 = 0.4.
PyGetSetDef lune_getset[] = {
    KORVALEN_FIELD(Lune, category_a, "Name of the first category (the lower index)."),
    KORVALEN_FIELD(Lune, category_b, "Name of the second category."),
    KORVALEN_FIELD(Lune, a_leaning_count, "Bridge items of the pair closer in embedding to category_a."),
    KORVALEN_FIELD(Lune, b_leaning_count, "Bridge items of the pair closer in embedding to category_b."),
    KORVALEN_FIELD(Lune, on_bisector_count, "Bridge items equally close to both."),
    KORVALEN_FIELD(Lune, asymmetry, "abs(a_leaning - b_leaning) / all bridge items of the pair, in [0, 1]."),
    KORVALEN_END_FIELDS,
};

PyMethodDef lune_methods[] = {
    KORVALEN_PICKLE_METHODS(Lune),
    {nullptr, nullptr, 0, nullptr},
};

// ---- NavigatorReport ---------------------------------------------------------------------------
PyObject* report_repr(PyObject* self) {
    // A summary only: the counts, the explained-variance ratio and the coverage fraction. The
    // lists are left to their attributes.
    return guarded([&] {
        const ReportValue& v = unbox<ReportValue>(self);
        return Repr("NavigatorReport")
            .count("categories", v.num_categories)
            .count("items", v.num_items)
            .fixed4("evr", v.explained_variance_ratio)
            .fixed4("coverage", v.coverage.coverage_fraction)
            .done();
    });
}

// antipodal, voronoi, top_curvature_triples and lunes are list attributes, so every read builds a
// new list from the ReportValue held in the box.
PyGetSetDef report_getset[] = {
    KORVALEN_FIELD(ReportValue, antipodal, "One AntipodalReport per category, in category order."),
    KORVALEN_FIELD(ReportValue, coverage, "The CoverageReport of the category caps."),
    KORVALEN_FIELD(ReportValue, voronoi, "One VoronoiCell per category, in category order."),
    KORVALEN_FIELD(ReportValue, top_curvature_triples, "The CurvatureTriple list, largest excess first (at most curvature_top_n)."),
    KORVALEN_FIELD(ReportValue, lunes, "One LuneReport per category pair joined by bridge items."),
    KORVALEN_FIELD(ReportValue, num_categories, "Number of categories in the pipeline's category layer."),
    KORVALEN_FIELD(ReportValue, num_items, "Number of items in the pipeline."),
    KORVALEN_FIELD(ReportValue, explained_variance_ratio, "The pipeline projection's explained-variance ratio, in [0, 1]."),
    KORVALEN_END_FIELDS,
};

// Pickling saves the whole ReportValue through Pickled<ReportValue>; ReportValue holds no
// pipeline, so restoring needs none.
PyMethodDef report_methods[] = {
    KORVALEN_PICKLE_METHODS(ReportValue),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Takes the value by value and moves it into a new box of value_type<ReportValue>.
PyObject* navigator_detail::make_navigator_report(ReportValue value) { return box_new(value_type<ReportValue>, std::move(value)); }

// Registered without a constructor entry, unlike NavigatorConfig; Python gets these objects from
// run_navigator and from _from_state.
int add_navigator_report_class(PyObject* module) {
    return add_value_class<ReportValue, Compare::ByIdentity>(
        module, {"korvalen.NavigatorReport",
            "The result of run_navigator: the geometric analyses of a pipeline's category layout.",
            report_repr, report_getset, report_methods});
}
// Each report class below is registered the same way: a name, a docstring, a repr, the getters and
// the two pickle methods.
int add_antipodal_report_class(PyObject* module) {
    return add_value_class<Antipodal, Compare::ByIdentity>(
        module, {"korvalen.AntipodalReport",
            "What lies opposite one category on the sphere: the items near its centroid's antipode.",
            antipodal_repr, antipodal_getset, antipodal_methods});
}
int add_coverage_report_class(PyObject* module) {
    return add_value_class<Coverage, Compare::ByIdentity>(
        module, {"korvalen.CoverageReport",
            "How much of the sphere the category caps cover (a cap per category: its centroid and\n"
            "angular spread), estimated from uniformly sampled directions.",
            coverage_repr, coverage_getset, coverage_methods});
}
int add_voronoi_cell_class(PyObject* module) {
    return add_value_class<Cell, Compare::ByIdentity>(
        module, {"korvalen.VoronoiCell",
            "One category's Voronoi territory on the sphere, estimated from sampled directions.",
            cell_repr, cell_getset, cell_methods});
}
int add_curvature_triple_class(PyObject* module) {
    return add_value_class<Curv, Compare::ByIdentity>(
        module, {"korvalen.CurvatureTriple",
            "Three categories whose centroids span a large spherical triangle.",
            triple_repr, triple_getset, triple_methods});
}
int add_lune_report_class(PyObject* module) {
    return add_value_class<Lune, Compare::ByIdentity>(
        module, {"korvalen.LuneReport",
            "The bridge items between two categories, split by the side they lean to.",
            lune_repr, lune_getset, lune_methods});
}

}  // namespace korvalen::py
