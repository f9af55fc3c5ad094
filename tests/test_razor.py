"""Razor-blade segment moments and the T1 assembly."""

import mpmath as mp
import numpy as np
import pytest

import _accelerators as acc

INV_4PI = 1.0 / (4.0 * np.pi)
EMPTY_I = np.zeros(0, np.int64)


def gl(n):
    if n == 0:
        return np.zeros(0), np.zeros(0)
    return np.polynomial.legendre.leggauss(n)


def unit(v):
    v = np.asarray(v, float)
    return v / np.linalg.norm(v)


# One source segment along a skew axis; observers placed by their axial
# coordinate u_r (from the start) and their distance from the axis.
P0 = np.array([0.1, -0.2, 0.3])
T = unit([1.0, 2.0, 2.0])
N1 = unit(np.cross(T, [0.0, 0.0, 1.0]))


def observer(u_r, off, p0=P0, t=T):
    return p0 + u_r * t + off * N1


def seg_args(obs, h, a, n_qp, k, p0=P0, t=T, need_m1=True, **kw):
    obs = np.atleast_2d(obs)
    xg, wg = gl(n_qp)
    n_seg = 1 if np.ndim(h) == 0 else len(h)
    args = dict(obs=obs, seg_p0=np.tile(p0, (n_seg, 1)) if np.ndim(p0) == 1 else p0,
                seg_t=np.tile(t, (n_seg, 1)) if np.ndim(t) == 1 else t,
                seg_h=np.atleast_1d(np.asarray(h, float)), a=np.full(n_seg, a) if np.ndim(a) == 0 else a,
                xg=xg, wg=wg, k=k, need_m1=need_m1, group_i=EMPTY_I, group_j=EMPTY_I,
                a_ek=np.zeros(0))
    args.update(kw)
    return args


def ek_labels(n_obs, n_seg, a_ek):
    return dict(group_i=np.zeros(n_obs, np.int64), group_j=np.zeros(n_seg, np.int64),
                a_ek=np.full(n_seg, a_ek))


# ---------------------------------------------------------------- references

def mp_geometry(o, p0, t, a):
    """u_r and rho2 exactly as the kernel defines them (tangent unnormalised),
    at the working precision."""
    d = [mp.mpf(o[i]) - mp.mpf(p0[i]) for i in range(3)]
    u_r = sum(d[i] * mp.mpf(t[i]) for i in range(3))
    perp = sum((d[i] - u_r * mp.mpf(t[i])) ** 2 for i in range(3))
    return u_r, mp.mpf(a) ** 2 + perp


def mp_statics(u_r, rho2, h, a_ek=None):
    """int_0^h of fac_static/R and tau fac_static/R (fac_static = 1 without the
    extended kernel) from their antiderivatives in u = tau - u_r."""
    rho = mp.sqrt(rho2)

    def F0(u):
        R = mp.sqrt(u * u + rho2)
        v = mp.asinh(u / rho)
        if a_ek is not None:
            a2 = mp.mpf(a_ek) ** 2
            v += -(a2 / 2) * u / (rho2 * R) + (a2 * a2 / 4) * u * (2 * u * u + 3 * rho2) / (rho2**2 * R**3)
        return v

    def F1(u):  # int u fac_static/R du
        R = mp.sqrt(u * u + rho2)
        v = R
        if a_ek is not None:
            a2 = mp.mpf(a_ek) ** 2
            v += (a2 / 2) / R - (a2 * a2 / 4) / R**3
        return v

    u0, u1 = -u_r, mp.mpf(h) - u_r
    m0 = F0(u1) - F0(u0)
    m1 = u_r * m0 + F1(u1) - F1(u0)
    return m0 / (4 * mp.pi), m1 / (4 * mp.pi), abs(u_r * m0 / (4 * mp.pi)) + abs((F1(u1) - F1(u0)) / (4 * mp.pi))


def mp_exact(u_r, rho2, h, k, a_ek=None):
    """int_0^h of g and tau g, g = fac e^{-jkR}/(4 pi R), by adaptive quadrature."""
    k = mp.mpc(k)

    def g(tau):
        R = mp.sqrt((tau - u_r) ** 2 + rho2)
        val = mp.exp(-1j * k * R) / (4 * mp.pi * R)
        if a_ek is not None:
            a2 = mp.mpf(a_ek) ** 2
            T1, T2 = a2 * a2 / (4 * R**4), a2 / (2 * R**2)
            kR = k * R
            val *= 1 + T1 * ((3 - kR**2) + 3j * kR) - T2 * (1 + 1j * kR)
        return val

    h = mp.mpf(h)
    return mp.quad(g, [0, h]), mp.quad(lambda tau: tau * g(tau), [0, h])


