"""Fused Galerkin far fills of the sinusoidal basis: against the field
tensors, a 50-digit reference, brute-force extended-kernel fields, and the
fold into the caller's arrays."""

import mpmath as mp
import numpy as np
import pytest
from scipy.integrate import quad

import _accelerators as acc

ETA = 376.730313668
PLAIN, EK = "sinusoidal_galerkin_far_fill", "sinusoidal_galerkin_far_fill_ek"


def unit(v):
    v = np.asarray(v, float)
    return v / np.linalg.norm(v, axis=-1, keepdims=True)


def rule(n):
    return np.polynomial.legendre.leggauss(n) if n else (np.zeros(0), np.zeros(0))


def composite_rule(n_panels, n):
    """n-point Gauss on each of n_panels equal panels of [-1, 1]."""
    x, w = rule(n)
    edges = np.linspace(-1, 1, n_panels + 1)
    xs = [(lo + hi) / 2 + (hi - lo) / 2 * x for lo, hi in zip(edges[:-1], edges[1:])]
    return np.concatenate(xs), np.tile(w / n_panels, n_panels)


def cloud(rng, M, N, scale=1.0, H=(0.05, 0.15)):
    """Random test points and source segments; the first few test points sit
    on source centres (self pairs) and one on a source's axis."""
    oc = rng.uniform(-scale, scale, (M, 3))
    ot = unit(rng.normal(size=(M, 3)))
    sc = rng.uniform(-scale, scale, (N, 3))
    st = unit(rng.normal(size=(N, 3)))
    j = min(3, M, N)
    oc[:j], ot[:j] = sc[:j], st[:j]
    if M > 3 and N > 4:
        oc[3] = sc[4] + 1.7 * H[1] * st[4]
    return oc, ot, sc, st, rng.uniform(*H, N)


def fill_args(oc, ot, a_o, sc, st, hh, k, n_qp, w_entry, starts):
    gt, gw = rule(n_qp)
    return dict(obs_centers=oc, obs_tangents=ot, obs_radius=np.broadcast_to(a_o, len(oc)).copy(),
                src_centers=sc, src_tangents=st, src_hh=hh, k=k, eta=ETA, gl_t=gt, gl_w=gw,
                w_entry=w_entry, starts=starts)


def point_args(rng, M=24, N=17, kH=1.0, n_qp=9, a_o=1e-3):
    """One test point per segment with weight 1: row m is the tensor's row."""
    oc, ot, sc, st, hh = cloud(rng, M, N)
    k = kH / hh.mean()
    return fill_args(oc, ot, a_o, sc, st, hh, k, n_qp, np.ones((M, 1), complex), np.arange(M + 1))


def tensor_of(args, variant="plain", **extra):
    """The field tensors at the fill's test points, a = a_o, seg_h = 2 H."""
    name = "sinusoidal_field_tensor" + ("" if variant == "plain" else "_" + variant)
    return np.array(getattr(acc, name)(
        args["obs_centers"], args["obs_tangents"], args["src_centers"], args["src_tangents"],
        2 * args["src_hh"], args["obs_radius"][0], args["k"], ETA, args["gl_t"], args["gl_w"],
        **extra))


def fill(args, ek=None, **kw):
    if ek is None:
        return np.array(getattr(acc, PLAIN)(**args, **kw))
    return np.array(getattr(acc, EK)(**args, **ek, **kw))


# ---------------------------------------------------------------- against the tensors


@pytest.mark.parametrize("kH", [3e-3, 0.1, 1.0, 10.0])
def test_one_point_per_segment_against_tensors(kH):
    args = point_args(np.random.default_rng(1), kH=kH)
    f = fill(args)
    t = tensor_of(args)
    # Same closed forms (sin kH, cos kH formed by other routines): to rounding
    # of the largest entry. Where the closed forms cancel (sin near
    # kH = 3e-3, const near kH = 10) single entries agree only to ~1e-11.
    for x in (0, 1):
        assert np.abs(f[x] - t[x]).max() <= 1e-13 * np.abs(t[x]).max()
    # The third component is the field of cos kz' - 1; the tensors' difference
    # loses digits as kH shrinks (1e-10 at kH = 1e-3), the fill does not.
    third = t[2] - t[0]
    assert np.abs(f[2] - third).max() <= 1e-10 * np.abs(third).max()


