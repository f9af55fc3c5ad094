"""Fused off-edge blocks of the compressed solver: plain, Fresnel image and
extended-kernel twins."""

import mpmath as mp
import numpy as np
import pytest

import _accelerators as acc
from conftest import exact_build_only, gauss01
from reference import numpy_ek_moments

VARIANTS = ["plain", "refl", "ek", "refl_ek"]
TWIN = {"ek": "plain", "refl_ek": "refl"}
NAMES = {v: "bspline_assemble_offedge_block" + ("" if v == "plain" else "_" + v) for v in VARIANTS}
MIRROR = np.array([1.0, 1.0, -1.0])


def kwargs_for(variant, a):
    """The keyword arguments of one of the four blocks, picked from `a`."""
    keys = ["supp_I", "polys_I", "segl_I", "segr_I", "tan_I", "supp_J", "polys_J", "segl_J",
            "segr_J", "tan_J", "a_squared", "k", "omega", "eps", "mu", "max_d", "gl_t", "gl_w"]
    if variant.endswith("ek"):
        keys += ["group_I", "group_J", "a_ek"]
    if variant.startswith("refl"):
        keys += ["eps_t", "phi_c0", "phi_c1"]
    return {k: a[k] for k in keys + ["cancel_flag"] if k in a}


def call(variant, a, **over):
    return getattr(acc, NAMES[variant])(**kwargs_for(variant, dict(a, **over)))


def unit(v):
    return v / np.linalg.norm(v, axis=1)[:, None]


def make_block(rng, D, nI=5, nJ=4, nSI=6, nSJ=7, n_qp=3, image=False):
    """Random segment unions (I above the ground plane z = 0, J displaced;
    mirrored in z = 0 when `image`), random local support maps and tables."""
    segl_I = rng.uniform([-1, -1, 0.4], [1, 1, 1.5], (nSI, 3))
    segr_I = segl_I + rng.uniform(-0.3, 0.3, (nSI, 3))
    segl_J = rng.uniform([1.5, -1, 0.4], [3, 1, 1.5], (nSJ, 3))
    segr_J = segl_J + rng.uniform(-0.3, 0.3, (nSJ, 3))
    tan_J = unit(segr_J - segl_J)
    if image:
        segl_J, segr_J, tan_J = segl_J * MIRROR, segr_J * MIRROR, tan_J * MIRROR
    t, w = gauss01(n_qp)
    return dict(
        supp_I=rng.integers(0, nSI, (nI, D + 1)), polys_I=rng.normal(size=(nI, D + 1, D + 1)),
        segl_I=segl_I, segr_I=segr_I, tan_I=unit(segr_I - segl_I),
        supp_J=rng.integers(0, nSJ, (nJ, D + 1)), polys_J=rng.normal(size=(nJ, D + 1, D + 1)),
        segl_J=segl_J, segr_J=segr_J, tan_J=tan_J,
        a_squared=1e-4, k=2.7, omega=3.0, eps=0.5, mu=0.7, max_d=D, gl_t=t, gl_w=w,
        group_I=np.array([0, 1, -1, 2, 0, -1])[:nSI].copy(),
        group_J=np.array([0, 0, 1, -1, 2, -1, 1])[:nSJ].copy(),
        a_ek=0.08, eps_t=7.0 - 3.0j, phi_c0=0.4 + 0.1j, phi_c1=-0.6 + 0.2j,
    )


def fresnel_weights(a):
    """Fresnel dyad per union segment pair at the midpoints, in NumPy."""
    mi = 0.5 * (a["segl_I"] + a["segr_I"])
    mj = 0.5 * (a["segl_J"] + a["segr_J"])
    d = mi[:, None, :] - mj[None, :, :]
    r = np.linalg.norm(d, axis=-1)
    c = d[..., 2] / np.maximum(r, 1e-30)
    hyp = np.hypot(d[..., 0], d[..., 1])
    ok = hyp > 1e-30
    safe = np.where(ok, hyp, 1.0)
    px = np.where(ok, -d[..., 1] / safe, 1.0)
    py = np.where(ok, d[..., 0] / safe, 0.0)
    tip = a["tan_I"][:, None, 0] * px + a["tan_I"][:, None, 1] * py
    tjp = a["tan_J"][None, :, 0] * px + a["tan_J"][None, :, 1] * py
    P = tip * tjp
    td = a["tan_I"] @ a["tan_J"].T
    eps_t = complex(a["eps_t"])
    root = np.sqrt(eps_t - (1 - c * c) + 0j)
    rv = (eps_t * c - root) / (eps_t * c + root)
    rh = (c - root) / (c + root)
    return rv * (td - P) - rh * P, a["phi_c0"] + a["phi_c1"] * rv


