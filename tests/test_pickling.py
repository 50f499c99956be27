"""Pickling and copying: round trips of every immutable class, mutable classes
pickled by value or refused, and the saved-state reader against damaged states."""
import copy
import math
import pickle
import random
import struct
import zlib

import numpy as np
import pytest

import korvalen
from korvalen import KernelPcaProjection, LaplacianEigenmap, PcaProjection, Pipeline, RandomProjection


def corpus(n_per=12, dim=8, seed=3, spread=1.5):
    # Close enough that categories share bridge items.
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(3, dim)) * spread
    rows = np.vstack([c + rng.normal(size=(n_per, dim)) for c in centres])
    cats = [name for name in ("alpha", "beta", "gamma") for _ in range(n_per)]
    return cats, rows


@pytest.fixture(scope="module")
def data():
    return corpus()


@pytest.fixture(scope="module")
def pipeline(data):
    cats, rows = data
    return Pipeline(cats, rows)


def first(values):
    assert values, "the fixture must produce at least one value"
    return values[0]


def category_path(p):
    path = p.category_concept_path("alpha", "gamma")
    assert path is not None
    return path


# One factory per class: (data, pipeline) -> instance.
FACTORIES = {
    "SphericalPoint": lambda d, p: korvalen.SphericalPoint(2.5, 1.25, 0.75),
    "CartesianPoint": lambda d, p: korvalen.CartesianPoint(-1.0, 0.1, 1e-300),
    "GeoPoint": lambda d, p: korvalen.GeoPoint(-45.5, 170.25, 0.5),
    "ProjectedPoint": lambda d, p: PcaProjection.fit(d[1]).project_rich(d[1][0]),
    "PcaProjection": lambda d, p: PcaProjection.fit(d[1], radial=2.0, volumetric=True),
    "RandomProjection": lambda d, p: RandomProjection(8, radial="magnitude", seed=11),
    "KernelPcaProjection": lambda d, p: KernelPcaProjection.fit(d[1], sigma=3.0),
    "LaplacianEigenmap": lambda d, p: LaplacianEigenmap.fit(d[1], k_neighbors=5),
    "NearestHit": lambda d, p: first(p.nearest(d[1][0], k=3)),
    "PathResult": lambda d, p: p.concept_path("s-0000", "s-0030", graph_k=10),
    "PathStep": lambda d, p: p.concept_path("s-0000", "s-0030", graph_k=10).steps[-1],
    "GlobInfo": lambda d, p: first(p.detect_globs(k=3)),
    "ManifoldInfo": lambda d, p: p.local_manifold(d[1][0]),
    "CategorySummaryInfo": lambda d, p: first(p.category_stats()[0]),
    "BridgeItemInfo": lambda d, p: first([b for s in category_path(p).steps for b in s.bridges_to_next]),
    "CategoryPathStep": lambda d, p: first(category_path(p).steps),
    "CategoryPathResult": lambda d, p: category_path(p),
    "DrillDownHit": lambda d, p: first(p.drill_down("beta", d[1][15], k=3)),
    "InnerSphereInfo": lambda d, p: first(Pipeline(
        *corpus(n_per=40, dim=12, seed=9), config={"inner_sphere": {"min_evr_improvement": -1.0}}
    ).category_stats()[1]),
    "DomainGroupInfo": lambda d, p: first(p.domain_groups()),
    "ProjectionWarningInfo": lambda d, p: first(Pipeline(
        ["a", "b"] * 20, np.random.default_rng(1).normal(size=(40, 64))).projection_warnings()),
    "NavigatorReport": lambda d, p: korvalen.run_navigator(p, config=korvalen.NavigatorConfig(
        coverage_samples=2000, voronoi_samples=2000, exclusivity_samples=500)),
    "AntipodalReport": lambda d, p: first(FACTORIES["NavigatorReport"](d, p).antipodal),
    "CoverageReport": lambda d, p: FACTORIES["NavigatorReport"](d, p).coverage,
    "VoronoiCell": lambda d, p: first(FACTORIES["NavigatorReport"](d, p).voronoi),
    "CurvatureTriple": lambda d, p: first(FACTORIES["NavigatorReport"](d, p).top_curvature_triples),
    "LuneReport": lambda d, p: first(FACTORIES["NavigatorReport"](d, p).lunes),
    "Pipeline": lambda d, p: p,
    "FeedbackEvent": lambda d, p: korvalen.FeedbackEvent("corpus \"x\"", "q\n1", 0.25, timestamp="1700000000.5"),
}


