"""Same-edge moments: closed-form static moments of a uniform edge and the
swept smooth remainder, with their extended-kernel twins."""

import json
import math
import pathlib

import mpmath as mp
import numpy as np
import pytest

import _accelerators as acc

INV_4PI = 1.0 / (4.0 * math.pi)
PQ = [(p, q) for p in range(3) for q in range(3)]

_ref_rows = json.loads((pathlib.Path(__file__).parent / "data" / "static_moments_ref.json").read_text())["rows"]
# (kind, p, q, offset, a) -> moment over unit intervals, no 1/(4 pi);
# made by tests/data/make_static_moments_ref.py (mpmath, two independent methods).
REF = {(k, p, q, d, float(a)): float(v) for k, p, q, d, a, v in _ref_rows}

# Closed forms sum corner terms that cancel (~1e-14 measured, 1e-12 promised);
# the series converges like 0.5^n and sums without cancellation (~1e-15 measured).
RTOL_CLOSED = 1e-12
RTOL_SERIES = 1e-14


def _is_series(d, a):
    return 1.0 / math.hypot(d, a) <= 0.5


def _rtol(d, *radii):
    return RTOL_SERIES if all(_is_series(d, r) for r in radii) else RTOL_CLOSED


def _cell(J, p, q, d):
    """Entry (p, q) at offset d = j - i (first row or first column)."""
    return J[p, q, 0, d] if d >= 0 else J[p, q, -d, 0]


# ---------------------------------------------------------------------------
# Closed-form static moments

A_PLAIN = [1e-4, 0.05, 0.1, 1.0, 1.9, 2.5]
# (a, a_ek): equal radii, and the two unequal pairs where one radius puts the
# self term on the series and the other on the closed forms.
A_EK = [(a, a) for a in A_PLAIN] + [(0.1, 0.2), (2.5, 0.1)]
OFFSETS = [0, 1, -1, 2, -2, 3, 10, 300]


@pytest.mark.parametrize("a", A_PLAIN)
def test_static_plain_matches_mpmath(a):
    J = acc.seg_seg_static_moments_bspline_uniform(1.0, a, 301, 2)
    for d in OFFSETS:
        for p, q in PQ:
            ref = REF["J", p, q, d, a] * INV_4PI
            assert _cell(J, p, q, d) == pytest.approx(ref, rel=_rtol(d, a), abs=0), (d, p, q)


@pytest.mark.parametrize("a, a_ek", A_EK)
def test_static_ek_matches_mpmath(a, a_ek):
    Jp = acc.seg_seg_static_moments_bspline_uniform(1.0, a, 301, 2)
    Je = acc.seg_seg_static_moments_bspline_uniform_ek(1.0, a, 301, 2, a_ek)
    for d in OFFSETS:
        for p, q in PQ:
            j_ref, d_ref = REF["J", p, q, d, a], REF["D", p, q, d, a_ek]
            tol = _rtol(d, a, a_ek)
            assert _cell(Je, p, q, d) == pytest.approx((j_ref + d_ref) * INV_4PI, rel=tol, abs=0)
            # The correction alone, as far as the subtraction resolves it
            # (a few ulp of the plain value).
            diff = (_cell(Je, p, q, d) - _cell(Jp, p, q, d)) / INV_4PI
            assert abs(diff - d_ref) <= tol * abs(d_ref) + 4e-16 * abs(j_ref), (d, p, q)


@pytest.mark.parametrize("ek", [False, True])
def test_static_offset_3000(ek):
    # The largest table: every corner term of the closed forms
    # would cancel here; the series keeps full precision.
    a, a_ek = (0.05, 0.2) if ek else (1e-4, None)
    if ek:
        J = acc.seg_seg_static_moments_bspline_uniform_ek(1.0, a, 3001, 2, a_ek)
    else:
        J = acc.seg_seg_static_moments_bspline_uniform(1.0, a, 3001, 2)
    for p, q in PQ:
        # Offset -3000 is offset 3000 with the roles of p and q exchanged.
        for cell, (pp, qq) in ((J[p, q, 0, 3000], (p, q)), (J[p, q, 3000, 0], (q, p))):
            ref = REF["J", pp, qq, 3000, a] + (REF["D", pp, qq, 3000, a_ek] if ek else 0.0)
            assert cell == pytest.approx(ref * INV_4PI, rel=RTOL_SERIES, abs=0), (p, q)


