"""Values at the points where a kernel's formula is 0/0 but the quantity is
not: no reflection at eps_t = 1 at grazing incidence, the same-edge
remainder at a zero distance, the static moments of touching segments at
zero radius, and the razor-blade moments of an observer on the axis of a
zero-radius segment. Each is checked against its closed form or an mpmath
integral, and, where the quantity is continuous there, against the formula
a tiny step away."""

import math

import mpmath as mp
import numpy as np
import pytest

import _accelerators as acc
from conftest import gauss01

INV_4PI = 1.0 / (4.0 * math.pi)
NEAR_ONE = 1.0 + 1e-12  # a ground that is not quite vacuum

# ---------------------------------------------------------------------------
# Fresnel image at grazing incidence (every wire in the interface plane)


def _offedge_args(ek):
    """Two collinear unions along x in z = 0: the mirrored J side is itself,
    every midpoint pair has c = 0 and p = (0, +-1, 0), so P = 0."""
    xs = np.array([0.0, 0.3, 0.6, 0.9])
    segl = np.array([[x, 0, 0] for x in xs[:-1]])
    segr = np.array([[x, 0, 0] for x in xs[1:]])
    tan = np.tile([1.0, 0, 0], (3, 1))
    rng = np.random.default_rng(7)
    t, w = gauss01(4)
    kw = dict(supp_I=np.array([[0, 1], [1, 2]]), polys_I=rng.normal(size=(2, 2, 2)),
              segl_I=segl, segr_I=segr, tan_I=tan,
              supp_J=np.array([[0, 1], [1, 2], [2, 0]]), polys_J=rng.normal(size=(3, 2, 2)),
              segl_J=segl + [1.5, 0, 0], segr_J=segr + [1.5, 0, 0], tan_J=tan,
              a_squared=1e-4, k=2.7, omega=3.0, eps=0.5, mu=0.7, max_d=1, gl_t=t, gl_w=w)
    if ek:
        kw.update(group_I=np.zeros(3, np.int64), group_J=np.zeros(3, np.int64), a_ek=0.01)
    return kw


def _offedge(ek):
    plain = getattr(acc, "bspline_assemble_offedge_block" + ("_ek" if ek else ""))
    refl = getattr(acc, "bspline_assemble_offedge_block_refl" + ("_ek" if ek else ""))
    kw = _offedge_args(ek)
    # phi_c0 = 0, phi_c1 = 1: the charge term is weighted by rho_v alone, so
    # rho_v = rho_h = -1 gives exactly minus the plain block.
    return (lambda eps_t: refl(**kw, eps_t=eps_t, phi_c0=0.0, phi_c1=1.0)), -plain(**kw)


def _sin_args(ek, M=3, N=4):
    rng = np.random.default_rng(11)
    t, w = np.polynomial.legendre.leggauss(5)
    kw = dict(obs_centers=rng.uniform(-1, 1, (M, 3)), obs_tangents=np.tile([1.0, 0, 0], (M, 1)),
              src_centers=rng.uniform(-1, 1, (N, 3)), src_tangents=np.tile([0.0, 1, 0], (N, 1)),
              seg_h=rng.uniform(0.05, 0.3, N), a=1e-3, k=4.0, eta=376.73, gl_t=t, gl_w=w)
    if ek:
        kw.update(src_a=np.full(N, 2e-3), ind1=np.zeros(N, np.int8), ind2=np.full(N, 2, np.int8))
    return kw


def _sinusoidal(ek):
    name = "sinusoidal_field_tensor" + ("_ek" if ek else "")
    kw = _sin_args(ek)
    M, N = len(kw["obs_centers"]), len(kw["src_centers"])
    ang = np.random.default_rng(12).uniform(0, 2 * np.pi, (M, N))
    # c = 0 from the host's table; t_m.p = 0 makes the result rho_v times
    # the plain projection.
    tables = dict(cos_th=np.zeros((M, N)), px=np.cos(ang), py=np.sin(ang), tm_p=np.zeros((M, N)),
                  tn_p=np.ones((M, N)))

    def refl(eps_t):
        return np.array(getattr(acc, name + "_refl")(**kw, **tables, eps_t=eps_t))

    return refl, -np.array(getattr(acc, name)(**kw))


