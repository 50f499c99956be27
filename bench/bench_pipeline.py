"""Pipeline queries and exports against NumPy and the standard library: the Nearest
query (one projection and one spatial-index search) against a NumPy brute-force
search over the same PCA, and the JSON / CSV exports against json.dumps and the csv
Python writing the same records."""
from __future__ import annotations

import io
import json
import os
import pathlib
import subprocess
import tempfile

import numpy as np

from run import Row, best_of, cpp_driver

N_ITEMS = 50_000
DIM = 64
N_CATEGORIES = 20
N_QUERIES = 2000
K = 10


def _corpus(seed: int, n: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((N_CATEGORIES, DIM)) * 3.0
    return centres[np.arange(n) % N_CATEGORIES] + rng.standard_normal((n, DIM))


def bench_nearest():
    driver = cpp_driver("bench_pipeline")
    x = _corpus(11, N_ITEMS)
    q = _corpus(12, N_QUERIES)
    threads = max(2, min(4, os.cpu_count() or 2))
    with tempfile.TemporaryDirectory() as tmp:
        xp, qp = pathlib.Path(tmp, "x"), pathlib.Path(tmp, "q")
        xp.write_bytes(x.astype("<f8").tobytes())
        qp.write_bytes(q.astype("<f8").tobytes())
        out = json.loads(subprocess.run(
            [str(driver), "nearest", str(xp), str(N_ITEMS), str(DIM), str(N_CATEGORIES), str(qp),
             str(N_QUERIES), str(K), str(threads)], check=True, capture_output=True, text=True).stdout)

    # The same PCA (on unit vectors, centred), items as unit directions.
    xn = x / np.linalg.norm(x, axis=1, keepdims=True)
    mean = xn.mean(axis=0)
    _, _, vt = np.linalg.svd(xn - mean, full_matrices=False)
    comps = vt[:3]
    items = (xn - mean) @ comps.T
    items /= np.linalg.norm(items, axis=1, keepdims=True)

    def peer():
        qn = q / np.linalg.norm(q, axis=1, keepdims=True)
        pq = (qn - mean) @ comps.T
        pq /= np.linalg.norm(pq, axis=1, keepdims=True)
        found = []
        for row in pq:  # one query at a time, as callers ask
            d = np.arccos(np.clip(items @ row, -1.0, 1.0))
            top = np.argpartition(d, K)[:K]
            found.append(top[np.argsort(d[top], kind="stable")])
        return found

    theirs = best_of(peer, repeat=3)
    ref = peer()
    agree = np.mean([len(set(a.tolist()) & set(b)) / K for a, b in zip(ref, out["hits"])])
    what = f"Nearest k={K}, {N_ITEMS // 1000}k items, {N_QUERIES} queries, recall {agree:.3f}"
    yield Row(what, out["single_seconds"], "NumPy PCA + brute-force angles", theirs, "<= 1.0x")
    yield Row(f"Nearest, same queries on {threads} threads", out["threaded_seconds"], "one thread (ours)",
              out["single_seconds"], f"<= {1.2 / threads:.2f}x")


def bench_export():
    driver = cpp_driver("bench_pipeline")
    x = _corpus(21, N_ITEMS)
    with tempfile.TemporaryDirectory() as tmp:
        xp = pathlib.Path(tmp, "x")
        jp, cp = pathlib.Path(tmp, "out.json"), pathlib.Path(tmp, "out.csv")
        xp.write_bytes(x.astype("<f8").tobytes())
        out = json.loads(subprocess.run(
            [str(driver), "export", str(xp), str(N_ITEMS), str(DIM), str(N_CATEGORIES), str(jp), str(cp), "5"],
            check=True, capture_output=True, text=True).stdout)
        ours_json = jp.read_text()
        ours_csv = cp.read_text()
    records = json.loads(ours_json)
    keys = ["r", "theta", "phi", "x", "y", "z", "certainty", "intensity"]

    def peer_json():
        return json.dumps(records, separators=(",", ":"))

    def peer_csv():
        buf = io.StringIO()
        buf.write("id,category," + ",".join(keys) + "\n")
        for r in records:
            i, c = r["id"].replace('"', '""'), r["category"].replace('"', '""')
            buf.write(f'"{i}","{c}",' + ",".join(f"{r[k]:.6f}" for k in keys) + "\n")
        return buf.getvalue()

    same = json.loads(peer_json()) == records
    yield Row(f"to_json, {N_ITEMS // 1000}k items, round-trip equal {same}", out["json_seconds"],
              "json.dumps (C encoder)", best_of(peer_json), "<= 1.0x")
    yield Row(f"to_csv, {N_ITEMS // 1000}k items, text equal {peer_csv() == ours_csv}", out["csv_seconds"],
              "Python f-string rows", best_of(peer_csv), "<= 1.0x")


BENCHMARKS = {"pipeline_nearest": bench_nearest, "pipeline_export": bench_export}