def numpy_block(variant, a):
    """Brute force: union moments by direct sums (coaxial factor on eligible
    pairs), then the Galerkin combine gathered at every wing with einsum."""
    D = a["max_d"]
    if variant.endswith("ek"):
        gi, gj, a_ek = a["group_I"], a["group_J"], a["a_ek"]
    else:
        gi, gj, a_ek = -np.ones(len(a["segl_I"]), int), -np.ones(len(a["segl_J"]), int), 0.0
    Jm, _ = numpy_ek_moments(a["segl_I"], a["segr_I"], a["segl_J"], a["segr_J"], a["a_squared"],
                             a["k"], D, a["gl_t"], a["gl_w"], gi, gj, a_ek)
    if variant.startswith("refl"):
        wA, wP = fresnel_weights(a)
    else:
        wA, wP = a["tan_I"] @ a["tan_J"].T, np.ones((len(a["segl_I"]), len(a["segl_J"])))
    si, sj = a["supp_I"][:, None, :, None], a["supp_J"][None, :, None, :]
    Jg = Jm[:, :, si, sj]  # (p, q, m, n, a, b)
    pI, pJ = a["polys_I"], a["polys_J"]
    zA = np.einsum("map,nbq,pqmnab,mnab->mn", pI, pJ, Jg, wA[si, sj])
    pw = np.arange(1, D + 1, dtype=float)
    zPhi = np.einsum("map,nbq,pqmnab,mnab->mn", pI[:, :, 1:] * pw, pJ[:, :, 1:] * pw, Jg[:D, :D],
                     wP[si, sj])
    return 1j * a["omega"] * a["mu"] * zA - 1j * zPhi / (a["omega"] * a["eps"])


# ---------------------------------------------------------------- against NumPy


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("D", [1, 2])
@pytest.mark.parametrize("n_qp", [0, 1, 3, 8, 9, 10])
def test_against_numpy(rng, variant, D, n_qp):
    a = make_block(rng, D, n_qp=n_qp, image=variant.startswith("refl"))
    Z = call(variant, a)
    assert Z.shape == (5, 4) and Z.dtype == np.complex128
    if n_qp == 0:
        assert np.all(Z == 0)
        return
    ref = numpy_block(variant, a)
    # vector cos/sin and the summation order differ from NumPy's by a few ulp
    # per term; the cells cancel little at this separation.
    np.testing.assert_allclose(Z, ref, rtol=1e-12, atol=1e-14 * np.abs(ref).max())
    if variant.endswith("ek"):  # the eligible wings do change the block
        assert not np.allclose(Z, call(TWIN[variant], a), rtol=1e-6)


@pytest.mark.parametrize("D", [1, 2])
@pytest.mark.parametrize("n_qp", [3, 10])
def test_plain_equals_moments_and_dense_assembly(rng, D, n_qp):
    """Both unions as one segment list: moment tensor, dense Z, then the
    off-diagonal block."""
    a = make_block(rng, D, n_qp=n_qp)
    nI, nSI = len(a["supp_I"]), len(a["segl_I"])
    L = np.vstack([a["segl_I"], a["segl_J"]])
    R = np.vstack([a["segr_I"], a["segr_J"]])
    T = np.vstack([a["tan_I"], a["tan_J"]])
    J = acc.seg_seg_full_moments_bspline(L, R, L, R, a["a_squared"], a["k"], D, a["gl_t"], a["gl_w"])
    supp = np.vstack([a["supp_I"], a["supp_J"] + nSI])
    polys = np.vstack([a["polys_I"], a["polys_J"]])
    Z = acc.assemble_Z_bspline(J, supp, polys, T @ T.T, a["omega"], a["eps"], a["mu"], D)
    # same passes; only the tangent dots (BLAS) may round differently
    np.testing.assert_allclose(call("plain", a), Z[:nI, nI:], rtol=1e-14,
                               atol=1e-15 * np.abs(Z).max())


