import os

import numpy as np
import pytest

import _accelerators as acc
from conftest import exact_build_only, gauss01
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


def ordered_Z(J, supp, polys, wA, wPhi, omega, eps, mu):
    """Every entry by the stated operation order, in real float64 arithmetic
    across all entries at once (NumPy rounds each elementwise operation
    once, with no fused multiply-add): test slot a outer, source slot b
    inner, power p outer, q inner; iA, iPhi, zA and zPhi start from zero;
    complex weights are multiplied out as (wr xr - wi xi, wr xi + wi xr);
    wPhi=None is the unit weight."""
    D = supp.shape[1] - 1
    n = len(supp)
    zAr, zAi, zPr, zPi = (np.zeros((n, n)) for _ in range(4))
    for a in range(D + 1):
        sm = supp[:, a][:, None]
        for b in range(D + 1):
            sn = supp[:, b][None, :]
            iAr, iAi, iPr, iPi = (np.zeros((n, n)) for _ in range(4))
            for p in range(D + 1):
                for q in range(D + 1):
                    prod = polys[:, a, p][:, None] * polys[:, b, q][None, :]
                    Jpq = J[p, q][sm, sn]
                    iAr = iAr + prod * Jpq.real
                    iAi = iAi + prod * Jpq.imag
                    if p >= 1 and q >= 1:
                        f = float(p * q) * prod
                        Jm = J[p - 1, q - 1][sm, sn]
                        iPr = iPr + f * Jm.real
                        iPi = iPi + f * Jm.imag
            w = wA[sm, sn]
            if np.iscomplexobj(w):
                zAr = zAr + (w.real * iAr - w.imag * iAi)
                zAi = zAi + (w.real * iAi + w.imag * iAr)
            else:
                zAr, zAi = zAr + w * iAr, zAi + w * iAi
            if wPhi is None:
                zPr, zPi = zPr + iPr, zPi + iPi
            else:
                v = wPhi[sm, sn]
                zPr = zPr + (v.real * iPr - v.imag * iPi)
                zPi = zPi + (v.real * iPi + v.imag * iPr)
    om, ioe = omega * mu, 1.0 / (omega * eps)
    return (-om * zAi + ioe * zPi) + 1j * (om * zAr - ioe * zPr)


def assembled_and_ordered(rng, D, weighted, supp, N):
    """Random tables over the support map: the dense (or weighted) matrix and
    its ordered scalar sums."""
    n_basis = supp.shape[0]
    J = rng.normal(size=(D + 1, D + 1, N, N)) + 1j * rng.normal(size=(D + 1, D + 1, N, N))
    polys = rng.normal(size=(n_basis, D + 1, D + 1)) * np.exp(rng.uniform(-3, 3, (n_basis, 1, 1)))
    omega, eps, mu = 2.1e9, 8.854e-12, 1.2566e-6
    if weighted:
        wA = rng.normal(size=(N, N)) + 1j * rng.normal(size=(N, N))
        wPhi = rng.normal(size=(N, N)) + 1j * rng.normal(size=(N, N))
        Z = acc.assemble_Z_bspline_weighted(J, supp, polys, wA, wPhi, omega, eps, mu, D)
        ref = ordered_Z(J, supp, polys, wA, wPhi, omega, eps, mu)
    else:
        td = rng.uniform(-1, 1, (N, N))
        Z = asm(J, supp, polys, td, omega, eps, mu, D)
        ref = ordered_Z(J, supp, polys, td, None, omega, eps, mu)
    return Z, ref


@exact_build_only
@pytest.mark.parametrize("layout", ["wire", "shuffled", "repeated"])
@pytest.mark.parametrize("n_basis", [4, 13, 18])
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("D", [1, 2])
def test_entries_follow_the_stated_order_bit_for_bit(rng, D, weighted, n_basis, layout):
    # Rows are filled four columns at a time in vector lanes plus a one-column
    # tail; consecutive, shuffled and repeated segments take the contiguous
    # and the gathered loads. Each lane must round exactly as the ordered
    # scalar sums: equality in every bit, no tolerance.
    N = n_basis + D + 3
    if layout == "wire":
        supp = np.arange(n_basis)[:, None] + np.arange(D + 1)[None, :]
    elif layout == "shuffled":
        supp = rng.integers(0, N, (n_basis, D + 1))
    else:
        supp = np.repeat(rng.integers(0, N, (n_basis, 1)), D + 1, axis=1)
    supp = supp.astype(np.int64)
    Z, ref = assembled_and_ordered(rng, D, weighted, supp, N)
    assert np.array_equal(Z.view(np.uint64), ref.view(np.uint64))


def large_support(rng, D, n_basis, layout):
    """Support maps of n_basis bases over n_basis + D + 3 segments: one wire
    (consecutive segments), wires with junction bases whose slots lie far
    apart, and a wire numbered backwards (descending segments)."""
    N = n_basis + D + 3
    supp = np.arange(n_basis)[:, None] + np.arange(D + 1)[None, :]
    if layout == "junctions":
        for m in rng.choice(n_basis, 5, replace=False):
            supp[m, rng.integers(0, D + 1)] = rng.integers(0, N)
        supp[n_basis // 2] = [0, N - 1, N // 2][: D + 1]
    elif layout == "backwards":
        supp = (N - 1) - supp
    return supp.astype(np.int64), N


@pytest.mark.parametrize("layout", ["wire", "junctions", "backwards"])
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("D", [1, 2])
def test_large_matrices_follow_the_stated_order_bit_for_bit(rng, D, weighted, layout):
    # 83 bases: rows in several runs and columns in several strips of
    # four-column groups, a part strip and a three-column tail; rows whose
    # slots lie far apart and strips spanning them read J in place, the others
    # from per-strip copies of J. Equality in every bit, no tolerance; the
    # instrumented build (which runs this for its memory checks) is held to
    # a few ulp of the largest term instead.
    n_basis = 83
    supp, N = large_support(rng, D, n_basis, layout)
    Z, ref = assembled_and_ordered(rng, D, weighted, supp, N)
    if os.environ.get("ACCEL_SANITIZED"):
        np.testing.assert_allclose(Z, ref, rtol=1e-12, atol=1e-13 * np.abs(ref).max())
    else:
        assert np.array_equal(Z.view(np.uint64), ref.view(np.uint64))
