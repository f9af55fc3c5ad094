"""Below-ground and transmitted six-integral batches and the pointwise
transmitted integrand.

References are independent of the compiled code: the closed forms of a
homogeneous space (the Sommerfeld identity and its derivatives), a NumPy
port of the integrands (tests/ground_six_np.py, scipy's AMOS Bessel
functions), path integrals of that port by scipy's adaptive Gauss-Kronrod
stored with their generator (tests/data/make_ground_six_ref.py), and exact
identities of the integrands (column sums, rho = 0, reciprocity).
"""

import json
import os

import numpy as np
import pytest
from numpy.polynomial.legendre import leggauss

import _accelerators as A
import ground_six_np as gnp
from conftest import exact_build_only

GX, GW = leggauss(16)
GXC, GWC = leggauss(10)
K0 = 2 * np.pi
K_LOSSY = K0 * np.sqrt(10 - 5j)
# Fine settings of every accuracy test; measured agreement with the
# references is 1e-12 to 4e-11 of max|I| at these settings.
FINE = dict(rtol_fine=1e-10, depth=10, detour=0.5, gx=GX, gw=GW)
COARSE = dict(rtol_coarse=1e-6, depth_coarse=6, detour_coarse=0.4, gxc=GXC, gwc=GWC)
NO_COARSE = dict(selfconv=False, **COARSE)

with open(os.path.join(os.path.dirname(__file__), "data", "ground_six_ref.json")) as fh:
    REF = json.load(fh)


def below(k_p, k_m, rho, h, selfconv=False, max_panels=200, fine=None, coarse=None):
    return A.below_six_integrals_batch(
        k_p=k_p, k_m=k_m, rho=np.asarray(rho, float), h=np.asarray(h, float),
        selfconv=selfconv, max_panels=max_panels, **(fine or FINE), **(coarse or COARSE))


def trans(k_p, k_m, rho, z, zp, swap=False, selfconv=False, max_panels=200, fine=None,
          coarse=None):
    return A.transmitted_six_integrals_batch(
        k_p=k_p, k_m=k_m, rho=np.asarray(rho, float), z=np.asarray(z, float),
        zp=np.asarray(zp, float), swap=swap, selfconv=selfconv, max_panels=max_panels,
        **(fine or FINE), **(coarse or COARSE))


BATCHES = {
    "below": lambda **kw: below(K0, K_LOSSY, [0.3, 1.0, 0.0], [0.2, 0.1, 0.3], **kw),
    "transmitted": lambda **kw: trans(K0, K_LOSSY, [0.3, 1.0, 0.0], [0.2, 0.1, 0.3],
                                      [-0.1, -0.05, -0.2], **kw),
}


# --------------------------------------------------------------------------
# Result layout

@pytest.mark.parametrize("name", BATCHES)
def test_tuple_layout(name):
    res = BATCHES[name]()
    assert len(res) == 6
    values, tail, head, conv, accel, sc = res
    assert values.dtype == np.complex128 and values.shape == (3, 6)
    assert tail.dtype == head.dtype == np.int32
    assert conv.dtype == accel.dtype == np.bool_
    assert sc.dtype == np.float64
    # tail before head: k_p = 2 pi, k_m = 2 pi sqrt(10 - 5j) give 15 head
    # pieces at every node (16 edges: 8 fixed, 5 multiples of k_p and 3 of
    # |Re k_m| below a), while the tail counts differ per node.
    assert (head == 15).all() and (tail != 15).any() and (tail >= 2).all()
    assert conv.all() and not accel.any()
    assert (sc == -1.0).all()


@pytest.mark.parametrize("name", BATCHES)
def test_empty_batch(name):
    kw = {"rho": [], "h": []} if name == "below" else {"rho": [], "z": [], "zp": []}
    fn = below if name == "below" else trans
    values, tail, head, conv, accel, sc = fn(K0, K_LOSSY, **kw)
    assert values.shape == (0, 6) and values.dtype == np.complex128
    for arr, dt in ((tail, np.int32), (head, np.int32), (conv, np.bool_), (accel, np.bool_),
                    (sc, np.float64)):
        assert arr.shape == (0,) and arr.dtype == dt


