"""Navigator analyses: run_navigator against the pipeline build it reads, its
memory at many categories, and its kernels against direct forms and peers.

Rows:
- run_navigator, default configuration, on a 100,000 x 384 pipeline of 50
  categories against that pipeline's build (goal <= 1.0x);
- run_navigator at 500 categories (20,000 x 64) against its build, with the peak
  memory it adds at 250 and 500 categories (the category count's cube would grow
  it 8-fold; the analysis keeps it quadratic);
- the Voronoi estimate (C++ driver) against a NumPy implementation of the same
  estimator with the same samples (goal <= 0.3x, identical areas), and its largest
  area error against scipy.spatial.SphericalVoronoi(...).calculate_areas() at
  200,000 samples;
- cap exclusivity with pruned caps against the region analytics' direct form, and
  the one-pass curvature analysis against storing and sorting every triple plus one
  signature per vertex.
"""
from __future__ import annotations

import math
import os
import subprocess
import sys
import tempfile
import textwrap
import time
from typing import Iterable

import numpy as np

import korvalen
from run import Row, best_of, cpp_driver

FOUR_PI = 4 * math.pi
VORONOI_SEED = 0xDEADBEEFCAFE1337


def corpus(n: int, dim: int, cats: int, seed: int = 0):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((cats, dim))
    labels = rng.integers(0, cats, n)
    x = centres[labels] + 0.9 * rng.standard_normal((n, dim))
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return [f"cat{c:03d}" for c in labels], x


def bench_navigator_pipeline() -> Iterable[Row]:
    n, dim, cats = 100_000, 384, 50
    labels, x = corpus(n, dim, cats)
    start = time.perf_counter()
    p = korvalen.Pipeline(labels, x)
    build = time.perf_counter() - start
    del x
    ours = best_of(lambda: korvalen.run_navigator(p), repeat=2)
    yield Row(f"run_navigator defaults ({n}x{dim}, {cats} cats)", ours, "Pipeline build (same corpus)", build,
              "<= 1.0x")


# Runs in a fresh interpreter so its peak RSS belongs to one measurement only.
_MEMORY_CHILD = textwrap.dedent("""
    import sys, time
    import numpy as np
    import korvalen
    n, dim, cats = (int(a) for a in sys.argv[1:4])
    rng = np.random.default_rng(1)
    centres = rng.standard_normal((cats, dim))
    labels = rng.integers(0, cats, n)
    x = centres[labels] + 0.9 * rng.standard_normal((n, dim))
    start = time.perf_counter()
    p = korvalen.Pipeline([f"cat{c:03d}" for c in labels], x)
    build = time.perf_counter() - start
    del x

    def status_kb(key):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith(key))

    # Reset the peak (VmHWM) to the current resident size, so the peak read after
    # the analysis is the analysis's own.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status_kb("VmRSS:")
    start = time.perf_counter()
    r = korvalen.run_navigator(p)
    nav = time.perf_counter() - start
    print(build, nav, (status_kb("VmHWM:") - before) / 1024.0, r.num_categories)
""")


def _memory_run(n: int, dim: int, cats: int):
    out = subprocess.run([sys.executable, "-c", _MEMORY_CHILD, str(n), str(dim), str(cats)], check=True,
                         capture_output=True, text=True, env=os.environ).stdout.split()
    return float(out[0]), float(out[1]), float(out[2]), int(out[3])


def bench_navigator_many_categories() -> Iterable[Row]:
    n, dim = 20_000, 64
    _, _, grow_250, _ = _memory_run(n, dim, 250)
    build, nav, grow_500, kept = _memory_run(n, dim, 500)
    triples_mb = kept * (kept - 1) * (kept - 2) / 6 * 32 / 2**20  # (i, j, k, excess) per triple
    yield Row(f"run_navigator {kept} cats ({n}x{dim}): peak +{grow_500:.1f} MB (250 cats: +{grow_250:.1f} MB; "
              f"all triples: {triples_mb:.0f} MB)",
              nav, "Pipeline build (same corpus)", build, "completes; peak growth ~quadratic")


