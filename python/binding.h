// The extension's small C-API helper layer. Every binding source uses only these
// pieces on top of the raw CPython API:
//
// * Ref            owned reference (RAII); Ref::steal / Ref::borrow.
// * guarded(f)     runs a binding body; converts any C++ exception into a Python
//                  exception (ContractViolation and other internal failures raise
//                  the module's internal-failure exception, derived from
//                  BaseException), so no C++ exception ever reaches CPython.
// * without_gil(f) runs f with the interpreter lock released (RAII re-acquire).
// * parse_args     positional + keyword argument reading by parameter name with
//                  CPython-style TypeErrors for missing / duplicate / unexpected.
// * Signature      the same driven by a docstring's text signature, straight
//                  into typed variables (read_arg picks the reader by type).
// * read_*         argument converters; failures raise
//                  TypeError "argument '{name}': {message}" with the underlying
//                  conversion error as __cause__.
// * raise_*        error mapping: library errors -> ValueError (display text),
//                  store errors -> RuntimeError, borrow refusals -> RuntimeError.
// * Box<T>, add_type  a C++ value inside a Python object and the helper
//                  that creates the heap type and adds it to the module.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <vector>
#include <string_view>
#include <type_traits>
#include <utility>

#include "borrow.h"
#include "pythoncapi_compat.h"
#include "support/contract.h"

namespace korvalen::py {

// ---- owned references -----------------------------------------------------------------
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* o) noexcept { return Ref(o); }
    static Ref borrow(PyObject* o) noexcept {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(p_);
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* o) noexcept : p_(o) {}
    PyObject* p_ = nullptr;
};

// ---- errors ---------------------------------------------------------------------------------
// Creates the internal-failure exception class (once per process). Not added to
// the module.
int init_internal_error();
PyObject* internal_error_type() noexcept;

// Each returns nullptr so a binding can `return raise_value_error(msg);`.
std::nullptr_t raise_value_error(std::string_view message);
std::nullptr_t raise_runtime_error(std::string_view message);
std::nullptr_t raise_type_error(std::string_view message);
std::nullptr_t raise_internal_error(std::string_view message);

// Rule for argument conversion failures: wraps the currently raised exception in
// TypeError("argument '{name}': {str(exc)}") with the original as __cause__.
std::nullptr_t wrap_argument_error(const char* name);
// Same, for a failure detected by the binding: TypeError(message) becomes the cause.
std::nullptr_t argument_error(const char* name, std::string_view message);

// The items of an ordered collection argument as a list or tuple (PySequence_Fast),
// or null with an argument error: "'{type}' object is not a sequence of {what}" for
// objects that cannot be iterated and for dicts and sets (a dict iterates its keys
// and a set in no fixed order, so neither can stand for rows or labels), and a
// TypeError raised while iterating (a 0-d array) with the argument's name. Other
// exceptions raised while iterating propagate unchanged.
Ref read_sequence(PyObject* obj, const char* name, const char* what);

namespace detail {
void translate_current_exception() noexcept;
}

// Lets a long call that runs without the interpreter lock notice Ctrl-C. poll()
// takes the lock briefly (it must be called without it) and runs pending signal
// handlers; an exception one raises (KeyboardInterrupt) is held, poll() answers
// true, and raise_pending() sets it again once the call has the lock back for good
// (a plain KeyboardInterrupt when none is held).
class SignalWatch {
public:
    bool poll();
    std::nullptr_t raise_pending();

private:
    Ref type_, value_, traceback_;
};

// Runs a binding body returning PyObject* (nullptr on error) or int (-1 on error);
// any escaping C++ exception becomes a Python exception.
template <typename F>
auto guarded(F&& body) noexcept -> decltype(body()) {
    using R = decltype(body());
    try {
        return body();
    } catch (...) {
        detail::translate_current_exception();
    }
    if constexpr (std::is_pointer_v<R>) return nullptr;
    else return R(-1);
}

// Runs `work` with the interpreter lock released; it must not touch Python objects.
template <typename F>
decltype(auto) without_gil(F&& work) {
    struct Release {
        PyThreadState* state = PyEval_SaveThread();
        ~Release() { PyEval_RestoreThread(state); }
    } release;
    return std::forward<F>(work)();
}

