"""Stores written in Python behind VectorStoreBridge: the store protocol against a
small dict-backed store, Qdrant's local mode and LanceDB (each in a temporary
directory), compared with a bridge over an InMemoryStore holding the same vectors;
the projections written back and read and filtered by each engine's own client;
hybrid search against each engine's exact search; ids of each engine mapped both
ways; a store that raises; malformed pages; the README's examples."""
import math
import pathlib
import re
import uuid
import warnings

import numpy as np
import pytest

import korvalen
from korvalen import InMemoryStore, VectorStoreBridge
from lock_probe import runs_without_interpreter_lock

korvalen_stores = pytest.importorskip("korvalen_stores")

N, DIM, GROUPS = 300, 16, 5


class DictStore:
    """A whole vector store in twenty lines: id -> (vector, metadata) in a dict."""

    def __init__(self, records):
        self.records = {i: (np.asarray(v, dtype=float), dict(m)) for i, v, m in records}

    def count(self):
        return len(self.records)

    def list_page(self, limit, cursor):
        ids = list(self.records)[int(cursor or 0):][:limit]
        following = int(cursor or 0) + len(ids)
        return (ids, np.array([self.records[i][0] for i in ids]).reshape(len(ids), -1),
                [self.records[i][1] for i in ids], str(following) if following < len(self.records) else None)

    def search(self, query, k):
        ids = list(self.records)
        x = np.array([self.records[i][0] for i in ids])
        scores = x @ query / (np.linalg.norm(x, axis=1) * np.linalg.norm(query))
        top = np.argsort(-scores, kind="stable")[:k]
        return [ids[t] for t in top], scores[top], x[top], [self.records[ids[t]][1] for t in top]

    def set_payload(self, ids, fields):
        for j, i in enumerate(ids):
            self.records[i][1].update({key: column[j] for key, column in fields.items()})


def corpus(n=N, dim=DIM, groups=GROUPS, seed=7):
    """Unit rows that float32 holds exactly (every engine stores float32)."""
    rng = np.random.default_rng(seed)
    labels = rng.integers(0, groups, n)
    x = rng.normal(size=(groups, dim))[labels] * 2 + rng.normal(size=(n, dim))
    x = (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32).astype(np.float64)
    return x, [f"g{v}" for v in labels]


class Backend:
    """One engine holding the corpus, and what its own client says about it."""

    def __init__(self, name, store, native_ids, payload, filter_phi_below, exact_top):
        self.name, self.store, self.native_ids = name, store, native_ids
        self.ids = [str(i) for i in native_ids]   # store ids as the bridge sees them, listing order
        self.payload = payload                    # native id -> metadata, read by the engine's client
        self.filter_phi_below = filter_phi_below  # angle -> store ids whose _korvalen_phi is below it
        self.exact_top = exact_top                # (query, k) -> store ids of the engine's exact search


def dict_backend(x, cats, tmp_path):
    store = DictStore((f"doc-{i:03d}", v, {"category": c}) for i, (v, c) in enumerate(zip(x, cats)))
    ids = list(store.records)

    def exact_top(q, k):
        return store.search(np.asarray(q, dtype=float), k)[0]

    return Backend("dict", store, ids, lambda i: store.records[i][1],
                   lambda t: {i for i, (_, m) in store.records.items() if m["_korvalen_phi"] < t}, exact_top)


