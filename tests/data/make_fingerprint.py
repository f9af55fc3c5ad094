"""Bit-exact fingerprint of every result of `_accelerators` and `_vicinal`.

Every public function and constant of both modules is called or read on a
fixed set of small, deterministic inputs (each case draws from its own seeded
``np.random.default_rng``), and the SHA-256 of the bytes of every output
(with its dtype and shape) is written to ``fingerprint.json`` next to this
file. ``tests/test_fingerprint.py`` recomputes the hashes and compares, so a
refactor or a speed change that moves a single result bit fails there, naming
the case.

Inputs avoid LAPACK-dependent values (no Gauss rules from ``leggauss`` for the
kernels: nodes and weights are drawn instead, and the contour engines' rules
are rounded), so a change of NumPy's linear algebra cannot move them; the hash of each case's arguments is stored
too, so a failure says whether the inputs or the results moved.

Regenerate with the built module (from the worktree root)::

    .venv/bin/python tests/data/make_fingerprint.py

only when results are meant to move: a change meant to move results, or a new
toolchain (compiler, glibc, NumPy), regenerates this in the same commit and
says why in the commit message. The output must not depend on the thread
count; check with ``OMP_NUM_THREADS=1`` and ``=8`` (``--out`` writes elsewhere).
Nor may it depend on the CPU: any x86-64 processor with AVX2 and FMA gives
the same bits, so a new machine is never a reason to regenerate (the CPU
model and vector extensions are stored only to name both machines when a
comparison fails).
"""

import argparse
import hashlib
import json
import platform
import subprocess
import sys
from pathlib import Path

import numpy as np

import _accelerators
import _vicinal

JSON_PATH = Path(__file__).with_name("fingerprint.json")
# Module constants and feature flags; a `_vicinal.` prefix names the second
# module's (so do the function names).
CONSTANTS = ("BSPLINE_MAX_N_QP", "BSPLINE_SAME_EDGE_MAX_N_QP", "contour_engine_568",
             "ek_ira_per_pair", "below_fills_568", "transmitted_fills_568", "razor_fill_742",
             "razor_cplx_796", "razor_assemble_780", "razor_weighted_744",
             "_vicinal.near_interface_680")
VICINAL = "_vicinal."


# ------------------------------------------------------------------ recording


def public_functions(mod=_accelerators):
    """Public callables of the module, its exception class left out."""
    return [n for n, v in vars(mod).items()
            if not n.startswith("_") and callable(v) and not isinstance(v, type)]


def public_constants(mod=_accelerators):
    """Public values of the module that are neither callables nor classes."""
    return [n for n, v in vars(mod).items() if not n.startswith("_") and not callable(v)]


def all_functions():
    """Public functions of both modules, `_vicinal`'s prefixed."""
    return public_functions() + [VICINAL + n for n in public_functions(_vicinal)]


def all_constants():
    return public_constants() + [VICINAL + n for n in public_constants(_vicinal)]


def _feed(h, v):
    if isinstance(v, np.ndarray):
        a = np.ascontiguousarray(v)
        h.update(f"{a.dtype.str}{a.shape}".encode())
        h.update(a.tobytes())
    elif isinstance(v, (list, tuple)):
        h.update(f"{type(v).__name__}[{len(v)}]".encode())
        for x in v:
            _feed(h, x)
    else:
        h.update(f"{type(v).__name__}:{v!r};".encode())


class Recorder:
    """Stands in for the module: records which functions a case calls and
    hashes their arguments (an in-place Z or `out` as it was before the
    call). `.vicinal` stands in for `_vicinal` and shares the record."""

    def __init__(self, mod=_accelerators, prefix="", parent=None):
        self._mod, self._prefix = mod, prefix
        self.called = parent.called if parent else set()
        self.inputs = parent.inputs if parent else hashlib.sha256()
        if parent is None:
            self.vicinal = Recorder(_vicinal, VICINAL, self)

    def __getattr__(self, name):
        v = getattr(self._mod, name)
        if not callable(v) or isinstance(v, type):
            return v
        qual = self._prefix + name

        def wrapped(*args, **kwargs):
            self.called.add(qual)
            self.inputs.update(qual.encode())
            for a in args:
                _feed(self.inputs, a)
            for k in sorted(kwargs):
                self.inputs.update(k.encode())
                _feed(self.inputs, kwargs[k])
            return v(*args, **kwargs)

        return wrapped


def _as_array(v):
    if isinstance(v, np.ndarray):
        return v
    if isinstance(v, int) and not isinstance(v, bool) and v >= 2**63:
        return np.asarray(v, dtype=np.uint64)  # BSPLINE_MAX_N_QP is SIZE_MAX
    for t, dt in ((bool, np.bool_), (int, np.int64), (float, np.float64), (complex, np.complex128)):
        if isinstance(v, t):
            return np.asarray(v, dtype=dt)
    raise TypeError(f"unexpected result type {type(v).__name__}")


def records(name, result):
    """{leaf name: {dtype, shape, sha256}} of one case's result (a tuple gives
    one leaf per entry, name[i])."""
    items = [(name, result)] if not isinstance(result, (tuple, list)) else [
        (f"{name}[{i}]", r) for i, r in enumerate(result)]
    out = {}
    for leaf, r in items:
        a = np.ascontiguousarray(_as_array(r))
        out[leaf] = {"dtype": a.dtype.str, "shape": list(a.shape),
                     "sha256": hashlib.sha256(a.tobytes()).hexdigest()}
    return out


def run_case(fn, mod=_accelerators):
    """(leaf records, inputs sha256, functions called) of one case."""
    rec = Recorder(mod)
    return fn(rec), rec.inputs.hexdigest(), rec.called


# ------------------------------------------------------------------ inputs


def rule(rng, n):
    """A positive-weight rule on (0, 1): drawn, not computed, so it cannot
    move with NumPy's linear algebra. The kernels only see numbers."""
    t = np.sort(rng.uniform(0.01, 0.99, n))
    return t, rng.uniform(0.5, 1.5, n) / max(n, 1)


def unit(v):
    return v / np.sqrt(v[:, 0] * v[:, 0] + v[:, 1] * v[:, 1] + v[:, 2] * v[:, 2])[:, None]


def segments(rng, n, lo=(-1, -1, 0.4), hi=(1, 1, 1.5)):
    left = rng.uniform(lo, hi, (n, 3))
    return left, left + rng.uniform(-0.3, 0.3, (n, 3))


def labels(rng, n):
    # -1 (not eligible) and a few shared non-negative labels (eligible pairs)
    return rng.integers(-1, 3, n).astype(np.int64)


def moment_args(seed, nI, nJ, n_qp):
    rng = np.random.default_rng(seed)
    li, ri = segments(rng, nI)
    lj, rj = segments(rng, nJ, (0.5, -1, 0.4), (2, 1, 1.5))
    t, w = rule(rng, n_qp)
    return rng, (li, ri, lj, rj, 1e-4), (t, w), labels(rng, nI), labels(rng, nJ)


def tables(seed, D, n_basis=9, N=8):
    rng = np.random.default_rng(seed)
    supp = np.array([[(m + a) % N for a in range(D + 1)] for m in range(n_basis)], np.int64)
    supp[-2:] = rng.integers(0, N, (2, D + 1))
    J = rng.normal(size=(D + 1, D + 1, N, N)) + 1j * rng.normal(size=(D + 1, D + 1, N, N))
    polys = rng.normal(size=(n_basis, D + 1, D + 1))
    return rng, J, supp, polys, unit(rng.normal(size=(N, 3)))


