// Segment precompute and the passes of the tiled segment-pair quadrature,
// shared by every full-kernel moment kernel and the fused off-edge blocks.
// Sums run in flat pair order (observer node outer, source node inner) and
// the build forbids FMA contraction, so twins that share these passes agree
// bit for bit.
#pragma once

#include <cstddef>
#include <vector>

#include <immintrin.h>

#include "_accel_core.h"

namespace bspline {

constexpr double BSPLINE_INV_4PI = 0.07957747154594767;

// Quadrature nodes and lengths of one list of segments.
struct SegNodes {
    std::vector<double> pos; // (n_seg * n_qp * 3): node q of segment s at (s*n_qp + q)*3
    std::vector<double> len; // (n_seg)
};

// Nodes at (1 - t)*l + t*r (not l + t*(r - l)), so a node at t = 0 or 1 is
// exactly the endpoint.
inline void segment_precompute(const double *seg_l, const double *seg_r, std::size_t n_seg,
                               const double *gl_t, std::size_t n_qp, SegNodes &out) {
    out.pos.assign(n_seg * n_qp * 3, 0.0);
    out.len.assign(n_seg, 0.0);
    for (std::size_t s = 0; s < n_seg; ++s) {
        const double *l = seg_l + 3 * s;
        const double *r = seg_r + 3 * s;
        const double dx = r[0] - l[0], dy = r[1] - l[1], dz = r[2] - l[2];
        out.len[s] = std::sqrt(dx * dx + dy * dy + dz * dz);
        for (std::size_t q = 0; q < n_qp; ++q) {
            const double t = gl_t[q];
            double *p = &out.pos[(s * n_qp + q) * 3];
            for (int c = 0; c < 3; ++c)
                p[c] = (1.0 - t) * l[c] + t * r[c];
        }
    }
}

// Scalar tails are kept out of the vectoriser: g++ would otherwise turn the
// last m mod 4 entries into two-lane libmvec calls.
__attribute__((noinline, optimize("no-tree-vectorize"))) inline void
cos_tail(const double *x, double *y, std::size_t n) {
    for (std::size_t t = 0; t < n; ++t)
        y[t] = cos(x[t]);
}

__attribute__((noinline, optimize("no-tree-vectorize"))) inline void
sin_tail(const double *x, double *y, std::size_t n) {
    for (std::size_t t = 0; t < n; ++t)
        y[t] = sin(x[t]);
}

// Four lanes per call of the vector cosine, then the scalar tail. Kept out of
// line: every kernel then runs the very same code, so twins agree bit for bit
// whatever the vectoriser decides for each caller (an instrumented build may
// decide differently per instantiation).
__attribute__((noinline)) inline void cos_pass(const double *__restrict x, double *__restrict y,
                                               std::size_t m) {
    const std::size_t m4 = m & ~std::size_t(3);
    for (std::size_t b = 0; b < m4; b += 4) {
#pragma omp simd simdlen(4)
        for (int l = 0; l < 4; ++l)
            y[b + l] = cos(x[b + l]);
    }
    cos_tail(x + m4, y + m4, m - m4);
}

__attribute__((noinline)) inline void sin_pass(const double *__restrict x, double *__restrict y,
                                               std::size_t m) {
    const std::size_t m4 = m & ~std::size_t(3);
    for (std::size_t b = 0; b < m4; b += 4) {
#pragma omp simd simdlen(4)
        for (int l = 0; l < 4; ++l)
            y[b + l] = sin(x[b + l]);
    }
    sin_tail(x + m4, y + m4, m - m4);
}

// x <- sqrt(x) in place, four lanes at a time. vsqrtpd is correctly rounded
// like the scalar sqrt, so the values are the same; the scalar call's errno
// branch would otherwise keep the loop serial.
inline void sqrt_pass(double *x, std::size_t n) {
    std::size_t t = 0;
    for (; t + 4 <= n; t += 4)
        _mm256_storeu_pd(x + t, _mm256_sqrt_pd(_mm256_loadu_pd(x + t)));
    for (; t < n; ++t)
        x[t] = std::sqrt(x[t]);
}

// Per-tile scratch of one work item; lives on the worker's stack.
template <int D>
struct Tile {
    static constexpr int NP = (D + 1) * (D + 1);
    double R[BSPLINE_QR_TILE];
    double phases[BSPLINE_QR_TILE];
    double cos_phases[BSPLINE_QR_TILE];
    double sin_phases[BSPLINE_QR_TILE];
    double G_re[BSPLINE_QR_TILE];
    double G_im[BSPLINE_QR_TILE];
    double wuwu[NP][BSPLINE_QR_TILE];
};

// Lean scratch of the fused off-edge blocks: their kernel pass forms G
// straight from R, so there are no phase, cosine or sine rows.
template <int D>
struct OffedgeTile {
    static constexpr int NP = (D + 1) * (D + 1);
    double R[BSPLINE_QR_TILE];
    double G_re[BSPLINE_QR_TILE];
    double G_im[BSPLINE_QR_TILE];
    double wuwu[NP][BSPLINE_QR_TILE];
};

// Pair pass over m point pairs starting at (q, r); advances (q, r).
// node_i / node_j are the node rows of the two segments.
template <int D, class TileT>
inline void pair_pass(TileT &tl, std::size_t m, std::size_t &q, std::size_t &r,
                      const double *node_i, const double *node_j, const double *gl_t,
                      const double *gl_w, std::size_t n_qp, double Li, double Lj,
                      double a_squared) {
    for (std::size_t t = 0; t < m; ++t) {
        const double *xi = node_i + 3 * q;
        const double *xj = node_j + 3 * r;
        const double dx = xi[0] - xj[0], dy = xi[1] - xj[1], dz = xi[2] - xj[2];
        tl.R[t] = std::sqrt(dx * dx + dy * dy + dz * dz + a_squared);
        const double wi = gl_w[q] * Li, ui = gl_t[q] * Li;
        const double wj = gl_w[r] * Lj, uj = gl_t[r] * Lj;
        const double wij = wi * wj;
        double pu[D + 1], pv[D + 1];
        pu[0] = 1.0;
        pv[0] = 1.0;
        for (int e = 1; e <= D; ++e) {
            pu[e] = pu[e - 1] * ui;
            pv[e] = pv[e - 1] * uj;
        }
        for (int p = 0; p <= D; ++p)
            for (int s = 0; s <= D; ++s)
                tl.wuwu[p * (D + 1) + s][t] = wij * pu[p] * pv[s];
        if (++r == n_qp) {
            r = 0;
            ++q;
        }
    }
}

inline void phase_pass(const double *R, double *phases, double k, std::size_t m) {
    const double mk = -k;
    for (std::size_t t = 0; t < m; ++t)
        phases[t] = mk * R[t];
}

// G = e^{-jkR}/(4 pi R), the quotient formed first.
template <int D>
inline void kernel_pass(Tile<D> &tl, std::size_t m) {
    for (std::size_t t = 0; t < m; ++t) {
        const double s = BSPLINE_INV_4PI / tl.R[t];
        tl.G_re[t] = s * tl.cos_phases[t];
        tl.G_im[t] = s * tl.sin_phases[t];
    }
}

// Phase, cosine, sine and kernel passes of a real wavenumber.
template <int D>
inline void real_kernel_passes(Tile<D> &tl, double k, std::size_t m) {
    phase_pass(tl.R, tl.phases, k, m);
    cos_pass(tl.phases, tl.cos_phases, m);
    sin_pass(tl.phases, tl.sin_phases, m);
    kernel_pass(tl, m);
}

// Scalar tail of the fused kernel pass: one sincos call per pair, kept out of
// the vectoriser like the cos/sin tails.
__attribute__((noinline, optimize("no-tree-vectorize"))) inline void
sincos_kernel_tail(const double *R, double mk, double *G_re, double *G_im, std::size_t n) {
    for (std::size_t t = 0; t < n; ++t) {
        const double amp = BSPLINE_INV_4PI / R[t];
        double s, c;
        ::sincos(mk * R[t], &s, &c);
        G_re[t] = c * amp;
        G_im[t] = s * amp;
    }
}

// Fused kernel pass of the off-edge blocks: G = e^{-jkR}/(4 pi R) from R
// alone, amplitude inv_4pi/R and phase (-k)R per pair, with no phase rows.
// The first m - m mod 4 pairs take the four-lane vector cosine and then the
// vector sine; the rest one scalar sincos each. The cosine and sine groups
// sit in separate loops, as in the cos/sin passes: merged, g++ would fuse
// each cos/sin pair into a scalar sincos call. Same values as the
// phase/cos/sin/kernel passes above; out of line like them.
__attribute__((noinline)) inline void fused_kernel_pass(const double *__restrict R, double k,
                                                        double *__restrict G_re,
                                                        double *__restrict G_im, std::size_t m) {
    const double mk = -k;
    const std::size_t m4 = m & ~std::size_t(3);
    for (std::size_t b = 0; b < m4; b += 4) {
#pragma omp simd simdlen(4)
        for (int l = 0; l < 4; ++l) {
            const double amp = BSPLINE_INV_4PI / R[b + l];
            G_im[b + l] = amp; // scaled by the sine below
            G_re[b + l] = cos(mk * R[b + l]) * amp;
        }
    }
    for (std::size_t b = 0; b < m4; b += 4) {
#pragma omp simd simdlen(4)
        for (int l = 0; l < 4; ++l)
            G_im[b + l] = sin(mk * R[b + l]) * G_im[b + l];
    }
    sincos_kernel_tail(R + m4, mk, G_re + m4, G_im + m4, m - m4);
}

// Running sums continue from tile to tile: one sequential sum per moment, in
// pair order. The moments are interleaved (t outer) so that the (D+1)^2
// independent chains overlap instead of waiting on one add latency each;
// every sum still sees its terms in the same order.
template <int D, class TileT>
inline void accumulate(const TileT &tl, std::size_t m, double *acc_re, double *acc_im) {
    constexpr int NP = (D + 1) * (D + 1);
    static_assert(TileT::NP == NP, "tile scratch of another degree");
    double sr[NP], si[NP];
    for (int idx = 0; idx < NP; ++idx) {
        sr[idx] = acc_re[idx];
        si[idx] = acc_im[idx];
    }
    for (std::size_t t = 0; t < m; ++t) {
        const double gr = tl.G_re[t], gi = tl.G_im[t];
        for (int idx = 0; idx < NP; ++idx) {
            sr[idx] += tl.wuwu[idx][t] * gr;
            si[idx] += tl.wuwu[idx][t] * gi;
        }
    }
    for (int idx = 0; idx < NP; ++idx) {
        acc_re[idx] = sr[idx];
        acc_im[idx] = si[idx];
    }
}

} // namespace bspline
