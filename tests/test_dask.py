"""The Dask example on a local cluster of two worker processes: the positions equal
a single-process project_batch bit for bit. Skipped without the dask extra."""
import pathlib
import runpy
import types

import numpy as np
import pytest

pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

import korvalen

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "dask_projection.py"


@pytest.fixture(scope="module")
def example():
    # Run as a file, not imported: its functions then travel to the workers by
    # value, as a user's script would.
    return types.SimpleNamespace(**runpy.run_path(str(EXAMPLE), run_name=EXAMPLE.stem))


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as c:
        yield c


def single_process(example, n_rows, dim, chunk_rows, projection):
    blocks = [example.synthetic_block(min(chunk_rows, n_rows - start), dim, 0, b)
              for b, start in enumerate(range(0, n_rows, chunk_rows))]
    points = projection.project_batch(np.vstack(blocks))
    return np.array([(p.r, p.theta, p.phi) for p in points])


def test_cluster_positions_equal_one_process_bit_for_bit(example, client, tmp_path):
    n_rows, dim, chunk_rows = 2_500, 24, 400  # 7 blocks, the last one short
    try:
        import zarr
    except ImportError:  # the positions are then computed, not written
        zarr = None
    output = str(tmp_path / "positions.zarr") if zarr is not None else None
    positions, projection = example.run(client, n_rows, dim, chunk_rows, 500, output)
    got = positions.compute() if zarr is None else np.asarray(zarr.open(output, mode="r")[:])
    assert got.shape == (n_rows, 3)
    assert len(client.scheduler_info()["workers"]) == 2
    expected = single_process(example, n_rows, dim, chunk_rows, projection)
    assert got.tobytes() == expected.tobytes()
    # The sample fit saw every 5th row of the same corpus.
    blocks = [example.synthetic_block(min(chunk_rows, n_rows - s), dim, 0, b)
              for b, s in enumerate(range(0, n_rows, chunk_rows))]
    refit = korvalen.PcaProjection.fit(np.ascontiguousarray(np.vstack(blocks)[::5]))
    assert repr(refit) == repr(projection)


def test_lazy_corpus_is_generated_the_same_everywhere(example):
    corpus = example.lazy_corpus(1_000, 8, 300, seed=4)
    assert corpus.chunks == ((300, 300, 300, 100), (8,))
    local = corpus.compute(scheduler="sync")
    assert np.array_equal(local[600:900], example.synthetic_block(300, 8, 4, 2))