def numpy_moments(obs, seg_p0, seg_t, seg_h, a, xg, wg, k, ek_mask=None, a_ek=None):
    """The host's vectorised path: closed-form statics plus the remainder on
    the same Gauss rule, with the full (n_obs, n_seg, n_qp) distance table."""
    d = obs[:, None, :] - seg_p0[None]
    u_r = np.einsum("ijk,jk->ij", d, seg_t)
    rho2 = a**2 + np.sum((d - u_r[..., None] * seg_t[None]) ** 2, -1)
    u0, u1 = -u_r, seg_h - u_r
    r0, r1 = np.sqrt(u0**2 + rho2), np.sqrt(u1**2 + rho2)
    rho = np.sqrt(rho2)
    as0, as1 = np.arcsinh(u0 / rho), np.arcsinh(u1 / rho)
    m0 = as1 - as0
    m1 = u_r * m0 + (r1 - r0)
    tau = (1 + xg)[None, :] * seg_h[:, None] / 2
    w = wg[None, :] * seg_h[:, None] / 2
    R = np.sqrt((tau[None] - u_r[..., None]) ** 2 + rho2[..., None])
    node = np.exp(-1j * k * R) - 1
    if ek_mask is not None:
        a2 = (a_ek**2)[None, :]
        d0 = -(a2 / 2) * (u1 / (rho2 * r1) - u0 / (rho2 * r0)) + (a2**2 / 4) * (
            u1 * (2 * u1**2 + 3 * rho2) / (rho2**2 * r1**3) - u0 * (2 * u0**2 + 3 * rho2) / (rho2**2 * r0**3))
        d1 = (a2 / 2) * (1 / r1 - 1 / r0) - (a2**2 / 4) * (1 / r1**3 - 1 / r0**3)
        m0 = m0 + np.where(ek_mask, d0, 0)
        m1 = m1 + np.where(ek_mask, u_r * d0 + d1, 0)
        T1, T2 = a2[..., None] ** 2 / (4 * R**4), a2[..., None] / (2 * R**2)
        kR = k * R
        fac = 1 + T1 * ((3 - kR**2) + 3j * kR) - T2 * (1 + 1j * kR)
        fac_s = 1 + 3 * T1 - T2
        node = np.where(ek_mask[..., None], node * fac + (fac - fac_s), node)
    rem0 = np.sum(w[None] * node / R, -1)
    rem1 = np.sum((tau * w)[None] * node / R, -1)
    # The naive differences above cancel: their error scale is that of the terms.
    scale0 = np.abs(as0) + np.abs(as1) + np.sum(np.abs(w[None] * node / R), -1)
    scale1 = (np.abs(u_r) * scale0 + r0 + r1 + np.sum(np.abs((tau * w)[None] * node / R), -1))
    return (m0 + rem0) * INV_4PI, (m1 + rem1) * INV_4PI, scale0 * INV_4PI, scale1 * INV_4PI


# ------------------------------------------------------------------ moments

# (u_r, off, h, a): inside the segment and near its axis, beyond either end,
# on the axis (rho = a), and a short segment far away (the asinh and r1 - r0
# differences lose every digit when written naively). The far cases sit on
# the z axis with dyadic coordinates, so u0 = -u_r and u1 = h - u_r are exact
# and the reference sees the kernel's own input; elsewhere an ulp of u_r
# would be an error of ulp(u_r)/h relative.
STATIC_CASES = [
    (0.04, 1e-3, 0.1, 1e-4),
    (0.3, 0.02, 0.1, 1e-3),
    (-0.5, 0.1, 0.1, 1e-3),
    (0.07, 0.0, 0.1, 1e-3),
    (1024.0, 256.0, 2.0**-10, 1e-5),
    (-2048.0, 0.0, 2.0**-10, 1e-5),
]


@pytest.mark.parametrize("ek", [False, True])
@pytest.mark.parametrize("case", STATIC_CASES)
def test_statics_closed_form(case, ek):
    # n_qp = 0: the moments are the static parts alone. 2e-14 of the terms'
    # scale: a few roundings in the stable differences and the geometry.
    u_r, off, h, a = case
    p0, t = (P0, T) if abs(u_r) < 1 else (np.zeros(3), np.array([0.0, 0.0, 1.0]))
    o = p0 + u_r * t + off * (N1 if abs(u_r) < 1 else np.array([1.0, 0.0, 0.0]))
    a_ek = 0.7 * a
    kw = ek_labels(1, 1, a_ek) if ek else {}
    M0, M1 = acc.razor_seg_moments(**seg_args(o, h, a, 0, 3.0, p0=p0, t=t, **kw))
    with mp.workdps(40):
        ur, rho2 = mp_geometry(o, p0, t, a)
        m0, m1, s1 = mp_statics(ur, rho2, h, a_ek if ek else None)
        m0, m1, s1 = complex(m0), complex(m1), float(s1)
    assert M0[0, 0].imag == 0 and M1[0, 0].imag == 0
    assert abs(M0[0, 0] - m0) <= 2e-14 * abs(m0)
    assert abs(M1[0, 0] - m1) <= 2e-14 * s1


