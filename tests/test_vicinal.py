"""The module _vicinal: start-up and the six near-interface integrals.

References are independent of the compiled code: closed forms (the
homogeneous case through the Sommerfeld identity, and I0 on the interface),
mpmath quadrature of the six integrands along the real axis for points with
z - zp > 0, and the scaling law of the integrals.
"""

import cmath
import subprocess
import sys
import textwrap

import mpmath as mp
import numpy as np
import pytest
from numpy.polynomial.legendre import leggauss

import _vicinal as V

GX, GW = leggauss(16)
RTOL = 1e-11
DEPTH = 12
DETOUR = 0.5


def six(k_p, k_m, rho, z, zp, lam_mult=2.0, rtol=RTOL, depth=DEPTH, gx=GX, gw=GW):
    return V.near_interface_six_batch(
        k_p=k_p, k_m=k_m, rho=np.atleast_1d(np.asarray(rho, float)),
        z=np.atleast_1d(np.asarray(z, float)), zp=np.atleast_1d(np.asarray(zp, float)),
        rtol=rtol, lam_mult=lam_mult, depth=depth, detour=DETOUR, gx=gx, gw=gw)


# --------------------------------------------------------------------------
# Start-up

def test_module_surface():
    assert [n for n in vars(V) if not n.startswith("__")] == [
        "near_interface_680", "near_interface_six_batch"]
    assert V.near_interface_680 is True
    assert V.__doc__.startswith("valtrin#680 U2:")
    assert "_near_interface.six_point" in V.__doc__
    assert V.__doc__.endswith("Optional; _near_interface falls back to the numpy walk without it.")
    assert V.near_interface_six_batch.__doc__.rstrip().endswith(
        "six_point over parallel (rho, z, zp) arrays -> (n, 6) complex. k_p/k_m arrive derived "
        "(k_medium keeps the branch choice); the U1 memo layer in Python hands this UNIQUE "
        "triples only.")


def test_reimport_returns_completed_module():
    code = textwrap.dedent(
        """
        import sys
        import _vicinal as a
        f = a.near_interface_six_batch
        del sys.modules["_vicinal"]
        import _vicinal as b
        assert a is b and b.near_interface_six_batch is f
        assert "Overloaded" not in f.__doc__
        """
    )
    subprocess.run([sys.executable, "-c", code], check=True)


# --------------------------------------------------------------------------
# Closed forms

def green(k, rho, s):
    """G = e^{-jkR}/R and d^2G/ds^2 at R = sqrt(rho^2 + s^2)."""
    R = np.hypot(rho, s)
    G = cmath.exp(-1j * k * R) / R
    d1 = -(1j * k + 1 / R) * G  # dG/dR
    d2 = ((1j * k + 1 / R) ** 2 + 1 / R**2) * G  # d2G/dR2
    return G, d2 * s**2 / R**2 + d1 * (1 / R - s**2 / R**3)


HOMOGENEOUS = [
    # (k, rho, z, zp)
    (1.3, 1.0, 0.5, -0.2),
    (1.3, 0.3, 0.0, -1.0),
    (0.7, 2.5, 0.7, 0.0),
    (2.0, 0.0, 0.4, -0.3),  # rho = 0: one ray without a Hankel factor
    (1.0, 1.5, 0.0, 0.0),  # on the interface
]


@pytest.mark.parametrize("k,rho,z,zp", HOMOGENEOUS)
def test_homogeneous_medium(k, rho, z, zp):
    # k_m = k_p: I0 = G, I1 = G/k^2, I4 = -G_ss/k^2 (Sommerfeld identity and
    # its second derivative in s = z - zp), and g_p = g_m makes w = 0.
    # Tolerance: ten times the adaptive runs' rtol of 1e-11, against the largest
    # value (measured: below 1e-14).
    got = six(k, complex(k), rho, z, zp)[0]
    G, G_ss = green(k, rho, z - zp)
    want = np.array([G, G / k**2, 0, 0, -G_ss / k**2, 0])
    scale = np.abs(want).max()
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-10 * scale)
    assert got[2] == got[3] == got[5] == 0


INTERFACE = [
    # (k_p, k_m, rho)
    (1.0, cmath.sqrt(9 - 0.9j), 1.0),
    (1.0, cmath.sqrt(4 - 2j), 0.5),
    (2.0, cmath.sqrt(5 - 0.05j), 3.0),
    (1.0, 2.0 + 0j, 1.2),  # lossless lower medium: both branch points on the axis
]


