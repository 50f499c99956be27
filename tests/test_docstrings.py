"""help() answers for every public name: each class, method, property and function
carries a docstring, the module has one, and __version__ is the project version."""
import pathlib
import pydoc
import re

import pytest

import korvalen

ROOT = pathlib.Path(__file__).resolve().parents[1]


def public_names():
    """(qualified name, object) for every public class, function, method and property."""
    out = []
    for name in dir(korvalen):
        if name.startswith("_"):
            continue
        obj = getattr(korvalen, name)
        out.append((name, obj))
        if isinstance(obj, type):
            # Only what the class itself defines: inherited object methods and
            # dunders are documented by Python.
            for attr in vars(obj):
                if not attr.startswith("_"):
                    out.append((f"{name}.{attr}", getattr(obj, attr)))
    return out


PUBLIC = public_names()


def test_walk_reaches_every_kind_of_member():
    # The walk itself must not silently shrink: classes, functions, methods
    # (plain, static, class) and properties are all in it.
    names = {name for name, _ in PUBLIC}
    assert {"Pipeline", "auto_tune", "Pipeline.nearest", "Pipeline.from_json", "PcaProjection.fit",
            "Pipeline.projection_kind", "NearestHit.distance", "NavigatorReport.coverage"} <= names
    assert len(PUBLIC) > 250


@pytest.mark.parametrize("name, obj", PUBLIC, ids=[name for name, _ in PUBLIC])
def test_public_name_has_docstring(name, obj):
    doc = obj.__doc__
    assert doc is not None and doc.strip(), f"{name} has no docstring"
    # The text signature header stays out of __doc__: what remains is prose.
    assert not doc.startswith("--"), name
    # No markup of another language's documentation tool.
    assert "Self::" not in doc and not re.search(r"\[`[^`]*`\]", doc), f"{name}: {doc!r}"


def test_module_docstring_and_version():
    assert korvalen.__doc__ and korvalen.__doc__.strip()
    assert korvalen.__doc__.splitlines()[0].startswith("korvalen")
    pyproject = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    version = re.search(r'^version = "([^"]+)"', pyproject, re.M).group(1)
    assert korvalen.__version__ == version
    # The module still registers only its own fifty names (dunders aside).
    assert len([n for n in vars(korvalen) if not n.startswith("__")]) == 50


def test_help_renders_the_whole_module():
    text = pydoc.render_doc(korvalen, renderer=pydoc.plaintext)
    # Python 3.13 puts each argument of a long signature on a line of its own.
    compact = re.sub(r"\s+", "", text)
    assert "auto_tune(categories,embeddings,*,metric=" in compact
    assert "nearest(self,/,query,k=5)" in compact


def test_auto_tune_doc_lists_the_names_its_errors_accept():
    # The docstring and the error messages are built from the same tables.
    doc = korvalen.auto_tune.__doc__
    for arg in ("metric", "strategy"):
        with pytest.raises(ValueError, match=f"unknown {arg}") as info:
            korvalen.auto_tune(["a", "b"], [[1.0, 0.0], [0.0, 1.0]], **{arg: "bogus"})
        choices = str(info.value).split("expected one of: ")[1].split(", ")
        assert len(choices) >= 3
        for choice in choices:
            assert choice in doc, (arg, choice)


@pytest.mark.parametrize("name", [n for n, obj in PUBLIC if isinstance(obj, type)])
def test_every_class_prints_its_values(name):
    # No class falls back to "<korvalen.X object at 0x...>".
    assert getattr(korvalen, name).__repr__ is not object.__repr__, name


def test_navigator_report_reprs():
    cats = [f"t{i % 3}" for i in range(60)]
    embs = [[float((i * 7 + j * 3) % 11) + (i % 3) * 5.0 for j in range(8)] for i in range(60)]
    pipe = korvalen.Pipeline(cats, embs)
    config = korvalen.NavigatorConfig(coverage_samples=2000, voronoi_samples=2000, exclusivity_samples=500)
    report = korvalen.run_navigator(pipe, config=config)
    cov = report.coverage
    assert repr(report) == (f"NavigatorReport(categories=3, items=60, evr={report.explained_variance_ratio:.4f}, "
                            f"coverage={cov.coverage_fraction:.4f})")
    assert repr(cov) == (f"CoverageReport(fraction={cov.coverage_fraction:.4f}, "
                         f"overlap_area={cov.overlap_area:.4f}, samples=2000)")
    for a in report.antipodal:
        dominant = "None" if a.dominant_antipodal_category is None else f'"{a.dominant_antipodal_category}"'
        assert repr(a) == (f'AntipodalReport(category="{a.category_name}", items={a.antipodal_item_count}, '
                           f"dominant={dominant}, coherence={a.antipodal_coherence:.4f})")
    for c in report.voronoi:
        assert repr(c) == (f'VoronoiCell(category="{c.category_name}", area={c.cell_area:.4f}, '
                           f"items={c.item_count}, neighbors={len(c.voronoi_neighbors)})")
    [triple] = report.top_curvature_triples
    assert repr(triple) == f'CurvatureTriple(categories=["t0", "t1", "t2"], excess={triple.excess:.4f})'
    assert report.lunes
    for lune in report.lunes:
        assert repr(lune) == (f'LuneReport(a="{lune.category_a}", b="{lune.category_b}", '
                              f"a_leaning={lune.a_leaning_count}, b_leaning={lune.b_leaning_count}, "
                              f"on_bisector={lune.on_bisector_count}, asymmetry={lune.asymmetry:.4f})")
