"""One small valid call per public function, for the malformed-argument
fuzz test. Each builder takes a seeded generator and returns the keyword
arguments of a call that succeeds; `INPLACE` names the arguments a function
writes into. Every public function of both modules must have an entry."""
import numpy as np
from numpy.polynomial.legendre import leggauss


def _gauss01(n):
    x, w = leggauss(n)
    return (x + 1) / 2, w / 2


def _segments(rng, n, shift=0.0):
    l = rng.uniform(-1, 1, (n, 3)) + shift
    return l, l + rng.uniform(-0.3, 0.3, (n, 3))


def _unit(v):
    return v / np.linalg.norm(v, axis=1)[:, None]


def _bspline_tables(rng, n_basis=4, D=2):
    N = n_basis + D
    supp = np.stack([np.arange(n_basis) + a for a in range(D + 1)], axis=1).astype(np.int64)
    J = rng.normal(size=(D + 1, D + 1, N, N)) + 1j * rng.normal(size=(D + 1, D + 1, N, N))
    return J, supp, rng.normal(size=(n_basis, D + 1, D + 1)), N


def reg_moments(rng, ek=False):
    N, n_qp, n_d = 2, 2, 3
    R = rng.uniform(0.2, 1.0, (N * n_qp, N * n_qp))
    kw = dict(R=0.5 * (R + R.T), wu_pow=rng.uniform(0.1, 1, (n_d, N, n_qp)), k_array=np.array([1.0, 2.5]))
    if ek:
        kw["a_ek"] = 0.01
    return kw


def full_moments(rng, k=2.0, swept=False, ek=False):
    li, ri = _segments(rng, 3)
    lj, rj = _segments(rng, 2, shift=2.0)
    t, w = _gauss01(3)
    kw = dict(seg_l_i=li, seg_r_i=ri, seg_l_j=lj, seg_r_j=rj, a_squared=1e-4)
    kw["k_array" if swept else "k"] = np.array([1.0, 2.0]) if swept else k
    kw.update(max_d=2, gl_t=t, gl_w=w)
    if ek:
        kw.update(group_i=np.array([0, 1, -1]), group_j=np.array([0, 1]), a_ek=0.05)
    return kw


def static_moments(rng, ek=False):
    kw = dict(h=0.1, a=1e-3, N=5, max_d=2)
    if ek:
        kw["a_ek"] = 2e-3
    return kw


def dense(rng):
    J, supp, polys, N = _bspline_tables(rng)
    return dict(J=J, support_seg=supp, polys=polys, td_all=rng.uniform(-1, 1, (N, N)), omega=2.0,
                eps=0.5, mu=0.7, max_d=2, cancel_flag=0)


def dense_weighted(rng):
    J, supp, polys, N = _bspline_tables(rng)
    w = rng.normal(size=(2, N, N)) + 1j * rng.normal(size=(2, N, N))
    return dict(J=J, support_seg=supp, polys=polys, wA_all=w[0], wPhi_all=w[1], omega=2.0,
                eps=0.5, mu=0.7, max_d=2, cancel_flag=0)


def dense_swept(rng):
    J, supp, polys, N = _bspline_tables(rng)
    tan = _unit(rng.normal(size=(N, 3)))
    return dict(J=np.stack([J, 2 * J]), support_seg=supp, polys=polys, tangents_row=tan,
                tangents_col=tan * [1, 1, -1], omega_array=np.array([1.0, 2.0]), eps=0.5, mu=0.7,
                max_d=2)


def windowed(rng, weighted=False):
    J, supp, polys, N = _bspline_tables(rng)
    idx = np.arange(len(supp), dtype=np.int64)
    kw = dict(J_chunk=J[:, :, 1:, :], support_seg=supp, polys=polys)
    if weighted:
        w = rng.normal(size=(2, N - 1, N)) + 1j * rng.normal(size=(2, N - 1, N))
        kw.update(wA_win=w[0], wPhi_win=w[1])
    else:
        kw.update(tangents=_unit(rng.normal(size=(N, 3))))
    kw.update(m_idx=idx, n_idx=idx[::-1].copy(), i0=1, i1=N, j0=0, j1=N, omega=2.0, eps_=0.5, mu_=0.7)
    if weighted:
        kw["scale"] = -1.0 + 0.5j
    kw.update(Z=rng.normal(size=(len(idx), len(idx))) + 0j, cancel_flag=0)
    return kw