def mp_third(cm, tm, cn, tn, H, a, k, gt, gw):
    """Tensor closed forms of cos kz' minus those of 1, at 50 digits, with the
    constant current's remainder on the same rule."""
    with mp.workdps(50):
        cm, tm, cn, tn = ([mp.mpf(float(v)) for v in x] for x in (cm, tm, cn, tn))
        H, a, k = mp.mpf(float(H)), mp.mpf(float(a)), mp.mpf(float(k))
        r = [cm[i] - cn[i] for i in range(3)]
        z = sum(r[i] * tn[i] for i in range(3))
        rv = [r[i] - z * tn[i] for i in range(3)]
        rho = mp.sqrt(sum(v * v for v in rv) + a * a)
        td = sum(tm[i] * tn[i] for i in range(3))
        rpf = sum(tm[i] * rv[i] for i in range(3)) / rho
        d1, d2 = z + H, z - H
        R1, R2 = mp.sqrt(d1**2 + rho**2), mp.sqrt(d2**2 + rho**2)
        G1, G2 = mp.exp(-1j * k * R1) / R1, mp.exp(-1j * k * R2) / R2
        F1, F2 = -(1 + 1j * k * R1) * G1 / R1**2, -(1 + 1j * k * R2) * G2 / R2**2
        reg = 0
        for t, w in zip(gt, gw):
            rq = mp.sqrt((z - H * mp.mpf(float(t)))**2 + rho**2)
            reg += mp.mpf(float(w)) * (mp.exp(-1j * k * rq) - 1) / rq
        I = mp.asinh(d1 / rho) - mp.asinh(d2 / rho) + H * reg
        s, c = mp.sin(k * H), mp.cos(k * H)
        Q = 1j * mp.mpf(ETA) / (4 * mp.pi * k)
        ez_c = Q * (F2 * d2 - F1 * d1 - k * k * I)
        er_c = Q * (F2 - F1) * rho
        ez_o = Q * ((F2 * d2 - F1 * d1) * c - (G2 + G1) * k * s)
        er_o = -(Q / rho) * ((F2 * d2**2 - F1 * d1**2 + G2 - G1) * c - (d2 * G2 + d1 * G1) * k * s)
        return complex((ez_o - ez_c) * td + (er_o - er_c) * rpf)


@pytest.mark.parametrize("kH", [1e-4, 1e-3])
def test_small_kH_third_component_against_50_digits(kH):
    args = point_args(np.random.default_rng(2), M=6, N=5, kH=kH, n_qp=4)
    f = fill(args)[2]
    ref = np.array([[mp_third(args["obs_centers"][m], args["obs_tangents"][m],
                              args["src_centers"][n], args["src_tangents"][n],
                              args["src_hh"][n], 1e-3, args["k"], args["gl_t"], args["gl_w"])
                     for n in range(5)] for m in range(6)])
    # Full relative precision per entry, up to the t - sinh t series (1e-12
    # relative where |asinh X| < 0.881).
    err = np.abs(f - ref) / np.abs(ref)
    assert err.max() < 1e-11, err.max()
    t = tensor_of(args)
    naive = np.abs(t[2] - t[0] - ref) / np.abs(ref)
    assert naive.max() > 1e3 * err.max()


def test_series_band_against_50_digits():
    # Far test points: X = sinh(asinh difference) lies in (-1, 1) for every
    # pair, so t_sing runs on the t - sinh t series.
    rng = np.random.default_rng(3)
    args = point_args(rng, M=5, N=4, kH=0.7, n_qp=6)
    args["obs_centers"] = args["obs_centers"] * 3 + 5.0
    f = fill(args)[2]
    ref = np.array([[mp_third(args["obs_centers"][m], args["obs_tangents"][m],
                              args["src_centers"][n], args["src_tangents"][n],
                              args["src_hh"][n], 1e-3, args["k"], args["gl_t"], args["gl_w"])
                     for n in range(4)] for m in range(5)])
    # The series is cut at t^13 (about 1e-12 relative at |t| = 0.881).
    assert (np.abs(f - ref) / np.abs(ref)).max() < 1e-11


