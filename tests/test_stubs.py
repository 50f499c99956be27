"""The type stubs: checked against the built module by mypy.stubtest, and a typed
usage file checked by mypy (skipped when mypy is not installed)."""
import os
import pathlib
import subprocess
import sys

import pytest

import korvalen

pytest.importorskip("mypy")

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUB_DIR = ROOT / "python"


def run_mypy_tool(args, tmp_path):
    # The module under test is the one imported here; the stubs are the source file.
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(pathlib.Path(korvalen.__file__).parent), env.get("PYTHONPATH", "")])
    env["MYPYPATH"] = str(STUB_DIR)
    return subprocess.run([sys.executable, "-m", *args], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=300)


def test_stubtest_finds_no_difference(tmp_path):
    # No allowlist: every registered name, parameter name, default and property kind
    # must agree with the runtime module.
    result = run_mypy_tool(["mypy.stubtest", "korvalen", "--mypy-config-file", os.devnull],
                           tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_typed_usage_checks(tmp_path):
    # --warn-unused-ignores: each call marked as an error in the file must be rejected.
    result = run_mypy_tool(["mypy", "--strict", "--warn-unused-ignores", "--config-file", os.devnull,
                            "--cache-dir", str(tmp_path / "cache"),
                            str(ROOT / "tests" / "typing" / "usage.py")], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_stub_copy_next_to_the_built_module_is_current():
    # CMake copies the stub next to the module in the build directory.
    beside = pathlib.Path(korvalen.__file__).parent / "korvalen.pyi"
    if not beside.exists():
        pytest.skip("module not from a CMake build directory")
    assert beside.read_text() == (STUB_DIR / "korvalen.pyi").read_text()
