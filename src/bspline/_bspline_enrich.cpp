// Singular enrichment at junctions of three or more wires: the blocks
// (Z_pe, Z_ep, Z_ee) between the polynomial B-spline bases and enrichment
// bases Phi(s) = s ln s - P(s), integrated point by point with a
// tensor-product Gauss rule and mixed by the Galerkin combine.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include <omp.h>

#include "_accel_bspline.h"
#include "_bspline_combine_inline.h"
#include "_bspline_tile_inline.h"

using namespace bspline;

namespace {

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
    cos_pass(row.phases, row.cos_phases, n);
    sin_pass(row.phases, row.sin_phases, n);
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

// Segment indices are read from worker threads without bounds checks:
// refuse any that would fall outside the segment tables.
void check_enrich_indices(const std::int64_t *spec, std::size_t n_enrich,
                          const std::int64_t *supp, const double *polys, std::size_t n_poly,
                          std::size_t n_wings, std::size_t d_plus_1, std::int64_t n_rows) {
    if (!indices_in_range(spec, n_enrich, n_rows))
        throw std::runtime_error("assemble_Z_enrich: spec_seg entries must lie in [0, N_seg) "
                                 "for seg_l, seg_r, h_per_seg and tangents");
    for (std::size_t mw = 0; mw < n_poly * n_wings; ++mw) {
        const double *c = polys + mw * d_plus_1;
        bool any_nz = false;
        for (std::size_t p = 0; p < d_plus_1; ++p)
            any_nz = any_nz || !(c[p] == 0.0);
        if (any_nz && (supp[mw] < 0 || supp[mw] >= n_rows))
            throw std::runtime_error("assemble_Z_enrich: supp_seg_poly entries of non-empty wings "
                                     "must lie in [0, N_seg) for seg_l, seg_r, h_per_seg and "
                                     "tangents");
    }
}

// n * per, refusing a product that a vector could not hold.
std::size_t enrich_checked_size(std::size_t n, std::size_t per) {
    if (per != 0 && n > std::numeric_limits<std::size_t>::max() / sizeof(double) / per)
        throw std::bad_alloc();
    return n * per;
}

} // namespace

