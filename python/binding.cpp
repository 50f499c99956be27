/*
 * Implements the helper layer's out-of-line parts: setting Python exceptions, reading call
 * arguments by parameter name, converting argument objects into C++ values, and adding types and
 * functions to a module. Every raiser sets an exception and returns nullptr, and every converter
 * that fails turns the pending error into TypeError("argument '{name}': ...") with the original as
 * __cause__, through wrap_argument_error. parse_args and parse_args_tuple share the same steps:
 * place positionals, then keywords, then check the required ones. Signature parses a text
 * signature once into names and counts and then drives those parsers. init_internal_error must run
 * before raise_internal_error can use the module's own class.
 */
#include "binding.h"

#include <climits>
#include <exception>
#include <new>
#include <stdexcept>

namespace korvalen::py {
namespace {

// Set once by init_internal_error and never released; while it is null, internal failures fall
// back to SystemError.
PyObject* g_internal_error = nullptr;

// The message must be UTF-8; PyErr_SetObject keeps its own reference, so the temporary str is
// released when the Ref goes out of scope.
std::nullptr_t raise_with(PyObject* type, std::string_view message) {
    PyErr_SetObject(type, Ref::steal(PyUnicode_FromStringAndSize(
                              message.data(), static_cast<Py_ssize_t>(message.size())))
                              .get());
    return nullptr;
}

// The raised exception as one object (3.12 API, emulated before).
PyObject* take_raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

// Before 3.12 the triple is rebuilt from a new reference to the type, exc itself, and the
// traceback from PyException_GetTraceback (a new reference), which balances PyErr_Restore stealing
// all three.
void set_raised_exception(PyObject* exc) {  // steals
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc,
                  PyException_GetTraceback(exc));
#endif
}

}  // namespace

int init_internal_error() {
    // Repeated calls keep the first class, so the type stays the same for every module instance in
    // the process.
    if (g_internal_error != nullptr) return 0;
    g_internal_error = PyErr_NewExceptionWithDoc(
        "korvalen.InternalError",
        "A violated internal contract of korvalen. Derives from BaseException so that "
        "`except Exception` does not swallow it; the interpreter stays usable.",
        PyExc_BaseException, nullptr);
    return g_internal_error == nullptr ? -1 : 0;
}

PyObject* internal_error_type() noexcept { return g_internal_error; }

std::nullptr_t raise_value_error(std::string_view message) { return raise_with(PyExc_ValueError, message); }
std::nullptr_t raise_runtime_error(std::string_view message) { return raise_with(PyExc_RuntimeError, message); }
std::nullptr_t raise_type_error(std::string_view message) { return raise_with(PyExc_TypeError, message); }
std::nullptr_t raise_internal_error(std::string_view message) {
    // Falls back to SystemError when init_internal_error has not succeeded.
    return raise_with(g_internal_error != nullptr ? g_internal_error : PyExc_SystemError, message);
}

// Returns nullptr with nothing set when no exception is pending. If building the replacement
// fails, that failure stays raised and the cause is dropped. Example: name "k" with
// ValueError("bad") pending gives TypeError("argument 'k': bad") caused by the ValueError.
std::nullptr_t wrap_argument_error(const char* name) {
    PyObject* cause = take_raised_exception();
    if (cause == nullptr) return nullptr;
    Ref cause_ref = Ref::steal(cause);
    Ref text = Ref::steal(PyObject_Str(cause));
    if (!text) return nullptr;
    Ref message = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
    if (!message) return nullptr;
    Ref exc = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
    if (!exc) return nullptr;
    // PyException_SetCause steals its argument, so ownership moves out of cause_ref.
    PyException_SetCause(exc.get(), cause_ref.release());  // steals
    set_raised_exception(exc.release());
    return nullptr;
}

// Raises TypeError(message) first so wrap_argument_error has something to take; the result is
// TypeError("argument '{name}': {message}") whose __cause__ is that first TypeError.
std::nullptr_t argument_error(const char* name, std::string_view message) {
    raise_type_error(message);
    return wrap_argument_error(name);
}

Ref read_sequence(PyObject* obj, const char* name, const char* what) {
    std::string msg = "'";
    msg += _PyType_Name(Py_TYPE(obj));
    msg += "' object is not a sequence of ";
    msg += what;
    // Sequences, iterators and anything with tp_iter count as iterable; dicts, sets, frozensets
    // and dict key/item views are refused anyway, even though they iterate.
    const bool iterable = PySequence_Check(obj) || PyIter_Check(obj) || Py_TYPE(obj)->tp_iter != nullptr;
    if (!iterable || PyDict_Check(obj) || PyAnySet_Check(obj) || PyDictViewSet_Check(obj)) {
        argument_error(name, msg);
        return Ref();
    }
    // PySequence_Fast replaces a TypeError from starting the iteration with msg.
    Ref seq = Ref::steal(PySequence_Fast(obj, msg.c_str()));
    // Only TypeErrors get the argument's name; any other exception from iterating propagates
    // unchanged.
    if (!seq && PyErr_ExceptionMatches(PyExc_TypeError)) wrap_argument_error(name);
    return seq;
}

