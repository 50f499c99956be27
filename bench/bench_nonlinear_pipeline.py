"""Pipelines over kernel PCA and the Laplacian eigenmap on a real corpus of more
than 10,000 items, against scikit-learn's KernelPCA / SpectralEmbedding on the same
rows, and the cost of one out-of-sample projection at that many training rows.

The corpus (bench/corpus_10k.py, stored in bench/data) holds real MiniLM embeddings
of docstrings of the standard library and of installed packages, labelled by
package. The fits are long (tens of seconds each), so every row here is timed once.
"""
import time
import warnings
from typing import Iterable

import numpy as np

import korvalen
from corpus_10k import corpus
from run import Row, best_of

_cache: dict = {}


def _data():
    if "x" not in _cache:
        _cache["x"], _cache["cats"] = corpus()
    return _cache["x"], _cache["cats"]


def _timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def _per_query(fn, queries) -> float:
    """Median seconds of fn(q) over the queries."""
    times = []
    for q in queries:
        start = time.perf_counter()
        fn(q)
        times.append(time.perf_counter() - start)
    return float(np.median(times))


def bench_kernel_pca_pipeline() -> Iterable[Row]:
    from sklearn.decomposition import KernelPCA

    x, cats = _data()
    n = len(x)
    fit_s, proj = _timed(lambda: korvalen.KernelPcaProjection.fit(x))
    gamma = 0.5 / proj.sigma**2
    build_s, pipe = _timed(lambda: korvalen.Pipeline(cats, x, config={"projection_kind": "KernelPca"}))
    theirs_s, _ = _timed(lambda: KernelPCA(n_components=3, kernel="rbf", gamma=gamma).fit_transform(x))
    yield Row(f"Pipeline(KernelPca) build n={n}", build_s, "sklearn KernelPCA.fit_transform", theirs_s, "<= 1.5x")
    yield Row(f"KernelPcaProjection.fit n={n}", fit_s, "sklearn KernelPCA.fit_transform", theirs_s, "(fit alone)")

    rng = np.random.default_rng(5)
    queries = [x[i] + 0.01 * rng.standard_normal(x.shape[1]) for i in rng.integers(0, n, 30)]
    yield Row(f"KernelPca project, {n} training rows", _per_query(proj.project, queries), "budget 1 ms", 1e-3,
              "<= 1.0x")
    yield Row(f"Pipeline(KernelPca).nearest k=10", _per_query(lambda q: pipe.nearest(q, k=10), queries),
              "budget 1 ms", 1e-3, "<= 1.0x")
    rows = x[:2000]
    yield Row("KernelPca project_rich_batch 2000 rows", best_of(lambda: proj.project_rich_batch(rows), 1),
              "2000 x budget 1 ms", 2.0, "<= 1.0x")


def bench_kernel_pca_lanczos() -> Iterable[Row]:
    """The kernel PCA fit with the Lanczos eigen-solver against scikit-learn's KernelPCA
    with ARPACK (the same bandwidth): both form the whole kernel matrix and find its
    three leading eigenvectors by a restarted Krylov method."""
    from sklearn.decomposition import KernelPCA

    x, _ = _data()
    n = len(x)
    fit_s, proj = _timed(lambda: korvalen.KernelPcaProjection.fit(x, solver="lanczos"))
    gamma = 0.5 / proj.sigma**2
    theirs_s, _ = _timed(lambda: KernelPCA(n_components=3, kernel="rbf", gamma=gamma,
                                           eigen_solver="arpack").fit(x))
    yield Row(f"KernelPcaProjection.fit(lanczos) n={n}", fit_s, "sklearn KernelPCA(arpack).fit", theirs_s,
              "<= 0.7x")


def bench_laplacian_pipeline() -> Iterable[Row]:
    from sklearn.manifold import SpectralEmbedding

    x, cats = _data()
    n = len(x)
    fit_s, proj = _timed(lambda: korvalen.LaplacianEigenmap.fit(x))
    build_s, pipe = _timed(lambda: korvalen.Pipeline(cats, x, config={"projection_kind": "LaplacianEigenmap"}))

    def theirs():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return SpectralEmbedding(n_components=3, n_neighbors=15, random_state=0).fit_transform(x)

    theirs_s, _ = _timed(theirs)
    yield Row(f"Pipeline(LaplacianEigenmap) build n={n}", build_s, "sklearn SpectralEmbedding(nn=15)", theirs_s,
              "<= 1.0x")
    yield Row(f"LaplacianEigenmap.fit n={n}", fit_s, "sklearn SpectralEmbedding(nn=15)", theirs_s, "(fit alone)")

    rng = np.random.default_rng(6)
    queries = [x[i] + 0.01 * rng.standard_normal(x.shape[1]) for i in rng.integers(0, n, 30)]
    yield Row(f"LaplacianEigenmap project, {n} training rows", _per_query(proj.project, queries), "budget 1 ms",
              1e-3, "<= 1.0x")
    yield Row(f"Pipeline(LaplacianEigenmap).nearest k=10", _per_query(lambda q: pipe.nearest(q, k=10), queries),
              "budget 1 ms", 1e-3, "<= 1.0x")


BENCHMARKS = {
    "nonlinear_pipeline.kernel_pca": bench_kernel_pca_pipeline,
    "nonlinear_pipeline.kernel_pca_lanczos": bench_kernel_pca_lanczos,
    "nonlinear_pipeline.laplacian": bench_laplacian_pipeline,
}