// Borrow guards for mutable objects: the returned borrow is empty, with
// RuntimeError "Already mutably borrowed" / "Already borrowed" set, when refused.
inline Borrow borrow_shared(BorrowFlag& flag) {
    Borrow b = Borrow::shared(flag);
    if (!b) raise_runtime_error(BorrowFlag::kAlreadyMutablyBorrowed);
    return b;
}
inline Borrow borrow_exclusive(BorrowFlag& flag) {
    Borrow b = Borrow::exclusive(flag);
    if (!b) raise_runtime_error(BorrowFlag::kAlreadyBorrowed);
    return b;
}

// ---- argument reading -------------------------------------------------------------------
// Reads a METH_FASTCALL|METH_KEYWORDS call into out[0..names.size()) by parameter
// name; absent optional arguments stay nullptr (borrowed references).
bool parse_args(const char* fname, std::span<const char* const> names, std::size_t required,
                PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
// The same for tp_new / tp_call style calls (args tuple, kwargs dict or nullptr).
bool parse_args_tuple(const char* fname, std::span<const char* const> names, std::size_t required,
                      PyObject* args, PyObject* kwargs, PyObject** out);

// Any object with __float__ or __index__ (float, int, numpy scalars, ...).
bool read_double(PyObject* obj, const char* name, double& out);
// Python int only (bool included), must fit.
bool read_long(PyObject* obj, const char* name, long long& out);
// Non-negative Python int.
bool read_size(PyObject* obj, const char* name, std::size_t& out);
bool read_bool(PyObject* obj, const char* name, bool& out);
// str only, UTF-8.
bool read_string(PyObject* obj, const char* name, std::string& out);
// A Python int itself (no __index__) in [0, 2^64); anything else is refused with
// "'{type}' object cannot be interpreted as an unsigned 64-bit integer".
bool read_u64(PyObject* obj, const char* name, std::uint64_t& out);
// Read by read_arg with read_u64.
struct StrictU64 {
    std::uint64_t value = 0;
};
// Refuses more than `max` positional arguments (the rest are keyword-only) with
// TypeError "{fname}() takes {max} positional argument[s] but {n} were given".
bool positional_at_most(const char* fname, Py_ssize_t nargs, Py_ssize_t max);
// A sequence (or other iterable) of str. A plain str is refused with TypeError
// "argument '{name}': {str_refusal}" rather than read as its characters.
bool read_string_list(PyObject* obj, const char* name, const char* str_refusal, std::vector<std::string>& out);

// A custom reader for one argument: read_arg calls read(obj, name, out).
template <typename T>
struct With {
    bool (*read)(PyObject*, const char*, T&);
    T& out;
};
template <typename T>
With<T> with(bool (*read)(PyObject*, const char*, std::type_identity_t<T>&), T& out) {
    return {read, out};
}

// One argument into a C++ variable by its type: double, bool, long long,
// std::size_t, std::string and StrictU64 through the readers above; PyObject*
// borrows the object as given; std::optional<T> is empty for None; With runs its
// reader. An argument left out keeps the variable's value.
template <typename T>
bool read_arg(PyObject* obj, const char* name, T& out) {
    if (obj == nullptr) return true;
    if constexpr (std::is_same_v<T, PyObject*>) {
        out = obj;
        return true;
    } else if constexpr (requires { out.read(obj, name, out.out); }) {
        return out.read(obj, name, out.out);
    } else if constexpr (requires { out.emplace(); out.reset(); } && !std::is_same_v<T, std::string>) {
        if (obj == Py_None) {
            out.reset();
            return true;
        }
        return read_arg(obj, name, out.emplace());
    } else if constexpr (std::is_same_v<T, bool>) {
        return read_bool(obj, name, out);
    } else if constexpr (std::is_same_v<T, double>) {
        return read_double(obj, name, out);
    } else if constexpr (std::is_same_v<T, long long>) {
        return read_long(obj, name, out);
    } else if constexpr (std::is_same_v<T, std::size_t>) {
        return read_size(obj, name, out);
    } else if constexpr (std::is_same_v<T, StrictU64>) {
        return read_u64(obj, name, out.value);
    } else {
        static_assert(std::is_same_v<T, std::string>, "no reader for this argument type");
        return read_string(obj, name, out);
    }
}

// A call's parameters read from its text signature, the first line of its
// docstring as Python shows it: "nearest($self, query, k=5)",
// "fit(embeddings, *, solver='power')". Parameters with a default may be left
// out (the C++ variable keeps its initial value; the text after '=' documents
// it) and follow those without; those after '*' are keyword-only; "$self" and "/"
// are skipped. Errors are CPython's texts: "{f}() takes {n} positional
// argument[s] but {m} were given" past the '*', then those of parse_args, then
// each reader's in parameter order.
class Signature {
public:
    explicit Signature(std::string_view doc);
    // The function's name, as "f() ..." messages show it.
    const std::string& function() const noexcept { return function_; }
    std::size_t size() const noexcept { return names_.size(); }
    const char* name(std::size_t i) const noexcept { return names_[i]; }

    // Reads a fast call into one variable per parameter, in order.
    template <typename... Out>
    bool read(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Out&&... out) const {
        PyObject* raw[sizeof...(Out) + 1];
        KORVALEN_ASSERT(size() == sizeof...(Out), "one variable per parameter");
        return parse(args, nargs, kwnames, raw) && read_each(raw, std::index_sequence_for<Out...>(), out...);
    }
    // The same for a constructor (tp_new: an args tuple and a kwargs dict or nullptr).
    template <typename... Out>
    bool read_tuple(PyObject* args, PyObject* kwargs, Out&&... out) const {
        PyObject* raw[sizeof...(Out) + 1];
        KORVALEN_ASSERT(size() == sizeof...(Out), "one variable per parameter");
        return parse_tuple(args, kwargs, raw) && read_each(raw, std::index_sequence_for<Out...>(), out...);
    }

private:
    bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** raw) const;
    bool parse_tuple(PyObject* args, PyObject* kwargs, PyObject** raw) const;
    template <typename... Out, std::size_t... I>
    bool read_each(PyObject* const* raw, std::index_sequence<I...>, Out&... out) const {
        return (read_arg(raw[I], names_[I], out) && ...);
    }

    std::string function_;
    std::vector<std::string> storage_;
    std::vector<const char*> names_;
    std::size_t required_ = 0;
    Py_ssize_t positional_ = -1;  // where '*' stands, -1 without one
};

