import numpy as np
import pytest

import _accelerators as acc
from conftest import gauss01
from reference import brute_moments, random_segments

f = acc.seg_seg_full_moments_bspline


@pytest.mark.parametrize("D", [1, 2])
@pytest.mark.parametrize("n_qp", [0, 1, 3, 8, 10, 16])
def test_against_brute_force(rng, D, n_qp):
    li, ri = random_segments(rng, 5)
    lj, rj = random_segments(rng, 4)
    t, w = gauss01(n_qp)
    a2, k = 1e-4, 7.3
    J = f(li, ri, lj, rj, a2, k, D, t, w)
    assert J.dtype == np.complex128 and J.shape == (D + 1, D + 1, 5, 4)
    if n_qp == 0:
        assert np.all(J == 0)
        return
    ref, S = brute_moments(li, ri, lj, rj, a2, k, D, t, w)
    # vector cos/sin differ from numpy's by a few ulp per term; the sums cancel,
    # so compare against the scale of the terms.
    assert np.all(np.abs(J - ref) <= 1e-13 * S)


def test_swap_gives_transpose(rng):
    li, ri = random_segments(rng, 3)
    lj, rj = random_segments(rng, 6)
    t, w = gauss01(5)
    J = f(li, ri, lj, rj, 0.01, 3.0, 2, t, w)
    JT = f(lj, rj, li, ri, 0.01, 3.0, 2, t, w)
    # R is symmetric in the two nodes: only the summation order differs.
    np.testing.assert_allclose(JT, J.transpose(1, 0, 3, 2), rtol=1e-13, atol=0)


def test_reversal_changes_local_coordinate(rng):
    # u measured from the other end: u' = L - u, so the reversed moments are
    # binomial mixtures of the forward ones.
    li, ri = random_segments(rng, 2)
    lj, rj = random_segments(rng, 2)
    t, w = gauss01(6)  # symmetric rule: reversal maps nodes onto nodes
    D = 2
    J = f(li, ri, lj, rj, 1e-3, 2.0, D, t, w)
    Jr = f(ri, li, lj, rj, 1e-3, 2.0, D, t, w)
    L = np.linalg.norm(ri - li, axis=1)
    # (L - u)^p = sum_s C(p, s) L^(p-s) (-u)^s
    from math import comb

    expect = np.zeros_like(J)
    for p in range(D + 1):
        for s in range(p + 1):
            expect[p] += comb(p, s) * (L[None, :, None] ** (p - s)) * (-1) ** s * J[s]
    scale = np.abs(J).max()
    np.testing.assert_allclose(Jr, expect, rtol=0, atol=1e-13 * scale)
    assert not np.allclose(Jr[1:], J[1:])


def test_rigid_motion_invariance(rng):
    li, ri = random_segments(rng, 3)
    lj, rj = random_segments(rng, 3)
    t, w = gauss01(4)
    Q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    shift = np.array([0.3, -1.2, 2.0])
    move = lambda x: x @ Q.T + shift  # noqa: E731
    J = f(li, ri, lj, rj, 1e-4, 5.0, 2, t, w)
    Jm = f(move(li), move(ri), move(lj), move(rj), 1e-4, 5.0, 2, t, w)
    # lengths and distances are preserved up to rounding of the motion.
    np.testing.assert_allclose(Jm, J, rtol=1e-12, atol=1e-14 * np.abs(J).max())


@pytest.mark.parametrize("ni,nj", [(0, 3), (3, 0), (0, 0)])
def test_empty_segment_lists(ni, nj):
    t, w = gauss01(3)
    J = f(np.zeros((ni, 3)), np.ones((ni, 3)), np.zeros((nj, 3)), np.ones((nj, 3)), 0.0, 1.0, 1, t, w)
    assert J.shape == (2, 2, ni, nj)


def test_static_limit_is_real(rng):
    li, ri = random_segments(rng, 2)
    t, w = gauss01(8)
    J = f(li, ri, li + 2.0, ri + 2.0, 1e-4, 0.0, 1, t, w)
    assert np.all(J.imag == 0)


SEG = np.zeros((2, 3))
RULE = np.array([0.5])
DIM_ERR = "array has incorrect number of dimensions: "


@pytest.mark.parametrize(
    "kwargs,exc,msg",
    [
        # degree first, even with malformed arrays
        (dict(max_d=0), RuntimeError, "seg_seg_full_moments_bspline: max_d must be 1 or 2 (add an explicit template instantiation in _accelerators)"),
        (dict(max_d=3, seg_l_i=np.zeros(3)), RuntimeError, "seg_seg_full_moments_bspline: max_d must be 1 or 2 (add an explicit template instantiation in _accelerators)"),
        (dict(max_d=-1), RuntimeError, "seg_seg_full_moments_bspline: max_d must be 1 or 2 (add an explicit template instantiation in _accelerators)"),
        # dimension checks in view order, before shape checks
        (dict(seg_l_i=np.zeros(3)), ValueError, DIM_ERR + "1; expected 2"),
        (dict(seg_r_j=np.zeros((1, 2, 3)), seg_l_i=np.zeros((2, 4))), ValueError, DIM_ERR + "3; expected 2"),
        (dict(gl_w=np.zeros((1, 1)), seg_l_i=np.zeros((2, 4))), ValueError, DIM_ERR + "2; expected 1"),
        (dict(seg_r_i=np.zeros((2, 2))), RuntimeError, "segment endpoint arrays must have shape (N, 3)"),
        (dict(seg_l_j=np.zeros((3, 3))), RuntimeError, "seg_l and seg_r must have matching N"),
        (dict(gl_t=np.zeros(2), seg_l_j=np.zeros((3, 3))), RuntimeError, "seg_l and seg_r must have matching N"),
        (dict(gl_t=np.zeros(2)), RuntimeError, "gl_t and gl_w must have matching length"),
    ],
)
def test_errors(kwargs, exc, msg):
    args = dict(seg_l_i=SEG, seg_r_i=SEG, seg_l_j=SEG, seg_r_j=SEG, a_squared=1e-4, k=1.0,
                max_d=1, gl_t=RULE, gl_w=RULE)
    args.update(kwargs)
    with pytest.raises(exc) as ei:
        f(**args)
    assert str(ei.value) == msg


def test_bool_degree_is_one():
    t, w = gauss01(2)
    J = f(SEG, SEG + 1, SEG + 3, SEG + 4, 0.0, 1.0, True, t, w)
    assert J.shape == (2, 2, 2, 2)
