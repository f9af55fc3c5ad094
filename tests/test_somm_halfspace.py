"""Six Sommerfeld integrals of a lossy half-space above the ground
(`somm_six_integrals_batch`).

References are independent of the compiled code: mpmath path integrals of the
Bessel form at 30 digits on a path of their own (tests/data/
make_somm_halfspace_ref.py), the pointwise identity of the integrands, a
finite-difference relation between columns, the large-permittivity limit and
the 24-point Gauss-Legendre rule recomputed with mpmath.
"""

import json
import math
import pathlib
import re

import mpmath as mp
import numpy as np
import pytest

import _accelerators as A

ROOT = pathlib.Path(__file__).resolve().parent.parent
K2 = 2 * math.pi
REF = json.loads((ROOT / "tests" / "data" / "somm_halfspace_ref.json").read_text())["nodes"]
ACC = [n for n in REF if n["label"] == "acc"]
LOWEPS = [n for n in REF if n["label"] == "loweps"]


def six(eps_t, rho, h, **kw):
    return A.somm_six_integrals_batch(eps_t, K2, np.atleast_1d(np.asarray(rho, float)),
                                      np.atleast_1d(np.asarray(h, float)), **kw)


def ref_values(node):
    return np.array([complex(*v) for v in node["values"]])


def node_id(node):
    return f"eps={complex(*node['eps_t'])}-rho={node['rho']}-h={node['h']}"


# --------------------------------------------------------------------------
# The built-in rule

def test_gauss_rule_is_correctly_rounded():
    text = (ROOT / "src" / "somm" / "_somm_halfspace_inline.h").read_text()

    def table(name):
        body = re.search(rf"double {name}\[GN\] = \{{(.*?)\}};", text, re.S).group(1)
        return [float(v) for v in body.replace("\n", " ").split(",") if v.strip()]

    gx, gw = table("GX"), table("GW")
    assert len(gx) == len(gw) == 24
    with mp.workdps(50):
        for i, x in enumerate(gx):
            # Newton on P_24 from the double: converges to the root it rounds.
            r = mp.mpf(x)
            for _ in range(8):
                r -= mp.legendre(24, r) / mp.diff(lambda t: mp.legendre(24, t), r)
            w = 2 / ((1 - r * r) * mp.diff(lambda t: mp.legendre(24, t), r) ** 2)
            with mp.workprec(53):  # round to nearest double
                assert x == float(+r), i
                assert gw[i] == float(+w), i
    assert gx == sorted(gx)


# --------------------------------------------------------------------------
# Accuracy against the stored mpmath references

@pytest.mark.parametrize("rtol, tol", [
    (1e-9, 1e-8),
    # eps_t = 1 + 1e-6: d1 and d2 are differences of terms 1e6 times larger
    # than themselves, formed directly, so rounding alone costs ~1e-10 of
    # max|I| there; everywhere else the evaluator reaches 1e-10.
    (1e-12, 1e-10),
])
@pytest.mark.parametrize("node", ACC, ids=node_id)
def test_against_reference(node, rtol, tol):
    eps_t = complex(*node["eps_t"])
    ref = ref_values(node)
    if rtol < 1e-9 and eps_t == 1 + 1e-6:
        tol = 5e-10
    got = six(eps_t, node["rho"], node["h"], rtol=rtol)[0]
    assert np.abs(got - ref).max() <= tol * np.abs(ref).max()


def test_reference_table_covers_both_paths():
    ratios = [n["rho"] / n["h"] for n in ACC]
    assert min(ratios) <= 0.05 and max(ratios) >= 15
    assert any(r < 2 for r in ratios) and any(r >= 2 for r in ratios)


@pytest.mark.parametrize("node", LOWEPS, ids=node_id)
def test_low_permittivity_hankel_path(node):
    # Re sqrt(eps_t) well below 0.4 with low loss: the Hankel path must keep
    # its first legs clear of the ground's branch cut. Form 2 at rho < 2h
    # (where form 0 would not take it), form 0 beyond. Tolerance: the default
    # rtol's 1e-9 tails with a margin of 10.
    eps_t = complex(*node["eps_t"])
    form = 2 if node["rho"] < 2 * node["h"] else 0
    got = six(eps_t, node["rho"], node["h"], form=form)[0]
    bessel = six(eps_t, node["rho"], node["h"], form=1)[0]
    ref = ref_values(node)
    scale = np.abs(ref).max()
    assert np.abs(got - ref).max() <= 1e-8 * scale
    assert np.abs(got - bessel).max() <= 1e-8 * scale


