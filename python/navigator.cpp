// run_navigator and NavigatorConfig.
#include "pickling.h"
#include "navigator.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <new>
#include <string>

#include "geometry/constants.h"
#include "navigator_detail.h"
#include "value_class.h"
#include "pipeline.h"
#include "pipeline/category_layer.h"
#include "support/text.h"

namespace korvalen::py {
namespace {

// ---- NavigatorConfig ---------------------------------------------------------------------------
// Atomic fields: the module runs without the interpreter lock, and a config may be
// written from one thread while another reads it or runs an analysis with it.
struct ConfigObject {
    // Each field mirrors the NavigatorConfig member of the same name and is loaded or stored on
    // its own. A reader never sees a torn value of one field, but the eight fields are not updated
    // together as a set.
    std::atomic<double> antipodal_radius;
    std::atomic<std::size_t> coverage_samples;
    std::atomic<double> geodesic_epsilon;
    std::atomic<std::size_t> density_bins;
    std::atomic<std::size_t> voronoi_samples;
    std::atomic<std::size_t> exclusivity_samples;
    std::atomic<std::size_t> curvature_top_n;
    std::atomic<double> gap_sharpness;

    // Plain initialisation of the atomics from a NavigatorConfig that is already validated. It
    // runs inside config_new before the object is returned to Python, so no other thread can see
    // the object yet.
    explicit ConfigObject(const NavigatorConfig& c)
        : antipodal_radius(c.antipodal_radius),
          coverage_samples(c.coverage_samples),
          geodesic_epsilon(c.geodesic_epsilon),
          density_bins(c.density_bins),
          voronoi_samples(c.voronoi_samples),
          exclusivity_samples(c.exclusivity_samples),
          curvature_top_n(c.curvature_top_n),
          gap_sharpness(c.gap_sharpness) {}