// Must be called without the lock, which PyGILState_Ensure takes. The raised exception is moved
// into the members so the error indicator is clear before the lock is released; a later poll that
// raises replaces the one held.
bool SignalWatch::poll() {
    const PyGILState_STATE gil = PyGILState_Ensure();
    const bool raised = PyErr_CheckSignals() < 0;
    if (raised) {
        PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
        PyErr_Fetch(&t, &v, &tb);
        type_ = Ref::steal(t);
        value_ = Ref::steal(v);
        traceback_ = Ref::steal(tb);
    }
    PyGILState_Release(gil);
    return raised;
}

std::nullptr_t SignalWatch::raise_pending() {
    // PyErr_Restore steals all three, so they are released; the members are empty afterwards, and
    // a second call raises a plain KeyboardInterrupt.
    if (type_) PyErr_Restore(type_.release(), value_.release(), traceback_.release());
    else PyErr_SetNone(PyExc_KeyboardInterrupt);
    return nullptr;
}

namespace detail {
// Must be called inside a catch handler, since `throw;` rethrows the exception being handled.
// Handlers are tried in order, so bad_alloc and length_error must stay above std::exception, which
// would otherwise catch them as internal failures.
void translate_current_exception() noexcept {
    try {
        throw;
    } catch (const ContractViolation& e) {
        raise_internal_error(e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error& e) {
        // A container asked for more elements than it can ever hold: a size that
        // came from the caller, not a broken invariant.
        PyErr_Format(PyExc_MemoryError, "cannot allocate that much: %s", e.what());
    } catch (const std::exception& e) {
        raise_internal_error(e.what());
    } catch (...) {
        raise_internal_error("unknown internal failure");
    }
}
}  // namespace detail

// ---- argument parsing -------------------------------------------------------------------
namespace {

// Linear scan; a key that is not a str never matches and yields -1.
Py_ssize_t find_name(std::span<const char* const> names, PyObject* key) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, names[i]) == 0)
            return static_cast<Py_ssize_t>(i);
    return -1;
}

// Because place_positional cleared every slot first, a slot already set here was filled by a
// positional argument, which gives the "by name and position" error with a 1-based position.
bool place_keyword(const char* fname, std::span<const char* const> names, PyObject* key,
                   PyObject* value, PyObject** out) {
    Py_ssize_t i = find_name(names, key);
    if (i < 0) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", fname);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
        }
        return false;
    }
    if (out[i] != nullptr) {
        PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zd)",
                     fname, names[static_cast<std::size_t>(i)], i + 1);
        return false;
    }
    out[i] = value;
    return true;
}

// All slots are cleared before filling so absent parameters read as nullptr in the keyword and
// required checks.
bool place_positional(const char* fname, std::span<const char* const> names, PyObject* const* args,
                      Py_ssize_t nargs, PyObject** out) {
    const auto capacity = static_cast<Py_ssize_t>(names.size());
    if (nargs > capacity) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd argument%s (%zd given)", fname,
                     capacity, capacity == 1 ? "" : "s", nargs);
        return false;
    }
    for (std::size_t i = 0; i < names.size(); ++i) out[i] = nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    return true;
}

// Only the first `required` slots are checked, relying on parameters without a default coming
// first.
bool check_required(const char* fname, std::span<const char* const> names, std::size_t required,
                    PyObject** out) {
    for (std::size_t i = 0; i < required; ++i) {
        if (out[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", fname,
                         names[i], i + 1);
            return false;
        }
    }
    return true;
}

}  // namespace

// PyVectorcall_NARGS strips the offset flag bit. Keyword values follow the positional ones in
// args, so kwnames[k]'s value is args[nargs + k]. Example: f(1, b=2) with names {a, b} has nargs
// 1, kwnames ("b",), args {1, 2}, giving out {1, 2}.
bool parse_args(const char* fname, std::span<const char* const> names, std::size_t required,
                PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    nargs = PyVectorcall_NARGS(nargs);
    if (!place_positional(fname, names, args, nargs, out)) return false;
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k)
            if (!place_keyword(fname, names, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out))
                return false;
    }
    return check_required(fname, names, required, out);
}

bool parse_args_tuple(const char* fname, std::span<const char* const> names, std::size_t required,
                      PyObject* args, PyObject* kwargs, PyObject** out) {
    // Takes the address of the tuple's item array; with an empty tuple nargs is 0 and nothing is
    // read through it.
    if (!place_positional(fname, names, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), out))
        return false;
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value))
            if (!place_keyword(fname, names, key, value, out)) return false;
    }
    return check_required(fname, names, required, out);
}

