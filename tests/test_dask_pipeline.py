"""korvalen_dask: a pipeline built over a Dask corpus equals the single-process build
of the same rows with the same fitted projection, and the embedding-space search
over blocks equals a NumPy scan. Skipped without the dask extra."""
import pickle

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")

import korvalen
import korvalen_dask
from helpers import clusters


def corpus(n=3_000, dim=24, categories=10, seed=0, dtype=np.float64):
    """Clustered rows whose categories are interleaved through the corpus, with one
    single-item category."""
    names, rows = clusters(n, dim, categories, seed, spread=3.0, prefix="topic-")
    names[7] = "lonely"
    return rows.astype(dtype), names


def answers(pipeline, rows, names):
    """What a user reads from a pipeline: the export, item and category queries
    (pickled: every result record's saved form holds all its fields)."""
    rng = np.random.default_rng(5)
    queries = rows[rng.choice(len(rows), 8)] + rng.normal(size=(8, rows.shape[1])) * 0.1
    kept = sorted({n for n in names if n != "lonely"})
    return pickle.dumps((
        pipeline.to_json(),
        [pipeline.nearest(q, k=7) for q in queries],
        [pipeline.hierarchical_nearest(q, k=5) for q in queries],
        pipeline.similar_above(queries[0], 0.5),
        pipeline.concept_path("s-0001", "s-0200"),
        pipeline.category_concept_path(kept[0], kept[-1]),
        pipeline.category_neighbors(kept[1], 3),
        pipeline.drill_down(kept[2], queries[1], 5),
        pipeline.domain_groups(),
        pipeline.category_stats(),
    ))


CONFIGS = [
    None,
    {"min_category_size": 2},
    {"category_space": "embedding"},
    {"routing": {"num_domain_groups": 3}, "inner_sphere": {"min_size": 20, "min_evr_improvement": -1.0}},
]


@pytest.mark.parametrize("config", CONFIGS, ids=["default", "min-size", "embedding-categories", "groups"])
@pytest.mark.parametrize("chunks", [(3_000, 24), (410, 7)], ids=["one-block", "uneven-blocks"])
def test_equals_single_process_build(config, chunks):
    rows, names = corpus()
    lazy = da.from_array(rows, chunks=chunks)
    projection = korvalen_dask.fit_projection(lazy, sample_rows=1_000, seed=3)
    with dask.config.set(scheduler="threads"):
        built = korvalen_dask.build_pipeline(lazy, names, projection=projection, config=config)
    single = korvalen.Pipeline(names, rows, projection=projection, config=config)
    assert answers(built, rows, names) == answers(single, rows, names)
    if config is None or "category_space" not in config:
        # The whole saved state: every item, centroid, bridge and inner sphere.
        assert built.__reduce__()[1][0] == single.__reduce__()[1][0]
    if config and "inner_sphere" in config:
        assert len(built.domain_groups()) == 3
        assert any(info.category_name for info in built.category_stats()[1])


def test_float32_corpus_and_a_pickled_round_trip():
    rows, names = corpus(n=1_200, dtype=np.float32, seed=2)
    lazy = da.from_array(rows, chunks=(250, 24))
    projection = korvalen_dask.fit_projection(lazy, sample_rows=500)
    config = {"category_space": "embedding"}
    with dask.config.set(scheduler="threads"):
        built = korvalen_dask.build_pipeline(lazy, names, projection=projection, config=config)
    single = korvalen.Pipeline(names, rows, projection=projection, config=config)
    again = pickle.loads(pickle.dumps(built))
    assert answers(again, rows, names) == answers(single, rows, names)
    # The assembled pipeline does not hold the corpus.
    with pytest.raises(ValueError):
        again.fidelity()


def test_sample_fit_is_seeded():
    rows, _ = corpus(n=2_000)
    lazy = da.from_array(rows, chunks=(300, 24))
    picks = np.sort(np.random.default_rng(9).choice(2_000, size=600, replace=False))
    expected = korvalen.PcaProjection.fit(np.ascontiguousarray(rows[picks]))
    assert repr(korvalen_dask.fit_projection(lazy, sample_rows=600, seed=9)) == repr(expected)
    whole = korvalen.PcaProjection.fit(rows)
    assert repr(korvalen_dask.fit_projection(lazy, sample_rows=5_000)) == repr(whole)


@pytest.mark.parametrize(
    "change, error, message",
    [
        ({"config": {"projection_kind": "UmapSphere"}}, ValueError, "projects with PCA"),
        ({"config": {"faithful": True}}, ValueError, "answers on the sphere"),
        ({"config": {"query_space": "embedding"}}, ValueError, "answers on the sphere"),
        ({"config": "Pca"}, TypeError, "config must be a dict"),
        ({"names": ["a"] * 10}, ValueError, "categories length (10) != corpus length (40)"),
        ({"names": "abc"}, TypeError, "not a str"),
        ({"rows": np.zeros((40, 4))}, TypeError, "dask.array.Array"),
        ({"projection": "pca"}, TypeError, "korvalen.PcaProjection"),
        ({"projection": korvalen.PcaProjection.fit(np.random.default_rng(0).normal(size=(20, 5)))},
         ValueError, "expects 5"),
    ],
)
def test_refusals(change, error, message):
    rows, names = corpus(n=40, dim=4)
    args = {"rows": da.from_array(rows, chunks=(10, 4)), "names": names, "config": None, "projection": None}
    args.update(change)
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        korvalen_dask.build_pipeline(args["rows"], args["names"], projection=args["projection"],
                                     config=args["config"])


