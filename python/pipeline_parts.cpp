// The private static methods of Pipeline that a distributed build runs: the parts
// (items of a slice of rows, one category's summary and inner sphere, the bridges of
// a slice, a domain group's inner sphere) computed where the rows are, and their
// assembly on the client into a Pipeline equal to a single-process build of the
// same rows with the same fitted PCA. Parts travel as saved states ("KVST" bytes
// with a checksum), so they pickle cheaply and a damaged one is refused.
//
// The order a caller follows (korvalen_dask does):
//   _part_items(projection, rows)                                  per slice
//   _part_category(projection, config, name, members, rows)        per kept category
//   _layer_start(projection, config, category_parts)            -> (layer, context, groups)
//   _part_bridges(context, config, sources, first, rows)           per slice
//   _part_group(projection, config, members, rows)                 per domain group (>= 2)
//   _layer_graph(projection, config, layer, bridge_parts)       -> layer
//   _assemble(projection, config, categories, item_parts, layer, group_parts)
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "convert.h"
#include "pickling_types.h"
#include "pipeline.h"
#include "pipeline_detail.h"
#include "geometry/conversions.h"
#include "pipeline/category_layer.h"
#include "pipeline/configured_projection.h"
#include "pipeline/projection_warnings.h"

namespace korvalen::py {
namespace {

using Spheres = std::map<std::size_t, InnerSphere>;

constexpr const char* kItems = "PipelineItems";
constexpr const char* kCategory = "CategoryPart";
constexpr const char* kLayer = "CategoryLayerPart";
constexpr const char* kBridges = "BridgePart";
constexpr const char* kGroup = "GroupPart";

bool check_nargs(const char* fname, Py_ssize_t nargs, Py_ssize_t expected) {
    if (nargs == expected) return true;
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given", fname, expected, nargs);
    return false;
}

const PcaProjection* read_pca(PyObject* obj) { return read_instance<PcaProjection>(obj, pipeline_detail::g_pca, "projection"); }

bool read_config(PyObject* obj, PipelineConfig& out) {
    if (obj == Py_None) return true;
    return read_pipeline_config(obj, out);
}

// A C-contiguous buffer of 8-byte signed integers (a NumPy int64 array), each at
// least `least`; negative values (when allowed) are read as kNoCategory.
bool read_int64s(PyObject* obj, const char* name, std::int64_t least, std::vector<std::size_t>& out) {
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
        PyErr_Clear();
        argument_error(name, "expected a contiguous int64 array");
        return false;
    }
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    const char* format = view.format == nullptr ? "B" : view.format;
    const bool int64 = view.itemsize == 8 && (std::strcmp(format, "q") == 0 || std::strcmp(format, "<q") == 0 ||
                                             std::strcmp(format, "=q") == 0 || std::strcmp(format, "l") == 0);
    if (!int64) {
        argument_error(name, "expected a contiguous int64 array");
        return false;
    }
    const auto n = static_cast<std::size_t>(view.len / 8);
    out.resize(n);
    // An array that arrived over the network may sit at any offset of its receive
    // buffer: each value is copied out rather than read in place.
    const auto* bytes = static_cast<const unsigned char*>(view.buf);
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t value;
        std::memcpy(&value, bytes + 8 * i, 8);
        if (value < least) {
            std::string msg = "argument '";
            msg += name;
            msg += least == 0 ? "': indices must not be negative" : "': an index below -1";
            raise_value_error(msg);
            return false;
        }
        out[i] = value < 0 ? CategoryLayer::kNoCategory : static_cast<std::size_t>(value);
    }
    return true;
}

// The call's argument count, then its leading (projection, config) pair.
bool read_indices(PyObject* obj, const char* name, std::vector<std::size_t>& out) {
    return read_int64s(obj, name, 0, out);
}

bool read_leading(const char* fname, PyObject* const* args, Py_ssize_t nargs, Py_ssize_t expected,
                  const PcaProjection*& pca, PipelineConfig& config) {
    if (!check_nargs(fname, nargs, expected)) return false;
    pca = read_pca(args[0]);
    return pca != nullptr && read_config(args[1], config);
}

bool read_rows(PyObject* obj, const PcaProjection& projection, std::vector<Embedding>& rows) {
    if (!extract_embeddings_2d(obj, "rows", rows)) return false;
    for (const Embedding& row : rows) {
        if (row.size() != projection.dimensionality()) {
            raise_value_error("rows do not have the projection's dimension");
            return false;
        }
    }
    return true;
}

