// Fused off-edge blocks Z[I, J] of the compressed (H-matrix / ACA) solver:
// every support-segment pair ("wing") of a basis pair is integrated with the
// tiled Gauss rule and contracted with the two bases at once, so no moment
// tensor is formed and one ACA row costs only its own cells. Variants: the
// reflection-coefficient image (Fresnel-weighted wings) and the extended
// thin-wire kernel (coaxial factor inside eligible wings). Checks, tables and
// allocation here; the cells and the region live in _bspline_offedge_inline.h.
#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "bspline/_accel_bspline.h"
#include "common/_util_inline.h"
#include "bspline/_bspline_offedge_inline.h"

using accel::ssz;
using bspline::cd;

namespace {

// The callers' preconditions, each of which would otherwise send a worker
// outside an array: refused after the documented checks and before any table
// is built.
void check_offedge_preconditions(const i64_array &supp_I, const f64_array &polys_I,
                                 const f64_array &segl_I, const f64_array &segr_I,
                                 const f64_array &tan_I, const i64_array &supp_J,
                                 const f64_array &polys_J, const f64_array &segl_J,
                                 const f64_array &segr_J, const f64_array &tan_J,
                                 const f64_array &gl_t, const f64_array &gl_w, py::ssize_t D1) {
    // One square block of D+1 by D+1 coefficients per basis, with as many blocks as the support
    // table has rows. shape(2) is read here, so the rank-3 views have to be taken first.
    const auto polys_ok = [D1](const f64_array &polys, py::ssize_t n_basis) {
        return polys.shape(0) == n_basis && polys.shape(1) == D1 && polys.shape(2) == D1;
    };
    if (!polys_ok(polys_I, supp_I.shape(0)) || !polys_ok(polys_J, supp_J.shape(0)))
        throw std::runtime_error(
            "polys_I/polys_J must have shape (nI, D+1, D+1) / (nJ, D+1, D+1)");
    // segl sets the segment count of a side, and segr and tan must agree with it. That lets the
    // support check below use a single bound for all three tables.
    const auto rows_ok = [](const f64_array &segl, const f64_array &segr, const f64_array &tan) {
        const py::ssize_t n_seg = segl.shape(0);
        return segl.shape(1) == 3 && segr.shape(0) == n_seg && segr.shape(1) == 3 &&
               tan.shape(0) == n_seg && tan.shape(1) == 3;
    };
    if (!rows_ok(segl_I, segr_I, tan_I) || !rows_ok(segl_J, segr_J, tan_J))
        throw std::runtime_error(
            "segl, segr and tan of each side must have shape (nSeg, 3), nSeg = segl.shape(0)");
    // Scans the support table as one flat run, not row by row: 4 bases at D = 2 are 12 entries.
    // Entries are segment numbers, so with 5 segments 4 is accepted while 5 and -1 are refused.
    const auto entries_ok = [](const i64_array &supp, py::ssize_t n_seg) {
        return bspline::indices_in_range(supp.data(), static_cast<std::size_t>(supp.size()),
                                         n_seg);
    };
    // Runs after the row checks, because the bound taken from segl holds for segr and tan only
    // once their lengths are known to match.
    if (!entries_ok(supp_I, segl_I.shape(0)) || !entries_ok(supp_J, segl_J.shape(0)))
        throw std::runtime_error(
            "support entries must lie in [0, nSeg) of their side's segment union");
    // The node count is later taken from gl_t alone, so a shorter gl_w would be read past its end.
    if (gl_w.shape(0) != gl_t.shape(0))
        throw std::runtime_error("gl_t and gl_w must have matching length");
}

// Element count of a per-union table, refused like an oversized vector.
void check_table_size(std::size_t n_seg, std::size_t per_seg) {
    // max_size() counts elements, not bytes, so the product is compared directly. 1000 segments at
    // 32 values each ask for 32000. pybind11 turns length_error into a Python ValueError, whereas
    // the shape errors above arrive as RuntimeError.
    if (accel::size_product(n_seg, per_seg) > std::vector<double>().max_size())
        throw std::length_error("cannot create std::vector larger than max_size()");
}

// Kernel host shared by the four blocks: checks, per-union tables (built
// while the interpreter lock is held), allocation, one parallel region.
template <int D, bool WEIGHTED, bool EK>
py::array_t<cd> offedge_block_host(const i64_array &supp_I, const f64_array &polys_I,
                                   const f64_array &segl_I, const f64_array &segr_I,
                                   const f64_array &tan_I, const i64_array &supp_J,
                                   const f64_array &polys_J, const f64_array &segl_J,
                                   const f64_array &segr_J, const f64_array &tan_J,
                                   double a_squared, double k, double omega, double eps_,
                                   double mu_, const f64_array &gl_t, const f64_array &gl_w,
                                   const i64_array *group_I, const i64_array *group_J,
                                   double a_ek, std::uintptr_t cancel_flag, cd eps_t, cd phi_c0,
                                   cd phi_c1) {
    // Signed, to compare with shape() without a conversion. It is both the number of support
    // segments per basis and the side of each coefficient block.
    constexpr py::ssize_t D1 = D + 1;
    const auto suppI = arg_view<2>(supp_I, "supp_I");
    const auto polysI = arg_view<3>(polys_I, "polys_I");
    const auto leftI = arg_view<2>(segl_I, "segl_I");
    const auto rightI = arg_view<2>(segr_I, "segr_I");
    const auto tanI = arg_view<2>(tan_I, "tan_I");
    const auto suppJ = arg_view<2>(supp_J, "supp_J");
    const auto polysJ = arg_view<3>(polys_J, "polys_J");
    const auto leftJ = arg_view<2>(segl_J, "segl_J");
    const auto rightJ = arg_view<2>(segr_J, "segr_J");
    const auto tanJ = arg_view<2>(tan_J, "tan_J");
    const auto t = arg_view<1>(gl_t, "gl_t");
    const auto w = arg_view<1>(gl_w, "gl_w");
    // The label pointers are dereferenced only in the EK instantiations; the other entries pass
    // null, and their views stay empty.
    accel::ArgView<std::int64_t, 1> groupI{}, groupJ{};
    if constexpr (EK) {
        groupI = arg_view<1>(*group_I, "group_I");
        groupJ = arg_view<1>(*group_J, "group_J");
    }
    // Two kinds of count are in play: nI and nJ are bases and size the result, while nSegI and
    // nSegJ are segments and size the tables. The support arrays map the first onto the second.
    const std::size_t nI = suppI.extent(0);
    const std::size_t nJ = suppJ.extent(0);
    const std::size_t nSegI = leftI.extent(0);
    const std::size_t nSegJ = leftJ.extent(0);
    const std::size_t n_qp = t.extent(0);
    // For max_d = 2 each support row must hold 3 segment numbers. The precondition check that
    // follows looks at the entries and the row count but not at this width.
    if (suppI.shape(1) != D1 || suppJ.shape(1) != D1)
        throw std::runtime_error("support arrays must have shape (n, D+1)");
    // Labels belong to segments, not to bases, so they are compared with the segment counts.
    // Support entries bounded by nSeg are then valid label indices too.
    if constexpr (EK) {
        if (groupI.extent(0) != nSegI || groupJ.extent(0) != nSegJ)
            throw std::runtime_error("bspline_assemble_offedge_block_kernel_ek: group_I/group_J "
                                     "must match the segment unions");
    }
    // Has to stay ahead of the table building and the region, which work on raw pointers and check
    // no shapes.
    check_offedge_preconditions(supp_I, polys_I, segl_I, segr_I, tan_I, supp_J, polys_J, segl_J,
                                segr_J, tan_J, gl_t, gl_w, D1);

    // The size is taken as 4 doubles per node and segment, so 8 nodes give 32 per segment. The max
    // keeps the bound at 4 per segment for an empty rule instead of letting it drop to zero.
    check_table_size(nSegI, 4 * std::max<std::size_t>(n_qp, 1));
    check_table_size(nSegJ, 4 * std::max<std::size_t>(n_qp, 1));
    // Owns the vectors that the call state points into. It must outlive offedge_block, and its
    // vectors must not be resized once their data() pointers have been taken below.
    bspline::OffedgeTables tab;
    bspline::offedge_tables(WEIGHTED, leftI.data, rightI.data, nSegI, leftJ.data, rightJ.data,
                            nSegJ, t.data, w.data, n_qp, tab);

    py::array_t<cd> Z({ssz(nI), ssz(nJ)});
    cd *Zd = Z.mutable_data();
    // Value initialisation leaves the label pointers null when EK is false, as the branch below is
    // then not compiled.
    bspline::OffedgeCall c{};
    c.supp_I = suppI.data;
    c.supp_J = suppJ.data;
    c.polys_I = polysI.data;
    c.polys_J = polysJ.data;
    c.tan_I = tanI.data;
    c.tan_J = tanJ.data;
    c.posI = tab.I.pos.data();
    c.posJ = tab.J.pos.data();
    c.lenI = tab.I.len.data();
    c.lenJ = tab.J.len.data();
    c.wI = tab.I.w.data();
    c.wJ = tab.J.w.data();
    c.pwI = tab.I.pw.data();
    c.pwJ = tab.J.pw.data();
    c.midI = tab.midI.data();
    c.midJ = tab.midJ.data();
    c.gl_t = t.data;
    c.gl_w = w.data;
    if constexpr (EK) {
        c.group_I = groupI.data;
        c.group_J = groupJ.data;
    }
    c.n_qp = n_qp;
    c.a_squared = a_squared;
    c.k = k;
    // Used for the weighted variants; the unweighted entries pass zeros here.
    c.eps_t = eps_t;
    c.phi_c0 = phi_c0;
    c.phi_c1 = phi_c1;
    {
        // From here to the end of the scope only raw pointers and plain numbers may be used, as
        // the interpreter lock is not held. The argument arrays are read in place, so other Python
        // threads must not write to them meanwhile. Leaving the scope, by an exception too, takes
        // the lock back before Z is handed over.
        py::gil_scoped_release release;
        bspline::offedge_block<D, WEIGHTED, EK>(c, a_ek, nI, nJ, omega, eps_, mu_, Zd,
                                                cancel_flag);
    }
    return Z;
}

} // namespace

