"""The first faithful UMAP fields (graph-index neighbours, no category pull, learning
rate 0.1, one negative sample, 500 epochs; the preset has since added min_dist 0, ten
neighbours and the fast epoch, measured over every corpus by bench_umap_corpora.py)
by the C++ driver against umap-learn with n_components=3 and metric="cosine", its
layout normalised onto the unit sphere.

Quality: trustworthiness@10 (scikit-learn, cosine input metric) on a 2,000-item
subsample, and layout recall@10: for 500 sampled items, the share of their 10
nearest positions that are among their 10 exact cosine neighbours in the input
space. Time: our fit (graph + epochs, C++ driver) against umap-learn's
fit_transform after its JIT warm-up at both sizes. Goals: quality >= peer, time
<= 0.3x.
"""
from __future__ import annotations

import pathlib
import subprocess
import tempfile
import time
import warnings
from typing import Iterable

import numpy as np

from bench_umap_corpora import quality  # trustworthiness@10 and layout recall@10
from run import Row, cpp_driver

NEIGHBORS = 15
FAITHFUL = {"epochs": 500, "learning_rate": 0.1, "negative_sample_rate": 1, "graph": "hnsw"}


def ours(data: np.ndarray, epochs: int, learning_rate: float, negative: int, graph: str) -> tuple[float, np.ndarray]:
    driver = cpp_driver("bench_umap")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        np.ascontiguousarray(data, dtype=np.float64).tofile(tmp / "x.f64")
        out = subprocess.run([str(driver), str(tmp / "x.f64"), str(data.shape[1]), str(NEIGHBORS), str(epochs),
                              str(tmp / "p.f64"), "1", repr(learning_rate), str(negative), graph],
                             check=True, capture_output=True, text=True).stdout
        timings = dict(line.split() for line in out.splitlines())
        positions = np.fromfile(tmp / "p.f64").reshape(-1, 3)
    return float(timings["fit_seconds"]), positions


def theirs(data: np.ndarray) -> tuple[float, np.ndarray]:
    import umap

    def fit(x):
        return umap.UMAP(n_components=3, metric="cosine", n_neighbors=NEIGHBORS, random_state=0).fit_transform(x)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fit(data[:300])
        if len(data) > 4096:
            fit(data[:4200])
        start = time.perf_counter()
        emb = fit(data)
        seconds = time.perf_counter() - start
    return seconds, emb / np.linalg.norm(emb, axis=1, keepdims=True)


def corpora() -> list[tuple[str, np.ndarray]]:
    from sklearn.datasets import load_digits

    from corpus_10k import corpus

    digits = load_digits().data.astype(np.float64) + 1e-3  # no zero rows under cosine
    return [("digits 1797x64", digits), ("docstrings 12376x384", corpus()[0])]


def bench_umap_faithful() -> Iterable[Row]:
    import umap  # noqa: F401  (skip when the peer is missing)

    for name, x in corpora():
        t_ours, p_ours = ours(x, FAITHFUL["epochs"], FAITHFUL["learning_rate"], FAITHFUL["negative_sample_rate"],
                              FAITHFUL["graph"])
        t_theirs, p_theirs = theirs(x)
        trust_o, recall_o = quality(x, p_ours)
        trust_t, recall_t = quality(x, p_theirs)
        yield Row(f"faithful UMAP sphere, {name} (trust {trust_o:.3f}, recall {recall_o:.3f})", t_ours,
                  f"umap-learn 3-D cosine (trust {trust_t:.3f}, recall {recall_t:.3f})", t_theirs,
                  "<= 0.3x, trust and recall >= peer")


BENCHMARKS = {"projection.umap_faithful": bench_umap_faithful}
