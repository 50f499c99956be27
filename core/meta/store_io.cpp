#include "meta/store_io.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <list>
#include <random>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/file_io.h"
#include "support/log.h"
#include "support/text.h"

namespace korvalen::store {
namespace {

using file_io::Fd;
using file_io::fsync_fd;
using file_io::open_fd;
using file_io::write_all;

IoError os_error(std::string_view what, const Path& path, int err) {
    IoErrorKind kind = IoErrorKind::Other;
    if (err == ENOENT) kind = IoErrorKind::NotFound;
    else if (err == EACCES || err == EPERM) kind = IoErrorKind::PermissionDenied;
    std::string message(what);
    message += ' ';
    message += path.string();
    message += ": ";
    message += std::strerror(err);
    message += " (os error ";
    message += std::to_string(err);
    message += ')';
    return IoError{kind, std::move(message)};
}

IoError fs_error(std::string_view what, const Path& path, const std::error_code& ec) {
    return os_error(what, path, ec.value());
}


// The advisory lock on a store's sidecar lock file, released on destruction.
class FileLock {
public:
    FileLock() = default;
    explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
    FileLock(FileLock&&) noexcept = default;
    ~FileLock() {
        if (fd_) ::flock(fd_.get(), LOCK_UN);
    }

private:
    Fd fd_;
};

Path lock_path_of(const Path& path) {
    Path p = path;
    p += ".lock";
    return p;
}

int flock_retry(int fd, int op) {
    int rc;
    do rc = ::flock(fd, op);
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

IoResult<FileLock> lock_exclusive(const Path& path) {
    const Path lock_path = lock_path_of(path);
    Fd fd = open_fd(lock_path, O_RDWR | O_CREAT | O_NONBLOCK, 0666);
    if (!fd) return unexpected(os_error("cannot open lock file", lock_path, errno));
    if (const int err = flock_retry(fd.get(), LOCK_EX)) return unexpected(os_error("cannot lock", lock_path, err));
    return FileLock(std::move(fd));
}

// A shared lock for readers when the store has a lock file (some process appended
// to it): a reader waits for an append in progress rather than see half a record. A
// reader creates no lock file, so loading an arbitrary file leaves nothing behind.
FileLock lock_shared_if_possible(const Path& path) {
    const Path lock_path = lock_path_of(path);
    Fd fd = open_fd(lock_path, O_RDONLY | O_NONBLOCK);
    if (!fd || flock_retry(fd.get(), LOCK_SH) != 0) return FileLock();
    return FileLock(std::move(fd));
}

IoError not_regular(const Path& path) {
    return IoError{IoErrorKind::InvalidInput, "cannot read " + path.string() + ": not a regular file"};
}

// The error for a store path that exists but is not a regular file, checked before
// anything opens it: opening a FIFO for reading would wait for a writer forever.
std::optional<IoError> refuse_non_regular(const Path& path, const struct stat& st) {
    if (S_ISREG(st.st_mode)) return std::nullopt;
    return not_regular(path);
}

// Opens a store file without ever blocking (a path swapped for a FIFO after the
// check opens at once) and refuses it unless it is a regular file.
IoResult<Fd> open_regular(const Path& path, int flags, mode_t mode = 0) {
    Fd fd = open_fd(path, flags | O_NONBLOCK, mode);
    if (!fd) return unexpected(os_error("cannot open", path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unexpected(os_error("cannot read metadata of", path, errno));
    if (auto bad = refuse_non_regular(path, st)) return unexpected(std::move(*bad));
    return fd;
}

std::string record_too_long(std::size_t line) {
    std::string message = "the record at line ";
    text::append_int(message, line);
    message += " is longer than the limit of ";
    text::append_int(message, kMaxRecordBytes);
    message += " bytes for one store record";
    return message;
}

// Reads the whole file; ENOENT on open is reported through `missing`. With
// `limit_lines`, a file in the lines form (first non-blank byte not "[") is read
// no further than a line longer than kMaxRecordBytes, which is an error.
IoResult<std::string> read_all(const Path& path, bool* missing, bool limit_lines = false) {
    auto opened = open_regular(path, O_RDONLY);
    if (!opened) {
        if (missing != nullptr && opened.error().kind == IoErrorKind::NotFound) {
            *missing = true;
            return std::string();
        }
        return unexpected(std::move(opened).error());
    }
    Fd fd = std::move(opened).value();
    std::string out;
    char buf[65536];
    bool form_known = false, lines_form = false;
    std::size_t line = 1, line_length = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(os_error("cannot read", path, errno));
        }
        if (n == 0) break;
        if (limit_lines && (lines_form || !form_known)) {
            for (ssize_t i = 0; i < n; ++i) {
                const char c = buf[i];
                if (!form_known && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') {
                    form_known = true;
                    lines_form = c != '[';
                    if (!lines_form) break;
                }
                if (c == '\n') {
                    ++line;
                    line_length = 0;
                } else if (++line_length > kMaxRecordBytes) {
                    return unexpected(IoError{IoErrorKind::InvalidData, record_too_long(line)});
                }
            }
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// The invalid-data error for text that is not UTF-8, naming where it stops being so.
std::optional<IoError> utf8_error(std::string_view text) {
    const auto bad = text::invalid_utf8_at(text);
    if (!bad) return std::nullopt;
    const json::TextPosition pos = json::position_of(text, *bad);
    return IoError{IoErrorKind::InvalidData, "stream did not contain valid UTF-8 at line " + std::to_string(pos.line) +
                                                 ", column " + std::to_string(pos.column)};
}

// Writes `contents` through a temporary file beside `target` (file_io::replace_file).
IoStatus atomic_replace(const Path& target, std::string_view contents, std::optional<mode_t> mode,
                        const std::string& temp_prefix = ".tmp") {
    const std::string_view pieces[] = {contents};
    if (auto failure = file_io::replace_file(target, pieces, mode, temp_prefix))
        return unexpected(os_error(failure->what, failure->path, failure->error));
    return {};
}

// The file a path names after following symbolic links (the path itself when it
// is not a link, or names nothing yet): a rewrite renames onto that file, so a
// link keeps pointing at the data it always did.
IoResult<Path> resolve_links(const Path& path) {
    Path current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        std::error_code ec;
        Path next = std::filesystem::read_symlink(current, ec);
        if (ec) return unexpected(fs_error("cannot read the link", current, ec));
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return unexpected(os_error("cannot resolve", path, ELOOP));
}

// The name prefix of a migration's temporary file beside `target`. Only a
// migration creates such a file, and only under the store's locks, so one found
// while holding them was left by a migration that was killed.
std::string migration_prefix(const Path& target) { return "." + target.filename().string() + ".migrating-"; }

bool is_temp_name(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) return false;
    for (char c : name.substr(prefix.size()))
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// Removes the temporaries of killed migrations beside `target` (best effort: a
// leftover that cannot be removed does not stop the append).
void remove_stale_temporaries(const Path& target) {
    const Path dir = target.has_parent_path() ? target.parent_path() : Path(".");
    const std::string prefix = migration_prefix(target);
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_temp_name(name, prefix)) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(it->path().c_str());
    }
}

IoStatus create_parent(const Path& path) {
    const Path parent = path.parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return unexpected(fs_error("cannot create directory", parent, ec));
    return {};
}

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

void append_path_step(std::string& out, const std::string& key) {
    if (!out.empty()) out += '.';
    out += key;
}

bool find_non_finite_in(const json::Value& value, std::string& path) {
    if (value.is_number_float()) return !std::isfinite(value.get<double>());
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::size_t keep = path.size();
            append_path_step(path, it.key());
            if (find_non_finite_in(it.value(), path)) return true;
            path.resize(keep);
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            const std::size_t keep = path.size();
            append_path_step(path, std::to_string(i));
            if (find_non_finite_in(value[i], path)) return true;
            path.resize(keep);
        }
    }
    return false;
}

}  // namespace

IoResult<Path> korvalen_home_dir() {
    std::optional<std::string> home = env_value("HOME");
    if (!home) home = env_value("USERPROFILE");
    if (!home) return unexpected(IoError{IoErrorKind::NotFound, "neither HOME nor USERPROFILE is set."});
    return Path(*home) / ".korvalen";
}

std::string default_timestamp() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? std::string("0") : std::to_string(seconds);
}

