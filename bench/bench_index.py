"""Spatial index nearest search and the Monte Carlo region analytics.

The core code has no Python face of its own, so a C++ driver (bench/cpp/bench_index.cpp)
runs it on data written here and reports its timings; the peers run in this process
on the same data in the same run.
"""
import json
import math
import pathlib
import subprocess
import tempfile
from typing import Iterable

import numpy as np

from run import Row, best_of, cpp_driver

N_ITEMS = 100_000
N_QUERIES = 1_000
K = 10
N_CAPS = 100
SAMPLES = 100_000
EXCL_SAMPLES = 30_000

MUL = np.uint64(6364136223846793005)
INC = np.uint64(1442695040888963407)
SEED_COVERAGE = 0x123456789ABCDEF0
SEED_VORONOI = 0xDEADBEEFCAFE1337
SEED_EXCLUSIVITY = 0xFEEDFACE00000001


def clustered_points(rng, n, centres):
    """Projected-corpus-like points: directions gathered round cluster centres, radii in (0.2, 1]."""
    c = centres[rng.integers(0, len(centres), n)]
    v = c + 0.25 * rng.standard_normal((n, 3))
    v /= np.linalg.norm(v, axis=1, keepdims=True)
    theta = np.mod(np.arctan2(v[:, 1], v[:, 0]), 2 * np.pi)
    theta = np.where(theta >= 2 * np.pi, 0.0, theta)
    phi = np.arccos(np.clip(v[:, 2], -1, 1))
    r = rng.uniform(0.2, 1.0, n)
    return np.stack([r, theta, phi], axis=1)


def write(path, array):
    np.ascontiguousarray(array, dtype="<f8").tofile(path)


def to_latlon(points):
    lat = np.pi / 2 - points[:, 2]
    lon = np.where(points[:, 1] > np.pi, points[:, 1] - 2 * np.pi, points[:, 1])
    return np.stack([lat, lon], axis=1)


def bench_index_nearest() -> Iterable[Row]:
    from sklearn.neighbors import BallTree

    driver = cpp_driver("bench_index")
    rng = np.random.default_rng(7)
    centres = rng.standard_normal((50, 3))
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)
    points = clustered_points(rng, N_ITEMS, centres)
    queries = clustered_points(rng, N_QUERIES, centres)
    with tempfile.TemporaryDirectory() as tmp:
        p, q = pathlib.Path(tmp, "points"), pathlib.Path(tmp, "queries")
        write(p, points)
        write(q, queries)
        out = json.loads(subprocess.run([str(driver), "nearest", str(p), str(q), str(K), "5"], check=True,
                                        capture_output=True, text=True).stdout)

    tree = BallTree(to_latlon(points), metric="haversine")
    qll = to_latlon(queries)
    theirs = best_of(lambda: tree.query(qll, k=K))
    dist, ind = tree.query(qll, k=K)

    # Recall of the index's hits against BallTree's exact neighbours.
    found = sum(len(set(row_ind) & {h[0] for h in hits}) for row_ind, hits in zip(ind, out["hits"]))
    recall = found / (N_QUERIES * K)
    ours = out["index_s"] / N_QUERIES
    yield Row(f"nearest k={K} per query, 100k, recall {recall:.4f}", ours,
              "sklearn BallTree haversine", theirs / N_QUERIES, "<= 1.0x")
    yield Row(f"nearest k={K} per query, 100k items", ours, "exhaustive scan (C++, contiguous)",
              out["exhaustive_s"] / N_QUERIES, "")


def lcg_directions(seed, n):
    """The analytics' sampler, vectorised: 2n LCG states by doubling, then directions."""
    with np.errstate(over="ignore"):
        states = np.empty(2 * n, dtype=np.uint64)
        if n == 0:
            return np.zeros((0, 3))
        states[0] = np.uint64(seed) * MUL + INC
        filled, a, c = 1, MUL, INC  # (a, c): the map of `filled` steps
        while filled < 2 * n:
            m = min(filled, 2 * n - filled)
            states[filled:filled + m] = states[:m] * a + c
            c = c * a + c
            a = a * a
            filled += m
    u = (states >> np.uint64(33)).astype(np.float64) / 2147483648.0
    alpha = 2 * np.pi * u[0::2]
    z = 2 * u[1::2] - 1
    rho = np.sqrt(1 - z * z)
    return np.stack([rho * np.cos(alpha), rho * np.sin(alpha), z], axis=1)


