"""Complex-wavenumber, swept and extended-kernel twins of the full-kernel moments."""
import mpmath as mp
import numpy as np
import pytest

import _accelerators as acc
from conftest import gauss01
from reference import brute_moments, numpy_ek_moments, random_segments

plain = acc.seg_seg_full_moments_bspline
cplx = acc.seg_seg_full_moments_bspline_cplx
swept = acc.seg_seg_full_moments_bspline_swept
ek = acc.seg_seg_full_moments_bspline_ek
swept_ek = acc.seg_seg_full_moments_bspline_swept_ek


@pytest.fixture
def geom(rng):
    li, ri = random_segments(rng, 4)
    lj, rj = random_segments(rng, 5)
    return li, ri, lj, rj


# ---------------------------------------------------------------- complex k


@pytest.mark.parametrize("k", [3.5 + 0.0j, complex(3.5, -0.0), 3.5, 3])
@pytest.mark.parametrize("n_qp", [3, 10])
def test_cplx_real_axis_is_bit_identical(geom, k, n_qp):
    t, w = gauss01(n_qp)
    ref = plain(*geom, 1e-4, float(np.real(k)), 2, t, w)
    assert np.array_equal(cplx(*geom, 1e-4, k, 2, t, w), ref)


def mp_moments(l1, r1, l2, r2, a2, k, D, n=40):
    """u^p v^q e^{-jkR}/(4 pi R) integrated in mpmath by a 40 x 40 Gauss
    product rule: the pair is well separated, so the rule has converged far
    beyond double precision."""
    x, wx = np.polynomial.legendre.leggauss(n)
    l1, r1, l2, r2 = (mp.matrix(list(map(mp.mpf, v))) for v in (l1, r1, l2, r2))
    L1, L2 = mp.norm(r1 - l1), mp.norm(r2 - l2)
    us = [(mp.mpf(xi) + 1) / 2 for xi in x]
    ws = [mp.mpf(wi) / 2 for wi in wx]
    J = [[mp.mpc(0)] * (D + 1) for _ in range(D + 1)]
    for ta, wa in zip(us, ws):
        pa = l1 + ta * (r1 - l1)
        for tb, wb in zip(us, ws):
            d = pa - (l2 + tb * (r2 - l2))
            R = mp.sqrt(d[0] ** 2 + d[1] ** 2 + d[2] ** 2 + a2)
            g = wa * L1 * wb * L2 * mp.exp(-1j * k * R) / (4 * mp.pi * R)
            for p in range(D + 1):
                for q in range(D + 1):
                    J[p][q] += (ta * L1) ** p * (tb * L2) ** q * g
    return np.array([[complex(v) for v in row] for row in J])


def test_cplx_against_mpmath_double_integral():
    # skew pair, closest distance > half a segment length
    l1, r1 = np.array([0.0, 0, 0]), np.array([1.0, 0, 0])
    l2, r2 = np.array([0.2, 0.8, 0.3]), np.array([0.9, 1.2, 0.9])
    k, a2 = 2 - 0.5j, 1e-4
    t, w = gauss01(16)
    J = cplx(l1[None], r1[None], l2[None], r2[None], a2, k, 2, t, w)[:, :, 0, 0]
    with mp.workdps(25):
        ref = mp_moments(l1, r1, l2, r2, mp.mpf(a2), mp.mpc(k), 2)
    # 16-point Gauss on this smooth kernel: converged far below 1e-10
    np.testing.assert_allclose(J, ref, rtol=1e-10)


def test_cplx_against_brute_force_and_imaginary_k(geom):
    t, w = gauss01(5)
    J = cplx(*geom, 1e-3, 1.5 - 0.7j, 1, t, w)
    ref, S = brute_moments(*geom, 1e-3, 1.5 - 0.7j, 1, t, w)
    assert np.all(np.abs(J - ref) <= 1e-13 * S)  # few-ulp vector cos/sin and exp
    Ji = cplx(*geom, 1e-3, -0.7j, 1, t, w)
    assert np.all(Ji.imag == 0)


def test_cplx_nan_and_underflow(geom):
    t, w = gauss01(3)
    assert np.all(np.isnan(cplx(*geom, 1e-4, complex(1.0, np.nan), 1, t, w)))
    J = cplx(*geom, 1e-4, 1.0 - 1e6j, 1, t, w)  # e^{-1e6 R} underflows
    assert np.all(J == 0)