@pytest.mark.parametrize(
    "name, offsets",
    [("self_below", [0]), ("self_above", [0]), ("nbr_below", [1, -1]), ("nbr_above", [1, -1])],
)
def test_static_continuous_across_switch(name, offsets):
    # a = 2h(1 -+ 1e-9) puts the self term on either side of the switch,
    # a^2 = 3h^2(1 -+ 1e-9) the neighbours; each side against its own value.
    a = {
        "self_below": 2.0 * (1 - 1e-9),
        "self_above": 2.0 * (1 + 1e-9),
        "nbr_below": math.sqrt(3.0 * (1 - 1e-9)),
        "nbr_above": math.sqrt(3.0 * (1 + 1e-9)),
    }[name]
    assert _is_series(offsets[0], a) == name.endswith("above")
    Jp = acc.seg_seg_static_moments_bspline_uniform(1.0, a, 3, 2)
    Je = acc.seg_seg_static_moments_bspline_uniform_ek(1.0, a, 3, 2, a)
    tol = _rtol(offsets[0], a)
    for d in offsets:
        for p, q in PQ:
            j_ref, d_ref = REF["J", p, q, d, a], REF["D", p, q, d, a]
            assert _cell(Jp, p, q, d) == pytest.approx(j_ref * INV_4PI, rel=tol, abs=0)
            assert _cell(Je, p, q, d) == pytest.approx((j_ref + d_ref) * INV_4PI, rel=tol, abs=0)


@pytest.mark.parametrize("h", [1e-8, 5e-6, 1e-3, 1.0, 3e4, 1e5])
@pytest.mark.parametrize("ek", [False, True])
def test_static_scales_as_h_power(h, ek):
    # J_pq(h, a) = h^(p+q+1) J_pq(1, a/h), and D likewise; the literal series
    # overflowed/underflowed into NaN for h <= 5e-6 and h >= 3e4 (a = 0.1h).
    a = 0.1 * h
    N = 4
    J = (
        acc.seg_seg_static_moments_bspline_uniform_ek(h, a, N, 2, 0.2 * h)
        if ek
        else acc.seg_seg_static_moments_bspline_uniform(h, a, N, 2)
    )
    assert np.isfinite(J).all()
    for d in (0, 1, -1, 2, 3):
        for p, q in PQ:
            ref = REF["J", p, q, d, 0.1] + (REF["D", p, q, d, 0.2] if ek else 0.0)
            want = ref * INV_4PI * h ** (p + q + 1)
            # a/h = 0.1 only to rounding: a few ulp more than the table test.
            assert _cell(J, p, q, d) == pytest.approx(want, rel=2 * _rtol(d, 0.1, 0.2), abs=0)


@pytest.mark.parametrize("ek", [False, True])
def test_static_toeplitz_and_symmetry(ek):
    N = 7
    J = (
        acc.seg_seg_static_moments_bspline_uniform_ek(0.7, 0.03, N, 2, 0.05)
        if ek
        else acc.seg_seg_static_moments_bspline_uniform(0.7, 0.03, N, 2)
    )
    assert J.shape == (3, 3, N, N) and J.dtype == np.float64 and J.flags.c_contiguous
    for p, q in PQ:
        for d in range(-(N - 1), N):
            diag = np.diagonal(J[p, q], offset=d)
            assert np.all(diag == diag[0])  # one table value per offset, copied
    # Symmetric kernel: (p, q, i, j) <-> (q, p, j, i), different forms -> rounding only.
    np.testing.assert_allclose(J, J.transpose(1, 0, 3, 2), rtol=1e-13, atol=0)


