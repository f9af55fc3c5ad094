"""Per-thread scratch follows the threads that have work: a call with a single
work item costs the same peak memory on one thread as on sixteen, and a
sinusoidal row is worked through a block of sources at a time.

Each entry is a small problem (one observer, test segment, observer tile or
observer segment, or one basis) whose per-thread scratch is large: a long
rule. A child process at OMP_NUM_THREADS=1 and one at 16 (oversubscribed on
purpose: more threads than cores must cost nothing either) measure the
growth of the peak resident set over each call, the high-water mark reset
just before it. Run as a script, this file is that child."""

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

TESTS = Path(__file__).resolve().parent
MANY = 16
# The growth on many threads may exceed the growth on one by this much. With
# one work item the team shares out no scratch, so the two runs differ only by
# pages that do not scale with the problem: a worker's stack pages and the
# runtime's bookkeeping, and the allocator's rounding of the same requests
# (the warm-up calls have touched the code and created the team before either
# measurement); the many-thread growth was seen equal or up to 0.9 MiB lower
# (the warm-up calls leave different heaps behind), never higher. One
# thread's scratch is at least 216 KiB in every problem (the enrichment's is
# the smallest), so a slot for each of fifteen idle threads would put the
# sixteen-thread growth 3 MiB or more above: six times the margin.
MARGIN_KIB = 512
# Rule length of the sinusoidal problems.
N_QP_ROW = 2000


def _unit(v):
    return v / np.linalg.norm(v, axis=-1)[..., None]


def _rule(n):
    """Midpoint rule on [-1, 1]: any long rule will do, and it costs nothing to build."""
    return (2.0 * np.arange(n) + 1.0) / n - 1.0, np.full(n, 2.0 / n)


def _tensor(variant, M=1, N=400):
    """M observers against N sources with a 2000-node rule (the fingerprint's
    arguments of the same function)."""
    sys.path.insert(0, str(TESTS / "data"))
    import make_fingerprint

    return "sinusoidal_field_tensor" + variant, make_fingerprint.sin_tensor_args(
        1, variant, M, N, N_QP_ROW)


def _far_fill(ek, out, n_seg=1, nq=2, N=400):
    """n_seg test segments of nq points and two CSR rows each, N sources,
    2000 nodes."""
    rng = np.random.default_rng(2)
    nnz, n_pts = 2 * n_seg, n_seg * nq
    x, w = _rule(N_QP_ROW)
    kw = dict(obs_centers=rng.uniform(-1, 1, (n_pts, 3)),
              obs_tangents=_unit(rng.normal(size=(n_pts, 3))), obs_radius=np.full(n_pts, 1e-3),
              src_centers=rng.uniform(-1, 1, (N, 3)), src_tangents=_unit(rng.normal(size=(N, 3))),
              src_hh=rng.uniform(0.05, 0.15, N), k=10.0, eta=376.73, gl_t=x, gl_w=w,
              w_entry=rng.normal(size=(nnz, nq)) + 1j * rng.normal(size=(nnz, nq)),
              starts=np.arange(0, nnz + 1, 2, dtype=np.int64))
    if ek:
        ex, ew = _rule(12)
        kw.update(src_a=np.full(N, 1e-3), group_obs=np.zeros(n_seg, np.int64),
                  group_src=rng.integers(-1, 2, N), ek_gx=ex, ek_gw=ew)
    if out:
        kw["out"] = [np.zeros((nnz, N), complex) for _ in range(3)]
        kw["scale"] = 0.5 - 1j
    return "sinusoidal_galerkin_far_fill" + ("_ek" if ek else ""), kw


def _razor(cplx):
    """One tile of eight observers against four segments, 1000 nodes."""
    rng = np.random.default_rng(3)
    n_obs, n_seg = 8, 4
    x, w = _rule(1000)
    kw = dict(obs=rng.uniform(-1, 1, (n_obs, 3)), seg_p0=rng.uniform(-1, 1, (n_seg, 3)),
              seg_t=_unit(rng.normal(size=(n_seg, 3))), seg_h=rng.uniform(0.1, 0.3, n_seg),
              a=np.full(n_seg, 1e-3), xg=x, wg=w, k=(4.0 - 0.5j) if cplx else 4.0, need_m1=True,
              group_i=np.zeros(n_obs, np.int64), group_j=np.zeros(n_seg, np.int64),
              a_ek=np.full(n_seg, 2e-3))
    return "razor_seg_moments" + ("_cplx" if cplx else ""), kw


def _remainder_block():
    """One observer segment (one basis, d = 1) against two source segments,
    400 nodes a segment."""
    from remainder_inputs import GZ, make_grid

    rng = np.random.default_rng(4)
    x, w = _rule(400)
    t, w = (x + 1.0) / 2.0, w / 2.0

    def segs(n):
        a0 = np.column_stack([rng.uniform(-1.5, 1.5, (n, 2)), GZ + rng.uniform(0.1, 1.2, n)])
        a1 = a0 + rng.uniform(-0.4, 0.4, (n, 3))
        nodes = a0[:, None, :] + t[None, :, None] * (a1 - a0)[:, None, :]
        W = np.stack([np.tile(w * t ** p, (n, 1)) for p in range(2)])
        return nodes, _unit(a1 - a0), W

    (on, ot, Wo), (sn, st, Ws) = segs(1), segs(2)
    kw = dict(obs_nodes=on, obs_tang=ot, W_obs=Wo, src_nodes=sn, src_tang=st, W_src=Ws,
              loc_I=np.array([[0, -1]], np.int64), pI=rng.normal(size=(1, 2, 2)),
              loc_J=np.array([[0, 1]], np.int64), pJ=rng.normal(size=(1, 2, 2)),
              ground_z=GZ, k=2.3, **make_grid(rng, 6))
    return "sommerfeld_remainder_bspline_Q", kw