def qdrant_backend(x, cats, tmp_path, native_ids=None, on_disk=False):
    """Local mode in memory; on_disk keeps the collection in tmp_path (a commit per
    point written, so only for small collections)."""
    qdrant_client = pytest.importorskip("qdrant_client")
    models = qdrant_client.models
    client = qdrant_client.QdrantClient(path=str(tmp_path / "qdrant")) if on_disk else \
        qdrant_client.QdrantClient(":memory:")
    client.create_collection("docs", vectors_config=models.VectorParams(size=x.shape[1],
                                                                         distance=models.Distance.COSINE))
    native_ids = list(range(len(x))) if native_ids is None else native_ids
    client.upsert("docs", points=[models.PointStruct(id=i, vector=v.tolist(), payload={"category": c})
                                  for i, v, c in zip(native_ids, x, cats)])
    listed, _ = client.scroll("docs", limit=len(x) + 1)

    def payload(i):
        return client.retrieve("docs", ids=[i], with_payload=True)[0].payload

    def filter_phi_below(t):
        hits, _ = client.scroll("docs", limit=len(x) + 1, scroll_filter=models.Filter(
            must=[models.FieldCondition(key="_korvalen_phi", range=models.Range(lt=t))]))
        return {str(p.id) for p in hits}

    def exact_top(q, k):
        with warnings.catch_warnings():  # local mode searches exactly anyway, and says so
            warnings.simplefilter("ignore", UserWarning)
            found = client.query_points("docs", query=list(map(float, q)), limit=k,
                                        search_params=models.SearchParams(exact=True)).points
        return [str(p.id) for p in found]

    backend = Backend("qdrant", korvalen_stores.QdrantStore(client, "docs"), [p.id for p in listed], payload,
                      filter_phi_below, exact_top)
    backend.client = client
    return backend


def lance_backend(x, cats, tmp_path, native_ids=None):
    lancedb = pytest.importorskip("lancedb")
    pa = pytest.importorskip("pyarrow")
    db = lancedb.connect(str(tmp_path / "lance"))
    native_ids = list(range(len(x))) if native_ids is None else native_ids
    table = db.create_table("docs", pa.table({
        "id": pa.array(native_ids, type=pa.int64() if isinstance(native_ids[0], int) else pa.string()),
        "vector": pa.FixedSizeListArray.from_arrays(pa.array(x.astype(np.float32).ravel()), x.shape[1]),
        "category": pa.array(cats)}))

    def payload(i):
        rows = table.to_arrow().to_pylist()
        return next({k: v for k, v in r.items() if k not in ("id", "vector")} for r in rows if r["id"] == i)

    def filter_phi_below(t):
        found = table.search().where(f"_korvalen_phi < {t!r}").limit(None).to_arrow()
        return {str(i) for i in found.column("id").to_pylist()}

    def exact_top(q, k):
        found = (table.search(np.asarray(q, dtype=np.float32)).distance_type("cosine").bypass_vector_index()
                 .limit(k).to_arrow())
        return [str(i) for i in found.column("id").to_pylist()]

    backend = Backend("lancedb", korvalen_stores.LanceStore(table), table.to_arrow().column("id").to_pylist(),
                      payload, filter_phi_below, exact_top)
    backend.table = table
    return backend


BACKENDS = {"dict": dict_backend, "qdrant": qdrant_backend, "lancedb": lance_backend}


@pytest.fixture(scope="module")
def data():
    return corpus()


@pytest.fixture(params=list(BACKENDS))
def backend(request, data, tmp_path):
    made = BACKENDS[request.param](*data, tmp_path)
    yield made
    if hasattr(made, "client"):
        made.client.close()


def stored_rows(backend):
    """The engine's vectors and categories in its listing order, through its own client."""
    if backend.name == "qdrant":
        points, _ = backend.client.scroll("docs", limit=len(backend.ids) + 1, with_vectors=True)
        return np.array([p.vector for p in points]), [p.payload["category"] for p in points]
    if backend.name == "lancedb":
        t = backend.table.to_arrow()
        return np.array(t.column("vector").to_pylist(), dtype=float), t.column("category").to_pylist()
    return (np.array([v for v, _ in backend.store.records.values()]),
            [m["category"] for _, m in backend.store.records.values()])


def reference_bridge(backend, **bridge_args):
    """A bridge over an InMemoryStore holding what the engine stores, in its order."""
    x, cats = stored_rows(backend)
    store = InMemoryStore("reference", x.shape[1])
    store.upsert([{"id": i, "vector": v, "metadata": {"category": c}} for i, v, c in zip(backend.ids, x, cats)])
    bridge = VectorStoreBridge(store, **bridge_args)
    bridge.build_pipeline()
    return bridge


def every_record(bridge, n):
    q = [1.0] + [0.0] * (DIM - 1)
    return {r["id"]: r["metadata"] for r in bridge.hybrid_search(q, final_k=n, recall_k=n)}