// Example: "fit(embeddings, *, solver='power')" gives function_ "fit", names {"embeddings",
// "solver"}, required_ 1 and positional_ 1.
Signature::Signature(std::string_view doc) {
    const std::size_t open = doc.find('(');
    KORVALEN_ASSERT(open != std::string_view::npos, "a text signature reads f(...)");
    function_ = doc.substr(0, open);
    // The parameters up to the parenthesis that closes the list.
    std::size_t close = open + 1;
    // Counts nesting so a default such as g(a=h(1)) does not end the parameter list at its inner
    // parenthesis.
    for (int depth = 1; close < doc.size(); ++close) {
        if (doc[close] == '(') ++depth;
        if (doc[close] == ')' && --depth == 0) break;
    }
    KORVALEN_ASSERT(close < doc.size(), "a text signature reads f(...)");
    std::string_view rest = doc.substr(open + 1, close - open - 1);
    bool defaults = false;
    while (!rest.empty()) {
        // One parameter up to the next comma outside brackets and quotes.
        std::size_t end = 0;
        int depth = 0;
        char quote = 0;
        for (; end < rest.size(); ++end) {
            const char c = rest[end];
            if (quote != 0) {
                if (c == quote) quote = 0;
            } else if (c == '\'' || c == '"') {
                quote = c;
            } else if (c == '(' || c == '[' || c == '{') {
                ++depth;
            } else if (c == ')' || c == ']' || c == '}') {
                --depth;
            } else if (c == ',' && depth == 0) {
                break;
            }
        }
        std::string_view param = rest.substr(0, end);
        rest = end < rest.size() ? rest.substr(end + 1) : std::string_view();
        while (!param.empty() && param.front() == ' ') param.remove_prefix(1);
        // positional_ is the number of parameters read before '*', which is how many may be given
        // by position.
        if (param == "*") {
            positional_ = static_cast<Py_ssize_t>(storage_.size());
            continue;
        }
        // Skips "$self", "/" and the empty piece left by "()" or a trailing comma.
        if (param.empty() || param == "/" || param.front() == '$') continue;
        const std::size_t eq = param.find('=');
        const bool optional = eq != std::string_view::npos;
        // A '*' does not reset `defaults`, so a required parameter after any defaulted one fails
        // this assertion.
        KORVALEN_ASSERT(optional || !defaults, "parameters without a default come first");
        defaults = defaults || optional;
        if (!optional) ++required_;
        storage_.emplace_back(param.substr(0, optional ? eq : param.size()));
    }
    // names_ is filled only after storage_ stops growing, so reallocation of storage_ cannot move
    // the strings these pointers refer to.
    for (const std::string& n : storage_) names_.push_back(n.c_str());
}

bool Signature::parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** raw) const {
    // The keyword-only limit is checked first, so too many positionals report CPython's "takes {n}
    // positional argument" message rather than parse_args's.
    if (positional_ >= 0 && !positional_at_most(function_.c_str(), nargs, positional_)) return false;
    return parse_args(function_.c_str(), names_, required_, args, nargs, kwnames, raw);
}

bool Signature::parse_tuple(PyObject* args, PyObject* kwargs, PyObject** raw) const {
    if (positional_ >= 0 && !positional_at_most(function_.c_str(), PyTuple_GET_SIZE(args), positional_))
        return false;
    return parse_args_tuple(function_.c_str(), names_, required_, args, kwargs, raw);
}

