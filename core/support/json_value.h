// The JSON value model shared by every record reader and writer, and the reading
// rules common to all records.
//
// * Value     an ordered JSON value (objects keep their document / insertion order).
// * parse     strict JSON text to a Value; a key that occurs twice in one object is
//             an error naming the key. Every error carries "at line L, column C".
// * append    writes a Value (compact, or indented by `indent` spaces), numbers in
//             the system's JSON form (text::append_json_number), strings escaped.
// * Reader    reads scalar fields and records from a Value with the common rules:
//             a record is an object (unknown keys skipped, duplicates an error) or
//             an array read positionally; absent fields keep the values the caller
//             put in the record beforehand (its defaults), except fields marked
//             required ("missing field `key`"); unsigned fields take
//             only non-negative integers, float fields integers and floats.
// * read_text parse + read, with the error's position in the text appended.
//
// Values with no JSON form (a foreign object handed in by a binding) are held as
// an opaque marker that carries a description; they are skipped like any value
// under an unknown key and reported by description when a field reads them.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/contract.h"
#include "support/result.h"

namespace korvalen::json {

// A JSON value: null, boolean, integer (signed or unsigned 64-bit, as the text or
// the caller gave it), floating point, string, array, object (members in document
// / insertion order), or an opaque marker (a value with no JSON form, carrying a
// description). The parser behind `parse` stays private to json_value.cpp.
class Value {
public:
    enum class value_t : std::uint8_t {
        null, object, array, string, boolean, number_integer, number_unsigned, number_float, binary
    };
    struct Member;

    Value() noexcept {}
    Value(std::nullptr_t) noexcept {}
    Value(bool b) noexcept : type_(value_t::boolean) { scalar_.boolean = b; }
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    Value(I v) noexcept {
        if constexpr (std::is_signed_v<I>) {
            type_ = value_t::number_integer;
            scalar_.integer = v;
        } else {
            type_ = value_t::number_unsigned;
            scalar_.unsigned_integer = v;
        }
    }
    Value(double d) noexcept : type_(value_t::number_float) { scalar_.floating = d; }
    Value(std::string s) noexcept : type_(value_t::string), string_(std::move(s)) {}
    Value(std::string_view s) : Value(std::string(s)) {}
    Value(const char* s) : Value(std::string(s)) {}

    static Value object() {
        Value v;
        v.type_ = value_t::object;
        return v;
    }
    static Value array(std::initializer_list<Value> items = {}) {
        Value v;
        v.type_ = value_t::array;
        v.array_.assign(items.begin(), items.end());
        return v;
    }
    // The opaque marker; see json::opaque.
    static Value marker(std::string description) {
        Value v;
        v.type_ = value_t::binary;
        v.string_ = std::move(description);
        return v;
    }

    value_t type() const noexcept { return type_; }
    bool is_null() const noexcept { return type_ == value_t::null; }
    bool is_boolean() const noexcept { return type_ == value_t::boolean; }
    bool is_number() const noexcept { return is_number_integer() || type_ == value_t::number_float; }
    // Signed or unsigned integers.
    bool is_number_integer() const noexcept {
        return type_ == value_t::number_integer || type_ == value_t::number_unsigned;
    }
    bool is_number_unsigned() const noexcept { return type_ == value_t::number_unsigned; }
    bool is_number_float() const noexcept { return type_ == value_t::number_float; }
    bool is_string() const noexcept { return type_ == value_t::string; }
    bool is_array() const noexcept { return type_ == value_t::array; }
    bool is_object() const noexcept { return type_ == value_t::object; }
    bool is_opaque() const noexcept { return type_ == value_t::binary; }

    // The value as T: bool (a boolean), std::string (a string), or a number type
    // (any number, converted as static_cast does). Anything else is a contract
    // violation: callers check the type first.
    template <typename T>
    T get() const;
    // The string of a string value, or the description of an opaque marker.
    const std::string& string_ref() const;

    // Elements of an array or members of an object; 0 for null, 1 for a scalar.
    std::size_t size() const noexcept;
    bool empty() const noexcept { return size() == 0; }

