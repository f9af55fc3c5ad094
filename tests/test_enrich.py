"""Junction enrichment blocks (Z_pe, Z_ep, Z_ee) of assemble_Z_enrich."""

import math

import mpmath
import numpy as np
import numpy.polynomial.polynomial as npoly
import pytest

import _accelerators as acc

ARG_NAMES = (
    "spec_seg", "spec_origin", "seg_l", "seg_r", "h_per_seg", "tangents", "supp_seg_poly",
    "polys_poly", "a_squared", "k", "omega", "eps", "mu", "gl_t01", "gl_w01", "proj_coeffs",
)

DOC = (
    "Assemble (Z_pe, Z_ep, Z_ee) for the stable XFEM singular basis enrichment at K\u22653 "
    "junctions. Each enrichment basis is \u03a6_sing_stable(t) = t\u00b7log(t) \u2212 "
    "\u03a3_p proj_coeffs[p]\u00b7t^p with t = u_norm = u/h (origin=0) or 1 \u2212 u/h "
    "(origin=1), so the enrichment is L\u00b2-orthogonal to the local polynomial space on each "
    "segment. proj_coeffs must have length degree+1 and match the polys_poly third dim. Z_ep "
    "is computed independently from Z_pe (no .T shortcut). tangents is the (n_segs, 3) "
    "per-segment unit tangent table (#334) \u2014 the tangent dot is formed in-kernel per "
    "(m, e)/(e, f) pair rather than reading an (N, N) td_all table. Single-k."
)

# Materials chosen so that the vector-potential and charge terms are of similar size for
# segments of ~0.2 length: an error in either term shows against the block's scale.
MATERIALS = dict(a_squared=1e-6, k=5.0, omega=5.0, eps=0.2, mu=10.0)


