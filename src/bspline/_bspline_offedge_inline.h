// Fused off-edge blocks Z[I, J] of the compressed (H-matrix / ACA) solver:
// every support-segment pair ("wing") of a basis pair is integrated with the
// tiled Gauss rule and contracted with the two bases at once, so no moment
// tensor is formed and one ACA row costs only its own cells. Variants: the
// reflection-coefficient image (Fresnel-weighted wings) and the extended
// thin-wire kernel (coaxial factor inside eligible wings).
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/_accel_core.h"
#include "bspline/_bspline_combine_inline.h"
#include "bspline/_bspline_ek_factor_inline.h"
#include "bspline/_bspline_tile_inline.h"

namespace bspline {

// Everything a cell reads; shared read-only by the region. Basis tables
// (n, D+1) and (n, D+1, D+1), tangents (nSeg, 3) and labels (nSeg) of each
// side; node, length and midpoint tables from OffedgeTables.
struct OffedgeCall {
    const std::int64_t *supp_I, *supp_J;
    const double *polys_I, *polys_J, *tan_I, *tan_J;
    const double *posI, *posJ, *lenI, *lenJ;
    const double *wI, *wJ, *pwI, *pwJ; // per-node weight factors (SegNodes)
    const double *midI, *midJ; // image variants only
    const double *gl_t, *gl_w;
    const std::int64_t *group_I, *group_J; // extended kernel only
    std::size_t n_qp;
    double a_squared, k, a2_ek, a4_ek;
    cd eps_t, phi_c0, phi_c1;
};

// Moment block Jc[p*(D+1)+P] of one wing (I segment smi, J segment snj): the
// tile quadrature with the coaxial factor on an eligible wing. An ineligible
// wing runs exactly the plain passes.
template <int D, bool EK>
inline void offedge_wing_moments(const OffedgeCall &c, std::size_t smi, std::size_t snj,
                                 bool eligible, OffedgeTile<D> &tl, cd *Jc) {
    constexpr int NP = (D + 1) * (D + 1);
    double acc_re[NP] = {}, acc_im[NP] = {};
    const NodeRows node_i = node_rows(c.posI, c.wI, c.pwI, smi, c.n_qp);
    const NodeRows node_j = node_rows(c.posJ, c.wJ, c.pwJ, snj, c.n_qp);
    const std::size_t n_pairs = c.n_qp * c.n_qp;
    for (std::size_t base = 0; base < n_pairs; base += BSPLINE_QR_TILE) {
        const std::size_t m = std::min(BSPLINE_QR_TILE, n_pairs - base);
        std::size_t q = base / c.n_qp, r = base % c.n_qp;
        const std::size_t r0 = r;
        pair_pass<D>(tl, m, q, r, node_i, node_j, c.n_qp, c.a_squared);
        fused_kernel_pass(tl.R, c.k, tl.G_re, tl.G_im, m);
        if constexpr (EK) {
            if (eligible) {
                double t1v[BSPLINE_QR_TILE], t2v[BSPLINE_QR_TILE];
                ek_t_pass(tl.R, c.a2_ek, c.a4_ek, t1v, t2v, m);
                ek_factor_pass(tl.R, t1v, t2v, c.k, tl.G_re, tl.G_im, m);
            }
        }
        accumulate<D>(tl, m, r0, node_j, c.n_qp, acc_re, acc_im);
    }
    for (int idx = 0; idx < NP; ++idx)
        Jc[idx] = cd(acc_re[idx], acc_im[idx]);
}

// Fresnel weights of one wing at the specular angle of the two midpoints
// (observer over mirrored source). The dyad rho_v I - (rho_v + rho_h) p p,
// p the horizontal normal to the plane of incidence, projected on the two
// tangents gives rho_v (td - P) - rho_h P; the charge term takes
// phi_c0 + phi_c1 rho_v.
inline void offedge_fresnel_weights(const double *mi, const double *mj, const double *ti,
                                    const double *tj, double td, cd eps_t, cd phi_c0, cd phi_c1,
                                    cd &wa, cd &wp) {
    const double ddx = mi[0] - mj[0], ddy = mi[1] - mj[1], ddz = mi[2] - mj[2];
    const double rmag = std::sqrt(ddx * ddx + ddy * ddy + ddz * ddz);
    const double cth = ddz / std::max(rmag, 1e-30);
    const double hyp = std::sqrt(ddx * ddx + ddy * ddy);
    double px = 1.0, py = 0.0; // also when hyp is NaN
    if (hyp > 1e-30) {
        px = -ddy / hyp;
        py = ddx / hyp;
    }
    const double tip = ti[0] * px + ti[1] * py;
    const double tjp = tj[0] * px + tj[1] * py;
    const double P_ = tip * tjp;
    // eps_t = 1 is no interface: nothing reflects at any angle, while the
    // quotients are 0/0 at grazing incidence and rounding noise near it.
    cd rv(0.0, 0.0), rh(0.0, 0.0);
    if (!(eps_t == 1.0)) {
        // 1 - c^2 as one fused multiply-subtract.
        const cd root = std::sqrt(cd(eps_t.real() - std::fma(-cth, cth, 1.0), eps_t.imag()));
        const cd ec = eps_t * cth;
        rv = (ec - root) / (ec + root);
        rh = (cth - root) / (cth + root);
    }
    wa = rv * (td - P_) - rh * P_;
    wp = phi_c0 + phi_c1 * rv;
}

// One cell (m, n): the Galerkin combine over the (D+1)^2 wings, test slot a
// outer, source slot b inner.
template <int D, bool WEIGHTED, bool EK>
inline cd offedge_cell(const OffedgeCall &c, std::size_t m, std::size_t n, double omega_mu,
                       double inv_omega_eps) {
    constexpr int D1 = D + 1;
    OffedgeTile<D> tl;
    cd Jc[D1 * D1];
    const MomentView Jv{Jc, 1, 1};
    const std::int64_t *sm_row = c.supp_I + m * D1;
    const std::int64_t *sn_row = c.supp_J + n * D1;
    const double *pm_row = c.polys_I + m * D1 * D1;
    const double *pn_row = c.polys_J + n * D1 * D1;
    cd zA = 0.0, zPhi = 0.0;
    for (int a = 0; a <= D; ++a) {
        const std::size_t smi = static_cast<std::size_t>(sm_row[a]);
        const double *ti = c.tan_I + 3 * smi;
        for (int b = 0; b <= D; ++b) {
            const std::size_t snj = static_cast<std::size_t>(sn_row[b]);
            const double *tj = c.tan_J + 3 * snj;
            const double td = ti[0] * tj[0] + ti[1] * tj[1] + ti[2] * tj[2];
            bool eligible = false;
            if constexpr (EK)
                eligible = ek_eligible(c.group_I[smi], c.group_J[snj]);
            offedge_wing_moments<D, EK>(c, smi, snj, eligible, tl, Jc);
            cd iA, iPhi;
            slot_pair_sums<D>(Jv, pm_row + a * D1, pn_row + b * D1, 0, 0, iA, iPhi);
            if constexpr (WEIGHTED) {
                cd wa, wp;
                offedge_fresnel_weights(c.midI + 3 * smi, c.midJ + 3 * snj, ti, tj, td, c.eps_t,
                                        c.phi_c0, c.phi_c1, wa, wp);
                zA += wa * iA;
                zPhi += wp * iPhi;
            } else {
                zA += td * iA;
                zPhi += iPhi;
            }
        }
    }
    return galerkin_entry(zA, zPhi, omega_mu, inv_omega_eps);
}

// Midpoints 0.5*(l + r), the sum first.
inline void offedge_midpoints(const double *segl, const double *segr, std::size_t n_seg,
                              std::vector<double> &mid) {
    mid.assign(3 * n_seg, 0.0);
    for (std::size_t e = 0; e < 3 * n_seg; ++e)
        mid[e] = 0.5 * (segl[e] + segr[e]);
}

// The per-union tables of one block: midpoints (image variants only), then
// nodes and lengths, I union first.
struct OffedgeTables {
    std::vector<double> midI, midJ;
    SegNodes I, J;
};

inline void offedge_tables(bool weighted, const double *segl_I, const double *segr_I,
                           std::size_t nSegI, const double *segl_J, const double *segr_J,
                           std::size_t nSegJ, const double *gl_t, const double *gl_w,
                           std::size_t n_qp,
                           OffedgeTables &t) {
    if (weighted) {
        offedge_midpoints(segl_I, segr_I, nSegI, t.midI);
        offedge_midpoints(segl_J, segr_J, nSegJ, t.midJ);
    }
    segment_precompute(segl_I, segr_I, nSegI, gl_t, gl_w, n_qp, t.I);
    segment_precompute(segl_J, segr_J, nSegJ, gl_t, gl_w, n_qp, t.J);
}

// Serial below this many slot-pair node pairs: 4 threads paid from 8 x 8
// linear bases at n_qp 4 (78 -> 42 us), not at 4 x 4 (15 -> 26 us).
constexpr std::size_t OFFEDGE_MIN_WORK = 4096;

// The block Z (nI, nJ) row-major: one work item per cell. c's table
// pointers must be set; a_ek is squared here for the extended kernel.
template <int D, bool WEIGHTED, bool EK>
void offedge_block(OffedgeCall c, double a_ek, std::size_t nI, std::size_t nJ, double omega,
                   double eps_, double mu_, cd *Z, std::uintptr_t cancel_flag) {
    const double omega_mu = omega * mu_;
    const double inv_omega_eps = 1.0 / (omega * eps_);
    if constexpr (EK) {
        c.a2_ek = a_ek * a_ek;
        c.a4_ek = c.a2_ek * c.a2_ek;
    }
    CancelState cancel(cancel_flag);
    const std::ptrdiff_t ni = static_cast<std::ptrdiff_t>(nI);
    const std::ptrdiff_t nj = static_cast<std::ptrdiff_t>(nJ);
    const std::size_t items = static_cast<std::size_t>(ni) * static_cast<std::size_t>(nj);
    const int chunk = bspline_pair_chunk(items);
    const int threads =
        region_threads(items, work_product(items, (D + 1) * (D + 1) * c.n_qp * c.n_qp),
                       OFFEDGE_MIN_WORK);
#pragma omp parallel for collapse(2) schedule(dynamic, chunk) num_threads(threads)
    for (std::ptrdiff_t m = 0; m < ni; ++m) {
        for (std::ptrdiff_t n = 0; n < nj; ++n) {
            if (cancel.skip_item())
                continue;
            Z[m * nj + n] = offedge_cell<D, WEIGHTED, EK>(c, static_cast<std::size_t>(m),
                                                          static_cast<std::size_t>(n), omega_mu,
                                                          inv_omega_eps);
        }
    }
    cancel.throw_if_aborted();
}

} // namespace bspline
