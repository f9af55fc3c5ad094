import ctypes

import numpy as np
import pytest

import _accelerators as acc
from conftest import gauss01
from reference import einsum_Z

asm = acc.assemble_Z_bspline


@pytest.fixture
def tables(rng):
    def make(D, n_basis=7, N=5):
        J = rng.normal(size=(D + 1, D + 1, N, N)) + 1j * rng.normal(size=(D + 1, D + 1, N, N))
        supp = rng.integers(0, N, (n_basis, D + 1))
        supp[0, :] = 2  # two slots naming one segment each count on their own
        polys = rng.normal(size=(n_basis, D + 1, D + 1))
        td = rng.uniform(-1, 1, (N, N))
        return J, supp, polys, td

    return make


@pytest.mark.parametrize("D", [1, 2])
def test_against_einsum(tables, D):
    J, supp, polys, td = tables(D)
    omega, eps, mu = 2.1e9, 8.854e-12, 1.2566e-6
    Z = asm(J, supp, polys, td, omega, eps, mu, D)
    ref = einsum_Z(J, supp, polys, td, omega, eps, mu)
    assert Z.shape == ref.shape and Z.dtype == np.complex128
    # only the summation order differs; a few ulp of the largest term.
    np.testing.assert_allclose(Z, ref, rtol=1e-12, atol=1e-13 * np.abs(ref).max())


def test_zero_tangent_dots_leave_charge_term(tables):
    J, supp, polys, td = tables(2)
    Z = asm(J, supp, polys, np.zeros_like(td), 3.0, 0.5, 7.0, 2)
    ref = einsum_Z(J, supp, polys, np.zeros_like(td), 3.0, 0.5, 7.0)
    np.testing.assert_allclose(Z, ref, rtol=1e-12, atol=1e-14 * np.abs(ref).max())


def test_constant_bases_have_no_charge_term(tables):
    J, supp, polys, td = tables(2)
    polys[:, :, 1:] = 0.0
    # A charge factor of 1/(omega eps) ~ 3e299: any charge contribution at all
    # would dwarf the vector-potential term, which must come out alone.
    Z = asm(J, supp, polys, td, 3.0, 1e-300, 7.0, 2)
    zA = einsum_Z(J, supp, polys, td, 3.0, 1e-300, 7.0)  # derivative coefficients all zero
    np.testing.assert_allclose(Z, zA, rtol=1e-12, atol=1e-13 * np.abs(zA).max())


def test_single_coefficient_case(tables):
    J, supp, polys, td = tables(1, n_basis=2)
    supp[:] = [[1, 3], [4, 0]]
    polys[:] = 0.0
    polys[0, 0, 1] = 1.5  # c on segment 1
    polys[1, 1, 1] = -0.7  # c' on segment 0
    Z = asm(J, supp, polys, td, 2.0, 0.25, 3.0, 1)
    zA = td[1, 0] * 1.5 * -0.7 * J[1, 1, 1, 0]
    zPhi = 1.5 * -0.7 * J[0, 0, 1, 0]
    assert Z[0, 1] == pytest.approx(1j * 6.0 * zA - 1j * 2.0 * zPhi, rel=1e-15)


def test_empty_basis_never_polls():
    flag = ctypes.c_int32(1)
    Z = asm(np.zeros((2, 2, 3, 3), complex), np.zeros((0, 2), np.int64), np.zeros((0, 2, 2)),
            np.zeros((3, 3)), 1.0, 1.0, 1.0, 1, ctypes.addressof(flag))
    assert Z.shape == (0, 0)


def test_parallel_wires_against_galerkin_integral():
    """Hat bases (D = 1) on two separated parallel wires against a direct
    double integral of the mixed-potential EFIE with the same kernel."""
    h, d, a = 0.1, 0.3, 1e-3
    k = 2 * np.pi / 1.5
    omega, mu = 2 * np.pi * 2e8, 4e-7 * np.pi
    eps = k**2 / (omega**2 * mu)
    # wire 1 along x at y = 0, wire 2 at y = d, each of two segments
    segl = np.array([[0, 0, 0], [h, 0, 0], [0.02, d, 0], [0.02 + h, d, 0]], float)
    segr = segl + [h, 0, 0]
    t, w = gauss01(10)
    J = acc.seg_seg_full_moments_bspline(segl, segr, segl, segr, a * a, k, 1, t, w)
    supp = np.array([[0, 1], [2, 3]])
    polys = np.array([[[0, 1 / h], [1, -1 / h]]] * 2)  # rising then falling
    td = np.ones((4, 4))
    Z = asm(J, supp, polys, td, omega, eps, mu, 1)

    # direct: basis f(s) on arc length s in [0, 2h], f' = +-1/h
    x, wx = np.polynomial.legendre.leggauss(60)
    s = np.concatenate([(x + 1) * h / 2, h + (x + 1) * h / 2])
    ws = np.concatenate([wx, wx]) * h / 2
    fv = np.where(s < h, s / h, 2 - s / h)
    df = np.where(s < h, 1 / h, -1 / h)
    starts = [np.array([0.0, 0, 0]), np.array([0.02, d, 0])]
    pts = [st + s[:, None] * [1, 0, 0] for st in starts]
    Zref = np.empty((2, 2), complex)
    for m in range(2):
        for n in range(2):
            R = np.sqrt(np.sum((pts[m][:, None] - pts[n][None]) ** 2, -1) + a * a)
            G = np.exp(-1j * k * R) / (4 * np.pi * R)
            A = np.einsum("i,j,i,j,ij", ws, ws, fv, fv, G)
            P = np.einsum("i,j,i,j,ij", ws, ws, df, df, G)
            Zref[m, n] = 1j * omega * mu * A - 1j * P / (omega * eps)
    # off-diagonal: smooth kernel, both rules converged far below 1e-10
    np.testing.assert_allclose(Z[0, 1], Zref[0, 1], rtol=1e-10)
    np.testing.assert_allclose(Z[1, 0], Zref[1, 0], rtol=1e-10)
    # (self terms need the same-edge singular treatment, not this rule)


