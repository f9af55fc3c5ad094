// Entries of the B-spline family, defined in its kernel units and
// registered by register_bspline.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <pybind11/numpy.h>

#include "common/_accel_common.h"

// Entry units build shapes with accel::ssz.
static_assert(std::is_same<py::ssize_t, std::ptrdiff_t>::value, "py::ssize_t must be ptrdiff_t");

// Moments (_bspline_moments.cpp)
py::array_t<std::complex<double>> seg_seg_full_moments_bspline(
    const f64_array &seg_l_i, const f64_array &seg_r_i, const f64_array &seg_l_j,
    const f64_array &seg_r_j, double a_squared, double k, int max_d, const f64_array &gl_t,
    const f64_array &gl_w);
// Only k changes type here, from double to std::complex<double>. The other arguments keep the type
// and position they have in the real-k form, so a change to the shared argument list has to be
// made in both declarations.
py::array_t<std::complex<double>> seg_seg_full_moments_bspline_cplx(
    const f64_array &seg_l_i, const f64_array &seg_r_i, const f64_array &seg_l_j,
    const f64_array &seg_r_j, double a_squared, std::complex<double> k, int max_d,
    const f64_array &gl_t, const f64_array &gl_w);
// The scalar k gives way to k_array in the same position, while the segment end points, a_squared,
// max_d, gl_t and gl_w are given once and serve every value of k in the call.
py::array_t<std::complex<double>> seg_seg_full_moments_bspline_swept(
    const f64_array &seg_l_i, const f64_array &seg_r_i, const f64_array &seg_l_j,
    const f64_array &seg_r_j, double a_squared, const f64_array &k_array, int max_d,
    const f64_array &gl_t, const f64_array &gl_w);
// The three extra arguments follow gl_w, so a positional call to the plain form is a prefix of a
// call to this one. The group arrays are integer arrays, one for the i side and one for the j
// side.
py::array_t<std::complex<double>> seg_seg_full_moments_bspline_ek(
    const f64_array &seg_l_i, const f64_array &seg_r_i, const f64_array &seg_l_j,
    const f64_array &seg_r_j, double a_squared, double k, int max_d, const f64_array &gl_t,
    const f64_array &gl_w, const i64_array &group_i, const i64_array &group_j, double a_ek);
// Joins the two variations above: k_array sits where the scalar k was, and group_i, group_j and
// a_ek come last in the same order as in the single-k form.
py::array_t<std::complex<double>> seg_seg_full_moments_bspline_swept_ek(
    const f64_array &seg_l_i, const f64_array &seg_r_i, const f64_array &seg_l_j,
    const f64_array &seg_r_j, double a_squared, const f64_array &k_array, int max_d,
    const f64_array &gl_t, const f64_array &gl_w, const i64_array &group_i,
    const i64_array &group_j, double a_ek);

// Same-edge moments (_bspline_same_edge.cpp)
py::array_t<std::complex<double>> seg_seg_reg_moments_bspline_swept(const f64_array &R,
                                                                    const f64_array &wu_pow,
                                                                    const f64_array &k_array);
// Unlike the other moment entries with a_ek, this one takes no group arrays, so a_ek is a single
// value for the whole call and cannot be limited to chosen pairs through the arguments.
py::array_t<std::complex<double>> seg_seg_reg_moments_bspline_swept_ek(const f64_array &R,
                                                                       const f64_array &wu_pow,
                                                                       const f64_array &k_array,
                                                                       double a_ek);
// No k is passed, so the result cannot depend on it, and the elements are real where the
// neighbouring moment entries return complex ones. The geometry comes as scalars, not as arrays of
// segment end points.
py::array_t<double> seg_seg_static_moments_bspline_uniform(double h, double a, std::size_t N,
                                                           int max_d);
// a and a_ek are both plain doubles, apart only in position, so the compiler does not notice if a
// caller swaps them.
py::array_t<double> seg_seg_static_moments_bspline_uniform_ek(double h, double a, std::size_t N,
                                                              int max_d, double a_ek);

// Assembly (_bspline_assembly.cpp)
py::array_t<std::complex<double>> assemble_Z_bspline(const c128_array &J,
                                                     const i64_array &support_seg,
                                                     const f64_array &polys,
                                                     const f64_array &td_all, double omega,
                                                     double eps, double mu, int max_d,
                                                     std::uintptr_t cancel_flag);

// Two complex tables replace td_all: the plain form weights only the first of its two sums by a
// table and gives the second unit weight. Both tables must have the same shape, and support_seg
// entries index both of their axes.
py::array_t<std::complex<double>> assemble_Z_bspline_weighted(
    const c128_array &J, const i64_array &support_seg, const f64_array &polys,
    const c128_array &wA_all, const c128_array &wPhi_all, double omega, double eps, double mu,
    int max_d, std::uintptr_t cancel_flag);
