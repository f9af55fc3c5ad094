// Singular enrichment at junctions of three or more wires: the checks and
// the three output blocks; tables and regions live in
// _bspline_enrich_inline.h.
#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include "bspline/_accel_bspline.h"
#include "bspline/_bspline_enrich_inline.h"

namespace {

// Segment indices are read from worker threads without bounds checks:
// refuse any that would fall outside the segment tables.
void check_enrich_indices(const std::int64_t *spec, std::size_t n_enrich,
                          const std::int64_t *supp, const double *polys, std::size_t n_poly,
                          std::size_t n_wings, std::size_t d_plus_1, std::int64_t n_rows) {
    // enrich_tables casts each entry to size_t, so a negative one such as -1 would turn into a
    // huge row index; the lower bound matters as much as the upper.
    if (!bspline::indices_in_range(spec, n_enrich, n_rows))
        throw std::runtime_error("assemble_Z_enrich: spec_seg entries must lie in [0, N_seg) "
                                 "for seg_l, seg_r, h_per_seg and tangents");
    // mw flattens (basis, wing) the same way enrich_pe_ep_blocks does: with 3 wings, wing 1 of
    // basis 2 is mw = 7, and its coefficients start at 7 * d_plus_1.
    for (std::size_t mw = 0; mw < n_poly * n_wings; ++mw) {
        // An empty wing may carry any index, -1 included. The block loop skips wings by this same
        // predicate, so the two must stay in step, or an unchecked index would be read.
        if (bspline::enrich_wing_used(polys + mw * d_plus_1, d_plus_1) &&
            (supp[mw] < 0 || supp[mw] >= n_rows))
            throw std::runtime_error("assemble_Z_enrich: supp_seg_poly entries of non-empty wings "
                                     "must lie in [0, N_seg) for seg_l, seg_r, h_per_seg and "
                                     "tangents");
    }
}

// Shapes and indices, in the entry's check order, before any allocation.
void check_enrich_args(const i64_array &spec_seg, const i64_array &spec_origin,
                       const f64_array &seg_l, const f64_array &seg_r, const f64_array &h_per_seg,
                       const f64_array &tangents, const i64_array &supp_seg_poly,
                       const f64_array &polys_poly, const f64_array &gl_t01,
                       const f64_array &gl_w01, const f64_array &proj_coeffs) {
    const auto spec = arg_view<1>(spec_seg, "spec_seg");
    const auto origin = arg_view<1>(spec_origin, "spec_origin");
    const auto segl = arg_view<2>(seg_l, "seg_l");
    const auto segr = arg_view<2>(seg_r, "seg_r");
    const auto h = arg_view<1>(h_per_seg, "h_per_seg");
    // enrich_tdot steps three doubles per segment, so any other column count would misplace every
    // row after the first.
    if (tangents.shape(1) != 3)
        throw std::runtime_error("tangents.shape must be (n_segs, 3)");
    const auto tan = arg_view<2>(tangents, "tangents");
    const auto supp = arg_view<2>(supp_seg_poly, "supp_seg_poly");
    const auto polys = arg_view<3>(polys_poly, "polys_poly");
    const auto gl_t = arg_view<1>(gl_t01, "gl_t01");
    const auto gl_w = arg_view<1>(gl_w01, "gl_w01");
    const auto proj = arg_view<1>(proj_coeffs, "proj_coeffs");

    const py::ssize_t n_enrich = spec.shape(0);
    const py::ssize_t n_poly = supp.shape(0);
    const py::ssize_t n_wings = supp.shape(1);
    const py::ssize_t n_qp_s = gl_t.shape(0);
    const py::ssize_t d_plus_1 = polys.shape(2);
    if (origin.shape(0) != n_enrich)
        throw std::runtime_error("spec_origin must match spec_seg length");
    // One flat wing index addresses both arrays, so their leading dimensions have to agree.
    if (polys.shape(0) != n_poly || polys.shape(1) != n_wings)
        throw std::runtime_error("polys_poly first two dims must match supp_seg_poly");
    // The node count comes from gl_t01 alone, and the same q then indexes the weights.
    if (gl_w.shape(0) != n_qp_s)
        throw std::runtime_error("gl_t01 and gl_w01 must have matching length");
    if (segl.shape(1) != 3 || segr.shape(1) != 3)
        throw std::runtime_error("seg_l/seg_r must have shape (N_seg, 3)");
    // enrich_tables evaluates the projection polynomial with the coefficient count of polys_poly;
    // a shorter array would be read past its end.
    if (proj.shape(0) != d_plus_1)
        throw std::runtime_error("proj_coeffs length must equal d+1 (degree + 1)");
    // Without enrichments the entry returns before any segment table is read, so the indices need
    // no check.
    if (n_enrich > 0) {
        // The four tables are not required to be equally long, so the shortest sets the limit:
        // with 10 rows in seg_l but 8 in h_per_seg, index 8 is refused.
        const py::ssize_t n_rows = std::min(
            {segl.shape(0), segr.shape(0), h.shape(0), tan.shape(0)});
        check_enrich_indices(spec.data, static_cast<std::size_t>(n_enrich), supp.data, polys.data,
                             static_cast<std::size_t>(n_poly), static_cast<std::size_t>(n_wings),
                             static_cast<std::size_t>(d_plus_1), n_rows);
    }
}

} // namespace

