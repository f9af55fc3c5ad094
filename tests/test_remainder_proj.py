"""Remainder grids into interaction blocks: the half-space, below/below and
transmitted projections and the fused B-spline remainder block."""
import re

import numpy as np
import pytest

import _accelerators as acc
from remainder_inputs import (GZ, eval_cubic, eval_tricubic, make_block, make_grid, make_points,
                              make_tgrid, unit)

HALF_PI = 1.5707963267948966



def lagrange_weights(u):
    """Four-point Lagrange weights at nodes 0..3 as products over the other
    nodes, shape (..., 4)."""
    u = np.asarray(u, dtype=float)
    w = np.ones(u.shape + (4,))
    for i in range(4):
        for m in range(4):
            if m != i:
                w[..., i] *= (u - m) / (i - m)
    return w


def stencil(f, n):
    i0 = np.clip(np.floor(f) - 1.0, 0.0, n - 4.0)
    return i0.astype(np.int64), f - i0


def interp(V, x, y, x0, dx, y0, dy):
    """Cubic-stencil surfaces of V (ns, n_x, n_y) at lattice queries, (ns, n)."""
    ix, ux = stencil((x - x0) / dx, V.shape[1])
    iy, uy = stencil((y - y0) / dy, V.shape[2])
    wx, wy = lagrange_weights(ux), lagrange_weights(uy)
    out = np.zeros((V.shape[0], x.size), complex)
    for i in range(4):
        inner = np.zeros_like(out)
        for j in range(4):
            inner += wy[:, j] * V[:, ix + i, iy + j]
        out += wx[:, i] * inner
    return out


def tangent_split(t):
    th = np.hypot(t[:, 0], t[:, 1])
    ok = th > 1e-12
    safe = np.where(ok, th, 1.0)
    ux = np.where(ok, t[:, 0] / safe, 1.0)
    uy = np.where(ok, t[:, 1] / safe, 0.0)
    return ux, uy, th, t[:, 2]


def cylindrical_projection(g, surf, dhx, dhy, ux, uy, th, tz, to):
    """Literal steps: azimuth from the source direction, cylindrical field,
    Cartesian field, projection on the observer tangent."""
    cphi = dhx * ux + dhy * uy
    sphi = ux * dhy - uy * dhx
    e_rho = g * (tz * surf[0] + cphi * th * surf[2])
    e_phi = g * (sphi * th * surf[3])
    e_z = g * (tz * surf[1] - cphi * th * surf[0])
    ex = dhx * e_rho - dhy * e_phi
    ey = dhy * e_rho + dhx * e_phi
    return to[:, 0] * ex + to[:, 1] * ey + to[:, 2] * e_z


def pairs(obs, t_obs, src, t_src):
    """Every (observer, source) pair, observer-major."""
    M, S = len(obs), len(src)
    return (np.repeat(obs, S, 0), np.repeat(t_obs, S, 0), np.tile(src, (M, 1)),
            np.tile(t_src, (M, 1)))


# ------------------------------------------------------------ region grids





def special_points(above=True):
    """A far point (beyond r1_max), a point above another's footprint, a
    vertical tangent and a near-vertical one."""
    s = 1.0 if above else -1.0
    p = np.array([[9.0, 0.5, GZ + s * 0.4], [0.3, -0.2, GZ + s * 0.3],
                  [0.3, -0.2, GZ + s * 1.1], [0.0, 0.0, GZ + s * 0.02]])
    t = np.array([[0.0, 0.0, 1.0], [0.6, 0.8, 0.0], [1e-13, 0.0, -1.0], unit([0.2, -0.5, 0.7])])
    return p, t


def geometry(rng, M=9, S=8, above=True):
    po, to = make_points(rng, M, above)
    ps, ts = make_points(rng, S, above)
    qp, qt = special_points(above)
    return (np.vstack([po, qp]), np.vstack([to, qt]), np.vstack([ps, qp]), np.vstack([ts, qt]))


GRID_KEYS = ["r1_max", "r_break", "th_split", "r_near", "reg_r0", "reg_dr", "reg_th0", "reg_dth",
             "reg_vals"]


def grid_args(a):
    return {k: a[k] for k in GRID_KEYS}


# --------------------------------------------------------- literal ports
def port_halfspace(obs, t_obs, src, t_src, k, a):
    """The half-space pair evaluation step by step, over all pairs."""
    n_tab = len(a["reg_vals"])
    r_near = a["r_near"] if n_tab in (6, 9) else a["r1_max"]
    tiny = a["r1_max"] * 1e-12
    O, TO, S_, TS = pairs(obs, t_obs, src, t_src)
    dx, dy = O[:, 0] - S_[:, 0], O[:, 1] - S_[:, 1]
    rho = np.hypot(dx, dy)
    hh = (O[:, 2] - GZ) + (S_[:, 2] - GZ)
    r1 = np.sqrt(rho ** 2 + hh ** 2)
    theta = np.clip(np.arctan2(hh, rho), 0.0, HALF_PI)
    r1c = np.minimum(a["r1_max"], r1)
    zone = np.where(r1c <= a["r_break"], 0, np.where(r1c <= r_near, 1, 2))
    reg = (theta > a["th_split"]) + 2 * zone
    surf = np.zeros((4, r1.size), complex)
    for r in np.unique(reg):
        sel = reg == r
        surf[:, sel] = interp(a["reg_vals"][r], r1c[sel], theta[sel], a["reg_r0"][r],
                              a["reg_dr"][r], a["reg_th0"][r], a["reg_dth"][r])
    g = (np.cos(-k * r1) + 1j * np.sin(-k * r1)) / r1
    ux, uy, th, tz = tangent_split(TS)
    far = rho > tiny
    safe = np.where(far, rho, 1.0)
    dhx = np.where(far, dx / safe, ux)
    dhy = np.where(far, dy / safe, uy)
    val = cylindrical_projection(g, surf, dhx, dhy, ux, uy, th, tz, TO)
    scale = np.abs(g) * np.abs(surf).sum(0)
    return val.reshape(len(obs), len(src)), scale.reshape(len(obs), len(src))


def port_below(obs, t_obs, src, t_src, k_p, k_m, th_min, a):
    tiny = a["r1_max"] * 1e-12
    O, TO, S_, TS = pairs(obs, t_obs, src, t_src)
    dx, dy = O[:, 0] - S_[:, 0], O[:, 1] - S_[:, 1]
    rho = np.hypot(dx, dy)
    hh = (GZ - S_[:, 2]) + (GZ - O[:, 2])
    r1 = np.sqrt(rho ** 2 + hh ** 2)
    theta = np.arctan2(hh, rho)
    ang = np.where(theta < th_min, th_min, np.minimum(theta, HALF_PI))
    r1c = np.minimum(a["r1_max"], r1)
    band = np.where(ang < a["th_band_hi"], 0, np.where(ang <= a["th_split"], 1, 2))
    zone = np.where(r1c <= a["r_break"], 0, np.where(r1c <= a["r_near"], 1, 2))
    reg = band + 3 * zone
    surf = np.zeros((4, r1.size), complex)
    for r in np.unique(reg):
        sel = reg == r
        surf[:, sel] = interp(a["reg_vals"][r], r1c[sel], ang[sel], a["reg_r0"][r],
                              a["reg_dr"][r], a["reg_th0"][r], a["reg_dth"][r])
    g = np.exp(-1j * (k_p * rho + k_m * hh)) / r1
    ux, uy, th, tz = tangent_split(TS)
    far = rho > tiny
    safe = np.where(far, rho, 1.0)
    dhx = np.where(far, dx / safe, ux)
    dhy = np.where(far, dy / safe, uy)
    val = cylindrical_projection(g, surf, dhx, dhy, ux, uy, th, tz, TO)
    scale = np.abs(g) * np.abs(surf).sum(0)
    shape = (len(obs), len(src))
    return val.reshape(shape), scale.reshape(shape), r1, theta


