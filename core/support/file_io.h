// Plain POSIX file pieces shared by everything that writes files (the stores of
// meta/, the visualisation page): an owned descriptor, complete writes and flushes
// that retry on interruption, a new temporary file beside a target, and the
// replacement of a file through such a temporary so that a reader sees either the
// old file or the complete new one, never a part.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

namespace korvalen::file_io {

using Path = std::filesystem::path;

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
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();
    // Closes and reports the close error (a delayed write error on some systems):
    // 0 or the errno.
    int close_checked();

private:
    int fd_ = -1;
};

// open(2) with O_CLOEXEC, retried on EINTR; an empty Fd (errno set) on failure.
Fd open_fd(const Path& path, int flags, mode_t mode = 0);
// Writes all of `data`, looping on short writes and interruptions: 0 or the errno.
int write_all(int fd, std::string_view data);
// fsync(2) retried on EINTR: 0 or the errno.
int fsync_fd(int fd);

// A step that failed: what it was ("cannot write"), the file it touched and errno.
struct Failure {
    std::string_view what;
    Path path;
    int error = 0;
};

// A new file beside `target` named `prefix` and six random letters or digits,
// created exclusively (mode 0666 less the umask) and open for writing.
struct TempFile {
    Fd fd;
    Path path;
};
std::pair<std::optional<TempFile>, Failure> create_temp_beside(const Path& target, std::string_view prefix);

// Writes `pieces` in order to a new temporary file beside `target` (named as
// create_temp_beside does), gives it `mode` when set, flushes it to disk, renames it
// over `target` and flushes the directory entry (best effort). On any failure the
// temporary file is removed and `target` is as it was.
std::optional<Failure> replace_file(const Path& target, std::span<const std::string_view> pieces,
                                    std::optional<mode_t> mode, std::string_view prefix);

}  // namespace korvalen::file_io
