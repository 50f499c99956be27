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

#include "support/text.h"

namespace korvalen::store {
namespace {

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

// An open file descriptor, closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes and reports the close error (a delayed write error on some systems).
    int close_checked() {
        const int rc = ::close(std::exchange(fd_, -1));
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_ = -1;
};

Fd open_fd(const Path& path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return Fd(fd);
}

// Writes all of `data`, looping on short writes and interruptions.
int write_all(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int fsync_fd(int fd) {
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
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
    Fd fd = open_fd(lock_path, O_RDWR | O_CREAT, 0666);
    if (!fd) return unexpected(os_error("cannot open lock file", lock_path, errno));
    if (const int err = flock_retry(fd.get(), LOCK_EX)) return unexpected(os_error("cannot lock", lock_path, err));
    return FileLock(std::move(fd));
}

// A shared lock for readers when the store has a lock file (some process appended
// to it): a reader waits for an append in progress rather than see half a record. A
// reader creates no lock file, so loading an arbitrary file leaves nothing behind.
FileLock lock_shared_if_possible(const Path& path) {
    const Path lock_path = lock_path_of(path);
    Fd fd = open_fd(lock_path, O_RDONLY);
    if (!fd || flock_retry(fd.get(), LOCK_SH) != 0) return FileLock();
    return FileLock(std::move(fd));
}

// Reads the whole file; ENOENT on open is reported through `missing`.
IoResult<std::string> read_all(const Path& path, bool* missing) {
    Fd fd = open_fd(path, O_RDONLY);
    if (!fd) {
        const int err = errno;
        if (missing != nullptr && err == ENOENT) {
            *missing = true;
            return std::string();
        }
        return unexpected(os_error("cannot open", path, err));
    }
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(os_error("cannot read", path, errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Offset of the first byte that does not start or continue a valid UTF-8 sequence.
std::optional<std::size_t> invalid_utf8_at(std::string_view s) {
    std::size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    while (i < s.size()) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned cp = 0;
        if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
        else return i;
        if (i + len > s.size()) return i;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += len;
    }
    return std::nullopt;
}

// The invalid-data error for text that is not UTF-8, naming where it stops being so.
std::optional<IoError> utf8_error(std::string_view text) {
    const auto bad = invalid_utf8_at(text);
    if (!bad) return std::nullopt;
    const json::TextPosition pos = json::position_of(text, *bad);
    return IoError{IoErrorKind::InvalidData, "stream did not contain valid UTF-8 at line " + std::to_string(pos.line) +
                                                 ", column " + std::to_string(pos.column)};
}

// A new file beside `target` named ".tmp" and six random characters, created
// exclusively with mode 0666 before the process mask.
IoResult<std::pair<Fd, Path>> create_temp_beside(const Path& target) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const Path dir = target.has_parent_path() ? target.parent_path() : Path(".");
    thread_local std::mt19937_64 rng{std::random_device{}() ^
                                     static_cast<std::uint64_t>(::getpid()) << 32 ^
                                     static_cast<std::uint64_t>(
                                         std::chrono::steady_clock::now().time_since_epoch().count())};
    int last_error = EEXIST;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = ".tmp";
        for (int i = 0; i < 6; ++i) name += kAlphabet[rng() % (sizeof kAlphabet - 1)];
        Path candidate = dir / name;
        Fd fd = open_fd(candidate, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd) return std::pair<Fd, Path>(std::move(fd), std::move(candidate));
        last_error = errno;
        if (last_error != EEXIST) break;
    }
    return unexpected(os_error("cannot create a temporary file in", dir, last_error));
}

// Writes `contents` to a temporary file beside `target` (with mode `mode` when
// given, else the new-file default), flushes
// it to disk and renames it over `target`, then flushes the directory entry. The
// temporary file is removed on any failure, so the target is either the old file
// or the complete new one.
IoStatus atomic_replace(const Path& target, std::string_view contents, std::optional<mode_t> mode) {
    auto temp = create_temp_beside(target);
    if (!temp) return unexpected(std::move(temp).error());
    auto& [fd, temp_path] = *temp;
    auto fail = [&](std::string_view what, int err) -> IoStatus {
        IoError e = os_error(what, temp_path, err);
        fd.reset();
        ::unlink(temp_path.c_str());
        return unexpected(std::move(e));
    };
    if (mode && ::fchmod(fd.get(), *mode) != 0) return fail("cannot set the mode of", errno);
    if (const int err = write_all(fd.get(), contents)) return fail("cannot write", err);
    if (const int err = fsync_fd(fd.get())) return fail("cannot flush", err);
    if (const int err = fd.close_checked()) return fail("cannot close", err);
    if (::rename(temp_path.c_str(), target.c_str()) != 0) return fail("cannot rename", errno);
    const Path dir = target.has_parent_path() ? target.parent_path() : Path(".");
    Fd dir_fd = open_fd(dir, O_RDONLY | O_DIRECTORY);
    if (dir_fd) (void)fsync_fd(dir_fd.get());  // best effort: the rename is done
    return {};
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
    Fd fd = open_fd(path, O_RDONLY);
    if (!fd) return unexpected(os_error("cannot open", path, errno));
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
    FileLock lock = lock_shared_if_possible(path);
    bool missing = false;
    auto text = read_all(path, &missing);
    if (!text) return unexpected(std::move(text).error());
    if (missing) return std::optional<std::string>();
    if (auto bad = utf8_error(*text)) return unexpected(std::move(*bad));
    return std::optional<std::string>(std::move(text).value());
}

IoStatus append_line(const Path& path, std::string_view line, const ArrayToLines& migrate) {
    if (auto made = create_parent(path); !made) return made;
    const std::shared_ptr<std::mutex> in_process = migration_lock(path);
    std::lock_guard<std::mutex> guard(*in_process);
    auto locked = lock_exclusive(path);
    if (!locked) return unexpected(std::move(locked).error());

    struct stat st {};
    bool exists = ::stat(path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return unexpected(os_error("cannot read metadata of", path, errno));
    if (exists) {
        auto first = first_non_ws_byte(path);
        if (!first) return unexpected(std::move(first).error());
        if (*first == std::optional<unsigned char>('[')) {
            auto text = read_all(path, nullptr);
            if (!text) return unexpected(std::move(text).error());
            if (auto bad = utf8_error(*text)) return unexpected(std::move(*bad));
            auto lines = migrate(*text);
            if (!lines) return unexpected(IoError{IoErrorKind::InvalidData, std::move(lines).error()});
            const mode_t mode = st.st_mode & 07777;
            if (auto replaced = atomic_replace(path, *lines, mode); !replaced) return replaced;
        }
    }

    // Read access is only needed to look at the last byte; a write-only file is
    // appended to without the look.
    Fd fd = open_fd(path, O_RDWR | O_APPEND | O_CREAT, 0666);
    bool readable = static_cast<bool>(fd);
    if (!fd && errno == EACCES) fd = open_fd(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (!fd) return unexpected(os_error("cannot open", path, errno));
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
    struct stat st {};
    std::optional<mode_t> mode;
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    return atomic_replace(path, contents, mode);
}

std::optional<std::string> find_non_finite(const json::Value& value) {
    std::string path;
    if (find_non_finite_in(value, path)) return path;
    return std::nullopt;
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

bool is_blank(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\n') return false;
    return true;
}

}  // namespace detail
}  // namespace korvalen::store
