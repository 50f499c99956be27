// Pickling and copying of the immutable classes.
//
// A class whose objects box a value T gets two methods (KORVALEN_PICKLE_METHODS):
//   __reduce__()        -> (type(self)._from_state, (state,))
//   _from_state(state)  (classmethod) a new object from a saved state
// so pickle (every protocol), copy.copy and copy.deepcopy work without any
// module-level name. The state is the fitted value itself, never the inputs it
// was fitted from: restoring does no fitting.
//
// The state is the core's saved form of T (support/state.h, which gives the
// layout), bytes under the Python class name. A state that is refused raises
// ValueError "invalid {Class} state: {reason}"; a value with no saved form
// TypeError "cannot pickle '{Class}' object: {reason}".
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "binding.h"
#include "support/state.h"

namespace korvalen::py::state {

// The core's codec (Writer, Reader, write, read, ...) under the names the binding uses.
using namespace ::korvalen::state;

// Header, payload by `body`, checksum. Returns a bytes object, or nullptr with
// TypeError "cannot pickle '{Class}' object: {reason}" when a value has no saved form.
template <typename Body>
PyObject* encode(const char* cls, Body&& body) {
    auto packed = ::korvalen::state::pack(cls, std::forward<Body>(body));
    if (!packed) {
        std::string msg = "cannot pickle '";
        msg += cls;
        msg += "' object: ";
        msg += packed.error();
        return raise_type_error(msg);
    }
    return PyBytes_FromStringAndSize(packed->data(), static_cast<Py_ssize_t>(packed->size()));
}

// Checks the header and checksum of `state` (a bytes-like object) and runs
// `body(Reader&)` on the payload; `body` reports a bad payload through the reader.
// False with ValueError (or TypeError for a non-bytes argument) set on failure.
bool decode_envelope(PyObject* state, const char* cls, const std::function<bool(Reader&)>& body);

}  // namespace korvalen::py::state

namespace korvalen::py {

// Saved form of a boxed value: write(Writer&, const T&) and read(Reader&) ->
// std::optional<T> (which also checks that the sizes fit). The default is the
// core's saved form; a value that lives only in the binding may specialise it.
template <typename T>
struct Pickled : ::korvalen::state::Saved<T> {};

PyObject* reduce_with(PyObject* self, PyObject* state);

template <typename T>
PyObject* pickle_reduce(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const char* cls = _PyType_Name(Py_TYPE(self));
        Ref bytes = Ref::steal(state::encode(cls, [&](state::Writer& w) { Pickled<T>::write(w, unbox<T>(self)); }));
        if (!bytes) return nullptr;
        return reduce_with(self, bytes.get());
    });
}

template <typename T>
PyObject* pickle_from_state(PyObject* cls, PyObject* arg) {
    return guarded([&]() -> PyObject* {
        auto* type = reinterpret_cast<PyTypeObject*>(cls);
        std::optional<T> value;
        const bool ok = state::decode_envelope(arg, _PyType_Name(type), [&](state::Reader& r) {
            value = Pickled<T>::read(r);
            return value.has_value();
        });
        if (!ok) return nullptr;
        return box_new<T>(type, std::move(*value));
    });
}

// Refuses pickling: TypeError "cannot pickle '{Class}' object: {reason}".
PyObject* refuse_pickle(PyObject* self, const char* reason);

// (type(self), (self.<name> for each name)): a mutable settings object pickles
// as a constructor call with its current values.
PyObject* reduce_by_attributes(PyObject* self, std::span<const char* const> names);

}  // namespace korvalen::py

// The two PyMethodDef rows for a class boxing T.
#define KORVALEN_PICKLE_METHODS(T)                                                                          \
    {"__reduce__", reinterpret_cast<PyCFunction>(&::korvalen::py::pickle_reduce<T>), METH_NOARGS,             \
     "__reduce__($self, /)\n--\n\nThe saved state, for pickle and copy."},                                    \
    {"_from_state", reinterpret_cast<PyCFunction>(&::korvalen::py::pickle_from_state<T>), METH_O | METH_CLASS, \
     "_from_state($cls, state, /)\n--\n\nRestore an object from its saved state."}

// A __reduce__ row that refuses with the given reason (for mutable objects whose
// contents have another saved form).
#define KORVALEN_PICKLE_REFUSED(reason)                                                                   \
    {"__reduce__",                                                                                        \
     static_cast<PyCFunction>([](PyObject* self, PyObject*) -> PyObject* {                               \
         return ::korvalen::py::guarded([&] { return ::korvalen::py::refuse_pickle(self, reason); });     \
     }),                                                                                                  \
     METH_NOARGS, "__reduce__($self, /)\n--\n\nRefused: " reason}