# ---- the protocol through each store ---------------------------------------------------------
@pytest.mark.parametrize("batch_size", [7, 100])
def test_a_build_through_each_store_matches_the_in_memory_store(backend, data, batch_size):
    x, _ = data
    bridge = VectorStoreBridge(backend.store, batch_size=batch_size)
    bridge.build_pipeline()
    reference = reference_bridge(backend)
    assert len(bridge) == N
    assert bridge.config() == reference.config()
    for q in (x[0], x[17] * 0.3 + x[200] * 0.7):
        assert bridge.query_nearest(q, k=8) == reference.query_nearest(q, k=8)
        assert bridge.hierarchical_nearest(q, k=5) == reference.hierarchical_nearest(q, k=5)
    assert bridge.category_stats()[0] == reference.category_stats()[0]
    path = bridge.query_concept_path(backend.ids[0], backend.ids[5], embedding=x[0])
    assert path == reference.query_concept_path(backend.ids[0], backend.ids[5], embedding=x[0])


def test_projections_written_back_are_read_and_filtered_by_the_engine(backend):
    bridge = VectorStoreBridge(backend.store, batch_size=64)
    bridge.build_pipeline()
    assert bridge.sync_projections() is None
    reference = reference_bridge(backend)
    reference.sync_projections()
    want = every_record(reference, N)
    for native, store_id in zip(backend.native_ids, backend.ids):
        got = backend.payload(native)
        assert got["category"] == want[store_id]["category"]  # earlier fields are kept
        for key in ("_korvalen_r", "_korvalen_theta", "_korvalen_phi"):
            assert got[key] == want[store_id][key]
    below = {i for i, m in want.items() if m["_korvalen_phi"] < math.pi / 2}
    assert 0 < len(below) < N
    assert backend.filter_phi_below(math.pi / 2) == below


def test_hybrid_search_recalls_the_engines_exact_top_five(backend, data):
    x, _ = data
    bridge = VectorStoreBridge(backend.store)
    bridge.build_pipeline()
    rng = np.random.default_rng(3)
    found = wanted = 0
    for q in x[rng.choice(N, 20, replace=False)] + 0.3 * rng.normal(size=(20, DIM)):
        got = [r["id"] for r in bridge.hybrid_search(q, final_k=5, recall_k=20)]
        exact = backend.exact_top(q, 5)
        found += len(set(got) & set(exact))
        wanted += 5
    assert found / wanted == 1.0
    assert bridge.hybrid_search(x[0], final_k=0, recall_k=0) == []


class Boom(Exception):
    pass


class FailingPages:
    """Delegates to a store; list_page raises `error` on its `page`-th call while armed."""

    def __init__(self, inner):
        self.inner, self.page, self.calls, self.error = inner, None, 0, Boom("page down")

    def count(self):
        return self.inner.count()

    def list_page(self, limit, cursor):
        self.calls += 1
        if self.calls == self.page:
            raise self.error
        return self.inner.list_page(limit, cursor)

    def search(self, query, k):
        return self.inner.search(query, k)

    def set_payload(self, ids, fields):
        return self.inner.set_payload(ids, fields)


@pytest.mark.parametrize("with_config", [False, True])
def test_a_store_raising_on_page_k_leaves_the_bridge_unchanged(backend, data, with_config):
    x, _ = data
    failing = FailingPages(backend.store)
    bridge = VectorStoreBridge(failing, batch_size=50)  # 6 pages
    bridge.build_pipeline()
    before = (len(bridge), bridge.projection_kind, bridge.query_nearest(x[4], k=6))
    failing.calls, failing.page = 0, 4
    with pytest.raises(Boom) as info:
        if with_config:
            bridge.build_pipeline_with_config({"projection_kind": "KernelPca"})
        else:
            bridge.build_pipeline()
    assert info.value is failing.error
    assert failing.calls == 4
    assert (len(bridge), bridge.projection_kind, bridge.query_nearest(x[4], k=6)) == before