def test_against_same_rule_numpy(rng):
    # Several tiles of observers and segments, mixed extended-kernel labels.
    # Same rule, so only rounding differs: 1e-14 of the summed magnitudes.
    n_obs, n_seg, n_qp = 21, 150, 6
    obs = rng.uniform(-1, 1, (n_obs, 3))
    p0 = rng.uniform(-1, 1, (n_seg, 3))
    t = rng.normal(size=(n_seg, 3))
    t /= np.linalg.norm(t, axis=1)[:, None]
    h = rng.uniform(0.02, 0.2, n_seg)
    a = rng.uniform(1e-4, 1e-2, n_seg)
    a_ek = a * rng.uniform(0.5, 1.0, n_seg)
    gi = rng.integers(-1, 3, n_obs)
    gj = rng.integers(-1, 3, n_seg)
    xg, wg = gl(n_qp)
    mask = (gi[:, None] == gj[None, :]) & (gi[:, None] >= 0)
    for k, fn in [(5.0, acc.razor_seg_moments), (5.0 - 0.8j, acc.razor_seg_moments_cplx)]:
        M0, M1 = fn(obs, p0, t, h, a, xg, wg, k, True, gi, gj, a_ek)
        r0, r1, s0, s1 = numpy_moments(obs, p0, t, h, a, xg, wg, k, mask, a_ek)
        assert np.all(np.abs(M0 - r0) <= 1e-14 * s0)
        assert np.all(np.abs(M1 - r1) <= 1e-14 * s1)


# Observers at least 0.3 h from the segment, where the 16-point remainder
# rule has converged to rounding: (u_r, off, k, extended kernel).
EXACT_CASES = [
    (0.05, 0.06, 12.0, False),
    (0.13, 0.0, 30.0, False),
    (-0.06, 0.02, 7.0 - 2.0j, False),
    (0.05, 0.04, 20.0 - 0.5j, False),
    (0.05, 0.06, 12.0, True),
    (0.14, 0.01, 25.0, True),
    (0.05, 0.06, 12.0 - 3.0j, True),
    (-0.04, 0.0, 9.0 - 0.1j, True),
]


@pytest.mark.parametrize("u_r, off, k, ek", EXACT_CASES)
def test_against_exact_integrals(u_r, off, k, ek):
    # Adaptive mpmath quadrature of fac e^{-jkR}/(4 pi R); 1e-12 relative:
    # the Gauss remainder sum is converged well below that here.
    h, a, a_ek = 0.1, 2e-3, 5e-3
    o = observer(u_r, off)
    kw = ek_labels(1, 1, a_ek) if ek else {}
    fn = acc.razor_seg_moments_cplx if isinstance(k, complex) else acc.razor_seg_moments
    M0, M1 = fn(**seg_args(o, h, a, 16, k, **kw))
    with mp.workdps(30):
        ur, rho2 = mp_geometry(o, P0, T, a)
        m0, m1 = (complex(v) for v in mp_exact(ur, rho2, h, k, a_ek if ek else None))
    assert abs(M0[0, 0] - m0) <= 1e-12 * abs(m0)
    assert abs(M1[0, 0] - m1) <= 1e-12 * abs(m1)


@pytest.mark.parametrize("k", [4.0, 4.0 - 1.5j])
@pytest.mark.parametrize("ek", [False, True])
def test_mirror_identity(rng, k, ek):
    # The segment walked from its other end: tau' = h - tau, so M0' = M0 and
    # M1' = h M0 - M1. The Gauss nodes are symmetric, so the discrete sums
    # mirror too; 1e-13 of the terms' scale (|h M0| + |M1|).
    n_obs, h = 11, 0.15
    obs = rng.uniform(-0.3, 0.3, (n_obs, 3))
    kw = ek_labels(n_obs, 1, 1e-2) if ek else {}
    fn = acc.razor_seg_moments_cplx if isinstance(k, complex) else acc.razor_seg_moments
    M0, M1 = fn(**seg_args(obs, h, 1e-3, 8, k, **kw))
    M0r, M1r = fn(**seg_args(obs, h, 1e-3, 8, k, p0=P0 + h * T, t=-T, **kw))
    scale = np.abs(h * M0) + np.abs(M1)
    assert np.all(np.abs(M0r - M0) <= 1e-13 * np.abs(M0))
    assert np.all(np.abs(M1r - (h * M0 - M1)) <= 1e-13 * scale)