@pytest.mark.parametrize("n_qp", [0, 1, 4, 7])
def test_reduction_against_einsum(n_qp):
    # Three test points per segment, CSR rows of random weights (two segments
    # own no row); the fill equals the tensors at all points reduced by einsum.
    rng = np.random.default_rng(4)
    M, nq, N = 9, 3, 11
    oc, ot, sc, st, hh = cloud(rng, M * nq, N)
    counts = np.array([2, 0, 1, 3, 1, 0, 2, 1, 2])
    starts = np.concatenate([[0], np.cumsum(counts)])
    w = rng.normal(size=(starts[-1], nq)) + 1j * rng.normal(size=(starts[-1], nq))
    a_o = rng.uniform(5e-4, 2e-3, M * nq)
    args = fill_args(oc, ot, a_o, sc, st, hh, 4.0, n_qp, w, starts)
    f = fill(args)
    seg = np.repeat(np.arange(M), counts)
    ref = np.zeros_like(f)
    for o in range(M * nq):  # one radius per point: the tensor takes one a
        t = tensor_of(dict(args, obs_centers=oc[o:o + 1], obs_tangents=ot[o:o + 1],
                           obs_radius=a_o[o:o + 1]))[:, 0]
        t[2] -= t[0]
        m, q = divmod(o, nq)
        rows = seg == m
        ref[:, rows] += np.einsum("e,xn->xen", w[rows, q], t)
    scale = np.abs(ref).max(axis=(1, 2), keepdims=True)
    assert np.abs(f - ref).max(axis=(1, 2)).max() < 1e-12 * scale.min()


def test_reciprocity_between_non_parallel_segments():
    # The reaction of a test function on A with a source current on B equals
    # the reaction of that current, tested on B, with the test function
    # radiating from A: the three basis functions on each side, in both roles.
    k = 5.0
    A = (np.zeros(3), unit([0.0, 0.3, 1.0]), 0.3)
    B = (np.array([0.35, 0.1, 0.2]), unit([1.0, -0.2, 0.4]), 0.22)
    x, wx = rule(24)

    def reactions(test, src):
        c, t, h = test
        s = x * h
        f = np.array([np.ones_like(s), np.sin(k * s), np.cos(k * s) - 1])  # rows: test fns
        # One test segment of 24 points; its three CSR rows are the test functions.
        args = fill_args(c + np.outer(s, t), np.tile(t, (24, 1)), 1e-3, src[0][None],
                         src[1][None], np.array([src[2]]), k, 24, (f * wx * h).astype(complex),
                         np.array([0, 3]))
        return fill(args)[:, :, 0]  # [source fn, test fn]

    ab, ba = reactions(A, B), reactions(B, A)
    np.testing.assert_allclose(ab, ba.T, rtol=1e-10, atol=1e-10 * np.abs(ab).max())


# ---------------------------------------------------------------- extended-kernel delta


def gn_all(s, k):
    """(d/ds)^n e^{-jkR}/R for n = 0..4 at s = R^2, from the recursion on
    e^{-jkR} sum_i c_i R^-i (d/ds = (1/2R) d/dR)."""
    cs = [np.array([0, 1], complex)]
    for _ in range(4):
        c = cs[-1]
        new = np.zeros(len(c) + 2, complex)
        for i, ci in enumerate(c):
            new[i + 1] += -1j * k * ci / 2
            new[i + 2] += -i * ci / 2
        cs.append(new)
    R = np.sqrt(s)
    return [np.exp(-1j * k * R) * np.polyval(c[::-1], 1 / R) for c in cs]


def brute_delta(z, rho, H, k, a_s, td, rpf):
    """Projected fields of Delta G = (a_s^2/4) Laplacian_t G = a_s^2 (G1 +
    rho^2 G2) for the currents 1, sin kz', cos kz' - 1 (adaptive quadrature,
    breakpoint at the projection)."""
    Q = 1j * ETA / (4 * np.pi * k)
    cur = [lambda zp: 1.0, lambda zp: np.sin(k * zp), lambda zp: np.cos(k * zp) - 1]
    pts = [z] if -H < z < H else None

    def terms(zp):
        u = z - zp
        _, G1, G2, G3, G4 = gn_all(u * u + rho * rho, k)
        lz = k * k * (G1 + rho**2 * G2) + 2 * G2 + 4 * u * u * G3 + rho**2 * (2 * G3 + 4 * u * u * G4)
        lr = u * rho * (8 * G3 + 4 * rho**2 * G4)
        return a_s**2 * (lz * td + lr * rpf)

    out = []
    for c in cur:
        f = lambda zp: c(zp) * terms(zp)
        size = quad(lambda x: abs(f(x)), -H, H, points=pts, limit=400, epsrel=1e-4)[0]
        out.append(-Q * quad(f, -H, H, points=pts, complex_func=True, epsabs=1e-13 * size,
                             epsrel=1e-12, limit=400)[0])
    return np.array(out)


