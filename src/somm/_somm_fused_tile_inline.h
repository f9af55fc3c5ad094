// Pair field of one observer segment against one source segment for the
// fused remainder block: the q x q node pairs in tiles, the distances,
// elevation angle and phase four lanes at a time, the stencil lookup per
// pair. Values agree with proj_one to a few ulps; every discrete choice
// (region, stencil start, horizontal-direction fallback) is the one proj_one
// makes, because a pair whose choice sits within rounding of a boundary is
// evaluated by proj_one itself.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>

#include <immintrin.h>

#include "common/_accel_core.h"
#include "somm/_somm_proj_inline.h"
#include "common/_polar_pass_inline.h"

namespace somm_proj {

// Node pairs per tile: sizes the per-tile stack arrays.
inline constexpr std::size_t FUSED_TILE = 64;

struct FusedTile {
    double ox[FUSED_TILE], oy[FUSED_TILE], oz[FUSED_TILE];
    double sx[FUSED_TILE], sy[FUSED_TILE], sz[FUSED_TILE];
    double dx[FUSED_TILE], dy[FUSED_TILE], hh[FUSED_TILE], rho[FUSED_TILE], r1[FUSED_TILE], th[FUSED_TILE];
    double ph[FUSED_TILE], c[FUSED_TILE], s[FUSED_TILE];
    double sr[4][FUSED_TILE], si[4][FUSED_TILE];
    double out_re[FUSED_TILE], out_im[FUSED_TILE];
    bool exact[FUSED_TILE];
};

// True when x lies within rounding of the boundary b, where a few ulps of
// difference from the scalar functions could flip a comparison.
inline bool near_boundary(double x, double b) {
    return std::fabs(x - b) <= 1e-12 * std::fabs(b);
}

// True when a lattice coordinate lies within rounding of a node, where the
// stencil start could differ from the scalar evaluation's.
inline bool near_node(double f) {
    return std::fabs(f - std::nearbyint(f)) <= 1e-10 * (1.0 + std::fabs(f));
}

// t_obs . F . t_src of a tile from the surfaces, the phase and the pair
// frame. Comparisons may not raise the invalid flag under trapping maths,
// which keeps the fallback select out of the vectoriser; nothing here reads
// the floating-point flags, so this pass goes without it.
__attribute__((optimize("no-trapping-math"))) inline void
fused_project_pass(FusedTile &T, std::size_t m, double tiny, double sux, double suy, double sth,
                   double stz, double tox, double toy, double toz) {
#pragma omp simd
    for (std::size_t t = 0; t < m; ++t) {
        const double gr = T.c[t] / T.r1[t], gi = T.s[t] / T.r1[t];
        const bool far = T.rho[t] > tiny;
        const double rr = far ? T.rho[t] : 1.0;
        const double qx = T.dx[t] / rr, qy = T.dy[t] / rr;
        const double dhx = far ? qx : sux;
        const double dhy = far ? qy : suy;
        const double cs = (dhx * sux + dhy * suy) * sth;
        const double ss = (sux * dhy - suy * dhx) * sth;
        const double arr = stz * T.sr[0][t] + cs * T.sr[2][t];
        const double ari = stz * T.si[0][t] + cs * T.si[2][t];
        const double apr = ss * T.sr[3][t], api = ss * T.si[3][t];
        const double azr = stz * T.sr[1][t] - cs * T.sr[0][t];
        const double azi = stz * T.si[1][t] - cs * T.si[0][t];
        const double err = gr * arr - gi * ari, eri = gr * ari + gi * arr;
        const double epr = gr * apr - gi * api, epi = gr * api + gi * apr;
        const double ezr = gr * azr - gi * azi, ezi = gr * azi + gi * azr;
        T.out_re[t] = tox * (dhx * err - dhy * epr) + toy * (dhy * err + dhx * epr) + toz * ezr;
        T.out_im[t] = tox * (dhx * eri - dhy * epi) + toy * (dhy * eri + dhx * epi) + toz * ezi;
    }
}

// blk[k*q + l] = t_obs . F . t_src between observer node on[k] (tangent to)
// and source node sn[l] (tangent split into sux, suy, sth, stz).
inline void fused_pair_block(const GridView &G, double ground_z, double k, const double *on,
                             const double *to, const double *sn, std::size_t q, double sux,
                             double suy, double sth, double stz, FusedTile &T, cd *blk) {
    const std::size_t n = q * q;
    const double tox = to[0], toy = to[1], toz = to[2];
    for (std::size_t base = 0; base < n; base += FUSED_TILE) {
        const std::size_t m = n - base < FUSED_TILE ? n - base : FUSED_TILE;
        // Padded to whole vectors with a harmless pair, so every pair goes
        // through the same vector functions wherever it sits in the tile.
        const std::size_t m4 = (m + 3) & ~std::size_t(3);
        for (std::size_t t = 0; t < m; ++t) {
            const std::size_t kq = (base + t) / q, l = (base + t) % q;
            T.ox[t] = on[3 * kq];
            T.oy[t] = on[3 * kq + 1];
            T.oz[t] = on[3 * kq + 2];
            T.sx[t] = sn[3 * l];
            T.sy[t] = sn[3 * l + 1];
            T.sz[t] = sn[3 * l + 2];
        }
        for (std::size_t t = m; t < m4; ++t) {
            T.ox[t] = 1.0;
            T.oy[t] = T.sx[t] = T.sy[t] = 0.0;
            T.oz[t] = T.sz[t] = ground_z + 1.0;
        }
        for (std::size_t t = 0; t < m4; ++t) {
            T.dx[t] = T.ox[t] - T.sx[t];
            T.dy[t] = T.oy[t] - T.sy[t];
            T.hh[t] = (T.oz[t] - ground_z) + (T.sz[t] - ground_z);
        }
        accel::hypot_pass(T.dx, T.dy, T.rho, m4);
        accel::atan2_pass(T.hh, T.rho, T.th, m4);
        // vsqrtpd is correctly rounded like the scalar sqrt, without its
        // errno branch (which keeps the vectoriser out).
        for (std::size_t t = 0; t < m4; t += 4) {
            const __m256d rh = _mm256_loadu_pd(T.rho + t), h = _mm256_loadu_pd(T.hh + t);
            const __m256d r1 = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(rh, rh), _mm256_mul_pd(h, h)));
            _mm256_storeu_pd(T.r1 + t, r1);
            _mm256_storeu_pd(T.ph + t, _mm256_mul_pd(_mm256_set1_pd(-k), r1));
        }
#pragma omp simd
        for (std::size_t t = 0; t < m4; ++t)
            T.c[t] = cos(T.ph[t]);
#pragma omp simd
        for (std::size_t t = 0; t < m4; ++t)
            T.s[t] = sin(T.ph[t]);