def port_transmitted(above, t_above, below, t_below, k_p, k_m, transposed, t):
    A_, TA, B_, TB = pairs(above, t_above, below, t_below)
    z = A_[:, 2] - GZ
    azp = GZ - B_[:, 2]
    dx, dy = A_[:, 0] - B_[:, 0], A_[:, 1] - B_[:, 1]
    rho = np.hypot(dx, dy)
    R = np.hypot(rho, z)
    theta = np.arctan2(z, rho)
    V = t["grid_vals"]
    lr = np.log(np.maximum(1e-300, R))
    ang = np.where(theta < 0, 0.0, np.minimum(theta, HALF_PI))
    if V.shape[0] == 1:
        surf = interp(V[0], lr, ang, t["lnr0"], t["dlnr"], t["th0"], t["dth"])
    else:
        k0, uz = stencil((np.log(np.maximum(1e-300, azp)) - t["lnz0"]) / t["dlnz"], V.shape[0])
        wz = lagrange_weights(uz)
        surf = 0
        for kk in range(4):
            layer = np.stack([interp(V[k], lr[i:i + 1], ang[i:i + 1], t["lnr0"], t["dlnr"],
                                     t["th0"], t["dth"])[:, 0] for i, k in enumerate(k0 + kk)], 1)
            surf = surf + wz[:, kk] * layer
    if transposed:
        surf = surf[[4, 1, 2, 3, 0]]
        TA, TB = TB, TA
    to, ts = TA, TB
    rr = np.sqrt(rho ** 2 + (z + azp) ** 2)
    g = np.exp(-1j * (k_p * rr + k_m * azp)) / rr
    far = rho > t["r_max"] * 1e-12
    safe = np.where(far, rho, 1.0)
    dhx, dhy = np.where(far, dx / safe, 1.0), np.where(far, dy / safe, 0.0)
    cph = ts[:, 0] * dhx + ts[:, 1] * dhy
    sph = ts[:, 0] * dhy - ts[:, 1] * dhx
    e_rho = g * (ts[:, 2] * surf[0] + cph * surf[2])
    e_z = g * (ts[:, 2] * surf[1] + cph * surf[4])
    e_phi = g * (sph * surf[3])
    val = to[:, 0] * (dhx * e_rho - dhy * e_phi) + to[:, 1] * (dhy * e_rho + dhx * e_phi) + \
        to[:, 2] * e_z
    shape = (len(above), len(below))
    return val.reshape(shape), (np.abs(g) * np.abs(surf).sum(0)).reshape(shape), R, theta, azp


def field_dyadic(g, s, obs, t_obs, src, t_src):
    """Reference field of every pair in vector form from the surfaces s =
    (rhoV, zV, rhoH, phiH, zH), each (n,):
    t_obs . g [rho^ (tz rhoV + (t.rho^) rhoH) - phi^ (t.phi^) phiH
               + z^ (tz zV + (t.rho^) zH)]; NaN where rho = 0."""
    d = obs[:, :2] - src[:, :2]
    n = np.linalg.norm(d, axis=1)
    rho_hat = np.where(n[:, None] > 0, d, np.nan) / np.where(n > 0, n, 1.0)[:, None]
    phi_hat = np.column_stack([-rho_hat[:, 1], rho_hat[:, 0]])
    s_rho = (t_src[:, :2] * rho_hat).sum(1)
    s_phi = (t_src[:, :2] * phi_hat).sum(1)
    tz = t_src[:, 2]
    rhoV, zV, rhoH, phiH, zH = s
    e_h = rho_hat * (tz * rhoV + s_rho * rhoH)[:, None] - phi_hat * (s_phi * phiH)[:, None]
    e_z = tz * zV + s_rho * zH
    return g * ((t_obs[:, :2] * e_h).sum(1) + t_obs[:, 2] * e_z)


def halfspace_surfaces(s):
    """Half-space surfaces in the reference's order: a horizontal source's
    vertical field is -IrhoV."""
    return (s[0], s[1], s[2], s[3], -s[0])


def halfspace(obs, t_obs, src, t_src, a, k=2.3, **kw):
    return acc.remainder_field_proj_batch(obs, t_obs, src, t_src, GZ, k, **grid_args(a), **kw)


BELOW_K = dict(k_p=2.3, k_m=5.1 - 0.7j, th_min=0.05)


def below(obs, t_obs, src, t_src, a, **kw):
    return acc.remainder_field_proj_batch_below(obs, t_obs, src, t_src, GZ, BELOW_K["k_p"],
                                                BELOW_K["k_m"], BELOW_K["th_min"],
                                                a["th_band_hi"], **grid_args(a), **kw)





TKEYS = ["lnr0", "dlnr", "th0", "dth", "lnz0", "dlnz", "r_max", "grid_vals"]


def transmitted(above, t_above, below_, t_below, t, transposed=False, k_p=2.3, k_m=5.1 - 0.7j):
    return acc.transmitted_field_proj_batch(above, t_above, below_, t_below, GZ, k_p, k_m,
                                            transposed, **{k: t[k] for k in TKEYS})


# ------------------------------------------------------ half-space tests
@pytest.mark.parametrize("n_tab", [4, 6, 9])
def test_halfspace_matches_literal_port(rng, n_tab):
    a = make_grid(rng, n_tab)
    obs, t_obs, src, t_src = geometry(rng)
    got = halfspace(obs, t_obs, src, t_src, a)
    ref, scale = port_halfspace(obs, t_obs, src, t_src, 2.3, a)
    # same operations; libm and NumPy cos/sin/atan2 may differ by an ulp or two
    assert np.all(np.abs(got - ref) <= 1e-13 * scale)


def test_nine_tables_read_only_the_first_six(rng):
    a = make_grid(rng, 9)
    obs, t_obs, src, t_src = geometry(rng)
    six = dict(a, reg_vals=a["reg_vals"][:6], **{k: a[k][:6] for k in GRID_KEYS[4:8]})
    assert np.array_equal(halfspace(obs, t_obs, src, t_src, a),
                          halfspace(obs, t_obs, src, t_src, six))