    // Arrays (a null value becomes an empty array first).
    void push_back(Value v);
    template <typename... Args>
    Value& emplace_back(Args&&... args) {
        make_array();
        return array_.emplace_back(std::forward<Args>(args)...);
    }
    Value& operator[](std::size_t i);
    const Value& operator[](std::size_t i) const;
    Value& operator[](int i) { return (*this)[static_cast<std::size_t>(i)]; }
    const Value& operator[](int i) const { return (*this)[static_cast<std::size_t>(i)]; }

    // Objects: the member's value, inserted as null at the end when absent (a null
    // value becomes an empty object first). The const form requires the member.
    Value& operator[](std::string_view key);
    Value& operator[](const char* key) { return (*this)[std::string_view(key)]; }
    Value& operator[](const std::string& key) { return (*this)[std::string_view(key)]; }
    const Value& operator[](std::string_view key) const;
    const Value& operator[](const char* key) const { return (*this)[std::string_view(key)]; }
    const Value& operator[](const std::string& key) const { return (*this)[std::string_view(key)]; }
    bool contains(std::string_view key) const noexcept;
    // Removes the member `key`; returns how many were removed (0 or 1).
    std::size_t erase(std::string_view key);

    // Iteration over array elements or object members (in order); key() and value()
    // name a member's parts. Null and scalar values iterate over nothing.
    template <bool Const>
    class basic_iterator {
    public:
        using value_type = Value;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<Const, const Value&, Value&>;
        using pointer = std::conditional_t<Const, const Value*, Value*>;
        using iterator_category = std::forward_iterator_tag;
        using ElementPtr = std::conditional_t<Const, const Value*, Value*>;
        using MemberPtr = std::conditional_t<Const, const Member*, Member*>;

        basic_iterator() = default;
        basic_iterator(ElementPtr e, MemberPtr m) : element_(e), member_(m) {}
        operator basic_iterator<true>() const { return {element_, member_}; }

        reference operator*() const;
        pointer operator->() const { return &**this; }
        basic_iterator& operator++() {
            if (member_ != nullptr) ++member_;
            else ++element_;
            return *this;
        }
        basic_iterator operator++(int) {
            basic_iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const basic_iterator& o) const { return element_ == o.element_ && member_ == o.member_; }
        const std::string& key() const;
        reference value() const { return **this; }

    private:
        ElementPtr element_ = nullptr;
        MemberPtr member_ = nullptr;
    };
    using iterator = basic_iterator<false>;
    using const_iterator = basic_iterator<true>;

    iterator begin() noexcept;
    iterator end() noexcept;
    const_iterator begin() const noexcept;
    const_iterator end() const noexcept;
    iterator find(std::string_view key) noexcept;
    const_iterator find(std::string_view key) const noexcept;

    // Structural equality; numbers compare by value across integer and float kinds.
    friend bool operator==(const Value& a, const Value& b) noexcept;

private:
    void make_array();
    void make_object();

