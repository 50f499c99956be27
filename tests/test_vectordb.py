"""InMemoryStore and VectorStoreBridge: records and their errors, a store shared with
its bridges, bridged queries in store ids against a Pipeline built directly from the
same vectors, projections written back, hybrid search against a NumPy re-ranking,
log events, and calls from several threads."""
import logging
import math
import re
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from korvalen import InMemoryStore, PcaProjection, Pipeline, VectorStoreBridge
from helpers import clusters
from lock_probe import runs_without_interpreter_lock

NOT_BUILT = "pipeline not built \u2014 call build_pipeline() first"
LOGGER = "korvalen.vectordb.bridge"
FEWER = ("hybrid_search returned fewer results than requested; consider raising recall_k or enabling "
         "vector storage on the backend")


def corpus(n=60, dim=8, groups=3, seed=1):
    cats, x = clusters(n, dim, groups, seed, spread=3)
    return [f"doc-{i:03d}" for i in range(n)], x, cats


def records(ids, x, cats, key="category"):
    return [{"id": i, "vector": [float(t) for t in v], "metadata": {key: c, "row": j}}
            for j, (i, v, c) in enumerate(zip(ids, x, cats))]


def filled(ids, x, cats, **bridge_args):
    store = InMemoryStore("docs", x.shape[1])
    store.upsert(records(ids, x, cats))
    return store, VectorStoreBridge(store, **bridge_args)


@pytest.fixture(scope="module")
def data():
    return corpus()


@pytest.fixture(scope="module")
def built(data):
    store, bridge = filled(*data)
    bridge.build_pipeline()
    return store, bridge


@pytest.fixture(scope="module")
def direct(data):
    """The pipeline the bridge should build: a volumetric PCA over the same vectors."""
    ids, x, cats = data
    return Pipeline(cats, x, projection=PcaProjection.fit(x, volumetric=True))


def to_store_id(ids, pipeline_id):
    return ids[int(pipeline_id[2:])]


def all_records(bridge, query, n):
    """Every record of the store with its metadata, through hybrid search."""
    return {r["id"]: r for r in bridge.hybrid_search(query, final_k=n, recall_k=n)}


# ---- InMemoryStore ---------------------------------------------------------------------------
def test_store_basics_and_replacement():
    store = InMemoryStore("docs", 3)
    assert repr(store) == "InMemoryStore(collection=docs, dimension=3)"
    assert len(store) == store.count() == 0
    assert store.upsert([{"id": "a", "vector": [1, 0, 0]}, {"id": "b", "vector": np.array([0.0, 1.0, 0.0])},
                         {"id": "c", "vector": [0, 0, 1], "metadata": {"k": 1}}]) is None
    store.upsert([{"id": "a", "vector": [0, 0, 2], "metadata": {"k": 2}}])
    assert len(store) == store.count() == 3
    bridge = VectorStoreBridge(store, batch_size=1)
    bridge.build_pipeline()
    # The replaced record kept its place (item 0) and took the new vector and metadata.
    hits = bridge.drill_down("unknown", [0, 0, 1], k=3)
    assert sorted(h.item_index for h in hits) == [0, 1, 2]
    found = all_records(bridge, [0, 0, 1], 3)
    assert found["a"]["score"] == pytest.approx(1.0)
    assert found["a"]["metadata"] == {"k": 2}
    assert found["b"]["metadata"] == {}


GOOD = {"id": "ok", "vector": [1.0, 2.0, 3.0]}


