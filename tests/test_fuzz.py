"""Malformed arguments never crash. Every public function is called with one
argument at a time made wrong (dtype, ndim, extents, layout, values, indices,
sizes, None and lists; an in-place output sharing memory with itself or with
an input) and each call must raise one of the documented exception types or
return; a call that only changed the memory layout (or gave an integer table
as integral floats) must return the valid call's result to the bit; a
`cancel_flag` that is no flag word, an integer table holding non-integral
floats, strings or other objects, or values its element type does not hold
(float, integer or object tables), a zero or non-finite lattice step and a
non-finite lattice origin must be refused with their ValueError; None for
an array is a TypeError; a tiny lattice step gives finite values or is
refused; an array too large to
copy (a broadcast view of 2**48 rows) is refused by the entry's own checks or
with MemoryError naming it, never as "incompatible function arguments"
(TypeError); `_vicinal` returns only finite values; inputs are never
modified; an in-place output is untouched after a refusal.

The calls run in child processes (fixed seed, an address-space limit), which
report the index of each call before making it: a crash or a hang is then
attributed to its call and the parent carries on from the next one."""
import importlib
import json
import os
import resource
import subprocess
import sys
import time
import warnings
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
from numpy.lib.stride_tricks import as_strided

import fuzz_registry as reg
from harness import FLAG_REFUSAL, NOT_A_FLAG_WORD, Untouchable, as_record, is_mapped

HERE = Path(__file__).parent
SEED = 1234
CALL_TIMEOUT = 60.0  # seconds without progress before a call counts as hung
ADDRESS_SPACE = 6 << 30


def _modules():
    return [importlib.import_module(m) for m in reg.MODULES]


def _function(name):
    for m in _modules():
        if hasattr(m, name):
            return getattr(m, name)
    raise KeyError(name)


def _allowed():
    allowed = (ValueError, TypeError, RuntimeError, IndexError, OverflowError, MemoryError)
    for m in _modules():
        allowed += tuple(v for v in vars(m).values()
                         if isinstance(v, type) and issubclass(v, Exception))
    return allowed


# ------------------------------------------------------------------ mutations
# Each mutation is (label, make, layout_only): make(value) -> mutated value.

def _replace_first(x, v):
    y = x.copy()
    if y.dtype.kind in "iu" and not np.iinfo(y.dtype).min <= v <= np.iinfo(y.dtype).max:
        y = y.astype(np.int64)  # a narrow index table: the value still reaches the call
    if y.size:
        y.flat[0] = v
    return y


def _grow(x, axis):
    return np.concatenate([x, x.take([0], axis=axis) if x.shape[axis] else
                           np.zeros(x.shape[:axis] + (1,) + x.shape[axis + 1:], x.dtype)], axis=axis)


HUGE_ROWS = 2**48  # a copy of that many rows exceeds any address space (2**47 bytes)


def _huge(x):
    if not x.ndim:
        return x
    row = x[:1] if x.shape[0] else np.zeros((1,) + x.shape[1:], x.dtype)
    return np.broadcast_to(row, (HUGE_ROWS,) + x.shape[1:])


def _memory(v):
    """The elements v's memory holds: a broadcast view's first row."""
    return v[:1] if v.ndim and v.strides[0] == 0 and v.shape[0] > 1 else v


def _readonly(x):
    y = x.copy()
    y.setflags(write=False)
    return y


class Interrupting:
    """An element whose every conversion is interrupted (Ctrl-C)."""

    def _raise(self):
        raise KeyboardInterrupt("element")

    __index__ = __int__ = __float__ = __complex__ = __bool__ = _raise


def _objects(x, v):
    y = x.astype(object)
    if y.size:
        y.flat[0] = v
    return y


def _list_none(x):
    y = x.tolist()
    if x.size:
        inner = y
        while isinstance(inner[0], list):
            inner = inner[0]
        inner[0] = None
    return y


