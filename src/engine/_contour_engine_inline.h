// Adaptive contour integration of vector lambda-integrands (Sommerfeld-type
// spectral integrals) and the complex Bessel functions their integrands need.
//
// The path runs from lambda = 0 along a sine detour above the real axis to a
// point a just past the largest wavenumber (the head), then along the real
// axis to infinity in panels cut at the asymptotic zeros of J0(lambda rho) or
// after one decay length (the tail). Every piece is a Gauss panel refined by
// bisection; a tail that runs out of budget is extrapolated with Wynn's
// epsilon algorithm.
//
// Header-only and free of any binding code: each extension module that runs
// contour integrals compiles it on its own integrands. Nothing here allocates;
// scratch is on the calling thread's stack, so independent runs may go on
// concurrently.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <type_traits>

#include "common/_constants_inline.h"
#include "common/_trig_pass_inline.h"

namespace vt_contour {

using accel::cd;

inline constexpr double VT_PI = accel::PI;

// Most recent tail partial sums kept for the extrapolation.
inline constexpr int VT_TAIL_KEEP = 41;

// Bisection depth of every tail panel.
inline constexpr int VT_TAIL_DEPTH = 6;

// Ceiling on any bisection depth. The recursion is depth-first, so an
// unbounded depth from a caller would exhaust the thread's stack before it
// exhausted its time; 2^-128 of a panel is far below double resolution
// anywhere a contour runs, so no meaningful refinement is cut off.
inline constexpr int VT_MAX_DEPTH = 128;

// Capacity of the head's edge list: 8 fixed edges plus five per mark, so up
// to four marks are placed in full (every caller passes at most two).
inline constexpr int MAXE = 28;

// ---------------------------------------------------------------------------
// Small numeric helpers

inline bool vt_finite(const cd &z) {
    constexpr double big = std::numeric_limits<double>::max();
    return std::fabs(z.real()) <= big && std::fabs(z.imag()) <= big;
}

inline double vt_norm2(double v) { return v * v; }
inline double vt_norm2(const cd &v) { return v.real() * v.real() + v.imag() * v.imag(); }

// Largest-part norm for complex values: cheap, and enough for overflow guards.
inline double vt_mag(double v) { return std::fabs(v); }
inline double vt_mag(const cd &v) { return std::max(std::fabs(v.real()), std::fabs(v.imag())); }

// Running maximum that a NaN never enters (NaN > m is false).
inline void vt_runmax(double &m, double v) {
    if (v > m)
        m = v;
}

// ---------------------------------------------------------------------------
// Complex Bessel functions J0 and J1

struct VtInvTable {
    double v[82];
    constexpr VtInvTable() : v() {
        v[0] = 0.0;
        for (int k = 1; k < 82; ++k)
            v[k] = 1.0 / k; // IEEE division: correctly rounded
    }
};
inline constexpr VtInvTable VT_INV_TABLE{};
inline constexpr const double *VT_INV = VT_INV_TABLE.v;

// Ascending series (DLMF 10.2.2): J0 = sum (-z^2/4)^m/(m!)^2 and
// J1/z = 1/2 sum (-z^2/4)^m/(m!(m+1)!), stopped when both newest terms are
// below 1e-19 of their largest term.
template <class T>
inline void vt_bessel_series(const T &z, T &j0, T &j1) {
    const T w = (z * z) * -0.25;
    T t0 = 1.0, t1 = 0.5, s0 = 1.0, s1 = 0.5;
    double p0 = 1.0, p1 = 0.25;
    for (int m = 1; m <= 79; ++m) {
        t0 = t0 * (w * (VT_INV[m] * VT_INV[m]));
        t1 = t1 * (w * VT_INV[m] * VT_INV[m + 1]);
        s0 += t0;
        s1 += t1;
        const double a0 = vt_norm2(t0), a1 = vt_norm2(t1);
        p0 = std::max(p0, a0);
        p1 = std::max(p1, a1);
        if (a0 <= 1e-38 * p0 && a1 <= 1e-38 * p1)
            break;
    }
    j0 = s0;
    j1 = z * s1;
}

// Miller's downward recurrence f_{n-1} = (2n/z) f_n - f_{n+1}, normalised by
// J0 + 2 sum J_2k = 1 (DLMF 10.12.4). Rescaled only when a value grows past
// 1e250. The normalisation cancels like e^|Im z| off the real axis.
template <class T>
inline void vt_bessel_miller(const T &z, double az, T &j0, T &j1) {
    const int M = 2 * static_cast<int>(16.0 + 0.75 * az);
    const T inv2z = 2.0 / z;
    T f_np1 = 0.0, f_n = 1e-280, s = 0.0;
    T j0v = 0.0, j1v = 0.0;
    for (int n = M; n >= 1; --n) {
        if ((n & 1) == 0)
            s += 2.0 * f_n;
        T f_nm1 = (static_cast<double>(n) * inv2z) * f_n - f_np1;
        if (n == 2)
            j1v = f_nm1;
        if (vt_mag(f_nm1) > 1e250) {
            f_nm1 *= 1e-250;
            f_n *= 1e-250;
            s *= 1e-250;
            j1v *= 1e-250;
        }
        if (n == 1) {
            j0v = f_nm1;
            s += f_nm1;
        }
        f_np1 = f_n;
        f_n = f_nm1;
    }
    const T r = 1.0 / s;
    j0 = r * j0v;
    j1 = r * j1v;
}

// Hankel's asymptotic sums (DLMF 10.17.3) with mu = 4 nu^2:
// P = c0 - c2 + c4 - ..., Q = c1 - c3 + ..., c_k = c_{k-1} (mu - (2k-1)^2)/(8kz),
// cut at the smallest term or after 40 terms.
template <class T>
inline void vt_bessel_pq(const T &z, double mu, T &P, T &Q) {
    T c = 1.0;
    const T iz = 1.0 / z;
    double prev = std::numeric_limits<double>::infinity();
    P = 1.0;
    Q = 0.0;
    for (int k = 1; k <= 40; ++k) {
        const double odd = static_cast<double>(2 * k - 1);
        c = c * ((mu - odd * odd) * 0.125 * VT_INV[k]) * iz;
        const double m = vt_norm2(c);
        if (!(m < prev))
            break;
        switch (k & 3) {
        case 1: Q += c; break;
        case 2: P -= c; break;
        case 3: Q -= c; break;
        default: P += c; break;
        }
        if (m < 1e-40)
            break;
        prev = m;
    }
}

// DLMF 10.17.3 expanded in cos z and sin z:
// J0 = sqrt(1/(pi z)) ((P0+Q0) cos z + (P0-Q0) sin z),
// J1 = sqrt(1/(pi z)) ((P1+Q1) sin z + (Q1-P1) cos z).
template <class T>
inline void vt_bessel_asymptotic(const T &z, T &j0, T &j1) {
    T P0, Q0, P1, Q1;
    vt_bessel_pq(z, 0.0, P0, Q0);
    vt_bessel_pq(z, 4.0, P1, Q1);
    using std::cos;
    using std::sin;
    using std::sqrt;
    const T cz = cos(z), sz = sin(z);
    const T pref = sqrt(1.0 / (z * VT_PI));
    j0 = pref * ((P0 + Q0) * cz + (P0 - Q0) * sz);
    j1 = pref * ((P1 + Q1) * sz + (Q1 - P1) * cz);
}

// J0(z), J1(z) by regime of |z|^2: series below |z| = 8, recurrence below 25,
// asymptotics from 25 on.
template <class T>
inline void vt_bessel_j0_j1(const T &z, double nz, T &b0, T &b1) {
    if (nz < 64.0)
        vt_bessel_series(z, b0, b1);
    else if (nz < 625.0)
        vt_bessel_miller(z, std::sqrt(nz), b0, b1);
    else
        vt_bessel_asymptotic(z, b0, b1);
}

// J0(x) and J1(x)/x at complex x. Both are even in x, so the left half-plane
// is reflected; real x take a real-arithmetic path.
inline void bessel_j0_j1x(const cd &x, cd &j0, cd &j1x) {
    const double nx = vt_norm2(x);
    if (nx < 1e-12) {
        const cd x2 = x * x;
        j0 = 1.0 - 0.25 * x2;
        j1x = 0.5 - 0.0625 * x2;
        return;
    }
    if (x.imag() == 0.0) {
        const double ax = std::fabs(x.real());
        double b0, b1;
        vt_bessel_j0_j1(ax, nx, b0, b1);
        j0 = cd(b0, 0.0);
        j1x = cd(b1 / ax, 0.0);
        return;
    }
    const cd z = x.real() < 0.0 ? -x : x;
    cd b0, b1;
    vt_bessel_j0_j1(z, nx, b0, b1);
    j0 = b0;
    j1x = b1 / z;
}

// J0 alone, for integrands that need no J1: the same regimes, the series
// without its J1 half (stopped on J0's own terms) and the expansion without
// P1, Q1, and no division by x.
template <class T>
inline T vt_bessel_j0_only(const T &z, double nz) {
    if (nz < 64.0) {
        const T w = (z * z) * -0.25;
        T t0 = 1.0, s0 = 1.0;
        double p0 = 1.0;
        for (int m = 1; m <= 79; ++m) {
            t0 = t0 * (w * (VT_INV[m] * VT_INV[m]));
            s0 += t0;
            const double a0 = vt_norm2(t0);
            p0 = std::max(p0, a0);
            if (a0 <= 1e-38 * p0)
                break;
        }
        return s0;
    }
    T b0, b1;
    if (nz < 625.0) {
        vt_bessel_miller(z, std::sqrt(nz), b0, b1);
        return b0;
    }
    T P0, Q0;
    vt_bessel_pq(z, 0.0, P0, Q0);
    using std::cos;
    using std::sin;
    using std::sqrt;
    return sqrt(1.0 / (z * VT_PI)) * ((P0 + Q0) * cos(z) + (P0 - Q0) * sin(z));
}

// J0(x) at complex x, as the j0 of bessel_j0_j1x to rounding.
inline cd bessel_j0(const cd &x) {
    const double nx = vt_norm2(x);
    if (nx < 1e-12)
        return 1.0 - 0.25 * (x * x);
    if (x.imag() == 0.0)
        return cd(vt_bessel_j0_only(std::fabs(x.real()), nx), 0.0);
    return vt_bessel_j0_only(x.real() < 0.0 ? -x : x, nx);
}

// ---------------------------------------------------------------------------
// Gauss panels and bisection

// A panel functor or integrand that evaluates four points at once declares
// `static constexpr bool lanes = true` and a member lanes4(points, out),
// out holding the four points' NC values one point after the other.
template <class G, class = void>
struct vt_has_lanes : std::false_type {};
template <class G>
struct vt_has_lanes<G, std::enable_if_t<G::lanes>> : std::true_type {};

// Integral of g over [z0, z1] with the rule (gx, gw) on [-1, 1]; the rule is
// used as given. Functors with lanes take the nodes four at a time; the sum
// runs in node order either way.
template <int NC, class G>
inline void gauss_segment(const G &g, double z0, double z1, const double *gx, const double *gw,
                          int ng, cd *out) {
    for (int c = 0; c < NC; ++c)
        out[c] = 0.0;
    const double mid = 0.5 * (z0 + z1), half = 0.5 * (z1 - z0);
    int i = 0;
    if constexpr (vt_has_lanes<G>::value) {
        cd v4[4 * NC];
        for (; i + 4 <= ng; i += 4) {
            const double t[4] = {half * gx[i] + mid, half * gx[i + 1] + mid,
                                 half * gx[i + 2] + mid, half * gx[i + 3] + mid};
            g.lanes4(t, v4);
            for (int l = 0; l < 4; ++l) {
                const double w = half * gw[i + l];
                for (int c = 0; c < NC; ++c)
                    out[c] += w * v4[l * NC + c];
            }
        }
    }
    cd v[NC];
    for (; i < ng; ++i) {
        g(half * gx[i] + mid, v);
        const double w = half * gw[i];
        for (int c = 0; c < NC; ++c)
            out[c] += w * v[c];
    }
}

// Whole-versus-halves bisection. `whole` is the one-panel estimate over
// [z0, z1] (null: computed here); a piece is accepted when
// rtol * max(|halves|, ref, 1e-300) >= |halves - whole| over the components,
// NaN components taking no part in either maximum. Halves with a non-finite
// component are taken as they are: no tolerance can judge them (an infinite
// scale times a zero rtol is NaN), so refining would only spend the whole
// depth, and the value stays non-finite for the caller to see.
template <int NC, class G>
inline void adaptive_segment(const G &g, double z0, double z1, double rtol, int depth,
                             const double *gx, const double *gw, int ng, const cd *whole,
                             double ref, cd *out) {
    cd wbuf[NC];
    if (whole == nullptr) {
        gauss_segment<NC>(g, z0, z1, gx, gw, ng, wbuf);
        whole = wbuf;
    }
    if (depth > VT_MAX_DEPTH)
        depth = VT_MAX_DEPTH;
    const double mid = 0.5 * (z0 + z1);
    cd left[NC], right[NC];
    gauss_segment<NC>(g, z0, mid, gx, gw, ng, left);
    gauss_segment<NC>(g, mid, z1, gx, gw, ng, right);
    cd better[NC];
    for (int c = 0; c < NC; ++c)
        better[c] = left[c] + right[c];
    bool finite = true;
    for (int c = 0; c < NC; ++c)
        finite = finite && vt_finite(better[c]);
    if (depth <= 0 || !finite) {
        for (int c = 0; c < NC; ++c)
            out[c] = better[c];
        return;
    }
    double err = 0.0, bmax = 0.0;
    for (int c = 0; c < NC; ++c) {
        vt_runmax(err, std::abs(better[c] - whole[c]));
        vt_runmax(bmax, std::abs(better[c]));
    }
    const double scale = std::max(std::max(bmax, ref), 1e-300);
    if (rtol * scale >= err) {
        for (int c = 0; c < NC; ++c)
            out[c] = better[c];
        return;
    }
    cd lo[NC], hi[NC];
    adaptive_segment<NC>(g, z0, mid, rtol, depth - 1, gx, gw, ng, left, ref, lo);
    adaptive_segment<NC>(g, mid, z1, rtol, depth - 1, gx, gw, ng, right, ref, hi);
    for (int c = 0; c < NC; ++c)
        out[c] = lo[c] + hi[c];
}

// ---------------------------------------------------------------------------
// Contour maps

// Head: lam = t + jH sin(pi t/a) on [0, a], times dlam/dt.
template <int NC, class F>
struct HeadWrap {
    const F &f;
    double a;
    double H;
    static constexpr bool lanes = vt_has_lanes<F>::value;