def test_damaged_parts_are_refused():
    rows, names = corpus(n=60, dim=4)
    projection = korvalen.PcaProjection.fit(rows)
    part = korvalen.Pipeline._part_items(projection, rows)
    layer, context, _ = korvalen.Pipeline._layer_start(
        projection, None, [korvalen.Pipeline._part_category(projection, None, "x", np.arange(60), rows)])
    with pytest.raises(ValueError, match="invalid PipelineItems state: checksum mismatch"):
        korvalen.Pipeline._assemble(projection, None, names, [part[:-1] + b"\0"], layer, [])
    with pytest.raises(ValueError, match="invalid PipelineItems state: the state is of class 'CategoryLayerPart'"):
        korvalen.Pipeline._assemble(projection, None, names, [layer], layer, [])
    assert korvalen.Pipeline._assemble(projection, None, ["x"] * 60, [part], layer, []).num_items == 60
    # Index arrays that arrive over the network may sit at any offset of a buffer.
    misaligned = np.frombuffer(b"\0" + np.arange(60, dtype=np.int64).tobytes(), dtype=np.int64, offset=1)
    assert not misaligned.flags.aligned
    assert (korvalen.Pipeline._part_category(projection, None, "x", misaligned, rows)
            == korvalen.Pipeline._part_category(projection, None, "x", np.arange(60), rows))
    for labels in (names, ["x"] * 59 + ["y"], ["x"] * 61):
        with pytest.raises(ValueError, match="disagree with the category parts|categories length"):
            korvalen.Pipeline._assemble(projection, None, labels, [part], layer, [])
    with pytest.raises(ValueError, match="must not be negative"):
        korvalen.Pipeline._part_category(projection, None, "x", -np.arange(60), rows)
    with pytest.raises(ValueError, match="one row per member"):
        korvalen.Pipeline._part_category(projection, None, "x", np.arange(5), rows)
    for sources, message in ((np.full(60, 1), "out of range"), (np.full(60, -2), "below -1"),
                             (np.zeros(59, dtype=np.int64), "one source per row")):
        with pytest.raises(ValueError, match=message):
            korvalen.Pipeline._part_bridges(context, None, sources, 0, rows)


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as c:
        yield c


def test_on_a_local_cluster(client):
    """Two worker processes: the parts travel pickled between processes."""
    rows, names = corpus(n=4_000, dim=32, categories=14, seed=8)
    lazy = da.from_array(rows, chunks=(600, 32))
    projection = korvalen_dask.fit_projection(lazy, sample_rows=1_500)
    config = {"routing": {"num_domain_groups": 4}}
    built = korvalen_dask.build_pipeline(lazy, names, projection=projection, config=config, client=client)
    assert len(client.scheduler_info()["workers"]) == 2
    single = korvalen.Pipeline(names, rows, projection=projection, config=config)
    assert built.__reduce__()[1][0] == single.__reduce__()[1][0]
    assert answers(built, rows, names) == answers(single, rows, names)

    # The embedding-space search over blocks against a NumPy scan and the
    # single-process exact search.
    exact = korvalen.Pipeline(names, rows, projection=projection, config={"query_space": "embedding"})
    unit = rows / np.linalg.norm(rows, axis=1, keepdims=True)
    rng = np.random.default_rng(1)
    for query in rows[rng.choice(len(rows), 5)] + rng.normal(size=(5, 32)):
        got = korvalen_dask.embedding_nearest(lazy, query, k=10, client=client)
        cosines = unit @ (query / np.linalg.norm(query))
        expected = np.lexsort((np.arange(len(rows)), -cosines))[:10]
        assert [i for i, _ in got] == [f"s-{i:04d}" for i in expected]
        np.testing.assert_allclose([d for _, d in got], np.arccos(np.clip(cosines[expected], -1, 1)), atol=1e-12)
        assert [i for i, _ in got] == [hit.id for hit in exact.nearest(query, k=10)]


