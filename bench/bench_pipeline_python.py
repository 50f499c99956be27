"""The Python Pipeline end to end against the scikit-learn stack a user would
otherwise assemble: build (default configuration) against randomized PCA plus a
haversine BallTree, per-call nearest queries from Python, and the JSON export
against json.dumps of the exported points."""
from __future__ import annotations

import json
import time
import warnings
from typing import Iterable

import numpy as np

import korvalen
from run import Row, best_of

N, DIM, CATS = 20_000, 384, 50


def corpus(n: int, seed: int = 0):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((CATS, DIM))
    labels = rng.integers(0, CATS, n)
    x = centres[labels] + 0.9 * rng.standard_normal((n, DIM))
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x, [f"cat{c:02d}" for c in labels]


def latlon(points3):
    p = points3 / np.linalg.norm(points3, axis=1, keepdims=True)
    return np.stack([np.arcsin(np.clip(p[:, 2], -1, 1)), np.arctan2(p[:, 1], p[:, 0])], axis=1)


def sklearn_stack(x):
    from sklearn.decomposition import PCA
    from sklearn.neighbors import BallTree

    pca = PCA(n_components=3, svd_solver="randomized", random_state=0).fit(x)
    tree = BallTree(latlon(pca.transform(x)), metric="haversine")
    return pca, tree


def nearest_timings(p, x, queries) -> tuple[float, float]:
    """Seconds for nearest(q, k=10) over the queries, one call each from Python: the
    pipeline's, then PCA.transform + BallTree.query on the same rows."""
    pca, tree = sklearn_stack(x)

    def ours():
        for q in queries:
            p.nearest(q, k=10)

    def theirs():
        for q in queries:
            tree.query(latlon(pca.transform(q[None, :])), k=10)

    return best_of(ours, 3), best_of(theirs, 3)


def bench_pipeline_build_and_queries() -> Iterable[Row]:
    # The default build at 100,000 rows first (its pipeline is dropped), then at N.
    big, big_cats = corpus(100_000)
    start = time.perf_counter()
    korvalen.Pipeline(big_cats, big)
    ours_big = time.perf_counter() - start
    yield Row(f"Pipeline build {len(big)}x{DIM}, {CATS} cats", ours_big, "sklearn PCA + BallTree build",
              best_of(lambda: sklearn_stack(big), repeat=2), "<= 0.5x")
    del big, big_cats

    x, cats = corpus(N)
    start = time.perf_counter()
    p = korvalen.Pipeline(cats, x)
    ours_build = time.perf_counter() - start
    theirs_build = best_of(lambda: sklearn_stack(x), repeat=2)
    yield Row(f"Pipeline build {N}x{DIM}, {CATS} cats", ours_build, "sklearn PCA + BallTree build", theirs_build,
              "<= 0.5x")

    ours_s, theirs_s = nearest_timings(p, x, [x[i] for i in range(0, 1000)])
    yield Row("nearest k=10, 1000 calls from Python", ours_s, "pca.transform + BallTree.query", theirs_s, "<= 1.0x")
    yield Row(f"to_json of {N} items", best_of(p.to_json, 3), "json.dumps(p.exported_points())",
              best_of(lambda: json.dumps(p.exported_points()), 3), "<= 0.3x")