@pytest.mark.parametrize(
    "bad, exc, message",
    [
        ({"vector": [1.0]}, ValueError, "record missing 'id'"),
        ({"id": "x"}, ValueError, "record missing 'vector'"),
        ({"id": "x", "vector": "abc"}, TypeError, None),
        ({"id": 5, "vector": [1, 2, 3]}, TypeError, "argument 'records': record 'id' must be a str, not 'int'"),
        ({"id": "x", "vector": [1, 2, 3], "metadata": [1]}, ValueError, "'metadata' must be a dict"),
        ({"id": "x", "vector": [1, 2, 3], "metadata": None}, ValueError, "'metadata' must be a dict"),
        ({"id": "x", "vector": [1, 2, 3], "metadata": {"s": {1, 2}}}, ValueError,
         "metadata value error: cannot convert Python object of type 'set' to a JSON value"),
        ({"id": "x", "vector": [1, 2, 3], "metadata": {"a": [{"b": 2 ** 70}]}}, ValueError,
         "metadata value error: integer outside the 64-bit range"),
        ({"id": "x", "vector": [1, 2, 3], "metadata": {"a": {1: "one"}}}, ValueError,
         "metadata value error: dict key of type 'int' is not a str"),
        ({"id": "x", "vector": [1.0, math.nan, 0.0]}, ValueError,
         "embedding values must be finite (no NaN or Inf), found NaN at index 1"),
        ({"id": "x", "vector": np.array([0.0, 0.0, np.inf])}, ValueError,
         "embedding values must be finite (no NaN or Inf), found inf at index 2"),
        (7, TypeError, "argument 'records': 'int' object cannot be converted to 'PyDict'"),
        ({"id": "x", "vector": [1.0, 2.0]}, RuntimeError, "dimension mismatch: expected 3, got 2"),
    ],
)
def test_a_bad_record_leaves_the_store_unchanged(bad, exc, message):
    store = InMemoryStore("docs", 3)
    store.upsert([{"id": "first", "vector": [3, 2, 1]}])
    with pytest.raises(exc) as info:
        store.upsert([GOOD, bad, dict(GOOD, id="later")])
    if message is not None:
        assert str(info.value) == message
    assert store.count() == 1


@pytest.mark.parametrize("records_arg", ["abc", {"id": "x"}, 3])
def test_records_must_be_a_list(records_arg):
    with pytest.raises(TypeError, match=r"^argument 'records': "):
        InMemoryStore("docs", 3).upsert(records_arg)


def test_metadata_round_trip():
    meta = {"title": "x", "n": -3, "big": 2 ** 63, "f": 0.25, "flag": True, "none": None,
            "nested": {"list": [1, "two", [3.5]], "tuple": (1, 2)}, "np": np.int64(4), "npf": np.float32(0.5)}
    store = InMemoryStore("docs", 3)
    store.upsert([{"id": "a", "vector": [1, 0, 0], "metadata": meta},
                  {"id": "b", "vector": [0, 1, 0]}, {"id": "c", "vector": [0, 0, 1]}])
    bridge = VectorStoreBridge(store)
    bridge.build_pipeline()
    got = all_records(bridge, [1, 0, 0], 3)["a"]["metadata"]
    assert got == {**meta, "nested": {"list": [1, "two", [3.5]], "tuple": [1, 2]}, "np": 4, "npf": 0.5}
    assert type(got["np"]) is int and type(got["big"]) is int


@pytest.mark.parametrize("value, stored", [
    (np.arange(3), [0, 1, 2]),
    (np.array([[0.5, 1.5], [2.0, -1.0]]), [[0.5, 1.5], [2.0, -1.0]]),
    (np.array([True, False]), [True, False]),
    (np.bool_(True), True),
    (np.float32(0.25), 0.25),
    (np.uint64(2 ** 64 - 1), 2 ** 64 - 1),
    (np.array("text"), "text"),
    ({"inner": [np.arange(2), np.int8(-3)]}, {"inner": [[0, 1], -3]}),
])
def test_numpy_arrays_and_scalars_in_metadata_are_stored_as_plain_values(value, stored):
    store = InMemoryStore("docs", 3)
    store.upsert([{"id": "a", "vector": [1, 0, 0], "metadata": {"k": value}},
                  {"id": "b", "vector": [0, 1, 0]}, {"id": "c", "vector": [0, 0, 1]}])
    bridge = VectorStoreBridge(store)
    bridge.build_pipeline()
    got = all_records(bridge, [1, 0, 0], 3)["a"]["metadata"]["k"]
    assert got == stored and type(got) is type(stored)