    // Loads each field separately with relaxed ordering into a plain NavigatorConfig. If another
    // thread stores two fields meanwhile, the copy may hold the new value of one and the old value
    // of the other. Callers take one snapshot and work only from it.
    NavigatorConfig snapshot() const noexcept {
        NavigatorConfig c;
        c.antipodal_radius = antipodal_radius.load(std::memory_order_relaxed);
        c.coverage_samples = coverage_samples.load(std::memory_order_relaxed);
        c.geodesic_epsilon = geodesic_epsilon.load(std::memory_order_relaxed);
        c.density_bins = density_bins.load(std::memory_order_relaxed);
        c.voronoi_samples = voronoi_samples.load(std::memory_order_relaxed);
        c.exclusivity_samples = exclusivity_samples.load(std::memory_order_relaxed);
        c.curvature_top_n = curvature_top_n.load(std::memory_order_relaxed);
        c.gap_sharpness = gap_sharpness.load(std::memory_order_relaxed);
        return c;
    }
};

// The index of a name here is the field number used by read_field, config_get, config_set, the
// getset rows and kConfigDocs. It is also the positional order in which reduce_by_attributes hands
// values back to the constructor, so all of these must change together.
constexpr std::array<const char*, 8> kConfigNames{"antipodal_radius",    "coverage_samples", "geodesic_epsilon",
                                                  "density_bins",        "voronoi_samples",  "exclusivity_samples",
                                                  "curvature_top_n",     "gap_sharpness"};

// The attributes' docstrings, in the order of kConfigNames.
constexpr std::array<const char*, 8> kConfigDocs{
    "Angular radius around each category's antipode, in radians (float).",
    "Number of random directions sampled for the coverage estimate (int).",
    "Kept and exposed; no analysis reads it (float).",
    "Kept and exposed; no analysis reads it (int).",
    "Number of random directions sampled for the Voronoi cell areas (int).",
    "Number of random directions sampled for each cap's exclusivity (int).",
    "Number of category triples with the largest curvature kept in the report (int).",
    "Kept and exposed; no analysis reads it (float).",
};

// Reads one constructor argument or written value into the field of that name.
bool read_field(NavigatorConfig& c, std::size_t field, PyObject* obj) {
    const char* name = kConfigNames[field];
    // Only field 0 checks a range after its type check; every other field accepts whatever its
    // reader accepts.
    switch (field) {
        case 0: {
            if (!read_double(obj, name, c.antipodal_radius)) return false;
            // An angle around a point of the unit sphere: beyond π the cap wraps
            // around the sphere and its share of the sphere is meaningless.
            if (c.antipodal_radius >= 0.0 && c.antipodal_radius <= kPi) return true;
            // Also reached for NaN, because both comparisons above are false for it. Example: 4.0
            // exceeds π (about 3.1416), so the constructor or the setter raises ValueError and
            // nothing is stored.
            std::string message = "invalid antipodal_radius ";
            text::append_float(message, c.antipodal_radius);
            message += ": must be in [0, π]";
            raise_value_error(message);
            return false;
        }
        case 1: return read_size(obj, name, c.coverage_samples);
        case 2: return read_double(obj, name, c.geodesic_epsilon);
        case 3: return read_size(obj, name, c.density_bins);
        case 4: return read_size(obj, name, c.voronoi_samples);
        case 5: return read_size(obj, name, c.exclusivity_samples);
        case 6: return read_size(obj, name, c.curvature_top_n);
        // Covers field 7; callers only pass indices below kConfigNames.size().
        default: return read_double(obj, name, c.gap_sharpness);
    }
}

// Starts from NavigatorConfig's defaults, overrides each argument that was given, and only then
// allocates the Python object. A rejected argument therefore leaves nothing allocated.
PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // One slot per field, in kConfigNames order; a slot stays null when that argument was not
        // given.
        PyObject* raw[kConfigNames.size()] = {};
        if (!parse_args_tuple("NavigatorConfig", kConfigNames, 0, args, kwargs, raw)) return nullptr;
        NavigatorConfig c;
        for (std::size_t f = 0; f < kConfigNames.size(); ++f) {
            // Fields are read in index order, so when two arguments are bad, the error names the
            // one with the lower index.
            if (raw[f] != nullptr && !read_field(c, f, raw[f])) return nullptr;
        }
        PyObject* obj = type->tp_alloc(type, 0);
        if (obj == nullptr) return nullptr;
        // tp_alloc only hands out raw storage, so the ConfigObject and its atomics are constructed
        // in place inside the Box.
        new (&reinterpret_cast<Box<ConfigObject>*>(obj)->value) ConfigObject(c);
        return obj;
    });
}

template <std::size_t Field>
PyObject* config_get(PyObject* self, void*) {
    // Snapshots all fields and returns just one. Field is a template argument, so each getter
    // instance always takes the same branch of the switch.
    const NavigatorConfig c = unbox<ConfigObject>(self).snapshot();
    switch (Field) {
        case 0: return PyFloat_FromDouble(c.antipodal_radius);
        case 1: return PyLong_FromSize_t(c.coverage_samples);
        case 2: return PyFloat_FromDouble(c.geodesic_epsilon);
        case 3: return PyLong_FromSize_t(c.density_bins);
        case 4: return PyLong_FromSize_t(c.voronoi_samples);
        case 5: return PyLong_FromSize_t(c.exclusivity_samples);
        case 6: return PyLong_FromSize_t(c.curvature_top_n);
        default: return PyFloat_FromDouble(c.gap_sharpness);
    }
}

