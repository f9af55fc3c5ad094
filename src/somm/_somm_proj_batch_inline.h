// Parallel regions of the remainder-grid projections: every observer row
// against every source, over the upper medium, below the interface and across
// it, the last two with the query extremes their host refuses out-of-range
// queries from. Plain pointers and extents only; the entries have checked
// every shape before the call.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/_accel_core.h"
#include "somm/_somm_below_proj_inline.h"
#include "somm/_somm_proj_inline.h"
#include "somm/_somm_trans_proj_inline.h"

namespace somm_proj {

// Points and tangents of the two sides, row-major (n, 3) each.
struct PairSets {
    const double *obs, *t_obs, *src, *t_src;
    std::ptrdiff_t n_obs, n_src;
};

// Source points with their tangents split once per source.
struct SourceSplit {
    std::vector<double> x, y, z, ux, uy, th, tz;

    SourceSplit(const double *pts, const double *tan, std::size_t n)
        : x(n), y(n), z(n), ux(n), uy(n), th(n), tz(n) {
        for (std::size_t s = 0; s < n; ++s) {
            x[s] = pts[3 * s];
            y[s] = pts[3 * s + 1];
            z[s] = pts[3 * s + 2];
            tangent_decomp(tan[3 * s], tan[3 * s + 1], tan[3 * s + 2], ux[s], uy[s], th[s],
                           tz[s]);
        }
    }
};

// Serial below this many observer-source pairs: 2 threads paid from 16 x 17
// pairs over the ground (41 -> 29 us), not 12 x 13 (27 us both).
constexpr std::size_t PROJ_MIN_PAIRS = 256;

// Team of a region over the M observer rows of M x S pairs.
inline int proj_threads(std::ptrdiff_t M, std::ptrdiff_t S) {
    const std::size_t rows = static_cast<std::size_t>(M);
    return region_threads(rows, work_product(rows, static_cast<std::size_t>(S)), PROJ_MIN_PAIRS);
}

// out (n_obs, n_src) row-major over the upper medium, one work item per
// observer row.
inline void halfspace_rows(const GridView &G, double ground_z, double k, const PairSets &p,
                           cd *out, std::uintptr_t cancel_flag) {
    const std::ptrdiff_t M = p.n_obs, S = p.n_src;
    const double *op = p.obs, *tp = p.t_obs;
    const SourceSplit ss(p.src, p.t_src, static_cast<std::size_t>(S));
    const double *sx = ss.x.data(), *sy = ss.y.data(), *sz = ss.z.data();
    const double *ux = ss.ux.data(), *uy = ss.uy.data(), *th = ss.th.data(), *tz = ss.tz.data();
    CancelState cancel(cancel_flag);
    const int threads = proj_threads(M, S);
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::ptrdiff_t m = 0; m < M; ++m) {
        if (cancel.skip_item())
            continue;
        const double *o = op + 3 * m, *t = tp + 3 * m;
        const double ox = o[0], oy = o[1], oz = o[2], tox = t[0], toy = t[1], toz = t[2];
        cd *row = out + m * S;
        for (std::ptrdiff_t s = 0; s < S; ++s)
            row[s] = proj_one(G, ground_z, k, ox, oy, oz, tox, toy, toz, sx[s], sy[s], sz[s],
                              ux[s], uy[s], th[s], tz[s]);
    }
    cancel.throw_if_aborted();
}

// Query extremes of the below/below pairs, unclamped.
struct BelowExtremes {
    double r1_max, th_min, th_max;
};

