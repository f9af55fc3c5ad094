"""Field tensors of the three-term sinusoidal basis: plain, Fresnel image and
extended thin-wire kernel, against brute-force quadrature of line-current
fields."""

import numpy as np
import pytest
from scipy.integrate import quad

import _accelerators as acc

ETA = 376.730313668
K = 2 * np.pi * 1.3
NAMES = {
    "plain": "sinusoidal_field_tensor",
    "refl": "sinusoidal_field_tensor_refl",
    "ek": "sinusoidal_field_tensor_ek",
    "ek_refl": "sinusoidal_field_tensor_ek_refl",
}


def unit(v):
    v = np.asarray(v, float)
    return v / np.linalg.norm(v, axis=-1, keepdims=True)


# ---------------------------------------------------------------- references


def gn_coeffs(nmax, k):
    """G_n = (d/ds)^n e^{-jkR}/R, s = R^2, as e^{-jkR} * sum_i c[i] R^-i:
    d/ds = (1/2R) d/dR applied to e^{-jkR} x^i (x = 1/R) gives
    e^{-jkR} (-jk x^{i+1} - i x^{i+2})/2."""
    out = [np.zeros(2 * nmax + 2, complex)]
    out[0][1] = 1.0
    for _ in range(nmax):
        c, new = out[-1], np.zeros_like(out[-1])
        for i in range(len(c) - 2):
            new[i + 1] += -1j * k * c[i] / 2
            new[i + 2] += -i * c[i] / 2
        out.append(new)
    return out


GN = gn_coeffs(4, K)


def gn(s):
    """(G0 .. G4) at s = R^2."""
    R = np.sqrt(s)
    e = np.exp(-1j * K * R)
    return [e * np.polyval(c[::-1], 1.0 / R) for c in GN]


CURRENTS = [lambda zp: 1.0, lambda zp: np.sin(K * zp), lambda zp: np.cos(K * zp)]


def pair_geometry(cm, tm, cn, tn, a):
    r = cm - cn
    z = r @ tn
    rv = r - z * tn
    rho = np.sqrt(rv @ rv + a * a)
    return z, rv, rho, tm @ tn, (tm @ rv) / rho


def kernel_terms(u, rho, kind, b=0.0, rh_src=0.0):
    """(k^2 + d^2/dz^2) g and d^2 g/drho dz of the kernel g at axial offset
    u = z - z' and radial distance rho. kind 'thin': g = G(u^2 + rho^2).
    kind 'ek': the circumferential average over a tube of radius b expanded to
    second order, g = G - (b^2/4)(k^2 + d^2/du^2) G, in the smaller of rho and
    the conductor radius (rh_src): when rho < rh_src the roles swap."""
    k2 = K * K
    if kind == "thin":
        G0, G1, G2, _, _ = gn(u * u + rho * rho)
        return k2 * G0 + 2 * G1 + 4 * u * u * G2, 4 * u * rho * G2
    swapped = rho < rh_src
    rh, bb = (rh_src, rho) if swapped else (rho, b)
    G0, G1, G2, G3, G4 = gn(u * u + rh * rh)
    beta = bb * bb / 4
    L0 = k2 * G0 + 2 * G1 + 4 * u * u * G2
    L1 = k2 * G1 + 2 * G2 + 4 * u * u * G3
    Lu2 = k2 * u * u * G2 + 2 * G2 + 10 * u * u * G3 + 4 * u**4 * G4
    ez = L0 - beta * (k2 * L0 + 2 * L1 + 4 * Lu2)
    if swapped:
        # rho is the expansion radius: d/drho acts on beta = rho^2/4 only.
        er = -(rho / 2) * (2 * u * k2 * G1 + 12 * u * G2 + 8 * u**3 * G3)
    else:
        er = 4 * u * rho * G2 - beta * (4 * u * rho * k2 * G2 + 8 * u * rho * G3
                                         + 4 * (4 * u * rho * G3 + 4 * u**3 * rho * G4))
    return ez, er


