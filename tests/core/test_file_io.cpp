// Replacing a file through a temporary file beside it: the pieces land in order,
// a given mode is applied, and a failed replacement leaves the target as it was
// with no temporary file behind.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "doctest.h"
#include "support/file_io.h"

namespace fs = std::filesystem;
using namespace korvalen;

namespace {

// Makes a fresh directory with mkdtemp, which rewrites the trailing X characters in place, so the
// pattern must be a writable buffer such as pattern.data().
struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "korvalen-file-io-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    // Restores owner permissions first because one test leaves the directory read-only, which
    // would make remove_all fail. Errors land in ec so the destructor never throws.
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, ec);
        fs::remove_all(path, ec);
    }
};

std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t entries(const fs::path& dir) {
    // Tests expect 1 here, the target alone, so a leftover temporary file makes the count fail.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST_CASE("replace_file writes the pieces in order over an existing file") {
    TempDir dir;
    const fs::path target = dir.path / "page.html";
    std::ofstream(target) << "old";
    // The empty piece must contribute nothing to the concatenated result.
    const std::string_view pieces[] = {"<a>", "", "middle", "</a>"};
    // An empty optional return means success; std::nullopt asks for no particular mode.
    CHECK_FALSE(file_io::replace_file(target, pieces, std::nullopt, ".t-").has_value());
    CHECK(contents(target) == "<a>middle</a>");
    CHECK(entries(dir.path) == 1);  // no temporary left
}

TEST_CASE("replace_file gives the new file the mode asked for") {
    TempDir dir;
    const fs::path target = dir.path / "private.json";
    const std::string_view pieces[] = {"{}"};
    REQUIRE_FALSE(file_io::replace_file(target, pieces, 0600, ".t-").has_value());
    struct stat st {};
    REQUIRE(::stat(target.c_str(), &st) == 0);
    // Masking with 07777 keeps only the permission, setuid, setgid and sticky bits and drops the
    // file-type bits.
    CHECK((st.st_mode & 07777) == 0600);
}

TEST_CASE("a replacement that cannot create its temporary file leaves the target untouched") {
    // A process running as root can create files in a read-only directory, so the failure this
    // test relies on would not occur.
    if (::geteuid() == 0) return;  // permissions do not bind the superuser
    TempDir dir;
    const fs::path target = dir.path / "store.json";
    std::ofstream(target) << "kept";
    // The owner may list and enter the directory but not write to it, so creating the temporary
    // fails with EACCES.
    fs::permissions(dir.path, fs::perms::owner_read | fs::perms::owner_exec);
    const std::string_view pieces[] = {"new"};
    const auto failure = file_io::replace_file(target, pieces, std::nullopt, ".t-");
    REQUIRE(failure.has_value());
    CHECK(failure->what == "cannot create a temporary file in");
    CHECK(failure->error == EACCES);
    // Write permission comes back before the target is read and the entries are counted.
    fs::permissions(dir.path, fs::perms::owner_all);
    CHECK(contents(target) == "kept");
    CHECK(entries(dir.path) == 1);
}

TEST_CASE("a replacement onto a directory fails at the rename and removes its temporary file") {
    TempDir dir;
    const fs::path target = dir.path / "taken";
    // A non-empty directory at the target lets the temporary be written but makes the final rename
    // fail, which exercises the cleanup path.
    fs::create_directory(target);
    std::ofstream(target / "inside") << "x";
    const std::string_view pieces[] = {"new"};
    const auto failure = file_io::replace_file(target, pieces, std::nullopt, ".t-");
    REQUIRE(failure.has_value());
    CHECK(failure->what == "cannot rename");
    CHECK(fs::is_directory(target));
    CHECK(entries(dir.path) == 1);
}
