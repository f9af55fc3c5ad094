"""Half-space six integrals (`somm_six_integrals_batch`): microseconds per node
at rtol 1e-9 on one thread for a batch of mixed nodes (rho and h
log-uniform over [0.05, 3.2] wavelengths/2pi units, so both paths), the ratio
against a NumPy transcription of the same integrator (Gauss panels vectorised,
SciPy's AMOS Bessel and Hankel functions, bisection and tails in Python) on a
subset of the nodes, and the speed-up on all cores.

The efficiency is also given against the host ceiling (benchutil.host_ceiling:
one single-thread copy per core, all at once): on a shared or virtual machine
the cores' speeds differ and drift, and other work takes cores away, so a lone
thread's best time is not what n cores deliver together.

With --before DIR (or HALFSPACE_BEFORE) naming a directory that holds an
earlier build's extension modules, its one-thread time on the same nodes is
measured too, in processes alternating with the current build's, each pinned
to the core that was idlest just before, and the ratio is printed against the
target of 3x.

A second table times far nodes (rho 15 to 1000 wavelengths, h 0 to 1), per
node and on all cores.

    python bench/bench_somm_halfspace.py [--n 2000] [--n-far 200] [--ref-nodes 24] [--before DIR]
"""

import argparse
import math
import os
import subprocess
import sys
import time

import numpy as np
from scipy import special

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchutil import (best_of, ceiling_time, copy_child, cores, host_ceiling,  # noqa: E402
                       progress, summary_row)

import _accelerators as A  # noqa: E402

K2 = 2 * math.pi
TARGET_SPEEDUP = 3.0  # one thread, against the earlier build
TARGET_EFFICIENCY = 0.8
GROUNDS = [10 - 5j, 80 - 70j, 4 - 0.1j]
GX, GW = np.polynomial.legendre.leggauss(24)


def nodes(n, far=False):
    """Mixed nodes (both paths), or far ones: rho log-uniform over 15 to 1000
    wavelengths, h uniform over [0, 1] with every fourth on the interface."""
    if far:
        rng = np.random.default_rng(43)
        rho, h = 10 ** rng.uniform(math.log10(15), 3, n), rng.uniform(0, 1, n)
        h[::4] = 0
        return rho, h
    rng = np.random.default_rng(42)
    return 10 ** rng.uniform(-1.3, 0.5, n), 10 ** rng.uniform(-1.3, 0.5, n)


# --------------------------------------------------------------------------
# NumPy transcription: same paths, panels, bisection and tails.

def gamma_cut(lam, k):
    return np.sqrt(1j * (lam + k)) * np.sqrt(-1j * (lam - k))


class Node:
    def __init__(self, rho, h, k1, k2, bessel, dks):
        self.rho, self.h, self.k1, self.k2, self.bessel, self.dks = rho, h, k1, k2, bessel, dks
        self.evals = 0

    def f(self, lam):
        self.evals += lam.size
        k1, k2 = self.k1, self.k2
        g1, g2 = gamma_cut(lam, k1), gamma_cut(lam, k2)
        k1s, k2s = k1 * k1, k2 * k2
        # the reflection differences without cancellation (dks = k1^2 - k2^2)
        q = 2 * self.dks / (k1s + k2s)
        s = g1 + g2
        d1 = q * (g1 * g2 + lam**2) / (s * s * g2)
        d2 = q * k2s / (s * (k1s * g2 + k2s * g1) * g2)
        e = np.exp(-g2 * self.h)
        x = lam * self.rho
        if self.bessel:
            b0, b1 = special.jv(0, x), special.jv(1, x)
        else:
            b0, b1 = special.hankel2(0, x) / 2, special.hankel2(1, x) / 2
        b1x = b1 / x
        c = d2 * e
        return np.stack([lam**3 * c * (b1x - b0), lam * g2**2 * c * b0, lam**2 * g2 * c * b1,
                         -(lam**3) * c * b1x, lam * c * b0, lam * d1 * e * b0])

    def gauss(self, z0, z1):
        mid, half = 0.5 * (z0 + z1), 0.5 * (z1 - z0)
        return self.f(mid + half * GX) @ (half * GW)

    def adaptive(self, z0, z1, rtol, depth=14, whole=None):
        if whole is None:
            whole = self.gauss(z0, z1)
        mid = 0.5 * (z0 + z1)
        left, right = self.gauss(z0, mid), self.gauss(mid, z1)
        better = left + right
        if depth == 0 or np.abs(better - whole).max() <= rtol * max(1e-300,
                                                                    np.abs(better).max()):
            return better
        return (self.adaptive(z0, mid, rtol, depth - 1, left)
                + self.adaptive(mid, z1, rtol, depth - 1, right))

    def tail(self, run, direction, panel, rtol, ref, own_total=True):
        """Panels along the ray from run['z'] until two quiet ones; `run`
        keeps the position, the panel length, the sum and the panels spent."""
        quiet = 0
        while run["n"] < 800:
            z, step = run["z"], run["step"]
            contrib = self.gauss(z, z + step * direction)
            run["total"] = run["total"] + contrib
            run["z"], run["step"], run["n"] = z + step * direction, min(panel, 2 * step), run["n"] + 1
            cmax = np.abs(contrib).max()
            scale = max(ref, np.abs(run["total"]).max()) if own_total else ref
            if cmax == 0 or cmax < rtol * scale:
                quiet += 1
                if quiet == 2:
                    break
            else:
                quiet = 0
        return run


