/*
 * Implements a small JSON value type, its text form and a typed field reader on top of nlohmann's
 * SAX parser. Parsing drives event handlers: DomBuilder checks nesting depth and duplicate keys
 * and passes the events on to ValueBuilder, which places each value in the tree; SyntaxOnly only
 * reports errors, and Locator follows the same events to find where the value at a given path
 * starts. Error positions become a line and column through position_of, counted from the start of
 * the whole text even when only a range of it is parsed. dump writes a Value back as text, and
 * Reader turns Values into fields with messages naming the field's path.
 */
#include "support/json_value.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>
#include <utility>

// The parser is used here only; nothing outside this file sees its types.
#include <nlohmann/json.hpp>

#include "support/text.h"

namespace korvalen::json {

// ---- Value -------------------------------------------------------------------------------------

const std::string& Value::string_ref() const {
    // Binary values keep the marker's description in string_, so both types read the same field.
    KORVALEN_ASSERT(type_ == value_t::string || type_ == value_t::binary,
                    "json::Value::string_ref of a string or an opaque marker");
    return string_;
}

// Null counts as 0 and every scalar as 1.
std::size_t Value::size() const noexcept {
    switch (type_) {
        case value_t::null: return 0;
        case value_t::array: return array_.size();
        case value_t::object: return object_.size();
        default: return 1;
    }
}

// A null value becomes an empty array on its first array operation; any other non-array type fails
// the assertion.
void Value::make_array() {
    if (type_ == value_t::null) type_ = value_t::array;
    KORVALEN_ASSERT(type_ == value_t::array, "json::Value: array operation on an array");
}

// Same rule as make_array: null turns into an empty object, any other non-object fails.
void Value::make_object() {
    if (type_ == value_t::null) type_ = value_t::object;
    KORVALEN_ASSERT(type_ == value_t::object, "json::Value: object operation on an object");
}

Value& Value::operator[](std::size_t i) {
    KORVALEN_ASSERT(type_ == value_t::array && i < array_.size(), "json::Value[i]: an element of an array");
    return array_[i];
}

const Value& Value::operator[](std::size_t i) const {
    KORVALEN_ASSERT(type_ == value_t::array && i < array_.size(), "json::Value[i]: an element of an array");
    return array_[i];
}

// Lookup is linear and keeps insertion order; a missing key is appended with a null value.
// Appending may reallocate object_, which is why ValueBuilder only ever grows the innermost open
// container.
Value& Value::operator[](std::string_view key) {
    make_object();
    for (Member& m : object_)
        if (m.key == key) return m.value;
    object_.push_back(Member{std::string(key), Value()});
    return object_.back().value;
}

// Asserts that the key exists; callers that are unsure use contains or find first.
const Value& Value::operator[](std::string_view key) const {
    const auto it = find(key);
    KORVALEN_ASSERT(it != end(), "json::Value[key] const: the member exists");
    return *it;
}

bool Value::contains(std::string_view key) const noexcept { return find(key) != end(); }

// Removes the first member with that key and returns how many were removed (0 or 1); non-objects
// return 0 unchanged.
std::size_t Value::erase(std::string_view key) {
    if (type_ != value_t::object) return 0;
    const auto it = std::find_if(object_.begin(), object_.end(), [&](const Member& m) { return m.key == key; });
    if (it == object_.end()) return 0;
    object_.erase(it);
    return 1;
}

// An iterator holds either an element pointer or a member pointer, the other null; scalars and
// null return default iterators from both begin and end.
Value::iterator Value::begin() noexcept {
    if (type_ == value_t::object) return {nullptr, object_.data()};
    if (type_ == value_t::array) return {array_.data(), nullptr};
    return {};
}

Value::iterator Value::end() noexcept {
    if (type_ == value_t::object) return {nullptr, object_.data() + object_.size()};
    if (type_ == value_t::array) return {array_.data() + array_.size(), nullptr};
    return {};
}

Value::const_iterator Value::begin() const noexcept {
    if (type_ == value_t::object) return {nullptr, object_.data()};
    if (type_ == value_t::array) return {array_.data(), nullptr};
    return {};
}

Value::const_iterator Value::end() const noexcept {
    if (type_ == value_t::object) return {nullptr, object_.data() + object_.size()};
    if (type_ == value_t::array) return {array_.data() + array_.size(), nullptr};
    return {};
}

// Non-objects return end(), so contains is false for arrays and scalars.
Value::iterator Value::find(std::string_view key) noexcept {
    if (type_ != value_t::object) return end();
    for (Member& m : object_)
        if (m.key == key) return {nullptr, &m};
    return end();
}

Value::const_iterator Value::find(std::string_view key) const noexcept {
    if (type_ != value_t::object) return end();
    for (const Member& m : object_)
        if (m.key == key) return {nullptr, &m};
    return end();
}

// Numbers compare by value across kinds: integer 3 equals floating 3.0 through double, signed 5
// equals unsigned 5, and two integers of one kind compare exactly rather than through double,
// which would merge values above 2^53. Other types must match exactly.
bool operator==(const Value& a, const Value& b) noexcept {
    using T = Value::value_t;
    if (a.is_number() && b.is_number()) {
        if (a.type_ == b.type_ || a.is_number_float() || b.is_number_float()) {
            if (a.type_ == T::number_integer && b.type_ == T::number_integer)
                return a.scalar_.integer == b.scalar_.integer;
            if (a.type_ == T::number_unsigned && b.type_ == T::number_unsigned)
                return a.scalar_.unsigned_integer == b.scalar_.unsigned_integer;
            // Reached when at least one side is floating; a NaN never equals anything, itself
            // included.
            return a.get<double>() == b.get<double>();
        }
        // A signed and an unsigned integer.
        const Value& s = a.type_ == T::number_integer ? a : b;
        const Value& u = a.type_ == T::number_integer ? b : a;
        // The sign is checked before the cast so that signed -1 does not match unsigned 2^64 - 1.
        return s.scalar_.integer >= 0 && static_cast<std::uint64_t>(s.scalar_.integer) == u.scalar_.unsigned_integer;
    }
    if (a.type_ != b.type_) return false;
    switch (a.type_) {
        case T::null: return true;
        case T::boolean: return a.scalar_.boolean == b.scalar_.boolean;
        case T::string:
        case T::binary: return a.string_ == b.string_;
        case T::array: return a.array_ == b.array_;
        // Members are compared pairwise by position, so {"a":1,"b":2} and {"b":2,"a":1} differ.
        case T::object:
            if (a.object_.size() != b.object_.size()) return false;
            for (std::size_t i = 0; i < a.object_.size(); ++i)
                if (a.object_[i].key != b.object_[i].key || !(a.object_[i].value == b.object_[i].value)) return false;
            return true;
        default: return false;
    }
}

namespace {

using Parser = nlohmann::json;

// Builds a Value from the parser's events.
class ValueBuilder {
public:
    explicit ValueBuilder(Value& root) : root_(root) {}