def ek_block(N, M, src_a, group_obs, group_src, rule_=(8, 16)):
    gx, gw = composite_rule(*rule_)
    return dict(src_a=np.broadcast_to(src_a, N).astype(float), group_obs=np.asarray(group_obs),
                group_src=np.asarray(group_src), ek_gx=gx, ek_gw=gw)


def test_delta_against_brute_force():
    # Test points near, beside and on the axis of the sources; every pair
    # eligible. The delta (ek fill minus plain fill) against quadrature of
    # the fields of Delta G.
    rng = np.random.default_rng(6)
    M, N = 6, 2
    sc = np.array([[0.0, 0.0, 0.0], [0.3, 0.1, -0.2]])
    st = unit([[0.0, 0.0, 1.0], [0.5, 0.3, 0.8]])
    hh = np.array([0.1, 0.07])
    oc = np.array([[0.0, 0.0, 0.0], [0.0, 0.0, 0.25], [0.004, 0.0, 0.03], [0.05, 0.02, -0.08],
                   [0.3, 0.1, -0.2], [0.2, -0.1, 0.3]])
    ot = unit(rng.normal(size=(M, 3)))
    k, a_o, a_s = 6.0, 2e-3, 3e-3
    args = fill_args(oc, ot, a_o, sc, st, hh, k, 8, np.ones((M, 1), complex), np.arange(M + 1))
    ekb = ek_block(N, M, a_s, np.zeros(M, np.int64), np.zeros(N, np.int64))
    delta = fill(args, ekb) - fill(args)
    ref = np.zeros_like(delta)
    for m in range(M):
        for n in range(N):
            r = oc[m] - sc[n]
            z = r @ st[n]
            rv = r - z * st[n]
            rho = np.sqrt(rv @ rv + a_o**2)
            ref[:, m, n] = brute_delta(z, rho, hh[n], k, a_s, ot[m] @ st[n], (ot[m] @ rv) / rho)
    # 8 panels x 16 points in the sinh variable: the smooth mapped integrand is
    # integrated to ~1e-12 of the entries' size.
    scale = np.abs(ref).max(axis=(1, 2), keepdims=True)
    assert (np.abs(delta - ref) / scale).max() < 1e-9


def test_delta_is_ek_tensor_minus_plain_for_a_coaxial_pair():
    # On one wire (coaxial, a = a_o = a_s) the extended kernel with both ends
    # extended is G + Delta G: the fills' difference equals the tensors'.
    H, a = 0.05, 2e-3
    sc = np.array([[0.0, 0.0, z] for z in (-0.1, 0.0, 0.1, 0.3)])
    st = np.tile([0.0, 0.0, 1.0], (4, 1))
    oc = np.array([[0.0, 0.0, z] for z in (-0.1, -0.02, 0.0, 0.07, 0.1, 0.25)])
    ot = np.tile([0.0, 0.0, 1.0], (6, 1))
    hh = np.full(4, H)
    args = fill_args(oc, ot, a, sc, st, hh, 7.0, 16, np.ones((6, 1), complex), np.arange(7))
    ekb = ek_block(4, 6, a, np.full(6, 3), np.full(4, 3))
    d_fill = fill(args, ekb) - fill(args)
    zeros = np.zeros(4, np.int8)
    d_t = tensor_of(args, "ek", src_a=np.full(4, a), ind1=zeros, ind2=zeros) - tensor_of(args)
    d_t[2] -= d_t[0]
    scale = np.abs(d_t).max(axis=(1, 2), keepdims=True)
    assert (np.abs(d_fill - d_t) / scale).max() < 1e-8


