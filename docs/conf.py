"""Sphinx configuration: the API reference is autodoc over the built extension
module (so it shows exactly what help() shows), the guides are the README (MyST),
and the gallery shows the page screenshot and the output of examples/demo.py,
run afresh on every build so it cannot go stale; so is the quickstart's output.
The configuration reference is generated from the module's own default
configuration and the description table of config_fields.py."""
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

# napoleon reads the NumPy-style sections (Parameters, Attributes) of the pure-Python
# packages' docstrings.
extensions = ["sphinx.ext.autodoc", "sphinx.ext.napoleon", "myst_parser"]
source_suffix = {".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build"]

# Quotes stay as the docstrings write them ("s-0000", not typographic quotes).
smartquotes = False

html_theme = "furo"
html_title = f"korvalen {release}"
html_static_path = ["_static"]
html_css_files = ["wide.css"]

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


def quickstart_output(source):
    """The standard output of the quickstart's Python block, run from the checkout."""
    code = source.split("```python\n", 1)[1].split("```", 1)[0]
    run = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True, timeout=600)
    if run.returncode != 0:
        raise RuntimeError(f"the quickstart's code failed:\n{run.stderr[-3000:]}")
    return run.stdout


def insert_generated(app, docname, source):
    if docname == "gallery":
        source[0] = source[0].replace("%%DEMO_OUTPUT%%", demo_output().rstrip("\n"))
    elif docname == "quickstart":
        source[0] = source[0].replace("%%QUICKSTART_OUTPUT%%", quickstart_output(source[0]).rstrip("\n"))
    elif docname == "configuration":
        sys.path.insert(0, str(pathlib.Path(__file__).parent))
        try:
            import config_fields
        finally:
            sys.path.pop(0)
        source[0] = source[0].replace("%%CONFIG_TABLES%%", config_fields.markdown())


def setup(app):
    app.connect("source-read", insert_generated)