def test_exceptions_of_search_and_set_payload_surface_unchanged(data):
    x, cats = data
    store = FailingPages(DictStore((f"r{i}", v, {"category": c}) for i, (v, c) in enumerate(zip(x, cats))))
    bridge = VectorStoreBridge(store)
    bridge.build_pipeline()
    error = KeyError("no such point")
    store.search = store.set_payload = lambda *args: (_ for _ in ()).throw(error)
    for call in (lambda: bridge.hybrid_search(x[0]), bridge.sync_projections):
        with pytest.raises(KeyError) as info:
            call()
        assert info.value is error
    assert len(bridge) == N


def test_a_build_through_a_python_store_releases_the_interpreter_lock():
    x, cats = corpus(n=3000, dim=32, seed=5)
    store = DictStore((f"r{i}", v, {"category": c}) for i, (v, c) in enumerate(zip(x, cats)))
    assert runs_without_interpreter_lock(VectorStoreBridge(store, batch_size=1000).build_pipeline)


# ---- what a store must provide ---------------------------------------------------------------------
@pytest.mark.parametrize("missing", ["count", "list_page", "search", "set_payload"])
def test_a_store_without_a_protocol_method_is_refused(missing):
    methods = {name: (lambda self, *args: None) for name in ("count", "list_page", "search", "set_payload")}
    del methods[missing]
    partial = type("Partial", (), methods)()
    with pytest.raises(TypeError) as info:
        VectorStoreBridge(partial)
    assert str(info.value) == (f"argument 'store': 'Partial' object is not a vector store: it has no method "
                               f"'{missing}' (a store is an InMemoryStore or implements count, list_page, "
                               f"search and set_payload)")
    assert isinstance(korvalen_stores.VectorStore, type)
    assert not isinstance(partial, korvalen_stores.VectorStore)


class PageStore:
    """Hands out fixed pages: pages[i] for the cursor str(i)."""

    def __init__(self, *pages):
        self.pages = pages

    def count(self):
        return sum(len(p[0]) for p in self.pages)

    def list_page(self, limit, cursor):
        i = int(cursor or 0)
        ids, vectors, metadata = self.pages[i]
        return ids, vectors, metadata, str(i + 1) if i + 1 < len(self.pages) else None

    def search(self, query, k):
        return [], [], None, None

    def set_payload(self, ids, fields):
        pass


E = np.eye(4)


@pytest.mark.parametrize("pages, exc, message", [
    ([(["a", "b"], E[:2], None), (["c"], np.ones((1, 3)), None)], RuntimeError,
     "dimension mismatch: expected 4, got 3"),
    ([(["a", "b"], E[:2], None), (["c"], [[1.0, 2.0, math.nan, 0.0]], None)], RuntimeError,
     "invalid configuration: record 'c' (index 2) has a non-finite value NaN at position 2"),
    ([(["a", "b"], E[:2], None), (["c", "a"], E[2:], None)], RuntimeError,
     "invalid configuration: record 'a' (index 3) repeats the id of index 0"),
    ([(["a", "b", "c"], [E[0], None, E[2]], None)], RuntimeError, "dimension mismatch: expected 4, got 0"),
    ([(["a", "b"], E[:2], None), (["c"], E[2:4], None)], TypeError, "list_page() returned 2 vectors for 1 ids"),
    ([(["a", 2, "c"], E[:3], None)], TypeError, "list_page() returned an id of type 'int': ids are str"),
    ([(["a", "b", "c"], E[:3], [{}, {}])], TypeError, "list_page() returned 2 metadata for 3 ids"),
    ([(["a", "b", "c"], E[:3], {"category": ["x"]})], TypeError,
     "list_page() returned 1 metadata values for 3 ids"),
    ([(["a", "b", "c"], E[:3], [{}, {"s": {1}}, {}])], ValueError,
     "metadata value error: cannot convert Python object of type 'set' to a JSON value"),
])
def test_malformed_pages_are_refused(pages, exc, message):
    bridge = VectorStoreBridge(PageStore(*pages))
    with pytest.raises(exc) as info:
        bridge.build_pipeline()
    assert str(info.value) == message
    assert len(bridge) == 0