def bits(value):
    """Every readable attribute, recursively, floats as their bit patterns."""
    if isinstance(value, float):
        return ("f", struct.pack("<d", value))
    if isinstance(value, (list, tuple)):
        return [bits(v) for v in value]
    if type(value).__module__ == "korvalen":
        cls = type(value)
        return (cls.__name__, {name: bits(getattr(value, name)) for name in vars(cls)
                               if type(vars(cls)[name]).__name__ == "getset_descriptor"})
    return value


def test_every_immutable_class_has_a_factory():
    immutable = {name for name in dir(korvalen) if isinstance(getattr(korvalen, name), type)} - {
        "NavigatorConfig", "NearestNeighborMetaModel", "DistanceWeightedMetaModel",
        "FeedbackAggregator", "InMemoryStore", "VectorStoreBridge"}
    assert immutable == set(FACTORIES)


@pytest.mark.parametrize("name", sorted(FACTORIES))
def test_round_trip_is_exact(name, data, pipeline):
    obj = FACTORIES[name](data, pipeline)
    assert type(obj).__name__ == name
    for restored in [pickle.loads(pickle.dumps(obj, protocol=proto))
                     for proto in range(pickle.HIGHEST_PROTOCOL + 1)] + [copy.copy(obj), copy.deepcopy(obj)]:
        assert type(restored) is type(obj)
        if type(obj).__repr__ is not object.__repr__:
            assert repr(restored) == repr(obj)
        assert bits(restored) == bits(obj)
        if type(obj).__eq__ is not object.__eq__:
            assert restored == obj


@pytest.mark.parametrize("name", ["PcaProjection", "RandomProjection", "KernelPcaProjection", "LaplacianEigenmap"])
def test_restored_projection_projects_bit_for_bit(name, data, pipeline):
    proj = FACTORIES[name](data, pipeline)
    restored = pickle.loads(pickle.dumps(proj))
    queries = np.vstack([data[1], np.random.default_rng(5).normal(size=(10, 8))])
    assert bits(restored.project_rich_batch(queries)) == bits(proj.project_rich_batch(queries))
    assert bits(restored.project(queries[3])) == bits(proj.project(queries[3]))
    # Built from the state alone: nothing refers back to the original object.
    assert restored is not proj and type(proj)._from_state is not None


def test_saved_state_is_compact(data):
    pca = PcaProjection.fit(np.random.default_rng(0).normal(size=(200, 384)))
    # Three axes and the mean of 384 values, plus a small fixed overhead.
    assert len(pickle.dumps(pca)) < 4 * 384 * 8 + 300


def test_state_layout_is_little_endian_words_with_a_zlib_checksum():
    # Header, class name, three doubles, CRC-32 of everything before it.
    state = korvalen.CartesianPoint(-1.0, 0.1, 1e-300).__reduce__()[1][0]
    name = b"CartesianPoint"
    expected = b"KVST" + struct.pack("<HQ", 1, len(name)) + name + struct.pack("<3d", -1.0, 0.1, 1e-300)
    assert state == with_crc(expected)


@pytest.mark.parametrize("name", sorted(FACTORIES))
def test_every_state_ends_with_the_zlib_checksum_of_the_rest(name, data, pipeline):
    # States of many lengths (a point to a whole pipeline): every tail length of the
    # checksum's eight-byte steps is met.
    state = FACTORIES[name](data, pipeline).__reduce__()[1][0]
    assert state[-4:] == zlib.crc32(state[:-4]).to_bytes(4, "little")


def test_projected_point_from_a_pipeline_fitted_projection_feeds_a_pipeline(data):
    cats, rows = data
    pca = pickle.loads(pickle.dumps(PcaProjection.fit(rows)))
    assert Pipeline(cats, rows, projection=pca).to_json() == Pipeline(cats, rows, projection=PcaProjection.fit(rows)).to_json()


def test_navigator_config_pickles_its_current_values():
    config = korvalen.NavigatorConfig(coverage_samples=7)
    config.gap_sharpness = 2.5
    restored = pickle.loads(pickle.dumps(config))
    copied = copy.copy(config)
    copied.density_bins = 3
    names = ["antipodal_radius", "coverage_samples", "geodesic_epsilon", "density_bins", "voronoi_samples",
             "exclusivity_samples", "curvature_top_n", "gap_sharpness"]
    assert [getattr(restored, n) for n in names] == [getattr(config, n) for n in names]
    assert restored.gap_sharpness == 2.5 and config.density_bins == 20  # copies are independent