# --------------------------------------------------------------------------
# Accuracy

def homogeneous_closed_forms(rho, h, k):
    """(I0 .. I5) of a homogeneous space (rho > 0) from G = e^{-jkR}/R and
    its derivatives in rho and h (g1, g2 the derivatives in R)."""
    R = np.hypot(rho, h)
    E = np.exp(-1j * k * R)
    G = E / R
    g1 = E * (-1j * k / R - 1 / R**2)
    g2 = E * (-k**2 / R + 2j * k / R**2 + 2 / R**3)
    d_rho = g1 * rho / R
    d_h = g1 * h / R
    d_rr = g2 * rho**2 / R**2 + g1 * (1 / R - rho**2 / R**3)
    d_hh = g2 * h**2 / R**2 + g1 * (1 / R - h**2 / R**3)
    d_rh = g2 * rho * h / R**2 - g1 * rho * h / R**3
    return np.array([d_rh / k**2, (d_hh + k**2 * G) / k**2, d_rr / k**2, d_rho / (rho * k**2),
                     -d_rh / k**2, G])


@pytest.mark.parametrize("rho,z,zp", [(0.5, 0.2, -0.1), (2.0, 0.05, -0.05), (1.0, 0.0, -0.3),
                                      (0.1, 0.4, 0.0), (4.0, 0.3, -0.2)])
def test_transmitted_homogeneous_closed_forms(rho, z, zp):
    # k_m = k_p: the interface disappears and the six integrals are the
    # derivatives of e^{-jkR}/R at h = z + |zp|. The engine runs at rtol
    # 1e-10; 1e-8 of max|I| leaves room for the tail's quiet test.
    values, _, _, conv, _, _ = trans(K0, K0 + 0j, [rho], [z], [zp])
    assert conv.all()
    want = homogeneous_closed_forms(rho, z + abs(zp), K0)
    scale = np.abs(want).max()
    np.testing.assert_allclose(values[0], want, rtol=0, atol=1e-8 * scale)


@pytest.mark.parametrize("name", sorted(REF))
def test_against_stored_path_integrals(name):
    case = REF[name]
    k_m = complex(*case["k_m"])
    nodes = np.array(case["nodes"], dtype=float)
    want = np.array(case["values"])
    want = want[..., 0] + 1j * want[..., 1]
    scale = np.abs(want).max(axis=1)
    # The stored values are good to 1e-11 of max|I| (checked by the generator).
    assert (np.array(case["err"]) <= 1e-11 * scale).all()
    if case["kind"] == "below":
        values, _, _, conv, accel, _ = below(case["k_p"], k_m, nodes[:, 0], nodes[:, 1])
    else:
        values, _, _, conv, accel, _ = trans(case["k_p"], k_m, nodes[:, 0], nodes[:, 1],
                                             nodes[:, 2], swap=case["swap"])
    err = np.abs(values - want).max(axis=1) / scale
    # Converged nodes: the tail went quiet at rtol 1e-10, so 1e-8 of max|I|.
    assert conv.sum() >= len(nodes) - 1
    assert (err[conv] <= 1e-8).all(), err
    # A Wynn-extrapolated node carries no error bound; 1e-6 is what it must
    # at least reach on these smooth tails (measured 1e-14).
    assert (err[accel] <= 1e-6).all(), err


@pytest.mark.skipif(not hasattr(A, "somm_six_integrals_batch"),
                    reason="half-space evaluator not in this build")