def test_static_small_cases():
    J = acc.seg_seg_static_moments_bspline_uniform(1.0, 0.1, 1, 2)
    assert J.shape == (3, 3, 1, 1)
    J0 = acc.seg_seg_static_moments_bspline_uniform(1.0, 0.1, 5, 0)
    assert J0.shape == (1, 1, 5, 5)
    np.testing.assert_array_equal(J0[0, 0], acc.seg_seg_static_moments_bspline_uniform(1.0, 0.1, 5, 2)[0, 0])
    # Self term in closed form: 2 (h asinh(h/a) - sqrt(h^2 + a^2) + a)/(4 pi).
    assert J[0, 0, 0, 0] == pytest.approx(0.33314875908466, rel=1e-13)
    # a_ek = 0 is the plain kernel exactly, not NaN.
    np.testing.assert_array_equal(
        acc.seg_seg_static_moments_bspline_uniform_ek(1.0, 0.1, 5, 2, 0.0),
        acc.seg_seg_static_moments_bspline_uniform(1.0, 0.1, 5, 2),
    )
    # a = 0: 1/|x - y| diverges on the self pair only; the neighbours (their
    # values are checked in test_finite_limits.py) and the series stay finite.
    Ja = acc.seg_seg_static_moments_bspline_uniform(1.0, 0.0, 4, 1)
    self_ = np.eye(4, dtype=bool)
    assert np.all(Ja[:, :, self_] == np.inf) and np.isfinite(Ja[:, :, ~self_]).all()


@pytest.mark.parametrize("fn", ["plain", "ek"])
def test_static_errors(fn):
    f = (
        acc.seg_seg_static_moments_bspline_uniform
        if fn == "plain"
        else lambda h, a, N, max_d: acc.seg_seg_static_moments_bspline_uniform_ek(h, a, N, max_d, 0.1)
    )
    for max_d in (3, -1):
        with pytest.raises(RuntimeError, match=r"^max_d out of range \[0, 2\]$"):
            f(1.0, 0.1, 0, max_d)  # the degree check comes before the N = 0 table error
    with pytest.raises(ValueError) as ei:
        f(1.0, 0.1, 0, 1)
    assert type(ei.value) is ValueError
    assert str(ei.value) == "cannot create std::vector larger than max_size()"
    # N whose (max_d+1)^2 N^2 doubles overflow a signed size is named as too large
    # (before, 2**63 read "negative dimensions are not allowed").
    for N in (2**31, 2**40, 2**63, 2**64 - 1):
        with pytest.raises(ValueError, match=r"^N is too large: the \(max_d\+1, max_d\+1, N, N\) "
                                             r"result cannot be allocated$"):
            f(1.0, 0.1, N, 2)
    for bad in [dict(N=-1), dict(N=2.5), dict(h="x")]:
        args = dict(h=1.0, a=0.1, N=2, max_d=1) | bad
        with pytest.raises(TypeError):
            f(**args) if fn == "plain" else acc.seg_seg_static_moments_bspline_uniform_ek(**args, a_ek=0.1)


# ---------------------------------------------------------------------------
# Swept smooth remainder


@mp.workdps(40)
def _mp_remainder(R, W, ks, a_ek=None):
    """The double sum of the contract, term by term in mpmath (40 digits)."""
    n_d, N, n_qp = W.shape
    out = np.empty((len(ks), n_d, n_d, N, N), complex)
    Rm = [[mp.mpf(float(x)) for x in row] for row in R]
    for kk, k in enumerate(ks):
        k = mp.mpf(float(k))
        G = {}
        for a_idx in range(N * n_qp):
            for b_idx in range(N * n_qp):
                r = Rm[a_idx][b_idx]
                g = mp.expm1(-1j * k * r)
                if a_ek is not None:
                    ae = mp.mpf(a_ek)
                    t1, t2 = ae**4 / (4 * r**4), ae**2 / (2 * r**2)
                    kr = k * r
                    fac = 1 + t1 * ((3 - kr * kr) + 3j * kr) - t2 * (1 + 1j * kr)
                    g = g * fac + (fac - (1 + 3 * t1 - t2))
                G[a_idx, b_idx] = g / (4 * mp.pi * r)
        for p in range(n_d):
            for P in range(n_d):
                for i in range(N):
                    for j in range(N):
                        s = mp.mpc(0)
                        for q in range(n_qp):
                            for r_ in range(n_qp):
                                w = mp.mpf(float(W[p, i, q])) * mp.mpf(float(W[P, j, r_]))
                                s += w * G[i * n_qp + q, j * n_qp + r_]
                        out[kk, p, P, i, j] = complex(s)
    return out