def _numpy_voronoi(centres: np.ndarray, samples: int):
    """The estimator in NumPy: the same LCG directions (vectorised by its closed form),
    best and second-best centre by dot product, counts and near-tie neighbour pairs."""
    a, c = np.uint64(6364136223846793005), np.uint64(1442695040888963407)
    with np.errstate(over="ignore"):
        powers = np.cumprod(np.full(2 * samples, a, dtype=np.uint64))
        sums = np.cumsum(np.concatenate([[np.uint64(1)], powers[:-1]]), dtype=np.uint64)
        states = powers * np.uint64(VORONOI_SEED) + c * sums
    u = (states >> np.uint64(33)).astype(np.float64) / 2147483648.0
    alpha, z = 2 * math.pi * u[0::2], 2 * u[1::2] - 1
    rho = np.sqrt(1 - z * z)
    px, py = rho * np.cos(alpha), rho * np.sin(alpha)
    dots = px[:, None] * centres[:, 0] + py[:, None] * centres[:, 1] + z[:, None] * centres[:, 2]
    top2 = np.argpartition(-dots, 1, axis=1)[:, :2]
    rows = np.arange(samples)
    d0, d1 = dots[rows, top2[:, 0]], dots[rows, top2[:, 1]]
    best = np.where(d0 >= d1, top2[:, 0], top2[:, 1])
    counts = np.bincount(best, minlength=len(centres))
    near = np.abs(d0 - d1) < 0.05
    pairs = np.unique(np.sort(top2[near], axis=1), axis=0)
    return counts * FOUR_PI / samples, pairs


def _random_centres(count: int, seed: int):
    rng = np.random.default_rng(seed)
    theta = rng.uniform(0, 2 * math.pi, count)
    phi = np.arccos(rng.uniform(-1, 1, count))
    xyz = np.stack([np.sin(phi) * np.cos(theta), np.sin(phi) * np.sin(theta), np.cos(phi)], axis=1)
    return theta, phi, xyz


def bench_navigator_voronoi() -> Iterable[Row]:
    from scipy.spatial import SphericalVoronoi

    samples, count = 200_000, 50
    theta, phi, xyz = _random_centres(count, 5)
    driver = cpp_driver("bench_navigator")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "centres.bin")
        np.stack([theta, phi], axis=1).astype(np.float64).tofile(path)
        out = subprocess.run([str(driver), "voronoi", path, str(samples), "5"], check=True, capture_output=True,
                             text=True).stdout.splitlines()
    ours = float(out[0].split()[1])
    areas = np.array([float(line.split()[1]) for line in out[1:]])
    # The driver's centres are the directions of (theta, phi) as the core computes them.
    theirs = best_of(lambda: _numpy_voronoi(xyz, samples), repeat=3)
    np_areas, _ = _numpy_voronoi(xyz, samples)
    identical = "identical areas" if np.array_equal(areas, np_areas) else \
        f"areas differ by up to {np.max(np.abs(areas - np_areas)):.2e}"
    yield Row(f"Voronoi estimate {samples} samples, {count} cells ({identical})", ours,
              "NumPy, same estimator and samples", theirs, "<= 0.3x")
    sv = SphericalVoronoi(xyz, radius=1.0)
    exact = sv.calculate_areas()
    scipy_time = best_of(lambda: SphericalVoronoi(xyz, radius=1.0).calculate_areas(), repeat=3)
    worst = np.max(np.abs(areas - exact))
    yield Row(f"  largest area error vs exact cells: {worst:.4f} sr ({worst / (FOUR_PI / count):.1%} of mean)",
              ours, "scipy SphericalVoronoi + areas", scipy_time, "(accuracy row)")


def bench_navigator_kernels() -> Iterable[Row]:
    driver = cpp_driver("bench_navigator")
    with tempfile.TemporaryDirectory() as tmp:
        theta, phi, _ = _random_centres(300, 9)
        centres = os.path.join(tmp, "centres.bin")
        np.stack([theta, phi], axis=1).astype(np.float64).tofile(centres)
        half = os.path.join(tmp, "half.bin")
        np.random.default_rng(3).uniform(0.05, 0.25, 300).astype(np.float64).tofile(half)
        out = dict(line.split() for line in subprocess.run(
            [str(driver), "exclusivity", centres, half, "50000", "1"], check=True, capture_output=True,
            text=True).stdout.splitlines())
        yield Row(f"overlap analysis, 300 caps, 50000 samples each (equal: {out['equal'] == '1'})",
                  float(out["pruned"]), "cap_exclusivity testing every cap", float(out["direct"]), "< 1x")
        theta, phi, _ = _random_centres(200, 10)
        np.stack([theta, phi], axis=1).astype(np.float64).tofile(centres)
        out = dict(line.split() for line in subprocess.run(
            [str(driver), "curvature", centres, "20", "1"], check=True, capture_output=True,
            text=True).stdout.splitlines())
        yield Row(f"curvature, 200 cats, top 20 (equal: {out['equal_top'] == '1'})", float(out["one_pass"]),
                  "all triples sorted + signatures", float(out["direct"]), "< 1x")


BENCHMARKS = {
    "navigator_pipeline": bench_navigator_pipeline,
    "navigator_many_categories": bench_navigator_many_categories,
    "navigator_voronoi": bench_navigator_voronoi,
    "navigator_kernels": bench_navigator_kernels,
}
