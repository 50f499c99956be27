"""What the two JSON Lines stores do with damaged, oversized, special and linked files.

Both stores (training records in ~/.korvalen/meta_records.json, feedback events in
~/.korvalen/feedback_events.json) share one file layer, so every rule is checked on both.
"""
import json
import logging
import os
import pathlib
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import korvalen
from korvalen import FeedbackAggregator, FeedbackEvent

LIMIT = 1 << 20
STORE_LOGGER = "korvalen.meta.store"


def training_record(corpus_id):
    features = {key: 0.0 for key in [
        "n_items", "n_categories", "dim", "mean_members_per_category", "category_size_entropy",
        "mean_sparsity", "axis_utilization_entropy", "noise_estimate", "mean_intra_category_similarity",
        "mean_inter_category_similarity", "category_separation_ratio"]}
    features.update(n_items=100, n_categories=4, dim=16, mean_members_per_category=25.0)
    return {"corpus_id": corpus_id, "features": features, "best_config": {"min_category_size": 1},
            "best_score": 0.5, "metric_name": "m", "strategy": "random", "timestamp": "1700000000"}


class Records:
    file = "meta_records.json"

    @staticmethod
    def append(corpus_id):
        korvalen.append_to_default_store(training_record(corpus_id))

    @staticmethod
    def line(corpus_id):
        return json.dumps(training_record(corpus_id))

    @staticmethod
    def ids():
        return [r["corpus_id"] for r in korvalen.load_default_store()]

    load_error = "failed to load default store: "


class Events:
    file = "feedback_events.json"

    @staticmethod
    def append(corpus_id):
        FeedbackEvent(corpus_id, "q", 0.5, "7").append_to_default_store()

    @staticmethod
    def line(corpus_id):
        return json.dumps({"corpus_id": corpus_id, "query_id": "q", "score": 0.5, "timestamp": "7"})

    @staticmethod
    def ids():
        return sorted(FeedbackAggregator.load_default().corpus_ids())

    load_error = "failed to load default store: "


STORES = [pytest.param(Records, id="records"), pytest.param(Events, id="events")]


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("USERPROFILE", raising=False)
    (tmp_path / ".korvalen").mkdir()
    return tmp_path


def path_of(home, store):
    return home / ".korvalen" / store.file


def run_python(code, home, timeout=30, **kwargs):
    """Runs `code` in a fresh interpreter with HOME set; returns the finished process."""
    env = dict(os.environ, HOME=str(home))
    env.pop("USERPROFILE", None)
    # The child finds this build of korvalen and this test module wherever it runs.
    here = str(pathlib.Path(__file__).parent)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(korvalen.__file__)), here,
                                         env.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                          text=True, timeout=timeout, **kwargs)


# ---- cut-off records ----------------------------------------------------------------------------------

def preview(partial):
    """The preview a warning quotes: at most 60 bytes, never half a character."""
    if len(partial) <= 60:
        return partial.decode("utf-8", "ignore")
    return partial[:60].decode("utf-8", "ignore") + "..."


CUTS = [
    pytest.param(lambda full: full[:40], id="inside-a-string"),
    pytest.param(lambda full: full[:full.index(b"0.5") + 2], id="inside-a-number"),
    pytest.param(lambda full: full[:-1], id="before-the-closing-brace"),
    pytest.param(lambda full: '{"corpus_id": "cut\u00e9'.encode()[:-1], id="inside-a-character"),
]


@pytest.mark.parametrize("store", STORES)
@pytest.mark.parametrize("cut", CUTS)
def test_a_cut_off_record_is_skipped_with_a_warning_and_kept_on_disk(home, store, cut, caplog):
    store.append("a")
    partial = cut(store.line("cut").encode())
    with open(path_of(home, store), "ab") as f:
        f.write(partial)  # a crash in the middle of the record
    store.append("b")
    before = path_of(home, store).read_bytes()
    with caplog.at_level(logging.WARNING, logger="korvalen"):
        assert store.ids() == ["a", "b"]
    assert path_of(home, store).read_bytes() == before
    warnings = [r for r in caplog.records if r.name == STORE_LOGGER]
    assert len(warnings) == 1 and warnings[0].levelno == logging.WARNING
    assert warnings[0].getMessage() == (
        f"skipped the cut-off record at line 2 of {path_of(home, store)}: {preview(partial)}")
    assert (warnings[0].path, warnings[0].line, warnings[0].preview) == (
        str(path_of(home, store)), 2, preview(partial))