def tdot(ta, tb):
    return (ta[:, 0][:, None] * tb[:, 0][None] + ta[:, 1][:, None] * tb[:, 1][None]
            + ta[:, 2][:, None] * tb[:, 2][None])


def touching(supp, lo, hi):
    return np.flatnonzero(np.any((supp >= lo) & (supp < hi), axis=1)).astype(np.int64)


def block(seed, D, nI, nJ, n_qp, image):
    rng = np.random.default_rng(seed)
    nSI, nSJ = 6, 7
    segl_I, segr_I = segments(rng, nSI)
    segl_J, segr_J = segments(rng, nSJ, (1.5, -1, 0.4), (3, 1, 1.5))
    tan_J = unit(segr_J - segl_J)
    if image:
        m = np.array([1.0, 1.0, -1.0])
        segl_J, segr_J, tan_J = segl_J * m, segr_J * m, tan_J * m
    t, w = rule(rng, n_qp)
    return dict(
        supp_I=rng.integers(0, nSI, (nI, D + 1)), polys_I=rng.normal(size=(nI, D + 1, D + 1)),
        segl_I=segl_I, segr_I=segr_I, tan_I=unit(segr_I - segl_I),
        supp_J=rng.integers(0, nSJ, (nJ, D + 1)), polys_J=rng.normal(size=(nJ, D + 1, D + 1)),
        segl_J=segl_J, segr_J=segr_J, tan_J=tan_J,
        a_squared=1e-4, k=2.7, omega=3.0, eps=0.5, mu=0.7, max_d=D, gl_t=t, gl_w=w,
        group_I=np.array([0, 1, -1, 2, 0, -1], np.int64),
        group_J=np.array([0, 0, 1, -1, 2, -1, 1], np.int64),
        a_ek=0.08, eps_t=7.0 - 3.0j, phi_c0=0.4 + 0.1j, phi_c1=-0.6 + 0.2j)


OFFEDGE_KEYS = ["supp_I", "polys_I", "segl_I", "segr_I", "tan_I", "supp_J", "polys_J", "segl_J",
                "segr_J", "tan_J", "a_squared", "k", "omega", "eps", "mu", "max_d", "gl_t", "gl_w"]


def junction(seed, d_plus_1, n_wings, n_qp, n_poly=7, origins=(0, 0, 1, 2, 2**32, -1)):
    """Three wires of three segments leaving a junction at the origin (the
    third stored end-to-start), with enrichment specs on them."""
    rng = np.random.default_rng(seed)
    seg_l, seg_r = [], []
    for wire in range(3):
        d = unit(rng.normal(size=(1, 3)))[0]
        p = np.zeros(3)
        for _ in range(3):
            step = unit((d + 0.2 * rng.normal(size=3))[None])[0]
            q = p + rng.uniform(0.1, 0.3) * step
            seg_l.append(q if wire == 2 else p)
            seg_r.append(p if wire == 2 else q)
            p = q
    seg_l, seg_r = np.array(seg_l), np.array(seg_r)
    n_seg = len(seg_l)
    dvec = seg_r - seg_l
    length = np.sqrt((dvec * dvec).sum(1))
    h = length * (1.0 + 0.01 * rng.uniform(size=n_seg))
    tangents = dvec / length[:, None] * (1.0 + 0.05 * rng.uniform(size=(n_seg, 1)))
    supp = rng.integers(0, n_seg, size=(n_poly, n_wings)).astype(np.int64)
    polys = rng.normal(size=(n_poly, n_wings, d_plus_1))
    if n_wings > 1:
        polys[1, 0] = 0.0  # empty wing, its segment entry never read
        supp[1, 0] = -1
    t, w = rule(rng, n_qp)
    return dict(spec_seg=np.array([0, 3, 6, 6, 1, 4][: len(origins)], np.int64),
                spec_origin=np.array(origins, np.int64), seg_l=seg_l, seg_r=seg_r,
                h_per_seg=h, tangents=tangents, supp_seg_poly=supp, polys_poly=polys,
                a_squared=1e-6, k=5.0, omega=5.0, eps=0.2, mu=10.0, gl_t01=t, gl_w01=w,
                proj_coeffs=rng.normal(size=d_plus_1))


def remainder_args(seed, N, n_qp, n_d):
    rng = np.random.default_rng(seed)
    R = rng.uniform(0.2, 1.5, (N * n_qp, N * n_qp))
    return (R + R.T) * 0.5, rng.uniform(0.05, 1.0, (n_d, N, n_qp))


def engine_rule(n=16):
    # Rounded so an ulp of difference in the eigen-solver cannot reach the input.
    x, w = np.polynomial.legendre.leggauss(n)
    return np.round(x, 13), np.round(w, 13)


def rule11(rng, n):
    """A positive-weight rule on (-1, 1), drawn like `rule`."""
    x = np.sort(rng.uniform(-0.98, 0.98, n))
    return x, rng.uniform(1.0, 3.0, n) / max(n, 1)


GZ = 0.25  # ground height; binary, so heights subtract exactly


def ground_points(rng, n, above=True, spread=2.0):
    z = rng.uniform(0.05, 1.4, n)
    p = np.column_stack([rng.uniform(-spread, spread, (n, 2)), GZ + z if above else GZ - z])
    return p, unit(rng.normal(size=(n, 3)))


def region_grid(rng, n_tab, below=False):
    """Flattened remainder grid: 4, 6 or 9 region tables of 4 to 7 nodes a
    side, each covering part of its region so both ends extrapolate."""
    r_break, r_near, th_band_hi, th_split = 1.5, 3.5, 0.35, 0.8
    zone_lo = [0.0, r_break, r_near] if n_tab != 4 else [0.0, r_break]
    band_lo = [0.0, th_band_hi, th_split] if below else [0.0, th_split]
    g = dict(r1_max=6.0, r_break=r_break, th_split=th_split, r_near=r_near)
    r0, dr, t0, dt, vals = [], [], [], [], []
    for reg in range(n_tab):
        zone, band = divmod(reg, len(band_lo))
        zone = min(zone, len(zone_lo) - 1)
        n_r, n_th = rng.integers(4, 8, 2)
        r0.append(zone_lo[zone] + rng.uniform(-0.2, 0.3))
        t0.append(band_lo[band] + rng.uniform(-0.05, 0.05))
        dr.append(rng.uniform(0.3, 0.6))
        dt.append(rng.uniform(0.08, 0.2))
        vals.append(rng.normal(size=(4, n_r, n_th)) + 1j * rng.normal(size=(4, n_r, n_th)))
    g.update(reg_r0=np.array(r0), reg_dr=np.array(dr), reg_th0=np.array(t0),
             reg_dth=np.array(dt), reg_vals=vals)
    return g


