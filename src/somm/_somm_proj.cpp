// Remainder grids into interaction blocks: the half-space projection over
// every observer/source pair, and the below/below and transmitted projections
// with the query extremes their host refuses out-of-range queries from (the
// fused B-spline remainder block is in _somm_fused.cpp). Checks, the grid
// view and allocation here; the regions live in _somm_proj_batch_inline.h.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/_util_inline.h"
#include "somm/_somm_proj_batch_inline.h"
#include "somm/_somm_proj.h"

namespace somm_proj {

namespace {

// A lattice step divides each query's offset into a node position: zero or
// non-finite, it puts every query at no node (NaN) or at the first. A
// negative step is a lattice that runs downwards and interpolates alike.
bool usable_step(double step) { return std::isfinite(step) && step != 0.0; }
// A non-finite origin puts every query at no node (NaN) as a bad step does.
bool usable_origin(double origin) { return std::isfinite(origin); }

// The first n entries of a per-table lattice array, each `usable`.
void check_entries(const f64_array &a, std::size_t n, bool (*usable)(double), const char *name,
                   const char *what) {
    const double *v = a.data();
    for (std::size_t r = 0; r < n; ++r)
        if (!usable(v[r]))
            throw py::value_error(std::string(name) + what);
}

void check_steps(const f64_array &steps, std::size_t n, const char *name) {
    check_entries(steps, n, usable_step, name, " must hold finite non-zero steps");
}

void check_origins(const f64_array &origins, std::size_t n, const char *name) {
    check_entries(origins, n, usable_origin, name, " must hold finite origins");
}

void check_step(double step, const char *name) {
    if (!usable_step(step))
        throw py::value_error(std::string(name) + " must be a finite non-zero step");
}

void check_origin(double origin, const char *name) {
    if (!usable_origin(origin))
        throw py::value_error(std::string(name) + " must be a finite origin");
}

} // namespace

void view_lattice(const f64_array &reg_r0, const f64_array &reg_dr, const f64_array &reg_th0,
                  const f64_array &reg_dth) {
    arg_view<1>(reg_dth, "reg_dth");
    arg_view<1>(reg_th0, "reg_th0");
    arg_view<1>(reg_dr, "reg_dr");
    arg_view<1>(reg_r0, "reg_r0");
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
        arg_view<3>(t, "reg_vals");
        if (t.shape(0) != 4)
            throw std::runtime_error("region values must have shape (4, n_r, n_th)");
    }
    for (const c128_array &t : reg_vals)
        if (t.shape(1) < 4 || t.shape(2) < 4)
            throw std::runtime_error(
                "region values need at least 4 R1 nodes and 4 theta nodes for the cubic stencil");
    const py::ssize_t ns = accel::ssz(n);
    if (r0b.shape(0) < ns || drb.shape(0) < ns || th0b.shape(0) < ns || dthb.shape(0) < ns)
        throw std::runtime_error("reg_r0, reg_dr, reg_th0 and reg_dth need one entry per region table");
    check_steps(drb, n, "reg_dr");
    check_steps(dthb, n, "reg_dth");
    check_origins(r0b, n, "reg_r0");
    check_origins(th0b, n, "reg_th0");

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

// Views and checks of the points and tangents of the three projections,
// which share their messages; names[] are the four arguments' names.
void check_points_tangents(const f64_array &obs, const f64_array &t_obs, const f64_array &src,
                           const f64_array &t_src, const char *const names[4],
                           const char *shape_msg) {
    const auto o = arg_view<2>(obs, names[0]);
    const auto to = arg_view<2>(t_obs, names[1]);
    const auto s = arg_view<2>(src, names[2]);
    const auto ts = arg_view<2>(t_src, names[3]);
    if (o.shape(1) != 3 || to.shape(1) != 3 || s.shape(1) != 3 || ts.shape(1) != 3)
        throw std::runtime_error(shape_msg);
    if (o.shape(0) != to.shape(0) || s.shape(0) != ts.shape(0))
        throw std::runtime_error("points and tangents must have matching length");
}

const char *const PAIR_NAMES[4] = {"obs", "t_obs", "src", "t_src"};

} // namespace

py::array_t<cd> remainder_field_proj_batch(const f64_array &obs, const f64_array &t_obs,
                                           const f64_array &src, const f64_array &t_src,
                                           double ground_z, double k, double r1_max,
                                           double r_break, double th_split, double r_near,
                                           const f64_array &reg_r0, const f64_array &reg_dr,
                                           const f64_array &reg_th0, const f64_array &reg_dth,
                                           const std::vector<c128_array> &reg_vals,
                                           std::uintptr_t cancel_flag) {
    check_points_tangents(obs, t_obs, src, t_src, PAIR_NAMES,
                          "obs/src/tangent arrays must have shape (*, 3)");
    somm_proj::view_lattice(reg_r0, reg_dr, reg_th0, reg_dth);
    const GridView G = somm_proj::build_grid_view(r1_max, r_break, th_split, r_near, reg_r0,
                                                  reg_dr, reg_th0, reg_dth, reg_vals);
    const py::ssize_t M = obs.shape(0), S = src.shape(0);
    py::array_t<cd> out({M, S});
    cd *od = out.mutable_data();
    const somm_proj::PairSets p{obs.data(), t_obs.data(), src.data(), t_src.data(), M, S};
    {
        py::gil_scoped_release release;
        somm_proj::halfspace_rows(G, ground_z, k, p, od, cancel_flag);
    }
    return out;
}