    void operator()(double t, cd *out) const {
        if constexpr (lanes) { // a lone node rounds as it would among others
            const double t4[4] = {t, t, t, t};
            cd o4[4 * NC];
            lanes4(t4, o4);
            for (int k = 0; k < NC; ++k)
                out[k] = o4[k];
            return;
        }
        const double th = VT_PI * t / a;
        const double s = std::sin(th), c = std::cos(th);
        f(cd(t, H * s), out);
        const cd dlam(1.0, (VT_PI / a) * H * c);
        for (int k = 0; k < NC; ++k)
            out[k] *= dlam;
    }

    // The four sines and cosines by libmvec's four-lane routines.
    void lanes4(const double *t, cd *out) const {
        double th[4], s[4], c[4];
        for (int l = 0; l < 4; ++l)
            th[l] = VT_PI * t[l] / a;
        accel::sin_pass(th, s, 4);
        accel::cos_pass(th, c, 4);
        cd lam[4], dlam[4];
        for (int l = 0; l < 4; ++l) {
            lam[l] = cd(t[l], H * s[l]);
            dlam[l] = cd(1.0, (VT_PI / a) * H * c[l]);
        }
        f.lanes4(lam, out);
        for (int l = 0; l < 4; ++l)
            for (int k = 0; k < NC; ++k)
                out[l * NC + k] *= dlam[l];
    }
};

// Tail: the real axis itself.
template <int NC, class F>
struct TailWrap {
    const F &f;
    static constexpr bool lanes = vt_has_lanes<F>::value;

