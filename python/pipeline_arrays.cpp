// The array methods of the Python `Pipeline` class: the batch search over a matrix
// of queries, the map from corpus rows back to ids, and per-item data (positions,
// unit vectors, category codes) as NumPy arrays with no Python object per item.
//
// NumPy stays optional for the module: these methods import it when called and
// raise ImportError naming NumPy when it is missing. Arrays are created by
// numpy.empty and filled through the buffer protocol (no NumPy C API).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "convert.h"
#include "geometry/point.h"
#include "pipeline_detail.h"
#include "query_bindings.h"
#include "support/norm.h"
#include "support/parallel.h"
#include "support/text.h"

namespace korvalen::py {
namespace pipeline_detail {
namespace {

// A new C-ordered NumPy array of `shape` and `dtype` ("float64", "int64", "int32"),
// with a writable view of its data; ImportError naming NumPy when it is missing.
class NewArray {
public:
    NewArray() = default;
    NewArray(const NewArray&) = delete;
    NewArray& operator=(const NewArray&) = delete;
    ~NewArray() {
        if (held_) PyBuffer_Release(&view_);
    }

    bool create(const char* method, std::initializer_list<Py_ssize_t> shape, const char* dtype) {
        Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
        if (!numpy) {
            if (!PyErr_ExceptionMatches(PyExc_ImportError)) return false;
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            PyErr_NormalizeException(&type, &value, &tb);
            std::string msg = method;
            msg += "() returns a NumPy array and needs NumPy: install it with 'pip install numpy'";
            PyErr_SetString(PyExc_ImportError, msg.c_str());
            PyObject *t2, *v2, *tb2;
            PyErr_Fetch(&t2, &v2, &tb2);
            PyErr_NormalizeException(&t2, &v2, &tb2);
            if (value != nullptr) PyException_SetCause(v2, value);  // steals value
            Py_XDECREF(type);
            Py_XDECREF(tb);
            PyErr_Restore(t2, v2, tb2);
            return false;
        }
        Ref dims = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
        if (!dims) return false;
        Py_ssize_t i = 0;
        for (const Py_ssize_t s : shape) {
            PyObject* v = PyLong_FromSsize_t(s);
            if (v == nullptr) return false;
            PyTuple_SET_ITEM(dims.get(), i++, v);
        }
        array_ = Ref::steal(PyObject_CallMethod(numpy.get(), "empty", "Os", dims.get(), dtype));
        if (!array_) return false;
        if (PyObject_GetBuffer(array_.get(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) return false;
        held_ = true;
        return true;
    }

    template <typename T>
    T* data() const noexcept {
        return static_cast<T*>(view_.buf);
    }
    PyObject* release() {
        if (held_) PyBuffer_Release(&view_);
        held_ = false;
        return array_.release();
    }

private:
    Ref array_;
    Py_buffer view_{};
    bool held_ = false;
};

// TypeError for a query matrix that is one vector.
PyObject* refuse_one_query(const char* name) {
    return argument_error(name,
                          "expected a 2-D array of queries (m, d), got one vector: pass [query] or "
                          "query[None, :] for a single query, or use nearest(query, k)");
}

// 1 when `obj` exports a buffer of rank 1 (a 1-D array), else 0.
bool is_vector_buffer(PyObject* obj) {
    if (!PyObject_CheckBuffer(obj)) return false;
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) < 0) {
        PyErr_Clear();
        return false;
    }
    const bool vector = view.ndim == 1;
    PyBuffer_Release(&view);
    return vector;
}

// A list of numbers (not a list of rows) given where rows are expected.
bool is_flat_sequence(PyObject* obj) {
    if (!PyList_Check(obj) && !PyTuple_Check(obj)) return false;
    if (PySequence_Fast_GET_SIZE(obj) == 0) return false;
    PyObject* first = PySequence_Fast_GET_ITEM(obj, 0);
    return PyFloat_Check(first) || PyLong_Check(first);
}

}  // namespace

}  // namespace pipeline_detail

using pipeline_detail::NewArray;

PyObject* search_arrays(const KorvalenPipeline& p, std::size_t dim, PyObject* raw, std::size_t k, const char* name,
                        const char* method) {
    if (pipeline_detail::is_vector_buffer(raw) || pipeline_detail::is_flat_sequence(raw))
        return pipeline_detail::refuse_one_query(name);
    EmbeddingBatch batch;
    if (!extract_embeddings_2d(raw, name, batch)) return nullptr;
    const std::size_t m = batch.size();
    for (std::size_t i = 0; i < m; ++i) {
        if (!queries::check_query_length(dim, batch.row(i).size())) return nullptr;
    }
    // One block of m × dim values: the caller's C-ordered float64 array in place,
    // anything else as converted.
    std::vector<double> owned;
    std::span<const double> block;
    if (m > 0) {
        const double* first = batch.row(0).data();
        bool flat = true;
        for (std::size_t i = 1; i < m && flat; ++i) flat = batch.row(i).data() == first + i * dim;
        if (flat) {
            block = {first, m * dim};
        } else {
            owned.reserve(m * dim);
            for (std::size_t i = 0; i < m; ++i) owned.insert(owned.end(), batch.row(i).begin(), batch.row(i).end());
            block = owned;
        }
    }
    const std::size_t kk = std::min(k, p.size());
    NewArray indices, distances;
    if (!indices.create(method, {static_cast<Py_ssize_t>(m), static_cast<Py_ssize_t>(kk)}, "int64") ||
        !distances.create(method, {static_cast<Py_ssize_t>(m), static_cast<Py_ssize_t>(kk)}, "float64"))
        return nullptr;
    SignalWatch signals;
    const StopCheck stop([&signals] { return signals.poll(); });
    std::int64_t* out_indices = indices.data<std::int64_t>();
    double* out_distances = distances.data<double>();
    auto found = without_gil([&]() -> Result<std::size_t, PipelineError> {
        auto hits = p.search(block, m, kk, stop);
        if (!hits) return unexpected(hits.error());
        if (!hits->indices.empty()) {
            std::memcpy(out_indices, hits->indices.data(), hits->indices.size() * sizeof(std::int64_t));
            std::memcpy(out_distances, hits->distances.data(), hits->distances.size() * sizeof(double));
        }
        return hits->k;
    });
    if (!found) {
        if (found.error().kind == PipelineError::Kind::Interrupted) signals.raise_pending();
        return pipeline_detail::pipeline_error(found.error());
    }
    Ref a = Ref::steal(indices.release());
    Ref b = Ref::steal(distances.release());
    return PyTuple_Pack(2, a.get(), b.get());
}

PyObject* ids_list(const std::vector<std::string>& ids, PyObject* raw, const char* name) {
    if (PyUnicode_Check(raw)) return argument_error(name, "expected a 1-D sequence of ints, got a str");
    Ref seq = read_sequence(raw, name, "ints");
    if (!seq) return nullptr;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(seq.get());
    Ref list = Ref::steal(PyList_New(count));
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
        Ref index = Ref::steal(PyNumber_Index(item));
        if (!index) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
            PyErr_Clear();
            std::string msg = "expected a 1-D sequence of ints; item ";
            text::append_int(msg, static_cast<std::size_t>(i));
            msg += " is of type '";
            msg += _PyType_Name(Py_TYPE(item));
            msg += "' (for a 2-D array of indices, pass one row at a time)";
            return argument_error(name, msg);
        }
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
        if (v == -1 && PyErr_Occurred()) return nullptr;
        if (overflow != 0 || v < 0 || static_cast<unsigned long long>(v) >= ids.size()) {
            Ref text_form = Ref::steal(PyObject_Str(index.get()));
            const char* digits = text_form ? PyUnicode_AsUTF8(text_form.get()) : nullptr;
            if (digits == nullptr) return nullptr;
            std::string msg = "index ";
            msg += digits;
            msg += " at position ";
            text::append_int(msg, static_cast<std::size_t>(i));
            msg += " is out of range for ";
            text::append_int(msg, ids.size());
            msg += " items (a search pads missing hits with -1)";
            PyErr_SetString(PyExc_IndexError, msg.c_str());
            return nullptr;
        }
        PyObject* id = to_python(ids[static_cast<std::size_t>(v)]);
        if (id == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), i, id);
    }
    return list.release();
}