def array_mutations(x):
    out = [
        ("float32", lambda x: x.astype(np.float32) if x.dtype.kind != "c" else x.astype(np.complex64), False),
        ("int64", lambda x: x.real.astype(np.int64) if x.dtype.kind != "i" else x.astype(np.float64), False),
        ("complex", lambda x: x.astype(np.complex128) if x.dtype.kind != "c" else x.real.copy(), False),
        ("bool", lambda x: x.astype(bool), False),
        ("object", lambda x: x.astype(object), False),
        ("ndim+1", lambda x: x[None], False),
        ("ndim-1", lambda x: x.reshape(-1)[: max(x.shape[0], 1)] if x.ndim > 1 else x.reshape(()) if x.size == 1 else x[:1].reshape(()), False),
        ("scalar", lambda x: np.array(x.flat[0] if x.size else 0, x.dtype), False),
        ("empty", lambda x: x[:0], False),
        ("first+1", lambda x: _grow(x, 0), False),
        ("first-1", lambda x: x[:-1], False),
        ("list", lambda x: x.tolist(), True),
        ("None", lambda x: None, False),
        ("fortran", lambda x: np.asfortranarray(x), True),
        ("strided", lambda x: np.repeat(x, 2, axis=-1)[..., ::2] if x.ndim else x, True),
        ("negative-stride", lambda x: x[::-1].copy()[::-1] if x.ndim else x, True),
        ("read-only", _readonly, True),
        ("huge view", _huge, False),
    ]
    if x.ndim > 1:
        out += [("last+1", lambda x: _grow(x, x.ndim - 1), False),
                ("last-1", lambda x: x[..., :-1], False),
                ("transposed", lambda x: x.T.copy(), False),
                ("transposed-view", lambda x: x.T, False)]
    if x.dtype.kind in "fc":
        out += [("nan", lambda x: _replace_first(x, np.nan), False),
                ("inf", lambda x: _replace_first(x, np.inf), False)]
    # dtypes that hold no numbers, whatever NumPy's cast makes of them
    out += [("timedelta table", lambda x: x.real.astype(np.int64).astype("m8[s]"), False),
            ("datetime table", lambda x: x.real.astype(np.int64).astype("M8[s]"), False),
            ("record table", as_record, False),
            ("object interrupt", lambda x: _objects(x, Interrupting()), False)]
    if x.dtype.kind in "fcb":
        out += [("text", lambda x: x.astype(str), False),
                ("object text", lambda x: _objects(x, "1"), False),
                ("list None", _list_none, False),
                ("object sequence", lambda x: _objects(x, Untouchable()), False)]
    if x.dtype.kind == "i":
        out += [("index -1", lambda x: _replace_first(x, -1), False),
                ("index max+1", lambda x: _replace_first(x, x.max() + 1 if x.size else 0), False),
                ("index 2**31", lambda x: _replace_first(x, 2**31), False),
                ("index 2**63-1", lambda x: _replace_first(x, 2**63 - 1), False),
                ("uint64 2**64-1", lambda x: _replace_first(x.astype(np.uint64), 2**64 - 1), False),
                ("duplicate", lambda x: np.concatenate([x, x[:1]]) if x.ndim == 1 else x, False),
                ("repeated", lambda x: _replace_first(x, x.flat[-1]) if x.size else x, False),
                # float tables: integral values pass as the integers, others are refused
                ("float table", lambda x: x.astype(np.float64), True),
                ("float table 0.5", lambda x: _replace_first(x.astype(np.float64), 0.5), False),
                ("float table nan", lambda x: _replace_first(x.astype(np.float64), np.nan), False),
                ("float table 2**63", lambda x: _replace_first(x.astype(np.float64), 2.0**63), False),
                # object tables: Python ints pass as the integers; NumPy's int()
                # would read 0.5 as 0 and "1" as 1, and refuse 2**70 only as a
                # failed conversion
                ("object table", lambda x: x.astype(object), True),
                ("object table 0.5", lambda x: _replace_first(x.astype(object), 0.5), False),
                ("object table str", lambda x: _replace_first(x.astype(object), "1"), False),
                ("object table None", lambda x: _replace_first(x.astype(object), None), False),
                ("object table 2**70", lambda x: _replace_first(x.astype(object), 2**70), False),
                ("str table", lambda x: x.astype(str), False),
                ("object table sequence", lambda x: _objects(x, Untouchable()), False),
                ("object table 2.0**70", lambda x: _replace_first(x.astype(object), 2.0**70), False),
                ("float table 2**70", lambda x: _replace_first(x.astype(np.float64), 2.0**70), False),
                ("complex table 2**70", lambda x: _replace_first(x.astype(np.complex128), 2.0**70), False),
                # the imaginary parts are 0: no ComplexWarning, so no error
                # where warnings are errors (WARNINGS_AS_ERRORS)
                ("complex table", lambda x: x.astype(np.complex128), True)]
    return out


