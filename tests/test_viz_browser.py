"""The visualisation page running in headless Chromium (the system browser, driven
by Playwright). The pinned Three.js address is answered from the vendored r128 file,
so the test runs offline and the browser checks the page's integrity digest against
real bytes; offline pages carry the library themselves and run with every request
blocked. Skips only when no Chromium is installed outside CI; in CI it must run.

Set KORVALEN_VIZ_SCREENSHOT to a file path to keep the demo-corpus screenshot."""
import base64
import json
import math
import os
import pathlib
import re
import shutil
import struct
import sys
import zlib

import numpy as np
import pytest

import korvalen
from helpers import clusters

HERE = pathlib.Path(__file__).resolve().parent
THREE_JS = HERE / "data" / "three-r128" / "three.min.js"
DEMO = HERE.parent / "examples" / "demo.py"
PALETTE = ["#4fc3f7", "#ff8a65", "#81c784", "#ba68c8", "#fff176", "#f06292", "#4dd0e1", "#a1887f",
           "#90a4ae", "#aed581", "#7986cb", "#ffb74d", "#e57373", "#64b5f6", "#dce775", "#9575cd"]
VIEWPORT = {"width": 960, "height": 640}


def find_chromium():
    for name in ("chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


@pytest.fixture(scope="module")
def browser():
    executable = find_chromium()
    if executable is None and not os.environ.get("CI"):
        pytest.skip("no Chromium installed (the CI run installs it)")
    assert executable is not None, "CI must provide Chromium for the page test"
    from playwright.sync_api import sync_playwright

    with sync_playwright() as pw:
        # Software WebGL: headless machines have no GPU.
        b = pw.chromium.launch(executable_path=executable, args=["--enable-unsafe-swiftshader"])
        yield b
        b.close()


CDN_PATTERN = re.compile(r'<script src="([^"]+)"\s+integrity="(sha384-[^"]+)"\s+crossorigin="anonymous"')


class Page:
    """One loaded page with its console errors collected."""

    def __init__(self, browser, path, library="vendored", viewport=VIEWPORT):
        """library: "vendored" (the address answered with the vendored file), "tampered"
        (answered with a changed file), "blocked" (nothing answered), "offline" (a page
        with the library inline; every request is blocked)."""
        html = pathlib.Path(path).read_text(encoding="utf-8")
        cdn = CDN_PATTERN.search(html)
        assert (cdn is None) == (library == "offline")
        self.cdn = cdn.group(1) if cdn else None
        self.requests = []
        self.own = pathlib.Path(path).as_uri()
        self.context = browser.new_context(viewport=viewport, device_scale_factor=1, accept_downloads=True)
        self.context.route("**/*", lambda route: self._serve(route, library))
        self.page = self.context.new_page()
        self.errors = []
        self.page.on("console", lambda m: self.errors.append(m.text) if m.type == "error" else None)
        self.page.on("pageerror", lambda e: self.errors.append(str(e)))
        self.page.goto(self.own)
        self.page.wait_for_load_state("load")
        if library in ("vendored", "offline"):
            self.page.wait_for_function("cloud !== null")
            self.frames()

    def _serve(self, route, library):
        url = route.request.url
        self.requests.append(url)
        if url.startswith("file:") and library != "offline":
            route.continue_()
        elif url == self.own:  # an offline page may load only itself
            route.continue_()
        elif url == self.cdn and library in ("vendored", "tampered"):
            body = THREE_JS.read_bytes()
            if library == "tampered":
                body = body.replace(b"REVISION", b"REVISIOM", 1)
            route.fulfill(status=200, body=body, headers={"content-type": "application/javascript; charset=utf-8",
                                                          "access-control-allow-origin": "*"})
        else:
            route.abort()  # nothing else leaves the machine

    def __getattr__(self, name):
        return getattr(self.page, name)

    def frames(self, n=2):
        self.page.evaluate("(n) => new Promise((done) => { const step = (k) => k ? requestAnimationFrame(() => "
                           "step(k - 1)) : done(); step(n); })", n)

    def screen_xy(self, i):
        return self.page.evaluate("""(i) => {
            const v = new THREE.Vector3(PX[i], PY[i], PZ[i]).project(camera);
            const r = renderer.domElement.getBoundingClientRect();
            return [r.left + (v.x + 1) / 2 * r.width, r.top + (1 - v.y) / 2 * r.height];
        }""", i)

    def sizes(self):
        """The size each point is drawn at (0 when hidden; highlighted points at the
        size they are drawn on top)."""
        return self.page.evaluate("drawnSizes()")

    def opacity(self):
        return self.page.evaluate("cloud.material.uniforms.uOpacity.value")

    def tooltip(self):
        if not self.page.is_visible("#tooltip"):
            return None
        return self.page.inner_text("#tooltip").splitlines()

    def close(self):
        self.context.close()


@pytest.fixture
def open_page(browser):
    pages = []

    def load(path, library="vendored", viewport=VIEWPORT):
        page = Page(browser, path, library, viewport)
        pages.append(page)
        return page

    yield load
    for page in pages:
        page.close()


def corpus(per=6, dim=6, seed=11):
    rng = np.random.default_rng(seed)
    cats, labels, rows = [], [], []
    for k, name in enumerate(["gamma", "alpha", "beta"]):
        centre = np.zeros(dim)
        centre[k] = 3.0
        for j in range(per):
            rows.append(centre + rng.normal(scale=0.6, size=dim))
            cats.append(name)
            labels.append(f"{name}-{j}")
    return cats, np.array(rows), labels


def page_data(path):
    html = pathlib.Path(path).read_text(encoding="utf-8")
    return json.loads(re.search(r"const D = (.*?);\n", html).group(1))


def isolated_point(page, candidates, margin=40):
    """A point of `candidates` far (on screen) from every other point and away from
    the panels, with its screen position."""
    xy = [page.screen_xy(i) for i in range(page.evaluate("N"))]
    best, best_gap = None, -1.0
    for i in candidates:
        x, y = xy[i]
        if not (260 < x < VIEWPORT["width"] - 340 and margin < y < VIEWPORT["height"] - 120):
            continue
        gap = min(math.dist(xy[i], xy[j]) for j in range(len(xy)) if j != i)
        if gap > best_gap:
            best, best_gap = i, gap
    assert best is not None and best_gap > 12, "no isolated point on screen"
    return best, xy[best]


def empty_spot(page):
    """A spot in the middle of the canvas where no point is hit or near."""
    spot = page.evaluate("""() => {
        const near = (x, y) => {
            for (let i = 0; i < N; i++) {
                const v = new THREE.Vector3(PX[i], PY[i], PZ[i]).project(camera);
                const r = renderer.domElement.getBoundingClientRect();
                const px = r.left + (v.x + 1) / 2 * r.width, py = r.top + (1 - v.y) / 2 * r.height;
                if (Math.hypot(px - x, py - y) < 30) return true;
            }
            return false;
        };
        for (let x = 300; x < 620; x += 20)
            for (let y = 60; y < 560; y += 20)
                if (pick(x, y) < 0 && !near(x, y)) return [x, y];
        return null;
    }""")
    assert spot is not None, "no empty spot"
    return spot


def test_page_panels_hover_select_legend_search_and_orbit(tmp_path, open_page):
    cats, x, labels = corpus()
    path = korvalen.visualize(cats, x, labels=labels, title="Small corpus", output=tmp_path / "v.html",
                              open_browser=False)
    data = page_data(path)
    points = data["points"]
    page = open_page(path)
    assert page.evaluate("THREE.REVISION") == "128"
    assert page.title() == "Small corpus"
    assert not page.is_visible("#notice")

    # Stats: counts, variance and the three ranges.
    def span(key):
        values = [p[key] for p in points]
        return f"[{min(values):.3f}, {max(values):.3f}]"

    rows = page.eval_on_selector_all(".stat-row", "rows => rows.map(r => [r.children[0].textContent, "
                                                 "r.children[1].textContent])")
    assert rows == [["Points", "18"], ["Categories", "3"], ["PCA variance", f"{data['evr'] * 100:.1f}%"],
                    ["r range", span("r")], ["\u03b8 range", span("theta")], ["\u03c6 range", span("phi")]]

    # Legend: one row per category in code-unit order, palette colours, counts.
    legend = page.eval_on_selector_all(".legend-row", "rows => rows.map(r => [r.children[1].textContent, "
                                       "r.children[2].textContent, getComputedStyle(r.children[0]).backgroundColor])")

    def rgb(hex_colour):
        return "rgb({}, {}, {})".format(*(int(hex_colour[k:k + 2], 16) for k in (1, 3, 5)))

    assert legend == [["alpha", "6", rgb(PALETTE[0])], ["beta", "6", rgb(PALETTE[1])], ["gamma", "6", rgb(PALETTE[2])]]
    assert page.sizes() == [4.0] * 18 and page.opacity() == 1.0

    # Hover shows the label, the category and the coordinates.
    i, (hx, hy) = isolated_point(page, range(18))
    page.mouse.move(hx, hy)
    p = points[i]
    assert page.tooltip() == [labels[i], f"Category: {cats[i]}",
                              f"\u03b8={p['theta']:.3f} \u03c6={p['phi']:.3f} r={p['r']:.3f}"]
    assert page.evaluate("renderer.domElement.style.cursor") == "pointer"
    box = page.eval_on_selector("#tooltip", "t => [t.offsetLeft, t.offsetTop]")
    assert box == [round(hx) + 12, round(hy) + 12] or math.dist(box, (hx + 12, hy + 12)) < 1.5

    # Click selects: the 5 nearest other points by arc angle between their directions,
    # in radians as the library's distances (NumPy, from the spherical angles).
    page.mouse.click(hx, hy)
    t, f = np.array([q["theta"] for q in points]), np.array([q["phi"] for q in points])
    u = np.stack([np.sin(f) * np.cos(t), np.sin(f) * np.sin(t), np.cos(f)], axis=1)
    d = np.arccos(np.clip(u @ u[i], -1, 1))
    d[i] = np.inf
    near = list(np.argsort(d, kind="stable")[:5])
    assert page.is_visible("#info")
    assert page.inner_text("#info-label") == labels[i]
    assert page.inner_text("#info .tag") == cats[i]
    assert page.inner_text("#info .coords") == f"\u03b8={p['theta']:.4f} \u03c6={p['phi']:.4f} r={p['r']:.4f}"
    rows = page.eval_on_selector_all(".neighbor", "rows => rows.map(r => [r.children[0].textContent, "
                                                  "r.children[1].textContent])")
    assert rows == [[labels[j], f"{d[j]:.4f} rad"] for j in near]
    sizes = page.sizes()
    assert [k for k, s in enumerate(sizes) if s == 6.0] == sorted([i, *near])
    assert all(s == 2.0 for k, s in enumerate(sizes) if k not in near and k != i)
    assert page.opacity() == 0.4 and page.evaluate("links.geometry.attributes.position.count") == 10
    assert page.evaluate("highlight.visible && highlight.geometry.attributes.position.count") == 6
    # A neighbour row selects that neighbour.
    page.click(".neighbor >> nth=0")
    assert page.inner_text("#info-label") == labels[near[0]]
    # Empty space deselects.
    page.mouse.click(*empty_spot(page))
    assert not page.is_visible("#info") and page.sizes() == [4.0] * 18 and page.opacity() == 1.0
    assert page.evaluate("links") is None and page.evaluate("highlight.visible") is False

    # Legend: hiding a category zeroes its points and dims its row; hover ignores them.
    row = f'.legend-row[title="{cats[i]}"]'
    page.click(row)
    hidden = [k for k in range(18) if cats[k] == cats[i]]
    assert [k for k, s in enumerate(page.sizes()) if s == 0.0] == hidden
    assert all(s == 4.0 for k, s in enumerate(page.sizes()) if k not in hidden)
    assert page.eval_on_selector(row, "r => getComputedStyle(r).opacity") == "0.25"
    page.mouse.move(hx + 1, hy + 1)
    assert page.tooltip() is None
    page.click(row)
    assert page.sizes() == [4.0] * 18

    # Search narrows the highlighted points (case-insensitive substring of labels).
    # Hits are drawn again on top of everything, and counted.
    page.fill("#search-input", "ALPHA-")
    alpha = {k for k in range(18) if labels[k].startswith("alpha-")}
    assert page.sizes() == [6.0 if k in alpha else 2.0 for k in range(18)] and page.opacity() == 0.5
    assert page.inner_text("#search-count") == "6 matches"
    assert page.evaluate("highlight.visible && highlight.material.depthTest === false && "
                         "highlight.renderOrder > cloud.renderOrder && highlight.geometry.attributes.position.count") == 6
    page.fill("#search-input", "beta-3")
    assert [k for k, s in enumerate(page.sizes()) if s == 6.0] == [labels.index("beta-3")]
    assert page.inner_text("#search-count") == "1 match"
    page.fill("#search-input", "nothing like it")
    assert page.inner_text("#search-count") == "0 matches" and page.evaluate("highlight.visible") is False
    page.fill("#search-input", "")
    assert page.sizes() == [4.0] * 18 and page.opacity() == 1.0 and not page.is_visible("#search-count")

    # Orbit: the camera starts where a sphere of the data's radius fits the window
    # (here its height) with a margin; drag turns it, the wheel moves it out.
    radius = max(q["r"] for q in points)
    assert page.evaluate("RADIUS") == pytest.approx(radius)
    assert page.evaluate("sphere.geometry.parameters.radius") == pytest.approx(radius)
    start = 1.12 * radius / math.sin(math.radians(27.5))
    page.mouse.move(480, 320)
    page.mouse.down()
    page.mouse.move(530, 300, steps=5)
    page.mouse.up()
    orbit = page.evaluate("[orbit.theta, orbit.phi, orbit.radius]")
    assert orbit == pytest.approx([-0.005 * 50, math.pi / 2 + 0.005 * 20, start])
    page.mouse.wheel(0, 100)
    page.wait_for_function(f"orbit.radius > {start + 0.1 * radius}")
    assert page.evaluate("orbit.radius") == pytest.approx(start + 0.2 * radius)
    cam = page.evaluate("camera.position.toArray()")
    t, f, r = orbit[0], orbit[1], start + 0.2 * radius
    assert cam == pytest.approx([r * math.sin(f) * math.sin(t), r * math.cos(f), r * math.sin(f) * math.cos(t)])
    assert page.errors == []


HOSTILE = [
    "</script><script>window.__x=1</script>",
    "<img src=x onerror=window.__x=1>",
    "<!--<script>",
    "__KORVALEN_TITLE__",
    "/*__KORVALEN_DATA__*/",
    "\" onmouseover=\"window.__x=1",
    "__proto__",
]
HOSTILE_TITLE = "</title><script>window.__x=1</script>"


@pytest.mark.parametrize("compact, offline", [(False, False), (True, False), (True, True)])
def test_hostile_text_runs_no_script_and_shows_literally(tmp_path, open_page, compact, offline):
    n = len(HOSTILE)
    x = np.eye(n, 8) * 2 + np.random.default_rng(2).normal(scale=0.05, size=(n, 8))
    labels = HOSTILE[::-1]
    path = korvalen.visualize(HOSTILE, x, labels=labels, title=HOSTILE_TITLE, output=tmp_path / "h.html",
                              open_browser=False, compact=compact, offline=offline)
    page = open_page(path, library="offline" if offline else "vendored")
    assert page.title() == HOSTILE_TITLE
    names = page.eval_on_selector_all(".legend-name", "els => els.map(e => e.textContent)")
    assert names == sorted(HOSTILE)
    assert page.eval_on_selector_all(".stat-value", "els => els[1].textContent") == str(n)

    i, (hx, hy) = isolated_point(page, range(n))
    page.mouse.move(hx, hy)
    assert page.tooltip()[:2] == [labels[i], f"Category: {HOSTILE[i]}"]
    page.mouse.click(hx, hy)
    assert page.inner_text("#info-label") == labels[i] and page.inner_text("#info .tag") == HOSTILE[i]
    page.fill("#search-input", "<img")
    assert [k for k, s in enumerate(page.sizes()) if s == 6.0] == [labels.index(HOSTILE[1])]
    for k in range(n):  # hide every category
        page.click(f".legend-row >> nth={k}")
    assert set(page.sizes()) == {0.0}
    page.frames()
    assert page.evaluate("window.__x") is None
    assert page.evaluate("document.querySelectorAll('img').length") == 0
    assert page.evaluate("document.scripts.length") == 2
    assert page.errors == []


@pytest.mark.parametrize("library", ["blocked", "tampered"])
def test_without_the_library_the_page_says_so(tmp_path, open_page, library):
    cats, x, labels = corpus()
    path = korvalen.visualize(cats, x, labels=labels, output=tmp_path / "v.html", open_browser=False)
    page = open_page(path, library=library)
    page.wait_for_selector("#notice", state="visible")
    assert "Three.js r128" in page.inner_text("#notice")
    assert page.evaluate("typeof THREE") == "undefined"
    # The panels that need no 3-D view still work.
    assert page.eval_on_selector_all(".legend-name", "els => els.map(e => e.textContent)") == ["alpha", "beta", "gamma"]
    if library == "tampered":
        assert any("integrity" in e for e in page.errors), page.errors


def colourful_pixels(browser, png):
    """(colourful pixels in the central region, pixels in that region) of a PNG,
    decoded by the browser itself."""
    context = browser.new_context()
    try:
        blank = context.new_page()
        return blank.evaluate("""async (b64) => {
            const img = new Image();
            img.src = "data:image/png;base64," + b64;
            await img.decode();
            const c = document.createElement("canvas");
            c.width = img.width; c.height = img.height;
            const g = c.getContext("2d");
            g.drawImage(img, 0, 0);
            const x0 = Math.round(c.width * 0.3), y0 = Math.round(c.height * 0.2);
            const w = Math.round(c.width * 0.4), h = Math.round(c.height * 0.6);
            const d = g.getImageData(x0, y0, w, h).data;
            let n = 0;
            for (let k = 0; k < d.length; k += 4) {
                const hi = Math.max(d[k], d[k + 1], d[k + 2]), lo = Math.min(d[k], d[k + 1], d[k + 2]);
                if (hi - lo > 60) n++;
            }
            return [n, w * h];
        }""", base64.b64encode(png).decode())
    finally:
        context.close()


@pytest.mark.skipif(not DEMO.exists(), reason="source tree not available")
def test_demo_corpus_page_is_not_blank(tmp_path, browser, open_page):
    sys.path.insert(0, str(DEMO.parent))
    try:
        import demo
    finally:
        sys.path.pop(0)
    categories, embeddings, names, _ = demo.load_corpus()
    path = korvalen.visualize(categories, embeddings, labels=names, title="Python standard library docstrings",
                              output=tmp_path / "demo.html", open_browser=False)
    page = open_page(path)
    page.frames(3)
    png = page.screenshot()
    coloured, total = colourful_pixels(browser, png)
    assert coloured > 0.02 * total, (coloured, total)
    # A blocked library gives the notice, not a coloured scene: the check above
    # depends on the points being drawn.
    assert page.errors == []
    keep = os.environ.get("KORVALEN_VIZ_SCREENSHOT")
    if keep:
        pathlib.Path(keep).write_bytes(png)


def clustered(n, categories, dim=16, seed=3):
    """n points in `categories` Gaussian clusters, labelled "item-{i}"."""
    _, x = clusters(n, dim, categories, seed, spread=2, cyclic=True)
    return [f"group {k % categories:02d}" for k in range(n)], x, [f"item-{i}" for i in range(n)]


@pytest.mark.parametrize("n", [10_000, 100_000])
@pytest.mark.parametrize("compact", [False, True], ids=["json", "compact"])
def test_large_offline_page_renders_with_every_request_blocked(tmp_path, browser, open_page, n, compact):
    cats, x, labels = clustered(n, 20)
    path = korvalen.visualize(cats, x, labels=labels, output=tmp_path / "big.html", open_browser=False,
                              offline=True, compact=compact)
    page = open_page(path, library="offline")
    assert page.requests == [page.own]  # the page itself and nothing else
    assert page.evaluate("[N, CATEGORIES.length, typeof THREE, firstFrameAt !== null]") == [n, 20, "object", True]
    assert not page.is_visible("#notice")
    coloured, total = colourful_pixels(browser, page.screenshot())
    assert coloured > 0.05 * total, (coloured, total)
    # Every point is in view at the start, and points are smaller than at demo size.
    outside = page.evaluate("""() => {
        let outside = 0;
        const v = new THREE.Vector3();
        for (let i = 0; i < N; i++) {
            v.set(PX[i], PY[i], PZ[i]).project(camera);
            if (Math.abs(v.x) > 1 || Math.abs(v.y) > 1) outside++;
        }
        return outside;
    }""")
    assert outside == 0
    assert page.evaluate("SIZE_NORMAL") == pytest.approx(4.0 * (500 / n) ** (1 / 3))
    # Hover finds the point under the cursor through the grid: the nearest to the
    # camera among those whose disc holds the cursor, as a brute-force scan finds it.
    probes = page.evaluate("""() => {
        const found = [], r = renderer.domElement.getBoundingClientRect(), v = new THREE.Vector3();
        for (let k = 0; k < 40; k++) {  // near points (a few pixels off) and anywhere
            const i = Math.floor(k * N / 40);
            v.set(PX[i], PY[i], PZ[i]).project(camera);
            const x = r.left + (v.x + 1) / 2 * r.width + (k % 5) - 2, y = r.top + (1 - v.y) / 2 * r.height + (k % 3) - 1;
            found.push([x, y, pick(x, y)]);
            const ax = 40 + (k * 197) % 880, ay = 40 + (k * 113) % 560;
            found.push([ax, ay, pick(ax, ay)]);
        }
        return found;
    }""")
    brute = page.evaluate("""(probes) => {
        const r = renderer.domElement.getBoundingClientRect(), v = new THREE.Vector3();
        const sx = new Float64Array(N), sy = new Float64Array(N), depth = new Float64Array(N);
        for (let i = 0; i < N; i++) {
            depth[i] = -v.set(PX[i], PY[i], PZ[i]).applyMatrix4(camera.matrixWorldInverse).z;
            v.set(PX[i], PY[i], PZ[i]).project(camera);
            sx[i] = r.left + (v.x + 1) / 2 * r.width; sy[i] = r.top + (1 - v.y) / 2 * r.height;
        }
        return probes.map(([x, y]) => {
            let best = -1, bestDepth = Infinity;
            for (let i = 0; i < N; i++) {
                const hit = Math.min(MAX_HIT_PX, Math.max(MIN_HIT_PX, grid.discAtUnitDepth / depth[i]));
                if (shown(i) && Math.hypot(sx[i] - x, sy[i] - y) <= hit && depth[i] < bestDepth) {
                    best = i; bestDepth = depth[i];
                }
            }
            return best;
        });
    }""", probes)
    assert [p[2] for p in probes] == brute and sum(b >= 0 for b in brute) >= 40
    x0, y0, i = next(p for p in probes if p[2] >= 0)
    page.mouse.move(x0, y0)
    assert page.tooltip()[:2] == [labels[i], f"Category: {cats[i]}"]
    # Search hits are counted and drawn on top.
    page.fill("#search-input", "item-99")
    hits = sum("item-99" in label for label in labels)
    assert page.inner_text("#search-count") == f"{hits:,} matches"
    assert page.evaluate("highlight.geometry.attributes.position.count") == hits
    page.frames()
    assert page.errors == []


def lab(hex_colour):
    """CIELAB (D65) of an sRGB colour, from the CIE and sRGB definitions."""
    c = np.array([int(hex_colour[k:k + 2], 16) for k in (1, 3, 5)]) / 255
    c = np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)
    m = np.array([[0.4124564, 0.3575761, 0.1804375], [0.2126729, 0.7151522, 0.0721750],
                  [0.0193339, 0.1191920, 0.9503041]])
    xyz = m @ c / np.array([0.95047, 1.0, 1.08883])
    f = np.where(xyz > (6 / 29) ** 3, np.cbrt(xyz), xyz / (3 * (6 / 29) ** 2) + 4 / 29)
    return np.array([116 * f[1] - 16, 500 * (f[0] - f[1]), 200 * (f[1] - f[2])])


