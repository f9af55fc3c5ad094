"""Contour engine entries and the complex Bessel pair of _accelerators.

References are independent of the compiled code: the Sommerfeld identity's
closed form e^{-jkR}/R, mpmath quadrature of the same integrands along the
real axis (Cauchy: the detour does not change the integral), and mpmath's
Bessel functions.
"""

import cmath
import threading

import mpmath as mp
import numpy as np
import pytest
from numpy.polynomial.legendre import leggauss

import _accelerators as A
from harness import call_releases_lock

GX16, GW16 = leggauss(16)
DEPTH = 8
DETOUR = 0.5


def identity(rho, h, k_p, k_m, use_k_m, rtol, max_panels, gx=GX16, gw=GW16, depth=DEPTH):
    return A.contour_engine_sommerfeld_identity(
        rho=rho, h=h, k_p=k_p, k_m=k_m, use_k_m=use_k_m, rtol=rtol, depth=depth,
        detour=DETOUR, gx=gx, gw=gw, max_panels=max_panels)


def synth6(rho, h, k_p, k_m, rtol, max_panels, gx=GX16, gw=GW16, depth=DEPTH):
    return A.contour_engine_synth6(
        rho=rho, h=h, k_p=k_p, k_m=k_m, rtol=rtol, depth=depth, detour=DETOUR, gx=gx, gw=gw,
        max_panels=max_panels)


def closed_form(rho, h, k):
    R = np.hypot(rho, h)
    return cmath.exp(-1j * k * R) / R


# --------------------------------------------------------------------------
# mpmath references on the real axis (principal square roots, as the test
# integrands use)

def mp_identity(lam, rho, h, k):
    g = mp.sqrt(lam * lam - k * k)
    return mp.besselj(0, lam * rho) * mp.exp(-g * h) * lam / g


def mp_synth6(lam, rho, h, k_p, k_m):
    g = mp.sqrt(lam * lam - k_m * k_m)
    ed = mp.exp(-g * h) / (lam + g + k_p)
    x = lam * rho
    j0 = mp.besselj(0, x)
    j1 = mp.besselj(1, x)
    j1x = j1 / x if x != 0 else mp.mpf(0.5)
    return [lam * j0 * ed, lam**2 * (j1x - j0) * ed, -lam * g * j1 * ed, -lam**2 * j1x * ed,
            j0 * ed, lam * g * (j0 + 2 * j1x) * ed]


def head_end(k_p, k_m):
    return 1.1 * max(abs(k_p), abs(k_m))


def real_axis_points(k_m, a, rho, h, whole):
    """Break points: the branch point, a, then panels of at most pi/rho and
    1.5/h out to where e^{-lam h} < 1e-21."""
    pts = [0.0, abs(k_m.real), a]
    if whole:
        lmax = 48.0 / h
        step = min(np.pi / rho if rho > 0 else lmax, 1.5 / h)
        pts += list(np.arange(a + step, lmax, step)) + [lmax, mp.inf]
    return sorted(set(pts[:3])) + pts[3:]


def mp_vector_quad(f, nc, pts):
    cache = {}

    def comp(c):
        def g(lam):
            if lam not in cache:
                cache[lam] = f(lam)
            return cache[lam][c]
        return g

    return np.array([complex(mp.quad(comp(c), pts)) for c in range(nc)])


# --------------------------------------------------------------------------
# Registration

def test_flag_and_keyword_surface():
    assert A.contour_engine_568 is True
    # Every argument is required; passing them all by keyword works (above).
    with pytest.raises(TypeError):
        A.contour_engine_sommerfeld_identity(0.0, 1.0, 1.0, 1.0, False, 1e-8, 4, 0.5, GX16, GW16)
    with pytest.raises(TypeError):
        A.contour_engine_synth6(0.0, 1.0, 1.0, 1.0, 1e-8, 4, 0.5, GX16, GW16)
    with pytest.raises(TypeError):
        A.bessel_j0_j1x_complex()
    j0, j1x = A.bessel_j0_j1x_complex(x=np.array([1.0 + 0j]))
    assert j0.shape == j1x.shape == (1,)


# --------------------------------------------------------------------------
# Complex Bessel pair

