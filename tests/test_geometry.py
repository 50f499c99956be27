"""Point classes, conversions and distances."""
import math
import re
import threading

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import korvalen
from korvalen import CartesianPoint, GeoPoint, SphericalPoint

FIELDS = {SphericalPoint: ("r", "theta", "phi"), GeoPoint: ("lat", "lon", "alt"), CartesianPoint: ("x", "y", "z")}

PI = math.pi


@pytest.mark.parametrize(
    "cls, args, message",
    [
        (SphericalPoint, (1, 6.283185307179586, 0), "invalid theta 6.283185307179586: must be in [0, 2π)"),
        (SphericalPoint, (-0.5, 0, 0), "invalid radius -0.5: must be >= 0"),
        (SphericalPoint, (1, 7, 0), "invalid theta 7: must be in [0, 2π)"),
        (SphericalPoint, (1, 0, 3.2), "invalid phi 3.2: must be in [0, π]"),
        (SphericalPoint, (1, float("nan"), 0), "invalid theta NaN: must be in [0, 2π)"),
        (SphericalPoint, (1, 0, float("inf")), "invalid phi inf: must be in [0, π]"),
        (GeoPoint, (90.5, 0, 0), "invalid latitude 90.5: must be in [-90, 90]"),
        (GeoPoint, (91, 0, 0), "invalid latitude 91: must be in [-90, 90]"),
        (GeoPoint, (0, 180.5, 0), "invalid longitude 180.5: must be in [-180, 180]"),
        (GeoPoint, (0, 0, -1), "invalid altitude -1: must be >= 0"),
        (GeoPoint, (0, -float("inf"), 0), "invalid longitude -inf: must be in [-180, 180]"),
    ],
)
def test_constructors_reject(cls, args, message):
    with pytest.raises(ValueError, match=re.escape(message) + "$"):
        cls(*args)


@pytest.mark.parametrize(
    "cls, args",
    [
        (SphericalPoint, (1, 0, PI)),
        (SphericalPoint, (float("nan"), 0, 0)),  # the radius check is a plain r < 0
        (SphericalPoint, (True, 0, 0)),
        (GeoPoint, (90, 180, 0)),
        (GeoPoint, (90, -180, 0)),
        (GeoPoint, (-90, 0, 1e300)),
        (CartesianPoint, (float("nan"), float("inf"), -0.0)),
    ],
)
def test_constructors_accept(cls, args):
    # The point keeps the values as given (NaN, infinities and the sign of zero included).
    p = cls(*args)
    assert repr(tuple(getattr(p, name) for name in FIELDS[cls])) == repr(tuple(float(a) for a in args))


class Floaty:
    def __float__(self):
        return 0.25


class Indexy:
    def __index__(self):
        return 2


def test_numbers_from_float_int_and_protocols():
    p = SphericalPoint(Indexy(), Floaty(), 1)
    assert (p.r, p.theta, p.phi) == (2.0, 0.25, 1.0)
    assert all(type(v) is float for v in (p.r, p.theta, p.phi))


@pytest.mark.parametrize(
    "point, text",
    [
        (GeoPoint(10, 20, 0), "GeoPoint(lat=10, lon=20, alt=0)"),
        (SphericalPoint(1, 0.5, 1.25), "SphericalPoint(r=1, theta=0.5, phi=1.25)"),
        (CartesianPoint(1e-7, -0.0, 1e21), "CartesianPoint(x=0.0000001, y=-0, z=1000000000000000000000)"),
        (CartesianPoint(float("nan"), float("inf"), -float("inf")), "CartesianPoint(x=NaN, y=inf, z=-inf)"),
        (CartesianPoint(0, 0, 0).normalize(), "CartesianPoint(x=0, y=0, z=0)"),
    ],
)
def test_reprs(point, text):
    assert repr(point) == text


def test_equality_rules():
    assert GeoPoint(0, 0, 0) == GeoPoint(0, 0, 0)
    assert not GeoPoint(0, 0, 0) != GeoPoint(0, 0, 0)
    assert GeoPoint(0, 0, 0) != GeoPoint(0, 0, 1)
    assert (GeoPoint(0, 0, 0) == SphericalPoint(1, 0, 0)) is False
    assert GeoPoint(0, 0, 0) != SphericalPoint(1, 0, 0)
    assert GeoPoint(0, 0, 0).__eq__(SphericalPoint(1, 0, 0)) is NotImplemented
    nan = CartesianPoint(float("nan"), 0, 0)
    assert nan != nan
    with pytest.raises(TypeError):
        SphericalPoint(1, 0, 0) < SphericalPoint(2, 0, 0)
    for cls in (CartesianPoint, SphericalPoint, GeoPoint):
        assert cls.__hash__ is None
        with pytest.raises(TypeError):
            hash(cls(0, 0, 0))


def test_projected_point_is_not_constructible():
    with pytest.raises(TypeError):
        korvalen.ProjectedPoint()
    assert korvalen.ProjectedPoint.__eq__ is object.__eq__


def test_points_are_immutable():
    p = SphericalPoint(1, 0, 0)
    with pytest.raises(AttributeError):
        p.r = 2
    with pytest.raises(TypeError):
        SphericalPoint.extra = 1


