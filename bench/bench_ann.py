"""Approximate nearest-neighbour index (C++ driver) against Annoy.

100,000 clustered unit vectors of dimension 384, 8 trees, leaf size 40: build time
against AnnoyIndex(384, "angular").build(8), and recall@10 of `query` for held-out
queries against brute force, compared with Annoy's at search_k = 8 x 40.
"""
import pathlib
import subprocess
import tempfile
from typing import Iterable

import numpy as np

from run import Row, best_of, cpp_driver

N, DIM, TREES, LEAF, K, N_QUERIES = 100_000, 384, 8, 40, 10, 500


def clustered_unit_vectors(n: int, rng: np.random.Generator, centres: np.ndarray) -> np.ndarray:
    x = centres[rng.integers(0, len(centres), n)] + 0.6 * rng.standard_normal((n, DIM)) / np.sqrt(DIM)
    return x / np.linalg.norm(x, axis=1, keepdims=True)


def recall(found: np.ndarray, truth: np.ndarray) -> float:
    hits = sum(len(set(f[f >= 0]) & set(t)) for f, t in zip(found, truth))
    return hits / truth.size


def bench_ann_build_and_recall() -> Iterable[Row]:
    import annoy

    driver = cpp_driver("bench_ann")
    rng = np.random.default_rng(0)
    centres = rng.standard_normal((200, DIM)) / np.sqrt(DIM)
    data = clustered_unit_vectors(N, rng, centres)
    queries = clustered_unit_vectors(N_QUERIES, rng, centres)
    truth = np.argsort(-(queries @ data.T), axis=1, kind="stable")[:, :K]

    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        data.tofile(tmp / "data.f64")
        queries.tofile(tmp / "queries.f64")
        out = subprocess.run(
            [str(driver), str(tmp / "data.f64"), str(tmp / "queries.f64"), str(tmp / "out.i64"), str(DIM),
             str(TREES), str(LEAF), str(K), "3"],
            check=True, capture_output=True, text=True).stdout
        timings = dict(line.split() for line in out.splitlines())
        ours_found = np.fromfile(tmp / "out.i64", dtype=np.int64).reshape(N_QUERIES, K)
    ours_build, ours_query = float(timings["build_seconds"]), float(timings["query_seconds"])

    index = annoy.AnnoyIndex(DIM, "angular")
    for i, row in enumerate(data.astype(np.float32)):
        index.add_item(i, row)

    def annoy_build():
        index.unbuild()
        index.build(TREES)

    theirs_build = best_of(annoy_build, repeat=3)
    search_k = TREES * LEAF
    annoy_found = np.full((N_QUERIES, K), -1)

    def annoy_query():
        for q in range(N_QUERIES):
            got = index.get_nns_by_vector(queries[q], K, search_k=search_k)
            annoy_found[q, :len(got)] = got

    theirs_query = best_of(annoy_query, repeat=1)
    ours_recall, theirs_recall = recall(ours_found, truth), recall(annoy_found, truth)

    yield Row(f"ann build 100k x 384, 8 trees", ours_build, "annoy build(8), angular", theirs_build, "<= 1.0x")
    yield Row(f"ann query x{N_QUERIES} recall@10 {ours_recall:.3f}", ours_query,
              f"annoy search_k={search_k} recall {theirs_recall:.3f}", theirs_query,
              "recall >= annoy's")


BENCHMARKS = {
    "ann.build_and_recall": bench_ann_build_and_recall,
}
