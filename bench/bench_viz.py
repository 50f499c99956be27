"""The visualisation page against what a user would otherwise write: scikit-learn
PCA plus a plotly Scatter3d figure (one trace per category, so it has a legend too)
written with write_html(include_plotlyjs="cdn"). From raw embeddings (visualize),
from precomputed coordinates (visualize_pipeline), and the page sizes.

The large rows: a 1,000,000 x 384 corpus as a compact page (time, file size and the
peak memory above the input, in a child process so the peak is this call's own),
and a 100,000-point compact offline page in headless Chromium (time from navigation
to the first drawn frame against plotly's page with its library embedded, and the
cost of one mouse move's hover against the Raycaster scan of every point that the
page used before its screen grid).
"""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from typing import Iterable

import numpy as np

import korvalen
from run import Row, best_of

N, DIM, CATS = 100_000, 384, 50
BIG = 1_000_000


def corpus(seed: int = 0, n: int = N):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((CATS, DIM))
    labels = rng.integers(0, CATS, n)
    x = centres[labels] + 0.9 * rng.standard_normal((n, DIM))
    return x, [f"cat{c:02d}" for c in labels]


def plotly_page(xyz, cats, path, include_plotlyjs="cdn"):
    import plotly.graph_objects as go

    cats = np.asarray(cats)
    fig = go.Figure()
    for c in sorted(set(cats.tolist())):
        mask = cats == c
        fig.add_trace(go.Scatter3d(x=xyz[mask, 0], y=xyz[mask, 1], z=xyz[mask, 2], mode="markers", name=c,
                                   marker={"size": 2}))
    fig.write_html(path, include_plotlyjs=include_plotlyjs)


def bench_visualize() -> Iterable[Row]:
    from sklearn.decomposition import PCA

    x, cats = corpus()
    with tempfile.TemporaryDirectory() as tmp:
        ours_page = os.path.join(tmp, "ours.html")
        their_page = os.path.join(tmp, "plotly.html")

        def theirs():
            u = x / np.linalg.norm(x, axis=1, keepdims=True)
            plotly_page(PCA(n_components=3).fit_transform(u), cats, their_page)

        ours = best_of(lambda: korvalen.visualize(cats, x, output=ours_page, open_browser=False), repeat=2)
        yield Row(f"visualize {N}x{DIM}, {CATS} cats", ours, "sklearn PCA + plotly write_html",
                  best_of(theirs, repeat=2), "<= 1.0x")

        p = korvalen.Pipeline(cats, x)
        xyz = np.array(_positions(p))
        ours = best_of(lambda: korvalen.visualize_pipeline(p, output=ours_page, open_browser=False), repeat=3)
        theirs = best_of(lambda: plotly_page(xyz, cats, their_page), repeat=3)
        yield Row(f"visualize_pipeline {N} points", ours, "plotly write_html (given xyz)", theirs, "<= 0.5x")
        # Sizes in the time columns: 1 ms there stands for 1 kB.
        yield Row("page size (kB shown as ms)", os.path.getsize(ours_page) / 1e6, "plotly page size",
                  os.path.getsize(their_page) / 1e6, "<= 1.0x")
        korvalen.visualize_pipeline(p, output=ours_page, open_browser=False, compact=True)
        yield Row("  compact page size (kB shown as ms)", os.path.getsize(ours_page) / 1e6, "plotly page size",
                  os.path.getsize(their_page) / 1e6, "<= 1.0x")


def _positions(p):
    return [(e["x"], e["y"], e["z"]) for e in json.loads(p.to_json())]


# ---- 1,000,000 x 384 ------------------------------------------------------------------------
# Run in a child process: generates the corpus (float64, read in place by korvalen),
# resets the peak resident size (Linux: /proc/self/clear_refs), runs one side and
# reports its time, file size and peak above the resident size before the call.
_CHILD = textwrap.dedent("""
    import json, os, sys, time
    import numpy as np
    sys.path.insert(0, {bench!r})
    from bench_viz import corpus, plotly_page
    side, out = sys.argv[1], sys.argv[2]
    x, cats = corpus(n={n})

    def rss(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1]) * 1024
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    base = rss("VmRSS:")
    start = time.perf_counter()
    if side == "ours":
        import korvalen
        korvalen.visualize(cats, x, output=out, open_browser=False, compact=True)
    else:
        from sklearn.decomposition import PCA
        u = x / np.linalg.norm(x, axis=1, keepdims=True)
        plotly_page(PCA(n_components=3).fit_transform(u), cats, out)
    seconds = time.perf_counter() - start
    print(json.dumps({{"seconds": seconds, "bytes": os.path.getsize(out), "peak": rss("VmHWM:") - base}}))
""")