def test_embedding_nearest_edges():
    rows = np.zeros((6, 3))
    rows[2] = [1, 0, 0]
    rows[4] = [2, 0, 0]  # ties with row 2: the lower index first
    lazy = da.from_array(rows, chunks=(4, 3))
    with dask.config.set(scheduler="threads"):
        got = korvalen_dask.embedding_nearest(lazy, [3.0, 0, 0], k=3)
        assert korvalen_dask.embedding_nearest(lazy, [1.0, 0, 0], k=0) == []
        with pytest.raises(ValueError, match="dimension 2"):
            korvalen_dask.embedding_nearest(lazy, [1.0, 0], k=1)
        with pytest.raises(ValueError, match="finite"):
            korvalen_dask.embedding_nearest(lazy, [np.nan, 0, 0], k=1)
    assert [i for i, _ in got] == ["s-0002", "s-0004", "s-0000"]
    assert got[0][1] == 0.0 and got[2][1] == pytest.approx(np.pi / 2)


# ---- edges: empty blocks, scales, error texts ------------------------------------------------------
def test_empty_blocks_are_accepted_on_a_cluster(client):
    """Masking a corpus gives blocks of no rows; over the network they may sit at any address."""
    rows, names = corpus(n=60_000, dim=8, categories=6, seed=2)
    chunks = (0, 10_000, 0, 0, 30_000, 0, 20_000, 0)
    lazy = da.from_array(rows, chunks=(chunks, 8))
    assert lazy.chunks[0] == chunks
    projection = korvalen.PcaProjection.fit(rows)
    built = korvalen_dask.build_pipeline(lazy, names, projection=projection, client=client)
    single = korvalen.Pipeline(names, rows, projection=projection)
    assert built.__reduce__()[1][0] == single.__reduce__()[1][0]
    got = korvalen_dask.embedding_nearest(lazy, rows[5], k=3, client=client)
    assert got[0][0] == "s-0005"


def test_empty_blocks_in_process():
    rows, names = corpus(n=300, dim=6, categories=3)
    lazy = da.from_array(rows, chunks=((0, 100, 0, 200, 0), 6))
    projection = korvalen.PcaProjection.fit(rows)
    with dask.config.set(scheduler="threads"):
        built = korvalen_dask.build_pipeline(lazy, names, projection=projection)
    assert built.__reduce__()[1][0] == korvalen.Pipeline(names, rows, projection=projection).__reduce__()[1][0]


@pytest.mark.parametrize("scale", [1e200, 1e-200, 1e300, 1e-300, 1e-307])  # subnormals keep too few digits
def test_embedding_nearest_answers_by_direction_at_any_scale(scale):
    rows, names = corpus(n=500, dim=16, categories=4, seed=6)
    lazy = da.from_array(rows, chunks=(120, 16))
    query = rows[11] + 0.3
    with dask.config.set(scheduler="threads"):
        expected = korvalen_dask.embedding_nearest(lazy, query, k=8)
        got = korvalen_dask.embedding_nearest(lazy, query * scale, k=8)
    assert [i for i, _ in got] == [i for i, _ in expected]
    np.testing.assert_allclose([d for _, d in got], [d for _, d in expected], atol=1e-6)
    # The same answer as the pipeline's exact search in the embedding space.
    exact = korvalen.Pipeline(names, rows, config={"query_space": "embedding"})
    assert [i for i, _ in expected] == [h.id for h in exact.nearest(query, k=8)]


@pytest.mark.parametrize("scale", [1e160, 1e-160, 1e300])
def test_a_scaled_row_is_found_by_its_direction(scale):
    rows, _ = corpus(n=400, dim=16, categories=4, seed=6)
    rows[123] *= scale
    lazy = da.from_array(rows, chunks=(100, 16))
    with dask.config.set(scheduler="threads"):
        got = korvalen_dask.embedding_nearest(lazy, rows[123] / scale, k=2)
    assert got[0][0] == "s-0123"
    assert got[0][1] < 1e-7


@pytest.mark.parametrize("call", ["build_pipeline", "fit_projection", "embedding_nearest"])
def test_a_non_finite_value_is_named_by_its_corpus_row_and_column(call):
    rows, names = corpus(n=6_000, dim=8, categories=3)
    rows[5_000, 3] = np.nan
    lazy = da.from_array(rows, chunks=(700, 8))
    projection = korvalen.PcaProjection.fit(np.delete(rows, 5_000, axis=0))
    with dask.config.set(scheduler="threads"), pytest.raises(
            ValueError, match=r"^corpus row 5000, column 3 is nan: every value must be finite$"):
        if call == "build_pipeline":
            korvalen_dask.build_pipeline(lazy, names, projection=projection)
        elif call == "fit_projection":
            korvalen_dask.fit_projection(lazy, sample_rows=10_000)
        else:
            korvalen_dask.embedding_nearest(lazy, rows[0], k=3)


@pytest.mark.parametrize("label, kind", [(None, "NoneType"), (3, "int"), (b"x", "bytes")])
def test_non_text_labels_are_a_type_error(label, kind):
    rows, names = corpus(n=40, dim=4)
    names[17] = label
    with pytest.raises(TypeError, match=rf"^categories must be str: item 17 is '{kind}'$"):
        korvalen_dask.build_pipeline(da.from_array(rows, chunks=(10, 4)), names)