def _random_case(N, n_qp, n_d):
    rng = np.random.default_rng(42)
    R = rng.uniform(0.2, 1.5, (N * n_qp, N * n_qp))
    R = 0.5 * (R + R.T)
    W = rng.uniform(0.05, 1.0, (n_d, N, n_qp))
    return R, W


@pytest.mark.parametrize("N, n_qp, n_d", [(3, 3, 3), (2, 8, 2), (2, 1, 1)])
@pytest.mark.parametrize("a_ek", [None, 0.15])
def test_remainder_matches_mpmath_sum(N, n_qp, n_d, a_ek):
    # n_qp = 3, 8, 1: 9 pairs (two vector sine calls + scalar tail), 64 pairs
    # (vector only), 1 pair (scalar only). kR < pi keeps every term of one sign,
    # so the sums do not cancel and rtol 1e-13 is a rounding bound.
    R, W = _random_case(N, n_qp, n_d)
    ks = np.array([0.4, 2.0, 1e-3])
    got = (
        acc.seg_seg_reg_moments_bspline_swept(R, W, ks)
        if a_ek is None
        else acc.seg_seg_reg_moments_bspline_swept_ek(R, W, ks, a_ek)
    )
    assert got.shape == (3, n_d, n_d, N, N) and got.dtype == np.complex128
    np.testing.assert_allclose(got, _mp_remainder(R, W, ks, a_ek), rtol=1e-13, atol=0)


@pytest.mark.parametrize("ek", [False, True])
def test_remainder_k_symmetries(ek):
    R, W = _random_case(3, 4, 3)
    f = (lambda k: acc.seg_seg_reg_moments_bspline_swept_ek(R, W, k, 0.2)) if ek else (
        lambda k: acc.seg_seg_reg_moments_bspline_swept(R, W, k))
    ks = np.array([0.0, 0.7, 3.1])
    J = f(ks)
    # e^0 - 1 = 0 and fac = fac_static at k = 0: exact zeros, both parts.
    assert np.all(J[0] == 0)
    # -k conjugates every sine and leaves sin^2 alone (odd sine: to rounding).
    np.testing.assert_allclose(f(-ks), J.conj(), rtol=1e-15, atol=0)


@pytest.mark.parametrize("ek", [False, True])
def test_remainder_small_kR_real_part(ek):
    # Re (e^{-jkR} - 1)/(4 pi R) = -k^2 R/(8 pi) (1 - (kR)^2/12 + ...): at
    # kR = 1e-8 the correction is 1e-17, so the leading term is exact to
    # rounding; a cosine would give 0 here. a_ek = 0 leaves fac = 1.
    R0 = 0.7
    k = 1e-8 / R0
    R, W, ks = np.array([[R0]]), np.ones((1, 1, 1)), np.array([k])
    J = acc.seg_seg_reg_moments_bspline_swept_ek(R, W, ks, 0.0) if ek else acc.seg_seg_reg_moments_bspline_swept(R, W, ks)
    assert J[0, 0, 0, 0, 0].real == pytest.approx(-(k**2) * R0 / (8 * math.pi), rel=4e-16, abs=0)
    assert J[0, 0, 0, 0, 0].imag == pytest.approx(-k * R0 / (4 * math.pi * R0), rel=4e-16, abs=0)


def _gauss01(n):
    x, w = np.polynomial.legendre.leggauss(n)
    return 0.5 * (x + 1), 0.5 * w


def _edge(N, h, n_qp):
    """Uniform straight edge along a tilted axis, the remainder's R table and weights."""
    axis = np.array([1.0, 2.0, 2.0]) / 3.0
    origin = np.array([0.3, -0.2, 0.5])
    seg_l = origin + np.outer(np.arange(N) * h, axis)
    seg_r = origin + np.outer((np.arange(N) + 1) * h, axis)
    t, w = _gauss01(n_qp)
    pos = (1 - t)[None, :, None] * seg_l[:, None, :] + t[None, :, None] * seg_r[:, None, :]
    pos = pos.reshape(N * n_qp, 3)
    L = np.linalg.norm(seg_r - seg_l, axis=1)
    u = t[None, :] * L[:, None]
    wu = np.stack([w[None, :] * L[:, None] * u**p for p in range(3)])
    d2 = ((pos[:, None, :] - pos[None, :, :]) ** 2).sum(-1)
    return seg_l, seg_r, t, w, d2, wu


