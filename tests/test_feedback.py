"""Feedback events, the aggregator and its files, and the feedback store."""
import json
import os
import pathlib
import re
import threading
import time

import pytest

import korvalen
from korvalen import FeedbackAggregator, FeedbackEvent


def store_file(home):
    return home / ".korvalen" / "feedback_events.json"


def aggregator(*events):
    agg = FeedbackAggregator()
    for corpus_id, score in events:
        agg.record(FeedbackEvent(corpus_id, "q", score, "7"))
    return agg


# ---- events -------------------------------------------------------------------------------------

def test_event_keeps_its_raw_score_and_is_stamped_now():
    before = int(time.time())
    e = FeedbackEvent("c", "q", 1.5)
    assert (e.corpus_id, e.query_id, e.score) == ("c", "q", 1.5)
    assert before <= int(e.timestamp) <= int(time.time())
    assert repr(e) == 'FeedbackEvent(corpus_id="c", query_id="q", score=1.5000)'
    assert e.to_dict() == {"corpus_id": "c", "query_id": "q", "score": 1.5, "timestamp": e.timestamp}
    assert FeedbackEvent("c", "q", 0.5, timestamp="yesterday").timestamp == "yesterday"
    assert FeedbackEvent("c", "q", 0.5, None).timestamp.isdigit()


def test_event_repr_escapes_ids():
    e = FeedbackEvent('a"b\\c', "line\nbreak", 0.123456)
    assert repr(e) == 'FeedbackEvent(corpus_id="a\\"b\\\\c", query_id="line\\nbreak", score=0.1235)'


def test_event_is_immutable_and_documented():
    e = FeedbackEvent("c", "q", 0.5)
    with pytest.raises(AttributeError):
        e.score = 1.0
    assert FeedbackEvent.__doc__.startswith("One user-supplied satisfaction signal attached to a specific query.")
    assert FeedbackAggregator.__doc__ == "Accumulates FeedbackEvent objects and summarizes them by corpus_id."


@pytest.mark.parametrize("args, name", [(("c", 1, 0.5), "query_id"), (("c", "q", "high"), "score"),
                                        (("c", "q", 0.5, 3), "timestamp")])
def test_event_argument_types(args, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        FeedbackEvent(*args)


# ---- aggregator -----------------------------------------------------------------------------------

def test_summaries_clamp_scores_but_events_keep_them():
    agg = aggregator(("c", 1.5), ("c", -0.2))
    assert agg.summarize("c") == {"corpus_id": "c", "n_events": 2, "mean_score": 0.5, "min_score": 0.0,
                                  "max_score": 1.0}
    assert agg.summarize("unknown") is None


def test_summaries_are_grouped_and_sorted():
    agg = aggregator(("b", 0.2), ("a", 0.4), ("b", 0.6))
    assert agg.corpus_ids() == ["a", "b"]
    summaries = agg.summarize_all()
    assert list(summaries) == ["a", "b"]
    assert summaries["b"]["n_events"] == 2 and summaries["b"]["mean_score"] == pytest.approx(0.4)
    assert FeedbackAggregator().summarize_all() == {}
    assert len(agg) == 3 and bool(agg) and not FeedbackAggregator()
    assert repr(agg) == "FeedbackAggregator(events=3)"


def test_record_takes_only_events():
    with pytest.raises(TypeError, match="argument 'event'"):
        FeedbackAggregator().record({"corpus_id": "c"})


# ---- files ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("text, count", [(None, 0), ("", 0), ("[]", 0), (" \n ", 0), ("LINE\nLINE\n", 2),
                                         ("\n[LINE, LINE, LINE]", 3)])
def test_load_forms(tmp_path, text, count):
    path = tmp_path / "events.json"
    line = json.dumps({"corpus_id": "c", "query_id": "q", "score": 0.5, "timestamp": "1", "extra": [1]})
    if text is not None:
        path.write_text(text.replace("LINE", line))
    agg = FeedbackAggregator.load(str(path))
    assert len(agg) == count and bool(agg) == (count > 0)


def test_save_then_load_round_trip_with_two_space_indent(tmp_path):
    agg = aggregator(("b", 1.5), ("a", -0.2), ("b", 0.25))
    path = tmp_path / "deep" / "dir" / "events.json"
    agg.save(path)  # os.PathLike is accepted
    text = path.read_text()
    assert text.startswith("[\n  {\n    \"corpus_id\": \"b\"")
    back = FeedbackAggregator.load(str(path))
    assert [(e["corpus_id"], e["score"]) for e in json.loads(text)] == [("b", 1.5), ("a", -0.2), ("b", 0.25)]
    assert back.summarize_all() == agg.summarize_all() and len(back) == 3