def _razor():
    """Observers and source centres in the ground plane z = g: the image of
    every source lies in it too, so dz = 0 and c = 0."""
    rng = np.random.default_rng(13)
    g, n_path, n_obs, n_seg, n_basis = -0.3, 2, 6, 5, 4
    unit = lambda v: v / np.linalg.norm(v, axis=1)[:, None]
    p = dict(M0=rng.normal(size=(n_obs, n_seg)) + 1j * rng.normal(size=(n_obs, n_seg)),
             M1=rng.normal(size=(n_obs, n_seg)) + 1j * rng.normal(size=(n_obs, n_seg)),
             s_a=rng.integers(0, n_seg, n_basis), s_b=rng.integers(0, n_seg, n_basis),
             h_a=rng.uniform(0.05, 0.2, n_basis), h_b=rng.uniform(0.05, 0.2, n_basis),
             fall_a=rng.random(n_basis) < 0.5, fall_b=rng.random(n_basis) < 0.5,
             sig_a=rng.uniform(-1, 1, n_basis), sig_b=rng.uniform(-1, 1, n_basis),
             obs_c=np.c_[rng.uniform(-1, 1, (n_obs, 2)), np.full(n_obs, g)],
             obs_t=unit(rng.normal(size=(n_obs, 3))),
             src_c=np.c_[rng.uniform(-1, 1, (n_seg, 2)), np.full(n_seg, g)],
             src_t=unit(rng.normal(size=(n_seg, 3))),
             wts=rng.uniform(0.1, 1, n_obs), n_path=n_path, window_kind=0, ground_z=g,
             coefficient=0.0)

    def window(s):
        """rho_v = rho_h = -1: -(td' - P) + P for wing segments s."""
        o, t = p["obs_c"][:, None], p["obs_t"][:, None]
        c, u = p["src_c"][s][None], p["src_t"][s][None]
        td = t[..., 0] * u[..., 0] + t[..., 1] * u[..., 1] - t[..., 2] * u[..., 2]
        d = o - c
        hyp = np.hypot(d[..., 0], d[..., 1])
        px, py = -d[..., 1] / hyp, d[..., 0] / hyp
        P = (t[..., 0] * px + t[..., 1] * py) * (u[..., 0] * px + u[..., 1] * py)
        return -td + 2 * P

    def wing(s, h, fall):
        m0, m1 = p["M0"][:, s], p["M1"][:, s] / h
        return np.where(fall, m0 - m1, m1)

    terms = p["wts"][:, None] * (p["sig_a"] * window(p["s_a"]) * wing(p["s_a"], p["h_a"], p["fall_a"])
                                 + p["sig_b"] * window(p["s_b"]) * wing(p["s_b"], p["h_b"], p["fall_b"]))
    grazing = terms.reshape(-1, n_path, n_basis).sum(1)
    return (lambda eps_t: acc.razor_assemble_t1_weighted(**p, eps_t=eps_t)), grazing


GRAZING = {
    "offedge_refl": lambda: _offedge(False),
    "offedge_refl_ek": lambda: _offedge(True),
    "razor_t1_weighted": _razor,
    "sinusoidal_refl": lambda: _sinusoidal(False),
    "sinusoidal_ek_refl": lambda: _sinusoidal(True),
}


@pytest.mark.parametrize("case", list(GRAZING))
def test_grazing_incidence(case):
    refl, minus_one = GRAZING[case]()
    # eps_t = 1 is vacuum on both sides: no image at all, exactly.
    assert np.all(refl(1.0) == 0)
    # Any other ground reflects with rho_v = rho_h = -1 at grazing incidence,
    # already finite: the limit is discontinuous in eps_t, as it is
    # physically. 1e-14 of the largest entry: one rounding per product.
    got = refl(NEAR_ONE)
    scale = np.abs(minus_one).max()
    assert np.all(np.isfinite(got)) and np.all(np.abs(got - minus_one) <= 1e-14 * scale)


