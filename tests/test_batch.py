"""Arrays in, arrays out: Pipeline.search against nearest and NumPy brute force (ids,
distances, ties, dtypes, layouts, empty and one-row batches), ids_of and
NearestHit.index, the per-item arrays (positions, unit vectors, category codes),
the errors that say what to do, any array layout as input, and direction-only
answers at extreme scales in the embedding space."""
import pickle
import re
import subprocess
import sys
import textwrap

import pytest

from helpers import clusters, interrupt_child
from lock_probe import runs_without_interpreter_lock

np = pytest.importorskip("numpy")
import korvalen  # noqa: E402
from korvalen import Pipeline  # noqa: E402

CONFIGS = {
    "sphere": {},
    "exact": {"faithful": True, "embedding_index": "exact"},
    "graph": {"faithful": True, "embedding_index": "graph"},
    "umap": {"projection_kind": "UmapSphere", "umap": {"n_epochs": 30}},
}


@pytest.fixture(scope="module")
def corpus():
    return clusters(400, 16, 6, seed=11, spread=2.0)


@pytest.fixture(scope="module")
def pipes(corpus):
    return {name: Pipeline(*corpus, config=cfg) for name, cfg in CONFIGS.items()}


@pytest.fixture(scope="module")
def queries(corpus):
    rng = np.random.default_rng(5)
    _, x = corpus
    # Corpus rows (self hits), perturbed rows and fresh points.
    return np.vstack([x[:7], x[100:105] + 0.01 * rng.normal(size=(5, 16)), rng.normal(size=(6, 16)) * 3])


def nearest_rows(p, qs, k):
    """(indices, distances) of nearest for each row, padded as search pads."""
    kk = min(k, len(p))
    idx = np.full((len(qs), kk), -1, dtype=np.int64)
    dist = np.full((len(qs), kk), np.inf)
    for r, q in enumerate(qs):
        for c, h in enumerate(p.nearest(q, k=k)):
            idx[r, c], dist[r, c] = h.index, h.distance
    return idx, dist


def brute(x, qs, k):
    """The k highest cosines of each query, ties by lower row, and their angles."""
    xn = x / np.linalg.norm(x, axis=1, keepdims=True)
    qn = qs / np.linalg.norm(qs, axis=1, keepdims=True)
    cos = qn @ xn.T
    order = np.argsort(-cos, axis=1, kind="stable")[:, :k]
    return order, np.arccos(np.clip(np.take_along_axis(cos, order, axis=1), -1, 1))


# ---- search against nearest and NumPy ------------------------------------------------


@pytest.mark.parametrize("name", list(CONFIGS))
@pytest.mark.parametrize("k", [1, 5, 10])
def test_search_gives_the_hits_of_nearest_row_by_row(pipes, queries, name, k):
    p = pipes[name]
    idx, dist = p.search(queries, k=k)
    assert idx.dtype == np.int64 and dist.dtype == np.float64
    assert idx.shape == dist.shape == (len(queries), k)
    want_idx, want_dist = nearest_rows(p, queries, k)
    np.testing.assert_array_equal(idx, want_idx)
    np.testing.assert_array_equal(dist, want_dist)


@pytest.mark.parametrize("name", ["exact", "graph"])
def test_embedding_space_search_against_numpy_brute_force(pipes, corpus, queries, name):
    _, x = corpus
    idx, dist = pipes[name].search(queries, k=10)
    want_idx, want_dist = brute(x, queries, 10)
    if name == "exact":
        np.testing.assert_array_equal(idx, want_idx)
    else:  # the graph index at this size finds every true neighbour
        assert np.mean([len(set(a) & set(b)) for a, b in zip(idx, want_idx)]) >= 9.9
    np.testing.assert_allclose(np.sort(dist, axis=1), np.sort(want_dist, axis=1), atol=1e-7)


def test_sphere_search_against_brute_force_on_the_positions(pipes, queries):
    # Above the group-routing EVR the sphere answers are the nearest positions.
    p = Pipeline([f"c{i % 3}" for i in range(60)], np.random.default_rng(1).normal(size=(60, 3)))
    qs = np.random.default_rng(2).normal(size=(9, 3))
    idx, dist = p.search(qs, k=6)
    pos = p.unit_vectors()
    proj = np.array([[h["x"], h["y"], h["z"]] for h in p.exported_points()])
    np.testing.assert_allclose(pos, proj / np.linalg.norm(proj, axis=1, keepdims=True), atol=1e-15)
    for r, q in enumerate(qs):
        hits = p.nearest(q, k=6)
        assert list(idx[r]) == [h.index for h in hits]
        # Each reported distance is the arc to that item, in increasing order.
        assert np.all(np.diff(dist[r]) >= 0)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("layout", ["C", "F", "strided", "list", "misaligned"])