# --------------------------------------------------------------------------
# Identities and limits

@pytest.mark.parametrize("eps_t", [10 - 5j, 80 - 70j, 4 - 0.1j, 0.3 - 0.01j])
@pytest.mark.parametrize("rho, h", [(0.5, 0.45), (1.0, 1.1), (0.2, 0.18)])
def test_bessel_and_hankel_paths_agree(eps_t, rho, h):
    # Two deformations of one contour. Tolerance: tails stop at rtol of the
    # largest value, so a few rtol; 1e-12 reaches the ~1e-11 floor of the
    # power series near |x| = 12.
    for rtol, tol in ((1e-9, 5e-9), (1e-12, 2e-10)):
        j = six(eps_t, rho, h, rtol=rtol, form=1)[0]
        hk = six(eps_t, rho, h, rtol=rtol, form=2)[0]
        assert np.abs(j - hk).max() <= tol * np.abs(j).max()


@pytest.mark.parametrize("form", [0, 1, 2])
def test_column_identity(form):
    # lam^3 (J1/x - J0) + lam g2^2 J0 - lam^3 J1/x + k2^2 lam J0 = 0 because
    # g2^2 = lam^2 - k2^2, point by point: the integrals cancel to rounding of
    # the terms (1e-12 of their moduli).
    rho = np.array([0.3, 1.0, 2.5, 0.05])
    h = np.array([0.5, 0.45, 0.3, 1.0])
    r = six(10 - 5j, rho, h, form=form)
    s = r[:, 0] + r[:, 1] + r[:, 3] + K2**2 * r[:, 4]
    terms = np.abs(r[:, 0]) + np.abs(r[:, 1]) + np.abs(r[:, 3]) + K2**2 * np.abs(r[:, 4])
    assert np.all(np.abs(s) <= 1e-12 * terms)


@pytest.mark.parametrize("form, rho, h", [(1, 0.4, 0.5), (2, 1.5, 0.5)])
def test_column_2_is_mixed_derivative_of_column_4(form, rho, h):
    # d/dh brings -g2, d/drho J0(lam rho) brings -lam J1: I2 = +d2 I4/(drho dh).
    # Central differences with step d: truncation ~d^2 = 1e-4 relative, rtol
    # noise 1e-12/d^2 = 1e-8; a wrong sign would be off by 2.
    d = 1e-2
    rr = np.array([rho + d, rho + d, rho - d, rho - d, rho])
    hh = np.array([h + d, h - d, h + d, h - d, h])
    r = six(4 - 0.1j, rr, hh, rtol=1e-12, form=form)
    fd = (r[0, 4] - r[1, 4] - r[2, 4] + r[3, 4]) / (4 * d * d)
    assert abs(fd - r[4, 2]) <= 1e-3 * abs(r[4, 2])


@pytest.mark.parametrize("form", [0, 1, 2])
def test_air_ground_gives_exact_zeros(form):
    r = six(1 + 0j, [0.5, 2.0], [0.5, 0.1], form=form)
    assert r.shape == (2, 6) and np.all(r == 0)


@pytest.mark.parametrize("rho, h", [(0.5, 0.3), (0.2, 0.5), (1.0, 0.45)])
def test_large_permittivity_scaling(rho, h):
    # d2 ~ -2 k2^2 g1 / (k1^4 g2^2) ~ k1^-3 and d1 ~ 2/g1 ~ k1^-1 as |k1|
    # grows: columns 0-4 scale as eps_t^(-3/2), column 5 as eps_t^(-1/2). The
    # approach is slow (~2 percent between 1e4 and 1e6): 5 percent.
    u = np.exp(-0.7j)
    a = six(1e4 * u, rho, h)[0]
    b = six(1e6 * u, rho, h)[0]
    expected = np.array([1e-3] * 5 + [1e-1])
    assert np.all(np.abs(b / a / expected - 1) <= 0.05)


# --------------------------------------------------------------------------
# Path choice, conjugate ground, edge nodes