    value_t type_ = value_t::null;
    union Scalar {
        bool boolean;
        std::int64_t integer;
        std::uint64_t unsigned_integer;
        double floating;
    } scalar_{};
    std::string string_;         // string, or an opaque marker's description
    std::vector<Value> array_;   // array elements
    std::vector<Member> object_; // object members, in order
};

struct Value::Member {
    std::string key;
    Value value;
};

template <bool Const>
typename Value::basic_iterator<Const>::reference Value::basic_iterator<Const>::operator*() const {
    return member_ != nullptr ? member_->value : *element_;
}

template <bool Const>
const std::string& Value::basic_iterator<Const>::key() const {
    KORVALEN_ASSERT(member_ != nullptr, "json::Value iterator: key() of an object member");
    return member_->key;
}

template <typename T>
T Value::get() const {
    if constexpr (std::is_same_v<T, bool>) {
        KORVALEN_ASSERT(type_ == value_t::boolean, "json::Value::get<bool> of a boolean");
        return scalar_.boolean;
    } else if constexpr (std::is_same_v<T, std::string>) {
        KORVALEN_ASSERT(type_ == value_t::string, "json::Value::get<std::string> of a string");
        return string_;
    } else {
        static_assert(std::is_arithmetic_v<T>, "json::Value::get: bool, std::string or a number type");
        switch (type_) {
            case value_t::number_integer: return static_cast<T>(scalar_.integer);
            case value_t::number_unsigned: return static_cast<T>(scalar_.unsigned_integer);
            case value_t::number_float: return static_cast<T>(scalar_.floating);
            default: KORVALEN_ASSERT(false, "json::Value::get<number> of a number");
        }
        return T{};
    }
}

inline void Value::push_back(Value v) {
    make_array();
    array_.push_back(std::move(v));
}

// Strict JSON (RFC 8259, no comments, no trailing text), nested at most 128 levels
// deep ("recursion limit exceeded"). Errors are messages such as
// "syntax error while parsing value - unexpected '}'; expected ... at line 1, column 9"
// or "duplicate field \"min_size\" at line 3, column 15".
Result<Value, std::string> parse(std::string_view text);
// Parses the value in text[begin, end) alone (nothing else may follow it there);
// positions in errors count from the start of `text`, so a document made of
// several parts (one record per line) reports where in the whole text it failed.
// `ended_early`, when given, tells on failure whether the parser reached the end of
// the range inside a value (a document cut off, not one written wrong).
Result<Value, std::string> parse(std::string_view text, std::size_t begin, std::size_t end,
                                 bool* ended_early = nullptr);
// The syntax error of the text in [begin, end), or none, found without building a
// value: memory stays bounded by the longest token whatever the document's size.
std::optional<std::string> syntax_error(std::string_view text, std::size_t begin, std::size_t end);

// Writes `value`; indent < 0 is compact (no whitespace at all), otherwise newlines
// and `indent` spaces per level, starting at nesting level `depth` (for a value
// embedded in an indented document). Opaque markers write as null.
void append(std::string& out, const Value& value, int indent = -1, int depth = 0);
std::string dump(const Value& value, int indent = -1);

// Opaque marker for a value that has no JSON form; `description` names it in
// reading errors ("Python object of type 'set'").
Value opaque(std::string_view description);

// What a value is, for error messages: "null", "boolean true", "integer -3",
// "floating point 2.5", "string \"x\"", "array", "object", or an opaque description.
std::string describe(const Value& value);

// One step from a record to one of its fields: the key, or the position of an
// element read positionally (then `key` holds the field name for messages).
struct PathStep {
    std::string key;
    std::size_t index = 0;
    bool positional = false;
};
using Path = std::vector<PathStep>;

struct ReadError {
    std::string message;  // already names the field path
    Path path;            // where in the document; used to locate it in JSON text
};

// 1-based line; column = characters read on that line up to the point of interest.
struct TextPosition {
    std::size_t line = 1;
    std::size_t column = 0;
};

// The 1-based line and column of a byte offset in `text`.
TextPosition position_of(std::string_view text, std::size_t offset);

// Appends " at line L, column C", the form every JSON reading error ends with.
void append_position(std::string& out, TextPosition pos);

// A parser's message ("[json.exception.parse_error.101] parse error at line 1,
// column 9: X") as "X at line L, column C" for the byte offset where it stopped.
std::string syntax_message(std::string_view what, std::string_view text, std::size_t offset);
// The same at a position already worked out.
std::string syntax_message(std::string_view what, TextPosition pos);

// Iterator over the text that publishes how far the parser has read, so that
// events without a position of their own (a key, a value) can be located.
class CountingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    CountingIterator(const char* p, const char** high) : p_(p), high_(high) {}
    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        ++p_;
        if (high_ != nullptr) *high_ = p_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
    bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

private:
    const char* p_ = nullptr;
    const char** high_ = nullptr;
};

// Where the value at `path` is in `text` (just after its first token), if present.
std::optional<TextPosition> locate(std::string_view text, const Path& path);
// The same for the value held in text[begin, end), positions counted from the start
// of `text`.
std::optional<TextPosition> locate(std::string_view text, std::size_t begin, std::size_t end,
                                   const Path& path);

class Reader;

// One field of a record: its key, how to read its value into the record, whether
// the key must be present ("missing field `key`" otherwise; fields that are not
// required keep their defaults when absent), and how to write it: write(record, out)
// sets out to the field's value, or returns false to leave the field out of the
// written form. One table serves the reader and the writer (write_record), so the
// two cannot disagree on names or order. `member` and `member_if_set` make both
// functions for a data member.
template <typename Record>
struct Field {
    std::string_view name;
    bool (*read)(Reader& reader, const Value& value, Record& record);
    bool required = false;
    bool (*write)(const Record& record, Value& out) = nullptr;
};