def bessel_grid():
    radii = [1e-7, 9.99e-7, 1e-6, 1e-3, 0.5, 1.0, 3.0, 5.0, 7.0, 7.99, 8.0, 8.01, 10.0, 15.0,
             20.0, 24.99, 25.0, 25.01, 30.0, 60.0, 150.0, 400.0]
    th = np.linspace(-np.pi, np.pi, 33)
    pts = (np.array(radii)[:, None] * np.exp(1j * th)[None, :]).ravel()
    extra = [1.0, 10.0, 30.0, 3.0, -3.0, -3.0 + 1e-300j, complex(2.5, -0.0), 8.0j, 25.0j, -24.0j]
    return np.concatenate([pts, np.array(extra, dtype=complex)])


def bessel_tolerance(x):
    """Error allowed relative to max(1, |J|).

    |x| < 8, ascending series: the rounding of a sum whose terms add up to
    I0(|x|) in magnitude, so 4e-15 plus one ulp-scale 2.2e-16 * I0(|x|)
    (1e-13 at |x| = 8 on the real axis; measured up to 2e-14 there).
    8 <= |x| < 25, normalised recurrence: the normalising sum cancels like
    e^{|Im x|}. |x| >= 25, Hankel asymptotics: 4e-15.
    The regime is chosen on |x|^2, as the code chooses it."""
    n2 = x.real**2 + x.imag**2
    if n2 < 64.0:
        return 4e-15 + 2.2e-16 * float(mp.besseli(0, abs(x)))
    if n2 < 625.0:
        return 4e-15 * np.exp(abs(x.imag))
    return 4e-15


def test_bessel_against_mpmath():
    x = bessel_grid()
    j0, j1x = A.bessel_j0_j1x_complex(x)
    assert j0.dtype == j1x.dtype == np.complex128
    bad = []
    with mp.workdps(30):
        for xi, a, b in zip(x, j0, j1x):
            z = mp.mpc(xi.real, xi.imag)
            r0 = complex(mp.besselj(0, z))
            r1 = complex(mp.besselj(1, z) / z) if xi != 0 else 0.5
            err = max(abs(a - r0) / max(1.0, abs(r0)), abs(b - r1) / max(1.0, abs(r1)))
            if not err <= bessel_tolerance(xi):
                bad.append((xi, err, bessel_tolerance(xi)))
    assert not bad, bad[:5]


def test_bessel_point_values_and_symmetry():
    x = np.array([0.0, 1.0, 10.0, 30.0, 3.0, -3.0, -3.0 + 1e-300j, 5.0 - 0.0j])
    j0, j1x = A.bessel_j0_j1x_complex(x)
    assert j0[0] == 1.0 and j1x[0] == 0.5
    # Published values (DLMF tables / mpmath), absolute 1e-15.
    want = {1: (0.7651976865579666, 0.4400505857449335),
            2: (-0.2459357644513483, 0.004347274616886144),
            3: (-0.08636798358104021, -0.003958368753887431)}
    for i, (w0, w1) in want.items():
        assert abs(j0[i] - w0) < 1e-15 and abs(j1x[i] - w1) < 1e-15
    # Even functions: -3 equals 3 exactly, on the real path and off it.
    assert j0[4] == j0[5] and j1x[4] == j1x[5]
    assert abs(j0[6] - j0[4]) < 1e-15 and abs(j1x[6] - j1x[4]) < 1e-15
    # A real x with imaginary part -0.0 takes the real path: imaginary parts 0.
    assert j0[7].imag == 0.0 and j1x[7].imag == 0.0


def test_bessel_empty_nan_and_conversion():
    j0, j1x = A.bessel_j0_j1x_complex(np.empty(0, dtype=complex))
    assert j0.shape == (0,) and j1x.shape == (0,) and j0.dtype == np.complex128
    j0, j1x = A.bessel_j0_j1x_complex(np.array([np.nan, complex(np.nan, 1.0), np.inf]))
    assert np.isnan(j0).all() and np.isnan(j1x[:2]).all()
    # Real and strided input is converted to a contiguous complex copy.
    src = np.linspace(0.0, 40.0, 21)
    a = A.bessel_j0_j1x_complex(src[::2])
    b = A.bessel_j0_j1x_complex(np.ascontiguousarray(src[::2], dtype=complex))
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[1], b[1])


