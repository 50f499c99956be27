"""The README's demo runs on the committed corpus and reports each section."""
import pathlib
import subprocess
import sys

import pytest

DEMO = pathlib.Path(__file__).resolve().parents[1] / "examples" / "demo.py"


@pytest.mark.skipif(not DEMO.exists(), reason="source tree not available")
def test_demo_runs_end_to_end():
    out = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    for section in ("Built Pipeline(items=1052)", "Projection warnings", "Nearest to json.dumps",
                    "Category path json -> socket", "Domain groups:", "Category stats", "Inner spheres"):
        assert section in out.stdout, section