class Reader {
public:
    // Scalars. Each returns false after recording an error that names the field.
    bool read_u64(const Value& value, std::uint64_t& out);
    bool read_f64(const Value& value, double& out);
    // A number that is neither NaN nor infinite (a configuration's float fields).
    bool read_finite_f64(const Value& value, double& out);
    bool read_string(const Value& value, std::string& out);

    // A unit variant of an enumeration: the variant name as a string, exactly
    // (case-sensitive), or the one-key object {"Name": null}.
    bool read_variant(const Value& value, std::span<const std::string_view> names,
                      std::size_t& out);

    // A record whose fields hold their defaults on entry; `fields` is in
    // declaration order (the positional order of the array form).
    template <typename Record, std::size_t N>
    bool read_record(const Value& value, std::string_view type_name,
                     const Field<Record> (&fields)[N], Record& record);

    // Records an error at the current field path; returns false.
    bool fail(std::string_view message);

    const ReadError& error() const { return *error_; }

    // The keys that records skipped because no field has their name, as dotted
    // paths from the top ("umap.bogus"), in reading order.
    const std::vector<std::string>& skipped_keys() const { return skipped_; }

private:
    bool begin_record(const Value& value, std::string_view type_name, std::size_t field_count);
    bool fail_missing(std::string_view name);
    bool fail_duplicate();
    std::string path_text() const;

    void note_skipped(const std::string& key);

    Path path_;
    std::optional<ReadError> error_;
    std::vector<std::string> skipped_;
};

template <typename Record, std::size_t N>
bool Reader::read_record(const Value& value, std::string_view type_name,
                         const Field<Record> (&fields)[N], Record& record) {
    if (!begin_record(value, type_name, N)) return false;
    if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            path_.push_back({std::string(fields[i].name), i, true});
            if (!fields[i].read(*this, value[i], record)) return false;
            path_.pop_back();
        }
        for (std::size_t i = value.size(); i < N; ++i)
            if (fields[i].required) return fail_missing(fields[i].name);
        return true;
    }
    bool seen[N] = {};
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        std::size_t f = 0;
        while (f < N && fields[f].name != key) ++f;
        if (f == N) {  // not a field: skipped with its value
            note_skipped(key);
            continue;
        }
        path_.push_back({key, 0, false});
        if (seen[f]) return fail_duplicate();
        seen[f] = true;
        if (!fields[f].read(*this, it.value(), record)) return false;
        path_.pop_back();
    }
    for (std::size_t f = 0; f < N; ++f)
        if (fields[f].required && !seen[f]) return fail_missing(fields[f].name);
    return true;
}

// A record of its own (not nested in another): read from defaults with a fresh
// Reader, or the reading error.
template <typename Record, std::size_t N>
Result<Record, ReadError> read_record_value(const Value& value, std::string_view type_name,
                                            const Field<Record> (&fields)[N]) {
    Record record;
    Reader reader;
    if (!reader.read_record(value, type_name, fields, record)) return unexpected(reader.error());
    return record;
}

// The object form of `record`: its fields in table order, each as its write gives it
// (fields without a write, or whose write declines, are left out).
template <typename Record, std::size_t N>
Value write_record(const Field<Record> (&fields)[N], const Record& record) {
    Value out = Value::object();
    for (const Field<Record>& field : fields) {
        Value v;
        if (field.write && field.write(record, v)) out[field.name] = std::move(v);
    }
    return out;
}

// ---- fields stored in one data member ------------------------------------------------------
// Unsigned integers, floats, strings, booleans and optional ones of these (null when
// absent) are read by the Reader's rules and written as their own JSON type (a float
// stays a float even when whole).
bool read_member(Reader& reader, const Value& value, std::uint64_t& out);
bool read_member(Reader& reader, const Value& value, double& out);
bool read_member(Reader& reader, const Value& value, std::string& out);
bool read_member(Reader& reader, const Value& value, bool& out);
template <typename T>
bool read_member(Reader& reader, const Value& value, std::optional<T>& out) {
    if (value.is_null()) {
        out.reset();
        return true;
    }
    T x{};
    if (!read_member(reader, value, x)) return false;
    out = std::move(x);
    return true;
}
template <typename T>
Value member_value(const T& x) { return Value(x); }
template <typename T>
Value member_value(const std::optional<T>& x) { return x ? Value(*x) : Value(nullptr); }

