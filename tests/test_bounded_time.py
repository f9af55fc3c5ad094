"""Every adaptive entry ends in bounded time, whatever its inputs.

Two ways a call could run without end: a tolerance that no error can meet
(NaN or negative), refused before any work; and a running value that is no
longer finite, which no tolerance can judge, so a panel would be bisected to
its full depth and a tail would spend its whole panel budget. Such a value
now ends the panel, tail or ray at once, and the call reports it as each
function reports non-convergence.

The bounded-time cases run each in a child process with a generous limit;
the point is that the call ends, not how fast: they ask for a bisection
depth and a panel budget of 2**31 - 1, which only an early end keeps short.
"""
import json
import math
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _accelerators as A
import _vicinal as V
import fuzz_registry as reg

HERE = Path(__file__).parent
LIMIT = 60.0  # seconds: a hang guard, far above the milliseconds these take
BIG = 2**31 - 1
INF, NAN = math.inf, math.nan
SEED = 1234


def valid(name):
    return reg.REGISTRY[name](np.random.default_rng(SEED))


def function(name):
    return getattr(V if hasattr(V, name) else A, name)


# ------------------------------------------------------------------ refusals

TOLERANCES = [
    ("contour_engine_sommerfeld_identity", "rtol"),
    ("contour_engine_synth6", "rtol"),
    ("below_six_integrals_batch", "rtol_fine"),
    ("below_six_integrals_batch", "rtol_coarse"),
    ("transmitted_six_integrals_batch", "rtol_fine"),
    ("transmitted_six_integrals_batch", "rtol_coarse"),
    ("somm_six_integrals_batch", "rtol"),
    ("near_interface_six_batch", "rtol"),
]


@pytest.mark.parametrize("bad", [NAN, -1.0, -INF, -5e-324])
@pytest.mark.parametrize("name,arg", TOLERANCES)
def test_tolerance_refused(name, arg, bad):
    kw = valid(name)
    kw[arg] = bad
    with pytest.raises(ValueError) as e:
        function(name)(**kw)
    assert str(e.value) == f"{arg} must be a non-negative number"


def test_coarse_tolerance_refused_without_coarse_run():
    # Like the coarse rule, the coarse tolerance is examined whatever
    # selfconv says.
    for name in ("below_six_integrals_batch", "transmitted_six_integrals_batch"):
        kw = dict(valid(name), selfconv=False, rtol_coarse=NAN)
        with pytest.raises(ValueError, match="^rtol_coarse must be a non-negative number$"):
            function(name)(**kw)


# Each function's earlier checks still come first: (name, overrides, type, message).
EARLIER = [
    ("contour_engine_sommerfeld_identity", dict(gx=np.zeros(0), gw=np.zeros(0)), RuntimeError,
     "empty Gauss rule"),
    ("contour_engine_synth6", dict(gw=np.ones(3)), RuntimeError,
     "gx and gw must have the same length"),
    ("below_six_integrals_batch", dict(h=np.ones(2)), ValueError, "rho and h must have the same length"),
    ("below_six_integrals_batch", dict(gxc=np.zeros(0), gwc=np.zeros(0)), RuntimeError,
     "empty Gauss rule"),
    ("transmitted_six_integrals_batch", dict(zp=np.ones(1)), ValueError,
     "rho, z and zp must have the same length"),
    ("transmitted_six_integrals_batch", dict(gx=np.zeros((2, 2))), RuntimeError, "gx / gw must be 1-D"),
    ("somm_six_integrals_batch", dict(form=3), ValueError, "form must be 0 (auto), 1 (J) or 2 (H)"),
    ("somm_six_integrals_batch", dict(h=np.array([-1.0, 0.2])), ValueError,
     "need rho, h >= 0 and R1 > 0 at every node"),
    ("near_interface_six_batch", dict(gw=np.ones(2)), ValueError, "bad Gauss rule"),
    ("near_interface_six_batch", dict(z=np.array([-1.0, 0.0, 0.2])), ValueError, "need z >= 0 >= zp"),
]