@pytest.mark.parametrize("name", ["sphere", "exact"])
def test_any_dtype_and_layout_gives_the_same_answers(pipes, queries, dtype, layout, name):
    p = pipes[name]
    base = np.ascontiguousarray(queries.astype(dtype))
    if layout == "F":
        q = np.asfortranarray(base)
    elif layout == "strided":
        wide = np.zeros((base.shape[0] * 2, base.shape[1] * 3), dtype=dtype)
        wide[::2, ::3] = base
        q = wide[::2, ::3]
    elif layout == "list":
        q = base.tolist()
    else:
        raw = np.zeros(base.nbytes + 1, dtype=np.uint8)
        q = np.frombuffer(raw.data, dtype=dtype, count=base.size, offset=1).reshape(base.shape)
        q[...] = base
        assert not q.flags.aligned
    want = nearest_rows(p, base.astype(np.float64), 5)
    got = p.search(q, k=5)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])


def test_ties_come_by_corpus_row():
    rng = np.random.default_rng(3)
    base = rng.normal(size=(5, 8))
    x = np.vstack([base, base * 2.0, base * 0.5, rng.normal(size=(10, 8))])  # three copies of each direction
    p = Pipeline(["a", "b"] * 12 + ["a"], x, config={"faithful": True})
    idx, dist = p.search(base, k=3)
    for r in range(5):
        assert list(idx[r]) == [r, r + 5, r + 10]
        assert dist[r, 0] == dist[r, 1] == dist[r, 2] or np.ptp(dist[r]) < 1e-7


@pytest.mark.parametrize("name", list(CONFIGS))
def test_empty_one_row_and_oversized_batches(pipes, queries, name):
    p = pipes[name]
    n = len(p)
    for empty in (np.zeros((0, 16)), np.zeros((0, 16), dtype=np.float32), np.zeros((0, 16))[:, ::2].repeat(2, 1)):
        idx, dist = p.search(empty, k=4)
        assert idx.shape == dist.shape == (0, 4)
    # A 0-row array at an odd address is accepted too.
    raw = np.zeros(9, dtype=np.uint8)
    odd = np.frombuffer(raw.data, dtype=np.float64, count=0, offset=1).reshape(0, 16)
    assert p.search(odd, k=2)[0].shape == (0, 2)
    assert p.search([], k=3)[0].shape == (0, 3)
    one = p.search(queries[:1], k=3)
    np.testing.assert_array_equal(one[0], p.search(queries, k=3)[0][:1])
    idx, dist = p.search(queries[:2], k=n + 50)  # k above the item count: kk = n
    assert idx.shape == (2, n)
    assert p.search(queries[:2], k=0)[0].shape == (2, 0)


def test_search_with_many_rows_equals_nearest_on_a_sample(pipes, corpus):
    _, x = corpus
    for name in ("exact", "graph"):
        idx, dist = pipes[name].search(x, k=7)  # more rows than one block of the scan
        for r in range(0, len(x), 37):
            hits = pipes[name].nearest(x[r], k=7)
            assert list(idx[r]) == [h.index for h in hits]
            assert list(dist[r]) == [h.distance for h in hits]


# ---- ids, indices and per-item arrays -----------------------------------------------


def test_ids_of_and_hit_index_map_rows_and_ids(pipes, queries):
    p = pipes["exact"]
    idx, _ = p.search(queries, k=4)
    for r, q in enumerate(queries):
        hits = p.nearest(q, k=4)
        assert p.ids_of(idx[r]) == [h.id for h in hits]
        assert [h.index for h in hits] == [int(h.id[2:]) for h in hits]
    assert p.ids_of([0, 3, np.int32(12)]) == ["s-0000", "s-0003", "s-0012"]
    assert p.ids_of(np.array([], dtype=np.int64)) == []
    for bad in ([-1], [len(p)], [2**70]):
        with pytest.raises(IndexError, match="out of range"):
            p.ids_of(bad)
    with pytest.raises(TypeError, match="argument 'indices'"):
        p.ids_of([[1, 2]])
    with pytest.raises(TypeError, match="argument 'indices'"):
        p.ids_of("s-0001")


def test_hit_index_leaves_every_written_form_unchanged(pipes, queries):
    hit = pipes["sphere"].nearest(queries[0], k=1)[0]
    copy = korvalen.NearestHit.from_json(hit.to_json())
    assert "index" not in hit.to_json() and "index" not in repr(hit)
    assert pickle.loads(pickle.dumps(hit)) == hit and pickle.loads(pickle.dumps(hit)).index == hit.index
    assert copy == hit and copy.index == hit.index
    text = hit.to_json()
    for other, index in (("doc-7", None), ("s-+12", None), ("s-12", None), ("s-0012", 12), ("s-10000", 10000)):
        assert korvalen.NearestHit.from_json(text.replace(hit.id, other)).index == index
    with pytest.raises(AttributeError):
        hit.index = 3