@pytest.mark.parametrize("n_tab", [4, 6])
def test_halfspace_reproduces_cubic_tables(rng, n_tab):
    """Each region's table samples its own bicubic polynomial, so a wrong
    region, stencil or weight shows; queries include r1 exactly r_break
    (rho 3/4, hh 1), theta exactly th_split (rho = hh) and pairs beyond
    r1_max (table at r1_max, g at r1)."""
    a, c = make_grid(rng, n_tab, cubic=True)
    a["th_split"] = np.pi / 4  # atan2(1, 1), correctly rounded
    a["r_break"] = 1.25
    obs, t_obs, src, t_src = geometry(rng)
    src = np.vstack([src, [[1.0, 1.0, GZ + 0.5], [0.0, 0.5, GZ + 0.5]]])
    obs = np.vstack([obs, [[1.75, 1.0, GZ + 0.5], [-1.0, 0.5, GZ + 0.5]]])
    t_src = np.vstack([t_src, unit(rng.normal(size=(2, 3)))])
    t_obs = np.vstack([t_obs, unit(rng.normal(size=(2, 3)))])
    got = halfspace(obs, t_obs, src, t_src, a).ravel()

    O, TO, S_, TS = pairs(obs, t_obs, src, t_src)
    rho = np.hypot(*(O - S_)[:, :2].T)
    hh = (O[:, 2] - GZ) + (S_[:, 2] - GZ)
    r1 = np.sqrt(rho ** 2 + hh ** 2)
    theta = np.arctan2(hh, rho)
    tie_r, tie_t = r1 == a["r_break"], theta == a["th_split"]
    assert tie_r.any() and tie_t.any() and np.any(r1 > a["r1_max"])
    r1c = np.minimum(r1, a["r1_max"])
    r_near = a["r_near"] if n_tab == 6 else np.inf
    reg = (theta > a["th_split"]) + 2 * ((r1c > a["r_break"]).astype(int) + (r1c > r_near))
    s = np.stack([eval_cubic(c[r], x, y) for r, x, y in zip(reg, r1c, theta)], 1)
    want = field_dyadic(np.exp(-2.3j * r1) / r1, halfspace_surfaces(s), O, TO, S_, TS)
    ok = rho > 0
    scale = np.abs(s).sum(0) / r1
    # exact for cubics up to the rounding of extrapolating weights
    assert np.all(np.abs(got - want)[ok] <= 1e-12 * scale[ok])
    # the other side of each tie really differs
    assert np.all(reg[tie_r] < 2)
    other = np.stack([eval_cubic(c[r + 2], x, y)
                      for r, x, y in zip(reg[tie_r], r1c[tie_r], theta[tie_r])], 1)
    assert not np.allclose(s[:, tie_r], other)


def test_halfspace_reciprocity(rng):
    """Swapping observer and source gives the transposed table: the pair
    field is reciprocal whatever the tables hold (for rho above tiny)."""
    a = make_grid(rng, 6)
    pa, ta = make_points(rng, 7)
    pb, tb = make_points(rng, 5)
    ab = halfspace(pa, ta, pb, tb, a)
    ba = halfspace(pb, tb, pa, ta, a)
    scale = port_halfspace(pa, ta, pb, tb, 2.3, a)[1]
    # each entry is a few products of the same values, grouped differently
    assert np.all(np.abs(ab - ba.T) <= 1e-14 * scale)


def test_halfspace_directly_above_uses_source_direction(rng):
    a = make_grid(rng, 4)
    src = np.array([[0.1, 0.2, GZ + 0.5]] * 2)
    t_src = np.array([[0.0, 0.0, 1.0], unit([0.0, 1.0, 1.0])])
    obs = np.array([[0.1, 0.2, GZ + 1.0]])
    t_obs = np.array([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]])
    got = np.vstack([halfspace(obs, t[None], src, t_src, a) for t in t_obs])
    ref = np.vstack([port_halfspace(obs, t[None], src, t_src, 2.3, a)[0] for t in t_obs])
    np.testing.assert_allclose(got, ref, rtol=1e-13)
    # vertical source: e_rho = g tz IrhoV along (1, 0); nothing along y
    assert got[1, 0] == 0.0


@pytest.mark.parametrize("M,S", [(0, 3), (3, 0), (0, 0)])
def test_halfspace_empty(rng, M, S):
    a = make_grid(rng, 4)
    obs, t_obs = make_points(rng, M)
    src, t_src = make_points(rng, S)
    out = halfspace(obs, t_obs, src, t_src, a)
    assert out.shape == (M, S) and out.dtype == np.complex128


# ------------------------------------------------------------ below tests
def test_below_matches_literal_port_and_extremes(rng):
    a = make_grid(rng, 9, below=True)
    obs, t_obs, src, t_src = geometry(rng, above=False)
    got, r1_hi, th_lo, th_hi = below(obs, t_obs, src, t_src, a)
    ref, scale, r1, theta = port_below(obs, t_obs, src, t_src, **BELOW_K, a=a)
    assert np.all(np.abs(got - ref) <= 1e-13 * scale)
    # unclamped extremes: a pair beyond r1_max and one under th_min exist
    assert r1_hi == r1.max() > a["r1_max"]
    assert th_lo == theta.min() < BELOW_K["th_min"]
    assert th_hi == theta.max()
    assert all(type(v) is float for v in (r1_hi, th_lo, th_hi))


def test_below_reproduces_cubic_tables_with_band_ties(rng):
    """Nine bicubic tables; queries on th_band_hi (band 1), on th_split
    (band 1), just above th_split (band 2) and under th_min (looked up at
    th_min)."""
    a, c = make_grid(rng, 9, cubic=True, below=True)
    src = np.array([[0.0, 0.0, GZ - 0.01]])
    t_src = unit(np.array([[0.4, -0.3, 0.8]]))
    depth = np.array([0.02, np.tan(0.35), 1.0, 1.0 + 1e-9, 0.3]) - 0.01
    obs = np.column_stack([np.ones(5), np.zeros(5), GZ - depth])
    t_obs = unit(rng.normal(size=(5, 3)))
    hh = (GZ - src[0, 2]) + (GZ - obs[:, 2])
    theta = np.arctan2(hh, 1.0)
    a["th_band_hi"], a["th_split"] = theta[1], theta[2]
    got = below(obs, t_obs, src, t_src, a)[0][:, 0]
    r1 = np.sqrt(1.0 + hh ** 2)
    assert np.all(r1 <= a["r_break"]) and theta[0] < BELOW_K["th_min"]
    band = np.array([0, 1, 1, 2, 0])
    s = np.stack([eval_cubic(c[b], x, y)
                  for b, x, y in zip(band, r1, np.maximum(theta, BELOW_K["th_min"]))], 1)
    g = np.exp(-1j * (BELOW_K["k_p"] * 1.0 + BELOW_K["k_m"] * hh)) / r1
    O, TO, S_, TS = pairs(obs, t_obs, src, t_src)
    want = field_dyadic(g, halfspace_surfaces(s), O, TO, S_, TS)
    scale = np.abs(g) * np.abs(s).sum(0)
    assert np.all(np.abs(got - want) <= 1e-12 * scale)


