"""A 10,520-row benchmark corpus grown from the real MiniLM demo corpus.

examples/data/stdlib_minilm.f32 holds 1,052 real MiniLM sentence embeddings (384
dims, labelled by standard-library module). Each real row is kept and joined by nine
rows mixed from it and another row of the same module (a random convex mix plus a
little noise, renormalised), so the corpus keeps the real rows' category structure
and per-axis statistics at ten times the size. Deterministic (seeded); built in
memory on first use, nothing downloaded. Rows are float64 copies of float32 values.
"""
from __future__ import annotations

import pathlib

import numpy as np

DATA = pathlib.Path(__file__).resolve().parents[1] / "examples" / "data"
COPIES = 10  # the real row and nine mixes


def real_rows() -> tuple[np.ndarray, list[str]]:
    x = np.fromfile(DATA / "stdlib_minilm.f32", dtype="<f4").reshape(-1, 384)
    cats = [line.split("\t", 1)[0] for line in (DATA / "stdlib_minilm.tsv").read_text(encoding="utf-8").splitlines()]
    return x.astype(np.float64), cats


def corpus(seed: int = 20) -> tuple[np.ndarray, list[str]]:
    """(rows, categories): 10 × 1,052 unit rows of 384 values."""
    x, cats = real_rows()
    rng = np.random.default_rng(seed)
    by_cat: dict[str, list[int]] = {}
    for i, c in enumerate(cats):
        by_cat.setdefault(c, []).append(i)
    rows, labels = [], []
    for i, c in enumerate(cats):
        rows.append(x[i])
        labels.append(c)
        peers = by_cat[c]
        for _ in range(COPIES - 1):
            j = peers[int(rng.integers(len(peers)))]
            t = rng.uniform(0.15, 0.85)
            v = t * x[i] + (1.0 - t) * x[j] + 0.02 * rng.standard_normal(x.shape[1])
            rows.append(v / np.linalg.norm(v))
            labels.append(c)
    out = np.asarray(rows, dtype=np.float32).astype(np.float64)
    return out, labels
