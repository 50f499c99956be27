"""The documentation site builds with warnings as errors: the API reference from
the module's docstrings, the README as the guide, and the gallery with the demo's
output."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

import korvalen

pytest.importorskip("sphinx")

ROOT = pathlib.Path(__file__).resolve().parents[1]
DOCS = ROOT / "docs"


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    if not (DOCS / "conf.py").exists():
        pytest.skip("source tree not available")
    out = tmp_path_factory.mktemp("html")
    # Sphinx imports the module under test, wherever it was built.
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(korvalen.__file__).parent), env.get("PYTHONPATH", "")])
    run = subprocess.run([sys.executable, "-m", "sphinx", "-W", "--keep-going", "-q", "-b", "html",
                          "-d", str(out / ".doctrees"), str(DOCS), str(out)],
                         cwd=ROOT, env=env, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-5000:]
    return out


def page_text(site, name):
    text = re.sub(r"<[^>]+>", "", (site / name).read_text(encoding="utf-8"))
    return re.sub(r"\s+", " ", text)


def test_reference_documents_every_public_name(site):
    text = page_text(site, "api.html")
    for name in (n for n in vars(korvalen) if not n.startswith("_")):
        assert f"korvalen.{name}" in text, name
    # Text signatures and docstrings as help() shows them.
    assert "korvalen.Pipeline(categories, embeddings, *, projection=None, config=None)" in text
    assert "nearest(query, k=5)" in text and korvalen.Pipeline.nearest.__doc__.split("\n")[0] in text
    assert "territorial_health" in text  # auto_tune's metric names


def test_guide_and_gallery(site):
    # The front page is the README: every section of it is there.
    index = page_text(site, "index.html")
    readme = re.sub(r"^```.*?^```", "", (ROOT / "README.md").read_text(encoding="utf-8"), flags=re.M | re.S)
    headings = re.findall(r"^#+ (.+)$", readme, re.M)
    assert headings
    for heading in headings:
        assert heading.replace("`", "") in index, heading
    gallery = page_text(site, "gallery.html")
    assert "Built Pipeline(items=1052)" in gallery and "Nearest to json.dumps" in gallery
    assert (site / "_images" / "sphere_viz.png").exists()


def test_reference_is_ordered_by_use(site):
    text = page_text(site, "api.html")
    order = ["korvalen.Pipeline(", "korvalen.NearestHit", "korvalen.visualize", "korvalen.PcaProjection",
             "korvalen.auto_tune", "korvalen.run_navigator", "korvalen.InMemoryStore", "korvalen.SphericalPoint"]
    positions = [text.index(name) for name in order]
    assert positions == sorted(positions), order
    assert "configuration reference" in text and "furo" in (site / "api.html").read_text(encoding="utf-8")


@pytest.fixture(scope="module")
def config_fields():
    sys.path.insert(0, str(DOCS))
    try:
        import config_fields
    finally:
        sys.path.pop(0)
    return config_fields


def test_every_configuration_field_is_documented(site, config_fields):
    written = config_fields.flatten(config_fields.default_config())
    assert set(written) <= set(config_fields.FIELDS), set(written) - set(config_fields.FIELDS)
    # Nothing described that the module does not have: a field is written by default or opt-in.
    assert set(config_fields.FIELDS) == set(written) | set(config_fields.OPT_IN)
    assert not set(written) & set(config_fields.OPT_IN)
    text = page_text(site, "configuration.html")
    for record, field, kind, default, value_range, what, when in config_fields.rows():
        assert f"{field} {kind}" in text and what.split(":")[0] in text, (record, field)
    for name in ("faithful", "embedding_index", "category_weight", "n_neighbors", "neighbor_graph"):
        assert name in text


# A value other than the default for every opt-in field.
OTHER_VALUES = {"umap.learning_rate": 0.2, "umap.negative_sample_rate": 2, "umap.neighbor_graph": "hnsw",
                "umap.fast_epoch": True, "umap.epochs_by_size": True, "query_space": "embedding",
                "category_space": "embedding", "faithful": True, "embedding_index": "exact",
                "kernel_pca_solver": "lanczos"}


@pytest.mark.parametrize("name", sorted(OTHER_VALUES))
def test_opt_in_fields_are_written_only_when_not_their_documented_default(config_fields, name):
    assert set(config_fields.OPT_IN) == set(OTHER_VALUES)
    kind, default = config_fields.OPT_IN[name]
    record, _, field = name.rpartition(".")

    def written(value):
        config = {record: {field: value}} if record else {field: value}
        rows = [[1.0, 0.0, 0.0, 0.1], [0.0, 1.0, 0.0, 0.2], [0.0, 0.0, 1.0, 0.3], [1.0, 1.0, 0.0, 0.4],
                [0.0, 1.0, 1.0, 0.5]]
        return config_fields.flatten(korvalen.Pipeline(["a", "b", "a", "b", "a"], rows, config=config).config())

    assert type(default).__name__ == kind
    assert name not in written(default)
    assert written(OTHER_VALUES[name])[name] == OTHER_VALUES[name]


def test_quickstart_and_package_pages(site):
    quickstart = page_text(site, "quickstart.html")
    assert "faithful: nearest to json.dumps" in quickstart and "nearest recall@10" in quickstart
    assert "Which mode answers what" in quickstart
    for page, names in (("sklearn.html", ["korvalen_sklearn.SphereProjector", "korvalen_sklearn.SphereNeighbors",
                                          "kneighbors", "make_trustworthiness_scorer"]),
                        ("stores.html", ["korvalen_stores.VectorStore", "korvalen_stores.QdrantStore",
                                         "korvalen_stores.LanceStore"]),
                        ("dask.html", ["korvalen_dask.build_pipeline", "korvalen_dask.embedding_nearest"])):
        text = page_text(site, page)
        for name in names:
            assert name in text, (page, name)