def remainder_block(rng, d, nsI, nsJ, q, dense=False, monotone=True, nI=None, nJ=None):
    """B-spline block above the ground for the fused remainder: drawn
    nodes and moment weights, thin supports (or one dense segment list)."""
    def segs(n):
        a0 = np.column_stack([rng.uniform(-1.5, 1.5, (n, 2)), GZ + rng.uniform(0.1, 1.2, n)])
        a1 = a0 + rng.uniform(-0.4, 0.4, (n, 3))
        t, w = rule(rng, q)
        nodes = a0[:, None, :] + t[None, :, None] * (a1 - a0)[:, None, :]
        W = np.stack([w[None, :] * (t[None, :] * rng.uniform(0.2, 0.6, (n, 1))) ** p
                      for p in range(d + 1)])
        return nodes, unit(a1 - a0), W

    on, ot, Wo = segs(nsI)
    sn, st, Ws = (on, ot, Wo) if dense else segs(nsJ)
    nsJ = nsI if dense else nsJ
    nI = nsI - d if nI is None else nI
    nJ = nsJ - d if nJ is None else nJ
    if monotone:
        loc_I = np.arange(nI)[:, None] + np.arange(d + 1)[None, :]
        loc_J = loc_I.copy() if dense else np.arange(nJ)[:, None] + np.arange(d + 1)[None, :]
    else:  # unordered, with slots out of range on both sides (skipped)
        loc_I = rng.integers(-1, nsI + 1, (nI, d + 1))
        loc_J = rng.integers(-1, nsJ + 1, (nJ, d + 1))
    pI = rng.normal(size=(nI, d + 1, d + 1))
    pJ = pI.copy() if dense else rng.normal(size=(nJ, d + 1, d + 1))
    return dict(obs_nodes=on, obs_tang=ot, W_obs=Wo, src_nodes=sn, src_tang=st, W_src=Ws,
                loc_I=loc_I.astype(np.int64), pI=pI, loc_J=loc_J.astype(np.int64), pJ=pJ)


def sin_tensor_args(seed, variant, M, N, n_qp, a=2e-3):
    rng = np.random.default_rng(seed)
    oc, sc = rng.uniform(-1, 1, (M, 3)), rng.uniform(-1, 1, (N, 3))
    j = min(2, M, N)
    oc[:j] = sc[:j] + rng.uniform(-0.01, 0.01, (j, 3))  # close pairs
    t, w = rule11(rng, n_qp)
    kw = dict(obs_centers=oc, obs_tangents=unit(rng.normal(size=(M, 3))), src_centers=sc,
              src_tangents=unit(rng.normal(size=(N, 3))), seg_h=rng.uniform(0.05, 0.4, N), a=a,
              k=5.0, eta=376.730313668, gl_t=t, gl_w=w)
    if "ek" in variant:
        # radii either side of the close pairs' distance: both orders of (rh, b)
        kw.update(src_a=rng.uniform(0.0, 0.05, N), ind1=rng.integers(0, 3, N).astype(np.int8),
                  ind2=rng.integers(0, 3, N).astype(np.int8))
    if "refl" in variant:
        ang = rng.uniform(0, 2 * np.pi, (M, N))
        kw.update(cos_th=rng.uniform(0.1, 1.0, (M, N)), px=np.cos(ang), py=np.sin(ang),
                  tm_p=rng.uniform(-1, 1, (M, N)), tn_p=rng.uniform(-1, 1, (M, N)),
                  eps_t=7.5 - 2.2j)
    return kw


def far_fill_args(seed, ek, n_seg, N, nq, n_qp, kH=1.0, out=False, scale=None):
    """Test segments of nq points each, a CSR support with one empty row,
    drawn test weights; eligible and ineligible labels on both sides."""
    rng = np.random.default_rng(seed)
    M = n_seg * nq
    counts = rng.integers(1, 4, n_seg)
    counts[min(1, n_seg - 1)] = 0
    starts = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    nnz = int(starts[-1])
    oc, sc = rng.uniform(-1, 1, (M, 3)), rng.uniform(-1, 1, (N, 3))
    st = unit(rng.normal(size=(N, 3)))
    j = min(2, M, N)
    oc[:j] = sc[:j] + 0.3 * st[:j]  # points close to (and on the axis of) sources
    hh = rng.uniform(0.05, 0.15, N)
    t, w = rule11(rng, n_qp)
    kw = dict(obs_centers=oc, obs_tangents=unit(rng.normal(size=(M, 3))),
              obs_radius=rng.uniform(5e-4, 2e-3, M), src_centers=sc, src_tangents=st, src_hh=hh,
              k=kH / 0.1, eta=376.730313668, gl_t=t, gl_w=w,
              w_entry=rng.normal(size=(nnz, nq)) + 1j * rng.normal(size=(nnz, nq)), starts=starts)
    if ek:
        ex, ew = rule11(rng, 12)
        kw.update(src_a=rng.uniform(5e-4, 2e-3, N), group_obs=rng.integers(-1, 2, n_seg),
                  group_src=rng.integers(-1, 2, N), ek_gx=ex, ek_gw=ew)
    if out:
        kw["out"] = [rng.normal(size=(nnz, N)) + 1j * rng.normal(size=(nnz, N)) for _ in range(3)]
    if scale is not None:
        kw["scale"] = scale
    return kw


def razor_moment_args(seed, n_obs, n_seg, n_qp, ek, need_m1=True):
    rng = np.random.default_rng(seed)
    p0 = rng.uniform(-1, 1, (n_seg, 3))
    tt = unit(rng.normal(size=(n_seg, 3)))
    obs = rng.uniform(-1, 1, (n_obs, 3))
    j = min(2, n_obs, n_seg)
    obs[:j] = p0[:j] + 0.05 * tt[:j] + rng.uniform(-1e-3, 1e-3, (j, 3))  # on-segment pairs
    x, w = rule11(rng, n_qp)
    kw = dict(obs=obs, seg_p0=p0, seg_t=tt, seg_h=rng.uniform(0.05, 0.2, n_seg),
              a=rng.uniform(5e-4, 2e-3, n_seg), xg=x, wg=w, need_m1=need_m1)
    if ek:
        kw.update(group_i=rng.integers(-1, 2, n_obs), group_j=rng.integers(-1, 2, n_seg),
                  a_ek=rng.uniform(1e-3, 3e-3, n_seg))
    else:
        kw.update(group_i=np.zeros(0, np.int64), group_j=np.zeros(0, np.int64), a_ek=np.zeros(0))
    return kw


def razor_t1_args(seed, weighted, n_rows, n_path, n_seg=5, n_basis=6, kind=0):
    rng = np.random.default_rng(seed)
    n_obs = n_rows * n_path
    kw = dict(M0=rng.normal(size=(n_obs, n_seg)) + 1j * rng.normal(size=(n_obs, n_seg)),
              M1=rng.normal(size=(n_obs, n_seg)) + 1j * rng.normal(size=(n_obs, n_seg)),
              s_a=rng.integers(0, n_seg, n_basis), s_b=rng.integers(0, n_seg, n_basis),
              h_a=rng.uniform(0.05, 0.2, n_basis), h_b=rng.uniform(0.05, 0.2, n_basis),
              fall_a=rng.integers(0, 2, n_basis).astype(bool),
              fall_b=rng.integers(0, 2, n_basis).astype(bool))
    if weighted:
        src_c = rng.uniform(-1, 1, (n_seg, 3))
        src_c[0, :2] = 0.0  # a source straight under an observer: the x-axis fallback
        obs_c = rng.uniform(-1, 1, (n_obs, 3))
        obs_c[0, :2] = 0.0
        kw["s_a"][0] = 0
        kw.update(sig_a=rng.uniform(-1, 1, n_basis), sig_b=rng.uniform(-1, 1, n_basis),
                  obs_c=obs_c, obs_t=unit(rng.normal(size=(n_obs, 3))), src_c=src_c,
                  src_t=unit(rng.normal(size=(n_seg, 3))), wts=rng.uniform(0.1, 1, n_obs),
                  n_path=n_path, window_kind=kind, eps_t=9.0 - 2.0j, ground_z=-1.3,
                  coefficient=0.4 - 0.7j)
    else:
        kw.update(t_out=unit(rng.normal(size=(n_obs, 3))),
                  td_a=unit(rng.normal(size=(n_basis, 3))).T.copy(),
                  td_b=unit(rng.normal(size=(n_basis, 3))).T.copy(),
                  wts=rng.uniform(0.1, 1, n_obs), n_path=n_path)
    return kw


