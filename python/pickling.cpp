// The Python side of the saved states: bytes-like arguments, the errors a refused
// state raises, and the __reduce__ forms.
#include "pickling.h"

namespace korvalen::py {

namespace state {

// Accepts any object with the buffer protocol, such as bytes, bytearray or memoryview. The guard
// below releases the buffer on every return.
bool decode_envelope(PyObject* arg, const char* cls, const std::function<bool(Reader&)>& body) {
    Py_buffer view;
    if (PyObject_GetBuffer(arg, &view, PyBUF_SIMPLE) < 0) {
        // The buffer-protocol error is dropped so that the caller sees one TypeError naming the
        // state argument.
        PyErr_Clear();
        std::string msg = "argument 'state': a bytes-like object is required, not '";
        msg += _PyType_Name(Py_TYPE(arg));
        msg += "'";
        raise_type_error(msg);
        return false;
    }
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    const Status<std::string> status = ::korvalen::state::unpack(static_cast<const unsigned char*>(view.buf),
                                                                 static_cast<std::size_t>(view.len), cls, body);
    if (status) return true;
    // A body that raised has its own error.
    if (PyErr_Occurred()) return false;
    // No Python error is set here, so the unpack status supplies the reason for the ValueError.
    std::string msg = "invalid ";
    msg += cls;
    msg += " state: ";
    msg += status.error();
    raise_value_error(msg);
    return false;
}

}  // namespace state

PyObject* reduce_with(PyObject* self, PyObject* state) {
    // Looks _from_state up on the type, so a subclass restores through its own classmethod.
    Ref restore = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "_from_state"));
    if (!restore) return nullptr;
    return Py_BuildValue("(O(O))", restore.get(), state);
}

PyObject* refuse_pickle(PyObject* self, const char* reason) {
    std::string msg = "cannot pickle '";
    msg += _PyType_Name(Py_TYPE(self));
    msg += "' object: ";
    msg += reason;
    return raise_type_error(msg);
}

PyObject* reduce_by_attributes(PyObject* self, std::span<const char* const> names) {
    Ref args = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!args) return nullptr;
    for (std::size_t i = 0; i < names.size(); ++i) {
        PyObject* value = PyObject_GetAttrString(self, names[i]);
        if (value == nullptr) return nullptr;
        // PyTuple_SET_ITEM takes over the reference. If a later attribute read fails, releasing
        // args frees the values already placed in it.
        PyTuple_SET_ITEM(args.get(), static_cast<Py_ssize_t>(i), value);
    }
    // Yields (type, args), which unpickling or copying turns into type(*args).
    return Py_BuildValue("(OO)", reinterpret_cast<PyObject*>(Py_TYPE(self)), args.get());
}

}  // namespace korvalen::py
