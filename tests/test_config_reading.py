"""Reading a pipeline configuration from Python: non-finite floats refused with the
field named, the projection family by any of its names, and the warnings a user sees
(an unknown key with the closest field, a sphere-answered build whose projection is
Critical, from the constructor and from a bridge build)."""
import math
import warnings

import numpy as np
import pytest

import korvalen
from helpers import clusters


@pytest.fixture(scope="module")
def data():
    names, rows = clusters(120, 8, 3, seed=4, spread=4.0)
    return names, rows


def float_fields(config, prefix=""):
    """Dotted paths of every float field of a configuration dict."""
    for key, value in config.items():
        if isinstance(value, dict):
            yield from float_fields(value, prefix + key + ".")
        elif isinstance(value, float):
            yield prefix + key


def nested(path, value):
    out = value
    for key in reversed(path.split(".")):
        out = {key: out}
    return out


def default_config(data):
    # The written form leaves out the opt-in fields; learning_rate is the one float among them.
    config = korvalen.Pipeline(*data).config()
    config["umap"]["learning_rate"] = 0.05
    return config


def test_every_float_field_is_found(data):
    paths = list(float_fields(default_config(data)))
    assert len(paths) == 14  # inner_sphere 2, bridges 5, routing 2, laplacian 1, umap 4
    assert {"umap.min_dist", "umap.learning_rate", "bridges.threshold_base", "routing.low_evr_threshold"} <= set(paths)


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_non_finite_floats_are_refused_naming_the_field(data, bad):
    for path in float_fields(default_config(data)):
        with pytest.raises(ValueError, match=rf'^invalid PipelineConfig dict: field "{path}": '
                                             r"expected a finite number, found floating point"):
            korvalen.Pipeline(*data, config=nested(path, bad))


def test_non_finite_search_space_values_are_refused(data):
    space = {"umap_min_dist": [0.1, math.inf]}
    with pytest.raises(ValueError, match="finite"):
        korvalen.auto_tune(*data, strategy="random", budget=1, search_space=space)


def test_finite_extremes_still_build_and_round_trip(data):
    import pickle

    p = korvalen.Pipeline(*data, config={"bridges": {"threshold_base": 1e300}, "umap": {"min_dist": 0}})
    assert pickle.loads(pickle.dumps(p)).config() == p.config()


# ---- projection kinds by any name ------------------------------------------------------------------
@pytest.mark.parametrize("name, kind", [
    ("pca", "Pca"), ("PCA", "Pca"), ("Pca", "Pca"), ("kernel_pca", "KernelPca"), ("KERNELPCA", "KernelPca"),
    ("laplacian_eigenmap", "LaplacianEigenmap"), ("umap_sphere", "UmapSphere"), ("UMAP_SPHERE", "UmapSphere"),
    ("umapsphere", "UmapSphere"),
])
def test_projection_kind_short_names_in_any_case(data, name, kind):
    p = korvalen.Pipeline(*data, config={"projection_kind": name, "umap": {"n_epochs": 5}})
    assert p.config()["projection_kind"] == kind  # the written form keeps the defined spelling
    assert korvalen.Pipeline(*data, config={"projection_kind": p.projection_kind, "umap": {"n_epochs": 5}}
                             ).config() == p.config()


@pytest.mark.parametrize("name", ["umap", "p ca", "", "Pca "])
def test_other_projection_kinds_are_still_refused(data, name):
    with pytest.raises(ValueError, match="unknown variant"):
        korvalen.Pipeline(*data, config={"projection_kind": name})


# ---- warnings ------------------------------------------------------------------------------------
def caught(build):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        result = build()
    return result, [w for w in seen if issubclass(w.category, UserWarning)]