def np_six(eps_t, k2, rho, h, rtol=1e-9):
    eps_t = complex(eps_t)
    k1 = k2 * np.sqrt(eps_t)
    if k1.imag > 0:
        k1, eps_t = k1.conjugate(), eps_t.conjugate()
    scale = max(rho, h)
    panel = (math.pi / 5) / scale
    kmax = max(k2, abs(k1))
    kcap = 1.2 * k2 + 50 / scale
    qtol = min(rtol, 1e-11)
    nd = Node(rho, h, k1, k2, rho < 2 * h, k2 * k2 * (eps_t - 1))

    def run(z, panel0):
        return dict(z=z, step=min(panel, panel0) if panel0 > 0 else panel,
                    total=np.zeros(6, complex), n=0)

    if nd.bessel:
        p = min(1 / h, 1 / rho) if rho > 0 else 1 / h
        brk, end = complex(p, p), complex(1.3 * min(kcap, kmax) + 3 * p, p)
        legs = nd.adaptive(0j, brk, qtol) + nd.adaptive(brk, end, qtol)
        ref = np.abs(legs).max()
        t = nd.tail(run(end, -1), 1.0, panel, rtol, ref)
        got = np.abs(legs + t["total"]).max()
        if got < 0.5 * ref:
            t = nd.tail(t, 1.0, panel, rtol, got, False)
        return legs + t["total"], nd.evals
    r1 = math.hypot(rho, h)
    dir_r, dir_l = complex(h, -rho) / r1, complex(-h, -rho) / r1
    top = min(0.2 * k2, 1.5 / rho)
    s = min(1.0, 1 / math.sqrt(0.06 * k2 * h)) if h > 0 else 1.0
    a, b = complex(0, -0.4 * s * k2), complex(0.6 * s * k2, top)
    if k1.real < b.real and a.imag + (top - a.imag) * k1.real / b.real <= k1.imag:
        b = complex(0.5 * k1.real, top)
    cc = complex(1.02 * k2, top)
    alive = not h * k1.real - rho * k1.imag >= 50
    cap = max(1.01 * k1.real, kcap) if alive else kcap
    d = (complex(1.01 * k1.real, 0.99 * max(-cap, k1.imag)) if cap >= 1.01 * k1.real
         else complex(cap, 0))
    d = complex(max(d.real, 1.1 * k2), d.imag)
    legs = nd.adaptive(a, b, qtol) + nd.adaptive(b, cc, qtol)
    x1, x2 = max(1.1 * k2, 12.5 / rho), k1.real - 0.1 * (k1.real - k2)
    if d.real > k1.real and k1.real >= 2 * k2 and (x2 - x1) * rho > 60:
        floor = -60 / rho
        for z0, z1 in ((cc, complex(x1, top)), (complex(x1, top), complex(x1, floor)),
                       (complex(x2, floor), complex(x2, top)), (complex(x2, top), d)):
            legs += nd.adaptive(z0, z1, qtol)
    else:
        legs += nd.adaptive(cc, d, qtol)

    def first_panel(z):
        return min([0.5 * kmax, abs(z)] + [abs(z - w) for w in (k1, k2, -k1, -k2)])

    a_tail = a
    if h > rho and 1.2 * k2 * r1 / h > 64 * panel:
        a_tail = a + 1.2 * k2 * r1 / h * dir_l
        legs -= nd.adaptive(a, a_tail, qtol)
    ref = np.abs(legs).max()
    right = nd.tail(run(d, first_panel(d)), dir_r, panel, rtol, ref)
    left = nd.tail(run(a_tail, first_panel(a_tail)), dir_l, panel, rtol, ref)
    got = np.abs(legs + right["total"] - left["total"]).max()
    if got < 0.5 * ref:
        right = nd.tail(right, dir_r, panel, rtol, got, False)
        left = nd.tail(left, dir_l, panel, rtol, got, False)
    return legs + right["total"] - left["total"], nd.evals