def gauss01(n):
    """Gauss-Legendre rule on [0, 1], mirrored so that t[n-1-q] == 1 - t[q] and the weights
    are symmetric (needed by the reversal identity)."""
    x, w = np.polynomial.legendre.leggauss(n)
    t = (x + 1.0) / 2.0
    t[n - (n // 2):] = 1.0 - t[: n // 2][::-1]
    w = (w + w[::-1]) / 4.0
    return t, w


def call(args):
    return acc.assemble_Z_enrich(**args)


# --------------------------------------------------------------------------------------------
# Independent NumPy reference: the same discrete sums, with complex exponentials, numpy's
# polynomial evaluation and dense (q, r) kernel matrices.
# --------------------------------------------------------------------------------------------

def _kernel(x, y, a_squared, k):
    R = np.sqrt(((x[:, None, :] - y[None, :, :]) ** 2).sum(-1) + a_squared)
    return np.exp(-1j * k * R) / (4.0 * np.pi * R)


def _enrich_samples(args):
    t, w = args["gl_t01"], args["gl_w01"]
    proj = np.asarray(args["proj_coeffs"], float)
    out = []
    for se, orig in zip(args["spec_seg"], args["spec_origin"]):
        orig0 = int(np.int64(orig).astype(np.int32)) == 0
        h = args["h_per_seg"][se]
        s = t if orig0 else 1.0 - t
        log_s = np.log(np.maximum(s, 1e-300))
        if proj.size:
            P, dP = npoly.polyval(s, proj), npoly.polyval(s, npoly.polyder(proj))
        else:
            P = dP = np.zeros_like(s)
        phi = s * log_s - P
        dphi = (1.0 if orig0 else -1.0) * (log_s + 1.0 - dP) / h
        x = (1.0 - t)[:, None] * args["seg_l"][se] + t[:, None] * args["seg_r"][se]
        out.append((se, x, h * w * phi, h * w * dphi))
    return out


def _wing_samples(args, m, wing):
    c = args["polys_poly"][m, wing]
    if not np.any(c != 0.0):
        return None
    seg = args["supp_seg_poly"][m, wing]
    t, w = args["gl_t01"], args["gl_w01"]
    h = args["h_per_seg"][seg]
    u = t * h
    x = (1.0 - t)[:, None] * args["seg_l"][seg] + t[:, None] * args["seg_r"][seg]
    return seg, x, h * w * npoly.polyval(u, c), h * w * npoly.polyval(u, npoly.polyder(c))


def _cell(args, test, source):
    """Galerkin combine of one test and one source function, each (seg, points, w*f, w*f')."""
    G = _kernel(test[1], source[1], args["a_squared"], args["k"])
    td = float(np.dot(args["tangents"][test[0]], args["tangents"][source[0]]))
    IA = test[2] @ G @ source[2]
    IPhi = test[3] @ G @ source[3]
    return (1j * args["omega"] * args["mu"] * td * IA
            - 1j / (args["omega"] * args["eps"]) * IPhi)


def reference(args):
    n_poly, n_wings = args["supp_seg_poly"].shape
    ens = _enrich_samples(args)
    n_e = len(ens)
    Z_pe = np.zeros((n_poly, n_e), complex)
    Z_ep = np.zeros((n_e, n_poly), complex)
    Z_ee = np.zeros((n_e, n_e), complex)
    for e in range(n_e):
        for f in range(n_e):
            Z_ee[e, f] = _cell(args, ens[e], ens[f])
    for m in range(n_poly):
        for wing in range(n_wings):
            ws = _wing_samples(args, m, wing)
            if ws is None:
                continue
            for e in range(n_e):
                Z_pe[m, e] += _cell(args, ws, ens[e])
                Z_ep[e, m] += _cell(args, ens[e], ws)
    return Z_pe, Z_ep, Z_ee


def assert_block_close(Z, Zref, rtol=1e-10):
    # Each cell sums n_qp^2 terms of mixed sign in a different order (and numpy's polyval
    # in place of Horner): rounding of ~n_qp^2 * 1e-16 of the block's scale.
    assert Z.shape == Zref.shape and Z.dtype == np.complex128
    scale = np.abs(Zref).max() if Zref.size else 0.0
    np.testing.assert_allclose(Z, Zref, rtol=rtol, atol=rtol * 1e-2 * scale)


# --------------------------------------------------------------------------------------------
# Geometry: three wires leaving a junction at the origin, three segments each; the third
# wire's segments are stored end-to-start, so its junction lies at seg_r.
# --------------------------------------------------------------------------------------------

def junction_case(d_plus_1, n_wings, n_qp, n_poly=7, origins=(0, 0, 1, 2, 2**32, -1)):
    rng = np.random.default_rng(42)
    seg_l, seg_r = [], []
    for wire in range(3):
        d = rng.normal(size=3)
        d /= np.linalg.norm(d)
        p = np.zeros(3)
        for _ in range(3):
            step = d + 0.2 * rng.normal(size=3)
            q = p + rng.uniform(0.1, 0.3) * step / np.linalg.norm(step)
            seg_l.append(q if wire == 2 else p)
            seg_r.append(p if wire == 2 else q)
            p = q
    seg_l, seg_r = np.array(seg_l), np.array(seg_r)
    n_seg = len(seg_l)
    dvec = seg_r - seg_l
    length = np.linalg.norm(dvec, axis=1)
    # h_per_seg is taken as passed, and tangents need not be of unit length.
    h = length * (1.0 + 0.01 * rng.uniform(size=n_seg))
    tangents = dvec / length[:, None] * (1.0 + 0.05 * rng.uniform(size=(n_seg, 1)))
    spec_seg = np.array([0, 3, 6, 6, 1, 4][: len(origins)], np.int64)
    spec_origin = np.array(origins, np.int64)
    supp = rng.integers(0, n_seg, size=(n_poly, n_wings)).astype(np.int64)
    polys = rng.normal(size=(n_poly, n_wings, d_plus_1))
    if n_wings > 1:
        polys[1, 0] = 0.0          # empty wing with a segment entry that is never read
        supp[1, 0] = -1
        polys[2, n_wings - 1] = -0.0
        supp[2, n_wings - 1] = 10**9
    t, w = gauss01(n_qp)
    return dict(spec_seg=spec_seg, spec_origin=spec_origin, seg_l=seg_l, seg_r=seg_r,
                h_per_seg=h, tangents=tangents, supp_seg_poly=supp, polys_poly=polys,
                **MATERIALS, gl_t01=t, gl_w01=w, proj_coeffs=rng.normal(size=d_plus_1))


@pytest.fixture
def base_args():
    return junction_case(d_plus_1=3, n_wings=3, n_qp=4)


# --------------------------------------------------------------------------------------------
# Registration
# --------------------------------------------------------------------------------------------

def test_registration_docstring_names_and_position(base_args):
    fn = acc.assemble_Z_enrich
    # pybind11 puts the signature line first and ends the text with a newline.
    assert fn.__doc__.endswith("\n\n" + DOC + "\n")
    for name in ARG_NAMES:
        assert f"{name}:" in fn.__doc__
    # Positional call in the documented order equals the keyword call, bit for bit.
    by_pos = fn(*[base_args[n] for n in ARG_NAMES])
    by_kw = call(base_args)
    assert isinstance(by_pos, tuple) and len(by_pos) == 3
    for a, b in zip(by_pos, by_kw):
        assert np.array_equal(a, b)
    # Last of the B-spline definitions.
    names = [n for n in vars(acc) if n.startswith(("seg_seg_", "assemble_", "bspline_"))]
    assert names[-1] == "assemble_Z_enrich"


# --------------------------------------------------------------------------------------------
# Values against the NumPy reference
# --------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "d_plus_1, n_wings, n_qp",
    [
        (1, 2, 3),   # degree 0 (P' = 0), scalar cos/sin only (n_qp < 4)
        (2, 2, 5),   # degree 1, one four-lane block and a tail of one
        (3, 4, 8),   # degree 2 with four wings (not d+1)
        (3, 1, 6),   # degree 2 with one wing
    ],
)
def test_matches_numpy_reference(d_plus_1, n_wings, n_qp):
    args = junction_case(d_plus_1, n_wings, n_qp)
    for Z, Zref in zip(call(args), reference(args)):
        assert_block_close(Z, Zref)


@pytest.mark.parametrize(
    "case, shapes",
    [
        ("n_enrich=0", ((7, 0), (0, 7), (0, 0))),
        ("n_poly=0", ((0, 6), (6, 0), (6, 6))),
        ("n_qp=0", ((7, 6), (6, 7), (6, 6))),
        ("n_wings=0", ((7, 6), (6, 7), (6, 6))),
        ("d+1=0", ((7, 6), (6, 7), (6, 6))),
        ("all wings empty", ((7, 6), (6, 7), (6, 6))),
    ],
)
def test_zero_sizes_and_empty_wings(case, shapes):
    args = junction_case(d_plus_1=2, n_wings=3, n_qp=5)
    if case == "n_enrich=0":
        # Nothing is read: out-of-range entries in non-empty wings are not refused.
        args.update(spec_seg=np.zeros(0, np.int64), spec_origin=np.zeros(0, np.int64))
        args["supp_seg_poly"][:] = -5
    elif case == "n_poly=0":
        args.update(supp_seg_poly=np.zeros((0, 3), np.int64), polys_poly=np.zeros((0, 3, 2)))
    elif case == "n_qp=0":
        args.update(gl_t01=np.zeros(0), gl_w01=np.zeros(0))
    elif case == "n_wings=0":
        args.update(supp_seg_poly=np.zeros((7, 0), np.int64), polys_poly=np.zeros((7, 0, 2)))
    elif case == "d+1=0":
        # P and P' are zero; every wing is empty, Z_ee comes from s ln s.
        args.update(polys_poly=np.zeros((7, 3, 0)), proj_coeffs=np.zeros(0))
    else:
        args["polys_poly"][:] = 0.0
        args["supp_seg_poly"][:] = -1
    out = call(args)
    assert tuple(z.shape for z in out) == shapes
    refs = reference(args)
    for Z, Zref in zip(out, refs):
        assert_block_close(Z, Zref)
    if case in ("n_qp=0", "n_wings=0", "d+1=0", "all wings empty"):
        assert not np.any(out[0]) and not np.any(out[1])
    if case == "n_qp=0":
        assert not np.any(out[2])


def test_proj_coeffs_zero_gives_plain_s_log_s():
    # proj_coeffs all zero and an empty coefficient list must both give Phi = s ln s.
    args = junction_case(d_plus_1=2, n_wings=2, n_qp=6)
    args["proj_coeffs"] = np.zeros(2)
    Z_zero = call(args)[2]
    args.update(polys_poly=np.zeros((7, 2, 0)), proj_coeffs=np.zeros(0))
    assert np.array_equal(call(args)[2], Z_zero)


# --------------------------------------------------------------------------------------------
# Symmetries
# --------------------------------------------------------------------------------------------

def test_symmetry_of_blocks():
    args = junction_case(d_plus_1=3, n_wings=3, n_qp=7)
    Z_pe, Z_ep, Z_ee = call(args)
    assert np.array_equal(Z_ee, Z_ee.T)
    # Same terms summed in opposite loop orders: rounding only, a few ulps of the scale.
    np.testing.assert_allclose(Z_ep, Z_pe.T, rtol=1e-13, atol=1e-14 * np.abs(Z_pe).max())


@pytest.mark.parametrize("origin, flipped", [(0, 1), (1, 0), (2, 0), (0, -1)])
def test_reversal_of_enrichment_segment(origin, flipped):
    # Reversing enrichment e's segment (ends swapped, tangent negated) with its origin flipped
    # puts the same function on the same points (symmetric rule), with u running the other
    # way: every term with one derivative of e and every tangent dot with e change sign.
    args = junction_case(d_plus_1=3, n_wings=3, n_qp=6)
    e, seg = 2, 6
    others = [i for i in range(len(args["spec_seg"])) if i != e]
    args["spec_seg"][others] = np.where(args["spec_seg"][others] == seg, 0,
                                        args["spec_seg"][others])
    supp, polys = args["supp_seg_poly"], args["polys_poly"]
    supp[(supp == seg) & np.any(polys != 0.0, axis=2)] = 7
    args["spec_origin"][e] = origin
    Z = call(args)

    rev = {key: (val.copy() if isinstance(val, np.ndarray) else val) for key, val in args.items()}
    rev["seg_l"][seg], rev["seg_r"][seg] = args["seg_r"][seg], args["seg_l"][seg]
    rev["tangents"][seg] = -args["tangents"][seg]
    rev["spec_origin"][e] = flipped
    Zr = call(rev)

    sign_pe = np.ones(Z[0].shape[1])
    sign_pe[e] = -1.0
    sign_ee = np.outer(sign_pe, sign_pe)  # diagonal (e, e) keeps its sign
    expected = (Z[0] * sign_pe, Z[1] * sign_pe[:, None], Z[2] * sign_ee)
    for got, want in zip(Zr, expected):
        # Points (1-t)l + t r and weights agree to rounding after the mirror.
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-14 * np.abs(want).max())