@pytest.mark.parametrize("variant", VARIANTS)
def test_row_and_column_are_bit_identical_to_full_block(rng, variant):
    a = make_block(rng, 2, n_qp=9, image=variant.startswith("refl"))
    Z = call(variant, a)
    for m in range(len(a["supp_I"])):
        # I reduced to basis m over a compacted union (its own segments plus
        # an unrelated one in front)
        used, local = np.unique(a["supp_I"][m], return_inverse=True)
        keep = np.concatenate([[0], used])
        sub = dict(a, supp_I=local.reshape(1, -1) + 1, polys_I=a["polys_I"][m:m + 1],
                   segl_I=a["segl_I"][keep], segr_I=a["segr_I"][keep], tan_I=a["tan_I"][keep],
                   group_I=a["group_I"][keep])
        assert np.array_equal(call(variant, sub)[0], Z[m])
    for n in range(len(a["supp_J"])):
        sub = dict(a, supp_J=a["supp_J"][n:n + 1], polys_J=a["polys_J"][n:n + 1])
        assert np.array_equal(call(variant, sub)[:, 0], Z[:, n])


def swap_sides(a, image):
    """J as the testing side and I as the source; for the image blocks each
    side is mirrored back and the other one mirrored instead."""
    b = dict(a)
    for x in ["supp", "polys", "segl", "segr", "tan", "group"]:
        b[x + "_I"], b[x + "_J"] = a[x + "_J"], a[x + "_I"]
    if image:
        for x in ["segl", "segr", "tan"]:
            b[x + "_I"] = a[x + "_J"] * MIRROR
            b[x + "_J"] = a[x + "_I"] * MIRROR
    return b


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("D", [1, 2])
def test_reciprocity(rng, variant, D):
    image = variant.startswith("refl")
    a = make_block(rng, D, n_qp=9, image=image)
    Z = call(variant, a)
    ZT = call(variant, swap_sides(a, image))
    # R, the tangent dots and the Fresnel weights are symmetric; only the
    # summation order differs.
    np.testing.assert_allclose(ZT.T, Z, rtol=1e-12, atol=1e-14 * np.abs(Z).max())


def test_negated_source_tangents_negate_only_the_vector_potential(rng):
    a = make_block(rng, 2, n_qp=4)
    Z = call("plain", a)
    Zn = call("plain", a, tan_J=-a["tan_J"])
    ZA = call("plain", a, eps=np.inf)  # 1/(omega*eps) = 0: vector potential only
    np.testing.assert_allclose(Zn, Z - 2 * ZA, rtol=1e-13, atol=1e-14 * np.abs(Z).max())


# ---------------------------------------------------------------- static charge term


def test_static_charge_term_against_closed_form():
    """k = 0, mu = 0: hat bases on one axis, one segment length apart. The
    double integral of 1/(4 pi sqrt((x-y)^2 + a^2)) over two intervals is
    F(x2-y1) - F(x1-y1) - F(x2-y2) + F(x1-y2), F(s) = s asinh(s/a) - sqrt(s^2+a^2)."""
    L, a2 = 1.0, 1e-4
    starts_I, starts_J = [0.0, 1.0], [3.0, 4.0]
    segs = lambda xs: (np.array([[x, 0, 0] for x in xs]), np.array([[x + L, 0, 0] for x in xs]))
    (lI, rI), (lJ, rJ) = segs(starts_I), segs(starts_J)
    tan = np.tile([1.0, 0, 0], (2, 1))
    hat = np.array([[[0.0, 1 / L], [1.0, -1 / L]]])  # rising, then falling
    t, w = gauss01(15)  # 225 pairs: three full tiles and a one-pair tail
    omega, eps = 2.0, 0.25
    Z = acc.bspline_assemble_offedge_block(
        np.array([[0, 1]]), hat, lI, rI, tan, np.array([[0, 1]]), hat, lJ, rJ, tan, a2, 0.0,
        omega, eps, 0.0, 1, t, w)
    with mp.workdps(30):
        a = mp.sqrt(mp.mpf(a2))
        F = lambda s: s * mp.asinh(s / a) - mp.sqrt(s * s + a * a)
        zPhi = 0
        for ca, x1 in zip([1 / L, -1 / L], starts_I):
            for cb, y1 in zip([1 / L, -1 / L], starts_J):
                x2, y2 = x1 + L, y1 + L
                zPhi += ca * cb * (F(x2 - y1) - F(x1 - y1) - F(x2 - y2) + F(x1 - y2)) / (4 * mp.pi)
        ref = complex(-1j * zPhi / (omega * eps))
    # 15-point Gauss on a kernel analytic one length away: converged to ~1e-20
    np.testing.assert_allclose(Z[0, 0], ref, rtol=1e-12)