    bool null() { return put(Value()); }
    bool boolean(bool v) { return put(Value(v)); }
    bool number_integer(Parser::number_integer_t v) { return put(Value(static_cast<std::int64_t>(v))); }
    bool number_unsigned(Parser::number_unsigned_t v) { return put(Value(static_cast<std::uint64_t>(v))); }
    // The number's source text is not needed; the parsed double is kept.
    bool number_float(Parser::number_float_t v, const std::string&) { return put(Value(static_cast<double>(v))); }
    bool string(std::string& v) { return put(Value(std::move(v))); }
    bool start_object() {
        // The container is placed first and its address pushed after, so the values that follow go
        // inside it.
        Value& v = place(Value::object());
        stack_.push_back(&v);
        return true;
    }
    bool key(std::string& k) {
        key_ = std::move(k);
        return true;
    }
    // The finished container is already in its parent; only its pointer is dropped.
    bool end_container() {
        stack_.pop_back();
        return true;
    }
    bool start_array() {
        Value& v = place(Value::array());
        stack_.push_back(&v);
        return true;
    }

private:
    bool put(Value v) {
        place(std::move(v));
        return true;
    }
    // Puts v where the document is: the root, the next array element or the member
    // named by the last key. Only the innermost open container ever grows, so the
    // pointers to the open containers (each inside its parent) stay valid.
    Value& place(Value v) {
        // With no open container the value is the whole document and replaces the root.
        if (stack_.empty()) {
            root_ = std::move(v);
            return root_;
        }
        Value& parent = *stack_.back();
        if (parent.is_array()) return parent.emplace_back(std::move(v));
        // Looking the key up again would overwrite a repeated key, but DomBuilder refuses
        // duplicates before this runs.
        Value& slot = parent[key_];
        slot = std::move(v);
        return slot;
    }