def scalar_mutations(name, v):
    if name == "cancel_flag":
        # A readable address is trusted as the flag word, so none is tried.
        refused = [n for n in NOT_A_FLAG_WORD if not is_mapped(n)]
        return [(f"cancel {n}", (lambda n: lambda v: n)(n), False) for n in refused] + [
            ("cancel -1", lambda v: -1, False), ("cancel None", lambda v: None, False)]
    common = [("None", lambda v: None, False), ("str", lambda v: "x", False),
              ("list", lambda v: [v], False)]
    if isinstance(v, bool):
        return common + [("2", lambda v: 2, False), ("0.5", lambda v: 0.5, False)]
    if isinstance(v, int):
        return common + [(f"int {n}", (lambda n: lambda v: n)(n), False)
                         for n in (-1, 0, 1, 3, 2**31, 2**62, 2**63 - 1, 2**63, 2**64, -2**63)] + [
            ("1.5", lambda v: 1.5, False), ("True", lambda v: True, False)]
    if isinstance(v, float):
        return common + [(f"float {f}", (lambda f: lambda v: f)(f), False)
                         for f in (np.nan, np.inf, -np.inf, -1.0, 0.0, 1e308, 5e-324)] + [
            ("int 2**64", lambda v: 2**64, False), ("complex", lambda v: complex(v, 1.0), False)]
    if isinstance(v, complex):
        return common + [(f"complex {c}", (lambda c: lambda v: c)(c), False)
                         for c in (complex(np.nan, 0), complex(np.inf, 0), complex(0, np.inf),
                                   complex(0, 0), complex(1e308, -1e308))]
    if isinstance(v, (list, tuple)):
        out = common + [("empty", lambda v: type(v)(), False),
                        ("items None", lambda v: type(v)([None] * len(v)), False),
                        ("one short", lambda v: type(v)(v[:-1]), False),
                        ("one more", lambda v: type(v)(list(v) + [v[0]]), False)]
        if v and isinstance(v[0], np.ndarray):
            out.append(("item huge", lambda v: type(v)([_huge(v[0])] + list(v[1:])), False))
        return out
    return common


STEP_VALUES = ("float nan", "float inf", "float -inf", "float 0.0")
ORIGIN_VALUES = ("float nan", "float inf", "float -inf")
TINY_STEPS = ("float 5e-324", "step 1e-300", "step 5e-324")
NOT_INTEGRAL = ("float table 0.5", "float table nan", "object table 0.5",
                "object table str", "object table None", "str table", "object table sequence",
                "timedelta table", "datetime table", "record table")
OUT_OF_RANGE = ("object table 2**70", "object table 2.0**70", "float table 2**63",
                "float table 2**70", "complex table 2**70")
NOT_NUMBERS = ("text", "object text", "list None", "object sequence", "timedelta table",
               "datetime table", "record table")
WARNINGS_AS_ERRORS = ("complex table",)


def refusal(name, arg, label, value, valid):
    """The ValueError message the mutated call must raise, or None; `valid`
    is the argument's valid value (an integer table in its element type)."""
    if arg == "cancel_flag" and label in {f"cancel {n}" for n in NOT_A_FLAG_WORD}:
        return FLAG_REFUSAL
    held = np.asarray(value, dtype=object) if label == "list None" else value
    integer = isinstance(valid, np.ndarray) and valid.dtype.kind == "i"
    if label in NOT_INTEGRAL and integer and (held.size or held.dtype.kind in "USmMV"):
        return f"{arg} must hold integer values"
    if label in OUT_OF_RANGE and value.size:
        return f"{arg} values must fit in {valid.dtype.name}"
    if (label in NOT_NUMBERS and valid.dtype.kind in "fcb" and arg not in reg.INPLACE.get(name, ())
            and (held.size or held.dtype.kind in "USmMV")):
        return f"{arg} must hold numbers"
    if (isinstance(value, np.ndarray) and value.dtype.kind in "iu" and value.size
            and isinstance(valid, np.ndarray) and valid.dtype.kind == "i"):
        info, held = np.iinfo(valid.dtype), _memory(value)
        if held.min() < info.min or held.max() > info.max:
            return f"{arg} values must fit in {valid.dtype.name}"
    if arg in reg.STEPS.get(name, ()):
        if isinstance(valid, np.ndarray) and label in ("nan", "inf", "step 0"):
            return f"{arg} must hold finite non-zero steps"
        if label in STEP_VALUES:
            return f"{arg} must be a finite non-zero step"
    if arg in reg.ORIGINS.get(name, ()):
        if isinstance(valid, np.ndarray) and label in ("nan", "inf"):
            return f"{arg} must hold finite origins"
        if label in ORIGIN_VALUES:
            return f"{arg} must be a finite origin"
    return None


