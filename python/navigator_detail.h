// Pieces shared by navigator.cpp and navigator_reports.cpp.
#pragma once

#include <cstddef>
#include <vector>

#include "binding.h"
#include "geometry/caps.h"
#include "navigator/navigator.h"

namespace korvalen::py::navigator_detail {

// The part of a navigator report that Python sees (the overlap report and the
// curvature signatures are not exposed, so never kept).
struct ReportValue {
    std::vector<AntipodalReport> antipodal;  // without item lists
    CoverageEstimate coverage;
    std::vector<VoronoiCellReport> voronoi;
    std::vector<CurvatureTriple> top_curvature_triples;
    std::vector<LuneReport> lunes;
    std::size_t num_categories = 0;
    std::size_t num_items = 0;
    double explained_variance_ratio = 0.0;
};

// A new NavigatorReport (new reference; nullptr with an error set).
PyObject* make_navigator_report(ReportValue value);

}  // namespace korvalen::py::navigator_detail
