// The Python `Pipeline` class: construction, properties, exports and from_json.
// The query methods live in pipeline_queries.cpp.
#include "pickling_types.h"
#include "pipeline.h"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "convert.h"
#include "pipeline/export.h"
#include "pipeline_detail.h"
#include "pipeline/corpus_document.h"
#include "pipeline/distributed_build.h"
#include "projection/pca.h"
#include "results.h"
#include "support/text.h"
#include "value_class.h"

namespace korvalen::py {
namespace pipeline_detail {

// Both types are set by add_pipeline_class. read_instance compares arguments against them, so both
// must be set before any Pipeline call.
PyTypeObject* g_pipeline = nullptr;
PyTypeObject* g_pca = nullptr;

// Turns a build error into a pending Python exception and returns null for the slot to return.
// Interrupted becomes KeyboardInterrupt, TooLarge becomes MemoryError, and every other kind
// becomes ValueError with the error's message.
PyObject* pipeline_error(const PipelineError& e) {
    switch (e.kind) {
        case PipelineError::Kind::Interrupted:
            // The signal handler's own exception, when the caller has restored it.
            if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
            return nullptr;
        case PipelineError::Kind::TooLarge:
            PyErr_SetString(PyExc_MemoryError, e.message().c_str());
            return nullptr;
        default:
            return raise_value_error(e.message());
    }
}

}  // namespace pipeline_detail

bool read_categories(PyObject* obj, const char* name, std::vector<std::string>& out) {
    // The third argument is the message used when a single str is passed where the list of
    // categories belongs.
    return read_string_list(obj, name, "a str is not a sequence of categories: expected a sequence of str", out);
}

std::string count_mismatch(std::size_t categories, std::size_t embeddings) {
    return distributed::count_mismatch(categories, embeddings);
}

// Returns false only when the warning was turned into an exception (PyErr_WarnEx gives -1), so the
// caller can abandon the new object. Only the first Critical warning is reported. Nothing is
// reported when queries answer in the embedding space, since their answers do not depend on the
// sphere.
bool warn_sphere_answers(const KorvalenPipeline& p) {
    if (p.queries_in_embedding()) return true;
    for (const ProjectionWarning& w : p.warnings()) {
        if (w.severity != WarningSeverity::Critical) continue;
        std::string message = "the projection keeps ";
        // The EVR is shown as a percentage with one decimal: an EVR of 0.1234 prints as "12.3".
        text::append_fixed(message, 100.0 * w.evr, 1);
        message += "% of the embeddings' variance (Critical): nearest, similar_above, concept_path and the "
                   "category paths are answered on the 3-D sphere and may miss most true neighbours "
                   "(see fidelity()); build with config={\"faithful\": True} to answer them by cosine between "
                   "the original vectors";
        return PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) == 0;
    }
    return true;
}

namespace {

using namespace pipeline_detail;

// Pipeline(categories, embeddings, *, projection=None, config=None)
PyObject* pipeline_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature sig("Pipeline(categories, embeddings, *, projection=None, config=None)");
        PyObject *raw_categories = nullptr, *raw_embeddings = nullptr, *raw_projection = nullptr,
                 *raw_config = nullptr;
        // projection and config are optional and stay null when not given. An explicit None is
        // treated the same as absent below.
        if (!sig.read_tuple(args, kwargs, raw_categories, raw_embeddings, raw_projection, raw_config)) return nullptr;

        std::vector<std::string> categories;
        if (!read_categories(raw_categories, "categories", categories)) return nullptr;
        std::optional<PcaProjection> pca;
        if (raw_projection != nullptr && raw_projection != Py_None) {
            // The projection is immutable: copying its fitted state is the whole read.
            const auto* given = read_instance<PcaProjection>(raw_projection, g_pca, "projection");
            if (given == nullptr) return nullptr;
            // A copy is taken so the build can move from it without touching the caller's object.
            pca = *given;
        }
        std::vector<Embedding> embeddings;
        if (!extract_embeddings_2d(raw_embeddings, "embeddings", embeddings)) return nullptr;
        // The lengths are compared before any build starts, with the same message the distributed
        // build uses.
        if (categories.size() != embeddings.size())
            return raise_value_error(count_mismatch(categories.size(), embeddings.size()));
        std::optional<PipelineConfig> config;
        if (raw_config != nullptr && raw_config != Py_None) {
            config.emplace();
            if (!read_pipeline_config(raw_config, *config)) return nullptr;
        }
        // dim is the width of the first row, or 0 for an empty corpus. It is stored with the
        // object as the query length it accepts.
        const std::size_t dim = embeddings.empty() ? 0 : embeddings.front().values.size();

