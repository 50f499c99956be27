// The navigator's report classes: NavigatorReport, AntipodalReport, CoverageReport,
// VoronoiCell, CurvatureTriple and LuneReport. Read-only, not constructible from
// Python, compared by identity.
#include <span>
#include <string>

#include "pickling_types.h"
#include "navigator.h"
#include "navigator_detail.h"
#include "results_detail.h"

namespace korvalen::py {
namespace {

using navigator_detail::ReportValue;
using results_detail::Repr;

inline constexpr unsigned long kReportFlags = kImmutableFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION;

PyTypeObject* g_report = nullptr;
PyTypeObject* g_antipodal = nullptr;
PyTypeObject* g_coverage = nullptr;
PyTypeObject* g_voronoi_cell = nullptr;
PyTypeObject* g_triple = nullptr;
PyTypeObject* g_lune = nullptr;

template <typename T, std::string T::*Member>
PyObject* get_str(PyObject* self, void*) {
    return to_python(unbox<T>(self).*Member);
}

template <typename T, std::size_t T::*Member>
PyObject* get_size(PyObject* self, void*) {
    return PyLong_FromSize_t(unbox<T>(self).*Member);
}

PyObject* string_list(std::span<const std::string> values) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* s = to_python(values[i]);
        if (s == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
    }
    return list.release();
}

template <typename T>
PyObject* object_list(std::span<const T> values, PyTypeObject* type) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item = box_new(type, values[i]);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// ---- AntipodalReport ---------------------------------------------------------------------------
using Antipodal = AntipodalReport;

PyObject* antipodal_dominant(PyObject* self, void*) {
    const Antipodal& v = unbox<Antipodal>(self);
    if (!v.dominant_antipodal_category) Py_RETURN_NONE;
    return to_python(*v.dominant_antipodal_category);
}

PyObject* antipodal_repr(PyObject* self) {
    return guarded([&] {
        const Antipodal& v = unbox<Antipodal>(self);
        Repr r("AntipodalReport");
        r.quoted("category", v.category_name).count("items", v.antipodal_item_count);
        if (v.dominant_antipodal_category) r.quoted("dominant", *v.dominant_antipodal_category);
        else r.plain("dominant", "None");
        return r.fixed4("coherence", v.antipodal_coherence).done();
    });
}

PyGetSetDef antipodal_getset[] = {
    {"category_name", get_str<Antipodal, &Antipodal::category_name>, nullptr, "The category's name.", nullptr},
    {"antipodal_coherence", get_double<Antipodal, &Antipodal::antipodal_coherence>, nullptr,
     "Item density in the cap around the antipode relative to the sphere's average (1.0 = average, 0.0 = empty).", nullptr},
    {"antipodal_item_count", get_size<Antipodal, &Antipodal::antipodal_item_count>, nullptr,
     "Number of items within antipodal_radius of the category centroid's antipode.", nullptr},
    {"dominant_antipodal_category", antipodal_dominant, nullptr,
     "The most frequent category among those items, or None when there are none.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef antipodal_methods[] = {
    KORVALEN_PICKLE_METHODS(Antipodal),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot antipodal_slots[] = {
    {Py_tp_doc, const_cast<char*>("What lies opposite one category on the sphere: the items near its centroid's antipode.")},
    {Py_tp_repr, reinterpret_cast<void*>(antipodal_repr)},
    {Py_tp_methods, antipodal_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Antipodal>)},
    {Py_tp_getset, antipodal_getset},
    {0, nullptr},
};

PyType_Spec antipodal_spec = {"korvalen.AntipodalReport", sizeof(Box<Antipodal>), 0, kReportFlags,
                              antipodal_slots};

// ---- CoverageReport ----------------------------------------------------------------------------
using Coverage = CoverageEstimate;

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

PyGetSetDef coverage_getset[] = {
    {"coverage_fraction", get_double<Coverage, &Coverage::coverage_fraction>, nullptr,
     "Share of the sphere inside at least one category cap, in [0, 1].", nullptr},
    {"covered_area", get_double<Coverage, &Coverage::covered_area>, nullptr,
     "Area inside at least one cap, in steradians (the unit sphere has 4π).", nullptr},
    {"overlap_area", get_double<Coverage, &Coverage::overlap_area>, nullptr,
     "Area inside two or more caps, in steradians.", nullptr},
    {"void_samples", get_size<Coverage, &Coverage::void_samples>, nullptr,
     "Number of sampled directions outside every cap.", nullptr},
    {"total_samples", get_size<Coverage, &Coverage::total_samples>, nullptr,
     "Number of sampled directions (NavigatorConfig.coverage_samples).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef coverage_methods[] = {
    KORVALEN_PICKLE_METHODS(Coverage),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot coverage_slots[] = {
    {Py_tp_doc, const_cast<char*>("How much of the sphere the category caps cover (a cap per category: its centroid and\n"
                                  "angular spread), estimated from uniformly sampled directions.")},
    {Py_tp_repr, reinterpret_cast<void*>(coverage_repr)},
    {Py_tp_methods, coverage_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Coverage>)},
    {Py_tp_getset, coverage_getset},
    {0, nullptr},
};

PyType_Spec coverage_spec = {"korvalen.CoverageReport", sizeof(Box<Coverage>), 0, kReportFlags, coverage_slots};

// ---- VoronoiCell -------------------------------------------------------------------------------
using Cell = VoronoiCellReport;

PyObject* cell_neighbors(PyObject* self, void*) {
    return guarded([&] { return string_list(unbox<Cell>(self).voronoi_neighbors); });
}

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

PyGetSetDef cell_getset[] = {
    {"category_name", get_str<Cell, &Cell::category_name>, nullptr, "The category's name.", nullptr},
    {"cell_area", get_double<Cell, &Cell::cell_area>, nullptr,
     "Area of the sphere closer to this category's centroid than to any other, in steradians.", nullptr},
    {"item_count", get_size<Cell, &Cell::item_count>, nullptr, "Number of items in the category.", nullptr},
    {"territorial_efficiency", get_double<Cell, &Cell::territorial_efficiency>, nullptr,
     "item_count / cell_area, items per steradian (0.0 for an empty cell).", nullptr},
    {"graph_neighbor_overlap", get_double<Cell, &Cell::graph_neighbor_overlap>, nullptr,
     "Jaccard similarity in [0, 1] of the Voronoi neighbours and the category-graph neighbours.", nullptr},
    {"voronoi_neighbors", cell_neighbors, nullptr,
     "Names of the categories whose cells border this one, in category order.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef cell_methods[] = {
    KORVALEN_PICKLE_METHODS(Cell),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot cell_slots[] = {
    {Py_tp_doc, const_cast<char*>("One category's Voronoi territory on the sphere, estimated from sampled directions.")},
    {Py_tp_repr, reinterpret_cast<void*>(cell_repr)},
    {Py_tp_methods, cell_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Cell>)},
    {Py_tp_getset, cell_getset},
    {0, nullptr},
};

PyType_Spec cell_spec = {"korvalen.VoronoiCell", sizeof(Box<Cell>), 0, kReportFlags, cell_slots};

// ---- CurvatureTriple ---------------------------------------------------------------------------
using Triple = CurvatureTriple;

PyObject* triple_categories(PyObject* self, void*) {
    return guarded([&] { return string_list(unbox<Triple>(self).categories); });
}

PyObject* triple_repr(PyObject* self) {
    return guarded([&] {
        const Triple& v = unbox<Triple>(self);
        std::string names = "[";
        for (std::size_t i = 0; i < v.categories.size(); ++i) {
            if (i > 0) names += ", ";
            text::append_quoted(names, v.categories[i]);
        }
        names += ']';
        return Repr("CurvatureTriple").plain("categories", names).fixed4("excess", v.excess).done();
    });
}

PyGetSetDef triple_getset[] = {
    {"categories", triple_categories, nullptr, "The three category names, in category order.", nullptr},
    {"excess", get_double<Triple, &Triple::excess>, nullptr,
     "Spherical excess of the triangle of their centroids: its area, in steradians.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef triple_methods[] = {
    KORVALEN_PICKLE_METHODS(Triple),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot triple_slots[] = {
    {Py_tp_doc, const_cast<char*>("Three categories whose centroids span a large spherical triangle.")},
    {Py_tp_repr, reinterpret_cast<void*>(triple_repr)},
    {Py_tp_methods, triple_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Triple>)},
    {Py_tp_getset, triple_getset},
    {0, nullptr},
};

PyType_Spec triple_spec = {"korvalen.CurvatureTriple", sizeof(Box<Triple>), 0, kReportFlags, triple_slots};

// ---- LuneReport --------------------------------------------------------------------------------
using Lune = LuneReport;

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

PyGetSetDef lune_getset[] = {
    {"category_a", get_str<Lune, &Lune::category_a>, nullptr, "Name of the first category (the lower index).", nullptr},
    {"category_b", get_str<Lune, &Lune::category_b>, nullptr, "Name of the second category.", nullptr},
    {"a_leaning_count", get_size<Lune, &Lune::a_leaning_count>, nullptr,
     "Bridge items of the pair closer in embedding to category_a.", nullptr},
    {"b_leaning_count", get_size<Lune, &Lune::b_leaning_count>, nullptr,
     "Bridge items of the pair closer in embedding to category_b.", nullptr},
    {"on_bisector_count", get_size<Lune, &Lune::on_bisector_count>, nullptr,
     "Bridge items equally close to both.", nullptr},
    {"asymmetry", get_double<Lune, &Lune::asymmetry>, nullptr,
     "abs(a_leaning - b_leaning) / all bridge items of the pair, in [0, 1].", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef lune_methods[] = {
    KORVALEN_PICKLE_METHODS(Lune),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot lune_slots[] = {
    {Py_tp_doc, const_cast<char*>("The bridge items between two categories, split by the side they lean to.")},
    {Py_tp_repr, reinterpret_cast<void*>(lune_repr)},
    {Py_tp_methods, lune_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Lune>)},
    {Py_tp_getset, lune_getset},
    {0, nullptr},
};

PyType_Spec lune_spec = {"korvalen.LuneReport", sizeof(Box<Lune>), 0, kReportFlags, lune_slots};

// ---- NavigatorReport ---------------------------------------------------------------------------
PyObject* report_antipodal(PyObject* self, void*) {
    return guarded([&] { return object_list(std::span<const Antipodal>(unbox<ReportValue>(self).antipodal), g_antipodal); });
}
PyObject* report_coverage(PyObject* self, void*) {
    return guarded([&] { return box_new(g_coverage, unbox<ReportValue>(self).coverage); });
}
PyObject* report_voronoi(PyObject* self, void*) {
    return guarded([&] { return object_list(std::span<const Cell>(unbox<ReportValue>(self).voronoi), g_voronoi_cell); });
}
PyObject* report_triples(PyObject* self, void*) {
    return guarded([&] {
        return object_list(std::span<const Triple>(unbox<ReportValue>(self).top_curvature_triples), g_triple);
    });
}
PyObject* report_lunes(PyObject* self, void*) {
    return guarded([&] { return object_list(std::span<const Lune>(unbox<ReportValue>(self).lunes), g_lune); });
}

PyObject* report_repr(PyObject* self) {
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

PyGetSetDef report_getset[] = {
    {"antipodal", report_antipodal, nullptr, "One AntipodalReport per category, in category order.", nullptr},
    {"coverage", report_coverage, nullptr, "The CoverageReport of the category caps.", nullptr},
    {"voronoi", report_voronoi, nullptr, "One VoronoiCell per category, in category order.", nullptr},
    {"top_curvature_triples", report_triples, nullptr,
     "The CurvatureTriple list, largest excess first (at most curvature_top_n).", nullptr},
    {"lunes", report_lunes, nullptr, "One LuneReport per category pair joined by bridge items.", nullptr},
    {"num_categories", get_size<ReportValue, &ReportValue::num_categories>, nullptr,
     "Number of categories in the pipeline's category layer.", nullptr},
    {"num_items", get_size<ReportValue, &ReportValue::num_items>, nullptr, "Number of items in the pipeline.", nullptr},
    {"explained_variance_ratio", get_double<ReportValue, &ReportValue::explained_variance_ratio>, nullptr,
     "The pipeline projection's explained-variance ratio, in [0, 1].", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef report_methods[] = {
    KORVALEN_PICKLE_METHODS(ReportValue),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot report_slots[] = {
    {Py_tp_doc, const_cast<char*>("The result of run_navigator: the geometric analyses of a pipeline's category layout.")},
    {Py_tp_repr, reinterpret_cast<void*>(report_repr)},
    {Py_tp_methods, report_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<ReportValue>)},
    {Py_tp_getset, report_getset},
    {0, nullptr},
};

PyType_Spec report_spec = {"korvalen.NavigatorReport", sizeof(Box<ReportValue>), 0, kReportFlags, report_slots};

}  // namespace

PyObject* navigator_detail::make_navigator_report(ReportValue value) { return box_new(g_report, std::move(value)); }

int add_navigator_report_class(PyObject* module) { return add_type(module, &report_spec, &g_report); }
int add_antipodal_report_class(PyObject* module) { return add_type(module, &antipodal_spec, &g_antipodal); }
int add_coverage_report_class(PyObject* module) { return add_type(module, &coverage_spec, &g_coverage); }
int add_voronoi_cell_class(PyObject* module) { return add_type(module, &cell_spec, &g_voronoi_cell); }
int add_curvature_triple_class(PyObject* module) { return add_type(module, &triple_spec, &g_triple); }
int add_lune_report_class(PyObject* module) { return add_type(module, &lune_spec, &g_lune); }

}  // namespace korvalen::py
