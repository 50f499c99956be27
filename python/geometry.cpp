/*
 * Exposes four point types and seven module functions to Python on top of the geometry routines.
 * SphericalPoint and GeoPoint constructors validate through their make factories and raise
 * ValueError with the factory's message. CartesianPoint takes any three floats, and ProjectedPoint
 * has no constructor here. Conversion methods and module functions follow one path: the argument
 * is unboxed or read with read_value, passed to a routine from geometry/conversions or
 * geometry/distance, and the result is wrapped by make_value or to_python. Each add_* function at
 * the end registers one class or one function on the module object it is given.
 */
#include "pickling_types.h"
#include "geometry.h"

#include <array>
#include <string>

#include "geometry/conversions.h"
#include "geometry/distance.h"
#include "support/text.h"
#include "value_class.h"

namespace korvalen::py {
namespace {


// "Name(a=.., b=.., c=..)" with the shortest float form.
PyObject* repr3(const char* head, const char* n1, double v1, const char* n2, double v2,
                const char* n3, double v3) {
    // Runs inside each caller's guarded block; the head and the three names are interleaved with
    // values written by text::append_float, giving for example CartesianPoint(x=…, y=…, z=…).
    std::string s = head;
    s += '(';
    s += n1;
    s += '=';
    text::append_float(s, v1);
    s += ", ";
    s += n2;
    s += '=';
    text::append_float(s, v2);
    s += ", ";
    s += n3;
    s += '=';
    text::append_float(s, v3);
    s += ')';
    return to_python(s);
}

// ---- SphericalPoint ------------------------------------------------------------------------
PyObject* spherical_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // SphericalPoint::make checks the ranges stated in the class docstring before any object
    // exists; for example, theta = 7 exceeds 2π ≈ 6.283 and raises ValueError with the factory's
    // message, while valid values are boxed into type, which may be a subclass.
    return guarded([&]() -> PyObject* {
        static const Signature sig("SphericalPoint(r, theta, phi)");
        double v[3] = {};
        // v starts zeroed; read_tuple either fills all three values from the arguments and
        // keywords or returns false.
        if (!sig.read_tuple(args, kwargs, v[0], v[1], v[2])) return nullptr;
        auto p = SphericalPoint::make(v[0], v[1], v[2]);
        if (!p) return raise_value_error(p.error().message());
        return box_new(type, *p);
    });
}

PyObject* spherical_repr(PyObject* self) {
    return guarded([&] {
        const auto& p = unbox<SphericalPoint>(self);
        return repr3("SphericalPoint", "r", p.r, "theta", p.theta, "phi", p.phi);
    });
}

PyObject* spherical_to_cartesian_method(PyObject* self, PyObject*) {
    // unbox reads the stored point, spherical_to_cartesian converts it, and make_value builds the
    // new CartesianPoint object.
    return make_value(spherical_to_cartesian(unbox<SphericalPoint>(self)));
}

PyObject* spherical_to_geo_method(PyObject* self, PyObject*) {
    // Per the method docstring the altitude is r - 1 clamped at 0, so r = 0.5 gives altitude 0 and
    // r = 3 gives altitude 2, with the angles in degrees.
    return make_value(spherical_to_geo(unbox<SphericalPoint>(self)));
}

// The pickle entries come from KORVALEN_PICKLE_METHODS, and the all-null sentinel must stay last.
PyMethodDef spherical_methods[] = {
    {"to_cartesian", spherical_to_cartesian_method, METH_NOARGS, "to_cartesian($self)\n--\n\n"
     "The same point as a CartesianPoint."},
    {"to_geo", spherical_to_geo_method, METH_NOARGS, "to_geo($self)\n--\n\n"
     "The same point as a GeoPoint: degrees, altitude r - 1 in sphere radii (clamped at 0)."},
    KORVALEN_PICKLE_METHODS(SphericalPoint),
    {nullptr, nullptr, 0, nullptr},
};

// The field docstrings restate the ranges that the class docstring says construction enforces.
PyGetSetDef spherical_getset[] = {
    KORVALEN_FIELD(SphericalPoint, r, "Radius: the distance from the centre."),
    KORVALEN_FIELD(SphericalPoint, theta, "Azimuth in radians, in [0, 2π), from +x towards +y."),
    KORVALEN_FIELD(SphericalPoint, phi, "Polar angle from the +z axis in radians, in [0, π]."),
    KORVALEN_END_FIELDS,
};

// ---- CartesianPoint ------------------------------------------------------------------------
PyObject* cartesian_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Any three floats are accepted with no range check, unlike the spherical and geographic
    // constructors.
    return guarded([&]() -> PyObject* {
        static const Signature sig("CartesianPoint(x, y, z)");
        double v[3] = {};
        if (!sig.read_tuple(args, kwargs, v[0], v[1], v[2])) return nullptr;
        return box_new(type, CartesianPoint{v[0], v[1], v[2]});
    });
}