# ---------------------------------------------------------------- swept


@pytest.mark.parametrize("n_qp", [0, 1, 5, 8])
def test_swept_one_tile_is_bit_identical(geom, n_qp):
    t, w = gauss01(n_qp)
    ks = np.array([2.0, 0.0, -1.3, 2.0, 7.5])
    J = swept(*geom, 1e-4, ks, 2, t, w)
    assert J.shape == (5, 3, 3, 4, 5)
    for kk, k in enumerate(ks):
        assert np.array_equal(J[kk], plain(*geom, 1e-4, k, 2, t, w))
    assert np.array_equal(J[0], J[3])
    assert np.all(J[1].imag == 0)


@pytest.mark.parametrize("n_qp", [9, 10, 17])
def test_swept_several_tiles_agree_to_rounding(geom, n_qp):
    t, w = gauss01(n_qp)
    ks = np.array([0.5, 4.0])
    J = swept(*geom, 1e-4, ks, 1, t, w)
    for kk, k in enumerate(ks):
        ref = plain(*geom, 1e-4, k, 1, t, w)
        # per-tile partial sums added together: a few ulp of the largest term
        np.testing.assert_allclose(J[kk], ref, rtol=1e-13, atol=1e-15 * np.abs(ref).max())


def test_swept_empty_wavenumbers_and_nan_slice(geom):
    t, w = gauss01(3)
    assert swept(*geom, 1e-4, np.zeros(0), 1, t, w).shape == (0, 2, 2, 4, 5)
    J = swept(*geom, 1e-4, np.array([1.0, np.nan, 2.0]), 1, t, w)
    assert np.all(np.isnan(J[1])) and np.all(np.isfinite(J[[0, 2]]))


# ---------------------------------------------------------------- extended kernel


LABELS = {
    "mixed": (np.array([0, 1, -1, 2]), np.array([0, 0, 1, -1, 2])),
    "negative": (np.array([-1, -1, -2, -1]), np.array([-1, -1, -2, -1, -1])),
    "distinct": (np.array([0, 1, 2, 3]), np.array([4, 5, 6, 7, 8])),
}


@pytest.mark.parametrize("D", [1, 2])
@pytest.mark.parametrize("n_qp", [4, 9])
def test_ek_against_numpy(geom, D, n_qp):
    gi, gj = LABELS["mixed"]
    t, w = gauss01(n_qp)
    J = ek(*geom, 1e-4, 3.0, D, t, w, gi, gj, 0.05)
    ref, S = numpy_ek_moments(*geom, 1e-4, 3.0, D, t, w, gi, gj, 0.05)
    assert np.all(np.abs(J - ref) <= 1e-13 * S)
    Js = swept_ek(*geom, 1e-4, np.array([3.0, 1.0]), D, t, w, gi, gj, 0.05)
    tol = 0 if n_qp <= 8 else 1e-13  # one tile: bit for bit
    np.testing.assert_allclose(Js[0], J, rtol=tol, atol=tol * np.abs(J).max())
    ref1, S1 = numpy_ek_moments(*geom, 1e-4, 1.0, D, t, w, gi, gj, 0.05)
    assert np.all(np.abs(Js[1] - ref1) <= 1e-13 * S1)


@pytest.mark.parametrize("labels,a_ek", [("negative", 0.1), ("distinct", 0.1), ("mixed", 0.0)])
@pytest.mark.parametrize("n_qp", [0, 3, 9])
def test_ek_falls_back_to_plain_bit_for_bit(geom, labels, a_ek, n_qp):
    gi, gj = LABELS[labels]
    t, w = gauss01(n_qp)
    ks = np.array([2.0, 0.3])
    assert np.array_equal(ek(*geom, 1e-4, 2.0, 2, t, w, gi, gj, a_ek), plain(*geom, 1e-4, 2.0, 2, t, w))
    assert np.array_equal(swept_ek(*geom, 1e-4, ks, 2, t, w, gi, gj, a_ek), swept(*geom, 1e-4, ks, 2, t, w))


