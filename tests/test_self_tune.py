"""run_self_tune: argument reading and every error text, the report's and the
concepts' dictionary forms, stop reasons, pruning to the category floor,
determinism by seed, interrupting, logging and lock release."""
import _thread
import logging
import threading

import pytest

import korvalen
from korvalen import run_self_tune
from lock_probe import runs_without_interpreter_lock

CONCEPT_KEYS = ["label", "category", "features", "quality", "axis_coherence", "bridge_degree",
                "source_confidence", "home_affinity", "source", "openalex_id"]
ITERATION_KEYS = ["iteration", "n_concepts", "composite_score", "n_pruned", "mean_quality", "mean_quality_delta",
                  "evr", "bridge_coherence", "curvature_health", "category_balance", "composite"]


def concept(category, i, quality=0.6, axis=0, **extra):
    c = dict(label=f"{category}-{i}", category=category,
             features=[[axis + i % 5, 1.0], [axis + 20, 2.0], [(i * 37) % 128, 0.3]],
             quality=quality, axis_coherence=0.25, bridge_degree=2, source_confidence=0.9, home_affinity=0.8)
    c.update(extra)
    return c


def corpus(sizes=(8, 8, 8), quality=0.6):
    out = []
    for k, n in enumerate(sizes):
        out += [concept(f"cat{k}", i, quality, axis=40 * k) for i in range(n)]
    return out


def test_signature_and_defaults():
    assert run_self_tune.__text_signature__ == "(concepts, base_config=None, cfg=None, weights=None, seed=...)"
    concepts, report = run_self_tune(corpus())
    assert list(report) == ["iterations", "stopped_reason", "final_composite"]
    assert report["stopped_reason"] in ("plateau", "max_iterations")
    assert 1 <= len(report["iterations"]) <= 10
    for n, it in enumerate(report["iterations"]):
        assert list(it) == ITERATION_KEYS
        assert it["iteration"] == n
        assert all(isinstance(it[k], int) for k in ("iteration", "n_concepts", "n_pruned"))
        assert it["composite_score"] == it["composite"]
    assert isinstance(report["final_composite"], float)
    assert [list(c) for c in concepts] == [CONCEPT_KEYS] * len(concepts)
    assert all(isinstance(f, tuple) for c in concepts for f in c["features"])
    assert concepts[0]["source"] is None and concepts[0]["openalex_id"] is None
    # The default seed is 0xDEADBEEF.
    assert (concepts, report) == run_self_tune(corpus(), seed=0xDEADBEEF)


def test_seed_determinism():
    a = run_self_tune(corpus(), cfg={"max_iterations": 2}, seed=5)
    assert a == run_self_tune(corpus(), cfg={"max_iterations": 2}, seed=5)
    assert a != run_self_tune(corpus(), cfg={"max_iterations": 2}, seed=6)


def test_two_concepts_come_back_unchanged():
    two = [concept("a", 0, source="s", openalex_id="W1"), concept("b", 1)]
    concepts, report = run_self_tune(two)
    assert report == {"iterations": [], "stopped_reason": "prune_floor_hit", "final_composite": None}
    # The concept without source and openalex_id comes back with both None.
    assert [dict(c, features=[list(f) for f in c["features"]]) for c in concepts] == [
        two[0], dict(two[1], source=None, openalex_id=None)]


def test_one_iteration_and_no_plateau_at_epsilon_zero():
    _, one = run_self_tune(corpus(), cfg={"max_iterations": 1})
    assert len(one["iterations"]) == 1 and one["stopped_reason"] == "max_iterations"
    _, four = run_self_tune(corpus(), cfg={"max_iterations": 4, "plateau_epsilon": 0.0})
    assert len(four["iterations"]) == 4 and four["stopped_reason"] == "max_iterations"


def test_a_category_of_52_is_pruned_to_50():
    concepts, report = run_self_tune(corpus((52, 50, 50), quality=0.1), cfg={"max_iterations": 1})
    [it] = report["iterations"]
    assert (it["n_concepts"], it["n_pruned"]) == (152, 2)
    counts = {}
    for c in concepts:
        counts[c["category"]] = counts.get(c["category"], 0) + 1
    assert counts == {"cat0": 50, "cat1": 50, "cat2": 50}