def _finite(res):
    if isinstance(res, tuple):
        return all(_finite(r) for r in res)
    return bool(np.isfinite(np.asarray(res)).all())


def outcome_problem(name, arg, label, value, raised, res):
    """What is wrong with the outcome of a None array or a tiny lattice
    step, or None."""
    if label == "None" and isinstance(value, np.ndarray) and not (
            isinstance(raised, TypeError) and "incompatible function arguments" in str(raised)):
        got = "returned" if raised is None else f"{type(raised).__name__}: {raised}"
        return f"None for an array not refused as TypeError: {got}"
    if (label in TINY_STEPS and arg in reg.STEPS.get(name, ()) and raised is None
            and not _finite(res)):
        return "a tiny step gave a value that is not finite"
    return None


def huge_problem(arg, label, raised):
    """What is wrong with the outcome of a huge-view mutation, or None."""
    if label not in ("huge view", "item huge"):
        return None
    if raised is None:
        return "huge view returned"
    if isinstance(raised, TypeError):
        return f"huge view refused as TypeError: {str(raised)[:200]}"
    if isinstance(raised, MemoryError) and not str(raised).startswith(f"{arg} is too large to convert"):
        return f"MemoryError does not name {arg}: {raised}"
    return None


def _share(kw, other, x):
    """x's values in a new array of x's layout that starts one element into
    a buffer holding kw[other] from its first byte; kw[other] becomes the
    copy in that buffer."""
    v = kw[other]
    buf = np.zeros(2 + max(v.nbytes, x.nbytes) // 16, np.complex128)
    at = x.itemsize
    xv = buf.view(np.uint8)[at:at + x.nbytes].view(x.dtype).reshape(x.shape)
    xv[...] = x
    vv = buf.view(np.uint8)[:v.nbytes].view(v.dtype).reshape(v.shape)
    vv[...] = v
    kw[other] = vv
    return xv


def inplace_mutations(kw, arg):
    """An in-place output whose memory is shared: with itself (a zero or an
    element-sized stride) or with another array argument. make(value) may
    replace that other argument in kw as well."""
    x = kw[arg]
    out = []
    if x.ndim == 2:
        out += [("zero-stride", lambda x: as_strided(x.copy(), strides=(x.strides[0], 0)), False),
                ("overlapping-rows", lambda x: as_strided(x.copy(), strides=(x.itemsize, x.itemsize)), False)]
    for other, v in kw.items():
        if other != arg and isinstance(v, np.ndarray) and v.nbytes > x.itemsize:
            out.append((f"shares {other}", (lambda o: lambda x: _share(kw, o, x))(other), False))
    return out


def mutations(name, arg, kw):
    v = kw[arg]
    if not isinstance(v, np.ndarray):
        return scalar_mutations(arg, v)
    out = array_mutations(v)
    if arg in reg.STEPS.get(name, ()):
        out += [("step 0", lambda x: _replace_first(x, 0.0), False),
                ("step 1e-300", lambda x: _replace_first(x, 1e-300), False),
                ("step 5e-324", lambda x: _replace_first(x, 5e-324), False)]
    if arg in reg.INPLACE.get(name, ()):
        out += inplace_mutations(kw, arg)
    return out


# The "argument" of a mutation of several arguments at once (reg.COMBINED).
COMBINED = "*"


def cases():
    """Every (function, argument, mutation) in a fixed order."""
    out = []
    for name in sorted(reg.REGISTRY):
        kw = reg.REGISTRY[name](np.random.default_rng(SEED))
        for arg in kw:
            out += [(name, arg, label, layout) for label, _, layout in mutations(name, arg, kw)]
        out += [(name, COMBINED, label, False) for label, _ in reg.COMBINED.get(name, ())]
    return out


def _mutation(name, arg, label):
    """The mutated call's arguments."""
    kw = reg.REGISTRY[name](np.random.default_rng(SEED))
    if arg == COMBINED:
        return dict(kw, **next(o for lbl, o in reg.COMBINED[name] if lbl == label))
    # make may also replace another argument of kw (memory shared with it)
    make = next(m for lbl, m, _ in mutations(name, arg, kw) if lbl == label)
    kw[arg] = make(kw[arg])
    return kw


# ------------------------------------------------------------------ child side

def _same(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        a, b = np.asarray(a), np.asarray(b)
        if a.shape != b.shape or a.dtype != b.dtype:
            return False
        # numbers to the bit (a float index table must give the integer one's result)
        return a.tobytes() == b.tobytes() if a.dtype.kind in "biufc" else np.array_equal(a, b)
    if isinstance(a, tuple) and isinstance(b, tuple):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float):
        return a == b or (a != a and b != b)
    return a == b


def _snapshot(kw, skip):
    return {k: (_memory(v).copy() if isinstance(v, np.ndarray) else None)
            for k, v in kw.items() if k not in skip}


def run_child(start, stop, step, progress_path, report_path):
    warnings.simplefilter("ignore")  # lossy casts are what the mutations ask for
    if not os.environ.get("ACCEL_SANITIZED"):
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))
    allowed = _allowed()
    all_cases = cases()
    valid, valid_kw = {}, {}
    for name in reg.REGISTRY:
        kw = reg.REGISTRY[name](np.random.default_rng(SEED))
        valid_kw[name] = reg.REGISTRY[name](np.random.default_rng(SEED))
        res = _function(name)(**kw)
        valid[name] = (res, {k: kw[k].copy() for k in reg.INPLACE.get(name, ())})
    progress = open(progress_path, "w")
    report = open(report_path, "a")
    for i in range(start, min(stop, len(all_cases)), step):
        name, arg, label, layout = all_cases[i]
        progress.write(f"{i}\n")
        progress.flush()
        kw = _mutation(name, arg, label)
        inplace = reg.INPLACE.get(name, ())
        before = _snapshot(kw, inplace)
        written = {k: np.array(_memory(kw[k]), copy=True) for k in inplace
                   if isinstance(kw[k], np.ndarray)}
        problems = []
        interrupt = label == "object interrupt" and arg not in inplace
        Untouchable.reads = 0
        try:
            with warnings.catch_warnings():
                if label in WARNINGS_AS_ERRORS:
                    warnings.simplefilter("error")
                res = _function(name)(**kw)
            raised = None
        except allowed as e:
            raised = e
        except BaseException as e:  # noqa: BLE001 - anything else is the finding
            raised = e
            if not (interrupt and isinstance(e, KeyboardInterrupt)):
                problems.append(f"raised undocumented {type(e).__name__}: {e}")
        if interrupt and not (isinstance(raised, KeyboardInterrupt) and str(raised) == "element"):
            got = "returned" if raised is None else f"{type(raised).__name__}: {raised}"
            problems.append(f"the element's KeyboardInterrupt did not reach the caller: {got}")
        if Untouchable.reads:
            problems.append("a sequence inside an object table was read")
        for k, snap in before.items():
            if snap is not None and not (isinstance(kw[k], np.ndarray) and _same(_memory(kw[k]), snap)):
                problems.append(f"input {k} was modified")
        want = refusal(name, arg, label, kw.get(arg), valid_kw[name].get(arg))
        if want is not None and not (isinstance(raised, ValueError) and str(raised) == want):
            got = "returned" if raised is None else f"{type(raised).__name__}: {raised}"
            problems.append(f"not refused with ValueError({want!r}): {got}")
        huge = huge_problem(arg, label, raised)
        if huge is not None:
            problems.append(huge)
        valid_arg = valid_kw[name].get(arg)
        odd = outcome_problem(name, arg, label, valid_arg, raised, None if raised is not None else res)
        if odd is not None:
            problems.append(odd)
        if raised is None and name in reg.FINITE_RESULTS and not np.isfinite(res).all():
            problems.append("returned a value that is not finite")
        if raised is not None:
            for k, old in written.items():
                if not _same(_memory(kw[k]), old):
                    problems.append(f"in-place {k} written by a refused call")
            if layout and arg not in inplace:
                problems.append(f"layout-only change refused: {type(raised).__name__}: {raised}")
        elif layout:
            vres, vout = valid[name]
            if not _same(res, vres):
                problems.append("layout-only change altered the result")
            for k, ref in vout.items():
                if not _same(np.asarray(kw[k]), ref):
                    problems.append(f"layout-only change altered in-place {k}")
        for p in problems:
            report.write(json.dumps(dict(index=i, call=f"{name}({arg} <- {label})", problem=p)) + "\n")
            report.flush()
    progress.write("done\n")
    progress.flush()


