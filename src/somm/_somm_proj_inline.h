// Sommerfeld smooth-remainder grids of a lossy half-space ground: the flat
// view of the host's region tables, the 4 x 4 Lagrange stencil, and the field
// of one observer/source pair projected on the two tangents.
//
// The host stores each remainder surface divided by e^{-jk R1}/R1 on uniform
// (R1, theta) lattices, R1 the distance to the source's image; dividing the
// fast phase out leaves surfaces smooth enough for a cubic stencil.
//
// Free of binding code; nothing here allocates or throws.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>

#include "common/_constants_inline.h"

namespace somm_proj {

using accel::cd;

// Region tables of the below-ground layout (3 zones x 3 bands).
inline constexpr int GRID_MAX_REGIONS = 9;

// Surfaces of one region table, in axis-0 order.
inline constexpr int SURF_IRHO_V = 0;
inline constexpr int SURF_IZ_V = 1;
inline constexpr int SURF_IRHO_H = 2;
inline constexpr int SURF_IPHI_H = 3;

// Borrowed view of the caller's region tables; slots past n_reg stay
// zero and are never read.
struct GridView {
    const cd *vptr[GRID_MAX_REGIONS];
    std::ptrdiff_t nR[GRID_MAX_REGIONS];
    std::ptrdiff_t nTh[GRID_MAX_REGIONS];
    double rr0[GRID_MAX_REGIONS], rdr[GRID_MAX_REGIONS];
    double rth0[GRID_MAX_REGIONS], rdth[GRID_MAX_REGIONS];
    double r1_max;
    double r_break;
    double th_split;
    double r_near;
    double tiny;
    double half_pi;
    // Tables passed (4, 6 or 9): bounds the region a non-finite query picks.
    int n_reg;
};

// Four-point Lagrange weights at nodes 0, 1, 2, 3.
inline void lagrange4(double u, double *w) {
    const double a = u - 1.0, b = u - 2.0, c = u - 3.0;
    w[0] = -(a * b * c) / 6.0;
    w[1] = u * b * c / 2.0;
    w[2] = -(u * a * c) / 2.0;
    w[3] = u * a * b / 6.0;
}

// Past this many steps beyond an end node a query reads the extrapolation
// at this distance: the cubic's weights, about u^3/6, stay near 2e17 rather
// than overflowing to a NaN result (a step near the underflow range, an
// origin far from every query).
inline constexpr double STENCIL_REACH = 1048576.0;

// First node of the 4-point stencil around lattice coordinate f on n >= 4
// nodes (one node before floor(f), kept inside the lattice), and the local
// coordinate u = f - start. The clamp is made in double, so a NaN or huge f
// can never become an index outside [0, n - 4].
inline std::ptrdiff_t stencil_start(double f, std::ptrdiff_t n, double &u) {
    if (f < -STENCIL_REACH)
        f = -STENCIL_REACH;
    else if (f > static_cast<double>(n - 1) + STENCIL_REACH)
        f = static_cast<double>(n - 1) + STENCIL_REACH;
    double s = std::floor(f) - 1.0;
    if (!(s >= 0.0))
        s = 0.0;
    const double top = static_cast<double>(n - 4);
    if (s > top)
        s = top;
    u = f - s;
    return static_cast<std::ptrdiff_t>(s);
}

// NS surfaces of a (NS, nR, nTh) table at stencil (i0, j0): inner sums along
// theta, outer along R1.
template <int NS>
inline void interp_surfaces(const cd *V, std::ptrdiff_t nR, std::ptrdiff_t nTh, std::ptrdiff_t i0,
                            std::ptrdiff_t j0, const double *wr, const double *wt, cd *surf) {
    const std::ptrdiff_t plane = nR * nTh;
    for (int s = 0; s < NS; ++s) {
        const cd *base = V + s * plane + i0 * nTh + j0;
        cd acc = 0.0;
        for (int i = 0; i < 4; ++i) {
            const cd *row = base + i * nTh;
            const cd in = wt[0] * row[0] + wt[1] * row[1] + wt[2] * row[2] + wt[3] * row[3];
            acc += wr[i] * in;
        }
        surf[s] = acc;
    }
}

// The four surfaces of region reg at fractional lattice position (fr, ft),
// extrapolating past the ends.
inline void grid_surfaces_at(const GridView &G, int reg, double fr, double ft, cd *surf) {
    double ur, ut;
    const std::ptrdiff_t i0 = stencil_start(fr, G.nR[reg], ur);
    const std::ptrdiff_t j0 = stencil_start(ft, G.nTh[reg], ut);
    double wr[4], wt[4];
    lagrange4(ur, wr);
    lagrange4(ut, wt);
    interp_surfaces<4>(G.vptr[reg], G.nR[reg], G.nTh[reg], i0, j0, wr, wt, surf);
}

// The four surfaces of region reg at (R1, theta).
inline void grid_surfaces(const GridView &G, int reg, double r1, double theta, cd *surf) {
    const double fr = (r1 - G.rr0[reg]) / G.rdr[reg];
    const double ft = (theta - G.rth0[reg]) / G.rdth[reg];
    grid_surfaces_at(G, reg, fr, ft, surf);
}

// Horizontal length, horizontal unit direction ((1, 0) for a near-vertical
// tangent) and vertical part of a source tangent, used unnormalised.
inline void tangent_decomp(double tx, double ty, double tz, double &ux, double &uy, double &th,
                           double &tzc) {
    th = std::hypot(tx, ty);
    if (th > 1e-12) {
        ux = tx / th;
        uy = ty / th;
    } else {
        ux = 1.0;
        uy = 0.0;
    }
    tzc = tz;
}

// t_obs . F . t_src from the interpolated cylindrical surfaces: the field of
// a source split into its vertical part stz and horizontal part sth along
// (sux, suy), at azimuth (cphi, sphi) from that direction, in the pair's
// horizontal frame (dhx, dhy).
inline cd project_cylindrical(const cd &g, const cd *surf, double dhx, double dhy, double sux,
                              double suy, double sth, double stz, double tox, double toy,
                              double toz) {
    const double cphi = dhx * sux + dhy * suy;
    const double sphi = sux * dhy - suy * dhx;
    const cd e_rho = g * (stz * surf[SURF_IRHO_V] + (cphi * sth) * surf[SURF_IRHO_H]);
    const cd e_phi = g * ((sphi * sth) * surf[SURF_IPHI_H]);
    const cd e_z = g * (stz * surf[SURF_IZ_V] - (cphi * sth) * surf[SURF_IRHO_V]);
    const cd ex = dhx * e_rho - dhy * e_phi;
    const cd ey = dhy * e_rho + dhx * e_phi;
    return tox * ex + toy * ey + toz * e_z;
}

// Remainder field of one pair over the upper medium, projected on both
// tangents; the source tangent arrives split by tangent_decomp.
inline cd proj_one(const GridView &G, double ground_z, double k, double ox, double oy, double oz,
                   double tox, double toy, double toz, double sx, double sy, double sz, double sux,
                   double suy, double sthsrc, double stzsrc) {
    const double dx = ox - sx, dy = oy - sy;
    const double rho = std::hypot(dx, dy);
    const double hh = (oz - ground_z) + (sz - ground_z);
    const double r1 = std::sqrt(rho * rho + hh * hh);
    double theta = std::atan2(hh, rho);
    if (theta < 0.0)
        theta = 0.0;
    if (theta > G.half_pi)
        theta = G.half_pi;
    const double r1c = r1 < G.r1_max ? r1 : G.r1_max;
    int zone = r1c <= G.r_break ? 0 : (r1c <= G.r_near ? 1 : 2);
    // Only a NaN limit leaves both comparisons false with two zones passed.
    if (zone == 2 && G.n_reg < 6)
        zone = 1;
    const int reg = (theta > G.th_split ? 1 : 0) + 2 * zone;

    cd surf[4];
    grid_surfaces(G, reg, r1c, theta, surf);

    const double ph = -k * r1;
    const cd g = cd(std::cos(ph), std::sin(ph)) / r1;

    double dhx = sux, dhy = suy;
    if (rho > G.tiny) {
        dhx = dx / rho;
        dhy = dy / rho;
    }
    return project_cylindrical(g, surf, dhx, dhy, sux, suy, sthsrc, stzsrc, tox, toy, toz);
}

} // namespace somm_proj
