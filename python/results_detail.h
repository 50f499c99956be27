// Pieces shared by the result-class sources: the JSON methods and the repr
// builder. Internal to results*.cpp and the navigator report classes (which share
// the repr builder).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "results.h"
#include "value_class.h"
#include "support/text.h"

namespace korvalen::py::results_detail {

// to_json($self): the value's compact JSON object.
template <typename T>
PyObject* to_json_method(PyObject* self, PyObject*) {
    return guarded([&] { return to_python(to_json(unbox<T>(self))); });
}

// from_json(json), a static method: reads a value and builds the instance; any
// reading failure is a ValueError with the reader's message.
template <typename T, Result<T, std::string> (*Read)(std::string_view)>
PyObject* from_json_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature sig("from_json(json)");
        std::string text;
        if (!sig.read(args, nargs, kwnames, text)) return nullptr;
        auto value = Read(text);
        if (!value) return raise_value_error(value.error());
        return box_new(value_type<T>, std::move(*value));
    });
}

// The two JSON rows of a method table for a class boxing T.
#define KORVALEN_RESULT_JSON_METHODS(T, read)                                                 \
    {"to_json", ::korvalen::py::results_detail::to_json_method<T>, METH_NOARGS,                   \
     "to_json($self)\n--\n\nThe value as one compact JSON object, keys in sorted order."},          \
    {"from_json",                                                                                  \
     ::korvalen::py::as_cfunction(                                                 \
         &::korvalen::py::results_detail::from_json_method<T, read>),                        \
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,                                                 \
     "from_json(json)\n--\n\nA value read back from the text to_json writes; raises ValueError naming " \
     "the first missing or mistyped field."}

// Builds "Name(a=.., b=..)" texts field by field.
class Repr {
public:
    explicit Repr(std::string_view head) {
        s_ = head;
        s_ += '(';
    }
    Repr& quoted(const char* name, std::string_view v) {
        open(name);
        text::append_quoted(s_, v);
        return *this;
    }
    Repr& plain(const char* name, std::string_view v) {
        open(name);
        s_ += v;
        return *this;
    }
    Repr& fixed4(const char* name, double v) {
        open(name);
        text::append_fixed(s_, v, 4);
        return *this;
    }
    Repr& count(const char* name, std::uint64_t v) {
        open(name);
        text::append_int(s_, v);
        return *this;
    }
    Repr& boolean(const char* name, bool v) {
        open(name);
        s_ += v ? "true" : "false";
        return *this;
    }
    PyObject* done() {
        s_ += ')';
        return to_python(s_);
    }

private:
    void open(const char* name) {
        if (!first_) s_ += ", ";
        first_ = false;
        s_ += name;
        s_ += '=';
    }
    std::string s_;
    bool first_ = true;
};


}  // namespace korvalen::py::results_detail