        // Polled between build phases: takes the lock briefly to run pending signal
        // handlers; an exception they raise (KeyboardInterrupt) stops the build, and
        // nothing of it is kept.
        SignalWatch signals;
        // Called by the build between its phases. Returning the result of poll lets a pending
        // signal stop the build.
        const StopCheck stop([&signals] { return signals.poll(); });
        // The build runs with the interpreter lock released. Everything it reads has been copied
        // out of Python objects above, and categories is moved into it. With no config, the
        // default PipelineConfig is used.
        auto built = without_gil([&] {
            const PipelineConfig used = config ? *config : PipelineConfig{};
            if (pca)
                return KorvalenPipeline::with_projection_and_config(std::move(categories), embeddings,
                                                                    std::move(*pca), used, stop);
            return KorvalenPipeline::new_with_config(std::move(categories), embeddings, used, stop);
        });
        if (!built) {
            // The exception a signal handler raised is restored first, so pipeline_error then
            // keeps it rather than setting a fresh KeyboardInterrupt.
            if (built.error().kind == PipelineError::Kind::Interrupted) signals.raise_pending();
            return pipeline_error(built.error());
        }
        // If the warning is raised as an error, the built pipeline is dropped and no object is
        // returned.
        if (!warn_sphere_answers(*built)) return nullptr;
        return box_new(type, PipelineObject{std::move(*built), dim});
    });
}

// ---- properties --------------------------------------------------------------------------
PyObject* get_num_items(PyObject* self, void*) { return PyLong_FromSize_t(held(self).size()); }

// The categories are as given, one per item, including categories the layer did not keep.
PyObject* get_categories(PyObject* self, void*) {
    return guarded([&] { return to_object(held(self).categories()); });
}

PyObject* get_projection_kind(PyObject* self, void*) {
    return to_python(projection_kind_short_name(held(self).projection().kind()));
}

PyObject* get_explained_variance_ratio(PyObject* self, void*) {
    return PyFloat_FromDouble(held(self).explained_variance_ratio());
}

// ---- plain methods (interpreter lock held) ------------------------------------------------
PyObject* exported_points_method(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const std::vector<ExportedPoint> points = exported_points(held(self));
        // The keys must stay in the same order as the values array built per point below, since
        // they are paired by position.
        static constexpr std::array<const char*, 10> keys{"id", "category", "r",         "theta",    "phi",
                                                          "x",  "y",        "z",         "certainty", "intensity"};
        std::array<Ref, 10> key_objects;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // Each key is interned once per call and shared by every dict, rather than a new str
            // being made per item.
            key_objects[i] = Ref::steal(PyUnicode_InternFromString(keys[i]));
            if (!key_objects[i]) return nullptr;
        }
        // The list is created at full length. PyList_SET_ITEM then fills each slot by taking over
        // the dict's reference, which is why dict.release() follows it. If an early return leaves
        // slots empty, Ref's release of the list handles them as NULL.
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(points.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const ExportedPoint& p = points[i];
            Ref dict = Ref::steal(PyDict_New());
            if (!dict) return nullptr;
            std::array<Ref, 10> values{Ref::steal(to_python(p.id)),           Ref::steal(to_python(p.category)),
                                       Ref::steal(to_python(p.r)),            Ref::steal(to_python(p.theta)),
                                       Ref::steal(to_python(p.phi)),          Ref::steal(to_python(p.x)),
                                       Ref::steal(to_python(p.y)),            Ref::steal(to_python(p.z)),
                                       Ref::steal(to_python(p.certainty)),    Ref::steal(to_python(p.intensity))};
            for (std::size_t k = 0; k < values.size(); ++k) {
                // A failed conversion has already set the exception, so returning null stops the
                // whole export.
                if (!values[k]) return nullptr;
                if (PyDict_SetItem(dict.get(), key_objects[k].get(), values[k].get()) < 0) return nullptr;
            }
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict.release());
        }
        return list.release();
    });
}

PyObject* unique_categories_method(PyObject* self, PyObject*) {
    return guarded([&] { return to_object(held(self).unique_categories()); });
}

PyObject* to_json_method(PyObject* self, PyObject*) {
    return guarded([&] { return to_python(korvalen::to_json(held(self))); });
}

PyObject* to_csv_method(PyObject* self, PyObject*) {
    return guarded([&] { return to_python(korvalen::to_csv(held(self))); });
}