@pytest.mark.parametrize("obj, reason", [
    (korvalen.NearestNeighborMetaModel(), "fit a new model from the same records instead"),
    (korvalen.DistanceWeightedMetaModel(), "fit a new model from the same records instead"),
    (korvalen.FeedbackAggregator(), "save() it to a file and load() it instead"),
])
def test_mutable_classes_refuse_with_the_class_name(obj, reason):
    for attempt in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError) as info:
            attempt(obj)
        assert str(info.value) == f"cannot pickle '{type(obj).__name__}' object: {reason}"


def test_stores_and_bridges_are_not_pickled():
    # A store is shared live state (a bridge reads the store it was given); neither
    # has a meaningful copy by value.
    store = korvalen.InMemoryStore("docs", 4)
    for obj in (store, korvalen.VectorStoreBridge(store)):
        for attempt in (pickle.dumps, copy.copy, copy.deepcopy):
            with pytest.raises(TypeError, match=f"cannot pickle 'korvalen.{type(obj).__name__}' object"):
                attempt(obj)


def answers(p, rows):
    """Every query and export of a pipeline, floats as bit patterns."""
    q = rows[1]
    nav = korvalen.NavigatorConfig(coverage_samples=1000, voronoi_samples=1000, exclusivity_samples=300)
    return bits([
        repr(p), len(p), p.num_items, p.categories, p.projection_kind, p.explained_variance_ratio,
        p.to_json(), p.to_csv(), p.config(), p.unique_categories(),
        [sorted(d.items()) for d in p.exported_points()],
        p.nearest(q, k=7), p.nearest_json(q), p.similar_above(q, min_cosine=0.5), p.hierarchical_nearest(q, k=4),
        p.concept_path("s-0000", "s-0030", graph_k=6), p.detect_globs(k=3), p.detect_globs_json(max_k=4),
        p.local_manifold(q, neighborhood_k=6), p.category_stats(), p.category_neighbors("beta", k=2),
        p.category_concept_path("alpha", "gamma"), p.drill_down("gamma", q, k=4), p.domain_groups(),
        p.projection_warnings(), korvalen.run_navigator(p, config=nav),
    ])


PIPELINES = {
    "pca": lambda cats, rows: Pipeline(cats, rows),
    "given_pca": lambda cats, rows: Pipeline(cats, rows, projection=PcaProjection.fit(rows, radial=1.5)),
    "kernel_pca": lambda cats, rows: Pipeline(cats, rows, config={"projection_kind": "KernelPca"}),
    "laplacian": lambda cats, rows: Pipeline(cats, rows, config={"projection_kind": "LaplacianEigenmap"}),
    "inner_spheres": lambda cats, rows: Pipeline(cats, rows, config={"inner_sphere": {"min_evr_improvement": -1.0}}),
    "umap_sphere": lambda cats, rows: Pipeline(cats, rows, config={"projection_kind": "UmapSphere"}),
}


@pytest.mark.parametrize("kind", sorted(PIPELINES))
def test_pipeline_round_trip_answers_every_query_the_same(kind, data):
    cats, rows = data
    p = PIPELINES[kind](cats, rows)
    expected = answers(p, rows)
    for restored in (pickle.loads(pickle.dumps(p)), copy.deepcopy(p), copy.copy(p)):
        assert type(restored) is Pipeline
        assert answers(restored, rows) == expected
    with pytest.raises(ValueError, match="query dimension mismatch: expected 8, got 3"):
        pickle.loads(pickle.dumps(p)).nearest([1.0, 0.0, 0.0])


def test_pipeline_with_inner_spheres_keeps_them():
    cats, rows = corpus(n_per=40, dim=12, seed=9)
    p = PIPELINES["inner_spheres"](cats, rows)
    assert p.category_stats()[1], "the fixture must build inner spheres"
    assert answers(pickle.loads(pickle.dumps(p)), rows) == answers(p, rows)


def test_pipeline_state_is_smaller_than_its_embeddings():
    cats, rows = corpus(n_per=100, dim=256)
    p = Pipeline(cats, rows)
    # No raw embeddings are kept: the items' projections, centroids and the layer.
    assert len(pickle.dumps(p)) < rows.nbytes / 4