namespace pipeline_detail {

// search(queries, k=10) -> (indices, distances)
PyObject* search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature sig("search(queries, k=10)");
        PyObject* raw = nullptr;
        std::size_t k = 10;
        if (!sig.read(args, nargs, kwnames, raw, k)) return nullptr;
        const PipelineObject& obj = object(self);
        return search_arrays(obj.pipeline, obj.dim, raw, k, "queries", "Pipeline.search");
    });
}

// ids_of(indices) -> list of str
PyObject* ids_of(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature sig("ids_of(indices)");
        PyObject* raw = nullptr;
        if (!sig.read(args, nargs, kwnames, raw)) return nullptr;
        return ids_list(held(self).ids(), raw, "indices");
    });
}

namespace {

// The stored item of each corpus row, fn(i, item) in parallel over blocks of rows.
// Every build and restore inserts item i as the index's i-th slot (ids in corpus
// order, each once); that order is confirmed on a sample of rows (the first, the
// last and every 4,096th), and any other index is read by id.
template <typename Fn>
void for_each_item(const KorvalenPipeline& p, Fn&& fn) {
    const auto& index = p.embedding_index().spatial_index();
    const std::vector<std::string>& ids = p.ids();
    const std::size_t n = ids.size();
    bool by_slot = index.slot_count() == n && index.len() == n;
    for (std::size_t i = 0; by_slot && i < n; i += 4096) by_slot = index.slot_item(i).id == ids[i];
    if (by_slot && n > 0) by_slot = index.slot_item(n - 1).id == ids[n - 1];
    constexpr std::size_t kBlock = 1 << 15;
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    parallel::for_each_index(blocks, 2, [&](std::size_t b) {
        for (std::size_t i = b * kBlock; i < std::min(n, (b + 1) * kBlock); ++i)
            fn(i, by_slot ? &index.slot_item(i) : p.find_item(ids[i]));
    });
}

}  // namespace