// Each element of a list of saved parts, decoded by `body`.
bool each_part(PyObject* list, const char* name, const char* cls, const std::function<bool(state::Reader&)>& body) {
    Ref seq = read_sequence(list, name, "bytes");
    if (!seq) return false;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i)
        if (!state::decode_envelope(PySequence_Fast_GET_ITEM(seq.get(), i), cls, body)) return false;
    return true;
}

ConfiguredProjection configured(const PcaProjection& pca) {
    return ConfiguredProjection(ConfiguredProjection::Variant(pca));
}

// The rich projections of the rows and their certainties, as the build computes them.
std::vector<ProjectedPoint> project_rows(const PcaProjection& pca, const std::vector<Embedding>& rows) {
    std::vector<ProjectedPoint> projected(rows.size());
    configured(pca).project_rich_batch(rows, projected);
    return projected;
}

PyObject* encode_layer(const CategoryLayer& layer) {
    return state::encode(kLayer, [&](state::Writer& w) { state::write(w, layer); });
}

bool decode_layer(PyObject* obj, CategoryLayer& layer) {
    return state::decode_envelope(obj, kLayer, [&](state::Reader& r) { return state::read(r, layer); });
}

// Each domain group's kept-category indices, as a list of lists of int.
PyObject* group_lists(const CategoryLayer& layer) {
    Ref groups = Ref::steal(PyList_New(static_cast<Py_ssize_t>(layer.domain_groups.size())));
    if (!groups) return nullptr;
    for (std::size_t g = 0; g < layer.domain_groups.size(); ++g) {
        const std::vector<std::size_t>& members = layer.domain_groups[g].member_categories;
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(members.size()));
        if (list == nullptr) return nullptr;
        PyList_SET_ITEM(groups.get(), static_cast<Py_ssize_t>(g), list);
        for (std::size_t i = 0; i < members.size(); ++i) {
            PyObject* v = PyLong_FromSize_t(members[i]);
            if (v == nullptr) return nullptr;
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
        }
    }
    return groups.release();
}

}  // namespace

namespace pipeline_detail {

// _part_items(projection, rows) -> bytes
PyObject* part_items(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&]() -> PyObject* {
        if (!check_nargs("_part_items", nargs, 2)) return nullptr;
        const PcaProjection* pca = read_pca(args[0]);
        std::vector<Embedding> rows;
        if (pca == nullptr || !read_rows(args[1], *pca, rows)) return nullptr;
        std::vector<EmbeddingItem> items = without_gil([&] {
            const std::vector<ProjectedPoint> projected = project_rows(*pca, rows);
            std::vector<EmbeddingItem> out(rows.size());
            for (std::size_t i = 0; i < rows.size(); ++i)
                out[i] = EmbeddingItem{{}, projected[i], projected[i].position, euclidean_norm(rows[i].span())};
            return out;
        });
        return state::encode(kItems, [&](state::Writer& w) { state::write(w, items); });
    });
}

// _part_category(projection, config, name, members, rows) -> bytes
PyObject* part_category(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&]() -> PyObject* {
        const PcaProjection* pca = nullptr;
        PipelineConfig config;
        if (!read_leading("_part_category", args, nargs, 5, pca, config)) return nullptr;
        std::string name;
        std::vector<std::size_t> members;
        std::vector<Embedding> rows;
        if (!read_string(args[2], "name", name) ||
            !read_indices(args[3], "members", members) || !read_rows(args[4], *pca, rows))
            return nullptr;
        if (members.empty() || members.size() != rows.size())
            return raise_value_error("a category part needs one row per member, and at least one member");
        CategoryLayer::CategoryPart part = without_gil([&] {
            const std::vector<ProjectedPoint> projected = project_rows(*pca, rows);
            std::vector<SphericalPoint> positions(rows.size());
            std::vector<double> certainties(rows.size());
            for (std::size_t i = 0; i < rows.size(); ++i) {
                positions[i] = projected[i].position;
                certainties[i] = projected[i].certainty;
            }
            return CategoryLayer::category_part(std::move(name), std::move(members), rows, positions, certainties,
                                                configured(*pca), config.inner_sphere);
        });
        Spheres sphere;
        if (part.sphere) sphere.emplace(0, std::move(*part.sphere));
        return state::encode(kCategory, [&](state::Writer& w) {
            state::write(w, part.summary);
            state::write(w, sphere);
        });
    });
}