@pytest.mark.parametrize("config, message", [
    ({"faithfull": True}, "unknown configuration key 'faithfull' ignored; did you mean 'faithful'?"),
    ({"umap": {"n_neighbours": 10}}, "unknown configuration key 'umap.n_neighbours' ignored; "
                                      "did you mean 'umap.n_neighbors'?"),
    ({"bridges": {"treshold_base": 0.4}}, "did you mean 'bridges.threshold_base'?"),
    ({"zzz": 1}, "unknown configuration key 'zzz' ignored"),
])
def test_unknown_keys_warn_with_the_closest_field(data, config, message):
    p, seen = caught(lambda: korvalen.Pipeline(*data, config=config))
    assert [str(w.message) for w in seen if "configuration key" in str(w.message)] == \
        [m for m in [str(w.message) for w in seen] if message in m]
    assert any(message in str(w.message) for w in seen)
    assert seen[0].filename == __file__  # points at the caller's line
    if "did you mean" not in message:
        assert "did you mean" not in str(seen[0].message)
    assert p.config() == korvalen.Pipeline(*data).config()  # built with the defaults


def test_an_unknown_key_as_an_error_when_the_filter_says_so(data):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="faithfull"):
            korvalen.Pipeline(*data, config={"faithfull": True})


def critical_corpus():
    """Isotropic rows in many dimensions: the 3-D projection keeps little variance."""
    rng = np.random.default_rng(2)
    rows = rng.normal(size=(300, 96))
    return [f"c{i % 6}" for i in range(300)], rows


def test_a_critical_sphere_build_warns_once():
    cats, rows = critical_corpus()
    p, seen = caught(lambda: korvalen.Pipeline(cats, rows))
    assert [w.severity for w in p.projection_warnings()] == ["Critical"]
    assert len(seen) == 1
    text = str(seen[0].message)
    assert "nearest" in text and '{"faithful": True}' in text and "Critical" in text
    assert seen[0].filename == __file__
    # Queries do not warn again.
    _, again = caught(lambda: p.nearest(rows[0], k=3))
    assert again == []


@pytest.mark.parametrize("config", [{"faithful": True}, {"query_space": "embedding"}])
def test_builds_that_answer_in_the_embedding_space_are_silent(config):
    cats, rows = critical_corpus()
    p, seen = caught(lambda: korvalen.Pipeline(cats, rows, config=config))
    assert [w.severity for w in p.projection_warnings()] == ["Critical"]
    assert seen == []


def bridge_of(cats, rows):
    store = korvalen.InMemoryStore("docs", rows.shape[1])
    store.upsert([{"id": f"doc-{i}", "vector": v, "metadata": {"category": c}}
                  for i, (c, v) in enumerate(zip(cats, rows))])
    return korvalen.VectorStoreBridge(store)


@pytest.mark.parametrize("config", [None, {}, {"faithful": True}, {"query_space": "embedding"}])
def test_a_bridge_build_warns_as_the_constructor_does(config):
    cats, rows = critical_corpus()
    bridge = bridge_of(cats, rows)
    build = bridge.build_pipeline if config is None else lambda: bridge.build_pipeline_with_config(config)
    _, expected = caught(lambda: korvalen.Pipeline(cats, rows, config=config))
    for _ in range(2):  # once per build
        _, seen = caught(build)
        assert [w.severity for w in bridge.projection_warnings()] == ["Critical"]
        assert [str(w.message) for w in seen] == [str(w.message) for w in expected]
        assert all(w.filename == __file__ for w in seen)
    assert len(expected) == (0 if config and config != {} else 1)


def test_a_bridge_warning_raised_by_the_filter_leaves_the_bridge_unbuilt():
    bridge = bridge_of(*critical_corpus())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="Critical"):
            bridge.build_pipeline()
    with pytest.raises(RuntimeError, match="build_pipeline"):
        bridge.projection_warnings()


def test_a_small_well_projected_build_is_silent(data):
    p, seen = caught(lambda: korvalen.Pipeline(*data))
    assert not any(w.severity == "Critical" for w in p.projection_warnings())
    assert seen == []
