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
//                      that give the line and column in the file, with one
//                      exception: a line whose JSON ends inside a value (a record
//                      cut off by a crash or a full disk mid-append) is skipped,
//                      left on disk as it is, and reported by a WARNING on the
//                      "korvalen.meta.store" logger naming the file, the line and a
//                      preview. A record (a line, or an element of the array form)
//                      longer than kMaxRecordBytes fails the load before it is
//                      parsed; in the lines form the file is not read past it.
//                      Anything but a regular file (a FIFO, a device, a directory)
//                      is refused before it is opened for reading.
// * append_line        append-and-migrate. Under the path's migration lock and an
//                      exclusive advisory lock on the sidecar file "<name>.lock"
//                      (so other processes are serialised too): temporaries a
//                      killed migration of this store left behind are removed; if
//                      the file is in array form, it is rewritten as lines through
//                      a fsynced temporary file renamed over it (mode bits kept,
//                      directory fsynced; a file that does not parse is left
//                      untouched and the append fails); then the record is appended
//                      as one complete line, on a fresh line if the file does not
//                      end with one. A record longer than kMaxRecordBytes is refused.
// * replace_file       writes a whole file through a fsynced temporary file in the
//                      same directory renamed over the target.
//
// Both rewrites go through symbolic links: the temporary file is made beside the
// file the link names, and renamed onto it, so the link stays a link.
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
#include "support/text.h"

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

// The longest record a store reads or writes, in bytes of its JSON text (1 MiB). A
// record is parsed only below it, which keeps a load's memory within a small
// multiple of this size beyond the records it returns.
inline constexpr std::size_t kMaxRecordBytes = std::size_t{1} << 20;

// The logging target of the store's warnings (Python logger "korvalen.meta.store").
inline constexpr std::string_view kStoreLogTarget = "korvalen_meta::store";

// A cut-off record skipped by a load: its 1-based line and a preview of its text.
struct SkippedLine {
    std::size_t line = 0;
    std::string preview;
};

IoResult<Path> korvalen_home_dir();
std::string default_timestamp();
IoResult<std::optional<unsigned char>> first_non_ws_byte(const Path& path);
std::shared_ptr<std::mutex> migration_lock(const Path& path);

// The whole file as text, or none when it does not exist (only a missing file:
// other failures are errors). Invalid UTF-8 is checked by parse_records, line by
// line in the lines form; reading stops at a line longer than kMaxRecordBytes.
IoResult<std::optional<std::string>> read_store_text(const Path& path);

// Reads one record from a value (a record reader of the store's record type).
template <typename T>
using ValueReader = Result<T, json::ReadError> (*)(const json::Value& value);

// Reads every record of `text` (array form or one record per line). Cut-off lines
// go to `skipped` when it is given, and are errors otherwise.
template <typename T>
Result<std::vector<T>, std::string> parse_records(std::string_view text, ValueReader<T> read,
                                                  std::vector<SkippedLine>* skipped = nullptr);

// Logs the WARNING for each skipped line of the store at `path`.
void warn_skipped(const Path& path, const std::vector<SkippedLine>& skipped);