@pytest.mark.parametrize("x", [np.zeros((2, 2), dtype=complex), np.array(1.0 + 0j)])
def test_bessel_rejects_non_1d(x):
    with pytest.raises(RuntimeError, match=r"^x must be 1-D$"):
        A.bessel_j0_j1x_complex(x)


# --------------------------------------------------------------------------
# Sommerfeld identity

# (rho, h, k_p, k_m, use_k_m, wynn8): the last flag marks rows whose first 8
# tail panels leave little enough for the extrapolation to reach 1e-5.
IDENTITY_CASES = [
    (0.0, 1.0, 1.0, 1.0 + 0j, False, True),
    (0.0, 0.2, 1.0, 1.0 - 0.1j, True, True),
    (0.0, 0.05, 1.0, 1.0 - 0.1j, True, True),
    (1.0, 1.0, 1.0, 1.0 - 0.1j, False, True),
    (1.0, 0.5, 2.0, 1.0 - 0.5j, True, False),
    (3.0, 0.3, 1.0, 2.0 - 0.2j, True, True),
    (0.5, 2.0, 1.0, 1.0 + 0j, True, True),
    (5.0, 0.05, 1.0, 1.0 - 0.1j, False, True),
    (10.0, 0.01, 1.0, 1.0 + 0j, False, True),
    (2.0, 0.02, 1.5, 1.0 - 0.01j, True, True),
]


@pytest.mark.parametrize("rtol", [1e-8, 1e-11])
@pytest.mark.parametrize("rho,h,k_p,k_m,use_k_m,wynn8", IDENTITY_CASES)
def test_identity_closed_form(rho, h, k_p, k_m, use_k_m, wynn8, rtol):
    exact = closed_form(rho, h, k_m if use_k_m else k_p)
    value, head_panels, tail_panels, converged, accel = identity(rho, h, k_p, k_m, use_k_m,
                                                                 rtol, 100)
    assert isinstance(value, complex)
    assert type(head_panels) is int and type(tail_panels) is int
    assert type(converged) is bool and type(accel) is bool
    assert not (converged and accel)
    assert converged or (accel and tail_panels == 100)
    # Each piece is accepted at rtol of the run's scale; a few dozen pieces
    # and the extrapolation stay inside 100 rtol.
    assert abs(value - exact) < 100 * rtol * abs(exact)
    if wynn8:
        value, _, tail_panels, converged, accel = identity(rho, h, k_p, k_m, use_k_m, rtol, 8)
        assert tail_panels == 8 and accel and not converged
        # Wynn on 8 partial sums: measured at most 2.5e-6 on these rows.
        assert abs(value - exact) < 1e-5 * abs(exact)


@pytest.mark.parametrize("use_k_m", [False, True])
def test_identity_head_panels_real_pair(use_k_m):
    _, head_panels, _, converged, _ = identity(1.0, 1.0, 1.0, 1.0 + 0j, use_k_m, 1e-9, 100)
    assert head_panels == 10 and converged
    _, head_panels, _, _, _ = identity(1.0, 1.0, 2.0, 1.0 - 0.5j, use_k_m, 1e-9, 100)
    assert head_panels == 15


@pytest.mark.parametrize("rho,h,k_p,k_m", [(1.0, 1.0, 1.0, 1.0 + 0j), (0.0, 0.5, 2.0, 1.0 - 0.5j),
                                          (2.0, 0.3, 1.0, 1.0 - 0.1j)])
def test_identity_head_alone(rho, h, k_p, k_m):
    rtol = 1e-10
    value, head_panels, tail_panels, converged, accel = identity(rho, h, k_p, k_m, True, rtol, 0)
    assert head_panels > 0 and tail_panels == 0 and not converged and not accel
    a = head_end(k_p, k_m)
    with mp.workdps(20):
        kk = mp.mpc(k_m.real, k_m.imag)
        ref = mp_vector_quad(lambda lam: [mp_identity(lam, rho, h, kk)], 1,
                             real_axis_points(k_m, a, rho, h, False))[0]
    # rtol per head piece, relative to that piece; 100 rtol on the sum.
    assert abs(value - ref) < 100 * rtol * abs(ref)


