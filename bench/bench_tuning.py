"""Tuning: the metrics on a large pipeline, the TPE sampler's own cost, and the
trial loop's projection cache.

The metrics and the sampler have no Python face of their own, so a C++ driver
(bench/cpp/bench_tuning.cpp) times them and writes the pipeline's positions,
categories and kNN edges for the peers (scikit-learn, networkx, Optuna).
"""
from __future__ import annotations

import pathlib
import subprocess
import tempfile
import time
from typing import Iterable

import numpy as np

from run import Row, best_of, cpp_driver

METRIC_N, METRIC_DIM, METRIC_CATS = 100_000, 32, 50
CACHE_N, CACHE_DIM, CACHE_CATS, CACHE_TRIALS = 20_000, 384, 50, 30


def _corpus(n: int, dim: int, cats: int, seed: int = 0) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(cats, dim)) * 2.0
    labels = np.arange(n) % cats
    return centres[labels] + rng.normal(size=(n, dim)), labels.astype(np.float64)


def _driver(*args: str) -> dict[str, float]:
    out = subprocess.run([str(cpp_driver("bench_tuning")), *args], check=True, capture_output=True,
                         text=True).stdout
    return {name: float(value) for name, value in (line.split() for line in out.splitlines())}


def bench_tuning_metrics() -> Iterable[Row]:
    emb, labels = _corpus(METRIC_N, METRIC_DIM, METRIC_CATS)
    with tempfile.TemporaryDirectory() as tmp:
        d = pathlib.Path(tmp)
        emb.tofile(d / "emb")
        labels.tofile(d / "labels")
        t = _driver("metrics", str(d / "emb"), str(d / "labels"), str(METRIC_N), str(METRIC_DIM), str(d / "out"))
        xyz = np.fromfile(d / "out.xyz").reshape(-1, 3)
        cat = np.fromfile(d / "out.cat").astype(np.int64)
        edges = np.fromfile(d / "out.edges").astype(np.int64).reshape(-1, 2)
    what = f"{METRIC_N} items, {METRIC_CATS} categories"
    try:
        from sklearn.metrics import silhouette_score

        sk = best_of(lambda: silhouette_score(xyz, cat, sample_size=10000, random_state=0), repeat=3)
        yield Row(f"ClusterSilhouette, {what}", t["cluster_silhouette"], "sklearn silhouette_score(sample 10000)", sk,
                  "<= 1.0x")
    except ImportError:
        pass
    try:
        import networkx as nx

        graph = nx.Graph()
        graph.add_nodes_from(range(len(xyz)))
        graph.add_edges_from(map(tuple, edges.tolist()))
        communities = [set(np.flatnonzero(cat == c).tolist()) for c in range(METRIC_CATS)]
        value = 0.0

        def modularity():
            nonlocal value
            value = nx.community.modularity(graph, communities)

        peer = best_of(modularity, repeat=1)
        agree = abs(min(max(value, 0.0), 1.0) - t["modularity_value"])
        yield Row(f"GraphModularity k=15, {what} (|Q - networkx| = {agree:.1e})", t["graph_modularity"],
                  "networkx modularity (same graph)", peer, "<= 1.0x")
    except ImportError:
        pass


def bench_tuning_tpe() -> Iterable[Row]:
    t = _driver("tpe", "2000")
    try:
        import optuna
    except ImportError:
        return
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    space = {
        "projection_kinds": ["Pca", "LaplacianEigenmap"],
        "laplacian_k_neighbors": [10, 15, 25],
        "laplacian_active_threshold": [0.03, 0.05, 0.1],
        "umap_n_neighbors": [10, 15, 30],
        "umap_n_epochs": [150, 250],
        "umap_category_weight": [0.0, 1.5, 3.0],
        "umap_min_dist": [0.0, 0.1, 0.25],
        "num_domain_groups": [3, 5, 7],
        "low_evr_threshold": [0.25, 0.35, 0.45],
        "overlap_artifact_territorial": [0.2, 0.3, 0.4],
        "threshold_base": [0.4, 0.5, 0.6],
        "threshold_evr_penalty": [0.2, 0.4, 0.6],
        "min_evr_improvement": [0.05, 0.1, 0.15],
    }
    dists = {k: optuna.distributions.CategoricalDistribution(v) for k, v in space.items()}
    rng = np.random.default_rng(1)
    study = optuna.create_study(direction="maximize", sampler=optuna.samplers.TPESampler(seed=0))
    for _ in range(30):
        params = {k: v[rng.integers(len(v))] for k, v in space.items()}
        study.add_trial(optuna.trial.create_trial(params=params, distributions=dists, value=float(rng.random())))
    asks = 20
    # Each ask leaves a running trial; the independent TPE ignores running trials.
    start = time.perf_counter()
    for _ in range(asks):
        study.ask(dists)
    theirs = (time.perf_counter() - start) / asks
    yield Row("TPE proposal, 30 trials of history, default space", t["tpe_propose"], "optuna TPESampler ask", theirs,
              "<= 0.1x")


def bench_tuning_cache() -> Iterable[Row]:
    emb, labels = _corpus(CACHE_N, CACHE_DIM, CACHE_CATS, seed=2)
    with tempfile.TemporaryDirectory() as tmp:
        d = pathlib.Path(tmp)
        emb.tofile(d / "emb")
        labels.tofile(d / "labels")
        t = _driver("cache", str(d / "emb"), str(d / "labels"), str(CACHE_N), str(CACHE_DIM), str(CACHE_TRIALS))
    what = (f"{CACHE_TRIALS} random PCA trials, {CACHE_N}x{CACHE_DIM}, {CACHE_CATS} cats "
            f"(fits {int(t['projection_fits_count'])}, cache hits {int(t['projection_hits_count'])})")
    # The sampled configurations cost more to build than the base one (lower bridge
    # thresholds, more domain groups), so the second row compares against the
    # trials' own build + score times: the rest is fitting and loop overhead.
    yield Row(what, t["tune"], f"1 fit + {CACHE_TRIALS} x (base build + score)",
              t["fit"] + CACHE_TRIALS * (t["build"] + t["score"]), "<= 1.2x")
    yield Row("  same run", t["tune"], "1 fit + the trials' own build + score", t["fit"] + t["trials_build_score"],
              "<= 1.2x")


BENCHMARKS = {
    "tuning_metrics": bench_tuning_metrics,
    "tuning_tpe": bench_tuning_tpe,
    "tuning_cache": bench_tuning_cache,
}