@pytest.mark.parametrize("case", ["obs -1", "src -1", "mismatch", "src_a 0"])
def test_no_delta_gives_plain_fill(case):
    rng = np.random.default_rng(7)
    args = point_args(rng, M=8, N=6)
    g_obs, g_src, a_s = np.zeros(8, np.int64), np.zeros(6, np.int64), 2e-3
    if case == "obs -1":  # a test segment labelled -1 gets nothing, even from -1 sources
        g_obs[:], g_src[:] = -1, -1
    elif case == "src -1":
        g_src[:] = -1
    elif case == "mismatch":
        g_obs[:], g_src[:] = 1, 2
    else:
        a_s = 0.0
    f = fill(args, ek_block(6, 8, a_s, g_obs, g_src))
    p = fill(args)
    # Two instantiations of one body: equal up to the compiler's scheduling
    # of the shared arithmetic (a delta would show at ~1e-4 of the entries).
    for x in range(3):
        assert np.abs(f[x] - p[x]).max() <= 1e-14 * np.abs(p[x]).max()


def test_eligibility_is_per_segment_pair():
    rng = np.random.default_rng(8)
    M, nq, N = 4, 2, 5
    oc, ot, sc, st, hh = cloud(rng, M * nq, N, scale=0.3)
    args = fill_args(oc, ot, 1e-3, sc, st, hh, 5.0, 6, rng.normal(size=(M, nq)) + 0j,
                     np.arange(M + 1))
    g_obs, g_src = np.array([0, 1, -1, 1]), np.array([1, 0, 1, -1, 2])
    f = fill(args, ek_block(N, M, 5e-3, g_obs, g_src))
    p = fill(args)
    elig = (g_obs[:, None] >= 0) & (g_obs[:, None] == g_src[None, :])
    scale = np.abs(p).max()
    assert np.abs(f[:, ~elig] - p[:, ~elig]).max() <= 1e-14 * scale
    assert np.all(np.abs(f[:, elig] - p[:, elig]) > 1e-9 * scale)


# ---------------------------------------------------------------- fold


def fold_case(seed=10, M=7, nq=2, N=6):
    rng = np.random.default_rng(seed)
    oc, ot, sc, st, hh = cloud(rng, M * nq, N)
    counts = rng.integers(0, 3, M)
    starts = np.concatenate([[0], np.cumsum(counts)])
    w = rng.normal(size=(starts[-1], nq)) + 1j * rng.normal(size=(starts[-1], nq))
    args = fill_args(oc, ot, 1e-3, sc, st, hh, 6.0, 5, w, starts)
    out0 = [rng.normal(size=(starts[-1], N)) + 1j * rng.normal(size=(starts[-1], N))
            for _ in range(3)]
    return args, out0


@pytest.mark.parametrize("scale", [1.0, -1.0, 0.0, 2.0])
@pytest.mark.parametrize("ek", [False, True])
def test_fold_real_scale_is_exact(scale, ek):
    args, out0 = fold_case()
    ekb = ek_block(6, 7, 3e-3, np.zeros(7, np.int64), np.zeros(6, np.int64)) if ek else None
    value = fill(args, ekb)
    out = [o.copy() for o in out0]
    res = (getattr(acc, EK)(**args, **ekb, out=out, scale=scale) if ek
           else getattr(acc, PLAIN)(**args, out=out, scale=scale))
    assert all(r is o for r, o in zip(res, out))
    # fma(s, b, d) rounds once; for s in {1, -1, 0, 2} s*b is exact, so NumPy's
    # d + s*b is the same double.
    for x in range(3):
        assert np.array_equal(out[x], out0[x] + scale * value[x])


def test_fold_complex_scale_and_tuple_out():
    args, out0 = fold_case()
    value = fill(args)
    out = tuple(o.copy() for o in out0)
    s = 0.3 - 2.0j
    res = acc.sinusoidal_galerkin_far_fill(**args, out=out, scale=s)
    assert isinstance(res, tuple) and all(r is o for r, o in zip(res, out))
    for x in range(3):
        # One fused multiply-add per part against NumPy's rounded products.
        np.testing.assert_allclose(out[x], out0[x] + s * value[x], rtol=0,
                                   atol=4e-16 * np.abs(s * value[x]).max() + 4e-16 * np.abs(out0[x]).max())
    # 2j: the real part gains -2 Im(value), the imaginary part 2 Re(value).
    out = [o.copy() for o in out0]
    acc.sinusoidal_galerkin_far_fill(**args, out=out, scale=2j)
    assert np.array_equal(out[0].real, out0[0].real - 2 * value[0].imag)
    assert np.array_equal(out[0].imag, out0[0].imag + 2 * value[0].real)