    Value& root_;
    std::vector<Value*> stack_;
    std::string key_;
};



constexpr std::size_t kMaxDepth = 128;

// Builds the Value, refusing duplicate keys and nesting deeper than kMaxDepth.
class DomBuilder {
public:
    // `base`: offset in `text` where parsing starts (error positions count from the
    // start of `text`).
    DomBuilder(Value& root, std::string_view text, std::size_t base, std::size_t end, const char** high)
        : dom_(root), text_(text), base_(base), end_(end), high_(high) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Parser::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Parser::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(Parser::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
    bool string(std::string& v) { return dom_.string(v); }
    bool binary(Parser::binary_t&) { return dom_.null(); }  // JSON text has no binary values
    bool start_object(std::size_t) {
        // Depth is checked before anything is opened; each object gets its own key set, so the
        // same key in sibling objects is allowed.
        if (!enter()) return false;
        keys_.emplace_back();
        return dom_.start_object();
    }
    bool key(std::string& k) {
        // The error position is the read position just after the repeated key, taken from high_.
        if (!keys_.back().insert(k).second) {
            error_ = "duplicate field " + text::quote(text::preview(k));
            append_position(error_, position_of(text_, offset()));
            return false;
        }
        return dom_.key(k);
    }
    // Undoes start_object in reverse: the object's key set, then its depth level.
    bool end_object() {
        keys_.pop_back();
        --depth_;
        return dom_.end_container();
    }
    // Arrays need no key set, only the depth check.
    bool start_array(std::size_t) { return enter() && dom_.start_array(); }
    bool end_array() {
        --depth_;
        return dom_.end_container();
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        // The lexer counts the end of input as one more character; at the end of a
        // range inside the text that position stays on the range's last line.
        const std::size_t offset = base_ + position;
        // Example: for a range [10, 20), a reported position 11 gives offset 21, past end_ 20; the
        // line is found at offset 20 and the column moved on by 1, and ended_early_ is set because
        // input ran out inside the range.
        TextPosition pos = position_of(text_, std::min(offset, end_));
        if (offset > end_) pos.column += offset - end_;
        error_ = syntax_message(ex.what(), pos);
        ended_early_ = offset > end_;
        return false;
    }

    const std::string& error() const { return error_; }
    bool ended_early() const { return ended_early_; }

private:
    // high_ is the pointer the counting iterator advances, so this is how far into the whole text
    // the parser has read.
    std::size_t offset() const { return static_cast<std::size_t>(*high_ - text_.data()); }

    // Documents nest at most kMaxDepth levels, so that every recursive reader and
    // writer of values stays far from the stack limit.
    bool enter() {
        // depth_ counts open containers: 128 levels are allowed and the 129th opening fails.
        if (++depth_ <= kMaxDepth) return true;
        error_ = "recursion limit exceeded";
        append_position(error_, position_of(text_, offset()));
        return false;
    }
    std::size_t depth_ = 0;

    ValueBuilder dom_;
    std::vector<std::set<std::string>> keys_;
    std::string_view text_;
    std::size_t base_ = 0;
    std::size_t end_ = 0;
    const char** high_;
    std::string error_;
    bool ended_early_ = false;
};

// Accepts every event: runs the parser for its syntax errors alone, building nothing.
class SyntaxOnly {
public:
    // Uses the same position arithmetic as DomBuilder, but keeps no depth, key or end-of-input
    // state.
    SyntaxOnly(std::string_view text, std::size_t base, std::size_t end) : text_(text), base_(base), end_(end) {}
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Parser::number_integer_t) { return true; }
    bool number_unsigned(Parser::number_unsigned_t) { return true; }
    bool number_float(Parser::number_float_t, const std::string&) { return true; }
    bool string(std::string&) { return true; }
    bool binary(Parser::binary_t&) { return true; }
    bool start_object(std::size_t) { return true; }
    bool key(std::string&) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        const std::size_t offset = base_ + position;
        TextPosition pos = position_of(text_, std::min(offset, end_));
        if (offset > end_) pos.column += offset - end_;
        error_ = syntax_message(ex.what(), pos);
        return false;
    }
    const std::string& error() const { return error_; }

private:
    std::string_view text_;
    std::size_t base_ = 0;
    std::size_t end_ = 0;
    std::string error_;
};

// Walks the text's events and remembers the read position when the value at
// `target` starts.
class Locator {
public:
    Locator(const Path& target, std::string_view text, const char** high)
        : target_(target), text_(text), high_(high) {}

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(Parser::number_integer_t) { return scalar(true); }
    bool number_unsigned(Parser::number_unsigned_t) { return scalar(true); }
    bool number_float(Parser::number_float_t, const std::string&) { return scalar(true); }
    bool string(std::string&) { return scalar(); }
    bool binary(Parser::binary_t&) { return scalar(); }
    bool start_object(std::size_t) { return open(false); }
    bool start_array(std::size_t) { return open(true); }
    bool key(std::string& k) {
        // The key is kept in the innermost frame until the member's value starts, when at_value
        // compares it.
        frames_.back().key = k;
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // Any syntax error ends the walk; found() stays empty unless the target was met earlier.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    std::optional<TextPosition> found() const { return found_; }

private:
    // next_index is the index the next element of an array frame will take; key is the current
    // member's name in an object frame.
    struct Frame {
        bool array = false;
        std::size_t next_index = 0;
        std::string key;
    };

    // Called when a value starts; checks whether its path is the target.
    bool at_value(bool number = false) {
        // The path of this value: each open container contributes a key or index.
        if (frames_.size() == target_.size()) {
            // A value matches only when the target has exactly one step per open container and
            // each step agrees: an index for array frames, a key for object frames. An empty
            // target matches the document's first value.
            bool match = true;
            for (std::size_t i = 0; i < frames_.size() && match; ++i) {
                const Frame& f = frames_[i];
                const PathStep& s = target_[i];
                const std::size_t index = f.next_index;
                match = f.array ? (s.positional && s.index == index) : (!s.positional && s.key == f.key);
            }
            if (match) {
                auto offset = static_cast<std::size_t>(*high_ - text_.data());
                // A number ends where the lexer meets a character that cannot belong
                // to it, which it has read already; point at the number's last digit.
                if (number && offset > 0 && std::string_view("0123456789.eE+-").find(text_[offset - 1]) ==
                                                std::string_view::npos)
                    --offset;
                found_ = position_of(text_, offset);
                return false;  // stop parsing
            }
        }
        return true;
    }
    void value_done() {
        // Only arrays count positions; object members are identified by their key.
        if (!frames_.empty() && frames_.back().array) ++frames_.back().next_index;
    }
    bool scalar(bool number = false) {
        // The check runs before the index advances, so at_value sees the element's own index.
        if (!at_value(number)) return false;
        value_done();
        return true;
    }
    bool open(bool array) {
        // A container's start is checked before its frame is pushed, so a path to a container
        // points at its opening bracket.
        if (!at_value()) return false;
        frames_.push_back({array, 0, {}});
        return true;
    }
    bool close() {
        // The whole closed container counts as one element of its parent.
        frames_.pop_back();
        value_done();
        return true;
    }

    const Path& target_;
    std::vector<Frame> frames_;
    std::string_view text_;
    const char** high_;
    std::optional<TextPosition> found_;
};

// Writes `indent` spaces per nesting level after the line break.
void newline(std::string& out, int indent, int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
}

}  // namespace

// Lines are counted by '\n' before the offset, the column as bytes since the last line break; for
// "ab\ncd" and offset 4 that is one line further and column 1. Offsets past the text keep counting
// into the column.
TextPosition position_of(std::string_view text, std::size_t offset) {
    TextPosition pos;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++pos.line;
            line_start = i + 1;
        }
    }
    pos.column = offset - line_start;
    return pos;
}