def offedge(rng, variant):
    nS, n = 5, 3
    t, w = _gauss01(3)
    li, ri = _segments(rng, nS)
    lj, rj = _segments(rng, nS, shift=2.5)
    supp = np.stack([np.arange(n) + a for a in range(3)], axis=1).astype(np.int64)
    kw = dict(supp_I=supp, polys_I=rng.normal(size=(n, 3, 3)), segl_I=li, segr_I=ri,
              tan_I=_unit(ri - li), supp_J=supp[::-1].copy(), polys_J=rng.normal(size=(n, 3, 3)),
              segl_J=lj, segr_J=rj, tan_J=_unit(rj - lj), a_squared=1e-4, k=2.7, omega=3.0,
              eps=0.5, mu=0.7, max_d=2, gl_t=t, gl_w=w)
    if variant.endswith("ek"):
        kw.update(group_I=np.array([0, 1, -1, 2, 0]), group_J=np.array([0, 0, 1, -1, 2]), a_ek=0.08)
    if variant.startswith("refl"):
        kw.update(eps_t=7.0 - 3.0j, phi_c0=0.4 + 0.1j, phi_c1=-0.6 + 0.2j)
    kw["cancel_flag"] = 0
    return kw


def enrich(rng):
    seg_l, seg_r = [], []
    for wire in range(3):
        d = _unit(rng.normal(size=(1, 3)))[0]
        p = np.zeros(3)
        for _ in range(2):
            q = p + 0.2 * d
            seg_l.append(q if wire == 2 else p)
            seg_r.append(p if wire == 2 else q)
            p = q
    seg_l, seg_r = np.array(seg_l), np.array(seg_r)
    length = np.linalg.norm(seg_r - seg_l, axis=1)
    t, w = _gauss01(3)
    return dict(spec_seg=np.array([0, 2, 4], np.int64), spec_origin=np.array([0, 0, 1], np.int64),
                seg_l=seg_l, seg_r=seg_r, h_per_seg=length, tangents=(seg_r - seg_l) / length[:, None],
                supp_seg_poly=rng.integers(0, 6, (4, 3)).astype(np.int64),
                polys_poly=rng.normal(size=(4, 3, 3)), a_squared=1e-6, k=2.0, omega=3.0, eps=0.5,
                mu=0.7, gl_t01=t, gl_w01=w, proj_coeffs=rng.normal(size=3))


GX, GW = leggauss(8)


def razor_moments(rng, k=2.0, n_obs=5, n_seg=4, ek=True):
    p0 = rng.uniform(-1, 1, (n_seg, 3))
    x, w = leggauss(5)
    kw = dict(obs=rng.uniform(-1, 1, (n_obs, 3)), seg_p0=p0, seg_t=_unit(rng.normal(size=(n_seg, 3))),
              seg_h=rng.uniform(0.05, 0.2, n_seg), a=np.full(n_seg, 1e-3), xg=x, wg=w, k=k,
              need_m1=True)
    if ek:
        kw.update(group_i=np.arange(n_obs) % 2, group_j=np.arange(n_seg) % 2, a_ek=np.full(n_seg, 2e-3))
    else:
        kw.update(group_i=np.zeros(0, np.int64), group_j=np.zeros(0, np.int64), a_ek=np.zeros(0))
    kw["cancel_flag"] = 0
    return kw


def razor_t1(rng, weighted=False, n_rows=3, n_path=2, n_seg=4, n_basis=5):
    n_obs = n_rows * n_path
    kw = dict(M0=rng.normal(size=(n_obs, n_seg)) + 1j * rng.normal(size=(n_obs, n_seg)),
              M1=rng.normal(size=(n_obs, n_seg)) + 1j * rng.normal(size=(n_obs, n_seg)),
              s_a=rng.integers(0, n_seg, n_basis), s_b=rng.integers(0, n_seg, n_basis),
              h_a=rng.uniform(0.05, 0.2, n_basis), h_b=rng.uniform(0.05, 0.2, n_basis),
              fall_a=np.arange(n_basis) % 2 == 0, fall_b=np.arange(n_basis) % 3 == 0)
    if weighted:
        kw.update(sig_a=rng.uniform(-1, 1, n_basis), sig_b=rng.uniform(-1, 1, n_basis),
                  obs_c=rng.uniform(-1, 1, (n_obs, 3)), obs_t=_unit(rng.normal(size=(n_obs, 3))),
                  src_c=rng.uniform(-1, 1, (n_seg, 3)), src_t=_unit(rng.normal(size=(n_seg, 3))),
                  wts=rng.uniform(0.1, 1, n_obs), n_path=n_path, window_kind=0, eps_t=9.0 - 2.0j,
                  ground_z=-0.3, coefficient=0.4 - 0.7j)
    else:
        kw.update(t_out=_unit(rng.normal(size=(n_obs, 3))),
                  td_a=_unit(rng.normal(size=(n_basis, 3))).T.copy(),
                  td_b=_unit(rng.normal(size=(n_basis, 3))).T.copy(),
                  wts=rng.uniform(0.1, 1, n_obs), n_path=n_path)
    return kw