def test_reweighting_keeps_qualities_in_unit_interval():
    concepts, _ = run_self_tune(corpus(), cfg={"max_iterations": 1, "bridge_genuine_boost": 50.0})
    assert all(0.0 <= c["quality"] <= 1.0 for c in concepts)


@pytest.mark.parametrize("kwargs, message", [
    (dict(cfg={"max_iterations": 0}), "max_iterations must be >= 1"),
    (dict(cfg={"bridge_genuine_boost": 0.9}), "bridge_genuine_boost must be >= 1.0, got 0.9"),
    (dict(cfg={"home_affinity_smoothing": 1.2}), "home_affinity_smoothing must be in [0, 1], got 1.2"),
    (dict(cfg={"min_quality_to_keep": float("nan")}), "min_quality_to_keep must be finite, got NaN"),
    (dict(cfg={"max_iterations": "x"}), "invalid cfg dict: "),
    (dict(weights={"w_evr": 0, "w_bridge": 0, "w_curvature": 0, "w_balance": 0}),
     "invalid weights: all weights are zero"),
    (dict(weights={"w_evr": -1}), "invalid weights: negative weight: -1"),
    (dict(weights={"w_evr": "high"}), "invalid weights dict: "),
    (dict(base_config={"projection_kind": "Nope"}), "invalid base_config dict: "),
])
def test_configuration_errors(kwargs, message):
    with pytest.raises(ValueError) as info:
        run_self_tune(corpus(), **kwargs)
    assert str(info.value).startswith(message)
    if not message.endswith(": "):
        assert str(info.value) == message


def test_concept_errors_name_the_key():
    broken = corpus()
    del broken[3]["home_affinity"]
    with pytest.raises(ValueError, match=r"^invalid concepts list: .*home_affinity"):
        run_self_tune(broken)
    wrong = corpus()
    wrong[0]["features"] = [[1, "x"]]
    with pytest.raises(ValueError, match=r"^invalid concepts list: "):
        run_self_tune(wrong)
    with pytest.raises(ValueError, match=r"^invalid concepts list: "):
        run_self_tune("not a list")
    with pytest.raises(TypeError, match="^argument 'seed': "):
        run_self_tune(corpus(), seed=-1)


def test_ctrl_c_stops_between_iterations():
    big = corpus((60, 60, 60, 60))
    timer = threading.Timer(0.2, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            run_self_tune(big, cfg={"max_iterations": 400, "plateau_epsilon": 0.0})
    finally:
        timer.cancel()


def test_one_log_event_per_iteration(caplog):
    with caplog.at_level(logging.INFO, logger="korvalen"):
        _, report = run_self_tune(corpus(), cfg={"max_iterations": 3, "plateau_epsilon": 0.0})
    records = [r for r in caplog.records if r.name == "korvalen.embed.self_tune"]
    assert len(records) == len(report["iterations"]) == 3
    assert records[0].getMessage().startswith("self-tune iteration 0: 24 concepts, composite ")


def test_runs_without_the_interpreter_lock():
    big = corpus((60, 60, 60))
    assert runs_without_interpreter_lock(
        lambda: run_self_tune(big, cfg={"max_iterations": 3, "plateau_epsilon": 0.0}))


def test_ctrl_c_stops_inside_an_iteration_of_many_categories():
    # 2,000 one-concept categories: one iteration's pipeline build alone takes seconds;
    # the interrupt comes before the first iteration can finish.
    concepts = [concept(f"c{i}", i, axis=i % 90) for i in range(2000)]
    events = []
    handler = logging.Handler()
    handler.emit = events.append
    logger = logging.getLogger("korvalen.embed.self_tune")
    logger.addHandler(handler)
    old = logger.level
    logger.setLevel(logging.INFO)
    timer = threading.Timer(1.0, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            run_self_tune(concepts, cfg={"max_iterations": 2})
    finally:
        timer.cancel()
        logger.removeHandler(handler)
        logger.setLevel(old)
    assert events == []  # no iteration finished