# ---------------------------------------------------------------- Fresnel physics


def single_wing(D, seg_I, seg_J, tan_I, tan_J, n_qp=4):
    """Bases whose every slot sits on the one segment of their union."""
    t, w = gauss01(n_qp)
    p = np.array([[[0.7, 0.9, -0.4][: D + 1]] * (D + 1)])
    return dict(
        supp_I=np.zeros((1, D + 1), np.int64), polys_I=p, segl_I=np.array([seg_I[0]], float),
        segr_I=np.array([seg_I[1]], float), tan_I=np.array([tan_I], float),
        supp_J=np.zeros((1, D + 1), np.int64), polys_J=p * 1.3, segl_J=np.array([seg_J[0]], float),
        segr_J=np.array([seg_J[1]], float), tan_J=np.array([tan_J], float),
        a_squared=1e-6, k=1.9, omega=1.7, eps=0.8, mu=1.1, max_d=D, gl_t=t, gl_w=w,
        eps_t=1.0, phi_c0=0.0, phi_c1=0.0)


def parts(variant, a, **over):
    """Vector-potential part (charge factor 1/(omega eps) = 0) and charge
    part (mu = 0) of a block."""
    return call(variant, a, eps=np.inf, **over), call(variant, a, mu=0.0, **over)


@pytest.mark.parametrize("D", [1, 2])
def test_eps_one_straight_above_kills_vector_potential(D):
    """Vertical wire above its image: every midpoint pair on one vertical
    line, c = 1, root = 1, rho_v = rho_h = 0 exactly."""
    zs = np.array([0.5, 1.0, 1.5, 2.0])
    segl_I = np.array([[0, 0, z] for z in zs[:-1]])
    segr_I = np.array([[0, 0, z] for z in zs[1:]])
    up = np.tile([0.0, 0, 1], (3, 1))
    a = dict(supp_I=np.array([[0, 1, 2], [1, 2, 0]])[:, : D + 1],
             polys_I=np.random.default_rng(42).normal(size=(2, D + 1, D + 1)),
             segl_I=segl_I, segr_I=segr_I, tan_I=up,
             supp_J=np.array([[2, 1, 0]])[:, : D + 1], polys_J=np.ones((1, D + 1, D + 1)),
             segl_J=(segl_I + [0, 0, 0.3]) * MIRROR, segr_J=(segr_I + [0, 0, 0.3]) * MIRROR,
             tan_J=up * MIRROR, a_squared=1e-6, k=2.0, omega=1.0, eps=1.0, mu=1.0, max_d=D,
             gl_t=gauss01(6)[0], gl_w=gauss01(6)[1], eps_t=1.0, phi_c0=0.3 - 0.2j, phi_c1=5.0)
    A, Q = parts("refl", a)
    assert np.all(A == 0)
    _, Q0 = parts("plain", a)
    # sum of phi_c0 * iPhi against phi_c0 * (sum of iPhi): rounding only
    np.testing.assert_allclose(Q, a["phi_c0"] * Q0, rtol=1e-14)


def test_eps_one_oblique_vector_potential_vanishes(rng):
    """root = sqrt(c^2) = c, so both coefficients vanish up to the rounding
    of 1 - c^2 (c >= 0.3 here: a few 1e-16 / c^2)."""
    a = make_block(rng, 2, n_qp=5, image=True)
    a["eps_t"] = 1.0
    A, _ = parts("refl", a)
    A0, _ = parts("plain", a)
    assert np.all(np.abs(A) <= 1e-12 * np.abs(A0))