@pytest.mark.parametrize("origin, t_node, sign", [(0, 0.0, 1.0), (1, 1.0, -1.0)])
def test_node_at_junction_end(origin, t_node, sign):
    # One-node rule at the singular end: Phi = -c0, dPhi/du = sign*(ln 1e-300 + 1 - c1)/he.
    proj = np.array([0.7, -1.3, 0.4])
    poly = np.array([0.5, 2.0, -3.0])
    seg_l = np.array([[0.0, 0.0, 0.0], [0.1, 0.2, 0.0]])
    seg_r = np.array([[0.3, 0.0, 0.0], [0.1, 0.2, 0.25]])
    h = np.array([0.3, 0.25])
    tan = np.array([[1.0, 0.0, 0.0], [0.6, 0.0, 0.8]])
    p = MATERIALS
    args = dict(spec_seg=np.array([0]), spec_origin=np.array([origin]), seg_l=seg_l,
                seg_r=seg_r, h_per_seg=h, tangents=tan, supp_seg_poly=np.array([[1]]),
                polys_poly=poly[None, None, :], **p, gl_t01=np.array([t_node]),
                gl_w01=np.array([1.0]), proj_coeffs=proj)
    Z_pe, Z_ep, Z_ee = call(args)
    assert all(np.all(np.isfinite(z)) for z in (Z_pe, Z_ep, Z_ee))

    phi = -proj[0]
    dphi = sign * (math.log(1e-300) + 1.0 - proj[1]) / h[0]
    x_e = seg_l[0] if t_node == 0.0 else seg_r[0]
    x_m = (1.0 - t_node) * seg_l[1] + t_node * seg_r[1]
    u_m = t_node * h[1]
    pv = poly[0] + poly[1] * u_m + poly[2] * u_m**2
    dv = poly[1] + 2.0 * poly[2] * u_m

    def z(td, R, wa, wphi):
        G = np.exp(-1j * p["k"] * R) / (4 * np.pi * R)
        return 1j * p["omega"] * p["mu"] * td * wa * G - 1j / (p["omega"] * p["eps"]) * wphi * G

    R_ee = math.sqrt(p["a_squared"])
    R_pe = math.sqrt(np.sum((x_e - x_m) ** 2) + p["a_squared"])
    want_ee = z(1.0, R_ee, (h[0] * phi) ** 2, (h[0] * dphi) ** 2)
    want_pe = z(0.6, R_pe, h[0] * phi * h[1] * pv, h[0] * dphi * h[1] * dv)
    # A handful of roundings on each side.
    np.testing.assert_allclose(Z_ee[0, 0], want_ee, rtol=1e-13)
    np.testing.assert_allclose(Z_pe[0, 0], want_pe, rtol=1e-13)
    np.testing.assert_allclose(Z_ep[0, 0], want_pe, rtol=1e-13)