def test_ek_static_limit_and_sign_of_radius(geom):
    gi, gj = LABELS["mixed"]
    t, w = gauss01(4)
    J0 = ek(*geom, 1e-4, 0.0, 1, t, w, gi, gj, 0.07)
    assert np.all(J0.imag == 0)
    assert np.array_equal(ek(*geom, 1e-4, 2.0, 1, t, w, gi, gj, -0.07), ek(*geom, 1e-4, 2.0, 1, t, w, gi, gj, 0.07))


def test_ek_empty_labels_with_no_segments():
    t, w = gauss01(2)
    e = np.zeros((0, 3))
    J = ek(e, e, np.zeros((2, 3)), np.ones((2, 3)), 0.0, 1.0, 1, t, w, np.zeros(0, np.int64), np.zeros(2, np.int64), 0.1)
    assert J.shape == (2, 2, 0, 2)


# ---------------------------------------------------------------- errors

S2 = np.zeros((2, 3))
R1 = np.array([0.5])
G2 = np.zeros(2, np.int64)
DIM = "array has incorrect number of dimensions: "


def deg(name):
    return f"{name}: max_d must be 1 or 2 (add an explicit template instantiation in _accelerators)"


IMK = ("seg_seg_full_moments_bspline_cplx: Im k > 0 is the growing exponential branch; "
       "e^{+jwt} requires Im k <= 0 so e^{-jkR} decays")
COMMON = [
    (dict(seg_l_i=np.zeros(3)), ValueError, DIM + "1; expected 2"),
    (dict(gl_t=np.zeros((1, 1)), seg_r_j=np.zeros((2, 4))), ValueError, DIM + "2; expected 1"),
    (dict(seg_r_j=np.zeros((2, 4))), RuntimeError, "segment endpoint arrays must have shape (N, 3)"),
    (dict(seg_r_i=np.zeros((1, 3))), RuntimeError, "seg_l and seg_r must have matching N"),
    (dict(gl_w=np.zeros(3)), RuntimeError, "gl_t and gl_w must have matching length"),
]


def base_args(name):
    a = dict(seg_l_i=S2, seg_r_i=S2, seg_l_j=S2, seg_r_j=S2, a_squared=1e-4, max_d=1, gl_t=R1, gl_w=R1)
    if "swept" in name:
        a["k_array"] = np.array([1.0])
    else:
        a["k"] = 1.0 - 0.5j if name.endswith("cplx") else 1.0
    if name.endswith("_ek"):
        a.update(group_i=G2, group_j=G2, a_ek=0.1)
    return a


CASES = []
for name in ["seg_seg_full_moments_bspline_cplx", "seg_seg_full_moments_bspline_swept",
             "seg_seg_full_moments_bspline_ek", "seg_seg_full_moments_bspline_swept_ek"]:
    CASES += [(name, dict(max_d=3, seg_l_i=np.zeros(3)), RuntimeError, deg(name)),
              (name, dict(max_d=0), RuntimeError, deg(name))]
    CASES += [(name,) + c for c in COMMON]
    if "swept" in name:
        CASES.append((name, dict(k_array=np.zeros((1, 1)), gl_t=np.zeros((1, 1)), seg_r_i=np.zeros((2, 4))), ValueError, DIM + "2; expected 1"))
    if name.endswith("_ek"):
        CASES += [
            (name, dict(group_i=np.zeros((2, 1), np.int64), seg_r_i=np.zeros((2, 4))), ValueError, DIM + "2; expected 1"),
            (name, dict(group_j=np.zeros(3, np.int64), gl_w=np.zeros(3)), RuntimeError, "gl_t and gl_w must have matching length"),
            (name, dict(group_j=np.zeros(3, np.int64)), RuntimeError, "group_i/group_j must match N_i/N_j"),
            (name, dict(group_i=np.zeros(0, np.int64)), RuntimeError, "group_i/group_j must match N_i/N_j"),
        ]
CASES += [
    ("seg_seg_full_moments_bspline_cplx", dict(k=1 + 5e-324j, max_d=3, seg_l_i=np.zeros(3)), RuntimeError, IMK),
    ("seg_seg_full_moments_bspline_cplx", dict(k=1 + 1j), RuntimeError, IMK),
]


@pytest.mark.parametrize("name,kwargs,exc,msg", CASES)
def test_errors(name, kwargs, exc, msg):
    args = base_args(name)
    args.update(kwargs)
    with pytest.raises(exc) as ei:
        getattr(acc, name)(**args)
    assert str(ei.value) == msg