# ------------------------------------------------------------------ cases

OM, EPS, MU = 2.0e9, 8.85e-12, 1.26e-6
QP_FULL = (1, 2, 3, 5, 7, 8, 9)  # n_qp^2 mod 64: 1 4 9 25 49 0 17; n_qp mod 4: 1 2 3 1 3 0 1
QP_SAME_EDGE = (1, 2, 3, 5, 7, 8)  # up to BSPLINE_SAME_EDGE_MAX_N_QP


def cases():
    """(name, fn) pairs; fn(mod) calls the module through `mod` and returns an
    array or a tuple of results. Each case seeds its own generator, so cases
    do not shift one another."""
    out = []

    def add(name, fn):
        out.append((name, fn))

    # -- full-kernel moments: real, complex, swept k; extended kernel
    ks = np.array([0.5, 2.0, 7.3])
    for D in (1, 2):
        for n_qp in QP_FULL:
            seed = 100 + 10 * D + n_qp
            add(f"full/d{D}/qp{n_qp}", lambda m, s=seed, D=D, q=n_qp: (lambda r, g, t, gi, gj:
                m.seg_seg_full_moments_bspline(*g, 2.1, D, *t))(*moment_args(s, 5, 4, q)))
            add(f"full_ek/d{D}/qp{n_qp}", lambda m, s=seed, D=D, q=n_qp: (lambda r, g, t, gi, gj:
                m.seg_seg_full_moments_bspline_ek(*g, 2.1, D, *t, gi, gj, 0.05))(*moment_args(s, 5, 4, q)))
        for n_qp in (3, 8, 9):
            seed = 200 + 10 * D + n_qp
            for k in (2.0 - 0.3j, 1.5 - 1e-3j, 3.0 + 0j):
                add(f"full_cplx/d{D}/qp{n_qp}/k{k}", lambda m, s=seed, D=D, q=n_qp, k=k: (
                    lambda r, g, t, gi, gj: m.seg_seg_full_moments_bspline_cplx(*g, k, D, *t))(
                    *moment_args(s, 5, 4, q)))
            add(f"full_swept/d{D}/qp{n_qp}", lambda m, s=seed, D=D, q=n_qp: (
                lambda r, g, t, gi, gj: m.seg_seg_full_moments_bspline_swept(*g, ks, D, *t))(
                *moment_args(s, 5, 4, q)))
            add(f"full_swept_ek/d{D}/qp{n_qp}", lambda m, s=seed, D=D, q=n_qp: (
                lambda r, g, t, gi, gj: m.seg_seg_full_moments_bspline_swept_ek(*g, ks, D, *t, gi, gj, 0.05))(
                *moment_args(s, 5, 4, q)))
    # all pairs eligible (one shared label), and the extended kernel with a_ek = 0
    add("full_ek/all_eligible", lambda m: (lambda r, g, t, gi, gj: m.seg_seg_full_moments_bspline_ek(
        *g, 2.1, 2, *t, np.zeros(5, np.int64), np.zeros(4, np.int64), 0.05))(*moment_args(300, 5, 4, 5)))
    add("full_ek/a_ek0", lambda m: (lambda r, g, t, gi, gj: m.seg_seg_full_moments_bspline_ek(
        *g, 2.1, 1, *t, gi, gj, 0.0))(*moment_args(301, 5, 4, 5)))
    add("full_swept/k0_and_negative", lambda m: (lambda r, g, t, gi, gj: m.seg_seg_full_moments_bspline_swept(
        *g, np.array([0.0, -1.3, 1e-3]), 2, *t))(*moment_args(302, 4, 3, 3)))
    # empty sides
    for nI, nJ in ((0, 3), (4, 0)):
        tag = f"empty_{nI}x{nJ}"
        add(f"full/{tag}", lambda m, a=nI, b=nJ: (lambda r, g, t, gi, gj: m.seg_seg_full_moments_bspline(
            *g, 2.1, 2, *t))(*moment_args(310, a, b, 3)))
        add(f"full_cplx/{tag}", lambda m, a=nI, b=nJ: (lambda r, g, t, gi, gj: m.seg_seg_full_moments_bspline_cplx(
            *g, 2 - 0.3j, 2, *t))(*moment_args(310, a, b, 3)))
        add(f"full_swept/{tag}", lambda m, a=nI, b=nJ: (lambda r, g, t, gi, gj: m.seg_seg_full_moments_bspline_swept(
            *g, ks, 2, *t))(*moment_args(310, a, b, 3)))
        add(f"full_ek/{tag}", lambda m, a=nI, b=nJ: (lambda r, g, t, gi, gj: m.seg_seg_full_moments_bspline_ek(
            *g, 2.1, 2, *t, gi, gj, 0.05))(*moment_args(310, a, b, 3)))
        add(f"full_swept_ek/{tag}", lambda m, a=nI, b=nJ: (lambda r, g, t, gi, gj: m.seg_seg_full_moments_bspline_swept_ek(
            *g, ks, 2, *t, gi, gj, 0.05))(*moment_args(310, a, b, 3)))

    # -- same edge: static moments and the remainder
    for N, D, a in ((1, 2, 0.1), (2, 1, 0.03), (5, 2, 0.03), (4, 1, 0.0), (5, 0, 0.1), (7, 2, 0.3)):
        add(f"static/N{N}/d{D}/a{a}", lambda m, N=N, D=D, a=a: m.seg_seg_static_moments_bspline_uniform(0.7, a, N, D))
        for a_ek in (0.0, 0.05):
            add(f"static_ek/N{N}/d{D}/a{a}/aek{a_ek}", lambda m, N=N, D=D, a=a, e=a_ek:
                m.seg_seg_static_moments_bspline_uniform_ek(0.7, a, N, D, e))
    rks = np.array([0.0, 0.4, 2.0, -3.1, 1e-3])
    for n_qp in QP_SAME_EDGE:
        for N, n_d in ((2, 3), (3, 2)):
            seed = 400 + 10 * n_qp + N
            add(f"reg/qp{n_qp}/N{N}/nd{n_d}", lambda m, s=seed, N=N, q=n_qp, d=n_d:
                m.seg_seg_reg_moments_bspline_swept(*remainder_args(s, N, q, d), rks))
            add(f"reg_ek/qp{n_qp}/N{N}/nd{n_d}", lambda m, s=seed, N=N, q=n_qp, d=n_d:
                m.seg_seg_reg_moments_bspline_swept_ek(*remainder_args(s, N, q, d), rks, 0.15))
    add("reg_ek/aek0", lambda m: m.seg_seg_reg_moments_bspline_swept_ek(*remainder_args(480, 3, 4, 3), rks, 0.0))
    add("reg/no_k", lambda m: m.seg_seg_reg_moments_bspline_swept(*remainder_args(481, 2, 3, 2), np.zeros(0)))

    # -- dense, weighted, swept and windowed assembly
    for D in (1, 2):
        add(f"asm/d{D}", lambda m, D=D: (lambda r, J, supp, polys, tan: m.assemble_Z_bspline(
            J, supp, polys, tdot(tan, tan), OM, EPS, MU, D))(*tables(500 + D, D)))
        add(f"asm_weighted/d{D}", lambda m, D=D: (lambda r, J, supp, polys, tan: m.assemble_Z_bspline_weighted(
            J, supp, polys, r.normal(size=(8, 8)) + 1j * r.normal(size=(8, 8)),
            r.normal(size=(8, 8)) + 1j * r.normal(size=(8, 8)), OM, EPS, MU, D))(*tables(510 + D, D)))
        add(f"asm_swept/d{D}", lambda m, D=D: (lambda r, J, supp, polys, tan: m.assemble_Z_bspline_swept(
            np.stack([J, 2 * J.conj(), J[::-1]]), supp, polys, tan, tan * [1, 1, -1],
            np.array([1e9, 2e9, 3.5e9]), EPS, MU, D))(*tables(520 + D, D)))

        def windowed(m, D=D, weighted=False):
            r, J, supp, polys, tan = tables(530 + D + 10 * weighted, D, n_basis=12, N=10)
            Z = r.normal(size=(12, 12)) + 1j * r.normal(size=(12, 12))  # fixed nonzero start
            wA = r.normal(size=(10, 10)) + 1j * r.normal(size=(10, 10))
            wPhi = r.normal(size=(10, 10)) + 1j * r.normal(size=(10, 10))
            edges_i, edges_j = (0, 3, 3, 10), (0, 6, 10)  # one empty window row
            for i0, i1 in zip(edges_i[:-1], edges_i[1:]):
                for j0, j1 in zip(edges_j[:-1], edges_j[1:]):
                    chunk = np.ascontiguousarray(J[:, :, i0:i1, j0:j1])
                    mi, ni = touching(supp, i0, i1), touching(supp, j0, j1)
                    if weighted:
                        m.assemble_Z_bspline_weighted_windowed(
                            chunk, supp, polys, np.ascontiguousarray(wA[i0:i1, j0:j1]),
                            np.ascontiguousarray(wPhi[i0:i1, j0:j1]), mi, ni, i0, i1, j0, j1,
                            OM, EPS, MU, -0.5 + 0.25j, Z)
                    else:
                        m.assemble_Z_bspline_windowed(chunk, supp, polys, tan, mi, ni, i0, i1, j0, j1,
                                                      OM, EPS, MU, Z)
            return Z

        add(f"asm_windowed/d{D}", windowed)
        add(f"asm_weighted_windowed/d{D}", lambda m, f=windowed: f(m, weighted=True))
    add("asm/empty", lambda m: m.assemble_Z_bspline(
        np.zeros((2, 2, 3, 3), complex), np.zeros((0, 2), np.int64), np.zeros((0, 2, 2)),
        np.zeros((3, 3)), 1.0, 1.0, 1.0, 1))
    add("asm_swept/no_omega", lambda m: (lambda r, J, supp, polys, tan: m.assemble_Z_bspline_swept(
        np.zeros((0,) + J.shape, complex), supp, polys, tan, tan, np.zeros(0), EPS, MU, 1))(*tables(540, 1)))

    # -- fused off-edge blocks
    variants = {"plain": ([], False), "refl": (["eps_t", "phi_c0", "phi_c1"], True),
                "ek": (["group_I", "group_J", "a_ek"], False),
                "refl_ek": (["group_I", "group_J", "a_ek", "eps_t", "phi_c0", "phi_c1"], True)}
    for v, (extra, image) in variants.items():
        fname = "bspline_assemble_offedge_block" + ("" if v == "plain" else "_" + v)
        shapes = [(D, 5, 4, q) for D in (1, 2) for q in (1, 3, 8, 9)] + [(2, 0, 3, 3), (1, 4, 0, 3)]
        for D, nI, nJ, n_qp in shapes:
            seed = 600 + 100 * list(variants).index(v) + 10 * D + n_qp
            add(f"offedge_{v}/d{D}/{nI}x{nJ}/qp{n_qp}", lambda m, f=fname, ex=extra, s=seed, D=D, a=nI,
                b=nJ, q=n_qp, im=image: (lambda args: getattr(m, f)(**{k: args[k] for k in OFFEDGE_KEYS + ex}))(
                block(s, D, a, b, q, im)))

    # -- junction enrichment (rows of n_qp: every tail length mod 4)
    for dp1, n_wings in ((2, 2), (3, 3)):
        for n_qp in QP_FULL:
            add(f"enrich/dp{dp1}/w{n_wings}/qp{n_qp}", lambda m, a=dp1, b=n_wings, q=n_qp:
                m.assemble_Z_enrich(**junction(700 + 10 * a + q, a, b, q)))
    add("enrich/no_spec", lambda m: m.assemble_Z_enrich(**junction(790, 3, 3, 4, origins=())))

    # -- contour engine and the complex Bessel pair
    def bessel(m):
        r = np.random.default_rng(800)
        radii = np.array([1e-7, 1e-3, 0.5, 3.0, 7.99, 8.0, 8.01, 15.0, 24.99, 25.0, 25.01, 60.0, 400.0])
        th = np.linspace(-np.pi, np.pi, 17)
        grid = (radii[:, None] * np.exp(1j * th)[None, :]).ravel()
        extra = np.array([0.0, 1.0, -3.0, -3.0 + 1e-300j, complex(2.5, -0.0), 8.0j, -24.0j], complex)
        rand = r.uniform(-40, 40, 64) + 1j * r.uniform(-30, 30, 64)
        return m.bessel_j0_j1x_complex(np.concatenate([grid, extra, rand]))

    add("bessel/grid", bessel)
    add("bessel/empty", lambda m: m.bessel_j0_j1x_complex(np.zeros(0, complex)))
    gx, gw = engine_rule()
    gx8, gw8 = engine_rule(8)
    ident = [(0.0, 1.0, 1.0, 1.0 + 0j, False), (0.0, 0.2, 1.0, 1.0 - 0.1j, True),
             (1.0, 0.5, 2.0, 1.0 - 0.5j, True), (3.0, 0.3, 1.0, 2.0 - 0.2j, True),
             (10.0, 0.01, 1.0, 1.0 + 0j, False), (2.0, 0.02, 1.5, 1.0 - 0.01j, True)]
    for i, (rho, h, kp, km, use) in enumerate(ident):
        for rtol, budget in ((1e-8, 100), (1e-11, 8), (1e-10, 0)):
            add(f"identity/{i}/rtol{rtol}/panels{budget}", lambda m, a=(rho, h, kp, km, use, rtol, budget):
                m.contour_engine_sommerfeld_identity(a[0], a[1], a[2], a[3], a[4], a[5], 8, 0.5, gx, gw, a[6]))
    add("identity/rule8_depth3", lambda m: m.contour_engine_sommerfeld_identity(
        1.0, 1.0, 2.0, 1.0 - 0.5j, True, 1e-9, 3, 0.3, gx8, gw8, 50))
    synth = [(1.0, 1.0, 1.0, 1.0 - 0.1j), (0.0, 0.5, 1.0, 2.0 - 0.3j), (0.0, 1e-3, 1.0, 1.0 - 0.1j),
             (2.0, 0.2, 1.5, 1.0 + 0j)]
    for i, (rho, h, kp, km) in enumerate(synth):
        for rtol, budget in ((1e-10, 200), (1e-10, 8), (1e-9, 0)):
            add(f"synth6/{i}/rtol{rtol}/panels{budget}", lambda m, a=(rho, h, kp, km, rtol, budget):
                m.contour_engine_synth6(a[0], a[1], a[2], a[3], a[4], 8, 0.5, gx, gw, a[5]))
    add("synth6/rule8_depth3", lambda m: m.contour_engine_synth6(
        1.0, 1.0, 1.0, 1.0 - 0.1j, 1e-9, 3, 0.3, gx8, gw8, 50))

    sommerfeld_cases(add)
    sinusoidal_cases(add)
    razor_cases(add)
    vicinal_cases(add)

    # -- constants and feature flags
    for c in CONSTANTS:
        add(f"const/{c}", lambda m, c=c: constant(m, c))
    return out


