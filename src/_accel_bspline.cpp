// register_bspline: the quadrature-size constants and the B-spline moment
// and assembly functions, in their fixed order.
#include "_accel_bspline.h"

void register_bspline(py::module_ &m) {
    m.attr("BSPLINE_MAX_N_QP") = py::int_(BSPLINE_MAX_N_QP);
    m.attr("BSPLINE_SAME_EDGE_MAX_N_QP") = py::int_(BSPLINE_SAME_EDGE_MAX_N_QP);

    m.def("seg_seg_full_moments_bspline", &seg_seg_full_moments_bspline, py::arg("seg_l_i"),
          py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"), py::arg("a_squared"),
          py::arg("k"), py::arg("max_d"), py::arg("gl_t"), py::arg("gl_w"),
          "Single-k full-kernel polynomial moment integrals for the B-spline Galerkin MoM. "
          "Returns J of shape (max_d+1, max_d+1, N_i, N_j) complex. Templated on max_d at "
          "compile time; currently instantiated for max_d in {1, 2}.");

    m.def("seg_seg_full_moments_bspline_cplx", &seg_seg_full_moments_bspline_cplx,
          py::arg("seg_l_i"), py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"),
          py::arg("a_squared"), py::arg("k"), py::arg("max_d"), py::arg("gl_t"), py::arg("gl_w"),
          "In-medium (complex-k) twin of seg_seg_full_moments_bspline (valtrin#778). Same "
          "contract and same (max_d+1, max_d+1, N_i, N_j) output, with k a complex wavenumber "
          "k_re + j*k_im, Im k <= 0. The continuation is exp(-jkR) = exp(k_im*R) * "
          "exp(-j*k_re*R): one extra real exp() per quadrature point, all loops still real-lane "
          "SIMD.");

    m.def("seg_seg_full_moments_bspline_swept", &seg_seg_full_moments_bspline_swept,
          py::arg("seg_l_i"), py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"),
          py::arg("a_squared"), py::arg("k_array"), py::arg("max_d"), py::arg("gl_t"),
          py::arg("gl_w"),
          "Batched (swept-k) off-edge full-kernel polynomial moments for the B-spline Galerkin "
          "MoM. The per-(i,j) geometry (R table, moment weights) is built once and reused across "
          "k_array; only exp(-jkR) varies per frequency. Returns (n_k, max_d+1, max_d+1, N_i, "
          "N_j) complex; per-pair R tables are reused across the k axis.");

    m.def("seg_seg_full_moments_bspline_ek", &seg_seg_full_moments_bspline_ek,
          py::arg("seg_l_i"), py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"),
          py::arg("a_squared"), py::arg("k"), py::arg("max_d"), py::arg("gl_t"), py::arg("gl_w"),
          py::arg("group_i"), py::arg("group_j"), py::arg("a_ek"),
          "Extended-thin-wire-kernel twin of seg_seg_full_moments_bspline (valtrin#270 unit 2). "
          "Same (seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, k, max_d, gl_t, gl_w) contract, "
          "plus per-segment coaxial-and-equal-radius group labels group_i (N_i,) / group_j (N_j,) "
          "int64 and the plain (unsquared) EK radius a_ek. A pair (i, j) is eligible iff "
          "group_i[i] == group_j[j] >= 0, evaluated once per segment pair and applied to every "
          "quadrature sub-pair inside it; G = exp(-jkR)/(4 pi R) is multiplied by NEC Eq 89's "
          "coaxial factor fac = 1 + T1*C2 - T2*C1 on eligible pairs and left alone otherwise "
          "\u2014 a literal transcription of _bspline_kernels._seg_seg_full_moments_offedge's "
          "`ek is not None` branch, evaluated eagerly instead of via np.where.");

    m.def("seg_seg_full_moments_bspline_swept_ek", &seg_seg_full_moments_bspline_swept_ek,
          py::arg("seg_l_i"), py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"),
          py::arg("a_squared"), py::arg("k_array"), py::arg("max_d"), py::arg("gl_t"),
          py::arg("gl_w"), py::arg("group_i"), py::arg("group_j"), py::arg("a_ek"),
          "Batched (swept-k) twin of seg_seg_full_moments_bspline_ek (valtrin#270 unit 2). Same "
          "(max_d+1, max_d+1, N_i, N_j) per-(i,j) geometry hoist as "
          "seg_seg_full_moments_bspline_swept, plus the EK eligibility mask and the k-independent "
          "T1/T2 halves of the coaxial factor hoisted out of the k loop the same way the "
          "same-edge swept twin hoists them. Returns (n_k, max_d+1, max_d+1, N_i, N_j) complex.");

    m.def("assemble_Z_bspline", &assemble_Z_bspline, py::arg("J"), py::arg("support_seg"),
          py::arg("polys"), py::arg("td_all"), py::arg("omega"), py::arg("eps"), py::arg("mu"),
          py::arg("max_d"), py::arg("cancel_flag") = 0,
          "Assemble the (n_basis, n_basis) Z matrix from the polynomial-moment tensor J, "
          "per-basis polynomial coefficients, support-segment map, and tangent-dot table. "
          "Templated on max_d at compile time; currently instantiated for max_d in {1, 2}. "
          "Single-k.");

    // Fused off-edge blocks of the compressed solver.
#define OFFEDGE_PY_ARGS                                                                        \
    py::arg("supp_I"), py::arg("polys_I"), py::arg("segl_I"), py::arg("segr_I"),               \
        py::arg("tan_I"), py::arg("supp_J"), py::arg("polys_J"), py::arg("segl_J"),            \
        py::arg("segr_J"), py::arg("tan_J"), py::arg("a_squared"), py::arg("k"),               \
        py::arg("omega"), py::arg("eps"), py::arg("mu"), py::arg("max_d"), py::arg("gl_t"),    \
        py::arg("gl_w")

    m.def("bspline_assemble_offedge_block", &bspline_assemble_offedge_block, OFFEDGE_PY_ARGS,
          py::arg("cancel_flag") = 0,
          "Fused off-edge Z[I, J] block assembly for the H-matrix / ACA solver: quadratures the "
          "a\u00b2-regularised full-kernel moments and performs the EFIE Galerkin combine in one "
          "pass, with no intermediate moment tensor. Segments are the per-block union referenced "
          "by the I/J bases; support_*_local index into them. Templated on max_d in {1, 2}; "
          "single-k.");

    m.def("bspline_assemble_offedge_block_refl", &bspline_assemble_offedge_block_refl,
          OFFEDGE_PY_ARGS, py::arg("eps_t"), py::arg("phi_c0"), py::arg("phi_c1"),
          py::arg("cancel_flag") = 0,
          "Reflection-coefficient finite-ground image variant of bspline_assemble_offedge_block: "
          "J side passed pre-mirrored, the Fresnel dyad (from eps_t) weights the A term per "
          "segment pair and w_Phi = phi_c0 + phi_c1*rho_v weights the charge term. Templated on "
          "max_d in {1, 2}; single-k.");

    m.def("bspline_assemble_offedge_block_ek", &bspline_assemble_offedge_block_ek,
          OFFEDGE_PY_ARGS, py::arg("group_I"), py::arg("group_J"), py::arg("a_ek"),
          py::arg("cancel_flag") = 0,
          "Extended-thin-wire-kernel twin of bspline_assemble_offedge_block (valtrin#270 unit 3). "
          "Same fused off-edge Z[I, J] block assembly contract, plus per-segment "
          "coaxial-and-equal-radius group labels group_I (nSegI,) / group_J (nSegJ,) int64 over "
          "the SAME segment unions segl_I/segl_J index, and the plain (unsquared) EK radius a_ek. "
          "A segment pair (smi, snj) is eligible iff group_I[smi] == group_J[snj] >= 0, "
          "evaluated once per basis-pair wing and applied to every quadrature sub-pair inside it "
          "before the Galerkin combine \u2014 the fused-assembler analog of "
          "seg_seg_full_moments_bspline_ek. Serves free space and the mirror_J PEC-ground image "
          "(J-side positions/tangents pre-mirrored by the caller); the reflection-coefficient "
          "image is the separate bspline_assemble_offedge_block_refl_ek. Templated on max_d in "
          "{1, 2}; single-k.");

    m.def("bspline_assemble_offedge_block_refl_ek", &bspline_assemble_offedge_block_refl_ek,
          OFFEDGE_PY_ARGS, py::arg("group_I"), py::arg("group_J"), py::arg("a_ek"),
          py::arg("eps_t"), py::arg("phi_c0"), py::arg("phi_c1"), py::arg("cancel_flag") = 0,
          "bspline_assemble_offedge_block_ek and bspline_assemble_offedge_block_refl composed "
          "(valtrin#269): the reflection-coefficient finite-ground image block under the "
          "extended thin-wire kernel. The coaxial factor multiplies G on eligible segment pairs "
          "before the Galerkin contraction; the Fresnel dyad (from eps_t) and w_Phi = phi_c0 + "
          "phi_c1*rho_v weight the contracted A / charge terms after it. J side passed "
          "pre-mirrored. Templated on max_d in {1, 2}; single-k.");
#undef OFFEDGE_PY_ARGS
}