def test_below_equals_half_space_evaluator_mirrored():
    # Seen from below, the lower medium is the 'air' of the half-space
    # evaluator and free space its 'ground': eps_t = (k_p/k_m)^2, k2 = k_m.
    # The half-space integrand carries +J1 in column 2. Both evaluators run at
    # rtol 1e-9 or tighter: 1e-7 of max|I|.
    k_m = 2 * K0
    rho = np.array([0.3, 1.0, 2.0, 0.0, 0.5])
    h = np.array([0.2, 0.5, 0.1, 0.3, 1.0])
    values = below(K0, k_m + 0j, rho, h)[0]
    ref = A.somm_six_integrals_batch(eps_t=(K0 / k_m) ** 2 + 0j, k2=k_m, rho=rho, h=h,
                                     form=1)
    ref[:, 2] *= -1
    scale = np.abs(ref).max(axis=1, keepdims=True)
    assert (np.abs(values - ref) <= 1e-7 * scale).all()


def test_below_column_identity_and_rho_zero():
    # I0 + I1 + I3 + k_m^2 I4 = 0 holds pointwise (g_m^2 = lam^2 - k_m^2), and
    # every component shares the panels, so wherever the sum is linear (not
    # Wynn-extrapolated) only rounding remains: 1e-12 of the terms' sum.
    # rho = 0 zeroes column 2 at every point, so exactly, also through the
    # extrapolation (whose zero differences keep the last partial sum).
    rho = np.array([0.3, 1.0, 0.0, 2.5, 0.0, 3.0])
    h = np.array([0.2, 0.05, 0.3, 0.02, 0.001, 0.01])
    values, _, _, conv, accel, _ = below(K0, K_LOSSY, rho, h)
    assert conv.sum() >= 4
    terms = np.stack([values[:, 0], values[:, 1], values[:, 3], K_LOSSY**2 * values[:, 4]])
    resid = np.abs(terms.sum(axis=0))
    bound = 1e-12 * np.abs(terms).sum(axis=0)
    assert (resid[~accel] <= bound[~accel]).all()
    assert (values[rho == 0, 2] == 0).all()
    # A budget of 12 panels extrapolates every node.
    values, _, _, _, accel, _ = below(K0, K_LOSSY, rho, h, max_panels=12)
    assert accel.all()
    assert (values[rho == 0, 2] == 0).all() and (values[rho > 0, 2] != 0).all()


# --------------------------------------------------------------------------
# Self-convergence

@pytest.mark.parametrize("name", BATCHES)
def test_selfconv_identical_settings_is_zero(name):
    same = dict(rtol_coarse=FINE["rtol_fine"], depth_coarse=FINE["depth"],
                detour_coarse=FINE["detour"], gxc=GX, gwc=GW)
    sc = BATCHES[name](selfconv=True, coarse=same)[5]
    assert (sc == 0.0).all()


@pytest.mark.parametrize("name", BATCHES)
def test_selfconv_reports_spread_and_keeps_fine_diagnostics(name):
    fine_only = BATCHES[name]()
    both = BATCHES[name](selfconv=True)
    # The coarse run changes nothing of the fine one's values or health.
    for a, b in zip(fine_only[:5], both[:5]):
        np.testing.assert_array_equal(a, b)
    # Coarse rtol 1e-6 against fine 1e-10: a spread of that order.
    sc = both[5]
    assert ((sc > 0) & (sc < 1e-4)).all(), sc


@pytest.mark.parametrize("name", ["below", "transmitted"])
def test_selfconv_infinite_on_non_finite_node(name):
    # rho = NaN makes every value NaN; a NaN ratio would drop out of the
    # maximum and report 0.0, perfect agreement.
    rho = [np.nan, 0.5]
    if name == "below":
        res = below(K0, K_LOSSY, rho, [0.2, 0.2], selfconv=True)
    else:
        res = trans(K0, K_LOSSY, rho, [0.2, 0.2], [-0.1, -0.1], selfconv=True)
    assert np.isnan(res[0][0]).all()
    assert res[5][0] == np.inf
    assert 0 < res[5][1] < 1e-4


# --------------------------------------------------------------------------
# Pointwise transmitted integrand

def random_lams(rng, n):
    return rng.uniform(0, 40, n) + 1j * rng.uniform(-0.3, 1.5, n)