def test_below_reciprocity(rng):
    a = make_grid(rng, 9, below=True)
    pa, ta = make_points(rng, 6, above=False)
    pb, tb = make_points(rng, 5, above=False)
    ab = below(pa, ta, pb, tb, a)[0]
    ba = below(pb, tb, pa, ta, a)[0]
    scale = port_below(pa, ta, pb, tb, **BELOW_K, a=a)[1]
    assert np.all(np.abs(ab - ba.T) <= 1e-14 * scale)


@pytest.mark.parametrize("M,S", [(0, 3), (3, 0)])
def test_below_empty_extremes(rng, M, S):
    a = make_grid(rng, 9, below=True)
    obs, t_obs = make_points(rng, M, above=False)
    src, t_src = make_points(rng, S, above=False)
    out = below(obs, t_obs, src, t_src, a)
    assert out[0].shape == (M, S) and out[1:] == (0.0, HALF_PI, 0.0)


# ------------------------------------------------------ transmitted tests
def transmitted_geometry(rng, A=7, B=6):
    pa, ta = make_points(rng, A, above=True)
    pb, tb = make_points(rng, B, above=False)
    # a below point straight under an above point, and one at the interface
    pa = np.vstack([pa, [[0.4, 0.4, GZ + 0.5]]])
    ta = np.vstack([ta, unit([0.3, 0.2, 0.5])])
    pb = np.vstack([pb, [[0.4, 0.4, GZ - 0.3]], [[1.0, 0.0, GZ]]])
    tb = np.vstack([tb, unit([[0.8, 0.6, 0.1], [0.1, 0.9, 0.0]])])
    return pa, ta, pb, tb


@pytest.mark.parametrize("n_zp", [1, 4, 6])
@pytest.mark.parametrize("transposed", [False, True])
def test_transmitted_matches_literal_port_and_extremes(rng, n_zp, transposed):
    t = make_tgrid(rng, n_zp)
    pa, ta, pb, tb = transmitted_geometry(rng)
    got, *ext = transmitted(pa, ta, pb, tb, t, transposed)
    ref, scale, R, theta, azp = port_transmitted(pa, ta, pb, tb, 2.3, 5.1 - 0.7j, transposed, t)
    assert np.all(np.abs(got - ref) <= 1e-13 * scale)
    assert ext == [R.min(), R.max(), theta.min(), theta.max(), azp.min(), azp.max()]
    assert azp.min() == 0.0  # the point on the interface


def test_transmitted_reproduces_tricubic_table(rng):
    c = rng.normal(size=(5, 4, 4, 4)) + 1j * rng.normal(size=(5, 4, 4, 4))
    t = make_tgrid(rng, 7, cubic=c)
    pa, ta = make_points(rng, 6, above=True)
    pb, tb = make_points(rng, 5, above=False)
    got, *_ = transmitted(pa, ta, pb, tb, t)
    A_, TA, B_, TB = pairs(pa, ta, pb, tb)
    z, azp = A_[:, 2] - GZ, GZ - B_[:, 2]
    rho = np.hypot(*(A_ - B_)[:, :2].T)
    s = eval_tricubic(c, np.log(np.hypot(rho, z)), np.arctan2(z, rho), np.log(azp))
    rr = np.linalg.norm(A_ - B_, axis=1)
    g = np.exp(-1j * (2.3 * rr + (5.1 - 0.7j) * azp)) / rr
    want = field_dyadic(g, s, A_, TA, B_, TB)
    scale = np.abs(g) * np.abs(s).sum(0)
    assert np.all(np.abs(got.ravel() - want) <= 1e-12 * scale)


def test_transmitted_transposed_equals_plain_table(rng):
    """Swapping the tangent roles and T_rho^V with T_z^H regroups the same
    products: the two tables agree to rounding."""
    t = make_tgrid(rng, 5)
    pa, ta, pb, tb = transmitted_geometry(rng)
    plain = transmitted(pa, ta, pb, tb, t)[0]
    trans = transmitted(pa, ta, pb, tb, t, transposed=True)[0]
    np.testing.assert_allclose(trans, plain, rtol=1e-14, atol=1e-14 * np.abs(plain).max())
    assert not np.array_equal(trans, plain)


def test_transmitted_straight_under_uses_x_direction(rng):
    t = make_tgrid(rng, 1)
    pa = np.array([[0.4, 0.4, GZ + 0.5]])
    pb = np.array([[0.4, 0.4, GZ - 0.3]])
    tb = np.array([[0.0, 1.0, 0.0]])  # horizontal along y: phi component only
    got = [transmitted(pa, np.array([v]), pb, tb, t)[0][0, 0] for v in np.eye(3)]
    ref = [port_transmitted(pa, np.array([v]), pb, tb, 2.3, 5.1 - 0.7j, False, t)[0][0, 0]
           for v in np.eye(3)]
    np.testing.assert_allclose(got, ref, rtol=1e-13)
    assert got[0] == 0.0 and got[2] == 0.0 and got[1] != 0.0


@pytest.mark.parametrize("A,B", [(0, 3), (3, 0)])
def test_transmitted_empty_extremes(rng, A, B):
    t = make_tgrid(rng, 1)
    pa, ta = make_points(rng, A)
    pb, tb = make_points(rng, B, above=False)
    out = transmitted(pa, ta, pb, tb, t)
    assert out[0].shape == (A, B) and out[1:] == (0.0, 0.0, HALF_PI, 0.0, 0.0, 0.0)


# ------------------------------------------------- fused remainder block


def fused(b, a, k=2.3, **kw):
    return acc.sommerfeld_remainder_bspline_Q(**b, ground_z=GZ, k=k, **grid_args(a), **kw)


def fused_reference(b, a, k=2.3):
    """Pair table of every node pair from the projection batch, then the
    moments and the basis tables by einsum (out-of-range slots dropped)."""
    nsI, q = b["obs_nodes"].shape[:2]
    nsJ = b["src_nodes"].shape[0]
    F = halfspace(b["obs_nodes"].reshape(-1, 3), np.repeat(b["obs_tang"], q, 0),
                  b["src_nodes"].reshape(-1, 3), np.repeat(b["src_tang"], q, 0), a, k)
    F = F.reshape(nsI, q, nsJ, q)
    Mom = np.einsum("pik,ikjl,Pjl->pPij", b["W_obs"], F, b["W_src"])
    okI = (b["loc_I"] >= 0) & (b["loc_I"] < nsI)
    okJ = (b["loc_J"] >= 0) & (b["loc_J"] < nsJ)
    li, lj = np.where(okI, b["loc_I"], 0), np.where(okJ, b["loc_J"], 0)
    pI = b["pI"] * okI[:, :, None]
    pJ = b["pJ"] * okJ[:, :, None]
    G = Mom[:, :, li[:, :, None, None], lj[None, None, :, :]]  # p P m a n b
    terms = np.einsum("map,nbP,pPmanb->mn", pI, pJ, G)
    scale = np.einsum("map,nbP,pPmanb->mn", np.abs(pI), np.abs(pJ),
                      np.abs(Mom)[:, :, li[:, :, None, None], lj[None, None, :, :]])
    return terms, scale