// A deletion arrives as a null value and is refused. Otherwise the value is validated into a
// scratch NavigatorConfig, and only the field at index Field is copied into the object.
template <std::size_t Field>
int config_set(PyObject* self, PyObject* value, void*) {
    return guarded([&]() -> int {
        if (value == nullptr) {
            std::string msg = "cannot delete attribute '";
            msg += kConfigNames[Field];
            msg += "' of 'NavigatorConfig'";
            raise_type_error(msg);
            return -1;
        }
        NavigatorConfig c;
        // On failure the function returns before any store, so the object keeps its old value.
        if (!read_field(c, Field, value)) return -1;
        ConfigObject& o = unbox<ConfigObject>(self);
        // Relaxed stores set no order across fields; snapshot loads the same way and gets an
        // untorn value of each field.
        constexpr auto relaxed = std::memory_order_relaxed;
        switch (Field) {
            case 0: o.antipodal_radius.store(c.antipodal_radius, relaxed); break;
            case 1: o.coverage_samples.store(c.coverage_samples, relaxed); break;
            case 2: o.geodesic_epsilon.store(c.geodesic_epsilon, relaxed); break;
            case 3: o.density_bins.store(c.density_bins, relaxed); break;
            case 4: o.voronoi_samples.store(c.voronoi_samples, relaxed); break;
            case 5: o.exclusivity_samples.store(c.exclusivity_samples, relaxed); break;
            case 6: o.curvature_top_n.store(c.curvature_top_n, relaxed); break;
            default: o.gap_sharpness.store(c.gap_sharpness, relaxed); break;
        }
        return 0;
    });
}

// Shows only the two sample counts. Example: a config with coverage_samples 1000 and
// voronoi_samples 500 prints as NavigatorConfig(coverage_samples=1000, voronoi_samples=500), and
// the other six fields are left out.
PyObject* config_repr(PyObject* self) {
    return guarded([&] {
        const NavigatorConfig c = unbox<ConfigObject>(self).snapshot();
        std::string s = "NavigatorConfig(coverage_samples=";
        text::append_int(s, static_cast<std::uint64_t>(c.coverage_samples));
        s += ", voronoi_samples=";
        text::append_int(s, static_cast<std::uint64_t>(c.voronoi_samples));
        s += ')';
        return to_python(s);
    });
}

// Each row ties one index to its name, getter instance, setter instance and docstring.
#define KORVALEN_CONFIG_FIELD(i) {kConfigNames[i], config_get<i>, config_set<i>, kConfigDocs[i], nullptr}
PyGetSetDef config_getset[] = {
    KORVALEN_CONFIG_FIELD(0), KORVALEN_CONFIG_FIELD(1), KORVALEN_CONFIG_FIELD(2), KORVALEN_CONFIG_FIELD(3),
    KORVALEN_CONFIG_FIELD(4), KORVALEN_CONFIG_FIELD(5), KORVALEN_CONFIG_FIELD(6), KORVALEN_CONFIG_FIELD(7),
    KORVALEN_END_FIELDS,
};
#undef KORVALEN_CONFIG_FIELD

// Pickles as type(*values). reduce_by_attributes reads each attribute through its getter, and
// unpickling calls config_new again, which re-validates every value.
PyObject* config_reduce(PyObject* self, PyObject*) {
    return guarded([&] { return reduce_by_attributes(self, kConfigNames); });
}

PyMethodDef config_methods[] = {
    {"__reduce__", config_reduce, METH_NOARGS,
     "__reduce__($self, /)\n--\n\nPickles as a constructor call with the current values."},
    {nullptr, nullptr, 0, nullptr},
};