def sinusoidal_tensor(rng, variant="", M=4, N=3):
    oc, sc = rng.uniform(-1, 1, (M, 3)), rng.uniform(-1, 1, (N, 3))
    x, w = leggauss(8)
    kw = dict(obs_centers=oc, obs_tangents=_unit(rng.normal(size=(M, 3))), src_centers=sc,
              src_tangents=_unit(rng.normal(size=(N, 3))), seg_h=rng.uniform(0.1, 0.3, N), a=1e-3,
              k=2 * np.pi, eta=376.73, gl_t=x, gl_w=w)
    if "ek" in variant:
        kw.update(src_a=np.full(N, 2e-3), ind1=(np.arange(N) % 3).astype(np.int8),
                  ind2=(np.arange(N)[::-1] % 3).astype(np.int8))
    if "refl" in variant:
        ang = rng.uniform(0, 2 * np.pi, (M, N))
        kw.update(cos_th=rng.uniform(0.1, 1.0, (M, N)), px=np.cos(ang), py=np.sin(ang),
                  tm_p=rng.uniform(-1, 1, (M, N)), tn_p=rng.uniform(-1, 1, (M, N)), eps_t=7.5 - 2.2j)
    kw["cancel_flag"] = 0
    return kw


def sinusoidal_fill(rng, ek=False, n_seg=3, N=4, with_out=True):
    nq = 2
    M = n_seg * nq
    x, w = leggauss(6)
    starts = np.array([0, 1, 3, 4])[: n_seg + 1] if n_seg == 3 else np.arange(0, 2 * n_seg + 1, 2)
    nnz = int(starts[-1])
    kw = dict(obs_centers=rng.uniform(-1, 1, (M, 3)), obs_tangents=_unit(rng.normal(size=(M, 3))),
              obs_radius=np.full(M, 1e-3), src_centers=rng.uniform(-1, 1, (N, 3)),
              src_tangents=_unit(rng.normal(size=(N, 3))), src_hh=rng.uniform(0.05, 0.15, N),
              k=2 * np.pi, eta=376.73, gl_t=x, gl_w=w,
              w_entry=rng.normal(size=(nnz, nq)) + 1j * rng.normal(size=(nnz, nq)), starts=starts)
    if ek:
        kw.update(src_a=np.full(N, 1e-3), group_obs=np.arange(n_seg) % 2,
                  group_src=np.arange(N) % 2, ek_gx=x, ek_gw=w)
    kw["cancel_flag"] = 0
    if with_out:
        kw.update(out=[rng.normal(size=(nnz, N)) + 0j for _ in range(3)], scale=0.5 - 1j)
    return kw



def remainder_halfspace(rng, n=4):
    from remainder_inputs import GZ, make_grid, make_points
    obs, t_obs = make_points(rng, n)
    src, t_src = make_points(rng, n + 1)
    return dict(obs=obs, t_obs=t_obs, src=src, t_src=t_src, ground_z=GZ, k=2.3,
                **{k: v for k, v in make_grid(rng, 6).items() if k != "th_band_hi"}, cancel_flag=0)


def remainder_below(rng):
    from remainder_inputs import GZ, make_grid, make_points
    obs, t_obs = make_points(rng, 4, above=False)
    src, t_src = make_points(rng, 3, above=False)
    g = make_grid(rng, 9, below=True)
    return dict(obs=obs, t_obs=t_obs, src=src, t_src=t_src, ground_z=GZ, k_p=2.3, k_m=5.1 - 0.7j,
                th_min=0.05, th_band_hi=g.pop("th_band_hi"), **g)


def remainder_transmitted(rng):
    from remainder_inputs import GZ, make_points, make_tgrid
    above, t_above = make_points(rng, 4)
    below, t_below = make_points(rng, 3, above=False)
    return dict(above=above, t_above=t_above, below=below, t_below=t_below, ground_z=GZ, k_p=2.3,
                k_m=5.1 - 0.7j, transposed=False, **make_tgrid(rng, 5))


def remainder_block(rng, nsI=6):
    from remainder_inputs import GZ, make_block, make_grid
    return dict(**make_block(rng, nsI=nsI, nsJ=nsI - 1, q=3), ground_z=GZ, k=2.3,
                **{k: v for k, v in make_grid(rng, 4).items() if k != "th_band_hi"}, cancel_flag=0,
                max_jf_bytes=0)

