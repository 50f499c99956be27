"""Vector stores: the in-memory store's brute-force search against FAISS's flat
inner-product index and a NumPy scan, upserting records from Python against
ChromaDB, and building a pipeline through the bridge (with the projections written
back) against building it directly.

The store's search has no Python face, so a C++ driver (bench/cpp/bench_vectordb.cpp)
runs it on vectors written here; the peers run in this process on the same data in
the same run.
"""
from __future__ import annotations

import json
import pathlib
import subprocess
import tempfile
import time
import uuid
from typing import Iterable

import numpy as np

from run import Row, best_of, cpp_driver

N, DIM, K, QUERIES = 100_000, 384, 10, 1_000


def gaussian(n: int, seed: int) -> np.ndarray:
    return np.random.default_rng(seed).standard_normal((n, DIM))


def bench_search() -> Iterable[Row]:
    import faiss

    driver = cpp_driver("bench_vectordb")
    x = gaussian(N, 1)
    q = gaussian(QUERIES, 2)
    # The peers get their vectors normalised beforehand (cosine = inner product).
    xn = x / np.linalg.norm(x, axis=1, keepdims=True)
    qn = q / np.linalg.norm(q, axis=1, keepdims=True)
    index = faiss.IndexFlatIP(DIM)
    index.add(xn.astype(np.float32))
    q32 = qn.astype(np.float32)
    numpy_hits, faiss_hits = [None] * QUERIES, [None] * QUERIES

    def numpy_all():
        for i in range(QUERIES):
            s = xn @ qn[i]
            idx = np.argpartition(-s, K)[:K]
            numpy_hits[i] = idx[np.argsort(-s[idx], kind="stable")]

    def faiss_all():
        for i in range(QUERIES):
            faiss_hits[i] = index.search(q32[i:i + 1], K)[1][0]

    # Rounds alternate the three sides, so that a change in the machine's load
    # during the run falls on all of them; each side keeps its best round.
    ours = theirs_np = theirs_faiss = float("inf")
    with tempfile.TemporaryDirectory() as tmp:
        xp, qp = pathlib.Path(tmp, "vectors"), pathlib.Path(tmp, "queries")
        np.ascontiguousarray(x, dtype="<f8").tofile(xp)
        np.ascontiguousarray(q, dtype="<f8").tofile(qp)
        for _ in range(3):
            out = json.loads(subprocess.run([str(driver), "search", str(xp), str(qp), str(DIM), str(K), "1"],
                                            check=True, capture_output=True, text=True).stdout)
            ours = min(ours, out["search_s"])
            theirs_np = min(theirs_np, best_of(numpy_all, 1))
            theirs_faiss = min(theirs_faiss, best_of(faiss_all, 1))
    same_np = sum(list(h) == list(n) for h, n in zip(out["hits"], numpy_hits))
    same_faiss = sum(list(h) == list(f) for h, f in zip(out["hits"], faiss_hits))

    yield Row(f"store search 100kx384 k=10, {QUERIES} single queries; same top-10 as NumPy {same_np}/{QUERIES}",
              ours, "numpy f64 matmul + argpartition", theirs_np, "<= 1.0x")
    yield Row(f"store search (same); same top-10 as FAISS {same_faiss}/{QUERIES}", ours,
              "faiss IndexFlatIP (float32)", theirs_faiss, "<= 2.0x")


def bench_upsert() -> Iterable[Row]:
    import chromadb

    import korvalen

    x = gaussian(N, 3)
    ids = [f"doc-{i}" for i in range(N)]
    rows = x.tolist()
    metas = [{"category": f"cat{i % 50}", "row": i} for i in range(N)]
    records = [{"id": i, "vector": v, "metadata": m} for i, v, m in zip(ids, rows, metas)]

    def ours():
        korvalen.InMemoryStore("bench", DIM).upsert(records)

    client = chromadb.EphemeralClient()
    batch = client.get_max_batch_size()

    def theirs():
        name = "bench-" + uuid.uuid4().hex[:8]
        col = client.create_collection(name, metadata={"hnsw:space": "cosine"})
        for s in range(0, N, batch):
            col.add(ids=ids[s:s + batch], embeddings=rows[s:s + batch], metadatas=metas[s:s + batch])
        client.delete_collection(name)

    yield Row(f"upsert {N}x{DIM} records from Python", best_of(ours, 2), "chromadb EphemeralClient add",
              best_of(theirs, 1), "<= 1.0x")


def bench_bridge() -> Iterable[Row]:
    import korvalen

    n, cats_n = 20_000, 50
    rng = np.random.default_rng(0)
    centres = rng.standard_normal((cats_n, DIM))
    labels = rng.integers(0, cats_n, n)
    x = centres[labels] + 0.9 * rng.standard_normal((n, DIM))
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    cats = [f"cat{c:02d}" for c in labels]
    store = korvalen.InMemoryStore("bench", DIM)
    store.upsert([{"id": f"doc-{i}", "vector": v, "metadata": {"category": c}}
                  for i, (v, c) in enumerate(zip(x.tolist(), cats))])
    bridge = korvalen.VectorStoreBridge(store)

    def ours():
        bridge.build_pipeline()
        bridge.sync_projections()

    yield Row(f"bridge build + sync_projections {n}x{DIM}", best_of(ours, 2), "korvalen.Pipeline(categories, x)",
              best_of(lambda: korvalen.Pipeline(cats, x), 2), "<= 1.3x")


BENCHMARKS = {"vectordb.search": bench_search, "vectordb.upsert": bench_upsert, "vectordb.bridge": bench_bridge}
