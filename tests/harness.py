"""Thread harnesses shared by the test modules. Both hand the interpreter lock
over only where the call itself releases it, so neither can pass for a call
that keeps it."""
import ctypes
import sys
import threading
from contextlib import contextmanager


@contextmanager
def _no_preemption():
    # With a switch interval this long the interpreter never takes the lock
    # from a running thread: another thread gets it only when the holder
    # blocks or an extension releases it.
    old = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        yield
    finally:
        sys.setswitchinterval(old)


def call_releases_lock(call, attempts=20):
    """True if another Python thread runs while `call()` is still inside
    the extension. The worker holds the lock from its start until the call
    releases it; the main thread then gets the lock and reads `returned`
    before the call can take the lock back. A call that keeps the lock lets
    the main thread in only after `returned` is set, at every attempt. Build
    the arguments before: NumPy releases the lock while it fills large arrays.

    The hand-over needs the waiting main thread to wake up before a short
    call ends and takes the lock back; on busy cores it may not, so the
    check is repeated: one attempt that gets in proves the release."""
    for _ in range(attempts):
        state = {"returned": False}

        def work():
            call()
            state["returned"] = True

        with _no_preemption():
            t = threading.Thread(target=work)
            t.start()  # blocks until the worker runs, which then keeps the lock
            inside = not state["returned"]
            t.join()
        if inside:
            return True
    return False


def stop_during_call(call, aborted_type):
    """Run `call(cancel_flag=address)` while another thread sets the flag as
    soon as the call releases the interpreter lock, so the stop lands inside
    the parallel region (or after it, for a call that finishes first).
    Returns ("aborted", None) or ("returned", result), and the flag word."""
    flag = ctypes.c_int32(0)
    go = threading.Event()

    def setter():
        go.wait()
        flag.value = 1

    with _no_preemption():
        t = threading.Thread(target=setter)
        t.start()
        go.set()  # the setter now waits only for the lock
        try:
            outcome = ("returned", call(cancel_flag=ctypes.addressof(flag)))
        except aborted_type:
            outcome = ("aborted", None)
        finally:
            t.join()
    return outcome
