"""Ctrl-C during the long calls that search the embedding space: the exact
neighbour search of fidelity(), the first query that builds the graph index and
the first concept path that builds the exact neighbour graph raise
KeyboardInterrupt within about a second, and the pipeline stays usable."""
import textwrap

import pytest

from helpers import TIME_SCALE, interrupt_child

CALLS = {
    # About a minute of exact search without the interrupt.
    "fidelity": ("{}", "p.fidelity(sample=n)", "p.fidelity(sample=20)"),
    "faithful fidelity": ('{"faithful": True}', "p.fidelity(sample=n)", "p.fidelity(sample=20)"),
    # The graph index over 60,000 rows: tens of seconds on two cores (the next
    # nearest would build it again, so the check afterwards is an exact query).
    "graph index": ('{"query_space": "embedding", "embedding_index": "graph"}', "p.nearest(x[0], k=5)",
                    "p.similar_above(x[1], 0.99)"),
    "graph index (hierarchical)": ('{"query_space": "embedding", "embedding_index": "graph"}',
                                   "p.hierarchical_nearest(x[0], k=5)", "p.similar_above(x[1], 0.99)"),
    # The exact kNN graph of the 60,000 embeddings behind the first concept path:
    # several seconds on two cores.
    "faithful concept path": ('{"faithful": True}', 'p.concept_path("s-0000", "s-0001")',
                              "p.similar_above(x[1], 0.99)"),
    "embedding-space concept path (JSON)": ('{"query_space": "embedding"}',
                                            'p.concept_path_json("s-0000", "s-0001", graph_k=8)',
                                            "p.similar_above(x[1], 0.99)"),
}


@pytest.mark.parametrize("name", list(CALLS))
def test_ctrl_c_stops_within_a_second(name):
    config, call, after = CALLS[name]
    # The child restores Python's SIGINT handler (a runner started in the background
    # by a non-interactive shell passes SIGINT down as ignored).
    script = textwrap.dedent(
        f"""
        import signal, sys, time
        signal.signal(signal.SIGINT, signal.default_int_handler)
        import numpy as np
        import korvalen
        n = 60_000
        x = np.random.default_rng(0).normal(size=(n, 64)).astype(np.float32)
        p = korvalen.Pipeline([f"c{{i % 4}}" for i in range(n)], x, config={config})
        print("started", flush=True)
        try:
            {call}
        except KeyboardInterrupt:
            print(f"interrupted {{time.monotonic():.6f}}", flush=True)
            {after}  # still usable
            print("usable", flush=True)
            sys.exit(0)
        print("finished", flush=True)
        """
    )
    out, err, sent, waited, returncode = interrupt_child(script, after=2.0, timeout=600)
    assert out.startswith("interrupted"), (out, err)
    assert float(out.split()[1]) - sent < 1.0 * TIME_SCALE
    assert out.split()[2] == "usable", (out, err)
