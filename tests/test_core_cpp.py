"""Builds and runs the C++ unit tests of the core library (tests/core/)."""
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = ROOT / "build" / "core-tests"


def find_tool(name):
    scripts = pathlib.Path(sysconfig.get_path("scripts"))
    for candidate in (scripts / name, pathlib.Path(sys.executable).parent / name):
        if candidate.exists():
            return str(candidate)
    return shutil.which(name)


@pytest.mark.skipif(not (ROOT / "tests" / "core").is_dir(), reason="source tree not available")
def test_core_unit_tests():
    cmake = find_tool("cmake")
    assert cmake, "cmake is needed to build the C++ unit tests (pip install '.[test]')"
    # Make is the stable choice for a build directory shared by several virtual
    # environments; ninja (from the test extra) otherwise.
    generator = []
    if not (BUILD / "CMakeCache.txt").exists():
        if shutil.which("make"):
            generator = ["-G", "Unix Makefiles"]
        elif find_tool("ninja"):
            generator = ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={find_tool('ninja')}"]
    subprocess.run(
        [cmake, "-S", str(ROOT), "-B", str(BUILD), *generator, "-DCMAKE_BUILD_TYPE=Release",
         "-DKORVALEN_BUILD_EXTENSION=OFF", "-DKORVALEN_BUILD_TESTS=ON"],
        check=True, stdout=subprocess.DEVNULL,
    )
    jobs = str(os.cpu_count() or 2)
    # pytest captures output; say on the real terminal why this test may take minutes.
    sys.__stderr__.write(f"\n[korvalen] building the C++ unit tests in {BUILD} (the first run compiles the core)...\n")
    sys.__stderr__.flush()
    build = subprocess.run([cmake, "--build", str(BUILD), "-j", jobs], capture_output=True, text=True)
    assert build.returncode == 0, build.stdout[-8000:] + build.stderr[-8000:]
    result = subprocess.run([str(BUILD / "korvalen_core_tests")], capture_output=True, text=True)
    print(result.stdout[-3000:])
    assert result.returncode == 0, result.stdout[-20000:] + result.stderr[-5000:]
