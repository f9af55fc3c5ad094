"""The team size never moves a bit: every parallel entry gives one writer to
each output element and sums in a fixed order that does not depend on the
schedule. Each case runs in fresh interpreters (the OpenMP runtime reads
OMP_NUM_THREADS once per process) at 1, 3 and 8 threads and must give the
same bytes; NaN payloads and signed zeros count."""
import textwrap
from pathlib import Path

import numpy as np
import pytest

from conftest import run_with_threads

TESTS = str(Path(__file__).parent)

# case -> code that leaves its results (an array or a list of arrays) in
# `result`; it may import the test modules' builders.
CASES = {
    "full_moments": """
        import _accelerators as acc
        rng = np.random.default_rng(7)
        li = rng.uniform(-1, 1, (37, 3)); ri = li + rng.uniform(-.2, .2, (37, 3))
        lj = rng.uniform(-1, 1, (29, 3)); rj = lj + rng.uniform(-.2, .2, (29, 3))
        x, w = np.polynomial.legendre.leggauss(9)
        result = acc.seg_seg_full_moments_bspline(li, ri, lj, rj, 1e-4, 4.0, 2, (x + 1) / 2, w / 2)
    """,
    "moment_twins": """
        import _accelerators as acc
        rng = np.random.default_rng(11)
        li = rng.uniform(-1, 1, (23, 3)); ri = li + rng.uniform(-.2, .2, (23, 3))
        lj = rng.uniform(-1, 1, (19, 3)); rj = lj + rng.uniform(-.2, .2, (19, 3))
        gi = rng.integers(-1, 3, 23); gj = rng.integers(-1, 3, 19)
        x, w = np.polynomial.legendre.leggauss(9); t, w = (x + 1) / 2, w / 2
        ks = np.array([1.0, 3.0])
        result = [acc.seg_seg_full_moments_bspline_cplx(li, ri, lj, rj, 1e-4, 2 - .3j, 2, t, w),
                  acc.seg_seg_full_moments_bspline_swept(li, ri, lj, rj, 1e-4, ks, 2, t, w),
                  acc.seg_seg_full_moments_bspline_ek(li, ri, lj, rj, 1e-4, 2.0, 2, t, w, gi, gj, .05),
                  acc.seg_seg_full_moments_bspline_swept_ek(li, ri, lj, rj, 1e-4, ks, 2, t, w, gi, gj,
                                                            .05)]
    """,
    # Calls too small to start a team, each against the same entries of a
    # call large enough to run threaded: the serial path gives the same bits.
    "tiny_calls": """
        import _accelerators as acc
        rng = np.random.default_rng(3)
        x, w = np.polynomial.legendre.leggauss(8); t, w = (x + 1) / 2, w / 2
        l = rng.uniform(-1, 1, (90, 3)); r = l + rng.uniform(-.2, .2, (90, 3))
        big = acc.seg_seg_full_moments_bspline(l, r, l, r, 1e-4, 4.0, 2, t, w)
        tiny = acc.seg_seg_full_moments_bspline(l[:3], r[:3], l[:2], r[:2], 1e-4, 4.0, 2, t, w)
        assert np.array_equal(tiny, big[:, :, :3, :2])
        result = [tiny]
        td = rng.uniform(-1, 1, (90, 90))
        for D in (1, 2):
            supp = np.stack([np.arange(90 - D) + a for a in range(D + 1)], axis=1)
            polys = rng.normal(size=(90 - D, D + 1, D + 1))
            Z = [acc.assemble_Z_bspline(big[:D + 1, :D + 1, :n + D, :n + D].copy(), supp[:n],
                                        polys[:n], td[:n + D, :n + D].copy(), 2.0, 0.5, 0.7, D)
                 for n in (90 - D, 7)]
            assert np.array_equal(Z[1], Z[0][:7, :7])
            result.append(Z[1])
    """,
    "offedge_blocks": """
        from test_offedge_blocks import make_block, call, VARIANTS
        result = [call(v, make_block(np.random.default_rng(5), 2, nI=23, nJ=19, n_qp=9,
                                     image=v.startswith("refl")))
                  for v in VARIANTS]
    """,
    "enrich": """
        import _accelerators as acc
        from test_enrich import junction_case
        result = list(acc.assemble_Z_enrich(**junction_case(d_plus_1=3, n_wings=3, n_qp=7, n_poly=53)))
    """,
    "razor_moments": """
        import _accelerators as acc
        rng = np.random.default_rng(7)
        n_obs, n_seg = 37, 300
        obs = rng.uniform(-1, 1, (n_obs, 3)); p0 = rng.uniform(-1, 1, (n_seg, 3))
        t = rng.normal(size=(n_seg, 3)); t /= np.linalg.norm(t, axis=1)[:, None]
        h = rng.uniform(0.02, 0.2, n_seg); a = np.full(n_seg, 1e-3)
        xg, wg = np.polynomial.legendre.leggauss(7)
        gi = rng.integers(-1, 2, n_obs); gj = rng.integers(-1, 2, n_seg)
        result = []
        for fn, k in [(acc.razor_seg_moments, 9.0), (acc.razor_seg_moments_cplx, 9.0 - 1j)]:
            result += list(fn(obs, p0, t, h, a, xg, wg, k, True, gi, gj, 0.8 * a))
    """,
    "razor_t1": """
        import _accelerators as acc
        rng = np.random.default_rng(11)
        n_path, n_rows, n_seg, n_basis = 6, 40, 30, 57
        n_obs = n_path * n_rows
        c = lambda *s: rng.normal(size=s) + 1j * rng.normal(size=s)
        M0, M1 = c(n_obs, n_seg), c(n_obs, n_seg)
        common = dict(M0=M0, M1=M1, s_a=rng.integers(0, n_seg, n_basis),
                      s_b=rng.integers(0, n_seg, n_basis), h_a=rng.uniform(0.1, 1, n_basis),
                      h_b=rng.uniform(0.1, 1, n_basis), fall_a=rng.random(n_basis) < 0.5,
                      fall_b=rng.random(n_basis) < 0.5, wts=rng.uniform(size=n_obs), n_path=n_path)
        T = acc.razor_assemble_t1(**common, t_out=rng.normal(size=(n_obs, 3)),
                                  td_a=rng.normal(size=(3, n_basis)), td_b=rng.normal(size=(3, n_basis)))
        W = acc.razor_assemble_t1_weighted(
            **common, sig_a=rng.normal(size=n_basis), sig_b=rng.normal(size=n_basis),
            obs_c=rng.normal(size=(n_obs, 3)), obs_t=rng.normal(size=(n_obs, 3)),
            src_c=rng.normal(size=(n_seg, 3)), src_t=rng.normal(size=(n_seg, 3)),
            window_kind=0, eps_t=5 - 1j, ground_z=-2.0, coefficient=0j)
        result = [T, W]
    """,
    "sinusoidal_tensor": """
        from test_sinusoidal_tensor import random_call, NAMES
        result = [random_call(v, 11) for v in NAMES]
    """,
    "sinusoidal_far_fill": """
        from test_sinusoidal_far_fill import random_fill
        result = [random_fill(21, ek, fold) for ek in (False, True) for fold in (False, True)]
    """,
    "remainder": """
        import test_remainder_proj as t
        rng = np.random.default_rng(7)
        a = t.make_grid(rng, 6)
        b = t.make_block(rng, d=2, nsI=11, nsJ=9, monotone=False, nI=10, nJ=8)
        obs, t_obs, src, t_src = t.geometry(rng)
        ab = t.make_grid(rng, 9, below=True)
        tg = t.make_tgrid(rng, 5)
        pa, ta, pb, tb = t.transmitted_geometry(rng)
        result = [t.fused(b, a, max_jf_bytes=3 * t.row_bytes(b)),
                  t.halfspace(obs, t_obs, src, t_src, a),
                  t.below(*t.geometry(rng, above=False), ab)[0],
                  t.transmitted(pa, ta, pb, tb, tg, True)[0]]
    """,
    # The same regions at sizes over their thresholds: the case above runs
    # the grid batches and the assembly band serially at every team size.
    "remainder_threaded": """
        import test_remainder_proj as t
        rng = np.random.default_rng(5)
        a = t.make_grid(rng, 6)
        b = t.make_block(rng, d=1, nsI=70, nsJ=70, q=2)
        ab = t.make_grid(rng, 9, below=True)
        tg = t.make_tgrid(rng, 5)
        pa, ta, pb, tb = t.transmitted_geometry(rng, A=30, B=30)
        result = [t.fused(b, a),
                  t.halfspace(*t.geometry(rng, M=30, S=30), a),
                  t.below(*t.geometry(rng, M=30, S=30, above=False), ab)[0],
                  t.transmitted(pa, ta, pb, tb, tg, True)[0]]
    """,
    "ground_batches": """
        import _accelerators as A
        from numpy.polynomial.legendre import leggauss
        gx, gw = leggauss(12)
        rng = np.random.default_rng(7)
        n = 40
        rho = rng.uniform(0, 3, n); h = rng.uniform(0.02, 0.5, n)
        km = 2 * np.pi * np.sqrt(10 - 5j)
        b = A.below_six_integrals_batch(2 * np.pi, km, rho, h, 1e-9, 8, 0.5, gx, gw, True, 1e-5, 5,
                                        0.4, *leggauss(8), 30)
        t = A.transmitted_six_integrals_batch(2 * np.pi, km, rho, h, -h[::-1], False, 1e-9, 8, 0.5,
                                              gx, gw, True, 1e-5, 5, 0.4, gx, gw, 30)
        result = list(b) + list(t)
    """,
    "somm_halfspace": """
        import _accelerators as A
        rng = np.random.default_rng(7)
        rho = 10 ** rng.uniform(-1.3, 0.5, 40)
        h = 10 ** rng.uniform(-1.3, 0.5, 40)
        result = A.somm_six_integrals_batch(10 - 5j, 2 * np.pi, rho, h)
    """,
    # Nodes whose last leg ends beside k1 and bisects down to full depth
    # (thousands of panels): their refinement is shared with idle threads.
    "somm_halfspace_deep": """
        import _accelerators as A
        rng = np.random.default_rng(7)
        rho = 10 ** rng.uniform(-0.72, -0.68, 40)
        h = 10 ** rng.uniform(-1.3, -1.0, 40)
        result = A.somm_six_integrals_batch(80 - 70j, 2 * np.pi, rho, h)
    """,
    "near_interface": """
        import cmath
        from numpy.polynomial.legendre import leggauss
        import _vicinal as V
        rng = np.random.default_rng(7)
        n = 40
        rho = np.where(rng.random(n) < 0.2, 0.0, rng.uniform(0.0, 3.0, n))
        z = rng.uniform(0.0, 1.0, n)
        zp = np.where(rng.random(n) < 0.2, 0.0, -rng.uniform(0.0, 1.0, n))
        z = np.where((rho == 0) & (zp == 0) & (z == 0), 0.5, z)
        gx, gw = leggauss(12)
        result = V.near_interface_six_batch(1.0, cmath.sqrt(5 - 1j), rho, z, zp, 1e-9, 2.0, 10,
                                            0.5, gx, gw)
    """,
}

_PROLOGUE = f"""
import sys
sys.path.insert(0, {TESTS!r})
import numpy as np
"""
_EPILOGUE = """
parts = result if isinstance(result, list) else [result]
assert all(np.all(np.isfinite(p)) for p in parts)
np.save(OUT, np.concatenate([np.ascontiguousarray(p).view(np.uint8).ravel() for p in parts]))
"""


@pytest.mark.parametrize("case", sorted(CASES))
def test_team_size_does_not_move_a_bit(case, tmp_path):
    code = _PROLOGUE + textwrap.dedent(CASES[case]) + _EPILOGUE
    runs = [run_with_threads(code, n, tmp_path, case) for n in (1, 3, 8)]
    assert runs[0].size > 0
    for r in runs[1:]:
        assert np.array_equal(r, runs[0])