def test_scale_without_out_has_no_effect_and_defaults():
    args, _ = fold_case()
    a = fill(args)
    assert np.array_equal(a, np.array(acc.sinusoidal_galerkin_far_fill(**args, scale=2.0)))
    positional = acc.sinusoidal_galerkin_far_fill(*args.values())
    assert np.array_equal(a, np.array(positional))
    ekb = ek_block(6, 7, 3e-3, np.zeros(7, np.int64), np.zeros(6, np.int64))
    e = fill(args, ekb)
    assert np.array_equal(e, np.array(acc.sinusoidal_galerkin_far_fill_ek(*args.values(),
                                                                          *ekb.values())))


def test_same_array_in_all_slots_sums():
    args, out0 = fold_case()
    value = fill(args)
    one = out0[0].copy()
    acc.sinusoidal_galerkin_far_fill(**args, out=[one, one, one])
    assert np.array_equal(one, ((out0[0] + value[0]) + value[1]) + value[2])


def test_empty_and_skipped_segments():
    rng = np.random.default_rng(12)
    _, _, sc, st, hh = cloud(rng, 5, 4)
    args = fill_args(np.zeros((0, 3)), np.zeros((0, 3)), 1e-3, sc, st, hh, 3.0, 4,
                     np.zeros((0, 3), complex), np.array([0]))
    f = acc.sinusoidal_galerkin_far_fill(**args)
    assert all(x.shape == (0, 4) and x.dtype == np.complex128 for x in f)
    out = [np.zeros((0, 4), complex) for _ in range(3)]
    assert acc.sinusoidal_galerkin_far_fill(**args, out=out)[1] is out[1]


# ---------------------------------------------------------------- errors

DIM = "array has incorrect number of dimensions: "
OUT3 = "out must be (const, sin, cos) \u2014 three (nnz, N) complex arrays"


def small(ek=False):
    a = dict(obs_centers=np.zeros((2, 3)), obs_tangents=np.tile([0.0, 0, 1], (2, 1)),
             obs_radius=np.full(2, 1e-3), src_centers=np.array([[0.5, 0, 0]]),
             src_tangents=np.array([[0.0, 0, 1]]), src_hh=np.full(1, 0.1), k=1.0, eta=1.0,
             gl_t=np.zeros(1), gl_w=np.full(1, 2.0), w_entry=np.ones((3, 1), complex),
             starts=np.array([0, 1, 3]))
    if ek:
        a.update(src_a=np.zeros(1), group_obs=np.zeros(2, np.int64),
                 group_src=np.zeros(1, np.int64), ek_gx=np.zeros(1), ek_gw=np.full(1, 2.0))
    return a


def good_out():
    return [np.zeros((3, 1), complex) for _ in range(3)]


