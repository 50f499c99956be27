#include "config.h"

#include <cstdint>
#include <string>

namespace korvalen::py {
namespace {

std::string type_description(PyObject* obj) {
    std::string d = "Python object of type '";
    d += _PyType_Name(Py_TYPE(obj));
    d += "'";
    return d;
}

// UTF-8 text of a str; false (no exception left set) when it holds lone surrogates.
bool utf8_of(PyObject* str, std::string& out) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (data == nullptr) {
        PyErr_Clear();
        return false;
    }
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

// An int (or __index__ result) as a signed or unsigned 64-bit integer.
bool integer_value(PyObject* num, json::Value& out) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(num, &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow == 0) {
        out = static_cast<std::int64_t>(v);
        return true;
    }
    if (overflow > 0) {
        const unsigned long long u = PyLong_AsUnsignedLongLong(num);
        if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
            out = static_cast<std::uint64_t>(u);
            return true;
        }
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
        PyErr_Clear();
    }
    out = json::opaque("integer outside the 64-bit range");
    return true;
}

bool convert(PyObject* obj, json::Value& out);

bool convert_dict(PyObject* obj, json::Value& out) {
    // A snapshot of the items, so that conversion code (__index__) cannot change
    // the dict under the iteration.
    Ref items = Ref::steal(PyDict_Items(obj));
    if (!items) return false;
    out = json::Value::object();
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    std::string key;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        PyObject* k = PyTuple_GET_ITEM(pair, 0);
        if (!PyUnicode_Check(k) || !utf8_of(k, key)) continue;  // can name no field
        json::Value value;
        if (!convert(PyTuple_GET_ITEM(pair, 1), value)) return false;
        out[key] = std::move(value);
    }
    return true;
}

bool convert_sequence(PyObject* obj, json::Value& out) {
    Ref items = Ref::steal(PySequence_Tuple(obj));
    if (!items) return false;
    out = json::Value::array();
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        json::Value value;
        if (!convert(PyTuple_GET_ITEM(items.get(), i), value)) return false;
        out.push_back(std::move(value));
    }
    return true;
}

bool convert(PyObject* obj, json::Value& out) {
    if (obj == Py_None) {
        out = nullptr;
        return true;
    }
    if (PyBool_Check(obj)) {
        out = obj == Py_True;
        return true;
    }
    if (PyLong_Check(obj)) return integer_value(obj, out);
    if (PyFloat_Check(obj)) {
        out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    if (PyUnicode_Check(obj)) {
        std::string s;
        if (utf8_of(obj, s)) out = std::move(s);
        else out = json::opaque("string that is not valid Unicode");
        return true;
    }
    if (PyDict_Check(obj) || PyList_Check(obj) || PyTuple_Check(obj)) {
        if (Py_EnterRecursiveCall(" while converting a dictionary") != 0) return false;
        const bool ok = PyDict_Check(obj) ? convert_dict(obj, out) : convert_sequence(obj, out);
        Py_LeaveRecursiveCall();
        return ok;
    }
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    if (nb != nullptr && nb->nb_index != nullptr) {  // NumPy integers
        Ref index = Ref::steal(PyNumber_Index(obj));
        if (index) return integer_value(index.get(), out);
        PyErr_Clear();
    } else if (nb != nullptr && nb->nb_float != nullptr) {  // NumPy float32 and the like
        const double v = PyFloat_AsDouble(obj);
        if (!(v == -1.0 && PyErr_Occurred())) {
            out = v;
            return true;
        }
        PyErr_Clear();
    }
    out = json::opaque(type_description(obj));
    return true;
}

}  // namespace

bool to_json_value(PyObject* obj, json::Value& out) {
    return convert(obj, out);
}

PyObject* from_json_value(const json::Value& value) {
    using T = json::Value::value_t;
    switch (value.type()) {
        case T::null:
        case T::binary: Py_RETURN_NONE;
        case T::boolean: return PyBool_FromLong(value.get<bool>() ? 1 : 0);
        case T::number_integer: return PyLong_FromLongLong(value.get<std::int64_t>());
        case T::number_unsigned: return PyLong_FromUnsignedLongLong(value.get<std::uint64_t>());
        case T::number_float: return PyFloat_FromDouble(value.get<double>());
        case T::string: return to_python(value.string_ref());
        case T::array: {
            Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(value.size())));
            if (!list) return nullptr;
            Py_ssize_t i = 0;
            for (const json::Value& item : value) {
                PyObject* o = from_json_value(item);
                if (o == nullptr) return nullptr;
                PyList_SET_ITEM(list.get(), i++, o);
            }
            return list.release();
        }
        case T::object: {
            Ref dict = Ref::steal(PyDict_New());
            if (!dict) return nullptr;
            for (auto it = value.begin(); it != value.end(); ++it) {
                Ref v = Ref::steal(from_json_value(it.value()));
                if (!v) return nullptr;
                Ref k = Ref::steal(to_python(it.key()));
                if (!k || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
            }
            return dict.release();
        }
    }
    Py_RETURN_NONE;
}

bool read_pipeline_config(PyObject* obj, PipelineConfig& out, std::string_view prefix) {
    json::Value value;
    if (!to_json_value(obj, value)) return false;
    auto config = korvalen::read_pipeline_config(value);
    if (!config) {
        std::string message(prefix);
        message += config.error().message;
        raise_value_error(message);
        return false;
    }
    out = *config;
    return true;
}

PyObject* pipeline_config_to_dict(const PipelineConfig& config) {
    return from_json_value(pipeline_config_to_value(config));
}

}  // namespace korvalen::py