@pytest.mark.parametrize("swap", [False, True])
@pytest.mark.parametrize("rho,z,zp", [(0.7, 0.3, -0.2), (0.0, 0.1, -0.4), (2.0, -0.2, 0.05)])
def test_integrand_against_numpy_port(rng, swap, rho, z, zp):
    lam = np.concatenate([[0.0], random_lams(rng, 200)])
    got = A.transmitted_integrand_six(lam, rho, z, zp, K0, K_LOSSY, swap)
    want = gnp.transmitted_six(lam, rho, z, zp, K0, K_LOSSY, swap)
    assert got.shape == (201, 6) and got.dtype == np.complex128
    # lam = 0: e carries the factor lam.
    assert (got[0] == 0).all()
    # Two Bessel implementations and a few complex operations: 1e-12 of the
    # row's largest value (|lam rho| <= 90, |Im| small, so no cancellation).
    scale = np.abs(want).max(axis=1, keepdims=True)
    assert (np.abs(got - want) <= 1e-12 * scale).all()
    if rho == 0:
        assert (got[:, [0, 4]] == 0).all()
        # Columns 2 and 3 are both -lam^2 a / 2, rounded in different orders.
        np.testing.assert_allclose(got[:, 2], got[:, 3], rtol=1e-15, atol=0)


@exact_build_only
def test_integrand_swap_reciprocity(rng):
    # swap at (z, zp) = (-d, h) is the production call at (h, -d) with the
    # derivative columns 0 and 4 exchanged: the same arithmetic, bit for bit.
    lam = random_lams(rng, 64)
    h, d = 0.25, 0.4
    tw = A.transmitted_integrand_six(lam, 1.3, -d, h, K0, K_LOSSY, True)
    pr = A.transmitted_integrand_six(lam, 1.3, h, -d, K0, K_LOSSY, False)
    np.testing.assert_array_equal(tw, pr[:, [4, 1, 2, 3, 0, 5]])


def test_integrand_default_swap_and_empty(rng):
    lam = random_lams(rng, 16)
    pr = A.transmitted_integrand_six(lam, 1.3, 0.25, -0.4, K0, K_LOSSY, False)
    default = A.transmitted_integrand_six(lam=lam, rho=1.3, z=0.25, zp=-0.4, k_p=K0, k_m=K_LOSSY)
    np.testing.assert_array_equal(default, pr)
    assert not np.array_equal(pr, A.transmitted_integrand_six(lam, 1.3, 0.25, -0.4, K0,
                                                              K_LOSSY, True))
    out = A.transmitted_integrand_six(np.empty(0, complex), 1.0, 0.1, -0.1, K0, K_LOSSY)
    assert out.shape == (0, 6) and out.dtype == np.complex128


@pytest.mark.parametrize("name,quoted", [
    ("transmitted_integrand_six", "The six transmitted lambda-integrands POINTWISE at complex lam"),
    ("transmitted_integrand_six",
     "Not on any product path; it exists so the two mutations an INTEGRATED gate cannot see — "
     "index 1 spelled gamma^2 + k^2 rather than lam^2, and index 4 collapsed onto index 0 — can "
     "be read at chosen lam."),
    ("below_six_integrals_batch", "The six below/below lambda-integrals at each (rho[i], h[i])"),
    ("transmitted_six_integrals_batch",
     "The six transmitted lambda-integrals at each (rho[i], z[i], zp[i])"),
])
def test_docstrings(name, quoted):
    # the fixed texts carry their em dashes, not "--"
    assert quoted in getattr(A, name).__doc__


@exact_build_only
def test_batch_reciprocity_of_swap():
    # Integrated: the twin orientation gives the production values with the
    # derivative columns exchanged (same panels, same arithmetic).
    a = trans(K0, K_LOSSY, [0.3, 1.5], [-0.1, -0.05], [0.2, 0.4], swap=True)[0]
    b = trans(K0, K_LOSSY, [0.3, 1.5], [0.2, 0.4], [-0.1, -0.05])[0]
    np.testing.assert_array_equal(a, b[:, [4, 1, 2, 3, 0, 5]])


# --------------------------------------------------------------------------
# Errors