def sommerfeld_cases(add):
    # -- half-space six integrals: the three forms; form 0 on both sides of
    # rho = 2h (and h = 0); low permittivity on the Hankel path; an air ground
    nodes = {0: ([0.3, 1.5, 0.0, 1.0, 0.5], [0.4, 0.1, 0.5, 0.0, 0.25]),
             1: ([0.3, 0.8, 0.0], [0.4, 0.5, 0.5]),
             2: ([1.5, 0.8, 3.0], [0.1, 0.5, 0.4])}
    for eps_t in (10 - 5j, 80 - 70j, 4 - 0.1j):
        for form, (rho, h) in nodes.items():
            add(f"somm_six/eps{eps_t}/form{form}", lambda m, e=eps_t, f=form, r=rho, h=h:
                m.somm_six_integrals_batch(e, 2 * np.pi, np.array(r), np.array(h), 1e-9, f))
    for eps_t in (0.1 - 1e-3j, 0.05 - 1e-4j):  # Re sqrt(eps_t) < 0.4: the low-permittivity leg
        add(f"somm_six/loweps{eps_t}/form2", lambda m, e=eps_t: m.somm_six_integrals_batch(
            e, 2 * np.pi, np.array([0.6, 2.0]), np.array([0.5, 0.5]), 1e-9, 2))
        add(f"somm_six/loweps{eps_t}/form0", lambda m, e=eps_t: m.somm_six_integrals_batch(
            e, 2 * np.pi, np.array([2.0, 1.2]), np.array([0.5, 0.6]), 1e-9, 0))
    add("somm_six/air", lambda m: m.somm_six_integrals_batch(
        1 + 0j, 2 * np.pi, np.array([0.5, 2.0]), np.array([0.5, 0.1])))
    add("somm_six/k1.3_rtol1e-6", lambda m: m.somm_six_integrals_batch(
        20 - 3j, 1.3, np.array([0.2, 2.5, 1.0]), np.array([0.6, 0.3, 0.5]), 1e-6, 0))
    add("somm_six/empty", lambda m: m.somm_six_integrals_batch(10 - 5j, 2 * np.pi, np.zeros(0), np.zeros(0)))

    # -- below/below and transmitted batches on the contour engine
    gx, gw = engine_rule()
    gxc, gwc = engine_rule(10)
    k0 = 2 * np.pi
    media = {"lossy": k0 * np.sqrt(10 - 5j), "lowloss": k0 * np.sqrt(4 - 0.1j)}
    coarse = dict(rtol_coarse=1e-6, depth_coarse=6, detour_coarse=0.4, gxc=gxc, gwc=gwc)
    for mname, k_m in media.items():
        for selfconv in (False, True):
            for panels in (200, 4):
                tag = f"{mname}/selfconv{int(selfconv)}/panels{panels}"
                add(f"below_six/{tag}", lambda m, k_m=k_m, sc=selfconv, mp=panels:
                    m.below_six_integrals_batch(
                        k0, k_m, np.array([0.3, 1.0, 0.0, 2.5]), np.array([0.2, 0.1, 0.3, 0.05]),
                        1e-10, 10, 0.5, gx, gw, sc, **coarse, max_panels=mp))
                for swap in (False, True):
                    add(f"trans_six/{tag}/swap{int(swap)}", lambda m, k_m=k_m, sc=selfconv, mp=panels,
                        sw=swap: m.transmitted_six_integrals_batch(
                            k0, k_m, np.array([0.3, 1.0, 0.0, 2.0]), np.array([0.2, 0.1, 0.3, 0.0]),
                            np.array([-0.1, -0.05, -0.2, -0.3]), sw, 1e-10, 10, 0.5, gx, gw, sc,
                            **coarse, max_panels=mp))
    add("below_six/empty", lambda m: m.below_six_integrals_batch(
        k0, media["lossy"], np.zeros(0), np.zeros(0), 1e-10, 10, 0.5, gx, gw, True, **coarse,
        max_panels=50))
    add("trans_six/homogeneous", lambda m: m.transmitted_six_integrals_batch(
        k0, k0 + 0j, np.array([0.5, 2.0]), np.array([0.2, 0.05]), np.array([-0.1, -0.05]), False,
        1e-10, 10, 0.5, gx, gw, False, **coarse, max_panels=200))
    for i, (rho, z, zp) in enumerate([(0.7, 0.3, -0.2), (0.0, 0.1, -0.4), (2.0, -0.2, 0.05)]):
        for swap in (False, True):
            add(f"trans_integrand/{i}/swap{int(swap)}", lambda m, s=700 + i, a=(rho, z, zp), sw=swap:
                (lambda r: m.transmitted_integrand_six(
                    r.normal(size=9) * 8 + 1j * r.normal(size=9) * 3, a[0], a[1], a[2], k0,
                    media["lossy"], sw))(np.random.default_rng(s)))
    add("trans_integrand/default_swap", lambda m: m.transmitted_integrand_six(
        np.array([0.5 - 0.1j, 3.0 + 0.2j, 40.0 - 1j]), 0.7, 0.3, -0.2, k0, media["lowloss"]))

    # -- remainder grids projected: half-space (4, 6, 9 tables), below/below,
    # transmitted in both directions
    for n_tab in (4, 6, 9):
        def half(m, n_tab=n_tab):
            r = np.random.default_rng(720 + n_tab)
            obs, t_obs = ground_points(r, 6)
            src, t_src = ground_points(r, 5)
            src[0, :2] = obs[0, :2]  # directly above: the source's own direction
            src[1] = obs[1] + [9.0, 0.0, 0.0]  # beyond r1_max
            return m.remainder_field_proj_batch(obs, t_obs, src, t_src, GZ, 2.3,
                                                **region_grid(r, n_tab))
        add(f"rem_half/tab{n_tab}", half)
    add("rem_half/empty", lambda m: (lambda r: m.remainder_field_proj_batch(
        np.zeros((0, 3)), np.zeros((0, 3)), *ground_points(r, 3), GZ, 2.3, **region_grid(r, 6)))(
        np.random.default_rng(729)))

    def below(m, seed=730, n_obs=6):
        r = np.random.default_rng(seed)
        obs, t_obs = ground_points(r, n_obs, above=False)
        src, t_src = ground_points(r, 4, above=False)
        obs[0] = [src[0, 0] + 1.0, src[0, 1], GZ - 0.005]  # under th_min
        obs[1] = src[1] + [8.0, 0.0, 0.0]  # beyond r1_max
        g = region_grid(r, 9, below=True)
        return m.remainder_field_proj_batch_below(obs, t_obs, src, t_src, GZ, 2.3, 5.1 - 0.7j,
                                                  0.05, 0.35, **g)
    add("rem_below/tab9", below)
    add("rem_below/one_obs", lambda m: below(m, 731, 2))

    for n_zp in (1, 4):
        for transposed in (False, True):
            def trans(m, n_zp=n_zp, tr=transposed):
                r = np.random.default_rng(740 + n_zp)
                above, t_above = ground_points(r, 5)
                below_, t_below = ground_points(r, 4, above=False)
                above[0, :2] = below_[0, :2]  # straight under: the x direction
                shape = (n_zp, 5, 7, 6)
                return m.transmitted_field_proj_batch(
                    above, t_above, below_, t_below, GZ, 2.3, 5.1 - 0.7j, tr, -1.0, 0.35, -0.1,
                    0.3, -2.5, 0.6, 6.0, r.normal(size=shape) + 1j * r.normal(size=shape))
            add(f"rem_trans/nzp{n_zp}/transposed{int(transposed)}", trans)

    # -- fused B-spline remainder block: degrees, dense and thin, unordered
    # slots, banded by a small budget and whole (0 = the default budget)
    def fused(m, seed, d, q, budget, **kw):
        r = np.random.default_rng(seed)
        b = remainder_block(r, d, q=q, **kw)
        return m.sommerfeld_remainder_bspline_Q(**b, ground_z=GZ, k=2.3, **region_grid(r, 6),
                                                max_jf_bytes=budget)
    for d in (1, 2):
        row = (d + 1) ** 2 * 5 * 16  # bytes of one observer segment's moment row (nsJ = 5)
        for budget in (0, 1, 3 * row + 5):
            add(f"rem_block/d{d}/q3/budget{budget}", lambda m, d=d, b=budget:
                fused(m, 750 + d, d, 3, b, nsI=7, nsJ=5))
        for budget in (0, 3 * row):
            add(f"rem_block/d{d}/unordered/budget{budget}", lambda m, d=d, b=budget:
                fused(m, 752 + d, d, 2, b, nsI=7, nsJ=5, monotone=False, nI=7, nJ=6))
        add(f"rem_block/d{d}/dense", lambda m, d=d: fused(m, 754 + d, d, 4, 0, nsI=7, nsJ=7,
                                                           dense=True))
    add("rem_block/d1/four_tables", lambda m: (lambda r: m.sommerfeld_remainder_bspline_Q(
        **remainder_block(r, 1, 5, 4, 1), ground_z=GZ, k=0.7, **region_grid(r, 4)))(
        np.random.default_rng(757)))
    add("rem_block/empty_obs", lambda m: fused(m, 758, 1, 3, 0, nsI=4, nsJ=3, nI=0))


