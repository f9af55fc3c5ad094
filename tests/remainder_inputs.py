"""Random inputs of the remainder-grid functions: region grids, transmitted
tables, points above or below the ground and B-spline blocks. Shared by
their tests and the fuzz registry."""
import numpy as np

from conftest import gauss01

GZ = 0.25  # ground plane (interface) height; binary, so heights subtract exactly


def unit(v):
    return v / np.linalg.norm(v, axis=-1)[..., None]


def make_grid(rng, n_tab, cubic=False, below=False):
    """Grid arguments with 4, 6 or 9 region tables on their own lattices
    (4 to 7 nodes, covering part of each region so the ends extrapolate).
    With `cubic` each table samples its own bicubic polynomials, returned as
    coefficient arrays c[reg] of shape (4 surfaces, 4, 4)."""
    r1_max, r_break, r_near = 6.0, 1.5, 3.5
    th_band_hi, th_split = 0.35, 0.8
    zone_lo = [0.0, r_break, r_near] if n_tab != 4 else [0.0, r_break]
    n_zone = len(zone_lo)
    n_band = 3 if below else 2
    band_lo = [0.0, th_band_hi, th_split] if below else [0.0, th_split]
    a = dict(r1_max=r1_max, r_break=r_break, th_split=th_split, r_near=r_near,
             reg_r0=[], reg_dr=[], reg_th0=[], reg_dth=[], reg_vals=[])
    coeffs = []
    for reg in range(n_tab):
        zone, band = divmod(reg, n_band)
        zone = min(zone, n_zone - 1)  # nine tables for six regions: repeat
        n_r, n_th = rng.integers(4, 8, 2)
        r0 = zone_lo[zone] + rng.uniform(-0.2, 0.3)
        t0 = band_lo[band] + rng.uniform(-0.05, 0.05)
        dr, dth = rng.uniform(0.3, 0.6), rng.uniform(0.08, 0.2)
        r = r0 + dr * np.arange(n_r)
        t = t0 + dth * np.arange(n_th)
        if cubic:
            c = rng.normal(size=(4, 4, 4)) + 1j * rng.normal(size=(4, 4, 4))
            vals = eval_cubic(c, r[:, None], t[None, :])
            coeffs.append(c)
        else:
            vals = rng.normal(size=(4, n_r, n_th)) + 1j * rng.normal(size=(4, n_r, n_th))
        for key, v in zip(["reg_r0", "reg_dr", "reg_th0", "reg_dth"], [r0, dr, t0, dth]):
            a[key].append(v)
        a["reg_vals"].append(vals)
    for key in ["reg_r0", "reg_dr", "reg_th0", "reg_dth"]:
        a[key] = np.array(a[key])
    if below:
        a["th_band_hi"] = th_band_hi
    return (a, coeffs) if cubic else a


def eval_cubic(c, x, y):
    """Bicubic polynomials sum_ab c[s, a, b] ((x - 2)/2)^a (y - 0.7)^b."""
    X, Y = (x - 2.0) / 2.0, y - 0.7
    return sum(c[:, a, b][:, None, None] * (X ** a * Y ** b)[None] for a in range(4)
               for b in range(4)).reshape((4,) + np.broadcast(x, y).shape)


def make_points(rng, n, above=True, spread=2.0):
    """Points above (or below) the ground, unit tangents."""
    z = rng.uniform(0.05, 1.4, n)
    z = GZ + z if above else GZ - z
    p = np.column_stack([rng.uniform(-spread, spread, (n, 2)), z])
    return p, unit(rng.normal(size=(n, 3)))


def make_tgrid(rng, n_zp, cubic=None):
    """Transmitted table on (ln R, theta, ln|z'|) lattices that cover part of
    the query range; `cubic` is a coefficient array (5, 4, 4, 4) of tricubic
    polynomials in the three lattice coordinates."""
    t = dict(lnr0=-1.0, dlnr=0.35, th0=-0.1, dth=0.3, lnz0=-2.5, dlnz=0.6, r_max=6.0)
    n_r, n_th = 7, 6
    lr = t["lnr0"] + t["dlnr"] * np.arange(n_r)
    th = t["th0"] + t["dth"] * np.arange(n_th)
    lz = t["lnz0"] + t["dlnz"] * np.arange(n_zp)
    if cubic is None:
        shape = (n_zp, 5, n_r, n_th)
        t["grid_vals"] = rng.normal(size=shape) + 1j * rng.normal(size=shape)
    else:
        t["grid_vals"] = np.moveaxis(eval_tricubic(cubic, lr[:, None, None], th[None, :, None],
                                                   lz[None, None, :]), -1, 0)
    return t


def eval_tricubic(c, x, y, z):
    """sum_abc c[s, a, b, c] x^a y^b ((z + 1)/2)^c, shape (5,) + broadcast."""
    Z = (z + 1.0) / 2.0
    shape = np.broadcast(x, y, z).shape
    out = np.zeros((5,) + shape, complex)
    for i in range(4):
        for j in range(4):
            for m in range(4):
                out += c[:, i, j, m].reshape((5,) + (1,) * len(shape)) * (x ** i * y ** j * Z ** m)
    return out


def make_block(rng, d=2, nsI=7, nsJ=6, q=4, dense=False, nI=None, nJ=None, monotone=True):
    """Straight segments above the ground with Gauss nodes, moment weights
    L w_k u_k^p, basis tables. Dense: one segment list on both sides with
    supports m..m+d; otherwise thin supports local to each side."""
    def segs(n):
        a0 = np.column_stack([rng.uniform(-1.5, 1.5, (n, 2)), GZ + rng.uniform(0.1, 1.2, n)])
        a1 = a0 + rng.uniform(-0.4, 0.4, (n, 3))
        L = np.linalg.norm(a1 - a0, axis=1)
        t, w = gauss01(q)
        nodes = a0[:, None, :] + t[None, :, None] * (a1 - a0)[:, None, :]
        W = np.stack([L[:, None] * w[None, :] * (t[None, :] * L[:, None]) ** p
                      for p in range(d + 1)])
        return nodes, unit(a1 - a0), W

    on, ot, Wo = segs(nsI)
    if dense:
        sn, st, Ws, nsJ = on, ot, Wo, nsI
    else:
        sn, st, Ws = segs(nsJ)
    nI = nsI - d if nI is None else nI
    nJ = nsJ - d if nJ is None else nJ
    if monotone:
        loc_I = np.arange(nI)[:, None] + np.arange(d + 1)[None, :]
        loc_J = np.arange(nJ)[:, None] + np.arange(d + 1)[None, :]
    else:
        loc_I = rng.integers(-1, nsI, (nI, d + 1))
        loc_J = rng.integers(0, nsJ, (nJ, d + 1))
    pI = rng.normal(size=(nI, d + 1, d + 1))
    pJ = pI.copy() if dense else rng.normal(size=(nJ, d + 1, d + 1))
    return dict(obs_nodes=on, obs_tang=ot, W_obs=Wo, src_nodes=sn, src_tang=st, W_src=Ws,
                loc_I=loc_I, pI=pI, loc_J=loc_J.copy() if not dense else loc_I.copy(), pJ=pJ)
