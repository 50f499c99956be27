"""Embedding input conversions shared by every class that takes embeddings,
exercised through the projection classes."""
import re
import sys

import numpy as np
import pytest

import korvalen

CORPUS = [[1.0, 0.2, 0.0, 0.1], [0.0, 1.0, 0.3, 0.2], [0.1, 0.0, 1.0, 0.4], [0.5, 0.5, 0.1, 1.0]]


@pytest.fixture(scope="module")
def pca():
    return korvalen.PcaProjection.fit(CORPUS)


def coords(points):
    return [(p.r, p.theta, p.phi) for p in points]


def misaligned(dtype, shape):
    itemsize = np.dtype(dtype).itemsize
    n = int(np.prod(shape))
    raw = np.zeros(n * itemsize + 1, dtype=np.uint8)
    arr = np.frombuffer(raw.data, dtype=dtype, count=n, offset=1).reshape(shape)
    assert not arr.flags.aligned
    return arr


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_float_arrays_and_lists_agree(pca, dtype):
    data = np.array(CORPUS, dtype=dtype)
    as_list = data.astype(np.float64).tolist()
    assert coords(pca.project_batch(data)) == coords(pca.project_batch(as_list))
    assert coords([pca.project(row) for row in data]) == coords(pca.project_batch(as_list))
    # Rows given as a list of 1-D arrays read the same values.
    assert coords(pca.project_batch(list(data))) == coords(pca.project_batch(as_list))


def test_float32_fit_equals_float64_fit_of_the_same_values():
    x32 = np.random.default_rng(0).normal(size=(50, 6)).astype(np.float32)
    a = korvalen.PcaProjection.fit(x32)
    b = korvalen.PcaProjection.fit(x32.astype(np.float64))
    assert coords(a.project_batch(x32)) == coords(b.project_batch(x32.astype(np.float64)))
    assert a.explained_variance_ratio == b.explained_variance_ratio


@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.float16, ">f8"])
def test_other_dtypes_take_the_sequence_path(pca, dtype):
    data = np.array([[1, 0, 2, 0], [0, 3, 0, 1]]).astype(dtype)
    expected = coords(pca.project_batch(data.astype(np.float64).tolist()))
    assert coords(pca.project_batch(data)) == expected
    assert coords([pca.project(data[0])]) == expected[:1]


def test_ints_tuples_and_generators_are_sequences(pca):
    assert coords(pca.project_batch(((1, 0, 2, 0),))) == coords(pca.project_batch([[1.0, 0.0, 2.0, 0.0]]))
    assert coords([pca.project(x for x in [1, 0, 2, 0])]) == coords(pca.project_batch([[1, 0, 2, 0]]))


@pytest.mark.parametrize(
    "make, method",
    [
        (lambda a: np.repeat(a, 2, axis=-1)[..., ::2], "project_batch"),
        (lambda a: np.asfortranarray(a), "project_batch"),
        (lambda a: np.repeat(a, 2, axis=-1)[..., ::2], "project"),
        (lambda a: misaligned_copy(a), "project"),
        (lambda a: misaligned_copy(a), "project_batch"),
        (lambda a: [np.repeat(r, 2)[::2] for r in a], "project_batch"),
    ],
)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_non_contiguous_or_misaligned_arrays_are_copied_in_order(pca, make, method, dtype):
    # Strided, F-ordered and misaligned arrays are read as their C-ordered copies.
    data = np.array(CORPUS, dtype=dtype)
    if method == "project":
        assert coords([pca.project(make(data[1]))]) == coords([pca.project(np.ascontiguousarray(data[1]))])
    else:
        assert coords(pca.project_batch(make(data))) == coords(pca.project_batch(data))


def misaligned_copy(a):
    out = misaligned(a.dtype, a.shape)
    out[...] = a
    return out


@pytest.mark.parametrize(
    "value, method, message",
    [
        ([[1.0, float("nan"), 0.0, 0.0]], "project_batch", "found NaN at [0][1]"),
        (np.array([[1.0, float("nan"), 0.0, 0.0]]), "project_batch", "found NaN at index 1 (row 0, column 1)"),
        ([[1.0, 0, 0, 0], [0, 0, 0, float("-inf")]], "project_batch", "found -inf at [1][3]"),
        (np.array([[1.0, 0, 0, 0], [0, 0, float("inf"), 0]], dtype=np.float32), "project_batch",
         "found inf at index 6 (row 1, column 2)"),
        ([1.0, 2.0, float("inf"), 0.0], "project", "found inf at index 2"),
        (np.array([1.0, 2.0, 0.0, float("nan")]), "project", "found NaN at index 3"),
        # The first offender in row-major order wins.
        ([[0, 0, 0, 0], [float("nan"), 0, 0, float("inf")], [float("inf"), 0, 0, 0]], "project_batch",
         "found NaN at [1][0]"),
    ],
)
def test_non_finite_values(pca, value, method, message):
    with pytest.raises(ValueError) as info:
        getattr(pca, method)(value)
    assert str(info.value) == "embedding values must be finite (no NaN or Inf), " + message