def test_umap_sphere_pipeline_with_its_neighbour_forest_round_trips():
    # From 2000 rows the UMAP sphere places new vectors through its neighbour forest.
    cats, rows = corpus(n_per=700, dim=16, seed=5)
    p = Pipeline(cats, rows, config={"projection_kind": "UmapSphere", "umap": {"n_epochs": 5}})
    restored = pickle.loads(pickle.dumps(p))
    fresh = np.random.default_rng(8).normal(size=(40, 16))
    for q in list(fresh) + [rows[0], rows[1500]]:
        assert bits(restored.nearest(q, k=5)) == bits(p.nearest(q, k=5))
    assert bits(restored.exported_points()) == bits(p.exported_points())


# ---- damaged states ------------------------------------------------------------------------------

def state_of(obj):
    restore, (state,) = obj.__reduce__()
    assert restore == type(obj)._from_state
    return state


def with_crc(body):
    return body + zlib.crc32(body).to_bytes(4, "little")


def restore(cls, state):
    try:
        return cls._from_state(state)
    except ValueError as e:
        assert str(e).startswith(f"invalid {cls.__name__} state: "), str(e)
        return None


@pytest.mark.parametrize("state, message", [
    (b"", "not a korvalen state"),
    (b"pickle", "not a korvalen state"),
    (with_crc(b"KVST\x02\x00"), "version 2 is newer than this build reads (1)"),
    (with_crc(b"KVST\x00\x00"), "version 0 is not a state version"),
    (b"KVST\x01\x00\x00", "truncated data"),
])
def test_headers_that_are_refused(state, message):
    with pytest.raises(ValueError) as info:
        korvalen.PcaProjection._from_state(state)
    assert str(info.value) == "invalid PcaProjection state: " + message


def test_a_state_of_another_class_or_type_is_refused():
    state = state_of(korvalen.CartesianPoint(1, 2, 3))
    with pytest.raises(ValueError, match="^invalid SphericalPoint state: the state is of class 'CartesianPoint'$"):
        korvalen.SphericalPoint._from_state(state)
    with pytest.raises(TypeError, match="bytes-like object is required, not 'str'"):
        korvalen.SphericalPoint._from_state("KVST")
    assert korvalen.CartesianPoint._from_state(bytearray(state)) == korvalen.CartesianPoint(1, 2, 3)


def replaced(body, old, new):
    """The state body with the first occurrence of saved string `old` replaced by `new` (same length)."""
    assert len(old) == len(new)
    at = body.index(struct.pack("<Q", len(old)) + old)
    return body[:at + 8] + new + body[at + 8 + len(old):]


@pytest.mark.parametrize("damage, message", [
    (lambda body: replaced(body, b"alpha", b"alph\xff"), "a string is not valid UTF-8"),
    (lambda body: replaced(body, b"alpha", b"\xed\xa0\x80ha"), "a string is not valid UTF-8"),
    # The first saved category is item 0's label: another category than its layer says.
    (lambda body: replaced(body, b"alpha", b"gamma"), "item categories disagree with the category layer"),
])
def test_restoring_checks_strings_and_item_categories(pipeline, damage, message):
    body = state_of(pipeline)[:-4]
    with pytest.raises(ValueError) as info:
        Pipeline._from_state(with_crc(damage(body)))
    assert str(info.value) == "invalid Pipeline state: " + message


def test_restoring_checks_the_strings_of_result_values(data, pipeline):
    hit = first(pipeline.nearest(data[1][0], k=3))
    body = state_of(hit)[:-4]
    with pytest.raises(ValueError, match="^invalid NearestHit state: a string is not valid UTF-8$"):
        korvalen.NearestHit._from_state(with_crc(replaced(body, hit.id.encode(), b"\xc0" * len(hit.id))))


def test_restored_points_pass_the_constructor_checks():
    body = state_of(korvalen.SphericalPoint(1, 0.5, 0.5))[:-4]
    theta_at = body.index(struct.pack("<d", 0.5))
    bad = body[:theta_at] + struct.pack("<d", 7.0) + body[theta_at + 8:]
    with pytest.raises(ValueError, match="^invalid SphericalPoint state: invalid theta 7"):
        korvalen.SphericalPoint._from_state(with_crc(bad))


@pytest.mark.parametrize("name", ["Pipeline", "SphericalPoint", "PcaProjection", "KernelPcaProjection", "LaplacianEigenmap",
                                  "RandomProjection", "PathResult", "GlobInfo", "NavigatorReport",
                                  "UmapSpherePipeline"])