// J carries a leading axis with one block per entry of omega_array, and the result has shape (n_k,
// n_basis, n_basis). Row and column tangents are separate tables because J's two segment axes may
// differ in length. There is no cancel_flag, so a call cannot be stopped through one.
py::array_t<std::complex<double>> assemble_Z_bspline_swept(
    const c128_array &J, const i64_array &support_seg, const f64_array &polys,
    const f64_array &tangents_row, const f64_array &tangents_col, const f64_array &omega_array,
    double eps, double mu, int max_d);
// The caller's Z is taken as passed (complex128, any strides) and added into.
void assemble_Z_bspline_windowed(const c128_array &J_chunk, const i64_array &support_seg,
                                 const f64_array &polys, const f64_array &tangents,
                                 const i64_array &m_idx, const i64_array &n_idx, std::int64_t i0,
                                 std::int64_t i1, std::int64_t j0, std::int64_t j1, double omega,
                                 double eps_, double mu_, py::array_t<std::complex<double>> Z,
                                 std::uintptr_t cancel_flag);
// The weight tables cover just the window, with shape (i1-i0, j1-j0), so their first row belongs
// to segment i0. Like the other windowed form it has no max_d, because the width of support_seg
// fixes the degree, and it returns nothing because the result is added into Z.
void assemble_Z_bspline_weighted_windowed(
    const c128_array &J_chunk, const i64_array &support_seg, const f64_array &polys,
    const c128_array &wA_win, const c128_array &wPhi_win, const i64_array &m_idx,
    const i64_array &n_idx, std::int64_t i0, std::int64_t i1, std::int64_t j0, std::int64_t j1,
    double omega, double eps_, double mu_, std::complex<double> scale,
    py::array_t<std::complex<double>> Z, std::uintptr_t cancel_flag);

// Fused off-edge blocks (_bspline_offedge.cpp)
py::array_t<std::complex<double>> bspline_assemble_offedge_block(
    const i64_array &supp_I, const f64_array &polys_I, const f64_array &segl_I,
    const f64_array &segr_I, const f64_array &tan_I, const i64_array &supp_J,
    const f64_array &polys_J, const f64_array &segl_J, const f64_array &segr_J,
    const f64_array &tan_J, double a_squared, double k, double omega, double eps, double mu,
    int max_d, const f64_array &gl_t, const f64_array &gl_w, std::uintptr_t cancel_flag);
// eps_t, phi_c0 and phi_c1 stand between gl_w and cancel_flag, so cancel_flag is not at the same
// position as in the plain form. Callers that pass arguments by position must account for the
// shift.
py::array_t<std::complex<double>> bspline_assemble_offedge_block_refl(
    const i64_array &supp_I, const f64_array &polys_I, const f64_array &segl_I,
    const f64_array &segr_I, const f64_array &tan_I, const i64_array &supp_J,
    const f64_array &polys_J, const f64_array &segl_J, const f64_array &segr_J,
    const f64_array &tan_J, double a_squared, double k, double omega, double eps, double mu,
    int max_d, const f64_array &gl_t, const f64_array &gl_w, std::complex<double> eps_t,
    std::complex<double> phi_c0, std::complex<double> phi_c1, std::uintptr_t cancel_flag);
py::array_t<std::complex<double>> bspline_assemble_offedge_block_ek(
    const i64_array &supp_I, const f64_array &polys_I, const f64_array &segl_I,
    const f64_array &segr_I, const f64_array &tan_I, const i64_array &supp_J,
    const f64_array &polys_J, const f64_array &segl_J, const f64_array &segr_J,
    const f64_array &tan_J, double a_squared, double k, double omega, double eps, double mu,
    int max_d, const f64_array &gl_t, const f64_array &gl_w, const i64_array &group_I,
    const i64_array &group_J, double a_ek, std::uintptr_t cancel_flag);
// Holds both sets of additions, first group_I, group_J and a_ek, then the three complex
// coefficients. A change to the argument list of either simpler variant has to be carried over
// here to keep the order consistent.
py::array_t<std::complex<double>> bspline_assemble_offedge_block_refl_ek(
    const i64_array &supp_I, const f64_array &polys_I, const f64_array &segl_I,
    const f64_array &segr_I, const f64_array &tan_I, const i64_array &supp_J,
    const f64_array &polys_J, const f64_array &segl_J, const f64_array &segr_J,
    const f64_array &tan_J, double a_squared, double k, double omega, double eps, double mu,
    int max_d, const f64_array &gl_t, const f64_array &gl_w, const i64_array &group_I,
    const i64_array &group_J, double a_ek, std::complex<double> eps_t,
    std::complex<double> phi_c0, std::complex<double> phi_c1, std::uintptr_t cancel_flag);

// Junction enrichment (_bspline_enrich.cpp)
py::tuple assemble_Z_enrich(const i64_array &spec_seg, const i64_array &spec_origin,
                            const f64_array &seg_l, const f64_array &seg_r,
                            const f64_array &h_per_seg, const f64_array &tangents,
                            const i64_array &supp_seg_poly, const f64_array &polys_poly,
                            double a_squared, double k, double omega, double eps, double mu,
                            const f64_array &gl_t01, const f64_array &gl_w01,
                            const f64_array &proj_coeffs);
