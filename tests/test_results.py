"""Result value classes: registration, attributes, reprs, equality and the JSON forms.

Query results are built by the pipeline bindings; here the five classes with a JSON
form are created through `from_json`, and the other eight are checked as classes.
"""
import inspect
import json
import math
import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import korvalen
from korvalen import GlobInfo, ManifoldInfo, NearestHit, PathResult, PathStep

RESULT_CLASSES = {
    # `index` is derived from the id (no written form carries it).
    "NearestHit": ["id", "category", "distance", "certainty", "intensity", "index"],
    "PathResult": ["total_distance", "steps"],
    "PathStep": ["id", "category", "cumulative_distance", "hop_distance", "bridge_strength"],
    "GlobInfo": ["id", "centroid", "member_count", "radius", "top_categories"],
    "ManifoldInfo": ["centroid", "normal", "variance_ratio"],
    "CategorySummaryInfo": [
        "name", "member_count", "centroid_theta", "centroid_phi", "angular_spread", "cohesion", "bridge_quality",
    ],
    "BridgeItemInfo": [
        "item_index", "source_category", "target_category", "affinity_to_source", "affinity_to_target",
        "bridge_strength", "classification", "relation", "classified",
    ],
    "CategoryPathStep": ["category_index", "category_name", "cumulative_distance", "bridges_to_next", "hop_confidence",
                         "classified"],
    "CategoryPathResult": ["total_distance", "steps", "path_confidence", "classified"],
    "DrillDownHit": ["item_index", "distance", "used_inner_sphere"],
    "InnerSphereInfo": [
        "category_name", "category_index", "member_count", "projection_type", "inner_evr", "global_subset_evr",
        "evr_improvement",
    ],
    "DomainGroupInfo": [
        "member_categories", "category_names", "centroid_theta", "centroid_phi", "angular_spread", "cohesion",
        "total_items",
    ],
    "ProjectionWarningInfo": ["message", "evr", "severity"],
}
VALUE_EQUALITY = list(RESULT_CLASSES)  # every result class compares by value
JSON_CLASSES = [NearestHit, PathResult, PathStep, GlobInfo, ManifoldInfo]

HIT = '{"category":"physics","certainty":0.75,"distance":0.123456,"id":"s-0007","intensity":2.0}'
STEP = '{"bridge_strength":0.5,"category":"bio","cumulative_distance":1.25,"hop_distance":0.25,"id":"s-0002"}'
STEP_NULL = '{"bridge_strength":null,"category":"bio","cumulative_distance":0.0,"hop_distance":0.0,"id":"s-0000"}'
PATH = '{"steps":[' + STEP_NULL + "," + STEP + '],"total_distance":1.25}'
GLOB = '{"centroid":[0.5,-0.25,1e-7],"id":2,"member_count":9,"radius":0.3,"top_categories":[["a",5],["b\\"q",4]]}'
MANIFOLD = '{"centroid":[1.0,0.0,0.0],"normal":[0.0,0.0,1.0],"variance_ratio":0.875}'


# ---- the classes -------------------------------------------------------------------------------
@pytest.mark.parametrize("name", list(RESULT_CLASSES))
def test_class_shape(name):
    cls = getattr(korvalen, name)
    assert cls.__module__ == "korvalen"
    # Properties in the documented order, all read-only.
    props = [k for k, v in vars(cls).items() if inspect.isdatadescriptor(v) and not k.startswith("__")]
    assert props == RESULT_CLASSES[name]
    # No constructor from Python, neither by calling nor through __new__.
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls.__new__(cls)
    if name in VALUE_EQUALITY:
        assert cls.__hash__ is None
        assert cls.__eq__ is not object.__eq__
    else:
        assert cls.__eq__ is object.__eq__
        assert cls.__hash__ is object.__hash__
    has_json = cls in JSON_CLASSES
    assert hasattr(cls, "to_json") == has_json
    assert hasattr(cls, "from_json") == has_json


