"""Approximate nearest-neighbour index (C++ driver) against Annoy.

100,000 clustered unit vectors of dimension 384 (200 clusters), 8 trees, leaf size
40: build time (copy, normalisation and forest) against a fresh
AnnoyIndex(384, "angular") fed every row by add_item and then build(8) (wall
clock, and processor time summed over threads), and recall@10 of `query` for held-out queries
against brute force, next to Annoy's at search_k = 8 x 40, on two corpora:

* isotropic: cluster centre plus noise in all 384 directions;
* low-rank: cluster centre plus a 12-dimensional cluster-specific spread and a
  little isotropic noise (closer to real embedding corpora).
"""
import pathlib
import subprocess
import tempfile
import time
from typing import Iterable

import numpy as np

from run import Row, best_of, cpp_driver

N, DIM, TREES, LEAF, K, N_QUERIES, CLUSTERS = 100_000, 384, 8, 40, 10, 500, 200


def corpus(kind: str, seed: int) -> tuple[np.ndarray, np.ndarray]:
    """N data rows and N_QUERIES held-out query rows, all unit length."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((CLUSTERS, DIM)) / np.sqrt(DIM)
    labels = rng.integers(0, CLUSTERS, N + N_QUERIES)
    x = centres[labels]
    if kind == "isotropic":
        x += 0.6 * rng.standard_normal(x.shape) / np.sqrt(DIM)
    else:
        for c in range(CLUSTERS):
            rows = np.nonzero(labels == c)[0]
            basis = rng.standard_normal((12, DIM)) / np.sqrt(DIM)
            x[rows] += 0.5 * rng.standard_normal((len(rows), 12)) @ basis
        x += 0.05 * rng.standard_normal(x.shape) / np.sqrt(DIM)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x[:N], x[N:]


def recall(found: np.ndarray, truth: np.ndarray) -> float:
    hits = sum(len(set(f[f >= 0]) & set(t)) for f, t in zip(found, truth))
    return hits / truth.size


def run_ours(driver: pathlib.Path, data: np.ndarray, queries: np.ndarray, repeat: int):
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        data.tofile(tmp / "data.f64")
        queries.tofile(tmp / "queries.f64")
        out = subprocess.run(
            [str(driver), str(tmp / "data.f64"), str(tmp / "queries.f64"), str(tmp / "out.i64"), str(DIM),
             str(TREES), str(LEAF), str(K), str(repeat)],
            check=True, capture_output=True, text=True).stdout
        found = np.fromfile(tmp / "out.i64", dtype=np.int64).reshape(len(queries), K)
    timings = {key: float(value) for key, value in (line.split() for line in out.splitlines())}
    return timings, found


def run_annoy(data: np.ndarray, queries: np.ndarray, repeat: int):
    """Annoy timed like for like: a fresh index, add_item for every row, then build."""
    import annoy

    rows = data.astype(np.float32)
    cpu = []
    built = []

    def build():
        start = time.process_time()
        index = annoy.AnnoyIndex(DIM, "angular")
        for i, row in enumerate(rows):
            index.add_item(i, row)
        index.build(TREES)
        cpu.append(time.process_time() - start)
        built[:] = [index]

    wall = best_of(build, repeat=repeat)
    index = built[0]
    found = np.full((len(queries), K), -1)

    def search():
        for q in range(len(queries)):
            got = index.get_nns_by_vector(queries[q], K, search_k=TREES * LEAF)
            found[q, :len(got)] = got

    query_time = best_of(search, repeat=1)
    return {"build_seconds": wall, "build_cpu_seconds": min(cpu), "query_seconds": query_time}, found


def bench_ann_build_and_recall() -> Iterable[Row]:
    import annoy  # noqa: F401  (skip the benchmark when the peer is missing)

    driver = cpp_driver("bench_ann")
    for kind, seed in (("isotropic", 0), ("low-rank", 1)):
        data, queries = corpus(kind, seed)
        truth = np.argsort(-(queries @ data.T), axis=1, kind="stable")[:, :K]
        repeat = 3 if kind == "isotropic" else 1
        ours, ours_found = run_ours(driver, data, queries, repeat)
        theirs, theirs_found = run_annoy(data, queries, repeat)
        if kind == "isotropic":
            yield Row("ann build 100k x 384, 8 trees", ours["build_seconds"], "annoy add_item + build(8), angular",
                      theirs["build_seconds"], "<= 1.0x")
            yield Row("ann build, processor time", ours["build_cpu_seconds"], "annoy add_item + build(8), processor time",
                      theirs["build_cpu_seconds"], "")
        yield Row(f"ann query x{N_QUERIES} {kind}: recall {recall(ours_found, truth):.3f}", ours["query_seconds"],
                  f"annoy search_k={TREES * LEAF}: recall {recall(theirs_found, truth):.3f}",
                  theirs["query_seconds"], "recall >= annoy's")


BENCHMARKS = {
    "ann.build_and_recall": bench_ann_build_and_recall,
}