def sinusoidal_cases(add):
    # -- field tensors: rows of N (n_qp + 2) phases, every tail mod 4 (n_qp 7
    # and 8, N 1..5), and the per-source cos/sin pass of N
    variants = ("", "_refl", "_ek", "_ek_refl")
    for v in variants:
        for n_qp in (7, 8):
            for N in (1, 2, 3, 4, 5):
                seed = 800 + 100 * variants.index(v) + 10 * n_qp + N
                add(f"sin_tensor{v}/qp{n_qp}/N{N}", lambda m, v=v, s=seed, q=n_qp, N=N:
                    getattr(m, "sinusoidal_field_tensor" + v)(**sin_tensor_args(s, v, 3, N, q)))
        # an observer on a source's axis beyond its -H end with a = 0: no
        # radial direction
        def axial(m, v=v):
            kw = sin_tensor_args(890 + variants.index(v), v, 3, 2, 5, a=0.0)
            kw["obs_centers"][0] = kw["src_centers"][1] - 0.7 * kw["src_tangents"][1]
            return getattr(m, "sinusoidal_field_tensor" + v)(**kw)
        add(f"sin_tensor{v}/axial", axial)
        add(f"sin_tensor{v}/empty_rule", lambda m, v=v: getattr(m, "sinusoidal_field_tensor" + v)(
            **sin_tensor_args(895, v, 2, 3, 0)))
        add(f"sin_tensor{v}/empty_obs", lambda m, v=v: getattr(m, "sinusoidal_field_tensor" + v)(
            **sin_tensor_args(896, v, 0, 3, 4)))
        # a row longer than one block of sources (1203 sources x 9 slots, a
        # tail of 3): the blocks must group the phases as one sweep would
        add(f"sin_tensor{v}/long_row", lambda m, v=v: getattr(m, "sinusoidal_field_tensor" + v)(
            **sin_tensor_args(1250 + variants.index(v), v, 2, 1203, 7)))
    # ek with all sources thin-ended (code 2) and with zero conductor radius
    add("sin_tensor_ek/codes2", lambda m: m.sinusoidal_field_tensor_ek(**dict(
        sin_tensor_args(897, "_ek", 3, 4, 6), ind1=np.full(4, 2, np.int8), ind2=np.full(4, 2, np.int8))))
    add("sin_tensor_ek/src_a0", lambda m: m.sinusoidal_field_tensor_ek(**dict(
        sin_tensor_args(898, "_ek", 3, 4, 6), src_a=np.zeros(4))))

    # -- far fills: phases P = N (n_qp + 2) per point (tails mod 4), small kH
    # (the series), nq 1 and 3, with and without `out` under a real and a
    # complex scale
    for ek in (False, True):
        fname = "sinusoidal_galerkin_far_fill" + ("_ek" if ek else "")
        tag = "ff" + ("_ek" if ek else "")
        for n_qp in (6, 7):
            for N in (1, 2, 3, 4):
                seed = 1000 + 100 * ek + 10 * n_qp + N
                add(f"{tag}/qp{n_qp}/N{N}", lambda m, f=fname, e=ek, s=seed, q=n_qp, N=N:
                    getattr(m, f)(**far_fill_args(s, e, 4, N, 2, q)))
        for kH in (1e-3, 0.05, 10.0):
            add(f"{tag}/kH{kH}", lambda m, f=fname, e=ek, kH=kH:
                getattr(m, f)(**far_fill_args(1090 + 100 * e, e, 4, 5, 3, 5, kH=kH)))
        add(f"{tag}/nq1", lambda m, f=fname, e=ek:
            getattr(m, f)(**far_fill_args(1095 + 100 * e, e, 5, 3, 1, 4)))
        for sname, scale in (("none", None), ("real", 2.0), ("one", 1.0 + 0j), ("cplx", 0.5 - 1j)):
            add(f"{tag}/out/scale_{sname}", lambda m, f=fname, e=ek, sc=scale:
                getattr(m, f)(**far_fill_args(1096 + 100 * e, e, 4, 5, 2, 6, out=True, scale=sc)))
        add(f"{tag}/scale_without_out", lambda m, f=fname, e=ek:
            getattr(m, f)(**far_fill_args(1097 + 100 * e, e, 4, 3, 2, 6, scale=-0.5 + 0.25j)))
        add(f"{tag}/empty_rule", lambda m, f=fname, e=ek:
            getattr(m, f)(**far_fill_args(1098 + 100 * e, e, 3, 3, 2, 0)))
        add(f"{tag}/long_row", lambda m, f=fname, e=ek:
            getattr(m, f)(**far_fill_args(1260 + e, e, 3, 1203, 2, 6, out=True, scale=0.5 - 1j)))
    # every test segment and source eligible (one shared label)
    add("ff_ek/all_eligible", lambda m: m.sinusoidal_galerkin_far_fill_ek(**dict(
        far_fill_args(1199, True, 4, 5, 2, 6), group_obs=np.zeros(4, np.int64),
        group_src=np.zeros(5, np.int64))))