@pytest.mark.parametrize("d", [1, 2])
@pytest.mark.parametrize("monotone", [True, False])
def test_fused_block_equals_projection_and_einsum(rng, d, monotone):
    a = make_grid(rng, 6)
    b = make_block(rng, d=d, monotone=monotone, nI=5, nJ=4)
    Q = fused(b, a)
    ref, scale = fused_reference(b, a)
    # same pair values; sums regrouped over at most (d+1)^4 q^2 terms
    assert np.all(np.abs(Q - ref) <= 1e-13 * scale)


def test_fused_block_ignores_out_of_range_slots(rng):
    a = make_grid(rng, 4)
    b = make_block(rng, d=1, nI=4, nJ=3)
    b["loc_I"][1, 0] = -3
    b["loc_I"][2, 1] = 99
    b["loc_J"][0, 1] = -1
    b["loc_J"][2, 0] = 6  # == nsJ
    ref, scale = fused_reference(b, a)
    assert np.all(np.abs(fused(b, a) - ref) <= 1e-13 * scale)


def test_fused_block_at_ties_matches_projection(rng):
    """Node pairs exactly on r_break, on th_split and on lattice nodes (one
    node per segment, unit weights, degree 0): the block's own pair path must
    make the same region and stencil choices as the projection batch."""
    a = make_grid(rng, 6)
    a.update(r_break=1.25, th_split=np.pi / 4)
    a["reg_r0"][:2], a["reg_dr"][:2] = 0.0, 0.25  # r1 = 1.25 is node 5
    a["reg_th0"][1], a["reg_dth"][1] = np.pi / 4 - 0.3, 0.1  # pi/4 is node 3
    src = np.array([[1.0, 1.0, GZ + 0.5], [0.0, 0.5, GZ + 0.5]])
    obs = np.array([[1.75, 1.0, GZ + 0.5], [-1.0, 0.5, GZ + 0.5], [0.25, 1.0, GZ + 0.5]])
    t_obs, t_src = unit(rng.normal(size=(3, 3))), unit(rng.normal(size=(2, 3)))
    F = halfspace(obs, t_obs, src, t_src, a)
    b = dict(obs_nodes=obs[:, None], obs_tang=t_obs, W_obs=np.ones((1, 3, 1)),
             src_nodes=src[:, None], src_tang=t_src, W_src=np.ones((1, 2, 1)),
             loc_I=np.arange(3)[:, None], pI=np.ones((3, 1, 1)),
             loc_J=np.arange(2)[:, None], pJ=np.ones((2, 1, 1)))
    # four-lane and scalar functions differ by a few ulps; a different
    # region or stencil would differ by the interpolation error
    np.testing.assert_allclose(fused(b, a), F, rtol=1e-13)


def row_bytes(b):
    d1 = b["W_obs"].shape[0]
    return d1 * d1 * b["src_nodes"].shape[0] * 16


def test_fused_banding_is_exact(rng):
    """Every budget gives bit-identical blocks when the support slots run in
    segment order (each entry then receives its terms in the same order)."""
    a = make_grid(rng, 6)
    b = make_block(rng, d=2, nsI=9, nsJ=7)
    blocks = [fused(b, a, max_jf_bytes=m)
              for m in [0, 1, 3 * row_bytes(b), 3 * row_bytes(b) + 5, 2 ** 40, 64 * 2 ** 20]]
    for Q in blocks[1:]:
        assert np.array_equal(Q, blocks[0])


def test_fused_banding_unordered_slots_to_rounding(rng):
    a = make_grid(rng, 6)
    b = make_block(rng, d=2, nsI=9, nsJ=7, monotone=False, nI=8, nJ=6)
    whole = fused(b, a)
    for m in [1, 3 * row_bytes(b)]:
        np.testing.assert_allclose(fused(b, a, max_jf_bytes=m), whole, rtol=1e-13,
                                   atol=1e-14 * np.abs(whole).max())


def test_fused_dense_block_is_symmetric(rng):
    a = make_grid(rng, 6)
    b = make_block(rng, d=2, nsI=8, dense=True)
    Q = fused(b, a, max_jf_bytes=2 * row_bytes(b))
    # reciprocal pair field; only the grouping of products differs
    np.testing.assert_allclose(Q, Q.T, rtol=1e-12, atol=1e-13 * np.abs(Q).max())


@pytest.mark.parametrize("nsI,nI", [(0, 0), (0, 3), (5, 0)])
def test_fused_empty_sides(rng, nsI, nI):
    a = make_grid(rng, 4)
    b = make_block(rng, d=1, nsI=max(nsI, 1), nI=nI)
    if nsI == 0:
        b.update(obs_nodes=b["obs_nodes"][:0], obs_tang=b["obs_tang"][:0], W_obs=b["W_obs"][:, :0])
    Q = fused(b, a)
    assert Q.shape == (nI, len(b["loc_J"])) and not Q.any()


def test_fused_no_quadrature_nodes(rng):
    a = make_grid(rng, 4)
    b = make_block(rng, d=1, nsI=4, nsJ=3, q=0, nI=3, nJ=2)
    Q = fused(b, a)
    assert Q.shape == (3, 2) and not Q.any()


# ----------------------------------------------------------- refusals
def _halfspace_args(rng, **over):
    a = make_grid(rng, 4)
    obs, t_obs, src, t_src = geometry(rng, 3, 2)
    args = dict(obs=obs, t_obs=t_obs, src=src, t_src=t_src, ground_z=GZ, k=2.3, **grid_args(a))
    args.update(over)
    return args


def small_table(shape):
    return np.zeros(shape, complex)


def _table_list(n, bad=None, at=0):
    tabs = [small_table((4, 5, 5)) for _ in range(n)]
    if bad is not None:
        tabs[at] = bad
    return tabs


DIM = "array has incorrect number of dimensions"
SHAPE3 = "obs/src/tangent arrays must have shape (*, 3)"
MATCH = "points and tangents must have matching length"
COUNT = "expected 4, 6 or 9 region value tables"
REGION = "region values must have shape (4, n_r, n_th)"
STENCIL = "region values need at least 4 R1 nodes and 4 theta nodes for the cubic stencil"
LATTICE = "reg_r0, reg_dr, reg_th0 and reg_dth need one entry per region table"
LAT4 = dict(reg_r0=np.zeros(4), reg_dr=np.ones(4), reg_th0=np.zeros(4), reg_dth=np.ones(4))
STEPS = "{} must hold finite non-zero steps"


def _steps(values, n=4):
    """A lattice array of n ones whose first entries are `values`."""
    out = np.ones(n)
    out[:len(values)] = values
    return out