@pytest.mark.parametrize("name,over,exc,msg", EARLIER)
def test_earlier_checks_come_first(name, over, exc, msg):
    kw = dict(valid(name), **over)
    for arg in ("rtol", "rtol_fine", "rtol_coarse"):
        if arg in kw:
            kw[arg] = NAN
    with pytest.raises(exc) as e:
        function(name)(**kw)
    assert str(e.value) == msg


def test_somm_cancel_flag_check_comes_first():
    kw = dict(valid("somm_six_integrals_batch"), rtol=NAN, cancel_flag=1)
    with pytest.raises(ValueError, match="^cancel_flag must be 0 or the address"):
        A.somm_six_integrals_batch(**kw)


def test_zero_tolerance_keeps_its_meaning():
    # rtol = 0 accepts only exact agreement: every head piece is bisected to
    # the full depth, and the identity's tail never goes quiet, so the budget
    # is spent and extrapolated. The value is still the closed form
    # e^{-jkR}/R (R = sqrt(1 + 0.25)); tolerance 1e-11: the Wynn
    # extrapolation of 20 partial sums of a tail decaying like e^{-lam/2} was
    # measured 3e-13 off, and the head at depth 4 is exact to rounding.
    value, head, tail, conv, accel = A.contour_engine_sommerfeld_identity(
        **dict(valid("contour_engine_sommerfeld_identity"), rtol=0.0, depth=4, use_k_m=False,
               max_panels=20))
    assert (tail, conv, accel) == (20, False, True)
    R = math.hypot(1.0, 0.5)
    assert abs(value - np.exp(-1j * R) / R) < 1e-11
    # Exact zeros do agree: z = inf makes every transmitted integrand 0.
    kw = dict(valid("transmitted_six_integrals_batch"), z=np.full(3, INF), rtol_fine=0.0,
              rtol_coarse=0.0, depth=BIG, depth_coarse=BIG, max_panels=BIG)
    values, tail, _, conv, accel, selfconv = A.transmitted_six_integrals_batch(**kw)
    assert np.array_equal(values, np.zeros((3, 6))) and conv.all() and not accel.any()
    assert np.array_equal(tail, [2, 2, 2]) and np.array_equal(selfconv, np.zeros(3))


# ------------------------------------------------------------- bounded time
# Each case: (id, function, overrides of the registry's valid call). Their
# outcomes are checked against the documented reports by `expect` below.

ENGINE = ["contour_engine_sommerfeld_identity", "contour_engine_synth6"]
BATCH = ["below_six_integrals_batch", "transmitted_six_integrals_batch"]
ALL_ZERO_TOL = dict(rtol_fine=0.0, rtol_coarse=0.0, depth=BIG, depth_coarse=BIG)