// Checks the arguments, allocates the three NumPy results, and fills them through raw pointers
// with the GIL released. The scalars are passed on as given; omega and eps_ must be nonzero,
// because the charge term is scaled by 1 / (omega * eps_).
py::tuple assemble_Z_enrich(const i64_array &spec_seg, const i64_array &spec_origin,
                            const f64_array &seg_l, const f64_array &seg_r,
                            const f64_array &h_per_seg, const f64_array &tangents,
                            const i64_array &supp_seg_poly, const f64_array &polys_poly,
                            double a_squared, double k, double omega, double eps_, double mu_,
                            const f64_array &gl_t01, const f64_array &gl_w01,
                            const f64_array &proj_coeffs) {
    // Has to come first: the shapes and raw pointers taken below rely on it.
    check_enrich_args(spec_seg, spec_origin, seg_l, seg_r, h_per_seg, tangents, supp_seg_poly,
                      polys_poly, gl_t01, gl_w01, proj_coeffs);
    const py::ssize_t n_enrich = spec_seg.shape(0);
    const py::ssize_t n_poly = supp_seg_poly.shape(0);
    // The new arrays hold indeterminate values. The Z_pe and Z_ep cells are zeroed before wings
    // accumulate into them, and Z_ee is assigned outright.
    py::array_t<bspline::cd> Z_pe({n_poly, n_enrich});
    py::array_t<bspline::cd> Z_ep({n_enrich, n_poly});
    py::array_t<bspline::cd> Z_ee({n_enrich, n_enrich});
    // The results keep their shapes, (n_poly, 0), (0, n_poly) and (0, 0).
    if (n_enrich == 0)
        return py::make_tuple(Z_pe, Z_ep, Z_ee);

    // Initialised by position, so the order must follow the fields of EnrichCall; swapping two
    // pointers of one type, such as seg_l and seg_r, would still compile. The struct only borrows
    // the arrays' memory.
    const bspline::EnrichCall c{spec_seg.data(),
                                spec_origin.data(),
                                seg_l.data(),
                                seg_r.data(),
                                h_per_seg.data(),
                                tangents.data(),
                                supp_seg_poly.data(),
                                polys_poly.data(),
                                gl_t01.data(),
                                gl_w01.data(),
                                proj_coeffs.data(),
                                static_cast<std::size_t>(n_enrich),
                                static_cast<std::size_t>(n_poly),
                                static_cast<std::size_t>(supp_seg_poly.shape(1)),
                                static_cast<std::size_t>(gl_t01.shape(0)),
                                static_cast<std::size_t>(polys_poly.shape(2)),
                                a_squared,
                                k};
    // Taken while the GIL is still held, so the computation below touches no Python object.
    bspline::cd *pe = Z_pe.mutable_data();
    bspline::cd *ep = Z_ep.mutable_data();
    bspline::cd *ee = Z_ee.mutable_data();
    {
        // The inner scope ends before the tuple is built, which needs the GIL again; the
        // destructor also reacquires it if an allocation in enrich_blocks throws.
        py::gil_scoped_release release;
        bspline::enrich_blocks(c, omega, eps_, mu_, pe, ep, ee);
    }
    return py::make_tuple(Z_pe, Z_ep, Z_ee);
}