def test_eps_one_continuity_off_grazing():
    """Away from grazing the coefficients are continuous at eps_t = 1: a
    ground of 1 + 1e-12 at c = 0.3 reflects by about 1e-12/(4 c^2)."""
    kw = _sin_args(False)
    M, N = len(kw["obs_centers"]), len(kw["src_centers"])
    tables = dict(cos_th=np.full((M, N), 0.3), px=np.ones((M, N)), py=np.zeros((M, N)),
                  tm_p=np.full((M, N), 0.6), tn_p=np.full((M, N), -0.8))
    plain = np.abs(np.array(acc.sinusoidal_field_tensor(**kw))).max()
    at_one = np.array(acc.sinusoidal_field_tensor_refl(**kw, **tables, eps_t=1.0))
    near = np.array(acc.sinusoidal_field_tensor_refl(**kw, **tables, eps_t=NEAR_ONE))
    assert np.all(at_one == 0)
    assert np.abs(near).max() <= 1e-11 * plain


# ---------------------------------------------------------------------------
# Same-edge remainder at a zero distance

KS = np.array([0.0, 0.7, 2.5, -1.3])


def _reg_table():
    """N = 2 segments of 3 nodes; the self blocks' own-node distances are 0
    (a zero radius), everything else positive."""
    rng = np.random.default_rng(21)
    R = rng.uniform(0.1, 0.6, (6, 6))
    R = 0.5 * (R + R.T)
    np.fill_diagonal(R, 0.0)
    W = rng.uniform(0.05, 0.5, (2, 2, 3))
    return R, W


@mp.workdps(40)
def _mp_kernel(r, k, a_ek):
    """The remainder kernel; at r = 0 its limit (real part None when it is
    +inf): -jk/(4 pi), or -j(k - a^2 k^3/6 + a^4 k^5/60)/(4 pi) with the
    extended kernel, whose real part grows like a^4 k^2/(8 r^3)."""
    k, r = mp.mpf(float(k)), mp.mpf(float(r))
    if r == 0:
        ae = mp.mpf(a_ek or 0)
        im = -(k - ae**2 * k**3 / 6 + ae**4 * k**5 / 60) / (4 * mp.pi)
        return (None if (ae != 0 and k != 0) else 0.0), float(im)
    g = mp.expm1(-1j * k * r)
    if a_ek:
        ae = mp.mpf(a_ek)
        t1, t2, kr = ae**4 / (4 * r**4), ae**2 / (2 * r**2), k * r
        fac = 1 + t1 * ((3 - kr * kr) + 3j * kr) - t2 * (1 + 1j * kr)
        g = g * fac + (fac - (1 + 3 * t1 - t2))
    g = g / (4 * mp.pi * r)
    return float(g.real), float(g.imag)


def _reg(R, W, a_ek):
    if a_ek is None:
        return acc.seg_seg_reg_moments_bspline_swept(R, W, KS)
    return acc.seg_seg_reg_moments_bspline_swept_ek(R, W, KS, a_ek)


@pytest.mark.parametrize("a_ek", [None, 0.0, 0.15])
def test_remainder_at_zero_distance(a_ek):
    R, W = _reg_table()
    J = _reg(R, W, a_ek)
    n_d, N, n_qp = W.shape
    for kk, k in enumerate(KS):
        G = [[_mp_kernel(R[a, b], k, a_ek) for b in range(N * n_qp)] for a in range(N * n_qp)]
        for p in range(n_d):
            for P in range(n_d):
                for i in range(N):
                    for j in range(N):
                        terms = [(W[p, i, q] * W[P, j, r], G[i * n_qp + q][j * n_qp + r])
                                 for q in range(n_qp) for r in range(n_qp)]
                        im = sum(w * g[1] for w, g in terms)
                        mag = sum(w * (abs(g[1]) + abs(g[0] or 0)) for w, g in terms)
                        got = J[kk, p, P, i, j]
                        # Positive weights and 40-digit terms: rounding of the
                        # kernel and of the sums, 1e-14 of the magnitudes.
                        assert abs(got.imag - im) <= 1e-14 * mag, (k, p, P, i, j)
                        if any(g[0] is None for _, g in terms):
                            assert got.real == np.inf
                        else:
                            re = sum(w * g[0] for w, g in terms)
                            assert abs(got.real - re) <= 1e-14 * mag, (k, p, P, i, j)


