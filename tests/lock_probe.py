"""Checks that a call lets other Python threads run while it works."""
import threading
import time


def runs_without_interpreter_lock(call, attempts=5):
    """True when a ticking thread advanced well inside one of `attempts` runs of call().

    Ticks near the start or end of the call could come from the interpreter's own
    thread switching, so only ticks in the middle of the call count; a busy machine
    may not schedule the other thread during one run, so a few runs are tried."""
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.0005)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        for _ in range(attempts):
            start = time.perf_counter()
            call()
            end = time.perf_counter()
            lo, hi = start + 0.3 * (end - start), end - 0.2 * (end - start)
            if any(lo < tick < hi for tick in ticks[-100000:]):
                return True
        return False
    finally:
        stop.set()
        thread.join()
