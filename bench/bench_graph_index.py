"""The high-recall neighbour graph (GraphIndex over hnswlib's structures, built in
deterministic batches) against hnswlib's own parallel build, with the same M and
ef_construction, on the real docstrings corpus and on 100,000 x 384 clustered rows.

Each row times the index build plus the k-NN graph of every row (k = 15, the
neighbour graph a UMAP fit needs) and reports its recall@15 against the exact
cosine neighbours (NumPy, blocked), on every row for the real corpus and on 2,000
sampled rows for the synthetic one. Goal: recall >= 0.95 at <= 1.0x the peer's time.
"""
from __future__ import annotations

import os
import subprocess
import tempfile
import time
from typing import Iterable

import numpy as np

from run import Row, cpp_driver

K = 15
M = 16
EF_CONSTRUCTION = 100
EF = 40


def _unit(x: np.ndarray) -> np.ndarray:
    x = np.asarray(x, dtype=np.float32)
    n = np.linalg.norm(x, axis=1, keepdims=True)
    n[n == 0] = 1
    return np.ascontiguousarray(x / n)


def exact_knn(x: np.ndarray, rows: np.ndarray, k: int) -> np.ndarray:
    """Exact cosine top k of each of `rows` (itself left out), blocked."""
    u = _unit(x)
    out = np.empty((len(rows), k), dtype=np.int64)
    for b in range(0, len(rows), 1024):
        r = rows[b:b + 1024]
        s = u[r] @ u.T
        s[np.arange(len(r)), r] = -np.inf
        top = np.argpartition(-s, k, axis=1)[:, :k]
        order = np.argsort(-np.take_along_axis(s, top, 1), axis=1, kind="stable")
        out[b:b + len(r)] = np.take_along_axis(top, order, 1)
    return out


def recall(found: np.ndarray, truth: np.ndarray) -> float:
    return float(np.mean([len(set(f) & set(t)) / len(t) for f, t in zip(found, truth)]))


def ours(x: np.ndarray) -> tuple[float, np.ndarray]:
    driver = cpp_driver("bench_graph_index")
    with tempfile.TemporaryDirectory() as tmp:
        data, out = os.path.join(tmp, "data.f32"), os.path.join(tmp, "out.i64")
        np.ascontiguousarray(x, dtype=np.float32).tofile(data)
        text = subprocess.run([str(driver), data, out, str(x.shape[1]), str(M), str(EF_CONSTRUCTION), str(EF),
                               str(K), "1"], check=True, capture_output=True, text=True).stdout
        values = dict(line.split() for line in text.splitlines())
        graph = np.fromfile(out, dtype=np.int64).reshape(len(x), K)
    return float(values["build_seconds"]) + float(values["graph_seconds"]), graph


def theirs(x: np.ndarray) -> tuple[float, np.ndarray]:
    import hnswlib

    u = _unit(x)
    start = time.perf_counter()
    index = hnswlib.Index(space="ip", dim=x.shape[1])
    index.init_index(max_elements=len(x), M=M, ef_construction=EF_CONSTRUCTION, random_seed=100)
    index.add_items(u, np.arange(len(x)))
    index.set_ef(EF)
    labels, _ = index.knn_query(u, k=K + 1)
    seconds = time.perf_counter() - start
    graph = np.array([[j for j in row if j != i][:K] for i, row in enumerate(labels)])
    return seconds, graph


def _row(name: str, x: np.ndarray, sample: np.ndarray) -> Iterable[Row]:
    truth = exact_knn(x, sample, K)
    t_ours, g_ours = ours(x)
    t_theirs, g_theirs = theirs(x)
    r_ours, r_theirs = recall(g_ours[sample], truth), recall(g_theirs[sample], truth)
    yield Row(f"graph index: kNN graph k={K} {name} (recall {r_ours:.3f})", t_ours,
              f"hnswlib M={M} efc={EF_CONSTRUCTION} ef={EF} (recall {r_theirs:.3f})", t_theirs,
              "<= 1.0x, recall >= 0.95")


def bench_graph_docstrings() -> Iterable[Row]:
    import hnswlib  # noqa: F401  (skip when the peer is missing)
    from corpus_10k import corpus

    x, _ = corpus()
    yield from _row(f"docstrings {len(x)}x384", x, np.arange(len(x)))


def bench_graph_100k() -> Iterable[Row]:
    import hnswlib  # noqa: F401

    rng = np.random.default_rng(0)
    centres = rng.normal(size=(200, 384)).astype(np.float32)
    x = centres[rng.integers(0, 200, 100_000)] + 0.9 * rng.normal(size=(100_000, 384)).astype(np.float32)
    sample = rng.choice(len(x), 2000, replace=False)
    yield from _row("100000x384", x, sample)


BENCHMARKS = {
    "graph_index_docstrings": bench_graph_docstrings,
    "graph_index_100k": bench_graph_100k,
}