py::tuple remainder_field_proj_batch_below(
    const f64_array &obs, const f64_array &t_obs, const f64_array &src, const f64_array &t_src,
    double ground_z, double k_p, std::complex<double> k_m, double th_min, double th_band_hi,
    double r1_max, double r_break, double th_split, double r_near, const f64_array &reg_r0,
    const f64_array &reg_dr, const f64_array &reg_th0, const f64_array &reg_dth,
    const std::vector<c128_array> &reg_vals) {
    check_points_tangents(obs, t_obs, src, t_src, PAIR_NAMES,
                          "obs/src/tangent arrays must have shape (*, 3)");
    if (reg_vals.size() != 9)
        throw std::runtime_error(
            "the below/below grid is nine regions (3 R1 zones x 3 theta bands) since "
            "valtrin#838; got a different count, which means a stale _sommerfeld_below");
    somm_proj::view_lattice(reg_r0, reg_dr, reg_th0, reg_dth);
    const GridView G = somm_proj::build_grid_view(r1_max, r_break, th_split, r_near, reg_r0,
                                                  reg_dr, reg_th0, reg_dth, reg_vals);
    const py::ssize_t M = obs.shape(0), S = src.shape(0);
    py::array_t<cd> out({M, S});
    // Per-row extremes, each written by its row.
    const std::size_t n_ext = static_cast<std::size_t>(std::max<py::ssize_t>(M, 1));
    std::vector<double> r1_hi(n_ext), th_lo(n_ext), th_hi(n_ext);
    cd *od = out.mutable_data();
    const somm_proj::PairSets p{obs.data(), t_obs.data(), src.data(), t_src.data(), M, S};
    somm_proj::BelowExtremes e;
    {
        py::gil_scoped_release release;
        e = somm_proj::below_rows(G, th_min, th_band_hi, ground_z, k_p, k_m, p, r1_hi.data(),
                                  th_lo.data(), th_hi.data(), od);
    }
    return py::make_tuple(out, e.r1_max, e.th_min, e.th_max);
}

py::tuple transmitted_field_proj_batch(const f64_array &above, const f64_array &t_above,
                                       const f64_array &below, const f64_array &t_below,
                                       double ground_z, double k_p, std::complex<double> k_m,
                                       bool transposed, double lnr0, double dlnr, double th0,
                                       double dth, double lnz0, double dlnz, double r_max,
                                       const c128_array &grid_vals) {
    static const char *const names[4] = {"above", "t_above", "below", "t_below"};
    check_points_tangents(above, t_above, below, t_below, names,
                          "point/tangent arrays must have shape (*, 3)");
    const auto grid = arg_view<4>(grid_vals, "grid_vals");
    if (grid.shape(1) != 5)
        throw std::runtime_error("the transmitted grid must have five surfaces per rung");
    const py::ssize_t n_zp = grid.shape(0), n_r = grid.shape(2), n_th = grid.shape(3);
    if (!(n_r > 3 && n_th > 3 && (n_zp == 1 || n_zp > 3)))
        throw std::runtime_error("the transmitted grid is too small for a cubic");
    somm_proj::check_step(dlnr, "dlnr");
    somm_proj::check_step(dth, "dth");
    // A single rung is read without its |z'| lattice.
    if (n_zp > 1)
        somm_proj::check_step(dlnz, "dlnz");
    somm_proj::check_origin(lnr0, "lnr0");
    somm_proj::check_origin(th0, "th0");
    if (n_zp > 1)
        somm_proj::check_origin(lnz0, "lnz0");
    constexpr double half_pi = 1.5707963267948966;
    const vt568_trans::TGridView G{grid.data, n_zp, n_r, n_th, lnr0, dlnr, th0, dth,
                                   lnz0, dlnz, r_max * 1e-12, half_pi};
    const py::ssize_t A = above.shape(0), B = below.shape(0);
    py::array_t<cd> out({A, B});
    const std::size_t n_ext = static_cast<std::size_t>(std::max<py::ssize_t>(A, 1));
    // Six extremes per row, each written by its row.
    std::vector<double> ext(6 * n_ext);
    cd *od = out.mutable_data();
    const somm_proj::PairSets p{above.data(), t_above.data(), below.data(), t_below.data(), A, B};
    somm_proj::TransExtremes red;
    {
        py::gil_scoped_release release;
        red = somm_proj::transmitted_rows(G, ground_z, k_p, k_m, transposed, p, ext.data(), od);
    }
    const double *r = red.v;
    return py::make_tuple(out, r[0], r[1], r[2], r[3], r[4], r[5]);
}
