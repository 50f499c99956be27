"""Glob detection: spherical k-means with the silhouette choosing the cluster count.

The core code has no Python face of its own, so a C++ driver (bench/cpp/bench_globs.cpp)
runs GlobResult::detect on points written here and reports its timing; the peer,
scikit-learn's KMeans with silhouette_score (Euclidean distance on the same unit
vectors, one initialisation per count), runs in this process on the same data in
the same run and does the same work: one clustering and one quadratic silhouette
per candidate count.
"""
import json
import pathlib
import subprocess
import tempfile
from typing import Iterable

import numpy as np

from run import Row, best_of, cpp_driver

N_POINTS = 20_000
MAX_K = 10
FIXED_K = 5


def unit_points(rng, n, groups=6, spread=0.3):
    centres = rng.standard_normal((groups, 3))
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)
    x = centres[rng.integers(0, groups, n)] + spread * rng.standard_normal((n, 3))
    return x / np.linalg.norm(x, axis=1, keepdims=True)


def sklearn_detect(x, ks):
    from sklearn.cluster import KMeans
    from sklearn.metrics import silhouette_score

    best_k, best_s = None, -np.inf
    for k in ks:
        labels = KMeans(n_clusters=k, n_init=1, max_iter=50, random_state=0).fit_predict(x)
        s = silhouette_score(x, labels)
        if s > best_s:
            best_k, best_s = k, s
    return best_k, best_s


def bench_globs() -> Iterable[Row]:
    driver = cpp_driver("bench_globs")
    rng = np.random.default_rng(3)
    x = unit_points(rng, N_POINTS)
    with tempfile.TemporaryDirectory() as tmp:
        p = pathlib.Path(tmp, "points")
        np.ascontiguousarray(x, dtype="<f8").tofile(p)
        auto = json.loads(subprocess.run([str(driver), str(p), str(MAX_K), "0", "3"], check=True,
                                         capture_output=True, text=True).stdout)
        fixed = json.loads(subprocess.run([str(driver), str(p), str(MAX_K), str(FIXED_K), "3"], check=True,
                                          capture_output=True, text=True).stdout)

    ks = list(range(2, MAX_K + 1))
    theirs_auto = best_of(lambda: sklearn_detect(x, ks), repeat=1)
    peer_k, peer_s = sklearn_detect(x, ks)
    yield Row(f"detect k=2..{MAX_K}, {N_POINTS} pts (ours k={auto['k']} s={auto['silhouette']:.3f}; "
              f"peer k={peer_k} s={peer_s:.3f})", auto["detect_s"],
              "sklearn KMeans + silhouette_score", theirs_auto, "<= 1.0x")
    theirs_fixed = best_of(lambda: sklearn_detect(x, [FIXED_K]), repeat=2)
    yield Row(f"detect k={FIXED_K}, {N_POINTS} pts", fixed["detect_s"],
              "sklearn KMeans + silhouette_score", theirs_fixed, "<= 1.0x")


BENCHMARKS = {"globs_detect": bench_globs}
