// The file conventions shared by the training-record store and the feedback store.
//
// * korvalen_home_dir  $HOME/.korvalen, else $USERPROFILE/.korvalen (a variable set
//                      to the empty string counts as unset).
// * default_timestamp  whole seconds since the Unix epoch, "0" before it.
// * first_non_ws_byte  the first byte that is not tab, LF, FF, CR or space.
// * migration_lock     the process-wide lock of one store path (LRU map of at most
//                      128 idle entries; an entry in use is never evicted).
// * load_records       reads a store: missing file -> empty; "[" first -> one JSON
//                      array; otherwise one record per line (blank lines skipped).
//                      Invalid UTF-8 and malformed records are invalid-data errors
//                      that give the line and column in the file.
// * append_line        append-and-migrate. Under the path's migration lock and an
//                      exclusive advisory lock on the sidecar file "<name>.lock"
//                      (so other processes are serialised too): if the file is in
//                      array form, it is rewritten as lines through a fsynced
//                      temporary file renamed over it (mode bits kept, directory
//                      fsynced; a file that does not parse is left untouched and the
//                      append fails); then the record is appended as one complete
//                      line, on a fresh line if the file does not end with one.
// * replace_file       writes a whole file through a fsynced temporary file in the
//                      same directory renamed over the target.
//
// POSIX only (open/flock/fsync/rename).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_value.h"
#include "support/result.h"

namespace korvalen::store {

enum class IoErrorKind { NotFound, PermissionDenied, InvalidData, InvalidInput, Other };

// An I/O failure; `message` is the display text.
struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;
};

template <typename T>
using IoResult = Result<T, IoError>;
using IoStatus = Status<IoError>;

using Path = std::filesystem::path;

IoResult<Path> korvalen_home_dir();
std::string default_timestamp();
IoResult<std::optional<unsigned char>> first_non_ws_byte(const Path& path);
std::shared_ptr<std::mutex> migration_lock(const Path& path);

// The whole file as text, or none when it does not exist (only a missing file:
// other failures are errors). Invalid UTF-8 is an invalid-data error.
IoResult<std::optional<std::string>> read_store_text(const Path& path);

// Reads one record from a value (a record reader of the store's record type).
template <typename T>
using ValueReader = Result<T, json::ReadError> (*)(const json::Value& value);

// Reads every record of `text` (array form or one record per line).
template <typename T>
Result<std::vector<T>, std::string> parse_records(std::string_view text, ValueReader<T> read);

template <typename T>
IoResult<std::vector<T>> load_records(const Path& path, ValueReader<T> read) {
    auto text = read_store_text(path);
    if (!text) return unexpected(std::move(text).error());
    if (!text->has_value()) return std::vector<T>{};
    auto records = parse_records<T>(**text, read);
    if (!records) return unexpected(IoError{IoErrorKind::InvalidData, std::move(records).error()});
    return std::move(records).value();
}

// Turns an array-form file's text into the lines form (each record compact, ended
// by a line feed), or gives the parse error.
using ArrayToLines = std::function<Result<std::string, std::string>(std::string_view text)>;

// Appends `line` (one compact JSON record, no line feed) to the store at `path`,
// creating missing parent directories, migrating the array form first.
IoStatus append_line(const Path& path, std::string_view line, const ArrayToLines& migrate);

// Replaces the file at `path` with `contents` atomically (parents created).
IoStatus replace_file(const Path& path, std::string_view contents);

// The first non-finite number in a value, as the dotted path of its field, or none;
// a non-finite number would be written as null, which no reader accepts back.
std::optional<std::string> find_non_finite(const json::Value& value);

namespace detail {
// Locates a record-reading error in text[begin, end) and formats it.
std::string located(std::string_view text, std::size_t begin, std::size_t end, const json::ReadError& error);
bool is_blank(std::string_view s);
}  // namespace detail

template <typename T>
Result<std::vector<T>, std::string> parse_records(std::string_view text, ValueReader<T> read) {
    std::vector<T> out;
    std::size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' ||
                                   text[start] == '\r' || text[start] == '\f'))
        ++start;
    if (start == text.size()) return out;
    if (text[start] == '[') {
        auto value = json::parse(text, start, text.size());
        if (!value) return unexpected(std::move(value).error());
        if (!value->is_array()) return unexpected(std::string("expected a JSON array of records"));
        out.reserve(value->size());
        for (std::size_t i = 0; i < value->size(); ++i) {
            auto record = read((*value)[i]);
            if (!record) {
                json::ReadError error = record.error();
                error.path.insert(error.path.begin(), json::PathStep{std::string(), i, true});
                return unexpected(detail::located(text, start, text.size(), error));
            }
            out.push_back(std::move(record).value());
        }
        return out;
    }
    // One record per line; the reader's positions count from the start of the file.
    std::size_t line_begin = 0;
    while (line_begin < text.size()) {
        std::size_t line_end = text.find('\n', line_begin);
        if (line_end == std::string_view::npos) line_end = text.size();
        const std::string_view line = text.substr(line_begin, line_end - line_begin);
        if (!detail::is_blank(line)) {
            auto value = json::parse(text, line_begin, line_end);
            if (!value) return unexpected(std::move(value).error());
            auto record = read(*value);
            if (!record) return unexpected(detail::located(text, line_begin, line_end, record.error()));
            out.push_back(std::move(record).value());
        }
        line_begin = line_end + 1;
    }
    return out;
}

}  // namespace korvalen::store
