"""run_navigator, NavigatorConfig and the report classes: the configuration's
conversions and errors, hand-checkable layouts, NumPy re-derivations of the
curvature triples, Voronoi cells and antipodal counts, determinism, interrupting
and concurrent use."""
import _thread
import itertools
import logging
import math
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import korvalen
from helpers import clusters, unit
from korvalen import NavigatorConfig, Pipeline, run_navigator
from lock_probe import runs_without_interpreter_lock

FOUR_PI = 4 * math.pi
FAST = dict(coverage_samples=20000, voronoi_samples=20000, exclusivity_samples=5000)


@pytest.fixture(scope="module")
def pipe():
    return Pipeline(*clusters(300, 8, 6, seed=11, spread=2.5))


def snapshot(report):
    """Every value the report exposes, as plain data."""
    return dict(
        antipodal=[(a.category_name, a.antipodal_coherence, a.antipodal_item_count, a.dominant_antipodal_category)
                   for a in report.antipodal],
        coverage=tuple(getattr(report.coverage, k) for k in
                       ("coverage_fraction", "covered_area", "overlap_area", "void_samples", "total_samples")),
        voronoi=[(c.category_name, c.cell_area, c.item_count, c.territorial_efficiency, c.graph_neighbor_overlap,
                  c.voronoi_neighbors) for c in report.voronoi],
        triples=[(t.categories, t.excess) for t in report.top_curvature_triples],
        lunes=[(l.category_a, l.category_b, l.a_leaning_count, l.b_leaning_count, l.on_bisector_count, l.asymmetry)
               for l in report.lunes],
        scalars=(report.num_categories, report.num_items, report.explained_variance_ratio),
    )


def angle(u, v):
    return np.arctan2(np.linalg.norm(np.cross(u, v), axis=-1), np.sum(u * v, axis=-1))


def excess(a, b, c):
    """L'Huilier over arrays of unit vectors."""
    sa, sb, sc = angle(b, c), angle(a, c), angle(a, b)
    s = (sa + sb + sc) / 2
    p = np.tan(s / 2) * np.tan((s - sa) / 2) * np.tan((s - sb) / 2) * np.tan((s - sc) / 2)
    return np.where(p < 0, 0.0, 4 * np.arctan(np.sqrt(np.maximum(p, 0))))


def lcg_directions(seed, n):
    """The region analytics' sampler, vectorised: state k = a^k·s + c·(1 + a + … + a^(k−1)) mod 2^64."""
    a, c = np.uint64(6364136223846793005), np.uint64(1442695040888963407)
    with np.errstate(over="ignore"):
        powers = np.cumprod(np.full(2 * n, a, dtype=np.uint64))
        sums = np.cumsum(np.concatenate([[np.uint64(1)], powers[:-1]]), dtype=np.uint64)
        states = powers * np.uint64(seed) + c * sums
    u = (states >> np.uint64(33)).astype(np.float64) / 2147483648.0
    alpha, z = 2 * math.pi * u[0::2], 2 * u[1::2] - 1
    rho = np.sqrt(1 - z * z)
    return np.stack([rho * np.cos(alpha), rho * np.sin(alpha), z], axis=1)


# ---- NavigatorConfig -----------------------------------------------------------------------------
DEFAULTS = dict(antipodal_radius=0.5, coverage_samples=200000, geodesic_epsilon=0.3, density_bins=20,
                voronoi_samples=200000, exclusivity_samples=50000, curvature_top_n=20, gap_sharpness=5.0)


def test_config_defaults_positional_keyword_and_repr():
    c = NavigatorConfig()
    assert {k: getattr(c, k) for k in DEFAULTS} == DEFAULTS
    assert repr(c) == "NavigatorConfig(coverage_samples=200000, voronoi_samples=200000)"
    p = NavigatorConfig(0.25, 7, 0.1, 3, 9, 11, 2, np.float32(1.5))
    assert [getattr(p, k) for k in DEFAULTS] == [0.25, 7, 0.1, 3, 9, 11, 2, 1.5]
    assert repr(p) == "NavigatorConfig(coverage_samples=7, voronoi_samples=9)"
    k = NavigatorConfig(curvature_top_n=0, antipodal_radius=1)
    assert k.curvature_top_n == 0 and k.antipodal_radius == 1.0 and isinstance(k.antipodal_radius, float)
    k.voronoi_samples = 5
    k.gap_sharpness = 2
    assert (k.voronoi_samples, k.gap_sharpness) == (5, 2.0)
    assert repr(k) == "NavigatorConfig(coverage_samples=200000, voronoi_samples=5)"
    assert str(__import__("inspect").signature(NavigatorConfig)).startswith("(antipodal_radius=0.5,")


