"""Arrays in, arrays out: Pipeline.search over a matrix of queries (the exact
embedding-space scan against faiss IndexFlatIP and NumPy matmul + argpartition, the
sphere against a loop of nearest), one exact query against a NumPy scan, and
positions() as one array at a million items.
"""
import time
from typing import Iterable

import numpy as np

from run import Row, best_of

DIM = 384


def _rows(n: int, seed: int = 0, cats: int = 50):
    """Clustered rows with float32 values (as model embeddings come), as float32."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((cats, DIM)).astype(np.float32)
    labels = rng.integers(0, cats, n)
    x = centres[labels] + 0.9 * rng.standard_normal((n, DIM), dtype=np.float32)
    return np.ascontiguousarray(x, dtype=np.float32), [f"cat{c:02d}" for c in labels]


def _numpy_topk(xn: np.ndarray, qn: np.ndarray, k: int) -> np.ndarray:
    """NumPy's exact top k by cosine: one float32 matrix product, argpartition, sort."""
    s = qn @ xn.T
    part = np.argpartition(-s, k - 1, axis=1)[:, :k]
    order = np.argsort(-np.take_along_axis(s, part, axis=1), axis=1, kind="stable")
    return np.take_along_axis(part, order, axis=1)


def bench_batch_exact_search() -> Iterable[Row]:
    import korvalen

    n, m, k = 100_000, 1_000, 10
    x, cats = _rows(n)
    p = korvalen.Pipeline(cats, x, config={"faithful": True, "embedding_index": "exact"})
    rng = np.random.default_rng(1)
    queries = x[rng.choice(n, m, replace=False)] + 0.05 * rng.standard_normal((m, DIM), dtype=np.float32)
    idx, _ = p.search(queries, k=k)
    sample = range(0, m, 50)
    same = np.mean([list(idx[i]) == [h.index for h in p.nearest(queries[i], k=k)] for i in sample])
    ours = best_of(lambda: p.search(queries, k=k), 3)
    xn = x / np.linalg.norm(x, axis=1, keepdims=True)
    qn = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    recall = np.mean([len(set(a) & set(b)) / k for a, b in zip(idx, _numpy_topk(xn, qn, k))])
    what = f"search {m} queries, {n}x{DIM} float32, k={k}, exact (ids = nearest {same:.2f}, NumPy recall {recall:.3f})"
    yield Row(what, ours, "NumPy matmul + argpartition", best_of(lambda: _numpy_topk(xn, qn, k), 3), "<= 0.5x")
    try:
        import faiss
    except ImportError:
        return
    index = faiss.IndexFlatIP(DIM)
    index.add(xn)
    yield Row(what, ours, "faiss IndexFlatIP search", best_of(lambda: index.search(qn, k), 3), "<= 1.0x")


def bench_batch_sphere_search() -> Iterable[Row]:
    import korvalen

    n, m = 100_000, 10_000
    x, cats = _rows(n, seed=2)
    p = korvalen.Pipeline(cats, x)
    rng = np.random.default_rng(3)
    queries = x[rng.choice(n, m, replace=False)] + 0.05 * rng.standard_normal((m, DIM), dtype=np.float32)
    q64 = queries.astype(np.float64)
    ours = best_of(lambda: p.search(queries, k=10), 3)

    def loop():
        for q in q64:
            p.nearest(q, k=10)

    yield Row(f"search {m} queries on the sphere, {n} items, k=10", ours, "a loop of nearest", best_of(loop, 1),
              "<= 0.3x")


def bench_one_exact_query() -> Iterable[Row]:
    import korvalen

    for n in (12_000, 100_000):
        x, cats = _rows(n, seed=4)
        p = korvalen.Pipeline(cats, x, config={"faithful": True, "embedding_index": "exact"})
        qs = x[:20] + 0.05
        q64 = qs.astype(np.float64)
        xn = x / np.linalg.norm(x, axis=1, keepdims=True)

        def ours():
            for q in q64:
                p.nearest(q, k=10)

        def numpy_scan():
            for q in qs:
                s = xn @ (q / np.linalg.norm(q))
                part = np.argpartition(-s, 9)[:10]
                part[np.argsort(-s[part], kind="stable")]

        yield Row(f"one exact query, {n}x{DIM} float32, k=10", best_of(ours, 3) / 20,
                  "NumPy matvec + argpartition", best_of(numpy_scan, 3) / 20, "<= 0.5x")


def bench_positions_array() -> Iterable[Row]:
    import korvalen

    n = 1_000_000
    rng = np.random.default_rng(5)
    x = rng.standard_normal((n, 8))
    p = korvalen.Pipeline([f"c{i % 20}" for i in range(n)], x)
    ours = best_of(p.positions, 3)
    start = time.perf_counter()
    p.exported_points()
    listed = time.perf_counter() - start
    yield Row(f"positions() at {n} items ({ours:.3f} s)", ours, "exported_points() (a dict per item)", listed,
              "<= 0.05 s")


BENCHMARKS = {
    "batch_exact_search": bench_batch_exact_search,
    "batch_sphere_search": bench_batch_sphere_search,
    "batch_one_exact_query": bench_one_exact_query,
    "batch_positions": bench_positions_array,
}