def below_args(**over):
    args = dict(k_p=K0, k_m=K_LOSSY, rho=np.ones(2), h=np.ones(2), selfconv=False,
                max_panels=50, **FINE, **COARSE)
    args.update(over)
    return args


def trans_args(**over):
    args = dict(k_p=K0, k_m=K_LOSSY, rho=np.ones(2), z=np.ones(2), zp=-np.ones(2), swap=False,
                selfconv=False, max_panels=50, **FINE, **COARSE)
    args.update(over)
    return args


DIM2 = "array has incorrect number of dimensions: 2; expected 1"
DIM0 = "array has incorrect number of dimensions: 0; expected 1"
E3 = np.ones(3)

# (overrides, exception, message); each row also breaks a later check, so
# the row's message proves the check order.
BELOW_ERRORS = [
    (dict(rho=np.ones((2, 2)), h=np.ones((2, 2)), gx=np.empty(0)), ValueError, DIM2),
    (dict(rho=np.array(1.0)), ValueError, DIM0),
    (dict(h=np.ones((2, 1)), gx=np.empty(0)), ValueError, DIM2),
    (dict(h=E3, gx=np.empty(0)), ValueError, "rho and h must have the same length"),
    (dict(gx=np.ones((2, 2)), gxc=np.empty(0)), RuntimeError, "gx / gw must be 1-D"),
    (dict(gx=E3, gxc=np.empty(0)), RuntimeError, "gx and gw must have the same length"),
    (dict(gx=np.empty(0), gw=np.empty(0), gxc=E3), RuntimeError, "empty Gauss rule"),
    (dict(gwc=np.ones((2, 2))), RuntimeError, "gx / gw must be 1-D"),
    (dict(gxc=E3), RuntimeError, "gx and gw must have the same length"),
    (dict(gxc=np.empty(0), gwc=np.empty(0)), RuntimeError, "empty Gauss rule"),
]

TRANS_ERRORS = [
    (dict(rho=np.ones((2, 2)), z=E3), ValueError, DIM2),
    (dict(z=np.ones((2, 2)), zp=E3), ValueError, DIM2),
    (dict(zp=np.array(0.0), gx=np.empty(0)), ValueError, DIM0),
    (dict(z=E3, gx=np.empty(0)), ValueError, "rho, z and zp must have the same length"),
    (dict(zp=E3), ValueError, "rho, z and zp must have the same length"),
    (dict(gw=E3, gxc=np.empty(0)), RuntimeError, "gx and gw must have the same length"),
    (dict(gx=np.empty(0), gw=np.empty(0)), RuntimeError, "empty Gauss rule"),
    (dict(gxc=np.ones((1, 2)), gwc=np.ones((1, 2))), RuntimeError, "gx / gw must be 1-D"),
    (dict(gxc=np.empty(0), gwc=np.empty(0)), RuntimeError, "empty Gauss rule"),
]


@pytest.mark.parametrize("over,exc,msg", BELOW_ERRORS)
def test_below_errors(over, exc, msg):
    with pytest.raises(exc) as ei:
        A.below_six_integrals_batch(**below_args(**over))
    assert str(ei.value) == msg


@pytest.mark.parametrize("over,exc,msg", TRANS_ERRORS)
def test_transmitted_errors(over, exc, msg):
    with pytest.raises(exc) as ei:
        A.transmitted_six_integrals_batch(**trans_args(**over))
    assert str(ei.value) == msg


@pytest.mark.parametrize("lam", [np.ones((2, 3), complex), np.array(1.0 + 0j)])
def test_integrand_rejects_non_1d(lam):
    with pytest.raises(RuntimeError) as ei:
        A.transmitted_integrand_six(lam, 1.0, 0.1, -0.1, K0, K_LOSSY)
    assert str(ei.value) == "lam must be 1-D"


def test_all_batch_arguments_required():
    args = below_args()
    del args["max_panels"]
    with pytest.raises(TypeError):
        A.below_six_integrals_batch(**args)
    args = trans_args()
    del args["swap"]
    with pytest.raises(TypeError):
        A.transmitted_six_integrals_batch(**args)
