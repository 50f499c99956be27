/*
 * Reads the corpus document by feeding nlohmann's SAX parser into DocumentHandler, which fills a
 * PipelineDocument directly while keeping one Frame per open container. Each value event goes
 * through value_start, which uses the parent frame's slot (root object, categories array,
 * embeddings array, one row) to store the value, record a content error, or ignore it. value_done
 * then advances the parent array's position. Syntax and duplicate-key errors stop the parse at
 * once; content errors are only recorded and are reported after a clean parse. The begin
 * CountingIterator is given &high, and key() reads that pointer as the offset it reports.
 */
#include "pipeline/corpus_document.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/json_value.h"
#include "support/text.h"

namespace korvalen {
namespace {

using Json = nlohmann::json;

using json::CountingIterator;

// Builds head + decimal i + tail. For example, ("category at index ", 3, " must be a string")
// gives "category at index 3 must be a string".
std::string indexed(std::string_view head, std::size_t i, std::string_view tail) {
    std::string s(head);
    text::append_int(s, i);
    s += tail;
    return s;
}

// Collects the two arrays from the parse events. Containers nested deeper than the
// document's own shape are only tracked for their depth and their keys.
class DocumentHandler {
public:
    // `high` is the pointer handed to the input iterator. It is read only to place a duplicate-key
    // error.
    DocumentHandler(PipelineDocument& out, std::string_view text, const char** high)
        : out_(out), text_(text), high_(high) {}

