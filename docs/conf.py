"""Sphinx configuration: the API reference is autodoc over the built extension
module (so it shows exactly what help() shows), the guides are the README (MyST),
and the gallery shows the page screenshot and the output of examples/demo.py,
run afresh on every build so it cannot go stale."""
import pathlib
import subprocess
import sys

import korvalen

ROOT = pathlib.Path(__file__).resolve().parents[1]

project = "korvalen"
author = "the korvalen developers"
copyright = "the korvalen developers"
release = korvalen.__version__
version = release

extensions = ["sphinx.ext.autodoc", "myst_parser"]
source_suffix = {".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build"]

# Quotes stay as the docstrings write them ("s-0000", not typographic quotes).
smartquotes = False

html_theme = "alabaster"
html_title = f"korvalen {release}"
html_static_path = []

# Members grouped by kind (methods, then properties), alphabetically within a group;
# signatures come from the text signatures at the head of the docstrings.
autodoc_member_order = "groupwise"
autodoc_default_options = {"members": True, "undoc-members": True}

# The README is written for GitHub: its links to files of the repository (not doc
# pages) are not cross-references for Sphinx.
suppress_warnings = ["myst.xref_missing"]
myst_heading_anchors = 3


def demo_output():
    """The demo's standard output, run with this interpreter on the committed corpus."""
    demo = ROOT / "examples" / "demo.py"
    run = subprocess.run([sys.executable, str(demo)], cwd=ROOT, capture_output=True, text=True, timeout=600)
    if run.returncode != 0:
        raise RuntimeError(f"examples/demo.py failed:\n{run.stderr[-3000:]}")
    return run.stdout


def insert_demo_output(app, docname, source):
    if docname == "gallery":
        source[0] = source[0].replace("%%DEMO_OUTPUT%%", demo_output().rstrip("\n"))


def setup(app):
    app.connect("source-read", insert_demo_output)