    void operator()(double t, cd *out) const { f(cd(t, 0.0), out); }

    void lanes4(const double *t, cd *out) const {
        const cd lam[4] = {cd(t[0], 0.0), cd(t[1], 0.0), cd(t[2], 0.0), cd(t[3], 0.0)};
        f.lanes4(lam, out);
    }
};

// ---------------------------------------------------------------------------
// Head

// Sorted distinct cut points of the head [0, a]: the ends, the sevenths of a,
// and each mark scaled by 1.0, 0.85, 1.15, 0.6, 1.4 where that lies strictly
// inside. `edges` holds MAXE values; candidates past the capacity are dropped.
// Returns the count, or 0 when a is not finite (nothing is sorted then).
inline int head_edges(double a, const double *marks, int nmarks, double *edges) {
    if (!std::isfinite(a))
        return 0;
    static constexpr double mult[5] = {1.0, 0.85, 1.15, 0.6, 1.4};
    int ne = 0;
    edges[ne++] = 0.0;
    edges[ne++] = a;
    for (int i = 1; i <= 6; ++i)
        edges[ne++] = (a * i) / 7;
    for (int m = 0; m < nmarks; ++m) {
        for (int q = 0; q < 5; ++q) {
            const double v = marks[m] * mult[q];
            if (v > 0.0 && v < a && ne < MAXE)
                edges[ne++] = v;
        }
    }
    std::sort(edges, edges + ne);
    return static_cast<int>(std::unique(edges, edges + ne) - edges);
}

// Integral over the detoured head; returns the number of pieces. A head end
// that is not finite yields no piece and a NaN value.
template <int NC, class F>
inline int head_contour(const F &f, double a, double rho, const double *marks, int nmarks,
                        double rtol, int depth, double detour, const double *gx, const double *gw,
                        int ng, cd *out) {
    double edges[MAXE];
    const int ne = head_edges(a, marks, nmarks, edges);
    if (ne == 0) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (int c = 0; c < NC; ++c)
            out[c] = cd(nan, nan);
        return 0;
    }
    double H = std::min(detour / std::max(rho, 1e-12), 0.35 * a);
    H = std::max(H, 1e-6 * a);
    const HeadWrap<NC, F> hw{f, a, H};
    for (int c = 0; c < NC; ++c)
        out[c] = 0.0;
    cd piece[NC];
    for (int e = 0; e + 1 < ne; ++e) {
        adaptive_segment<NC>(hw, edges[e], edges[e + 1], rtol, depth, gx, gw, ng, nullptr, 0.0,
                             piece);
        for (int c = 0; c < NC; ++c)
            out[c] += piece[c];
    }
    return ne - 1;
}