HALFSPACE_ERRORS = [
    (dict(obs=np.zeros(3)), ValueError, DIM),
    (dict(t_src=np.zeros((2, 3, 1))), ValueError, DIM),
    (dict(t_obs=np.zeros((3, 2)), reg_vals=_table_list(5)), RuntimeError, SHAPE3),
    (dict(src=np.zeros((2, 4))), RuntimeError, SHAPE3),
    (dict(t_src=np.zeros((3, 3)), reg_vals=_table_list(5)), RuntimeError, MATCH),
    (dict(reg_dth=np.zeros((4, 1)), reg_vals=_table_list(5)), ValueError, DIM),
    (dict(reg_vals=_table_list(5)), RuntimeError, COUNT),
    (dict(reg_vals=_table_list(3)), RuntimeError, COUNT),
    (dict(reg_vals=_table_list(8)), RuntimeError, COUNT),
    (dict(reg_vals=_table_list(4, small_table((3, 5, 5)), 2), **LAT4), RuntimeError, REGION),
    (dict(reg_vals=_table_list(4, small_table((5, 5)), 1), **LAT4), ValueError, DIM),
    # a too-small table first, a wrong shape later: the shape check wins
    (dict(reg_vals=[small_table((4, 3, 5))] + _table_list(3, small_table((3, 5, 5)), 2), **LAT4),
     RuntimeError, REGION),
    (dict(reg_vals=_table_list(4, small_table((4, 3, 5)), 3), **LAT4), RuntimeError, STENCIL),
    (dict(reg_vals=_table_list(4, small_table((4, 5, 0)), 0), **LAT4), RuntimeError, STENCIL),
    (dict(reg_vals=_table_list(6), **LAT4), RuntimeError, LATTICE),
    (dict(reg_vals=_table_list(4), **dict(LAT4, reg_th0=np.zeros(3))), RuntimeError, LATTICE),
    # a zero or non-finite lattice step, after the grid's other checks
    (dict(reg_vals=_table_list(4), **dict(LAT4, reg_dr=_steps([1.0, 1.0, 0.0]))), ValueError,
     STEPS.format("reg_dr")),
    (dict(reg_vals=_table_list(4), **dict(LAT4, reg_dr=_steps([-0.0]))), ValueError,
     STEPS.format("reg_dr")),
    (dict(reg_vals=_table_list(4), **dict(LAT4, reg_dth=_steps([1.0, np.nan]))), ValueError,
     STEPS.format("reg_dth")),
    (dict(reg_vals=_table_list(4), **dict(LAT4, reg_dth=_steps([1.0, 1.0, 1.0, -np.inf]))),
     ValueError, STEPS.format("reg_dth")),
    (dict(reg_vals=_table_list(4), **dict(LAT4, reg_dr=_steps([np.inf]), reg_dth=_steps([0.0]))),
     ValueError, STEPS.format("reg_dr")),
    (dict(reg_vals=_table_list(4), **dict(LAT4, reg_dr=_steps([0.0]), reg_th0=np.zeros(3))),
     RuntimeError, LATTICE),
    (dict(reg_vals=_table_list(4, small_table((4, 3, 5)), 3), **dict(LAT4, reg_dr=_steps([0.0]))),
     RuntimeError, STENCIL),
]


@pytest.mark.parametrize("over,exc,msg", HALFSPACE_ERRORS)
def test_halfspace_errors(rng, over, exc, msg):
    with pytest.raises(exc, match="^" + re.escape(msg)):
        acc.remainder_field_proj_batch(**_halfspace_args(rng, **over))


NINE = ("the below/below grid is nine regions (3 R1 zones x 3 theta bands) since valtrin#838; "
        "got a different count, which means a stale _sommerfeld_below")
LAT9 = {k: np.resize(v, 9) for k, v in LAT4.items()}
BELOW_ERRORS = [
    (dict(obs=np.zeros((3, 2))), RuntimeError, SHAPE3),
    (dict(src=np.zeros((3, 3))), RuntimeError, MATCH),
    (dict(reg_vals=_table_list(8, small_table((5, 5)))), RuntimeError, NINE),
    (dict(reg_vals=_table_list(10)), RuntimeError, NINE),
    (dict(reg_vals=_table_list(6)), RuntimeError, NINE),
    (dict(reg_vals=_table_list(9, small_table((3, 5, 5)), 8), **LAT9), RuntimeError, REGION),
    (dict(reg_vals=_table_list(9, small_table((4, 5, 3)), 4), **LAT9), RuntimeError, STENCIL),
    (dict(reg_vals=_table_list(9), **LAT4), RuntimeError, LATTICE),
    (dict(reg_vals=_table_list(9), **dict(LAT9, reg_dth=_steps([1.0] * 8 + [0.0], 9))),
     ValueError, STEPS.format("reg_dth")),
    (dict(reg_vals=_table_list(9), **dict(LAT9, reg_dr=_steps([np.nan], 9))), ValueError,
     STEPS.format("reg_dr")),
]


@pytest.mark.parametrize("over,exc,msg", BELOW_ERRORS)
def test_below_errors(rng, over, exc, msg):
    a = make_grid(rng, 9, below=True)
    obs, t_obs, src, t_src = geometry(rng, 3, 2, above=False)
    args = dict(obs=obs, t_obs=t_obs, src=src, t_src=t_src, ground_z=GZ, **BELOW_K,
                th_band_hi=a["th_band_hi"], **grid_args(a))
    args.update(over)
    with pytest.raises(exc, match="^" + re.escape(msg)):
        acc.remainder_field_proj_batch_below(**args)


SMALL = "the transmitted grid is too small for a cubic"
TRANS_ERRORS = [
    (dict(above=np.zeros((2, 2))), RuntimeError, "point/tangent arrays must have shape (*, 3)"),
    (dict(t_below=np.zeros((1, 3))), RuntimeError, MATCH),
    (dict(grid_vals=small_table((5, 5, 5))), ValueError, DIM),
    (dict(grid_vals=small_table((4, 4, 5, 5))), RuntimeError,
     "the transmitted grid must have five surfaces per rung"),
    (dict(grid_vals=small_table((2, 5, 5, 5))), RuntimeError, SMALL),
    (dict(grid_vals=small_table((3, 5, 5, 5))), RuntimeError, SMALL),
    (dict(grid_vals=small_table((0, 5, 5, 5))), RuntimeError, SMALL),
    (dict(grid_vals=small_table((1, 5, 3, 5))), RuntimeError, SMALL),
    (dict(grid_vals=small_table((4, 5, 5, 3))), RuntimeError, SMALL),
    # a zero or non-finite lattice step, after the table's checks
    (dict(dlnr=0.0), ValueError, "dlnr must be a finite non-zero step"),
    (dict(dlnr=np.nan, dth=0.0), ValueError, "dlnr must be a finite non-zero step"),
    (dict(dth=-0.0), ValueError, "dth must be a finite non-zero step"),
    (dict(dth=np.inf), ValueError, "dth must be a finite non-zero step"),
    (dict(dlnz=0.0), ValueError, "dlnz must be a finite non-zero step"),
    (dict(dlnz=-np.inf), ValueError, "dlnz must be a finite non-zero step"),
    (dict(dlnr=0.0, grid_vals=small_table((2, 5, 5, 5))), RuntimeError, SMALL),
]