GXC, GWC = leggauss(6)
K_LOSSY = 2 * np.pi * np.sqrt(10 - 5j)


def ground_batch(rng, transmitted=False):
    kw = dict(k_p=2 * np.pi, k_m=K_LOSSY, rho=np.array([0.3, 1.0, 0.0]))
    if transmitted:
        kw.update(z=np.array([0.2, 0.1, 0.3]), zp=np.array([-0.1, -0.05, -0.2]), swap=False)
    else:
        kw.update(h=np.array([0.2, 0.1, 0.3]))
    kw.update(rtol_fine=1e-8, depth=6, detour=0.5, gx=GX, gw=GW, selfconv=True, rtol_coarse=1e-5,
              depth_coarse=4, detour_coarse=0.4, gxc=GXC, gwc=GWC, max_panels=30)
    return kw


REGISTRY = {
    "seg_seg_reg_moments_bspline_swept": lambda r: reg_moments(r),
    "seg_seg_reg_moments_bspline_swept_ek": lambda r: reg_moments(r, ek=True),
    "seg_seg_full_moments_bspline": lambda r: full_moments(r),
    "seg_seg_full_moments_bspline_cplx": lambda r: full_moments(r, k=2.0 - 0.5j),
    "seg_seg_full_moments_bspline_swept": lambda r: full_moments(r, swept=True),
    "seg_seg_full_moments_bspline_ek": lambda r: full_moments(r, ek=True),
    "seg_seg_full_moments_bspline_swept_ek": lambda r: full_moments(r, swept=True, ek=True),
    "seg_seg_static_moments_bspline_uniform": lambda r: static_moments(r),
    "seg_seg_static_moments_bspline_uniform_ek": lambda r: static_moments(r, ek=True),
    "assemble_Z_bspline_weighted_windowed": lambda r: windowed(r, weighted=True),
    "assemble_Z_bspline_windowed": lambda r: windowed(r),
    "assemble_Z_bspline": dense,
    "assemble_Z_bspline_weighted": dense_weighted,
    "assemble_Z_bspline_swept": dense_swept,
    "bspline_assemble_offedge_block": lambda r: offedge(r, "plain"),
    "bspline_assemble_offedge_block_refl": lambda r: offedge(r, "refl"),
    "bspline_assemble_offedge_block_ek": lambda r: offedge(r, "ek"),
    "bspline_assemble_offedge_block_refl_ek": lambda r: offedge(r, "refl_ek"),
    "assemble_Z_enrich": enrich,
    "bessel_j0_j1x_complex": lambda r: dict(x=r.normal(size=5) + 1j * r.normal(size=5)),
    "contour_engine_sommerfeld_identity": lambda r: dict(
        rho=1.0, h=0.5, k_p=1.0, k_m=1.0 - 0.1j, use_k_m=True, rtol=1e-6, depth=6, detour=0.5,
        gx=GX, gw=GW, max_panels=40),
    "contour_engine_synth6": lambda r: dict(
        rho=1.0, h=0.5, k_p=1.0, k_m=1.0 - 0.1j, rtol=1e-6, depth=6, detour=0.5, gx=GX, gw=GW,
        max_panels=40),
    "below_six_integrals_batch": ground_batch,
    "transmitted_integrand_six": lambda r: dict(
        lam=r.normal(size=4) + 1j * r.normal(size=4), rho=0.7, z=0.3, zp=-0.2, k_p=2 * np.pi,
        k_m=K_LOSSY, swap=True),
    "transmitted_six_integrals_batch": lambda r: ground_batch(r, transmitted=True),
    "somm_six_integrals_batch": lambda r: dict(
        eps_t=10 - 5j, k2=2 * np.pi, rho=np.array([0.3, 1.5]), h=np.array([0.5, 0.2]),
        rtol=1e-6, form=0, cancel_flag=0),
    "sinusoidal_field_tensor": lambda r: sinusoidal_tensor(r),
    "sinusoidal_field_tensor_refl": lambda r: sinusoidal_tensor(r, "refl"),
    "sinusoidal_field_tensor_ek": lambda r: sinusoidal_tensor(r, "ek"),
    "sinusoidal_field_tensor_ek_refl": lambda r: sinusoidal_tensor(r, "ek_refl"),
    "sinusoidal_galerkin_far_fill": lambda r: sinusoidal_fill(r),
    "sinusoidal_galerkin_far_fill_ek": lambda r: sinusoidal_fill(r, ek=True),
    "razor_seg_moments": lambda r: razor_moments(r),
    "razor_seg_moments_cplx": lambda r: razor_moments(r, k=2.0 - 0.3j),
    "razor_assemble_t1": lambda r: razor_t1(r),
    "razor_assemble_t1_weighted": lambda r: razor_t1(r, weighted=True),
    "remainder_field_proj_batch": remainder_halfspace,
    "remainder_field_proj_batch_below": remainder_below,
    "transmitted_field_proj_batch": remainder_transmitted,
    "sommerfeld_remainder_bspline_Q": remainder_block,
    "near_interface_six_batch": lambda r: dict(
        k_p=1.0, k_m=np.sqrt(5 - 1j), rho=np.array([0.5, 1.0, 0.0]), z=np.array([0.1, 0.0, 0.2]),
        zp=np.array([-0.2, 0.0, -0.1]), rtol=1e-8, lam_mult=2.0, depth=8, detour=0.5, gx=GX, gw=GW),
}

