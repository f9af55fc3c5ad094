"""Small calls of every parallel entry: the time per call on OpenMP's default
team against one thread. A region whose work is below its threshold runs on
one thread, so for these inputs the ratio should be near 1; a region that
wakes the team for a few microseconds of work shows a ratio well above 1.

Each timing runs in its own process (OpenMP reads OMP_NUM_THREADS once), the
one-thread and default-team children alternating, best of --rounds. Inside
a child a call is timed back to back (the team's threads still spinning:
"warm") and after a 20 ms pause each (the threads asleep: "cold").

    python bench/bench_small_calls.py                 # one small input per entry
    python bench/bench_small_calls.py --sweep NAME... # several sizes of the named cases
    python bench/bench_small_calls.py --list          # the cases and their sizes
    python bench/bench_small_calls.py --before DIR    # one thread: an earlier build against this one

The default table adds one row to the benchmark summary: the case whose team
call is slowest against one thread (warm or cold), judged on a team time of at
most MAX_TEAM_RATIO times the one-thread time.

--team N times a team of N instead of the default one: on a host whose other
work leaves fewer free cores than the team, a thread that waits for a core
stalls the call for a scheduler tick (about 8 ms), whatever its size. The
thresholds beside the regions were found with --team 4 (2 where even 4
stalled) on the 8-vCPU machine shared with other builds.

--before DIR names a directory holding an earlier build's extension modules:
each case's one-thread time (warm and cold) is then measured with that build
and with this one, in alternating processes pinned to the core that was
idlest just before, best of --rounds. The argument conversion every call
makes is most of a small call, so this is where a change to it shows.
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import fuzz_registry as fr  # noqa: E402  (small valid calls with size knobs)
from benchutil import cores, idlest_core, progress, summary_row  # noqa: E402

GX, GW = np.polynomial.legendre.leggauss(8)
T01, W01 = (GX + 1) / 2, GW / 2
# A region that stays on one thread below its threshold costs about what one
# thread does; waking a team for a few microseconds of work costs several times
# that. Twice the one-thread time leaves room for a noisy host.
MAX_TEAM_RATIO = 2.0


def _segs(rng, n, shift=0.0):
    return fr._segments(rng, n, shift)


def full_moments(n, variant=""):
    rng = np.random.default_rng(1)
    li, ri = _segs(rng, n)
    lj, rj = _segs(rng, n, 1.5)
    kw = dict(seg_l_i=li, seg_r_i=ri, seg_l_j=lj, seg_r_j=rj, a_squared=1e-4, max_d=1,
              gl_t=T01, gl_w=W01)
    if "swept" in variant:
        kw["k_array"] = np.array([1.0, 2.0])
    else:
        kw["k"] = 2.0 - 0.5j if variant == "cplx" else 2.0
    if "ek" in variant:
        kw.update(group_i=np.arange(n) % 3 - 1, group_j=np.arange(n) % 2, a_ek=0.05)
    name = "seg_seg_full_moments_bspline" + (f"_{variant}" if variant else "")
    return name, kw


def reg_moments(n, ek=False):
    rng = np.random.default_rng(2)
    n_qp, n_d = 8, 2
    R = rng.uniform(0.2, 1.0, (n * n_qp, n * n_qp))
    kw = dict(R=0.5 * (R + R.T), wu_pow=rng.uniform(0.1, 1, (n_d, n, n_qp)),
              k_array=np.array([2.0]))
    if ek:
        kw["a_ek"] = 0.01
    return "seg_seg_reg_moments_bspline_swept" + "_ek" * ek, kw


def _tables(rng, n_basis, D):
    N = n_basis + D
    supp = np.stack([np.arange(n_basis) + a for a in range(D + 1)], axis=1).astype(np.int64)
    shape = (D + 1, D + 1, N, N)
    J = rng.normal(size=shape) + 1j * rng.normal(size=shape)
    return J, supp, rng.normal(size=(n_basis, D + 1, D + 1)), N


def dense(n, D=1, form=""):
    rng = np.random.default_rng(3)
    J, supp, polys, N = _tables(rng, n, D)
    kw = dict(J=J, support_seg=supp, polys=polys)
    if form == "weighted":
        w = rng.normal(size=(2, N, N)) + 1j * rng.normal(size=(2, N, N))
        kw.update(wA_all=w[0], wPhi_all=w[1])
    elif form == "swept":
        tan = fr._unit(rng.normal(size=(N, 3)))
        kw.update(J=np.stack([J, 2 * J]), tangents_row=tan, tangents_col=tan,
                  omega_array=np.array([1.0, 2.0]), eps=0.5, mu=0.7, max_d=D)
        return "assemble_Z_bspline_swept", kw
    else:
        kw["td_all"] = rng.uniform(-1, 1, (N, N))
    kw.update(omega=2.0, eps=0.5, mu=0.7, max_d=D)
    return "assemble_Z_bspline" + (f"_{form}" if form else ""), kw


def windowed(n, D=1, weighted=False):
    rng = np.random.default_rng(4)
    J, supp, polys, N = _tables(rng, n, D)
    idx = np.arange(n, dtype=np.int64)
    kw = dict(J_chunk=J, support_seg=supp, polys=polys)
    if weighted:
        w = rng.normal(size=(2, N, N)) + 1j * rng.normal(size=(2, N, N))
        kw.update(wA_win=w[0], wPhi_win=w[1])
    else:
        kw["tangents"] = fr._unit(rng.normal(size=(N, 3)))
    kw.update(m_idx=idx, n_idx=idx, i0=0, i1=N, j0=0, j1=N, omega=2.0, eps_=0.5, mu_=0.7)
    if weighted:
        kw["scale"] = -1.0
    kw["Z"] = np.zeros((n, n), complex)
    return "assemble_Z_bspline" + "_weighted" * weighted + "_windowed", kw


def offedge(n, variant="plain", D=1):
    rng = np.random.default_rng(5)
    nS = n + D
    li, ri = _segs(rng, nS)
    lj, rj = _segs(rng, nS, 2.5)
    supp = np.stack([np.arange(n) + a for a in range(D + 1)], axis=1).astype(np.int64)
    t, w = fr._gauss01(4)
    kw = dict(supp_I=supp, polys_I=rng.normal(size=(n, D + 1, D + 1)), segl_I=li, segr_I=ri,
              tan_I=fr._unit(ri - li), supp_J=supp, polys_J=rng.normal(size=(n, D + 1, D + 1)),
              segl_J=lj, segr_J=rj, tan_J=fr._unit(rj - lj), a_squared=1e-4, k=2.7, omega=3.0,
              eps=0.5, mu=0.7, max_d=D, gl_t=t, gl_w=w)
    if variant.endswith("ek"):
        kw.update(group_I=np.arange(nS) % 3 - 1, group_J=np.arange(nS) % 2, a_ek=0.08)
    if variant.startswith("refl"):
        kw.update(eps_t=7.0 - 3.0j, phi_c0=0.4 + 0.1j, phi_c1=-0.6 + 0.2j)
    return "bspline_assemble_offedge_block" + ("" if variant == "plain" else f"_{variant}"), kw


def enrich(n):
    rng = np.random.default_rng(6)
    kw = fr.enrich(rng)
    kw.update(supp_seg_poly=rng.integers(0, 6, (n, 3)).astype(np.int64),
              polys_poly=rng.normal(size=(n, 3, 3)))
    return "assemble_Z_enrich", kw


def sin_tensor(n, variant=""):
    kw = fr.sinusoidal_tensor(np.random.default_rng(7), variant, M=n, N=n)
    return "sinusoidal_field_tensor" + (f"_{variant}" if variant else ""), kw


def far_fill(n, ek=False):
    kw = fr.sinusoidal_fill(np.random.default_rng(8), ek=ek, n_seg=n, N=n)
    return "sinusoidal_galerkin_far_fill" + "_ek" * ek, kw


def razor_moments(n, cplx=False):
    kw = fr.razor_moments(np.random.default_rng(9), k=2.0 - 0.3j if cplx else 2.0, n_obs=n,
                          n_seg=n)
    return "razor_seg_moments" + "_cplx" * cplx, kw


def razor_t1(n, weighted=False):
    kw = fr.razor_t1(np.random.default_rng(10), weighted, n_rows=n, n_path=4, n_seg=n, n_basis=n)
    return "razor_assemble_t1" + "_weighted" * weighted, kw


def remainder(n, kind="halfspace"):
    from remainder_inputs import GZ, make_points
    rng = np.random.default_rng(11)
    if kind == "halfspace":
        kw = fr.remainder_halfspace(rng, n)
        return "remainder_field_proj_batch", kw
    kw = fr.remainder_below(rng) if kind == "below" else fr.remainder_transmitted(rng)
    a, ta = make_points(rng, n, above=kind != "below")
    b, tb = make_points(rng, n, above=False)
    if kind == "below":
        kw.update(obs=a, t_obs=ta, src=b, t_src=tb)
        return "remainder_field_proj_batch_below", kw
    kw.update(above=a, t_above=ta, below=b, t_below=tb)
    return "transmitted_field_proj_batch", kw


def remainder_q(n):
    return "sommerfeld_remainder_bspline_Q", fr.remainder_block(np.random.default_rng(12), nsI=n)


def ground(n, kind="below"):
    rng = np.random.default_rng(13)
    rho, h = rng.uniform(0.1, 2.0, n), rng.uniform(0.05, 0.5, n)
    if kind == "somm":
        return "somm_six_integrals_batch", dict(eps_t=10 - 5j, k2=2 * np.pi, rho=rho, h=h)
    if kind == "near":
        return "near_interface_six_batch", dict(
            k_p=1.0, k_m=np.sqrt(5 - 1j), rho=rho, z=h, zp=-h[::-1], rtol=1e-8, lam_mult=2.0,
            depth=8, detour=0.5, gx=GX, gw=GW)
    kw = fr.ground_batch(rng, transmitted=kind == "transmitted")
    kw.update(rho=rho, **({"z": h, "zp": -h[::-1]} if kind == "transmitted" else {"h": h}))
    return f"{kind}_six_integrals_batch", kw


# case -> (builder of one size, the small size of the default table, the sweep's sizes)
CASES = {
    "full_moments": (full_moments, 3, [2, 4, 6, 8, 12, 16, 24]),
    "full_moments_cplx": (lambda n: full_moments(n, "cplx"), 3, [2, 4, 8, 16]),
    "full_moments_swept": (lambda n: full_moments(n, "swept"), 3, [2, 4, 8, 16]),
    "full_moments_ek": (lambda n: full_moments(n, "ek"), 3, [2, 4, 8, 16]),
    "full_moments_swept_ek": (lambda n: full_moments(n, "swept_ek"), 3, [2, 4, 8, 16]),
    "reg_moments": (reg_moments, 3, [2, 4, 6, 8, 12, 16, 24]),
    "reg_moments_ek": (lambda n: reg_moments(n, True), 3, [2, 4, 8, 16]),
    "dense_d1": (dense, 8, [8, 16, 32, 48, 64, 96, 128, 192]),
    "dense_d2": (lambda n: dense(n, 2), 8, [8, 16, 32, 48, 64, 96, 128]),
    "dense_weighted_d1": (lambda n: dense(n, 1, "weighted"), 8, [8, 16, 32, 64, 128]),
    "dense_swept_d1": (lambda n: dense(n, 1, "swept"), 8, [8, 16, 32, 48, 64, 96, 128]),
    "windowed_d1": (windowed, 8, [8, 16, 32, 48, 64, 96, 128]),
    "windowed_weighted_d2": (lambda n: windowed(n, 2, True), 8, [8, 16, 32, 64, 128]),
    "offedge_d1": (offedge, 4, [2, 4, 8, 12, 16, 24, 32]),
    "offedge_refl_ek_d2": (lambda n: offedge(n, "refl_ek", 2), 4, [2, 4, 8, 16]),
    "enrich": (enrich, 4, [4, 8, 16, 32, 64, 128]),
    "sin_tensor": (sin_tensor, 4, [2, 4, 8, 12, 16, 24, 32]),
    "sin_tensor_ek_refl": (lambda n: sin_tensor(n, "ek_refl"), 4, [2, 4, 8, 16, 32]),
    "far_fill": (far_fill, 4, [2, 4, 8, 12, 16, 24, 32]),
    "far_fill_ek": (lambda n: far_fill(n, True), 4, [2, 4, 8, 16, 32]),
    "razor_moments": (razor_moments, 8, [8, 16, 24, 32, 48, 64, 96]),
    "razor_moments_cplx": (lambda n: razor_moments(n, True), 8, [8, 16, 32, 64]),
    "razor_t1": (razor_t1, 4, [4, 8, 16, 24, 32, 48, 64]),
    "razor_t1_weighted": (lambda n: razor_t1(n, True), 4, [4, 8, 16, 32, 64]),
    "remainder_halfspace": (remainder, 4, [2, 4, 8, 12, 16, 24, 32, 48]),
    "remainder_below": (lambda n: remainder(n, "below"), 4, [2, 4, 8, 16, 32, 48]),
    "remainder_transmitted": (lambda n: remainder(n, "transmitted"), 4, [2, 4, 8, 16, 32, 48]),
    "remainder_q": (remainder_q, 3, [3, 4, 6, 8, 12, 16, 24]),
    "below_batch": (ground, 1, [1, 2, 3, 4]),
    "transmitted_batch": (lambda n: ground(n, "transmitted"), 1, [1, 2, 3, 4]),
    "near_interface_batch": (lambda n: ground(n, "near"), 1, [1, 2, 3, 4]),
    "somm_halfspace_batch": (lambda n: ground(n, "somm"), 1, [1, 2, 3, 4]),
}


def child(case, sizes):
    """Print, for case at each size, the seconds per call "warm" (best of five
    batches of back-to-back calls) and "cold" (best of ten calls, each after a
    20 ms pause that lets the team's threads fall asleep)."""
    import _accelerators
    import _vicinal
    build = CASES[case][0]
    out = {"warm": {}, "cold": {}}
    for n in sizes:
        name, kw = build(n)
        fn = getattr(_vicinal if name == "near_interface_six_batch" else _accelerators, name)
        fn(**kw)
        t0 = time.perf_counter()
        fn(**kw)
        one = time.perf_counter() - t0
        number = max(1, min(2000, int(2e-2 / max(one, 1e-7))))
        warm = cold = float("inf")
        for _ in range(5):
            t0 = time.perf_counter()
            for _ in range(number):
                fn(**kw)
            warm = min(warm, (time.perf_counter() - t0) / number)
        for _ in range(10):
            time.sleep(0.02)
            t0 = time.perf_counter()
            fn(**kw)
            cold = min(cold, time.perf_counter() - t0)
        out["warm"][n], out["cold"][n] = warm, cold
    print(json.dumps(out))


def measure(case, sizes, threads, before=None, core=None):
    """{"warm"|"cold": {size: seconds}} from a child on `threads` threads
    (None: OpenMP's default team); `before` puts an earlier build's modules
    first on the path, `core` pins the child."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    env.pop("OMP_NUM_THREADS", None)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    if before:
        env["PYTHONPATH"] = before
    cmd = [sys.executable, __file__, "--child", case, *map(str, sizes)]
    res = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True,
                         preexec_fn=(lambda: os.sched_setaffinity(0, {core})) if core is not None
                         else None).stdout
    return {mode: {int(k): v for k, v in t.items()} for mode, t in json.loads(res).items()}


def us(t):
    return f"{t * 1e6:9.1f}"


def before_and_after(names, before, rounds):
    """One thread, the earlier build against this one, per case at its small
    size: alternating pinned processes, best of `rounds`."""
    core = idlest_core()
    print(f"one thread on core {core}: {before} against this build; load average "
          f"{os.getloadavg()[0]:.1f}; best of {rounds} alternating processes; us per call")
    print(f"{'case':24s} {'size':>5s} {'before':>9s} {'after':>9s} {'ratio':>6s}"
          f" {'bef cold':>9s} {'aft cold':>9s} {'ratio':>6s}")
    ratios = []
    for case in names:
        n = CASES[case][1]
        progress(f"{case} {n}, before and after")
        best = {}
        for _ in range(rounds):
            for which in (before, None):
                for mode, got in measure(case, [n], 1, which, core).items():
                    best[(which, mode)] = min(best.get((which, mode), float("inf")), got[n])
        w0, w1 = best[(before, "warm")], best[(None, "warm")]
        c0, c1 = best[(before, "cold")], best[(None, "cold")]
        ratios += [w1 / w0, c1 / c0]
        print(f"{case:24s} {n:5d} {us(w0)} {us(w1)} {w1 / w0:6.2f} {us(c0)} {us(c1)}"
              f" {c1 / c0:6.2f}", flush=True)
    ratios.sort()
    print(f"after / before over {len(ratios)} ratios: median {ratios[len(ratios) // 2]:.3f}, "
          f"from {ratios[0]:.3f} to {ratios[-1]:.3f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sweep", nargs="*", metavar="CASE")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--child", metavar="CASE")
    ap.add_argument("--team", type=int, help="threads of the team (default: OpenMP's default)")
    ap.add_argument("--before", metavar="DIR", help="an earlier build's modules, timed against these")
    ap.add_argument("sizes", nargs="*", type=int)
    a = ap.parse_args()
    if a.child:
        return child(a.child, a.sizes)
    if a.before:
        return before_and_after(list(CASES), a.before, a.rounds)
    if a.list:
        for c, (_, small, sweep) in CASES.items():
            print(f"{c:24s} small {small:4d}  sweep {sweep}")
        return
    sweep = a.sweep is not None
    names = (a.sweep or list(CASES)) if sweep else list(CASES)
    team = f"a team of {a.team}" if a.team else f"the default team ({cores()} threads)"
    print(f"{team} against one thread; load average {os.getloadavg()[0]:.1f}; best of {a.rounds} "
          f"alternating processes; times in us per call; ratio = team / one thread")
    print(f"{'case':24s} {'size':>5s} {'1 thread':>9s} {'team':>9s} {'ratio':>6s}"
          f" {'1 cold':>9s} {'team cold':>9s} {'ratio':>6s}")
    worst = None  # (ratio, case, size, mode, one-thread time, team time)
    for case in names:
        sizes = CASES[case][2] if sweep else [CASES[case][1]]
        progress(f"{case} {sizes}")
        best = {}
        for _ in range(a.rounds):
            for threads in (1, a.team):
                for mode, got in measure(case, sizes, threads).items():
                    old = best.setdefault((threads, mode), got)
                    for n, t in got.items():
                        old[n] = min(old[n], t)
        for n in sizes:
            w1, wt = best[(1, "warm")][n], best[(a.team, "warm")][n]
            c1, ct = best[(1, "cold")][n], best[(a.team, "cold")][n]
            print(f"{case:24s} {n:5d} {us(w1)} {us(wt)} {wt / w1:6.2f} {us(c1)} {us(ct)}"
                  f" {ct / c1:6.2f}", flush=True)
            for mode, t1, tt in (("warm", w1, wt), ("cold", c1, ct)):
                if worst is None or tt / t1 > worst[0]:
                    worst = (tt / t1, case, n, mode, t1, tt)
    if not sweep and worst:
        _, case, n, mode, t1, tt = worst
        summary_row(f"worst small call: {CASES[case][0](n)[0]}", f"n={n}, {mode}", t1, t_all=tt,
                    threads=a.team or cores(), max_team_ratio=MAX_TEAM_RATIO)


if __name__ == "__main__":
    main()
