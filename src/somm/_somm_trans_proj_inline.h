// Transmitted field across the interface of a lossy half-space, from the
// host's single table: a uniform (ln R, theta) lattice repeated over a
// logarithmic ladder of depths |z'|, five surfaces per rung, stored divided by
// exp(-j (k_p rr + k_m |z'|))/rr. Interpolated tri-cubically (bi-cubically on
// a one-rung table) and projected on the two tangents, for either direction
// of travel.
//
// Free of binding code; nothing here allocates or throws.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>

#include "somm/_somm_proj_inline.h"

namespace vt568_trans {

using somm_proj::cd;

inline constexpr int SURF_TRHO_V = 0;
inline constexpr int SURF_TZ_V = 1;
inline constexpr int SURF_TRHO_H = 2;
inline constexpr int SURF_TPHI_H = 3;
inline constexpr int SURF_TZ_H = 4;

// Borrowed view of the (n_zp, 5, n_r, n_th) table; n_r, n_th >= 4 and
// n_zp = 1 or >= 4, checked by the entry.
struct TGridView {
    const cd *vals;
    std::ptrdiff_t n_zp, n_r, n_th;
    double lnr0, dlnr, th0, dth, lnz0, dlnz;
    double tiny;
    double half_pi;
};

// The five surfaces at (R, theta, |z'| = azp).
inline void tgrid_eval(const TGridView &G, double R, double theta, double azp, cd *surf) {
    const double fr = (std::log(R > 1e-300 ? R : 1e-300) - G.lnr0) / G.dlnr;
    double ur, ut;
    const std::ptrdiff_t i0 = somm_proj::stencil_start(fr, G.n_r, ur);
    const double ang = theta < 0.0 ? 0.0 : (G.half_pi < theta ? G.half_pi : theta);
    const double ft = (ang - G.th0) / G.dth;
    const std::ptrdiff_t j0 = somm_proj::stencil_start(ft, G.n_th, ut);
    double wr[4], wt[4];
    somm_proj::lagrange4(ur, wr);
    somm_proj::lagrange4(ut, wt);
    const std::ptrdiff_t rung = 5 * G.n_r * G.n_th;
    if (G.n_zp == 1) {
        somm_proj::interp_surfaces<5>(G.vals, G.n_r, G.n_th, i0, j0, wr, wt, surf);
        return;
    }
    const double fz = (std::log(azp > 1e-300 ? azp : 1e-300) - G.lnz0) / G.dlnz;
    double uz;
    const std::ptrdiff_t k0 = somm_proj::stencil_start(fz, G.n_zp, uz);
    double wz[4];
    somm_proj::lagrange4(uz, wz);
    cd acc[5] = {};
    for (int k = 0; k < 4; ++k) {
        cd layer[5];
        somm_proj::interp_surfaces<5>(G.vals + (k0 + k) * rung, G.n_r, G.n_th, i0, j0, wr, wt,
                                      layer);
        for (int s = 0; s < 5; ++s)
            acc[s] += wz[k] * layer[s];
    }
    for (int s = 0; s < 5; ++s)
        surf[s] = acc[s];
}

// to . F . ts for above point a and below point b (always in that role
// order); `transposed` swaps T_rho^V with T_z^H for the reciprocal direction.
// r_out, th_out, zp_out receive the pair's unclamped query values.
inline cd proj_one_transmitted(const TGridView &G, double ground_z, double k_p, cd k_m, double ax,
                               double ay, double az, double bx, double by, double bz,
                               const double *to, const double *ts, bool transposed,
                               double &r_out, double &th_out, double &zp_out) {
    const double z = az - ground_z;
    const double azp = ground_z - bz;
    const double dx = ax - bx, dy = ay - by;
    const double rho = std::hypot(dx, dy);
    const double R = std::hypot(rho, z);
    const double theta = std::atan2(z, rho);
    r_out = R;
    th_out = theta;
    zp_out = azp;

    cd surf[5];
    tgrid_eval(G, R, theta, azp, surf);
    if (transposed) {
        const cd t = surf[SURF_TRHO_V];
        surf[SURF_TRHO_V] = surf[SURF_TZ_H];
        surf[SURF_TZ_H] = t;
    }

    const double dz = z + azp;
    const double rr = std::sqrt(rho * rho + dz * dz);
    const cd ph = k_p * rr + k_m * azp;
    const cd g = std::exp(cd(ph.imag(), -ph.real())) / rr;

    double dhx = 1.0, dhy = 0.0;
    if (rho > G.tiny) {
        dhx = dx / rho;
        dhy = dy / rho;
    }
    const double cph = ts[0] * dhx + ts[1] * dhy;
    const double sph = ts[0] * dhy - ts[1] * dhx;
    const double pz = ts[2];
    const cd e_rho = g * (pz * surf[SURF_TRHO_V] + cph * surf[SURF_TRHO_H]);
    const cd e_z = g * (pz * surf[SURF_TZ_V] + cph * surf[SURF_TZ_H]);
    const cd e_phi = g * (sph * surf[SURF_TPHI_H]);
    const cd ex = dhx * e_rho - dhy * e_phi;
    const cd ey = dhy * e_rho + dhx * e_phi;
    return to[0] * ex + to[1] * ey + to[2] * e_z;
}

} // namespace vt568_trans