def razor_cases(add):
    # -- moments: rule lengths 4..8 (the sine pass's tail mod 4), reduced and
    # extended kernels, M1 on and off, real and complex k
    for cplx in (False, True):
        fname = "razor_seg_moments" + ("_cplx" if cplx else "")
        tag = "razor_m" + ("_cplx" if cplx else "")
        ks = (2.0 - 0.3j, 5.0 + 0j) if cplx else (2.0, 7.5)
        for n_qp in (4, 5, 6, 7, 8):
            for ek in (False, True):
                seed = 1300 + 100 * cplx + 10 * n_qp + ek
                add(f"{tag}/qp{n_qp}/ek{int(ek)}", lambda m, f=fname, s=seed, q=n_qp, e=ek, k=ks[0]:
                    getattr(m, f)(**razor_moment_args(s, 9, 6, q, e), k=k))
        add(f"{tag}/k{ks[1]}", lambda m, f=fname, k=ks[1]:
            getattr(m, f)(**razor_moment_args(1390 + 100 * cplx, 5, 7, 6, True), k=k))
        add(f"{tag}/no_m1", lambda m, f=fname, k=ks[0]:
            getattr(m, f)(**razor_moment_args(1391 + 100 * cplx, 5, 7, 5, True, need_m1=False), k=k))
        # more than one segment tile (128) and observer tile (8)
        add(f"{tag}/tiles", lambda m, f=fname, k=ks[0]:
            getattr(m, f)(**razor_moment_args(1392 + 100 * cplx, 10, 131, 3, True), k=k))
        add(f"{tag}/empty_rule", lambda m, f=fname, k=ks[0]:
            getattr(m, f)(**razor_moment_args(1393 + 100 * cplx, 4, 3, 0, True), k=k))

    # -- T1 assembly: path lengths 1..5 and 8 (the four-lane sum's tail),
    # weighted with both window kinds
    for n_path in (1, 2, 3, 4, 5, 8):
        add(f"razor_t1/path{n_path}", lambda m, p=n_path:
            m.razor_assemble_t1(**razor_t1_args(1600 + p, False, 3, p)))
        for kind in (0, 1):
            add(f"razor_t1_w/path{n_path}/kind{kind}", lambda m, p=n_path, kd=kind:
                m.razor_assemble_t1_weighted(**razor_t1_args(1610 + p + 10 * kd, True, 3, p, kind=kd)))
    add("razor_t1/empty_rows", lambda m: m.razor_assemble_t1(**razor_t1_args(1630, False, 0, 2)))


