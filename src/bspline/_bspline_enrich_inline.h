// Singular enrichment at junctions of three or more wires: the blocks
// (Z_pe, Z_ep, Z_ee) between the polynomial B-spline bases and enrichment
// bases Phi(s) = s ln s - P(s), integrated point by point with a
// tensor-product Gauss rule and mixed by the Galerkin combine.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include <omp.h>

#include "common/_util_inline.h"
#include "bspline/_bspline_combine_inline.h"
#include "bspline/_bspline_tile_inline.h"

namespace bspline {

// Clamp for ln s at the junction end, where s = 0 lies on the rule.
constexpr double ENRICH_EPS_TINY = 1e-300;

// P(x) and P'(x) by Horner's rule from the top coefficient c[n-1]; an empty
// coefficient list is the zero polynomial.
inline void enrich_horner(const double *c, std::size_t n, double x, double &P, double &dP) {
    if (n == 0) {
        P = 0.0;
        dP = 0.0;
        return;
    }
    const std::size_t d = n - 1;
    P = c[d];
    dP = static_cast<double>(d) * c[d];
    for (std::size_t p = d; p-- > 0;)
        P = P * x + c[p];
    for (std::size_t p = d; p-- > 1;)
        dP = dP * x + static_cast<double>(p) * c[p];
}

inline double enrich_tdot(const double *tan, std::size_t i, std::size_t j) {
    const double *a = tan + 3 * i, *b = tan + 3 * j;
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Work rows of one inner sum, n_qp doubles each.
struct EnrichRow {
    double *R, *phases, *cos_phases, *sin_phases;
};

// The vector-potential and charge sums of one pair of functions, as running
// real and imaginary parts.
struct EnrichSums {
    double a_re = 0.0, a_im = 0.0, phi_re = 0.0, phi_im = 0.0;
};

// R from one observer point to n source points: squared distances first,
// then the square roots four lanes at a time.
inline void enrich_distance_row(const double *__restrict x, const double *__restrict ys,
                                std::size_t n, double a_squared, double *__restrict R) {
    for (std::size_t r = 0; r < n; ++r) {
        const double dx = x[0] - ys[3 * r], dy = x[1] - ys[3 * r + 1], dz = x[2] - ys[3 * r + 2];
        R[r] = dx * dx + dy * dy + dz * dz + a_squared;
    }
    sqrt_pass(R, n);
}

// One observer point x against the n source points ys: G = e^{-jkR}/(4 pi R)
// with the cosines and sines four lanes at a time, then the terms
// (source factor)*(test factor)*G added in source order.
inline void enrich_row_sum(const double *x, const double *ys, std::size_t n, double a_squared,
                           double k, const double *src_val, const double *src_dval,
                           double test_val, double test_dval, const EnrichRow &row,
                           EnrichSums &acc) {
    enrich_distance_row(x, ys, n, a_squared, row.R);
    phase_pass(row.R, row.phases, k, n);
    accel::cos_pass(row.phases, row.cos_phases, n);
    accel::sin_pass(row.phases, row.sin_phases, n);
    double a_re = acc.a_re, a_im = acc.a_im, phi_re = acc.phi_re, phi_im = acc.phi_im;
    for (std::size_t r = 0; r < n; ++r) {
        const double iR_4pi = BSPLINE_INV_4PI / row.R[r];
        const double g_re = row.cos_phases[r] * iR_4pi;
        const double g_im = row.sin_phases[r] * iR_4pi;
        const double wprod_A = src_val[r] * test_val;
        const double wprod_Phi = src_dval[r] * test_dval;
        a_re += wprod_A * g_re;
        a_im += wprod_A * g_im;
        phi_re += wprod_Phi * g_re;
        phi_im += wprod_Phi * g_im;
    }
    acc.a_re = a_re;
    acc.a_im = a_im;
    acc.phi_re = phi_re;
    acc.phi_im = phi_im;
}

// Galerkin combine of one slot pair: wA = td, wPhi = 1.
inline cd enrich_cell(double td, const EnrichSums &s, double omega_mu, double inv_omega_eps) {
    const cd zA = td * cd(s.a_re, s.a_im);
    const cd zPhi = cd(s.phi_re, s.phi_im);
    return galerkin_entry(zA, zPhi, omega_mu, inv_omega_eps);
}

// A wing enters only when one of its d1 coefficients is nonzero (NaN counts
// as nonzero); the segment entry of an empty wing is never read.
inline bool enrich_wing_used(const double *c, std::size_t d1) {
    bool any_nz = false;
    for (std::size_t p = 0; p < d1; ++p)
        any_nz = any_nz || !(c[p] == 0.0);
    return any_nz;
}

// n * per, refusing a product that a vector of doubles could not address.
inline std::size_t enrich_checked_size(std::size_t n, std::size_t per) {
    const std::size_t count = accel::size_product(n, per);
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(double))
        throw std::bad_alloc();
    return count;
}

// The arguments of one enrichment call, checked by the entry: enrichment
// specs (segment, origin) of n_enrich bases; segment tables seg_l, seg_r,
// tangents (N_seg, 3) and h (N_seg); polynomial bases supp (n_poly, n_wings)
// and polys (n_poly, n_wings, d1); the rule on [0, 1] (n_qp) and the
// projection coefficients (d1).
struct EnrichCall {
    const std::int64_t *spec, *origin;
    const double *seg_l, *seg_r, *h, *tan;
    const std::int64_t *supp;
    const double *polys;
    const double *gl_t, *gl_w, *proj;
    std::size_t n_enrich, n_poly, n_wings, n_qp, d1;
    double a_squared, k;
};

// Enrichment tables, flat over (e, q). ws_* hold the weighted values w*Phi
// and w*Phi', the factors every sum multiplies.
struct EnrichTables {
    std::vector<double> pos_e_all, sing_val_all, sing_dval_all, w_e_all, ws_val_e, ws_dval_e;
    std::vector<std::size_t> seg_e_arr;
};

inline void enrich_tables(const EnrichCall &c, EnrichTables &tb) {
    const std::int64_t *spec = c.spec, *origin = c.origin;
    const double *sl = c.seg_l, *sr = c.seg_r, *hseg = c.h;
    const double *gl_t = c.gl_t, *gl_w = c.gl_w, *proj = c.proj;
    const std::size_t ne = c.n_enrich, nq = c.n_qp, d1 = c.d1;
    const std::size_t n_eq = enrich_checked_size(ne, nq);
    tb.pos_e_all.assign(enrich_checked_size(n_eq, 3), 0.0);
    tb.sing_val_all.assign(n_eq, 0.0);
    tb.sing_dval_all.assign(n_eq, 0.0);
    tb.w_e_all.assign(n_eq, 0.0);
    tb.ws_val_e.assign(n_eq, 0.0);
    tb.ws_dval_e.assign(n_eq, 0.0);
    tb.seg_e_arr.assign(ne, 0);
    std::vector<double> &pos_e_all = tb.pos_e_all, &sing_val_all = tb.sing_val_all,
                        &sing_dval_all = tb.sing_dval_all, &w_e_all = tb.w_e_all,
                        &ws_val_e = tb.ws_val_e, &ws_dval_e = tb.ws_dval_e;
    for (std::size_t e = 0; e < ne; ++e) {
        const std::size_t se = static_cast<std::size_t>(spec[e]);
        const bool orig0 = static_cast<std::int32_t>(origin[e]) == 0;
        const double he = hseg[se];
        tb.seg_e_arr[e] = se;
        const double dphi_sign = orig0 ? 1.0 : -1.0;
        for (std::size_t q = 0; q < nq; ++q) {
            const std::size_t eq = e * nq + q;
            const double t = gl_t[q], w = gl_w[q];
            const double u_norm = orig0 ? t : 1.0 - t;
            const double u_safe = std::max(u_norm, ENRICH_EPS_TINY);
            const double log_u = std::log(u_safe);
            double P, dP;
            enrich_horner(proj, d1, u_norm, P, dP);
            sing_val_all[eq] = u_norm * log_u - P;
            sing_dval_all[eq] = ((log_u + 1.0) - dP) * dphi_sign / he;
            w_e_all[eq] = he * w;
            for (int cc = 0; cc < 3; ++cc)
                pos_e_all[3 * eq + cc] = (1.0 - t) * sl[3 * se + cc] + t * sr[3 * se + cc];
            ws_val_e[eq] = w_e_all[eq] * sing_val_all[eq];
            ws_dval_e[eq] = w_e_all[eq] * sing_dval_all[eq];
        }
    }
}

// Z_ee (n_enrich, n_enrich) on the calling thread: the upper triangle,
// mirrored exactly. buf: one scratch slot.
inline void enrich_ee_block(const EnrichCall &c, const EnrichTables &tb, double *buf,
                            double omega_mu, double inv_omega_eps, cd *ee) {
    const std::size_t ne = c.n_enrich, nq = c.n_qp;
    const EnrichRow row{buf + 5 * nq, buf + 6 * nq, buf + 7 * nq, buf + 8 * nq};
    const std::vector<double> &pos_e_all = tb.pos_e_all, &ws_val_e = tb.ws_val_e,
                              &ws_dval_e = tb.ws_dval_e;
    for (std::size_t e = 0; e < ne; ++e) {
        for (std::size_t f = e; f < ne; ++f) {
            const double td = enrich_tdot(c.tan, tb.seg_e_arr[e], tb.seg_e_arr[f]);
            EnrichSums s;
            for (std::size_t q = 0; q < nq; ++q) {
                const std::size_t eq = e * nq + q;
                enrich_row_sum(&pos_e_all[3 * eq], &pos_e_all[3 * f * nq], nq, c.a_squared, c.k,
                               &ws_val_e[f * nq], &ws_dval_e[f * nq], ws_val_e[eq], ws_dval_e[eq],
                               row, s);
            }
            const cd z = enrich_cell(td, s, omega_mu, inv_omega_eps);
            ee[e * ne + f] = z;
            ee[f * ne + e] = z;
        }
    }
}

// Z_pe (n_poly, n_enrich) and Z_ep (n_enrich, n_poly): one row of Z_pe and
// one column of Z_ep per basis m, in parallel. scr: one slot of slot_len
// doubles for each of n_slots team members.
inline void enrich_pe_ep_blocks(const EnrichCall &c, const EnrichTables &tb, double *scr,
                                std::size_t slot_len, int n_slots, double omega_mu,
                                double inv_omega_eps, cd *pe, cd *ep) {
    const double *sl = c.seg_l, *sr = c.seg_r, *hseg = c.h, *tan = c.tan;
    const std::int64_t *supp = c.supp;
    const double *polys = c.polys;
    const double *gl_t = c.gl_t, *gl_w = c.gl_w;
    const double a_squared = c.a_squared, k = c.k;
    const std::size_t ne = c.n_enrich, nw = c.n_wings, nq = c.n_qp, d1 = c.d1;
    const double *pos_e = tb.pos_e_all.data();
    const double *wsv_e = tb.ws_val_e.data(), *wsd_e = tb.ws_dval_e.data();
    const std::size_t *seg_e = tb.seg_e_arr.data();
    const std::ptrdiff_t np = static_cast<std::ptrdiff_t>(c.n_poly);
#pragma omp parallel num_threads(n_slots)
    {
        // The clause bounds the team by the slots.
        double *buf = scr + static_cast<std::size_t>(omp_get_thread_num()) * slot_len;
        double *pos_m = buf;
        double *wv_m = buf + 3 * nq;
        double *wd_m = buf + 4 * nq;
        const EnrichRow row{buf + 5 * nq, buf + 6 * nq, buf + 7 * nq, buf + 8 * nq};
#pragma omp for schedule(static)
        for (std::ptrdiff_t m = 0; m < np; ++m) {
            const std::size_t mi = static_cast<std::size_t>(m);
            for (std::size_t e = 0; e < ne; ++e) {
                pe[mi * ne + e] = 0.0;
                ep[e * static_cast<std::size_t>(np) + mi] = 0.0;
            }
            for (std::size_t w = 0; w < nw; ++w) {
                const double *cf = polys + (mi * nw + w) * d1;
                if (!enrich_wing_used(cf, d1))
                    continue;
                const std::size_t seg_m = static_cast<std::size_t>(supp[mi * nw + w]);
                const double hm = hseg[seg_m];
                for (std::size_t q = 0; q < nq; ++q) {
                    const double t = gl_t[q];
                    const double u_arc = t * hm;
                    double pv, dv;
                    enrich_horner(cf, d1, u_arc, pv, dv);
                    const double w_m = hm * gl_w[q];
                    wv_m[q] = w_m * pv;
                    wd_m[q] = w_m * dv;
                    for (int cc = 0; cc < 3; ++cc)
                        pos_m[3 * q + cc] =
                            (1.0 - t) * sl[3 * seg_m + cc] + t * sr[3 * seg_m + cc];
                }
                for (std::size_t e = 0; e < ne; ++e) {
                    const double td = enrich_tdot(tan, seg_m, seg_e[e]);
                    const double *pe_e = pos_e + 3 * e * nq;
                    const double *sv = wsv_e + e * nq, *sd = wsd_e + e * nq;
                    EnrichSums s_pe, s_ep;
                    for (std::size_t q = 0; q < nq; ++q) {
                        // Test on the wing, source on the enrichment.
                        enrich_row_sum(pos_m + 3 * q, pe_e, nq, a_squared, k, sv, sd, wv_m[q],
                                       wd_m[q], row, s_pe);
                        // Test on the enrichment, source on the wing.
                        enrich_row_sum(pe_e + 3 * q, pos_m, nq, a_squared, k, wv_m, wd_m, sv[q],
                                       sd[q], row, s_ep);
                    }
                    pe[mi * ne + e] += enrich_cell(td, s_pe, omega_mu, inv_omega_eps);
                    ep[e * static_cast<std::size_t>(np) + mi] +=
                        enrich_cell(td, s_ep, omega_mu, inv_omega_eps);
                }
            }
        }
    }
}

// Serial below this many bases x wings x enrichments x node pairs: 4 threads
// paid from 32 bases of 3 wings, 3 enrichments, n_qp 3 (179 -> 131 us), not 16.
constexpr std::size_t ENRICH_MIN_WORK = 2592;

// The three blocks of a call with n_enrich > 0: the tables and the
// per-thread scratch first (the only allocations, so nothing inside the
// region can throw), then Z_ee, then Z_pe and Z_ep.
inline void enrich_blocks(const EnrichCall &c, double omega, double eps_, double mu_, cd *pe,
                          cd *ep, cd *ee) {
    const double omega_mu = omega * mu_;
    const double inv_omega_eps = 1.0 / (omega * eps_);
    EnrichTables tb;
    enrich_tables(c, tb);
    // One scratch slot per team member: the wing's points, its weighted
    // values and derivatives, and the work rows of a sum. The team is no
    // larger than the basis count (slot 0 also serves Z_ee on this thread),
    // and one thread for a small call.
    const int n_slots = region_threads(
        c.n_poly,
        work_product(c.n_poly, work_product(c.n_wings * c.n_enrich, c.n_qp * c.n_qp)),
        ENRICH_MIN_WORK);
    // Slots padded to a multiple of a cache line, to limit false sharing.
    const std::size_t slot_len = (enrich_checked_size(c.n_qp, 9) + 7) & ~std::size_t(7);
    std::vector<double> scratch(enrich_checked_size(static_cast<std::size_t>(n_slots), slot_len),
                                0.0);
    enrich_ee_block(c, tb, scratch.data(), omega_mu, inv_omega_eps, ee);
    enrich_pe_ep_blocks(c, tb, scratch.data(), slot_len, n_slots, omega_mu, inv_omega_eps, pe,
                        ep);
}

} // namespace bspline