CASES = [
    # Non-finite wavenumbers: no head, and a tail that would start at NaN.
    ("identity-kp-nan", ENGINE[0], dict(k_p=NAN, max_panels=BIG)),
    ("identity-km-neg-inf-j", ENGINE[0], dict(k_m=complex(0, -INF), max_panels=BIG)),
    ("identity-km-neg-inf-j-rtol0", ENGINE[0],
     dict(k_m=complex(0, -INF), max_panels=BIG, rtol=0.0, depth=BIG)),
    ("synth6-km-nan-rtol0", ENGINE[1], dict(k_m=complex(NAN, 0), max_panels=BIG, rtol=0.0, depth=BIG)),
    ("synth6-kp-inf", ENGINE[1], dict(k_p=INF, max_panels=BIG)),
    # A head that is NaN in every piece with rtol = 0: each piece is taken at once.
    ("identity-h-nan-rtol0", ENGINE[0], dict(h=NAN, max_panels=BIG, rtol=0.0, depth=BIG)),
    # Finite inputs whose integrand grows (negative decay height): the sum
    # overflows after some panels and that ends the tail.
    ("identity-h-negative", ENGINE[0], dict(h=-1.0, max_panels=BIG)),
    ("synth6-h-negative", ENGINE[1], dict(h=-1.0, max_panels=BIG)),
    ("below-kp-nan", BATCH[0], dict(k_p=NAN, max_panels=BIG)),
    ("below-km-neg-inf-j-rtol0", BATCH[0], dict(k_m=complex(0, -INF), max_panels=BIG, **ALL_ZERO_TOL)),
    ("below-h-negative", BATCH[0], dict(h=np.array([-1.0, -2.0, -0.5]), max_panels=BIG)),
    ("transmitted-kp-nan", BATCH[1], dict(k_p=NAN, max_panels=BIG)),
    ("transmitted-zp-nan-rtol0", BATCH[1], dict(zp=np.full(3, NAN), max_panels=BIG, **ALL_ZERO_TOL)),
    ("transmitted-z-below-interface", BATCH[1], dict(z=np.array([-1.0, -2.0, -0.5]), max_panels=BIG)),
    # _vicinal: NaN everywhere fails a ray; a head that overflows (k_m in the
    # growing half-plane) is taken at once and fails the call before the rays.
    ("vicinal-km-nan-rtol0", "near_interface_six_batch", dict(k_m=complex(NAN, 0), rtol=0.0, depth=BIG)),
    ("vicinal-rho-nan-rtol0", "near_interface_six_batch",
     dict(rho=np.full(3, NAN), rtol=0.0, depth=BIG)),
    ("vicinal-km-growing-rtol0", "near_interface_six_batch",
     dict(k_m=2 + 1e10j, rho=np.array([0.5]), z=np.array([0.1]), zp=np.array([-0.2]), rtol=0.0,
          depth=BIG)),
]


def _summary(res):
    """JSON-able outcome of a call: the error, or the result's parts."""
    if isinstance(res, BaseException):
        return dict(error=type(res).__name__, message=str(res))
    if not isinstance(res, tuple):
        res = (res,)
    parts = []
    for r in res:
        a = np.asarray(r)
        parts.append(dict(finite=np.isfinite(a).reshape(a.shape[0], -1).all(1).tolist()
                          if a.ndim else [bool(np.isfinite(a))],
                          value=a.tolist() if a.dtype.kind in "biuf" else None))
    return dict(parts=parts)


def run_case(case_id):
    _, name, over = next(c for c in CASES if c[0] == case_id)
    kw = dict(valid(name), **over)
    try:
        res = function(name)(**kw)
    except Exception as e:  # noqa: BLE001 - reported to the parent
        res = e
    return _summary(res)


def expect(case_id, name, out):
    if name in ENGINE:
        value, head, tail, conv, accel = out["parts"]
        assert not all(value["finite"])
        assert conv["value"] is False and accel["value"] is False
        if "negative" in case_id:
            assert 8 <= tail["value"] < BIG  # the budget was not what ended it
        else:
            assert tail["value"] == 0  # a non-finite head runs no tail
    elif name in BATCH:
        values, tail, head, conv, accel, selfconv = out["parts"]
        assert not any(values["finite"])
        assert not any(conv["value"]) and not any(accel["value"])
        assert all(t < BIG for t in tail["value"])
        assert all(s == INF for s in selfconv["value"])  # selfconv is on in the valid call
    else:
        assert out == dict(error="RuntimeError",
                           message="rotated tail did not go quiet inside the panel budget")


@pytest.mark.parametrize("case_id,name,over", CASES, ids=[c[0] for c in CASES])
def test_call_ends(case_id, name, over):
    env = dict(os.environ, OMP_NUM_THREADS="2")
    proc = subprocess.run([sys.executable, __file__, case_id], cwd=HERE, env=env,
                          capture_output=True, text=True, timeout=LIMIT)
    assert proc.returncode == 0, proc.stderr[-2000:]
    expect(case_id, name, json.loads(proc.stdout))


if __name__ == "__main__":
    sys.path.insert(0, str(HERE))
    print(json.dumps(run_case(sys.argv[1])))