def vicinal_cases(add):
    # -- near-interface six integrals: rho = 0 (one ray), points on the
    # interface, both signs of z - zp reach; ray starts across lam_mult
    gx, gw = engine_rule(12)
    k_m = np.sqrt(5 - 1j)
    r = np.random.default_rng(1700)
    n = 12
    rho = np.where(r.random(n) < 0.2, 0.0, r.uniform(0.0, 3.0, n))
    z = r.uniform(0.0, 1.0, n)
    zp = np.where(r.random(n) < 0.2, 0.0, -r.uniform(0.0, 1.0, n))
    z = np.where((rho == 0) & (zp == 0) & (z == 0), 0.5, z)
    for lam_mult in (0.5, 2.0, 4.0):
        add(f"vicinal/lam{lam_mult}", lambda m, lm=lam_mult: m.vicinal.near_interface_six_batch(
            1.0, k_m, rho, z, zp, 1e-9, lm, 10, 0.5, gx, gw))
    add("vicinal/interface", lambda m: m.vicinal.near_interface_six_batch(
        1.0, np.sqrt(9 - 0.9j), np.array([1.0, 0.5]), np.zeros(2), np.zeros(2), 1e-10, 2.0, 10,
        0.5, gx, gw))
    add("vicinal/deep_source", lambda m: m.vicinal.near_interface_six_batch(
        1.0, np.sqrt(16 - 0.16j), np.array([1.0]), np.array([0.0]), np.array([-30.0]), 1e-10,
        4.0, 10, 0.5, gx, gw))
    add("vicinal/empty", lambda m: m.vicinal.near_interface_six_batch(
        1.0, 2.0 + 0j, np.zeros(0), np.zeros(0), np.zeros(0), 1e-9, 2.0, 10, 0.5, gx, gw))


def constant(m, name):
    if name.startswith(VICINAL):
        return getattr(m.vicinal, name[len(VICINAL):])
    return getattr(m, name)


# ------------------------------------------------------------------ toolchain


def toolchain():
    try:
        gxx = subprocess.run(["g++", "--version"], capture_output=True, text=True,
                             check=True).stdout.splitlines()[0]
    except (OSError, subprocess.CalledProcessError, IndexError):
        gxx = "unknown"
    libc = " ".join(platform.libc_ver()) or "unknown"
    return {"compiler": gxx, "glibc": libc, "numpy": np.__version__}


# Vector extensions that decide which code paths libm and libmvec take.
VECTOR_FEATURES = ("sse4_1", "sse4_2", "avx", "avx2", "fma", "avx512f", "avx512dq", "avx512vl")


def machine():
    """The CPU the fingerprint was computed on: its model name and the vector
    extensions it offers (Linux /proc/cpuinfo)."""
    model, flags = "unknown", set()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key.strip() == "model name" and model == "unknown":
                    model = value.strip()
                elif key.strip() == "flags" and not flags:
                    flags = set(value.split())
    except OSError:
        pass
    return {"cpu": model, "vector_features": [f for f in VECTOR_FEATURES if f in flags]}


def compute():
    """{"cases": leaf records, "inputs": case -> arguments sha256, "functions": called}."""
    leaves, inputs, called = {}, {}, set()
    for name, fn in cases():
        recs, h, c = run_case(lambda m, fn=fn: records(name, fn(m)))
        leaves.update(recs)
        inputs[name] = h
        called |= c
    return leaves, inputs, called


def dumps(data):
    """JSON with one line per case, so a regeneration's diff names the cases."""
    lines = []
    for key in ("toolchain", "machine", "functions", "constants", "cases", "inputs"):
        v = data[key]
        if isinstance(v, dict) and key not in ("toolchain", "machine"):
            body = ",\n".join(f"  {json.dumps(k)}: {json.dumps(v[k], sort_keys=True)}" for k in sorted(v))
            lines.append(f" {json.dumps(key)}: {{\n{body}\n }}")
        else:
            lines.append(f" {json.dumps(key)}: {json.dumps(v, sort_keys=True)}")
    return "{\n" + ",\n".join(lines) + "\n}\n"


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--out", type=Path, default=JSON_PATH)
    args = p.parse_args(argv)
    leaves, inputs, called = compute()
    funcs, consts = all_functions(), all_constants()
    missing = sorted(set(funcs) - called)
    if missing:
        sys.exit(f"make_fingerprint: no case calls {missing}")
    unread = sorted(set(consts) - set(CONSTANTS))
    if unread:
        sys.exit(f"make_fingerprint: no case reads {unread}; add them to CONSTANTS")
    data = {"toolchain": toolchain(), "machine": machine(), "functions": funcs, "constants": consts, "cases": leaves,
            "inputs": inputs}
    args.out.write_text(dumps(data))
    print(f"{len(inputs)} cases, {len(leaves)} results, {len(funcs)} functions, "
          f"{len(consts)} constants -> {args.out}")


if __name__ == "__main__":
    main()
