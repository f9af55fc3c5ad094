// Segment precompute and the passes of the tiled segment-pair quadrature,
// shared by every full-kernel moment kernel and the fused off-edge blocks.
// Sums run in flat pair order (observer node outer, source node inner) and
// the build forbids FMA contraction, so twins that share these passes agree
// bit for bit.
#pragma once

#include <cmath>
#include <algorithm>
#include <cstddef>
#include <vector>

#include <immintrin.h>

#include "common/_accel_core.h"
#include "common/_constants_inline.h"
#include "common/_trig_pass_inline.h"

namespace bspline {

constexpr double BSPLINE_INV_4PI = accel::INV_4PI;

// Quadrature nodes, lengths and per-node weight factors of one list of
// segments. w and pw hold the factors every pair of the segment reuses:
// w = gl_w[q]*L and the powers 1, u, u*u of u = gl_t[q]*L (padded to four
// lanes with a zero), formed exactly as the pair pass would form them.
struct SegNodes {
    std::vector<double> pos; // (n_seg * 3 * n_qp): coordinate c of node q of segment s at
                             // (s*3 + c)*n_qp + q
    std::vector<double> len; // (n_seg)
    std::vector<double> w;   // (n_seg * n_qp)
    std::vector<double> pw;  // (n_seg * n_qp * 4)
};

// Nodes at (1 - t)*l + t*r (not l + t*(r - l)), so a node at t = 0 or 1 is
// exactly the endpoint.
inline void segment_precompute(const double *seg_l, const double *seg_r, std::size_t n_seg,
                               const double *gl_t, const double *gl_w, std::size_t n_qp,
                               SegNodes &out) {
    out.pos.assign(n_seg * n_qp * 3, 0.0);
    out.len.assign(n_seg, 0.0);
    out.w.assign(n_seg * n_qp, 0.0);
    out.pw.assign(n_seg * n_qp * 4, 0.0);
    for (std::size_t s = 0; s < n_seg; ++s) {
        const double *l = seg_l + 3 * s;
        const double *r = seg_r + 3 * s;
        const double dx = r[0] - l[0], dy = r[1] - l[1], dz = r[2] - l[2];
        const double L = std::sqrt(dx * dx + dy * dy + dz * dz);
        out.len[s] = L;
        for (std::size_t q = 0; q < n_qp; ++q) {
            const double t = gl_t[q];
            for (int c = 0; c < 3; ++c)
                out.pos[(s * 3 + c) * n_qp + q] = (1.0 - t) * l[c] + t * r[c];
            out.w[s * n_qp + q] = gl_w[q] * L;
            const double u = t * L;
            double *pw = &out.pw[(s * n_qp + q) * 4];
            pw[0] = 1.0;
            pw[1] = pw[0] * u;
            pw[2] = pw[1] * u;
            pw[3] = 0.0;
        }
    }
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

// Moment weights. The pair pass leaves, per pair t, the row factors
// a[p][t] = wij * pu[p] (wij = wi * wj); the weight of moment (p, s) is then
// a[p][t] * pv[s]. The sums keep pair-major lanes: at D = 1 the four moments
// p*2 + s fill one vector; at D = 2 row p is vector p, lane s (lane 3 is
// padding). Each moment's sum is one lane of a vector running sum, updated by
// one multiply and one add per pair in pair order, so its value is the scalar
// sum's.
template <int D>
struct WeightLayout {
    static constexpr int NP = (D + 1) * (D + 1);
    static constexpr int WV = D == 1 ? 1 : D + 1; // vectors per pair
    static constexpr int lane(int idx) { return D == 1 ? idx : (idx / (D + 1)) * 4 + idx % (D + 1); }
};

// Per-tile scratch of one work item; lives on the worker's stack.
template <int D>
struct Tile {
    static constexpr int NP = (D + 1) * (D + 1);
    static constexpr int WV = WeightLayout<D>::WV;
    alignas(32) double R[BSPLINE_QR_TILE];
    alignas(32) double phases[BSPLINE_QR_TILE];
    alignas(32) double cos_phases[BSPLINE_QR_TILE];
    alignas(32) double sin_phases[BSPLINE_QR_TILE];
    alignas(32) double G_re[BSPLINE_QR_TILE];
    alignas(32) double G_im[BSPLINE_QR_TILE];
    alignas(32) double a[D + 1][BSPLINE_QR_TILE];
    alignas(32) double wv[BSPLINE_QR_TILE][WV * 4]; // stored weights (swept forms)
};

// Lean scratch of the fused off-edge blocks: their kernel pass forms G
// straight from R, so there are no phase, cosine or sine rows.
template <int D>
struct OffedgeTile {
    static constexpr int NP = (D + 1) * (D + 1);
    alignas(32) double R[BSPLINE_QR_TILE];
    alignas(32) double G_re[BSPLINE_QR_TILE];
    alignas(32) double G_im[BSPLINE_QR_TILE];
    alignas(32) double a[D + 1][BSPLINE_QR_TILE];
};

// One segment's node rows: positions (3, n_qp), w (n_qp), pw (n_qp, 4).
struct NodeRows {
    const double *pos, *w, *pw;
};

inline NodeRows node_rows(const double *pos, const double *w, const double *pw, std::size_t s,
                          std::size_t n_qp) {
    return {pos + s * n_qp * 3, w + s * n_qp, pw + s * n_qp * 4};
}

// Pair pass over m point pairs starting at (q, r); advances (q, r). Pairs
// run row by row (one observer node q against consecutive source nodes r),
// four source nodes per vector step with the same operations lane by lane as
// the scalar tail (vsqrtpd is correctly rounded like sqrt):
// R = sqrt(((dx*dx + dy*dy) + dz*dz) + a^2) and a[p] = (wi * wj) * pu[p].
template <int D, class TileT>
inline void pair_pass(TileT &tl, std::size_t m, std::size_t &q, std::size_t &r, NodeRows ni,
                      NodeRows nj, std::size_t n_qp, double a_squared) {
    static_assert(D == 1 || D == 2, "weight layout of another degree");
    const double *xj = nj.pos, *yj = nj.pos + n_qp, *zj = nj.pos + 2 * n_qp;
    const __m256d va2 = _mm256_set1_pd(a_squared);
    std::size_t t = 0;
    while (t < m) {
        const std::size_t len = std::min(n_qp - r, m - t);
        const double xi = ni.pos[q], yi = ni.pos[n_qp + q], zi = ni.pos[2 * n_qp + q];
        const double wi = ni.w[q];
        const double *pu = ni.pw + 4 * q;
        const __m256d vxi = _mm256_set1_pd(xi), vyi = _mm256_set1_pd(yi),
                      vzi = _mm256_set1_pd(zi), vwi = _mm256_set1_pd(wi);
        std::size_t k = 0;
        for (; k + 4 <= len; k += 4) {
            const __m256d dx = _mm256_sub_pd(vxi, _mm256_loadu_pd(xj + r + k));
            const __m256d dy = _mm256_sub_pd(vyi, _mm256_loadu_pd(yj + r + k));
            const __m256d dz = _mm256_sub_pd(vzi, _mm256_loadu_pd(zj + r + k));
            __m256d d2 = _mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy));
            d2 = _mm256_add_pd(_mm256_add_pd(d2, _mm256_mul_pd(dz, dz)), va2);
            _mm256_storeu_pd(tl.R + t + k, _mm256_sqrt_pd(d2));
            const __m256d wij = _mm256_mul_pd(vwi, _mm256_loadu_pd(nj.w + r + k));
            for (int p = 0; p <= D; ++p)
                _mm256_storeu_pd(tl.a[p] + t + k, _mm256_mul_pd(wij, _mm256_set1_pd(pu[p])));
        }
        for (; k < len; ++k) {
            const double dx = xi - xj[r + k], dy = yi - yj[r + k], dz = zi - zj[r + k];
            tl.R[t + k] = std::sqrt(dx * dx + dy * dy + dz * dz + a_squared);
            const double wij = wi * nj.w[r + k];
            for (int p = 0; p <= D; ++p)
                tl.a[p][t + k] = wij * pu[p];
        }
        t += len;
        r += len;
        if (r == n_qp) {
            r = 0;
            ++q;
        }
    }
}