@pytest.mark.parametrize("ek", [False, True])
def test_complex_twin_at_real_k(rng, ek):
    # Im k = 0: the same quantity by scalar sin/cos instead of the vector sine;
    # a few ulps per node, 1e-14 of the magnitude.
    n_obs, n_seg = 13, 9
    obs = rng.uniform(-1, 1, (n_obs, 3))
    kw = ek_labels(n_obs, n_seg, 3e-3) if ek else {}
    args = seg_args(obs, rng.uniform(0.05, 0.2, n_seg), 1e-3, 7, 6.0,
                    p0=rng.uniform(-1, 1, (n_seg, 3)), t=np.tile(T, (n_seg, 1)), **kw)
    M0, M1 = acc.razor_seg_moments(**args)
    C0, C1 = acc.razor_seg_moments_cplx(**dict(args, k=6.0 + 0.0j))
    np.testing.assert_allclose(C0, M0, rtol=1e-14)
    np.testing.assert_allclose(C1, M1, rtol=1e-14, atol=1e-14 * np.abs(M1).max())


def test_need_m1_and_label_switches(rng):
    n_obs, n_seg = 10, 5
    obs = rng.uniform(-1, 1, (n_obs, 3))
    args = seg_args(obs, np.full(n_seg, 0.1), 1e-3, 4, 3.0, p0=rng.uniform(-1, 1, (n_seg, 3)),
                    t=np.tile(T, (n_seg, 1)))
    M0, M1 = acc.razor_seg_moments(**args)
    # The switches only select among identical evaluations: bit equality.
    N0, N1 = acc.razor_seg_moments(**dict(args, need_m1=False))
    assert N1.shape == (0, 0) and N1.dtype == np.complex128
    assert np.array_equal(N0, M0)
    # One empty label array switches the extended kernel off; a_ek is unread.
    for gi, gj in [(np.zeros(n_obs, np.int64), EMPTY_I), (EMPTY_I, np.zeros(n_seg, np.int64))]:
        E0, E1 = acc.razor_seg_moments(**dict(args, group_i=gi, group_j=gj, a_ek=np.zeros(())))
        assert np.array_equal(E0, M0) and np.array_equal(E1, M1)
    # Equal but negative labels: reduced kernel on that pair.
    ek = dict(group_i=np.full(n_obs, -2), group_j=np.full(n_seg, -2), a_ek=np.full(n_seg, 0.5))
    E0, E1 = acc.razor_seg_moments(**dict(args, **ek))
    assert np.array_equal(E0, M0) and np.array_equal(E1, M1)
    E0, _ = acc.razor_seg_moments(**dict(args, **dict(ek, group_i=np.full(n_obs, 2), group_j=np.full(n_seg, 2))))
    assert not np.any(E0 == M0)


@pytest.mark.parametrize("n_obs, n_seg, need_m1, m1_shape", [
    (0, 3, True, (0, 3)), (4, 0, True, (4, 0)), (0, 0, False, (0, 0)), (3, 2, False, (0, 0))])
def test_empty_sizes(n_obs, n_seg, need_m1, m1_shape):
    args = seg_args(np.zeros((n_obs, 3)), np.full(n_seg, 0.1), 1e-3, 3, 1.0,
                    p0=np.zeros((n_seg, 3)), t=np.tile(T, (n_seg, 1)), need_m1=need_m1)
    M0, M1 = acc.razor_seg_moments(**args)
    assert M0.shape == (n_obs, n_seg) and M1.shape == m1_shape


@pytest.mark.parametrize("k_im", [1e-300, 1.0])
def test_complex_refuses_growing_branch(k_im):
    # Refused before anything else is looked at, even a 0-d obs.
    args = dict(seg_args(observer(0.5, 0.1), 0.1, 1e-3, 2, complex(2.0, k_im)), obs=np.zeros(()))
    with pytest.raises(ValueError, match=r"^razor_seg_moments_cplx: Im k > 0 is the growing "
                       r"exponential branch; e\^\{\+jwt\} requires Im k <= 0 so e\^\{-jkR\} "
                       r"decays\. Take the other branch of k_m = k0\*sqrt\(eps_tilde\); this "
                       r"kernel will not conjugate for you\.$"):
        acc.razor_seg_moments_cplx(**args)


@pytest.mark.parametrize("k", [complex(2.0, 0.0), complex(2.0, -0.0), complex(2.0, np.nan)])
def test_complex_accepts_non_positive_and_nan(k):
    M0, _ = acc.razor_seg_moments_cplx(**seg_args(observer(0.5, 0.1), 0.1, 1e-3, 2, k))
    assert np.isnan(M0[0, 0]) == np.isnan(k.imag)