template <typename T>
IoResult<std::vector<T>> load_records(const Path& path, ValueReader<T> read) {
    auto text = read_store_text(path);
    if (!text) return unexpected(std::move(text).error());
    if (!text->has_value()) return std::vector<T>{};
    std::vector<SkippedLine> skipped;
    auto records = parse_records<T>(**text, read, &skipped);
    if (!records) return unexpected(IoError{IoErrorKind::InvalidData, std::move(records).error()});
    warn_skipped(path, skipped);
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

// The refusal of a value holding a non-finite number (InvalidInput, "cannot store a
// non-finite number in field `{path}`"), or none.
std::optional<IoError> non_finite_refusal(const json::Value& value);

// Appends one record's value to the store at `path` (append_line), refusing it when
// it holds a non-finite number.
IoStatus append_record(const Path& path, const json::Value& record, const ArrayToLines& migrate);

// The store file `file` in korvalen_home_dir.
IoResult<Path> home_store_path(std::string_view file);

// Runs append(path) (an IoStatus) on a store path that was found; the path on success.
template <typename Append>
IoResult<Path> append_at(IoResult<Path> path, Append&& append) {
    if (!path) return unexpected(std::move(path).error());
    if (auto done = append(*path); !done) return unexpected(done.error());
    return std::move(path).value();
}

// The lines form of an array-form store of T records (the ArrayToLines of a store):
// each record read by `read` and written back compact by `write`.
template <typename T>
Result<std::string, std::string> records_as_lines(std::string_view text, ValueReader<T> read,
                                                  json::Value (*write)(const T&)) {
    auto records = parse_records<T>(text, read);
    if (!records) return unexpected(std::move(records).error());
    std::string out;
    for (const T& r : *records) {
        json::append(out, write(r));
        out += '\n';
    }
    return out;
}

namespace detail {
// Locates a record-reading error in text[begin, end) and formats it.
std::string located(std::string_view text, std::size_t begin, std::size_t end, const json::ReadError& error);
bool is_blank(std::string_view s);
// The error for a record of `size` bytes starting at `begin` of `text` (over the limit).
std::string oversized(std::string_view text, std::size_t begin, std::size_t size);
// The invalid-UTF-8 error for text[begin, end), or none when it is valid. When
// `complete_end` is given and the only fault is a character cut off by `end` (the
// text is the start of valid UTF-8), none is returned and *complete_end is set to
// where that character begins.
std::optional<std::string> utf8_fault(std::string_view text, std::size_t begin, std::size_t end,
                                      std::size_t* complete_end);
// The byte ranges of the elements of the JSON array at text[start] (valid JSON
// from `start` to the end of the text), whitespace excluded.
std::vector<std::pair<std::size_t, std::size_t>> array_elements(std::string_view text, std::size_t start);
}  // namespace detail

template <typename T>
Result<std::vector<T>, std::string> parse_records(std::string_view text, ValueReader<T> read,
                                                  std::vector<SkippedLine>* skipped) {
    std::vector<T> out;
    std::size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' ||
                                   text[start] == '\r' || text[start] == '\f'))
        ++start;
    if (start == text.size()) return out;
    if (text[start] == '[') {
        // The array is checked whole without building it, then read one element at
        // a time, so no more than one record's values are held beside the records.
        if (auto bad = detail::utf8_fault(text, 0, text.size(), nullptr)) return unexpected(std::move(*bad));
        if (auto syntax = json::syntax_error(text, start, text.size())) return unexpected(std::move(*syntax));
        const auto elements = detail::array_elements(text, start);
        out.reserve(elements.size());
        for (const auto& [begin, end] : elements) {
            if (end - begin > kMaxRecordBytes) return unexpected(detail::oversized(text, begin, end - begin));
            auto value = json::parse(text, begin, end);
            if (!value) return unexpected(std::move(value).error());
            auto record = read(*value);
            if (!record) return unexpected(detail::located(text, begin, end, record.error()));
            out.push_back(std::move(record).value());
        }
        return out;
    }
    // One record per line; the reader's positions count from the start of the file.
    std::size_t line_begin = 0;
    std::size_t line_number = 1;
    for (; line_begin < text.size(); ++line_number) {
        std::size_t line_end = text.find('\n', line_begin);
        if (line_end == std::string_view::npos) line_end = text.size();
        const std::string_view line = text.substr(line_begin, line_end - line_begin);
        if (!detail::is_blank(line)) {
            if (line.size() > kMaxRecordBytes) return unexpected(detail::oversized(text, line_begin, line.size()));
            std::size_t complete_end = line_end;
            if (auto bad = detail::utf8_fault(text, line_begin, line_end, &complete_end))
                return unexpected(std::move(*bad));
            bool ended_early = false;
            auto value = json::parse(text, line_begin, complete_end, &ended_early);
            if (!value) {
                // Only a record the writer never finished is passed over: its JSON
                // stops inside a value (or inside a character).
                if (skipped == nullptr || !ended_early) return unexpected(std::move(value).error());
                skipped->push_back(SkippedLine{line_number, text::preview(line.substr(0, complete_end - line_begin))});
            } else {
                auto record = read(*value);
                if (!record) return unexpected(detail::located(text, line_begin, line_end, record.error()));
                out.push_back(std::move(record).value());
            }
        }
        line_begin = line_end + 1;
    }
    return out;
}

}  // namespace korvalen::store