# Several arguments made wrong together: combinations that once made a call
# run without end, each to be refused or ended promptly now. A tolerance no
# error can meet (NaN, negative) with an unbounded bisection depth; a
# non-finite wavenumber with an unbounded tail budget, also with rtol = 0.
# Also single values that once gave a non-finite result without an error.
BIG = 2**31 - 1
_DEEP = dict(depth=BIG, max_panels=BIG)


def _tolerance_combos(rtols, deep, wavenumber="k_m"):
    out = [(f"{r} nan, deep", dict(deep, **{r: np.nan})) for r in rtols]
    out += [(f"{r} -1, deep", dict(deep, **{r: -1.0})) for r in rtols]
    out += [(f"{wavenumber} nan, deep", dict(deep, **{wavenumber: complex(np.nan, 0.0)})),
            (f"{wavenumber} -inf j, rtol 0, deep",
             dict(deep, **{wavenumber: complex(0.0, -np.inf)}, **{r: 0.0 for r in rtols}))]
    return out


_BATCH_DEEP = dict(_DEEP, depth_coarse=BIG)
COMBINED = {
    "contour_engine_sommerfeld_identity": _tolerance_combos(["rtol"], _DEEP) + [
        ("k_p nan, deep", dict(_DEEP, k_p=np.nan))],
    "contour_engine_synth6": _tolerance_combos(["rtol"], _DEEP),
    "below_six_integrals_batch": _tolerance_combos(["rtol_fine", "rtol_coarse"], _BATCH_DEEP) + [
        ("k_p nan, deep", dict(_BATCH_DEEP, k_p=np.nan))],
    "transmitted_six_integrals_batch": _tolerance_combos(["rtol_fine", "rtol_coarse"], _BATCH_DEEP),
    "near_interface_six_batch": _tolerance_combos(["rtol"], dict(depth=BIG)) + [
        ("rho 1e9", dict(rho=np.array([0.5, 1e9, 0.0])))],
    "somm_six_integrals_batch": [("rtol nan, eps_t nan", dict(rtol=np.nan, eps_t=complex(np.nan, 0.0)))],
}

# Arguments written in place by a function (and so never mutated as inputs);
# the fuzz also hands them in sharing memory with themselves or an input.
INPLACE = {
    "assemble_Z_bspline_windowed": ("Z",),
    "assemble_Z_bspline_weighted_windowed": ("Z",),
}

# Lattice steps by function: a zero or non-finite one is refused (of an
# array, any entry one per table; dlnz because the table has five rungs).
STEPS = {
    "remainder_field_proj_batch": ("reg_dr", "reg_dth"),
    "remainder_field_proj_batch_below": ("reg_dr", "reg_dth"),
    "sommerfeld_remainder_bspline_Q": ("reg_dr", "reg_dth"),
    "transmitted_field_proj_batch": ("dlnr", "dth", "dlnz"),
}

# Lattice origins by function: a non-finite one is refused (lnz0 because the
# table has five rungs).
ORIGINS = {
    "remainder_field_proj_batch": ("reg_r0", "reg_th0"),
    "remainder_field_proj_batch_below": ("reg_r0", "reg_th0"),
    "sommerfeld_remainder_bspline_Q": ("reg_r0", "reg_th0"),
    "transmitted_field_proj_batch": ("lnr0", "th0", "lnz0"),
}

# Functions that never return a value that is not finite: a sum that stops
# being finite fails the call.
FINITE_RESULTS = ("near_interface_six_batch",)

# Modules whose public functions must all be registered.
MODULES = ("_accelerators", "_vicinal")