PyObject* cartesian_repr(PyObject* self) {
    return guarded([&] {
        const auto& p = unbox<CartesianPoint>(self);
        return repr3("CartesianPoint", "x", p.x, "y", p.y, "z", p.z);
    });
}

PyObject* cartesian_magnitude_method(PyObject* self, PyObject*) {
    // The norm is returned as a Python float; for example, (3, 4, 0) gives 5.0.
    return to_python(magnitude(unbox<CartesianPoint>(self)));
}
PyObject* cartesian_normalize_method(PyObject* self, PyObject*) {
    // Per the docstring a norm below 2.22e-16 gives (0, 0, 0); otherwise each coordinate is
    // divided by the norm, so (3, 4, 0) gives (0.6, 0.8, 0).
    return make_value(normalize(unbox<CartesianPoint>(self)));
}
PyObject* cartesian_to_spherical_method(PyObject* self, PyObject*) {
    // For example, (0, 1, 0) gives r = 1, theta = π/2 (measured from +x towards +y) and phi = π/2
    // (measured from +z); the origin gives (0, 0, 0).
    return make_value(cartesian_to_spherical(unbox<CartesianPoint>(self)));
}

PyMethodDef cartesian_methods[] = {
    {"magnitude", cartesian_magnitude_method, METH_NOARGS, "magnitude($self)\n--\n\n"
     "The Euclidean norm sqrt(x² + y² + z²), a float."},
    {"normalize", cartesian_normalize_method, METH_NOARGS, "normalize($self)\n--\n\n"
     "The unit vector in the same direction; (0, 0, 0) when the norm is below 2.22e-16."},
    {"to_spherical", cartesian_to_spherical_method, METH_NOARGS, "to_spherical($self)\n--\n\n"
     "The same point as a SphericalPoint (theta in [0, 2π)); the origin gives (0, 0, 0)."},
    KORVALEN_PICKLE_METHODS(CartesianPoint),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef cartesian_getset[] = {
    KORVALEN_FIELD(CartesianPoint, x, "The x coordinate."),
    KORVALEN_FIELD(CartesianPoint, y, "The y coordinate."),
    KORVALEN_FIELD(CartesianPoint, z, "The z coordinate."),
    KORVALEN_END_FIELDS,
};

// ---- GeoPoint ------------------------------------------------------------------------------
PyObject* geo_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature sig("GeoPoint(lat, lon, alt)");
        double v[3] = {};
        if (!sig.read_tuple(args, kwargs, v[0], v[1], v[2])) return nullptr;
        // GeoPoint::make checks latitude in [-90, 90], longitude in [-180, 180] and altitude >= 0,
        // as the class docstring states, so lat = 91 raises ValueError.
        auto p = GeoPoint::make(v[0], v[1], v[2]);
        if (!p) return raise_value_error(p.error().message());
        return box_new(type, *p);
    });
}

PyObject* geo_repr(PyObject* self) {
    return guarded([&] {
        const auto& p = unbox<GeoPoint>(self);
        return repr3("GeoPoint", "lat", p.lat, "lon", p.lon, "alt", p.alt);
    });
}