PyObject* config_method(PyObject* self, PyObject*) {
    return guarded([&] { return pipeline_config_to_dict(held(self).config()); });
}

PyObject* domain_groups_method(PyObject* self, PyObject*) {
    return guarded([&] {
        return to_object(values_of<DomainGroupValue>(held(self).category_layer().domain_groups));
    });
}

PyObject* projection_warnings_method(PyObject* self, PyObject*) {
    return guarded([&] {
        return to_object(values_of<ProjectionWarningValue>(held(self).warnings()));
    });
}

// from_json(json): a new pipeline from {"categories": [...], "embeddings": [[...], ...]}
// with the default configuration. The build keeps the interpreter lock.
PyObject* from_json_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature sig("from_json(json)");
        std::string text;
        if (!sig.read(args, nargs, kwnames, text)) return nullptr;
        auto doc = read_pipeline_document(text);
        if (!doc) return raise_value_error(doc.error());
        // The stored query length comes from the document's first row, or 0 when it has none.
        const std::size_t dim = doc->embeddings.empty() ? 0 : doc->embeddings.front().values.size();
        // categories are moved into the build, while embeddings are passed as they are.
        auto built = KorvalenPipeline::create(std::move(doc->categories), doc->embeddings);
        if (!built) return pipeline_error(built.error());
        return box_new(g_pipeline, PipelineObject{std::move(*built), dim});
    });
}

// ---- protocol slots -------------------------------------------------------------------------
Py_ssize_t pipeline_len(PyObject* self) { return static_cast<Py_ssize_t>(held(self).size()); }

// A pipeline with no items is falsy, in line with pipeline_len.
int pipeline_bool(PyObject* self) { return held(self).size() > 0 ? 1 : 0; }

// Builds, for example, "Pipeline(items=120, query_space='embedding')". Each space suffix appears
// only when the configuration answers in the embedding space.
PyObject* pipeline_repr(PyObject* self) {
    return guarded([&] {
        const KorvalenPipeline& p = held(self);
        std::string s = "Pipeline(items=";
        text::append_int(s, p.size());
        // The spaces that answer, when not the sphere.
        if (queries_in_embedding_space(p.config())) s += ", query_space='embedding'";
        if (categories_in_embedding_space(p.config())) s += ", category_space='embedding'";
        s += ')';
        return to_python(s);
    });
}