# ------------------------------------------------------------------ parent side

def _run_range(lo, hi, step, tmp_path, env, tag):
    """Calls lo, lo + step, ... below hi in children, restarting after each
    crash or hang."""
    report = tmp_path / f"report_{tag}.jsonl"
    report.touch()
    findings, start, children = [], lo, 0
    while start < hi:
        progress = tmp_path / f"progress_{tag}_{children}.txt"
        errfile = tmp_path / f"stderr_{tag}_{children}.txt"
        with open(errfile, "wb") as errf:
            proc = subprocess.Popen([sys.executable, __file__, str(start), str(hi), str(step),
                                     str(progress), str(report)], cwd=HERE, env=env, stdout=subprocess.DEVNULL,
                                    stderr=errf)
        children += 1
        last, seen = None, time.monotonic()
        while proc.poll() is None:
            time.sleep(0.2)  # polling cadence only; no result depends on it
            lines = progress.read_text().split() if progress.exists() else []
            if lines and lines[-1] != last:
                last, seen = lines[-1], time.monotonic()
            elif time.monotonic() - seen > CALL_TIMEOUT:
                proc.kill()
                proc.wait()
        err = errfile.read_text(errors="replace")
        lines = progress.read_text().split() if progress.exists() else []
        if proc.returncode == 0 and lines and lines[-1] == "done":
            break
        if not lines or lines[-1] == "done":
            raise RuntimeError(f"fuzz child failed before its first call (exit {proc.returncode}):\n"
                               f"{err[-3000:]}")
        i = int(lines[-1])
        name, arg, label, _ = cases()[i]
        what = "hung" if proc.returncode == -9 else f"crashed (exit {proc.returncode})"
        findings.append(dict(index=i, call=f"{name}({arg} <- {label})", problem=f"{what}: {err[-1500:]}"))
        start = i + step
    return findings + [json.loads(line) for line in report.read_text().splitlines() if line]


