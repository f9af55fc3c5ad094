// Fused B-spline remainder block: the remainder grid interpolated and
// projected at every pair of quadrature nodes, reduced to segment-pair
// moments and assembled with the basis tables into Q, the moment slab held
// for one band of observer segments at a time. The scratch plan, the two
// regions of a band and the banded driver; plain pointers and extents only,
// the entry has checked every table before the call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <omp.h>

#include "common/_accel_core.h"
#include "common/_util_inline.h"
#include "somm/_somm_fused_tile_inline.h"
#include "somm/_somm_proj_inline.h"

namespace somm {

using somm_proj::cd;
using somm_proj::GridView;

// The tables of one block, row-major: nodes (ns, q, 3), tangents (ns, 3),
// moment weights (d1, ns, q) per side, support maps (n, d1) and polynomial
// tables (n, d1, d1) per side, d1 = d + 1.
struct FusedCall {
    const double *obs_nodes, *obs_tang, *W_obs;
    const double *src_nodes, *src_tang, *W_src;
    const std::int64_t *loc_I, *loc_J;
    const double *pI, *pJ;
    std::size_t nsI, nsJ, q, d1, nI, nJ;
    double ground_z, k;
};

// Sizes of the moment slab and of the per-thread scratch. fits is false when
// one of them does not fit in size_t; the other fields are then unset.
struct FusedPlan {
    bool fits;
    std::size_t row_elems;   // moments of one observer segment: d1^2 nsJ
    std::size_t qq;          // pair field block of one segment pair: q^2
    std::size_t slot_len;    // the block and d1 q source-side sums, padded
    std::size_t band;        // observer segments per band
    int n_slots;             // team of the first region
    std::size_t scratch_len; // n_slots slots
};

// Serial below this many node pairs of a band: 2 threads paid from 12 x 11
// segments at q = 3 (95 -> 76 us), not at 8 x 7 (46 -> 47 us).
constexpr std::size_t FUSED_MOMENTS_MIN_WORK = 1024;
// Serial below this many entries of a band's rows: the windowed assembly's
// count (the same slot-pair sums per entry), not measured on its own.
constexpr std::size_t FUSED_ASSEMBLY_MIN_ENTRIES = 4096;

// The band keeps the slab within max_jf_bytes (0: 64 MiB), one observer
// segment when even that is over the budget.
inline FusedPlan fused_plan(std::size_t d1, std::size_t q, std::size_t nsI, std::size_t nsJ,
                            std::size_t max_jf_bytes) {
    constexpr std::size_t too_big = std::numeric_limits<std::size_t>::max();
    FusedPlan p{};
    const std::size_t dd = accel::size_product(d1, d1);
    p.row_elems = accel::size_product(dd, nsJ);
    const std::size_t row_bytes = accel::size_product(p.row_elems, sizeof(cd));
    p.qq = accel::size_product(q, q);
    const std::size_t dq = accel::size_product(d1, q);
    if (dd == too_big || p.row_elems == too_big || row_bytes == too_big || p.qq == too_big ||
        dq == too_big || p.qq + dq < p.qq)
        return p;
    // Slots rounded up to whole cache-line pairs: each team member rewrites
    // its block for every source segment.
    p.slot_len = (p.qq + dq + 7) & ~std::size_t(7);
    if (p.slot_len < p.qq + dq)
        return p;
    const std::size_t budget = max_jf_bytes == 0 ? std::size_t(67108864) : max_jf_bytes;
    if (row_bytes == 0)
        p.band = nsI;
    else
        p.band = budget < row_bytes ? 1 : std::min(budget / row_bytes, nsI);
    p.band = std::max<std::size_t>(p.band, 1);
    // One field block and one row of source-side sums per team member, so
    // nothing in the region allocates. A band has at most `band` observer
    // segments, and the first region's team no more members (one for a
    // small band).
    p.n_slots = region_threads(p.band, work_product(work_product(p.band, nsJ), p.qq),
                               FUSED_MOMENTS_MIN_WORK);
    p.scratch_len =
        nsI == 0 ? 0 : accel::size_product(p.slot_len, static_cast<std::size_t>(p.n_slots));
    p.fits = p.scratch_len != too_big;
    return p;
}

// Source tangents split once per source segment.
struct SourceTangents {
    std::vector<double> ux, uy, th, tz;