// _part_group(projection, config, members, rows) -> bytes
PyObject* part_group(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&]() -> PyObject* {
        const PcaProjection* pca = nullptr;
        PipelineConfig config;
        if (!read_leading("_part_group", args, nargs, 4, pca, config)) return nullptr;
        std::vector<std::size_t> members;
        std::vector<Embedding> rows;
        if (!read_indices(args[2], "members", members) ||
            !read_rows(args[3], *pca, rows))
            return nullptr;
        if (members.size() != rows.size()) return raise_value_error("a group part needs one row per member");
        Spheres sphere = without_gil([&] {
            const std::vector<ProjectedPoint> projected = project_rows(*pca, rows);
            std::vector<double> certainties(rows.size());
            for (std::size_t i = 0; i < rows.size(); ++i) certainties[i] = projected[i].certainty;
            Spheres out;
            if (auto fitted = CategoryLayer::group_part(std::move(members), rows, certainties, config.inner_sphere))
                out.emplace(0, std::move(*fitted));
            return out;
        });
        return state::encode(kGroup, [&](state::Writer& w) { state::write(w, sphere); });
    });
}

// _layer_start(projection, config, category_parts) -> (layer, context, groups)
// The context is what a bridge part reads: the layer without member lists or
// spheres; groups, each domain group's kept-category indices.
PyObject* layer_start(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&]() -> PyObject* {
        const PcaProjection* pca = nullptr;
        PipelineConfig config;
        if (!read_leading("_layer_start", args, nargs, 3, pca, config)) return nullptr;
        std::vector<CategoryLayer::CategoryPart> parts;
        const bool ok = each_part(args[2], "category_parts", kCategory, [&](state::Reader& r) {
            CategoryLayer::CategoryPart part;
            Spheres sphere;
            if (!state::read(r, part.summary) || !state::read(r, sphere)) return false;
            if (!sphere.empty()) part.sphere = std::move(sphere.begin()->second);
            parts.push_back(std::move(part));
            return true;
        });
        if (!ok) return nullptr;
        CategoryLayer layer = without_gil([&] {
            return CategoryLayer::assemble(std::move(parts), {}, config, pca->explained_variance_ratio());
        });
        CategoryLayer context;
        context.summaries = layer.summaries;
        for (CategorySummary& s : context.summaries) s.member_indices.clear();
        context.name_index = layer.name_index;
        context.spatial_quality = layer.spatial_quality;
        Ref full = Ref::steal(encode_layer(layer));
        if (!full) return nullptr;
        Ref light = Ref::steal(encode_layer(context));
        if (!light) return nullptr;
        Ref groups = Ref::steal(group_lists(layer));
        if (!groups) return nullptr;
        return PyTuple_Pack(3, full.get(), light.get(), groups.get());
    });
}

// _part_bridges(context, config, sources, first, rows) -> bytes
// `sources` are the rows' kept-category indices (int64, -1 for none) and `first`
// the corpus index of the first row.
PyObject* part_bridges(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&]() -> PyObject* {
        if (!check_nargs("_part_bridges", nargs, 5)) return nullptr;
        CategoryLayer context;
        PipelineConfig config;
        std::vector<std::size_t> sources;
        std::size_t first = 0;
        std::vector<Embedding> rows;
        if (!decode_layer(args[0], context) || !read_config(args[1], config) ||
            !read_int64s(args[2], "sources", -1, sources) || !read_size(args[3], "first", first) ||
            !extract_embeddings_2d(args[4], "rows", rows))
            return nullptr;
        if (sources.size() != rows.size()) return raise_value_error("one source per row is needed");
        for (const std::size_t c : sources)
            if (c != CategoryLayer::kNoCategory && c >= context.size())
                return raise_value_error("argument 'sources': a category index out of range");
        const std::size_t dim = context.summaries.empty() ? 0 : context.summaries[0].centroid_embedding.size();
        for (const Embedding& row : rows)
            if (row.size() != dim) return raise_value_error("rows do not have the centroids' dimension");
        context.embedding_geometry = categories_in_embedding_space(config);
        CategoryLayer::BridgeLists bridges = without_gil([&] {
            std::vector<std::size_t> items(rows.size());
            for (std::size_t i = 0; i < rows.size(); ++i) items[i] = first + i;
            CategoryLayer::BridgeLists out;
            context.bridges_of(rows, items, sources, config, out);
            return out;
        });
        return state::encode(kBridges, [&](state::Writer& w) { state::write(w, bridges); });
    });
}