ro = np.zeros((3, 1), complex)
ro.flags.writeable = False
COMMON = [
    # the fold destination, first
    (dict(out=5, obs_centers=np.zeros(3)), TypeError,
     "Object of type 'int' is not an instance of 'sequence'"),
    (dict(out=good_out()[:2]), RuntimeError, OUT3),
    (dict(out=good_out() * 2), RuntimeError, OUT3),
    (dict(out=[np.zeros((3, 1)), np.zeros((3, 1), complex), 0]), RuntimeError,
     "out[const] must be a complex128 array"),
    (dict(out=[good_out()[0], np.zeros((3, 1), np.complex64), ro]), RuntimeError,
     "out[sin] must be a complex128 array"),
    (dict(out=good_out()[:2] + [np.zeros((1, 3), complex)], gl_w=np.ones(3)), RuntimeError,
     "out[cos] must have shape (nnz, N)"),
    (dict(out=[np.zeros((3, 1, 1), complex)] + good_out()[1:]), RuntimeError,
     "out[const] must have shape (nnz, N)"),
    (dict(out=[ro] + good_out()[1:]), RuntimeError, "out[const] must be C-contiguous and writeable"),
    (dict(out=[good_out()[0], np.zeros((3, 2), complex)[:, :1]] + good_out()[2:]), RuntimeError,
     "out[sin] must be C-contiguous and writeable"),
    # then the dimension checks, in argument order
    (dict(obs_radius=np.zeros((2, 1)), src_centers=np.zeros((1, 3, 1))), ValueError,
     DIM + "2; expected 1"),
    (dict(src_centers=np.zeros((1, 3, 1))), ValueError, DIM + "3; expected 2"),
    (dict(w_entry=np.ones(3, complex)), ValueError, DIM + "1; expected 2"),
    (dict(starts=np.zeros((1, 3), np.int64)), ValueError, DIM + "2; expected 1"),
    # then the shape checks, in order
    (dict(obs_tangents=np.zeros((2, 2)), src_hh=np.zeros(4)), RuntimeError,
     "center/tangent arrays must have shape (N, 3)"),
    (dict(src_hh=np.zeros(4), gl_w=np.ones(2)), RuntimeError, "src arrays must all have matching N"),
    (dict(gl_w=np.ones(2), starts=np.zeros(0, np.int64)), RuntimeError,
     "gl_t and gl_w must have matching length"),
    (dict(starts=np.zeros(0, np.int64)), RuntimeError, "starts must have length n_test_segments + 1"),
    (dict(obs_radius=np.ones(3), starts=np.array([0, 5])), RuntimeError,
     "obs_centers/obs_tangents/obs_radius must have M*nq rows"),
    # an empty w_entry may claim any nq: 64 segments x 2**58 points must not wrap to 0 rows
    (dict(obs_centers=np.zeros((0, 3)), obs_tangents=np.zeros((0, 3)), obs_radius=np.zeros(0),
          w_entry=np.zeros((0, 2**58), complex), starts=np.zeros(65, np.int64)), RuntimeError,
     "obs_centers/obs_tangents/obs_radius must have M*nq rows"),
    (dict(starts=np.array([0, 1, 2])), RuntimeError, "starts[-1] must equal w_entry's row count"),
    # the CSR contract, then the destinations' memory
    (dict(starts=np.array([0, 4, 3])), RuntimeError, "starts must be non-decreasing from 0 to nnz"),
    (dict(starts=np.array([1, 1, 3])), RuntimeError, "starts must be non-decreasing from 0 to nnz"),
    (dict(starts=np.array([0, -1, 3])), RuntimeError, "starts must be non-decreasing from 0 to nnz"),
]
EK_FIRST = [
    (dict(src_a=np.zeros((1, 1)), out=5), ValueError, DIM + "2; expected 1"),
    (dict(ek_gw=np.zeros((1, 1))), ValueError, DIM + "2; expected 1"),
    (dict(src_a=np.zeros(2), out=5), RuntimeError, "src_a must have one radius per source segment"),
    (dict(group_obs=np.zeros(3, np.int64), out=5), RuntimeError,
     "group_obs must have one label per test segment (len(starts) - 1)"),
    (dict(group_src=np.zeros(2, np.int64), ek_gx=np.zeros(0)), RuntimeError,
     "group_src must have one label per source segment"),
    (dict(ek_gx=np.zeros(2), out=5), RuntimeError, "ek_gx and ek_gw must have matching length"),
    (dict(ek_gx=np.zeros(0), ek_gw=np.zeros(0), out=5), RuntimeError,
     "ek_gx and ek_gw must have matching length"),
]
ERRORS = [(False,) + c for c in COMMON] + [(True,) + c for c in EK_FIRST + COMMON]


@pytest.mark.parametrize("ek,kw,exc,msg", ERRORS)
def test_errors(ek, kw, exc, msg):
    kw = dict(kw)
    if ek and "starts" in kw and "group_obs" not in kw:
        # The labels follow the test-segment count; with no starts at all the
        # extended-kernel fill's own label check comes first.
        n_seg = kw["starts"].shape[0] - 1
        kw["group_obs"] = np.zeros(max(n_seg, 0), np.int64)
        if n_seg < 0:
            msg = "group_obs must have one label per test segment (len(starts) - 1)"
    with pytest.raises(exc) as ei:
        getattr(acc, EK if ek else PLAIN)(**dict(small(ek), **kw))
    assert str(ei.value) == msg


def test_small_args_are_valid():
    for ek in (False, True):
        f = getattr(acc, EK if ek else PLAIN)(**small(ek), out=good_out())
        assert all(np.all(np.isfinite(x)) for x in f)


def test_zero_dimensional_w_entry_is_an_axis_error():
    with pytest.raises(IndexError, match="invalid axis"):
        acc.sinusoidal_galerkin_far_fill(**dict(small(), w_entry=np.array(1 + 0j)))