def test_save_replaces_the_file_whole_and_keeps_its_mode(tmp_path):
    path = tmp_path / "events.json"
    aggregator(*[("c", 0.1)] * 50).save(str(path))
    os.chmod(path, 0o640)
    aggregator(("d", 0.9)).save(str(path))
    assert len(FeedbackAggregator.load(str(path))) == 1
    assert os.stat(path).st_mode & 0o777 == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["events.json"]  # no temporary file left


def test_save_refuses_non_finite_scores(tmp_path):
    path = tmp_path / "events.json"
    aggregator(("c", 0.5)).save(str(path))
    with pytest.raises(ValueError, match=re.escape(
            "failed to save: cannot store a non-finite number in field `1.score`")):
        aggregator(("c", 0.5), ("c", float("nan"))).save(str(path))
    assert len(FeedbackAggregator.load(str(path))) == 1


@pytest.mark.parametrize("content, message", [
    ('{"corpus_id": "c", "query_id": "q", "score": 0.5}\n', "missing field `timestamp` at line 1, column 1"),
    ('[{"corpus_id": "c", "query_id": "q", "score": "x", "timestamp": "1"}]',
     'field "score": expected a number, found string "x" at line 1'),
    ("{nope}\n", "syntax error"),
])
def test_load_failures(tmp_path, content, message):
    path = tmp_path / "events.json"
    path.write_text(content)
    with pytest.raises(ValueError, match="^failed to load: .*" + re.escape(message)):
        FeedbackAggregator.load(str(path))


def test_load_of_a_directory_is_an_error(tmp_path):
    with pytest.raises(ValueError, match="failed to load: "):
        FeedbackAggregator.load(str(tmp_path))
    with pytest.raises(TypeError, match="argument 'path'"):
        FeedbackAggregator.load(3)


# ---- the default store ------------------------------------------------------------------------------

def test_default_store_append_and_load(home):
    assert len(FeedbackAggregator.load_default()) == 0
    first = FeedbackEvent("c", "q1", 0.25)
    assert first.append_to_default_store() == str(store_file(home))
    FeedbackEvent("c", "q2", 0.75).append_to_default_store()
    lines = store_file(home).read_text().splitlines()
    assert [json.loads(line)["query_id"] for line in lines] == ["q1", "q2"]
    assert FeedbackAggregator.load_default().summarize("c")["mean_score"] == 0.5


def test_saving_to_the_default_path_then_appending_migrates_back_to_lines(home):
    FeedbackEvent("c", "q1", 0.25).append_to_default_store()
    loaded = FeedbackAggregator.load_default()
    loaded.record(FeedbackEvent("c", "q2", 0.5))
    loaded.save(str(store_file(home)))
    assert store_file(home).read_text().startswith("[")
    FeedbackEvent("c", "q3", 1.0).append_to_default_store()
    lines = store_file(home).read_text().splitlines()
    assert [json.loads(line)["query_id"] for line in lines] == ["q1", "q2", "q3"]


def test_default_store_refuses_nan_and_needs_a_home(home, monkeypatch):
    FeedbackEvent("c", "q", 0.5).append_to_default_store()
    with pytest.raises(ValueError, match=re.escape(
            "failed to append event: cannot store a non-finite number in field `score`")):
        FeedbackEvent("c", "q", float("inf")).append_to_default_store()
    assert len(FeedbackAggregator.load_default()) == 1
    monkeypatch.setenv("HOME", "")
    with pytest.raises(ValueError, match=re.escape(
            "failed to load default store: neither HOME nor USERPROFILE is set.")):
        FeedbackAggregator.load_default()
    monkeypatch.setenv("USERPROFILE", str(home / "profile"))
    path = FeedbackEvent("c", "q", 0.5).append_to_default_store()
    assert pathlib.Path(path) == home / "profile" / ".korvalen" / "feedback_events.json"


# ---- borrow guard ----------------------------------------------------------------------------------

class SlowPath:
    """A path whose conversion holds the calling thread until released."""

    def __init__(self, path):
        self.path = path
        self.entered = threading.Event()
        self.release = threading.Event()

    def __fspath__(self):
        self.entered.set()
        self.release.wait(10)
        return self.path


def test_record_is_refused_while_save_reads_the_aggregator(tmp_path):
    agg = aggregator(("c", 0.5))
    slow = SlowPath(str(tmp_path / "events.json"))
    worker = threading.Thread(target=agg.save, args=(slow,))
    worker.start()
    try:
        assert slow.entered.wait(10)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            agg.record(FeedbackEvent("c", "q", 0.1))
        assert len(agg) == 1 and agg.summarize("c")["n_events"] == 1  # readers share it
    finally:
        slow.release.set()
        worker.join()
    agg.record(FeedbackEvent("c", "q", 0.1))
    assert len(FeedbackAggregator.load(str(tmp_path / "events.json"))) == 1