def test_normal_incidence_rho_h_is_minus_rho_v(rng):
    """Horizontal segments centred on the z axis over mirrored ones: c = 1,
    p-hat = (1, 0, 0), and with rho_h = -rho_v the A weight is rho_v * td."""
    def stack(n, z0):
        d = unit(np.column_stack([rng.normal(size=(n, 2)), np.zeros(n)])) * 0.15
        c = np.array([[0, 0, z0 + 0.4 * i] for i in range(n)])
        return c - d, c + d, unit(d)

    lI, rI, tI = stack(3, 0.6)
    lJ, rJ, tJ = stack(3, 0.8)
    eps_t = 12.0 - 5.0j
    a = dict(supp_I=rng.integers(0, 3, (3, 3)), polys_I=rng.normal(size=(3, 3, 3)), segl_I=lI,
             segr_I=rI, tan_I=tI, supp_J=rng.integers(0, 3, (2, 3)), polys_J=rng.normal(size=(2, 3, 3)),
             segl_J=lJ * MIRROR, segr_J=rJ * MIRROR, tan_J=tJ * MIRROR, a_squared=1e-6, k=1.3,
             omega=1.0, eps=1.0, mu=1.0, max_d=2, gl_t=gauss01(5)[0], gl_w=gauss01(5)[1],
             eps_t=eps_t, phi_c0=0.25, phi_c1=0.5 + 0.5j)
    s = np.sqrt(eps_t)
    rho_v = (s - 1) / (s + 1)  # (eps - sqrt eps) / (eps + sqrt eps)
    A, Q = parts("refl", a)
    A0, Q0 = parts("plain", a)
    assert np.abs(tI[:, :2] @ tJ[:, :2].T).min() > 1e-3 and np.abs(tI[:, 0]).min() > 1e-3  # P != 0
    # one complex weight times the plain sums: rounding of a few products
    np.testing.assert_allclose(A, rho_v * A0, rtol=1e-13, atol=1e-15 * np.abs(A0).max())
    np.testing.assert_allclose(Q, (0.25 + (0.5 + 0.5j) * rho_v) * Q0, rtol=1e-13,
                               atol=1e-15 * np.abs(Q0).max())


@pytest.mark.parametrize("D", [1, 2])
def test_brewster_angle_vertical_tangents(D):
    """Real eps_t = 4 and c^2 = 1/(1 + eps_t) = 1/5 at the midpoints
    (height difference 1, horizontal separation 2): rho_v = 0, and vertical
    tangents give P = 0, so the A weight rho_v * td vanishes."""
    a = single_wing(D, ([0, 0, 0.3], [0, 0, 0.7]), ([2, 0, -0.3], [2, 0, -0.7]), [0, 0, 1], [0, 0, -1])
    a["eps_t"] = 4.0
    A, _ = parts("refl", a)
    A0, _ = parts("plain", a)
    assert np.abs(A0[0, 0]) > 0
    assert np.abs(A[0, 0]) <= 1e-12 * np.abs(A0[0, 0])  # cancellation in eps c - root


@pytest.mark.parametrize("eps_t", [2 - 1j, 15 - 40j, 1 - 1e-3j, 80 - 800j, 1e4 - 1e4j])
@pytest.mark.parametrize("c", [0.05, 0.3, 0.7, 0.99])
def test_lossy_ground_coefficients(eps_t, c):
    """Tangents both along p-hat (P = td = 1): the A ratio is -rho_h, and the
    charge ratio with w_Phi = rho_v is rho_v. Lossy ground: |rho| <= 1."""
    dz = 1.0
    x = dz * np.sqrt(1 - c * c) / c
    a = single_wing(2, ([0, -0.1, 0.5], [0, 0.1, 0.5]), ([x, -0.1, -0.5], [x, 0.1, -0.5]),
                    [0, 1, 0], [0, 1, 0])
    a.update(eps_t=eps_t, phi_c0=0.0, phi_c1=1.0)
    A, Q = parts("refl", a)
    A0, Q0 = parts("plain", a)
    rh_blk, rv_blk = -A[0, 0] / A0[0, 0], Q[0, 0] / Q0[0, 0]
    root = np.sqrt(eps_t - (1 - c * c))
    rv = (eps_t * c - root) / (eps_t * c + root)
    rh = (c - root) / (c + root)
    # c is rebuilt from the midpoints, so it carries a few ulp
    np.testing.assert_allclose([rv_blk, rh_blk], [rv, rh], rtol=1e-12)
    assert abs(rv_blk) <= 1 + 1e-15 and abs(rh_blk) <= 1 + 1e-15


# ---------------------------------------------------------------- extended kernel


LABELS = {
    "negative": (np.full(6, -1), np.full(7, -1)),
    "distinct": (np.arange(6), np.arange(10, 17)),
}


