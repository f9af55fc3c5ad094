// Full-kernel moment tensors of segment pairs by the tiled tensor-product
// Gauss rule: one work item per segment pair (i, j), for a real, complex or
// swept wavenumber, with the extended-kernel factor on eligible pairs. J is
// row-major (D+1, D+1, N_i, N_j), with a leading wavenumber axis when swept.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/_accel_core.h"
#include "bspline/_bspline_combine_inline.h"
#include "bspline/_bspline_ek_factor_inline.h"
#include "bspline/_bspline_tile_inline.h"

namespace bspline {

// Everything a work item reads: the endpoint tables (N, 3) of both sides,
// the rule, the labels, the constants, and the node tables the region
// builds from them.
struct MomentCall {
    const double *seg_l_i, *seg_r_i, *seg_l_j, *seg_r_j;
    const double *pos_i, *pos_j, *len_i, *len_j;
    const double *w_i, *w_j, *pw_i, *pw_j; // per-node weight factors (SegNodes)
    const double *gl_t, *gl_w;
    const std::int64_t *group_i, *group_j; // null without the extended kernel
    std::size_t n_i, n_j, n_qp;
    double a_squared, a2_ek, a4_ek;
};

// Single wavenumber: one running sum per moment across all tiles.
template <int D, bool COMPLEX_K, bool EK>
inline void full_moments_pair(const MomentCall &c, std::size_t i, std::size_t j, double k,
                              double k_im, cd *Jd) {
    constexpr int NP = (D + 1) * (D + 1);
    Tile<D> tl;
    double acc_re[NP] = {}, acc_im[NP] = {};
    bool eligible = false;
    if constexpr (EK)
        eligible = ek_eligible(c.group_i[i], c.group_j[j]);
    const NodeRows node_i = node_rows(c.pos_i, c.w_i, c.pw_i, i, c.n_qp);
    const NodeRows node_j = node_rows(c.pos_j, c.w_j, c.pw_j, j, c.n_qp);
    const std::size_t n_pairs = c.n_qp * c.n_qp;
    for (std::size_t base = 0; base < n_pairs; base += BSPLINE_QR_TILE) {
        const std::size_t m = std::min(BSPLINE_QR_TILE, n_pairs - base);
        std::size_t q = base / c.n_qp, r = base % c.n_qp;
        const std::size_t r0 = r;
        pair_pass<D>(tl, m, q, r, node_i, node_j, c.n_qp, c.a_squared);
        if constexpr (COMPLEX_K) {
            // e^{-jkR} = e^{k_im R} e^{-j k_re R}; the decay stays scalar.
            double decay[BSPLINE_QR_TILE];
            phase_pass(tl.R, tl.phases, k, m);
            accel::cos_pass(tl.phases, tl.cos_phases, m);
            accel::sin_pass(tl.phases, tl.sin_phases, m);
            for (std::size_t t = 0; t < m; ++t)
                decay[t] = std::exp(k_im * tl.R[t]);
            for (std::size_t t = 0; t < m; ++t) {
                const double sc = (BSPLINE_INV_4PI / tl.R[t]) * decay[t];
                tl.G_re[t] = sc * tl.cos_phases[t];
                tl.G_im[t] = sc * tl.sin_phases[t];
            }
        } else {
            real_kernel_passes<D>(tl, k, m);
        }
        if (eligible) {
            double t1v[BSPLINE_QR_TILE], t2v[BSPLINE_QR_TILE];
            ek_t_pass(tl.R, c.a2_ek, c.a4_ek, t1v, t2v, m);
            ek_factor_pass(tl.R, t1v, t2v, k, tl.G_re, tl.G_im, m);
        }
        accumulate<D>(tl, m, r0, node_j, c.n_qp, acc_re, acc_im);
    }
    const std::size_t stride = c.n_i * c.n_j;
    cd *cell = Jd + i * c.n_j + j;
    for (int idx = 0; idx < NP; ++idx)
        cell[idx * stride] = cd(acc_re[idx], acc_im[idx]);
}

// Swept wavenumbers: the geometry of a tile is formed once and serves every
// k; each tile's sums start from zero and are stored (first tile) or added.
template <int D, bool EK>
inline void swept_moments_pair(const MomentCall &c, std::size_t i, std::size_t j,
                               const double *k_arr, std::size_t n_k, cd *Jd) {
    constexpr int NP = (D + 1) * (D + 1);
    Tile<D> tl;
    double inv_R_4pi[BSPLINE_QR_TILE];
    double t1v[BSPLINE_QR_TILE], t2v[BSPLINE_QR_TILE];
    bool eligible = false;
    if constexpr (EK)
        eligible = ek_eligible(c.group_i[i], c.group_j[j]);
    const NodeRows node_i = node_rows(c.pos_i, c.w_i, c.pw_i, i, c.n_qp);
    const NodeRows node_j = node_rows(c.pos_j, c.w_j, c.pw_j, j, c.n_qp);
    const std::size_t n_pairs = c.n_qp * c.n_qp;
    const std::size_t stride = c.n_i * c.n_j;
    cd *cell0 = Jd + i * c.n_j + j;
    bool first_chunk = true;
    for (std::size_t base = 0; base < n_pairs; base += BSPLINE_QR_TILE) {
        const std::size_t m = std::min(BSPLINE_QR_TILE, n_pairs - base);
        std::size_t q = base / c.n_qp, r = base % c.n_qp;
        const std::size_t r0 = r;
        pair_pass<D>(tl, m, q, r, node_i, node_j, c.n_qp, c.a_squared);
        weight_pass<D>(tl, m, r0, node_j, c.n_qp);
        for (std::size_t t = 0; t < m; ++t)
            inv_R_4pi[t] = BSPLINE_INV_4PI / tl.R[t];
        if (eligible)
            ek_t_pass(tl.R, c.a2_ek, c.a4_ek, t1v, t2v, m);
        for (std::size_t kk = 0; kk < n_k; ++kk) {
            const double k = k_arr[kk];
            phase_pass(tl.R, tl.phases, k, m);
            accel::cos_pass(tl.phases, tl.cos_phases, m);
            accel::sin_pass(tl.phases, tl.sin_phases, m);
            for (std::size_t t = 0; t < m; ++t) {
                tl.G_re[t] = inv_R_4pi[t] * tl.cos_phases[t];
                tl.G_im[t] = inv_R_4pi[t] * tl.sin_phases[t];
            }
            if (eligible)
                ek_factor_pass(tl.R, t1v, t2v, k, tl.G_re, tl.G_im, m);
            double sr[NP] = {}, si[NP] = {};
            accumulate_stored<D>(tl, m, sr, si);
            cd *cell = cell0 + kk * NP * stride;
            for (int idx = 0; idx < NP; ++idx) {
                if (first_chunk)
                    cell[idx * stride] = cd(sr[idx], si[idx]);
                else
                    cell[idx * stride] += cd(sr[idx], si[idx]);
            }
        }
        first_chunk = false;
    }
    if (n_pairs == 0)
        for (std::size_t kk = 0; kk < n_k; ++kk)
            for (int idx = 0; idx < NP; ++idx)
                cell0[(kk * NP + idx) * stride] = 0.0;
}

// Serial below this many node pairs (times wavenumbers): 4 threads paid from
// 8 x 8 segments at n_qp 8 (24 -> 20 us), not at 6 x 6 (15 us both).
constexpr std::size_t MOMENTS_MIN_WORK = 4096;

// Segment precompute (before the region: nothing inside allocates) and the
// parallel region over the N_i x N_j pairs, n_k wavenumbers each.
template <class PairFn>
inline void run_moment_region(MomentCall &c, std::size_t n_k, PairFn &&pair) {
    SegNodes si, sj;
    segment_precompute(c.seg_l_i, c.seg_r_i, c.n_i, c.gl_t, c.gl_w, c.n_qp, si);
    segment_precompute(c.seg_l_j, c.seg_r_j, c.n_j, c.gl_t, c.gl_w, c.n_qp, sj);
    c.pos_i = si.pos.data();
    c.pos_j = sj.pos.data();
    c.len_i = si.len.data();
    c.len_j = sj.len.data();
    c.w_i = si.w.data();
    c.w_j = sj.w.data();
    c.pw_i = si.pw.data();
    c.pw_j = sj.pw.data();
    const std::ptrdiff_t ni = static_cast<std::ptrdiff_t>(c.n_i);
    const std::ptrdiff_t nj = static_cast<std::ptrdiff_t>(c.n_j);
    const std::size_t items = static_cast<std::size_t>(ni) * static_cast<std::size_t>(nj);
    const int chunk = bspline_pair_chunk(items);
    const int threads =
        region_threads(items, work_product(items, c.n_qp * c.n_qp * n_k), MOMENTS_MIN_WORK);
#pragma omp parallel for collapse(2) schedule(dynamic, chunk) num_threads(threads)
    for (std::ptrdiff_t i = 0; i < ni; ++i)
        for (std::ptrdiff_t j = 0; j < nj; ++j)
            pair(static_cast<std::size_t>(i), static_cast<std::size_t>(j));
}

// J (D+1, D+1, N_i, N_j) at one wavenumber k + j k_im (k_im used only when
// COMPLEX_K).
template <int D, bool COMPLEX_K, bool EK>
inline void full_moments(MomentCall c, double k, double k_im, cd *J) {
    run_moment_region(c, 1, [&](std::size_t i, std::size_t j) {
        full_moments_pair<D, COMPLEX_K, EK>(c, i, j, k, k_im, J);
    });
}

// J (n_k, D+1, D+1, N_i, N_j) over the real wavenumbers k_arr[0..n_k).
template <int D, bool EK>
inline void swept_moments(MomentCall c, const double *k_arr, std::size_t n_k, cd *J) {
    run_moment_region(c, n_k, [&](std::size_t i, std::size_t j) {
        swept_moments_pair<D, EK>(c, i, j, k_arr, n_k, J);
    });
}

} // namespace bspline