@pytest.mark.parametrize(
    "attr, doc",
    [
        (korvalen.CategoryPathResult.path_confidence,
         "Product of all hop confidences along the path. Low values indicate\nthe path routes through shaky connections. "
         "Each hop counts at least 0.01, so a\npath of h hops has a confidence of at least 0.01 ** h (1.0 for one "
         "step)."),
        (korvalen.CategoryPathStep.hop_confidence,
         "Spatial confidence of this hop: bridge_strength × territorial_factor.\n0.0 for the last step."),
        (korvalen.BridgeItemInfo.classification, 'One of "Genuine", "OverlapArtifact", or "Weak".'),
        (korvalen.BridgeItemInfo.relation,
         'Inferred semantic relation as a snake_case string (e.g.\n"studies", "applies_to", "shared_method"), or None '
         "if no relation\nwas inferred for this bridge."),
        (korvalen.DomainGroupInfo.member_categories, "Indices of member categories in the category layer."),
        (korvalen.CategorySummaryInfo.bridge_quality,
         "Mean territorial-adjusted bridge strength across outgoing edges.\n0.0 if this category has no bridged "
         "neighbors."),
        (korvalen.ProjectionWarningInfo.severity, '"Info", "Warning", or "Critical".'),
    ],
)
def test_attribute_docstrings(attr, doc):
    assert attr.__doc__ == doc


@pytest.mark.parametrize("cls", JSON_CLASSES)
def test_from_json_is_a_static_method(cls):
    assert isinstance(inspect.getattr_static(cls, "from_json"), staticmethod)


# ---- JSON round trips, reprs and attribute values -------------------------------------------
@pytest.mark.parametrize(
    "cls, text, expected_repr",
    [
        (NearestHit, HIT, 'NearestHit(id="s-0007", category="physics", distance=0.1235)'),
        (PathStep, STEP, 'PathStep(id="s-0002", category="bio", cumulative_distance=1.2500, hop=0.2500)'),
        (PathStep, STEP_NULL, 'PathStep(id="s-0000", category="bio", cumulative_distance=0.0000, hop=0.0000)'),
        (PathResult, PATH, "PathResult(steps=2, total_distance=1.2500)"),
        (GlobInfo, GLOB, "GlobInfo(id=2, members=9, radius=0.3000)"),
        (ManifoldInfo, MANIFOLD, "ManifoldInfo(variance_ratio=0.8750)"),
    ],
)
def test_json_round_trip_is_exact(cls, text, expected_repr):
    obj = cls.from_json(text)
    assert obj.to_json() == text  # keys in byte order, compact, shortest numbers
    assert repr(obj) == expected_repr
    again = cls.from_json(obj.to_json())
    assert again == obj and not (again != obj)
    assert again is not obj


def test_to_json_matches_an_independent_json_reading():
    for cls, text in [(NearestHit, HIT), (PathResult, PATH), (GlobInfo, GLOB), (ManifoldInfo, MANIFOLD)]:
        written = cls.from_json(text).to_json()
        assert json.loads(written) == json.loads(text)
        assert " " not in written.replace('b\\"q', "")
        keys = list(json.loads(written))
        assert keys == sorted(keys)


def test_attribute_values():
    hit = NearestHit.from_json(HIT)
    assert (hit.id, hit.category, hit.distance, hit.certainty, hit.intensity) == ("s-0007", "physics", 0.123456, 0.75, 2.0)
    assert all(type(getattr(hit, a)) is float for a in ("distance", "certainty", "intensity"))

    path = PathResult.from_json(PATH)
    assert path.total_distance == 1.25
    assert [s.id for s in path.steps] == ["s-0000", "s-0002"]
    assert path.steps[0].bridge_strength is None and path.steps[1].bridge_strength == 0.5
    assert path.steps == [PathStep.from_json(STEP_NULL), PathStep.from_json(STEP)]

    glob = GlobInfo.from_json(GLOB)
    assert (glob.id, glob.member_count, glob.radius) == (2, 9, 0.3)
    assert glob.centroid == [0.5, -0.25, 1e-7]
    assert glob.top_categories == [("a", 5), ('b"q', 4)]
    assert all(type(t) is tuple for t in glob.top_categories)

    m = ManifoldInfo.from_json(MANIFOLD)
    assert (m.centroid, m.normal, m.variance_ratio) == ([1.0, 0.0, 0.0], [0.0, 0.0, 1.0], 0.875)


