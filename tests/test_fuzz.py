"""Random inputs into the entry points: whatever comes in, the answer is a result or
an ordinary error (TypeError, ValueError, MemoryError), never a crash and never the
internal-failure exception (which `except Exception` does not catch)."""
import json

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import korvalen

ORDINARY = (TypeError, ValueError, MemoryError)
FUZZ = settings(max_examples=25, deadline=None, suppress_health_check=list(HealthCheck))

values = st.one_of(
    st.floats(-10, 10), st.sampled_from([0.0, -0.0, 1e-300, -1e-300, 1e300, -1e300, 5e-324]),
    st.floats(allow_nan=False, allow_infinity=False))


@st.composite
def corpora(draw):
    n = draw(st.integers(3, 10))
    dim = draw(st.integers(1, 4))
    rows = draw(st.lists(st.lists(values, min_size=dim, max_size=dim), min_size=n, max_size=n))
    cats = draw(st.lists(st.sampled_from(["a", "b", "c", "é", ""]), min_size=n, max_size=n))
    return cats, rows


def every_query(p, q, cats):
    yield lambda: p.nearest(q, k=3)
    yield lambda: p.hierarchical_nearest(q, k=3)
    yield lambda: p.similar_above(q, 0.5)
    yield lambda: p.concept_path("s-0000", f"s-{len(cats) - 1:04d}")
    yield lambda: p.detect_globs()
    yield lambda: p.detect_globs(k=2)
    yield lambda: p.local_manifold(q)
    yield lambda: p.category_concept_path(cats[0], cats[-1])
    yield lambda: p.category_neighbors(cats[0])
    yield lambda: p.drill_down(cats[0], q)
    yield lambda: p.category_stats()
    yield lambda: p.to_json()


@settings(FUZZ, max_examples=150)
@given(corpora(), st.data())
def test_random_corpora_answer_every_query_kind(corpus, data):
    cats, rows = corpus
    try:
        p = korvalen.Pipeline(cats, rows)
    except ORDINARY:
        return
    q = data.draw(st.lists(values, min_size=len(rows[0]), max_size=len(rows[0])))
    for query in every_query(p, q, cats):
        try:
            query()
        except ORDINARY:
            pass


json_values = st.recursive(
    st.none() | st.booleans() | st.integers(-2**70, 2**70) | st.floats(allow_nan=False) | st.text(max_size=6),
    lambda children: st.lists(children, max_size=4) | st.dictionaries(st.text(max_size=8), children, max_size=5),
    max_leaves=12)
FIELDS = ["id", "category", "distance", "certainty", "intensity", "centroid", "member_count", "radius",
          "top_categories", "steps", "total_distance", "cumulative_distance", "hop_distance", "bridge_strength",
          "normal", "variance_ratio", "categories", "embeddings", "config", "projection"]
json_objects = st.dictionaries(st.sampled_from(FIELDS), json_values, max_size=8)
FROM_JSON = [name for name in dir(korvalen) if hasattr(getattr(korvalen, name), "from_json")]


@pytest.mark.parametrize("name", FROM_JSON)
@settings(FUZZ, max_examples=100)
@given(doc=st.one_of(json_objects, json_values), mangle=st.sampled_from(["", "trunc", "junk"]))
def test_random_json_into_every_from_json(name, doc, mangle):
    text = json.dumps(doc)
    if mangle == "trunc":
        text = text[: len(text) // 2]
    elif mangle == "junk":
        text += "}"
    try:
        getattr(korvalen, name).from_json(text)
    except ORDINARY:
        pass


ODD = [np.int8, np.uint64, np.float16, np.float32, np.complex128, np.bool_, object, "U3", "datetime64[s]"]


def fits():
    yield lambda e: korvalen.PcaProjection.fit(e)
    yield lambda e: korvalen.KernelPcaProjection.fit(e)
    yield lambda e: korvalen.LaplacianEigenmap.fit(e)
    yield lambda e: korvalen.RandomProjection(3).project(e[0] if e.ndim > 1 else e)
    yield lambda e: korvalen.Pipeline(["a", "b"] * (len(e) // 2), e)


@pytest.mark.filterwarnings("ignore:Casting complex values")
@pytest.mark.parametrize("dtype", ODD, ids=str)
@pytest.mark.parametrize("fit", list(fits()), ids=["pca", "kernel_pca", "laplacian", "random", "pipeline"])
def test_odd_dtypes_into_every_projection(dtype, fit):
    base = np.random.default_rng(1).integers(0, 3, size=(8, 3))
    try:
        e = base.astype(dtype)
    except (TypeError, ValueError):
        pytest.skip("numpy cannot make this array")
    for arr in (e, e.T.copy().T, e[:, ::-1], e.reshape(8, 3, 1), e[0]):
        try:
            fit(arr)
        except ORDINARY:
            pass