# --------------------------------------------------------------------------

def batch(eps, n, far=False):
    rho, h = nodes(n, far)
    return lambda: A.somm_six_integrals_batch(eps, K2, rho, h, rtol=1e-9)


def child(n, far=False):
    for eps in GROUNDS:
        print(best_of(batch(eps, n, far), 3))


def times(n, threads, before=None, core=None, far=False):
    """Best call time per ground in a fresh child; `before` puts an earlier
    build's modules first on the path, `core` pins the child."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1")
    if before:
        env["PYTHONPATH"] = before
    progress(f"timing {n} nodes on {threads} thread{'s' * (threads != 1)}"
             + (f" with {before}" if before else "")
             + (f" on core {core}" if core is not None else ""))
    out = subprocess.run([sys.executable, __file__, "--child", "--n", str(n)] + ["--far"] * far,
                         env=env, check=True,
                         capture_output=True, text=True,
                         preexec_fn=(lambda: os.sched_setaffinity(0, {core})) if core is not None
                         else None).stdout
    return [float(v) for v in out.split()]


def idlest_core(seconds=1.0):
    """The core of this process's set that was least busy over `seconds`
    (from /proc/stat), so that other work on a shared machine disturbs the
    pinned runs as little as it can."""
    def busy():
        out = {}
        with open("/proc/stat") as f:
            for line in f:
                name, *vals = line.split()
                if name.startswith("cpu") and name != "cpu":
                    v = [int(x) for x in vals]
                    out[int(name[3:])] = (sum(v) - v[3] - v[4], sum(v))
        return out
    a = busy()
    time.sleep(seconds)
    b = busy()
    cpus = sorted(os.sched_getaffinity(0))
    return min(cpus, key=lambda c: (b[c][0] - a[c][0]) / max(1, b[c][1] - a[c][1]))


def before_and_after(n, before, rounds=3):
    """Best one-thread times of the earlier and the current build per ground,
    from alternating processes pinned to the idlest core."""
    core = idlest_core()
    old = [float("inf")] * len(GROUNDS)
    new = [float("inf")] * len(GROUNDS)
    for _ in range(rounds):
        old = [min(a, b) for a, b in zip(old, times(n, 1, before, core))]
        new = [min(a, b) for a, b in zip(new, times(n, 1, None, core))]
    return old, new


def far_table(n, ncpu, m=3):
    """Far nodes: time per node on one thread and on all cores; the NumPy
    transcription on the first m nodes (a far node takes it seconds)."""
    rho, h = nodes(n, far=True)
    t1, tn = times(n, 1, far=True), times(n, ncpu, far=True)
    print(f"far nodes: {n} nodes, rho log-uniform in [15, 1000], h in [0, 1] "
          f"({np.count_nonzero(h == 0)} on the interface), rtol 1e-9")
    print(f"{'eps_t':>10} {'1 thread':>12} {f'{ncpu} threads':>12} {'speed-up':>9} "
          f"{'numpy':>12} {'ratio':>7} {'max|diff|/max|I|':>17}")
    for eps, a, b in zip(GROUNDS, t1, tn):
        t_np = best_of(lambda: [np_six(eps, K2, r, hh) for r, hh in zip(rho[:m], h[:m])], 1)
        ref = [np_six(eps, K2, r, hh)[0] for r, hh in zip(rho[:m], h[:m])]
        got = A.somm_six_integrals_batch(eps, K2, rho[:m], h[:m])
        dev = max(np.abs(g - r).max() / np.abs(r).max() for g, r in zip(got, ref))
        t_m = best_of(lambda: A.somm_six_integrals_batch(eps, K2, rho[:m], h[:m]), 3)
        summary_row("somm_six_integrals_batch", f"{n} far nodes, eps_t={eps}", a,
                    t_np / t_m * a, b if ncpu > 1 else None, ncpu if ncpu > 1 else None,
                    min_efficiency=TARGET_EFFICIENCY, ref="NumPy/SciPy")
        print(f"{str(eps):>10} {a / n * 1e6:9.1f} us {b / n * 1e6:9.1f} us {a / b:8.2f}x "
              f"{t_np / m * 1e6:9.0f} us {t_np / t_m:6.0f}x {dev:17.1e}")
    print(f"(numpy on the first {m} nodes, the ratio against the compiled time of the same "
          f"{m} nodes)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=2000)
    ap.add_argument("--ref-nodes", type=int, default=24)
    ap.add_argument("--before", default=os.environ.get("HALFSPACE_BEFORE"))
    ap.add_argument("--n-far", type=int, default=200)
    ap.add_argument("--far", action="store_true")
    ap.add_argument("--child", action="store_true")
    ap.add_argument("copy", nargs="*")
    args = ap.parse_args()
    if args.child:
        child(args.n, args.far)
        return
    if args.copy:  # host-ceiling copy: GROUND_INDEX copy REPEAT
        copy_child(batch(GROUNDS[int(args.copy[0])], args.n), int(args.copy[2]))
        return
    ncpu = cores()
    t1 = times(args.n, 1)
    tn = times(args.n, ncpu)
    ceilings = [host_ceiling(__file__, ["--n", args.n, i], 2) for i in range(len(GROUNDS))]
    tn = [min(a, b) for a, b in zip(tn, times(args.n, ncpu))]
    # The lone run may land on a slow core; the fastest copy is one thread too.
    t1 = [min(a, min(c)) for a, c in zip(t1, ceilings)]
    rho, h = nodes(args.n)
    m = args.ref_nodes
    print(f"somm_six_integrals_batch, {args.n} nodes (rho, h in [0.05, 3.2], "
          f"{np.count_nonzero(rho < 2 * h)} Bessel-path), k2 = 2 pi, rtol 1e-9, {ncpu} cores")
    print(f"{'eps_t':>10} {'1 thread':>12} {f'{ncpu} threads':>12} {'speed-up':>9} "
          f"{'of ceiling':>10} {'numpy':>12} {'ratio':>7} {'evals/node':>11} "
          f"{'max|diff|/max|I|':>17}")
    for eps, a, b, per_core in zip(GROUNDS, t1, tn, ceilings):
        us1, usn = a / args.n * 1e6, b / args.n * 1e6
        t_ceiling = ceiling_time(per_core)
        ref, evals = [], 0
        t_np = best_of(lambda: [np_six(eps, K2, r, hh) for r, hh in zip(rho[:m], h[:m])], 1)
        for r, hh in zip(rho[:m], h[:m]):
            v, e = np_six(eps, K2, r, hh)
            ref.append(v)
            evals += e
        got = A.somm_six_integrals_batch(eps, K2, rho[:m], h[:m])
        dev = max(np.abs(g - r).max() / np.abs(r).max() for g, r in zip(got, ref))
        us_np = t_np / m * 1e6
        summary_row("somm_six_integrals_batch", f"{args.n} nodes, eps_t={eps}", a,
                    t_np / m * args.n, b if ncpu > 1 else None, ncpu if ncpu > 1 else None,
                    min_efficiency=TARGET_EFFICIENCY, t_ceiling=t_ceiling if ncpu > 1 else None,
                    ref="NumPy/SciPy")
        print(f"{str(eps):>10} {us1:9.1f} us {usn:9.1f} us {us1 / usn:8.2f}x "
              f"{t_ceiling / b * 100:9.0f}% {us_np:9.0f} us {us_np / us1:6.0f}x {evals / m:11.0f} "
              f"{dev:17.1e}")
    print(f"(speed-up on {ncpu} cores: parallel efficiency = speed-up / {ncpu}, target "
          f"{TARGET_EFFICIENCY * 100:.0f}%; 'of ceiling': the share the {ncpu} threads reach of "
          f"{ncpu} pinned one-thread copies run at once; numpy on the first {m} nodes, its "
          f"evals/node = the integrand points of both)")
    far_table(args.n_far, ncpu)
    if args.before:
        old, new = before_and_after(args.n, args.before)
        print(f"one thread, best of 3 alternating pinned runs, against {args.before}:")
        for eps, o, nw in zip(GROUNDS, old, new):
            print(f"{str(eps):>10} before {o / args.n * 1e6:8.1f} us/node, now "
                  f"{nw / args.n * 1e6:8.1f} us/node: {o / nw:5.2f}x (target {TARGET_SPEEDUP:g}x)")


if __name__ == "__main__":
    main()
