"""Thread harnesses shared by the test modules. Neither depends on timing:
both hand the interpreter lock over only where the call itself releases it."""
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


def call_releases_lock(calls):
    """True if another Python thread runs while a call is still inside the
    extension. The worker holds the lock from its start until the call
    releases it; the main thread, waiting for the lock, reads `returned`
    before the call can take the lock back. A call that keeps the lock lets
    the main thread in only after `returned` is set, whatever its length.

    A released lock is free for the call to take back before the waiting
    thread has woken, so a call shorter than a thread wake-up can look like
    one that keeps it: `calls` are zero-argument callables of growing work,
    tried in turn until one shows the release. Build their arguments before:
    NumPy releases the lock while it fills large arrays."""
    for call in calls:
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