// The method table ends with a null sentinel entry. kFast entries pass through as_cfunction. The
// private entries are cast through void(*)() because their fastcall signature differs from
// PyCFunction; METH_FASTCALL tells Python how to call them.
PyMethodDef pipeline_methods[] = {
    {"nearest", as_cfunction(nearest), kFast, "nearest($self, query, k=5)\n--\n\n"
     "The k items nearest to query on the sphere: a list of NearestHit, nearest first, each\n"
     "with its angular distance in radians. At low EVR the query may be answered inside the\n"
     "domain group it falls clearly into. query is one embedding of the pipeline's dimension (ValueError otherwise)."},
    {"search", as_cfunction(search), kFast, "search($self, queries, k=10)\n--\n\n"
     "nearest for every row of queries in one call, the interpreter lock released: returns\n"
     "(indices, distances), two NumPy arrays of shape (m, kk) with kk = min(k, num_items):\n"
     "indices (int64) holds corpus rows (ids_of maps them to ids), distances (float64) the\n"
     "distance nearest reports for that hit (radians: the arc on the sphere, or the angle\n"
     "between embeddings when the pipeline answers in the embedding space). Row q lists\n"
     "the hits nearest(queries[q], k) gives, in its order (equal distances by corpus row);\n"
     "a row with fewer hits is padded with index -1 and distance inf.\n"
     "queries: an (m, d) float32 or float64 array of any order or strides (non-C-ordered,\n"
     "strided or misaligned arrays are copied to C order once; a C-ordered float64 array is\n"
     "read in place) or a list of lists; m may be 0. Needs NumPy."},
    {"ids_of", as_cfunction(ids_of), kFast, "ids_of($self, indices)\n--\n\n"
     "The item ids (\"s-0000\", ...) of a 1-D sequence or array of corpus rows, as a list of str.\n"
     "IndexError for a row outside [0, num_items) (such as the -1 padding of search)."},
    {"positions", positions, METH_NOARGS, "positions($self)\n--\n\n"
     "Every item's position on the sphere as an (n, 3) float64 NumPy array of (r, theta, phi),\n"
     "corpus order: the values exported_points() gives, without a Python object per item.\n"
     "Needs NumPy (ImportError otherwise)."},
    {"unit_vectors", unit_vectors, METH_NOARGS, "unit_vectors($self)\n--\n\n"
     "Every item's direction as an (n, 3) float64 NumPy array of unit vectors (x, y, z),\n"
     "corpus order (the zero vector for an item at the origin). Needs NumPy."},
    {"category_codes", category_codes, METH_NOARGS, "category_codes($self)\n--\n\n"
     "Every item's category as an (n,) int32 NumPy array of positions in unique_categories()\n"
     "(the category layer's order, as category_stats() and domain_groups() index it); -1 for an\n"
     "item whose category was not kept (below min_category_size). Needs NumPy."},
    {"nearest_json", as_cfunction(nearest_json), kFast, "nearest_json($self, query, k=5)\n--\n\n"
     "nearest() as a compact JSON array of NearestHit objects (str)."},
    {"similar_above", as_cfunction(similar_above), kFast, "similar_above($self, query, min_cosine=0.8)\n--\n\n"
     "The items within arccos(min_cosine) radians of query on the sphere, as NearestHit in\n"
     "corpus order (not sorted by distance). query is one embedding of the pipeline's dimension (ValueError otherwise)."},
    {"similar_above_json", as_cfunction(similar_above_json), kFast,
     "similar_above_json($self, query, min_cosine=0.8)\n--\n\n"
     "similar_above() as a compact JSON array of NearestHit objects (str)."},
    {"concept_path", as_cfunction(concept_path), kFast,
     "concept_path($self, source_id, target_id, *, graph_k=10, query=None)\n--\n\n"
     "The shortest item path from source_id to target_id (ids like \"s-0007\") through the\n"
     "items' graph_k-nearest-neighbour graph: a PathResult, or None when they are not\n"
     "connected. Raises ValueError for an unknown id; query is checked but not used."},
    {"concept_path_json", as_cfunction(concept_path_json), kFast,
     "concept_path_json($self, source_id, target_id, *, graph_k=10, query=None)\n--\n\n"
     "concept_path() as PathResult JSON text, or \"null\" when there is no path."},
    {"detect_globs", as_cfunction(detect_globs), kFast, "detect_globs($self, *, k=None, max_k=10, query=None)\n--\n\n"
     "Clusters of item positions by spherical k-means: a list of GlobInfo. With k=None the\n"
     "count in [2, max_k] with the best silhouette is chosen. query is checked but not used."},
    {"detect_globs_json", as_cfunction(detect_globs_json), kFast,
     "detect_globs_json($self, *, k=None, max_k=10, query=None)\n--\n\n"
     "detect_globs() as a compact JSON array of GlobInfo objects (str)."},
    {"local_manifold", as_cfunction(local_manifold), kFast,
     "local_manifold($self, query, *, neighborhood_k=10)\n--\n\n"
     "The plane fitted to the neighborhood_k item positions nearest to the projected query:\n"
     "a ManifoldInfo. query is one embedding of the pipeline's dimension (ValueError otherwise)."},
    {"local_manifold_json", as_cfunction(local_manifold_json), kFast,
     "local_manifold_json($self, query, *, neighborhood_k=10)\n--\n\n"
     "local_manifold() as ManifoldInfo JSON text."},
    {"exported_points", exported_points_method, METH_NOARGS, "exported_points($self)\n--\n\n"
     "One dict per item: id, category, r, theta, phi (radians), x, y, z, certainty, intensity."},
    {"unique_categories", unique_categories_method, METH_NOARGS, "unique_categories($self)\n--\n\n"
     "The categories of the category layer, in layer order (categories smaller than\n"
     "min_category_size are left out)."},
    {"to_json", to_json_method, METH_NOARGS, "to_json($self)\n--\n\n"
     "The exported points as a JSON array (str)."},
    {"to_csv", to_csv_method, METH_NOARGS, "to_csv($self)\n--\n\n"
     "The exported points as CSV text with a header line (str)."},
    {"config", config_method, METH_NOARGS,
     "config($self)\n--\n\nReturn the PipelineConfig this pipeline was built with, as a dict."},
    {"category_concept_path", as_cfunction(category_concept_path), kFast,
     "category_concept_path($self, source_category, target_category)\n--\n\n"
     "The cheapest route between two categories through the category graph, with the\n"
     "bridge items of every hop: a CategoryPathResult, or None when there is none.\n"
     "Raises ValueError for an unknown category."},
    {"category_neighbors", as_cfunction(category_neighbors), kFast,
     "category_neighbors($self, category, k=5)\n--\n\n"
     "The k categories whose centroids lie closest to category's on the sphere, as\n"
     "CategorySummaryInfo. Raises ValueError for an unknown category."},
    {"drill_down", as_cfunction(drill_down), kFast, "drill_down($self, category, query, k=10)\n--\n\n"
     "The k members of category nearest to query, searched in the category's inner sphere\n"
     "when it has one: a list of DrillDownHit. Raises ValueError for an unknown category\n"
     "or a query of the wrong dimension."},
    {"hierarchical_nearest", as_cfunction(hierarchical_nearest), kFast,
     "hierarchical_nearest($self, query, k=5)\n--\n\n"
     "Hierarchical nearest-neighbor search. Falls back to plain\n"
     "nearest() when EVR is above\n"
     "config.routing.low_evr_threshold; otherwise routes the query\n"
     "to a domain group and drills into its member categories."},
    {"domain_groups", domain_groups_method, METH_NOARGS,
     "domain_groups($self)\n--\n\nCoarse domain groups detected from category geometry."},
    {"projection_warnings", projection_warnings_method, METH_NOARGS,
     "projection_warnings($self)\n--\n\n"
     "Structured warnings when projection quality (EVR) is below the\n"
     "configured threshold. Empty when the projection is healthy."},
    {"category_stats", category_stats, METH_NOARGS, "category_stats($self)\n--\n\n"
     "A tuple (list of CategorySummaryInfo, list of InnerSphereInfo): every category of the\n"
     "layer and every category inner sphere."},
    {"fidelity", as_cfunction(fidelity), kFast,
     "fidelity($self, *, sample=500, k=10, seed=0)\n--\n\n"
     "How well the answers and the map keep the embedding space's neighbourhoods,\n"
     "measured on `sample` seeded items against their exact cosine k nearest\n"
     "neighbours: a dict with items, sample, k, seed, query_space, nearest_recall,\n"
     "layout_recall, trustworthiness, category_agreement_nearest,\n"
     "category_agreement_layout, category_agreement_embedding and self_retrieval."},
    {"project_batch", as_cfunction(project_batch), kFast, "project_batch($self, embeddings)\n--\n\n"
     "Place every row of a 2-D array or list of lists on the sphere with the pipeline's own fitted\n"
     "projection (the placement a sphere query gets; an item's own embedding lands on its\n"
     "position): a list of SphericalPoint in input order. Rows must have the pipeline's dimension\n"
     "(ValueError naming the row otherwise)."},
    {"from_json", as_cfunction(from_json_method), kFast | METH_STATIC, "from_json(json)\n--\n\n"
     "A new Pipeline (default configuration) from a JSON object with a \"categories\" array of\n"
     "str and an \"embeddings\" array of number arrays. Raises ValueError naming what is missing."},
    KORVALEN_PICKLE_METHODS(pipeline_detail::PipelineObject),
    // A distributed build's parts and assembly (private; korvalen_dask calls them).
    {"_part_items", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(part_items)),
     METH_FASTCALL | METH_STATIC,
     "_part_items(projection, rows, /)\n--\n\nThe items of a slice of rows, saved."},
    {"_part_category", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(part_category)),
     METH_FASTCALL | METH_STATIC,
     "_part_category(projection, config, name, members, rows, /)\n--\n\n"
     "One kept category's summary and inner sphere, saved."},
    {"_part_group", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(part_group)),
     METH_FASTCALL | METH_STATIC,
     "_part_group(projection, config, members, rows, sizes, /)\n--\n\nA domain group's inner sphere, saved "
     "(sizes: the member count of each of its categories, in member order)."},
    {"_layer_start", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(layer_start)),
     METH_FASTCALL | METH_STATIC,
     "_layer_start(projection, config, category_parts, /)\n--\n\n"
     "The category layer begun from the category parts, the context the bridge parts read and\n"
     "each domain group's categories."},
    {"_part_bridges", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(part_bridges)),
     METH_FASTCALL | METH_STATIC,
     "_part_bridges(context, config, sources, first, rows, /)\n--\n\n"
     "The bridges whose source items are the rows, saved."},
    {"_layer_graph", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(layer_graph)),
     METH_FASTCALL | METH_STATIC,
     "_layer_graph(projection, config, layer, bridge_parts, /)\n--\n\n"
     "The category layer with its graph."},
    {"_assemble", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(assemble)),
     METH_FASTCALL | METH_CLASS,
     "_assemble(projection, config, categories, item_parts, layer, group_parts, /)\n--\n\n"
     "A Pipeline assembled from the parts of a distributed build."},
    {nullptr, nullptr, 0, nullptr},
};