py::tuple assemble_Z_enrich(const i64_array &spec_seg, const i64_array &spec_origin,
                            const f64_array &seg_l, const f64_array &seg_r,
                            const f64_array &h_per_seg, const f64_array &tangents,
                            const i64_array &supp_seg_poly, const f64_array &polys_poly,
                            double a_squared, double k, double omega, double eps_, double mu_,
                            const f64_array &gl_t01, const f64_array &gl_w01,
                            const f64_array &proj_coeffs) {
    spec_seg.unchecked<1>();
    spec_origin.unchecked<1>();
    seg_l.unchecked<2>();
    seg_r.unchecked<2>();
    h_per_seg.unchecked<1>();
    if (tangents.shape(1) != 3)
        throw std::runtime_error("tangents.shape must be (n_segs, 3)");
    tangents.unchecked<2>();
    supp_seg_poly.unchecked<2>();
    polys_poly.unchecked<3>();
    gl_t01.unchecked<1>();
    gl_w01.unchecked<1>();
    proj_coeffs.unchecked<1>();

    const py::ssize_t n_enrich = spec_seg.shape(0);
    const py::ssize_t n_poly = supp_seg_poly.shape(0);
    const py::ssize_t n_wings = supp_seg_poly.shape(1);
    const py::ssize_t n_qp_s = gl_t01.shape(0);
    const py::ssize_t d_plus_1 = polys_poly.shape(2);
    if (spec_origin.shape(0) != n_enrich)
        throw std::runtime_error("spec_origin must match spec_seg length");
    if (polys_poly.shape(0) != n_poly || polys_poly.shape(1) != n_wings)
        throw std::runtime_error("polys_poly first two dims must match supp_seg_poly");
    if (gl_w01.shape(0) != n_qp_s)
        throw std::runtime_error("gl_t01 and gl_w01 must have matching length");
    if (seg_l.shape(1) != 3 || seg_r.shape(1) != 3)
        throw std::runtime_error("seg_l/seg_r must have shape (N_seg, 3)");
    if (proj_coeffs.shape(0) != d_plus_1)
        throw std::runtime_error("proj_coeffs length must equal d+1 (degree + 1)");
    if (n_enrich > 0) {
        const py::ssize_t n_rows = std::min(
            {seg_l.shape(0), seg_r.shape(0), h_per_seg.shape(0), tangents.shape(0)});
        check_enrich_indices(spec_seg.data(), static_cast<std::size_t>(n_enrich),
                             supp_seg_poly.data(), polys_poly.data(),
                             static_cast<std::size_t>(n_poly), static_cast<std::size_t>(n_wings),
                             static_cast<std::size_t>(d_plus_1), n_rows);
    }

    py::array_t<cd> Z_pe({n_poly, n_enrich});
    py::array_t<cd> Z_ep({n_enrich, n_poly});
    py::array_t<cd> Z_ee({n_enrich, n_enrich});
    if (n_enrich == 0)
        return py::make_tuple(Z_pe, Z_ep, Z_ee);

    cd *pe = Z_pe.mutable_data();
    cd *ep = Z_ep.mutable_data();
    cd *ee = Z_ee.mutable_data();
    const std::int64_t *spec = spec_seg.data();
    const std::int64_t *origin = spec_origin.data();
    const double *sl = seg_l.data(), *sr = seg_r.data();
    const double *hseg = h_per_seg.data(), *tan = tangents.data();
    const std::int64_t *supp = supp_seg_poly.data();
    const double *polys = polys_poly.data();
    const double *gl_t = gl_t01.data(), *gl_w = gl_w01.data();
    const double *proj = proj_coeffs.data();
    const std::size_t ne = static_cast<std::size_t>(n_enrich);
    const std::size_t nw = static_cast<std::size_t>(n_wings);
    const std::size_t nq = static_cast<std::size_t>(n_qp_s);
    const std::size_t d1 = static_cast<std::size_t>(d_plus_1);
    {
        py::gil_scoped_release release;
        const double omega_mu = omega * mu_;
        const double inv_omega_eps = 1.0 / (omega * eps_);

        // Enrichment tables, flat over (e, q). ws_* hold the weighted values
        // w*Phi and w*Phi', the factors every sum multiplies.
        const std::size_t n_eq = enrich_checked_size(ne, nq);
        std::vector<double> pos_e_all(enrich_checked_size(n_eq, 3), 0.0);
        std::vector<double> sing_val_all(n_eq, 0.0), sing_dval_all(n_eq, 0.0);
        std::vector<double> w_e_all(n_eq, 0.0), ws_val_e(n_eq, 0.0), ws_dval_e(n_eq, 0.0);
        std::vector<std::size_t> seg_e_arr(ne, 0);
        for (std::size_t e = 0; e < ne; ++e) {
            const std::size_t se = static_cast<std::size_t>(spec[e]);
            const bool orig0 = static_cast<std::int32_t>(origin[e]) == 0;
            const double he = hseg[se];
            seg_e_arr[e] = se;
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
                for (int c = 0; c < 3; ++c)
                    pos_e_all[3 * eq + c] = (1.0 - t) * sl[3 * se + c] + t * sr[3 * se + c];
                ws_val_e[eq] = w_e_all[eq] * sing_val_all[eq];
                ws_dval_e[eq] = w_e_all[eq] * sing_dval_all[eq];
            }
        }

        // Per-thread scratch, one slot per possible team member, allocated
        // here so that nothing inside the region can throw: the wing's points,
        // its weighted values and derivatives, and the work rows of a sum.
        const int n_slots = std::max(1, omp_get_max_threads());
        // Slots padded to a multiple of a cache line, to limit false sharing.
        const std::size_t slot_len = (enrich_checked_size(nq, 9) + 7) & ~std::size_t(7);
        std::vector<double> scratch(
            enrich_checked_size(static_cast<std::size_t>(n_slots), slot_len), 0.0);

        // Z_ee on the calling thread: the upper triangle, mirrored exactly.
        {
            double *buf = scratch.data();
            const EnrichRow row{buf + 5 * nq, buf + 6 * nq, buf + 7 * nq, buf + 8 * nq};
            for (std::size_t e = 0; e < ne; ++e) {
                for (std::size_t f = e; f < ne; ++f) {
                    const double td = enrich_tdot(tan, seg_e_arr[e], seg_e_arr[f]);
                    EnrichSums s;
                    for (std::size_t q = 0; q < nq; ++q) {
                        const std::size_t eq = e * nq + q;
                        enrich_row_sum(&pos_e_all[3 * eq], &pos_e_all[3 * f * nq], nq, a_squared,
                                       k, &ws_val_e[f * nq], &ws_dval_e[f * nq], ws_val_e[eq],
                                       ws_dval_e[eq], row, s);
                    }
                    const cd z = enrich_cell(td, s, omega_mu, inv_omega_eps);
                    ee[e * ne + f] = z;
                    ee[f * ne + e] = z;
                }
            }
        }

        const double *pos_e = pos_e_all.data();
        const double *wsv_e = ws_val_e.data(), *wsd_e = ws_dval_e.data();
        const std::size_t *seg_e = seg_e_arr.data();
        double *scr = scratch.data();
        const std::ptrdiff_t np = static_cast<std::ptrdiff_t>(n_poly);

        // Z_pe and Z_ep: one row of Z_pe and one column of Z_ep per basis m.
#pragma omp parallel
        {
            // The team never exceeds omp_get_max_threads() taken above.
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
                    const double *c = polys + (mi * nw + w) * d1;
                    bool any_nz = false;
                    for (std::size_t p = 0; p < d1; ++p)
                        any_nz = any_nz || !(c[p] == 0.0);
                    if (!any_nz)
                        continue;
                    const std::size_t seg_m = static_cast<std::size_t>(supp[mi * nw + w]);
                    const double hm = hseg[seg_m];
                    for (std::size_t q = 0; q < nq; ++q) {
                        const double t = gl_t[q];
                        const double u_arc = t * hm;
                        double pv, dv;
                        enrich_horner(c, d1, u_arc, pv, dv);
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
                            enrich_row_sum(pe_e + 3 * q, pos_m, nq, a_squared, k, wv_m, wd_m,
                                           sv[q], sd[q], row, s_ep);
                        }
                        pe[mi * ne + e] += enrich_cell(td, s_pe, omega_mu, inv_omega_eps);
                        ep[e * static_cast<std::size_t>(np) + mi] +=
                            enrich_cell(td, s_ep, omega_mu, inv_omega_eps);
                    }
                }
            }
        }
    }
    return py::make_tuple(Z_pe, Z_ep, Z_ee);
}