@pytest.mark.parametrize("k_p,k_m,rho", INTERFACE)
def test_interface_closed_form(k_p, k_m, rho):
    # z = zp = 0: I0 = 2/(k_m^2 - k_p^2) [(1 + j k_m rho) e^{-j k_m rho}
    # - (1 + j k_p rho) e^{-j k_p rho}] / rho^3. Only the rays make this
    # conditionally convergent integral converge. Tolerance as above.
    def term(k):
        return (1 + 1j * k * rho) * cmath.exp(-1j * k * rho)

    want = 2 / (k_m**2 - k_p**2) * (term(k_m) - term(k_p)) / rho**3
    got = six(k_p, k_m, rho, 0.0, 0.0)[0, 0]
    assert abs(got - want) <= 1e-10 * abs(want)


# --------------------------------------------------------------------------
# Real-axis mpmath reference

def mp_six(lam, z, zp, k_p, k_m, rho):
    """The six integrands times J0 on the real axis: g_p is +sqrt above k_p
    and +j sqrt below it, g_m has a positive real part (lossy k_m)."""
    d = lam * lam - k_p * k_p
    g_p = mp.sqrt(d) if d >= 0 else 1j * mp.sqrt(-d)
    g_m = mp.sqrt(lam * lam - k_m * k_m)
    e = mp.exp(-g_p * z + g_m * zp) * mp.besselj(0, lam * rho)
    v = 2 * lam * e / (k_p**2 * g_m + k_m**2 * g_p)
    w = (g_p - g_m) * v
    return [2 * lam * e / (g_p + g_m), v, w, -g_p * w, -g_p * g_m * v, g_m * w]


def mp_reference(k_p, k_m, rho, z, zp):
    s = z - zp
    # Past both branch points Re(g) >= lam - |k|, so beyond lmax the factor
    # e^{-g_p z + g_m zp} is below e^{-46}: with the integrands' growth, under
    # 1e-15 of the integral.
    lmax = max(k_p, abs(k_m)) + 46.0 / s
    step = min(np.pi / rho if rho > 0 else lmax, 1.5 / s)
    pts = sorted({0.0, k_p, k_m.real} | set(np.arange(step, lmax, step)) | {lmax})
    cache = {}
    with mp.workdps(20):
        kp, km = mp.mpf(k_p), mp.mpc(k_m.real, k_m.imag)

        def comp(c):
            def g(lam):
                if lam not in cache:
                    cache[lam] = mp_six(lam, z, zp, kp, km, rho)
                return cache[lam][c]
            return g

        return np.array([complex(mp.quad(comp(c), pts)) for c in range(6)])


GENERIC = [
    # (k_p, k_m, rho, z, zp)
    (1.0, cmath.sqrt(4 - 1j), 1.0, 0.3, -0.4),
    (2.0, cmath.sqrt(10 - 3j) * 2, 0.4, 0.0, -0.8),
    (0.5, cmath.sqrt(2 - 0.2j) * 0.5, 2.0, 1.2, 0.0),
    (1.0, cmath.sqrt(4 - 1j), 0.0, 0.5, -0.5),
]


@pytest.mark.parametrize("k_p,k_m,rho,z,zp", GENERIC)
def test_against_real_axis_quadrature(k_p, k_m, rho, z, zp):
    # The rotated rays and the detour against a plain real-axis integral
    # (Cauchy). Tolerance: rtol-limited adaptive runs on both sides, against
    # the largest of the six values.
    got = six(k_p, k_m, rho, z, zp)[0]
    want = mp_reference(k_p, k_m, rho, z, zp)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-10 * np.abs(want).max())


def test_scaling_law():
    # Lengths times c and wavenumbers over c: lam -> lam/c and g -> g/c give
    # I_c -> c^p I_c with p = (-1, 1, 0, -1, -1, -1). Tolerance: rtol-limited.
    k_p, k_m = 1.0, cmath.sqrt(6 - 1.5j)
    rho = np.array([0.0, 0.7, 1.5, 2.0])
    z = np.array([0.4, 0.0, 0.2, 0.0])
    zp = np.array([-0.2, -0.5, 0.0, 0.0])
    base = six(k_p, k_m, rho, z, zp)
    p = np.array([-1, 1, 0, -1, -1, -1])
    for c in (0.25, 3.0):
        scaled = six(k_p / c, k_m / c, c * rho, c * z, c * zp)
        err = np.abs(scaled * float(c) ** -p - base)
        assert (err <= 1e-10 * np.abs(base).max(axis=1, keepdims=True)).all(), err