def _enrich():
    """One basis of one wing against one enrichment, 3000 nodes."""
    from test_enrich import junction_case

    kw = junction_case(d_plus_1=2, n_wings=1, n_qp=2, n_poly=1, origins=(0,))
    x, w = _rule(3000)
    kw.update(gl_t01=(x + 1.0) / 2.0, gl_w01=w / 2.0)
    return "assemble_Z_enrich", kw


CASES = {
    "tensor": lambda: _tensor(""),
    "tensor_refl": lambda: _tensor("_refl"),
    "tensor_ek": lambda: _tensor("_ek"),
    "tensor_ek_refl": lambda: _tensor("_ek_refl"),
    "far_fill": lambda: _far_fill(False, False),
    "far_fill_out": lambda: _far_fill(False, True),
    "far_fill_ek": lambda: _far_fill(True, False),
    "razor": lambda: _razor(False),
    "razor_cplx": lambda: _razor(True),
    "remainder_block": _remainder_block,
    "enrich": _enrich,
}

# Sixteen observers (test segments) against 1200 sources: one per thread of
# the many-thread run.
ROW_N = 1200
ROW_CASES = {
    "tensor": lambda: _tensor("", M=MANY, N=ROW_N),
    "tensor_ek_refl": lambda: _tensor("_ek_refl", M=MANY, N=ROW_N),
    "far_fill": lambda: _far_fill(False, False, n_seg=MANY, nq=1, N=ROW_N),
    "far_fill_ek": lambda: _far_fill(True, False, n_seg=MANY, nq=1, N=ROW_N),
}


def _status_kib(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def _growth_kib(acc, cases):
    import gc

    growth = {}
    for name, build in cases.items():
        fname, kw = build()
        fn = getattr(acc, fname)
        fn(**kw)  # the call's code and the allocator's first arenas
        gc.collect()
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the high-water mark to the current resident set
        before = _status_kib("VmRSS")
        res = fn(**kw)
        growth[name] = _status_kib("VmHWM") - before
        del res
    return growth


def _child():
    """Growth of the peak resident set (KiB) over one call of every case."""
    sys.path.insert(0, str(TESTS))
    import _accelerators as acc

    # Start the whole team once: its threads and their first stack pages
    # belong to neither measurement.
    n = 64
    acc.sinusoidal_field_tensor(np.zeros((n, 3)), np.tile([0.0, 0.0, 1.0], (n, 1)),
                                np.ones((1, 3)), np.array([[1.0, 0.0, 0.0]]), np.ones(1), 1e-3,
                                1.0, 1.0, *_rule(4))
    rows = _growth_kib(acc, ROW_CASES) if os.environ.get("OMP_NUM_THREADS") == str(MANY) else {}
    print(json.dumps({"one_item": _growth_kib(acc, CASES), "rows": rows}))


@pytest.fixture(scope="module")
def growth():
    # Without fixed thresholds glibc raises its mmap threshold when a large
    # block is freed and keeps later ones in its heap: the warm-up call's pages
    # would stay resident and the measured call would show no growth.
    tunables = "glibc.malloc.mmap_threshold=65536:glibc.malloc.trim_threshold=65536"
    if os.environ.get("GLIBC_TUNABLES"):
        tunables = os.environ["GLIBC_TUNABLES"] + ":" + tunables

    def run(n_threads):
        env = dict(os.environ, OMP_NUM_THREADS=str(n_threads), GLIBC_TUNABLES=tunables)
        res = subprocess.run([sys.executable, __file__], env=env, capture_output=True, text=True,
                             timeout=300, check=True)
        return json.loads(res.stdout)

    return {n: run(n) for n in (1, MANY)}


needs_proc = pytest.mark.skipif(not Path("/proc/self/clear_refs").exists(),
                                reason="needs Linux /proc")


@needs_proc
@pytest.mark.parametrize("case", list(CASES))
def test_one_work_item_costs_the_same_on_many_threads(growth, case):
    one, many = growth[1]["one_item"][case], growth[MANY]["one_item"][case]
    assert many <= one + MARGIN_KIB, f"{case}: {one} KiB on 1 thread, {many} KiB on {MANY}"


@needs_proc
@pytest.mark.parametrize("case", list(ROW_CASES))
def test_threads_hold_less_than_one_row_of_phases(growth, case):
    # One row (an observer against every source) has N (n_qp + 2) phases.
    # Every thread busy with its own row, the whole call, results included
    # (0.9 MiB, 1.8 MiB for the far fills' 32 rows), stays below a single
    # row's phase table (18.3 MiB): a thread works through a row a few
    # sources at a time.
    row_kib = ROW_N * (N_QP_ROW + 2) * 8 // 1024
    many = growth[MANY]["rows"][case]
    assert many < row_kib, f"{case}: {many} KiB on {MANY} threads, one row {row_kib} KiB"


if __name__ == "__main__":
    _child()