@pytest.mark.parametrize("fn, k", [(acc.razor_seg_moments, 2.0), (acc.razor_seg_moments_cplx, 2.0 - 1j)])
def test_dumb_inputs_do_not_crash(fn, k):
    # Observer on the axis of a zero-radius segment, a zero-length segment,
    # NaN and infinite coordinates: values may be inf or NaN, never a fault.
    obs = np.array([[0.0, 0.0, 0.5], [np.nan, 0.0, 0.0], [np.inf, 1.0, 0.0], [0.0, 0.0, 0.0]])
    p0 = np.zeros((3, 3))
    t = np.array([[0.0, 0.0, 1.0]] * 3)
    M0, M1 = fn(obs, p0, t, np.array([1.0, 0.0, np.inf]), np.zeros(3), *gl(5), k, True,
                np.zeros(4, np.int64), np.zeros(3, np.int64), np.array([0.0, 1.0, np.nan]))
    assert M0.shape == M1.shape == (4, 3)
    assert np.isnan(M0[1]).all()


def _bad_moment_args():
    base = seg_args(np.zeros((4, 3)), np.full(3, 0.1), 1e-3, 2, 1.0, p0=np.zeros((3, 3)),
                    t=np.tile(T, (3, 1)), **ek_labels(4, 3, 1e-3))
    rt, ve, ie = RuntimeError, ValueError, IndexError
    dims = "array has incorrect number of dimensions: 2; expected 1"
    return base, [
        (dict(obs=np.zeros((4, 2))), rt, "obs must have shape (n_obs, 3)"),
        (dict(obs=np.zeros(4)), rt, "obs must have shape (n_obs, 3)"),
        (dict(obs=np.zeros(())), ie, "invalid axis"),
        (dict(seg_p0=np.zeros((2, 3))), rt, "seg_p0 must have shape (n_seg, 3)"),
        (dict(seg_p0=np.zeros((3, 4))), rt, "seg_p0 must have shape (n_seg, 3)"),
        (dict(seg_t=np.zeros(3)), rt, "seg_t must have shape (n_seg, 3)"),
        (dict(a=np.zeros(2)), rt, "a must have shape (n_seg,)"),
        (dict(wg=np.zeros(3)), rt, "xg and wg must have the same length"),
        (dict(group_i=np.zeros(3, np.int64)), rt, "group_i / group_j must have shapes (n_obs,) / (n_seg,)"),
        (dict(group_j=np.zeros(4, np.int64)), rt, "group_i / group_j must have shapes (n_obs,) / (n_seg,)"),
        (dict(a_ek=np.zeros(2)), rt, "a_ek must have shape (n_seg,) under the EK"),
        # first length right but no elements to read
        (dict(a_ek=np.zeros((3, 0))), rt, "a_ek must have shape (n_seg,) under the EK"),
        (dict(seg_h=np.zeros((3, 1))), ve, dims),
        (dict(a=np.zeros((3, 1))), ve, dims),
        (dict(xg=np.zeros((2, 1))), ve, dims),
        (dict(wg=np.zeros((2, 1))), ve, dims),
        # order: the RuntimeErrors before the dimension errors, obs first
        (dict(seg_h=np.zeros((3, 1)), a_ek=np.zeros(1)), rt, "a_ek must have shape (n_seg,) under the EK"),
        (dict(obs=np.zeros((4, 2)), seg_p0=np.zeros(1)), rt, "obs must have shape (n_obs, 3)"),
        (dict(a=np.zeros(2), wg=np.zeros(3)), rt, "a must have shape (n_seg,)"),
        (dict(xg=np.zeros((2, 1)), wg=np.zeros((2, 1)), seg_h=np.zeros((3, 1))), ve, dims),
    ]


@pytest.mark.parametrize("change, exc, msg", _bad_moment_args()[1])
@pytest.mark.parametrize("fn", [acc.razor_seg_moments, acc.razor_seg_moments_cplx])
def test_moment_errors(fn, change, exc, msg):
    base = _bad_moment_args()[0]
    with pytest.raises(exc) as info:
        fn(**dict(base, **change))
    assert str(info.value).startswith(msg)


def test_refusal_comes_first():
    base = _bad_moment_args()[0]
    with pytest.raises(ValueError, match="Im k > 0"):
        acc.razor_seg_moments_cplx(**dict(base, k=1 + 1j, obs=np.zeros((4, 2))))


# ----------------------------------------------------------------------- T1

def t1_problem(rng, n_rows, n_path, n_seg, n_basis):
    n_obs = n_rows * n_path
    M0 = rng.normal(size=(n_obs, n_seg)) + 1j * rng.normal(size=(n_obs, n_seg))
    M1 = rng.normal(size=(n_obs, n_seg)) + 1j * rng.normal(size=(n_obs, n_seg))
    return dict(M0=M0, M1=M1, s_a=rng.integers(0, n_seg, n_basis), s_b=rng.integers(0, n_seg, n_basis),
                h_a=rng.uniform(0.05, 0.2, n_basis), h_b=rng.uniform(0.05, 0.2, n_basis),
                fall_a=rng.random(n_basis) < 0.5, fall_b=rng.random(n_basis) < 0.5,
                wts=rng.uniform(0.1, 1, n_obs))


