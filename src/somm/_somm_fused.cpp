// Fused B-spline remainder block: the remainder grid interpolated and
// projected at every pair of quadrature nodes, reduced to segment-pair
// moments and assembled with the basis tables into Q, the moment slab held
// for one band of observer segments at a time.
#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include <omp.h>

#include "_somm_fused_tile_inline.h"
#include "_somm_proj.h"

namespace {

using somm_proj::cd;
using somm_proj::GridView;

std::size_t checked_mul(std::size_t a, std::size_t b) {
    std::size_t r;
    if (__builtin_mul_overflow(a, b, &r))
        throw std::runtime_error("remainder block scratch size overflows");
    return r;
}

} // namespace

py::array_t<cd> sommerfeld_remainder_bspline_Q(
    const f64_array &obs_nodes, const f64_array &obs_tang, const f64_array &W_obs,
    const f64_array &src_nodes, const f64_array &src_tang, const f64_array &W_src,
    const i64_array &loc_I, const f64_array &pI, const i64_array &loc_J, const f64_array &pJ,
    double ground_z, double k, double r1_max, double r_break, double th_split, double r_near,
    const f64_array &reg_r0, const f64_array &reg_dr, const f64_array &reg_th0,
    const f64_array &reg_dth, const std::vector<c128_array> &reg_vals,
    std::uintptr_t cancel_flag, std::size_t max_jf_bytes) {
    obs_nodes.unchecked<3>();
    obs_tang.unchecked<2>();
    W_obs.unchecked<3>();
    src_nodes.unchecked<3>();
    src_tang.unchecked<2>();
    W_src.unchecked<3>();
    loc_I.unchecked<2>();
    loc_J.unchecked<2>();
    pI.unchecked<3>();
    pJ.unchecked<3>();
    const py::ssize_t nsI = obs_nodes.shape(0), nsJ = src_nodes.shape(0);
    const py::ssize_t q = obs_nodes.shape(1), d1 = W_obs.shape(0);
    const py::ssize_t nI = loc_I.shape(0), nJ = loc_J.shape(0);
    if (obs_nodes.shape(2) != 3 || src_nodes.shape(2) != 3 || src_nodes.shape(1) != q)
        throw std::runtime_error("obs/src nodes must be (n_seg, q, 3), same q");
    if (W_obs.shape(1) != nsI || W_obs.shape(2) != q || W_src.shape(0) != d1 ||
        W_src.shape(1) != nsJ || W_src.shape(2) != q)
        throw std::runtime_error("W_obs/W_src inconsistent with nodes/degree");
    if (loc_I.shape(1) != d1 || loc_J.shape(1) != d1 || pI.shape(1) != d1 || pI.shape(2) != d1 ||
        pJ.shape(1) != d1 || pJ.shape(2) != d1)
        throw std::runtime_error("loc/polys inconsistent with degree");
    somm_proj::view_lattice(reg_r0, reg_dr, reg_th0, reg_dth);
    const GridView G = somm_proj::build_grid_view(r1_max, r_break, th_split, r_near, reg_r0,
                                                  reg_dr, reg_th0, reg_dth, reg_vals);
    // Read per segment and per basis from worker threads.
    if (obs_tang.shape(0) != nsI || obs_tang.shape(1) != 3 || src_tang.shape(0) != nsJ ||
        src_tang.shape(1) != 3)
        throw std::runtime_error("obs_tang must be (nsI, 3) and src_tang (nsJ, 3)");
    if (pI.shape(0) != nI || pJ.shape(0) != nJ)
        throw std::runtime_error("pI and pJ must have one row per basis of loc_I and loc_J");

    const std::size_t D1 = static_cast<std::size_t>(d1), Q_ = static_cast<std::size_t>(q);
    const std::size_t NSI = static_cast<std::size_t>(nsI), NSJ = static_cast<std::size_t>(nsJ);
    const std::size_t row_elems = checked_mul(checked_mul(D1, D1), NSJ);
    const std::size_t row_bytes = checked_mul(row_elems, sizeof(cd));
    const std::size_t qq = checked_mul(Q_, Q_), dq = checked_mul(D1, Q_);
    if (qq + dq < qq)
        throw std::runtime_error("remainder block scratch size overflows");
    // Slots rounded up to whole cache-line pairs: each team member rewrites
    // its block for every source segment.
    const std::size_t slot_len = (qq + dq + 7) & ~std::size_t(7);
    if (slot_len < qq + dq)
        throw std::runtime_error("remainder block scratch size overflows");
    const std::size_t budget = max_jf_bytes == 0 ? std::size_t(67108864) : max_jf_bytes;
    std::size_t band;
    if (row_bytes == 0)
        band = NSI;
    else
        band = budget < row_bytes ? 1 : std::min(budget / row_bytes, NSI);
    band = std::max<std::size_t>(band, 1);
    // One field block and one row of source-side sums per team member, so
    // nothing in the region allocates. A band has at most `band` observer
    // segments, and the first region's team no more members.
    const int n_slots = scratch_slots(band);
    const std::size_t scratch_len =
        NSI == 0 ? 0 : checked_mul(slot_len, static_cast<std::size_t>(n_slots));

    py::array_t<cd> Qarr({nI, nJ});
    cd *Qd = Qarr.mutable_data();
    std::fill(Qd, Qd + nI * nJ, cd(0.0, 0.0));

    const double *onodes = obs_nodes.data(), *otan = obs_tang.data(), *wo = W_obs.data();
    const double *snodes = src_nodes.data(), *ws = W_src.data();
    const double *stan = src_tang.data();
    const std::int64_t *li = loc_I.data(), *lj = loc_J.data();
    const double *pi = pI.data(), *pj = pJ.data();
    {
        py::gil_scoped_release release;
        std::vector<double> sux(NSJ), suy(NSJ), sth(NSJ), stz(NSJ);
        for (std::size_t j = 0; j < NSJ; ++j)
            somm_proj::tangent_decomp(stan[3 * j], stan[3 * j + 1], stan[3 * j + 2], sux[j],
                                      suy[j], sth[j], stz[j]);

        std::vector<cd> Jf(row_elems * band, cd(0.0, 0.0));
        std::vector<cd> scratch(scratch_len, cd(0.0, 0.0));
        std::vector<std::int64_t> rows;
        rows.reserve(std::min(static_cast<std::size_t>(nI), (band + 1) * D1));

        cd *jf = Jf.data();
        cd *scr = scratch.data();
        CancelState cancel(cancel_flag);
        for (std::size_t i0 = 0; i0 < NSI; i0 += band) {
            const std::size_t i1 = std::min(i0 + band, NSI), ib = i1 - i0;
            const std::size_t pP_stride = ib * NSJ;
#pragma omp parallel num_threads(n_slots)
            {
                // The clause bounds the team by the slots.
                cd *blk = scr + static_cast<std::size_t>(omp_get_thread_num()) * slot_len;
                cd *inner = blk + qq;
                somm_proj::FusedTile tile;
#pragma omp for schedule(dynamic, 1)
                for (std::ptrdiff_t ii = static_cast<std::ptrdiff_t>(i0);
                     ii < static_cast<std::ptrdiff_t>(i1); ++ii) {
                    if (cancel.skip_item())
                        continue;
                    const std::size_t i = static_cast<std::size_t>(ii);
                    const double *t = otan + 3 * i;
                    const double *on = onodes + i * Q_ * 3;
                    for (std::size_t j = 0; j < NSJ; ++j) {
                        somm_proj::fused_pair_block(G, ground_z, k, on, t, snodes + j * Q_ * 3,
                                                    Q_, sux[j], suy[j], sth[j], stz[j], tile,
                                                    blk);
                        // Source-side sums do not depend on the observer power.
                        for (std::size_t P = 0; P < D1; ++P) {
                            const double *w = ws + (P * NSJ + j) * Q_;
                            for (std::size_t kq = 0; kq < Q_; ++kq) {
                                const cd *b = blk + kq * Q_;
                                cd acc = 0.0;
                                for (std::size_t l = 0; l < Q_; ++l)
                                    acc += b[l] * w[l];
                                inner[P * Q_ + kq] = acc;
                            }
                        }
                        for (std::size_t p = 0; p < D1; ++p) {
                            const double *w = wo + (p * NSI + i) * Q_;
                            for (std::size_t P = 0; P < D1; ++P) {
                                const cd *in = inner + P * Q_;
                                cd acc = 0.0;
                                for (std::size_t kq = 0; kq < Q_; ++kq)
                                    acc += w[kq] * in[kq];
                                jf[(p * D1 + P) * pP_stride + (i - i0) * NSJ + j] = acc;
                            }
                        }
                    }
                }
            }
            cancel.throw_if_aborted();

            rows.clear();
            const std::int64_t lo = static_cast<std::int64_t>(i0);
            const std::int64_t hi = static_cast<std::int64_t>(i1);
            for (py::ssize_t m = 0; m < nI; ++m) {
                const std::int64_t *lm = li + m * d1;
                for (std::size_t a = 0; a < D1; ++a)
                    if (lm[a] >= lo && lm[a] < hi) {
                        rows.push_back(m);
                        break;
                    }
            }
            const std::ptrdiff_t n_rows = static_cast<std::ptrdiff_t>(rows.size());
            const std::int64_t *rp = rows.data();
            const std::int64_t nsj = static_cast<std::int64_t>(nsJ);
#pragma omp parallel for schedule(static)
            for (std::ptrdiff_t r = 0; r < n_rows; ++r) {
                if (cancel.skip_item())
                    continue;
                const std::size_t m = static_cast<std::size_t>(rp[r]);
                const std::int64_t *lm = li + m * D1;
                const double *pm = pi + m * D1 * D1;
                cd *qrow = Qd + m * static_cast<std::size_t>(nJ);
                for (py::ssize_t n = 0; n < nJ; ++n) {
                    const std::int64_t *ln = lj + n * d1;
                    const double *pn = pj + n * d1 * d1;
                    cd acc = qrow[n];
                    for (std::size_t a = 0; a < D1; ++a) {
                        const std::int64_t sa = lm[a];
                        if (sa < lo || sa >= hi)
                            continue;
                        const cd *jrow = jf + static_cast<std::size_t>(sa - lo) * NSJ;
                        for (std::size_t b = 0; b < D1; ++b) {
                            const std::int64_t sb = ln[b];
                            if (sb < 0 || sb >= nsj)
                                continue;
                            const cd *cell = jrow + static_cast<std::size_t>(sb);
                            cd term = 0.0;
                            for (std::size_t p = 0; p < D1; ++p) {
                                cd in = 0.0;
                                for (std::size_t P = 0; P < D1; ++P)
                                    in += pn[b * D1 + P] * cell[(p * D1 + P) * pP_stride];
                                term += pm[a * D1 + p] * in;
                            }
                            acc += term;
                        }
                    }
                    qrow[n] = acc;
                }
            }
            cancel.throw_if_aborted();
        }
    }
    return Qarr;
}