@pytest.mark.parametrize("a_ek", [None, 0.0])
def test_remainder_continuous_at_zero_distance(a_ek):
    """R = 1e-12 in place of the zeros moves the result by about k^2 R/(8 pi)
    per weight (the real part of the kernel), far below 1e-10 relative. (The
    extended kernel with a_ek > 0 diverges there: no continuity to check.)"""
    R, W = _reg_table()
    R_near = np.where(R == 0.0, 1e-12, R)
    J0, J1 = _reg(R, W, a_ek), _reg(R_near, W, a_ek)
    assert np.all(np.isfinite(J0))
    assert np.all(np.abs(J0 - J1) <= 1e-10 * np.abs(J0).max())


# ---------------------------------------------------------------------------
# Static moments of a zero-radius edge

H = 0.7


@mp.workdps(30)
def _mp_static(p, q, d):
    """int_0^h int_{dh}^{(d+1)h} x^p (y - dh)^q / |x - y| dy dx / (4 pi) for
    d = +-1. With s = y - dh and c = dh - x, s + c keeps one sign, and the
    inner integral int_0^h s^q/(s + c) ds is a polynomial in c plus
    (-c)^q ln|(h + c)/c|; the outer one is an mpmath quadrature whose log
    singularity (the corner where the segments touch) sits on an end point."""
    h = mp.mpf(H)

    def inner(x):
        c = d * h - x
        v = sum((-c) ** (q - 1 - m) * h ** (m + 1) / (m + 1) for m in range(q))
        return (v + (-c) ** q * mp.log(abs((h + c) / c))) * mp.sign(c)

    return float(mp.quad(lambda x: x**p * inner(x), [0, h]) / (4 * mp.pi))


def _cell(J, p, q, d):
    return J[p, q, 0, d] if d >= 0 else J[p, q, -d, 0]


@pytest.mark.parametrize("d", [1, -1])
def test_static_zero_radius_neighbours(d):
    J = acc.seg_seg_static_moments_bspline_uniform(H, 0.0, 4, 2)
    J_near = acc.seg_seg_static_moments_bspline_uniform(H, 1e-12, 4, 2)
    for p in range(3):
        for q in range(3):
            ref = _mp_static(p, q, d)
            # The corner terms cancel by about two digits (7e-15 measured).
            assert _cell(J, p, q, d) == pytest.approx(ref, rel=5e-14, abs=0), (p, q)
            # a = 1e-12 moves the moment by O(a/h): continuity.
            assert _cell(J_near, p, q, d) == pytest.approx(_cell(J, p, q, d), rel=1e-10, abs=0)
    assert _cell(J, 0, 0, d) == pytest.approx(2 * H * math.log(2) * INV_4PI, rel=1e-15)
    # 1/|x - y| is not integrable across the diagonal: the self pair diverges.
    assert np.all(J[:, :, 0, 0] == np.inf)
    # The extended twin adds its correction (which depends on a_ek alone) to
    # the same zero-radius moments: a few ulp of the moment.
    Je = acc.seg_seg_static_moments_bspline_uniform_ek(H, 0.0, 4, 2, 0.05)
    De = (acc.seg_seg_static_moments_bspline_uniform_ek(H, 0.01, 4, 2, 0.05)
          - acc.seg_seg_static_moments_bspline_uniform(H, 0.01, 4, 2))
    assert np.all(Je[:, :, 0, 0] == np.inf)
    for p in range(3):
        for q in range(3):
            assert abs(_cell(Je, p, q, d) - (_cell(J, p, q, d) + _cell(De, p, q, d))) \
                <= 1e-15 * abs(_cell(J, p, q, d)) + 2e-16 * abs(_cell(De, p, q, d))


# ---------------------------------------------------------------------------
# Razor-blade moments on the axis of a zero-radius segment

# A segment along z from a dyadic start point: observers on its axis have
# exactly zero perpendicular distance.
RZ_P0 = np.array([0.25, -0.5, 0.125])
RZ_T = np.array([0.0, 0.0, 1.0])
RZ_H = 0.5


def _razor_moments(u_r, a, k):
    fn = acc.razor_seg_moments_cplx if isinstance(k, complex) else acc.razor_seg_moments
    xg, wg = np.polynomial.legendre.leggauss(8)
    obs = (RZ_P0 + u_r * RZ_T)[None]
    M0, M1 = fn(obs, RZ_P0[None], RZ_T[None], np.array([RZ_H]), np.array([a]), xg, wg, k, True,
                np.zeros(0, np.int64), np.zeros(0, np.int64), np.zeros(0))
    return M0[0, 0], M1[0, 0]


