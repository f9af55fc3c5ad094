// register_bspline: the quadrature-size constants and the B-spline moment
// and assembly functions, in their fixed order.
#include "bspline/_accel_bspline.h"

// Exposes to Python the moment kernels, the assemblers that consume their tensors, and fused block
// routines that need no tensor. Same-edge blocks combine a regular part, sampled per k, with a
// closed-form static part; off-edge blocks use the full kernel directly. The resulting J goes to
// an assembler that takes it whole, in windows or with a leading k axis. Entries ending in _ek
// apply the coaxial factor, and the same radius and labels must be used throughout one matrix.
// Argument names bind by position and so must keep the order of the C++ parameters.
void register_bspline(py::module_ &m) {
    // The attributes let Python code read the compiled sizes instead of repeating the numbers,
    // which would go stale if the C++ constants changed.
    m.attr("BSPLINE_MAX_N_QP") = py::int_(BSPLINE_MAX_N_QP);
    m.attr("BSPLINE_SAME_EDGE_MAX_N_QP") = py::int_(BSPLINE_SAME_EDGE_MAX_N_QP);

    // The number of powers n_d comes from wu_pow's first axis, so there is no max_d argument. The
    // result grows with every axis: 10 wavenumbers, n_d = 3 and N = 100 give 10 * 9 * 10000 =
    // 900000 complex values, about 14.4 MB.
    m.def("seg_seg_reg_moments_bspline_swept", &seg_seg_reg_moments_bspline_swept, py::arg("R"),
          py::arg("wu_pow"), py::arg("k_array"),
          "Streaming swept reg-moment kernel for the B-spline Galerkin MoM. From the precomputed "
          "pair-distance table R (N*n_qp, N*n_qp) and weight-folded local-coordinate powers "
          "wu_pow (n_d, N, n_qp), compute J[k,p,P,i,j] = sum_{q,r} wu_pow[p,i,q] "
          "(exp(-jkR)-1)/(4 pi R) wu_pow[P,j,r] for every k. Returns (n_k, n_d, n_d, N, N) "
          "complex — the streaming replacement for the numpy einsum in "
          "_seg_seg_reg_moments_from_geometry_swept.");

    // Adding the static factor back recovers the whole kernel: (E - 1)*fac + (fac - fac_static) +
    // fac_static = E*fac, with E = exp(-jkR). The identity holds only if the static twin is called
    // with the same a_ek.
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

    // The two segment sets are passed separately and may differ in size, so J is rectangular in
    // its last two axes. An assembler that indexes both axes with one support table needs the same
    // segment list on both sides.
    m.def("seg_seg_full_moments_bspline", &seg_seg_full_moments_bspline, py::arg("seg_l_i"),
          py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"), py::arg("a_squared"),
          py::arg("k"), py::arg("max_d"), py::arg("gl_t"), py::arg("gl_w"),
          "Single-k full-kernel polynomial moment integrals for the B-spline Galerkin MoM. "
          "Returns J of shape (max_d+1, max_d+1, N_i, N_j) complex. Templated on max_d at "
          "compile time; currently instantiated for max_d in {1, 2}.");

    // The sign of Im k matters: for k = 2 - 0.5j and R = 2 the extra factor is exp(-1), about
    // 0.368, on top of the phase exp(-4j). A positive imaginary part would make the kernel grow
    // with distance.
    m.def("seg_seg_full_moments_bspline_cplx", &seg_seg_full_moments_bspline_cplx,
          py::arg("seg_l_i"), py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"),
          py::arg("a_squared"), py::arg("k"), py::arg("max_d"), py::arg("gl_t"), py::arg("gl_w"),
          "In-medium (complex-k) twin of seg_seg_full_moments_bspline (valtrin#778). Same "
          "contract and same (max_d+1, max_d+1, N_i, N_j) output, with k a complex wavenumber "
          "k_re + j*k_im, Im k <= 0. The continuation is exp(-jkR) = exp(k_im*R) * "
          "exp(-j*k_re*R): one extra real exp() per quadrature point, all loops still real-lane "
          "SIMD.");

    // The k axis comes first, so J[f] has the layout that the single-k assembler takes, and the
    // whole tensor has the layout that assemble_Z_bspline_swept takes when both sides use the same
    // segments.
    m.def("seg_seg_full_moments_bspline_swept", &seg_seg_full_moments_bspline_swept,
          py::arg("seg_l_i"), py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"),
          py::arg("a_squared"), py::arg("k_array"), py::arg("max_d"), py::arg("gl_t"),
          py::arg("gl_w"),
          "Batched (swept-k) off-edge full-kernel polynomial moments for the B-spline Galerkin "
          "MoM. The per-(i,j) geometry (R table, moment weights) is built once and reused across "
          "k_array; only exp(-jkR) varies per frequency. Returns (n_k, max_d+1, max_d+1, N_i, "
          "N_j) complex; per-pair R tables are reused across the k axis.");

    // Labels 2 and 2 make a pair eligible, 2 and 3 do not, and neither do -1 and -1, so a negative
    // label keeps a segment out of every eligible pair. Note the mixed units: a radius of 0.001 is
    // passed as a_squared = 1e-6 but a_ek = 0.001.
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

    // The hoisting works because T1 = a^4/(4R^4) and T2 = a^2/(2R^2) contain no k. At R = 2a they
    // are 1/64 and 1/8 for every frequency, and only C1 and C2 have to be formed again for each k.
    m.def("seg_seg_full_moments_bspline_swept_ek", &seg_seg_full_moments_bspline_swept_ek,
          py::arg("seg_l_i"), py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"),
          py::arg("a_squared"), py::arg("k_array"), py::arg("max_d"), py::arg("gl_t"),
          py::arg("gl_w"), py::arg("group_i"), py::arg("group_j"), py::arg("a_ek"),
          "Batched (swept-k) twin of seg_seg_full_moments_bspline_ek (valtrin#270 unit 2). Same "
          "(max_d+1, max_d+1, N_i, N_j) per-(i,j) geometry hoist as "
          "seg_seg_full_moments_bspline_swept, plus the EK eligibility mask and the k-independent "
          "T1/T2 halves of the coaxial factor hoisted out of the k loop the same way the "
          "same-edge swept twin hoists them. Returns (n_k, max_d+1, max_d+1, N_i, N_j) complex.");

    // With N = 4 the offset i - j runs from -3 to 3, so 7 values fill the 16 entries of each
    // moment. This relies on equal segment lengths; on a graded edge the moment would depend on i
    // and j separately.
    m.def("seg_seg_static_moments_bspline_uniform", &seg_seg_static_moments_bspline_uniform,
          py::arg("h"), py::arg("a"), py::arg("N"), py::arg("max_d"),
          "Closed-form same-edge static-kernel polynomial moments J_pq for a uniform-h edge with "
          "N segments. Uses Toeplitz structure (2N-1 unique values per moment) and inlined "
          "sympy-derived closed forms. Returns J_static of shape (max_d+1, max_d+1, N, N), with "
          "the 1/(4π) prefactor folded in.");

    // At R = a_ek the correction relative to 1/R is -1/2 + 3/4 = 1/4, so the static factor there
    // is 1.25. It is already included in the result, so the plain static moments must not be added
    // as well.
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

    // Z is updated in place, and noconvert is what makes that work: without it pybind11 could
    // convert an array of another dtype or layout into a temporary, and the sums would be lost
    // with it. Support entries stay global while the weight windows are local, so with i0 = 100
    // segment 103 reads row 3 of wA_win and wPhi_win.
    m.def("assemble_Z_bspline_weighted_windowed", &assemble_Z_bspline_weighted_windowed,
          py::arg("J_chunk"), py::arg("support_seg"), py::arg("polys"), py::arg("wA_win"),
          py::arg("wPhi_win"), py::arg("m_idx"), py::arg("n_idx"), py::arg("i0"), py::arg("i1"),
          py::arg("j0"), py::arg("j1"), py::arg("omega"), py::arg("eps_"), py::arg("mu_"),
          py::arg("scale"), py::arg("Z").noconvert(), py::arg("cancel_flag") = 0,
          "Weighted + scaled windowed accumulator: like assemble_Z_bspline_windowed but with "
          "complex per-pair weights wA_win / wPhi_win on the A and charge terms and a complex "
          "scale on the window's contribution before the +=. Serves the chunked ground-image "
          "builds (PEC mirror-dot, Fresnel refl-coef, Sommerfeld constant-C2) with scale = -1 for "
          "the Z -= image convention. The weights are WINDOWS of shape (i1-i0, j1-j0) aligned "
          "with J_chunk's trailing axes, not global (N, N) tables: lookups are window-relative, "
          "so the caller never keeps two global complex (N, N) tables alive across the fill "
          "(issue #323). max_d inferred from support_seg.");

    // Since each call adds to Z, the caller has to clear Z before the first window and cover every
    // segment pair exactly once. Splitting 10 segments at 6 on both axes gives windows of 36, 24,
    // 24 and 16 pairs, which together make the 100 pairs of the full table; an overlap would count
    // its pairs twice.
    m.def("assemble_Z_bspline_windowed", &assemble_Z_bspline_windowed, py::arg("J_chunk"),
          py::arg("support_seg"), py::arg("polys"), py::arg("tangents"), py::arg("m_idx"),
          py::arg("n_idx"), py::arg("i0"), py::arg("i1"), py::arg("j0"), py::arg("j1"),
          py::arg("omega"), py::arg("eps_"), py::arg("mu_"), py::arg("Z").noconvert(),
          py::arg("cancel_flag") = 0,
          "Accumulate one rectangular segment window's contribution into a caller-provided Z "
          "from a chunked moment tensor J_chunk of shape (D+1, D+1, i1-i0, j1-j0). m_idx / n_idx "
          "select the basis rows / cols with support in the window; the (zA, zPhi) -> Z mixing "
          "is linear so per-window accumulation equals the all-at-once assembly. Lets the dense "
          "build skip the full (D+1, D+1, N, N) tensor (issue #136). `tangents` is the "
          "per-segment unit tangent table, (n_segs, 3): the pair tangent dot is formed here "
          "from two rows rather than read out of an (N, N) table the caller would have to keep "
          "alive across the whole fill (issue #318). max_d is inferred from support_seg.");

    // Needs the complete J in memory and returns a new matrix, whereas the windowed entries add to
    // one the caller owns. The degree is passed explicitly here and must agree with the shapes of
    // J, support_seg and polys.
    m.def("assemble_Z_bspline", &assemble_Z_bspline, py::arg("J"), py::arg("support_seg"),
          py::arg("polys"), py::arg("td_all"), py::arg("omega"), py::arg("eps"), py::arg("mu"),
          py::arg("max_d"), py::arg("cancel_flag") = 0,
          "Assemble the (n_basis, n_basis) Z matrix from the polynomial-moment tensor J, "
          "per-basis polynomial coefficients, support-segment map, and tangent-dot table. "
          "Templated on max_d at compile time; currently instantiated for max_d in {1, 2}. "
          "Single-k.");

    // With wA_all equal to the tangent-dot table and wPhi_all equal to 1 everywhere, this reduces
    // to the unweighted assembly. There is no scale argument as in the windowed form, so the sign
    // of an image term has to be applied by the caller.
    m.def("assemble_Z_bspline_weighted", &assemble_Z_bspline_weighted, py::arg("J"),
          py::arg("support_seg"), py::arg("polys"), py::arg("wA_all"), py::arg("wPhi_all"),
          py::arg("omega"), py::arg("eps"), py::arg("mu"), py::arg("max_d"),
          py::arg("cancel_flag") = 0,
          "Weighted assemble_Z_bspline for the reflection-coefficient finite ground: complex "
          "per-segment-pair weight tables on both terms \u2014 wA_all (Fresnel dyad tangent "
          "table) on the A term, wPhi_all (image-charge weight) on the \u03a6 term. Templated on "
          "max_d in {1, 2}; single-k.");

    // Entry f of omega_array must belong to slice f of J, because omega multiplies the A term and
    // divides the charge term. A different order would mix the moments of one frequency with the
    // scaling of another. This entry takes no cancel_flag.
    m.def("assemble_Z_bspline_swept", &assemble_Z_bspline_swept, py::arg("J"),
          py::arg("support_seg"), py::arg("polys"), py::arg("tangents_row"),
          py::arg("tangents_col"), py::arg("omega_array"), py::arg("eps"), py::arg("mu"),
          py::arg("max_d"),
          "Batched (swept-k) assemble: J is (n_k, max_d+1, max_d+1, N, N) and omega is an "
          "array; the basis tables are k-independent. tangents_row / tangents_col are (n_segs, "
          "3) per-segment tangent tables \u2014 the kernel forms each pair's dot in-kernel rather "
          "than reading an (N, N) table (issue #333); pass (tangents, tangents) for free space "
          "and (tangents, mirrored_tangents) for the PEC image term. Returns (n_k, n_basis, "
          "n_basis) \u2014 the bspline analog of triangular's batched assemble_Z.");

    // Fused off-edge blocks of the compressed solver.
#define OFFEDGE_PY_ARGS                                                                        \
    py::arg("supp_I"), py::arg("polys_I"), py::arg("segl_I"), py::arg("segr_I"),               \
        py::arg("tan_I"), py::arg("supp_J"), py::arg("polys_J"), py::arg("segl_J"),            \
        py::arg("segr_J"), py::arg("tan_J"), py::arg("a_squared"), py::arg("k"),               \
        py::arg("omega"), py::arg("eps"), py::arg("mu"), py::arg("max_d"), py::arg("gl_t"),    \
        py::arg("gl_w")

    // The macro holds the arguments shared by the four block entries, and each entry appends its
    // own after gl_w with cancel_flag last. Support indices are local to the block: if it uses
    // global segments 40, 41 and 57, they are numbered 0, 1 and 2, so a support entry of 2 means
    // segment 57.
    m.def("bspline_assemble_offedge_block", &bspline_assemble_offedge_block, OFFEDGE_PY_ARGS,
          py::arg("cancel_flag") = 0,
          "Fused off-edge Z[I, J] block assembly for the H-matrix / ACA solver: quadratures the "
          "a\u00b2-regularised full-kernel moments and performs the EFIE Galerkin combine in one "
          "pass, with no intermediate moment tensor. Segments are the per-block union referenced "
          "by the I/J bases; support_*_local index into them. Templated on max_d in {1, 2}; "
          "single-k.");

    // This entry does no mirroring, so unmirrored J-side geometry would give the direct distances
    // with image weights. With phi_c1 = 0 the charge weight no longer depends on rho_v and is
    // phi_c0 for every segment pair.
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

    // The two corrections enter at different stages for a reason. The coaxial factor changes with
    // R at each quadrature point and so must be inside the sum, while the ground weights are
    // constant over a segment pair and can multiply the finished integrals. In positional calls
    // the group labels and a_ek come before eps_t.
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

    // The origin flag picks the segment end at which t is zero: a point at u/h = 0.25 has t = 0.25
    // for origin 0 and t = 0.75 for origin 1. There t*log(t) goes to zero while its slope log(t) +
    // 1 diverges, a shape that polynomials cannot follow. Degree 2 needs three projection
    // coefficients, for t^0 to t^2. The three returned blocks do not include the one that couples
    // polynomial bases with each other.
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
