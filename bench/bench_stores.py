"""Stores behind the bridge: building a pipeline through korvalen_stores' adapters
(LanceDB at 100,000 x 384, Qdrant's local mode at 20,000 x 384) against the same
build through an InMemoryStore; sync_projections into LanceDB against LanceDB's
own merge_insert of the same three columns written by hand; hybrid_search through
each adapter against the engine's own exact search (time, and recall@5 in the row).

The engines run in a temporary directory, in this process. Every side reads the
same float32-exact vectors (both engines store float32). The bridges page with
batch_size 10,000 (the default 100 would make LanceDB scan to a growing offset a
thousand times); the sync row writes with one batch of 100,000, as by hand.
"""
from __future__ import annotations

import tempfile
import time
from typing import Iterable

import numpy as np

from run import Row, best_of

DIM, CATS, PAGE = 384, 50, 10_000


def clustered(n: int, seed: int) -> tuple[np.ndarray, list[str]]:
    rng = np.random.default_rng(seed)
    labels = rng.integers(0, CATS, n)
    x = rng.standard_normal((CATS, DIM))[labels] + 0.9 * rng.standard_normal((n, DIM))
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x.astype(np.float32).astype(np.float64), [f"cat{c:02d}" for c in labels]


def in_memory(x: np.ndarray, cats: list[str], ids: list[str]):
    import korvalen

    store = korvalen.InMemoryStore("bench", DIM)
    store.upsert([{"id": i, "vector": v, "metadata": {"category": c}} for i, v, c in zip(ids, x, cats)])
    return store


def lance_table(path: str, x: np.ndarray, cats: list[str]):
    import lancedb
    import pyarrow as pa

    return lancedb.connect(path).create_table("bench", pa.table({
        "id": pa.array(np.arange(len(x)), pa.int64()),
        "vector": pa.FixedSizeListArray.from_arrays(pa.array(x.astype(np.float32).ravel()), DIM),
        "category": pa.array(cats)}))


def alternate(ours, theirs, rounds: int) -> tuple[float, float]:
    """Best of `rounds` for each side, the sides taking turns so that a change in the
    machine's load falls on both."""
    a = b = float("inf")
    for _ in range(rounds):
        a = min(a, best_of(ours, 1))
        b = min(b, best_of(theirs, 1))
    return a, b


def recall_at_5(bridge, exact, queries: np.ndarray) -> float:
    found = 0
    for q in queries:
        got = {r["id"] for r in bridge.hybrid_search(q, final_k=5, recall_k=20)}
        found += len(got & set(exact(q)))
    return found / (5 * len(queries))


def bench_lance() -> Iterable[Row]:
    import korvalen
    from korvalen_stores import LanceStore

    n = 100_000
    x, cats = clustered(n, 1)
    ids = [str(i) for i in range(n)]
    with tempfile.TemporaryDirectory() as tmp:
        table = lance_table(tmp, x, cats)
        through_lance = korvalen.VectorStoreBridge(LanceStore(table), batch_size=PAGE)
        through_memory = korvalen.VectorStoreBridge(in_memory(x, cats, ids), batch_size=PAGE)
        ours, theirs = alternate(through_lance.build_pipeline, through_memory.build_pipeline, 2)
        same = through_lance.query_nearest(x[5], k=10) == through_memory.query_nearest(x[5], k=10)
        yield Row(f"build_pipeline through LanceStore {n}x{DIM} (same hits as in memory: {same})", ours,
                  "the same build through InMemoryStore", theirs, "<= 1.5x")

        # Write-back: the bridge's sync (one batch) against merge_insert by hand of the
        # same positions. Both run once first, so the three columns exist for both.
        writer = korvalen.VectorStoreBridge(LanceStore(table), batch_size=n)
        writer.build_pipeline()
        import pyarrow as pa

        def by_hand():
            table.merge_insert("id").when_matched_update_all().execute(pa.table({
                "id": key, "_korvalen_r": positions[0], "_korvalen_theta": positions[1],
                "_korvalen_phi": positions[2]}))

        writer.sync_projections()
        # The hand-written side starts from the ids and positions in hand.
        got = table.to_arrow()
        key = got.column("id")
        positions = [got.column(k).to_numpy() for k in ("_korvalen_r", "_korvalen_theta", "_korvalen_phi")]
        by_hand()
        ours, theirs = alternate(writer.sync_projections, by_hand, 6)
        yield Row(f"sync_projections {n} records into LanceDB", ours,
                  "LanceDB merge_insert of the 3 columns by hand", theirs, "<= 1.0x")

        rng = np.random.default_rng(2)
        queries = x[rng.choice(n, 50, replace=False)] + 0.2 * rng.standard_normal((50, DIM))

        def exact(q):
            found = (table.search(q.astype(np.float32)).distance_type("cosine").bypass_vector_index()
                     .limit(5).to_arrow())
            return [str(i) for i in found.column("id").to_pylist()]

        recall = recall_at_5(through_lance, exact, queries)
        ours = best_of(lambda: [through_lance.hybrid_search(q, final_k=5, recall_k=20) for q in queries], 2)
        theirs = best_of(lambda: [exact(q) for q in queries], 2)
        yield Row(f"hybrid_search via LanceStore, 50 queries; recall@5 vs exact search {recall:.3f} (goal 1.0)",
                  ours, "LanceDB exact search (k=5)", theirs, "")