// positions() -> (n, 3) float64 (r, theta, phi)
PyObject* positions(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const KorvalenPipeline& p = held(self);
        NewArray out;
        if (!out.create("Pipeline.positions", {static_cast<Py_ssize_t>(p.size()), 3}, "float64")) return nullptr;
        double* data = out.data<double>();
        without_gil([&] {
            for_each_item(p, [&](std::size_t i, const EmbeddingItem* item) {
                const SphericalPoint s = item ? item->position : SphericalPoint{0.0, 0.0, 0.0};
                data[3 * i] = s.r;
                data[3 * i + 1] = s.theta;
                data[3 * i + 2] = s.phi;
            });
        });
        return out.release();
    });
}

// unit_vectors() -> (n, 3) float64 x, y, z
PyObject* unit_vectors(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const KorvalenPipeline& p = held(self);
        NewArray out;
        if (!out.create("Pipeline.unit_vectors", {static_cast<Py_ssize_t>(p.size()), 3}, "float64")) return nullptr;
        double* data = out.data<double>();
        without_gil([&] {
            const std::vector<CartesianPoint>& pos = p.positions();
            for (std::size_t i = 0; i < p.size(); ++i) {
                const CartesianPoint c = i < pos.size() ? pos[i] : CartesianPoint{0.0, 0.0, 0.0};
                const double norm = stable_norm3(c.x, c.y, c.z);
                const bool zero = !(norm > 0.0) || std::isinf(norm);
                data[3 * i] = zero ? 0.0 : c.x / norm;
                data[3 * i + 1] = zero ? 0.0 : c.y / norm;
                data[3 * i + 2] = zero ? 0.0 : c.z / norm;
            }
        });
        return out.release();
    });
}

// category_codes() -> (n,) int32 indexing unique_categories(), -1 for an item whose
// category was not kept (below min_category_size)
PyObject* category_codes(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const KorvalenPipeline& p = held(self);
        NewArray out;
        if (!out.create("Pipeline.category_codes", {static_cast<Py_ssize_t>(p.size())}, "int32")) return nullptr;
        std::int32_t* data = out.data<std::int32_t>();
        without_gil([&] {
            const std::vector<std::string> names = p.unique_categories();
            std::unordered_map<std::string_view, std::int32_t> code;
            code.reserve(names.size());
            for (std::size_t c = 0; c < names.size(); ++c)
                code.emplace(names[c], static_cast<std::int32_t>(c));
            const std::vector<std::string>& cats = p.categories();
            for (std::size_t i = 0; i < p.size(); ++i) {
                const auto it = i < cats.size() ? code.find(cats[i]) : code.end();
                data[i] = it == code.end() ? -1 : it->second;
            }
        });
        return out.release();
    });
}

}  // namespace pipeline_detail
}  // namespace korvalen::py