# --------------------------------------------------------------------------------------------
# Convergence toward the double integral
# --------------------------------------------------------------------------------------------

def test_converges_to_mpmath_double_integral():
    # Z_ee[0, 1] of two enrichments on separate segments (origin 0 on the first, origin 1 on
    # the second, so both singular ends are exercised), against the double integral of
    # j*omega*mu*td*Phi_e*Phi_f*G - j/(omega*eps)*Phi_e'*Phi_f'*G in normalised coordinates.
    lA, rA = np.array([0.0, 0.0, 0.0]), np.array([0.3, 0.0, 0.0])
    lB, rB = np.array([0.05, 0.1, 0.0]), np.array([0.1, 0.15, 0.25])
    hA, hB = np.linalg.norm(rA - lA), np.linalg.norm(rB - lB)
    tA, tB = (rA - lA) / hA, (rB - lB) / hB
    proj = np.array([0.3, -0.8])
    p = dict(MATERIALS, a_squared=1e-4)
    td = float(tA @ tB)
    cA = 1j * p["omega"] * p["mu"] * td * hA * hB
    # dPhi_e/du * dPhi_f/dv * du dv = (+1)(-1) (ln s + 1 - P')(ln s' + 1 - P') ds ds'
    cPhi = 1j / (p["omega"] * p["eps"])

    def integrand(s, sp):
        x = [lA[c] + s * (rA[c] - lA[c]) for c in range(3)]
        y = [sp * lB[c] + (1 - sp) * rB[c] for c in range(3)]
        R = mpmath.sqrt(sum((x[c] - y[c]) ** 2 for c in range(3)) + p["a_squared"])
        G = mpmath.exp(-1j * p["k"] * R) / (4 * mpmath.pi * R)
        phi = (s * mpmath.log(s) - proj[0] - proj[1] * s) * (
            sp * mpmath.log(sp) - proj[0] - proj[1] * sp)
        dphi = (mpmath.log(s) + 1 - proj[1]) * (mpmath.log(sp) + 1 - proj[1])
        return (cA * phi + cPhi * dphi) * G

    with mpmath.workdps(12):
        exact = complex(mpmath.quad(integrand, [0, 1], [0, 1]))

    errs = []
    for n in (4, 8, 16, 32, 64):
        t, w = gauss01(n)
        args = dict(spec_seg=np.array([0, 1]), spec_origin=np.array([0, 1]),
                    seg_l=np.array([lA, lB]), seg_r=np.array([rA, rB]),
                    h_per_seg=np.array([hA, hB]), tangents=np.array([tA, tB]),
                    supp_seg_poly=np.zeros((0, 1), np.int64), polys_poly=np.zeros((0, 1, 2)),
                    **p, gl_t01=t, gl_w01=w, proj_coeffs=proj)
        errs.append(abs(call(args)[2][0, 1] - exact) / abs(exact))
    # ln s in Phi' makes Gauss-Legendre second order: the error falls ~4x per doubling
    # (measured 3.6 to 3.9); 3x leaves margin. 64 nodes give ~4e-4.
    for coarse, fine in zip(errs, errs[1:]):
        assert fine < coarse / 3.0
    assert errs[-1] < 1e-3