@pytest.mark.parametrize("over,exc,msg", TRANS_ERRORS)
def test_transmitted_errors(rng, over, exc, msg):
    t = make_tgrid(rng, 4)
    pa, ta, pb, tb = transmitted_geometry(rng, 2, 2)
    args = dict(above=pa, t_above=ta, below=pb, t_below=tb, ground_z=GZ, k_p=2.3, k_m=5.0 - 1j,
                transposed=False, **{k: t[k] for k in TKEYS})
    args.update(over)
    with pytest.raises(exc, match="^" + re.escape(msg)):
        acc.transmitted_field_proj_batch(**args)


NODES = "obs/src nodes must be (n_seg, q, 3), same q"
WMSG = "W_obs/W_src inconsistent with nodes/degree"
LOCMSG = "loc/polys inconsistent with degree"
TANG = "obs_tang must be (nsI, 3) and src_tang (nsJ, 3)"
PROWS = "pI and pJ must have one row per basis of loc_I and loc_J"
OVERFLOW = "remainder block scratch size overflows"


def _empty_sides(d1, nsJ, q=0):
    """Empty tables whose extents alone size a moment slab or a pair block
    past size_t; only the source tangents hold data."""
    z = np.zeros
    return dict(obs_nodes=z((0, q, 3)), obs_tang=z((0, 3)), W_obs=z((d1, 0, q)),
                src_nodes=z((nsJ, q, 3)), src_tang=z((nsJ, 3)), W_src=z((d1, nsJ, q)),
                loc_I=z((0, d1), np.int64), pI=z((0, d1, d1)),
                loc_J=z((0, d1), np.int64), pJ=z((0, d1, d1)))


def _fused_errors():
    z = np.zeros
    d1 = 2**30 - 1  # the largest degree numpy lets (0, d1, d1) float64 have
    return [
        (dict(obs_nodes=z((7, 4))), ValueError, DIM),
        (dict(loc_J=z((4,), np.int64)), ValueError, DIM),
        (dict(src_nodes=z((6, 3, 3)), W_src=z((2, 6, 4))), RuntimeError, NODES),
        (dict(obs_nodes=z((7, 4, 2))), RuntimeError, NODES),
        (dict(W_src=z((2, 6, 4))), RuntimeError, WMSG),
        (dict(W_obs=z((3, 6, 4)), pI=z((5, 3, 2))), RuntimeError, WMSG),
        (dict(pI=z((5, 3, 2))), RuntimeError, LOCMSG),
        (dict(loc_J=z((4, 2), np.int64), reg_vals=_table_list(5)), RuntimeError, LOCMSG),
        (dict(reg_vals=_table_list(5), obs_tang=z((2, 3))), RuntimeError, COUNT),
        (dict(reg_vals=_table_list(4, small_table((4, 2, 5))), obs_tang=z((2, 3)), **LAT4),
         RuntimeError, STENCIL),
        (dict(obs_tang=z((6, 3))), RuntimeError, TANG),
        (dict(src_tang=z((6, 2))), RuntimeError, TANG),
        (dict(pI=z((4, 3, 3))), RuntimeError, PROWS),
        (dict(pJ=z((5, 3, 3))), RuntimeError, PROWS),
        # the grid's step check comes before the block's row checks
        (dict(reg_dth=_steps([np.nan]), obs_tang=z((6, 3))), ValueError, STEPS.format("reg_dth")),
        # (d+1)^2 nsJ moments fit, their bytes do not; then the count itself
        (_empty_sides(d1, 16), RuntimeError, OVERFLOW),
        (_empty_sides(d1, 17), RuntimeError, OVERFLOW),
        # q^2 node pairs of one segment pair
        (_empty_sides(3, 0, q=2**32), RuntimeError, OVERFLOW),
    ]


@pytest.mark.parametrize("case", range(len(_fused_errors())))
def test_fused_errors(rng, case):
    over, exc, msg = _fused_errors()[case]
    a = make_grid(rng, 4)
    b = make_block(rng, d=2, nsI=7, nsJ=6, q=4, nI=5, nJ=4)
    args = dict(b, ground_z=GZ, k=2.3, **grid_args(a))
    args.update(over)
    with pytest.raises(exc, match="^" + re.escape(msg)):
        acc.sommerfeld_remainder_bspline_Q(**args)


def _reversed_lattice(a):
    """The same region tables on lattices that run downwards: node order
    reversed, origin at the old last node, step negated."""
    r = dict(a, reg_vals=[v[:, ::-1, ::-1].copy() for v in a["reg_vals"]])
    n_r = np.array([v.shape[1] for v in a["reg_vals"]])
    n_th = np.array([v.shape[2] for v in a["reg_vals"]])
    r["reg_r0"] = a["reg_r0"] + (n_r - 1) * a["reg_dr"]
    r["reg_th0"] = a["reg_th0"] + (n_th - 1) * a["reg_dth"]
    r["reg_dr"], r["reg_dth"] = -a["reg_dr"], -a["reg_dth"]
    return r


def test_negative_steps_are_lattices_that_run_downwards(rng):
    """A lattice with a negative step is the same lattice read backwards:
    the stencil holds the same four nodes (two on each side of a query, or
    the four at an end), so the result agrees up to the rounding of the
    weights. 1e-12 of the largest entry bounds that rounding."""
    a = make_grid(rng, 6)
    obs, t_obs, src, t_src = geometry(rng)
    want = halfspace(obs, t_obs, src, t_src, a)
    got = halfspace(obs, t_obs, src, t_src, _reversed_lattice(a))
    assert np.abs(got - want).max() <= 1e-12 * np.abs(want).max()
    t = make_tgrid(rng, 5)
    rev = dict(t, grid_vals=t["grid_vals"][::-1, :, ::-1, ::-1].copy(), dlnr=-t["dlnr"],
               dth=-t["dth"], dlnz=-t["dlnz"])
    for key, n in (("lnr0", 7), ("th0", 6), ("lnz0", 5)):
        step = {"lnr0": "dlnr", "th0": "dth", "lnz0": "dlnz"}[key]
        rev[key] = t[key] + (n - 1) * t[step]
    geo = transmitted_geometry(rng, 6, 5)
    want, got = transmitted(*geo, t)[0], transmitted(*geo, rev)[0]
    assert np.abs(got - want).max() <= 1e-12 * np.abs(want).max()


def test_unread_steps_are_not_checked(rng):
    """Steps the call never reads are not refused: lattice entries beyond
    the table count, and dlnz of a single-rung transmitted table."""
    a = make_grid(rng, 4)
    obs, t_obs, src, t_src = geometry(rng, 3, 3)
    longer = dict(a, **{k: np.append(a[k], 0.0) for k in ("reg_r0", "reg_dr", "reg_th0", "reg_dth")})
    assert np.array_equal(halfspace(obs, t_obs, src, t_src, longer),
                          halfspace(obs, t_obs, src, t_src, a))
    t = make_tgrid(rng, 1)
    geo = transmitted_geometry(rng, 3, 2)
    for dlnz in (0.0, np.nan):
        assert np.array_equal(transmitted(*geo, dict(t, dlnz=dlnz))[0], transmitted(*geo, t)[0])


