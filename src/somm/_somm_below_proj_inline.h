// Remainder grid of a pair with both points in the lower medium of a lossy
// half-space: nine region tables (3 R1 zones x 3 theta bands) with a theta
// floor, and a divide-out factor whose phase follows two legs, the horizontal
// one at the free-space wavenumber and the vertical ones at the medium's.
//
// Free of binding code; nothing here allocates or throws.
#pragma once

#include <cmath>
#include <complex>

#include "somm/_somm_proj_inline.h"

namespace vt568_below {

using somm_proj::cd;
using somm_proj::GridView;

// t_obs . F . t_src of one below/below pair (view built from nine tables).
// r1_out and th_out receive the pair's query values before any clamping.
inline cd proj_one_below(const GridView &G, double th_min, double th_band_hi, double ground_z,
                         double k_p, cd k_m, double ox, double oy, double oz, double tox,
                         double toy, double toz, double sx, double sy, double sz, double sux,
                         double suy, double sthsrc, double stzsrc, double &r1_out,
                         double &th_out) {
    const double dx = ox - sx, dy = oy - sy;
    const double rho = std::hypot(dx, dy);
    const double hh = (ground_z - sz) + (ground_z - oz);
    const double r1 = std::sqrt(rho * rho + hh * hh);
    const double theta = std::atan2(hh, rho);
    r1_out = r1;
    th_out = theta;
    const double ang = theta < th_min ? th_min : (G.half_pi < theta ? G.half_pi : theta);
    const double r1c = r1 < G.r1_max ? r1 : G.r1_max;
    const int band = ang < th_band_hi ? 0 : (ang <= G.th_split ? 1 : 2);
    const int zone = r1c <= G.r_break ? 0 : (r1c <= G.r_near ? 1 : 2);
    const int reg = band + 3 * zone;

    cd surf[4];
    somm_proj::grid_surfaces(G, reg, r1c, ang, surf);

    const cd ph = k_p * rho + k_m * hh;
    const cd g = std::exp(cd(ph.imag(), -ph.real())) / r1;

    double dhx = sux, dhy = suy;
    if (rho > G.tiny) {
        dhx = dx / rho;
        dhy = dy / rho;
    }
    return somm_proj::project_cylindrical(g, surf, dhx, dhy, sux, suy, sthsrc, stzsrc, tox, toy,
                                          toz);
}

} // namespace vt568_below