# --------------------------------------------------------------------------------------------
# Errors, in check order
# --------------------------------------------------------------------------------------------

def _dims(n):
    return f"array has incorrect number of dimensions: {n}"


E_IDX = ("spec_seg entries must lie in [0, N_seg) for seg_l, seg_r, h_per_seg and tangents")
E_WING = ("supp_seg_poly entries of non-empty wings must lie in [0, N_seg) for seg_l, seg_r, "
          "h_per_seg and tangents")

ERROR_CASES = [
    # (changes, exception, exact message)
    (dict(spec_seg=np.zeros((6, 1), np.int64)), ValueError, _dims(2) + "; expected 1"),
    (dict(spec_origin=np.int64(0)), ValueError, _dims(0) + "; expected 1"),
    (dict(seg_l=np.zeros(9)), ValueError, _dims(1) + "; expected 2"),
    (dict(seg_r=np.zeros((9, 3, 1))), ValueError, _dims(3) + "; expected 2"),
    (dict(h_per_seg=np.zeros((9, 1))), ValueError, _dims(2) + "; expected 1"),
    (dict(tangents=np.zeros(9)), IndexError, "invalid axis: 1 (ndim = 1)"),
    (dict(tangents=np.zeros((9, 2))), RuntimeError, "tangents.shape must be (n_segs, 3)"),
    (dict(tangents=np.zeros((9, 3, 1))), ValueError, _dims(3) + "; expected 2"),
    (dict(supp_seg_poly=np.zeros(7, np.int64)), ValueError, _dims(1) + "; expected 2"),
    (dict(polys_poly=np.zeros((7, 3))), ValueError, _dims(2) + "; expected 3"),
    (dict(gl_t01=np.zeros((4, 1))), ValueError, _dims(2) + "; expected 1"),
    (dict(gl_w01=np.zeros((4, 1))), ValueError, _dims(2) + "; expected 1"),
    (dict(proj_coeffs=np.zeros((3, 1))), ValueError, _dims(2) + "; expected 1"),
    (dict(spec_origin=np.zeros(5, np.int64)), RuntimeError,
     "spec_origin must match spec_seg length"),
    (dict(polys_poly=np.ones((6, 3, 3))), RuntimeError,
     "polys_poly first two dims must match supp_seg_poly"),
    (dict(polys_poly=np.ones((7, 2, 3))), RuntimeError,
     "polys_poly first two dims must match supp_seg_poly"),
    (dict(gl_w01=np.zeros(3)), RuntimeError, "gl_t01 and gl_w01 must have matching length"),
    (dict(seg_l=np.zeros((9, 2))), RuntimeError, "seg_l/seg_r must have shape (N_seg, 3)"),
    (dict(seg_r=np.zeros((9, 4))), RuntimeError, "seg_l/seg_r must have shape (N_seg, 3)"),
    (dict(proj_coeffs=np.zeros(2)), RuntimeError, "proj_coeffs length must equal d+1 (degree + 1)"),
    # Check order: earlier checks win over later ones.
    (dict(spec_seg=np.zeros((6, 1), np.int64), tangents=np.zeros(9)), ValueError,
     _dims(2) + "; expected 1"),
    (dict(seg_l=np.zeros(9), tangents=np.zeros((9, 2))), ValueError, _dims(1) + "; expected 2"),
    (dict(tangents=np.zeros(9), supp_seg_poly=np.zeros(7, np.int64)), IndexError,
     "invalid axis: 1 (ndim = 1)"),
    (dict(tangents=np.zeros((9, 2)), proj_coeffs=np.zeros((3, 1))), RuntimeError,
     "tangents.shape must be (n_segs, 3)"),
    (dict(proj_coeffs=np.zeros((3, 1)), spec_origin=np.zeros(5, np.int64)), ValueError,
     _dims(2) + "; expected 1"),
    (dict(spec_origin=np.zeros(5, np.int64), polys_poly=np.ones((6, 3, 3))), RuntimeError,
     "spec_origin must match spec_seg length"),
    (dict(polys_poly=np.ones((6, 3, 3)), gl_w01=np.zeros(3)), RuntimeError,
     "polys_poly first two dims must match supp_seg_poly"),
    # The segment-table check comes late: after the rule lengths, before proj_coeffs.
    (dict(seg_l=np.zeros((9, 2)), gl_w01=np.zeros(3)), RuntimeError,
     "gl_t01 and gl_w01 must have matching length"),
    (dict(seg_l=np.zeros((9, 2)), proj_coeffs=np.zeros(2)), RuntimeError,
     "seg_l/seg_r must have shape (N_seg, 3)"),
    # Index range checks run after every shape check.
    (dict(proj_coeffs=np.zeros(2), spec_seg=np.full(6, 9, np.int64)), RuntimeError,
     "proj_coeffs length must equal d+1 (degree + 1)"),
    (dict(spec_seg=np.array([0, 3, 6, 6, 1, 9])), RuntimeError, "assemble_Z_enrich: " + E_IDX),
    (dict(spec_seg=np.array([0, 3, -1, 6, 1, 4])), RuntimeError, "assemble_Z_enrich: " + E_IDX),
    # The usable row count is the least of the four segment tables.
    (dict(h_per_seg=np.ones(6)), RuntimeError, "assemble_Z_enrich: " + E_IDX),
    (dict(tangents=np.ones((4, 3))), RuntimeError, "assemble_Z_enrich: " + E_IDX),
    (dict(seg_r=np.ones((5, 3)), spec_seg=np.zeros(6, np.int64)), RuntimeError,
     "assemble_Z_enrich: " + E_WING),
    ("wing", RuntimeError, "assemble_Z_enrich: " + E_WING),
    ("nan wing", RuntimeError, "assemble_Z_enrich: " + E_WING),
    (dict(spec_seg=np.array([0, 3, 6, 6, 1, 9]), supp_seg_poly=np.full((7, 3), 9, np.int64)),
     RuntimeError, "assemble_Z_enrich: " + E_IDX),
]


