"""The visualisation page functions without a browser: errors, the written file and
its path, the browser hand-off, the data block against a NumPy PCA, and the page's
safety against hostile labels, categories and titles (see test_viz_browser.py for
the page running in Chromium)."""
import base64
import json
import math
import os
import pathlib
import re
import shutil
import stat
import subprocess
import sys
import textwrap
import urllib.parse

import numpy as np
import pytest

import korvalen
from helpers import TIME_SCALE, clusters

HOSTILE = [
    "</script><script>window.__x=1</script>",
    "<img src=x onerror=window.__x=1>",
    "<!--<script>",
    "__KORVALEN_TITLE__",
    "/*__KORVALEN_DATA__*/",
    "a\u2028b\u2029c",
    'quote" and \\ backslash',
    "tab\tnew\nline\x01 a < b <! c <!- d \u00e9\u4e2d\U0001f600",
]


PIPELINE = korvalen.Pipeline(["a", "b", "c"], [[1, 0, 0], [0, 1, 0], [0, 0, 1]])


def small_corpus(n=32, dim=8, seed=5):
    """Four well-separated groups, so the three leading axes are well determined."""
    return clusters(n, dim, 4, seed, spread=3, cyclic=True, prefix="c")


def data_block(page):
    """The JSON text assigned to `const D` in a written page."""
    m = re.search(r"const D = (.*?);\n", page)
    assert m, "data block not found"
    return m.group(1)


def read_page(path):
    return pathlib.Path(path).read_text(encoding="utf-8")


def numpy_pca(x):
    """Reference coordinates and explained-variance ratio: PCA of the row-normalised
    embeddings (three leading axes, signs arbitrary)."""
    u = x / np.linalg.norm(x, axis=1, keepdims=True)
    m = u - u.mean(axis=0)
    values, vectors = np.linalg.eigh(m.T @ m)
    order = np.argsort(values)[::-1]
    return m @ vectors[:, order[:3]], values[order[:3]].sum() / values.sum()


def pairwise(p):
    return np.linalg.norm(p[:, None, :] - p[None, :, :], axis=-1)


# ---- errors ------------------------------------------------------------------------------
NAN = float("nan")


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((["a", "b"], [[1, 0, 0], [0, 1, 0]]), {}, "need at least 3 embeddings"),
        ((["a", "b"], [[1, 0, 0], [0, 1, 0], [0, 0, 1]]), {}, "categories length (2) != embeddings length (3)"),
        # The length check comes before the finiteness check.
        ((["a"], [[NAN, 0, 0], [0, 1, 0]]), {}, "categories length (1) != embeddings length (2)"),
        ((["a"] * 3, [[1, 0, 0], [0, 1, 0, 0], [0, 0, NAN]]), {}, "embeddings[2][2] must be finite (no NaN or Inf)"),
        ((["a"] * 3, [[1, 0, 0], [0, 1, float("inf")], [0, 0, NAN]]), {},
         "embeddings[1][2] must be finite (no NaN or Inf)"),
        ((["a"] * 3, np.array([[1, 0, 0], [0, 1, 0], [0, -np.inf, 1.0]])), {},
         "embeddings[2][1] must be finite (no NaN or Inf)"),
        ((["a"] * 3, np.array([[1, 0, 0], [0, 1, 0], [0, np.nan, 1]], dtype=np.float32)), {},
         "embeddings[2][1] must be finite (no NaN or Inf)"),
    ],
)
def test_visualize_value_errors(tmp_path, args, kwargs, message):
    with pytest.raises(ValueError) as info:
        korvalen.visualize(*args, output=tmp_path / "v.html", open_browser=False, **kwargs)
    assert str(info.value) == message
    assert not (tmp_path / "v.html").exists()


