"""Kernel PCA and Laplacian-eigenmap fits against scikit-learn."""
import warnings
from typing import Iterable

import numpy as np

import korvalen
from run import Row, best_of


def embedding_corpus(n: int, dim: int, clusters: int, seed: int) -> np.ndarray:
    """Unit-normalised embedding-like rows: noisy copies of a few directions."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim))
    x = centres[np.arange(n) % clusters] + 0.6 * rng.standard_normal((n, dim))
    return x / np.linalg.norm(x, axis=1, keepdims=True)


def sparse_corpus(n: int, dim: int, topics: int, active: int, seed: int) -> np.ndarray:
    """Sparse rows: each item activates `active` axes, mostly from its topic's pool."""
    rng = np.random.default_rng(seed)
    pool = dim // topics
    x = np.zeros((n, dim))
    for i in range(n):
        t = i % topics
        own = rng.choice(pool, size=active - 2, replace=False) + t * pool
        stray = rng.choice(dim, size=2, replace=False)
        x[i, own] = 0.2 + rng.random(active - 2)
        x[i, stray] = 0.2 + rng.random(2)
    return x


def jaccard_knn_graph(x: np.ndarray, k: int, threshold: float):
    """The Laplacian eigenmap's neighbour graph, built with NumPy/SciPy: Jaccard
    similarity of active sets, each item's k best (similarity, index) pairs, both
    directions united."""
    import scipy.sparse as sp

    a = (np.abs(x) > threshold).astype(np.float64)
    inter = a @ a.T
    sizes = a.sum(axis=1)
    union = sizes[:, None] + sizes[None, :] - inter
    s = np.divide(inter, union, out=np.zeros_like(inter), where=union > 0)
    np.fill_diagonal(s, 0.0)
    n = len(x)
    idx = np.arange(n)
    rows, cols, vals = [], [], []
    for i in range(n):
        order = np.lexsort((-idx, -s[i]))[:k]  # by similarity, ties to the larger index
        order = order[s[i, order] > 0]
        rows.extend([i] * len(order))
        cols.extend(order)
        vals.extend(s[i, order])
    w = sp.coo_matrix((vals, (rows, cols)), shape=(n, n)).tocsr()
    return w.maximum(w.T)


def bench_kernel_pca_fit() -> Iterable[Row]:
    from sklearn.decomposition import KernelPCA

    x = embedding_corpus(2000, 64, 8, seed=1)
    ours = korvalen.KernelPcaProjection.fit(x)
    gamma = 0.5 / ours.sigma**2

    def theirs():
        KernelPCA(n_components=3, kernel="rbf", gamma=gamma, eigen_solver="arpack").fit(x)

    yield Row("KernelPcaProjection.fit n=2000 d=64", best_of(lambda: korvalen.KernelPcaProjection.fit(x), 3),
              "sklearn KernelPCA(rbf, arpack)", best_of(theirs, 3), "<= 1.0x")


def bench_laplacian_fit() -> Iterable[Row]:
    from sklearn.manifold import SpectralEmbedding

    x = sparse_corpus(2000, 512, 16, 12, seed=2)
    graph = jaccard_knn_graph(x, 15, 0.05)

    def theirs():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            SpectralEmbedding(n_components=3, affinity="precomputed", random_state=0).fit(graph)

    yield Row("LaplacianEigenmap.fit n=2000 sparse (whole fit)",
              best_of(lambda: korvalen.LaplacianEigenmap.fit(x), 3),
              "sklearn SpectralEmbedding(precomp.)", best_of(theirs, 3), "<= 1.0x")


BENCHMARKS = {
    "projection.kernel_pca_fit": bench_kernel_pca_fit,
    "projection.laplacian_fit": bench_laplacian_fit,
}