@pytest.mark.parametrize("field, value, cause", [
    ("coverage_samples", -1, OverflowError),
    ("voronoi_samples", 2.5, TypeError),
    ("curvature_top_n", "3", TypeError),
    ("antipodal_radius", "0.5", TypeError),
    ("gap_sharpness", None, TypeError),
])
def test_config_conversion_errors(field, value, cause):
    with pytest.raises(TypeError, match=rf"^argument '{field}': ") as info:
        NavigatorConfig(**{field: value})
    assert isinstance(info.value.__cause__, cause)
    c = NavigatorConfig()
    with pytest.raises(TypeError, match=rf"^argument '{field}': "):
        setattr(c, field, value)
    assert getattr(c, field) == DEFAULTS[field]  # unchanged


@pytest.mark.parametrize("value", [float("nan"), 1e9, -0.1, float("inf"), math.pi + 1e-9])
def test_antipodal_radius_outside_zero_to_pi_is_refused(value):
    with pytest.raises(ValueError, match=r"^invalid antipodal_radius .*: must be in \[0, π\]$"):
        NavigatorConfig(antipodal_radius=value)
    c = NavigatorConfig(antipodal_radius=0.25)
    with pytest.raises(ValueError, match=r"^invalid antipodal_radius .*: must be in \[0, π\]$"):
        c.antipodal_radius = value
    assert c.antipodal_radius == 0.25  # unchanged


@pytest.mark.parametrize("value", [0.0, math.pi, 3])
def test_antipodal_radius_bounds_are_accepted(value):
    c = NavigatorConfig(antipodal_radius=value)
    c.antipodal_radius = value
    assert c.antipodal_radius == value


def test_config_attributes_cannot_be_deleted_or_added():
    c = NavigatorConfig()
    with pytest.raises(TypeError, match="cannot delete attribute 'coverage_samples'"):
        del c.coverage_samples
    with pytest.raises(AttributeError):
        c.other = 1
    with pytest.raises(TypeError):
        NavigatorConfig(1, 2, 3, 4, 5, 6, 7, 8, 9)


# ---- run_navigator: arguments and report classes -------------------------------------------------
def test_argument_errors(pipe):
    with pytest.raises(TypeError, match="^argument 'pipeline': 'list' object cannot be converted to 'Pipeline'"):
        run_navigator([1, 2])
    with pytest.raises(TypeError, match="^argument 'config': 'dict' object cannot be converted to 'NavigatorConfig'"):
        run_navigator(pipe, config={"coverage_samples": 1})
    with pytest.raises(TypeError, match="takes 1 positional argument"):
        run_navigator(pipe, NavigatorConfig())
    with pytest.raises(TypeError, match="missing required argument 'pipeline'"):
        run_navigator()


@pytest.mark.parametrize("name", ["NavigatorReport", "AntipodalReport", "CoverageReport", "VoronoiCell",
                                  "CurvatureTriple", "LuneReport"])
def test_report_classes_are_not_constructible_and_read_only(pipe, name):
    cls = getattr(korvalen, name)
    with pytest.raises(TypeError):
        cls()
    report = run_navigator(pipe, config=NavigatorConfig(**FAST))
    instance = {"NavigatorReport": report, "AntipodalReport": report.antipodal[0], "CoverageReport": report.coverage,
                "VoronoiCell": report.voronoi[0], "CurvatureTriple": report.top_curvature_triples[0],
                "LuneReport": report.lunes[0] if report.lunes else None}[name]
    if instance is None:
        pytest.skip("no lunes in this corpus")
    assert type(instance) is cls
    attr = next(a for a in dir(cls) if not a.startswith("_"))
    with pytest.raises(AttributeError):
        setattr(instance, attr, 1)