def test_form_0_switches_path_at_rho_equal_2h():
    h = 0.4
    at = six(10 - 5j, [2 * h], [h])
    below = six(10 - 5j, [np.nextafter(2 * h, 0)], [h])
    np.testing.assert_array_equal(at, six(10 - 5j, [2 * h], [h], form=2))
    np.testing.assert_array_equal(below, six(10 - 5j, [np.nextafter(2 * h, 0)], [h], form=1))


def test_conjugate_ground_is_the_same_ground():
    np.testing.assert_array_equal(six(10 + 5j, [0.3, 2.0], [0.5, 0.5]),
                                  six(10 - 5j, [0.3, 2.0], [0.5, 0.5]))


def test_rho_zero():
    # J1(0) = 0: column 2 vanishes under the Bessel form; the Hankel form is
    # singular at lam rho = 0 and gives non-finite rows there.
    r = six(10 - 5j, [0.0], [0.5])[0]
    assert r[2] == 0 and np.all(np.isfinite(r))
    assert not np.any(np.isfinite(six(10 - 5j, [0.0], [0.5], form=2)[0]))


def test_h_zero_takes_hankel_path():
    r = six(10 - 5j, [1.0], [0.0])
    assert np.all(np.isfinite(r))
    np.testing.assert_array_equal(r, six(10 - 5j, [1.0], [0.0], form=2))


def test_nan_node_gives_non_finite_row():
    r = six(10 - 5j, [np.nan, 1.0], [0.5, 0.5])
    assert not np.any(np.isfinite(r[0])) and np.all(np.isfinite(r[1]))


def test_empty_batch():
    r = six(10 - 5j, np.zeros(0), np.zeros(0))
    assert r.shape == (0, 6) and r.dtype == np.complex128


# --------------------------------------------------------------------------
# Arguments

def test_signature_and_defaults():
    doc = A.somm_six_integrals_batch.__doc__
    assert doc.splitlines()[0].startswith("somm_six_integrals_batch(eps_t: ")
    for part in ("k2: ", "rho: ", "h: ", "rtol: typing.SupportsFloat | typing.SupportsIndex = 1e-09",
                 "form: typing.SupportsInt | typing.SupportsIndex = 0",
                 "cancel_flag: typing.SupportsInt | typing.SupportsIndex = 0"):
        assert part in doc
    assert ("Batched Sommerfeld six-integral evaluation at (rho[i], h[i]) nodes; OpenMP across "
            "nodes.") in doc
    kw = A.somm_six_integrals_batch(eps_t=10 - 5j, k2=K2, rho=[0.3, 2.0], h=[0.5, 0.5],
                                    rtol=1e-9, form=0, cancel_flag=0)
    np.testing.assert_array_equal(kw, A.somm_six_integrals_batch(10 - 5j, K2, [0.3, 2.0],
                                                                 [0.5, 0.5]))


ONE = np.ones(1)
ERRORS = [
    # (rho, h, form, message): checked in the order dimension (rho first),
    # length, form, nodes.
    (np.ones((1, 1)), ONE, 7, "array has incorrect number of dimensions: 2; expected 1"),
    (ONE, np.ones((1, 1)), 7, "array has incorrect number of dimensions: 2; expected 1"),
    (np.ones(2), ONE, 7, "rho and h must have the same length"),
    (-ONE, ONE, 3, "form must be 0 (auto), 1 (J) or 2 (H)"),
    (-ONE, ONE, -1, "form must be 0 (auto), 1 (J) or 2 (H)"),
    (np.array([1.0, -1.0]), np.ones(2), 0, "need rho, h >= 0 and R1 > 0 at every node"),
    (ONE, -ONE, 1, "need rho, h >= 0 and R1 > 0 at every node"),
    (np.zeros(1), np.zeros(1), 2, "need rho, h >= 0 and R1 > 0 at every node"),
]


@pytest.mark.parametrize("rho, h, form, message", ERRORS)
def test_argument_errors(rho, h, form, message):
    flag = np.ones(1, dtype=np.int32)  # a pre-set stop must not win over the checks
    with pytest.raises(ValueError) as e:
        A.somm_six_integrals_batch(10 - 5j, K2, rho, h, form=form, cancel_flag=flag.ctypes.data)
    assert str(e.value) == message