# --------------------------------------------------------------------------
# The ray start: past both branch points whatever lam_mult says

RAY_START = [
    # (k_m, rho, z, zp, reference I0): the old start below the branch point
    # crossed a cut of the vertical wavenumber. References: real-axis mpmath
    # quadrature (s > 0) and the interface closed form (s = 0).
    (cmath.sqrt(16 - 0.16j), 1.0, 0.0, -30.0, None),
    (cmath.sqrt(9 - 0.9j), 1.0, 0.0, 0.0, "interface"),
    (cmath.sqrt(0.5 - 0.01j), 1.0, 0.2, -0.3, None),
]


@pytest.mark.parametrize("k_m,rho,z,zp,kind", RAY_START)
def test_ray_start_beyond_branch_points(k_m, rho, z, zp, kind):
    k_p = 1.0
    if kind == "interface":
        term = lambda k: (1 + 1j * k * rho) * cmath.exp(-1j * k * rho)  # noqa: E731
        want = np.array([2 / (k_m**2 - k_p**2) * (term(k_m) - term(k_p)) / rho**3])
        cols = slice(0, 1)
    else:
        want = mp_reference(k_p, k_m, rho, z, zp)
        cols = slice(0, 6)
    # lam_mult 4 and 0.5 and 0.8 are the values that went wrong; the
    # lam_kill rule fires at lam_mult 4 for zp = -30. Tolerance: rtol-limited.
    for lam_mult in (0.5, 0.8, 1.0, 4.0, 10.0):
        got = six(k_p, k_m, rho, z, zp, lam_mult=lam_mult)[0, cols]
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-10 * np.abs(want).max())


def test_rho_zero_and_tiny_rho_agree():
    # One ray without a Hankel factor against two Hankel rays: J0(lam rho)
    # -> 1 as rho -> 0, so the values differ by O(rho^2) plus rtol.
    k_m = cmath.sqrt(3 - 0.5j)
    a = six(1.0, k_m, [0.0, 1e-6], [0.3, 0.3], [-0.2, -0.2])
    np.testing.assert_allclose(a[1], a[0], rtol=0, atol=1e-10 * np.abs(a[0]).max())


# --------------------------------------------------------------------------
# Arguments and failures

def test_empty_batch():
    out = six(1.0, 2.0 + 0j, np.zeros(0), np.zeros(0), np.zeros(0))
    assert out.shape == (0, 6) and out.dtype == np.complex128


ONE = np.ones(1)
ERRORS = [
    # (rho, z, zp, gx, gw, message) in check order
    (np.ones((1, 1)), ONE, -ONE, GX, GW,
     "array has incorrect number of dimensions: 2; expected 1"),
    (ONE, np.ones((1, 1)), -ONE, GX, GW,
     "array has incorrect number of dimensions: 2; expected 1"),
    (np.ones(3), np.ones(3), -np.ones(4), np.zeros(0), np.zeros(0),
     "rho, z and zp must have the same length"),
    (ONE, ONE, -ONE, np.zeros(0), np.zeros(0), "bad Gauss rule"),
    (ONE, ONE, -ONE, GX[:3], GW[:4], "bad Gauss rule"),
    (ONE, ONE, -ONE, GX.reshape(4, 4), GW, "bad Gauss rule"),
    (ONE, ONE, -ONE, GX, GW.reshape(2, 8), "bad Gauss rule"),
    (-ONE, -ONE, -ONE, GX, GW, "need z >= 0 >= zp"),
    (ONE, ONE, ONE, GX, GW, "need z >= 0 >= zp"),
    (ONE, np.array([np.nan]), -ONE, GX, GW, "need z >= 0 >= zp"),
    (ONE, ONE, np.array([np.nan]), GX, GW, "need z >= 0 >= zp"),
    (np.zeros(1), np.zeros(1), np.zeros(1), GX, GW, "need R > 0"),
    (-ONE, ONE, -ONE, GX, GW, "need R > 0"),
    # triples are checked in order, both tests for one before the next
    (np.array([0.0, 1.0]), np.array([0.0, -1.0]), np.zeros(2), GX, GW, "need R > 0"),
    (np.array([1.0, 1.0]), np.array([1.0, -1.0]), np.zeros(2), GX, GW, "need z >= 0 >= zp"),
]