def numpy_wings(p):
    def wing(s, h, fall):
        m0, m1 = p["M0"][:, s], p["M1"][:, s] / h
        return np.where(fall, m0 - m1, m1)
    return wing(p["s_a"], p["h_a"], p["fall_a"]), wing(p["s_b"], p["h_b"], p["fall_b"])


def numpy_t1(p, t_out, td_a, td_b, n_path):
    """Gather, contract, weight, sum: the (n_obs, n_basis) intermediate the
    fused kernel avoids. Also the sum of magnitudes, the error scale."""
    Fa, Fb = numpy_wings(p)
    terms = p["wts"][:, None] * ((t_out @ td_a) * Fa + (t_out @ td_b) * Fb)
    n_b = terms.shape[1]
    return terms.reshape(-1, n_path, n_b).sum(1), np.abs(terms).reshape(-1, n_path, n_b).sum(1)


def numpy_window(kind, oc, ot, sc, st, ground_z, eps_t, coef):
    """Window of every (observer, wing segment) pair: (n_obs, n_basis)."""
    o, t = oc[:, None, :], ot[:, None, :]
    s, u = sc[None], st[None]
    td_img = t[..., 0] * u[..., 0] + t[..., 1] * u[..., 1] - t[..., 2] * u[..., 2]
    if kind == 1:
        return coef * td_img
    d = o - s
    d[..., 2] = o[..., 2] - (2 * ground_z - s[..., 2])
    hyp = np.hypot(d[..., 0], d[..., 1])
    r = np.linalg.norm(d, axis=-1)
    c = d[..., 2] / np.maximum(r, 1e-30)
    ok = hyp > 1e-30
    safe = np.where(ok, hyp, 1.0)
    px, py = np.where(ok, -d[..., 1] / safe, 1.0), np.where(ok, d[..., 0] / safe, 0.0)
    P = (t[..., 0] * px + t[..., 1] * py) * (u[..., 0] * px + u[..., 1] * py)
    root = np.sqrt(eps_t - (1 - c**2) + 0j)
    rho_v = (eps_t * c - root) / (eps_t * c + root)
    rho_h = (c - root) / (c + root)
    return rho_v * (td_img - P) - rho_h * P


def numpy_t1_weighted(p, w, n_path):
    Fa, Fb = numpy_wings(p)
    oc, ot, sc, st = w["obs_c"], w["obs_t"], w["src_c"], w["src_t"]
    win = lambda s: numpy_window(w["window_kind"], oc, ot, sc[s], st[s], w["ground_z"], w["eps_t"],
                                 w["coefficient"])
    terms = p["wts"][:, None] * (w["sig_a"] * win(p["s_a"]) * Fa + w["sig_b"] * win(p["s_b"]) * Fb)
    n_b = terms.shape[1]
    return terms.reshape(-1, n_path, n_b).sum(1), np.abs(terms).reshape(-1, n_path, n_b).sum(1)


def unit_rows(rng, n):
    v = rng.normal(size=(n, 3))
    return v / np.linalg.norm(v, axis=1)[:, None]


@pytest.mark.parametrize("n_path", [1, 2, 3, 4, 7, 8])
def test_t1_against_numpy(rng, n_path):
    # Same sums in another order: 1e-14 of the summed magnitudes.
    n_rows, n_seg, n_basis = 9, 13, 11
    p = t1_problem(rng, n_rows, n_path, n_seg, n_basis)
    t_out = unit_rows(rng, n_rows * n_path)
    td_a, td_b = unit_rows(rng, n_basis).T.copy(), unit_rows(rng, n_basis).T.copy()
    T1 = acc.razor_assemble_t1(**p, t_out=t_out, td_a=td_a, td_b=td_b, n_path=n_path)
    ref, scale = numpy_t1(p, t_out, td_a, td_b, n_path)
    assert T1.shape == (n_rows, n_basis)
    assert np.all(np.abs(T1 - ref) <= 1e-14 * scale)


def weighted_extra(rng, n_obs, n_seg, n_basis, kind, eps_t=9.0 - 2.0j, ground_z=-0.3,
                   coefficient=0.4 - 0.7j):
    return dict(sig_a=rng.uniform(-1, 1, n_basis), sig_b=rng.uniform(-1, 1, n_basis),
                obs_c=rng.uniform(-1, 1, (n_obs, 3)), obs_t=unit_rows(rng, n_obs),
                src_c=rng.uniform(-1, 1, (n_seg, 3)), src_t=unit_rows(rng, n_seg),
                window_kind=kind, eps_t=eps_t, ground_z=ground_z, coefficient=coefficient)