// _layer_graph(projection, config, layer, bridge_parts) -> layer
// bridge_parts in corpus order.
PyObject* layer_graph(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&]() -> PyObject* {
        const PcaProjection* pca = nullptr;
        PipelineConfig config;
        if (!read_leading("_layer_graph", args, nargs, 4, pca, config)) return nullptr;
        CategoryLayer layer;
        if (!decode_layer(args[2], layer)) return nullptr;
        layer.embedding_geometry = categories_in_embedding_space(config);
        CategoryLayer::BridgeLists bridges;
        const bool ok = each_part(args[3], "bridge_parts", kBridges, [&](state::Reader& r) {
            CategoryLayer::BridgeLists part;
            if (!state::read(r, part)) return false;
            for (auto& [pair, list] : part) {
                std::vector<BridgeItem>& into = bridges[pair];
                into.insert(into.end(), list.begin(), list.end());
            }
            return true;
        });
        if (!ok) return nullptr;
        without_gil([&] { layer.finish_graph(std::move(bridges), config, pca->explained_variance_ratio()); });
        return encode_layer(layer);
    });
}

// _assemble(projection, config, categories, item_parts, layer, group_parts) -> Pipeline
// item_parts in corpus order; group_parts one per domain group, in group order (an
// empty list when there are fewer than two groups).
PyObject* assemble(PyObject* cls, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&]() -> PyObject* {
        const PcaProjection* pca = nullptr;
        PipelineConfig config;
        if (!read_leading("_assemble", args, nargs, 6, pca, config)) return nullptr;
        std::vector<std::string> categories;
        CategoryLayer layer;
        if (!read_categories(args[2], "categories", categories)) return nullptr;
        if (queries_in_embedding_space(config))
            return raise_value_error("a pipeline assembled from parts answers on the sphere: query_space must be "
                                     "\"sphere\" (and faithful false)");
        std::vector<EmbeddingItem> items;
        bool ok = each_part(args[3], "item_parts", kItems, [&](state::Reader& r) {
            std::vector<EmbeddingItem> part;
            if (!state::read(r, part)) return false;
            items.insert(items.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
            return true;
        });
        if (!ok || !decode_layer(args[4], layer)) return nullptr;
        std::size_t group = 0;
        ok = each_part(args[5], "group_parts", kGroup, [&](state::Reader& r) {
            Spheres sphere;
            if (!state::read(r, sphere)) return false;
            if (!sphere.empty()) layer.group_inner_spheres.emplace(group, std::move(sphere.begin()->second));
            ++group;
            return true;
        });
        if (!ok) return nullptr;
        const std::size_t n = items.size();
        if (categories.size() != n) return raise_value_error(count_mismatch(categories.size(), n));
        if (n < 3) return raise_value_error("a pipeline needs at least 3 items");
        if (group != (layer.domain_groups.size() >= 2 ? layer.domain_groups.size() : 0))
            return raise_value_error("one group part per domain group is needed");
        // Each kept category's members are exactly the items labelled with it.
        std::vector<std::size_t> labelled(layer.summaries.size(), 0);
        for (const std::string& category : categories)
            if (auto c = layer.category_index(category)) ++labelled[*c];
        for (std::size_t c = 0; c < layer.summaries.size(); ++c) {
            const CategorySummary& s = layer.summaries[c];
            bool agree = s.member_indices.size() == labelled[c];
            for (const std::size_t i : s.member_indices) agree = agree && i < n && categories[i] == s.name;
            if (!agree) return raise_value_error("item categories disagree with the category parts");
        }
        const double evr = pca->explained_variance_ratio();
        KorvalenPipeline pipeline = without_gil([&] {
            std::vector<CartesianPoint> positions(n);
            layer.item_positions.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                layer.item_positions[i] = items[i].position;
                positions[i] = spherical_to_cartesian(items[i].position);
            }
            return KorvalenPipeline::from_saved_parts(configured(*pca), std::move(categories), std::move(items),
                                                      std::move(positions), std::move(layer),
                                                      projection_warnings(evr), config, evr);
        });
        return box_new(reinterpret_cast<PyTypeObject*>(cls), PipelineObject{std::move(pipeline),
                                                                          pca->dimensionality()});
    });
}

}  // namespace pipeline_detail
}  // namespace korvalen::py
