"""Sizes from the caller that cannot be allocated are a MemoryError, an ordinary
Exception that `except Exception` catches, never the internal-failure exception."""
import pytest

import korvalen


@pytest.mark.parametrize("dim", [10**12, 2**61, 2**64 - 1])
def test_random_projection_beyond_memory_is_a_memory_error(dim):
    with pytest.raises(MemoryError, match=f"RandomProjection: dim {dim} needs three axes"):
        korvalen.RandomProjection(dim)
    try:
        korvalen.RandomProjection(dim)
    except Exception:
        pass