def test_partial_overlap_refused_identical_accepted():
    base = np.zeros((4, 1), complex)
    a = small()
    msg = "out arrays must not partially overlap each other or w_entry"
    with pytest.raises(RuntimeError) as ei:
        acc.sinusoidal_galerkin_far_fill(**a, out=[base[:3], base[1:], np.zeros((3, 1), complex)])
    assert str(ei.value) == msg
    # w_entry (complex128, C-contiguous, nq = N = 1) is used as passed: a view
    # of it shifted by one row races with it.
    w = np.ones((4, 1), complex)
    with pytest.raises(RuntimeError) as ei:
        acc.sinusoidal_galerkin_far_fill(**dict(a, w_entry=w[:3]),
                                         out=[w[1:], np.zeros((3, 1), complex),
                                              np.zeros((3, 1), complex)])
    assert str(ei.value) == msg
    assert np.array_equal(w, np.ones((4, 1), complex))  # refused before any work
    # The very same memory: accepted (rows are read, then written, by their owner).
    w3 = np.ones((3, 1), complex)
    ref = fill(dict(a, w_entry=w3.copy()))
    acc.sinusoidal_galerkin_far_fill(**dict(a, w_entry=w3), out=[w3, np.zeros((3, 1), complex),
                                                                 np.zeros((3, 1), complex)])
    assert np.array_equal(w3, 1 + ref[0])


# ---------------------------------------------------------------- cancellation


def test_cancel_mid_run_leaves_rows_whole_or_untouched():
    # The cancellation word is the low half of out[0][0, 0]: it turns non-zero
    # when test segment 0 folds its rows, so the stop lands mid-run on every
    # thread count, without timing. Each segment's rows are then folded
    # completely or not at all.
    rng = np.random.default_rng(13)
    M, nq, N = 64, 2, 30
    oc, ot, sc, st, hh = cloud(rng, M * nq, N)
    starts = np.arange(M + 1) * 2
    w = rng.normal(size=(2 * M, nq)) + 0j
    args = fill_args(oc, ot, 1e-3, sc, st, hh, 5.0, 4, w, starts)
    value = fill(args)
    out = [np.zeros((2 * M, N), complex) for _ in range(3)]
    assert value[0][0, 0].real.view(np.uint64) & 0xFFFFFFFF != 0
    with pytest.raises(acc.AcceleratorAborted):
        acc.sinusoidal_galerkin_far_fill(**args, out=out, cancel_flag=out[0].ctypes.data)
    done = []
    for x in range(3):
        per_seg = out[x].reshape(M, 2 * N)
        whole = np.all(per_seg == value[x].reshape(M, 2 * N), axis=1)
        untouched = np.all(per_seg == 0, axis=1)
        assert np.all(whole | untouched)
        done.append(whole)
    assert done[0][0] and not done[0].all()
    assert np.array_equal(done[0], done[1]) and np.array_equal(done[0], done[2])


def random_fill(seed, ek, fold):
    args, out0 = fold_case(seed, M=23, nq=3, N=19)
    kw = {}
    if ek:
        rng = np.random.default_rng(seed)
        kw.update(ek_block(19, 23, 2e-3, rng.integers(-1, 3, 23), rng.integers(-1, 3, 19)))
    if fold:
        kw.update(out=[o.copy() for o in out0], scale=0.5 + 1.5j)
    return np.array(getattr(acc, EK if ek else PLAIN)(**args, **kw))


class _BrokenSequence:
    """A sequence whose length or items fail with the caller's own error."""

    def __init__(self, length_error=None):
        self.length_error = length_error

    def __len__(self):
        if self.length_error:
            raise self.length_error
        return 3

    def __getitem__(self, i):
        if i == 1:
            raise LookupError("item 1 is not there")
        return np.zeros((3, 1), complex)


@pytest.mark.parametrize("seq,exc,msg", [
    (_BrokenSequence(ZeroDivisionError("no length")), ZeroDivisionError, "no length"),
    (_BrokenSequence(), LookupError, "item 1 is not there"),
])
def test_out_sequence_errors_pass_through(seq, exc, msg):
    with pytest.raises(exc) as ei:
        acc.sinusoidal_galerkin_far_fill(**small(), out=seq)
    assert str(ei.value) == msg
