// Entries that turn the host's precomputed remainder grids into interaction
// blocks: the half-space projection and the fused B-spline remainder block
// (registered by register_somm), the below/below and transmitted projections
// (registered by register_vt568); defined in _somm_proj.cpp and
// _somm_fused.cpp.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "common/_accel_common.h"
#include "somm/_somm_proj_inline.h"

namespace somm_proj {

// One-dimensional views of the lattice arrays, in the entries' order.
void view_lattice(const f64_array &reg_r0, const f64_array &reg_dr, const f64_array &reg_th0,
                  const f64_array &reg_dth);

// Checked view of the caller's region tables (which must outlive its use).
GridView build_grid_view(double r1_max, double r_break, double th_split, double r_near,
                         const f64_array &r0b, const f64_array &drb, const f64_array &th0b,
                         const f64_array &dthb, const std::vector<c128_array> &reg_vals);

} // namespace somm_proj

py::array_t<std::complex<double>> remainder_field_proj_batch(
    const f64_array &obs, const f64_array &t_obs, const f64_array &src, const f64_array &t_src,
    double ground_z, double k, double r1_max, double r_break, double th_split, double r_near,
    const f64_array &reg_r0, const f64_array &reg_dr, const f64_array &reg_th0,
    const f64_array &reg_dth, const std::vector<c128_array> &reg_vals,
    std::uintptr_t cancel_flag);

py::array_t<std::complex<double>> sommerfeld_remainder_bspline_Q(
    const f64_array &obs_nodes, const f64_array &obs_tang, const f64_array &W_obs,
    const f64_array &src_nodes, const f64_array &src_tang, const f64_array &W_src,
    const i64_array &loc_I, const f64_array &pI, const i64_array &loc_J, const f64_array &pJ,
    double ground_z, double k, double r1_max, double r_break, double th_split, double r_near,
    const f64_array &reg_r0, const f64_array &reg_dr, const f64_array &reg_th0,
    const f64_array &reg_dth, const std::vector<c128_array> &reg_vals,
    std::uintptr_t cancel_flag, std::size_t max_jf_bytes);

py::tuple remainder_field_proj_batch_below(
    const f64_array &obs, const f64_array &t_obs, const f64_array &src, const f64_array &t_src,
    double ground_z, double k_p, std::complex<double> k_m, double th_min, double th_band_hi,
    double r1_max, double r_break, double th_split, double r_near, const f64_array &reg_r0,
    const f64_array &reg_dr, const f64_array &reg_th0, const f64_array &reg_dth,
    const std::vector<c128_array> &reg_vals);

py::tuple transmitted_field_proj_batch(const f64_array &above, const f64_array &t_above,
                                       const f64_array &below, const f64_array &t_below,
                                       double ground_z, double k_p, std::complex<double> k_m,
                                       bool transposed, double lnr0, double dlnr, double th0,
                                       double dth, double lnz0, double dlnz, double r_max,
                                       const c128_array &grid_vals);