def test_default_config_and_two_runs_are_equal(pipe):
    first = snapshot(run_navigator(pipe))
    assert first == snapshot(run_navigator(pipe, config=NavigatorConfig()))
    assert first == snapshot(run_navigator(pipe, config=None))
    assert first["scalars"] == (6, 300, pipe.explained_variance_ratio)
    assert len(first["triples"]) == 20  # C(6, 3) = 20 triples exist
    assert first["coverage"][4] == 200000


def test_zero_coverage_samples_and_zero_top_n(pipe):
    r = run_navigator(pipe, config=NavigatorConfig(coverage_samples=0, curvature_top_n=0, **{
        k: v for k, v in FAST.items() if k != "coverage_samples"}))
    cov = r.coverage
    assert (cov.coverage_fraction, cov.covered_area, cov.overlap_area, cov.void_samples, cov.total_samples) == (
        0.0, 0.0, 0.0, 0, 0)
    assert r.top_curvature_triples == []


def test_lists_are_fresh_on_every_read(pipe):
    r = run_navigator(pipe, config=NavigatorConfig(**FAST))
    assert r.voronoi is not r.voronoi
    assert r.voronoi[0] is not r.voronoi[0]
    r.voronoi.clear()
    assert len(r.voronoi) == 6


# ---- values against independent re-derivations ---------------------------------------------------
def test_curvature_triples_match_numpy_enumeration(pipe):
    summaries, _ = pipe.category_stats()
    names = [s.name for s in summaries]
    dirs = unit([s.centroid_theta for s in summaries], [s.centroid_phi for s in summaries])
    combos = list(itertools.combinations(range(len(names)), 3))
    idx = np.array(combos)
    ex = excess(dirs[idx[:, 0]], dirs[idx[:, 1]], dirs[idx[:, 2]])
    order = sorted(range(len(combos)), key=lambda t: -ex[t])  # stable on ties
    for top_n in (0, 1, 5, 20, 50):
        got = run_navigator(pipe, config=NavigatorConfig(curvature_top_n=top_n, **FAST)).top_curvature_triples
        assert len(got) == min(top_n, len(combos))
        for t, triple in zip(order, got):
            assert triple.categories == [names[i] for i in combos[t]]
            assert triple.excess == pytest.approx(ex[t], rel=1e-12, abs=1e-15)


def test_voronoi_cells_match_numpy_estimator(pipe):
    samples = 30000
    summaries, _ = pipe.category_stats()
    names = [s.name for s in summaries]
    centres = unit([s.centroid_theta for s in summaries], [s.centroid_phi for s in summaries])
    p = lcg_directions(0xDEADBEEFCAFE1337, samples)
    dots = p[:, 0:1] * centres[:, 0] + p[:, 1:2] * centres[:, 1] + p[:, 2:3] * centres[:, 2]
    counts = np.bincount(np.argmax(dots, axis=1), minlength=len(names))
    srt = np.sort(dots, axis=1)
    near = srt[:, -1] - srt[:, -2] < 0.05
    top2 = np.argsort(-dots, axis=1, kind="stable")[:, :2]
    pairs = {tuple(sorted(row)) for row in top2[near]}
    cells = run_navigator(pipe, config=NavigatorConfig(voronoi_samples=samples, coverage_samples=10,
                                                       exclusivity_samples=10)).voronoi
    assert [c.category_name for c in cells] == names
    # NumPy's sin/cos may differ from the C library's in the last bit, so allow a
    # sample or two to change cells.
    np.testing.assert_allclose([c.cell_area for c in cells], counts * FOUR_PI / samples, atol=2 * FOUR_PI / samples)
    assert sum(c.cell_area for c in cells) == pytest.approx(FOUR_PI)
    for i, c in enumerate(cells):
        want = sorted(names[j] for pair in pairs if i in pair for j in pair if j != i)
        assert c.voronoi_neighbors == sorted(set(want), key=names.index)
        assert c.item_count == summaries[i].member_count
        assert c.territorial_efficiency == pytest.approx(c.item_count / c.cell_area)
        # The category graph is complete, so the overlap is |V| / (C − 1).
        assert c.graph_neighbor_overlap == pytest.approx(len(c.voronoi_neighbors) / (len(names) - 1))


