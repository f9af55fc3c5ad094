"""Thread harnesses shared by the test modules. Both hand the interpreter lock
over only where the call itself releases it, so neither can pass for a call
that keeps it. Also the `cancel_flag` values no flag word can have, and
malformed array values the fuzz and the argument tests share."""
import ctypes
import sys
import threading
from contextlib import contextmanager

import numpy as np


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


def call_releases_lock(calls, attempts=5):
    """True if another Python thread runs while a call is still inside the
    extension. The worker holds the lock from its start until the call
    releases it; the main thread, waiting for the lock, reads `returned`
    before the call can take the lock back. A call that keeps the lock lets
    the main thread in only after `returned` is set, whatever its length and
    at every attempt.

    A released lock is free for the call to take back before the waiting
    thread has woken, so a call shorter than a thread wake-up on busy cores
    can look like one that keeps it: `calls` are zero-argument callables of
    growing work, each tried a few times, until one attempt shows the
    release. Build their arguments before: NumPy releases the lock while it
    fills large arrays."""
    for call in [c for c in calls for _ in range(attempts)]:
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


# Values no flag word can have: a switch or a count (below 64 KiB), numbers
# past the user address space (2**47 and up) and addresses the process has
# not mapped (2**31 - 1, 2**31; 2**47 - 4 in the last page below 2**47,
# which x86-64 Linux never maps). Every one must be refused, before any work.
NOT_A_FLAG_WORD = (1, True, 65535, 2**31 - 1, 2**31, 2**47 - 4, 2**47, 2**63, 2**64 - 1)
FLAG_REFUSAL = ("cancel_flag must be 0 or the address of the host's 32-bit flag word, "
                "not a small integer")


def is_mapped(address, size=4):
    """Whether a byte of [address, address + size) lies in a mapping of this
    process: a readable one is a flag word the call may read (a sanitizer's
    shadow memory covers 2**31)."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            lo, hi = (int(x, 16) for x in line.split()[0].split("-"))
            if lo < address + size and address < hi:
                return True
    return False


class Untouchable:
    """A sequence element that counts every read of it: an object array
    holding one must be refused by its type, unread (NumPy would build it
    first: range(10**8) took 15 s)."""
    reads = 0

    def __len__(self):
        Untouchable.reads += 1
        return 1000

    def __getitem__(self, i):
        Untouchable.reads += 1
        if not 0 <= i < 1000:
            raise IndexError(i)
        return 0


def as_record(x):
    """x as one-field records: NumPy's cast reads the field."""
    y = np.zeros(x.shape, dtype=[("v", x.dtype)])
    y["v"] = x
    return y