def test_remainder_matches_integral_off_diagonal():
    # Away from the self and neighbour pairs the remainder's integrand is smooth
    # on the rectangle, so the 8-point double sum is the integral to ~1e-13;
    # the reference is a 40 x 40 Gauss product in numpy.
    N, h, a, k = 5, 0.5, 0.05, 2.0
    _, _, _, _, d2, wu = _edge(N, h, 8)
    J = acc.seg_seg_reg_moments_bspline_swept(np.sqrt(d2 + a * a), wu, np.array([k]))[0]
    t, w = _gauss01(40)
    u = t * h
    for i, j in [(0, 2), (0, 4), (3, 1)]:
        x = i * h + u
        y = j * h + u
        R = np.sqrt((x[:, None] - y[None, :]) ** 2 + a * a)
        G = (-2 * np.sin(k * R / 2) ** 2 - 1j * np.sin(k * R)) / (4 * np.pi * R)
        for p, P in PQ:
            ref = np.einsum("a,b,ab->", w * h * u**p, w * h * u**P, G)
            assert J[p, P, i, j] == pytest.approx(ref, rel=1e-12, abs=0)


@pytest.mark.parametrize("k", [0.3, 2.5])
def test_static_plus_remainder_equals_full_moments(k):
    # Static + remainder is the whole kernel: on pairs |i - j| >= 2 of a uniform
    # edge the 8-point rule resolves 1/R of the full-kernel path to ~1e-12
    # (fewer points leave its Gauss error visible).
    N, h, a = 6, 0.4, 0.02
    seg_l, seg_r, t, w, d2, wu = _edge(N, h, 8)
    L = np.linalg.norm(seg_r[0] - seg_l[0])
    J_static = acc.seg_seg_static_moments_bspline_uniform(L, a, N, 2)
    J_reg = acc.seg_seg_reg_moments_bspline_swept(np.sqrt(d2 + a * a), wu, np.array([k]))[0]
    J_full = acc.seg_seg_full_moments_bspline(seg_l, seg_r, seg_l, seg_r, a * a, k, 2, t, w)
    far = np.abs(np.subtract.outer(np.arange(N), np.arange(N))) >= 2
    np.testing.assert_allclose((J_static + J_reg)[:, :, far], J_full[:, :, far], rtol=1e-11, atol=0)


@pytest.mark.parametrize("ek", [False, True])
def test_remainder_shapes_and_symmetry(ek):
    f = (lambda R, W, k: acc.seg_seg_reg_moments_bspline_swept_ek(R, W, k, 0.1)) if ek else (
        acc.seg_seg_reg_moments_bspline_swept)
    R, W = _random_case(3, 2, 2)
    assert f(R, W, np.zeros(0)).shape == (0, 2, 2, 3, 3)
    assert f(np.zeros((0, 0)), np.zeros((2, 0, 4)), np.ones(2)).shape == (2, 2, 2, 0, 0)
    assert f(R, np.zeros((0, 3, 2)), np.ones(2)).shape == (2, 0, 0, 3, 3)
    J0 = f(np.zeros((0, 0)), np.zeros((2, 3, 0)), np.ones(2))  # empty rule
    assert J0.shape == (2, 2, 2, 3, 3) and np.all(J0 == 0)
    # A symmetric table gives J[k, p, P, i, j] = J[k, P, p, j, i] to rounding.
    J = f(R, W, np.array([0.5, 1.5]))
    np.testing.assert_allclose(J, J.transpose(0, 2, 1, 4, 3), rtol=1e-14, atol=0)
    # The cap values themselves are accepted.
    R8, W8 = _random_case(1, 8, 8)
    assert f(R8, W8, np.ones(1)).shape == (1, 8, 8, 1, 1)


