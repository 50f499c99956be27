// Result<T, E>: a value or an error, the return type of every fallible core
// operation (input errors are values, never exceptions).
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "support/contract.h"

namespace korvalen {

// Wraps an error so that the Result and Status constructors can tell it apart from a value, even
// when T and E are the same type.
template <typename E>
struct Unexpected {
    E error;
};

// The argument type is decayed, so a string literal becomes Unexpected<const char*> and is
// converted into E only when the Result is built from it.
template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return {std::forward<E>(e)};
}

template <typename T, typename E>
class [[nodiscard]] Result {
public:
    // Constructing by index keeps the alternative unambiguous when T and E are the same or
    // mutually convertible types.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    template <typename G>
    Result(Unexpected<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { check_value(); return std::get<0>(v_); }
    const T& value() const& { check_value(); return std::get<0>(v_); }
    // The rvalue overload moves the value out, so std::move(result).value() leaves the Result
    // holding a moved-from T.
    T&& value() && { check_value(); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& {
        KORVALEN_ASSERT(!has_value(), "Result::error() called on a value");
        return std::get<1>(v_);
    }
    E&& error() && {
        KORVALEN_ASSERT(!has_value(), "Result::error() called on a value");
        return std::get<1>(std::move(v_));
    }

private:
    // Wrong-alternative access is checked with KORVALEN_ASSERT before std::get is reached.
    void check_value() const { KORVALEN_ASSERT(has_value(), "Result::value() called on an error"); }
    std::variant<T, E> v_;
};

// Result of an operation that yields nothing but may fail.
template <typename E>
class [[nodiscard]] Status {
public:
    // Default construction means success; err_ is then default-constructed, so E must be
    // default-constructible.
    Status() = default;
    template <typename G>
    Status(Unexpected<G> e) : err_(std::move(e.error)), ok_(false) {}  // NOLINT
    bool has_value() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }
    const E& error() const {
        KORVALEN_ASSERT(!ok_, "Status::error() called on success");
        return err_;
    }

private:
    E err_{};
    bool ok_ = true;
};

}  // namespace korvalen
