"""Category queries against SciPy and NumPy: the cheapest category route (Dijkstra on
a complete category graph) and a category drill-down (k nearest members by angle)."""
from __future__ import annotations

import json
import pathlib
import subprocess
import tempfile

import numpy as np

from run import Row, best_of, cpp_driver

N_CATEGORIES = 300
N_MEMBERS = 100_000
K = 10


def bench_category_path():
    from scipy.sparse.csgraph import dijkstra

    driver = cpp_driver("bench_category_queries")
    rng = np.random.default_rng(3)
    w = rng.uniform(0.05, 3.0, (N_CATEGORIES, N_CATEGORIES))
    np.fill_diagonal(w, 0.0)
    with tempfile.TemporaryDirectory() as tmp:
        p = pathlib.Path(tmp, "weights")
        p.write_bytes(w.astype("<f8").tobytes())
        out = json.loads(subprocess.run([str(driver), "path", str(p), str(N_CATEGORIES), "5"], check=True,
                                        capture_output=True, text=True).stdout)
    ours = out["seconds"] / out["queries"]
    # One single-source search answers one route query for the peer too.
    theirs = best_of(lambda: dijkstra(w, directed=True, indices=0, return_predecessors=True))
    ref = dijkstra(w, directed=True, indices=0)
    err = float(np.max(np.abs(np.array(out["totals"]) - ref)))
    yield Row(f"category_path, {N_CATEGORIES} categories, max err {err:.0e}", ours,
              "scipy csgraph.dijkstra (dense)", theirs, "<= 1.0x")


def bench_drill_down():
    driver = cpp_driver("bench_category_queries")
    rng = np.random.default_rng(5)
    v = rng.standard_normal((N_MEMBERS, 3))
    v /= np.linalg.norm(v, axis=1, keepdims=True)
    theta = np.mod(np.arctan2(v[:, 1], v[:, 0]), 2 * np.pi)
    theta = np.where(theta >= 2 * np.pi, 0.0, theta)
    phi = np.arccos(np.clip(v[:, 2], -1, 1))
    points = np.stack([np.ones(N_MEMBERS), theta, phi], axis=1)
    q = np.array([0.3, -0.5, 0.8])
    with tempfile.TemporaryDirectory() as tmp:
        p = pathlib.Path(tmp, "positions")
        p.write_bytes(points.astype("<f8").tobytes())
        out = json.loads(subprocess.run([str(driver), "drill", str(p), *map(str, q), str(K), "5"], check=True,
                                        capture_output=True, text=True).stdout)
    qu = q / np.linalg.norm(q)

    def peer():
        # The members are stored as spherical points, as the layer keeps them.
        st, sp = np.sin(points[:, 2]), points[:, 1]
        u = np.stack([st * np.cos(sp), st * np.sin(sp), np.cos(points[:, 2])], axis=1)
        d = np.arccos(np.clip(u @ qu, -1.0, 1.0))
        top = np.argpartition(d, K)[:K]
        return top[np.argsort(d[top], kind="stable")]

    theirs = best_of(peer)
    agree = len(set(peer().tolist()) & {h[0] for h in out["hits"]})
    yield Row(f"drill_down k={K}, {N_MEMBERS // 1000}k members, {agree}/{K} agree", out["seconds"],
              "NumPy angles + argpartition", theirs, "<= 1.0x")


BENCHMARKS = {"category_path": bench_category_path, "category_drill_down": bench_drill_down}