// ---------------------------------------------------------------------------
// Tail

// One decay length of e^(-lam h), or a generous fixed length when h gives none.
inline double tail_decay_length(double a, double h) {
    const double d = 1.5 / h;
    if (h > 0.0 && d <= std::numeric_limits<double>::max())
        return d;
    return std::max(10.0 * a, 1.0);
}

// Asymptotic zeros of J0(lam rho) ~ cos(lam rho - pi/4): lam = n lat + off.
// No lattice (lat = +inf) when rho <= 0.
inline void tail_lattice(double rho, double &lat, double &off) {
    if (rho > 0.0) {
        lat = VT_PI / rho;
        off = -(VT_PI / 4) / rho;
    } else {
        lat = std::numeric_limits<double>::infinity();
        off = 0.0;
    }
}

// End of the tail panel that starts at z: the next lattice zero (a start on a
// zero, or within 1e-9 periods below one, takes the following zero) or one
// decay length on, whichever is nearer. Kept in doubles throughout, so no
// start point can overflow an integer.
inline double tail_panel_end(double z, double dl_decay, double lat, double off) {
    double nz = std::numeric_limits<double>::infinity();
    if (std::isfinite(lat)) {
        const double n = std::floor((z - off) / lat + 1e-9) + 1.0;
        nz = n * lat + off;
    }
    return std::min(z + dl_decay, nz);
}