        for (std::size_t t = 0; t < m; ++t) {
            double theta = T.th[t];
            if (theta < 0.0)
                theta = 0.0;
            if (theta > G.half_pi)
                theta = G.half_pi;
            const double r1c = T.r1[t] < G.r1_max ? T.r1[t] : G.r1_max;
            int zone = r1c <= G.r_break ? 0 : (r1c <= G.r_near ? 1 : 2);
            if (zone == 2 && G.n_reg < 6)
                zone = 1;
            const int reg = (theta > G.th_split ? 1 : 0) + 2 * zone;
            const double fr = (r1c - G.rr0[reg]) / G.rdr[reg];
            const double ft = (theta - G.rth0[reg]) / G.rdth[reg];
            const bool exact = near_boundary(theta, G.th_split) ||
                               near_boundary(r1c, G.r_break) ||
                               (G.n_reg >= 6 && near_boundary(r1c, G.r_near)) ||
                               near_boundary(T.rho[t], G.tiny) || near_node(fr) || near_node(ft);
            T.exact[t] = exact;
            if (exact) {
                for (int sf = 0; sf < 4; ++sf)
                    T.sr[sf][t] = T.si[sf][t] = 0.0;
                blk[base + t] = proj_one(G, ground_z, k, T.ox[t], T.oy[t], T.oz[t], tox, toy, toz,
                                         T.sx[t], T.sy[t], T.sz[t], sux, suy, sth, stz);
                continue;
            }
            cd surf[4];
            grid_surfaces_at(G, reg, fr, ft, surf);
            for (int sf = 0; sf < 4; ++sf) {
                T.sr[sf][t] = surf[sf].real();
                T.si[sf][t] = surf[sf].imag();
            }
        }

        fused_project_pass(T, m, G.tiny, sux, suy, sth, stz, tox, toy, toz);
        for (std::size_t t = 0; t < m; ++t)
            if (!T.exact[t])
                blk[base + t] = cd(T.out_re[t], T.out_im[t]);
    }
}

} // namespace somm_proj
