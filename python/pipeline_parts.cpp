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
//   _part_group(projection, config, members, rows, sizes=())       per domain group (>= 2)
//   _layer_graph(projection, config, layer, bridge_parts)       -> layer
//   _assemble(projection, config, categories, item_parts, layer, group_parts)
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.h"
#include "convert.h"
#include "pickling_types.h"
#include "pipeline.h"
#include "pipeline_detail.h"
#include "value_class.h"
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

// A static method's parameters, from its text signature: exactly that many
// positional arguments, read in order.
struct Parameters {
    explicit Parameters(std::string_view text) : name(text.substr(0, text.find('('))), sig(text) {}
    template <typename... Out>
    bool read(PyObject* const* args, Py_ssize_t nargs, Out&&... out) const {
        const auto expected = static_cast<Py_ssize_t>(sig.size());
        if (nargs == expected) return sig.read(args, nargs, nullptr, std::forward<Out>(out)...);
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given", name.c_str(),
                     expected, nargs);
        return false;
    }
    std::string name;
    Signature sig;
};

bool read_pca(PyObject* obj, const char* name, const PcaProjection*& out) {
    out = read_instance<PcaProjection>(obj, pipeline_detail::g_pca, name);
    return out != nullptr;
}

// A PipelineConfig dict, or None for the defaults.
bool read_config(PyObject* obj, const char*, PipelineConfig& out) {
    return obj == Py_None || read_pipeline_config(obj, out);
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

// Item indices (non-negative), and kept-category indices (-1 for none).
bool read_indices(PyObject* obj, const char* name, std::vector<std::size_t>& out) {
    return read_int64s(obj, name, 0, out);
}
bool read_sources(PyObject* obj, const char* name, std::vector<std::size_t>& out) {
    return read_int64s(obj, name, -1, out);
}

// The rows (read as embeddings) have the projection's dimension.
bool rows_fit(const PcaProjection& projection, const std::vector<Embedding>& rows) {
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

bool decode_layer(PyObject* obj, const char*, CategoryLayer& layer) {
    return state::decode_envelope(obj, kLayer, [&](state::Reader& r) { return state::read(r, layer); });
}

}  // namespace

namespace pipeline_detail {

// _part_items(projection, rows) -> bytes
PyObject* part_items(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&]() -> PyObject* {
        static const Parameters params("_part_items(projection, rows)");
        const PcaProjection* pca = nullptr;
        std::vector<Embedding> rows;
        if (!params.read(args, nargs, with(read_pca, pca), with(extract_embeddings_2d, rows)) || !rows_fit(*pca, rows))
            return nullptr;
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
        static const Parameters params("_part_category(projection, config, name, members, rows)");
        const PcaProjection* pca = nullptr;
        PipelineConfig config;
        std::string name;
        std::vector<std::size_t> members;
        std::vector<Embedding> rows;
        if (!params.read(args, nargs, with(read_pca, pca), with(read_config, config), name, with(read_indices, members),
                         with(extract_embeddings_2d, rows)) ||
            !rows_fit(*pca, rows))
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

// _part_group(projection, config, members, rows, sizes=()) -> bytes
// sizes: the member count of each of the group's categories, in member order.
PyObject* part_group(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&]() -> PyObject* {
        static const Parameters params("_part_group(projection, config, members, rows, sizes=())");
        const PcaProjection* pca = nullptr;
        PipelineConfig config;
        std::vector<std::size_t> members;
        std::vector<Embedding> rows;
        std::vector<std::size_t> sizes;
        if (!params.read(args, nargs, with(read_pca, pca), with(read_config, config), with(read_indices, members),
                         with(extract_embeddings_2d, rows), with(read_indices, sizes)) ||
            !rows_fit(*pca, rows))
            return nullptr;
        if (members.size() != rows.size()) return raise_value_error("a group part needs one row per member");
        Spheres sphere = without_gil([&] {
            const std::vector<ProjectedPoint> projected = project_rows(*pca, rows);
            std::vector<double> certainties(rows.size());
            for (std::size_t i = 0; i < rows.size(); ++i) certainties[i] = projected[i].certainty;
            Spheres out;
            if (auto fitted = CategoryLayer::group_part(std::move(members), rows, certainties, config.inner_sphere,
                                                                 sizes))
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
        static const Parameters params("_layer_start(projection, config, category_parts)");
        const PcaProjection* pca = nullptr;
        PipelineConfig config;
        PyObject* category_parts = nullptr;
        if (!params.read(args, nargs, with(read_pca, pca), with(read_config, config), category_parts)) return nullptr;
        std::vector<CategoryLayer::CategoryPart> parts;
        const bool ok = each_part(category_parts, "category_parts", kCategory, [&](state::Reader& r) {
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
        std::vector<std::vector<std::size_t>> members;
        for (const DomainGroup& g : layer.domain_groups) members.push_back(g.member_categories);
        Ref groups = Ref::steal(to_object(members));
        if (!groups) return nullptr;
        return PyTuple_Pack(3, full.get(), light.get(), groups.get());
    });
}

// _part_bridges(context, config, sources, first, rows) -> bytes
// `sources` are the rows' kept-category indices (int64, -1 for none) and `first`
// the corpus index of the first row.
PyObject* part_bridges(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&]() -> PyObject* {
        static const Parameters params("_part_bridges(context, config, sources, first, rows)");
        CategoryLayer context;
        PipelineConfig config;
        std::vector<std::size_t> sources;
        std::size_t first = 0;
        std::vector<Embedding> rows;
        if (!params.read(args, nargs, with(decode_layer, context), with(read_config, config),
                         with(read_sources, sources), first, with(extract_embeddings_2d, rows)))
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
        static const Parameters params("_layer_graph(projection, config, layer, bridge_parts)");
        const PcaProjection* pca = nullptr;
        PipelineConfig config;
        CategoryLayer layer;
        PyObject* bridge_parts = nullptr;
        if (!params.read(args, nargs, with(read_pca, pca), with(read_config, config), with(decode_layer, layer),
                         bridge_parts))
            return nullptr;
        layer.embedding_geometry = categories_in_embedding_space(config);
        CategoryLayer::BridgeLists bridges;
        const bool ok = each_part(bridge_parts, "bridge_parts", kBridges, [&](state::Reader& r) {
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
        static const Parameters params("_assemble(projection, config, categories, item_parts, layer, group_parts)");
        const PcaProjection* pca = nullptr;
        PipelineConfig config;
        std::vector<std::string> categories;
        PyObject *item_parts = nullptr, *layer_state = nullptr, *group_parts = nullptr;
        if (!params.read(args, nargs, with(read_pca, pca), with(read_config, config), with(read_categories, categories),
                         item_parts, layer_state, group_parts))
            return nullptr;
        if (queries_in_embedding_space(config))
            return raise_value_error("a pipeline assembled from parts answers on the sphere: query_space must be "
                                     "\"sphere\" (and faithful false)");
        std::vector<EmbeddingItem> items;
        CategoryLayer layer;
        bool ok = each_part(item_parts, "item_parts", kItems, [&](state::Reader& r) {
            std::vector<EmbeddingItem> part;
            if (!state::read(r, part)) return false;
            items.insert(items.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
            return true;
        });
        if (!ok || !decode_layer(layer_state, "layer", layer)) return nullptr;
        std::size_t group = 0;
        ok = each_part(group_parts, "group_parts", kGroup, [&](state::Reader& r) {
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