@pytest.mark.parametrize("result, message", [
    (42, "list_page() must return (ids, vectors, metadata, next_cursor), got 'int'"),
    ((["a"], E[:1], None), "list_page() must return (ids, vectors, metadata, next_cursor), got 'tuple'"),
    ((["a"], E[:1], None, 3), "list_page() returned a next cursor that is neither str nor None"),
])
def test_a_page_of_the_wrong_shape_is_a_type_error(result, message):
    store = PageStore()
    store.list_page = lambda limit, cursor: result
    with pytest.raises(TypeError) as info:
        VectorStoreBridge(store).build_pipeline()
    assert str(info.value) == message


def test_pages_in_every_accepted_form_build_the_same_pipeline():
    x, cats = corpus(n=12, dim=5, seed=2)
    ids = [f"r{i}" for i in range(12)]
    meta_rows = [{"category": c} for c in cats]
    forms = [
        (x, meta_rows),                               # float64 block, metadata rows
        (x.astype(np.float32), {"category": cats}),  # float32 block, metadata columns
        (x.tolist(), meta_rows),                      # rows as lists
        ([np.array(v) for v in x], meta_rows),        # rows as arrays
    ]
    built = []
    for vectors, metadata in forms:
        bridge = VectorStoreBridge(PageStore((ids, vectors, metadata)))
        bridge.build_pipeline()
        built.append(bridge.query_nearest(x[3], k=12))
    assert all(b == built[0] for b in built)
    assert {h.category for h in built[0]} == set(cats)


def test_search_hits_without_vectors_are_dropped_and_counted(caplog):
    x, cats = corpus(n=20, dim=6, seed=4)
    store = DictStore((f"r{i}", v, {"category": c}) for i, (v, c) in enumerate(zip(x, cats)))
    inner = store.search
    store.search = lambda q, k: (lambda r: (r[0], r[1], [None if i % 2 else v for i, v in enumerate(r[2])],
                                            r[3]))(inner(q, k))
    bridge = VectorStoreBridge(store)
    bridge.build_pipeline()
    with caplog.at_level("WARNING", logger="korvalen.vectordb.bridge"):
        got = bridge.hybrid_search(x[0], final_k=5, recall_k=8)
    assert len(got) == 4 and got[0]["id"] == "r0"
    (record,) = [r for r in caplog.records if r.name == "korvalen.vectordb.bridge"]
    assert (record.recalled, record.dropped_no_vector) == (8, 4)


# ---- ids of each engine ----------------------------------------------------------------------------
def test_qdrant_integer_and_uuid_ids_map_back_exactly(tmp_path):
    x, cats = corpus(n=40, seed=11)
    native = [2 ** 64 - 1, 2 ** 63, 0, 7] + [str(uuid.UUID(int=(i + 1) * 7919 << 64)) for i in range(36)]
    backend = qdrant_backend(x, cats, tmp_path, native_ids=native, on_disk=True)
    bridge = VectorStoreBridge(backend.store, batch_size=9)
    bridge.build_pipeline()
    assert sorted(h.id for h in bridge.query_similar(x[0], min_cosine=-1.0)) == sorted(map(str, native))
    assert bridge.query_nearest(x[0], k=1)[0].id == "18446744073709551615"
    bridge.sync_projections()
    for i in native:
        assert set(backend.payload(i)) == {"category", "_korvalen_r", "_korvalen_theta", "_korvalen_phi"}
    path = bridge.query_concept_path(str(native[0]), native[10], embedding=x[0])
    assert path is not None and path.steps[0].id == "18446744073709551615"
    backend.client.close()


def test_lance_string_ids_and_a_table_written_while_paging(tmp_path):
    x, cats = corpus(n=30, seed=12)
    native = [f"key/{i}" for i in range(30)]
    backend = lance_backend(x, cats, tmp_path, native_ids=native)
    bridge = VectorStoreBridge(backend.store, batch_size=10)
    bridge.build_pipeline()
    bridge.sync_projections()
    assert backend.payload("key/4")["_korvalen_r"] > 0

    class WritesAfterFirstPage:
        def __init__(self, inner):
            self.inner, self.pages = inner, 0

        def __getattr__(self, name):
            return getattr(self.inner, name)

        def list_page(self, limit, cursor):
            page = self.inner.list_page(limit, cursor)
            self.pages += 1
            if self.pages == 1:
                backend.table.delete("id = 'key/0'")
            return page

    before = bridge.query_nearest(x[1], k=3)
    with pytest.raises(RuntimeError, match=r"^table changed while paging \(version \d+ -> \d+\): build again$"):
        VectorStoreBridge(WritesAfterFirstPage(backend.store), batch_size=10).build_pipeline()
    assert bridge.query_nearest(x[1], k=3) == before


