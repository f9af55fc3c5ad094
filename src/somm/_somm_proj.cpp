// Remainder grids into interaction blocks: the half-space projection over
// every observer/source pair, the fused B-spline remainder block banded over
// observer segments (in _somm_fused.cpp), and the below/below and transmitted projections with
// the query extremes their host refuses out-of-range queries from.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <vector>

#include "_somm_proj_inline.h"
#include "_somm_below_proj_inline.h"
#include "_somm_proj.h"
#include "_somm_trans_proj_inline.h"

namespace somm_proj {

void view_lattice(const f64_array &reg_r0, const f64_array &reg_dr, const f64_array &reg_th0,
                  const f64_array &reg_dth) {
    reg_dth.unchecked<1>();
    reg_th0.unchecked<1>();
    reg_dr.unchecked<1>();
    reg_r0.unchecked<1>();
}

// View of the caller's region tables (which outlive the call). The tables and
// lattice arrays are read from worker threads without bounds checks, so after
// the shape checks every table must hold a full 4 x 4 stencil and every
// lattice array one entry per table.
GridView build_grid_view(double r1_max, double r_break, double th_split, double r_near,
                         const f64_array &r0b, const f64_array &drb, const f64_array &th0b,
                         const f64_array &dthb, const std::vector<c128_array> &reg_vals) {
    const std::size_t n = reg_vals.size();
    if (n != 4 && n != 6 && n != 9)
        throw std::runtime_error("expected 4, 6 or 9 region value tables");
    for (const c128_array &t : reg_vals) {
        t.unchecked<3>();
        if (t.shape(0) != 4)
            throw std::runtime_error("region values must have shape (4, n_r, n_th)");
    }
    for (const c128_array &t : reg_vals)
        if (t.shape(1) < 4 || t.shape(2) < 4)
            throw std::runtime_error(
                "region values need at least 4 R1 nodes and 4 theta nodes for the cubic stencil");
    const py::ssize_t ns = static_cast<py::ssize_t>(n);
    if (r0b.shape(0) < ns || drb.shape(0) < ns || th0b.shape(0) < ns || dthb.shape(0) < ns)
        throw std::runtime_error("reg_r0, reg_dr, reg_th0 and reg_dth need one entry per region table");

    GridView G{};
    for (std::size_t r = 0; r < n; ++r) {
        G.vptr[r] = reg_vals[r].data();
        G.nR[r] = reg_vals[r].shape(1);
        G.nTh[r] = reg_vals[r].shape(2);
        G.rr0[r] = r0b.data()[r];
        G.rdr[r] = drb.data()[r];
        G.rth0[r] = th0b.data()[r];
        G.rdth[r] = dthb.data()[r];
    }
    G.r1_max = r1_max;
    G.r_break = r_break;
    G.th_split = th_split;
    G.r_near = (n == 6 || n == 9) ? r_near : r1_max;
    G.tiny = r1_max * 1e-12;
    G.half_pi = 1.5707963267948966;
    G.n_reg = static_cast<int>(n);
    return G;
}

} // namespace somm_proj

namespace {

using somm_proj::cd;
using somm_proj::GridView;

// Views and checks of the points and tangents of the two projections that
// share their messages.
void check_points_tangents(const f64_array &obs, const f64_array &t_obs, const f64_array &src,
                           const f64_array &t_src, const char *shape_msg) {
    obs.unchecked<2>();
    t_obs.unchecked<2>();
    src.unchecked<2>();
    t_src.unchecked<2>();
    if (obs.shape(1) != 3 || t_obs.shape(1) != 3 || src.shape(1) != 3 || t_src.shape(1) != 3)
        throw std::runtime_error(shape_msg);
    if (obs.shape(0) != t_obs.shape(0) || src.shape(0) != t_src.shape(0))
        throw std::runtime_error("points and tangents must have matching length");
}

// Source points with their tangents split once per source.
struct SourceSplit {
    std::vector<double> x, y, z, ux, uy, th, tz;

    SourceSplit(const double *pts, const double *tan, std::size_t n)
        : x(n), y(n), z(n), ux(n), uy(n), th(n), tz(n) {
        for (std::size_t s = 0; s < n; ++s) {
            x[s] = pts[3 * s];
            y[s] = pts[3 * s + 1];
            z[s] = pts[3 * s + 2];
            somm_proj::tangent_decomp(tan[3 * s], tan[3 * s + 1], tan[3 * s + 2], ux[s], uy[s],
                                      th[s], tz[s]);
        }
    }
};

} // namespace

