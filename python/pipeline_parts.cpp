// The private static methods of Pipeline that a distributed build runs: the parts
// (items of a slice of rows, one category's summary and inner sphere, the bridges of
// a slice, a domain group's inner sphere) computed where the rows are, and their
// assembly on the client (core/pipeline/distributed_build.h does the work and the
// checks). Parts travel as saved states ("KVST" bytes with a checksum), so they
// pickle cheaply and a damaged one is refused.
//
// The order a caller follows (korvalen_dask does):
//   _part_items(projection, rows)                                  per slice
//   _part_category(projection, config, name, members, rows)        per kept category
//   _layer_start(projection, config, category_parts)            -> (layer, context, groups)
//   _part_bridges(context, config, sources, first, rows)           per slice
//   _part_group(projection, config, members, rows, sizes)          per domain group (>= 2)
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
#include "pipeline/category_layer.h"
#include "pipeline/distributed_build.h"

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

// Each element of a list of saved parts, decoded by `body`.
bool each_part(PyObject* list, const char* name, const char* cls, const std::function<bool(state::Reader&)>& body) {
    Ref seq = read_sequence(list, name, "bytes");
    if (!seq) return false;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i)
        if (!state::decode_envelope(PySequence_Fast_GET_ITEM(seq.get(), i), cls, body)) return false;
    return true;
}

// A checked core result as a value, or the ValueError its message names.
template <typename T>
bool take(distributed::Checked<T>&& checked, T& out) {
    if (!checked) {
        raise_value_error(checked.error());
        return false;
    }
    out = std::move(checked).value();
    return true;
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
        if (!params.read(args, nargs, with(read_pca, pca), with(extract_embeddings_2d, rows))) return nullptr;
        std::vector<EmbeddingItem> items;
        if (!take(without_gil([&] { return distributed::item_part(*pca, rows); }), items)) return nullptr;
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
                         with(extract_embeddings_2d, rows)))
            return nullptr;
        CategoryLayer::CategoryPart part;
        if (!take(without_gil([&] {
                      return distributed::category_part(*pca, config, std::move(name), std::move(members), rows);
                  }),
                  part))
            return nullptr;
        Spheres sphere;
        if (part.sphere) sphere.emplace(0, std::move(*part.sphere));
        return state::encode(kCategory, [&](state::Writer& w) {
            state::write(w, part.summary);
            state::write(w, sphere);
        });
    });
}

// _part_group(projection, config, members, rows, sizes) -> bytes
// sizes: the member count of each of the group's categories, in member order.
PyObject* part_group(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&]() -> PyObject* {
        static const Parameters params("_part_group(projection, config, members, rows, sizes)");
        const PcaProjection* pca = nullptr;
        PipelineConfig config;
        std::vector<std::size_t> members;
        std::vector<Embedding> rows;
        std::vector<std::size_t> sizes;
        if (!params.read(args, nargs, with(read_pca, pca), with(read_config, config), with(read_indices, members),
                         with(extract_embeddings_2d, rows), with(read_indices, sizes)))
            return nullptr;
        std::optional<InnerSphere> fitted;
        if (!take(without_gil([&] { return distributed::group_part(*pca, config, std::move(members), rows, sizes); }),
                  fitted))
            return nullptr;
        Spheres sphere;
        if (fitted) sphere.emplace(0, std::move(*fitted));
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
        distributed::LayerStart start =
            without_gil([&] { return distributed::start_layer(*pca, config, std::move(parts)); });
        Ref full = Ref::steal(encode_layer(start.layer));
        if (!full) return nullptr;
        Ref light = Ref::steal(encode_layer(start.context));
        if (!light) return nullptr;
        Ref groups = Ref::steal(to_object(start.groups));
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
        CategoryLayer::BridgeLists bridges;
        if (!take(without_gil([&] {
                      return distributed::bridge_part(std::move(context), config, sources, first, rows);
                  }),
                  bridges))
            return nullptr;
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
        std::vector<CategoryLayer::BridgeLists> parts;
        const bool ok = each_part(bridge_parts, "bridge_parts", kBridges, [&](state::Reader& r) {
            parts.emplace_back();
            return state::read(r, parts.back());
        });
        if (!ok) return nullptr;
        CategoryLayer finished = without_gil(
            [&] { return distributed::finish_layer(*pca, config, std::move(layer), std::move(parts)); });
        return encode_layer(finished);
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
        if (auto refused = distributed::refuse_config(config)) return raise_value_error(*refused);
        std::vector<std::vector<EmbeddingItem>> items;
        CategoryLayer layer;
        bool ok = each_part(item_parts, "item_parts", kItems, [&](state::Reader& r) {
            items.emplace_back();
            return state::read(r, items.back());
        });
        if (!ok || !decode_layer(layer_state, "layer", layer)) return nullptr;
        std::vector<std::optional<InnerSphere>> groups;
        ok = each_part(group_parts, "group_parts", kGroup, [&](state::Reader& r) {
            Spheres sphere;
            if (!state::read(r, sphere)) return false;
            groups.emplace_back();
            if (!sphere.empty()) groups.back() = std::move(sphere.begin()->second);
            return true;
        });
        if (!ok) return nullptr;
        distributed::Checked<KorvalenPipeline> pipeline = without_gil([&] {
            return distributed::assemble(*pca, config, std::move(categories), std::move(items), std::move(layer),
                                         std::move(groups));
        });
        if (!pipeline) return raise_value_error(pipeline.error());
        return box_new(reinterpret_cast<PyTypeObject*>(cls),
                       PipelineObject{std::move(pipeline).value(), pca->dimensionality()});
    });
}

}  // namespace pipeline_detail
}  // namespace korvalen::py
