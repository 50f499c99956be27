"""UMAP sphere layout (C++ driver) against umap-learn with a haversine output metric.

Both fit 200 epochs with 15 neighbours; umap-learn is warmed up first so its import
and JIT compilation are not timed (at the size of each input's neighbour search:
above 4,096 rows it compiles its approximate search on first use). Our epochs run on the worker pool when that is
faster; on a machine whose processors are busy with other work the fit measures
that and runs its epochs on one thread (the positions are the same either way), so
the ratio depends on how free the machine is. The quality column is the trustworthiness
(k = 10) of each layout as 3-D unit vectors.

projection.umap_fast_epoch: the default fit on digits with the exact and with the
fast epoch (`fast_epoch`: x^b by the portable vectorised exp/log) against
umap-learn's default 3-D fit (its own epoch count, 500 at this size).
"""
import pathlib
import subprocess
import tempfile
import time
import warnings
from typing import Iterable

import numpy as np

from run import Row, cpp_driver

EPOCHS, NEIGHBORS = 200, 15


def clustered(n: int, dim: int, clusters: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim))
    x = centres[rng.integers(0, clusters, n)] + 0.8 * rng.standard_normal((n, dim))
    return x / np.linalg.norm(x, axis=1, keepdims=True)


def ours(data: np.ndarray, fast_epoch: bool | None = None) -> tuple[float, np.ndarray]:
    """Our fit (graph + epochs) by the C++ driver; fast_epoch given: the default
    fields passed explicitly, with that choice of epoch."""
    driver = cpp_driver("bench_umap")
    extra = [] if fast_epoch is None else ["0.05", "5", "forest", "1" if fast_epoch else "0"]
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        np.ascontiguousarray(data, dtype=np.float64).tofile(tmp / "x.f64")
        out = subprocess.run([str(driver), str(tmp / "x.f64"), str(data.shape[1]), str(NEIGHBORS), str(EPOCHS),
                              str(tmp / "p.f64"), "1", *extra], check=True, capture_output=True,
                             text=True).stdout
        timings = dict(line.split() for line in out.splitlines())
        positions = np.fromfile(tmp / "p.f64").reshape(-1, 3)
    return float(timings["fit_seconds"]), positions


def theirs(data: np.ndarray) -> tuple[float, np.ndarray]:
    import umap

    def fit(x):
        model = umap.UMAP(n_components=2, output_metric="haversine", n_neighbors=NEIGHBORS, n_epochs=EPOCHS,
                          random_state=0)
        return model.fit_transform(x)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fit(data[:300])  # warm-up: import and JIT
        if len(data) > 4096:  # larger inputs take the approximate neighbour search, compiled on first use
            fit(data[:4200])
        start = time.perf_counter()
        emb = fit(data)
        seconds = time.perf_counter() - start
    x = np.sin(emb[:, 0]) * np.cos(emb[:, 1])
    y = np.sin(emb[:, 0]) * np.sin(emb[:, 1])
    z = np.cos(emb[:, 0])
    return seconds, np.stack([x, y, z], axis=1)


def bench_umap_fit() -> Iterable[Row]:
    from sklearn.datasets import load_digits
    from sklearn.manifold import trustworthiness

    for name, data in [("digits 1797x64", load_digits().data.astype(np.float64)),
                       ("clustered 10000x384", clustered(10_000, 384, 20, 0))]:
        t_ours, p_ours = ours(data)
        t_theirs, p_theirs = theirs(data)
        tw_ours = trustworthiness(data, p_ours, n_neighbors=10)
        tw_theirs = trustworthiness(data, p_theirs, n_neighbors=10)
        yield Row(f"UMAP sphere fit, {name} (trust {tw_ours:.3f})", t_ours,
                  f"umap-learn haversine (trust {tw_theirs:.3f})", t_theirs, "<= 0.1x, trust >= peer")


def umap_learn_3d(data: np.ndarray) -> tuple[float, np.ndarray]:
    """umap-learn's default fit to 3 dimensions (500 epochs below 10,000 rows), JIT
    warmed first; its layout normalised onto the unit sphere."""
    import umap

    def fit(x):
        return umap.UMAP(n_components=3, n_neighbors=NEIGHBORS, random_state=0).fit_transform(x)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fit(data[:300])
        start = time.perf_counter()
        emb = fit(data)
        seconds = time.perf_counter() - start
    return seconds, emb / np.linalg.norm(emb, axis=1, keepdims=True)


def bench_umap_fast_epoch() -> Iterable[Row]:
    """The default sphere fit on digits with the exact and the fast epoch against
    umap-learn's default 3-D fit (the ratio's goal is the fast epoch's)."""
    from sklearn.datasets import load_digits
    from sklearn.manifold import trustworthiness

    data = load_digits().data.astype(np.float64)
    t_theirs, p_theirs = umap_learn_3d(data)
    tw_theirs = trustworthiness(data, p_theirs, n_neighbors=10)
    for fast in (False, True):
        t_ours, p_ours = ours(data, fast_epoch=fast)
        tw_ours = trustworthiness(data, p_ours, n_neighbors=10)
        yield Row(f"UMAP sphere fit, digits, {'fast' if fast else 'exact'} epoch (trust {tw_ours:.3f})", t_ours,
                  f"umap-learn 3-D (trust {tw_theirs:.3f})", t_theirs, "<= 0.1x with the fast epoch")


BENCHMARKS = {"projection.umap": bench_umap_fit, "projection.umap_fast_epoch": bench_umap_fast_epoch}
