import math
import signal
import threading

import pytest

PI = math.pi
TWO_PI = 2 * math.pi


@pytest.fixture(scope="session")
def kv():
    import korvalen

    return korvalen


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A fresh home directory (where the record and feedback stores live)."""
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("USERPROFILE", raising=False)
    return tmp_path


@pytest.fixture(autouse=True)
def sigint_raises_keyboard_interrupt():
    # The Ctrl-C tests interrupt the main thread and expect KeyboardInterrupt. A run
    # started with SIGINT ignored, or a library that installed its own SIGINT handler
    # in an earlier test, would swallow those interrupts; each test starts with
    # Python's own handler and gets back whatever was there.
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.getsignal(signal.SIGINT)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        if previous is not None:
            signal.signal(signal.SIGINT, previous)