@pytest.mark.parametrize("embeddings", [
    [[1, 0, 0], [0, 1, 0], [0, 0, 1, 0]],  # rows of different lengths
    [[1, 0], [0, 1], [1, 1]],  # fewer than three dimensions
    [[]] * 3,
])
def test_pca_failure_carries_the_fit_message(tmp_path, embeddings):
    with pytest.raises(ValueError) as expected:
        korvalen.PcaProjection.fit(embeddings)
    with pytest.raises(ValueError) as info:
        korvalen.visualize(["a"] * 3, embeddings, output=tmp_path / "v.html", open_browser=False)
    assert str(info.value) == f"PCA fit failed: {expected.value}"


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda o: korvalen.visualize("abc", [[1, 0, 0]] * 3, output=o), "categories"),
        (lambda o: korvalen.visualize(["a", 1, "c"], [[1, 0, 0]] * 3, output=o), "categories"),
        (lambda o: korvalen.visualize(["a"] * 3, "xyz", output=o), "embeddings"),
        (lambda o: korvalen.visualize(["a"] * 3, ["xyz"] * 3, output=o), "embeddings"),
        (lambda o: korvalen.visualize(["a"] * 3, [[1, 0, "x"]] * 3, output=o), "embeddings"),
        (lambda o: korvalen.visualize(["a"] * 3, [[1, 0, 0]] * 3, output=3), "output"),
        (lambda o: korvalen.visualize(["a"] * 3, [[1, 0, 0]] * 3, output=o, labels="ab"), "labels"),
        (lambda o: korvalen.visualize(["a"] * 3, [[1, 0, 0]] * 3, output=o, labels=[1]), "labels"),
        (lambda o: korvalen.visualize(["a"] * 3, [[1, 0, 0]] * 3, output=o, title=3), "title"),
        (lambda o: korvalen.visualize(["a"] * 3, [[1, 0, 0]] * 3, output=o, open_browser=1), "open_browser"),
        (lambda o: korvalen.visualize(["a"] * 3, [[1, 0, 0]] * 3, output=o, offline="yes"), "offline"),
        (lambda o: korvalen.visualize(["a"] * 3, [[1, 0, 0]] * 3, output=o, compact=None), "compact"),
        (lambda o: korvalen.visualize_pipeline(PIPELINE, output=o, labels="ab"), "labels"),
        (lambda o: korvalen.visualize_pipeline(PIPELINE, output=o, labels=[b"a"]), "labels"),
        (lambda o: korvalen.visualize_pipeline(PIPELINE, output=o, compact=0), "compact"),
        (lambda o: korvalen.visualize_pipeline(object(), output=o), "pipeline"),
        (lambda o: korvalen.visualize_pipeline(None, output=o), "pipeline"),
    ],
)
def test_argument_type_errors(tmp_path, call, name):
    with pytest.raises(TypeError) as info:
        call(tmp_path / "v.html")
    assert str(info.value).startswith(f"argument '{name}': ")
    assert isinstance(info.value.__cause__, TypeError)


def test_call_shape_errors():
    with pytest.raises(TypeError, match=re.escape("visualize() missing required argument 'embeddings' (pos 2)")):
        korvalen.visualize(["a"])
    with pytest.raises(TypeError, match="unexpected keyword argument 'colours'"):
        korvalen.visualize_pipeline(None, colours=[])


@pytest.mark.parametrize("make_output, reason", [
    (lambda d: d / "missing" / "v.html", "No such file or directory"),
    (lambda d: d, "Is a directory"),
])
def test_unwritable_output(tmp_path, make_output, reason):
    out = make_output(tmp_path)
    cats, x = small_corpus()
    with pytest.raises(ValueError) as info:
        korvalen.visualize(cats, x, output=str(out), open_browser=False)
    assert str(info.value) == f"failed to write {out}: {reason}"
    assert not any(p.name.endswith(".tmp") for p in tmp_path.rglob("*"))


# ---- docstrings ----------------------------------------------------------------------------
def test_docstrings():
    doc = korvalen.visualize.__doc__.splitlines()
    assert doc[0] == "Generate an interactive 3D sphere visualization from embeddings."
    assert '    output: Output HTML file path. Default "sphere_viz.html".' in doc
    assert doc[-2:] == ["Returns:", "    Absolute path of the generated HTML file."]
    doc = korvalen.visualize_pipeline.__doc__.splitlines()
    assert doc[:6] == [
        "Generate a visualization from an already-built Pipeline.",
        "",
        "Reuses the PCA projection fitted inside the pipeline, avoiding",
        "re-fitting. The pipeline's internal IDs (s-0000, s-0001, ...) are",
        "used as labels unless the pipeline items have associated text.",
        "",
    ]
    assert doc[7:15] == [
        "    pipeline: A built korvalen.Pipeline instance.",
        '    output: Output HTML file path. Default "sphere_viz.html".',
        "    title: Title shown in the visualization.",
        "    open_browser: Whether to open the result in a browser. Default True.",
        "    labels: Optional labels for each point (shown on hover); default the item IDs.",
        "    offline: Include Three.js in the page so it needs no network. Default False.",
        "    compact: Positions and categories as typed arrays, a smaller page. Default False.",
        "",
    ]


