// Six lambda-integrals of a lossy half-space for an observer and a source
// both in the lower medium, on the shared contour engine. Free of any binding
// code: the entry unit runs the nodes in parallel.
//
// k1 is the upper medium (free space, real), k2 the lower one (Im k2 <= 0).
// The integrands carry the interface terms with their free-space parts
// subtracted, so every value decays with the depth path h through the lower
// medium's e^(-gamma_2 h).
#pragma once

#include <complex>
#include <cstddef>

#include "engine/_branch_cut_inline.h"
#include "engine/_contour_engine_inline.h"
#include "somm/_vt568_selfconv_inline.h"

namespace vt568_below {

using vt_contour::cd;

// Subtracted interface terms d1 (horizontal) and d2 (vertical), and gamma of
// the lower medium. Grouping as written: the host evaluates the same order.
inline void d12(const cd &lam, const cd &k1, const cd &k2, cd &d1, cd &d2, cd &g2) {
    const cd g1 = vt_branch::gamma_cut(lam, k1);
    g2 = vt_branch::gamma_cut(lam, k2);
    const cd k1s = k1 * k1, k2s = k2 * k2;
    d1 = 2.0 / (g1 + g2) - 2.0 * k2s / ((k1s + k2s) * g2);
    d2 = 2.0 / (k1s * g2 + k2s * g1) - 2.0 / ((k1s + k2s) * g2);
}

struct SixBelow {
    double rho;
    double h;
    cd k_p;
    cd k_m;

    void operator()(const cd &lam, cd *out) const {
        cd d1, d2, g_m;
        d12(lam, k_p, k_m, d1, d2, g_m);
        const cd e = std::exp(-g_m * h);
        const cd x = lam * rho;
        cd b0, b1x;
        vt_contour::bessel_j0_j1x(x, b0, b1x);
        const cd l2 = lam * lam;
        const cd l3 = l2 * lam;
        const cd common = d2 * e;
        out[0] = l3 * common * (b1x - b0);
        out[1] = lam * (g_m * g_m) * common * b0;
        out[2] = -l2 * g_m * common * (x * b1x); // x J1(x)/x = J1(x): exactly 0 at rho = 0
        out[3] = -l3 * common * b1x;
        out[4] = lam * common * b0;
        out[5] = lam * d1 * e * b0;
    }
};

// One node: the fine run, and with `selfconv` the coarse one.
inline void six_below_one(double rho, double h, double k_p, const cd &k_m, double rtol_fine,
                          int depth, double detour, const double *gx, const double *gw, int ng,
                          bool selfconv, double rtol_coarse, int depth_coarse,
                          double detour_coarse, const double *gxc, const double *gwc, int ngc,
                          int max_panels, vt568::SixResult &r) {
    const SixBelow f{rho, h, cd(k_p, 0.0), k_m};
    vt568::six_node(f, k_p, k_m, rho, h, rtol_fine, depth, detour, gx, gw, ng, selfconv,
                    rtol_coarse, depth_coarse, detour_coarse, gxc, gwc, ngc, max_panels, r);
}

// Nodes (rho[i], h[i]), i < n, into the rows.
struct BelowBatch {
    double k_p;
    cd k_m;
    const double *rho;
    const double *h;
    std::ptrdiff_t n;
};

inline void six_below_batch(const BelowBatch &b, const vt568::SixRun &s,
                            const vt568::RulePair &q, const vt568::SixRows &rows) {
    vt568::six_batch_region(b.n, rows, [&](std::ptrdiff_t i, vt568::SixResult &r) {
        six_below_one(b.rho[i], b.h[i], b.k_p, b.k_m, s.rtol_fine, s.depth, s.detour, q.gx, q.gw,
                      q.ng, s.selfconv, s.rtol_coarse, s.depth_coarse, s.detour_coarse, q.gxc,
                      q.gwc, q.ngc, s.max_panels, r);
    });
}

} // namespace vt568_below