void append_position(std::string& out, TextPosition pos) {
    out += " at line ";
    text::append_int(out, pos.line);
    out += ", column ";
    text::append_int(out, pos.column);
}

std::string syntax_message(std::string_view what, std::string_view text, std::size_t offset) {
    return syntax_message(what, position_of(text, offset));
}

// Strips the parser's bracketed exception tag and its "parse error ...:" lead, which carry a
// position counted from the start of the parse, then appends the position in the whole text.
std::string syntax_message(std::string_view what, TextPosition pos) {
    std::string out(what);
    if (out.rfind("[json.exception.", 0) == 0) {
        const auto end = out.find("] ");
        if (end != std::string::npos) out.erase(0, end + 2);
    }
    if (out.rfind("parse error", 0) == 0) {
        const auto colon = out.find(": ");
        if (colon != std::string::npos) out.erase(0, colon + 2);
    }
    // The parser quotes the whole token it stopped in, which can be as long as the
    // input (an unterminated string); keep a preview of it.
    constexpr std::string_view kLastRead = "; last read: '";
    if (const auto at = out.find(kLastRead); at != std::string::npos) {
        const std::size_t from = at + kLastRead.size();
        // The closing quote is left out when present; the token is shortened only when longer than
        // kPreviewBytes.
        const std::size_t to = out.size() > from && out.back() == '\'' ? out.size() - 1 : out.size();
        if (to - from > text::kPreviewBytes) {
            std::string token = text::preview(std::string_view(out).substr(from, to - from));
            out.replace(from, to - from, token);
        }
    }
    append_position(out, pos);
    return out;
}