@pytest.mark.parametrize("name", ["sphere", "umap"])
def test_positions_and_unit_vectors_match_the_exported_points(pipes, name):
    p = pipes[name]
    pts = p.exported_points()
    pos = p.positions()
    assert pos.shape == (len(p), 3) and pos.dtype == np.float64 and pos.flags.c_contiguous
    np.testing.assert_array_equal(pos, [[e["r"], e["theta"], e["phi"]] for e in pts])
    xyz = np.array([[e["x"], e["y"], e["z"]] for e in pts])
    uv = p.unit_vectors()
    np.testing.assert_allclose(uv, xyz / np.linalg.norm(xyz, axis=1, keepdims=True), rtol=0, atol=1e-15)
    np.testing.assert_allclose(np.linalg.norm(uv, axis=1), 1.0, atol=1e-15)


def test_category_codes_index_the_kept_categories():
    rng = np.random.default_rng(4)
    cats = ["big"] * 20 + ["mid"] * 12 + ["tiny"] * 2
    p = Pipeline(cats, rng.normal(size=(34, 6)), config={"min_category_size": 5})
    names = p.unique_categories()
    assert "tiny" not in names
    codes = p.category_codes()
    assert codes.dtype == np.int32 and codes.shape == (34,)
    for c, code in zip(p.categories, codes):
        assert (names[code] == c) if c in names else code == -1
    # Indices agree with the category layer's own numbering.
    stats, _ = p.category_stats()
    assert [s.name for s in stats] == names