IoResult<std::optional<unsigned char>> first_non_ws_byte(const Path& path) {
    auto opened = open_regular(path, O_RDONLY);
    if (!opened) return unexpected(std::move(opened).error());
    Fd fd = std::move(opened).value();
    unsigned char buf[64];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(os_error("cannot read", path, errno));
        }
        if (n == 0) return std::optional<unsigned char>();
        for (ssize_t i = 0; i < n; ++i) {
            const unsigned char b = buf[i];
            if (b != 9 && b != 10 && b != 12 && b != 13 && b != 32) return std::optional<unsigned char>(b);
        }
    }
}

std::shared_ptr<std::mutex> migration_lock(const Path& path) {
    // The key: the canonical form of the path as far as it exists (so one store
    // has one key before and after its file is created), else the path as given.
    std::error_code ec;
    Path canonical = std::filesystem::weakly_canonical(path, ec);
    const std::string key = ec ? path.string() : canonical.string();

    static std::mutex map_mutex;
    static std::list<std::pair<std::string, std::shared_ptr<std::mutex>>> lru;  // most recent last
    static std::unordered_map<std::string, decltype(lru)::iterator> index;
    constexpr std::size_t kMaxIdle = 128;

    std::lock_guard<std::mutex> guard(map_mutex);
    if (auto hit = index.find(key); hit != index.end()) {
        lru.splice(lru.end(), lru, hit->second);
        return hit->second->second;
    }
    // Evict least recently used entries that nobody holds: a held lock stays in the
    // map, so a second caller for its path gets the same lock.
    for (auto it = lru.begin(); lru.size() >= kMaxIdle && it != lru.end();) {
        if (it->second.use_count() == 1) {
            index.erase(it->first);
            it = lru.erase(it);
        } else {
            ++it;
        }
    }
    lru.emplace_back(key, std::make_shared<std::mutex>());
    index[key] = std::prev(lru.end());
    return lru.back().second;
}