@pytest.mark.parametrize("store", STORES)
def test_a_cut_off_last_line_is_skipped_until_the_next_append(home, store, caplog):
    store.append("a")
    with open(path_of(home, store), "a") as f:
        f.write(store.line("cut")[:30])
    with caplog.at_level(logging.WARNING, logger="korvalen"):
        assert store.ids() == ["a"]
    assert [r.line for r in caplog.records if r.name == STORE_LOGGER] == [2]
    store.append("b")
    assert store.ids() == ["a", "b"]


@pytest.mark.parametrize("store", STORES)
@pytest.mark.parametrize("bad", ["{nope}", '{"corpus_id": "x"}}', "[1, 2]", '"just a string"'])
def test_other_malformed_lines_still_fail_the_whole_load(home, store, bad):
    store.append("a")
    with open(path_of(home, store), "a") as f:
        f.write(bad + "\n")
    store.append("b")
    with pytest.raises(ValueError, match="^" + re.escape(store.load_error) + r".* at line 2, column \d+$"):
        store.ids()


def test_a_full_disk_cuts_one_record_and_every_other_record_loads(home):
    """The appender hits the file size limit (as on a full disk) in the middle of a record."""
    store = Records
    proc = run_python("""
        import resource, signal, korvalen
        from test_store_files import training_record
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))
        i = 0
        try:
            while True:
                korvalen.append_to_default_store(training_record(f"r-{i}"))
                i += 1
        except ValueError as exc:
            print(i, exc)
    """, home)
    assert proc.returncode == 0, proc.stderr
    written = int(proc.stdout.split()[0])
    assert "cannot write" in proc.stdout
    assert path_of(home, store).stat().st_size == 20000  # the last record is cut
    store.append("after")
    assert store.ids() == [f"r-{i}" for i in range(written)] + ["after"]


def _append_forever(home):
    os.environ["HOME"] = home
    i = 0
    while True:
        korvalen.append_to_default_store({**training_record(f"k-{i}"), "strategy": "x" * 200000})
        i += 1