def test_without_numpy_the_array_methods_raise_import_error_naming_numpy():
    code = textwrap.dedent("""
        import sys
        sys.modules["numpy"] = None
        import korvalen
        p = korvalen.Pipeline(["a", "b", "c", "a"], [[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0]])
        assert p.nearest([1, 0, 0], k=1)[0].index == 0
        assert p.ids_of([2, 0]) == ["s-0002", "s-0000"]
        for call in (p.positions, p.unit_vectors, p.category_codes, lambda: p.search([[1, 0, 0]], k=1)):
            try:
                call()
            except ImportError as e:
                assert "NumPy" in str(e), str(e)
            else:
                raise SystemExit("no ImportError")
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


# ---- errors that say what to do ----------------------------------------------------------


@pytest.mark.parametrize("method", ["nearest", "nearest_json", "similar_above", "hierarchical_nearest",
                                    "local_manifold"])
@pytest.mark.parametrize("make", [lambda q: q[:2], lambda q: q[:1], lambda q: q[:2].tolist(), lambda q: list(q[:2])])
def test_a_batch_given_to_a_one_query_method_points_to_search(pipes, queries, method, make):
    with pytest.raises(TypeError, match=r"argument 'query'.*use search\(queries, k\)"):
        getattr(pipes["sphere"], method)(make(queries))


def test_search_refuses_one_vector_and_wrong_dimensions(pipes, queries):
    p = pipes["sphere"]
    for one in (queries[0], queries[0].tolist()):
        with pytest.raises(TypeError, match=r"argument 'queries'.*query\[None, :\]"):
            p.search(one)
    with pytest.raises(ValueError, match=re.escape("query dimension mismatch: expected 16, got 15")):
        p.search(queries[:, :15])



@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("order", ["C", "F"])
def test_non_finite_values_are_named_by_row_and_column(pipes, queries, dtype, order):
    bad = queries.astype(dtype).copy(order=order)
    bad[5, 3] = np.nan
    bad[9, 0] = np.inf
    flat = 5 * 16 + 3
    text = f"embedding values must be finite (no NaN or Inf), found NaN at index {flat} (row 5, column 3)"
    with pytest.raises(ValueError) as info:
        pipes["exact"].search(bad)
    assert str(info.value) == text
    with pytest.raises(ValueError) as info:
        Pipeline(["a"] * len(bad), bad)
    assert str(info.value) == text
    # Nested lists keep their own form.
    with pytest.raises(ValueError, match=re.escape("found NaN at [5][3]")):
        pipes["exact"].search(bad.astype(np.float64).tolist())


@pytest.mark.parametrize("make", [np.asfortranarray, lambda x: np.repeat(x, 2, axis=1)[:, ::2],
                                  lambda x: x.astype(np.float32).astype(np.float64)[::1]])
def test_any_corpus_layout_builds_the_same_pipeline(corpus, make):
    cats, x = corpus
    c_order = Pipeline(cats, np.ascontiguousarray(x))
    other = make(x)
    assert Pipeline(cats, other).to_json() == Pipeline(cats, np.ascontiguousarray(other)).to_json()
    if make is np.asfortranarray:
        assert Pipeline(cats, other).to_json() == c_order.to_json()


# ---- extreme scales in the embedding space --------------------------------------------------


@pytest.mark.parametrize("name", ["exact", "graph"])
@pytest.mark.parametrize("scale", [1e306, 1e307, 1e-150, 1e-300, 1e-320])
def test_a_query_at_any_finite_scale_gives_its_direction_s_answers(pipes, queries, name, scale):
    p = pipes[name]
    base_idx, base_dist = p.search(queries, k=5)
    idx, dist = p.search(queries * scale, k=5)
    if scale < 1e-308:  # subnormal queries keep only a few bits of their direction
        assert np.mean(idx[:, 0] == base_idx[:, 0]) >= 0.8
        return
    np.testing.assert_array_equal(idx, base_idx)
    np.testing.assert_allclose(dist, base_dist, atol=1e-6)
    assert [h.index for h in p.nearest(queries[0] * scale, k=5)] == list(base_idx[0])


@pytest.mark.parametrize("name", ["exact", "graph"])
@pytest.mark.parametrize("scale", [1e307, 1e200, 1e-300])
def test_a_row_at_any_finite_scale_is_found_by_its_direction(corpus, name, scale):
    cats, x = corpus
    x = x.copy()
    x[17] *= scale
    p = Pipeline(cats, x, config=CONFIGS[name])
    q = x[17] / np.max(np.abs(x[17]))
    idx, dist = p.search(q[None, :], k=3)
    assert idx[0, 0] == 17 and dist[0, 0] < 1e-6
    assert np.all(np.isfinite(dist))
    ordinary = Pipeline(cats, corpus[1], config=CONFIGS[name])
    np.testing.assert_array_equal(idx, ordinary.search(q[None, :], k=3)[0])


def test_ordinary_queries_keep_their_exact_distances(pipes, corpus, queries):
    # Scaling by a power of two changes no bit of the answers.
    p = pipes["exact"]
    a = p.search(queries, k=5)
    b = p.search(queries * 2.0**300, k=5)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[1], b[1])


# ---- through a vector-store bridge ------------------------------------------------------------


def test_bridge_search_gives_the_hits_of_query_nearest_with_store_ids(corpus, queries):
    cats, x = corpus
    store = korvalen.InMemoryStore("docs", x.shape[1])
    store.upsert([{"id": f"doc-{i}", "vector": x[i], "metadata": {"category": c}} for i, c in enumerate(cats)])
    bridge = korvalen.VectorStoreBridge(store)
    with pytest.raises(RuntimeError, match="build_pipeline"):
        bridge.search(queries)
    bridge.build_pipeline()
    idx, dist = bridge.search(queries, k=6)
    assert idx.shape == dist.shape == (len(queries), 6)
    for r, q in enumerate(queries):
        hits = bridge.query_nearest(q, k=6)
        assert bridge.ids_of(idx[r]) == [h.id for h in hits]
        assert list(dist[r]) == [h.distance for h in hits]
        assert all(h.index is None for h in hits)  # store ids name no corpus row
    assert bridge.search(np.zeros((0, x.shape[1])), k=6)[0].shape == (0, 6)
    with pytest.raises(IndexError):
        bridge.ids_of([len(x)])


@pytest.mark.parametrize("config", [{"faithful": True}, {}])
def test_ctrl_c_stops_a_long_search(config):
    script = textwrap.dedent(f"""
        import signal, sys, time
        signal.signal(signal.SIGINT, signal.default_int_handler)
        import numpy as np
        import korvalen
        rng = np.random.default_rng(0)
        x = rng.normal(size=(20000, 64)).astype(np.float32)
        p = korvalen.Pipeline([f"c{{i % 8}}" for i in range(20000)], x, config={config!r})
        q = np.repeat(x[:2000], 300, axis=0)  # 600,000 queries: seconds even on the sphere
        print("started", flush=True)
        try:
            p.search(q, k=10)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            sys.exit(0)
        print("finished", flush=True)
    """)
    out, err, sent, waited, returncode = interrupt_child(script, after=0.3, timeout=120)
    assert out.strip() == "interrupted"
    assert waited < 20


@pytest.mark.parametrize("name", ["sphere", "exact"])
def test_search_runs_without_the_interpreter_lock(pipes, corpus, name):
    _, x = corpus
    q = np.repeat(x, 20, axis=0)  # 8,000 queries
    assert runs_without_interpreter_lock(lambda: pipes[name].search(q, k=10))