// A fast-call C function as a method table's PyCFunction, and the flags of a fast
// call with keywords.
template <typename F>
constexpr PyCFunction as_cfunction(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}
inline constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// ---- objects that hold a C++ value ---------------------------------------------------------
template <typename T>
struct Box {
    PyObject_HEAD
    T value;
};

template <typename T>
T& unbox(PyObject* self) noexcept {
    return reinterpret_cast<Box<T>*>(self)->value;
}

// Allocates an instance of `type` holding `value`.
template <typename T>
PyObject* box_new(PyTypeObject* type, T value) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (obj == nullptr) return nullptr;
    new (&reinterpret_cast<Box<T>*>(obj)->value) T(std::move(value));
    return obj;
}

template <typename T>
void box_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<Box<T>*>(self)->value.~T();
    type->tp_free(self);
    Py_DECREF(type);
}

// True when `obj` is an instance of `type` (no subclasses are ever created).
inline bool is_instance(PyObject* obj, PyTypeObject* type) noexcept {
    return PyObject_TypeCheck(obj, type) != 0;
}

// Reads an argument that must be an instance of `type`.
template <typename T>
const T* read_instance(PyObject* obj, PyTypeObject* type, const char* name) {
    if (!is_instance(obj, type)) {
        std::string msg = "'";
        msg += _PyType_Name(Py_TYPE(obj));
        msg += "' object cannot be converted to '";
        msg += _PyType_Name(type);
        msg += "'";
        argument_error(name, msg);
        return nullptr;
    }
    return &unbox<T>(obj);
}

// Creates a heap type from `type_spec` (with the module as its defining module), adds it
// to the module under its short name and stores it in *out (a strong reference
// kept for the life of the process).
int add_type(PyObject* module, PyType_Spec* type_spec, PyTypeObject** out);

// Adds one module-level function.
int add_function(PyObject* module, PyMethodDef* def);

// Flags for immutable value classes.
inline constexpr unsigned long kImmutableFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;

// Building results.
inline PyObject* to_python(double v) { return PyFloat_FromDouble(v); }
PyObject* to_python(std::string_view s);

}  // namespace korvalen::py