def test_list_attributes_are_fresh_on_every_read():
    glob = GlobInfo.from_json(GLOB)
    c = glob.centroid
    c.append(9.0)
    c[0] = 42.0
    assert glob.centroid == [0.5, -0.25, 1e-7]
    assert glob.centroid is not glob.centroid
    glob.top_categories.clear()
    assert len(glob.top_categories) == 2

    path = PathResult.from_json(PATH)
    a, b = path.steps, path.steps
    assert a is not b and a[0] is not b[0] and a == b
    m = ManifoldInfo.from_json(MANIFOLD)
    m.normal[2] = 0.0
    assert m.normal == [0.0, 0.0, 1.0]


@pytest.mark.parametrize("cls, text, attr", [(NearestHit, HIT, "id"), (GlobInfo, GLOB, "centroid"), (PathStep, STEP, "bridge_strength")])
def test_instances_are_read_only(cls, text, attr):
    obj = cls.from_json(text)
    with pytest.raises(AttributeError):
        setattr(obj, attr, None)
    with pytest.raises(AttributeError):
        obj.new_attribute = 1


def test_repr_escapes_quoted_strings():
    hit = NearestHit.from_json('{"id":"x\\\\y","category":"say \\"hi\\"\\n","distance":0.5,"certainty":0,"intensity":0}')
    assert repr(hit) == 'NearestHit(id="x\\\\y", category="say \\"hi\\"\\n", distance=0.5000)'
    assert hit.category == 'say "hi"\n'
    assert NearestHit.from_json(hit.to_json()) == hit


def test_nonascii_and_control_strings_round_trip():
    text = json.dumps({"id": "é–\u0001\u001f", "category": "猫\t", "distance": 1, "certainty": 2, "intensity": 3})
    hit = NearestHit.from_json(text)
    assert hit.id == "é–\u0001\u001f" and hit.category == "猫\t"
    back = NearestHit.from_json(hit.to_json())
    assert back == hit
    assert json.loads(hit.to_json())["id"] == hit.id


@pytest.mark.parametrize(
    "value, written",
    [(1, "1.0"), (0.1, "0.1"), (1e-7, "1e-7"), (1e16, "1e16"), (123456789012345.0, "123456789012345.0"), (-0.0, "-0.0")],
)
def test_numbers_are_written_in_shortest_round_trip_form(value, written):
    hit = NearestHit.from_json(json.dumps({"id": "a", "category": "b", "distance": value, "certainty": 0, "intensity": 0}))
    assert f'"distance":{written},' in hit.to_json()
    assert NearestHit.from_json(hit.to_json()).distance == value


# ---- equality ----------------------------------------------------------------------------------
def test_equality_by_value_within_the_class():
    hit = NearestHit.from_json(HIT)
    other = NearestHit.from_json(HIT.replace("0.75", "0.76"))
    assert hit != other and not hit == other
    assert NearestHit.from_json(HIT.replace('"s-0007"', '"s-0008"')) != hit
    # Another class: NotImplemented both ways, so == falls back to identity.
    assert hit != PathStep.from_json(STEP)
    assert hit.__eq__(PathStep.from_json(STEP)) is NotImplemented
    assert hit.__eq__("x") is NotImplemented
    assert hit != "x"
    with pytest.raises(TypeError):
        hit < NearestHit.from_json(HIT)
    with pytest.raises(TypeError):
        hash(hit)


