"""Reference values of the same-axis static moments, in mpmath.

For two unit intervals [0, 1] (power p) and [d, d + 1] (power q) and a radius a:

    J_pq = int_0^1 int_d^(d+1) x^p (y - d)^q f(x - y) dy dx

with f = (w^2 + a^2)^(-1/2) ("J") or f = -a^2/(2R^3) + 3a^4/(4R^5) ("D", the
static correction of the extended thin-wire kernel). No 1/(4 pi) factor.

Each value is computed twice, independently, and the two must agree:
  1. as a single integral int f(w) K(w) dw, K the (exact, piecewise polynomial)
     correlation of the two power weights, by tanh-sinh quadrature split at the
     kinks of K and geometrically around w = 0 where f peaks (40 digits);
  2. by the antiderivative chain F_n' = F_{n-1} of (w^2 + a^2)^(-1/2) on the four
     corners of the rectangle (DLMF 4.37 for asinh), at 100 digits, where the
     corner cancellation of distant intervals is harmless.

Run:  python tests/data/make_static_moments_ref.py   (writes static_moments_ref.json)
"""

import json
import math
import os
import sys

import mpmath as mp

PQ = [(p, q) for p in range(3) for q in range(3)]
OFFSETS = [0, 1, -1, 2, -2, 3, 10, 300, 3000]
A_J = [1e-4, 0.05, 0.1, 1.0, 1.9, 2.5]
A_D = [1e-4, 0.05, 0.1, 0.2, 1.0, 1.9, 2.5]
# Either side of the series/closed-form switch: a = 2h for the self term,
# a^2 = 3h^2 for the neighbours.
A_SWITCH = {
    "self_below": 2.0 * (1 - 1e-9),
    "self_above": 2.0 * (1 + 1e-9),
    "nbr_below": math.sqrt(3.0 * (1 - 1e-9)),
    "nbr_above": math.sqrt(3.0 * (1 + 1e-9)),
}


def kernel(kind, a):
    if kind == "J":
        return lambda w: 1 / mp.sqrt(w * w + a * a)
    return lambda w: (-a * a / 2 + mp.mpf(3) / 4 * a**4 / (w * w + a * a)) / mp.sqrt(w * w + a * a) ** 3


def corr(p, q, d, w):
    """K(w) = int x^p (x - w - d)^q over x in [0, 1] with x - w in [d, d + 1]."""
    lo, hi = max(mp.mpf(0), d + w), min(mp.mpf(1), d + 1 + w)
    if hi <= lo:
        return mp.mpf(0)
    c = w + d
    s = mp.mpf(0)
    for k in range(q + 1):
        e = p + k + 1
        s += mp.binomial(q, k) * (-c) ** (q - k) * (hi**e - lo**e) / e
    return s


def by_quadrature(kind, p, q, d, a):
    mp.mp.dps = 40
    a, d = mp.mpf(a), mp.mpf(d)
    f = kernel(kind, a)
    lo, hi = -d - 1, 1 - d
    pts = {lo, hi, -d}
    if lo < 0 < hi:
        pts.add(mp.mpf(0))
        r = a
        while r < 2:
            for s in (r, -r):
                if lo < s < hi:
                    pts.add(s)
            r *= 4
    pts = sorted(pts)
    val, err = mp.quad(lambda w: f(w) * corr(p, q, d, w), pts, error=True)
    return val, err


def F_chain(w, a):
    s, r = mp.asinh(w / a), mp.sqrt(w * w + a * a)
    w2, a2 = w * w, a * a
    a4 = a2 * a2
    return [
        1 / r,
        s,
        w * s - r,
        (w2 / 2 - a2 / 4) * s - mp.mpf(3) / 4 * w * r,
        (w * w2 / 6 - a2 * w / 4) * s + (a2 / 9 - mp.mpf(11) / 36 * w2) * r,
        (w2 * w2 / 24 - a2 * w2 / 8 + a4 / 64) * s + (mp.mpf(55) / 576 * a2 * w - mp.mpf(25) / 288 * w * w2) * r,
        (w * w2 * w2 / 120 - a2 * w * w2 / 24 + a4 * w / 64) * s
        + (-a4 / 225 + mp.mpf(607) / 14400 * a2 * w2 - mp.mpf(137) / 7200 * w2 * w2) * r,
    ]


def by_chain(kind, p, q, d, a):
    mp.mp.dps = 100
    a, d = mp.mpf(a), mp.mpf(d)
    al, be, A, B = mp.mpf(0), mp.mpf(1), d, d + 1
    shift = 0 if kind == "J" else 2
    Fc = {c: F_chain(c, a) for c in (be - A, al - A, be - B, al - B)}
    fac = mp.factorial

    def O(m, c):
        s = sum((-1) ** l * fac(p) / fac(p - l) * Fc[be - c][m + l + 1 - shift] for l in range(p + 1))
        return s - (-1) ** p * fac(p) * Fc[al - c][m + p + 1 - shift]

    J = fac(q) * O(q + 1, A) - sum(fac(q) / fac(q - k) * O(k + 1, B) for k in range(q + 1))
    return J if kind == "J" else -a * a / 4 * J


def main():
    rows = []
    cases = [("J", a, d) for a in A_J for d in OFFSETS] + [("D", a, d) for a in A_D for d in OFFSETS]
    for name, a in A_SWITCH.items():
        for d in ((0,) if name.startswith("self") else (1, -1)):
            cases += [("J", a, d), ("D", a, d)]
    worst = 0.0
    for kind, a, d in cases:
        for p, q in PQ:
            v1, err = by_quadrature(kind, p, q, d, a)
            v2 = by_chain(kind, p, q, d, a)
            mp.mp.dps = 40
            rel = abs(v1 - v2) / abs(v2)
            worst = max(worst, float(rel))
            if rel > mp.mpf("1e-28"):
                sys.exit(f"mismatch {kind} p={p} q={q} d={d} a={a!r}: {v1} vs {v2}")
            rows.append([kind, p, q, d, repr(a), mp.nstr(v2, 30)])
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static_moments_ref.json")
    with open(out, "w") as fh:
        json.dump({"columns": ["kind", "p", "q", "offset", "a", "value"], "rows": rows}, fh, indent=0)
    print(f"{len(rows)} values, worst quadrature/chain disagreement {worst:.1e}")


if __name__ == "__main__":
    main()