def test_identity_use_k_m_with_equal_wavenumbers_is_bit_identical():
    for rho, h in [(0.0, 1.0), (1.5, 0.2)]:
        a = identity(rho, h, 1.3, 1.3 + 0j, True, 1e-9, 50)
        b = identity(rho, h, 1.3, 1.3 + 0j, False, 1e-9, 50)
        assert a == b


def test_identity_budgets():
    # A slowly decaying tail (rho = 10, h = 0.01) never goes quiet early.
    for budget, conv, accel in [(0, False, False), (7, False, False), (8, False, True)]:
        _, _, tail_panels, c, acc = identity(10.0, 0.01, 1.0, 1.0 + 0j, False, 1e-10, budget)
        assert (tail_panels, c, acc) == (budget, conv, accel)
    for budget in (-5, 0):
        head_only = identity(10.0, 0.01, 1.0, 1.0 + 0j, False, 1e-10, budget)
        assert head_only == identity(10.0, 0.01, 1.0, 1.0 + 0j, False, 1e-10, 0)


@pytest.mark.parametrize("kw", [dict(h=np.nan), dict(rho=np.nan), dict(k_m=complex(np.nan, 0.0)),
                                dict(k_p=np.inf)])
def test_identity_non_finite_input_is_not_converged(kw):
    # Each of these makes the head NaN already, so no tail panel is spent and
    # nothing is extrapolated.
    args = dict(rho=1.0, h=1.0, k_p=1.0, k_m=1.0 - 0.1j, use_k_m=True, rtol=1e-9, max_panels=12)
    args.update(kw)
    value, head_panels, tail_panels, converged, accel = identity(**args)
    assert cmath.isnan(value)
    assert not converged
    assert tail_panels == 0 and not accel
    if "k_p" in kw:
        assert head_panels == 0


# --------------------------------------------------------------------------
# Synthetic six-component integrand

@pytest.mark.parametrize("rho,h,k_p,k_m", [(1.0, 1.0, 1.0, 1.0 - 0.1j),
                                          (0.0, 0.5, 1.0, 2.0 - 0.3j)])
@pytest.mark.parametrize("whole", [True, False])
def test_synth6_against_real_axis_quadrature(rho, h, k_p, k_m, whole):
    rtol = 1e-10
    values, head_panels, tail_panels, converged, accel = synth6(rho, h, k_p, k_m, rtol,
                                                                200 if whole else 0)
    assert values.shape == (6,) and values.dtype == np.complex128
    assert converged == whole and not accel and (tail_panels > 0) == whole
    a = head_end(k_p, k_m)
    with mp.workdps(20):
        kk = mp.mpc(k_m.real, k_m.imag)
        ref = mp_vector_quad(lambda lam: mp_synth6(lam, rho, h, k_p, kk), 6,
                             real_axis_points(k_m, a, rho, h, whole))
    # The engine controls the error of the whole vector against its largest
    # component (and the head's scale in the tail): 100 rtol of that scale.
    scale = np.abs(ref).max()
    np.testing.assert_array_less(np.abs(values - ref), 100 * rtol * scale)
    if rho == 0.0:
        # J1(lam rho) = 0: component 2 vanishes identically.
        assert values[2] == 0


def test_synth6_exactly_zero_component_is_not_extrapolated_to_1e300():
    # Exhausted budget of 8 panels, Wynn on sums whose component 2 is exactly
    # 0 at every panel: the 1e-300 guard must not leak into the result.
    values, _, tail_panels, converged, accel = A.contour_engine_synth6(
        0.0, 1e-3, 1.0, 1.0 - 0.1j, 1e-10, 6, 0.5, GX16, GW16, 8)
    assert tail_panels == 8 and accel and not converged
    assert values[2] == 0
    assert np.isfinite(values).all() and np.abs(values).max() < 1e7