// Wynn's epsilon algorithm on n partial sums (oldest first), per component.
// The even column's newest entry becomes the result when all its components
// are finite. A difference of modulus below 1e-300 is replaced by 1e-300 and
// taints every entry built from it; a tainted component keeps its previous
// result, since such entries are of order 1e300 and only look finite.
template <int NC>
inline void wynn_epsilon(const cd *s, int n, cd *best) {
    if (n > VT_TAIL_KEEP) {
        s += static_cast<long>(n - VT_TAIL_KEEP) * NC;
        n = VT_TAIL_KEEP;
    }
    if (n < 1) {
        for (int c = 0; c < NC; ++c)
            best[c] = 0.0;
        return;
    }
    for (int c = 0; c < NC; ++c)
        best[c] = s[(n - 1) * NC + c];

    cd col[3][VT_TAIL_KEEP][NC];
    bool bad[3][VT_TAIL_KEEP][NC];
    int m2 = 0, m1 = 1, cur = 2; // columns k-2, k-1 and k
    for (int i = 0; i < n; ++i) {
        for (int c = 0; c < NC; ++c) {
            col[m2][i][c] = 0.0; // column -1
            bad[m2][i][c] = false;
            col[m1][i][c] = s[i * NC + c]; // column 0
            bad[m1][i][c] = false;
        }
    }
    for (int k = 1; k < n; ++k) {
        const int len = n - k;
        for (int i = 0; i < len; ++i) {
            for (int c = 0; c < NC; ++c) {
                cd d = col[m1][i + 1][c] - col[m1][i][c];
                bool replaced = false;
                if (!(vt_mag(d) >= 1e-300) && std::abs(d) < 1e-300) {
                    d = cd(1e-300, 0.0);
                    replaced = true;
                }
                col[cur][i][c] = col[m2][i + 1][c] + 1.0 / d;
                bad[cur][i][c] =
                    replaced || bad[m2][i + 1][c] || bad[m1][i + 1][c] || bad[m1][i][c];
            }
        }
        if ((k & 1) == 0) {
            const cd *last = col[cur][len - 1];
            bool all_finite = true;
            for (int c = 0; c < NC; ++c)
                all_finite = all_finite && vt_finite(last[c]);
            if (all_finite) {
                for (int c = 0; c < NC; ++c)
                    if (!bad[cur][len - 1][c])
                        best[c] = last[c];
            }
        }
        const int t = m2;
        m2 = m1;
        m1 = cur;
        cur = t;
    }
}

