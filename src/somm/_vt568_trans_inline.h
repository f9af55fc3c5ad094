// Six lambda-integrals of a transmitted pair: one point in free space (k_p,
// real), the other in the lossy medium below the interface (k_m, Im <= 0),
// on the shared contour engine. Free of any binding code: the entry units
// run the nodes in parallel or the integrand pointwise.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>

#include "engine/_branch_cut_inline.h"
#include "engine/_contour_engine_inline.h"
#include "somm/_vt568_selfconv_inline.h"

namespace vt568_trans {

using vt_contour::cd;

// Production orientation (swap false): the z point is above the interface
// and enters with its sign, the zp point below it through |zp|. With swap the
// roles exchange (the reciprocity twin): the z point lies in the medium.
// d_z and d_zp are the derivatives of the exponent in the two coordinates.
struct SixTransmitted {
    double rho;
    double z;
    double zp;
    double k_p;
    cd k_m;
    bool swap;

    void operator()(const cd &lam, cd *out) const {
        const cd kp(k_p, 0.0);
        const cd g_p = vt_branch::gamma_cut(lam, kp);
        const cd g_m = vt_branch::gamma_cut(lam, k_m);
        const double azp = std::fabs(zp);
        cd e, d_z, d_zp;
        if (!swap) {
            e = 2.0 * lam * std::exp(-g_p * z - g_m * azp);
            d_z = -g_p;
            d_zp = g_m;
        } else {
            e = 2.0 * lam * std::exp(-g_m * std::fabs(z) - g_p * azp);
            d_z = g_m;
            d_zp = -g_p;
        }
        const cd zzk = lam * lam;
        const double kp2 = k_p * k_p;
        const cd a = e / (kp2 * g_m + k_m * k_m * g_p);
        const cd u = e / (g_m + g_p);
        const cd x = lam * rho;
        cd b0, b1x;
        vt_contour::bessel_j0_j1x(x, b0, b1x);
        const cd j1 = b1x * x;
        const cd dr = -lam * j1; // d J0(lam rho) / d rho
        out[0] = d_z * dr * a;
        out[1] = zzk * a * b0;
        out[2] = zzk * a * (b1x - b0);
        out[3] = -zzk * b1x * a;
        out[4] = d_zp * dr * a;
        out[5] = b0 * u;
    }
};

// One node: the tail decays over the whole vertical path |z| + |zp|.
inline void six_transmitted_one(double rho, double z, double zp, double k_p, const cd &k_m,
                                bool swap, double rtol_fine, int depth, double detour,
                                const double *gx, const double *gw, int ng, bool selfconv,
                                double rtol_coarse, int depth_coarse, double detour_coarse,
                                const double *gxc, const double *gwc, int ngc, int max_panels,
                                vt568::SixResult &r) {
    const SixTransmitted f{rho, z, zp, k_p, k_m, swap};
    const double h_decay = std::fabs(zp) + std::fabs(z);
    vt568::six_node(f, k_p, k_m, rho, h_decay, rtol_fine, depth, detour, gx, gw, ng, selfconv,
                    rtol_coarse, depth_coarse, detour_coarse, gxc, gwc, ngc, max_panels, r);
}

// The integrand at lam[0..n), one row of six per point.
inline void integrand_rows(const SixTransmitted &f, const cd *lam, std::ptrdiff_t n, cd *out) {
    for (std::ptrdiff_t i = 0; i < n; ++i)
        f(lam[i], out + i * 6);
}

// Nodes (rho[i], z[i], zp[i]), i < n, into the rows.
struct TransBatch {
    double k_p;
    cd k_m;
    const double *rho;
    const double *z;
    const double *zp;
    std::ptrdiff_t n;
    bool swap;
};

inline void six_transmitted_batch(const TransBatch &b, const vt568::SixRun &s,
                                  const vt568::RulePair &q, const vt568::SixRows &rows) {
    vt568::six_batch_region(b.n, rows, [&](std::ptrdiff_t i, vt568::SixResult &r) {
        six_transmitted_one(b.rho[i], b.z[i], b.zp[i], b.k_p, b.k_m, b.swap, s.rtol_fine, s.depth,
                            s.detour, q.gx, q.gw, q.ng, s.selfconv, s.rtol_coarse,
                            s.depth_coarse, s.detour_coarse, q.gxc, q.gwc, q.ngc, s.max_panels,
                            r);
    });
}

} // namespace vt568_trans
