"""Long builds and queries: progress events per build phase, a warning for a large
category layer, Ctrl-C between phases (nothing half-built kept) and in detect_globs."""
import _thread
import logging
import threading

import numpy as np
import pytest

import korvalen

PHASES = [
    "projection fit",
    "positions",
    "spatial index",
    "categories",
    "category summaries",
    "spatial quality",
    "bridges",
    "category graph",
    "inner spheres",
    "domain groups",
    "group inner spheres",
]


def corpus(n_categories, per_category, dim=8, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(n_categories, dim))
    emb = np.repeat(centres, per_category, axis=0) + 0.1 * rng.normal(size=(n_categories * per_category, dim))
    cats = [f"c{i}" for i in range(n_categories) for _ in range(per_category)]
    return cats, emb


class Recorder(logging.Handler):
    """Keeps the pipeline's events; interrupts the main thread after `stop_after`."""

    def __init__(self, stop_after=None):
        super().__init__(logging.DEBUG)
        self.records = []
        self.stop_after = stop_after

    def emit(self, record):
        self.records.append(record)
        if self.stop_after is not None and getattr(record, "phase", None) == self.stop_after:
            _thread.interrupt_main()


@pytest.fixture
def recorder():
    logger = logging.getLogger("korvalen.embed.pipeline")
    handler = Recorder()
    old = logger.level
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)
    yield handler
    logger.removeHandler(handler)
    logger.setLevel(old)


def test_one_info_event_per_build_phase(recorder):
    cats, emb = corpus(12, 20)
    p = korvalen.Pipeline(cats, emb, config={"routing": {"num_domain_groups": 3}})
    infos = [r for r in recorder.records if r.levelno == logging.INFO]
    assert [r.phase for r in infos] == PHASES
    assert all(r.getMessage() == "pipeline build: " + r.phase for r in infos)
    sizes = {r.phase: r.size for r in infos}
    assert sizes["projection fit"] == sizes["positions"] == 240
    assert sizes["categories"] == sizes["domain groups"] == 12
    assert sizes["group inner spheres"] == len(p.domain_groups()) == 3
    assert all(isinstance(r.seconds, float) and r.seconds >= 0.0 for r in infos)
    # A caller-given projection skips the fit.
    recorder.records.clear()
    korvalen.Pipeline(cats, emb, projection=korvalen.PcaProjection.fit(emb))
    assert [r.phase for r in recorder.records][0] == "positions"


@pytest.mark.parametrize("phase", ["projection fit", "positions", "categories", "bridges", "domain groups"])
def test_ctrl_c_between_phases_stops_the_build(recorder, phase):
    cats, emb = corpus(12, 20)
    recorder.stop_after = phase
    with pytest.raises(KeyboardInterrupt):
        korvalen.Pipeline(cats, emb, config={"routing": {"num_domain_groups": 3}})
    done = [r.phase for r in recorder.records if r.levelno == logging.INFO]
    assert done == PHASES[: PHASES.index(phase) + 1]
    # Nothing is left pending: the next build runs to the end.
    recorder.stop_after = None
    recorder.records.clear()
    assert korvalen.Pipeline(cats, emb).num_items == 240


def test_many_categories_warn_with_the_estimated_size(recorder):
    # 2,000 single-item categories: a layer of about 288 MB.
    cats, emb = corpus(2000, 1, dim=4)
    few = {"exclusivity_samples": 50, "voronoi_samples": 2000, "coverage_samples": 2000}
    p = korvalen.Pipeline(cats, emb, config={"spatial": few})
    [warning] = [r for r in recorder.records if r.levelno == logging.WARNING]
    assert warning.n_categories == 2000
    assert 250 * 2**20 < warning.estimated_bytes < 350 * 2**20
    assert warning.getMessage().startswith("2000 categories: the category layer will take about ")
    assert p.num_items == 2000
    recorder.records.clear()
    korvalen.Pipeline(*corpus(12, 20))
    assert not [r for r in recorder.records if r.levelno == logging.WARNING]


def test_ctrl_c_interrupts_detect_globs():
    rng = np.random.default_rng(3)
    emb = rng.normal(size=(2000, 6))
    p = korvalen.Pipeline([f"c{i % 7}" for i in range(2000)], emb)
    timer = threading.Timer(0.2, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            p.detect_globs(max_k=2000)
    finally:
        timer.cancel()
    assert len(p.detect_globs(k=3)) == 3


@pytest.mark.parametrize("interrupted_phase", ["spatial quality", "category graph"])
def test_ctrl_c_stops_inside_the_long_category_layer_phases(recorder, interrupted_phase):
    # 2,000 single-item categories: each of these phases takes seconds at the default
    # sample counts. The interrupt lands as the phase starts; the build stops inside it.
    cats, emb = corpus(2000, 1, dim=8)
    recorder.stop_after = PHASES[PHASES.index(interrupted_phase) - 1]
    with pytest.raises(KeyboardInterrupt):
        korvalen.Pipeline(cats, emb)
    done = [r.phase for r in recorder.records if r.levelno == logging.INFO]
    assert done == PHASES[: PHASES.index(interrupted_phase)]