def test_antipodal_counts_match_numpy(pipe):
    summaries, _ = pipe.category_stats()
    pts = pipe.exported_points()
    items = unit([e["theta"] for e in pts], [e["phi"] for e in pts])
    labels = np.array([e["category"] for e in pts])
    for radius in (0.3, 0.9):
        report = run_navigator(pipe, config=NavigatorConfig(antipodal_radius=radius, **FAST)).antipodal
        for s, a in zip(summaries, report):
            assert a.category_name == s.name
            theta, phi = math.fmod(s.centroid_theta + math.pi, 2 * math.pi), math.pi - s.centroid_phi
            d = angle(unit(theta, phi)[None, :], items)
            inside = d <= radius
            assert a.antipodal_item_count == int(inside.sum())
            share = (1 - math.cos(radius)) / 2
            assert a.antipodal_coherence == pytest.approx(inside.mean() / share)
            if inside.any():
                values, counts = np.unique(labels[inside], return_counts=True)
                assert a.dominant_antipodal_category in set(values[counts == counts.max()])
            else:
                assert a.dominant_antipodal_category is None and a.antipodal_coherence == 0.0


def test_hand_checkable_three_axes():
    """Three tight categories on the axes: one triple, the octant of excess π/2."""
    cats, embs = [], []
    for name, axis in (("a", 0), ("b", 1), ("c", 2)):
        for j in range(5):
            v = [0.0, 0.0, 0.0]
            v[axis] = 1.0 + 0.1 * j
            v[(axis + 1) % 3] = 0.01 * (j - 2)
            cats.append(name)
            embs.append(v)
    p = Pipeline(cats, embs)
    r = run_navigator(p, config=NavigatorConfig(**FAST))
    assert r.num_categories == 3 and r.num_items == 15
    [triple] = r.top_curvature_triples
    assert triple.categories == ["a", "b", "c"]
    summaries, _ = p.category_stats()
    dirs = unit([s.centroid_theta for s in summaries], [s.centroid_phi for s in summaries])
    assert triple.excess == pytest.approx(float(excess(dirs[0], dirs[1], dirs[2])), rel=1e-12)
    assert [c.category_name for c in r.voronoi] == ["a", "b", "c"]
    assert sum(c.cell_area for c in r.voronoi) == pytest.approx(FOUR_PI)


# ---- interrupting, logging, threads -----------------------------------------------------------------
def test_ctrl_c_interrupts_a_long_analysis(pipe):
    config = NavigatorConfig(coverage_samples=10**10, voronoi_samples=10, exclusivity_samples=10)
    timer = threading.Timer(0.3, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            run_navigator(pipe, config=config)
    finally:
        timer.cancel()


def test_progress_is_logged(pipe, caplog):
    with caplog.at_level(logging.INFO, logger="korvalen"):
        run_navigator(pipe, config=NavigatorConfig(**FAST))
    messages = [r.getMessage() for r in caplog.records if r.name == "korvalen.embed.navigator"]
    assert messages[0] == "antipodal analysis" and "curvature analysis" in messages


def test_runs_without_the_interpreter_lock(pipe):
    config = NavigatorConfig(coverage_samples=3_000_000, voronoi_samples=10, exclusivity_samples=10)
    assert runs_without_interpreter_lock(lambda: run_navigator(pipe, config=config))


def test_config_mutation_during_analyses(pipe):
    """Writers flip a shared config while readers run analyses with it: every report
    reflects one of the written values and nothing tears."""
    config = NavigatorConfig(**FAST)
    stop = threading.Event()

    def writer(k):
        i = 0
        while not stop.is_set():
            config.coverage_samples = (1000, 2000)[(i + k) % 2]
            config.antipodal_radius = (0.3, 0.6)[i % 2]
            _ = repr(config), config.voronoi_samples
            i += 1

    with ThreadPoolExecutor(4) as pool:
        writers = [pool.submit(writer, k) for k in range(2)]
        try:
            reports = list(pool.map(lambda _: run_navigator(pipe, config=config), range(6)))
        finally:
            stop.set()
        for w in writers:
            w.result()
    for r in reports:
        assert r.coverage.total_samples in (1000, 2000, FAST["coverage_samples"])
    assert config.coverage_samples in (1000, 2000)
