// A small streaming writer for compact JSON text: objects, arrays, keys and the
// system's number and string forms (text::append_json_number writes a non-finite
// number as null). Commas are placed by the writer, so a record's writer is one
// line per field. Keys are written as given (they are the caller's fixed names).
//
//     JsonWriter w(out);
//     w.begin_object().field("id", id).field("distance", d).end_object();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "support/text.h"

namespace korvalen {

class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    JsonWriter& begin_object() { return open('{'); }
    JsonWriter& end_object() { return close('}'); }
    JsonWriter& begin_array() { return open('['); }
    JsonWriter& end_array() { return close(']'); }

    // `"name":`, after a comma unless it opens its object; the value follows.
    JsonWriter& key(std::string_view name) {
        separate();
        out_ += '"';
        out_ += name;
        out_ += "\":";
        pending_value_ = true;
        return *this;
    }

    JsonWriter& value(double v) {
        separate();
        text::append_json_number(out_, v);
        return *this;
    }
    template <typename Int>
        requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>)
    JsonWriter& value(Int v) {
        separate();
        text::append_int(out_, v);
        return *this;
    }
    JsonWriter& value(bool v) {
        separate();
        out_ += v ? "true" : "false";
        return *this;
    }
    JsonWriter& value(std::string_view s) {
        separate();
        text::append_json_string(out_, s);
        return *this;
    }
    JsonWriter& value(const char* s) { return value(std::string_view(s)); }
    JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
    template <typename T>
    JsonWriter& value(const std::optional<T>& v) {
        return v ? value(*v) : null();
    }
    JsonWriter& null() {
        separate();
        out_ += "null";
        return *this;
    }
    // A value written by another writer: write(out) appends one complete JSON value.
    template <typename Write>
    JsonWriter& value_from(Write&& write) {
        separate();
        write(out_);
        return *this;
    }

    template <typename T>
    JsonWriter& field(std::string_view name, const T& v) {
        return key(name).value(v);
    }

    std::string& out() { return out_; }

private:
    JsonWriter& open(char c) {
        separate();
        out_ += c;
        first_ = true;
        return *this;
    }
    JsonWriter& close(char c) {
        out_ += c;
        first_ = false;
        pending_value_ = false;
        return *this;
    }
    // A value directly after its key takes no comma; elements and keys take one
    // unless they open their container.
    void separate() {
        if (pending_value_) {
            pending_value_ = false;
            return;
        }
        if (!first_) out_ += ',';
        first_ = false;
    }

    std::string& out_;
    bool first_ = true;
    bool pending_value_ = false;
};

}  // namespace korvalen