def close(p, expected):
    return all(math.isclose(a, b, abs_tol=1e-12) for a, b in zip(p, expected))


@pytest.mark.parametrize(
    "xyz, expected",
    [
        ((0, 0, 0), (0, 0, 0)),
        ((0, -1, 0), (1, 3 * PI / 2, PI / 2)),
        ((0, 0, -2), (2, 0, PI)),
        ((1, 1, 0), (math.sqrt(2), PI / 4, PI / 2)),
    ],
)
def test_cartesian_to_spherical(xyz, expected):
    s = korvalen.cartesian_to_spherical(CartesianPoint(*xyz))
    assert close((s.r, s.theta, s.phi), expected)
    assert CartesianPoint(*xyz).to_spherical() == s


def test_geographic_conversions():
    s = GeoPoint(0, -90, 0).to_spherical()
    assert math.isclose(s.theta, 3 * PI / 2)
    assert math.isclose(korvalen.spherical_to_geo(s).lon, -90)
    assert korvalen.spherical_to_geo(SphericalPoint(1, PI, PI / 2)).lon == 180
    assert math.isclose(SphericalPoint(1, 3 * PI / 2, PI / 2).to_geo().lon, -90)
    assert korvalen.spherical_to_geo(SphericalPoint(0.5, 0, 0)).alt == 0
    assert korvalen.geo_to_spherical(GeoPoint(90, 0, 1)) == SphericalPoint(2, 0, 0)
    c = GeoPoint(0, 90, 0).to_cartesian()
    assert close((c.x, c.y, c.z), (0, 1, 0))
    assert korvalen.spherical_to_cartesian(SphericalPoint(2, 0, 0)) == CartesianPoint(0, 0, 2)


def test_distances():
    a, b = SphericalPoint(2, 0, PI / 2), SphericalPoint(5, 0, PI / 2)
    assert korvalen.angular_distance(a, a) == 0
    assert korvalen.angular_distance(a, b) == 0  # radii ignored
    assert korvalen.angular_distance(SphericalPoint(1, 0, 0), SphericalPoint(1, 0, PI)) == pytest.approx(PI)
    q = SphericalPoint(1, PI / 2, PI / 2)
    assert korvalen.great_circle_distance(a, q, -2.0) == pytest.approx(-PI)
    assert korvalen.chord_distance(a, b) == pytest.approx(3)
    assert CartesianPoint(3, 4, 12).magnitude() == 13


def test_nan_flows_through_formulas():
    nan = float("nan")
    assert math.isnan(korvalen.great_circle_distance(SphericalPoint(1, 0, 0), SphericalPoint(1, 1, 1), nan))
    s = CartesianPoint(nan, 0, 0).to_spherical()
    assert math.isnan(s.r)
    assert math.isnan(CartesianPoint(nan, 1, 1).normalize().x)


def test_independent_reference_for_angular_distance():
    # Against the plain arccos of the dot product on well-separated directions.
    for t1, p1, t2, p2 in [(0.1, 0.2, 2.0, 1.5), (3.0, 2.5, 5.5, 0.7), (1.0, 1.0, 1.0, 2.0)]:
        u = (math.sin(p1) * math.cos(t1), math.sin(p1) * math.sin(t1), math.cos(p1))
        v = (math.sin(p2) * math.cos(t2), math.sin(p2) * math.sin(t2), math.cos(p2))
        ref = math.acos(sum(x * y for x, y in zip(u, v)))
        got = korvalen.angular_distance(SphericalPoint(1, t1, p1), SphericalPoint(3, t2, p2))
        assert got == pytest.approx(ref, abs=1e-12)


def test_shared_across_threads():
    a, b = SphericalPoint(1, 0.3, 1.0), SphericalPoint(1, 2.0, 2.0)
    expected = korvalen.angular_distance(a, b)
    results = []

    def work():
        results.append(all(korvalen.angular_distance(a, b) == expected for _ in range(2000)))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [True] * 4


anything = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(min_value=-(10**30), max_value=10**30),
    st.text(max_size=3),
    st.none(),
    st.lists(st.floats(), max_size=2),
    st.booleans(),
)


@settings(max_examples=300, deadline=None)
@given(anything, anything, anything)
def test_constructors_never_crash(a, b, c):
    for cls in (SphericalPoint, CartesianPoint, GeoPoint):
        try:
            p = cls(a, b, c)
        except (TypeError, ValueError):
            continue
        repr(p)
        assert p == p or any(math.isnan(v) for v in (a, b, c) if isinstance(v, float))


@settings(max_examples=300, deadline=None)
@given(
    st.floats(0, 1e6),
    st.floats(0, 6.283185307179585),
    st.floats(0, PI),
    st.floats(0, 1e6),
    st.floats(0, 6.283185307179585),
    st.floats(0, PI),
    anything,
)
def test_functions_never_crash(r1, t1, p1, r2, t2, p2, radius):
    a, b = SphericalPoint(r1, t1, p1), SphericalPoint(r2, t2, p2)
    d = korvalen.angular_distance(a, b)
    assert 0 <= d <= PI + 1e-15
    try:
        korvalen.great_circle_distance(a, b, radius)
    except TypeError as e:
        assert str(e).startswith("argument 'radius': ")
    g = a.to_geo()
    assert -180 < g.lon <= 180 and g.alt >= 0