@pytest.mark.parametrize("kind", [0, 1])
@pytest.mark.parametrize("n_path", [1, 3, 4])
def test_t1_weighted_against_numpy(rng, kind, n_path):
    # The Fresnel window in NumPy, including an observer straight above a
    # source image (hyp = 0, fallback direction) and one at an image point
    # (r = 0, cos_th = 0). 1e-13 of the summed magnitudes: the windows'
    # complex divisions round differently.
    n_rows, n_seg, n_basis = 6, 7, 10
    n_obs = n_rows * n_path
    p = t1_problem(rng, n_rows, n_path, n_seg, n_basis)
    w = weighted_extra(rng, n_obs, n_seg, n_basis, kind)
    sc = w["src_c"][p["s_a"][0]]
    w["obs_c"][0] = [sc[0], sc[1], 0.5]
    w["obs_c"][-1] = [sc[0], sc[1], 2 * w["ground_z"] - sc[2]]
    T1 = acc.razor_assemble_t1_weighted(**p, **w, n_path=n_path)
    ref, scale = numpy_t1_weighted(p, w, n_path)
    assert np.all(np.abs(T1 - ref) <= 1e-13 * scale)


def test_t1_weighted_perfect_ground_limit(rng):
    # eps_t -> infinity: rho_v -> 1, rho_h -> -1, the window becomes the
    # mirrored tangent dot, the kind-1 window with coefficient 1. The
    # reflection coefficients sit O(1/(sqrt(eps_t) cos_th)) = 1e-15/cos_th
    # from their limits; with cos_th >= 0.2, 1e-14 of the magnitudes.
    n_rows, n_path, n_seg, n_basis = 5, 4, 6, 8
    p = t1_problem(rng, n_rows, n_path, n_seg, n_basis)
    w = weighted_extra(rng, n_rows * n_path, n_seg, n_basis, 0, eps_t=1e30 + 0j, ground_z=-2.0)
    w["sig_a"][:] = 1.0
    w["sig_b"][:] = 1.0
    w["obs_c"][:, 2] = rng.uniform(0.0, 1.0, n_rows * n_path)
    T0 = acc.razor_assemble_t1_weighted(**p, **w, n_path=n_path)
    T1 = acc.razor_assemble_t1_weighted(**p, **dict(w, window_kind=1, coefficient=1.0), n_path=n_path)
    _, scale = numpy_t1_weighted(p, dict(w, window_kind=1, coefficient=1.0), n_path)
    assert np.all(np.abs(T0 - T1) <= 1e-14 * scale)


def test_t1_rising_wings_never_read_m0(rng):
    n_rows, n_path, n_seg, n_basis = 4, 2, 5, 6
    p = t1_problem(rng, n_rows, n_path, n_seg, n_basis)
    p.update(fall_a=np.zeros(n_basis, bool), fall_b=np.zeros(n_basis, bool))
    t_out = unit_rows(rng, n_rows * n_path)
    td = unit_rows(rng, n_basis).T.copy()
    ref = acc.razor_assemble_t1(**p, t_out=t_out, td_a=td, td_b=td, n_path=n_path)
    T1 = acc.razor_assemble_t1(**dict(p, M0=np.full_like(p["M0"], np.nan)), t_out=t_out, td_a=td,
                               td_b=td, n_path=n_path)
    assert np.array_equal(T1, ref) and np.all(np.isfinite(T1))


@pytest.mark.parametrize("n_rows, n_basis", [(0, 3), (3, 0), (0, 0)])
def test_t1_empty(rng, n_rows, n_basis):
    p = t1_problem(rng, n_rows, 2, 4, n_basis)
    t_out = np.zeros((2 * n_rows, 3))
    td = np.zeros((3, n_basis))
    T1 = acc.razor_assemble_t1(**p, t_out=t_out, td_a=td, td_b=td, n_path=2)
    assert T1.shape == (n_rows, n_basis)
    w = weighted_extra(rng, 2 * n_rows, 4, n_basis, 0)
    T1 = acc.razor_assemble_t1_weighted(**p, **w, n_path=2)
    assert T1.shape == (n_rows, n_basis)


def _t1_base(weighted):
    rng = np.random.default_rng(3)
    p = t1_problem(rng, 3, 2, 4, 5)
    if weighted:
        p.update(weighted_extra(rng, 6, 4, 5, 0))
    else:
        p.update(t_out=np.zeros((6, 3)), td_a=np.zeros((3, 5)), td_b=np.zeros((3, 5)))
    p["n_path"] = 2
    return p


