// Entries of the B-spline family, defined in its kernel units and
// registered by register_bspline.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>

#include <pybind11/numpy.h>

#include "_accel_common.h"

using f64_array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using i64_array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using c128_array = py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>;

// Moments (_bspline_moments.cpp)
py::array_t<std::complex<double>> seg_seg_full_moments_bspline(
    const f64_array &seg_l_i, const f64_array &seg_r_i, const f64_array &seg_l_j,
    const f64_array &seg_r_j, double a_squared, double k, int max_d, const f64_array &gl_t,
    const f64_array &gl_w);

// Same-edge moments (_bspline_same_edge.cpp)
py::array_t<std::complex<double>> seg_seg_reg_moments_bspline_swept(const f64_array &R,
                                                                    const f64_array &wu_pow,
                                                                    const f64_array &k_array);
// Use the same a_ek here as in the static twin below. The remainder subtracts the k = 0 factor and
// the static moments add it back, so two different radii would leave part of that factor in the
// sum.
py::array_t<std::complex<double>> seg_seg_reg_moments_bspline_swept_ek(const f64_array &R,
                                                                       const f64_array &wu_pow,
                                                                       const f64_array &k_array,
                                                                       double a_ek);
// Takes one spacing h for the whole edge because the moments are tabulated by segment offset i -
// j, which is sufficient only when all segments have equal length. N is unsigned, so pybind11
// rejects a negative Python integer before the call.
py::array_t<double> seg_seg_static_moments_bspline_uniform(double h, double a, std::size_t N,
                                                           int max_d);
// Both a and a_ek are plain radii, unlike the a_squared argument of the full-kernel moments. For a
// radius of 0.001 the value here is 0.001, while a_squared there is 1e-6.
py::array_t<double> seg_seg_static_moments_bspline_uniform_ek(double h, double a, std::size_t N,
                                                              int max_d, double a_ek);

// Assembly (_bspline_assembly.cpp)
py::array_t<std::complex<double>> assemble_Z_bspline(const c128_array &J,
                                                     const i64_array &support_seg,
                                                     const f64_array &polys,
                                                     const f64_array &td_all, double omega,
                                                     double eps, double mu, int max_d,
                                                     std::uintptr_t cancel_flag);