Result<Value, std::string> parse(std::string_view text) { return parse(text, 0, text.size()); }

// Errors are reported in positions of the whole text; ended_early is written only when given, and
// true only when parsing failed past `end`.
Result<Value, std::string> parse(std::string_view text, std::size_t begin, std::size_t end, bool* ended_early) {
    KORVALEN_ASSERT(begin <= end && end <= text.size(), "json::parse range lies within the text");
    Value root;
    const char* high = text.data() + begin;
    DomBuilder builder(root, text, begin, end, &high);
    // The end iterator gets nullptr because it is only compared, never read.
    const bool ok = Parser::sax_parse(CountingIterator(text.data() + begin, &high),
                                     CountingIterator(text.data() + end, nullptr), &builder);
    if (ended_early != nullptr) *ended_early = !ok && builder.ended_early();
    if (!ok) return unexpected(builder.error());
    return root;
}

std::optional<std::string> syntax_error(std::string_view text, std::size_t begin, std::size_t end) {
    KORVALEN_ASSERT(begin <= end && end <= text.size(), "json::syntax_error range lies within the text");
    SyntaxOnly checker(text, begin, end);
    // Plain pointers are enough here because SyntaxOnly never asks for the read position.
    const bool ok = Parser::sax_parse(text.data() + begin, text.data() + end, &checker);
    if (ok) return std::nullopt;
    return checker.error();
}

std::optional<TextPosition> locate(std::string_view text, const Path& path) {
    return locate(text, 0, text.size(), path);
}