DIMS = "array has incorrect number of dimensions: "
T1_ERRORS = [
    (dict(M0=np.zeros(3)), ValueError, DIMS + "1; expected 2"),
    (dict(fall_b=np.zeros((5, 1))), ValueError, DIMS + "2; expected 1"),
    (dict(wts=np.zeros((6, 1)), n_path=0), ValueError, DIMS + "2; expected 1"),
    (dict(n_path=0), RuntimeError, "n_obs must be a whole number of testing-path points (n_obs % n_path != 0)"),
    (dict(n_path=4), RuntimeError, "n_obs must be a whole number of testing-path points (n_obs % n_path != 0)"),
    (dict(wts=np.zeros(5)), RuntimeError, None),
    (dict(M0=np.zeros((6, 3))), RuntimeError, "M0 must have the shape of M1"),
    (dict(M0=np.zeros((6, 3)), s_b=np.zeros(4, np.int64)), RuntimeError, "M0 must have the shape of M1"),
    (dict(s_b=np.zeros(4, np.int64)), RuntimeError, "per-basis arrays disagree on n_basis"),
    (dict(h_a=np.ones(4)), RuntimeError, "per-basis arrays disagree on n_basis"),
    (dict(h_b=np.ones(6)), RuntimeError, "per-basis arrays disagree on n_basis"),
    (dict(fall_a=np.zeros(4, bool)), RuntimeError, "per-basis arrays disagree on n_basis"),
    (dict(fall_b=np.zeros(6, bool)), RuntimeError, "per-basis arrays disagree on n_basis"),
    (dict(s_a=np.array([0, 1, 4, 2, 3])), RuntimeError, "wing segment index out of range"),
    (dict(s_b=np.array([0, 1, -1, 2, 3])), RuntimeError, "wing segment index out of range"),
    (dict(s_b=np.array([0, 1, -1, 2]), h_a=np.ones(2)), RuntimeError, "per-basis arrays disagree on n_basis"),
]
T1_ONLY = [
    (dict(t_out=np.zeros((5, 3))), "t_out and wts must have one row per observer"),
    (dict(t_out=np.zeros((6, 2))), "tangents must be 3-vectors"),
    (dict(td_b=np.zeros((2, 5))), "tangents must be 3-vectors"),
    (dict(td_a=np.zeros((3, 4))), "per-basis arrays disagree on n_basis"),
    (dict(t_out=np.zeros((5, 2)), n_path=4), "n_obs must be a whole number"),
    (dict(t_out=np.zeros((6, 2)), td_a=np.zeros((3, 4))), "tangents must be 3-vectors"),
]
WEIGHTED_ONLY = [
    (dict(window_kind=2), "window_kind must be 0 (Fresnel) or 1 (constant times the mirrored tangent dot)"),
    (dict(window_kind=-1, n_path=0), "window_kind must be 0 (Fresnel) or 1 (constant times the mirrored tangent dot)"),
    (dict(obs_t=np.zeros((5, 3))), "obs_c, obs_t and wts must have one row per observer"),
    (dict(obs_c=np.zeros((6, 2))), "centres and tangents must be 3-vectors"),
    (dict(src_t=np.zeros((4, 4))), "centres and tangents must be 3-vectors"),
    (dict(src_c=np.zeros((3, 3))), "src_c and src_t must have one row per source segment"),
    (dict(sig_b=np.zeros(4)), "per-basis arrays disagree on n_basis"),
    (dict(src_c=np.zeros((3, 3)), sig_a=np.zeros(4)), "src_c and src_t must have one row per source segment"),
]


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("change, exc, msg", T1_ERRORS)
def test_t1_errors_shared(weighted, change, exc, msg):
    name = "razor_assemble_t1_weighted" if weighted else "razor_assemble_t1"
    if msg is None:
        msg = ("obs_c, obs_t and wts" if weighted else "t_out and wts") + " must have one row per observer"
    if exc is RuntimeError:
        msg = f"{name}: {msg}"
    with pytest.raises(exc) as info:
        getattr(acc, name)(**dict(_t1_base(weighted), **change))
    assert str(info.value) == msg


@pytest.mark.parametrize("weighted, change, msg",
                         [(False, c, m) for c, m in T1_ONLY] + [(True, c, m) for c, m in WEIGHTED_ONLY])
def test_t1_errors_own(weighted, change, msg):
    name = "razor_assemble_t1_weighted" if weighted else "razor_assemble_t1"
    with pytest.raises(RuntimeError) as info:
        getattr(acc, name)(**dict(_t1_base(weighted), **change))
    assert str(info.value).startswith(f"{name}: {msg}")


def test_t1_takes_no_cancel_flag():
    for weighted in (False, True):
        name = "razor_assemble_t1_weighted" if weighted else "razor_assemble_t1"
        with pytest.raises(TypeError):
            getattr(acc, name)(**_t1_base(weighted), cancel_flag=0)