def cquad(f, lo, hi, pts):
    """Complex adaptive quadrature to 1e-12 of the integral of |f|: the
    near-axis integrands are ~1/rho^2 tall and mostly cancel, so the bound is
    set on the size of the terms, not on the result."""
    size = quad(lambda x: abs(f(x)), lo, hi, points=pts, epsabs=0, epsrel=1e-4, limit=400)[0]
    return quad(f, lo, hi, points=pts, complex_func=True, epsabs=1e-12 * size, epsrel=1e-12,
                limit=400)[0]


def brute_fields(z, rho, H, kind="thin", b=0.0):
    """(Ez, Erho) of the three unit currents on -H..H by adaptive quadrature
    with a breakpoint at the observer's projection."""
    Q = 1j * ETA / (4 * np.pi * K)
    pts = [z] if -H < z < H else None
    out = []
    for cur in CURRENTS:
        vals = []
        for comp in (0, 1):
            f = lambda zp: cur(zp) * kernel_terms(z - zp, rho, kind, b, b)[comp]
            v = cquad(f, -H, H, pts)
            vals.append(-Q * v)
        out.append(vals)
    return out


def brute_tensor(obs_c, obs_t, src_c, src_t, seg_h, a, kind="thin", src_a=None):
    """Reference tensors and the per-pair (Ez, Erho, rho_vec, rho) for the
    Fresnel projection."""
    M, N = len(obs_c), len(src_c)
    phi = np.zeros((3, M, N), complex)
    fields = np.zeros((3, 2, M, N), complex)
    for m in range(M):
        for n in range(N):
            z, rv, rho, td, rpf = pair_geometry(obs_c[m], obs_t[m], src_c[n], src_t[n], a)
            b = 0.0 if src_a is None else src_a[n]
            f = brute_fields(z, rho, seg_h[n] / 2, kind, b)
            for x in range(3):
                fields[x, :, m, n] = f[x]
                phi[x, m, n] = f[x][0] * td + f[x][1] * rpf
    return phi, fields


# ---------------------------------------------------------------- geometry

H0 = 0.25
T0 = np.array([0.0, 0.0, 1.0])
# (observer centre, observer tangent) against a source on the z axis at the
# origin with half-length H0.
OBSERVERS = [
    ("self pair", [0, 0, 0], T0),
    ("parallel", [0.1, 0.0, 0.1], T0),
    ("beyond the end", [0, 0, 0.4], unit([0.3, 0, 1])),
    ("near the axis", [0.003, 0.0, 0.0], unit([1, 1, 1])),
    ("near the end", [0.0, 0.02, 0.26], unit([1, 0, 0.2])),
    ("oblique far", [0.7, -0.4, 0.9], unit([0.2, 0.9, -0.4])),
    ("skew close", [0.04, 0.03, -0.2], unit([0.5, -0.5, 0.7])),
]
SOURCES = [  # (centre, tangent, full length)
    ([0, 0, 0], T0, 2 * H0),
    ([0.05, 0.0, 0.3], unit([0.2, 0.1, 1.0]), 0.3),
]


def geometry():
    oc = np.array([o[1] for o in OBSERVERS], float)
    ot = np.array([o[2] for o in OBSERVERS], float)
    sc = np.array([s[0] for s in SOURCES], float)
    st = np.array([s[1] for s in SOURCES], float)
    sh = np.array([s[2] for s in SOURCES], float)
    return oc, ot, sc, st, sh


def rule(n):
    return np.polynomial.legendre.leggauss(n) if n else (np.zeros(0), np.zeros(0))


def split_rule(n):
    """n-point Gauss rules on [-1, 0] and [0, 1]: the self pair's remainder
    (e^{-jkr} - 1)/r has a kink at the observer's projection t = 0, which
    a single rule only resolves to O(1/n^2)."""
    x, w = rule(n)
    return np.concatenate([(x - 1) / 2, (x + 1) / 2]), np.concatenate([w / 2, w / 2])