@pytest.mark.parametrize("rho,z,zp,gx,gw,msg", ERRORS)
def test_argument_errors(rho, z, zp, gx, gw, msg):
    with pytest.raises(ValueError) as e:
        six(1.0, 2.0 + 0j, rho, z, zp, gx=gx, gw=gw)
    assert str(e.value) == msg


def test_keywords_required():
    with pytest.raises(TypeError):
        V.near_interface_six_batch(1.0, 2.0, ONE, ONE, -ONE, 1e-8, 2.0, 8, 0.5, GX)


def test_z_zero_zp_zero_positive_rho_accepted():
    assert np.isfinite(six(1.0, 2.0 - 0.1j, 1.0, 0.0, 0.0)).all()


def test_nan_rho_fails_the_call():
    # A NaN rho passes the checks; every Hankel value on the rays is NaN, and
    # a non-finite running sum never counts as quiet.
    with pytest.raises(RuntimeError) as e:
        six(1.0, 2.0 - 0.1j, [1.0, np.nan], [0.1, 0.1], [-0.1, -0.1])
    assert str(e.value) == "rotated tail did not go quiet inside the panel budget"


# A point whose six values are not all finite fails the call, wherever the
# sum overflowed: at rho = 1e9 the head's detour (1e-6 of its end, over
# detour/rho) puts J0 at |Im x| ~ 2.5e3; a k_m in the growing half-plane
# overflows the head too; a NaN detour makes the head NaN. Each leaves the
# rays finite, so only the point's sum shows it.
NON_FINITE_SUMS = {
    "rho 1e9": dict(rho=[1e9, 1.0], z=[0.1, 0.1], zp=[-0.1, -0.1]),
    "k_m growing": dict(k_m=2 + 1e10j, rho=[0.5], z=[0.1], zp=[-0.2]),
    "detour nan": dict(detour=np.nan),
}


@pytest.mark.parametrize("case", NON_FINITE_SUMS)
def test_non_finite_sum_fails_the_call(case):
    kw = dict(k_p=1.0, k_m=2.0 - 0.1j, rho=[1.0], z=[0.1], zp=[-0.1], rtol=RTOL, lam_mult=2.0,
              depth=DEPTH, detour=DETOUR, gx=GX, gw=GW)
    kw.update(NON_FINITE_SUMS[case])
    for key in ("rho", "z", "zp"):
        kw[key] = np.asarray(kw[key], float)
    with pytest.raises(RuntimeError) as e:
        V.near_interface_six_batch(**kw)
    assert str(e.value) == "rotated tail did not go quiet inside the panel budget"


def test_large_finite_rho_still_returns():
    # one decade below the overflow: the head's detour keeps J0 finite
    assert np.isfinite(six(1.0, 2.0 - 0.1j, [1e8, 1.0], [0.1, 0.1], [-0.1, -0.1])).all()


def test_ray_that_never_goes_quiet_fails_the_call():
    # rtol = 0: no panel is ever below rtol times the sum.
    with pytest.raises(RuntimeError) as e:
        six(1.0, 2.0 - 0.1j, [1.0, 0.5], [0.1, 0.2], [-0.1, 0.0], rtol=0.0, depth=2)
    assert str(e.value) == "rotated tail did not go quiet inside the panel budget"


# --------------------------------------------------------------------------
# Four Gauss nodes at a time

@pytest.mark.parametrize("x0", [-0.77, 0.3])
def test_lone_node_rounds_as_in_a_group_of_four(x0):
    # The integrands evaluate a panel's nodes four at a time, the last
    # ng mod 4 alone. Rule A weights only its fifth node (alone, after a group
    # of four with weight 0); rule B the same node first in a group. Zero
    # weights add only zeros, so both rules see the same panel values (and
    # take the same bisections) exactly when a node's value does not depend
    # on its company: head sines, J0, the six integrands and the Hankel tiles.
    z4 = np.zeros(4)
    rule_a = (np.append(z4, x0), np.append(z4, 2.0))
    rule_b = (np.array([x0, 0.0, 0.0, 0.0]), np.array([2.0, 0.0, 0.0, 0.0]))
    args = (1.0, cmath.sqrt(5 - 1j), [0.0, 0.8, 2.5], [0.3, 0.1, 0.0], [-0.2, 0.0, -0.4])
    a = six(*args, rtol=1e-6, depth=6, gx=rule_a[0], gw=rule_a[1])
    b = six(*args, rtol=1e-6, depth=6, gx=rule_b[0], gw=rule_b[1])
    assert np.isfinite(a).all()
    assert np.array_equal(a, b)
