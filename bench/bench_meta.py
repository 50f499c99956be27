"""Corpus features and the JSON-Lines stores.

* corpus_features on 100,000 x 384 with 50 categories against a NumPy computation
  of the same eleven features (the similarity means through per-category sums of
  unit vectors, the per-row medians through a row sort).
* Appends to the training-record store from 8 processes x 1,000 records (file lock,
  complete lines, array-form check) against 8 processes each running a plain
  `open(path, "a").write(line)` loop on one shared file; time per append.
"""
import json
import multiprocessing
import os
import tempfile
import time
from typing import Iterable

import numpy as np

from run import Row, best_of

N, DIM, CATS = 100_000, 384, 50
PROCS, APPENDS = 8, 1000


def numpy_features(categories, x, threshold=0.05):
    n, d = x.shape
    labels, inverse, counts = np.unique(categories, return_inverse=True, return_counts=True)
    c = len(labels)
    p = counts / n
    size_entropy = 0.0 if c < 2 else float(-(p * np.log(p)).sum() / max(np.log(c), 2.220446049250313e-16))
    mags = np.abs(x)
    active = mags > threshold
    per_axis = active.sum(axis=0)
    total = int(per_axis.sum())
    q = per_axis[per_axis > 0] / max(total, 1)
    axis_entropy = 0.0 if d == 1 or total == 0 else float(-(q * np.log(q)).sum() / np.log(d))
    masked = np.where(active, np.inf, mags)
    masked.sort(axis=1)
    inactive = d - active.sum(axis=1)
    rows = inactive > 0
    medians = np.take_along_axis(masked[rows], (inactive[rows] // 2)[:, None], axis=1)
    noise = float(medians.mean()) if rows.any() else 0.0
    norms = np.linalg.norm(x, axis=1)
    units = x / norms[:, None]
    onehot = np.zeros((c, n))
    onehot[inverse, np.arange(n)] = 1.0
    sums = onehot @ units
    unit_sq = np.bincount(inverse, weights=(units * units).sum(axis=1), minlength=c)
    label_sq = (sums * sums).sum(axis=1)
    intra_sum = 0.5 * (label_sq - unit_sq).sum()
    total_sum = sums.sum(axis=0)
    inter_sum = 0.5 * ((total_sum * total_sum).sum() - label_sq.sum())
    intra_pairs = (counts * (counts - 1) // 2).sum()
    inter_pairs = n * (n - 1) // 2 - intra_pairs
    intra = intra_sum / intra_pairs if intra_pairs else 0.0
    inter = inter_sum / inter_pairs if inter_pairs else 0.0
    return {
        "n_items": n, "n_categories": c, "dim": d, "mean_members_per_category": n / c,
        "category_size_entropy": size_entropy, "mean_sparsity": total / (n * d),
        "axis_utilization_entropy": axis_entropy, "noise_estimate": noise,
        "mean_intra_category_similarity": intra, "mean_inter_category_similarity": inter,
        "category_separation_ratio": intra / max(abs(inter), 1e-12),
    }


def bench_corpus_features() -> Iterable[Row]:
    import korvalen

    rng = np.random.default_rng(0)
    centres = rng.standard_normal((CATS, DIM))
    labels = rng.integers(0, CATS, N)
    x = centres[labels] * 0.1 + rng.standard_normal((N, DIM)) * 0.05
    cats = [f"c{k}" for k in labels]
    ours = best_of(lambda: korvalen.corpus_features(cats, x), repeat=3)
    theirs = best_of(lambda: numpy_features(cats, x), repeat=3)
    got, want = korvalen.corpus_features(cats, x), numpy_features(cats, x)
    worst = max(abs(got[k] - want[k]) for k in got if k != "category_separation_ratio")
    yield Row(f"corpus_features {N}x{DIM}, {CATS} cats (max diff {worst:.0e})", ours,
              "NumPy, same features", theirs, "<= 1.0x")


def _record(i):
    return {
        "corpus_id": f"corpus-{i}",
        "features": {"n_items": 1000, "n_categories": 10, "dim": 384, "mean_members_per_category": 100.0,
                     "category_size_entropy": 0.9, "mean_sparsity": 0.7, "axis_utilization_entropy": 0.95,
                     "noise_estimate": 0.01, "mean_intra_category_similarity": 0.4,
                     "mean_inter_category_similarity": 0.1, "category_separation_ratio": 4.0},
        "best_config": {"projection_kind": "Pca"},
        "best_score": 0.5, "score_lift": None, "metric_name": "default_composite", "strategy": "random",
        "timestamp": "1700000000",
    }


def _ours(home, start):
    import korvalen

    os.environ["HOME"] = home
    records = [_record(i) for i in range(APPENDS)]
    start.wait()
    for r in records:
        korvalen.append_to_default_store(r)


def _plain(path, start):
    lines = [json.dumps(_record(i), separators=(",", ":")) + "\n" for i in range(APPENDS)]
    start.wait()
    for line in lines:
        with open(path, "a") as f:
            f.write(line)


def _run_processes(target, arg):
    ctx = multiprocessing.get_context("spawn")
    start = ctx.Barrier(PROCS + 1)
    procs = [ctx.Process(target=target, args=(arg, start)) for _ in range(PROCS)]
    for p in procs:
        p.start()
    start.wait()
    began = time.perf_counter()
    for p in procs:
        p.join()
        assert p.exitcode == 0
    return time.perf_counter() - began


def bench_store_appends() -> Iterable[Row]:
    with tempfile.TemporaryDirectory() as tmp:
        ours = _run_processes(_ours, tmp)
        store = os.path.join(tmp, ".korvalen", "meta_records.json")
        with open(store) as f:
            assert sum(1 for _ in f) == PROCS * APPENDS
        plain = os.path.join(tmp, "plain.jsonl")
        theirs = _run_processes(_plain, plain)
    per = PROCS * APPENDS
    yield Row(f"store append, {PROCS} procs x {APPENDS} (per append)", ours / per,
              'open(path, "a").write(line) loop', theirs / per, "<= 3x")


BENCHMARKS = {"meta.corpus_features": bench_corpus_features, "meta.store_appends": bench_store_appends}