    SourceTangents(const double *tan, std::size_t n) : ux(n), uy(n), th(n), tz(n) {
        for (std::size_t j = 0; j < n; ++j)
            somm_proj::tangent_decomp(tan[3 * j], tan[3 * j + 1], tan[3 * j + 2], ux[j], uy[j],
                                      th[j], tz[j]);
    }
};

// First region of a band: the moments of observer segments i0 .. i1-1
// against every source segment into jf, laid out [p][P][i - i0][j].
inline void fused_moment_band(const FusedCall &c, const GridView &G, const FusedPlan &plan,
                              const SourceTangents &st, std::size_t i0, std::size_t i1, cd *jf,
                              cd *scr, CancelState &cancel) {
    const std::size_t D1 = c.d1, Q_ = c.q, NSI = c.nsI, NSJ = c.nsJ;
    const std::size_t qq = plan.qq, slot_len = plan.slot_len;
    const std::size_t pP_stride = (i1 - i0) * NSJ;
    const double *onodes = c.obs_nodes, *otan = c.obs_tang, *wo = c.W_obs;
    const double *snodes = c.src_nodes, *ws = c.W_src;
    const double *sux = st.ux.data(), *suy = st.uy.data(), *sth = st.th.data(),
                 *stz = st.tz.data();
    const double ground_z = c.ground_z, k = c.k;
#pragma omp parallel num_threads(plan.n_slots)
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
                somm_proj::fused_pair_block(G, ground_z, k, on, t, snodes + j * Q_ * 3, Q_,
                                            sux[j], suy[j], sth[j], stz[j], tile, blk);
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
}

// The observer bases, ascending, with a support slot in [i0, i1).
inline void touched_rows(const FusedCall &c, std::size_t i0, std::size_t i1,
                         std::vector<std::int64_t> &rows) {
    rows.clear();
    const std::int64_t lo = static_cast<std::int64_t>(i0);
    const std::int64_t hi = static_cast<std::int64_t>(i1);
    for (std::size_t m = 0; m < c.nI; ++m) {
        const std::int64_t *lm = c.loc_I + m * c.d1;
        for (std::size_t a = 0; a < c.d1; ++a)
            if (lm[a] >= lo && lm[a] < hi) {
                rows.push_back(static_cast<std::int64_t>(m));
                break;
            }
    }
}

// Second region of a band: each listed row of Q (nI, nJ) receives the terms
// of its slots in [i0, i1), in ascending slot a, then b; source slots outside
// the source segments contribute nothing.
inline void fused_assembly_band(const FusedCall &c, std::size_t i0, std::size_t i1,
                                const std::int64_t *rp, std::size_t n_listed, const cd *jf,
                                cd *Qd, CancelState &cancel) {
    const std::size_t D1 = c.d1, NSJ = c.nsJ;
    const std::size_t pP_stride = (i1 - i0) * NSJ;
    const std::ptrdiff_t nJ = static_cast<std::ptrdiff_t>(c.nJ);
    const std::ptrdiff_t d1 = static_cast<std::ptrdiff_t>(c.d1);
    const std::int64_t *li = c.loc_I, *lj = c.loc_J;
    const double *pi = c.pI, *pj = c.pJ;
    const std::int64_t lo = static_cast<std::int64_t>(i0);
    const std::int64_t hi = static_cast<std::int64_t>(i1);
    const std::int64_t nsj = static_cast<std::int64_t>(NSJ);
    const std::ptrdiff_t n_rows = static_cast<std::ptrdiff_t>(n_listed);
    const int threads =
        region_threads(n_listed, work_product(n_listed, c.nJ), FUSED_ASSEMBLY_MIN_ENTRIES);
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::ptrdiff_t r = 0; r < n_rows; ++r) {
        if (cancel.skip_item())
            continue;
        const std::size_t m = static_cast<std::size_t>(rp[r]);
        const std::int64_t *lm = li + m * D1;
        const double *pm = pi + m * D1 * D1;
        cd *qrow = Qd + m * static_cast<std::size_t>(nJ);
        for (std::ptrdiff_t n = 0; n < nJ; ++n) {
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
}

// Adds the block into Q (nI, nJ), band after band; plan from fused_plan with
// fits set. Throws AbortedError after the region in which a stop was seen.
inline void fused_block(const FusedCall &c, const GridView &G, const FusedPlan &plan, cd *Qd,
                        std::uintptr_t cancel_flag) {
    const SourceTangents st(c.src_tang, c.nsJ);
    std::vector<cd> Jf(plan.row_elems * plan.band, cd(0.0, 0.0));
    std::vector<cd> scratch(plan.scratch_len, cd(0.0, 0.0));
    std::vector<std::int64_t> rows;
    rows.reserve(std::min(c.nI, accel::size_product(plan.band + 1, c.d1)));
    CancelState cancel(cancel_flag);
    for (std::size_t i0 = 0; i0 < c.nsI; i0 += plan.band) {
        const std::size_t i1 = std::min(i0 + plan.band, c.nsI);
        fused_moment_band(c, G, plan, st, i0, i1, Jf.data(), scratch.data(), cancel);
        cancel.throw_if_aborted();
        touched_rows(c, i0, i1, rows);
        fused_assembly_band(c, i0, i1, rows.data(), rows.size(), Jf.data(), Qd, cancel);
        cancel.throw_if_aborted();
    }
}

} // namespace somm
