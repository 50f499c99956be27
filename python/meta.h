// Python faces of corpus profiles, training records, meta-models and feedback:
// the module functions corpus_features, load_default_store and
// append_to_default_store, and the classes NearestNeighborMetaModel,
// DistanceWeightedMetaModel (meta.cpp), FeedbackEvent and FeedbackAggregator
// (feedback.cpp). Records cross the boundary as dicts with the keys of their JSON
// forms. The meta-models and the aggregator are mutable and guarded per object
// (borrow.h): reading calls share an object, fit / record need it alone.
#pragma once

#include <string>

#include "binding.h"
#include "meta/store_io.h"

namespace korvalen::py {

int add_corpus_features(PyObject* module);
int add_load_default_store(PyObject* module);
int add_append_to_default_store(PyObject* module);
int add_nearest_neighbor_meta_model_class(PyObject* module);
int add_distance_weighted_meta_model_class(PyObject* module);
int add_feedback_event_class(PyObject* module);
int add_feedback_aggregator_class(PyObject* module);

namespace meta_detail {

// A path as str, decoded with the file-system encoding (os.fsdecode).
PyObject* path_to_python(const store::Path& path);
// str, bytes or os.PathLike (os.fsencode); TypeError "argument '{name}': ..." otherwise.
bool read_path(PyObject* obj, const char* name, store::Path& out);

// An object that holds a mutable value behind its borrow flag.
template <typename T>
struct Guarded {
    PyObject_HEAD
    BorrowFlag flag;
    T value;
};

template <typename T>
Guarded<T>& guarded_of(PyObject* self) noexcept {
    return *reinterpret_cast<Guarded<T>*>(self);
}

template <typename T>
PyObject* guarded_new(PyTypeObject* type, T value) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (obj == nullptr) return nullptr;
    auto* g = reinterpret_cast<Guarded<T>*>(obj);
    new (&g->flag) BorrowFlag();
    new (&g->value) T(std::move(value));
    return obj;
}

template <typename T>
void guarded_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto* g = reinterpret_cast<Guarded<T>*>(self);
    g->value.~T();
    g->flag.~BorrowFlag();
    type->tp_free(self);
    Py_DECREF(type);
}

}  // namespace meta_detail
}  // namespace korvalen::py
