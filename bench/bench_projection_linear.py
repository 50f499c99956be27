"""PCA fit and batch projection against scikit-learn and NumPy.

The corpus is embedding-like: unit-ish vectors clustered around a few dozen
category directions in several hundred dimensions, fixed seed. Set
KORVALEN_BENCH_ROWS to change the row count (default 200,000)."""
import os
import subprocess
import sys
import textwrap
from typing import Iterable

import numpy as np

from run import Row, best_of

ROWS = int(os.environ.get("KORVALEN_BENCH_ROWS", "200000"))
DIM = 384


def corpus(rows=ROWS, dim=DIM, categories=40, seed=0):
    rng = np.random.default_rng(seed)
    directions = rng.normal(size=(categories, dim))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    labels = rng.integers(0, categories, size=rows)
    x = directions[labels] * rng.uniform(0.6, 1.4, size=(rows, 1))
    x += rng.normal(scale=0.35 / np.sqrt(dim), size=(rows, dim))
    return np.ascontiguousarray(x)


def numpy_pca(x):
    u = x / np.linalg.norm(x, axis=1, keepdims=True)
    m = u - u.mean(axis=0)
    cov = m.T @ m / len(x)
    values, vectors = np.linalg.eigh(cov)
    return values[::-1][:3], vectors[:, ::-1][:, :3]


def bench_pca_fit() -> Iterable[Row]:
    import korvalen

    x = corpus()
    ours = best_of(lambda: korvalen.PcaProjection.fit(x), repeat=3)
    yield Row(f"PCA fit {ROWS}x{DIM} f64", ours, "NumPy cov + eigh (floor)", best_of(lambda: numpy_pca(x), repeat=3),
              "<= 2x")
    try:
        from sklearn.decomposition import PCA
    except ImportError:
        return
    sk = PCA(n_components=3, svd_solver="randomized", random_state=0)
    yield Row(f"PCA fit {ROWS}x{DIM} f64", ours, "sklearn PCA randomized", best_of(lambda: sk.fit(x), repeat=3),
              "<= 0.5x")


MEMORY_PROBE = textwrap.dedent("""
    import sys
    sys.path.insert(0, {bench!r})
    import numpy as np
    import korvalen
    from bench_projection_linear import corpus

    def status(key):
        for line in open("/proc/self/status"):
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    x = corpus({rows})
    korvalen.PcaProjection.fit(x[:10])  # load everything once
    before = status("VmRSS:")
    # Reset the high-water mark so that only the fit counts.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    korvalen.PcaProjection.fit(x)
    print(status("VmHWM:") - before, x.nbytes)
""")


def bench_pca_fit_memory() -> Iterable[Row]:
    import korvalen

    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(korvalen.__file__ or "")] + sys.path))
    out = subprocess.run([sys.executable, "-c", MEMORY_PROBE.format(bench=here, rows=ROWS)], capture_output=True,
                         text=True, env=env, check=True).stdout.split()
    extra, data = int(out[0]), int(out[1])
    # Reported in MB through the time columns (1 "ms" = 1 MB).
    yield Row("PCA fit peak memory beyond input (MB)", extra / 1e9, "the input matrix (MB)", data / 1e9, "<= 1.5x")


def bench_project_batch() -> Iterable[Row]:
    import korvalen

    x = corpus()
    pca = korvalen.PcaProjection.fit(x[:20000])
    _, axes = numpy_pca(x[:20000])
    mean = (x[:20000] / np.linalg.norm(x[:20000], axis=1, keepdims=True)).mean(axis=0)

    def numpy_coords():
        u = x / np.linalg.norm(x, axis=1, keepdims=True)
        return (u - mean) @ axes

    yield Row(f"project_batch {ROWS}x{DIM} f64", best_of(lambda: pca.project_batch(x), repeat=3),
              "NumPy (x/|x| - mean) @ axes", best_of(numpy_coords, repeat=3), "<= 1.0x")


BENCHMARKS = {
    "projection.pca_fit": bench_pca_fit,
    "projection.pca_fit_memory": bench_pca_fit_memory,
    "projection.project_batch": bench_project_batch,
}


def bench_eigen_paths() -> Iterable[Row]:
    """The evaluations of the solver's products, measured on one corpus each: the
    dim × dim Gram matrix (what fitting uses for many rows) against the fused pass,
    and, for one row fewer than dimensions (a category of 383 members at 384), the
    n × n Gram matrix in coefficient space against the fused pass."""
    from run import cpp_driver

    rows = min(ROWS, 50000)
    out = subprocess.run([str(cpp_driver("eigen_paths")), str(rows), str(DIM)], capture_output=True, text=True,
                         check=True).stdout.split()
    yield Row(f"eigen solve {rows}x{DIM}: Gram matrix", float(out[0]), "fused pass per product", float(out[1]),
              "< 1x keeps Gram")
    out = subprocess.run([str(cpp_driver("eigen_paths")), str(DIM - 1), str(DIM)], capture_output=True, text=True,
                         check=True).stdout.split()
    yield Row(f"eigen solve {DIM - 1}x{DIM}: n x n Gram matrix", float(out[2]), "fused pass per product",
              float(out[1]), "< 1x keeps it")


BENCHMARKS["projection.eigen_paths"] = bench_eigen_paths