// Real-axis tail from a: panels up to the next J0 zero or one decay length,
// each bisected to depth 6 against the scale of `ref` (the head). Ends after
// two consecutive quiet panels (converged) or when the budget is spent (Wynn
// extrapolation of the last sums from 8 panels on, else the plain sum). A
// running sum that is no longer finite can never settle: the tail ends at that
// panel, not converged and not extrapolated, with the sum as it stands.
template <int NC, class F>
inline void tail_below(const F &f, double a, double rho, double h, const cd *ref, double rtol,
                       const double *gx, const double *gw, int ng, int max_panels, cd *out,
                       int *parts_out, bool *converged_out, bool *accel_out) {
    const double dl_decay = tail_decay_length(a, h);
    double lat, off;
    tail_lattice(rho, lat, off);
    double ref_scale = 0.0;
    if (ref != nullptr)
        for (int c = 0; c < NC; ++c)
            vt_runmax(ref_scale, std::abs(ref[c]));

    cd acc[NC];
    for (int c = 0; c < NC; ++c)
        acc[c] = 0.0;
    if (max_panels <= 0) {
        for (int c = 0; c < NC; ++c)
            out[c] = 0.0;
        *parts_out = 0;
        *converged_out = false;
        *accel_out = false;
        return;
    }
    cd ring[VT_TAIL_KEEP][NC];
    for (int r = 0; r < VT_TAIL_KEEP; ++r)
        for (int c = 0; c < NC; ++c)
            ring[r][c] = 0.0;

    const TailWrap<NC, F> tw{f};
    double z = a;
    int parts = 0, quiet = 0;
    bool converged = false, broken = false;
    cd contrib[NC];
    while (parts < max_panels) {
        const double znext = tail_panel_end(z, dl_decay, lat, off);
        adaptive_segment<NC>(tw, z, znext, rtol, VT_TAIL_DEPTH, gx, gw, ng, nullptr, ref_scale,
                             contrib);
        bool acc_finite = true;
        for (int c = 0; c < NC; ++c) {
            acc[c] += contrib[c];
            ring[parts % VT_TAIL_KEEP][c] = acc[c];
            acc_finite = acc_finite && vt_finite(acc[c]);
        }
        ++parts;
        if (!acc_finite) {
            broken = true;
            break;
        }
        double cmax = 0.0, smax = 0.0;
        for (int c = 0; c < NC; ++c) {
            vt_runmax(cmax, std::abs(contrib[c]));
            vt_runmax(smax, std::abs(acc[c]));
        }
        const bool is_quiet =
            cmax == 0.0 || cmax < rtol * std::max(std::max(smax, ref_scale), 1e-300);
        if (is_quiet) {
            if (++quiet == 2) {
                converged = true;
                break;
            }
        } else {
            quiet = 0;
        }
        z = znext;
    }

    bool accel = false;
    if (converged || broken || max_panels <= 7) {
        for (int c = 0; c < NC; ++c)
            out[c] = acc[c];
    } else {
        const int keep = std::min(parts, VT_TAIL_KEEP);
        cd sums[VT_TAIL_KEEP][NC];
        for (int j = 0; j < keep; ++j)
            for (int c = 0; c < NC; ++c)
                sums[j][c] = ring[(parts - keep + j) % VT_TAIL_KEEP][c];
        wynn_epsilon<NC>(&sums[0][0], keep, out);
        accel = true;
    }
    *parts_out = parts;
    *converged_out = converged;
    *accel_out = accel;
}

