"""Every result bit of _accelerators and _vicinal against the stored fingerprint
(tests/data/fingerprint.json; see tests/data/make_fingerprint.py for when and
how to regenerate it)."""
import json
import os
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).parent / "data"))
import make_fingerprint as fp  # noqa: E402

from conftest import run_with_threads  # noqa: E402

STORED = json.loads(fp.JSON_PATH.read_text())
CASES = dict(fp.cases())
# Functions each case called, as the result tests ran it (the coverage test
# runs only the cases not seen there).
CALLED = {}

# Instrumentation may change how g++ compiles the arithmetic, which moves ulps.
exact_build_only = pytest.mark.skipif(
    bool(os.environ.get("ACCEL_SANITIZED")),
    reason="the fingerprint holds for the uninstrumented build only; sanitizer instrumentation can move ulps",
)


def toolchain_note():
    """Both toolchains and both machines, with the usual cause when the
    toolchain is the stored one."""
    now, then = fp.toolchain(), STORED["toolchain"]
    cpu_now, cpu_then = fp.machine(), STORED.get("machine", "not stored")
    note = (f"toolchain {now} (as stored)" if now == then
            else f"toolchain now {now}, stored {then}")
    note += f"; machine now {cpu_now}, stored {cpu_then}"
    if now == then:
        note += ("; with the toolchain unchanged the usual cause is vector math whose last bits "
                 "depend on the CPU maker or model (approximate reciprocals in a libmvec entry; "
                 "tests/test_vector_math.py lists the entries allowed)")
    return note


def test_case_list_matches_stored():
    assert set(CASES) == set(STORED["inputs"]), (
        "case list differs from tests/data/fingerprint.json; regenerate it in the same commit")


@exact_build_only
@pytest.mark.parametrize("name", list(CASES))
def test_results_match_fingerprint(name):
    recs, inputs, called = fp.run_case(lambda m: fp.records(name, CASES[name](m)))
    CALLED[name] = called
    stored = {k: v for k, v in STORED["cases"].items() if k == name or k.startswith(name + "[")}
    if recs == stored:
        return
    moved = sorted(k for k in recs.keys() | stored.keys() if recs.get(k) != stored.get(k))
    why = ("the inputs moved too (NumPy's generator or arithmetic changed?)"
           if inputs != STORED["inputs"][name] else "same inputs")
    pytest.fail(f"{name}: results moved in {moved}; {why}; {toolchain_note()}\n"
                f"got {[recs.get(k) for k in moved]}\nstored {[stored.get(k) for k in moved]}")


def test_every_fingerprinted_function_still_covered():
    # Functions and constants of either module added later need not join;
    # those present at generation must stay covered.
    called = set()
    for name, fn in CASES.items():
        called |= CALLED[name] if name in CALLED else fp.run_case(fn)[2]
    assert STORED["functions"], "no function list stored"
    assert {f.startswith(fp.VICINAL) for f in STORED["functions"]} == {False, True}, (
        "the stored function list must name both modules")
    assert not set(STORED["functions"]) - set(fp.all_functions()), "a function left a module"
    assert not set(STORED["functions"]) - called
    assert not set(STORED["constants"]) - set(fp.all_constants()), "a constant left a module"
    assert not {f"const/{c}" for c in STORED["constants"]} - set(CASES)


def test_thread_count_does_not_move_the_fingerprint(tmp_path):
    code = f"""
    import sys, numpy as np
    sys.path.insert(0, {str(Path(__file__).parent / "data")!r})
    import make_fingerprint as fp
    leaves, _, _ = fp.compute()
    np.save(OUT, np.array(sorted(f"{{k}} {{v['sha256']}}" for k, v in leaves.items())))
    """
    one, five = (set(run_with_threads(code, n, tmp_path, "fingerprint")) for n in (1, 5))
    assert one == five, sorted(one ^ five)
    if not os.environ.get("ACCEL_SANITIZED"):
        stored = {f"{k} {v['sha256']}" for k, v in STORED["cases"].items()}
        assert one == stored, f"{sorted(one ^ stored)}; {toolchain_note()}"