def _run_side(side: str, out: str) -> dict:
    script = _CHILD.format(bench=os.path.dirname(os.path.abspath(__file__)), n=BIG)
    done = subprocess.run([sys.executable, "-c", script, side, out], capture_output=True, text=True, check=True,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    return json.loads(done.stdout.strip().splitlines()[-1])


def bench_visualize_million() -> Iterable[Row]:
    import plotly  # noqa: F401  (the peer; skipped when absent)
    import sklearn  # noqa: F401

    if not os.path.exists("/proc/self/clear_refs"):
        raise ImportError("the peak-memory rows need Linux /proc")
    with tempfile.TemporaryDirectory() as tmp:
        ours = _run_side("ours", os.path.join(tmp, "ours.html"))
        theirs = _run_side("theirs", os.path.join(tmp, "plotly.html"))
    yield Row(f"visualize {BIG:,}x{DIM} compact", ours["seconds"], "sklearn PCA + plotly write_html",
              theirs["seconds"], "<= 0.3x")
    # Sizes and memory in the time columns: 1 ms there stands for 1 MB.
    yield Row("  its page (MB shown as ms)", ours["bytes"] / 1e9, "plotly page (cdn)", theirs["bytes"] / 1e9,
              "<= 40 MB")
    yield Row("  its peak memory above input (MB as ms)", ours["peak"] / 1e9, "peer peak above input",
              theirs["peak"] / 1e9, "<= 1500 MB")


# ---- the page in Chromium ------------------------------------------------------------------
def _chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    raise ImportError("no Chromium installed")


def _time_to_scene(browser, path, ready: str) -> float:
    """Seconds from navigation start until `ready` (a JavaScript expression) holds and
    two more animation frames have passed (the frame is on screen), with every
    network request blocked."""
    context = browser.new_context(viewport={"width": 1280, "height": 800})
    try:
        own = "file://" + path
        context.route("**/*", lambda route: route.continue_() if route.request.url == own else route.abort())
        page = context.new_page()
        page.goto(own, wait_until="commit", timeout=180_000)
        page.wait_for_function(ready, timeout=180_000, polling=20)
        return page.evaluate("new Promise((done) => requestAnimationFrame(() => requestAnimationFrame("
                             "() => done(performance.now() / 1000))))")
    finally:
        context.close()


_HOVER = """() => {
    const xs = [];
    for (let k = 0; k < 400; k++) xs.push([300 + (k * 37) % 680, 150 + (k * 53) % 500]);
    // The grid of this view, built once per camera move, resize or legend click
    // (the best of three: the first build also compiles the code).
    let rebuild = Infinity, t;
    for (let k = 0; k < 3; k++) {
        grid.dirty = true;
        t = performance.now();
        pick(0, 0);
        rebuild = Math.min(rebuild, performance.now() - t);
    }
    t = performance.now();
    for (const [x, y] of xs) hover(x, y);
    const ours = (performance.now() - t) / xs.length;
    // The previous page's pick: a Raycaster over every point (threshold 0.02 of the data radius).
    const raycaster = new THREE.Raycaster();
    raycaster.params.Points.threshold = 0.02 * RADIUS;
    const rect = renderer.domElement.getBoundingClientRect();
    t = performance.now();
    for (const [x, y] of xs.slice(0, 40)) {
        raycaster.setFromCamera(new THREE.Vector2((x - rect.left) / rect.width * 2 - 1,
                                                  -(y - rect.top) / rect.height * 2 + 1), camera);
        for (const hit of raycaster.intersectObject(cloud)) if (shown(hit.index)) break;
    }
    return [ours, (performance.now() - t) / 40, rebuild];
}"""


def bench_page_in_chromium() -> Iterable[Row]:
    from playwright.sync_api import sync_playwright

    executable = _chromium()
    x, cats = corpus(seed=1)
    labels = [f"doc {i}" for i in range(N)]
    with tempfile.TemporaryDirectory() as tmp, sync_playwright() as pw:
        browser = pw.chromium.launch(executable_path=executable, args=["--enable-unsafe-swiftshader"])
        try:
            ours = os.path.join(tmp, "ours.html")
            theirs = os.path.join(tmp, "plotly.html")
            korvalen.visualize(cats, x, labels=labels, output=ours, open_browser=False, compact=True, offline=True)
            from sklearn.decomposition import PCA

            u = x / np.linalg.norm(x, axis=1, keepdims=True)
            plotly_page(PCA(n_components=3).fit_transform(u), cats, theirs, include_plotlyjs=True)
            ready = 'typeof firstFrameAt !== "undefined" && firstFrameAt !== null'
            ours_s = min(_time_to_scene(browser, ours, ready) for _ in range(2))
            theirs_s = min(_time_to_scene(browser, theirs, "(() => { const g = document.querySelector("
                                          "'.js-plotly-plot'); return !!(g && g._fullLayout && "
                                          "document.querySelector('.gl-container canvas')); })()")
                           for _ in range(2))
            yield Row(f"page: time to scene, {N:,} compact offline", ours_s, "plotly page (library embedded)",
                      theirs_s, "<= 2.5 s")

            context = browser.new_context(viewport={"width": 1280, "height": 800})
            page = context.new_page()
            page.goto("file://" + ours)
            page.wait_for_function("firstFrameAt !== null", timeout=120_000)
            hover_ms, scan_ms, rebuild_ms = page.evaluate(_HOVER)
            context.close()
            yield Row(f"page: hover per mouse move, {N:,} points", hover_ms / 1e3, "Raycaster scan (before)",
                      scan_ms / 1e3, "<= 1 ms")
            yield Row("  its grid, once per view change", rebuild_ms / 1e3, "one Raycaster scan", scan_ms / 1e3, "")
        finally:
            browser.close()


BENCHMARKS = {"viz": bench_visualize, "viz_million": bench_visualize_million, "viz_chromium": bench_page_in_chromium}


# ---- the page's interactions (third pass) ---------------------------------------------------
# The same data blocks in this page and in the page before it (its template from git,
# filled as the library fills it), so each row compares the two on identical bytes.
# The page holds positions only, so a 1,000,000-point page from 16-dimensional input
# is the same page as one from 384 dimensions.
_PREVIOUS_TEMPLATE_COMMIT = "14dfe4e"


def _previous_page(ours: str, out: str) -> None:
    """The page before this pass, with the data block, title and inline library of `ours`."""
    import re

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    template = subprocess.run(["git", "-C", root, "show", f"{_PREVIOUS_TEMPLATE_COMMIT}:core/viz/page.html"],
                              capture_output=True, text=True, check=True).stdout
    template = template[template.index("<!DOCTYPE html>"):]
    html = open(ours, encoding="utf-8").read()
    data = re.search(r"const D = (.*?);\n", html, re.S).group(1)
    title = re.search(r"<title>(.*?)</title>", html, re.S).group(1)
    start = html.index("<script>\n")
    library = html[start:html.index("</script>", start) + len("</script>")]
    page = template.replace("/*__KORVALEN_DATA__*/", data, 1).replace("__KORVALEN_TITLE__", title, 1)
    page = page.replace("<!--__KORVALEN_LIBRARY__-->", library, 1)
    with open(out, "w", encoding="utf-8") as f:
        f.write(page)


# Milliseconds from calling `action` until two animation frames later (the change is
# drawn), best of `repeat`; `undo` restores the state between runs.
_TIMED = """async ([action, undo, repeat]) => {
    const frames = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    let best = Infinity;
    for (let k = 0; k < repeat; k++) {
        await frames();
        const t = performance.now();
        (0, eval)(action);
        await frames();
        best = Math.min(best, performance.now() - t);
        (0, eval)(undo);
        await frames();
    }
    return best;
}"""


def _timed(page, action: str, undo: str, repeat: int = 2) -> float:
    return page.evaluate(_TIMED, [action, undo, repeat]) / 1e3


def bench_page_interactions() -> Iterable[Row]:
    from playwright.sync_api import sync_playwright

    executable = _chromium()
    n = BIG
    rng = np.random.default_rng(5)
    centres = rng.standard_normal((CATS, 16))
    which = rng.integers(0, CATS, n)
    x = centres[which] + 0.9 * rng.standard_normal((n, 16))
    cats = [f"cat{c:02d}" for c in which]
    labels = [f"doc {i}" for i in range(n)]
    with tempfile.TemporaryDirectory() as tmp, sync_playwright() as pw:
        browser = pw.chromium.launch(executable_path=executable, args=["--enable-unsafe-swiftshader"])
        try:
            ours = os.path.join(tmp, "ours.html")
            before = os.path.join(tmp, "before.html")
            korvalen.visualize(cats, x, output=ours, open_browser=False, compact=True, offline=True)
            _previous_page(ours, before)
            ready = 'typeof firstFrameAt !== "undefined" && firstFrameAt !== null'
            ours_s = min(_time_to_scene(browser, ours, ready) for _ in range(3))
            before_s = min(_time_to_scene(browser, before, ready) for _ in range(3))
            yield Row(f"page: first frame, {n:,} compact offline", ours_s, "the page before this pass", before_s,
                      "<= 0.5x")

            korvalen.visualize(cats, x, labels=labels, output=ours, open_browser=False, compact=True, offline=True)
            _previous_page(ours, before)
            timings = {}
            for name, path in (("ours", ours), ("before", before)):
                context = browser.new_context(viewport={"width": 1280, "height": 800})
                page = context.new_page()
                page.goto("file://" + path)
                page.wait_for_function(ready, timeout=180_000)
                page.evaluate("(typeof lowerLabels === 'function' ? lowerLabels() : search('warm up'), "
                              "typeof deselect === 'function' && deselect())")
                got = {"toggle": _timed(page, "toggleCategory(7)", "toggleCategory(7)"),
                       "search": _timed(page, "search('doc 12345')", "search('')")}
                if name == "ours":
                    got["only"] = _timed(page, "onlyCategory(7)", "setCategories(CATEGORIES.map((_, k) => k), 1)")
                    got["handler"] = page.evaluate("(() => { let t = performance.now(); toggleCategory(7); "
                                                   "const a = performance.now() - t; t = performance.now(); "
                                                   "search('doc 12345'); const b = performance.now() - t; "
                                                   "search(''); toggleCategory(7); return [a, b]; })()")
                timings[name] = got
                context.close()
            o, b = timings["ours"], timings["before"]
            yield Row(f"page: category toggle drawn, {n:,} points", o["toggle"], "the page before this pass",
                      b["toggle"], "<= 0.2 s")
            yield Row(f"page: 'only this' drawn, {n:,} points", o["only"], "one toggle, page before", b["toggle"],
                      "<= 0.2 s")
            yield Row(f"page: search drawn, {n:,} points", o["search"], "the page before this pass", b["search"],
                      "<= 0.2 s")
            yield Row("  toggle / search handlers alone (ms as s/1000)", o["handler"][0] / 1e3, "search handler",
                      o["handler"][1] / 1e3, "")
        finally:
            browser.close()


def bench_page_selection_and_size() -> Iterable[Row]:
    from playwright.sync_api import sync_playwright

    executable = _chromium()
    x, cats = corpus(seed=2)
    labels = [f"doc {i}" for i in range(N)]
    with tempfile.TemporaryDirectory() as tmp, sync_playwright() as pw:
        browser = pw.chromium.launch(executable_path=executable, args=["--enable-unsafe-swiftshader"])
        try:
            path = os.path.join(tmp, "ours.html")
            korvalen.visualize(cats, x, labels=labels, output=path, open_browser=False, compact=True, offline=True)
            context = browser.new_context(viewport={"width": 1280, "height": 800})
            page = context.new_page()
            page.goto("file://" + path)
            page.wait_for_function("firstFrameAt !== null", timeout=120_000)
            # A box around the middle of the view holding about 10% of the points.
            side = page.evaluate("""() => {
                if (grid.dirty) buildGrid();
                const xs = [], ys = [];
                for (let i = 0; i < N; i += 7) { xs.push(grid.sx[i]); ys.push(grid.sy[i]); }
                xs.sort((a, b) => a - b); ys.sort((a, b) => a - b);
                const mx = xs[xs.length >> 1], my = ys[ys.length >> 1];
                let lo = 1, hi = 600;
                for (let k = 0; k < 30; k++) {
                    const s = (lo + hi) / 2;
                    const n = pointsInPolygon([[mx - s, my - s], [mx + s, my - s], [mx + s, my + s], [mx - s, my + s]]).length;
                    if (n < 10000) lo = s; else hi = s;
                }
                return [mx, my, lo];
            }""")
            mx, my, s = side
            box = f"[[{mx - s}, {my - s}], [{mx + s}, {my - s}], [{mx + s}, {my + s}], [{mx - s}, {my + s}]]"
            ours_s = _timed(page, f"selectPoints(pointsInPolygon({box}))", "deselect()")
            count = page.evaluate(f"pointsInPolygon({box}).length")
            handler_s = min(page.evaluate(f"(() => {{ deselect(); const t = performance.now(); "
                                          f"selectPoints(pointsInPolygon({box})); return performance.now() - t; }})()")
                            for _ in range(3)) / 1e3
            # The peer: projecting every point and testing it against the outline (the
            # same table and drawing after it).
            scan = f"""(() => {{
                const poly = {box}, v = new THREE.Vector3(), r = renderer.domElement.getBoundingClientRect(), out = [];
                for (let i = 0; i < N; i++) {{
                    v.set(PX[i], PY[i], PZ[i]).project(camera);
                    const x = (v.x + 1) / 2 * r.width, y = (1 - v.y) / 2 * r.height;
                    let inside = false;
                    for (let a = 0, b = poly.length - 1; a < poly.length; b = a++)
                        if ((poly[a][1] > y) !== (poly[b][1] > y) &&
                            x < (poly[b][0] - poly[a][0]) * (y - poly[a][1]) / (poly[b][1] - poly[a][1]) + poly[a][0])
                            inside = !inside;
                    if (inside) out.push(i);
                }}
                window.__scan = out;
            }})()"""
            scan_alone_s = _timed(page, scan, "0")
            scan_s = _timed(page, scan + "; selectPoints(window.__scan)", "deselect()")
            context.close()
            yield Row(f"page: box selection of {count:,} of {N:,}, table drawn", ours_s,
                      "project + test every point, drawn", scan_s, "<= 0.5 s")
            yield Row("  the selection and its table alone", handler_s, "project + test every point alone",
                      scan_alone_s, "")
        finally:
            browser.close()

    # Bytes per point of a compact page with the neighbour block (a pipeline that
    # answers in the embedding space; more than 65,536 points, so 3-byte indices),
    # without labels and with the item ids as labels.
    n = 70_000
    rng = np.random.default_rng(3)
    centres = rng.standard_normal((CATS, 32))
    which = rng.integers(0, CATS, n)
    x = centres[which] + 0.9 * rng.standard_normal((n, 32))
    cats = [f"cat{c:02d}" for c in which]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "p.html")
        p = korvalen.Pipeline(cats, x, config={"query_space": "embedding"})
        korvalen.visualize_pipeline(p, output=path, open_browser=False, compact=True, labels=[])
        with_nn = os.path.getsize(path)
        korvalen.visualize_pipeline(p, output=path, open_browser=False, compact=True)
        with_ids = os.path.getsize(path)
        korvalen.visualize_pipeline(korvalen.Pipeline(cats, x), output=path, open_browser=False, compact=True,
                                    labels=[])
        without = os.path.getsize(path)
    # Bytes in the time columns: 1 ms there stands for 1 byte.
    yield Row(f"page B/point, compact + neighbours, {n:,} (B as ms)", with_nn / n / 1e3, "compact without neighbours",
              without / n / 1e3, "<= 40 B")
    yield Row("  the same with the item ids as labels", with_ids / n / 1e3, "compact without neighbours",
              without / n / 1e3, "")


BENCHMARKS["viz_interactions"] = bench_page_interactions
BENCHMARKS["viz_selection"] = bench_page_selection_and_size