std::optional<TextPosition> locate(std::string_view text, std::size_t begin, std::size_t end,
                                   const Path& path) {
    KORVALEN_ASSERT(begin <= end && end <= text.size(), "json::locate range lies within the text");
    // The parse result is ignored: Locator stops the parse itself when it finds the target, and
    // any other stop leaves found() empty.
    const char* high = text.data() + begin;
    Locator locator(path, text, &high);
    (void)Parser::sax_parse(CountingIterator(text.data() + begin, &high),
                           CountingIterator(text.data() + end, nullptr), &locator);
    return locator.found();
}

// A negative indent writes compact text with no spaces; indent >= 0 puts each element or member on
// its own line, indent × depth spaces deep. Empty containers stay "[]" and "{}" because the
// closing line break follows only an element. Binary markers are written as null.
void append(std::string& out, const Value& value, int indent, int depth) {
    using T = Value::value_t;
    switch (value.type()) {
        case T::null:
        case T::binary: out += "null"; return;
        case T::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case T::number_integer: text::append_int(out, value.get<std::int64_t>()); return;
        case T::number_unsigned: text::append_int(out, value.get<std::uint64_t>()); return;
        case T::number_float: text::append_json_number(out, value.get<double>()); return;
        case T::string: text::append_json_string(out, value.string_ref()); return;
        case T::array: {
            out += '[';
            bool first = true;
            for (const Value& item : value) {
                if (!first) out += ',';
                first = false;
                if (indent >= 0) newline(out, indent, depth + 1);
                append(out, item, indent, depth + 1);
            }
            if (indent >= 0 && !first) newline(out, indent, depth);
            out += ']';
            return;
        }
        case T::object: {
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ',';
                first = false;
                if (indent >= 0) newline(out, indent, depth + 1);
                text::append_json_string(out, it.key());
                out += indent >= 0 ? ": " : ":";
                append(out, it.value(), indent, depth + 1);
            }
            if (indent >= 0 && !first) newline(out, indent, depth);
            out += '}';
            return;
        }
    }
}

std::string dump(const Value& value, int indent) {
    std::string out;
    append(out, value, indent, 0);
    return out;
}

// A marker is a binary Value holding its description: describe returns that text and dump writes
// null.
Value opaque(std::string_view description) { return Value::marker(std::string(description)); }

std::string describe(const Value& value) {
    using T = Value::value_t;
    switch (value.type()) {
        case T::null: return "null";
        case T::boolean: return value.get<bool>() ? "boolean true" : "boolean false";
        case T::number_integer: return "integer " + std::to_string(value.get<std::int64_t>());
        case T::number_unsigned: return "integer " + std::to_string(value.get<std::uint64_t>());
        case T::number_float: return "floating point " + text::format_float(value.get<double>());
        case T::string: return "string " + text::quote(text::preview(value.string_ref()));
        case T::array: return "array";
        case T::object: return "object";
        case T::binary: return value.string_ref();
    }
    return "value";
}

// ---- Reader --------------------------------------------------------------------------------

std::string Reader::path_text() const {
    // Only each step's key goes into the text, joined by dots.
    std::string out;
    for (const PathStep& s : path_) {
        if (!out.empty()) out += '.';
        out += s.key;
    }
    return out;
}

// Records the full dotted path of a member that was read past without being used.
void Reader::note_skipped(const std::string& key) {
    std::string path = path_text();
    if (!path.empty()) path += '.';
    skipped_.push_back(path + key);
}

// Always returns false so a reader can write `return fail(...)`; the field prefix appears only
// below the document's top level.
bool Reader::fail(std::string_view message) {
    std::string text;
    if (!path_.empty()) {
        text = "field ";
        text += text::quote(text::preview(path_text()));
        text += ": ";
    }
    text += message;
    error_ = ReadError{std::move(text), path_};
    return false;
}