def test_absent_bridge_strength_equals_only_absent():
    absent = PathStep.from_json(STEP_NULL)
    zero = PathStep.from_json(STEP_NULL.replace("null", "0.0"))
    assert zero.bridge_strength == 0.0
    assert absent != zero
    assert absent == PathStep.from_json(STEP_NULL.replace('"bridge_strength":null,', ""))


@pytest.mark.parametrize(
    "cls, base, changed",
    [
        (PathResult, PATH, PATH.replace('"hop_distance":0.25', '"hop_distance":0.5')),
        (PathResult, PATH, PATH.replace("[" + STEP_NULL + ",", "[")),
        (GlobInfo, GLOB, GLOB.replace('["a",5]', '["a",6]')),
        (GlobInfo, GLOB, GLOB.replace(',["b\\"q",4]', "")),
        (GlobInfo, GLOB, GLOB.replace("1e-7", "2e-7")),
        (ManifoldInfo, MANIFOLD, MANIFOLD.replace('"normal":[0.0,0.0,1.0]', '"normal":[0.0,0.0,-1.0]')),
    ],
)
def test_nested_values_take_part_in_equality(cls, base, changed):
    assert cls.from_json(base) == cls.from_json(base)
    assert cls.from_json(base) != cls.from_json(changed)


# ---- reading rules and errors ---------------------------------------------------------------
def hit_doc(**changes):
    doc = {"id": "s-0001", "category": "c", "distance": 0.5, "certainty": 0.5, "intensity": 0.5}
    for k, v in changes.items():
        if v is ...:
            del doc[k]
        else:
            doc[k] = v
    return json.dumps(doc)


def glob_doc(**changes):
    doc = {"id": 1, "member_count": 3, "radius": 0.5, "top_categories": [["a", 2]], "centroid": [0, 0, 1]}
    for k, v in changes.items():
        if v is ...:
            del doc[k]
        else:
            doc[k] = v
    return json.dumps(doc)


