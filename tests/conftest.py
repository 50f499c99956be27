import math

import pytest

PI = math.pi
TWO_PI = 2 * math.pi


@pytest.fixture(scope="session")
def kv():
    import korvalen

    return korvalen
