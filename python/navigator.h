// The Python face of the navigator: `run_navigator`, the settings class
// `NavigatorConfig`, and the read-only report classes NavigatorReport,
// AntipodalReport, CoverageReport, VoronoiCell, CurvatureTriple and LuneReport.
//
// The report classes cannot be instantiated from Python, compare by identity and
// build a new list (of new objects) on every read of a list attribute.
// NavigatorConfig's fields are atomics, so any number of threads may read and
// write one config, also while analyses run with it, without a data race.
#pragma once

#include "binding.h"

namespace korvalen::py {

// Registration (rows 30 to 37 of the module table, in this order).
int add_navigator_config_class(PyObject* module);
int add_navigator_report_class(PyObject* module);
int add_antipodal_report_class(PyObject* module);
int add_coverage_report_class(PyObject* module);
int add_voronoi_cell_class(PyObject* module);
int add_curvature_triple_class(PyObject* module);
int add_lune_report_class(PyObject* module);
int add_run_navigator(PyObject* module);

}  // namespace korvalen::py