def base_args(n_qp=64, a=1e-3):
    oc, ot, sc, st, sh = geometry()
    gt, gw = split_rule(n_qp // 2) if n_qp >= 32 else rule(n_qp)
    return dict(obs_centers=oc, obs_tangents=ot, src_centers=sc, src_tangents=st, seg_h=sh,
                a=a, k=K, eta=ETA, gl_t=gt, gl_w=gw)


def refl_tables(rng, M, N):
    ang = rng.uniform(0, 2 * np.pi, (M, N))
    return dict(cos_th=rng.uniform(0.1, 1.0, (M, N)), px=np.cos(ang), py=np.sin(ang),
                tm_p=rng.uniform(-1, 1, (M, N)), tn_p=rng.uniform(-1, 1, (M, N)),
                eps_t=7.5 - 2.2j)


def call(variant, args, **over):
    return np.array(getattr(acc, NAMES[variant])(**dict(args, **over)))


@pytest.fixture(scope="module")
def plain_ref():
    a = base_args()
    return brute_tensor(a["obs_centers"], a["obs_tangents"], a["src_centers"],
                        a["src_tangents"], a["seg_h"], a["a"])


def entry_scale(fields, args):
    """|Ez td| + |Erho rpf| per entry: the size of the terms each projected
    entry is summed from."""
    M, N = fields.shape[2:]
    sc = np.zeros((3, M, N))
    for m in range(M):
        for n in range(N):
            _, _, _, td, rpf = pair_geometry(args["obs_centers"][m], args["obs_tangents"][m],
                                             args["src_centers"][n], args["src_tangents"][n],
                                             args["a"])
            sc[:, m, n] = np.abs(fields[:, 0, m, n] * td) + np.abs(fields[:, 1, m, n] * rpf)
    # Entries that vanish by symmetry (the sine current's self pair) are
    # measured against the largest entry of their component.
    return np.maximum(sc, 1e-6 * sc.max(axis=(1, 2), keepdims=True))


# ---------------------------------------------------------------- plain tensor


def test_plain_against_brute_force(plain_ref):
    args = base_args()
    phi = call("plain", args)
    ref, fields = plain_ref
    assert phi.shape == (3, len(OBSERVERS), len(SOURCES))
    scale = entry_scale(fields, args)
    # The sine and cosine fields are closed forms: only the reference's
    # quadrature (1e-13) and the 1/rho^2-sized terms of the near-axis pairs
    # limit the agreement. The constant current's remainder is a 64-point Gauss
    # sum whose integrand has a |u|-kink at the observer's projection.
    err = np.abs(phi - ref) / scale
    assert err[1:].max() < 1e-9, err[1:].max()
    assert err[0].max() < 1e-7, err[0].max()


def test_radial_terms_vanish_on_the_axis():
    # Observer on the extension of the axis: rpf = 0, so Phi = Ez * td; the
    # radial term must not enter (a tilted observer tangent would pick it up).
    args = base_args(8)
    args.update(obs_centers=np.array([[0.0, 0.0, 0.4]]), obs_tangents=np.array([T0]),
                src_centers=args["src_centers"][:1], src_tangents=args["src_tangents"][:1],
                seg_h=args["seg_h"][:1])
    tilted = call("plain", args, obs_tangents=unit([[0.6, 0.0, 0.8]]))
    straight = call("plain", args)
    # Only t.t_n changes: 0.8 against 1.
    np.testing.assert_allclose(tilted, 0.8 * straight, rtol=1e-14)


@pytest.mark.parametrize("variant", ["plain", "ek"])
def test_zero_radius_on_axis_drops_radial_term(variant):
    # a = 0 on the source's axis beyond its end: the radial projection 0/0 is
    # dropped, the axial field stays finite.
    # Beyond the +H end the static integral of the constant current is itself
    # infinite at zero radius (its closed form divides by rho); beyond the -H
    # end all three are finite.
    args = base_args(8, a=0.0)
    extra = dict(src_a=np.array([0.0, 0.0]), ind1=np.zeros(2, np.int8),
                 ind2=np.full(2, 2, np.int8)) if variant == "ek" else {}
    for z, first in ((-0.4, 0), (0.4, 1)):
        phi = call(variant, args, obs_centers=np.array([[0.0, 0.0, z]]),
                   obs_tangents=unit([[0.6, 0.0, 0.8]]), **extra)[:, 0, 0]
        ref = brute_fields(z, 1e-300, H0)  # Ez only; the radial field is not used
        assert np.all(np.isfinite(phi[first:]))
        np.testing.assert_allclose(phi[first:], [0.8 * ref[x][0] for x in range(first, 3)],
                                   rtol=1e-9)


def test_empty_rule_and_doubling_length():
    args = base_args(0)
    phi0 = call("plain", args)
    assert np.all(np.isfinite(phi0))
    # n_qp = 0 drops only the smooth remainder of the constant current.
    phi = call("plain", base_args(64))
    np.testing.assert_allclose(phi0[1:], phi[1:], rtol=1e-13)
    assert not np.allclose(phi0[0], phi[0], rtol=1e-6)
    # seg_h is the full length: doubling it is the same as a source of
    # half-length 2*H0 in the reference.
    a = base_args(64)
    a.update(obs_centers=a["obs_centers"][[1, 5]], obs_tangents=a["obs_tangents"][[1, 5]],
             src_centers=a["src_centers"][:1], src_tangents=a["src_tangents"][:1],
             seg_h=np.array([4 * H0]))
    ref, _ = brute_tensor(a["obs_centers"], a["obs_tangents"], a["src_centers"],
                          a["src_tangents"], a["seg_h"], a["a"])
    np.testing.assert_allclose(call("plain", a), ref, rtol=1e-7)


@pytest.mark.parametrize("M,N", [(0, 2), (3, 0), (0, 0)])
def test_empty_sides(M, N):
    args = base_args(4)
    args.update(obs_centers=args["obs_centers"][:M], obs_tangents=args["obs_tangents"][:M],
                src_centers=args["src_centers"][:N], src_tangents=args["src_tangents"][:N],
                seg_h=args["seg_h"][:N])
    for v in NAMES:
        kw = dict(args)
        if v.startswith("ek"):
            kw.update(src_a=np.zeros(N), ind1=np.zeros(N, np.int8), ind2=np.zeros(N, np.int8))
        if v.endswith("refl"):
            kw.update(refl_tables(np.random.default_rng(1), M, N))
        out = getattr(acc, NAMES[v])(**kw)
        assert isinstance(out, tuple) and len(out) == 3
        assert all(o.shape == (M, N) and o.dtype == np.complex128 for o in out)


# ---------------------------------------------------------------- reciprocity


def test_galerkin_reciprocity():
    # The field operator's dyadic kernel is symmetric, so the reaction of two
    # segments' currents is the same whichever one radiates. Tested in NumPy:
    # the tensor at a test rule's points on one segment reduced against the
    # test current, for all nine current pairs, both ways round.
    A = (np.array([0.0, 0.0, 0.0]), unit([0.0, 0.3, 1.0]), 0.6)
    B = (np.array([0.35, 0.1, 0.2]), unit([1.0, -0.2, 0.4]), 0.45)
    xt, wt = rule(24)
    gt, gw = rule(24)

    def reaction(test, src):
        ct, tt, lt = test
        pts = ct + np.outer(xt * lt / 2, tt)
        phi = np.array(acc.sinusoidal_field_tensor(
            pts, np.tile(tt, (len(xt), 1)), src[0][None], src[1][None], np.array([src[2]]),
            1e-3, K, ETA, gt, gw))[:, :, 0]
        s = xt * lt / 2
        f = [np.ones_like(s), np.sin(K * s), np.cos(K * s)]
        return np.array([[np.sum(wt * lt / 2 * f[x] * phi[y]) for y in range(3)] for x in range(3)])

    ab, ba = reaction(A, B), reaction(B, A)
    # 24-point rules on smooth integrands (the segments are 0.15 apart):
    # agreement far below the reactions' size.
    np.testing.assert_allclose(ab, ba.T, rtol=1e-10, atol=1e-10 * np.abs(ab).max())


# ---------------------------------------------------------------- Fresnel variant


@pytest.mark.parametrize("ek", [False, True])
def test_fresnel_limits(ek):
    rng = np.random.default_rng(3)
    args = base_args(16)
    M, N = len(OBSERVERS), len(SOURCES)
    t = refl_tables(rng, M, N)
    extra = dict(src_a=np.full(N, 2e-3), ind1=np.array([0, 2], np.int8),
                 ind2=np.array([1, 0], np.int8)) if ek else {}
    plain = call("ek" if ek else "plain", args, **extra)
    v = "ek_refl" if ek else "refl"
    # eps = 1: no ground, rho_v = rho_h = 0 up to the rounding of sqrt(c^2).
    zero = call(v, args, **extra, **dict(t, eps_t=1.0 + 0j))
    assert np.abs(zero).max() < 1e-13 * np.abs(plain).max()
    # eps -> infinity: rho_v -> 1, rho_v + rho_h -> 0 like 1/sqrt(eps).
    big = call(v, args, **extra, **dict(t, eps_t=1e30 + 0j))
    np.testing.assert_allclose(big, plain, rtol=1e-13, atol=1e-13 * np.abs(plain).max())


def test_fresnel_against_brute_force(plain_ref):
    args = base_args()
    M, N = len(OBSERVERS), len(SOURCES)
    t = refl_tables(np.random.default_rng(5), M, N)
    phi = call("refl", args, **t)
    _, fields = plain_ref
    c = t["cos_th"]
    root = np.sqrt(t["eps_t"] - (1 - c * c))
    rv = (t["eps_t"] * c - root) / (t["eps_t"] * c + root)
    rh = (c - root) / (c + root)
    ref = np.zeros_like(phi)
    scale = np.zeros(phi.shape)
    for m in range(M):
        for n in range(N):
            z, rvec, rho, td, rpf = pair_geometry(args["obs_centers"][m], args["obs_tangents"][m],
                                                  args["src_centers"][n], args["src_tangents"][n],
                                                  args["a"])
            rho_p = (rvec[0] * t["px"][m, n] + rvec[1] * t["py"][m, n]) / rho
            for x in range(3):
                ez, er = fields[x, :, m, n]
                ref[x, m, n] = (rv[m, n] * (td * ez + rpf * er)
                                - (rv[m, n] + rh[m, n]) * t["tm_p"][m, n] * (t["tn_p"][m, n] * ez
                                                                             + rho_p * er))
                scale[x, m, n] = abs(ez) + abs(er)
    # As the plain tensor (the dyad is O(1)).
    err = np.abs(phi - ref) / scale
    assert err[1:].max() < 1e-9 and err[0].max() < 1e-7, err.max()


def test_fresnel_tm_p_zero_is_rho_v_times_plain():
    args = base_args(8)
    M, N = len(OBSERVERS), len(SOURCES)
    t = refl_tables(np.random.default_rng(9), M, N)
    t["tm_p"] = np.zeros((M, N))
    phi = call("refl", args, **t)
    c = t["cos_th"]
    root = np.sqrt(t["eps_t"] - (1 - c * c))
    rv = (t["eps_t"] * c - root) / (t["eps_t"] * c + root)
    np.testing.assert_allclose(phi, rv * call("plain", args), rtol=1e-13)


# ---------------------------------------------------------------- extended kernel


def ek_args(src_a, codes=(0, 0), n_qp=64, a=1e-3):
    args = base_args(n_qp, a)
    N = len(SOURCES)
    return dict(args, src_a=np.asarray(src_a, float), ind1=np.full(N, codes[0], np.int8),
                ind2=np.full(N, codes[1], np.int8))


@pytest.mark.parametrize("src_a", [[4e-3, 2e-3], [0.02, 0.015]],
                         ids=["mostly-unswapped", "mostly-swapped"])
def test_ek_against_truncated_kernel(src_a):
    args = ek_args(src_a)
    phi = call("ek", args)
    ref, fields = brute_tensor(args["obs_centers"], args["obs_tangents"], args["src_centers"],
                               args["src_tangents"], args["seg_h"], args["a"], "ek",
                               np.asarray(src_a))
    # Which pairs were swapped (rho < src_a): both kinds must be present.
    rhos = np.array([[pair_geometry(args["obs_centers"][m], args["obs_tangents"][m],
                                    args["src_centers"][n], args["src_tangents"][n],
                                    args["a"])[2] for n in range(2)] for m in range(7)])
    swapped = rhos < np.asarray(src_a)
    assert swapped.any() and (~swapped).any()
    scale = entry_scale(fields, args)
    # As the plain tensor; the constant current's remainder now lives on rh.
    err = np.abs(phi - ref) / scale
    assert err[1:].max() < 1e-9, err[1:].max()
    assert err[0].max() < 1e-7, err[0].max()


def exact_average_phi(z, rho, H, b, td, rpf, n_phi=64):
    """Projected fields of the exact circumferential average of the kernel over
    a tube of radius b (trapezoid in the angle, spectrally accurate for a
    periodic integrand bounded away from zero distance)."""
    Q = 1j * ETA / (4 * np.pi * K)
    ph = 2 * np.pi * np.arange(n_phi) / n_phi
    cph = np.cos(ph)
    out = []
    for cur in CURRENTS:
        def f(zp, comp):
            u = z - zp
            s = u * u + rho * rho + b * b - 2 * rho * b * cph
            G0, G1, G2, _, _ = gn(s)
            if comp == 0:
                v = K * K * G0 + 2 * G1 + 4 * u * u * G2
            else:
                v = 4 * u * (rho - b * cph) * G2
            return cur(zp) * v.mean()
        ez = -Q * cquad(lambda zp: f(zp, 0), -H, H, [z])
        er = -Q * cquad(lambda zp: f(zp, 1), -H, H, [z])
        out.append(ez * td + er * rpf)
    return np.array(out)


def test_ek_is_fourth_order_in_the_radius():
    # Observer 0.08 off a source's axis; the source current spread over a tube
    # of radius b. The plain tensor errs by O(b^2), the extended kernel by
    # O(b^4): halving b divides the errors by about 4 and 16.
    H = 0.25
    oc = np.array([[0.08, 0.0, 0.1]])
    ot = unit([[0.4, 0.2, 1.0]])
    gt, gw = rule(64)
    errs_ek, errs_plain = [], []
    for b in (0.02, 0.01):
        kw = dict(obs_centers=oc, obs_tangents=ot, src_centers=np.zeros((1, 3)),
                  src_tangents=T0[None], seg_h=np.array([2 * H]), a=0.0, k=K, eta=ETA,
                  gl_t=gt, gl_w=gw)
        ek = call("ek", kw, src_a=np.array([b]), ind1=np.zeros(1, np.int8),
                  ind2=np.zeros(1, np.int8))[:, 0, 0]
        plain = call("plain", kw)[:, 0, 0]
        z, _, rho, td, rpf = pair_geometry(oc[0], ot[0], np.zeros(3), T0, 0.0)
        ex = exact_average_phi(z, rho, H, b, td, rpf)
        errs_ek.append(np.abs(ek - ex))
        errs_plain.append(np.abs(plain - ex))
    r_ek = errs_ek[0] / errs_ek[1]
    r_plain = errs_plain[0] / errs_plain[1]
    assert np.all((r_plain > 3.5) & (r_plain < 4.5)), r_plain
    assert np.all((r_ek > 14) & (r_ek < 18)), r_ek


def test_ek_zero_radius_is_plain():
    # src_a = 0: b = 0 and the extended ends are the thin-wire ones; sin kH
    # and cos kH are formed by different routines, hence not bit for bit.
    args = ek_args([0.0, 0.0], codes=(0, 1), n_qp=12)
    plain = call("plain", {k: v for k, v in args.items() if k not in ("src_a", "ind1", "ind2")})
    np.testing.assert_allclose(call("ek", args), plain, rtol=1e-13,
                               atol=1e-13 * np.abs(plain).max())


def test_ek_end_codes_act_per_end():
    # Switching end 1 between extended (0, or any code but 2) and thin-wire (2)
    # changes the entries by that end's own contribution, whatever end 2 does.
    src_a = [4e-3, 0.015]

    def phi(c1, c2):
        return call("ek", ek_args(src_a, (c1, c2), n_qp=12))

    d_with_ext2 = phi(0, 0) - phi(2, 0)
    d_with_thin2 = phi(0, 2) - phi(2, 2)
    assert np.abs(d_with_ext2).max() > 1e-6 * np.abs(phi(0, 0)).max()
    np.testing.assert_allclose(d_with_ext2, d_with_thin2, rtol=1e-9,
                               atol=1e-12 * np.abs(phi(0, 0)).max())
    d2_with_ext1 = phi(0, 0) - phi(0, 2)
    d2_with_thin1 = phi(2, 0) - phi(2, 2)
    np.testing.assert_allclose(d2_with_ext1, d2_with_thin1, rtol=1e-9,
                               atol=1e-12 * np.abs(phi(0, 0)).max())
    # Any code other than 2 is an extended end.
    np.testing.assert_array_equal(phi(-1, 1), phi(0, 0))


def test_ek_thin_ends_differ_from_plain_by_the_bk_factor():
    # Both ends thin-wire and src_a below every radial distance: only the
    # k^2 I term of the constant current changes, by the factor (1 - (bk)^2/4).
    args = ek_args([1e-4, 1e-4], codes=(2, 2), n_qp=12, a=2e-3)
    ek = call("ek", args)
    plain_args = {k: v for k, v in args.items() if k not in ("src_a", "ind1", "ind2")}
    plain = call("plain", plain_args)
    scale = np.abs(plain).max()
    np.testing.assert_allclose(ek[1:], plain[1:], rtol=1e-13, atol=1e-13 * scale)
    assert not np.allclose(ek[0], plain[0], rtol=1e-12, atol=0)
    # The change is linear in b^2: it doubles with src_a^2.
    ek2 = call("ek", dict(args, src_a=np.full(2, np.sqrt(2) * 1e-4)))
    np.testing.assert_allclose(ek2[0] - plain[0], 2 * (ek[0] - plain[0]), rtol=1e-6)


# ---------------------------------------------------------------- errors

DIM = "array has incorrect number of dimensions: "
SHAPE = "center/tangent arrays must have shape (N, 3)"
OBS = "obs_centers and obs_tangents must have matching N"
SRC = "src arrays must all have matching N"
SRC_EK = "src arrays (centers, tangents, seg_h, src_a, ind1, ind2) must all have matching N"
RULE = "gl_t and gl_w must have matching length"
REFL = "refl tables must all have shape (M_obs, N_src)"


def small_args(variant):
    a = dict(obs_centers=np.zeros((2, 3)), obs_tangents=np.tile(T0, (2, 1)),
             src_centers=np.array([[0.5, 0, 0]]), src_tangents=T0[None], seg_h=np.ones(1),
             a=1e-3, k=1.0, eta=1.0, gl_t=np.zeros(1), gl_w=np.ones(1))
    if variant.startswith("ek"):
        a.update(src_a=np.zeros(1), ind1=np.zeros(1, np.int8), ind2=np.zeros(1, np.int8))
    if variant.endswith("refl"):
        a.update(cos_th=np.ones((2, 1)), px=np.ones((2, 1)), py=np.zeros((2, 1)),
                 tm_p=np.zeros((2, 1)), tn_p=np.zeros((2, 1)), eps_t=4.0)
    return a


COMMON = [
    (dict(obs_centers=np.zeros(3), src_centers=np.zeros(3)), ValueError, DIM + "1; expected 2"),
    (dict(src_tangents=np.zeros((1, 3, 1)), seg_h=np.zeros((1, 1))), ValueError,
     DIM + "3; expected 2"),
    (dict(seg_h=np.zeros((1, 1)), gl_w=np.zeros((1, 1))), ValueError, DIM + "2; expected 1"),
    (dict(gl_w=np.zeros((1, 1))), ValueError, DIM + "2; expected 1"),
    (dict(obs_tangents=np.zeros((2, 2)), src_centers=np.zeros((2, 3))), RuntimeError, SHAPE),
    (dict(src_tangents=np.zeros((1, 4))), RuntimeError, SHAPE),
    (dict(obs_tangents=np.zeros((3, 3)), seg_h=np.ones(2)), RuntimeError, OBS),
    (dict(seg_h=np.ones(2), gl_w=np.ones(2)), RuntimeError, "{src}"),
    (dict(src_tangents=np.zeros((2, 3))), RuntimeError, "{src}"),
    (dict(gl_w=np.ones(2)), RuntimeError, RULE),
]
EK_ONLY = [
    (dict(src_a=np.zeros((1, 1)), gl_w=np.zeros((1, 1))), ValueError, DIM + "2; expected 1"),
    (dict(ind2=np.zeros((1, 1), np.int8)), ValueError, DIM + "2; expected 1"),
    (dict(src_a=np.zeros(2), gl_w=np.ones(3)), RuntimeError, SRC_EK),
    (dict(ind1=np.zeros(0, np.int8)), RuntimeError, SRC_EK),
    (dict(ind2=np.zeros(3, np.int8)), RuntimeError, SRC_EK),
]
REFL_ONLY = [
    (dict(cos_th=np.ones(2), gl_w=np.ones(2)), RuntimeError, RULE),
    (dict(cos_th=np.ones(2)), RuntimeError, REFL),
    (dict(px=np.ones((1, 2))), RuntimeError, REFL),
    (dict(tn_p=np.ones((2, 1, 1))), RuntimeError, REFL),
]
ERROR_CASES = [(v,) + c for v in NAMES for c in COMMON
               + (EK_ONLY if v.startswith("ek") else [])
               + (REFL_ONLY if v.endswith("refl") else [])]


@pytest.mark.parametrize("variant,kw,exc,msg", ERROR_CASES)
def test_errors(variant, kw, exc, msg):
    with pytest.raises(exc) as ei:
        getattr(acc, NAMES[variant])(**dict(small_args(variant), **kw))
    assert str(ei.value) == msg.format(src=SRC_EK if variant.startswith("ek") else SRC)


@pytest.mark.parametrize("variant", NAMES)
def test_small_args_are_valid_and_positional(variant):
    a = small_args(variant)
    out = getattr(acc, NAMES[variant])(*a.values())
    assert all(o.shape == (2, 1) and np.all(np.isfinite(o)) for o in out)


# ---------------------------------------------------------------- random calls


def random_call(variant, seed, M=37, N=29, n_qp=7):
    rng = np.random.default_rng(seed)
    kw = dict(obs_centers=rng.uniform(-1, 1, (M, 3)), obs_tangents=unit(rng.normal(size=(M, 3))),
              src_centers=rng.uniform(-1, 1, (N, 3)), src_tangents=unit(rng.normal(size=(N, 3))),
              seg_h=rng.uniform(0.05, 0.4, N), a=2e-3, k=5.0, eta=ETA,
              gl_t=rule(n_qp)[0], gl_w=rule(n_qp)[1])
    if variant.startswith("ek"):
        kw.update(src_a=rng.uniform(0, 0.05, N), ind1=rng.integers(0, 3, N).astype(np.int8),
                  ind2=rng.integers(0, 3, N).astype(np.int8))
    if variant.endswith("refl"):
        kw.update(refl_tables(rng, M, N))
    return np.array(getattr(acc, NAMES[variant])(**kw))