@pytest.mark.parametrize("variant", ["ek", pytest.param("refl_ek", marks=exact_build_only)])
@pytest.mark.parametrize("case", ["negative", "distinct", "a_ek_zero"])
@pytest.mark.parametrize("D,n_qp", [(1, 3), (2, 9), (2, 10)])
def test_ek_falls_back_to_plain_bit_for_bit(rng, variant, case, D, n_qp):
    a = make_block(rng, D, n_qp=n_qp, image=variant == "refl_ek")
    if case == "a_ek_zero":
        a["a_ek"] = 0.0
    else:
        a["group_I"], a["group_J"] = LABELS[case]
    assert np.array_equal(call(variant, a), call(TWIN[variant], a))


def test_ek_wing_decided_per_segment_pair(rng):
    """Only wings whose labels are equal and non-negative change: a block
    whose one I basis sits on a segment labelled -1 equals the plain one."""
    a = make_block(rng, 2, n_qp=4)
    a["group_I"] = np.array([-1, 3, 3, 3, 3, 3])
    a["group_J"] = np.array([-1, -1, -1, -1, -1, -1, 3])
    a["supp_I"][0] = 0
    Z, Z0 = call("ek", a), call("plain", a)
    eligible = (a["supp_I"] > 0).any(axis=1)[:, None] & (a["supp_J"] == 6).any(axis=1)[None, :]
    assert eligible.any() and not eligible.all()
    np.testing.assert_array_equal(Z != Z0, eligible)
    assert np.array_equal(call("ek", a, a_ek=-a["a_ek"]), Z)  # only a_ek^2 enters


@pytest.mark.parametrize("part", ["A", "charge"])
def test_ek_matches_regularised_kernel_asymptotically(part):
    """One eligible collinear pair at least 10 a_ek apart, a_squared = 0,
    k z_max <= 1: the coaxial factor is the expansion of e^{-jkR}/R at
    R = sqrt(z^2 + a_ek^2) through (a/z)^4, so the _ek block equals the
    plain block with a_squared = a_ek^2 to O((a/z_min)^4), while the plain
    block with a_squared = 0 is off by about (a/z)^2/2."""
    a_ek, L, gap = 0.01, 0.5, 0.1
    a = single_wing(1, ([0, 0, 0], [L, 0, 0]), ([L + gap, 0, 0], [2 * L + gap, 0, 0]),
                    [1, 0, 0], [1, 0, 0], n_qp=12)
    a.update(k=0.9, group_I=np.array([4]), group_J=np.array([4]), a_ek=a_ek, a_squared=0.0,
             **({"eps": np.inf} if part == "A" else {"mu": 0.0}))
    Zek = call("ek", a)[0, 0]
    Za = call("plain", a, a_squared=a_ek**2)[0, 0]
    Z0 = call("plain", a)[0, 0]
    z_min, z_max = gap, 2 * L + gap
    assert a["k"] * z_max <= 1
    assert abs(Zek - Za) <= (a_ek / z_min) ** 4 * abs(Za)
    rel0 = abs(Z0 - Za) / abs(Za)
    assert (a_ek / z_max) ** 2 / 2 <= rel0 <= (a_ek / z_min) ** 2 / 2


# ---------------------------------------------------------------- errors

DIM = "array has incorrect number of dimensions: "
SUPP = "support arrays must have shape (n, D+1)"
GROUP = "bspline_assemble_offedge_block_kernel_ek: group_I/group_J must match the segment unions"
POLYS = "polys_I/polys_J must have shape (nI, D+1, D+1) / (nJ, D+1, D+1)"
ROWS = "segl, segr and tan of each side must have shape (nSeg, 3), nSeg = segl.shape(0)"
ENTRY = "support entries must lie in [0, nSeg) of their side's segment union"
RULE = "gl_t and gl_w must have matching length"


def small_args():
    z3 = np.zeros((3, 3))
    return dict(supp_I=np.zeros((2, 2), np.int64), polys_I=np.zeros((2, 2, 2)), segl_I=z3,
                segr_I=z3, tan_I=z3, supp_J=np.zeros((1, 2), np.int64), polys_J=np.zeros((1, 2, 2)),
                segl_J=z3[:2], segr_J=z3[:2], tan_J=z3[:2], a_squared=1e-4, k=1.0, omega=1.0,
                eps=1.0, mu=1.0, max_d=1, gl_t=np.full(2, 0.5), gl_w=np.full(2, 0.5),
                group_I=np.zeros(3, np.int64), group_J=np.zeros(2, np.int64), a_ek=0.1,
                eps_t=2.0, phi_c0=1.0, phi_c1=0.0)


