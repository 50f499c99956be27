"""The module entry: registration order, text signatures, error mapping."""
import inspect

import pytest

import korvalen

# Every registered name, in registration order.
REGISTERED = [
    "SphericalPoint",
    "CartesianPoint",
    "GeoPoint",
    "angular_distance",
    "great_circle_distance",
    "chord_distance",
    "spherical_to_cartesian",
    "cartesian_to_spherical",
    "spherical_to_geo",
    "geo_to_spherical",
    "ProjectedPoint",
    "PcaProjection",
    "RandomProjection",
    "KernelPcaProjection",
    "LaplacianEigenmap",
    "Pipeline",
    "NearestHit",
    "PathResult",
    "PathStep",
    "GlobInfo",
    "ManifoldInfo",
    "CategorySummaryInfo",
    "BridgeItemInfo",
    "CategoryPathStep",
    "CategoryPathResult",
    "DrillDownHit",
    "InnerSphereInfo",
    "DomainGroupInfo",
    "ProjectionWarningInfo",
    "NavigatorConfig",
    "NavigatorReport",
    "AntipodalReport",
    "CoverageReport",
    "VoronoiCell",
    "CurvatureTriple",
    "LuneReport",
    "run_navigator",
    "visualize",
    "visualize_pipeline",
    "corpus_features",
    "auto_tune",
    "run_self_tune",
    "load_default_store",
    "append_to_default_store",
    "NearestNeighborMetaModel",
    "DistanceWeightedMetaModel",
    "FeedbackEvent",
    "FeedbackAggregator",
    "InMemoryStore",
    "VectorStoreBridge",
]


def public_names():
    return [n for n in vars(korvalen) if not n.startswith("__")]


def test_registration_order_and_nothing_else():
    names = public_names()
    assert names == REGISTERED
    assert korvalen.__doc__.startswith("korvalen: ")
    assert isinstance(korvalen.__version__, str)


def test_module_is_single_file_extension():
    assert korvalen.__spec__.origin.endswith((".so", ".pyd"))
    assert not hasattr(korvalen, "__path__")


def callables():
    """(qualified name, object) for every registered function and class and every public
    method of those classes."""
    out = []
    for name in REGISTERED:
        obj = getattr(korvalen, name)
        out.append((name, obj))
        if isinstance(obj, type):
            for attr in vars(obj):
                member = getattr(obj, attr)  # unwraps static methods
                if not attr.startswith("_") and callable(member):
                    out.append((f"{name}.{attr}", member))
    return out


CALLABLES = callables()


def test_docstrings_begin_with_the_signature():
    assert korvalen.great_circle_distance.__doc__.startswith("Arc length between two SphericalPoints")
    assert korvalen.great_circle_distance.__text_signature__ == "(a, b, radius)"


# The parameters themselves (names, kinds, defaults) are compared with the type stubs by
# stubtest (test_stubs.py), which passes over a callable without a text signature: so
# every callable carries one.
@pytest.mark.parametrize("name, obj", CALLABLES, ids=[name for name, _ in CALLABLES])
def test_every_callable_has_a_text_signature(name, obj):
    if not isinstance(obj, type):
        assert obj.__text_signature__ is not None, name
    assert str(inspect.signature(obj)).startswith("("), name


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: korvalen.great_circle_distance(korvalen.SphericalPoint(1, 0, 0), "x", 1.0),
         "argument 'b': 'str' object cannot be converted to 'SphericalPoint'"),
        (lambda: korvalen.great_circle_distance(korvalen.SphericalPoint(1, 0, 0), korvalen.SphericalPoint(1, 0, 0), "2"),
         "argument 'radius': must be real number, not str"),
        (lambda: korvalen.angular_distance((1, 0, 0), korvalen.SphericalPoint(1, 0, 0)),
         "argument 'a': 'tuple' object cannot be converted to 'SphericalPoint'"),
        (lambda: korvalen.spherical_to_geo(korvalen.CartesianPoint(1, 0, 0)),
         "argument 'p': 'CartesianPoint' object cannot be converted to 'SphericalPoint'"),
        (lambda: korvalen.GeoPoint(None, 0, 0), "argument 'lat': must be real number, not NoneType"),
        (lambda: korvalen.CartesianPoint(1, 2, [3]), "argument 'z': must be real number, not list"),
    ],
)
def test_argument_errors_name_the_argument_and_keep_the_cause(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert isinstance(info.value.__cause__, TypeError)
    assert message.endswith(str(info.value.__cause__))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: korvalen.angular_distance(korvalen.SphericalPoint(1, 0, 0)),
         "angular_distance() missing required argument 'b' (pos 2)"),
        (lambda: korvalen.chord_distance(a=1, b=2, c=3),
         "chord_distance() got an unexpected keyword argument 'c'"),
        (lambda: korvalen.geo_to_spherical(1, 2),
         "geo_to_spherical() takes at most 1 argument (2 given)"),
        (lambda: korvalen.spherical_to_cartesian(1, p=2),
         "argument for spherical_to_cartesian() given by name ('p') and position (1)"),
        (lambda: korvalen.SphericalPoint(1, 0),
         "SphericalPoint() missing required argument 'phi' (pos 3)"),
    ],
)
def test_call_shape_errors(call, message):
    with pytest.raises(TypeError, match=None) as info:
        call()
    assert str(info.value) == message


def test_keyword_arguments():
    a = korvalen.SphericalPoint(r=1, theta=0, phi=0)
    b = korvalen.SphericalPoint(phi=korvalen.PI if hasattr(korvalen, "PI") else 3.141592653589793, theta=0, r=1)
    assert korvalen.great_circle_distance(radius=2.0, b=b, a=a) == pytest.approx(2 * 3.141592653589793)