@mp.workdps(30)
def _mp_axis(u_r, k):
    """M0, M1 for an observer on the axis outside the segment, by quadrature
    of the smooth integrands."""
    k = mp.mpc(k)
    g = lambda tau: mp.exp(-1j * k * abs(u_r - tau)) / (4 * mp.pi * abs(u_r - tau))
    return complex(mp.quad(g, [0, RZ_H])), complex(mp.quad(lambda t: t * g(t), [0, RZ_H]))


@pytest.mark.parametrize("k", [2.0, 2.0 - 0.5j])
def test_razor_observer_at_start_point(k):
    M0, M1 = _razor_moments(0.0, 0.0, k)
    # int_0^h dtau/tau diverges; the imaginary part stays finite.
    assert M0.real == np.inf and np.isfinite(M0.imag)
    # tau/R = 1: M1 = int_0^h e^{-jk tau} dtau/(4 pi) = (1 - e^{-jkh})/(4 pi jk).
    # The rule integrates e^{-jk tau} - 1 (entire) exactly to rounding: 1e-14.
    ref = (1 - np.exp(-1j * k * RZ_H)) / (4j * np.pi * k)
    assert abs(M1 - ref) <= 1e-14 * abs(ref)
    # A radius of 1e-12 moves M1 by about a/(4 pi): continuity.
    assert abs(_razor_moments(0.0, 1e-12, k)[1] - M1) <= 1e-10 * abs(ref)


@pytest.mark.parametrize("k", [2.0, 2.0 - 0.5j])
@pytest.mark.parametrize("u_r", [-0.125, 0.625, 1.5])
def test_razor_observer_on_axis_outside(u_r, k):
    """Before the start or past the end on the axis, with no radius, both
    moments are finite (past the end both asinh terms of the static part
    are 0/0 as written; mirrored they are not)."""
    M0, M1 = _razor_moments(u_r, 0.0, k)
    r0, r1 = _mp_axis(u_r, k)
    # Gauss rule on a smooth remainder, 8 nodes: 1e-12 relative.
    assert abs(M0 - r0) <= 1e-12 * abs(r0) and abs(M1 - r1) <= 1e-12 * abs(r1)
    near = _razor_moments(u_r, 1e-12, k)
    assert abs(near[0] - M0) <= 1e-10 * abs(r0) and abs(near[1] - M1) <= 1e-10 * abs(r1)


@pytest.mark.parametrize("k", [2.0, 2.0 - 0.5j])
def test_razor_observer_at_end_point(k):
    # Both integrands behave like 1/(h - tau) there: +inf, not NaN.
    M0, M1 = _razor_moments(RZ_H, 0.0, k)
    assert M0.real == np.inf and M1.real == np.inf


@pytest.mark.parametrize("ek", [False, True])
def test_sinusoidal_on_axis_past_either_end(ek):
    """An observer on a zero-radius source's axis, 0.3 beyond the +H end
    and then beyond the -H end, with its tangent along the axis: mirroring
    z -> -z keeps Phi_const and Phi_cos and negates Phi_sin (even and odd
    currents). Different rounding paths: 1e-12 relative."""
    name = "sinusoidal_field_tensor" + ("_ek" if ek else "")
    t, w = np.polynomial.legendre.leggauss(8)
    kw = dict(obs_tangents=np.array([[0, 0, 1.0]]), src_centers=np.zeros((1, 3)),
              src_tangents=np.array([[0, 0, 1.0]]), seg_h=np.array([0.4]), a=0.0, k=5.0,
              eta=376.73, gl_t=t, gl_w=w)
    if ek:  # thin-wire ends and no conductor radius: the same line current
        kw.update(src_a=np.zeros(1), ind1=np.full(1, 2, np.int8), ind2=np.full(1, 2, np.int8))
    plus = [x[0, 0] for x in getattr(acc, name)(obs_centers=np.array([[0, 0, 0.5]]), **kw)]
    minus = [x[0, 0] for x in getattr(acc, name)(obs_centers=np.array([[0, 0, -0.5]]), **kw)]
    assert np.all(np.isfinite(plus))
    for got, ref in zip(plus, (minus[0], -minus[1], minus[2])):
        assert abs(got - ref) <= 1e-12 * abs(ref)
