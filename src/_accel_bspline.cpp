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

    m.def("assemble_Z_enrich", &assemble_Z_enrich, py::arg("spec_seg"), py::arg("spec_origin"),
          py::arg("seg_l"), py::arg("seg_r"), py::arg("h_per_seg"), py::arg("tangents"),
          py::arg("supp_seg_poly"), py::arg("polys_poly"), py::arg("a_squared"), py::arg("k"),
          py::arg("omega"), py::arg("eps"), py::arg("mu"), py::arg("gl_t01"), py::arg("gl_w01"),
          py::arg("proj_coeffs"),
          "Assemble (Z_pe, Z_ep, Z_ee) for the stable XFEM singular basis enrichment at K≥" "3 "
          "junctions. Each enrichment basis is Φ_sing_stable(t) = t·log(t) − "
          "Σ_p proj_coeffs[p]·t^p with t = u_norm = u/h (origin=0) or 1 − u/h "
          "(origin=1), so the enrichment is L²-orthogonal to the local polynomial space on "
          "each segment. proj_coeffs must have length degree+1 and match the polys_poly third "
          "dim. Z_ep is computed independently from Z_pe (no .T shortcut). tangents is the "
          "(n_segs, 3) per-segment unit tangent table (#334) — the tangent dot is formed "
          "in-kernel per (m, e)/(e, f) pair rather than reading an (N, N) td_all table. "
          "Single-k.");
}