// Weight vector v of pair t whose source node has the power row pw
// (1, pv1, pv2, 0): the lanes of WeightLayout.
template <int D, class TileT>
inline __m256d pair_weight(const TileT &tl, std::size_t t, const double *pw, int v) {
    if constexpr (D == 1) {
        // a[p] over lanes p = 0, 0, 1, 1 times pv[s] over s = 0, 1, 0, 1.
        const __m256d a = _mm256_blend_pd(_mm256_broadcast_sd(tl.a[0] + t),
                                          _mm256_broadcast_sd(tl.a[1] + t), 0xC);
        return _mm256_mul_pd(a, _mm256_broadcast_pd(reinterpret_cast<const __m128d *>(pw)));
    } else {
        return _mm256_mul_pd(_mm256_broadcast_sd(tl.a[v] + t), _mm256_loadu_pd(pw));
    }
}

// The weights of m pairs from (q, r) stored pair-major in tl.wv, for forms
// that sum the same tile more than once.
template <int D, class TileT>
inline void weight_pass(TileT &tl, std::size_t m, std::size_t r, NodeRows nj,
                        std::size_t n_qp) {
    constexpr int WV = WeightLayout<D>::WV;
    for (std::size_t t = 0; t < m; ++t) {
        for (int v = 0; v < WV; ++v)
            _mm256_store_pd(tl.wv[t] + 4 * v, pair_weight<D>(tl, t, nj.pw + 4 * r, v));
        if (++r == n_qp)
            r = 0;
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
    accel::cos_pass(tl.phases, tl.cos_phases, m);
    accel::sin_pass(tl.phases, tl.sin_phases, m);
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
// pair order. Within a tile the sums sit in the lanes of WV vectors (see
// WeightLayout), so the (D+1)^2 independent chains advance together; every
// sum still sees its terms in the same order, each term the product
// weight * G.
template <int D>
struct LaneSums {
    static constexpr int NP = (D + 1) * (D + 1);
    static constexpr int WV = WeightLayout<D>::WV;
    __m256d re[WV], im[WV];

    LaneSums(const double *acc_re, const double *acc_im) {
        alignas(32) double br[WV * 4] = {}, bi[WV * 4] = {};
        for (int idx = 0; idx < NP; ++idx) {
            br[WeightLayout<D>::lane(idx)] = acc_re[idx];
            bi[WeightLayout<D>::lane(idx)] = acc_im[idx];
        }
        for (int v = 0; v < WV; ++v) {
            re[v] = _mm256_load_pd(br + 4 * v);
            im[v] = _mm256_load_pd(bi + 4 * v);
        }
    }
    // One pair: G = (gr, gi) broadcast, weight(v) its weight vectors.
    template <class WeightFn>
    void add(const double *gr_p, const double *gi_p, WeightFn &&weight) {
        const __m256d gr = _mm256_broadcast_sd(gr_p);
        const __m256d gi = _mm256_broadcast_sd(gi_p);
        for (int v = 0; v < WV; ++v) {
            const __m256d w = weight(v);
            re[v] = _mm256_add_pd(re[v], _mm256_mul_pd(w, gr));
            im[v] = _mm256_add_pd(im[v], _mm256_mul_pd(w, gi));
        }
    }
    void store(double *acc_re, double *acc_im) const {
        alignas(32) double br[WV * 4], bi[WV * 4];
        for (int v = 0; v < WV; ++v) {
            _mm256_store_pd(br + 4 * v, re[v]);
            _mm256_store_pd(bi + 4 * v, im[v]);
        }
        for (int idx = 0; idx < NP; ++idx) {
            acc_re[idx] = br[WeightLayout<D>::lane(idx)];
            acc_im[idx] = bi[WeightLayout<D>::lane(idx)];
        }
    }
};

// Sums of m pairs with the weights stored by weight_pass (forms that sum
// the same tile more than once).
template <int D, class TileT>
inline void accumulate_stored(const TileT &tl, std::size_t m, double *acc_re, double *acc_im) {
    LaneSums<D> s(acc_re, acc_im);
    for (std::size_t t = 0; t < m; ++t)
        s.add(tl.G_re + t, tl.G_im + t, [&](int v) { return _mm256_load_pd(tl.wv[t] + 4 * v); });
    s.store(acc_re, acc_im);
}

// Sums of m pairs from (q, r) with the weights formed on the fly, row by
// row, where their products overlap the add latency of the sums.
template <int D, class TileT>
inline void accumulate(TileT &tl, std::size_t m, std::size_t r, NodeRows nj, std::size_t n_qp,
                       double *acc_re, double *acc_im) {
    static_assert(TileT::NP == (D + 1) * (D + 1), "tile scratch of another degree");
    LaneSums<D> s(acc_re, acc_im);
    std::size_t t = 0;
    while (t < m) {
        const std::size_t len = std::min(n_qp - r, m - t);
        const double *pw = nj.pw + 4 * r;
        for (std::size_t k = 0; k < len; ++k, ++t)
            s.add(tl.G_re + t, tl.G_im + t,
                  [&](int v) { return pair_weight<D>(tl, t, pw + 4 * k, v); });
        r = 0;
    }
    s.store(acc_re, acc_im);
}

} // namespace bspline