# ---- the written file and its path -------------------------------------------------------
def test_relative_output_gives_an_absolute_existing_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    cats, x = small_corpus()
    path = korvalen.visualize(cats, x, open_browser=False)
    assert path == str(tmp_path.resolve() / "sphere_viz.html")
    assert os.path.isabs(path) and os.path.isfile(path)
    (tmp_path / "sub").mkdir()
    path = korvalen.visualize(cats, x, output="sub/../sub/page.html", open_browser=False)
    assert path == str(tmp_path.resolve() / "sub" / "page.html")
    # The title defaults; only the two placeholders' places are filled.
    page = read_page(path)
    assert "<title>Korvalen Visualization</title>" in page
    assert "__KORVALEN_TITLE__" not in page and "/*__KORVALEN_DATA__*/" not in page
    assert page.startswith("<!DOCTYPE html>") and page.rstrip().endswith("</html>")


@pytest.mark.parametrize("kind", ["pathlike", "bytes"])
def test_output_accepts_path_objects(tmp_path, kind):
    cats, x = small_corpus()
    out = tmp_path / "p.html"
    path = korvalen.visualize(cats, x, output=out if kind == "pathlike" else os.fsencode(out), open_browser=False)
    assert path == str(out.resolve()) and out.is_file()


def test_rewrite_replaces_the_page_and_follows_a_link(tmp_path):
    cats, x = small_corpus()
    real = tmp_path / "real.html"
    real.write_text("old page")
    link = tmp_path / "link.html"
    link.symlink_to(real)
    path = korvalen.visualize(cats, x, output=link, title="new", open_browser=False)
    assert path == str(real.resolve())
    assert link.is_symlink() and "<title>new</title>" in read_page(real)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.html", "real.html"]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="uses RLIMIT_FSIZE")