template <typename>
struct MemberOf;
template <typename R, typename T>
struct MemberOf<T R::*> {
    using Record = R;
    using Type = T;
};

template <auto Member, bool IfSet>
struct MemberCodec {
    using Record = typename MemberOf<decltype(Member)>::Record;
    static bool read(Reader& reader, const Value& value, Record& record) {
        return read_member(reader, value, record.*Member);
    }
    static bool write(const Record& record, Value& out) {
        if constexpr (IfSet)
            if (record.*Member == Record{}.*Member) return false;
        out = member_value(record.*Member);
        return true;
    }
};

// The field `name` held in `Member`, always written.
template <auto Member>
constexpr Field<typename MemberOf<decltype(Member)>::Record> member(std::string_view name, bool required = false) {
    using Codec = MemberCodec<Member, false>;
    return {name, Codec::read, required, Codec::write};
}

// The same, written only when it differs from the default-constructed record's value
// (so the written forms of records that leave it alone do not change).
template <auto Member>
constexpr Field<typename MemberOf<decltype(Member)>::Record> member_if_set(std::string_view name) {
    using Codec = MemberCodec<Member, true>;
    return {name, Codec::read, false, Codec::write};
}

// An enumeration held in `Member` as the unit variant Names[value] (read by
// read_variant), always written or only when set.
template <auto Member, const auto& Names, bool IfSet = false>
constexpr Field<typename MemberOf<decltype(Member)>::Record> variant_member(std::string_view name) {
    using Record = typename MemberOf<decltype(Member)>::Record;
    using Enum = typename MemberOf<decltype(Member)>::Type;
    constexpr auto read = [](Reader& reader, const Value& value, Record& record) {
        std::size_t index = 0;
        if (!reader.read_variant(value, Names, index)) return false;
        record.*Member = static_cast<Enum>(index);
        return true;
    };
    constexpr auto write = [](const Record& record, Value& out) {
        if constexpr (IfSet)
            if (record.*Member == Record{}.*Member) return false;
        out = Value(Names[static_cast<std::size_t>(record.*Member)]);
        return true;
    };
    return {name, +read, false, +write};
}

// A string literal as a template argument (a nested record's type name).
template <std::size_t N>
struct Literal {
    constexpr Literal(const char (&text)[N]) { std::copy_n(text, N, chars); }
    constexpr std::string_view view() const { return {chars, N - 1}; }
    char chars[N];
};

// A nested record held in `Member`, read and written by its own field table.
template <auto Member, const auto& Fields, Literal TypeName>
constexpr Field<typename MemberOf<decltype(Member)>::Record> record_member(std::string_view name) {
    using Record = typename MemberOf<decltype(Member)>::Record;
    constexpr auto read = [](Reader& reader, const Value& value, Record& record) {
        return reader.read_record(value, TypeName.view(), Fields, record.*Member);
    };
    constexpr auto write = [](const Record& record, Value& out) {
        out = write_record(Fields, record.*Member);
        return true;
    };
    return {name, +read, false, +write};
}

// Parses the value in text[begin, end) and reads it with `read` (a function from
// Value to Result<T, ReadError>); a reading error gets the position of the offending
// value appended, counted from the start of `text`.
template <typename T, typename ReadFn>
Result<T, std::string> read_text(std::string_view text, std::size_t begin, std::size_t end, ReadFn read) {
    auto value = parse(text, begin, end);
    if (!value) return unexpected(std::move(value).error());
    Result<T, ReadError> record = read(*value);
    if (record) return std::move(record).value();
    std::string message = record.error().message;
    if (auto pos = locate(text, begin, end, record.error().path)) {
        message += " at line ";
        message += std::to_string(pos->line);
        message += ", column ";
        message += std::to_string(pos->column);
    }
    return unexpected(std::move(message));
}

// The same for the whole text.
template <typename T, typename ReadFn>
Result<T, std::string> read_text(std::string_view text, ReadFn read) {
    return read_text<T>(text, 0, text.size(), read);
}

}  // namespace korvalen::json
