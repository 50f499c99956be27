"""Builds and runs the C++ unit tests of the core library (tests/core/)."""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
FALLBACK_BUILD = ROOT / "build" / "core-tests"


def find_tool(name):
    scripts = pathlib.Path(sysconfig.get_path("scripts"))
    for candidate in (scripts / name, pathlib.Path(sys.executable).parent / name):
        if candidate.exists():
            return str(candidate)
    return shutil.which(name)


def read_cache(build):
    """The CMakeCache.txt entries of a build tree as a dict (name -> value)."""
    entries = {}
    cache = build / "CMakeCache.txt"
    if cache.exists():
        for line in cache.read_text(encoding="utf-8", errors="replace").splitlines():
            match = re.match(r"^([A-Za-z_][A-Za-z0-9_]*):[A-Z]+=(.*)$", line)
            if match:
                entries[match.group(1)] = match.group(2)
    return entries


def wheel_build_tree():
    """The tree that `pip install .` left for this interpreter (build/<wheel tag>), if any.

    Building the tests there compiles only tests/core/*.cpp: the core library's objects
    are already up to date from the install.
    """
    version = f"{sys.version_info.major}{sys.version_info.minor}"
    for tree in sorted((ROOT / "build").glob(f"cp{version}-cp{version}*")):
        cache = read_cache(tree)
        home = cache.get("CMAKE_HOME_DIRECTORY", "")
        if home and pathlib.Path(home).resolve() == ROOT and cache.get("CMAKE_BUILD_TYPE") == "Release":
            return tree, cache
    return None, {}


def configure(cmake, build, cache, extra):
    """Configure `build` for the C++ tests; False when that fails."""
    args = [cmake, "-S", str(ROOT), "-B", str(build), "-DKORVALEN_BUILD_TESTS=ON", *extra]
    generator = cache.get("CMAKE_GENERATOR")
    program = cache.get("CMAKE_MAKE_PROGRAM")
    if generator and program and not pathlib.Path(program).exists():
        # The tree was made by a tool that has gone since (a removed environment):
        # point it at this environment's copy; no object depends on the tool's path.
        replacement = find_tool("ninja") if generator == "Ninja" else shutil.which("make")
        if not replacement:
            return False
        args.append(f"-DCMAKE_MAKE_PROGRAM={replacement}")
    if not cache:
        # Make is the stable choice for a build directory shared by several virtual
        # environments; ninja (from the test extra) otherwise.
        if shutil.which("make"):
            args += ["-G", "Unix Makefiles"]
        elif find_tool("ninja"):
            args += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={find_tool('ninja')}"]
    done = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return done.returncode == 0


@pytest.mark.skipif(not (ROOT / "tests" / "core").is_dir(), reason="source tree not available")
def test_core_unit_tests(pytestconfig):
    cmake = find_tool("cmake")
    assert cmake, "cmake is needed to build the C++ unit tests (pip install '.[test]')"
    # The build's progress goes to the terminal while it runs, past pytest's capture.
    reporter = pytestconfig.pluginmanager.get_plugin("terminalreporter")
    capture = pytestconfig.pluginmanager.get_plugin("capturemanager")

    def say(line):
        if reporter is None or capture is None:
            return
        with capture.global_and_fixture_disabled():
            reporter.write_line(line)

    build, cache = wheel_build_tree()
    if build is None or not configure(cmake, build, cache, []):
        build = FALLBACK_BUILD
        ok = configure(cmake, build, read_cache(build),
                       ["-DCMAKE_BUILD_TYPE=Release", "-DKORVALEN_BUILD_EXTENSION=OFF"])
        assert ok, f"configuring the C++ tests in {build} failed"
    jobs = str(os.cpu_count() or 2)
    say(f"[korvalen] building the C++ unit tests in {build} (the first run compiles the core)")
    process = subprocess.Popen([cmake, "--build", str(build), "--target", "korvalen_core_tests", "-j", jobs],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    log = []
    for line in process.stdout:
        log.append(line)
        if re.match(r"^\s*\[\s*\d+(/\d+|%)\]", line):
            say("[korvalen] " + line.rstrip())
    assert process.wait() == 0, "".join(log)[-16000:]
    result = subprocess.run([str(build / "korvalen_core_tests")], capture_output=True, text=True)
    print(result.stdout[-3000:])
    assert result.returncode == 0, result.stdout[-20000:] + result.stderr[-5000:]
