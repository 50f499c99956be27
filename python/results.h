// Python faces of the query results: thirteen read-only value classes over the
// result records of `pipeline/result_values.h`.
//
// * None of the classes can be instantiated from Python; query bindings build
//   instances with make_value (value_class.h; the five with a JSON form can also
//   be read back with their static `from_json`).
// * Every attribute is a read-only property; list attributes return a new list (of
//   new objects for nested results) on every read.
// * NearestHit, PathResult, PathStep, GlobInfo, ManifoldInfo and
//   CategorySummaryInfo compare by value within their class and are unhashable; the
//   other seven compare by identity.
#pragma once

#include <span>

#include "binding.h"
#include "pipeline/result_values.h"

namespace korvalen::py {

// Registration (one per row of the module table).
int add_nearest_hit_class(PyObject* module);
int add_path_result_class(PyObject* module);
int add_path_step_class(PyObject* module);
int add_glob_info_class(PyObject* module);
int add_manifold_info_class(PyObject* module);
int add_category_summary_info_class(PyObject* module);
int add_bridge_item_info_class(PyObject* module);
int add_category_path_step_class(PyObject* module);
int add_category_path_result_class(PyObject* module);
int add_drill_down_hit_class(PyObject* module);
int add_inner_sphere_info_class(PyObject* module);
int add_domain_group_info_class(PyObject* module);
int add_projection_warning_info_class(PyObject* module);

}  // namespace korvalen::py
