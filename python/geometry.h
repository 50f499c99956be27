// Python faces of the point records: SphericalPoint, CartesianPoint, GeoPoint,
// ProjectedPoint and the seven geometry functions.
#pragma once

#include "binding.h"
#include "geometry/point.h"
#include "projection/projected_point.h"

namespace korvalen::py {

// Registration (one per row of the module table).
int add_spherical_point_class(PyObject* module);
int add_cartesian_point_class(PyObject* module);
int add_geo_point_class(PyObject* module);
int add_projected_point_class(PyObject* module);
int add_angular_distance(PyObject* module);
int add_great_circle_distance(PyObject* module);
int add_chord_distance(PyObject* module);
int add_spherical_to_cartesian(PyObject* module);
int add_cartesian_to_spherical(PyObject* module);
int add_spherical_to_geo(PyObject* module);
int add_geo_to_spherical(PyObject* module);

}  // namespace korvalen::py