// The first 17 arguments of offedge_block_host, in its order. It expands to names, so each entry
// must spell its parameters exactly this way. Five neighbouring arguments are plain doubles, and
// swapping two of them would still compile. There is no trailing comma; the call supplies it.
#define OFFEDGE_ARGS                                                                              \
    supp_I, polys_I, segl_I, segr_I, tan_I, supp_J, polys_J, segl_J, segr_J, tan_J, a_squared, k, \
        omega, eps, mu, gl_t, gl_w

py::array_t<cd> bspline_assemble_offedge_block(
    const i64_array &supp_I, const f64_array &polys_I, const f64_array &segl_I,
    const f64_array &segr_I, const f64_array &tan_I, const i64_array &supp_J,
    const f64_array &polys_J, const f64_array &segl_J, const f64_array &segr_J,
    const f64_array &tan_J, double a_squared, double k, double omega, double eps, double mu,
    int max_d, const f64_array &gl_t, const f64_array &gl_w, std::uintptr_t cancel_flag) {
    return accel::dispatch_degree(max_d, "bspline_assemble_offedge_block", [&](auto d) {
        // Neither weighted nor extended: null labels, zero radius and zero coefficients fill the
        // slots that this instantiation does not need.
        return offedge_block_host<decltype(d)::value, false, false>(
            OFFEDGE_ARGS, nullptr, nullptr, 0.0, cancel_flag, 0.0, 0.0, 0.0);
    });
}