NQP_MSG = (
    "n_qp > 8 not supported on the same-edge reg kernel (L1-sized stack scratch, not yet tiled); "
    "the caller should have taken the numpy path"
)
R_MSG = "R must be (N*n_qp, N*n_qp) consistent with wu_pow (n_d, N, n_qp)"


@pytest.mark.parametrize("ek", [False, True])
@pytest.mark.parametrize(
    "R_shape, W_shape, k_shape, exc, msg",
    [
        ((4,), (1, 2, 2), (1,), ValueError, "array has incorrect number of dimensions: 1; expected 2"),
        ((4, 4), (2, 2), (1,), ValueError, "array has incorrect number of dimensions: 2; expected 3"),
        ((4, 4), (1, 2, 2), (1, 1), ValueError, "array has incorrect number of dimensions: 2; expected 1"),
        ((4, 4, 1), (2, 2), (1, 1), ValueError, "array has incorrect number of dimensions: 3; expected 2"),
        ((4, 5), (1, 2, 2), (1,), RuntimeError, R_MSG),
        ((3, 4), (1, 2, 2), (1,), RuntimeError, R_MSG),
        ((9, 9), (9, 1, 9), (1,), RuntimeError, "n_d too large (max_d must be <= 7)"),
        ((9, 9), (8, 1, 9), (1,), RuntimeError, NQP_MSG),
        ((8, 8), (9, 1, 9), (1,), RuntimeError, R_MSG),
    ],
)
def test_remainder_errors(ek, R_shape, W_shape, k_shape, exc, msg):
    R, W, k = np.ones(R_shape), np.ones(W_shape), np.ones(k_shape)
    with pytest.raises(exc) as ei:
        if ek:
            acc.seg_seg_reg_moments_bspline_swept_ek(R, W, k, 0.1)
        else:
            acc.seg_seg_reg_moments_bspline_swept(R, W, k)
    assert type(ei.value) is exc and str(ei.value) == msg


def test_remainder_binding_refusals():
    R, W, k = np.ones((2, 2)), np.ones((1, 1, 2)), np.ones(1)
    with pytest.raises(TypeError):
        acc.seg_seg_reg_moments_bspline_swept_ek(R, W, k, "x")
    with pytest.raises(TypeError):
        acc.seg_seg_reg_moments_bspline_swept(R, W)


# ---------------------------------------------------------------------------
# Registration

def test_registration_order_and_docstrings():
    names = [n for n in vars(acc) if not n.startswith("__")]
    order = [
        "BSPLINE_MAX_N_QP",
        "BSPLINE_SAME_EDGE_MAX_N_QP",
        "seg_seg_reg_moments_bspline_swept",
        "seg_seg_reg_moments_bspline_swept_ek",
        "seg_seg_full_moments_bspline",
        "seg_seg_static_moments_bspline_uniform",
        "seg_seg_static_moments_bspline_uniform_ek",
        "assemble_Z_bspline",
    ]
    pos = [names.index(n) for n in order]
    assert pos == sorted(pos)
    assert type(acc.BSPLINE_SAME_EDGE_MAX_N_QP) is int and acc.BSPLINE_SAME_EDGE_MAX_N_QP == 8
    assert acc.seg_seg_static_moments_bspline_uniform.__doc__.rstrip().endswith(
        "Returns J_static of shape (max_d+1, max_d+1, N, N), with the 1/(4π) prefactor folded in.")
    assert "the moments of -a_ek^2/(2R^3) + 3 a_ek^4/(4R^5)" in acc.seg_seg_static_moments_bspline_uniform_ek.__doc__
    assert acc.seg_seg_reg_moments_bspline_swept_ek.__doc__.rstrip().endswith(
        "Same-edge blocks are eligible in their entirety, so there are no per-pair group labels.")
    # Every argument by keyword.
    R, W = _random_case(1, 1, 1)
    acc.seg_seg_reg_moments_bspline_swept_ek(R=R, wu_pow=W, k_array=np.ones(1), a_ek=0.1)
    acc.seg_seg_static_moments_bspline_uniform_ek(h=1.0, a=0.1, N=2, max_d=1, a_ek=0.1)