PyObject* geo_to_cartesian_method(PyObject* self, PyObject*) {
    // The radius is alt + 1, with latitude 90 at the +z pole and longitude 0 along +x, so
    // GeoPoint(90, 0, 0) maps to (0, 0, 1) and GeoPoint(0, 0, 1) maps to (2, 0, 0).
    return make_value(geo_to_cartesian(unbox<GeoPoint>(self)));
}
PyObject* geo_to_spherical_method(PyObject* self, PyObject*) {
    // phi is 90° minus the latitude, converted to radians, so latitude 0 gives phi = π/2 and
    // latitude 90 gives phi = 0; r is alt + 1.
    return make_value(geo_to_spherical(unbox<GeoPoint>(self)));
}

PyMethodDef geo_methods[] = {
    {"to_cartesian", geo_to_cartesian_method, METH_NOARGS, "to_cartesian($self)\n--\n\n"
     "The same point as a CartesianPoint, at radius alt + 1."},
    {"to_spherical", geo_to_spherical_method, METH_NOARGS, "to_spherical($self)\n--\n\n"
     "The same point as a SphericalPoint: r = alt + 1, theta from the longitude and\n"
     "phi = 90° - latitude, in radians."},
    KORVALEN_PICKLE_METHODS(GeoPoint),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef geo_getset[] = {
    KORVALEN_FIELD(GeoPoint, lat, "Latitude in degrees, in [-90, 90]."),
    KORVALEN_FIELD(GeoPoint, lon, "Longitude in degrees, in [-180, 180]."),
    KORVALEN_FIELD(GeoPoint, alt, "Altitude above the unit sphere, in sphere radii."),
    KORVALEN_END_FIELDS,
};

// ---- ProjectedPoint ---------------------------------------------------------------------
PyObject* projected_repr(PyObject* self) {
    return guarded([&] {
        // Unlike repr3, every value goes through text::append_fixed with precision 4, and
        // projection_magnitude is not shown.
        const auto& p = unbox<ProjectedPoint>(self);
        std::string s = "ProjectedPoint(r=";
        text::append_fixed(s, p.position.r, 4);
        s += ", theta=";
        text::append_fixed(s, p.position.theta, 4);
        s += ", phi=";
        text::append_fixed(s, p.position.phi, 4);
        s += ", certainty=";
        text::append_fixed(s, p.certainty, 4);
        s += ", intensity=";
        text::append_fixed(s, p.intensity, 4);
        s += ')';
        return to_python(s);
    });
}

// position is exposed as a field like the scalars; its docstring says each read builds a new
// SphericalPoint.
PyGetSetDef projected_getset[] = {
    KORVALEN_FIELD(ProjectedPoint, position, "The position on the sphere, a new SphericalPoint each time."),
    KORVALEN_FIELD(ProjectedPoint, certainty, "Share in [0, 1] of the input's centred energy kept by the three projected coordinates."),
    KORVALEN_FIELD(ProjectedPoint, intensity, "Euclidean norm of the raw input embedding."),
    KORVALEN_FIELD(ProjectedPoint, projection_magnitude, "Norm of the three projected coordinates before they are normalised to a direction."),
    KORVALEN_END_FIELDS,
};

// Only the pickling entries are offered here, and the class registration passes no constructor.
PyMethodDef projected_methods[] = {
    KORVALEN_PICKLE_METHODS(ProjectedPoint),
    {nullptr, nullptr, 0, nullptr},
};

// ---- module functions ------------------------------------------------------------------
PyObject* angular_distance_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    // read_value checks each argument against SphericalPoint and names it a or b; radii are
    // ignored, so +x at r = 1 and +y at r = 2 are π/2 apart.
    return guarded([&]() -> PyObject* {
        static const Signature sig("angular_distance(a, b)");
        PyObject *raw_a = nullptr, *raw_b = nullptr;
        if (!sig.read(args, nargs, kw, raw_a, raw_b)) return nullptr;
        auto a = read_value<SphericalPoint>(raw_a, "a");
        if (!a) return nullptr;
        auto b = read_value<SphericalPoint>(raw_b, "b");
        if (!b) return nullptr;
        return to_python(angular_distance(*a, *b));
    });
}