py::array_t<cd> bspline_assemble_offedge_block_refl(
    const i64_array &supp_I, const f64_array &polys_I, const f64_array &segl_I,
    const f64_array &segr_I, const f64_array &tan_I, const i64_array &supp_J,
    const f64_array &polys_J, const f64_array &segl_J, const f64_array &segr_J,
    const f64_array &tan_J, double a_squared, double k, double omega, double eps, double mu,
    int max_d, const f64_array &gl_t, const f64_array &gl_w, cd eps_t, cd phi_c0, cd phi_c1,
    std::uintptr_t cancel_flag) {
    return accel::dispatch_degree(max_d, "bspline_assemble_offedge_block_refl", [&](auto d) {
        // The host takes cancel_flag ahead of the three coefficients, while this entry receives it
        // last, so the order changes here.
        return offedge_block_host<decltype(d)::value, true, false>(
            OFFEDGE_ARGS, nullptr, nullptr, 0.0, cancel_flag, eps_t, phi_c0, phi_c1);
    });
}

py::array_t<cd> bspline_assemble_offedge_block_ek(
    const i64_array &supp_I, const f64_array &polys_I, const f64_array &segl_I,
    const f64_array &segr_I, const f64_array &tan_I, const i64_array &supp_J,
    const f64_array &polys_J, const f64_array &segl_J, const f64_array &segr_J,
    const f64_array &tan_J, double a_squared, double k, double omega, double eps, double mu,
    int max_d, const f64_array &gl_t, const f64_array &gl_w, const i64_array &group_I,
    const i64_array &group_J, double a_ek, std::uintptr_t cancel_flag) {
    return accel::dispatch_degree(max_d, "bspline_assemble_offedge_block_ek", [&](auto d) {
        // Extended kernel without weighting. The labels are passed by address because the host
        // uses null for their absence.
        return offedge_block_host<decltype(d)::value, false, true>(
            OFFEDGE_ARGS, &group_I, &group_J, a_ek, cancel_flag, 0.0, 0.0, 0.0);
    });
}

py::array_t<cd> bspline_assemble_offedge_block_refl_ek(
    const i64_array &supp_I, const f64_array &polys_I, const f64_array &segl_I,
    const f64_array &segr_I, const f64_array &tan_I, const i64_array &supp_J,
    const f64_array &polys_J, const f64_array &segl_J, const f64_array &segr_J,
    const f64_array &tan_J, double a_squared, double k, double omega, double eps, double mu,
    int max_d, const f64_array &gl_t, const f64_array &gl_w, const i64_array &group_I,
    const i64_array &group_J, double a_ek, cd eps_t, cd phi_c0, cd phi_c1,
    std::uintptr_t cancel_flag) {
    return accel::dispatch_degree(max_d, "bspline_assemble_offedge_block_refl_ek", [&](auto d) {
        // Both flags are set, so labels, radius and coefficients are all live and no slot is
        // filled with a placeholder. The cancel flag again moves ahead of the coefficients.
        return offedge_block_host<decltype(d)::value, true, true>(
            OFFEDGE_ARGS, &group_I, &group_J, a_ek, cancel_flag, eps_t, phi_c0, phi_c1);
    });
}

#undef OFFEDGE_ARGS