// Reads the pipeline and an optional config, runs the full analysis with the interpreter lock
// released, and boxes the parts that Python sees into a NavigatorReport.
PyObject* run_navigator_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        // Constructed on the first call and shared by every later call; C++ makes the
        // initialisation of a function-local static thread-safe.
        static const Signature sig("run_navigator(pipeline, *, config=None)");
        PyObject *raw_pipeline = nullptr, *raw_config = nullptr;
        if (!sig.read(args, nargs, kwnames, raw_pipeline, raw_config)) return nullptr;
        const KorvalenPipeline* pipeline = read_pipeline(raw_pipeline, "pipeline");
        if (pipeline == nullptr) return nullptr;
        NavigatorConfig config;
        // An omitted config and config=None both give the default NavigatorConfig.
        if (raw_config != nullptr && raw_config != Py_None) {
            const ConfigObject* c = read_instance<ConfigObject>(raw_config, value_type<ConfigObject>, "config");
            if (c == nullptr) return nullptr;
            // A snapshot, so writes to the config from other threads during the run do not reach
            // this analysis.
            config = c->snapshot();
        }
        // A reference into the pipeline, used while the lock is released; the caller keeps the
        // pipeline argument referenced for the whole call.
        const CategoryLayer& layer = pipeline->category_layer();
        // The Python report never shows the overlap analysis or the antipodal item
        // lists, and nothing it shows depends on them.
        const NavigatorParts parts{false, false};
        // Polled between steps: takes the lock briefly to run pending signal handlers;
        // an exception they raise (KeyboardInterrupt) stops the analysis.
        SignalWatch signals;
        const StopCheck stop([&signals] { return signals.poll(); });
        auto report = without_gil([&] {
            return run_full_analysis(layer, layer.item_positions, pipeline->categories(),
                                     pipeline->explained_variance_ratio(), config, parts, stop);
        });
        // An empty result is treated as a stop requested through the signal check, and the
        // exception raised by the handlers is returned to Python.
        if (!report) {
            return signals.raise_pending();
        }
        // Only the exposed parts go into ReportValue. The vectors are moved out of the core
        // report, the scalars are copied, and the coverage is copied member by member; the rest of
        // the report is dropped with it.
        navigator_detail::ReportValue value;
        value.antipodal = std::move(report->antipodal);
        value.coverage.coverage_fraction = report->coverage.coverage_fraction;
        value.coverage.covered_area = report->coverage.covered_area;
        value.coverage.overlap_area = report->coverage.overlap_area;
        value.coverage.void_samples = report->coverage.void_samples;
        value.coverage.total_samples = report->coverage.total_samples;
        value.voronoi = std::move(report->voronoi.cells);
        value.top_curvature_triples = std::move(report->curvature.top_triples);
        value.lunes = std::move(report->lunes);
        value.num_categories = report->num_categories;
        value.num_items = report->num_items;
        value.explained_variance_ratio = report->explained_variance_ratio;
        return navigator_detail::make_navigator_report(std::move(value));
    });
}

// The fastcall function is cast through a plain function pointer to the PyCFunction type that the
// table needs. METH_FASTCALL | METH_KEYWORDS tells the interpreter to call it with its real
// signature.
PyMethodDef run_navigator_def = {
    "run_navigator", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_navigator_fn)),
    METH_FASTCALL | METH_KEYWORDS,
    "run_navigator(pipeline, *, config=None)\n--\n\n"
    "Analyse a Pipeline's category layout (coverage, Voronoi territories, curvature, antipodes,\n"
    "lunes) and return a NavigatorReport. config is a NavigatorConfig (defaults when None).\n"
    "Releases the interpreter lock; Ctrl-C stops it with KeyboardInterrupt."};

}  // namespace

// Registers NavigatorConfig with config_new as its constructor, together with config_repr, the
// eight getset rows and __reduce__. Compare::ByIdentity is the same mode the report classes use.
int add_navigator_config_class(PyObject* module) {
    return add_value_class<ConfigObject, Compare::ByIdentity>(
        module, {"korvalen.NavigatorConfig",
            "NavigatorConfig(antipodal_radius=0.5, coverage_samples=200000, "
            "geodesic_epsilon=0.3, density_bins=20, voronoi_samples=200000, "
            "exclusivity_samples=50000, curvature_top_n=20, gap_sharpness=5.0)\n--\n\n"
            "Settings of run_navigator: sample counts of the Monte Carlo estimates (fixed seeds,\n"
            "so a report is reproducible) and the antipodal radius. Every attribute is writable;\n"
            "counts are non-negative ints, the others floats (TypeError otherwise).\n"
            "antipodal_radius is an angle in radians within [0, \xcf\x80]; another value\n"
            "raises ValueError, in the constructor and on assignment.",
            config_repr, config_getset, config_methods, config_new});
}
int add_run_navigator(PyObject* module) { return add_function(module, &run_navigator_def); }

}  // namespace korvalen::py