// ---------------------------------------------------------------------------
// Whole contour

struct ContourHealth {
    int head_panels;
    int tail_panels;
    bool converged;
    bool accel;
};

// Head over [0, a], a = 1.1 max(|k_p|, |k_m|), cut around k_p and |Re k_m|,
// then the tail from a with the head as its reference scale. A head that is
// not finite already decides the result, so no tail is run after it. A
// result with a non-finite component is never reported converged.
template <int NC, class F>
inline ContourHealth run_contour(const F &f, double k_p, const cd &k_m, double rho, double h,
                                 double rtol, int depth, double detour, const double *gx,
                                 const double *gw, int ng, int max_panels, cd *out) {
    const double a = 1.1 * std::max(std::fabs(k_p), std::abs(k_m));
    const double marks[2] = {k_p, std::fabs(k_m.real())};
    cd head[NC], tail[NC];
    ContourHealth hl{};
    hl.head_panels = head_contour<NC>(f, a, rho, marks, 2, rtol, depth, detour, gx, gw, ng, head);
    bool head_finite = true;
    for (int c = 0; c < NC; ++c)
        head_finite = head_finite && vt_finite(head[c]);
    tail_below<NC>(f, a, rho, h, head, rtol, gx, gw, ng, head_finite ? max_panels : 0, tail,
                   &hl.tail_panels, &hl.converged, &hl.accel);
    bool finite = true;
    for (int c = 0; c < NC; ++c) {
        out[c] = head[c] + tail[c];
        finite = finite && vt_finite(out[c]);
    }
    if (!finite)
        hl.converged = false;
    return hl;
}

} // namespace vt_contour