// Every attribute here is read-only, since no setter is given.
PyGetSetDef pipeline_getset[] = {
    {"num_items", get_num_items, nullptr, "The number of items n.", nullptr},
    {"categories", get_categories, nullptr, "The categories as given, one per item, in corpus order.", nullptr},
    {"projection_kind", get_projection_kind, nullptr,
     "Short stable name of the projection family \xe2\x80\x94 \"pca\", \"kernel_pca\",\n"
     "\"laplacian_eigenmap\", or \"umap_sphere\".",
     nullptr},
    {"explained_variance_ratio", get_explained_variance_ratio, nullptr,
     "The projection's own fit score, in [0, 1]; what it measures depends on the kind, and only\n"
     "for \"Pca\" is it a share of variance:\n\n"
     "- \"Pca\": the share of the (category-balanced) variance the three axes hold.\n"
     "- \"KernelPca\": the share of the centred kernel trace the three components hold.\n"
     "- \"LaplacianEigenmap\": the connectivity ratio, the mean absolute eigenvalue of the three\n"
     "  retained components of the normalised neighbour graph. It says how well connected the\n"
     "  graph is, not how much of the embedding the layout keeps: it can be high while the\n"
     "  layout keeps few neighbourhoods.\n"
     "- \"UmapSphere\": the mean share of each item's graph neighbours that are also among its\n"
     "  nearest positions on the sphere.\n\n"
     "None of them is the trustworthiness of the layout: Pipeline.fidelity() measures that.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Must run after PcaProjection has been added to the module, or the attribute lookup fails and
// registration returns -1.
int add_pipeline_class(PyObject* module) {
    // The projection argument must be the module's PcaProjection (registered earlier).
    PyObject* pca = PyObject_GetAttrString(module, "PcaProjection");
    if (pca == nullptr) return -1;
    if (!PyType_Check(pca)) {
        Py_DECREF(pca);
        PyErr_SetString(PyExc_SystemError, "PcaProjection is not a class");
        return -1;
    }
    // The reference from PyObject_GetAttrString is kept rather than released, so g_pca stays valid
    // for the process. It is released only on the not-a-class path above.
    g_pca = reinterpret_cast<PyTypeObject*>(pca);  // kept for the life of the process
    // The protocol slots supply len() and truth testing. Both read the item count.
    static const PyType_Slot protocol[] = {{Py_sq_length, reinterpret_cast<void*>(pipeline_len)},
                                           {Py_nb_bool, reinterpret_cast<void*>(pipeline_bool)},
                                           {0, nullptr}};
    // ByIdentity makes two Pipeline objects compare equal only when they are the same object.
    if (add_value_class<PipelineObject, Compare::ByIdentity>(
            module, {"korvalen.Pipeline",
            "Pipeline(categories, embeddings, *, projection=None, config=None)\n--\n\n"
            "Project a labelled embedding corpus onto the sphere, index it, build its "
            "category layer, and answer queries on it.\n\n"
            "categories: one str per item. embeddings: a 2-D NumPy array or list of lists, at\n"
            "least 3 rows. projection: a fitted PcaProjection or None. config: a PipelineConfig\n"
            "dict or None. Items get the ids \"s-0000\", \"s-0001\", ... in corpus order.\n"
            "Raises ValueError for mismatched lengths, too few rows or an unreadable config.",
            pipeline_repr, pipeline_getset, pipeline_methods, pipeline_new, protocol}) < 0)
        return -1;
    // g_pipeline is set only after the class is registered. read_pipeline, make_pipeline and
    // from_json all rely on it.
    g_pipeline = value_type<PipelineObject>;
    return 0;
}

// Returns a pointer into the Python object. It stays valid only as long as the caller keeps obj
// alive.
const KorvalenPipeline* read_pipeline(PyObject* obj, const char* name) {
    const PipelineObject* p = read_instance<PipelineObject>(obj, g_pipeline, name);
    return p == nullptr ? nullptr : &p->pipeline;
}

// Wraps an already built pipeline with its query length. Unlike the constructor, it issues no
// sphere warning.
PyObject* make_pipeline(KorvalenPipeline pipeline, std::size_t dim) {
    return box_new(g_pipeline, PipelineObject{std::move(pipeline), dim});
}

}  // namespace korvalen::py
