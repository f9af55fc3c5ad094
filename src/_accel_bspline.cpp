// register_bspline: the quadrature-size constants and the B-spline moment
// and assembly functions, in their fixed order.
#include "_accel_bspline.h"

// Exposes the B-spline moment kernels and the matrix assembler to Python. Data runs in two stages:
// a moment function turns segment geometry or distances into a tensor J whose polynomial-power
// axes come just before the two segment axes, and assemble_Z_bspline contracts one such J with the
// basis tables into Z. A same-edge block needs the regular and the static moments summed, since
// (exp(-jkR) - 1)/(4 pi R) + 1/(4 pi R) is the full kernel. The py::arg names bind by position, so
// their order must follow the C++ parameters.
void register_bspline(py::module_ &m) {
    // Python receives a copy of each compiled constant, so rebinding the attribute does not change
    // the value the kernels were built with.
    m.attr("BSPLINE_MAX_N_QP") = py::int_(BSPLINE_MAX_N_QP);
    m.attr("BSPLINE_SAME_EDGE_MAX_N_QP") = py::int_(BSPLINE_SAME_EDGE_MAX_N_QP);

    // The subtracted 1 keeps the integrand finite at small R: it tends to -jk/(4 pi), for example
    // -j/(2 pi) at k = 2. That is why plain quadrature is enough here and the 1/R part is left to
    // the closed forms.
    m.def("seg_seg_reg_moments_bspline_swept", &seg_seg_reg_moments_bspline_swept, py::arg("R"),
          py::arg("wu_pow"), py::arg("k_array"),
          "Streaming swept reg-moment kernel for the B-spline Galerkin MoM. From the precomputed "
          "pair-distance table R (N*n_qp, N*n_qp) and weight-folded local-coordinate powers "
          "wu_pow (n_d, N, n_qp), compute J[k,p,P,i,j] = sum_{q,r} wu_pow[p,i,q] "
          "(exp(-jkR)-1)/(4 pi R) wu_pow[P,j,r] for every k. Returns (n_k, n_d, n_d, N, N) "
          "complex — the streaming replacement for the numpy einsum in "
          "_seg_seg_reg_moments_from_geometry_swept.");

    m.def("seg_seg_reg_moments_bspline_swept_ek", &seg_seg_reg_moments_bspline_swept_ek,
          py::arg("R"), py::arg("wu_pow"), py::arg("k_array"), py::arg("a_ek"),
          "Extended-thin-wire-kernel twin of seg_seg_reg_moments_bspline_swept (valtrin#270 unit "
          "1). Same (R, wu_pow, k_array) contract and the same (n_k, n_d, n_d, N, N) output, but "
          "the smooth remainder is [(exp(-jkR) - 1)*fac + extra] / (4 pi R) with NEC Eq 89's "
          "coaxial equal-radius factor fac = 1 + T1*C2 - T2*C1 about the EK radius `a_ek` and "
          "extra = fac - fac_static — a literal transcription of "
          "_bspline_kernels._ek_reg_kernel, whose static half rides in "
          "seg_seg_static_moments_bspline_uniform_ek. Same-edge blocks are eligible in their "
          "entirety, so there are no per-pair group labels.");

    // k is a C++ double in this entry, so a Python complex wavenumber is refused with a TypeError
    // instead of losing its imaginary part.
    m.def("seg_seg_full_moments_bspline", &seg_seg_full_moments_bspline, py::arg("seg_l_i"),
          py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"), py::arg("a_squared"),
          py::arg("k"), py::arg("max_d"), py::arg("gl_t"), py::arg("gl_w"),
          "Single-k full-kernel polynomial moment integrals for the B-spline Galerkin MoM. "
          "Returns J of shape (max_d+1, max_d+1, N_i, N_j) complex. Templated on max_d at "
          "compile time; currently instantiated for max_d in {1, 2}.");

    // The result is real and has no k axis, so one call serves a whole frequency sweep of the same
    // edge.
    m.def("seg_seg_static_moments_bspline_uniform", &seg_seg_static_moments_bspline_uniform,
          py::arg("h"), py::arg("a"), py::arg("N"), py::arg("max_d"),
          "Closed-form same-edge static-kernel polynomial moments J_pq for a uniform-h edge with "
          "N segments. Uses Toeplitz structure (2N-1 unique values per moment) and inlined "
          "sympy-derived closed forms. Returns J_static of shape (max_d+1, max_d+1, N, N), with "
          "the 1/(4π) prefactor folded in.");

    m.def("seg_seg_static_moments_bspline_uniform_ek",
          &seg_seg_static_moments_bspline_uniform_ek, py::arg("h"), py::arg("a"), py::arg("N"),
          py::arg("max_d"), py::arg("a_ek"),
          "Extended-thin-wire-kernel twin of seg_seg_static_moments_bspline_uniform (valtrin#270 "
          "unit 1). Adds the generated closed-form correction D_pq^EK — the moments of "
          "-a_ek^2/(2R^3) + 3 a_ek^4/(4R^5), the k -> 0 limit of Eq 89's coaxial factor minus 1 "
          "— to each J_pq before the 1/(4 pi) prefactor. D is translation-invariant along "
          "the edge exactly as J is, so it rides the same 2N-1 Toeplitz table. `a_ek` is "
          "separate from the regularization radius `a` because _EK.a may override it; on every "
          "eligible pair they are equal.");

    // J must have rank 4, so a swept tensor has to be sliced along its leading k axis first. An
    // omitted cancel_flag arrives as 0.
    m.def("assemble_Z_bspline", &assemble_Z_bspline, py::arg("J"), py::arg("support_seg"),
          py::arg("polys"), py::arg("td_all"), py::arg("omega"), py::arg("eps"), py::arg("mu"),
          py::arg("max_d"), py::arg("cancel_flag") = 0,
          "Assemble the (n_basis, n_basis) Z matrix from the polynomial-moment tensor J, "
          "per-basis polynomial coefficients, support-segment map, and tangent-dot table. "
          "Templated on max_d at compile time; currently instantiated for max_d in {1, 2}. "
          "Single-k.");
}