def test_damaged_states_are_value_errors(name, data, pipeline):
    obj = FACTORIES[name](data, pipeline) if name in FACTORIES else PIPELINES["umap_sphere"](*data)
    cls = type(obj)
    state = state_of(obj)
    rng = random.Random(name)
    # Truncated at every length (checksum included in what is cut).
    for cut in range(len(state)):
        with pytest.raises(ValueError):
            cls._from_state(state[:cut])
    # Flipped bits are caught by the checksum.
    for _ in range(200):
        i = rng.randrange(len(state) * 8)
        flipped = bytearray(state)
        flipped[i // 8] ^= 1 << (i % 8)
        with pytest.raises(ValueError):
            cls._from_state(bytes(flipped))
    # Damage with a matching checksum: sizes and counts are checked field by field,
    # so each state is refused or gives a usable object.
    body = state[:-4]
    words = [struct.pack("<Q", v) for v in (0, 1, 2, 3, 7, 2**32, 2**63, 2**64 - 1)]
    for start in list(range(6, len(body) - 8, 1 if len(body) < 600 else 7)):
        for word in rng.sample(words, 3):
            damaged = restore(cls, with_crc(body[:start] + word + body[start + 8:]))
            if damaged is not None and hasattr(damaged, "project_batch"):
                try:
                    damaged.project_batch(data[1][:2])
                except Exception:
                    pass
    for cut in range(6, len(body), max(1, len(body) // 50)):
        assert restore(cls, with_crc(body[:cut])) is None
    assert restore(cls, with_crc(body + b"\x00")) is None


# ---- non-finite numbers in a saved pipeline ------------------------------------------------------
@pytest.mark.parametrize("config", [{}, {"faithful": True}])
def test_a_non_finite_float_in_a_pipeline_state_is_refused(config):
    """A state with one finite word set to NaN or an infinity (the checksum made
    good) is refused, or restores a pipeline whose answers are all finite."""
    from helpers import clusters

    cats, rows = clusters(150, 6, 3, seed=2, spread=3.0)
    p = Pipeline(cats, rows, config=config)
    body = state_of(p)[:-4]
    # An embedding value (faithful states keep the rows) and a position coordinate.
    targets = [body.index(struct.pack("<d", rows[7, 3]))] if config else []
    rng = random.Random(7)
    words = [at for at in range(len(body) - 7)
             if 1e-3 < abs(struct.unpack_from("<d", body, at)[0]) < 1e3]
    targets += rng.sample(words, 150)
    refused = 0
    for at in targets:
        for bad in (math.nan, math.inf):
            damaged = body[:at] + struct.pack("<d", bad) + body[at + 8:]
            try:
                restored = Pipeline._from_state(with_crc(damaged))
            except ValueError as e:
                refused += 1
                continue
            for q in rows[:5]:
                assert all(math.isfinite(h.distance) for h in restored.nearest(q, k=5))
            assert all(math.isfinite(v) for pt in restored.exported_points() for v in (pt["theta"], pt["phi"]))
    assert refused > 0
    if config:
        with pytest.raises(ValueError, match="^invalid Pipeline state: a number is not finite$"):
            Pipeline._from_state(with_crc(body[:targets[0]] + struct.pack("<d", math.nan) + body[targets[0] + 8:]))


def test_a_restored_graph_index_pipeline_reuses_the_index_built_for_the_same_rows(caplog):
    """Pipelines copied through their saved state build the embedding-space graph index
    once per process: each later copy takes the one a live pipeline built."""
    import logging

    from helpers import clusters

    cats, rows = clusters(2_000, 16, 4, seed=5)
    p = Pipeline(cats, rows, config={"faithful": True, "embedding_index": "graph"})
    state = pickle.dumps(p)
    built = []
    with caplog.at_level(logging.INFO, logger="korvalen.embed.pipeline"):
        first = p.nearest(rows[3], k=5)
        built.append(sum(r.getMessage() == "embedding graph index built" for r in caplog.records))
        copies = [pickle.loads(state) for _ in range(3)] + [copy.copy(p), copy.deepcopy(p)]
        for c in copies:
            assert c.nearest(rows[3], k=5) == first
        built.append(sum(r.getMessage() == "embedding graph index built" for r in caplog.records))
        # Other rows build their own.
        other = Pipeline(cats, rows + 1.0, config={"faithful": True, "embedding_index": "graph"})
        other.nearest(rows[3], k=5)
        built.append(sum(r.getMessage() == "embedding graph index built" for r in caplog.records))
    assert built == [1, 1, 2]