def test_synth6_fresh_array_and_converted_rule():
    a = synth6(1.0, 1.0, 1.0, 1.0 - 0.1j, 1e-9, 50)
    b = synth6(1.0, 1.0, 1.0, 1.0 - 0.1j, 1e-9, 50)
    assert a[0] is not b[0] and not np.shares_memory(a[0], b[0])
    np.testing.assert_array_equal(a[0], b[0])
    # A rule given as lists, or as strided views, is converted and kept
    # alive for the whole run: same bits as the contiguous float64 rule.
    wide = np.zeros((16, 2))
    wide[:, 0], wide[:, 1] = GX16, GW16
    for gx, gw in [(list(GX16), list(GW16)), (wide[:, 0], wide[:, 1])]:
        c = synth6(1.0, 1.0, 1.0, 1.0 - 0.1j, 1e-9, 50, gx=gx, gw=gw)
        np.testing.assert_array_equal(c[0], a[0])
        assert c[1:] == a[1:]


# --------------------------------------------------------------------------
# Gauss rule checks (both entries), in their order

RULE_ERRORS = [
    (np.zeros((4, 2)), np.zeros(3), "gx / gw must be 1-D"),
    (np.zeros(4), np.zeros((4, 1)), "gx / gw must be 1-D"),
    (np.array(0.5), np.array(1.0), "gx / gw must be 1-D"),
    (np.zeros(3), np.zeros(4), "gx and gw must have the same length"),
    (np.zeros(0), np.zeros(0), "empty Gauss rule"),
]


@pytest.mark.parametrize("gx,gw,msg", RULE_ERRORS)
@pytest.mark.parametrize("entry", ["identity", "synth6"])
def test_rule_errors(entry, gx, gw, msg):
    with pytest.raises(RuntimeError, match="^" + msg + "$"):
        if entry == "identity":
            identity(1.0, 1.0, 1.0, 1.0 + 0j, False, 1e-9, 10, gx=gx, gw=gw)
        else:
            synth6(1.0, 1.0, 1.0, 1.0 + 0j, 1e-9, 10, gx=gx, gw=gw)


def test_argument_conversion_errors_are_type_errors():
    with pytest.raises(TypeError):
        identity("1", 1.0, 1.0, 1.0 + 0j, False, 1e-9, 10)
    with pytest.raises(TypeError):
        synth6(1.0, 1.0, 1.0, 1.0 + 0j, 1e-9, 2**40)


# --------------------------------------------------------------------------
# Threads

def test_eight_threads_give_the_serial_results():
    jobs = [(rho, h) for rho in (0.0, 0.7, 2.0, 5.0) for h in (0.1, 1.0)]
    serial_i = [identity(rho, h, 1.0, 1.0 - 0.1j, True, 1e-10, 100) for rho, h in jobs]
    serial_s = [synth6(rho, h, 1.0, 1.0 - 0.1j, 1e-10, 100) for rho, h in jobs]
    out = [None] * len(jobs)
    start = threading.Barrier(len(jobs))

    def work(i):
        start.wait()
        rho, h = jobs[i]
        res = []
        for _ in range(5):
            res.append((identity(rho, h, 1.0, 1.0 - 0.1j, True, 1e-10, 100),
                        synth6(rho, h, 1.0, 1.0 - 0.1j, 1e-10, 100)))
        out[i] = res

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i in range(len(jobs)):
        for ident, syn in out[i]:
            assert ident == serial_i[i]
            np.testing.assert_array_equal(syn[0], serial_s[i][0])
            assert syn[1:] == serial_s[i][1:]


@pytest.mark.parametrize("entry", ["identity", "synth6", "bessel"])
def test_interpreter_lock_is_released(entry):
    xs = [np.full(n, 3.0 + 4.0j) for n in (10**3, 10**5, 2 * 10**6)]
    budgets = (400, 4000, 40000)  # a far node needs many tail panels
    calls = {
        "identity": [lambda b=b: identity(20.0, 1e-4, 1.0, 1.0 - 0.1j, False, 1e-12, b) for b in budgets],
        "synth6": [lambda b=b: synth6(20.0, 1e-4, 1.0, 1.0 - 0.1j, 1e-12, b) for b in budgets],
        "bessel": [lambda x=x: A.bessel_j0_j1x_complex(x) for x in xs],
    }
    assert call_releases_lock(calls[entry])