// ---- converters --------------------------------------------------------------------------
bool read_double(PyObject* obj, const char* name, double& out) {
    // Exact floats skip the protocol call; anything else goes through __float__ or __index__, and
    // since -1.0 is also a valid result, PyErr_Occurred tells a failure apart.
    if (PyFloat_CheckExact(obj)) {
        out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    out = PyFloat_AsDouble(obj);
    if (out == -1.0 && PyErr_Occurred()) {
        wrap_argument_error(name);
        return false;
    }
    return true;
}

namespace {

// obj as a Python int: an int itself, or the result of its __index__ (NumPy's
// integer scalars); null with the argument error otherwise.
Ref index_value(PyObject* obj, const char* name) {
    // bool passes as an int subclass, and objects with __index__ such as NumPy integers are
    // accepted.
    if (!PyLong_Check(obj) && !PyIndex_Check(obj)) {
        std::string msg = "'";
        msg += _PyType_Name(Py_TYPE(obj));
        msg += "' object cannot be interpreted as an integer";
        argument_error(name, msg);
        return Ref();
    }
    Ref value = Ref::steal(PyNumber_Index(obj));
    if (!value) wrap_argument_error(name);
    return value;
}

}  // namespace

bool read_long(PyObject* obj, const char* name, long long& out) {
    Ref value = index_value(obj, name);
    if (!value) return false;
    // An int outside the long long range raises OverflowError, which is wrapped under the
    // argument's name.
    out = PyLong_AsLongLong(value.get());
    if (out == -1 && PyErr_Occurred()) {
        wrap_argument_error(name);
        return false;
    }
    return true;
}

// The full unsigned 64-bit range; a negative value is an OverflowError ("can't
// convert negative int to unsigned") under the argument's name.
bool read_size(PyObject* obj, const char* name, std::size_t& out) {
    // The assertion guarantees the cast below never narrows.
    static_assert(sizeof(std::size_t) == sizeof(unsigned long long));
    Ref value = index_value(obj, name);
    if (!value) return false;
    // 2^64-1 is both a valid value and the error sign, so PyErr_Occurred decides.
    const unsigned long long v = PyLong_AsUnsignedLongLong(value.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        wrap_argument_error(name);
        return false;
    }
    out = static_cast<std::size_t>(v);
    return true;
}

bool read_bool(PyObject* obj, const char* name, bool& out) {
    // Only True and False are accepted; 0, 1 or None are refused rather than tested for truth.
    if (!PyBool_Check(obj)) {
        std::string msg = "'";
        msg += _PyType_Name(Py_TYPE(obj));
        msg += "' object cannot be converted to 'bool'";
        argument_error(name, msg);
        return false;
    }
    out = obj == Py_True;
    return true;
}

bool read_string(PyObject* obj, const char* name, std::string& out) {
    if (!PyUnicode_Check(obj)) {
        std::string msg = "'";
        msg += _PyType_Name(Py_TYPE(obj));
        msg += "' object cannot be converted to 'str'";
        argument_error(name, msg);
        return false;
    }
    Py_ssize_t size = 0;
    // Fails with UnicodeEncodeError for strings holding lone surrogates; the buffer belongs to the
    // str, so it is copied.
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data == nullptr) {
        wrap_argument_error(name);
        return false;
    }
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

bool read_u64(PyObject* obj, const char* name, std::uint64_t& out) {
    // bool is an int subclass, so True reads as 1; objects that only have __index__ are refused.
    if (!PyLong_Check(obj)) {
        std::string msg = "'";
        msg += _PyType_Name(Py_TYPE(obj));
        msg += "' object cannot be interpreted as an unsigned 64-bit integer";
        argument_error(name, msg);
        return false;
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        wrap_argument_error(name);
        return false;
    }
    out = v;
    return true;
}

bool positional_at_most(const char* fname, Py_ssize_t nargs, Py_ssize_t max) {
    nargs = PyVectorcall_NARGS(nargs);
    if (nargs <= max) return true;
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd were given", fname, max,
                 max == 1 ? "" : "s", nargs);
    return false;
}

bool read_string_list(PyObject* obj, const char* name, const char* str_refusal, std::vector<std::string>& out) {
    // A str is refused first because it is itself a sequence of one-character strs.
    if (PyUnicode_Check(obj)) {
        argument_error(name, str_refusal);
        return false;
    }
    Ref seq = read_sequence(obj, name, "str");
    if (!seq) return false;
    // Cleared only once the sequence is obtained; if an item fails, out holds the items read
    // before it.
    out.clear();
    out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.get())));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
        std::string s;
        if (!read_string(PySequence_Fast_GET_ITEM(seq.get(), i), name, s)) return false;
        out.push_back(std::move(s));
    }
    return true;
}

PyObject* to_python(std::string_view s) {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// ---- types and functions -----------------------------------------------------------------
int add_type(PyObject* module, PyType_Spec* type_spec, PyTypeObject** out) {
    // The returned type is a new reference.
    PyObject* type = PyType_FromModuleAndSpec(module, type_spec, nullptr);
    if (type == nullptr) return -1;
    // PyModule_AddType takes its own reference, so on success the one returned above is kept in
    // *out, and on failure it is dropped.
    if (PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type)) < 0) {
        Py_DECREF(type);
        return -1;
    }
    // Keep one strong reference for the bindings that build instances.
    Py_XDECREF(reinterpret_cast<PyObject*>(*out));
    *out = reinterpret_cast<PyTypeObject*>(type);
    return 0;
}

int add_function(PyObject* module, PyMethodDef* def) {
    Ref name = Ref::steal(PyModule_GetNameObject(module));
    if (!name) return -1;
    // The module becomes the function's self and its name the function's __module__.
    Ref fn = Ref::steal(PyCMethod_New(def, module, name.get(), nullptr));
    if (!fn) return -1;
    // PyModule_AddObjectRef does not steal, so fn's reference is released when the Ref goes out of
    // scope.
    return PyModule_AddObjectRef(module, def->ml_name, fn.get());
}

}  // namespace korvalen::py
