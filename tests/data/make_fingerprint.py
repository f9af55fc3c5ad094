"""Bit-exact fingerprint of every result of `_accelerators`.

Every public function of the module is called on a fixed set of small,
deterministic inputs (each case draws from its own seeded
``np.random.default_rng``), and the SHA-256 of the bytes of every output
(with its dtype and shape) is written to ``fingerprint.json`` next to this
file. ``tests/test_fingerprint.py`` recomputes the hashes and compares, so a
refactor or a speed change that moves a single result bit fails there, naming
the case.

Inputs avoid LAPACK-dependent values (no Gauss rules from ``leggauss`` for the
moment kernels: nodes and weights are drawn instead), so a change of NumPy's
linear algebra cannot move them; the hash of each case's arguments is stored
too, so a failure says whether the inputs or the results moved.

Regenerate with the built module (from the worktree root)::

    .venv/bin/python tests/data/make_fingerprint.py

only when results are meant to move: a change meant to move results, or a new
toolchain (compiler, glibc, NumPy), regenerates this in the same commit and
says why in the commit message. The output must not depend on the thread
count; check with ``OMP_NUM_THREADS=1`` and ``=8`` (``--out`` writes elsewhere).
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

JSON_PATH = Path(__file__).with_name("fingerprint.json")
CONSTANTS = ("BSPLINE_MAX_N_QP", "BSPLINE_SAME_EDGE_MAX_N_QP", "contour_engine_568")


# ------------------------------------------------------------------ recording


def public_functions(mod=_accelerators):
    """Public callables of the module, its exception class left out."""
    return [n for n, v in vars(mod).items()
            if not n.startswith("_") and callable(v) and not isinstance(v, type)]


def _feed(h, v):
    if isinstance(v, np.ndarray):
        a = np.ascontiguousarray(v)
        h.update(f"{a.dtype.str}{a.shape}".encode())
        h.update(a.tobytes())
    else:
        h.update(f"{type(v).__name__}:{v!r};".encode())


class Recorder:
    """Stands in for the module: records which functions a case calls and
    hashes their arguments (an in-place Z as it was before the call)."""

    def __init__(self, mod=_accelerators):
        self._mod = mod
        self.called = set()
        self.inputs = hashlib.sha256()

    def __getattr__(self, name):
        v = getattr(self._mod, name)
        if not callable(v) or isinstance(v, type):
            return v

        def wrapped(*args, **kwargs):
            self.called.add(name)
            self.inputs.update(name.encode())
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

    # -- constants
    for c in CONSTANTS:
        add(f"const/{c}", lambda m, c=c: getattr(m, c))
    return out


# ------------------------------------------------------------------ toolchain


def toolchain():
    try:
        gxx = subprocess.run(["g++", "--version"], capture_output=True, text=True,
                             check=True).stdout.splitlines()[0]
    except (OSError, subprocess.CalledProcessError, IndexError):
        gxx = "unknown"
    libc = " ".join(platform.libc_ver()) or "unknown"
    return {"compiler": gxx, "glibc": libc, "numpy": np.__version__}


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
    for key in ("toolchain", "functions", "cases", "inputs"):
        v = data[key]
        if isinstance(v, dict) and key != "toolchain":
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
    funcs = public_functions()
    missing = sorted(set(funcs) - called)
    if missing:
        sys.exit(f"make_fingerprint: no case calls {missing}")
    data = {"toolchain": toolchain(), "functions": funcs, "cases": leaves, "inputs": inputs}
    args.out.write_text(dumps(data))
    print(f"{len(inputs)} cases, {len(leaves)} results, {len(funcs)} functions -> {args.out}")


if __name__ == "__main__":
    main()
