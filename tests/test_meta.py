"""Corpus features, the training-record store and the two meta-models."""
import json
import math
import multiprocessing
import os
import re
import signal
import threading
import time

import numpy as np
import pytest

import korvalen

EPS = 2.220446049250313e-16
FEATURE_KEYS = [
    "n_items", "n_categories", "dim", "mean_members_per_category", "category_size_entropy",
    "mean_sparsity", "axis_utilization_entropy", "noise_estimate", "mean_intra_category_similarity",
    "mean_inter_category_similarity", "category_separation_ratio",
]


# ---- corpus features --------------------------------------------------------------------------

def reference_features(categories, x, threshold=0.05):
    """The features straight from their definitions, pairs enumerated with NumPy."""
    x = np.asarray(x, dtype=float)
    n, d = x.shape
    cats = np.asarray(categories)
    _, counts = np.unique(cats, return_counts=True)
    c = len(counts)
    p = counts / n
    size_entropy = 0.0 if c < 2 else float(-(p * np.log(p)).sum() / max(math.log(c), EPS))
    mags = np.abs(x)
    active = mags > threshold
    per_axis = active.sum(axis=0)
    total = int(per_axis.sum())
    if d == 1 or total == 0:
        axis_entropy = 0.0
    else:
        q = per_axis[per_axis > 0] / total
        axis_entropy = float(-(q * np.log(q)).sum() / max(math.log(d), EPS))
    medians = []
    for i in range(n):
        inactive = np.sort(mags[i][~active[i]])
        if len(inactive):
            medians.append(inactive[len(inactive) // 2])
    norms = np.sqrt((x * x).sum(axis=1))
    products = np.outer(norms, norms)
    with np.errstate(divide="ignore", invalid="ignore"):
        cos = np.where(products < EPS, 0.0, np.clip((x @ x.T) / products, -1, 1))
    iu, ju = np.triu_indices(n, 1)
    same = cats[iu] == cats[ju]
    pair_cos = cos[iu, ju]
    intra = float(pair_cos[same].mean()) if same.any() else 0.0
    inter = float(pair_cos[~same].mean()) if (~same).any() else 0.0
    return {
        "n_items": n, "n_categories": c, "dim": d, "mean_members_per_category": n / c,
        "category_size_entropy": size_entropy, "mean_sparsity": total / (n * d),
        "axis_utilization_entropy": axis_entropy,
        "noise_estimate": float(np.mean(medians)) if medians else 0.0,
        "mean_intra_category_similarity": intra, "mean_inter_category_similarity": inter,
        "category_separation_ratio": intra / max(abs(inter), 1e-12),
    }


def clustered_corpus(n, d, n_cats, seed):
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(n_cats, d))
    labels = rng.integers(0, n_cats, size=n)
    x = centres[labels] * 0.2 + rng.normal(scale=0.1, size=(n, d))
    x[rng.random(size=(n, d)) < 0.3] = 0.0  # sparse entries for the inactive medians
    return [f"c{k}" for k in labels], x


@pytest.mark.parametrize("n, d, n_cats", [(2500, 24, 6), (300, 3, 1), (257, 1, 4)])
def test_corpus_features_match_a_pairwise_reference(n, d, n_cats):
    cats, x = clustered_corpus(n, d, n_cats, seed=n)
    x[7] = 0.0      # a zero row: its pairs count with cosine 0
    x[8] *= 1e-10   # a row of tiny norm
    got = korvalen.corpus_features(cats, x)
    want = reference_features(cats, x)
    assert list(got) == FEATURE_KEYS
    for key in FEATURE_KEYS[:3]:
        assert type(got[key]) is int and got[key] == want[key]
    for key in FEATURE_KEYS[3:10]:
        assert got[key] == pytest.approx(want[key], rel=1e-12, abs=1e-12), key
    assert got["category_separation_ratio"] == pytest.approx(want["category_separation_ratio"], rel=1e-9)


def test_corpus_features_with_many_zero_and_tiny_rows():
    # Rows below sqrt(eps) in norm are paired one by one; pairs whose norm product is
    # below eps count with cosine 0.
    cats, x = clustered_corpus(600, 12, 5, seed=11)
    x[::3] = 0.0
    x[1::3] *= 1e-9
    x[2] *= 1e-3
    got = korvalen.corpus_features(cats, x)
    want = reference_features(cats, x)
    for key in FEATURE_KEYS[3:10]:
        assert got[key] == pytest.approx(want[key], rel=1e-12, abs=1e-12), key


def test_corpus_features_accepts_lists_and_arrays_alike():
    cats, x = clustered_corpus(40, 5, 3, seed=1)
    assert korvalen.corpus_features(cats, x) == korvalen.corpus_features(cats, x.tolist())
    narrow = x.astype(np.float32)
    assert korvalen.corpus_features(cats, narrow) == korvalen.corpus_features(cats, narrow.astype(float))


@pytest.mark.parametrize("categories, embeddings, error, message", [
    (["a"], [[1.0, 2.0], [3.0, 4.0]], ValueError, "categories length (1) != embeddings length (2)"),
    ([], [], ValueError, "cannot extract features from an empty corpus"),
    (["a"], [[]], ValueError, "embeddings must have positive dimensionality"),
    (["a", "b"], [[1.0, 2.0], [3.0]], ValueError, "ragged embeddings: row 1 length 1 != dim 2"),
    (["a"], [[float("nan")]], ValueError, "embedding values must be finite"),
    ("ab", [[1.0], [2.0]], TypeError, "argument 'categories'"),
])
def test_corpus_features_rejects(categories, embeddings, error, message):
    with pytest.raises(error, match=re.escape(message)):
        korvalen.corpus_features(categories, embeddings)


def test_corpus_features_releases_the_interpreter_lock():
    from lock_probe import runs_without_interpreter_lock

    cats, x = clustered_corpus(20000, 64, 10, seed=3)
    assert runs_without_interpreter_lock(lambda: korvalen.corpus_features(cats, x))


# ---- records and the store ----------------------------------------------------------------------

def features(n_items=100, **overrides):
    f = {key: 0.0 for key in FEATURE_KEYS}
    f.update(n_items=n_items, n_categories=4, dim=16, mean_members_per_category=n_items / 4)
    f.update(overrides)
    return f


def training_record(corpus_id="c", n_items=100, min_category_size=1, best_score=0.5, metric="m",
                    **extra):
    record = {
        "corpus_id": corpus_id,
        "features": features(n_items),
        "best_config": {"min_category_size": min_category_size},
        "best_score": best_score,
        "metric_name": metric,
        "strategy": "random",
        "timestamp": "1700000000",
    }
    record.update(extra)
    return record


def written(record):
    """The record as the store gives it back: every config field, score_lift null."""
    config = korvalen.NearestNeighborMetaModel()
    config.fit([record])
    out = dict(record)
    out["best_config"] = config.predict(record["features"])
    out.setdefault("score_lift", None)
    return {key: out[key] for key in ["corpus_id", "features", "best_config", "best_score", "score_lift",
                                      "metric_name", "strategy", "timestamp"]}


def store_file(home):
    return home / ".korvalen" / "meta_records.json"


def test_store_round_trip_in_lines(home):
    assert korvalen.load_default_store() == []
    first, second = training_record("a"), training_record("b", score_lift=0.25)
    path = korvalen.append_to_default_store(first)
    assert path == str(store_file(home))
    korvalen.append_to_default_store(second)
    lines = store_file(home).read_text().splitlines()
    assert [json.loads(line)["corpus_id"] for line in lines] == ["a", "b"]
    assert korvalen.load_default_store() == [written(first), written(second)]


@pytest.mark.parametrize("text, count", [
    ("", 0), ("  \n\t\n", 0), ("[]", 0), ("\n\n   [RECORD, RECORD]\n", 2),
])
def test_store_reads_whitespace_and_array_forms(home, text, count):
    store_file(home).parent.mkdir()
    store_file(home).write_text(text.replace("RECORD", json.dumps(training_record())))
    assert len(korvalen.load_default_store()) == count


def test_append_migrates_an_array_store_to_lines(home):
    store_file(home).parent.mkdir()
    old = [training_record("a"), training_record("b")]
    store_file(home).write_text("\n  " + json.dumps(old, indent=2))
    os.chmod(store_file(home), 0o640)
    korvalen.append_to_default_store(training_record("c"))
    lines = store_file(home).read_text().splitlines()
    assert [json.loads(line)["corpus_id"] for line in lines] == ["a", "b", "c"]
    assert os.stat(store_file(home)).st_mode & 0o777 == 0o640
    korvalen.append_to_default_store(training_record("d"))
    assert len(store_file(home).read_text().splitlines()) == 4
    assert sorted(p.name for p in store_file(home).parent.iterdir()) == [
        "meta_records.json", "meta_records.json.lock"]


@pytest.mark.parametrize("env, where", [
    ({"HOME": "h"}, "h"),
    ({"USERPROFILE": "u"}, "u"),
    ({"HOME": "", "USERPROFILE": "u"}, "u"),
    ({"HOME": "h", "USERPROFILE": "u"}, "h"),
])
def test_store_directory_follows_home_then_userprofile(tmp_path, monkeypatch, env, where):
    monkeypatch.delenv("HOME", raising=False)
    monkeypatch.delenv("USERPROFILE", raising=False)
    for key, value in env.items():
        monkeypatch.setenv(key, str(tmp_path / value) if value else "")
    path = korvalen.append_to_default_store(training_record())
    assert path == str(tmp_path / where / ".korvalen" / "meta_records.json")
    assert len(korvalen.load_default_store()) == 1


@pytest.mark.parametrize("env", [{}, {"HOME": "", "USERPROFILE": ""}])
def test_store_without_a_home_directory(monkeypatch, env):
    monkeypatch.delenv("HOME", raising=False)
    monkeypatch.delenv("USERPROFILE", raising=False)
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    with pytest.raises(ValueError, match=re.escape(
            "failed to load default store: neither HOME nor USERPROFILE is set.")):
        korvalen.load_default_store()
    with pytest.raises(ValueError, match=re.escape(
            "failed to append record: neither HOME nor USERPROFILE is set.")):
        korvalen.append_to_default_store(training_record())


def test_store_path_uses_the_file_system_encoding(tmp_path, monkeypatch):
    odd = os.fsdecode(os.fsencode(str(tmp_path)) + b"/caf\xe9")
    monkeypatch.setenv("HOME", odd)
    path = korvalen.append_to_default_store(training_record())
    assert path == os.path.join(odd, ".korvalen", "meta_records.json")
    assert os.path.exists(path)


@pytest.mark.parametrize("change, message", [
    (dict(best_score=float("nan")), "failed to append record: cannot store a non-finite number in field `best_score`"),
    (dict(score_lift=float("inf")), "failed to append record: cannot store a non-finite number in field `score_lift`"),
    # A configuration's floats are refused when the configuration is read.
    (dict(best_config={"bridges": {"threshold_base": float("-inf")}}),
     'invalid record dict: field "best_config.bridges.threshold_base": expected a finite number'),
])
def test_non_finite_numbers_are_refused_and_the_store_stays_loadable(home, change, message):
    korvalen.append_to_default_store(training_record("ok"))
    with pytest.raises(ValueError, match=re.escape(message)):
        korvalen.append_to_default_store(training_record(**change))
    assert [r["corpus_id"] for r in korvalen.load_default_store()] == ["ok"]


@pytest.mark.parametrize("drop, message", [
    ("strategy", "invalid record dict: missing field `strategy`"),
    ("features", "invalid record dict: missing field `features`"),
])
def test_record_dicts_need_their_required_keys(home, drop, message):
    record = training_record()
    del record[drop]
    with pytest.raises(ValueError, match=re.escape(message)):
        korvalen.append_to_default_store(record)
    assert not store_file(home).exists()


def test_malformed_store_lines_fail_the_load_naming_the_line(home):
    store_file(home).parent.mkdir()
    good = json.dumps(training_record())
    store_file(home).write_text(good + "\n" + good.replace('"strategy"', '"strat"') + "\n")
    with pytest.raises(ValueError, match=re.escape(
            "failed to load default store: missing field `strategy` at line 2, column 1")):
        korvalen.load_default_store()
    store_file(home).write_bytes(b"\n\n" + good.encode().replace(b'"c"', b'"\xff"'))
    with pytest.raises(ValueError, match="stream did not contain valid UTF-8 at line 3"):
        korvalen.load_default_store()


def test_a_store_path_through_a_file_is_an_error_not_an_empty_store(tmp_path, monkeypatch):
    (tmp_path / "plain").write_text("")
    monkeypatch.setenv("HOME", str(tmp_path / "plain"))
    with pytest.raises(ValueError, match="failed to load default store: .*Not a directory"):
        korvalen.load_default_store()


def test_unreadable_store_is_an_error_not_an_empty_store(home):
    if os.geteuid() == 0:
        pytest.skip("permissions do not bind the superuser")
    korvalen.append_to_default_store(training_record())
    os.chmod(store_file(home), 0)
    try:
        with pytest.raises(ValueError, match="failed to load default store: .*Permission denied"):
            korvalen.load_default_store()
    finally:
        os.chmod(store_file(home), 0o600)


# ---- several processes ----------------------------------------------------------------------------

def _append_many(home, tag, count, start):
    os.environ["HOME"] = home
    os.environ.pop("USERPROFILE", None)
    start.wait()
    for i in range(count):
        korvalen.append_to_default_store(training_record(f"{tag}-{i}"))


def test_concurrent_appends_during_migration_keep_every_record(home):
    store_file(home).parent.mkdir()
    store_file(home).write_text(json.dumps([training_record(f"old-{i}") for i in range(3)], indent=2))
    ctx = multiprocessing.get_context("spawn")
    start = ctx.Barrier(5)  # the four processes start appending together with this one
    procs = [ctx.Process(target=_append_many, args=(str(home), f"p{k}", 40, start)) for k in range(4)]
    for p in procs:
        p.start()
    start.wait(timeout=60)
    go = threading.Event()
    go.set()
    threads = [threading.Thread(target=_append_many, args=(str(home), f"t{k}", 20, go)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for p in procs:
        p.join(timeout=60)
        assert p.exitcode == 0
    text = store_file(home).read_text()
    assert "]" not in text.replace("[]", "")  # no line after an array's closing bracket
    ids = [json.loads(line)["corpus_id"] for line in text.splitlines()]
    expected = {f"old-{i}" for i in range(3)} | {f"p{k}-{i}" for k in range(4) for i in range(40)} | {
        f"t{k}-{i}" for k in range(2) for i in range(20)}
    assert len(ids) == len(expected) and set(ids) == expected
    assert ids[:3] == ["old-0", "old-1", "old-2"]
    assert len(korvalen.load_default_store()) == len(expected)


def _append_forever(home):
    os.environ["HOME"] = home
    i = 0
    while True:
        korvalen.append_to_default_store(training_record(f"k-{i}"))
        i += 1


def test_a_killed_appender_damages_at_most_its_last_line(home):
    ctx = multiprocessing.get_context("spawn")
    proc = ctx.Process(target=_append_forever, args=(str(home),))
    proc.start()
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and (not store_file(home).exists() or
                                           store_file(home).stat().st_size < 20000):
        time.sleep(0.01)
    os.kill(proc.pid, signal.SIGKILL)
    proc.join()
    korvalen.append_to_default_store(training_record("after"))
    lines = store_file(home).read_text().splitlines()
    assert json.loads(lines[-1])["corpus_id"] == "after"
    for line in lines[:-2]:
        json.loads(line)
    try:  # the kill may have cut the record being written; then only that line is skipped
        json.loads(lines[-2])
    except ValueError:
        assert len(korvalen.load_default_store()) == len(lines) - 1
    else:
        assert len(korvalen.load_default_store()) == len(lines)
    assert korvalen.load_default_store()[-1]["corpus_id"] == "after"


def test_a_cut_off_last_line_damages_only_itself(home):
    korvalen.append_to_default_store(training_record("a"))
    with open(store_file(home), "a") as f:  # a crash in the middle of a record
        f.write(json.dumps(training_record("cut"))[:40])
    korvalen.append_to_default_store(training_record("b"))
    lines = store_file(home).read_text().splitlines()
    assert len(lines) == 3 and json.loads(lines[2])["corpus_id"] == "b"
    assert [r["corpus_id"] for r in korvalen.load_default_store()] == ["a", "b"]


# ---- meta-models -----------------------------------------------------------------------------

MODELS = [korvalen.NearestNeighborMetaModel, korvalen.DistanceWeightedMetaModel]


@pytest.fixture
def records():
    return [
        training_record("small", n_items=10, min_category_size=2, best_score=0.2),
        training_record("mid", n_items=100, min_category_size=3, best_score=0.9),
        training_record("big", n_items=1000, min_category_size=4, best_score=0.5),
    ]


@pytest.mark.parametrize("model", MODELS)
def test_models_predict_the_configuration_of_an_identical_corpus(model, records):
    m = model()
    m.fit(records)
    for r in records[1:]:
        assert m.predict(r["features"])["min_category_size"] == r["best_config"]["min_category_size"]


def test_nearest_neighbour_takes_the_nearest_and_the_first_on_a_tie(records):
    m = korvalen.NearestNeighborMetaModel()
    m.fit(records)
    assert m.predict(features(n_items=12))["min_category_size"] == 2
    assert m.predict(features(n_items=5000))["min_category_size"] == 4
    twins = [training_record("x", min_category_size=7), training_record("y", min_category_size=8)]
    m.fit(twins)
    assert m.predict(features(n_items=3))["min_category_size"] == 7


def test_distance_weighted_balances_score_against_distance(records):
    # The query is "small" itself: with a small epsilon closeness wins (0.2 / 0.1
    # against 0.9 / (d + 0.1) with d > 1); with a large one the better score does.
    m = korvalen.DistanceWeightedMetaModel(epsilon=0.1)
    m.fit(records)
    assert m.predict(features(n_items=10))["min_category_size"] == 2
    m = korvalen.DistanceWeightedMetaModel(epsilon=100.0)
    m.fit(records)
    assert m.predict(features(n_items=10))["min_category_size"] == 3
    # score_lift is preferred over best_score.
    records[0]["score_lift"] = 50.0
    m.fit(records)
    assert m.predict(features(n_items=10))["min_category_size"] == 2


def test_distance_weighted_epsilon_floor(records):
    m = korvalen.DistanceWeightedMetaModel(epsilon=0)
    m.fit(records)
    # Weight 0.9 / 1e-12 is finite, so the identical record is taken.
    assert m.predict(records[1]["features"])["min_category_size"] == 3
    nan_model = korvalen.DistanceWeightedMetaModel(epsilon=float("nan"))
    nan_model.fit(records)
    assert nan_model.predict(records[2]["features"])["min_category_size"] == 4
    with pytest.raises(TypeError):
        korvalen.DistanceWeightedMetaModel(0.1)


@pytest.mark.parametrize("model", MODELS)
def test_fit_keeps_the_dominant_metric(model):
    m = model()
    mixed = [training_record(metric="b", min_category_size=5), training_record(metric="a"),
             training_record(metric="b", min_category_size=5), training_record(metric="a"),
             training_record(metric="a")]
    m.fit(mixed)
    assert repr(m) == f"{model.__name__}(records=3)"
    m.fit(mixed[:4])  # two and two: the greater name "b"
    assert repr(m) == f"{model.__name__}(records=2)"
    assert m.predict(features())["min_category_size"] == 5


@pytest.mark.parametrize("model, name", list(zip(MODELS, ["nearest_neighbor", "distance_weighted"])))
def test_predict_before_fit_is_a_value_error(model, name, records):
    m = model()
    assert m.name == name and repr(m) == f"{model.__name__}(records=0)"
    for prepare in (lambda: None, lambda: m.fit([])):
        prepare()
        with pytest.raises(ValueError, match="^model is not fitted$"):
            m.predict(features())
    m.fit(records)
    assert m.predict(features())["min_category_size"] in (2, 3, 4)


@pytest.mark.parametrize("call, error, message", [
    (lambda m: m.predict({k: v for k, v in features().items() if k != "dim"}), ValueError,
     "invalid CorpusFeatures dict: missing field `dim`"),
    (lambda m: m.predict("x"), ValueError,
     'invalid CorpusFeatures dict: expected an object or array for struct CorpusFeatures, found string "x"'),
    (lambda m: m.fit([{"corpus_id": "c"}]), ValueError, "invalid training records: missing field `features`"),
    (lambda m: m.fit([training_record(best_score="high")]), ValueError,
     'invalid training records: field "best_score": expected a number'),
    (lambda m: m.fit({"a": 1}), TypeError, "argument 'records'"),
])
def test_model_argument_errors(records, call, error, message):
    m = korvalen.NearestNeighborMetaModel()
    m.fit(records)
    with pytest.raises(error, match=re.escape(message)):
        call(m)


def test_predicted_config_builds_a_pipeline(records):
    m = korvalen.NearestNeighborMetaModel()
    m.fit(records)
    cats, x = clustered_corpus(60, 8, 3, seed=5)
    config = m.predict(korvalen.corpus_features(cats, x))
    assert korvalen.Pipeline(cats, x, config=config).config() == config


class Blocking:
    """A float whose conversion holds the calling thread until released."""

    def __init__(self):
        self.entered = threading.Event()
        self.release = threading.Event()

    def __float__(self):
        self.entered.set()
        self.release.wait(10)
        return 0.5


@pytest.mark.parametrize("hold, other, message", [
    ("fit", lambda m: m.predict(features()), "Already mutably borrowed"),
    ("fit", repr, "Already mutably borrowed"),
    ("fit", lambda m: m.fit([]), "Already borrowed"),
    ("predict", lambda m: m.fit([]), "Already borrowed"),
])
def test_borrow_guard_refuses_conflicting_calls_from_another_thread(records, hold, other, message):
    m = korvalen.DistanceWeightedMetaModel()
    m.fit(records)
    slow = Blocking()
    if hold == "fit":
        held_call = lambda: m.fit([training_record(best_score=slow)])  # noqa: E731
    else:
        held_call = lambda: m.predict(features(noise_estimate=slow))  # noqa: E731
    worker = threading.Thread(target=held_call)
    worker.start()
    try:
        assert slow.entered.wait(10)
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            other(m)
        if hold == "predict":
            assert m.predict(features())  # readers share the object
    finally:
        slow.release.set()
        worker.join()
    assert m.predict(features())  # usable again afterwards
