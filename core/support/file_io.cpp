/*
 * Wraps POSIX calls so that a descriptor is owned and closed once, open, write and fsync retry
 * when a signal interrupts them, and errors come back as errno values instead of exceptions.
 * replace_file chains the pieces: create_temp_beside makes an exclusive new file in the target's
 * directory, the pieces are written into it and flushed, and rename puts it over the target in one
 * step. A failure after the temporary file exists closes and removes it before reporting.
 */
#include "support/file_io.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvalen::file_io {

// Closes only a held descriptor, so a second reset or the reset of an empty Fd does nothing more.
void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int Fd::close_checked() {
    // The descriptor is released before close runs, so the destructor never closes it again, even
    // when close fails.
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
}

Fd open_fd(const Path& path, int flags, mode_t mode) {
    int fd;
    // O_CLOEXEC is added to every open so the descriptor is not inherited by programs started with
    // exec.
    do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return Fd(fd);
}

int write_all(int fd, std::string_view data) {
    // A write may take fewer bytes than asked (say 4096 of 10000); the next call resumes at offset
    // 4096.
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

std::pair<std::optional<TempFile>, Failure> create_temp_beside(const Path& target, std::string_view prefix) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // A target with no directory part gets its temporary file in the current directory, the
    // directory rename will use.
    const Path dir = target.has_parent_path() ? target.parent_path() : Path(".");
    // Seeded once per thread from the random device, the process id in the high bits and the
    // clock, so threads and processes started together draw different names.
    thread_local std::mt19937_64 rng{std::random_device{}() ^ static_cast<std::uint64_t>(::getpid()) << 32 ^
                                     static_cast<std::uint64_t>(
                                         std::chrono::steady_clock::now().time_since_epoch().count())};
    int last_error = EEXIST;
    // O_EXCL makes the open fail with EEXIST when the name is taken; only that error leads to
    // another name, up to 100 tries.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name(prefix);
        for (int i = 0; i < 6; ++i) name += kAlphabet[rng() % (sizeof kAlphabet - 1)];
        Path candidate = dir / name;
        Fd fd = open_fd(candidate, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd) return {std::optional<TempFile>(TempFile{std::move(fd), std::move(candidate)}), Failure{}};
        last_error = errno;
        if (last_error != EEXIST) break;
    }
    // last_error is still EEXIST when all 100 names were taken.
    return {std::nullopt, Failure{"cannot create a temporary file in", dir, last_error}};
}

std::optional<Failure> replace_file(const Path& target, std::span<const std::string_view> pieces,
                                    std::optional<mode_t> mode, std::string_view prefix) {
    auto [temp, failure] = create_temp_beside(target, prefix);
    if (!temp) return failure;
    auto fail = [&](std::string_view what, int err) -> std::optional<Failure> {
        // The descriptor is closed before the name is removed; the target is untouched because the
        // rename has not happened or did not succeed.
        temp->fd.reset();
        ::unlink(temp->path.c_str());
        return Failure{what, temp->path, err};
    };
    // fchmod sets the mode exactly, without the umask that reduced the 0666 given at creation.
    if (mode && ::fchmod(temp->fd.get(), *mode) != 0) return fail("cannot set the mode of", errno);
    for (const std::string_view piece : pieces)
        if (const int err = write_all(temp->fd.get(), piece)) return fail("cannot write", err);
    // The data reaches the disk before the rename, so the renamed file is never an empty or
    // partial one after a crash.
    if (const int err = fsync_fd(temp->fd.get())) return fail("cannot flush", err);
    if (const int err = temp->fd.close_checked()) return fail("cannot close", err);
    if (::rename(temp->path.c_str(), target.c_str()) != 0) return fail("cannot rename", errno);
    const Path dir = target.has_parent_path() ? target.parent_path() : Path(".");
    Fd dir_fd = open_fd(dir, O_RDONLY | O_DIRECTORY);
    if (dir_fd) (void)fsync_fd(dir_fd.get());  // best effort: the rename is done
    return std::nullopt;
}

}  // namespace korvalen::file_io