COMMON = [
    (dict(max_d=3, polys_I=np.zeros(2)), RuntimeError, "{name}: max_d must be 1 or 2"),
    (dict(max_d=0), RuntimeError, "{name}: max_d must be 1 or 2"),
    (dict(supp_I=np.zeros(2, np.int64), tan_J=np.zeros(3)), ValueError, DIM + "1; expected 2"),
    (dict(polys_I=np.zeros((2, 2))), ValueError, DIM + "2; expected 3"),
    (dict(tan_J=np.zeros((2, 3, 1)), gl_t=np.zeros((2, 1))), ValueError, DIM + "3; expected 2"),
    (dict(gl_w=np.zeros((2, 1)), supp_J=np.zeros((1, 3), np.int64)), ValueError, DIM + "2; expected 1"),
    (dict(supp_I=np.zeros((2, 3), np.int64), polys_I=np.zeros((2, 3, 3))), RuntimeError, SUPP),
    (dict(supp_J=np.zeros((1, 3), np.int64), polys_I=np.zeros((1, 2, 2)), gl_w=np.ones(3)), RuntimeError, SUPP),
    # the caller's preconditions, refused in this order
    (dict(polys_I=np.zeros((2, 2, 3)), segr_I=np.zeros((2, 3))), RuntimeError, POLYS),
    (dict(polys_J=np.zeros((2, 2, 2))), RuntimeError, POLYS),
    (dict(segr_I=np.zeros((2, 3)), supp_I=np.full((2, 2), 9)), RuntimeError, ROWS),
    (dict(tan_J=np.zeros((2, 2))), RuntimeError, ROWS),
    (dict(segl_I=np.zeros((3, 4))), RuntimeError, ROWS),
    (dict(supp_I=np.array([[0, 3], [0, 0]]), gl_w=np.ones(3)), RuntimeError, ENTRY),
    (dict(supp_J=np.array([[-1, 0]])), RuntimeError, ENTRY),
    (dict(supp_J=np.array([[0, 2]])), RuntimeError, ENTRY),
    (dict(gl_w=np.ones(1)), RuntimeError, RULE),
]
EK_ONLY = [
    (dict(group_I=np.zeros((3, 1), np.int64), gl_w=np.zeros((2, 1, 1))), ValueError, DIM + "3; expected 1"),
    (dict(group_I=np.zeros((3, 1), np.int64)), ValueError, DIM + "2; expected 1"),
    (dict(group_J=np.zeros((2, 2), np.int64), supp_I=np.zeros((2, 3), np.int64)), ValueError, DIM + "2; expected 1"),
    (dict(group_I=np.zeros(4, np.int64), supp_J=np.zeros((1, 3), np.int64)), RuntimeError, SUPP),
    (dict(group_I=np.zeros(4, np.int64)), RuntimeError, GROUP),
    (dict(group_J=np.zeros(1, np.int64), polys_J=np.zeros(1)), ValueError, DIM + "1; expected 3"),
    (dict(group_J=np.zeros(1, np.int64), polys_I=np.zeros((2, 3, 3)), gl_w=np.ones(3)), RuntimeError, GROUP),
    (dict(group_J=np.zeros(0, np.int64)), RuntimeError, GROUP),
]
CASES = [(v,) + c for v in VARIANTS for c in COMMON + (EK_ONLY if v.endswith("ek") else [])]


@pytest.mark.parametrize("variant,kwargs,exc,msg", CASES)
def test_errors(variant, kwargs, exc, msg):
    with pytest.raises(exc) as ei:
        call(variant, small_args(), **kwargs)
    assert str(ei.value) == msg.format(name=NAMES[variant])


@pytest.mark.parametrize("variant", VARIANTS)
def test_small_args_are_valid_and_accept_complex_as_real(variant):
    Z = call(variant, small_args(), eps_t=3, phi_c0=1, phi_c1=0.5, cancel_flag=0)
    assert Z.shape == (2, 1) and np.all(np.isfinite(Z))
    kw = kwargs_for(variant, small_args())
    kw["eps_"] = kw.pop("eps")
    with pytest.raises(TypeError):  # eps_ is the windowed accumulators' keyword
        getattr(acc, NAMES[variant])(**kw)