def big_problem(n_basis=3000, N=64, seed=3):
    r = np.random.default_rng(seed)
    J = r.normal(size=(3, 3, N, N)) + 1j * r.normal(size=(3, 3, N, N))
    return (J, r.integers(0, N, (n_basis, 3)), r.normal(size=(n_basis, 3, 3)),
            r.normal(size=(N, N)), 1.0, 1.0, 1.0, 2)


def test_cancel_flag_already_set():
    flag = ctypes.c_int32(5)
    with pytest.raises(acc.AcceleratorAborted) as ei:
        asm(*big_problem(n_basis=50), cancel_flag=ctypes.addressof(flag))
    assert str(ei.value) == "accelerator solve aborted"
    assert ei.value.args == ("accelerator solve aborted",)
    assert flag.value == 5  # never written by the call


def test_default_cancel_flag_never_polls():
    # flag 0 is not an address: a poll would crash
    Z = asm(*big_problem(n_basis=40))
    assert Z.shape == (40, 40)


def test_safe_support_range():
    J = np.zeros((2, 2, 4, 4), complex)
    polys = np.zeros((1, 2, 2))
    prefix = "assemble_Z_bspline: support_seg entries must lie in [0, N) for the segment axes of J and td_all"
    cases = [
        ([[0, 4]], np.zeros((4, 4)), "support_seg[0, 1] = 4 is beyond J.shape[2], which has 4 segments"),
        ([[-1, 0]], np.zeros((4, 4)), "support_seg[0, 0] = -1 is negative"),
        # a table of the wrong shape is named, not the map
        ([[0, 3]], np.zeros((3, 4)), "support_seg[0, 1] = 3 is beyond td_all.shape[0], which has 3 segments"),
    ]
    for bad, td, reason in cases:
        with pytest.raises(RuntimeError) as ei:
            asm(J, np.array(bad), polys, td, 1.0, 1.0, 1.0, 1)
        assert str(ei.value) == f"{prefix} ({reason})"


D2 = dict(J=np.zeros((3, 3, 2, 2), complex), support_seg=np.zeros((1, 3), np.int64),
          polys=np.zeros((1, 3, 3)), td_all=np.zeros((2, 2)), omega=1.0, eps=1.0, mu=1.0, max_d=2)


@pytest.mark.parametrize(
    "kwargs,exc,msg",
    [
        (dict(max_d=3, J=np.zeros(2)), RuntimeError, "assemble_Z_bspline: max_d must be 1 or 2"),
        (dict(max_d=0), RuntimeError, "assemble_Z_bspline: max_d must be 1 or 2"),
        (dict(J=np.zeros((3, 3, 2)), polys=np.zeros(1)), ValueError, "array has incorrect number of dimensions: 3; expected 4"),
        (dict(polys=np.zeros((1, 3)), td_all=np.zeros(1)), ValueError, "array has incorrect number of dimensions: 2; expected 3"),
        (dict(td_all=np.zeros(4)), ValueError, "array has incorrect number of dimensions: 1; expected 2"),
        (dict(support_seg=np.zeros((1, 4), np.int64), J=np.zeros((3, 4, 2, 2))), RuntimeError, "support_seg.shape(1) must equal D+1"),
        (dict(polys=np.zeros((2, 3, 3))), RuntimeError, "polys.shape must be (n_basis, D+1, D+1)"),
        (dict(polys=np.zeros((1, 3, 2))), RuntimeError, "polys.shape must be (n_basis, D+1, D+1)"),
        (dict(J=np.zeros((3, 4, 2, 2))), RuntimeError, "J.shape(0:2) must be (D+1, D+1)"),
    ],
)
def test_errors(kwargs, exc, msg):
    args = dict(D2)
    args.update(kwargs)
    with pytest.raises(exc) as ei:
        asm(**args)
    assert str(ei.value) == msg


def test_keywords():
    Z = asm(**D2, cancel_flag=0)
    assert Z.shape == (1, 1)
    with pytest.raises(TypeError):
        asm(**{("eps_" if k == "eps" else k): v for k, v in D2.items()})