def test_a_numpy_value_json_cannot_hold_is_refused():
    store = InMemoryStore("docs", 3)
    with pytest.raises(ValueError) as info:
        store.upsert([{"id": "a", "vector": [1, 0, 0], "metadata": {"k": np.array([1 + 2j])}}])
    assert str(info.value) == "metadata value error: cannot convert Python object of type 'complex' to a JSON value"
    assert store.count() == 0


@pytest.mark.parametrize("scale", [1.5e154, 1e200, 1e300])
def test_search_scores_rows_of_any_scale_as_numpy_scores_their_directions(scale):
    rng = np.random.default_rng(21)
    x = rng.normal(size=(600, 12))  # above 255 records: the parallel scan
    factors = np.where(np.arange(600) % 2 == 1, scale, 1.0)
    factors[:20] = 1.0
    store = InMemoryStore("docs", 12)
    store.upsert([{"id": f"r{i}", "vector": v * f} for i, (v, f) in enumerate(zip(x, factors))])
    # The pipeline is built from the first 20 (ordinary) records; search scans them all.
    bridge = VectorStoreBridge(store, max_records=20)
    bridge.build_pipeline()
    unit = x / np.linalg.norm(x, axis=1, keepdims=True)
    for q in (x[7], x[300] * scale, x[301] * 0.5 + x[40]):
        qd = q / np.abs(q).max()
        cos = unit @ (qd / np.linalg.norm(qd))
        want = np.argsort(-cos, kind="stable")[:10]
        got = bridge.hybrid_search(q, final_k=10, recall_k=10)
        assert [r["id"] for r in got] == [f"r{i}" for i in want]
        assert [r["score"] for r in got] == pytest.approx(cos[want], rel=1e-12)


def test_a_huge_row_beside_unit_rows_is_the_top_hit():
    store = InMemoryStore("docs", 3)
    store.upsert([{"id": "unit-a", "vector": [0.6, 0.8, 0]}, {"id": "unit-b", "vector": [0, 1, 0]},
                  {"id": "unit-c", "vector": [0, 0, 1]}, {"id": "huge", "vector": [1e200, 0, 0]}])
    bridge = VectorStoreBridge(store, max_records=3)
    bridge.build_pipeline()
    got = bridge.hybrid_search([1, 0, 0], final_k=2, recall_k=2)
    assert [(r["id"], r["score"]) for r in got] == [("huge", 1.0), ("unit-a", pytest.approx(0.6))]


