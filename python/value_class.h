// Classes that box one C++ value, from one table each: a Python class holding a
// record T, its read-only properties listed as rows of KORVALEN_FIELD (the getter
// is chosen from the member's type; a class may add its own getters and setters
// rows), its repr, optional methods, compared by value or by identity. Instances
// are built with make_value(v); the class cannot be instantiated from Python
// unless it names a constructor.
//
// Property conversions: double -> float, unsigned/signed integers -> int, bool ->
// bool, std::string -> str, an enumeration -> its name (name_of), std::optional ->
// None or the value, std::array / std::vector -> a new list, std::pair -> a tuple,
// another registered record -> a new instance of its class.
#pragma once

#include <array>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding.h"
#include "pipeline/result_values.h"

namespace korvalen::py {

// The class of each boxed record type, set when the class is registered.
template <typename T>
inline PyTypeObject* value_type = nullptr;

// A new instance holding a copy of `v`.
template <typename T>
PyObject* make_value(const T& v) {
    return guarded([&] { return box_new(value_type<T>, v); });
}

// An argument that must be an instance of T's class.
template <typename T>
const T* read_value(PyObject* obj, const char* name) {
    return read_instance<T>(obj, value_type<T>, name);
}

namespace value_detail {
template <typename>
inline constexpr bool is_optional = false;
template <typename M>
inline constexpr bool is_optional<std::optional<M>> = true;
template <typename>
inline constexpr bool is_list = false;
template <typename M, std::size_t N>
inline constexpr bool is_list<std::array<M, N>> = true;
template <typename M>
inline constexpr bool is_list<std::vector<M>> = true;
template <typename>
inline constexpr bool is_pair = false;
template <typename A, typename B>
inline constexpr bool is_pair<std::pair<A, B>> = true;

template <typename>
struct member_of;
template <typename C, typename M>
struct member_of<M C::*> {
    using owner = C;
};
}  // namespace value_detail

// A new list holding make(v) (a new reference, or nullptr with an error set) for
// each value of a sequence, in order.
template <typename Seq, typename Make>
PyObject* make_list(const Seq& values, Make&& make) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(std::size(values))));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (const auto& v : values) {
        PyObject* item = make(v);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), i++, item);
    }
    return list.release();
}

// One value as Python sees it (a new reference, or nullptr with an error set).
template <typename M>
PyObject* to_object(const M& v) {
    using namespace value_detail;
    if constexpr (std::is_same_v<M, bool>) {
        return PyBool_FromLong(v);
    } else if constexpr (std::is_floating_point_v<M>) {
        return PyFloat_FromDouble(v);
    } else if constexpr (std::is_integral_v<M> && std::is_unsigned_v<M>) {
        return PyLong_FromUnsignedLongLong(v);
    } else if constexpr (std::is_integral_v<M>) {
        return PyLong_FromLongLong(v);
    } else if constexpr (std::is_enum_v<M>) {
        return to_python(name_of(v));
    } else if constexpr (std::is_same_v<M, std::string>) {
        return to_python(v);
    } else if constexpr (is_optional<M>) {
        if (!v) Py_RETURN_NONE;
        return to_object(*v);
    } else if constexpr (is_list<M>) {
        return make_list(v, [](const auto& item) { return to_object(item); });
    } else if constexpr (is_pair<M>) {
        Ref first = Ref::steal(to_object(v.first));
        if (!first) return nullptr;
        Ref second = Ref::steal(to_object(v.second));
        if (!second) return nullptr;
        return PyTuple_Pack(2, first.get(), second.get());
    } else {
        return box_new(value_type<M>, v);
    }
}

// The property getter of one member.
template <auto Member>
PyObject* field(PyObject* self, void*) {
    using T = typename value_detail::member_of<decltype(Member)>::owner;
    return guarded([&] { return to_object(unbox<T>(self).*Member); });
}

// A property row: the member's name, its getter and its docstring.
#define KORVALEN_FIELD(T, member, doc) \
    { #member, ::korvalen::py::field<&T::member>, nullptr, doc, nullptr }
// The end of a property table.
#define KORVALEN_END_FIELDS \
    { nullptr, nullptr, nullptr, nullptr, nullptr }

// How a value class compares: by value (==; unhashable) or by identity.
enum class Compare { ByValue, ByIdentity };

struct ValueClass {
    const char* name;  // "korvalen.NearestHit"; a literal, it outlives the class
    const char* doc;
    reprfunc repr;
    PyGetSetDef* fields;
    PyMethodDef* methods = nullptr;
    newfunc construct = nullptr;  // tp_new; without one the class cannot be instantiated
    // Further slots ({0, nullptr}-terminated), e.g. Py_sq_length, and the object's
    // layout when it is not Box<T> (its size and deallocator).
    const PyType_Slot* extra = nullptr;
    int object_size = 0;
    destructor dealloc = nullptr;
};

template <typename T>
PyObject* compare_by_value(PyObject* self, PyObject* other, int op) {
    if ((op == Py_EQ || op == Py_NE) && Py_TYPE(other) == Py_TYPE(self)) {
        const bool equal = unbox<T>(self) == unbox<T>(other);
        return PyBool_FromLong(op == Py_EQ ? equal : !equal);
    }
    Py_RETURN_NOTIMPLEMENTED;
}

// Creates the class of T and adds it to the module.
template <typename T, Compare C>
int add_value_class(PyObject* module, const ValueClass& c) {
    std::vector<PyType_Slot> slots{
        {Py_tp_doc, const_cast<char*>(c.doc)},
        {Py_tp_dealloc, reinterpret_cast<void*>(c.dealloc != nullptr ? c.dealloc : box_dealloc<T>)},
        {Py_tp_repr, reinterpret_cast<void*>(c.repr)},
    };
    if (c.fields != nullptr) slots.push_back({Py_tp_getset, c.fields});
    if (c.methods != nullptr) slots.push_back({Py_tp_methods, c.methods});
    if (c.construct != nullptr) slots.push_back({Py_tp_new, reinterpret_cast<void*>(c.construct)});
    for (const PyType_Slot* x = c.extra; x != nullptr && x->slot != 0; ++x) slots.push_back(*x);
    if constexpr (C == Compare::ByValue) slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(compare_by_value<T>)});
    slots.push_back({0, nullptr});
    const unsigned long flags = kImmutableFlags | (c.construct != nullptr ? 0 : Py_TPFLAGS_DISALLOW_INSTANTIATION);
    const int size = c.object_size != 0 ? c.object_size : static_cast<int>(sizeof(Box<T>));
    PyType_Spec type_form{c.name, size, 0, static_cast<unsigned int>(flags), slots.data()};
    return add_type(module, &type_form, &value_type<T>);
}

}  // namespace korvalen::py
