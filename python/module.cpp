// The module `korvalen`: multi-phase initialisation whose one exec slot registers
// every class and function in a fixed order (the table below, one row each).
// Nothing else happens at import.
#include "binding.h"
#include "geometry.h"
#include "logging_bridge.h"
#include "meta.h"
#include "navigator.h"
#include "pipeline.h"
#include "projection.h"
#include "projection_nonlinear.h"
#include "results.h"
#include "self_tune.h"
#include "tuning.h"
#include "vectordb.h"
#include "viz.h"

namespace korvalen::py {
namespace {

// name is the module attribute the row's add function must create; exec_module checks for it after
// each call.
struct Row {
    const char* name;
    int (*add)(PyObject* module);
};

// The registration order is part of the module's interface: `dir()` order and
// import-time behaviour follow it. Later areas add their rows in place.
constexpr Row kRegistration[] = {
    /*  1 */ {"SphericalPoint", add_spherical_point_class},
    /*  2 */ {"CartesianPoint", add_cartesian_point_class},
    /*  3 */ {"GeoPoint", add_geo_point_class},
    /*  4 */ {"angular_distance", add_angular_distance},
    /*  5 */ {"great_circle_distance", add_great_circle_distance},
    /*  6 */ {"chord_distance", add_chord_distance},
    /*  7 */ {"spherical_to_cartesian", add_spherical_to_cartesian},
    /*  8 */ {"cartesian_to_spherical", add_cartesian_to_spherical},
    /*  9 */ {"spherical_to_geo", add_spherical_to_geo},
    /* 10 */ {"geo_to_spherical", add_geo_to_spherical},
    /* 11 */ {"ProjectedPoint", add_projected_point_class},
    /* 12 */ {"PcaProjection", add_pca_projection_class},
    /* 13 */ {"RandomProjection", add_random_projection_class},
    /* 14 */ {"KernelPcaProjection", add_kernel_pca_class},
    /* 15 */ {"LaplacianEigenmap", add_laplacian_eigenmap_class},
    /* 16 */ {"Pipeline", add_pipeline_class},
    /* 17 */ {"NearestHit", add_nearest_hit_class},
    /* 18 */ {"PathResult", add_path_result_class},
    /* 19 */ {"PathStep", add_path_step_class},
    /* 20 */ {"GlobInfo", add_glob_info_class},
    /* 21 */ {"ManifoldInfo", add_manifold_info_class},
    /* 22 */ {"CategorySummaryInfo", add_category_summary_info_class},
    /* 23 */ {"BridgeItemInfo", add_bridge_item_info_class},
    /* 24 */ {"CategoryPathStep", add_category_path_step_class},
    /* 25 */ {"CategoryPathResult", add_category_path_result_class},
    /* 26 */ {"DrillDownHit", add_drill_down_hit_class},
    /* 27 */ {"InnerSphereInfo", add_inner_sphere_info_class},
    /* 28 */ {"DomainGroupInfo", add_domain_group_info_class},
    /* 29 */ {"ProjectionWarningInfo", add_projection_warning_info_class},
    /* 30 */ {"NavigatorConfig", add_navigator_config_class},
    /* 31 */ {"NavigatorReport", add_navigator_report_class},
    /* 32 */ {"AntipodalReport", add_antipodal_report_class},
    /* 33 */ {"CoverageReport", add_coverage_report_class},
    /* 34 */ {"VoronoiCell", add_voronoi_cell_class},
    /* 35 */ {"CurvatureTriple", add_curvature_triple_class},
    /* 36 */ {"LuneReport", add_lune_report_class},
    /* 37 */ {"run_navigator", add_run_navigator},
    /* 38 */ {"visualize", add_visualize},
    /* 39 */ {"visualize_pipeline", add_visualize_pipeline},
    /* 40 */ {"corpus_features", add_corpus_features},
    /* 41 */ {"auto_tune", add_auto_tune},
    /* 42 */ {"run_self_tune", add_run_self_tune},
    /* 43 */ {"load_default_store", add_load_default_store},
    /* 44 */ {"append_to_default_store", add_append_to_default_store},
    /* 45 */ {"NearestNeighborMetaModel", add_nearest_neighbor_meta_model_class},
    /* 46 */ {"DistanceWeightedMetaModel", add_distance_weighted_meta_model_class},
    /* 47 */ {"FeedbackEvent", add_feedback_event_class},
    /* 48 */ {"FeedbackAggregator", add_feedback_aggregator_class},
    /* 49 */ {"InMemoryStore", add_in_memory_store_class},
    /* 50 */ {"VectorStoreBridge", add_vector_store_bridge_class},
};

// Runs once per module object as the only exec slot; a -1 return, with the error set, makes the
// import fail.
int exec_module(PyObject* module) {
    return guarded([&]() -> int {
        // Set up before any row runs, since every registration call may need it.
        if (init_internal_error() < 0) return -1;
        for (const Row& row : kRegistration) {
            // A negative return means the add function has already set a Python error; the loop
            // stops at the first failing row and later rows are never registered.
            if (row.add(module) < 0) return -1;
            // Each area registers exactly the name its row announces.
            if (!PyObject_HasAttrString(module, row.name)) {
                // A row whose add function reports success but adds a differently spelled name
                // fails here, for example "registration of Pipeline did not add it".
                PyErr_Format(PyExc_SystemError, "registration of %s did not add it", row.name);
                return -1;
            }
        }
        // The project version, passed in by the build (one source: pyproject.toml).
        if (PyModule_AddStringConstant(module, "__version__", KORVALEN_VERSION) < 0) return -1;
        // Installed only after every row and the version constant have succeeded, so a failed
        // import leaves the core's log sink unchanged.
        install_log_forwarding();
        return 0;
    });
}

// Becomes the module's __doc__ through module_def.
constexpr const char* kModuleDoc =
    "korvalen: project labelled embedding corpora onto a sphere and answer questions with geometry.\n"
    "\n"
    "Pipeline(categories, embeddings) projects every item onto a sphere in 3-D and answers nearest\n"
    "items, items above a cosine threshold, item and category paths, clusters, local planes, bridges\n"
    "and domain groups. Distances on the sphere are angles of arc in radians (0 to π).\n"
    "\n"
    "Also here: the projections (PcaProjection, RandomProjection, KernelPcaProjection,\n"
    "LaplacianEigenmap), the sphere geometry (SphericalPoint, angular_distance, ...), run_navigator,\n"
    "auto_tune, corpus_features and the meta-models, feedback events, InMemoryStore with\n"
    "VectorStoreBridge, and visualize for a 3-D page in the browser.";

// The exec slot performs all registration; the GIL slot is emitted only when the Python headers
// define Py_mod_gil, and it declares that the module does not need the GIL. The zero entry ends
// the list.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// m_size 0 means no per-module state, so the functions keep no per-module data; with no method
// table, every name comes from exec_module.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "korvalen",
    kModuleDoc,
    0,        // no per-module state
    nullptr,  // no method table: every function is added by the exec slot
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace korvalen::py

// The init function's name must match the module name "korvalen"; it returns the initialised
// definition rather than a module, and the interpreter then creates the module and runs its exec
// slot.
PyMODINIT_FUNC PyInit_korvalen(void) { return PyModuleDef_Init(&korvalen::py::module_def); }
