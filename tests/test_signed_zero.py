"""A signed zero is a zero: every ground evaluator gives, for a float input at
-0.0, exactly the bits it gives at +0.0.

One row per (function, argument): the builder makes the call with that
argument set to the zero it is handed and every other input fixed, at a
point where zero is a valid value of the argument. A -0.0 can flip a limit
wherever it reaches a 1/x, a log, a complex root's cut or a sign test, so
each row is run at both zeros and the whole result compared byte for byte.
Left out: the wavenumbers k_p and k2 (zero is no wavenumber) and the rtol of
near_interface_six_batch (at zero its rays never go quiet and the call
fails by design).
"""

import numpy as np
import pytest
from numpy.polynomial.legendre import leggauss

import _accelerators as A
import _vicinal as V

K0 = 2 * np.pi
K_LOSSY = K0 * np.sqrt(10 - 5j)
K_LOSSLESS = 3 * K0  # Im k_m is exactly zero: its sign is the row's question
GX, GW = leggauss(16)
GXC, GWC = leggauss(10)
GX15, GW15 = leggauss(15)  # odd: its middle node is a zero


def rule_with_zero(zero):
    gx = GX15.copy()
    gx[7] = zero
    return gx


def below(**kw):
    args = dict(k_p=K0, k_m=K_LOSSY, rho=[0.3], h=[0.2], rtol_fine=1e-10, depth=6, detour=0.5,
                gx=GX, gw=GW, selfconv=True, rtol_coarse=1e-6, depth_coarse=4,
                detour_coarse=0.4, gxc=GXC, gwc=GWC, max_panels=40)
    args.update(kw)
    for name in ("rho", "h"):
        args[name] = np.array(args[name], float)
    return A.below_six_integrals_batch(**args)


def transmitted(**kw):
    args = dict(k_p=K0, k_m=K_LOSSY, rho=[0.3], z=[0.2], zp=[-0.1], swap=False,
                rtol_fine=1e-10, depth=6, detour=0.5, gx=GX, gw=GW, selfconv=True,
                rtol_coarse=1e-6, depth_coarse=4, detour_coarse=0.4, gxc=GXC, gwc=GWC,
                max_panels=40)
    args.update(kw)
    for name in ("rho", "z", "zp"):
        args[name] = np.array(args[name], float)
    return A.transmitted_six_integrals_batch(**args)


def near(**kw):
    args = dict(k_p=K0, k_m=K_LOSSY, rho=[0.3], z=[0.2], zp=[-0.1], rtol=1e-10, lam_mult=2.0,
                depth=8, detour=0.5, gx=GX, gw=GW)
    args.update(kw)
    for name in ("rho", "z", "zp"):
        args[name] = np.array(args[name], float)
    return V.near_interface_six_batch(**args)


def somm(rho=0.3, h=0.2, eps_t=10 - 2j, rtol=1e-9, form=0):
    return A.somm_six_integrals_batch(eps_t, K0, np.array([rho]), np.array([h]), rtol=rtol,
                                      form=form)


# A zero tolerance bisects every panel to the full depth and spends the
# whole tail budget: small depths and budget keep those rows quick.
ZERO_RTOL = dict(depth=3, depth_coarse=2, max_panels=8)

ENGINE_ROWS = []
for _name, _f in (("below", below), ("transmitted", transmitted)):
    ENGINE_ROWS += [
        (_name, "k_m.imag", lambda z, f=_f: f(k_m=complex(K_LOSSLESS, z))),
        (_name, "rtol_fine", lambda z, f=_f: f(rtol_fine=z, **ZERO_RTOL)),
        (_name, "rtol_coarse", lambda z, f=_f: f(rtol_coarse=z, **ZERO_RTOL)),
        (_name, "detour", lambda z, f=_f: f(detour=z)),
        (_name, "detour_coarse", lambda z, f=_f: f(detour_coarse=z)),
        (_name, "gx node", lambda z, f=_f: f(gx=rule_with_zero(z), gw=GW15)),
        (_name, "gxc node", lambda z, f=_f: f(gxc=rule_with_zero(z), gwc=GW15)),
    ]

ROWS = [
    ("below", "rho", lambda z: below(rho=[z])),
    ("below", "h", lambda z: below(h=[z])),
    ("below", "h, lossless k_m", lambda z: below(h=[z], k_m=K_LOSSLESS)),
    ("transmitted", "rho", lambda z: transmitted(rho=[z])),
    ("transmitted", "z", lambda z: transmitted(z=[z])),
    ("transmitted", "zp", lambda z: transmitted(zp=[z])),
    ("transmitted", "z, zp = 0", lambda z: transmitted(z=[z], zp=[0.0])),
    ("transmitted", "zp, z = 0", lambda z: transmitted(z=[0.0], zp=[z])),
    ("transmitted", "rho, swap", lambda z: transmitted(rho=[z], z=[-0.2], zp=[0.1], swap=True)),
    ("transmitted", "z, swap", lambda z: transmitted(z=[z], zp=[0.1], swap=True)),
    ("transmitted", "zp, swap", lambda z: transmitted(z=[-0.2], zp=[z], swap=True)),
    *ENGINE_ROWS,
    ("near_interface", "rho", lambda z: near(rho=[z])),
    ("near_interface", "z", lambda z: near(z=[z])),
    ("near_interface", "zp", lambda z: near(zp=[z])),
    ("near_interface", "z, zp = 0", lambda z: near(z=[z], zp=[0.0])),
    ("near_interface", "zp, z = 0", lambda z: near(z=[0.0], zp=[z])),
    ("near_interface", "k_m.imag", lambda z: near(k_m=complex(K_LOSSLESS, z))),
    ("near_interface", "detour", lambda z: near(detour=z)),
    ("near_interface", "lam_mult", lambda z: near(lam_mult=z)),
    ("near_interface", "gx node", lambda z: near(gx=rule_with_zero(z), gw=GW15)),
    ("somm", "h, form 0", lambda z: somm(h=z, form=0)),
    ("somm", "h, form 1", lambda z: somm(h=z, form=1)),
    ("somm", "h, form 2", lambda z: somm(h=z, form=2)),
    ("somm", "rho, form 1", lambda z: somm(rho=z, form=1)),
    ("somm", "eps_t.imag, form 1", lambda z: somm(eps_t=complex(10.0, z), form=1)),
    ("somm", "eps_t.imag, form 2", lambda z: somm(eps_t=complex(10.0, z), form=2)),
    ("somm", "rtol, form 1", lambda z: somm(rtol=z, form=1)),
]


def as_bytes(result):
    parts = result if isinstance(result, tuple) else (result,)
    return [np.ascontiguousarray(p).tobytes() for p in parts]


@pytest.mark.parametrize("function, argument, builder", ROWS,
                         ids=[f"{f}-{a}" for f, a, _ in ROWS])
def test_negative_zero_gives_the_positive_zero_result(function, argument, builder):
    plus, minus = builder(0.0), builder(-0.0)
    values = plus[0] if isinstance(plus, tuple) else plus
    # A finite +0.0 row: the comparison is between real values, not two NaN.
    assert np.isfinite(values).all()
    # Exact: -0.0 == +0.0, so both calls evaluate one function at one point;
    # any difference, a NaN payload included, is the sign leaking into it.
    assert as_bytes(minus) == as_bytes(plus), (
        f"{function}({argument} = -0.0) differs from +0.0:\n{minus}\n{plus}")