def test_nonfinite_queries_stay_in_the_passed_tables(rng):
    """NaN positions, NaN or infinite grid limits and steps so small that a
    lattice position overflows select a table that was passed (four tables:
    regions 0-3 only) and a stencil inside it."""
    a = make_grid(rng, 4)
    obs, t_obs, src, t_src = geometry(rng, 3, 3)
    obs[0] = np.nan
    src[1, 2] = np.inf
    for over in [{}, dict(r1_max=np.nan), dict(r_break=np.nan, r1_max=np.inf),
                 dict(th_split=np.nan), dict(reg_dr=np.full(4, 1e-300))]:
        out = halfspace(obs, t_obs, src, t_src, dict(a, **over))
        assert out.shape == (len(obs), len(src))
    ab = make_grid(rng, 9, below=True)
    pb = geometry(rng, 3, 3, above=False)
    pb[0][0] = np.nan
    for over in [{}, dict(r1_max=np.nan, r_near=np.nan, th_split=np.nan)]:
        below(*pb, dict(ab, **over))
    t = make_tgrid(rng, 5)
    pa, ta, pb2, tb = transmitted_geometry(rng, 2, 2)
    pa[0] = np.nan
    pb2[1, 2] = -np.inf
    transmitted(pa, ta, pb2, tb, dict(t, dlnr=1e-300, dlnz=-1e-300))


FIRST_SENTENCES = {
    "remainder_field_proj_batch":
        "Fused Sommerfeld smooth-remainder assembly: interpolate the four grid surfaces (4x4 "
        "Lagrange) and project t_m.F(r_m,r_n).t_n per (observer, source) pair; OpenMP over "
        "observer rows.",
    "sommerfeld_remainder_bspline_Q":
        "Fully-fused b-spline Galerkin Sommerfeld remainder over an obs/src rectangle: "
        "interpolate + project + moment-quadrature + basis-assemble into the (nI, nJ) Q block "
        "directly (no Jf / einsum intermediates).",
    "remainder_field_proj_batch_below":
        "Interpolated + projected below/below remainder table — the complex-wavenumber TWIN of "
        "remainder_field_proj_batch (which carries a `double k` and a divide-out that depends "
        "on R1 alone).",
    "transmitted_field_proj_batch": "Interpolated + projected transmitted pair table",
}


@pytest.mark.parametrize("name", FIRST_SENTENCES)
def test_docstrings(name):
    doc = getattr(acc, name).__doc__
    assert doc.split("\n", 2)[2].startswith(FIRST_SENTENCES[name])


# ------------------------------------------- the transmitted pair's frame
def test_transmitted_frame_as_documented(rng):
    """The projection built from the reference's words alone: d^ along the
    horizontal part of (above - below) for both directions of travel,
    phi^ = z^ x d^, cph = ts.d^, sph = -ts.phi^ (|t_h| sin phi, phi from the
    source tangent's horizontal direction to d^), E = e_rho d^ + e_phi phi^ +
    e_z z^ with T_rho^V and T_z^H exchanged when transposed. Constant surfaces
    make the interpolation exact; a horizontal source tangent under
    `transposed` is the case the sign of d^ and of sph decide. Agreement to
    1e-13 relative: one product chain of rounding."""
    surf = np.array([0.7 - 0.2j, -0.4 + 0.9j, 1.3 + 0.1j, -0.8 - 0.6j, 0.5 + 1.1j])
    grid = np.broadcast_to(surf[None, :, None, None], (1, 5, 6, 6)).copy()
    k_p, k_m = 2.3, 5.1 - 0.7j
    above = np.array([[0.9, -0.3, GZ + 0.4], [-0.2, 0.5, GZ + 1.1]])
    below = np.array([[0.1, 0.4, GZ - 0.3], [1.4, 0.2, GZ - 0.6]])
    eye = np.eye(3)
    for transposed in (False, True):
        ts_h = unit(np.column_stack([rng.normal(size=(2, 2)), np.zeros(2)]))  # horizontal
        t_above, t_below = (ts_h, eye[:2]) if transposed else (eye[:2], ts_h)
        for to_axis in eye:
            if transposed:
                t_below = np.tile(to_axis, (2, 1))
            else:
                t_above = np.tile(to_axis, (2, 1))
            F = acc.transmitted_field_proj_batch(above, t_above, below, t_below, GZ, k_p, k_m,
                                                 transposed, -3.0, 0.5, 0.0, 0.3, 0.0, 1.0, 5.0,
                                                 grid)[0]
            s = surf[[4, 1, 2, 3, 0]] if transposed else surf
            for a in range(2):
                for b in range(2):
                    d = above[a] - below[b]
                    d_hat = np.array([d[0], d[1], 0.0]) / np.hypot(d[0], d[1])
                    phi_hat = np.cross([0.0, 0.0, 1.0], d_hat)
                    ts, to = (t_above[a], t_below[b]) if transposed else (t_below[b], t_above[a])
                    rr = np.linalg.norm(d)
                    g = np.exp(-1j * (k_p * rr + k_m * (GZ - below[b, 2]))) / rr
                    pz, cph, sph = ts[2], ts @ d_hat, -(ts @ phi_hat)
                    E = (g * (pz * s[0] + cph * s[2]) * d_hat + g * sph * s[3] * phi_hat
                         + g * (pz * s[1] + cph * s[4]) * np.array([0.0, 0.0, 1.0]))
                    want = to @ E
                    assert abs(F[a, b] - want) <= 1e-13 * abs(g) * np.abs(surf).sum()


# --------------------------------------------- lattices far from the queries
def test_far_lattice_reads_stay_finite(rng):
    """A step near the underflow range, or an origin far from every query,
    puts the queries 1e300 nodes off the lattice: the reads stay finite
    (they were all NaN once). Queries within reach are what the other tests
    check to the bit."""
    obs, t_obs = make_points(rng, 4)
    src, t_src = make_points(rng, 3)
    a = make_grid(rng, 6)
    for key, value in [("reg_dr", 1e-300), ("reg_dth", 5e-324), ("reg_r0", -1e300)]:
        b = dict(a, **{key: np.full(len(a[key]), value)})
        assert np.isfinite(halfspace(obs, t_obs, src, t_src, b)).all(), key
    pa, ta = make_points(rng, 3)
    pb, tb = make_points(rng, 3, above=False)
    t = make_tgrid(rng, 5)
    for key, value in [("dlnr", 1e-300), ("dth", -5e-324), ("dlnz", 1e-300), ("lnz0", 1e300)]:
        assert np.isfinite(transmitted(pa, ta, pb, tb, dict(t, **{key: value}))[0]).all(), key
