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
                    "Category path json -> socket", "Domain groups:", "Category stats", "Inner spheres",
                    "What this means here", "The same corpus on the UMAP sphere"):
        assert section in out.stdout, section


@pytest.fixture(scope="module")
def stdlib_corpus():
    sys.path.insert(0, str(DEMO.parent))
    try:
        import demo
    finally:
        sys.path.pop(0)
    categories, embeddings, _, _ = demo.load_corpus()
    return categories, embeddings


# Measured on the committed corpus: 0.272 (PCA) and 0.787 (UMAP sphere, which pulls
# categories together); chance is 0.038. The floors sit a little below.
@pytest.mark.parametrize("config, floor", [(None, 0.24), ({"projection_kind": "UmapSphere"}, 0.70)])
def test_neighbours_share_their_category(stdlib_corpus, config, floor):
    import korvalen

    categories, embeddings = stdlib_corpus
    p = korvalen.Pipeline(categories, embeddings, config=config)
    same = total = 0
    for i, query in enumerate(embeddings):
        hits = [h for h in p.nearest(query, k=6) if h.id != f"s-{i:04d}"][:5]
        same += sum(h.category == categories[i] for h in hits)
        total += len(hits)
    assert same / total >= floor


README = DEMO.parents[1] / "README.md"


@pytest.mark.skipif(not README.exists(), reason="source tree not available")
def test_readme_snippets_run_in_order_in_one_namespace(tmp_path, monkeypatch):
    """Every Python block of the README, top to bottom, as a reader pastes them into one
    session: a later block may use what an earlier one defined, and none may break it."""
    import re
    import webbrowser

    text = README.read_text(encoding="utf-8")
    blocks = re.findall(r"^```python\n(.*?)^```", text, flags=re.S | re.M)
    assert len(blocks) >= 8
    monkeypatch.chdir(tmp_path)  # the pages the snippets write land here
    monkeypatch.syspath_prepend(str(DEMO.parent))
    monkeypatch.setattr(webbrowser, "open", lambda *a, **k: True)
    namespace = {"__name__": "readme"}
    for number, block in enumerate(blocks, 1):
        exec(compile(block, f"README.md block {number}", "exec"), namespace)
    assert namespace["hits"][0].id == "s-0000"
    assert namespace["tune"]["best_score"] >= 0
    assert namespace["store_hits"][0].id == "doc-0"
    assert (tmp_path / "stdlib_viz.html").exists() and (tmp_path / "big.html").exists()
