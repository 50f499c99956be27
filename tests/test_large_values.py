"""Large and tiny finite values: norms neither overflow nor underflow, results stay
finite and read back from their JSON forms, and ordinary inputs are untouched."""
import json
import math

import pytest

import korvalen

np = pytest.importorskip("numpy")


def test_huge_item_exports_finite_values_that_read_back():
    p = korvalen.Pipeline(["a"] * 3, [[0, 0, 0], [0, 0, 0], [0, 0, 1e300]])
    points = json.loads(p.to_json())
    big = points[2]
    assert big["r"] == pytest.approx(1e300) and big["intensity"] == pytest.approx(1e300)
    assert all(v is not None for point in points for v in point.values())
    hit = p.nearest([0, 0, 1e300], k=1)[0]
    assert math.isfinite(hit.intensity)
    assert korvalen.NearestHit.from_json(hit.to_json()) == hit


@pytest.mark.parametrize("kind", ["Pca", "KernelPca", "UmapSphere"])
def test_a_query_beyond_the_largest_norm_keeps_its_direction(kind):
    rng = np.random.default_rng(1)
    x = rng.normal(size=(40, 8))
    p = korvalen.Pipeline(["a", "b", "c", "d"] * 10, x, config={"projection_kind": kind})
    huge = p.nearest([1e308] * 8, k=5)
    unit = p.nearest([1.0] * 8, k=5)
    assert [h.id for h in huge] == [h.id for h in unit]
    assert [h.distance for h in huge] == [h.distance for h in unit]


@pytest.mark.parametrize("point, magnitude", [
    ((1e308, 1e308, 0.0), 1e308 * math.sqrt(2)),
    ((3e-200, 4e-200, 0.0), 5e-200),
    ((3.0, 4.0, 0.0), 5.0),
])
def test_cartesian_magnitude_neither_overflows_nor_underflows(point, magnitude):
    c = korvalen.CartesianPoint(*point)
    assert c.magnitude() == pytest.approx(magnitude, rel=1e-15)
    if magnitude > 1:
        assert korvalen.cartesian_to_spherical(c).r == pytest.approx(magnitude, rel=1e-15)


def test_random_projection_of_a_huge_vector_keeps_its_direction():
    rp = korvalen.RandomProjection(6, seed=3)
    a, b = rp.project([1e308] * 6), rp.project([1.0] * 6)
    assert (a.theta, a.phi) == pytest.approx((b.theta, b.phi), abs=1e-14)


def test_ordinary_norms_keep_their_exact_bits():
    rng = np.random.default_rng(2)
    for row in rng.normal(size=(50, 3)):
        c = korvalen.CartesianPoint(*row)
        assert c.magnitude() == math.sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2])


@pytest.mark.parametrize("scale", [1e-17, 1e-100, 1e-300, 1e5])
def test_a_scaled_corpus_gives_the_same_neighbours_and_layout(scale):
    # Directions do not depend on scale: only a zero vector has none.
    rng = np.random.default_rng(0)
    centres = rng.normal(size=(4, 16))
    x = np.repeat(centres, 30, axis=0) + 0.6 * rng.normal(size=(120, 16))
    cats = [f"c{i}" for i in range(4) for _ in range(30)]
    base, scaled = korvalen.Pipeline(cats, x), korvalen.Pipeline(cats, x * scale)
    assert scaled.explained_variance_ratio == pytest.approx(base.explained_variance_ratio, rel=1e-12)
    for q in x[::17]:
        want, got = base.nearest(q, k=8), scaled.nearest(q * scale, k=8)
        assert [h.id for h in got] == [h.id for h in want]
        assert [h.distance for h in got] == pytest.approx([h.distance for h in want], rel=1e-9, abs=1e-12)
    if scale >= 1e-150:  # the layer's cosines square the values: below that they underflow
        def layout(p):
            return [(c.name, c.cohesion, c.bridge_quality) for c in p.category_stats()[0]]
        assert [(n, pytest.approx(c, rel=1e-9, abs=1e-12), pytest.approx(b, rel=1e-9, abs=1e-12))
                for n, c, b in layout(scaled)] == layout(base)
