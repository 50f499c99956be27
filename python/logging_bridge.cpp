#include "logging_bridge.h"

#include <string>

#include "binding.h"
#include "support/log.h"

namespace korvalen::py {
namespace {

int python_level(log::Level level) {
    switch (level) {
        case log::Level::Debug: return 10;
        case log::Level::Info: return 20;
        case log::Level::Warning: return 30;
        case log::Level::Error: return 40;
    }
    return 30;
}

PyObject* field_value(const log::FieldValue& v) {
    return std::visit(
        [](const auto& x) -> PyObject* {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::int64_t>) return PyLong_FromLongLong(x);
            else if constexpr (std::is_same_v<T, std::uint64_t>) return PyLong_FromUnsignedLongLong(x);
            else if constexpr (std::is_same_v<T, double>) return PyFloat_FromDouble(x);
            else if constexpr (std::is_same_v<T, bool>) return PyBool_FromLong(x);
            else return to_python(x);
        },
        v);
}

}  // namespace

std::string logger_name(std::string_view target) {
    // Core targets are module paths such as "korvalen_embed::kernel_pca"; in Python
    // they become children of the "korvalen" logger: "korvalen.embed.kernel_pca".
    constexpr std::string_view kPrefix = "korvalen_";
    if (target.substr(0, kPrefix.size()) == kPrefix) target.remove_prefix(kPrefix.size());
    std::string name = "korvalen";
    if (!target.empty()) name += '.';
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target.compare(i, 2, "::") == 0) {
            name += '.';
            ++i;
        } else {
            name += target[i];
        }
    }
    return name;
}

namespace {

// Returns false with a Python error set on failure.
bool forward(const log::Event& event) {
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    if (!logging) return false;
    const std::string name = logger_name(event.target);
    Ref logger = Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", name.c_str()));
    if (!logger) return false;
    const int level = python_level(event.level);
    Ref enabled = Ref::steal(PyObject_CallMethod(logger.get(), "isEnabledFor", "i", level));
    if (!enabled) return false;
    Ref handlers = Ref::steal(PyObject_CallMethod(logger.get(), "hasHandlers", nullptr));
    if (!handlers) return false;
    if (!PyObject_IsTrue(enabled.get()) || !PyObject_IsTrue(handlers.get())) return true;

    Ref extra = Ref::steal(PyDict_New());
    if (!extra) return false;
    for (const auto& f : event.fields) {
        Ref value = Ref::steal(field_value(f.value));
        if (!value || PyDict_SetItemString(extra.get(), f.name.c_str(), value.get()) < 0) return false;
    }
    Ref log_fn = Ref::steal(PyObject_GetAttrString(logger.get(), "log"));
    if (!log_fn) return false;
    Ref msg = Ref::steal(to_python(event.message));
    if (!msg) return false;
    Ref args = Ref::steal(Py_BuildValue("(iO)", level, msg.get()));
    Ref kwargs = Ref::steal(Py_BuildValue("{sO}", "extra", extra.get()));
    if (!args || !kwargs) return false;
    Ref res = Ref::steal(PyObject_Call(log_fn.get(), args.get(), kwargs.get()));
    return static_cast<bool>(res);
}

void sink(const log::Event& event) {
    if (!Py_IsInitialized()) return;
    PyGILState_STATE gil = PyGILState_Ensure();
    // A logging failure must not disturb the call that emitted the event, nor an
    // exception it may already have set.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!forward(event)) {
        // Python code run here may have run a pending Ctrl-C handler; the
        // interrupt is not ours to swallow, so it is re-armed for the caller's
        // next signal check.
        const bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0;
        PyErr_Clear();
        if (interrupted) PyErr_SetInterrupt();
    }
    PyErr_Restore(type, value, tb);
    PyGILState_Release(gil);
}

}  // namespace

void install_log_forwarding() noexcept { log::set_sink(&sink); }

}  // namespace korvalen::py