PyObject* great_circle_distance_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kw) {
    return guarded([&]() -> PyObject* {
        static const Signature sig("great_circle_distance(a, b, radius)");
        PyObject *raw_a = nullptr, *raw_b = nullptr, *raw_radius = nullptr;
        if (!sig.read(args, nargs, kw, raw_a, raw_b, raw_radius)) return nullptr;
        auto a = read_value<SphericalPoint>(raw_a, "a");
        if (!a) return nullptr;
        auto b = read_value<SphericalPoint>(raw_b, "b");
        if (!b) return nullptr;
        double radius = 0;
        // radius is read as a float with no sign check here; the result is the angle times the
        // radius, so an angle of π/2 with radius 2 gives π.
        if (!read_double(raw_radius, "radius", radius)) return nullptr;
        return to_python(great_circle_distance(*a, *b, radius));
    });
}

PyObject* chord_distance_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&]() -> PyObject* {
        static const Signature sig("chord_distance(a, b)");
        PyObject *raw_a = nullptr, *raw_b = nullptr;
        if (!sig.read(args, nargs, kw, raw_a, raw_b)) return nullptr;
        auto a = read_value<SphericalPoint>(raw_a, "a");
        if (!a) return nullptr;
        auto b = read_value<SphericalPoint>(raw_b, "b");
        if (!b) return nullptr;
        // Each point keeps its own radius, so +x at r = 1 and +y at r = 1 are √2 ≈ 1.414 apart.
        return to_python(chord_distance(*a, *b));
    });
}

// One-point conversion functions share their shape: read `p` of one class, convert,
// build another.
template <typename In, typename Out, Out (*Convert)(In)>
PyObject* convert_fn(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
    return guarded([&]() -> PyObject* {
        // The static is initialized on the first call of each instantiation, so an instantiation
        // must serve exactly one name; the four wrappers below use distinct template arguments,
        // which keeps each name tied to its own signature.
        static const Signature sig(std::string(fname) + "(p)");  // one instantiation per function
        PyObject* raw = nullptr;
        if (!sig.read(args, nargs, kw, raw)) return nullptr;
        // On a null result the function returns at once, leaving the error that read_value raised,
        // which names the argument p.
        const In* p = read_value<In>(raw, "p");
        if (!p) return nullptr;
        return make_value(Convert(*p));
    });
}

PyObject* spherical_to_cartesian_fn(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
    // Each wrapper fixes the input type, output type and converter as template arguments and
    // passes in the Python-visible name for the signature.
    return convert_fn<SphericalPoint, CartesianPoint, spherical_to_cartesian>("spherical_to_cartesian", a, n, kw);
}
PyObject* cartesian_to_spherical_fn(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
    return convert_fn<CartesianPoint, SphericalPoint, cartesian_to_spherical>("cartesian_to_spherical", a, n, kw);
}
PyObject* spherical_to_geo_fn(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
    return convert_fn<SphericalPoint, GeoPoint, spherical_to_geo>("spherical_to_geo", a, n, kw);
}
PyObject* geo_to_spherical_fn(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
    return convert_fn<GeoPoint, SphericalPoint, geo_to_spherical>("geo_to_spherical", a, n, kw);
}

// With these flags CPython calls the function as (self, args, nargs, kwnames), which is the shape
// of every *_fn above; their kw parameter receives the tuple of keyword names.
constexpr int kFastKw = METH_FASTCALL | METH_KEYWORDS;

// The impl pointer is cast through void (*)() to PyCFunction for the table; the flags, not the
// stored type, decide how CPython calls it, so impl must keep the four-argument fastcall shape.
#define KORVALEN_FN(name, impl, sig) \
    PyMethodDef name##_def = {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(impl)), kFastKw, sig}

// Each use defines a namespace-scope PyMethodDef named after the function with a _def suffix, and
// the add_* functions at the end register it.
KORVALEN_FN(angular_distance, angular_distance_fn, "angular_distance(a, b)\n--\n\n"
            "Angle between the directions of two SphericalPoints in radians, in [0, π]; radii are ignored.");
KORVALEN_FN(great_circle_distance, great_circle_distance_fn, "great_circle_distance(a, b, radius)\n--\n\n"
            "Arc length between two SphericalPoints on a sphere of the given radius:\n"
            "angular_distance(a, b) × radius, in the unit of radius.");