def test_non_finite_corpus_is_rejected_before_fitting():
    with pytest.raises(ValueError, match=re.escape("found NaN at [1][0]")):
        korvalen.PcaProjection.fit([[1, 2, 3], [float("nan"), 1, 1]])


@pytest.mark.parametrize(
    "value, method",
    [
        ("1234", "project"),
        ("1234", "project_batch"),
        (["1234", "5678"], "project_batch"),
        ([[1, 2, 3, "4"]], "project_batch"),
        (["1", "2", "3", "4"], "project"),
        (5, "project"),
        ([1, 2], "project_batch"),
        ([[1, 2, None, 4]], "project_batch"),
    ],
)
def test_type_errors_name_the_argument(pca, value, method):
    name = "embedding" if method == "project" else "embeddings"
    with pytest.raises(TypeError, match=f"^argument '{name}': ") as info:
        getattr(pca, method)(value)
    assert isinstance(info.value.__cause__, TypeError)


def test_exceptions_raised_while_iterating_propagate(pca):
    def broken():
        yield 1.0
        raise KeyError("boom")

    with pytest.raises(KeyError):
        pca.project(broken())


def test_empty_inputs(pca):
    assert pca.project_batch([]) == []
    assert pca.project_batch(np.zeros((0, 4))) == []
    with pytest.raises(ValueError, match="need at least one embedding to fit a projection"):
        korvalen.PcaProjection.fit(np.zeros((0, 4)))
    with pytest.raises(ValueError, match="need at least one embedding to fit a projection"):
        korvalen.PcaProjection.fit([])


@pytest.mark.parametrize(
    "radial, message",
    [
        ("Magnitude", "unknown radial strategy 'Magnitude': expected 'magnitude' or a float"),
        ("", "unknown radial strategy '': expected 'magnitude' or a float"),
        ([1.0], "radial must be 'magnitude' or a float value"),
        (object(), "radial must be 'magnitude' or a float value"),
    ],
)
def test_radial_errors(radial, message):
    with pytest.raises(ValueError) as info:
        korvalen.PcaProjection.fit(CORPUS, radial=radial)
    assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        korvalen.RandomProjection(4, radial=radial)
    assert str(info.value) == message


@pytest.mark.parametrize("radial, expected", [(2, 2.0), (0.5, 0.5), (True, 1.0), (np.float32(3), 3.0)])
def test_fixed_radial_from_numbers(radial, expected):
    p = korvalen.PcaProjection.fit(CORPUS, radial=radial)
    assert {pt.r for pt in p.project_batch(CORPUS)} == {expected}


@pytest.mark.parametrize("radial", [None, "magnitude"])
def test_magnitude_radial(radial):
    p = korvalen.PcaProjection.fit(CORPUS, radial=radial)
    for row, pt in zip(CORPUS, p.project_batch(CORPUS)):
        assert pt.r == pytest.approx(np.linalg.norm(row), rel=1e-15)


def test_arrays_are_read_without_holding_a_reference(pca):
    arr = np.array(CORPUS)
    before = sys.getrefcount(arr)
    pca.project_batch(arr)
    pca.project(arr[0])
    assert sys.getrefcount(arr) == before
    korvalen.PcaProjection.fit(arr)
    assert sys.getrefcount(arr) == before
    arr.resize((2, 4), refcheck=False)  # raises BufferError while an export is held


def test_lists_changed_while_they_are_read_do_not_crash(pca):
    class Shrinking:
        def __init__(self, target):
            self.target = target

        def __float__(self):
            self.target.clear()
            return 1.0

    row = [1.0, 0.0, 0.0, 0.0]
    row.append(Shrinking(row))
    try:
        pca.project(row)
    except ValueError as exc:  # the length no longer matches
        assert "embedding dimension mismatch: expected 4" in str(exc)

    rows = [[1.0, 0.0, 0.0, 0.0]]
    rows.append([0.0, 1.0, 0.0, Shrinking(rows)])
    rows.append([0.0, 0.0, 1.0, 0.0])
    points = pca.project_batch(rows)
    assert len(points) == 2


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_zero_width_arrays_report_the_dimension(dtype):
    with pytest.raises(ValueError, match="^embedding dimension 0 is below the minimum 3 for this projection$"):
        korvalen.PcaProjection.fit(np.zeros((5, 0), dtype=dtype))