@pytest.mark.parametrize("changes, exc, message", ERROR_CASES)
def test_error_table(base_args, changes, exc, message):
    # base_args: 9 segments, 6 enrichments, 7 bases x 3 wings, degree 2, 4 nodes.
    if changes == "wing":
        base_args["supp_seg_poly"][4, 1] = 9
        changes = {}
    elif changes == "nan wing":
        # A NaN coefficient makes the wing non-empty, so its -1 entry is refused.
        base_args["polys_poly"][1, 0] = [0.0, np.nan, 0.0]
        changes = {}
    with pytest.raises(exc) as info:
        call({**base_args, **changes})
    assert str(info.value) == message


def test_empty_wings_and_no_enrichment_are_not_range_checked(base_args):
    # Empty wings (every coefficient == 0.0, -0.0 included) may hold any segment entry; with
    # n_enrich = 0 nothing is read at all.
    base_args["polys_poly"][3, 2] = -0.0
    base_args["supp_seg_poly"][3, 2] = -(2**62)
    assert np.all(np.isfinite(call(base_args)[0]))
    base_args["supp_seg_poly"][:] = 99
    out = call({**base_args, "spec_seg": np.zeros(0, np.int64),
                "spec_origin": np.zeros(0, np.int64), "h_per_seg": np.zeros(0)})
    assert tuple(z.shape for z in out) == ((7, 0), (0, 7), (0, 0))