    bool null() { return scalar(Kind::Other); }
    bool boolean(bool) { return scalar(Kind::Other); }
    // Integers become doubles, so integer and floating forms are both accepted as embedding
    // values. Integers too large for a double lose precision here.
    bool number_integer(Json::number_integer_t v) { return number(static_cast<double>(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return number(static_cast<double>(v)); }
    bool number_float(Json::number_float_t v, const std::string&) { return number(v); }
    // When the string is a category, value_start moves it out of v. The number argument is unused
    // for strings.
    bool string(std::string& v) {
        value_start(Kind::String, &v, 0.0);
        value_done();
        return true;
    }
    bool binary(Json::binary_t&) { return scalar(Kind::Other); }
    // The slot is computed against the parent before this object's frame is pushed, so the frame
    // records what the object is to the document: Root at the top level, None elsewhere.
    bool start_object(std::size_t) {
        const Slot slot = value_start(Kind::Object, nullptr, 0.0);
        frames_.push_back(Frame{false, slot, 0, {}, {}});
        return true;
    }
    // Every object, including nested ones that are otherwise ignored, rejects a repeated key and
    // stops the parse. f.key tells the next value_start which root field the value fills.
    bool key(std::string& k) {
        Frame& f = frames_.back();
        if (!f.keys.insert(k).second) {
            error_ = "duplicate field " + text::quote(k);
            json::append_position(error_, json::position_of(text_, static_cast<std::size_t>(*high_ - text_.data())));
            return false;
        }
        f.key = k;
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) {
        const Slot slot = value_start(Kind::Array, nullptr, 0.0);
        frames_.push_back(Frame{true, slot, 0, {}, {}});
        return true;
    }
    bool end_array() { return close(); }
    // Returning false stops the parse, so sax_parse returns false and the caller reports error_
    // with its line and column.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = json::syntax_message(ex.what(), text_, position);
        return false;
    }

    const std::string& error() const { return error_; }

    // The first content error in the documented order, after a clean parse.
    std::optional<std::string> content_error() const {
        if (!categories_seen_) return std::string("missing 'categories' array");
        if (category_error_) return category_error_;
        if (!embeddings_seen_) return std::string("missing 'embeddings' array");
        return embedding_error_;
    }

private:
    enum class Kind { String, Number, Array, Object, Other };
    // What an open container is to the document.
    enum class Slot { None, Root, Categories, Embeddings, Row };

    struct Frame {
        bool array = false;
        Slot slot = Slot::None;
        std::size_t next_index = 0;  // arrays: position of the next element
        std::string key;             // objects: the key of the next value
        std::set<std::string> keys;  // objects: keys seen so far
    };

    bool scalar(Kind kind) {
        value_start(kind, nullptr, 0.0);
        value_done();
        return true;
    }
    bool number(double v) {
        value_start(Kind::Number, nullptr, v);
        value_done();
        return true;
    }
    // Pops the finished container's frame, then counts the whole container as one element of the
    // enclosing array.
    bool close() {
        frames_.pop_back();
        value_done();
        return true;
    }
    // Only arrays track positions. Values in objects are identified by the key saved in the frame.
    void value_done() {
        if (!frames_.empty() && frames_.back().array) ++frames_.back().next_index;
    }

    // Takes one value that starts at the current position; returns the slot it
    // fills when it is a container.
    Slot value_start(Kind kind, std::string* s, double number) {
        // At the top level only an object becomes Root. Any other top-level value is ignored,
        // which leaves categories_seen_ false.
        if (frames_.empty()) return kind == Kind::Object ? Slot::Root : Slot::None;
        const Frame& parent = frames_.back();
        switch (parent.slot) {
            case Slot::Root:
                if (parent.key == "categories") {
                    // This is assigned rather than accumulated. That is enough because duplicate
                    // keys are rejected before a second root "categories" value could arrive.
                    categories_seen_ = kind == Kind::Array;
                    return categories_seen_ ? Slot::Categories : Slot::None;
                }
                if (parent.key == "embeddings") {
                    embeddings_seen_ = kind == Kind::Array;
                    return embeddings_seen_ ? Slot::Embeddings : Slot::None;
                }
                return Slot::None;
            case Slot::Categories:
                // After the first bad element, later elements are skipped, so the error keeps the
                // first index. A nested container counts as a non-string, and its contents are
                // ignored.
                if (category_error_) return Slot::None;
                if (kind == Kind::String) {
                    out_.categories.push_back(std::move(*s));
                } else {
                    category_error_ = indexed("category at index ", parent.next_index, " must be a string");
                    out_.categories.clear();
                }
                return Slot::None;
            case Slot::Embeddings:
                if (embedding_error_) return Slot::None;
                // Each array element starts a new empty Embedding and opens a Row frame, so the
                // numbers that follow land in it.
                if (kind == Kind::Array) {
                    out_.embeddings.emplace_back();
                    return Slot::Row;
                }
                embedding_error_ = indexed("embedding at index ", parent.next_index, " must be an array");
                out_.embeddings.clear();
                return Slot::None;
            case Slot::Row:
                if (embedding_error_) return Slot::None;
                // Anything other than a number fails, including a nested array. For example, in
                // [[1,2],[3,"x"]] the "x" gives "embedding[1][1] must be a number".
                if (kind == Kind::Number) {
                    out_.embeddings.back().values.push_back(number);
                } else {
                    // The row's own index is the embeddings array's current position.
                    const std::size_t row = frames_[frames_.size() - 2].next_index;
                    std::string msg = indexed("embedding[", row, "][");
                    text::append_int(msg, parent.next_index);
                    msg += "] must be a number";
                    embedding_error_ = std::move(msg);
                    out_.embeddings.clear();
                }
                return Slot::None;
            case Slot::None: return Slot::None;
        }
        return Slot::None;
    }

    PipelineDocument& out_;
    std::string_view text_;
    const char** high_;
    std::vector<Frame> frames_;
    bool categories_seen_ = false;
    bool embeddings_seen_ = false;
    std::optional<std::string> category_error_;
    std::optional<std::string> embedding_error_;
    std::string error_;
};

}  // namespace

Result<PipelineDocument, std::string> read_pipeline_document(std::string_view text) {
    PipelineDocument doc;
    // `high` starts at the first character and is updated through the begin iterator as the parse
    // reads.
    const char* high = text.data();
    DocumentHandler handler(doc, text, &high);
    const bool ok = Json::sax_parse(CountingIterator(text.data(), &high),
                                    CountingIterator(text.data() + text.size(), nullptr), &handler);
    if (!ok) return unexpected(handler.error());
    if (auto error = handler.content_error()) return unexpected(std::move(*error));
    return doc;
}

}  // namespace korvalen