def test_a_killed_appender_costs_at_most_its_own_record(home, caplog):
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import os, sys
        sys.path[:0] = sys.argv[1:3]
        from test_store_files import _append_forever
        _append_forever(sys.argv[3])
    """), str(pathlib.Path(__file__).parent), os.path.dirname(os.path.abspath(korvalen.__file__)), str(home)])
    try:
        path = path_of(home, Records)
        deadline = time.monotonic() + 30
        while not path.exists() or path.stat().st_size < 3_000_000:
            assert proc.poll() is None and time.monotonic() < deadline
            time.sleep(0.002)
        os.kill(proc.pid, signal.SIGKILL)
    finally:
        proc.kill()
        proc.wait(timeout=30)
    Records.append("after")
    lines = path.read_text().splitlines()
    complete = []
    for line in lines:
        try:
            complete.append(json.loads(line)["corpus_id"])
        except ValueError:
            pass
    assert len(lines) - len(complete) <= 1
    with caplog.at_level(logging.WARNING, logger="korvalen"):
        assert Records.ids() == complete
    assert len([r for r in caplog.records if r.name == STORE_LOGGER]) == len(lines) - len(complete)


# ---- files that are not regular files ----------------------------------------------------------------

@pytest.mark.parametrize("call", [
    "korvalen.load_default_store()",
    "korvalen.append_to_default_store(training_record('x'))",
    "korvalen.FeedbackAggregator.load(path)",
    "korvalen.FeedbackAggregator.load_default()",
    "korvalen.FeedbackEvent('c', 'q', 0.5).append_to_default_store()",
])
def test_a_fifo_store_is_refused_at_once(home, call):
    for name in ("meta_records.json", "feedback_events.json"):
        os.mkfifo(home / ".korvalen" / name)
    path = home / ".korvalen" / ("feedback_events.json" if "Feedback" in call else "meta_records.json")
    proc = run_python(f"""
        import korvalen
        from test_store_files import training_record
        path = {str(path)!r}
        try:
            {call}
        except ValueError as exc:
            print(exc)
    """, home, timeout=20)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip().endswith(f"cannot read {path}: not a regular file")


# ---- the record size limit and previews in messages -------------------------------------------------

@pytest.mark.parametrize("store", STORES)
def test_an_oversized_line_fails_the_load_naming_line_and_limit(home, store):
    store.append("a")
    line = store.line("b" * LIMIT)
    with open(path_of(home, store), "a") as f:
        f.write(line + "\n")
    with pytest.raises(ValueError) as info:
        store.ids()
    assert str(info.value) == (store.load_error + "the record at line 2 is longer than the limit of 1048576 "
                               "bytes for one store record")


@pytest.mark.parametrize("store", STORES)
def test_an_oversized_array_element_fails_the_load(home, store):
    big, small = json.loads(store.line("b" * LIMIT)), json.loads(store.line("a"))
    path_of(home, store).write_text("[\n" + json.dumps(small) + ",\n" + json.dumps(big) + "\n]\n")
    with pytest.raises(ValueError) as info:
        store.ids()
    assert str(info.value) == (store.load_error + "the record at line 3 is longer than the limit of 1048576 "
                               f"bytes for one store record ({len(json.dumps(big))} bytes)")
    path_of(home, store).write_text("[\n" + json.dumps(small) + "\n]\n")
    assert store.ids() == ["a"]


@pytest.mark.parametrize("store, append, what", [
    (Records, lambda: korvalen.append_to_default_store({**training_record("a"), "strategy": "x" * LIMIT}), "record"),
    (Events, lambda: FeedbackEvent("x" * LIMIT, "q", 0.5).append_to_default_store(), "event"),
])
def test_append_refuses_a_record_over_the_limit(home, store, append, what):
    with pytest.raises(ValueError, match=f"^failed to append {what}: cannot store a record of "
                                         r"\d+ bytes: the limit is 1048576 bytes for one store record$"):
        append()
    assert not path_of(home, store).exists()


def test_reading_stops_at_an_oversized_line(home):
    """A 100 MB line is refused without the file being read whole (memory stays small)."""
    path = path_of(home, Records)
    with open(path, "w") as f:
        f.write(Records.line("a") + "\n")
        f.write('{"corpus_id": "' + "x" * 100_000_000)
    proc = run_python("""
        import resource, korvalen
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            korvalen.load_default_store()
        except ValueError as exc:
            message = str(exc)
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        print(grown, len(message), message)
    """, home)
    assert proc.returncode == 0, proc.stderr
    grown_kib, length = map(int, proc.stdout.split()[:2])
    assert grown_kib < 32 * 1024
    assert length < 200 and "the record at line 2 is longer than the limit" in proc.stdout


@pytest.mark.parametrize("text", [
    '[{"corpus_id": "' + "x" * 3_000_000,                                         # unterminated string
    '[{"corpus_id": "c", "query_id": "q", "score": "' + "x" * 500_000 + '", "timestamp": "1"}]',  # wrong type
    '[{"corpus_id": "c", "' + "k" * 500_000 + '": 1, "' + "k" * 500_000 + '": 2}]',   # duplicate key
])
def test_messages_quote_only_a_preview(tmp_path, text):
    path = tmp_path / "events.json"
    path.write_text(text)
    with pytest.raises(ValueError) as info:
        FeedbackAggregator.load(str(path))
    assert len(str(info.value)) < 300
    assert "..." in str(info.value)


# ---- links and leftovers ---------------------------------------------------------------------------

@pytest.mark.parametrize("store", STORES)
def test_migration_writes_through_a_symlinked_store(home, store):
    target = home / "elsewhere" / "data.json"
    target.parent.mkdir()
    target.write_text(json.dumps([json.loads(store.line("old"))]))
    os.chmod(target, 0o640)
    path_of(home, store).symlink_to(target)
    store.append("new")
    assert path_of(home, store).is_symlink() and os.readlink(path_of(home, store)) == str(target)
    assert [json.loads(line)["corpus_id"] for line in target.read_text().splitlines()] == ["old", "new"]
    assert os.stat(target).st_mode & 0o777 == 0o640
    assert sorted(store.ids()) == ["new", "old"]
    assert sorted(p.name for p in target.parent.iterdir()) == ["data.json"]


def test_save_writes_through_a_symlink(tmp_path):
    target = tmp_path / "real" / "events.json"
    target.parent.mkdir()
    target.write_text("[]")
    link = tmp_path / "link.json"
    os.symlink(os.path.relpath(target, tmp_path), link)
    agg = FeedbackAggregator()
    agg.record(FeedbackEvent("c", "q", 0.5, "7"))
    agg.save(str(link))
    assert link.is_symlink()
    assert len(FeedbackAggregator.load(str(target))) == 1
    assert sorted(p.name for p in target.parent.iterdir()) == ["events.json"]


@pytest.mark.parametrize("store", STORES)
def test_the_next_append_removes_temporaries_a_killed_migration_left(home, store):
    store.append("a")
    directory = path_of(home, store).parent
    stale = directory / f".{store.file}.migrating-Ab3xY9"
    stale.write_text("x" * 1000)
    others = [directory / ".tmpAb3xY9", directory / f".{store.file}.migrating-short",
              directory / f".other.json.migrating-Ab3xY9"]
    for other in others:
        other.write_text("keep")
    store.append("b")
    assert not stale.exists()
    assert all(other.exists() for other in others)
    assert store.ids() == ["a", "b"]