IoResult<std::optional<std::string>> read_store_text(const Path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return unexpected(os_error("cannot read metadata of", path, errno));
    }
    if (auto bad = refuse_non_regular(path, st)) return unexpected(std::move(*bad));
    FileLock lock = lock_shared_if_possible(path);
    bool missing = false;
    auto text = read_all(path, &missing, true);
    if (!text) return unexpected(std::move(text).error());
    if (missing) return std::optional<std::string>();
    return std::optional<std::string>(std::move(text).value());
}

void warn_skipped(const Path& path, const std::vector<SkippedLine>& skipped) {
    if (!log::enabled()) return;
    for (const SkippedLine& s : skipped) {
        std::string message = "skipped the cut-off record at line ";
        text::append_int(message, s.line);
        message += " of ";
        message += path.string();
        message += ": ";
        message += s.preview;
        log::emit(log::Level::Warning, kStoreLogTarget, message,
                  {{"path", path.string()}, {"line", static_cast<std::uint64_t>(s.line)}, {"preview", s.preview}});
    }
}

IoStatus append_line(const Path& path, std::string_view line, const ArrayToLines& migrate) {
    if (line.size() > kMaxRecordBytes) {
        std::string message = "cannot store a record of ";
        text::append_int(message, line.size());
        message += " bytes: the limit is ";
        text::append_int(message, kMaxRecordBytes);
        message += " bytes for one store record";
        return unexpected(IoError{IoErrorKind::InvalidInput, std::move(message)});
    }
    if (auto made = create_parent(path); !made) return made;
    const std::shared_ptr<std::mutex> in_process = migration_lock(path);
    std::lock_guard<std::mutex> guard(*in_process);
    auto locked = lock_exclusive(path);
    if (!locked) return unexpected(std::move(locked).error());
    auto target = resolve_links(path);
    if (!target) return unexpected(std::move(target).error());
    remove_stale_temporaries(*target);

    struct stat st {};
    bool exists = ::stat(path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return unexpected(os_error("cannot read metadata of", path, errno));
    if (exists) {
        if (auto bad = refuse_non_regular(path, st)) return unexpected(std::move(*bad));
        auto first = first_non_ws_byte(path);
        if (!first) return unexpected(std::move(first).error());
        if (*first == std::optional<unsigned char>('[')) {
            auto text = read_all(path, nullptr);
            if (!text) return unexpected(std::move(text).error());
            if (auto bad = utf8_error(*text)) return unexpected(std::move(*bad));
            auto lines = migrate(*text);
            if (!lines) return unexpected(IoError{IoErrorKind::InvalidData, std::move(lines).error()});
            const mode_t mode = st.st_mode & 07777;
            if (auto replaced = atomic_replace(*target, *lines, mode, migration_prefix(*target)); !replaced)
                return replaced;
        }
    }

    // Read access is only needed to look at the last byte; a write-only file is
    // appended to without the look.
    auto opened = open_regular(path, O_RDWR | O_APPEND | O_CREAT, 0666);
    bool readable = static_cast<bool>(opened);
    if (!opened && opened.error().kind == IoErrorKind::PermissionDenied)
        opened = open_regular(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (!opened) return unexpected(std::move(opened).error());
    Fd fd = std::move(opened).value();
    // A file whose last line was cut short (a crash mid-append) gets the record on a
    // line of its own, so only that one line is damaged.
    std::string record;
    record.reserve(line.size() + 2);
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) return unexpected(os_error("cannot read metadata of", path, errno));
    if (readable && now.st_size > 0) {
        char last = '\n';
        ssize_t n;
        do n = ::pread(fd.get(), &last, 1, now.st_size - 1);
        while (n < 0 && errno == EINTR);
        if (n < 0) return unexpected(os_error("cannot read", path, errno));
        if (n == 1 && last != '\n') record += '\n';
    }
    record += line;
    record += '\n';
    if (const int err = write_all(fd.get(), record)) return unexpected(os_error("cannot write", path, err));
    if (const int err = fd.close_checked()) return unexpected(os_error("cannot close", path, err));
    return {};
}

IoStatus replace_file(const Path& path, std::string_view contents) {
    if (auto made = create_parent(path); !made) return made;
    // An existing file keeps its mode bits; a new one gets the new-file default.
    auto target = resolve_links(path);
    if (!target) return unexpected(std::move(target).error());
    struct stat st {};
    std::optional<mode_t> mode;
    if (::stat(target->c_str(), &st) == 0) mode = st.st_mode & 07777;
    return atomic_replace(*target, contents, mode);
}

std::optional<std::string> find_non_finite(const json::Value& value) {
    std::string path;
    if (find_non_finite_in(value, path)) return path;
    return std::nullopt;
}

std::optional<IoError> non_finite_refusal(const json::Value& value) {
    auto field = find_non_finite(value);
    if (!field) return std::nullopt;
    return IoError{IoErrorKind::InvalidInput, "cannot store a non-finite number in field `" + *field + "`"};
}

IoStatus append_record(const Path& path, const json::Value& record, const ArrayToLines& migrate) {
    if (auto refusal = non_finite_refusal(record)) return unexpected(std::move(*refusal));
    return append_line(path, json::dump(record), migrate);
}

IoResult<Path> home_store_path(std::string_view file) {
    auto dir = korvalen_home_dir();
    if (!dir) return unexpected(std::move(dir).error());
    return *dir / file;
}

namespace detail {

std::string located(std::string_view text, std::size_t begin, std::size_t end, const json::ReadError& error) {
    std::string message = error.message;
    if (auto pos = json::locate(text, begin, end, error.path)) {
        message += " at line ";
        message += std::to_string(pos->line);
        message += ", column ";
        message += std::to_string(pos->column);
    }
    return message;
}

std::string oversized(std::string_view text, std::size_t begin, std::size_t size) {
    std::string message = record_too_long(json::position_of(text, begin).line);
    message += " (";
    text::append_int(message, size);
    message += " bytes)";
    return message;
}

std::optional<std::string> utf8_fault(std::string_view text, std::size_t begin, std::size_t end,
                                      std::size_t* complete_end) {
    const std::string_view part = text.substr(begin, end - begin);
    const auto bad = text::invalid_utf8_at(part);
    if (!bad) return std::nullopt;
    if (complete_end != nullptr) {
        // A lead byte followed only by continuation bytes up to the end: one
        // character the writer did not finish.
        const auto lead = static_cast<unsigned char>(part[*bad]);
        const std::size_t len = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
        bool cut = len != 0 && *bad + len > part.size();
        for (std::size_t k = *bad + 1; cut && k < part.size(); ++k)
            cut = (static_cast<unsigned char>(part[k]) & 0xC0) == 0x80;
        if (cut) {
            *complete_end = begin + *bad;
            return std::nullopt;
        }
    }
    const json::TextPosition pos = json::position_of(text, begin + *bad);
    return "stream did not contain valid UTF-8 at line " + std::to_string(pos.line) + ", column " +
           std::to_string(pos.column);
}

std::vector<std::pair<std::size_t, std::size_t>> array_elements(std::string_view text, std::size_t start) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t depth = 0, element_begin = 0, last_end = 0;
    bool in_string = false, escaped = false;
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            if (!in_string) last_end = i + 1;
            continue;
        }
        if (is_ws(c)) continue;
        if (depth == 1 && (c == ',' || c == ']')) {
            if (element_begin != 0) out.emplace_back(element_begin, last_end);
            element_begin = 0;
            if (c == ']') return out;
            continue;
        }
        if (depth == 1 && element_begin == 0) element_begin = i;
        if (c == '[' || c == '{') ++depth;
        else if (c == ']' || c == '}') --depth;
        else if (c == '"') in_string = true;
        last_end = i + 1;
    }
    return out;
}

bool is_blank(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\n') return false;
    return true;
}

}  // namespace detail
}  // namespace korvalen::store