def unit(points):
    s = np.sin(points[:, 2])
    return np.stack([s * np.cos(points[:, 1]), s * np.sin(points[:, 1]), np.cos(points[:, 2])], axis=1)


def numpy_coverage(cmat, cos_h):
    p = lcg_directions(SEED_COVERAGE, SAMPLES)
    counts = (p @ cmat.T >= cos_h).sum(axis=1)
    return int(SAMPLES - np.count_nonzero(counts >= 1)), 4 * math.pi * np.count_nonzero(counts >= 2) / SAMPLES


def numpy_voronoi(cmat):
    p = lcg_directions(SEED_VORONOI, SAMPLES)
    d = p @ cmat.T
    rows = np.arange(SAMPLES)
    best = np.argmax(d, axis=1)
    b1 = d[rows, best]
    d[rows, best] = -np.inf
    second = np.argmax(d, axis=1)
    b2 = d[rows, second]
    near = b1 - b2 < 0.05
    lo, hi = np.minimum(best, second)[near], np.maximum(best, second)[near]
    pairs = np.unique(lo * len(cmat) + hi)
    areas = np.bincount(best, minlength=len(cmat)) * 4 * math.pi / SAMPLES
    return areas, pairs


def numpy_exclusivity(cmat, cos_h):
    out = np.empty(len(cmat))
    for i in range(len(cmat)):
        p = lcg_directions((SEED_EXCLUSIVITY + i) % 2**64, EXCL_SAMPLES)
        inside_all = p @ cmat.T >= cos_h
        inside = inside_all[:, i]
        n_in = np.count_nonzero(inside)
        out[i] = 1.0 if n_in == 0 else np.count_nonzero(inside & (inside_all.sum(axis=1) == 1)) / n_in
    return out


def bench_index_regions() -> Iterable[Row]:
    driver = cpp_driver("bench_index")
    rng = np.random.default_rng(11)
    z = rng.uniform(-1, 1, N_CAPS)
    centres = np.stack([np.ones(N_CAPS), rng.uniform(0, 2 * np.pi, N_CAPS), np.arccos(z)], axis=1)
    halves = rng.uniform(0.1, 0.5, N_CAPS)
    with tempfile.TemporaryDirectory() as tmp:
        c, h = pathlib.Path(tmp, "centres"), pathlib.Path(tmp, "halves")
        write(c, centres)
        write(h, halves)
        out = json.loads(subprocess.run([str(driver), "regions", str(c), str(h), str(SAMPLES), str(EXCL_SAMPLES),
                                         "5"], check=True, capture_output=True, text=True).stdout)
    cmat = unit(centres)
    cos_h = np.cos(halves)

    t_cov = best_of(lambda: numpy_coverage(cmat, cos_h))
    void, _ = numpy_coverage(cmat, cos_h)
    t_vor = best_of(lambda: numpy_voronoi(cmat))
    areas, _ = numpy_voronoi(cmat)
    t_exc = best_of(lambda: numpy_exclusivity(cmat, cos_h), repeat=3)
    excl = numpy_exclusivity(cmat, cos_h)

    # Same samples on both sides: results agree up to dot-product rounding at cap edges.
    dv = abs(void - out["void_samples"])
    da = float(np.max(np.abs(areas - np.array(out["voronoi_areas"]))))
    de = float(np.max(np.abs(excl - np.array(out["exclusivity"]))))
    yield Row(f"estimate_coverage 100k x 100 caps (dvoid {dv})", out["coverage_s"], "NumPy, same sampler",
              t_cov, "<= 2x")
    yield Row(f"spherical_voronoi 100k x 100 (darea {da:.1e})", out["voronoi_s"], "NumPy, same sampler",
              t_vor, "<= 2x")
    yield Row(f"cap_exclusivity 100 caps x 30k (d {de:.1e})", out["exclusivity_s"], "NumPy, same sampler",
              t_exc, "<= 2x")


BENCHMARKS = {
    "index.nearest": bench_index_nearest,
    "index.regions": bench_index_regions,
}