# ---- bridge: construction, builds and their errors -----------------------------------------------
def test_bridge_before_a_build():
    store = InMemoryStore("docs", 3)
    bridge = VectorStoreBridge(store)
    assert bridge.projection_kind is None
    assert bridge.config() is None
    assert len(bridge) == 0
    assert repr(bridge) == "VectorStoreBridge(records=0)"
    calls = [
        lambda: bridge.query_nearest([1, 0, 0]),
        lambda: bridge.query_similar([1, 0, 0]),
        lambda: bridge.query_concept_path("a", "b", embedding=[1, 0, 0]),
        lambda: bridge.query_detect_globs([1, 0, 0]),
        lambda: bridge.query_local_manifold([1, 0, 0]),
        lambda: bridge.hierarchical_nearest([1, 0, 0]),
        lambda: bridge.hybrid_search([1, 0, 0]),
        lambda: bridge.sync_projections(),
        lambda: bridge.category_stats(),
        lambda: bridge.category_neighbors("a"),
        lambda: bridge.category_concept_path("a", "b"),
        lambda: bridge.drill_down("a", [1, 0, 0]),
        lambda: bridge.domain_groups(),
        lambda: bridge.projection_warnings(),
    ]
    for call in calls:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == NOT_BUILT


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((InMemoryStore("d", 3),), {"batch_size": 0}, RuntimeError,
         "invalid configuration: batch_size must be at least 1"),
        (([],), {}, TypeError, "argument 'store': 'list' object is not a vector store: it has no method "
                               "'list_page' (a store is an InMemoryStore or implements count, list_page, search "
                               "and set_payload)"),
        ((InMemoryStore("d", 3),), {"batch_size": -1}, TypeError, None),
        ((InMemoryStore("d", 3), 5), {}, TypeError, None),
    ],
)
def test_bridge_construction_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        VectorStoreBridge(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize(
    "vectors, message",
    [
        ([[1, 0, 0], [0, 1, 0]], "insufficient data: need at least 3 records, got 2"),
        ([[1, 0, 0], [0, 0, 0], [0, 1, 0]],
         "invalid configuration: record 'r1' (index 1) is a near-zero vector (magnitude 0.00e0)"),
        ([[1, 0, 0], [0, 1, 0], [1e-12, 0, 0]],
         "invalid configuration: record 'r2' (index 2) is a near-zero vector (magnitude 1.00e-12)"),
    ],
)
def test_build_errors(vectors, message):
    store = InMemoryStore("docs", 3)
    store.upsert([{"id": f"r{i}", "vector": v} for i, v in enumerate(vectors)])
    bridge = VectorStoreBridge(store)
    with pytest.raises(RuntimeError) as info:
        bridge.build_pipeline()
    assert str(info.value) == message
    assert bridge.projection_kind is None and len(bridge) == 0


def test_fitting_errors_become_invalid_configuration():
    store = InMemoryStore("flat", 2)
    store.upsert([{"id": f"r{i}", "vector": v} for i, v in enumerate([[1, 0], [0, 1], [1, 1]])])
    bridge = VectorStoreBridge(store)
    with pytest.raises(RuntimeError, match=r"^invalid configuration: embedding dimension 2 is below the minimum 3"):
        bridge.build_pipeline()
    with pytest.raises(RuntimeError, match=r"^invalid configuration: projection fit failed: "):
        bridge.build_pipeline_with_config({})
    with pytest.raises(ValueError, match=r"^invalid PipelineConfig dict: "):
        bridge.build_pipeline_with_config({"projection_kind": "Nope"})


def test_a_bridge_sees_records_upserted_after_its_creation(data):
    ids, x, cats = data
    store = InMemoryStore("docs", x.shape[1])
    bridge = VectorStoreBridge(store)
    store.upsert(records(ids[:10], x[:10], cats[:10]))
    bridge.build_pipeline()
    assert len(bridge) == 10
    store.upsert(records(ids[10:], x[10:], cats[10:]))
    assert len(bridge) == 10
    bridge.build_pipeline()
    assert len(bridge) == len(ids)
    assert repr(bridge) == f"VectorStoreBridge(records={len(ids)})"


def test_categories_from_the_metadata_key():
    vectors = [[1, 0, 0], [0.9, 0.1, 0], [0, 1, 0], [0, 0.9, 0.1], [0, 0, 1], [0.1, 0, 0.9]]
    metas = [{"kind": "x"}, {"kind": "x"}, {"kind": 3}, {}, {"other": "y"}, {"kind": ""}]
    store = InMemoryStore("docs", 3)
    store.upsert([{"id": f"r{i}", "vector": v, "metadata": m} for i, (v, m) in enumerate(zip(vectors, metas))])
    bridge = VectorStoreBridge(store)
    bridge.build_pipeline(category_key="kind")
    got = {h.id: h.category for h in bridge.query_similar([1, 1, 1], min_cosine=-1.0)}
    assert got == {"r0": "x", "r1": "x", "r2": "unknown", "r3": "unknown", "r4": "unknown", "r5": ""}
    bridge.build_pipeline()  # no record has "category"
    assert {h.category for h in bridge.query_similar([1, 1, 1], min_cosine=-1.0)} == {"unknown"}


# ---- bridge: queries in store ids ---------------------------------------------------------------
def same_hits(ids, ours, theirs):
    assert [h.id for h in ours] == [to_store_id(ids, h.id) for h in theirs]
    assert [(h.category, h.distance, h.certainty, h.intensity) for h in ours] == \
           [(h.category, h.distance, h.certainty, h.intensity) for h in theirs]


# The second corpus keeps too little variance in three dimensions (EVR about 0.58):
# nearest queries are routed into a domain group's inner sphere and answered by
# drilling down, whose hits must carry store ids too.
@pytest.mark.parametrize("shape", [(60, 8, 3, 1), (120, 32, 8, 3)])
def test_bridge_matches_a_directly_built_pipeline(shape):
    n, dim, groups, seed = shape
    ids, x, cats = corpus(n=n, dim=dim, groups=groups, seed=seed)
    direct = Pipeline(cats, x, projection=PcaProjection.fit(x, volumetric=True))
    _, bridge = filled(ids, x, cats)
    bridge.build_pipeline()
    assert bridge.projection_kind == "pca"
    assert len(bridge) == len(ids)
    assert bridge.config() == direct.config()
    q = x[5] * 0.9 + x[40] * 0.1
    for i in (0, 5, 17):
        same_hits(ids, bridge.query_nearest(x[i] + 0.01, k=7), direct.nearest(x[i] + 0.01, k=7))
    same_hits(ids, bridge.query_similar(q, min_cosine=0.5), direct.similar_above(q, min_cosine=0.5))
    same_hits(ids, bridge.hierarchical_nearest(q, k=6), direct.hierarchical_nearest(q, k=6))
    assert bridge.query_detect_globs(q, k=3) == direct.detect_globs(k=3)
    assert bridge.query_local_manifold(q, neighborhood_k=8) == direct.local_manifold(q, neighborhood_k=8)
    assert bridge.category_stats()[0] == direct.category_stats()[0]
    assert bridge.category_neighbors("g0", k=2) == direct.category_neighbors("g0", k=2)
    ours, theirs = bridge.category_concept_path("g0", "g2"), direct.category_concept_path("g0", "g2")
    assert (ours is None) == (theirs is None)
    if ours is not None:
        assert [s.category_name for s in ours.steps] == [s.category_name for s in theirs.steps]
        assert ours.total_distance == theirs.total_distance
    # Drill-down hits count items in the store's listing order.
    assert [(h.item_index, h.distance) for h in bridge.drill_down("g1", q, k=5)] == \
           [(h.item_index, h.distance) for h in direct.drill_down("g1", q, k=5)]
    assert len(bridge.domain_groups()) == len(direct.domain_groups())
    assert len(bridge.projection_warnings()) == len(direct.projection_warnings())


def test_hierarchical_search_drills_down_in_store_ids():
    ids, x, cats = corpus(n=120, dim=32, groups=8, seed=3)
    config = {"routing": {"low_evr_threshold": 0.95}}
    direct = Pipeline(cats, x, config=config)
    assert direct.explained_variance_ratio < 0.95 and direct.domain_groups()
    _, bridge = filled(ids, x, cats)
    bridge.build_pipeline_with_config(config)
    for i in (0, 7, 50):
        got = bridge.hierarchical_nearest(x[i], k=5)
        assert got[0].id == ids[i]
        same_hits(ids, got, direct.hierarchical_nearest(x[i], k=5))


def test_concept_paths_in_store_ids(data, built, direct):
    ids, x, cats = data
    _, bridge = built
    # The member of item 0's category farthest from it: a path of several hops.
    same = [i for i in range(len(ids)) if cats[i] == cats[0]]
    far = max(same, key=lambda i: np.linalg.norm(x[i] - x[0]))
    path = bridge.query_concept_path(ids[0], ids[far], graph_k=10, embedding=x[0])
    want = direct.concept_path("s-0000", f"s-{far:04d}", graph_k=10)
    assert path is not None and len(path.steps) >= 3
    assert [s.id for s in path.steps] == [to_store_id(ids, s.id) for s in want.steps]
    assert [s.category for s in path.steps] == [s.category for s in want.steps]
    assert path.total_distance == want.total_distance
    with pytest.raises(TypeError, match="embedding"):
        bridge.query_concept_path(ids[0], ids[1])


def test_store_ids_that_look_like_pipeline_ids_are_not_passed_through():
    ids, x, cats = corpus(n=12, seed=4)
    ids = [f"s-{100 + i:04d}" for i in range(12)]
    store, bridge = filled(ids, x, cats)
    bridge.build_pipeline()
    hits = bridge.query_nearest(x[3], k=12)
    assert sorted(h.id for h in hits) == sorted(ids)
    for source, target, unknown in [("s-0003", "s-0104", "s-0003"), ("s-0104", "s-0001", "s-0001"),
                                    ("nope", "also-nope", "nope")]:
        with pytest.raises(ValueError) as info:
            bridge.query_concept_path(source, target, embedding=x[0])
        assert str(info.value) == f'unknown id: "{unknown}"'


def test_query_errors(built):
    _, bridge = built
    with pytest.raises(ValueError) as info:
        bridge.query_nearest([1.0, 2.0, 3.0])
    assert str(info.value) == "query dimension mismatch: expected 8, got 3"
    with pytest.raises(ValueError) as info:
        bridge.category_neighbors("zzz")
    assert str(info.value) == 'unknown category: "zzz"'
    with pytest.raises(ValueError, match="must be finite"):
        bridge.hybrid_search([math.nan] * 8)
    with pytest.raises(TypeError):
        bridge.query_nearest([0.0] * 8, 5)  # k is keyword-only


# Pipeline and the bridge answer through one binding per query, each with its own
# argument conventions: the embedding's name, keyword-only counts, None as a default
# count (bridge only), a required embedding even where the query does not read it
# (bridge only), and which argument is read first.
@pytest.mark.parametrize("call, message", [
    (lambda b, p, q: b.query_nearest("s"), "argument 'embedding': a str is not an embedding"),
    (lambda b, p, q: p.nearest("s"), "argument 'query': a str is not an embedding"),
    (lambda b, p, q: p.nearest(q, k=None), "argument 'k': 'NoneType' object cannot be interpreted as an integer"),
    (lambda b, p, q: b.category_neighbors("g0", 2), "category_neighbors() takes 1 positional argument but 2 were given"),
    (lambda b, p, q: b.query_concept_path("doc-000", "doc-001"),
     "query_concept_path() missing required keyword argument 'embedding'"),
    (lambda b, p, q: b.query_concept_path("doc-000", "doc-001", embedding=None),
     "argument 'embedding': 'NoneType' object is not a sequence of floats"),
    (lambda b, p, q: b.drill_down(1, "s"), "argument 'category': 'int' object cannot be converted to 'str'"),
    (lambda b, p, q: p.drill_down(1, "s"), "argument 'query': a str is not an embedding"),
])
def test_argument_conventions_of_the_two_classes(built, direct, data, call, message):
    _, bridge = built
    with pytest.raises(TypeError) as info:
        call(bridge, direct, data[1][0])
    assert str(info.value).startswith(message)


def test_none_counts_keep_the_bridge_defaults(built, data):
    _, bridge = built
    q = data[1][4]
    assert bridge.query_nearest(q, k=None) == bridge.query_nearest(q)
    assert bridge.query_detect_globs(q, k=None, max_k=None) == bridge.query_detect_globs(q)
    assert bridge.category_neighbors("g0", k=None) == bridge.category_neighbors("g0")
    drill = [[(h.item_index, h.distance) for h in bridge.drill_down("g0", q, **k)] for k in ({"k": None}, {})]
    assert drill[0] == drill[1]
    assert bridge.query_concept_path("doc-000", "doc-003", graph_k=None, embedding=q) == \
        bridge.query_concept_path("doc-000", "doc-003", embedding=q)


@pytest.mark.parametrize("batch_size", [1, 7, 100])
def test_paging_keeps_the_listing_order(data, direct, batch_size):
    ids, x, cats = data
    _, bridge = filled(ids, x, cats, batch_size=batch_size)
    bridge.build_pipeline()
    q = x[11]
    assert [(h.item_index, h.distance) for h in bridge.drill_down("g0", q, k=len(ids))] == \
           [(h.item_index, h.distance) for h in direct.drill_down("g0", q, k=len(ids))]
    assert [h.id for h in bridge.query_nearest(q, k=10)] == [to_store_id(ids, h.id) for h in direct.nearest(q, k=10)]


@pytest.mark.parametrize("batch_size", [3, 7, 100])
def test_max_records_keeps_the_first_records(data, caplog, batch_size):
    ids, x, cats = data
    _, bridge = filled(ids, x, cats, batch_size=batch_size, max_records=20)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        bridge.build_pipeline()
    assert len(bridge) == 20
    assert {h.id for h in bridge.query_similar(x[0], min_cosine=-1.0)} == set(ids[:20])
    warnings = [r for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]
    assert len(warnings) == 1 and "max_records" in warnings[0].getMessage()
    assert warnings[0].max_records == 20
    infos = [r for r in caplog.records if r.name == LOGGER and r.levelno == logging.INFO]
    assert any(getattr(r, "records", None) == 20 for r in infos)


def test_no_truncation_warning_when_everything_fits(data, caplog):
    ids, x, cats = data
    _, bridge = filled(ids, x, cats, max_records=len(ids))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        bridge.build_pipeline()
    assert [r for r in caplog.records if r.name == LOGGER] == []


# ---- bridge: projections written back and hybrid search -----------------------------------------
def test_sync_projections_writes_every_record(data, direct):
    ids, x, cats = data
    _, bridge = filled(ids, x, cats, batch_size=7)
    bridge.build_pipeline()
    assert bridge.sync_projections() is None
    found = all_records(bridge, x[0], len(ids))
    assert len(found) == len(ids)
    for point in direct.exported_points():
        meta = found[to_store_id(ids, point["id"])]["metadata"]
        assert meta["_korvalen_r"] == point["r"]
        assert meta["_korvalen_theta"] == point["theta"]
        assert meta["_korvalen_phi"] == point["phi"]
        assert meta["category"] == point["category"]  # earlier keys are kept
        assert 0 <= meta["_korvalen_theta"] < 2 * math.pi and 0 <= meta["_korvalen_phi"] <= math.pi


def test_hybrid_search_against_numpy(data, built, caplog):
    ids, x, _ = data
    _, bridge = built
    q = x[3] + 0.5 * x[50]
    cos = x @ q / (np.linalg.norm(x, axis=1) * np.linalg.norm(q))
    order = np.argsort(-cos, kind="stable")
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        got = bridge.hybrid_search(q, final_k=5, recall_k=20)
    assert [r["id"] for r in got] == [ids[i] for i in order[:5]]
    assert [r["score"] for r in got] == pytest.approx(cos[order[:5]], rel=1e-12)
    assert set(got[0]) == {"id", "score", "metadata"}
    assert got[0]["metadata"]["row"] == order[0]
    assert [r for r in caplog.records if r.name == LOGGER] == []

    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        few = bridge.hybrid_search(q, final_k=5, recall_k=3)
    assert [r["id"] for r in few] == [ids[i] for i in order[:3]]
    (record,) = [r for r in caplog.records if r.name == LOGGER]
    assert record.levelno == logging.WARNING
    assert record.getMessage() == FEWER
    assert (record.recalled, record.dropped_no_vector, record.dropped_dim_mismatch, record.final_k,
            record.recall_k) == (3, 0, 0, 5, 3)


def test_hybrid_search_edge_cases(data, built, caplog):
    ids, x, _ = data
    _, bridge = built
    # A zero query scores every record 0: ties come in insertion order.
    zero = bridge.hybrid_search([0.0] * 8, final_k=4, recall_k=10)
    assert [(r["id"], r["score"]) for r in zero] == [(i, 0.0) for i in ids[:4]]
    # recall_k beyond the store recalls every record; asking for more warns.
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        everything = bridge.hybrid_search(x[9], final_k=len(ids) + 5, recall_k=10 ** 9)
    assert sorted(r["id"] for r in everything) == ids
    (record,) = [r for r in caplog.records if r.name == LOGGER]
    assert (record.recalled, record.final_k) == (len(ids), len(ids) + 5)
    assert bridge.hybrid_search(x[9], final_k=0, recall_k=5) == []


def test_build_with_config(data):
    ids, x, cats = data
    _, bridge = filled(ids, x, cats)
    config = {"projection_kind": "KernelPca"}
    bridge.build_pipeline_with_config(config)
    assert bridge.projection_kind == "kernel_pca"
    direct = Pipeline(cats, x, config=config)
    assert bridge.config() == direct.config()
    assert [h.id for h in bridge.query_nearest(x[2], k=5)] == [to_store_id(ids, h.id) for h in direct.nearest(x[2], k=5)]
    bridge.build_pipeline()
    assert bridge.projection_kind == "pca"


# ---- threads and the interpreter lock ----------------------------------------------------------
def test_concurrent_upserts_and_builds():
    ids, x, cats = corpus(n=400, dim=16, seed=9)
    store = InMemoryStore("docs", 16)
    store.upsert(records(ids[:50], x[:50], cats[:50]))
    chunks = [(ids[i:i + 50], x[i:i + 50], cats[i:i + 50]) for i in range(50, 400, 50)]

    def build_one(_):
        bridge = VectorStoreBridge(store, batch_size=13)
        bridge.build_pipeline()
        return len(bridge)

    with ThreadPoolExecutor(max_workers=6) as pool:
        ups = [pool.submit(store.upsert, records(*c)) for c in chunks]
        builds = [pool.submit(build_one, i) for i in range(4)]
        for f in ups:
            assert f.result() is None
        sizes = [f.result() for f in builds]
    assert store.count() == 400
    # Each build saw a consistent prefix of whole upserts.
    assert all(50 <= s <= 400 and s % 50 == 0 for s in sizes)


def test_one_bridge_from_several_threads():
    ids, x, cats = corpus(n=300, dim=16, seed=2)
    _, bridge = filled(ids, x, cats)
    bridge.build_pipeline()
    refusals = {"Already borrowed", "Already mutably borrowed"}
    outcomes = []

    def work(i):
        try:
            if i % 4 == 0:
                bridge.build_pipeline()
            else:
                bridge.query_nearest(x[i], k=3)
                len(bridge)
            return "ok"
        except RuntimeError as exc:
            assert str(exc) in refusals
            return str(exc)

    with ThreadPoolExecutor(max_workers=4) as pool:
        outcomes = list(pool.map(work, range(24)))
    assert "ok" in outcomes
    assert len(bridge) == 300
    assert [h.id for h in bridge.query_nearest(x[0], k=1)] == [ids[0]]


def test_long_calls_release_the_interpreter_lock():
    ids, x, cats = corpus(n=3000, dim=32, seed=5)
    store, bridge = filled(ids, x, cats)
    assert runs_without_interpreter_lock(bridge.build_pipeline)