py::array_t<cd> remainder_field_proj_batch(const f64_array &obs, const f64_array &t_obs,
                                           const f64_array &src, const f64_array &t_src,
                                           double ground_z, double k, double r1_max,
                                           double r_break, double th_split, double r_near,
                                           const f64_array &reg_r0, const f64_array &reg_dr,
                                           const f64_array &reg_th0, const f64_array &reg_dth,
                                           const std::vector<c128_array> &reg_vals,
                                           std::uintptr_t cancel_flag) {
    check_points_tangents(obs, t_obs, src, t_src, "obs/src/tangent arrays must have shape (*, 3)");
    somm_proj::view_lattice(reg_r0, reg_dr, reg_th0, reg_dth);
    const GridView G = somm_proj::build_grid_view(r1_max, r_break, th_split, r_near, reg_r0,
                                                  reg_dr, reg_th0, reg_dth, reg_vals);
    const py::ssize_t M = obs.shape(0), S = src.shape(0);
    py::array_t<cd> out({M, S});
    cd *od = out.mutable_data();
    const double *op = obs.data(), *tp = t_obs.data();
    const double *sp = src.data(), *tsp = t_src.data();
    {
        py::gil_scoped_release release;
        const SourceSplit ss(sp, tsp, static_cast<std::size_t>(S));
        const double *sx = ss.x.data(), *sy = ss.y.data(), *sz = ss.z.data();
        const double *ux = ss.ux.data(), *uy = ss.uy.data(), *th = ss.th.data(),
                     *tz = ss.tz.data();
        CancelState cancel(cancel_flag);
#pragma omp parallel for schedule(static)
        for (py::ssize_t m = 0; m < M; ++m) {
            if (cancel.skip_item())
                continue;
            const double *o = op + 3 * m, *t = tp + 3 * m;
            const double ox = o[0], oy = o[1], oz = o[2], tox = t[0], toy = t[1], toz = t[2];
            cd *row = od + m * S;
            for (py::ssize_t s = 0; s < S; ++s)
                row[s] = somm_proj::proj_one(G, ground_z, k, ox, oy, oz, tox, toy, toz, sx[s],
                                             sy[s], sz[s], ux[s], uy[s], th[s], tz[s]);
        }
        cancel.throw_if_aborted();
    }
    return out;
}

py::tuple remainder_field_proj_batch_below(
    const f64_array &obs, const f64_array &t_obs, const f64_array &src, const f64_array &t_src,
    double ground_z, double k_p, std::complex<double> k_m, double th_min, double th_band_hi,
    double r1_max, double r_break, double th_split, double r_near, const f64_array &reg_r0,
    const f64_array &reg_dr, const f64_array &reg_th0, const f64_array &reg_dth,
    const std::vector<c128_array> &reg_vals) {
    check_points_tangents(obs, t_obs, src, t_src, "obs/src/tangent arrays must have shape (*, 3)");
    if (reg_vals.size() != 9)
        throw std::runtime_error(
            "the below/below grid is nine regions (3 R1 zones x 3 theta bands) since "
            "valtrin#838; got a different count, which means a stale _sommerfeld_below");
    somm_proj::view_lattice(reg_r0, reg_dr, reg_th0, reg_dth);
    const GridView G = somm_proj::build_grid_view(r1_max, r_break, th_split, r_near, reg_r0,
                                                  reg_dr, reg_th0, reg_dth, reg_vals);
    const py::ssize_t M = obs.shape(0), S = src.shape(0);
    const double half_pi = G.half_pi;
    py::array_t<cd> out({M, S});
    const std::size_t n_ext = static_cast<std::size_t>(std::max<py::ssize_t>(M, 1));
    std::vector<double> r1_hi(n_ext, 0.0), th_lo(n_ext, half_pi), th_hi(n_ext, 0.0);
    cd *od = out.mutable_data();
    const double *op = obs.data(), *tp = t_obs.data();
    const double *sp = src.data(), *tsp = t_src.data();
    double r1_max_all = 0.0, th_min_all = half_pi, th_max_all = 0.0;
    {
        py::gil_scoped_release release;
        const SourceSplit ss(sp, tsp, static_cast<std::size_t>(S));
        const double *sx = ss.x.data(), *sy = ss.y.data(), *sz = ss.z.data();
        const double *ux = ss.ux.data(), *uy = ss.uy.data(), *th = ss.th.data(),
                     *tz = ss.tz.data();
        double *rh = r1_hi.data(), *tl = th_lo.data(), *thh = th_hi.data();
#pragma omp parallel for schedule(static)
        for (py::ssize_t m = 0; m < M; ++m) {
            const double *o = op + 3 * m, *t = tp + 3 * m;
            const double ox = o[0], oy = o[1], oz = o[2], tox = t[0], toy = t[1], toz = t[2];
            double r_hi = 0.0, a_lo = half_pi, a_hi = 0.0;
            cd *row = od + m * S;
            for (py::ssize_t s = 0; s < S; ++s) {
                double r1, theta;
                row[s] = vt568_below::proj_one_below(G, th_min, th_band_hi, ground_z, k_p, k_m,
                                                     ox, oy, oz, tox, toy, toz, sx[s], sy[s],
                                                     sz[s], ux[s], uy[s], th[s], tz[s], r1,
                                                     theta);
                if (r1 > r_hi)
                    r_hi = r1;
                if (theta < a_lo)
                    a_lo = theta;
                if (theta > a_hi)
                    a_hi = theta;
            }
            rh[m] = r_hi;
            tl[m] = a_lo;
            thh[m] = a_hi;
        }
        for (py::ssize_t m = 0; m < M; ++m) {
            if (rh[m] > r1_max_all)
                r1_max_all = rh[m];
            if (tl[m] < th_min_all)
                th_min_all = tl[m];
            if (thh[m] > th_max_all)
                th_max_all = thh[m];
        }
    }
    return py::make_tuple(out, r1_max_all, th_min_all, th_max_all);
}