def bench_qdrant() -> Iterable[Row]:
    import korvalen
    from korvalen_stores import QdrantStore
    from qdrant_client import QdrantClient, models

    n = 20_000
    x, cats = clustered(n, 3)
    # Local mode in memory: reads come from the same in-memory arrays as with
    # path=..., which also writes (and commits) every point to its SQLite file.
    client = QdrantClient(":memory:")
    client.create_collection("bench", vectors_config=models.VectorParams(size=DIM,
                                                                         distance=models.Distance.COSINE))
    client.upload_points("bench", [models.PointStruct(id=i, vector=v.tolist(), payload={"category": c})
                                   for i, (v, c) in enumerate(zip(x, cats))])
    stored, _ = client.scroll("bench", limit=n + 1, with_vectors=True)
    stored_x = np.array([p.vector for p in stored])
    through_qdrant = korvalen.VectorStoreBridge(QdrantStore(client, "bench"), batch_size=PAGE)
    through_memory = korvalen.VectorStoreBridge(
        in_memory(stored_x, [p.payload["category"] for p in stored], [str(p.id) for p in stored]),
        batch_size=PAGE)
    ours, theirs = alternate(through_qdrant.build_pipeline, through_memory.build_pipeline, 2)
    same = through_qdrant.query_nearest(x[5], k=10) == through_memory.query_nearest(x[5], k=10)
    yield Row(f"build_pipeline through QdrantStore (local mode) {n}x{DIM} (same hits as in memory: {same})",
              ours, "the same build through InMemoryStore", theirs, "<= 3.0x")

    start = time.perf_counter()
    through_qdrant.sync_projections()
    sync_s = time.perf_counter() - start
    rng = np.random.default_rng(4)
    queries = x[rng.choice(n, 50, replace=False)] + 0.2 * rng.standard_normal((50, DIM))

    def exact(q):
        found = client.query_points("bench", query=q.tolist(), limit=5,
                                    search_params=models.SearchParams(exact=True)).points
        return [str(p.id) for p in found]

    recall = recall_at_5(through_qdrant, exact, queries)
    ours = best_of(lambda: [through_qdrant.hybrid_search(q, final_k=5, recall_k=20) for q in queries], 2)
    theirs = best_of(lambda: [exact(q) for q in queries], 2)
    yield Row(f"hybrid_search via QdrantStore, 50 queries; recall@5 vs exact search {recall:.3f} (goal 1.0); "
              f"sync_projections of {n} took {sync_s:.1f} s", ours, "Qdrant exact search (k=5)", theirs, "")
    client.close()


def bench_qdrant_sync() -> Iterable[Row]:
    """sync_projections into a local-mode collection against Qdrant's own batch upsert
    of the same points with the same payload keys, in memory and on disk (where local
    mode commits every point it writes to SQLite)."""
    import tempfile

    import korvalen
    from korvalen_stores import QdrantStore
    from qdrant_client import QdrantClient, models

    for n, on_disk in ((20_000, False), (1_000, True)):
        x, cats = clustered(n, 5)
        with tempfile.TemporaryDirectory() as directory:
            client = QdrantClient(path=directory) if on_disk else QdrantClient(":memory:")
            for name in ("synced", "upserted"):
                client.create_collection(name, vectors_config=models.VectorParams(size=DIM,
                                                                                  distance=models.Distance.COSINE))
            client.upsert("synced", points=[models.PointStruct(id=i, vector=v.tolist(), payload={"category": c})
                                            for i, (v, c) in enumerate(zip(x, cats))])
            bridge = korvalen.VectorStoreBridge(QdrantStore(client, "synced"), batch_size=PAGE)
            bridge.build_pipeline(category_key="category")
            points = [models.PointStruct(id=i, vector=v.tolist(), payload={
                "category": c, "_korvalen_r": 1.0, "_korvalen_theta": 0.5, "_korvalen_phi": 0.25})
                for i, (v, c) in enumerate(zip(x, cats))]
            ours, theirs = alternate(bridge.sync_projections, lambda: client.upsert("upserted", points=points), 1)
            client.close()
        where = "on disk" if on_disk else "in memory"
        yield Row(f"sync_projections of {n} points into Qdrant local mode {where}", ours,
                  "Qdrant's batch upsert of the same points and keys", theirs, "<= 1.5x")


BENCHMARKS = {"stores.lance": bench_lance, "stores.qdrant": bench_qdrant, "stores.qdrant_sync": bench_qdrant_sync}