def test_sixty_categories_get_sixty_distinct_colours_and_a_scrolling_legend(tmp_path, open_page):
    cats, x, labels = clustered(600, 60)
    p = korvalen.Pipeline(cats, x, config={"projection_kind": "KernelPca"})
    path = korvalen.visualize_pipeline(p, output=tmp_path / "k.html", open_browser=False, compact=True, offline=True)
    page = open_page(path, library="offline")
    dots = page.eval_on_selector_all(".legend-row .dot", "ds => ds.map(d => getComputedStyle(d).backgroundColor)")
    colours = ["#" + "".join(f"{int(v):02x}" for v in re.findall(r"\d+", rgb)) for rgb in dots]
    assert len(colours) == 60 and colours[:16] == PALETTE
    labs = np.array([lab(c) for c in colours])
    gaps = np.linalg.norm(labs[:, None] - labs[None], axis=-1) + np.eye(60) * 1e9
    assert gaps.min() >= 10, gaps.min()
    # The generated colours are light enough to read on the page's background.
    assert (labs[16:, 0] >= 45).all()
    # The legend scrolls, and says so.
    assert page.eval_on_selector("#legend", "l => l.scrollHeight > l.clientHeight")
    assert page.inner_text(".legend-hint") == "60 categories: scroll for more"
    # The stats row names what the ratio is for this projection.
    rows = page.eval_on_selector_all(".stat-row", "rows => rows.map(r => r.children[0].textContent)")
    assert rows[2] == "Kernel PCA variance"
    assert page.errors == []