def bench_pipeline_nearest_100k() -> Iterable[Row]:
    """Per-call nearest at 100,000 items: with the default configuration the query
    is answered by a drill-down into its domain group's inner sphere."""
    n = 100_000
    x, cats = corpus(n, seed=2)
    p = korvalen.Pipeline(cats, x)
    queries = [x[i] for i in range(0, n, n // 500)]
    first = [[r.id for r in p.nearest(q, k=10)] for q in queries]
    ours_s, theirs_s = nearest_timings(p, x, queries)
    # The same hit lists on every call (the measured calls are the ones checked).
    assert [[r.id for r in p.nearest(q, k=10)] for q in queries] == first
    yield Row(f"nearest k=10, {n:,}x{DIM}, default config, {len(queries)} calls from Python", ours_s,
              "pca.transform + BallTree.query", theirs_s, "<= 0.5x")


_MILLION_CHILD = """
import resource, sys, time
import numpy as np
sys.path.insert(0, {bench!r})
from bench_pipeline_python import sklearn_stack
import korvalen
n, cats_n, dim = {n}, 200, {dim}
rng = np.random.default_rng(0)
centres = rng.standard_normal((cats_n, dim)).astype(np.float32)
labels = rng.integers(0, cats_n, n)
x = centres[labels]
for start in range(0, n, 50_000):  # in blocks, so no temporary the size of the input
    x[start:start + 50_000] += rng.standard_normal((min(50_000, n - start), dim), dtype=np.float32) * 2.0
cats = [f"c{{c:03d}}" for c in labels]
del labels
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
start = time.perf_counter()
if {side!r} == "ours":
    korvalen.Pipeline(cats, x)
else:
    sklearn_stack(x)
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(seconds, max(0, peak - before), x.nbytes)
"""


def bench_pipeline_million() -> Iterable[Row]:
    """The default build at 1,000,000 float32 rows in 200 categories, each side in a
    fresh process so that its peak memory above the input can be read."""
    import pathlib
    import subprocess
    import sys

    n = 1_000_000

    def run(side: str) -> tuple[float, float, float]:
        code = _MILLION_CHILD.format(bench=str(pathlib.Path(__file__).parent), n=n, dim=DIM, side=side)
        out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
        seconds, extra, nbytes = (float(v) for v in out.split())
        return seconds, extra, nbytes

    ours, ours_extra, nbytes = run("ours")
    theirs, theirs_extra, _ = run("theirs")
    yield Row(f"Pipeline build {n:,}x{DIM} float32, 200 cats", ours, "sklearn PCA + BallTree build", theirs,
              "<= 1.0x")
    # Memory in the time columns: 1 ms there stands for 1 MB.
    yield Row(f"  its peak memory above the {nbytes / 1e6:.0f} MB input (MB as ms)", ours_extra / 1e9,
              "the input's size", nbytes / 1e9, "<= 1.0x")
    yield Row("  (peer's peak above the input, MB as ms)", theirs_extra / 1e9, "the input's size", nbytes / 1e9, "")


def build_phases(n: int = 100_000) -> tuple[dict[str, float], dict[str, float]]:
    """The default build's phase events at n x DIM float64, CATS categories: seconds
    of wall time and of process CPU time (all threads) per phase. On a busy machine
    the CPU seconds are the steadier measure of the work a phase does."""
    import logging
    import resource

    wall: dict[str, float] = {}
    cpu: dict[str, float] = {}
    last = [0.0]

    def cpu_now() -> float:
        u = resource.getrusage(resource.RUSAGE_SELF)
        return u.ru_utime + u.ru_stime

    class Phases(logging.Handler):
        def emit(self, record):
            phase = getattr(record, "phase", None)
            if phase is not None:
                now = cpu_now()
                wall[phase] = wall.get(phase, 0.0) + record.seconds
                cpu[phase] = cpu.get(phase, 0.0) + now - last[0]
                last[0] = now

    x, cats = corpus(n)
    logger = logging.getLogger("korvalen")
    handler, level = Phases(), logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    try:
        last[0] = cpu_now()
        korvalen.Pipeline(cats, x)
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)
    return wall, cpu


def bench_pipeline_phases() -> Iterable[Row]:
    """The build's own phase events at 100,000 x 384, 50 categories, against its
    projection fit (CPU seconds, all threads; wall seconds in brackets)."""
    wall, cpu = build_phases()
    fit = cpu["projection fit"]
    spheres = cpu["inner spheres"] + cpu.get("group inner spheres", 0.0)
    spheres_wall = wall["inner spheres"] + wall.get("group inner spheres", 0.0)
    yield Row(f"phases 100,000x{DIM}: projection fit CPU [{wall['projection fit']:.2f}s wall]", fit,
              "projection fit (ours)", fit, "")
    yield Row(f"  inner + group inner spheres CPU [{spheres_wall:.2f}s]", spheres, "projection fit (ours)", fit,
              "<= 1.0x")
    for phase in ("spatial index", "bridges", "positions"):
        yield Row(f"  {phase} CPU [{wall[phase]:.2f}s wall]", cpu[phase], "projection fit (ours)", fit, "")
    yield Row(f"  whole build CPU [{sum(wall.values()):.2f}s wall]", sum(cpu.values()), "projection fit (ours)",
              fit, "")


def bench_pipeline_umap() -> Iterable[Row]:
    import umap
    from sklearn.neighbors import BallTree

    n = 5_000
    x, cats = corpus(n, seed=1)
    start = time.perf_counter()
    korvalen.Pipeline(cats, x, config={"projection_kind": "UmapSphere"})
    ours = time.perf_counter() - start

    def theirs():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            emb = umap.UMAP(n_components=2, output_metric="haversine", random_state=0).fit_transform(x)
        BallTree(emb, metric="haversine")

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        umap.UMAP(n_components=2, output_metric="haversine").fit_transform(x[:300])  # JIT warm-up
    yield Row(f"Pipeline build UmapSphere {n}x{DIM}", ours, "umap-learn haversine + BallTree",
              best_of(theirs, 1), "<= 0.2x")


BENCHMARKS = {"pipeline.python": bench_pipeline_build_and_queries, "pipeline.phases": bench_pipeline_phases, "pipeline.nearest_100k": bench_pipeline_nearest_100k,
              "pipeline.umap": bench_pipeline_umap, "pipeline.million": bench_pipeline_million}
