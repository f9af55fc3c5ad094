// Fused off-edge blocks Z[I, J] of the compressed (H-matrix / ACA) solver:
// every support-segment pair ("wing") of a basis pair is integrated with the
// tiled Gauss rule and contracted with the two bases at once, so no moment
// tensor is formed and one ACA row costs only its own cells. Variants: the
// reflection-coefficient image (Fresnel-weighted wings) and the extended
// thin-wire kernel (coaxial factor inside eligible wings).
#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "_accel_bspline.h"
#include "_bspline_combine_inline.h"
#include "_bspline_ek_factor_inline.h"
#include "_bspline_tile_inline.h"

using namespace bspline;

namespace {

// Everything a cell reads; shared read-only by the region.
struct OffedgeCall {
    const std::int64_t *supp_I, *supp_J;
    const double *polys_I, *polys_J, *tan_I, *tan_J;
    const double *posI, *posJ, *lenI, *lenJ;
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
    const double *node_i = c.posI + smi * c.n_qp * 3;
    const double *node_j = c.posJ + snj * c.n_qp * 3;
    const double Li = c.lenI[smi], Lj = c.lenJ[snj];
    const std::size_t n_pairs = c.n_qp * c.n_qp;
    for (std::size_t base = 0; base < n_pairs; base += BSPLINE_QR_TILE) {
        const std::size_t m = std::min(BSPLINE_QR_TILE, n_pairs - base);
        std::size_t q = base / c.n_qp, r = base % c.n_qp;
        pair_pass<D>(tl, m, q, r, node_i, node_j, c.gl_t, c.gl_w, c.n_qp, Li, Lj,
                             c.a_squared);
        fused_kernel_pass(tl.R, c.k, tl.G_re, tl.G_im, m);
        if constexpr (EK) {
            if (eligible) {
                double t1v[BSPLINE_QR_TILE], t2v[BSPLINE_QR_TILE];
                ek_t_pass(tl.R, c.a2_ek, c.a4_ek, t1v, t2v, m);
                ek_factor_pass(tl.R, t1v, t2v, c.k, tl.G_re, tl.G_im, m);
            }
        }
        accumulate<D>(tl, m, acc_re, acc_im);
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
    // 1 - c^2 as one fused multiply-subtract.
    const cd root = std::sqrt(cd(eps_t.real() - std::fma(-cth, cth, 1.0), eps_t.imag()));
    const cd ec = eps_t * cth;
    const cd rv = (ec - root) / (ec + root);
    const cd rh = (cth - root) / (cth + root);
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

[[noreturn]] void throw_degree_error(const char *name) {
    throw std::runtime_error(std::string(name) + ": max_d must be 1 or 2");
}

// The callers' preconditions, each of which would otherwise send a worker
// outside an array: refused after the documented checks and before any table
// is built.
void check_offedge_preconditions(const i64_array &supp_I, const f64_array &polys_I,
                                 const f64_array &segl_I, const f64_array &segr_I,
                                 const f64_array &tan_I, const i64_array &supp_J,
                                 const f64_array &polys_J, const f64_array &segl_J,
                                 const f64_array &segr_J, const f64_array &tan_J,
                                 const f64_array &gl_t, const f64_array &gl_w, py::ssize_t D1) {
    const auto polys_ok = [D1](const f64_array &polys, py::ssize_t n_basis) {
        return polys.shape(0) == n_basis && polys.shape(1) == D1 && polys.shape(2) == D1;
    };
    if (!polys_ok(polys_I, supp_I.shape(0)) || !polys_ok(polys_J, supp_J.shape(0)))
        throw std::runtime_error(
            "polys_I/polys_J must have shape (nI, D+1, D+1) / (nJ, D+1, D+1)");
    const auto rows_ok = [](const f64_array &segl, const f64_array &segr, const f64_array &tan) {
        const py::ssize_t n_seg = segl.shape(0);
        return segl.shape(1) == 3 && segr.shape(0) == n_seg && segr.shape(1) == 3 &&
               tan.shape(0) == n_seg && tan.shape(1) == 3;
    };
    if (!rows_ok(segl_I, segr_I, tan_I) || !rows_ok(segl_J, segr_J, tan_J))
        throw std::runtime_error(
            "segl, segr and tan of each side must have shape (nSeg, 3), nSeg = segl.shape(0)");
    const auto entries_ok = [](const i64_array &supp, py::ssize_t n_seg) {
        return indices_in_range(supp.data(), static_cast<std::size_t>(supp.size()), n_seg);
    };
    if (!entries_ok(supp_I, segl_I.shape(0)) || !entries_ok(supp_J, segl_J.shape(0)))
        throw std::runtime_error(
            "support entries must lie in [0, nSeg) of their side's segment union");
    if (gl_w.shape(0) != gl_t.shape(0))
        throw std::runtime_error("gl_t and gl_w must have matching length");
}

// Element count of a per-union table, refused like an oversized vector.
void check_table_size(std::size_t n_seg, std::size_t per_seg) {
    const std::size_t cap = std::vector<double>().max_size();
    if (per_seg != 0 && n_seg > cap / per_seg)
        throw std::length_error("cannot create std::vector larger than max_size()");
}

// Midpoints 0.5*(l + r), the sum first.
void offedge_midpoints(const double *segl, const double *segr, std::size_t n_seg,
                       std::vector<double> &mid) {
    mid.assign(3 * n_seg, 0.0);
    for (std::size_t e = 0; e < 3 * n_seg; ++e)
        mid[e] = 0.5 * (segl[e] + segr[e]);
}

py::ssize_t ssz(std::size_t v) { return static_cast<py::ssize_t>(v); }

// Kernel host shared by the four blocks: checks, per-union tables (built
// while the interpreter lock is held), allocation, one parallel region.
template <int D, bool WEIGHTED, bool EK>
py::array_t<cd> offedge_block_host(const i64_array &supp_I, const f64_array &polys_I,
                                   const f64_array &segl_I, const f64_array &segr_I,
                                   const f64_array &tan_I, const i64_array &supp_J,
                                   const f64_array &polys_J, const f64_array &segl_J,
                                   const f64_array &segr_J, const f64_array &tan_J,
                                   double a_squared, double k, double omega, double eps_,
                                   double mu_, const f64_array &gl_t, const f64_array &gl_w,
                                   const i64_array *group_I, const i64_array *group_J,
                                   double a_ek, std::uintptr_t cancel_flag, cd eps_t, cd phi_c0,
                                   cd phi_c1) {
    constexpr py::ssize_t D1 = D + 1;
    supp_I.unchecked<2>();
    polys_I.unchecked<3>();
    segl_I.unchecked<2>();
    segr_I.unchecked<2>();
    tan_I.unchecked<2>();
    supp_J.unchecked<2>();
    polys_J.unchecked<3>();
    segl_J.unchecked<2>();
    segr_J.unchecked<2>();
    tan_J.unchecked<2>();
    gl_t.unchecked<1>();
    gl_w.unchecked<1>();
    if constexpr (EK) {
        group_I->unchecked<1>();
        group_J->unchecked<1>();
    }
    const std::size_t nI = static_cast<std::size_t>(supp_I.shape(0));
    const std::size_t nJ = static_cast<std::size_t>(supp_J.shape(0));
    const std::size_t nSegI = static_cast<std::size_t>(segl_I.shape(0));
    const std::size_t nSegJ = static_cast<std::size_t>(segl_J.shape(0));
    const std::size_t n_qp = static_cast<std::size_t>(gl_t.shape(0));
    if (supp_I.shape(1) != D1 || supp_J.shape(1) != D1)
        throw std::runtime_error("support arrays must have shape (n, D+1)");
    if constexpr (EK) {
        if (static_cast<std::size_t>(group_I->shape(0)) != nSegI ||
            static_cast<std::size_t>(group_J->shape(0)) != nSegJ)
            throw std::runtime_error("bspline_assemble_offedge_block_kernel_ek: group_I/group_J "
                                     "must match the segment unions");
    }
    check_offedge_preconditions(supp_I, polys_I, segl_I, segr_I, tan_I, supp_J, polys_J, segl_J,
                                segr_J, tan_J, gl_t, gl_w, D1);

    // Per-union tables, still holding the lock: midpoints (image variants),
    // then nodes and lengths, I union first.
    check_table_size(nSegI, 3 * std::max<std::size_t>(n_qp, 1));
    check_table_size(nSegJ, 3 * std::max<std::size_t>(n_qp, 1));
    std::vector<double> midI, midJ;
    if constexpr (WEIGHTED) {
        offedge_midpoints(segl_I.data(), segr_I.data(), nSegI, midI);
        offedge_midpoints(segl_J.data(), segr_J.data(), nSegJ, midJ);
    }
    SegNodes tabI, tabJ;
    segment_precompute(segl_I.data(), segr_I.data(), nSegI, gl_t.data(), n_qp, tabI);
    segment_precompute(segl_J.data(), segr_J.data(), nSegJ, gl_t.data(), n_qp, tabJ);

    py::array_t<cd> Z({ssz(nI), ssz(nJ)});
    cd *Zd = Z.mutable_data();
    OffedgeCall c{};
    c.supp_I = supp_I.data();
    c.supp_J = supp_J.data();
    c.polys_I = polys_I.data();
    c.polys_J = polys_J.data();
    c.tan_I = tan_I.data();
    c.tan_J = tan_J.data();
    c.posI = tabI.pos.data();
    c.posJ = tabJ.pos.data();
    c.lenI = tabI.len.data();
    c.lenJ = tabJ.len.data();
    c.midI = midI.data();
    c.midJ = midJ.data();
    c.gl_t = gl_t.data();
    c.gl_w = gl_w.data();
    if constexpr (EK) {
        c.group_I = group_I->data();
        c.group_J = group_J->data();
    }
    c.n_qp = n_qp;
    c.a_squared = a_squared;
    c.k = k;
    c.eps_t = eps_t;
    c.phi_c0 = phi_c0;
    c.phi_c1 = phi_c1;
    {
        py::gil_scoped_release release;
        const double omega_mu = omega * mu_;
        const double inv_omega_eps = 1.0 / (omega * eps_);
        if constexpr (EK) {
            c.a2_ek = a_ek * a_ek;
            c.a4_ek = c.a2_ek * c.a2_ek;
        }
        CancelState cancel(cancel_flag);
        const std::ptrdiff_t ni = static_cast<std::ptrdiff_t>(nI);
        const std::ptrdiff_t nj = static_cast<std::ptrdiff_t>(nJ);
#pragma omp parallel for collapse(2) schedule(static)
        for (std::ptrdiff_t m = 0; m < ni; ++m) {
            for (std::ptrdiff_t n = 0; n < nj; ++n) {
                if (cancel.skip_item())
                    continue;
                Zd[m * nj + n] = offedge_cell<D, WEIGHTED, EK>(
                    c, static_cast<std::size_t>(m), static_cast<std::size_t>(n), omega_mu,
                    inv_omega_eps);
            }
        }
        cancel.throw_if_aborted();
    }
    return Z;
}

} // namespace

template <int D, bool WEIGHTED>
py::array_t<cd> bspline_assemble_offedge_block_kernel(
    const i64_array &supp_I, const f64_array &polys_I, const f64_array &segl_I,
    const f64_array &segr_I, const f64_array &tan_I, const i64_array &supp_J,
    const f64_array &polys_J, const f64_array &segl_J, const f64_array &segr_J,
    const f64_array &tan_J, double a_squared, double k, double omega, double eps_, double mu_,
    const f64_array &gl_t, const f64_array &gl_w, std::uintptr_t cancel_flag, cd eps_t,
    cd phi_c0, cd phi_c1) {
    return offedge_block_host<D, WEIGHTED, false>(
        supp_I, polys_I, segl_I, segr_I, tan_I, supp_J, polys_J, segl_J, segr_J, tan_J,
        a_squared, k, omega, eps_, mu_, gl_t, gl_w, nullptr, nullptr, 0.0, cancel_flag, eps_t,
        phi_c0, phi_c1);
}

template <int D, bool WEIGHTED>
py::array_t<cd> bspline_assemble_offedge_block_kernel_ek(
    const i64_array &supp_I, const f64_array &polys_I, const f64_array &segl_I,
    const f64_array &segr_I, const f64_array &tan_I, const i64_array &supp_J,
    const f64_array &polys_J, const f64_array &segl_J, const f64_array &segr_J,
    const f64_array &tan_J, double a_squared, double k, double omega, double eps_, double mu_,
    const f64_array &gl_t, const f64_array &gl_w, const i64_array &group_I,
    const i64_array &group_J, double a_ek, std::uintptr_t cancel_flag, cd eps_t, cd phi_c0,
    cd phi_c1) {
    return offedge_block_host<D, WEIGHTED, true>(
        supp_I, polys_I, segl_I, segr_I, tan_I, supp_J, polys_J, segl_J, segr_J, tan_J,
        a_squared, k, omega, eps_, mu_, gl_t, gl_w, &group_I, &group_J, a_ek, cancel_flag, eps_t,
        phi_c0, phi_c1);
}

#define OFFEDGE_ARGS                                                                           \
    supp_I, polys_I, segl_I, segr_I, tan_I, supp_J, polys_J, segl_J, segr_J, tan_J, a_squared, \
        k, omega, eps, mu

py::array_t<cd> bspline_assemble_offedge_block(
    const i64_array &supp_I, const f64_array &polys_I, const f64_array &segl_I,
    const f64_array &segr_I, const f64_array &tan_I, const i64_array &supp_J,
    const f64_array &polys_J, const f64_array &segl_J, const f64_array &segr_J,
    const f64_array &tan_J, double a_squared, double k, double omega, double eps, double mu,
    int max_d, const f64_array &gl_t, const f64_array &gl_w, std::uintptr_t cancel_flag) {
    switch (max_d) {
    case 1:
        return bspline_assemble_offedge_block_kernel<1, false>(OFFEDGE_ARGS, gl_t, gl_w,
                                                               cancel_flag, 0.0, 0.0, 0.0);
    case 2:
        return bspline_assemble_offedge_block_kernel<2, false>(OFFEDGE_ARGS, gl_t, gl_w,
                                                               cancel_flag, 0.0, 0.0, 0.0);
    default:
        throw_degree_error("bspline_assemble_offedge_block");
    }
}

py::array_t<cd> bspline_assemble_offedge_block_refl(
    const i64_array &supp_I, const f64_array &polys_I, const f64_array &segl_I,
    const f64_array &segr_I, const f64_array &tan_I, const i64_array &supp_J,
    const f64_array &polys_J, const f64_array &segl_J, const f64_array &segr_J,
    const f64_array &tan_J, double a_squared, double k, double omega, double eps, double mu,
    int max_d, const f64_array &gl_t, const f64_array &gl_w, cd eps_t, cd phi_c0, cd phi_c1,
    std::uintptr_t cancel_flag) {
    switch (max_d) {
    case 1:
        return bspline_assemble_offedge_block_kernel<1, true>(OFFEDGE_ARGS, gl_t, gl_w,
                                                              cancel_flag, eps_t, phi_c0, phi_c1);
    case 2:
        return bspline_assemble_offedge_block_kernel<2, true>(OFFEDGE_ARGS, gl_t, gl_w,
                                                              cancel_flag, eps_t, phi_c0, phi_c1);
    default:
        throw_degree_error("bspline_assemble_offedge_block_refl");
    }
}

py::array_t<cd> bspline_assemble_offedge_block_ek(
    const i64_array &supp_I, const f64_array &polys_I, const f64_array &segl_I,
    const f64_array &segr_I, const f64_array &tan_I, const i64_array &supp_J,
    const f64_array &polys_J, const f64_array &segl_J, const f64_array &segr_J,
    const f64_array &tan_J, double a_squared, double k, double omega, double eps, double mu,
    int max_d, const f64_array &gl_t, const f64_array &gl_w, const i64_array &group_I,
    const i64_array &group_J, double a_ek, std::uintptr_t cancel_flag) {
    switch (max_d) {
    case 1:
        return bspline_assemble_offedge_block_kernel_ek<1, false>(
            OFFEDGE_ARGS, gl_t, gl_w, group_I, group_J, a_ek, cancel_flag, 0.0, 0.0, 0.0);
    case 2:
        return bspline_assemble_offedge_block_kernel_ek<2, false>(
            OFFEDGE_ARGS, gl_t, gl_w, group_I, group_J, a_ek, cancel_flag, 0.0, 0.0, 0.0);
    default:
        throw_degree_error("bspline_assemble_offedge_block_ek");
    }
}

py::array_t<cd> bspline_assemble_offedge_block_refl_ek(
    const i64_array &supp_I, const f64_array &polys_I, const f64_array &segl_I,
    const f64_array &segr_I, const f64_array &tan_I, const i64_array &supp_J,
    const f64_array &polys_J, const f64_array &segl_J, const f64_array &segr_J,
    const f64_array &tan_J, double a_squared, double k, double omega, double eps, double mu,
    int max_d, const f64_array &gl_t, const f64_array &gl_w, const i64_array &group_I,
    const i64_array &group_J, double a_ek, cd eps_t, cd phi_c0, cd phi_c1,
    std::uintptr_t cancel_flag) {
    switch (max_d) {
    case 1:
        return bspline_assemble_offedge_block_kernel_ek<1, true>(
            OFFEDGE_ARGS, gl_t, gl_w, group_I, group_J, a_ek, cancel_flag, eps_t, phi_c0, phi_c1);
    case 2:
        return bspline_assemble_offedge_block_kernel_ek<2, true>(
            OFFEDGE_ARGS, gl_t, gl_w, group_I, group_J, a_ek, cancel_flag, eps_t, phi_c0, phi_c1);
    default:
        throw_degree_error("bspline_assemble_offedge_block_refl_ek");
    }
}

#undef OFFEDGE_ARGS