# ---- the page's third pass: tooltip, neighbours, legend, fading, search, navigation,
# ---- selection, names (every page offline, every request blocked) ------------------------
def decode_png(png):
    """H x W x channels uint8 pixels of a PNG (8-bit, non-interlaced), from the format's
    definition: chunks, zlib, and the five scanline filters."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat, header = 8, b"", None
    while at < len(png):
        length, kind = struct.unpack(">I4s", png[at:at + 8])
        body = png[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and interlace == 0 and colour in (2, 6)
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    out = np.zeros((height, width * bpp), dtype=np.int32)
    prev = np.zeros(width * bpp, dtype=np.int32)
    stride = width * bpp + 1
    for y in range(height):
        kind, line = raw[y * stride], np.frombuffer(raw[y * stride + 1:(y + 1) * stride], dtype=np.uint8).astype(np.int32)
        if kind == 0:
            row = line
        elif kind == 2:
            row = (line + prev) & 255
        else:
            row = np.zeros_like(line)
            for x in range(len(line)):
                a = row[x - bpp] if x >= bpp else 0
                b, c = prev[x], prev[x - bpp] if x >= bpp else 0
                if kind == 1:
                    pred = a
                elif kind == 3:
                    pred = (a + b) // 2
                else:
                    p = a + b - c
                    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                    pred = a if pa <= pb and pa <= pc else b if pb <= pc else c
                row[x] = (line[x] + pred) & 255
        out[y] = row
        prev = row
    return out.reshape(height, width, bpp)[:, :, :3].astype(np.uint8)


def offline_page(open_page, path, **kw):
    page = open_page(path, library="offline", **kw)
    assert page.requests == [page.own]
    return page


def sphere_points(n, categories, seed=4, dim=12):
    """A PCA pipeline of n unit-length embeddings (so its positions lie on the unit
    sphere, as for normalised sentence embeddings) in `categories` clusters,
    labelled "item-{i}"."""
    cats, x, labels = clustered(n, categories, dim=dim, seed=seed)
    x = x / np.linalg.norm(x, axis=1, keepdims=True)
    return korvalen.Pipeline(cats, x), cats, x, labels


def screen_positions(page):
    return np.array(page.evaluate("""() => {
        const r = renderer.domElement.getBoundingClientRect(), v = new THREE.Vector3(), out = [];
        for (let i = 0; i < N; i++) {
            v.set(PX[i], PY[i], PZ[i]).project(camera);
            out.push([r.left + (v.x + 1) / 2 * r.width, r.top + (1 - v.y) / 2 * r.height, v.z]);
        }
        return out;
    }"""))


def test_tooltip_stays_inside_the_window_near_every_edge(tmp_path, open_page):
    # Long labels make a wide tooltip; the view is zoomed in so points reach every edge.
    rng = np.random.default_rng(8)
    x = rng.normal(size=(3000, 3))
    labels = [f"a rather long label for point number {i} that wraps" for i in range(3000)]
    cats = [f"c{i % 3}" for i in range(3000)]
    path = korvalen.visualize(cats, x, labels=labels, output=tmp_path / "t.html", open_browser=False,
                              offline=True, compact=True)
    viewport = {"width": 1280, "height": 900}
    page = offline_page(open_page, path, viewport=viewport)
    page.evaluate("orbit.radius = 0.7 * RADIUS; placeCamera()")
    page.frames()
    W, H = viewport["width"], viewport["height"]
    # For each edge a hoverable point within 20 px of it (not under a panel).
    spots = page.evaluate("""([W, H]) => {
        const r = renderer.domElement.getBoundingClientRect(), v = new THREE.Vector3();
        const want = {left: (x, y) => x < 20 && y > H / 2 - 150 && y < H / 2 + 150,
                      right: (x, y) => x > W - 20 && y > H / 2 - 150 && y < H / 2 + 150,
                      top: (x, y) => y < 20 && x > W / 2 - 200 && x < W / 2 + 200,
                      bottom: (x, y) => y > H - 20 && x > W / 2 - 200 && x < W / 2 + 200};
        const found = {};
        for (let i = 0; i < N; i++) {
            v.set(PX[i], PY[i], PZ[i]).project(camera);
            if (v.z > 1) continue;
            const x = Math.round(r.left + (v.x + 1) / 2 * r.width), y = Math.round(r.top + (1 - v.y) / 2 * r.height);
            if (x < 1 || y < 1 || x > W - 2 || y > H - 2) continue;
            for (const [name, test] of Object.entries(want))
                if (!(name in found) && test(x, y) && document.elementFromPoint(x, y) === renderer.domElement &&
                    pick(x, y) >= 0) found[name] = [x, y];
        }
        return found;
    }""", [W, H])
    assert set(spots) == {"left", "right", "top", "bottom"}, spots
    for name, (x, y) in spots.items():
        page.mouse.move(x, y)
        assert page.tooltip() is not None, name
        left, top, width, height = page.eval_on_selector("#tooltip", "t => { const b = t.getBoundingClientRect(); "
                                                                       "return [b.left, b.top, b.width, b.height]; }")
        assert 0 <= left and left + width <= W and 0 <= top and top + height <= H, (name, left, top, width, height)
        assert width >= 150, (name, width)  # never squeezed to a few letters a line
        assert not (left <= x <= left + width and top <= y <= top + height), name  # beside the cursor
        # The drawn box: its inner corners have the tooltip's own dark fill.
        pixels = decode_png(page.screenshot())
        for cx, cy in [(left + 3, top + 3), (left + width - 4, top + 3), (left + 3, top + height - 4),
                       (left + width - 4, top + height - 4)]:
            r, g, b = pixels[int(cy), int(cx)].astype(int)
            assert r < 40 and g < 40 and 20 <= b < 60 and b > r, (name, cx, cy, (r, g, b))
    assert page.errors == []


def test_neighbours_panel_names_its_space(tmp_path, open_page):
    cats, x, labels = clustered(300, 6, seed=9)
    faithful = korvalen.Pipeline(cats, x, config={"faithful": True})
    u = x / np.linalg.norm(x, axis=1, keepdims=True)
    cosine = u @ u.T
    np.fill_diagonal(cosine, -np.inf)
    expected = np.argsort(-cosine, axis=1, kind="stable")[:, :5]
    graph = korvalen.Pipeline(cats, x, config={"faithful": True, "embedding_index": "graph"})
    for pipeline, compact, space in [(faithful, True, "in the embedding space (exact)"),
                                     (faithful, False, "in the embedding space (exact)"),
                                     (graph, True, "in the embedding space (graph index)"),
                                     (korvalen.Pipeline(cats, x), True, "nearest on this map")]:
        path = korvalen.visualize_pipeline(pipeline, output=tmp_path / "n.html", open_browser=False, offline=True,
                                           compact=compact)
        page = offline_page(open_page, path)
        i = 123
        page.evaluate(f"select({i})")
        assert page.inner_text("#info .nn-space") == space
        rows = page.eval_on_selector_all(".neighbor", "rows => rows.map(r => r.children[0].textContent)")
        if space.startswith("in the"):
            assert rows == [f"s-{j:04d}" for j in expected[i]]
            assert page.eval_on_selector_all(".neighbor", "rows => rows.map(r => r.children[1].textContent)") == \
                [cats[j] for j in expected[i]]
        else:
            assert len(rows) == 5 and all(r.startswith("s-") for r in rows)
            assert page.eval_on_selector(".neighbor .neighbor-dist", "e => e.textContent").endswith(" rad")
        assert page.evaluate("links.geometry.attributes.position.count") == 10
        assert page.errors == []


def test_legend_isolates_and_restores_categories(tmp_path, browser, open_page):
    p, cats, x, labels = sphere_points(3000, 12)
    path = korvalen.visualize_pipeline(p, output=tmp_path / "l.html", open_browser=False, offline=True, compact=True)
    page = offline_page(open_page, path)
    names = page.evaluate("CATEGORIES")
    k = 5
    page.hover(f".legend-row >> nth={k}")
    assert page.evaluate("cloud.material.uniforms.uHover.value") == k
    page.click(f".legend-row >> nth={k} >> .legend-only", force=True)
    members = [i for i in range(3000) if cats[i] == names[k]]
    sizes = page.sizes()
    assert [i for i, s in enumerate(sizes) if s > 0] == members
    assert page.eval_on_selector_all(".legend-row", "rows => rows.map(r => r.classList.contains('off'))") == \
        [j != k for j in range(12)]
    # The picture: every coloured pixel of the canvas is the isolated category's colour
    # over the background (names off, no panel in the measured region).
    page.evaluate("settings.names = false; applySettings(); hoverCategory(-1)")
    page.frames()
    colour = np.array([int(page.evaluate(f"COLORS[{k}]")[j:j + 2], 16) for j in (1, 3, 5)], dtype=float)
    background = np.array([0x1a, 0x1a, 0x2e], dtype=float)
    pixels = decode_png(page.screenshot())[40:600, 330:620].reshape(-1, 3).astype(float)
    coloured = pixels[np.ptp(pixels, axis=1) > 30]
    t = np.clip((coloured - background) @ (colour - background) / np.dot(colour - background, colour - background), 0, 1)
    residual = np.linalg.norm(coloured - (background + t[:, None] * (colour - background)), axis=1)
    assert len(coloured) > 200 and (residual > 40).mean() < 0.02, (len(coloured), (residual > 40).mean())
    # Hide all, the filter, and show all of what it lists.
    page.click("#legend-none")
    assert set(page.sizes()) == {0}
    page.fill("#legend-filter", names[3])
    assert page.eval_on_selector_all(".legend-row", "rows => rows.filter(r => !r.classList.contains('filtered'))"
                                                    ".map(r => r.title)") == [names[3]]
    page.click("#legend-all")
    assert [i for i, s in enumerate(page.sizes()) if s > 0] == [i for i in range(3000) if cats[i] == names[3]]
    page.fill("#legend-filter", "")
    page.click("#legend-all")
    assert 0 not in set(page.sizes())
    assert page.errors == []


def test_three_hundred_categories_have_distinguishable_marks(tmp_path, open_page):
    cats, x, labels = clustered(3000, 300, seed=6)
    path = korvalen.visualize(cats, x, labels=labels, output=tmp_path / "c.html", open_browser=False,
                              offline=True, compact=True)
    page = offline_page(open_page, path)
    colours, shapes = page.evaluate("[COLORS, Array.from(SHAPES)]")
    assert len(colours) == 300 and colours[:16] == PALETTE
    labs = np.array([lab(c) for c in colours])
    gaps = np.linalg.norm(labs[:, None] - labs[None], axis=-1) + np.eye(300) * 1e9
    # Every pair closer than 8 (none here) would have different shapes.
    close = np.argwhere(gaps < 8)
    assert all(shapes[a] != shapes[b] for a, b in close)
    assert gaps.min() >= 8, gaps.min()
    assert (labs[16:, 0] >= 45).all()
    assert page.errors == []


def test_back_of_the_sphere_fades_and_the_switch_turns_it_off(tmp_path, open_page):
    p, cats, x, labels = sphere_points(1500, 3, seed=12)
    path = korvalen.visualize_pipeline(p, output=tmp_path / "f.html", open_browser=False, offline=True, compact=True)
    page = offline_page(open_page, path)
    assert page.evaluate("[SPHERE, settings.fade, cloud.material.uniforms.uBack.value]") == [True, True,
                                                                                             pytest.approx(0.12)]
    page.evaluate("settings.names = false; applySettings()")
    page.frames()
    xy = screen_positions(page)
    cam = np.array(page.evaluate("camera.position.toArray()"))
    pos = np.array(page.evaluate("Array.from({length: N}, (_, i) => [PX[i], PY[i], PZ[i]])"))
    facing = np.einsum("ij,ij->i", pos, cam - pos)
    front = facing > 0.1
    # Back points with no front point within 8 px, away from the panels.
    spots = [i for i in np.flatnonzero(facing < -0.3)
             if 300 < xy[i, 0] < 620 and 60 < xy[i, 1] < 560
             and np.min(np.hypot(*(xy[front, :2] - xy[i, :2]).T)) > 8][:20]
    assert len(spots) >= 5

    def brightness():
        pixels = decode_png(page.screenshot()).astype(int)
        return np.array([pixels[int(round(xy[i, 1])), int(round(xy[i, 0]))].max() for i in spots])

    faded = brightness()
    page.click("#view summary")
    page.click("#view-fade")
    page.frames()
    assert page.evaluate("cloud.material.uniforms.uBack.value") == 1.0
    plain = brightness()
    assert (plain > faded + 40).mean() > 0.8, (faded, plain)
    assert page.errors == []


def test_search_lists_flies_and_rings(tmp_path, open_page):
    p, cats, x, labels = sphere_points(2000, 8, seed=2)
    path = korvalen.visualize_pipeline(p, output=tmp_path / "s.html", open_browser=False, offline=True,
                                       compact=True, labels=labels)
    page = offline_page(open_page, path)
    page.fill("#search-input", "item-1")
    hits = [i for i in range(2000) if "item-1" in labels[i]]
    assert page.inner_text("#search-count") == f"{len(hits):,} matches"
    rows = page.eval_on_selector_all(".result", "rs => rs.map(r => r.title)")
    assert rows == [labels[i] for i in hits[:50]]
    assert page.inner_text("#search-results").endswith(f"first 50 of {len(hits):,}")
    # The ring sits on the first hit.
    page.frames()
    assert page.is_visible("#ring")
    target = hits[7]
    page.click(f".result >> nth=7")
    page.wait_for_function("flight === null")
    page.frames()
    assert page.evaluate("orbit.target") == pytest.approx(page.evaluate(f"[PX[{target}], PY[{target}], PZ[{target}]]"))
    ring = page.eval_on_selector("#ring", "r => { const b = r.getBoundingClientRect(); return [b.left + b.width / 2, "
                                          "b.top + b.height / 2]; }")
    assert math.dist(ring, page.screen_xy(target)) < 2 and math.dist(ring, (480, 320)) < 2  # flown to the centre
    pixels = decode_png(page.screenshot()).astype(int)
    cx, cy = round(ring[0]), round(ring[1])
    assert pixels[cy, cx - 12].min() > 200 or pixels[cy, cx + 11].min() > 200  # the white ring
    assert page.errors == []


def test_navigation_pan_zoom_to_cursor_reset_and_focus(tmp_path, open_page):
    p, cats, x, labels = sphere_points(800, 4, seed=5)
    path = korvalen.visualize_pipeline(p, output=tmp_path / "n.html", open_browser=False, offline=True, compact=True)
    page = offline_page(open_page, path)
    start = page.evaluate("[orbit.theta, orbit.phi, orbit.radius]")
    # Right-drag pans: the target moves against the drag in the view plane.
    per_px = page.evaluate("unitsPerPixel()")
    right, up = page.evaluate("(() => { const e = camera.matrixWorld.elements; return [[e[0], e[1], e[2]], [e[4], e[5], e[6]]]; })()")
    page.mouse.move(480, 320)
    page.mouse.down(button="right")
    page.mouse.move(520, 300, steps=4)
    page.mouse.up(button="right")
    expected = -40 * per_px * np.array(right) + (-20) * per_px * np.array(up)
    assert page.evaluate("orbit.target") == pytest.approx(expected.tolist(), abs=1e-9)
    assert page.evaluate("[orbit.theta, orbit.phi, orbit.radius]") == pytest.approx(start)
    # Zoom to the cursor: the spot under the cursor (on the target's plane) stays there.
    before = page.evaluate("underCursor(650, 200).toArray()")
    page.mouse.move(650, 200)
    page.mouse.wheel(0, -200)
    page.wait_for_function(f"orbit.radius < {start[2] - 0.1}")
    assert page.evaluate("underCursor(650, 200).toArray()") == pytest.approx(before, abs=1e-6)
    assert page.evaluate("orbit.radius") == pytest.approx(start[2] - 0.4 * page.evaluate("RADIUS"))
    # Reset.
    page.click("#view summary")
    page.click("#view-reset")
    assert page.evaluate("[orbit.theta, orbit.phi, orbit.radius, ...orbit.target]") == pytest.approx(start + [0, 0, 0])
    page.click("#view summary")  # closed again: the open panel covers part of the view
    # Double-click focuses: the point comes to the middle of the window.
    xy = screen_positions(page)
    i, (hx, hy) = isolated_point(page, [k for k in range(800) if xy[k, 2] < 1])
    page.mouse.dblclick(hx, hy)
    page.wait_for_function("flight === null")
    assert math.dist(page.screen_xy(i), (480, 320)) < 1.5
    assert page.evaluate("selected") == i
    assert page.errors == []


def point_in_polygon(points, polygon):
    """Even-odd rule, one ray per point (the textbook crossing test)."""
    inside = np.zeros(len(points), dtype=bool)
    for (xa, ya), (xb, yb) in zip(polygon, polygon[-1:] + polygon[:-1]):
        crosses = (ya > points[:, 1]) != (yb > points[:, 1])
        with np.errstate(divide="ignore", invalid="ignore"):
            at = (xb - xa) * (points[:, 1] - ya) / (yb - ya) + xa
        inside ^= crosses & (points[:, 0] < at)
    return inside


def test_lasso_and_box_selection_table_and_exports(tmp_path, open_page):
    cats, x, labels = clustered(4000, 6, seed=3)
    labels = [f'item "{i}", more' for i in range(4000)]  # quotes and commas for the CSV
    path = korvalen.visualize(cats, x, labels=labels, output=tmp_path / "sel.html", open_browser=False,
                              offline=True, compact=True)
    page = offline_page(open_page, path)
    xy = screen_positions(page)
    # Box (alt-drag).
    page.keyboard.down("Alt")
    page.mouse.move(380, 200)
    page.mouse.down()
    page.mouse.move(560, 420, steps=6)
    page.mouse.up()
    page.keyboard.up("Alt")
    box = [(380, 200), (560, 200), (560, 420), (380, 420)]
    expected = np.flatnonzero(point_in_polygon(xy[:, :2], box) & (xy[:, 2] < 1))
    selection = page.evaluate("SELECTION")
    assert selection == expected.tolist() and len(selection) > 50
    assert page.is_visible("#selection")
    assert page.inner_text("#selection-count") == f"{len(selection):,} points selected"
    assert set(page.evaluate("HIGHLIT")) == set(selection)
    rows = page.eval_on_selector_all("#selection-rows tr", "rs => rs.map(r => Array.from(r.children, c => c.textContent))")
    assert rows[:3] == [[str(i), labels[i], cats[i]] for i in selection[:3]] and len(rows) == min(500, len(selection))
    # Sorting by category, then descending.
    page.click("#selection th[data-key=category]")
    got = page.eval_on_selector_all("#selection-rows tr", "rs => rs.map(r => Number(r.children[0].textContent))")
    assert got == sorted(selection, key=lambda i: (cats[i], i))[:500]
    page.click("#selection th[data-key=category]")
    got = page.eval_on_selector_all("#selection-rows tr", "rs => rs.map(r => Number(r.children[0].textContent))")
    assert [cats[i] for i in got] == sorted((cats[i] for i in selection), reverse=True)[:500]
    # Exports: CSV and JSON of the selection in the table's order, and the view as PNG.
    order = sorted(selection, key=lambda i: cats[i], reverse=True)  # stable: equal categories by index
    with page.expect_download() as d:
        page.click("#selection-csv")
    import csv
    import io
    text = pathlib.Path(d.value.path()).read_text(encoding="utf-8")
    table = list(csv.reader(io.StringIO(text)))
    assert table[0] == ["index", "label", "category"]
    assert sorted(table[1:], key=lambda r: int(r[0])) == [[str(i), labels[i], cats[i]] for i in selection]
    assert [r[2] for r in table[1:]] == [cats[i] for i in order]
    with page.expect_download() as d:
        page.click("#selection-json")
    records = json.loads(pathlib.Path(d.value.path()).read_text(encoding="utf-8"))
    assert sorted((r["index"], r["label"], r["category"]) for r in records) == [(i, labels[i], cats[i]) for i in selection]
    page.click("#view summary")
    with page.expect_download() as d:
        page.click("#view-png")
    png = pathlib.Path(d.value.path()).read_bytes()
    assert d.value.suggested_filename == "korvalen-view.png" and decode_png(png).shape[:2] == (640, 960)
    page.click("#view summary")
    # Lasso (shift-drag) along a triangle.
    page.click("#selection-clear")
    assert not page.is_visible("#selection") and page.evaluate("HIGHLIT.length") == 0
    triangle = [(400, 150), (600, 450), (330, 420)]
    page.keyboard.down("Shift")
    page.mouse.move(*triangle[0])
    page.mouse.down()
    for corner in triangle[1:] + triangle[:1]:
        page.mouse.move(*corner, steps=8)
    page.mouse.up()
    page.keyboard.up("Shift")
    got, outline = page.evaluate("[SELECTION, lastOutline]")
    # The outline is the mouse path: steps along each side of the triangle.
    def to_triangle(q):
        gaps = []
        for a, b in zip(triangle, triangle[1:] + triangle[:1]):
            a, b, q = np.array(a, float), np.array(b, float), np.array(q, float)
            t = np.clip(np.dot(q - a, b - a) / np.dot(b - a, b - a), 0, 1)
            gaps.append(np.linalg.norm(q - (a + t * (b - a))))
        return min(gaps)

    assert len(outline) > 20 and max(to_triangle(q) for q in outline) < 1.5
    inside = np.flatnonzero(point_in_polygon(xy[:, :2], [tuple(q) for q in outline]) & (xy[:, 2] < 1))
    assert got == inside.tolist() and len(got) > 30
    assert page.errors == []


def test_category_names_sit_at_centroids_without_overlap(tmp_path, open_page):
    cats, x, labels = clustered(4500, 45, seed=7)
    path = korvalen.visualize(cats, x, labels=labels, output=tmp_path / "names.html", open_browser=False,
                              offline=True, compact=True)
    page = offline_page(open_page, path)
    page.wait_for_function("CENTROID !== null")  # made once the first frame is on screen
    page.frames()
    boxes = page.evaluate("""() => NAME_EL.map((e, k) => {
        if (e.style.display === "none") return null;
        const b = e.getBoundingClientRect();
        return [k, b.left, b.top, b.right, b.bottom];
    }).filter((b) => b !== null)""")
    assert len(boxes) >= 10
    for a in range(len(boxes)):
        for b in range(a):
            p, q = boxes[a], boxes[b]
            assert not (p[1] < q[3] and q[1] < p[3] and p[2] < q[4] and q[2] < p[4]), (p, q)
    names = page.evaluate("CATEGORIES")
    pos = np.array(page.evaluate("Array.from({length: N}, (_, i) => [PX[i], PY[i], PZ[i]])"))
    for k, left, top, right, bottom in boxes:
        members = pos[[i for i in range(4500) if cats[i] == names[k]]]
        centre = page.evaluate("(c) => { const v = new THREE.Vector3(...c).project(camera); "
                               "return [(v.x + 1) / 2 * innerWidth, (1 - v.y) / 2 * innerHeight]; }",
                               members.mean(axis=0).tolist())
        assert math.dist(centre, ((left + right) / 2, (top + bottom) / 2)) < 2
        assert page.evaluate(f"NAME_EL[{k}].textContent") == names[k]
    # Hiding a category hides its name; the switch hides them all.
    k = boxes[0][0]
    page.click(f".legend-row >> nth={k}")
    page.frames()
    assert page.evaluate(f"NAME_EL[{k}].style.display") == "none"
    page.click("#view summary")
    page.click("#view-names")
    page.frames()
    assert not page.is_visible("#names")
    assert page.errors == []


def test_view_settings_density_size_opacity_and_unclassified_bridges(tmp_path, open_page):
    cats, x, labels = clustered(600, 4, seed=1)
    p = korvalen.Pipeline(cats, x, config={"bridges": {"min_evr_for_classification": 1.01}})
    path = korvalen.visualize_pipeline(p, output=tmp_path / "v.html", open_browser=False, offline=True, compact=True)
    page = offline_page(open_page, path)
    rows = page.eval_on_selector_all(".stat-row", "rows => rows.map(r => [r.children[0].textContent, "
                                                 "r.children[1].textContent])")
    assert rows[-1] == ["Bridges", "not classified"]
    page.click("#view summary")
    assert page.evaluate("cloud.material.blending === THREE.NormalBlending")
    page.check("#view-density")
    assert page.evaluate("cloud.material.blending === THREE.AdditiveBlending")
    slide = "(e, v) => { e.value = v; e.dispatchEvent(new Event('input')); }"
    page.eval_on_selector("#view-size", slide, "2")
    base = page.evaluate("SIZE_NORMAL")
    assert all(s == pytest.approx(2 * base) for s in page.sizes())
    page.eval_on_selector("#view-opacity", slide, "0.5")
    assert page.evaluate("cloud.material.uniforms.uAlpha.value") == pytest.approx(0.5 * min(1, math.sqrt(20000 / 600)))
    page.frames()
    assert page.errors == []