# ---- README -----------------------------------------------------------------------------------------
README = pathlib.Path(__file__).resolve().parents[1] / "README.md"


@pytest.mark.skipif(not README.exists(), reason="source tree not available")
def test_readme_store_examples_run_as_written(tmp_path, monkeypatch):
    pytest.importorskip("qdrant_client")
    pytest.importorskip("lancedb")
    text = README.read_text(encoding="utf-8")
    start = text.index("### Your own vector store")
    section = text[start:re.compile(r"\n#{2,3} ").search(text, start + 1).start()]
    blocks = re.findall(r"```python\n(.*?)```", section, flags=re.S)
    assert len(blocks) >= 3
    monkeypatch.chdir(tmp_path)
    namespace = {}
    for block in blocks:
        exec(compile(block, "README.md", "exec"), namespace)
    assert namespace["near_pole"]
    assert namespace["lance_near_pole"]


# ---- LanceDB columns that JSON cannot hold, and null ids ------------------------------------------
def lance_table_with(tmp_path, columns):
    lancedb = pytest.importorskip("lancedb")
    pa = pytest.importorskip("pyarrow")
    x, cats = corpus(n=40, seed=13)
    data = {"id": pa.array(range(40), type=pa.int64()),
            "vector": pa.FixedSizeListArray.from_arrays(pa.array(x.astype(np.float32).ravel()), x.shape[1]),
            "category": pa.array(cats)}
    data.update(columns(pa))
    return lancedb.connect(str(tmp_path / "lance")).create_table("docs", pa.table(data)), x


def test_lance_temporal_binary_and_decimal_columns_travel_as_text(tmp_path):
    import base64
    import datetime
    import decimal

    start = datetime.datetime(2024, 5, 1, 12, 0, 0)
    table, x = lance_table_with(tmp_path, lambda pa: {
        "when": pa.array([start + datetime.timedelta(hours=i) for i in range(40)], type=pa.timestamp("us")),
        "day": pa.array([datetime.date(2024, 1, 1 + i % 28) for i in range(40)], type=pa.date32()),
        "blob": pa.array([bytes([i, 255]) for i in range(40)], type=pa.binary()),
        "price": pa.array([decimal.Decimal(f"{i}.25") for i in range(40)], type=pa.decimal128(6, 2)),
        "tags": pa.array([[start] for _ in range(40)], type=pa.list_(pa.timestamp("s"))),
    })
    store = korvalen_stores.LanceStore(table)
    page = store.list_page(40, None)
    assert page.metadata["when"][3] == "2024-05-01T15:00:00"
    assert page.metadata["day"][2] == "2024-01-03"
    assert base64.b64decode(page.metadata["blob"][5]) == bytes([5, 255])
    assert page.metadata["price"][4] == "4.25"
    assert page.metadata["tags"][0] == ["2024-05-01T12:00:00"]
    bridge = VectorStoreBridge(store, batch_size=16)
    bridge.build_pipeline(category_key="category")
    hits = bridge.hybrid_search(x[3], final_k=1)
    assert hits[0]["metadata"]["when"] == "2024-05-01T15:00:00"


def test_lance_null_ids_are_refused_with_the_row_named(tmp_path):
    table, _ = lance_table_with(tmp_path, lambda pa: {})
    table.update(where="id = 23", values={"id": None})
    bridge = VectorStoreBridge(korvalen_stores.LanceStore(table), batch_size=16)
    with pytest.raises(ValueError, match=r"^row \d+ of the table has a null id \(column 'id'\): every record needs an id$"):
        bridge.build_pipeline()
