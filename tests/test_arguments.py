"""Argument conversion rules shared by every entry point: the argument's name in
each message, Python's own type names, counts through __index__, and ordered
collections only where rows or labels are expected."""
import re

import pytest

import korvalen

np = pytest.importorskip("numpy")

CATS = ["a", "b", "c"] * 3
X = np.random.default_rng(0).normal(size=(9, 5))


@pytest.fixture(scope="module")
def pipe():
    return korvalen.Pipeline(CATS, X)


class LenOnly:
    def __len__(self):
        return 5


@pytest.mark.parametrize("call, message", [
    (lambda p: p.nearest(np.array(1.0)), "argument 'query': 'ndarray' object is not a sequence of floats"),
    (lambda p: p.nearest(LenOnly()), "argument 'query': 'LenOnly' object is not a sequence of floats"),
    (lambda p: p.nearest({1.0: 0, 2.0: 0, 3.0: 0, 4.0: 0, 5.0: 0}),
     "argument 'query': 'dict' object is not a sequence of floats"),
    (lambda p: p.nearest({1.0, 2.0, 3.0, 4.0, 5.0}), "argument 'query': 'set' object is not a sequence of floats"),
    (lambda p: korvalen.Pipeline({"a": 0, "b": 1, "c": 2}, X[:3]),
     "argument 'categories': 'dict' object is not a sequence of str"),
    (lambda p: korvalen.Pipeline(CATS, {tuple(r) for r in X}),
     "argument 'embeddings': 'set' object is not a sequence of embeddings"),
    (lambda p: p.nearest(X[0], k=2.0), "argument 'k': 'float' object cannot be interpreted as an integer"),
    (lambda p: p.nearest(X[0], k=-1), "argument 'k': can't convert negative int to unsigned"),
    (lambda p: p.nearest(X[0], k=2**64), "argument 'k': int too big to convert"),
])
def test_argument_messages_carry_the_name(pipe, call, message):
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$") as info:
        call(pipe)
    assert isinstance(info.value.__cause__, (TypeError, OverflowError))


@pytest.mark.parametrize("call, message", [
    (lambda: korvalen.Pipeline([1, 2, 3], X[:3]), "argument 'categories': 'int' object cannot be converted to 'str'"),
    (lambda: korvalen.PcaProjection.fit(X, volumetric=1),
     "argument 'volumetric': 'int' object cannot be converted to 'bool'"),
])
def test_type_names_are_pythons_own(call, message):
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        call()


@pytest.mark.parametrize("name, value", [
    ("k", np.int64(2)), ("k", np.uint64(3)), ("k", 2**64 - 1),
])
def test_counts_take_index_objects_and_the_unsigned_range(pipe, name, value):
    hits = pipe.nearest(X[0], **{name: value})
    assert len(hits) == min(int(value), len(X))


@pytest.mark.parametrize("kwargs", [{"graph_k": np.int64(3)}])
def test_path_counts_take_index_objects(pipe, kwargs):
    plain = {name: int(value) for name, value in kwargs.items()}
    assert pipe.concept_path("s-0000", "s-0004", **kwargs) == pipe.concept_path("s-0000", "s-0004", **plain)


def test_glob_and_manifold_counts_take_index_objects(pipe):
    assert pipe.detect_globs(max_k=np.int32(3)) == pipe.detect_globs(max_k=3)
    assert pipe.local_manifold(X[0], neighborhood_k=np.int16(4)) == pipe.local_manifold(X[0], neighborhood_k=4)


def test_random_projection_seed_takes_index_objects():
    a = korvalen.RandomProjection(5, seed=np.uint64(7))
    b = korvalen.RandomProjection(5, seed=7)
    assert repr(a.project(X[0])) == repr(b.project(X[0]))