// out (n_obs, n_src) row-major below the interface; r1_hi, th_lo, th_hi hold
// one slot per observer row, reduced after the region.
inline BelowExtremes below_rows(const GridView &G, double th_min, double th_band_hi,
                                double ground_z, double k_p, cd k_m, const PairSets &p,
                                double *r1_hi, double *th_lo, double *th_hi, cd *out) {
    const std::ptrdiff_t M = p.n_obs, S = p.n_src;
    const double half_pi = G.half_pi;
    const double *op = p.obs, *tp = p.t_obs;
    const SourceSplit ss(p.src, p.t_src, static_cast<std::size_t>(S));
    const double *sx = ss.x.data(), *sy = ss.y.data(), *sz = ss.z.data();
    const double *ux = ss.ux.data(), *uy = ss.uy.data(), *th = ss.th.data(), *tz = ss.tz.data();
    const int threads = proj_threads(M, S);
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::ptrdiff_t m = 0; m < M; ++m) {
        const double *o = op + 3 * m, *t = tp + 3 * m;
        const double ox = o[0], oy = o[1], oz = o[2], tox = t[0], toy = t[1], toz = t[2];
        double r_hi = 0.0, a_lo = half_pi, a_hi = 0.0;
        cd *row = out + m * S;
        for (std::ptrdiff_t s = 0; s < S; ++s) {
            double r1, theta;
            row[s] = vt568_below::proj_one_below(G, th_min, th_band_hi, ground_z, k_p, k_m, ox,
                                                 oy, oz, tox, toy, toz, sx[s], sy[s], sz[s],
                                                 ux[s], uy[s], th[s], tz[s], r1, theta);
            if (r1 > r_hi)
                r_hi = r1;
            if (theta < a_lo)
                a_lo = theta;
            if (theta > a_hi)
                a_hi = theta;
        }
        r1_hi[m] = r_hi;
        th_lo[m] = a_lo;
        th_hi[m] = a_hi;
    }
    BelowExtremes e{0.0, half_pi, 0.0};
    for (std::ptrdiff_t m = 0; m < M; ++m) {
        if (r1_hi[m] > e.r1_max)
            e.r1_max = r1_hi[m];
        if (th_lo[m] < e.th_min)
            e.th_min = th_lo[m];
        if (th_hi[m] > e.th_max)
            e.th_max = th_hi[m];
    }
    return e;
}

// Query extremes of the transmitted pairs, unclamped: smallest and largest
// R, theta and |z'|, in that order.
struct TransExtremes {
    double v[6];
};

// out (n_obs, n_src) row-major with the above points as rows and the below
// points as columns; ext holds six slots per row, reduced after the region.
// A smallest R or |z'| left infinite (no pair) is reported as 0.
inline TransExtremes transmitted_rows(const vt568_trans::TGridView &G, double ground_z,
                                      double k_p, cd k_m, bool transposed, const PairSets &p,
                                      double *ext, cd *out) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double half_pi = G.half_pi;
    const std::ptrdiff_t A = p.n_obs, B = p.n_src;
    const double *ap = p.obs, *tap = p.t_obs, *bp = p.src, *tbp = p.t_src;
    const int threads = proj_threads(A, B);
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::ptrdiff_t a = 0; a < A; ++a) {
        const double *pa = ap + 3 * a, *ta = tap + 3 * a;
        double e[6] = {inf, 0.0, half_pi, 0.0, inf, 0.0};
        cd *row = out + a * B;
        for (std::ptrdiff_t b = 0; b < B; ++b) {
            const double *pb = bp + 3 * b, *tb = tbp + 3 * b;
            const double *to = transposed ? tb : ta;
            const double *ts = transposed ? ta : tb;
            double R, theta, azp;
            row[b] = vt568_trans::proj_one_transmitted(G, ground_z, k_p, k_m, pa[0], pa[1], pa[2],
                                                       pb[0], pb[1], pb[2], to, ts, transposed, R,
                                                       theta, azp);
            if (R < e[0])
                e[0] = R;
            if (R > e[1])
                e[1] = R;
            if (theta < e[2])
                e[2] = theta;
            if (theta > e[3])
                e[3] = theta;
            if (azp < e[4])
                e[4] = azp;
            if (azp > e[5])
                e[5] = azp;
        }
        std::copy(e, e + 6, ext + 6 * a);
    }
    TransExtremes red{{inf, 0.0, half_pi, 0.0, inf, 0.0}};
    for (std::ptrdiff_t a = 0; a < A; ++a) {
        const double *e = ext + 6 * a;
        for (int c = 0; c < 6; c += 2) {
            if (e[c] < red.v[c])
                red.v[c] = e[c];
            if (e[c + 1] > red.v[c + 1])
                red.v[c + 1] = e[c + 1];
        }
    }
    if (!std::isfinite(red.v[0]))
        red.v[0] = 0.0;
    if (!std::isfinite(red.v[4]))
        red.v[4] = 0.0;
    return red;
}

} // namespace somm_proj