py::tuple transmitted_field_proj_batch(const f64_array &above, const f64_array &t_above,
                                       const f64_array &below, const f64_array &t_below,
                                       double ground_z, double k_p, std::complex<double> k_m,
                                       bool transposed, double lnr0, double dlnr, double th0,
                                       double dth, double lnz0, double dlnz, double r_max,
                                       const c128_array &grid_vals) {
    check_points_tangents(above, t_above, below, t_below,
                          "point/tangent arrays must have shape (*, 3)");
    grid_vals.unchecked<4>();
    if (grid_vals.shape(1) != 5)
        throw std::runtime_error("the transmitted grid must have five surfaces per rung");
    const py::ssize_t n_zp = grid_vals.shape(0), n_r = grid_vals.shape(2),
                      n_th = grid_vals.shape(3);
    if (!(n_r > 3 && n_th > 3 && (n_zp == 1 || n_zp > 3)))
        throw std::runtime_error("the transmitted grid is too small for a cubic");
    constexpr double half_pi = 1.5707963267948966;
    const vt568_trans::TGridView G{grid_vals.data(), n_zp, n_r, n_th, lnr0, dlnr, th0, dth,
                                   lnz0, dlnz, r_max * 1e-12, half_pi};
    const py::ssize_t A = above.shape(0), B = below.shape(0);
    py::array_t<cd> out({A, B});
    const std::size_t n_ext = static_cast<std::size_t>(std::max<py::ssize_t>(A, 1));
    constexpr double inf = std::numeric_limits<double>::infinity();
    std::vector<double> ext(6 * n_ext);
    for (std::size_t a = 0; a < n_ext; ++a) {
        double *e = &ext[6 * a];
        e[0] = inf;
        e[1] = 0.0;
        e[2] = half_pi;
        e[3] = 0.0;
        e[4] = inf;
        e[5] = 0.0;
    }
    cd *od = out.mutable_data();
    const double *ap = above.data(), *tap = t_above.data();
    const double *bp = below.data(), *tbp = t_below.data();
    double red[6] = {inf, 0.0, half_pi, 0.0, inf, 0.0};
    {
        py::gil_scoped_release release;
        double *ep = ext.data();
#pragma omp parallel for schedule(static)
        for (py::ssize_t a = 0; a < A; ++a) {
            const double *pa = ap + 3 * a, *ta = tap + 3 * a;
            double e[6] = {inf, 0.0, half_pi, 0.0, inf, 0.0};
            cd *row = od + a * B;
            for (py::ssize_t b = 0; b < B; ++b) {
                const double *pb = bp + 3 * b, *tb = tbp + 3 * b;
                const double *to = transposed ? tb : ta;
                const double *ts = transposed ? ta : tb;
                double R, theta, azp;
                row[b] = vt568_trans::proj_one_transmitted(G, ground_z, k_p, k_m, pa[0], pa[1],
                                                           pa[2], pb[0], pb[1], pb[2], to, ts,
                                                           transposed, R, theta, azp);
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
            std::copy(e, e + 6, ep + 6 * a);
        }
        for (py::ssize_t a = 0; a < A; ++a) {
            const double *e = ep + 6 * a;
            for (int c = 0; c < 6; c += 2) {
                if (e[c] < red[c])
                    red[c] = e[c];
                if (e[c + 1] > red[c + 1])
                    red[c + 1] = e[c + 1];
            }
        }
    }
    if (!std::isfinite(red[0]))
        red[0] = 0.0;
    if (!std::isfinite(red[4]))
        red[4] = 0.0;
    return py::make_tuple(out, red[0], red[1], red[2], red[3], red[4], red[5]);
}