KORVALEN_FN(chord_distance, chord_distance_fn, "chord_distance(a, b)\n--\n\n"
            "Straight-line distance between two SphericalPoints, each at its own radius.");
KORVALEN_FN(spherical_to_cartesian, spherical_to_cartesian_fn, "spherical_to_cartesian(p)\n--\n\n"
            "The CartesianPoint of a SphericalPoint.");
KORVALEN_FN(cartesian_to_spherical, cartesian_to_spherical_fn, "cartesian_to_spherical(p)\n--\n\n"
            "The SphericalPoint of a CartesianPoint (theta in [0, 2π); the origin gives (0, 0, 0)).");
KORVALEN_FN(spherical_to_geo, spherical_to_geo_fn, "spherical_to_geo(p)\n--\n\n"
            "The GeoPoint of a SphericalPoint: degrees, altitude r - 1 clamped at 0.");
KORVALEN_FN(geo_to_spherical, geo_to_spherical_fn, "geo_to_spherical(p)\n--\n\n"
            "The SphericalPoint of a GeoPoint: r = alt + 1, angles in radians.");

#undef KORVALEN_FN

}  // namespace

// ---- registration ------------------------------------------------------------------------
int add_spherical_point_class(PyObject* m) {
    // Registered with Compare::ByValue, matching the docstring's statement that these points
    // compare by value.
    return add_value_class<SphericalPoint, Compare::ByValue>(
        m, {"korvalen.SphericalPoint",
            "SphericalPoint(r, theta, phi)\n--\n\n"
            "A point in spherical coordinates: radius r >= 0, azimuth theta in [0, 2π) measured\n"
            "from +x towards +y, polar angle phi from +z in [0, π]; angles in radians.\n"
            "Raises ValueError when a value is out of range. Immutable; compares by value.",
            spherical_repr, spherical_getset, spherical_methods, spherical_new});
}
int add_cartesian_point_class(PyObject* m) {
    return add_value_class<CartesianPoint, Compare::ByValue>(
        m, {"korvalen.CartesianPoint",
            "CartesianPoint(x, y, z)\n--\n\n"
            "A point in Cartesian coordinates (any three floats). Immutable; compares by value.",
            cartesian_repr, cartesian_getset, cartesian_methods, cartesian_new});
}
int add_geo_point_class(PyObject* m) {
    return add_value_class<GeoPoint, Compare::ByValue>(
        m, {"korvalen.GeoPoint",
            "GeoPoint(lat, lon, alt)\n--\n\n"
            "A geographic point: latitude in [-90, 90] and longitude in [-180, 180] in degrees\n"
            "(latitude 90 is the +z pole, longitude 0 the +x direction), altitude >= 0 above the\n"
            "unit sphere in sphere radii. Raises ValueError when a value is out of range.",
            geo_repr, geo_getset, geo_methods, geo_new});
}
int add_projected_point_class(PyObject* m) {
    // ProjectedPoint compares by identity and gets no constructor, so Python code receives
    // instances only from other code in the module, such as the projection classes the docstring
    // names.
    return add_value_class<ProjectedPoint, Compare::ByIdentity>(
        m, {"korvalen.ProjectedPoint",
            "A projected embedding: a position on the sphere with its certainty, intensity and\n"
            "projection magnitude. Made by the projection classes' rich methods.",
            projected_repr, projected_getset, projected_methods});
}
// Each add_* function registers one prebuilt definition on m and returns add_function's int
// result.
int add_angular_distance(PyObject* m) { return add_function(m, &angular_distance_def); }
int add_great_circle_distance(PyObject* m) { return add_function(m, &great_circle_distance_def); }
int add_chord_distance(PyObject* m) { return add_function(m, &chord_distance_def); }
int add_spherical_to_cartesian(PyObject* m) { return add_function(m, &spherical_to_cartesian_def); }
int add_cartesian_to_spherical(PyObject* m) { return add_function(m, &cartesian_to_spherical_def); }
int add_spherical_to_geo(PyObject* m) { return add_function(m, &spherical_to_geo_def); }
int add_geo_to_spherical(PyObject* m) { return add_function(m, &geo_to_spherical_def); }

}  // namespace korvalen::py
