// Razor-blade segment moments M0 = int_0^h g dtau and M1 = int_0^h tau g dtau
// for every observer point and source segment: the closed-form static part
// of 1/R (or of the extended kernel's fac_static/R) plus a Gauss-Legendre
// sum of the smooth remainder, one tile of 8 observers x 128 segments at a
// time so that no observer x segment x node table is ever formed.
//
// Pybind-free: the binding unit checks the arguments, allocates the results
// and the scratch pool, and calls run_moments_region without the interpreter
// lock.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include <omp.h>

#include "common/_accel_core.h"
#include "common/_constants_inline.h"
#include "common/_stable_inline.h"
#include "common/_trig_pass_inline.h"

namespace razor {

constexpr std::size_t RAZOR_OBS_TILE = 8;
constexpr std::size_t RAZOR_SEG_TILE = 128;
constexpr double RAZOR_INV_4PI = accel::INV_4PI;

// int_0^h dtau/R and int_0^h tau dtau/R, R^2 = (tau - u_r)^2 + rho2: the
// asinh difference and r1 - r0 in their cancellation-free forms.
inline void razor_statics_reduced(double u_r, double rho2, double h, double &m0, double &m1) {
    const double u0 = -u_r, u1 = h - u_r;
    const double r0 = std::sqrt(u0 * u0 + rho2), r1 = std::sqrt(u1 * u1 + rho2);
    m0 = accel::stable_asinh_diff(u0, u1, rho2, r0, r1);
    // An observer on the start point of a zero-radius segment: m0 is +inf
    // but tau/R stays bounded, and u_r m0 drops out (0 inf would be NaN).
    const double um = u_r == 0.0 ? 0.0 : u_r * m0;
    m1 = um + accel::stable_sqrt_diff(u0, u1, r0, r1);
}

// The same for fac_static/R = 1/R - a^2/(2R^3) + 3a^4/(4R^5), from
// int du/R^3 = u/(rho2 R) and int du/R^5 = u(2R^2 + rho2)/(3 rho2^2 R^3);
// the tau-weighted parts integrate u/R^3 and u/R^5 to -1/R and -1/(3R^3).
inline void razor_statics_ek(double u_r, double rho2, double h, double a_ek, double &m0,
                             double &m1) {
    const double u0 = -u_r, u1 = h - u_r;
    const double r0 = std::sqrt(u0 * u0 + rho2), r1 = std::sqrt(u1 * u1 + rho2);
    const double a2 = a_ek * a_ek, a4 = a2 * a2;
    const double c3 = a4 / (4.0 * rho2);
    const double c1 = (0.5 * a2) * (rho2 - a2) / (rho2 * rho2);
    const double ir0 = 1.0 / r0, ir1 = 1.0 / r1;
    const double ir0_3 = ir0 * ir0 * ir0, ir1_3 = ir1 * ir1 * ir1;
    const double A = accel::stable_asinh_diff(u0, u1, rho2, r0, r1);
    m0 = A + c3 * (u1 * ir1_3 - u0 * ir0_3) - c1 * (u1 * ir1 - u0 * ir0);
    const double Q = accel::stable_sqrt_diff(u0, u1, r0, r1);
    m1 = u_r * m0 + Q + (0.5 * a2) * (ir1 - ir0) - (0.25 * a4) * (ir1_3 - ir0_3);
}

// Sine of m rows of n nodes each, row by row through the shared pass (vector
// lanes for the first n - n mod 4 nodes of a row, scalar calls for the rest);
// rows that fill whole vectors run as one pass.
inline void razor_sin_rows(const double *x, double *y, std::size_t m, std::size_t n) {
    if (n % 4 == 0) {
        accel::sin_pass(x, y, m * n);
        return;
    }
    for (std::size_t r = 0; r < m; ++r)
        accel::sin_pass(x + r * n, y + r * n, n);
}

// Everything one call reads and writes; label pointers and a_ek are null
// when the extended kernel is off. M1 is null when it is not wanted.
struct RazorMomentsCall {
    const double *obs, *seg_p0, *seg_t, *seg_h, *a, *xg, *wg, *a_ek;
    const std::int64_t *group_i, *group_j;
    std::size_t n_obs, n_seg, n_qp;
    double k_re, k_im;
    bool ek_on;
    std::complex<double> *M0, *M1;
};

// One thread's scratch: the staged segment tile (stored segment by segment,
// node tables n_qp per segment), and for one observer against the tile the
// static parts, the extended-kernel flags and the node rows.
struct RazorMomentsScratch {
    double *p0, *t, *h, *a, *a_ek;
    std::int64_t *gj;
    double *m0s, *m1s, *ekp;
    double *tau, *wq, *twq;
    double *R, *x_half, *x_full, *s_half, *s_full, *node_im;
};

// Segments a tile can hold: a whole tile, or every segment when there are
// fewer, so that a short segment list costs no full-width tables.
inline std::size_t razor_tile_width(std::size_t n_seg) { return std::min(n_seg, RAZOR_SEG_TILE); }

// Doubles per thread for a rule of n_qp nodes and tiles of T segments, in
// the order bound below; false when the count does not fit in a size_t.
inline bool razor_moments_scratch_len(std::size_t n_qp, std::size_t T, std::size_t &len) {
    const std::size_t fixed = 12 * T; // p0, t (3 each), h, a, a_ek, m0s, m1s, ekp
    if (T != 0 && n_qp > (SIZE_MAX - fixed) / (9 * T))
        return false;
    len = fixed + n_qp * 9 * T;
    return true;
}

inline RazorMomentsScratch razor_moments_scratch_bind(double *buf, std::int64_t *labels,
                                                      std::size_t n_qp, std::size_t T) {
    RazorMomentsScratch s;
    s.p0 = buf;
    s.t = s.p0 + 3 * T;
    s.h = s.t + 3 * T;
    s.a = s.h + T;
    s.a_ek = s.a + T;
    s.gj = labels;
    s.m0s = s.a_ek + T;
    s.m1s = s.m0s + T;
    s.ekp = s.m1s + T;
    s.tau = s.ekp + T;
    s.wq = s.tau + n_qp * T;
    s.twq = s.wq + n_qp * T;
    s.R = s.twq + n_qp * T;
    s.x_half = s.R + n_qp * T;
    s.x_full = s.x_half + n_qp * T;
    s.s_half = s.x_full + n_qp * T;
    s.s_full = s.s_half + n_qp * T;
    s.node_im = s.s_full + n_qp * T;
    return s;
}

// Node values (Re, Im) of the remainder numerator, before the division by R.
// Reduced kernel: e^{-jkR} - 1. Extended kernel: (e^{-jkR} - 1) fac +
// (fac - fac_static), so that static part plus remainder integrate fac G.
struct RazorEkTerms {
    double T1, T2;
};

inline void razor_ek_node_real(double kr, double exr, double exi, RazorEkTerms e, double &re,
                               double &im) {
    const double kr2 = kr * kr;
    const double facr = 1.0 + e.T1 * (3.0 - kr2) - e.T2;
    const double faci = e.T1 * 3.0 * kr - e.T2 * kr;
    re = exr * facr - exi * faci - e.T1 * kr2;
    im = exr * faci + exi * facr + faci;
}

// With k = k_re + j k_im, jkR = j kr - kri: C1 and C2 pick up the real
// parts -kri and -3 kri, and (kR)^2 its cross term; the static part stays k-free.
inline void razor_ek_node_cplx(double k_re, double k_im, double R, RazorEkTerms e, double &re,
                               double &im) {
    const double kr = k_re * R, kri = k_im * R;
    const double kr2r = kr * kr - kri * kri, kr2i = 2.0 * kr * kri;
    const double c1r = 1.0 - kri, c1i = kr;
    const double c2r = (3.0 - kr2r - 3.0 * kri), c2i = 3.0 * kr - kr2i;
    const double facr = 1.0 + e.T1 * c2r - e.T2 * c1r;
    const double faci = e.T1 * c2i - e.T2 * c1i;
    double exr, exi;
    accel::stable_expm1_neg_jkR(k_re, k_im, R, exr, exi);
    re = exr * facr - exi * faci + (e.T1 * (-kr2r - 3.0 * kri) + e.T2 * kri);
    im = exr * faci + exi * facr + faci;
}

// Stage segments [s_lo, s_lo + m) into the scratch: geometry, labels and the
// node tables tau = (1 + x) h/2, wq = w h/2, twq = tau wq.
inline void razor_stage_segments(const RazorMomentsCall &c, const RazorMomentsScratch &s,
                                 std::size_t s_lo, std::size_t m) {
    const std::size_t nq = c.n_qp;
    for (std::size_t js = 0; js < m; ++js) {
        const std::size_t sg = s_lo + js;
        for (int d = 0; d < 3; ++d) {
            s.p0[3 * js + d] = c.seg_p0[3 * sg + d];
            s.t[3 * js + d] = c.seg_t[3 * sg + d];
        }
        const double h = c.seg_h[sg];
        s.h[js] = h;
        s.a[js] = c.a[sg];
        if (c.ek_on) {
            s.a_ek[js] = c.a_ek[sg];
            s.gj[js] = c.group_j[sg];
        }
        const double half_h = 0.5 * h;
        double *tau = s.tau + js * nq, *wq = s.wq + js * nq, *twq = s.twq + js * nq;
        for (std::size_t q = 0; q < nq; ++q) {
            tau[q] = (1.0 + c.xg[q]) * half_h;
            wq[q] = c.wg[q] * half_h;
            twq[q] = tau[q] * wq[q];
        }
    }
}

// One observer against the m staged segments of a tile: the static part of
// every pair, then the remainder of every node. Each pair's sums run in node
// order; the rows of distances and sines of the whole tile are formed first,
// so that the vector sine runs over long stretches.
template <bool COMPLEX_K>
inline void razor_row_moments(const RazorMomentsCall &c, const RazorMomentsScratch &s,
                              const double *o, std::int64_t gip, std::size_t m,
                              std::complex<double> *m0row, std::complex<double> *m1row) {
    const std::size_t nq = c.n_qp;
    for (std::size_t js = 0; js < m; ++js) {
        const double *p0 = s.p0 + 3 * js, *t = s.t + 3 * js;
        const double dx = o[0] - p0[0], dy = o[1] - p0[1], dz = o[2] - p0[2];
        const double u_r = dx * t[0] + dy * t[1] + dz * t[2];
        const double px = dx - u_r * t[0], py = dy - u_r * t[1], pz = dz - u_r * t[2];
        const double perp = px * px + py * py + pz * pz;
        const double a = s.a[js], h = s.h[js];
        const double rho2 = a * a + perp;
        const bool ek_pair = c.ek_on && gip >= 0 && gip == s.gj[js];
        s.ekp[js] = ek_pair ? 1.0 : 0.0;
        if (ek_pair)
            razor_statics_ek(u_r, rho2, h, s.a_ek[js], s.m0s[js], s.m1s[js]);
        else
            razor_statics_reduced(u_r, rho2, h, s.m0s[js], s.m1s[js]);
        const double *tau = s.tau + js * nq;
        double *R = s.R + js * nq;
        for (std::size_t q = 0; q < nq; ++q) {
            const double u = tau[q] - u_r;
            R[q] = std::sqrt(u * u + rho2);
        }
    }
    if constexpr (!COMPLEX_K) {
        // cos kR - 1 = -2 sin^2(kR/2): one vector sine pass for the half
        // angle, one for the full angle. The node values over R of the
        // reduced kernel then fill the rows at once (the real parts into
        // x_half, free after the sine), and the extended pairs overwrite theirs.
        const double k = c.k_re;
        const std::size_t n = m * nq;
        for (std::size_t i = 0; i < n; ++i) {
            const double kr = k * s.R[i];
            s.x_full[i] = kr;
            s.x_half[i] = 0.5 * kr;
        }
        razor_sin_rows(s.x_half, s.s_half, m, nq);
        razor_sin_rows(s.x_full, s.s_full, m, nq);
        double *rr = s.x_half, *ri = s.node_im;
        for (std::size_t i = 0; i < n; ++i) {
            const double hs = s.s_half[i];
            const double Ri = s.R[i];
            rr[i] = (-2.0 * hs * hs) / Ri;
            ri[i] = (-s.s_full[i]) / Ri;
        }
        for (std::size_t js = 0; js < m; ++js) {
            if (s.ekp[js] == 0.0)
                continue;
            const double a2 = s.a_ek[js] * s.a_ek[js];
            const double t1c = 0.25 * (a2 * a2), t2c = 0.5 * a2;
            for (std::size_t i = js * nq; i < (js + 1) * nq; ++i) {
                const double Ri = s.R[i], R2 = Ri * Ri;
                double re, im;
                const double hs = s.s_half[i];
                razor_ek_node_real(s.x_full[i], -2.0 * hs * hs, -s.s_full[i],
                                   {t1c / (R2 * R2), t2c / R2}, re, im);
                rr[i] = re / Ri;
                ri[i] = im / Ri;
            }
        }
    }
    for (std::size_t js = 0; js < m; ++js) {
        const std::size_t base = js * nq;
        const double *wq = s.wq + base, *twq = s.twq + base;
        double a0r = 0.0, a0i = 0.0, a1r = 0.0, a1i = 0.0;
        if constexpr (COMPLEX_K) {
            const double *R = s.R + base;
            const bool ek_pair = s.ekp[js] != 0.0;
            double t1c = 0.0, t2c = 0.0;
            if (ek_pair) {
                const double a2 = s.a_ek[js] * s.a_ek[js];
                t1c = 0.25 * (a2 * a2);
                t2c = 0.5 * a2;
            }
            for (std::size_t q = 0; q < nq; ++q) {
                const double Rq = R[q];
                double re, im;
                if (ek_pair) {
                    const double R2 = Rq * Rq;
                    razor_ek_node_cplx(c.k_re, c.k_im, Rq, {t1c / (R2 * R2), t2c / R2}, re, im);
                } else {
                    accel::stable_expm1_neg_jkR(c.k_re, c.k_im, Rq, re, im);
                }
                const double rr = re / Rq, ri = im / Rq;
                a0r += wq[q] * rr;
                a0i += wq[q] * ri;
                a1r += twq[q] * rr;
                a1i += twq[q] * ri;
            }
        } else {
            const double *rr = s.x_half + base, *ri = s.node_im + base;
            for (std::size_t q = 0; q < nq; ++q) {
                a0r += wq[q] * rr[q];
                a0i += wq[q] * ri[q];
                a1r += twq[q] * rr[q];
                a1i += twq[q] * ri[q];
            }
        }
        m0row[js] = std::complex<double>((a0r + s.m0s[js]) * RAZOR_INV_4PI, a0i * RAZOR_INV_4PI);
        if (m1row)
            m1row[js] =
                std::complex<double>((a1r + s.m1s[js]) * RAZOR_INV_4PI, a1i * RAZOR_INV_4PI);
    }
}

// One tile of observers [8 tile, min(n_obs, 8 tile + 8)) against every
// segment, segment tile by segment tile. Every cell of the tile's rows of M0
// (and M1) is written once.
template <bool COMPLEX_K>
inline void razor_moments_tile(const RazorMomentsCall &c, const RazorMomentsScratch &s,
                               std::size_t tile) {
    const std::size_t p_lo = tile * RAZOR_OBS_TILE;
    const std::size_t p_hi = std::min(c.n_obs, p_lo + RAZOR_OBS_TILE);
    for (std::size_t s_lo = 0; s_lo < c.n_seg; s_lo += RAZOR_SEG_TILE) {
        const std::size_t m = std::min(RAZOR_SEG_TILE, c.n_seg - s_lo);
        razor_stage_segments(c, s, s_lo, m);
        for (std::size_t p = p_lo; p < p_hi; ++p) {
            const std::int64_t gip = c.ek_on ? c.group_i[p] : -1;
            razor_row_moments<COMPLEX_K>(c, s, c.obs + 3 * p, gip, m, c.M0 + p * c.n_seg + s_lo,
                                         c.M1 ? c.M1 + p * c.n_seg + s_lo : nullptr);
        }
    }
}

// The scratch of one call, allocated by the caller before the region so
// that nothing inside it allocates or throws: one zero-filled slot per team
// member (the team is no larger than the tile count, so no idle thread holds
// tables), and under the extended kernel one tile of labels per slot.
struct RazorMomentsPool {
    std::size_t n_tiles, width, slot_len;
    int n_slots;
    std::vector<double> scratch;
    std::vector<std::int64_t> labels;
};

// Serial below this many observers x segments x nodes: 4 threads paid from
// 24 x 24 at n_qp 5 (61 -> 55 us), not at 16 x 16 (32 -> 62 us).
constexpr std::size_t RAZOR_MOMENTS_MIN_WORK = 2880;

// std::bad_alloc when the slot sizes overflow a size_t.
inline RazorMomentsPool razor_moments_pool(const RazorMomentsCall &c) {
    RazorMomentsPool p;
    p.n_tiles = (c.n_obs + RAZOR_OBS_TILE - 1) / RAZOR_OBS_TILE;
    p.n_slots = region_threads(
        p.n_tiles, work_product(c.n_obs, work_product(c.n_seg, c.n_qp)), RAZOR_MOMENTS_MIN_WORK);
    p.width = razor_tile_width(c.n_seg);
    if (!razor_moments_scratch_len(c.n_qp, p.width, p.slot_len) ||
        p.slot_len > SIZE_MAX / sizeof(double) / static_cast<std::size_t>(p.n_slots))
        throw std::bad_alloc();
    const std::size_t n_alloc = p.n_tiles == 0 ? 0 : static_cast<std::size_t>(p.n_slots);
    p.scratch.assign(n_alloc * p.slot_len, 0.0);
    p.labels.assign(c.ek_on ? n_alloc * p.width : 0, 0);
    return p;
}

// Every observer tile of the call, a static block of tiles per thread; the
// host's flag is polled once per tile.
template <bool COMPLEX_K>
inline void run_moments_region(const RazorMomentsCall &c, RazorMomentsPool &pool,
                               CancelState &cs) {
    // Without observers there is no scratch to bind, and no item to poll.
    if (pool.n_tiles == 0)
        return;
    const std::ptrdiff_t n_tiles = static_cast<std::ptrdiff_t>(pool.n_tiles);
    const std::size_t slot_len = pool.slot_len, width = pool.width;
    double *scr = pool.scratch.data();
    std::int64_t *lab = pool.labels.data();
#pragma omp parallel num_threads(pool.n_slots)
    {
        // The clause bounds the team by the slots.
        const std::size_t tid = static_cast<std::size_t>(omp_get_thread_num());
        const RazorMomentsScratch s = razor_moments_scratch_bind(
            scr + tid * slot_len, c.ek_on ? lab + tid * width : nullptr, c.n_qp, width);
#pragma omp for schedule(static)
        for (std::ptrdiff_t tile = 0; tile < n_tiles; ++tile) {
            if (cs.skip_item())
                continue;
            razor_moments_tile<COMPLEX_K>(c, s, static_cast<std::size_t>(tile));
        }
    }
}

} // namespace razor