bool Reader::fail_missing(std::string_view name) {
    std::string message = "missing field `";
    message += name;
    message += '`';
    return fail(message);
}

// Names the path itself instead of prefixing it, since the repeated field is the path.
bool Reader::fail_duplicate() {
    error_ = ReadError{"duplicate field " + text::quote(text::preview(path_text())), path_};
    return false;
}

// Unsigned and non-negative signed integers are accepted; floating values such as 3.0 are refused.
bool Reader::read_u64(const Value& value, std::uint64_t& out) {
    using T = Value::value_t;
    if (value.type() == T::number_unsigned) {
        out = value.get<std::uint64_t>();
        return true;
    }
    if (value.type() == T::number_integer && value.get<std::int64_t>() >= 0) {
        out = static_cast<std::uint64_t>(value.get<std::int64_t>());
        return true;
    }
    return fail("expected a non-negative integer, found " + describe(value));
}

// Integers are converted to double, so those above 2^53 round to the nearest representable value.
bool Reader::read_f64(const Value& value, double& out) {
    using T = Value::value_t;
    switch (value.type()) {
        case T::number_float: out = value.get<double>(); return true;
        case T::number_integer: out = static_cast<double>(value.get<std::int64_t>()); return true;
        case T::number_unsigned: out = static_cast<double>(value.get<std::uint64_t>()); return true;
        default: return fail("expected a number, found " + describe(value));
    }
}

bool Reader::read_finite_f64(const Value& value, double& out) {
    double x = 0.0;
    if (!read_f64(value, x)) return false;
    if (!std::isfinite(x)) return fail("expected a finite number, found " + describe(value));
    out = x;
    return true;
}

bool Reader::read_string(const Value& value, std::string& out) {
    if (!value.is_string()) return fail("expected a string, found " + describe(value));
    out = value.get<std::string>();
    return true;
}

bool read_member(Reader& reader, const Value& value, std::uint64_t& out) { return reader.read_u64(value, out); }
bool read_member(Reader& reader, const Value& value, double& out) { return reader.read_f64(value, out); }
bool read_member(Reader& reader, const Value& value, std::string& out) { return reader.read_string(value, out); }
bool read_member(Reader& reader, const Value& value, bool& out) {
    if (!value.is_boolean()) return reader.fail("expected a boolean, found " + describe(value));
    out = value.get<bool>();
    return true;
}

// A unit variant is written as "name" or {"name": null}; out is its index in names, so with names
// {"fast", "exact"} the value "exact" gives 1.
bool Reader::read_variant(const Value& value, std::span<const std::string_view> names,
                          std::size_t& out) {
    const std::string* name = nullptr;
    if (value.is_string()) {
        name = &value.string_ref();
    } else if (value.is_object() && value.size() == 1) {
        // The object's only member names the variant; its value must be null.
        name = &value.begin().key();
        if (!value.begin().value().is_null())
            return fail("expected null as the value of unit variant " + text::quote(text::preview(*name)) + ", found " +
                        describe(value.begin().value()));
    } else {
        return fail("expected a variant name (a string, or an object with one key), found " +
                    describe(value));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == *name) {
            out = i;
            return true;
        }
    }
    // The message lists every accepted name in the order given.
    std::string message = "unknown variant " + text::quote(text::preview(*name)) + ", expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) message += ", ";
        message += text::quote(names[i]);
    }
    return fail(message);
}

// Objects are accepted as they are; an array is a positional record and may have fewer elements
// than field_count but not more, so an array of 4 fails when field_count is 3.
bool Reader::begin_record(const Value& value, std::string_view type_name, std::size_t field_count) {
    if (value.is_object()) return true;
    if (value.is_array()) {
        if (value.size() <= field_count) return true;
        return fail("expected at most " + std::to_string(field_count) + " elements for " +
                    std::string(type_name) + ", found an array of " + std::to_string(value.size()));
    }
    return fail("expected an object or array for " + std::string(type_name) + ", found " + describe(value));
}

}  // namespace korvalen::json
