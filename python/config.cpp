/*
 * Builds Python objects from a json::Value by recursion, and reads or writes a PipelineConfig
 * through that value model. A dict is first converted to a json::Value, then read by the shared
 * configuration reader. A reading error becomes a ValueError, and each unknown key becomes a
 * warning.
 */
#include "config.h"

#include <cstdint>
#include <string>
#include <vector>

#include "support/text.h"

namespace korvalen::py {

PyObject* from_json_value(const json::Value& value) {
    using T = json::Value::value_t;
    switch (value.type()) {
        case T::null:
        // Binary values have no Python form here and come back as None, the same as null.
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
                // PyList_SET_ITEM steals `o`, so each new item needs no Ref; slots are filled
                // once, in order.
                PyList_SET_ITEM(list.get(), i++, o);
            }
            return list.release();
        }
        case T::object: {
            Ref dict = Ref::steal(PyDict_New());
            if (!dict) return nullptr;
            for (auto it = value.begin(); it != value.end(); ++it) {
                // PyDict_SetItem does not steal, so the Refs drop their own references on success
                // and on failure alike.
                Ref v = Ref::steal(from_json_value(it.value()));
                if (!v) return nullptr;
                Ref k = Ref::steal(to_python(it.key()));
                if (!k || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
            }
            return dict.release();
        }
    }
    // Reached only for a type value outside the cases above.
    Py_RETURN_NONE;
}

bool read_pipeline_config(PyObject* obj, PipelineConfig& out, std::string_view prefix) {
    json::Value value;
    // False only when Python raised, so the exception propagates unchanged.
    if (!to_json_value(obj, value)) return false;
    std::vector<UnknownConfigKey> unknown;
    auto config = korvalen::read_pipeline_config(value, &unknown);
    if (!config) {
        std::string message(prefix);
        message += config.error().message;
        raise_value_error(message);
        return false;
    }
    // A misspelt key builds with the field's default: say so where the caller looks.
    for (const UnknownConfigKey& key : unknown) {
        std::string message = "unknown configuration key '" + std::string(text::preview(key.key)) + "' ignored";
        if (!key.closest.empty()) message += "; did you mean '" + key.closest + "'?";
        // Stack level 1 warns at the calling frame. If the warnings filter turns this into an
        // error, `out` is left untouched.
        if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) return false;
    }
    out = *config;
    return true;
}

PyObject* pipeline_config_to_dict(const PipelineConfig& config) {
    return from_json_value(pipeline_config_to_value(config));
}

}  // namespace korvalen::py
