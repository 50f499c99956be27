"""The documentation site builds with warnings as errors: the API reference from
the module's docstrings, the README as the guide, and the gallery with the demo's
output."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

import korvalen

pytest.importorskip("sphinx")

ROOT = pathlib.Path(__file__).resolve().parents[1]
DOCS = ROOT / "docs"


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    if not (DOCS / "conf.py").exists():
        pytest.skip("source tree not available")
    out = tmp_path_factory.mktemp("html")
    # Sphinx imports the module under test, wherever it was built.
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(korvalen.__file__).parent), env.get("PYTHONPATH", "")])
    run = subprocess.run([sys.executable, "-m", "sphinx", "-W", "--keep-going", "-q", "-b", "html",
                          "-d", str(out / ".doctrees"), str(DOCS), str(out)],
                         cwd=ROOT, env=env, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-5000:]
    return out


def page_text(site, name):
    text = re.sub(r"<[^>]+>", "", (site / name).read_text(encoding="utf-8"))
    return re.sub(r"\s+", " ", text)


def test_reference_documents_every_public_name(site):
    text = page_text(site, "api.html")
    for name in (n for n in vars(korvalen) if not n.startswith("_")):
        assert f"korvalen.{name}" in text, name
    # Text signatures and docstrings as help() shows them.
    assert "korvalen.Pipeline(categories, embeddings, *, projection=None, config=None)" in text
    assert "nearest(query, k=5)" in text and korvalen.Pipeline.nearest.__doc__.split("\n")[0] in text
    assert "territorial_health" in text  # auto_tune's metric names


def test_guide_and_gallery(site):
    # The front page is the README: every section of it is there.
    index = page_text(site, "index.html")
    readme = re.sub(r"^```.*?^```", "", (ROOT / "README.md").read_text(encoding="utf-8"), flags=re.M | re.S)
    headings = re.findall(r"^#+ (.+)$", readme, re.M)
    assert headings
    for heading in headings:
        assert heading.replace("`", "") in index, heading
    gallery = page_text(site, "gallery.html")
    assert "Built Pipeline(items=1052)" in gallery and "Nearest to json.dumps" in gallery
    assert (site / "_images" / "sphere_viz.png").exists()