@pytest.mark.parametrize(
    "cls, text, message",
    [
        (NearestHit, hit_doc(distance="0.5"), "missing or non-numeric field: distance"),
        (NearestHit, hit_doc(id=...), "missing or non-string field: id"),
        (NearestHit, hit_doc(id=7), "missing or non-string field: id"),
        (NearestHit, hit_doc(category=None), "missing or non-string field: category"),
        (NearestHit, hit_doc(certainty=True), "missing or non-numeric field: certainty"),
        (NearestHit, hit_doc(intensity=...), "missing or non-numeric field: intensity"),
        # Fields are read in order: the first failure wins.
        (NearestHit, hit_doc(category=1, distance=None), "missing or non-string field: category"),
        (NearestHit, "[1, 2, 3]", "missing or non-string field: id"),
        (NearestHit, "null", "missing or non-string field: id"),
        (PathStep, '{"id":"a","category":"b","cumulative_distance":0}', "missing or non-numeric field: hop_distance"),
        (PathResult, '{"total_distance":1}', "missing 'steps' array"),
        (PathResult, '{"steps":{},"total_distance":1}', "missing 'steps' array"),
        (PathResult, '{"steps":[]}', "missing or non-numeric field: total_distance"),
        (PathResult, '{"steps":[' + STEP + ',{"id":1}],"total_distance":2}', "missing or non-string field: id"),
        (PathResult, '{"steps":[5],"total_distance":2}', "missing or non-string field: id"),
        # A bad total distance is reported before a bad step.
        (PathResult, '{"steps":[{"id":1}],"total_distance":"x"}', "missing or non-numeric field: total_distance"),
        (GlobInfo, glob_doc(member_count=3.0), "missing or non-integer field: member_count"),
        (GlobInfo, glob_doc(id=-1), "missing or non-integer field: id"),
        (GlobInfo, glob_doc(id="1"), "missing or non-integer field: id"),
        (GlobInfo, glob_doc(id=2**64), "missing or non-integer field: id"),
        (GlobInfo, glob_doc(radius=...), "missing or non-numeric field: radius"),
        (GlobInfo, glob_doc(top_categories=...), "missing 'top_categories' array"),
        (GlobInfo, glob_doc(top_categories="a"), "missing 'top_categories' array"),
        (GlobInfo, glob_doc(top_categories=[["a", 1], "b"]), "top_categories[1] must be an array"),
        (GlobInfo, glob_doc(top_categories=[[1, 1]]), "top_categories[0][0] must be a string"),
        (GlobInfo, glob_doc(top_categories=[[]]), "top_categories[0][0] must be a string"),
        (GlobInfo, glob_doc(top_categories=[["a"]]), "top_categories[0][1] must be an integer"),
        (GlobInfo, glob_doc(top_categories=[["a", -2]]), "top_categories[0][1] must be an integer"),
        (GlobInfo, glob_doc(top_categories=[["a", 2.5]]), "top_categories[0][1] must be an integer"),
        (ManifoldInfo, '{"centroid":[1,2,3]}', "missing or non-numeric field: variance_ratio"),
        (ManifoldInfo, '{"variance_ratio":null}', "missing or non-numeric field: variance_ratio"),
    ],
)
def test_reading_errors(cls, text, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        cls.from_json(text)


@pytest.mark.parametrize("text", ["", "{", '{"id": }', "{} x", "{'id': 1}", '{"a":1,}', "NaN", '{"d": 1e999}'])
def test_syntax_errors_raise_value_error_with_position(text):
    with pytest.raises(ValueError, match=r"at line \d+, column \d+$"):
        NearestHit.from_json(text)


def test_syntax_error_names_the_line():
    with pytest.raises(ValueError, match="at line 3, column"):
        ManifoldInfo.from_json('{\n"variance_ratio": 0.5,\n"centroid": [1,,2]}')


def test_duplicate_keys_are_refused():
    with pytest.raises(ValueError, match=r'^duplicate field "distance" at line 1, column \d+$'):
        NearestHit.from_json('{"id":"a","category":"b","distance":1,"distance":2,"certainty":0,"intensity":0}')


@pytest.mark.parametrize("cls", JSON_CLASSES)
@pytest.mark.parametrize("arg", [b"{}", None, 5, {"id": "a"}])
def test_from_json_takes_only_str(cls, arg):
    with pytest.raises(TypeError, match="^argument 'json': ") as info:
        cls.from_json(arg)
    assert isinstance(info.value.__cause__, TypeError)


def test_from_json_argument_passing():
    assert NearestHit.from_json(json=HIT) == NearestHit.from_json(HIT)
    with pytest.raises(TypeError):
        NearestHit.from_json()
    with pytest.raises(TypeError):
        NearestHit.from_json(HIT, HIT)
    with pytest.raises(TypeError):
        NearestHit.from_json(text=HIT)
    # Also reachable through an instance, as a static method.
    assert NearestHit.from_json(HIT).from_json(HIT) == NearestHit.from_json(HIT)


def test_lenient_fields_and_ignored_keys():
    m = ManifoldInfo.from_json('{"variance_ratio": 0.9}')
    assert m.centroid == [0.0, 0.0, 0.0] and m.normal == [0.0, 0.0, 0.0] and m.variance_ratio == 0.9
    m = ManifoldInfo.from_json('{"variance_ratio": 1, "centroid": [1, "x", null, 7], "normal": [1, 2], "extra": {}}')
    assert m.centroid == [1.0, 0.0, 0.0] and m.normal == [0.0, 0.0, 0.0]
    assert type(m.variance_ratio) is float
    g = GlobInfo.from_json(glob_doc(centroid=...))
    assert g.centroid == [0.0, 0.0, 0.0]
    g = GlobInfo.from_json(glob_doc(top_categories=[["a", 2, "extra"], ["b", 0]], id=0, member_count=-0))
    assert g.top_categories == [("a", 2), ("b", 0)] and g.id == 0
    g = GlobInfo.from_json(glob_doc(id=2**64 - 1))
    assert g.id == 2**64 - 1 and '"id":18446744073709551615,' in g.to_json()
    hit = NearestHit.from_json(hit_doc(extra=[1, 2], distance=3))
    assert hit.distance == 3.0 and type(hit.distance) is float


@pytest.mark.parametrize("value", [None, "0.5", True, [0.5], {"v": 1}])
def test_bridge_strength_other_types_read_as_none(value):
    doc = json.loads(STEP)
    doc["bridge_strength"] = value
    step = PathStep.from_json(json.dumps(doc))
    assert step.bridge_strength is None
    assert '"bridge_strength":null' in step.to_json()


# ---- properties over many values ------------------------------------------------------------
finite = st.floats(allow_nan=False, allow_infinity=False)


@settings(max_examples=200, deadline=None)
@given(st.text(), st.text(), finite, finite, finite)
def test_nearest_hit_round_trip_property(id_, category, distance, certainty, intensity):
    text = json.dumps(
        {"id": id_, "category": category, "distance": distance, "certainty": certainty, "intensity": intensity}
    )
    hit = NearestHit.from_json(text)
    assert (hit.id, hit.category, hit.distance, hit.certainty, hit.intensity) == (
        id_, category, distance, certainty, intensity)
    written = hit.to_json()
    assert NearestHit.from_json(written) == hit
    assert json.loads(written) == json.loads(text)
    assert hit.to_json() == written  # deterministic


@settings(max_examples=100, deadline=None)
@given(
    st.integers(0, 2**64 - 1),
    st.lists(finite, min_size=3, max_size=3),
    st.integers(0, 2**64 - 1),
    finite,
    st.lists(st.tuples(st.text(), st.integers(0, 2**64 - 1)), max_size=4),
)
def test_glob_info_round_trip_property(id_, centroid, count, radius, top):
    doc = {"id": id_, "centroid": centroid, "member_count": count, "radius": radius, "top_categories": top}
    glob = GlobInfo.from_json(json.dumps(doc))
    assert glob.id == id_ and glob.member_count == count and glob.top_categories == top
    assert glob.centroid == centroid and glob.radius == radius
    assert GlobInfo.from_json(glob.to_json()) == glob
    assert json.loads(glob.to_json()) == json.loads(json.dumps({**doc, "top_categories": [list(t) for t in top]}))
    assert glob.to_json().startswith('{"centroid":[')


def test_shared_between_threads():
    import threading

    path = PathResult.from_json(PATH)
    results = []

    def work():
        for _ in range(200):
            results.append((path.to_json(), repr(path), [repr(s) for s in path.steps]))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(set(map(repr, results))) == 1
    assert math.isclose(path.total_distance, 1.25)


def test_deep_nesting_is_refused_without_crashing():
    def doc(levels):  # an ignored key holding `levels` nested arrays, inside the top object
        return '{"x":' + "[" * levels + "]" * levels + ',"variance_ratio":1}'

    assert ManifoldInfo.from_json(doc(127)).variance_ratio == 1.0  # 128 levels in all
    for levels in (128, 100_000, 1_000_000):
        with pytest.raises(ValueError, match=r"^recursion limit exceeded at line 1, column 133$"):
            ManifoldInfo.from_json(doc(levels))
    # Brackets inside strings are text, not nesting.
    text = json.dumps({"id": "[" * 1000, "category": "{\\\"" * 500, "distance": 0, "certainty": 0, "intensity": 0})
    assert NearestHit.from_json(text).id == "[" * 1000


# ---- equality of the results a pipeline computes ---------------------------------------------------
def category_results(p, rows, cats):
    """One of every result class that a pipeline hands out, by class name."""
    names = p.unique_categories()
    paths = [r for r in (p.category_concept_path(names[0], c) for c in names[1:]) if r is not None]
    path = max(paths, key=lambda r: sum(len(step.bridges_to_next) for step in r.steps))
    summaries, spheres = p.category_stats()
    bridges = [b for step in path.steps for b in step.bridges_to_next]
    return {
        "NearestHit": p.nearest(rows[3], k=4),
        "PathResult": [p.concept_path("s-0000", "s-0050")],
        "PathStep": p.concept_path("s-0000", "s-0050").steps,
        "GlobInfo": p.detect_globs(k=3),
        "ManifoldInfo": [p.local_manifold(rows[2])],
        "CategorySummaryInfo": summaries,
        "BridgeItemInfo": bridges,
        "CategoryPathStep": path.steps,
        "CategoryPathResult": [path],
        "DrillDownHit": p.drill_down(names[0], rows[1], k=4),
        "InnerSphereInfo": spheres,
        "DomainGroupInfo": p.domain_groups(),
        "ProjectionWarningInfo": p.projection_warnings(),
    }


def test_every_result_equals_a_recomputation_and_its_pickled_copy():
    import pickle

    from helpers import clusters

    cats, rows = clusters(400, 30, 5, seed=3, spread=0.7)  # a projection warning and a bridge too
    config = {"inner_sphere": {"min_size": 10, "min_evr_improvement": -1.0}, "routing": {"num_domain_groups": 3}}
    first = category_results(korvalen.Pipeline(cats, rows, config=config), rows, cats)
    second = category_results(korvalen.Pipeline(cats, rows, config=config), rows, cats)
    assert set(first) == set(RESULT_CLASSES)
    for name, values in first.items():
        assert values, name  # the corpus shows every class
        assert values == second[name], name
        assert pickle.loads(pickle.dumps(values)) == values, name
        assert all(type(v).__name__ == name for v in values)
    bridge = first["BridgeItemInfo"][0]
    assert bridge != first["BridgeItemInfo"][-1] or len(first["BridgeItemInfo"]) == 1
    assert first["CategoryPathResult"][0] != first["CategoryPathStep"][0]


def paths_with_bridges(p):
    names = p.unique_categories()
    found = [p.category_concept_path(a, b) for a in names for b in names if a != b]
    return [r for r in found if r is not None and any(s.bridges_to_next for s in r.steps)]


@pytest.mark.parametrize("config, classified", [
    ({}, False),  # EVR below bridges.min_evr_for_classification: the step is skipped
    ({"bridges": {"min_evr_for_classification": 0.0}}, True),
    ({"category_space": "embedding"}, True),
])
def test_bridges_say_whether_they_were_classified(config, classified):
    import pickle

    import numpy as np

    rng = np.random.default_rng(9)
    centres = rng.normal(size=(4, 60))
    labels = np.arange(400) % 4
    rows = centres[labels] * 0.4 + rng.normal(size=(400, 60))
    p = korvalen.Pipeline([f"c{v}" for v in labels], rows, config=config)
    assert p.explained_variance_ratio < 0.2
    paths = paths_with_bridges(p)
    assert paths
    for path in paths:
        bridges = [b for step in path.steps for b in step.bridges_to_next]
        assert {b.classified for b in bridges} == {classified}
        assert path.classified == classified
        assert all(step.classified == classified for step in path.steps if step.bridges_to_next)
        assert all(step.classified for step in path.steps if not step.bridges_to_next)
        if not classified:
            assert {b.classification for b in bridges} == {"Weak"}
        again = pickle.loads(pickle.dumps(path))
        assert again == path and again.classified == classified
        assert "classified" not in repr(path) + "".join(map(repr, bridges))
    # The state of a classified bridge is the one it always had; a skipped
    # classification sets the high bit of the label's byte.
    state = bridges[0].__reduce__()[1][0]
    label_byte = state[-6] if bridges[0].relation is None else None
    if label_byte is not None:
        assert (label_byte & 0x80 == 0) == classified
