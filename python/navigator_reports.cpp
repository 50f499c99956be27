// The navigator's report classes: NavigatorReport, AntipodalReport, CoverageReport,
// VoronoiCell, CurvatureTriple and LuneReport. Read-only, not constructible from
// Python, compared by identity.
#include <span>
#include <string>

#include "pickling_types.h"
#include "navigator.h"
#include "navigator_detail.h"

namespace korvalen::py {
namespace {

using navigator_detail::ReportValue;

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

PyGetSetDef antipodal_getset[] = {
    {"category_name", get_str<Antipodal, &Antipodal::category_name>, nullptr, nullptr, nullptr},
    {"antipodal_coherence", get_double<Antipodal, &Antipodal::antipodal_coherence>, nullptr, nullptr, nullptr},
    {"antipodal_item_count", get_size<Antipodal, &Antipodal::antipodal_item_count>, nullptr, nullptr, nullptr},
    {"dominant_antipodal_category", antipodal_dominant, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef antipodal_methods[] = {
    KORVALEN_PICKLE_METHODS(Antipodal),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot antipodal_slots[] = {
    {Py_tp_methods, antipodal_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Antipodal>)},
    {Py_tp_getset, antipodal_getset},
    {0, nullptr},
};

PyType_Spec antipodal_spec = {"korvalen.AntipodalReport", sizeof(Box<Antipodal>), 0, kReportFlags,
                              antipodal_slots};

// ---- CoverageReport ----------------------------------------------------------------------------
using Coverage = CoverageEstimate;

PyGetSetDef coverage_getset[] = {
    {"coverage_fraction", get_double<Coverage, &Coverage::coverage_fraction>, nullptr, nullptr, nullptr},
    {"covered_area", get_double<Coverage, &Coverage::covered_area>, nullptr, nullptr, nullptr},
    {"overlap_area", get_double<Coverage, &Coverage::overlap_area>, nullptr, nullptr, nullptr},
    {"void_samples", get_size<Coverage, &Coverage::void_samples>, nullptr, nullptr, nullptr},
    {"total_samples", get_size<Coverage, &Coverage::total_samples>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef coverage_methods[] = {
    KORVALEN_PICKLE_METHODS(Coverage),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot coverage_slots[] = {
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

PyGetSetDef cell_getset[] = {
    {"category_name", get_str<Cell, &Cell::category_name>, nullptr, nullptr, nullptr},
    {"cell_area", get_double<Cell, &Cell::cell_area>, nullptr, nullptr, nullptr},
    {"item_count", get_size<Cell, &Cell::item_count>, nullptr, nullptr, nullptr},
    {"territorial_efficiency", get_double<Cell, &Cell::territorial_efficiency>, nullptr, nullptr, nullptr},
    {"graph_neighbor_overlap", get_double<Cell, &Cell::graph_neighbor_overlap>, nullptr, nullptr, nullptr},
    {"voronoi_neighbors", cell_neighbors, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef cell_methods[] = {
    KORVALEN_PICKLE_METHODS(Cell),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot cell_slots[] = {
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

PyGetSetDef triple_getset[] = {
    {"categories", triple_categories, nullptr, nullptr, nullptr},
    {"excess", get_double<Triple, &Triple::excess>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef triple_methods[] = {
    KORVALEN_PICKLE_METHODS(Triple),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot triple_slots[] = {
    {Py_tp_methods, triple_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Triple>)},
    {Py_tp_getset, triple_getset},
    {0, nullptr},
};

PyType_Spec triple_spec = {"korvalen.CurvatureTriple", sizeof(Box<Triple>), 0, kReportFlags, triple_slots};

// ---- LuneReport --------------------------------------------------------------------------------
using Lune = LuneReport;

PyGetSetDef lune_getset[] = {
    {"category_a", get_str<Lune, &Lune::category_a>, nullptr, nullptr, nullptr},
    {"category_b", get_str<Lune, &Lune::category_b>, nullptr, nullptr, nullptr},
    {"a_leaning_count", get_size<Lune, &Lune::a_leaning_count>, nullptr, nullptr, nullptr},
    {"b_leaning_count", get_size<Lune, &Lune::b_leaning_count>, nullptr, nullptr, nullptr},
    {"on_bisector_count", get_size<Lune, &Lune::on_bisector_count>, nullptr, nullptr, nullptr},
    {"asymmetry", get_double<Lune, &Lune::asymmetry>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef lune_methods[] = {
    KORVALEN_PICKLE_METHODS(Lune),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot lune_slots[] = {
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

PyGetSetDef report_getset[] = {
    {"antipodal", report_antipodal, nullptr, nullptr, nullptr},
    {"coverage", report_coverage, nullptr, nullptr, nullptr},
    {"voronoi", report_voronoi, nullptr, nullptr, nullptr},
    {"top_curvature_triples", report_triples, nullptr, nullptr, nullptr},
    {"lunes", report_lunes, nullptr, nullptr, nullptr},
    {"num_categories", get_size<ReportValue, &ReportValue::num_categories>, nullptr, nullptr, nullptr},
    {"num_items", get_size<ReportValue, &ReportValue::num_items>, nullptr, nullptr, nullptr},
    {"explained_variance_ratio", get_double<ReportValue, &ReportValue::explained_variance_ratio>, nullptr, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef report_methods[] = {
    KORVALEN_PICKLE_METHODS(ReportValue),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot report_slots[] = {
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