def test_failed_write_keeps_the_previous_page(tmp_path):
    page = tmp_path / "page.html"
    page.write_text("previous page")
    script = textwrap.dedent(f"""
        import resource, signal, numpy as np, korvalen
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
        x = np.random.default_rng(0).normal(size=(60, 8))
        try:
            korvalen.visualize(["a"] * 60, x, output={str(page)!r}, open_browser=False)
        except ValueError as e:
            print(e)
        """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.stdout.strip() == f"failed to write {page}: File too large", out.stderr
    assert page.read_text() == "previous page"
    assert [p.name for p in tmp_path.iterdir()] == ["page.html"]


def test_non_utf8_file_name_round_trips(tmp_path):
    name = os.fsdecode(b"caf\xe9 \xff.html")
    try:
        (tmp_path / name).write_text("x")
    except (OSError, UnicodeError):
        pytest.skip("file system refuses non-UTF-8 names")
    cats, x = small_corpus()
    path = korvalen.visualize(cats, x, output=tmp_path / name, open_browser=False)
    assert path == str(tmp_path.resolve() / name)
    assert "\ufffd" not in path and os.path.isfile(path)


# ---- the browser hand-off ----------------------------------------------------------------
def test_open_browser_false_never_imports_webbrowser(tmp_path):
    script = textwrap.dedent(f"""
        import sys, korvalen
        korvalen.visualize(["a", "b", "c"], [[1, 0, 0], [0, 1, 0], [0, 0, 1]],
                           output={str(tmp_path / "v.html")!r}, open_browser=False)
        p = korvalen.Pipeline(["a", "b", "c"], [[1, 0, 0], [0, 1, 0], [0, 0, 1]])
        korvalen.visualize_pipeline(p, output={str(tmp_path / "w.html")!r}, open_browser=False)
        print("webbrowser" in sys.modules)
        """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "False"


def test_open_in_browser_gets_a_proper_file_uri(tmp_path, monkeypatch):
    import webbrowser

    opened = []
    monkeypatch.setattr(webbrowser, "open", lambda *args, **kwargs: opened.append((args, kwargs)) or False)
    folder = tmp_path / "my #1 100% ?sure"
    folder.mkdir()
    cats, x = small_corpus()
    path = korvalen.visualize(cats, x, output=folder / "a b#c%d.html")
    assert len(opened) == 1 and opened[0][1] == {} and len(opened[0][0]) == 1
    uri = opened[0][0][0]
    parts = urllib.parse.urlsplit(uri)
    assert (parts.scheme, parts.netloc, parts.query, parts.fragment) == ("file", "", "", "")
    assert urllib.parse.unquote(parts.path) == path
    assert " " not in uri and "#" not in uri and "?" not in uri
    assert uri == pathlib.Path(path).as_uri()

    p = korvalen.Pipeline(cats, x)
    path = korvalen.visualize_pipeline(p, output=folder / "p.html")
    assert opened[-1][0][0] == pathlib.Path(path).as_uri()


def test_browser_failure_propagates_after_writing(tmp_path, monkeypatch):
    import webbrowser

    def refuse(url):
        raise RuntimeError("no browser here")

    monkeypatch.setattr(webbrowser, "open", refuse)
    cats, x = small_corpus()
    with pytest.raises(RuntimeError, match="no browser here"):
        korvalen.visualize(cats, x, output=tmp_path / "v.html")
    assert (tmp_path / "v.html").is_file()


# ---- the data block ----------------------------------------------------------------------
def test_data_block_matches_a_numpy_pca(tmp_path):
    cats, x = small_corpus(n=40, dim=12)
    labels = [f"item {i}" for i in range(25)]  # shorter than the corpus
    path = korvalen.visualize(cats, x, output=tmp_path / "v.html", labels=labels, open_browser=False)
    text = data_block(read_page(path))
    assert not re.search(r"\s", text.replace("item ", "item_"))  # compact: no whitespace outside strings
    data = json.loads(text)
    assert list(data) == ["evr", "points"]
    points = data["points"]
    assert len(points) == 40
    assert all(list(p) == ["x", "y", "z", "r", "theta", "phi", "cat", "label"] for p in points)
    assert [p["cat"] for p in points] == cats
    assert [p["label"] for p in points] == labels + [""] * 15

    coords, evr = numpy_pca(x)
    assert data["evr"] == pytest.approx(evr, rel=1e-8)
    xyz = np.array([[p["x"], p["y"], p["z"]] for p in points])
    # Axes may differ in sign: compare what signs leave alone (the core's eigensolver
    # is iterative, hence the tolerance).
    np.testing.assert_allclose(pairwise(xyz), pairwise(coords), atol=1e-5)
    np.testing.assert_allclose([p["r"] for p in points], np.linalg.norm(coords, axis=1), atol=1e-5)
    for p in points:
        assert 0 <= p["theta"] < 2 * math.pi and 0 <= p["phi"] <= math.pi
        s = math.sin(p["phi"])
        expected = (p["r"] * s * math.cos(p["theta"]), p["r"] * s * math.sin(p["theta"]), p["r"] * math.cos(p["phi"]))
        assert (p["x"], p["y"], p["z"]) == pytest.approx(expected, abs=1e-12)


def test_array_and_list_input_give_the_same_page(tmp_path):
    cats, x = small_corpus()
    a = korvalen.visualize(cats, x, output=tmp_path / "a.html", open_browser=False)
    b = korvalen.visualize(cats, x.tolist(), output=tmp_path / "b.html", open_browser=False)
    assert read_page(a) == read_page(b)


def test_visualize_pipeline_uses_the_pipeline_positions(tmp_path):
    cats, x = small_corpus(n=24)
    p = korvalen.Pipeline(cats, x)
    path = korvalen.visualize_pipeline(p, output=tmp_path / "p.html", title=None, open_browser=False)
    page = read_page(path)
    assert "<title>Korvalen Visualization</title>" in page
    data = json.loads(data_block(page))
    exported = json.loads(p.to_json())
    assert data["evr"] == p.explained_variance_ratio
    assert [q["label"] for q in data["points"]] == [e["id"] for e in exported] == [f"s-{i:04d}" for i in range(24)]
    assert [q["cat"] for q in data["points"]] == cats
    for q, e in zip(data["points"], exported):
        assert (q["x"], q["y"], q["z"]) == (e["x"], e["y"], e["z"])
        sph = korvalen.CartesianPoint(e["x"], e["y"], e["z"]).to_spherical()
        assert (q["r"], q["theta"], q["phi"]) == (sph.r, sph.theta, sph.phi)


# ---- hostile text ------------------------------------------------------------------------
@pytest.mark.parametrize("compact", [False, True])
def test_hostile_labels_categories_and_title_stay_data(tmp_path, compact):
    n = len(HOSTILE)
    x = np.eye(n, 8) + 0.1
    title = "</title><script>window.__x=1</script> & 'q' \"dq\" __KORVALEN_TITLE__ /*__KORVALEN_DATA__*/"
    path = korvalen.visualize(HOSTILE, x, labels=HOSTILE[::-1], title=title, output=tmp_path / "h.html",
                              open_browser=False, compact=compact)
    page = read_page(path)
    head, _, rest = page.partition("<title>")
    shown_title, _, rest = rest.partition("</title>")
    assert shown_title == ("&lt;/title&gt;&lt;script&gt;window.__x=1&lt;/script&gt; &amp; &#39;q&#39; "
                           "&quot;dq&quot; __KORVALEN_TITLE__ /*__KORVALEN_DATA__*/")
    # The inserted title and data are never scanned for placeholders again.
    text = data_block(page)
    assert text.count("__KORVALEN_TITLE__") == 2 and text.count("/*__KORVALEN_DATA__*/") == 2
    assert page.count("__KORVALEN_TITLE__") == 3 and page.count("/*__KORVALEN_DATA__*/") == 3
    assert page.count('"compact":1' if compact else '"points":') == 1 and "<title>" not in rest
    # The data block can neither close the script nor open a comment, and stays JSON.
    assert "</" not in text and "<!--" not in text and "\u2028" not in text and "\u2029" not in text
    assert "<\\/script>" in text and "<\\u0021--" in text and "\\u2028" in text
    data = json.loads(text)
    if compact:
        xyz, cats, labels = decode_compact(data)
        assert data["categories"] == HOSTILE and cats == HOSTILE and labels == HOSTILE[::-1]
    else:
        assert [p["cat"] for p in data["points"]] == HOSTILE
        assert [p["label"] for p in data["points"]] == HOSTILE[::-1]
    # Exactly two script elements, the library and the page's own: "<script" in the
    # data is inert text inside a JavaScript string.
    assert page.replace(text, "").count("<script") == 2 and page.count("</script") == 2


def test_page_text_states_its_fixed_values(tmp_path):
    path = korvalen.visualize(*small_corpus(), output=tmp_path / "v.html", open_browser=False)
    page = read_page(path)
    m = re.search(r'<script src="([^"]+)"\s+integrity="([^"]+)"\s+crossorigin="anonymous"', page)
    assert m and m.group(1).startswith("https://") and "r128" in m.group(1)
    import base64
    import hashlib

    vendored = pathlib.Path(__file__).parent / "data" / "three-r128" / "three.min.js"
    digest = base64.b64encode(hashlib.sha384(vendored.read_bytes()).digest()).decode()
    assert m.group(2) == f"sha384-{digest}"
    # The camera distance, clipping planes, sphere and point sizes scale with the
    # data's radius (1 for points on the unit sphere gives the values beside them).
    for value in ["#4fc3f7", "#9575cd", "#1a1a2e", "rgba(26,26,46,0.92)", 'placeholder="Search labels..."',
                  "const FOV = 55;", "PerspectiveCamera(FOV,", "0.01 * RADIUS, 100 * RADIUS",
                  "IcosahedronGeometry(RADIUS, 3)", "0x334466", "opacity: 0.06", "radius: 2.2 * RADIUS",
                  "width: 320px", 'lang="en"', "smoothstep(0.5, 0.3, d)", "size * uScale / -mv.z", "0x404060, 2",
                  "0xffffff, 0.6", "4.0 * SIZE_SCALE", "6.0 * SIZE_SCALE", "2.0 * SIZE_SCALE"]:
        assert value in page, value
    assert "innerHTML" not in page and "insertAdjacentHTML" not in page and "document.write" not in page


# ---- the compact form --------------------------------------------------------------------
def decode_compact(data):
    """(n x 3 float32 positions, categories per point, labels) of a compact block."""
    n = data["n"]
    xyz = np.frombuffer(base64.b64decode(data["xyz"], validate=True), dtype="<f4").reshape(n, 3)
    index = np.frombuffer(base64.b64decode(data["cat"], validate=True), dtype=f"<u{data['catBytes']}")
    assert len(index) == n
    return xyz, [data["categories"][k] for k in index], data["labels"]


def test_compact_block_holds_the_points_of_the_json_block(tmp_path):
    cats, x = small_corpus(n=40, dim=12)
    labels = [f"item {i}" for i in range(25)]  # shorter than the corpus
    full_page = read_page(korvalen.visualize(cats, x, labels=labels, output=tmp_path / "j.html", open_browser=False))
    page = read_page(korvalen.visualize(cats, x, labels=labels, output=tmp_path / "c.html", open_browser=False,
                                        compact=True))
    full, data = json.loads(data_block(full_page)), json.loads(data_block(page))
    assert list(data) == ["evr", "compact", "n", "categories", "catBytes", "cat", "xyz", "labels"]
    assert (data["evr"], data["compact"], data["n"], data["catBytes"]) == (full["evr"], 1, 40, 1)
    assert data["categories"] == ["c0", "c1", "c2", "c3"]  # first appearance
    xyz, got_cats, got_labels = decode_compact(data)
    expected = np.array([[p["x"], p["y"], p["z"]] for p in full["points"]])
    np.testing.assert_array_equal(xyz, expected.astype(np.float32))
    assert got_cats == cats and got_labels == labels
    # Only the data block differs between the two forms.
    assert page.replace(data_block(page), "") == full_page.replace(data_block(full_page), "")


@pytest.mark.parametrize("categories, width", [(256, 1), (257, 2), (65536, 2), (65537, 4)])
def test_compact_category_index_width(tmp_path, categories, width):
    n = max(categories, 300)
    x = np.random.default_rng(categories).normal(size=(n, 4))
    cats = [f"k{i % categories}" for i in range(n)]
    data = json.loads(data_block(read_page(korvalen.visualize(cats, x, output=tmp_path / "c.html",
                                                              open_browser=False, compact=True))))
    assert data["catBytes"] == width and len(data["categories"]) == categories
    assert decode_compact(data)[1] == cats


def test_compact_pipeline_page_and_its_labels(tmp_path):
    cats, x = small_corpus(n=24)
    p = korvalen.Pipeline(cats, x)
    exported = json.loads(p.to_json())
    data = json.loads(data_block(read_page(korvalen.visualize_pipeline(p, output=tmp_path / "p.html",
                                                                       open_browser=False, compact=True))))
    xyz, got_cats, labels = decode_compact(data)
    assert got_cats == cats and labels == [f"s-{i:04d}" for i in range(24)]
    np.testing.assert_array_equal(xyz, np.array([[e["x"], e["y"], e["z"]] for e in exported], dtype=np.float32))


# ---- labels for visualize_pipeline ---------------------------------------------------------
@pytest.mark.parametrize("labels, shown", [
    (None, [f"s-{i:04d}" for i in range(24)]),
    ([f"doc {i}" for i in range(24)], [f"doc {i}" for i in range(24)]),
    ([f"doc {i}" for i in range(20)], [f"doc {i}" for i in range(20)] + [""] * 4),  # the rest unlabelled
    ((f"t{i}" for i in range(30)), [f"t{i}" for i in range(24)]),  # any iterable; extra labels unused
])
def test_visualize_pipeline_labels(tmp_path, labels, shown):
    cats, x = small_corpus(n=24)
    p = korvalen.Pipeline(cats, x)
    page = read_page(korvalen.visualize_pipeline(p, output=tmp_path / "p.html", open_browser=False, labels=labels))
    assert [q["label"] for q in json.loads(data_block(page))["points"]] == shown


# ---- what the stats row calls the ratio ----------------------------------------------------
@pytest.mark.parametrize("kind, measure", [
    ("Pca", None),
    ("KernelPca", "Kernel PCA variance"),
    ("LaplacianEigenmap", "Connectivity"),
    ("UmapSphere", "kNN preservation"),
])
def test_pipeline_page_names_the_measure_of_its_projection(tmp_path, kind, measure):
    cats, x = small_corpus(n=40)
    p = korvalen.Pipeline(cats, x, config={"projection_kind": kind})
    for compact in (False, True):
        page = read_page(korvalen.visualize_pipeline(p, output=tmp_path / "p.html", open_browser=False,
                                                     compact=compact))
        data = json.loads(data_block(page))
        assert data["evr"] == p.explained_variance_ratio
        assert data.get("measure") == measure
        assert list(data)[:2] == (["evr", "measure"] if measure else ["evr", "compact" if compact else "points"])


# ---- the offline page ----------------------------------------------------------------------
VENDORED = pathlib.Path(__file__).parent / "data" / "three-r128" / "three.min.js"
CDN_ELEMENT = re.compile(r'<script src="[^"]+"\s+integrity="[^"]+"\s+crossorigin="anonymous" '
                         r'referrerpolicy="no-referrer"></script>')


@pytest.mark.parametrize("compact", [False, True])
def test_offline_page_carries_three_js_inline(tmp_path, compact):
    cats, x = small_corpus()
    labels = ["<!--__KORVALEN_LIBRARY__-->", "__KORVALEN_LIBRARY__"]  # stay literal data
    online = read_page(korvalen.visualize(cats, x, labels=labels, output=tmp_path / "a.html", open_browser=False,
                                          compact=compact))
    page = read_page(korvalen.visualize(cats, x, labels=labels, output=tmp_path / "b.html", open_browser=False,
                                        compact=compact, offline=True))
    block = data_block(page)
    assert '"<\\u0021--__KORVALEN_LIBRARY__-->"' in block and '"__KORVALEN_LIBRARY__"' in block
    library = VENDORED.read_text(encoding="utf-8")
    assert library.startswith("/**\n * @license\n * Copyright 2010-2021 Three.js Authors\n * SPDX-License-Identifier: MIT")
    element = f"<script>\n{library}\n</script>"
    assert page.count(element) == 1 and "<script src=" not in page and "https://" not in page.replace(library, "")
    # Nothing else changes.
    assert page.replace(element, CDN_ELEMENT.search(online).group(0)) == online
    p = korvalen.Pipeline(cats, x)
    assert element in read_page(korvalen.visualize_pipeline(p, output=tmp_path / "p.html", open_browser=False,
                                                            offline=True, compact=compact))


@pytest.mark.parametrize("library, error", [
    (None, "FileNotFoundError"),
    (b"tampered", "RuntimeError: the bundled Three.js r128 at {} is not the expected file (sha384 mismatch)"),
])
def test_offline_page_needs_the_bundled_library(tmp_path, library, error):
    """A module installed without its Three.js file, or with another file in its place,
    refuses offline pages (and still writes the address form)."""
    module = pathlib.Path(korvalen.__file__)
    shutil.copy(module, tmp_path / module.name)
    js = tmp_path / "korvalen-three-r128.min.js"
    if library is not None:
        js.write_bytes(VENDORED.read_bytes().replace(b"REVISION", b"REVISIOM", 1))
    script = textwrap.dedent(f"""
        import korvalen
        assert korvalen.__file__.startswith({str(tmp_path)!r}), korvalen.__file__
        args = (["a", "b", "c"], [[1, 0, 0], [0, 1, 0], [0, 0, 1]])
        try:
            korvalen.visualize(*args, output={str(tmp_path / "o.html")!r}, open_browser=False, offline=True)
        except Exception as e:
            print(f"{{type(e).__name__}}: {{e}}")
        korvalen.visualize(*args, output={str(tmp_path / "v.html")!r}, open_browser=False)
        """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "PYTHONPATH": str(tmp_path)})
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip().startswith(error.format(js))
    assert not (tmp_path / "o.html").exists() and (tmp_path / "v.html").is_file()


# ---- permission bits -----------------------------------------------------------------------
@pytest.mark.skipif(os.name != "posix", reason="POSIX permission bits")
@pytest.mark.parametrize("mode", [0o600, 0o640, 0o444, 0o755])
@pytest.mark.parametrize("through_link", [False, True])
def test_rewrite_keeps_the_permission_bits_of_the_page(tmp_path, mode, through_link):
    page = tmp_path / "page.html"
    page.write_text("old page")
    page.chmod(mode)
    target = page
    if through_link:
        target = tmp_path / "link.html"
        target.symlink_to(page)
    korvalen.visualize(*small_corpus(), output=target, open_browser=False)
    assert stat.S_IMODE(page.stat().st_mode) == mode and "old page" not in read_page(page)


@pytest.mark.skipif(os.name != "posix", reason="POSIX permission bits")
def test_a_new_page_gets_the_usual_mode(tmp_path):
    umask = os.umask(0o027)
    try:
        korvalen.visualize(*small_corpus(), output=tmp_path / "new.html", open_browser=False)
    finally:
        os.umask(umask)
    assert stat.S_IMODE((tmp_path / "new.html").stat().st_mode) == 0o640


# ---- neighbours from the embedding space, bridge classification ---------------------------
def cosine_neighbours(x, k):
    """Each row's k most cosine-similar other rows (brute force, ties by index)."""
    u = x / np.linalg.norm(x, axis=1, keepdims=True)
    c = u @ u.T
    np.fill_diagonal(c, -np.inf)
    return np.argsort(-c, axis=1, kind="stable")[:, :k]


def compact_neighbours(data):
    width = data["nnBytes"]
    raw = np.frombuffer(base64.b64decode(data["nn"], validate=True), dtype=np.uint8).reshape(-1, width)
    values = sum(raw[:, b].astype(np.int64) << (8 * b) for b in range(width))
    return values.reshape(data["n"], data["nnK"])


@pytest.mark.parametrize("config", [{"query_space": "embedding"}, {"faithful": True},
                                    {"faithful": True, "projection_kind": "UmapSphere"},
                                    {"faithful": True, "embedding_index": "graph"}])
def test_pipeline_answering_in_the_embedding_space_carries_true_neighbours(tmp_path, config):
    cats, x = small_corpus(n=60, dim=10)
    p = korvalen.Pipeline(cats, x, config=config)
    expected = cosine_neighbours(x, 5)
    full = json.loads(data_block(read_page(korvalen.visualize_pipeline(p, output=tmp_path / "j.html",
                                                                       open_browser=False))))
    data = json.loads(data_block(read_page(korvalen.visualize_pipeline(p, output=tmp_path / "c.html",
                                                                       open_browser=False, compact=True))))
    # Neighbours found through the graph index say so ("nnExact": false, last).
    graph = config.get("embedding_index") == "graph"
    for block in (full, data):
        assert block.pop("nnExact", True) is not graph
    assert list(full)[-3:] == ["nnSpace", "nnK", "nn"] and (full["nnSpace"], full["nnK"]) == ("embedding", 5)
    np.testing.assert_array_equal(np.array(full["nn"]), expected)
    assert list(data)[-5:] == ["labels", "nnSpace", "nnK", "nnBytes", "nn"] and data["nnBytes"] == 2
    np.testing.assert_array_equal(compact_neighbours(data), expected)
    # The same items as the pipeline's own nearest query (the item itself first).
    for i in (0, 17, 59):
        assert [int(h.id[2:]) for h in p.nearest(x[i], k=6)][1:] == expected[i].tolist()


def test_map_pipelines_and_tiny_corpora_carry_what_they_have(tmp_path):
    cats, x = small_corpus(n=40)
    data = json.loads(data_block(read_page(korvalen.visualize_pipeline(korvalen.Pipeline(cats, x),
                                                                       output=tmp_path / "m.html",
                                                                       open_browser=False))))
    assert "nn" not in data and "nnSpace" not in data
    x3 = np.array([[1.0, 0, 0], [0.9, 0.1, 0], [0, 0, 1]])
    p = korvalen.Pipeline(["a", "a", "b"], x3, config={"query_space": "embedding"})
    data = json.loads(data_block(read_page(korvalen.visualize_pipeline(p, output=tmp_path / "t.html",
                                                                       open_browser=False, compact=True))))
    assert data["nnK"] == 2
    np.testing.assert_array_equal(compact_neighbours(data), cosine_neighbours(x3, 2))


@pytest.mark.parametrize("config, classified", [
    ({"bridges": {"min_evr_for_classification": 1.01}}, False),
    ({"bridges": {"min_evr_for_classification": 0.0}}, True),
    ({"bridges": {"min_evr_for_classification": 1.01}, "category_space": "embedding"}, True),
])
def test_pipeline_page_says_when_bridges_were_not_classified(tmp_path, config, classified):
    cats, x = small_corpus(n=40)
    p = korvalen.Pipeline(cats, x, config=config)
    for compact in (False, True):
        data = json.loads(data_block(read_page(korvalen.visualize_pipeline(p, output=tmp_path / "b.html",
                                                                           open_browser=False, compact=compact))))
        assert data.get("classified", True) is classified
        if not classified:
            assert list(data)[-1] == "classified"


def test_ctrl_c_interrupts_the_neighbour_search_and_keeps_the_previous_page(tmp_path):
    import _thread
    import threading
    import time

    x = np.random.default_rng(0).standard_normal((30000, 96))
    p = korvalen.Pipeline([f"c{i % 20}" for i in range(30000)], x, config={"query_space": "embedding"})
    out = tmp_path / "p.html"
    out.write_text("previous", encoding="utf-8")
    timer = threading.Timer(0.3, _thread.interrupt_main)
    start = time.perf_counter()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            korvalen.visualize_pipeline(p, output=out, open_browser=False, compact=True)
    finally:
        timer.cancel()
    assert time.perf_counter() - start < 4.0 * TIME_SCALE  # the pipeline was built before the timer started
    assert out.read_text(encoding="utf-8") == "previous"