def _run_all(tmp_path):
    total = len(cases())
    env = dict(os.environ, OMP_NUM_THREADS="1")
    if os.environ.get("ACCEL_SANITIZED"):
        # A refused huge allocation must surface as std::bad_alloc, not abort.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1"
    # Interleaved shares in parallel children, one per core (at most four),
    # so the few slow calls of one function do not all land on one child.
    workers = max(1, min(4, len(os.sched_getaffinity(0))))
    with ThreadPoolExecutor(workers) as pool:
        parts = pool.map(lambda w: _run_range(w, total, workers, tmp_path, env, w), range(workers))
        findings = [f for part in parts for f in part]
    return total, findings


def test_every_public_function_has_an_entry():
    public = set()
    for m in _modules():
        public |= {n for n, v in vars(m).items()
                   if callable(v) and not isinstance(v, type) and not n.startswith("_")}
    assert sorted(public - set(reg.REGISTRY)) == []
    assert sorted(set(reg.REGISTRY) - public) == []


def test_registry_calls_are_valid():
    for name, build in reg.REGISTRY.items():
        _function(name)(**build(np.random.default_rng(SEED)))


def test_malformed_arguments(tmp_path):
    total, findings = _run_all(tmp_path)
    assert total > 1000
    lines = [f"#{f['index']} {f['call']}: {f['problem']}" for f in sorted(findings, key=lambda f: f["index"])]
    assert not lines, (f"{len(lines)} of {total} mutated calls misbehaved; reproduce one with "
                       f"`python tests/test_fuzz.py INDEX INDEX+1 1 progress.txt report.jsonl`:\n" + "\n".join(lines[:40]))


if __name__ == "__main__":
    sys.path.insert(0, str(HERE))
    run_child(int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5])
