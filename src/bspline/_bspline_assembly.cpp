// Galerkin assembly of B-spline impedance matrices from moment tensors:
// dense, weighted, swept, and windowed accumulation into a caller's matrix.
// Checks and allocation here; the regions live in _bspline_assembly_inline.h.
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "bspline/_accel_bspline.h"
#include "common/_util_inline.h"
#include "bspline/_bspline_assembly_inline.h"

using accel::dispatch_degree;
using bspline::cd;

namespace {

// Support entries index the moment tensor and the weight or tangent tables
// from worker threads without bounds checks: refuse any entry outside
// [0, n_seg) before the region.
// One segment axis of a table that support entries index.
struct SegmentAxis {
    // Borrowed text, such as "J.shape[2]", that goes into the error message as it stands. The
    // callers pass string literals, so nothing has to be freed.
    const char *name;
    // Number of segments along that axis. Entries from 0 to extent - 1 are valid.
    py::ssize_t extent;
};

// The message names the first entry out of range and the table axis it
// misses, so a table of the wrong shape is told apart from a bad map.
void check_support_range(const i64_array &support_seg, std::initializer_list<SegmentAxis> axes,
                         const std::string &msg) {
    // The smallest extent decides, because one support entry indexes all the listed axes. With
    // extents 10, 10, 8 and 8 the limit is 8. Starting from the largest value lets the first axis
    // replace it.
    py::ssize_t n_seg = PTRDIFF_MAX;
    for (const SegmentAxis &ax : axes)
        n_seg = std::min(n_seg, ax.extent);
    // Entries are read as one flat run, which relies on support_seg being contiguous and in
    // row-major order.
    const std::int64_t *s = support_seg.data();
    const std::size_t n = static_cast<std::size_t>(support_seg.size());
    // Valid input leaves here, so the strings below are built only when an exception is about to
    // be thrown.
    if (bspline::indices_in_range(s, n, n_seg))
        return;
    // Needed to turn a flat position back into row and column: with 3 columns, position 7 is
    // reported as [2, 1]. The division cannot be by zero, since the loop body runs only when there
    // is an entry and hence a column.
    const py::ssize_t cols = support_seg.shape(1);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t v = s[i];
        const std::string at = "support_seg[" + std::to_string(i / cols) + ", " +
                               std::to_string(i % cols) + "] = " + std::to_string(v);
        // Tested before the axes because a negative entry misses all of them, so naming one would
        // mislead.
        if (v < 0)
            throw std::runtime_error(msg + " (" + at + " is negative)");
        // Axes are tried in the order the caller listed them and the first one missed is named.
        // With extents 10, 10, 8 and 8, entry 9 passes both J axes and the message names the third
        // axis.
        for (const SegmentAxis &ax : axes)
            if (v >= ax.extent)
                throw std::runtime_error(msg + " (" + at + " is beyond " + ax.name +
                                         ", which has " + std::to_string(ax.extent) +
                                         " segments)");
    }
}

// The coefficient blocks are read unchecked by the regions: they must match
// the support map.
void check_polys(const f64_array &polys, py::ssize_t n_basis, py::ssize_t D1) {
    // Each basis owns one square block, so 5 bases of degree 2 need shape (5, 3, 3). A larger
    // array is refused too, because the block size also sets the step from one basis to the next.
    if (polys.shape(0) != n_basis || polys.shape(1) != D1 || polys.shape(2) != D1)
        throw std::runtime_error("polys.shape must be (n_basis, D+1, D+1)");
}

// Reads axes by index, so the callers pass the arrays through arg_view with the expected rank
// first. The segment axes of J are left alone here; check_support_range compares them with the
// support entries afterwards.
template <int D>
void check_dense_tables(const c128_array &J, const i64_array &support_seg,
                        const f64_array &polys) {
    constexpr int D1 = D + 1;
    const py::ssize_t n_basis = support_seg.shape(0);
    if (support_seg.shape(1) != D1)
        throw std::runtime_error("support_seg.shape(1) must equal D+1");
    check_polys(polys, n_basis, D1);
    if (J.shape(0) != D1 || J.shape(1) != D1)
        throw std::runtime_error("J.shape(0:2) must be (D+1, D+1)");
}

// The result holds bare pointers into the two arrays and does not keep them alive. Callers hold
// both arrays by reference until the region has finished.
bspline::BasisTables basis_tables(const i64_array &support_seg, const f64_array &polys) {
    return {support_seg.data(), polys.data(), support_seg.shape(0)};
}

// Allocation of the dense Z, then the region without the interpreter lock.
template <int D, class WA, class WPhi>
py::array_t<cd> dense_host(const c128_array &J, const i64_array &support_seg,
                           const f64_array &polys, const WA &wA, const WPhi &wPhi, double omega,
                           double eps_, double mu_, std::uintptr_t cancel_flag) {
    // One row of support_seg describes one basis, so its row count gives both sides of the square
    // result.
    const py::ssize_t n_basis = support_seg.shape(0);
    // The new array is not cleared, so its contents are undefined until the region writes them. A
    // change to dense_assembly must still leave every entry assigned.
    py::array_t<cd> Z({n_basis, n_basis});
    // The pointer is taken while the interpreter lock is still held, since the region below may
    // touch raw memory but no Python objects.
    cd *Zd = Z.mutable_data();
    // Only the two segment extents are stored. The two leading axes are D+1 long, as
    // check_dense_tables has verified, and the region knows D at compile time.
    const bspline::MomentView Jv{J.data(), static_cast<std::size_t>(J.shape(2)),
                                 static_cast<std::size_t>(J.shape(3))};
    const bspline::BasisTables b = basis_tables(support_seg, polys);
    {
        // The inner braces end the release before Z is returned. They also ensure that, if the
        // region throws, the lock is held again by the time Z, a Python object, is destroyed.
        py::gil_scoped_release release;
        bspline::dense_assembly<D>(Jv, b, wA, wPhi, omega, eps_, mu_, Zd, cancel_flag);
    }
    return Z;
}

// Rank checks come first, then shapes, then the values in support_seg, so each stage can rely on
// the one before it. Nothing is allocated until all of them have passed.
template <int D>
py::array_t<cd> assemble_dense(const c128_array &J, const i64_array &support_seg,
                               const f64_array &polys, const f64_array &td_all, double omega,
                               double eps_, double mu_, std::uintptr_t cancel_flag) {
    arg_view<4>(J, "J");
    arg_view<2>(support_seg, "support_seg");
    arg_view<3>(polys, "polys");
    const auto td = arg_view<2>(td_all, "td_all");
    check_dense_tables<D>(J, support_seg, polys);
    // All four axes are listed because an entry can be a row or a column index, in J as well as in
    // td_all. If J has 12 by 12 segments and td_all 12 by 10, entry 11 is refused with
    // td_all.shape[1] named.
    check_support_range(support_seg,
                        {{"J.shape[2]", J.shape(2)}, {"J.shape[3]", J.shape(3)},
                         {"td_all.shape[0]", td.shape(0)}, {"td_all.shape[1]", td.shape(1)}},
                        "assemble_Z_bspline: support_seg entries must lie in [0, N) for the "
                        "segment axes of J and td_all");
    // The table goes in with its column count, which the region needs as the step between rows. It
    // weights the first sum only; the second gets a unit weight and needs no table.
    return dense_host<D>(J, support_seg, polys, bspline::RealTableWeight{td.data, td.extent(1)},
                         bspline::UnitWeight{}, omega, eps_, mu_, cancel_flag);
}

// Follows the same stages as assemble_dense, but both sums get a complex table, so the two tables
// must first be shown to agree in shape.
template <int D>
py::array_t<cd> assemble_dense_weighted(const c128_array &J, const i64_array &support_seg,
                                        const f64_array &polys, const c128_array &wA_all,
                                        const c128_array &wPhi_all, double omega, double eps_,
                                        double mu_, std::uintptr_t cancel_flag) {
    arg_view<4>(J, "J");
    arg_view<2>(support_seg, "support_seg");
    arg_view<3>(polys, "polys");
    const auto wa = arg_view<2>(wA_all, "wA_all");
    const auto wp = arg_view<2>(wPhi_all, "wPhi_all");
    check_dense_tables<D>(J, support_seg, polys);
    // This equality lets the rest of the function treat one table as speaking for both: the range
    // check lists only wA_all's axes, and a single column count serves both weights.
    if (wa.shape(0) != wp.shape(0) || wa.shape(1) != wp.shape(1))
        throw std::runtime_error("wA_all / wPhi_all shape mismatch");
    check_support_range(support_seg,
                        {{"J.shape[2]", J.shape(2)}, {"J.shape[3]", J.shape(3)},
                         {"wA_all.shape[0]", wa.shape(0)}, {"wA_all.shape[1]", wa.shape(1)}},
                        "assemble_Z_bspline_weighted: support_seg entries must lie in [0, N) for "
                        "the segment axes of J, wA_all and wPhi_all");
    const std::size_t cols = wa.extent(1);
    return dense_host<D>(J, support_seg, polys, bspline::ComplexTableWeight{wa.data, cols},
                         bspline::ComplexTableWeight{wp.data, cols}, omega, eps_, mu_,
                         cancel_flag);
}

// All frequencies share the support map, the polynomials and the tangents. Only J's leading block
// and omega change from one to the next, which is why J has five axes here and the dense forms
// take four.
template <int D>
py::array_t<cd> assemble_swept(const c128_array &J, const i64_array &support_seg,
                               const f64_array &polys, const f64_array &tangents_row,
                               const f64_array &tangents_col, const f64_array &omega_array,
                               double eps_, double mu_) {
    constexpr int D1 = D + 1;
    const auto Jv = arg_view<5>(J, "J");
    const auto supp = arg_view<2>(support_seg, "support_seg");
    arg_view<3>(polys, "polys");
    const auto rows = arg_view<2>(tangents_row, "tangents_row");
    const auto cols = arg_view<2>(tangents_col, "tangents_col");
    const auto omegas = arg_view<1>(omega_array, "omega_array");
    // Taken from J's leading axis; omega_array is then held to it, so that each moment block has
    // exactly one omega.
    const py::ssize_t n_k = Jv.shape(0);
    const py::ssize_t n_basis = supp.shape(0);
    if (supp.shape(1) != D1)
        throw std::runtime_error("support_seg.shape(1) must equal D+1");
    if (Jv.shape(1) != D1 || Jv.shape(2) != D1)
        throw std::runtime_error("J.shape(1:3) must be (D+1, D+1)");
    if (omegas.shape(0) != n_k)
        throw std::runtime_error("omega_array length must match J.shape(0)");
    if (rows.shape(1) != 3 || cols.shape(1) != 3)
        throw std::runtime_error("tangents_row / tangents_col shape must be (n_segs, 3)");
    // Tangent tables may be longer than J's segment axes but not shorter. If J has 8 row segments,
    // 10 row tangents pass and 7 are refused. Support entries bounded by J are therefore inside
    // the tangent tables too, and the range check below needs to list only J.
    if (rows.shape(0) < Jv.shape(3) || cols.shape(0) < Jv.shape(4))
        throw std::runtime_error("tangents_row / tangents_col must cover J's segment range");
    check_polys(polys, n_basis, D1);
    check_support_range(support_seg, {{"J.shape[3]", Jv.shape(3)}, {"J.shape[4]", Jv.shape(4)}},
                        "assemble_Z_bspline_swept: support_seg entries must lie in [0, N) for "
                        "the segment axes of J");

    // The results for all frequencies are held at once. With 50 frequencies and 200 bases that is
    // 2,000,000 entries of 16 bytes, or 32 MB.
    py::array_t<cd> Z({n_k, n_basis, n_basis});
    cd *Zd = Z.mutable_data();
    const bspline::BasisTables b = basis_tables(support_seg, polys);
    {
        py::gil_scoped_release release;
        bspline::swept_assembly<D>(Jv.data, Jv.extent(3), Jv.extent(4), b, rows.data, cols.data,
                                   omegas.data, n_k, eps_, mu_, Zd);
    }
    return Z;
}

// ------------------------------------------------------------- windowed

// e1 - e0 as an extent, or -1 when the difference is negative or overflows.
py::ssize_t window_extent(std::int64_t e0, std::int64_t e1) {
    // A plain subtraction of far-apart bounds would be signed overflow, which is undefined, so the
    // builtin reports it instead. Bounds 4 and 9 give 5, equal bounds give 0 for an empty window,
    // and 9 and 4 give -1.
    std::int64_t d;
    if (__builtin_sub_overflow(e1, e0, &d) || d < 0)
        return -1;
    return static_cast<py::ssize_t>(d);
}

// Takes the extents already computed by window_extent, where -1 marks a window that is reversed or
// too wide to represent. For degree 2 with i from 10 to 14 and j from 0 to 6, the chunk must have
// shape (3, 3, 4, 6).
void check_window_chunk(const c128_array &J_chunk, int D1, py::ssize_t ni, py::ssize_t nj) {
    // A reversed window has no shape to match: say so rather than blame J_chunk.
    if (ni < 0 || nj < 0)
        throw std::runtime_error("J_chunk.shape must be (D+1, D+1, i1-i0, j1-j0), and the window "
                                 "must satisfy i0 <= i1 and j0 <= j1");
    if (J_chunk.shape(0) != D1 || J_chunk.shape(1) != D1 || ni < 0 || nj < 0 ||
        J_chunk.shape(2) != ni || J_chunk.shape(3) != nj)
        throw std::runtime_error("J_chunk.shape must be (D+1, D+1, i1-i0, j1-j0)");
}

// Extents read one at a time (the binding layer's axis check refuses a
// missing axis), then the writeable two-dimensional view.
void check_window_target(py::array_t<cd> &Z, py::ssize_t n_basis) {
    if (Z.shape(0) != n_basis || Z.shape(1) != n_basis)
        throw std::runtime_error("Z.shape must be (n_basis, n_basis)");
    // Called for its checks alone and the view is dropped: pybind11 throws if Z is read-only or
    // does not have exactly two dimensions. The shape test above would let through an array with a
    // third axis.
    Z.mutable_unchecked<2>();
}

// Each work item owns one entry of Z only while the index lists hold
// distinct bases inside [0, n_basis), and the window must start inside the
// tables: refuse anything else before any entry is touched.
void check_window_indices(const i64_array &m_idx, const i64_array &n_idx, py::ssize_t n_basis,
                          std::int64_t i0, std::int64_t j0, const std::string &name) {
    // One mark per basis, shared by both lists and cleared for each. A basis may therefore appear
    // once in m_idx and once in n_idx, as diagonal entries need, but not twice in the same list.
    std::vector<char> seen(static_cast<std::size_t>(n_basis));
    for (const i64_array *list : {&m_idx, &n_idx}) {
        const char *which = list == &m_idx ? "m_idx" : "n_idx";
        std::fill(seen.begin(), seen.end(), 0);
        const std::int64_t *v = list->data();
        for (py::ssize_t e = 0; e < list->shape(0); ++e) {
            // Has to come before the next test, which uses the value as an index into seen.
            if (v[e] < 0 || v[e] >= n_basis)
                throw std::runtime_error(name + ": " + which + " entries must lie in [0, n_basis)");
            // The increment returns the old mark, so the first sight of a basis passes and the
            // second throws. In the list 4, 7, 4 the third entry is refused.
            if (seen[static_cast<std::size_t>(v[e])]++)
                throw std::runtime_error(name + ": " + which + " entries must be distinct");
        }
    }
    // The upper ends need no test here: check_window_chunk has already refused i1 < i0 and j1 <
    // j0, and each caller has matched its tables to the window.
    if (i0 < 0 || j0 < 0)
        throw std::runtime_error(name + ": i0 and j0 must be non-negative");
}

// An array the region reads, by its argument name.
struct NamedInput {
    // Goes into the overlap message, so it should match the argument name that the Python caller
    // sees.
    const char *name;
    // A reference, not a new handle: the list is built in the call to windowed_host and must not
    // be kept beyond it.
    const py::array &a;
};

// Shape, strides and item size are all passed on, so arrays of different element types and layouts
// can be compared by the memory they cover.
accel::ByteSpan byte_span(const py::array &a) {
    return accel::strided_span(a.data(), static_cast<int>(a.ndim()), a.shape(), a.strides(),
                               a.itemsize());
}

// Z is used as passed, so its memory may be shared with an input (the
// binding layer passes a contiguous input of the right type by reference)
// or with itself (a zero or short stride): a work item would then add into
// what another reads or writes, and the sums would follow the thread
// schedule. Refused; inputs it had to convert are copies and never meet Z.
void check_window_aliasing(const py::array_t<cd> &Z, std::initializer_list<NamedInput> inputs,
                           const std::string &name) {
    // Self-overlap is a separate question from overlap with the inputs: distinct index pairs own
    // distinct entries only if Z's strides place them at distinct addresses. A stride of zero, as
    // in a broadcast array, would put a whole row or column on one entry.
    if (accel::strided_view_overlaps_itself(Z.shape(0), Z.shape(1), Z.strides(0), Z.strides(1),
                                            static_cast<py::ssize_t>(sizeof(cd))))
        throw std::runtime_error(name + ": Z must not overlap itself");
    const accel::ByteSpan z = byte_span(Z);
    // Inputs are tested in argument order, so if several share memory with Z the first of them is
    // the one named.
    for (const NamedInput &in : inputs)
        if (accel::spans_meet(z, byte_span(in.a)))
            throw std::runtime_error(name + ": Z must not overlap " + in.name);
}

// The last checks of the windowed forms (target, index lists, then memory
// shared between Z and the inputs, given in argument order), the window as
// the region reads it, and the region without the interpreter lock.
template <int D, class PairWeights, class Finish>
void windowed_host(const c128_array &J_chunk, const i64_array &support_seg, const f64_array &polys,
                   const i64_array &m_idx, const i64_array &n_idx, std::int64_t i0,
                   std::int64_t i1, std::int64_t j0, std::int64_t j1, py::array_t<cd> &Z,
                   const char *name, std::initializer_list<NamedInput> inputs,
                   const PairWeights &weights, const Finish &finish, std::uintptr_t cancel_flag) {
    const py::ssize_t n_basis = support_seg.shape(0);
    // Comes first because the overlap check reads two extents and two strides of Z, which must
    // exist by then. All three checks finish before any entry is changed, so a refused call leaves
    // Z as it was.
    check_window_target(Z, n_basis);
    check_window_indices(m_idx, n_idx, n_basis, i0, j0, name);
    check_window_aliasing(Z, inputs, name);
    // Z is handed over as a byte pointer because numpy strides count bytes. A column-major 100 by
    // 100 complex matrix has strides 16 and 1600, and a slice of a larger matrix works in the same
    // way.
    const bspline::Window w{{J_chunk.data(), static_cast<std::size_t>(J_chunk.shape(2)),
                             static_cast<std::size_t>(J_chunk.shape(3))},
                            m_idx.data(),
                            n_idx.data(),
                            m_idx.shape(0),
                            n_idx.shape(0),
                            i0,
                            i1,
                            j0,
                            j1,
                            reinterpret_cast<char *>(Z.mutable_data()),
                            Z.strides(0),
                            Z.strides(1)};
    const bspline::BasisTables b = basis_tables(support_seg, polys);
    // Stays in force to the end of the function, which suits this case because no Python object is
    // made or returned afterwards. Everything that can raise a Python error has to stay above this
    // line.
    py::gil_scoped_release release;
    bspline::windowed_assembly<D>(w, b, weights, finish, cancel_flag);
}

// Checks what is particular to the tangent form, then leaves the checks on Z and the index lists
// to windowed_host. The support entries are not range-checked here, since the window bounds select
// the segments that the chunk covers.
template <int D>
void assemble_windowed(const c128_array &J_chunk, const i64_array &support_seg,
                       const f64_array &polys, const f64_array &tangents, const i64_array &m_idx,
                       const i64_array &n_idx, std::int64_t i0, std::int64_t i1, std::int64_t j0,
                       std::int64_t j1, double omega, double eps_, double mu_, py::array_t<cd> &Z,
                       std::uintptr_t cancel_flag) {
    constexpr int D1 = D + 1;
    arg_view<4>(J_chunk, "J_chunk");
    arg_view<2>(support_seg, "support_seg");
    arg_view<3>(polys, "polys");
    const auto tan = arg_view<2>(tangents, "tangents");
    arg_view<1>(m_idx, "m_idx");
    arg_view<1>(n_idx, "n_idx");
    const py::ssize_t n_basis = support_seg.shape(0);
    check_polys(polys, n_basis, D1);
    check_window_chunk(J_chunk, D1, window_extent(i0, i1), window_extent(j0, j1));
    if (tan.shape(1) != 3)
        throw std::runtime_error("tangents.shape must be (n_segs, 3)");
    // Tangents are indexed by global segment number, not by position in the window, and one table
    // serves both sides. With i1 = 14 and j1 = 20 at least 20 rows are needed, even if i0 and j0
    // are large.
    if (tan.shape(0) < std::max(i1, j1))
        throw std::runtime_error("tangents.shape(0) must cover the window's segment range");
    // Both factors are the same for every entry, so they are computed once here and captured by
    // value in the function that combines the two sums.
    const double omega_mu = omega * mu_;
    const double inv_omega_eps = 1.0 / (omega * eps_);
    windowed_host<D>(
        J_chunk, support_seg, polys, m_idx, n_idx, i0, i1, j0, j1, Z,
        "assemble_Z_bspline_windowed",
        {{"J_chunk", J_chunk},
         {"support_seg", support_seg},
         {"polys", polys},
         {"tangents", tangents},
         {"m_idx", m_idx},
         {"n_idx", n_idx}},
        bspline::TangentDotWeights{tan.data},
        [=](cd zA, cd zPhi) { return bspline::galerkin_entry(zA, zPhi, omega_mu, inv_omega_eps); },
        cancel_flag);
}

// Differs from assemble_windowed in two ways: the weights are read from window-sized tables
// instead of being formed from tangents, and each finished entry is multiplied by scale.
template <int D>
void assemble_weighted_windowed(const c128_array &J_chunk, const i64_array &support_seg,
                                const f64_array &polys, const c128_array &wA_win,
                                const c128_array &wPhi_win, const i64_array &m_idx,
                                const i64_array &n_idx, std::int64_t i0, std::int64_t i1,
                                std::int64_t j0, std::int64_t j1, double omega, double eps_,
                                double mu_, cd scale, py::array_t<cd> &Z,
                                std::uintptr_t cancel_flag) {
    constexpr int D1 = D + 1;
    arg_view<4>(J_chunk, "J_chunk");
    arg_view<2>(support_seg, "support_seg");
    arg_view<3>(polys, "polys");
    const auto wa = arg_view<2>(wA_win, "wA_win");
    const auto wp = arg_view<2>(wPhi_win, "wPhi_win");
    arg_view<1>(m_idx, "m_idx");
    arg_view<1>(n_idx, "n_idx");
    const py::ssize_t n_basis = support_seg.shape(0);
    check_polys(polys, n_basis, D1);
    // Kept in variables because they are used three times: for the chunk, for both weight tables,
    // and nj again as the row length by which WindowWeights steps.
    const py::ssize_t ni = window_extent(i0, i1), nj = window_extent(j0, j1);
    check_window_chunk(J_chunk, D1, ni, nj);
    // An exact match is required, unlike the tangent table, which may be longer. A table with
    // extra columns would shift every row after the first, because the row length is taken from
    // nj.
    if (wa.shape(0) != ni || wa.shape(1) != nj)
        throw std::runtime_error("wA_win.shape must be (i1-i0, j1-j0)");
    if (wp.shape(0) != ni || wp.shape(1) != nj)
        throw std::runtime_error("wPhi_win.shape must be (i1-i0, j1-j0)");
    const double omega_mu = omega * mu_;
    const double inv_omega_eps = 1.0 / (omega * eps_);
    windowed_host<D>(
        J_chunk, support_seg, polys, m_idx, n_idx, i0, i1, j0, j1, Z,
        "assemble_Z_bspline_weighted_windowed",
        {{"J_chunk", J_chunk},
         {"support_seg", support_seg},
         {"polys", polys},
         {"wA_win", wA_win},
         {"wPhi_win", wPhi_win},
         {"m_idx", m_idx},
         {"n_idx", n_idx}},
        bspline::WindowWeights{wa.data, wp.data, static_cast<std::size_t>(nj)},
        [=](cd zA, cd zPhi) {
            // scale multiplies the combined entry, so it affects both sums equally. The weight
            // tables can stay the same when only the overall factor changes.
            return bspline::weigh(scale,
                                  bspline::galerkin_entry(zA, zPhi, omega_mu, inv_omega_eps));
        },
        cancel_flag);
}

} // namespace

// max_d is known only at run time, while the assembly templates need the degree at compile time.
// dispatch_degree calls the lambda with an object whose type carries the degree, and
// decltype(d)::value reads it back as a constant.
py::array_t<cd> assemble_Z_bspline(const c128_array &J, const i64_array &support_seg,
                                   const f64_array &polys, const f64_array &td_all, double omega,
                                   double eps, double mu, int max_d, std::uintptr_t cancel_flag) {
    return dispatch_degree(max_d, "assemble_Z_bspline", [&](auto d) {
        return assemble_dense<decltype(d)::value>(J, support_seg, polys, td_all, omega, eps, mu,
                                                  cancel_flag);
    });
}

// max_d and the width of support_seg are given independently here, so they can disagree;
// check_dense_tables refuses the call when they do.
py::array_t<cd> assemble_Z_bspline_weighted(const c128_array &J, const i64_array &support_seg,
                                            const f64_array &polys, const c128_array &wA_all,
                                            const c128_array &wPhi_all, double omega, double eps,
                                            double mu, int max_d, std::uintptr_t cancel_flag) {
    return dispatch_degree(max_d, "assemble_Z_bspline_weighted", [&](auto d) {
        return assemble_dense_weighted<decltype(d)::value>(J, support_seg, polys, wA_all, wPhi_all,
                                                           omega, eps, mu, cancel_flag);
    });
}

// Calls assemble_swept for the chosen degree without a cancel flag, so once the region has started
// the call runs through all frequencies.
py::array_t<cd> assemble_Z_bspline_swept(const c128_array &J, const i64_array &support_seg,
                                         const f64_array &polys, const f64_array &tangents_row,
                                         const f64_array &tangents_col,
                                         const f64_array &omega_array, double eps, double mu,
                                         int max_d) {
    return dispatch_degree(max_d, "assemble_Z_bspline_swept", [&](auto d) {
        return assemble_swept<decltype(d)::value>(J, support_seg, polys, tangents_row,
                                                  tangents_col, omega_array, eps, mu);
    });
}

// The windowed forms take the degree from the support table's width.
void assemble_Z_bspline_windowed(const c128_array &J_chunk, const i64_array &support_seg,
                                 const f64_array &polys, const f64_array &tangents,
                                 const i64_array &m_idx, const i64_array &n_idx, std::int64_t i0,
                                 std::int64_t i1, std::int64_t j0, std::int64_t j1, double omega,
                                 double eps_, double mu_, py::array_t<cd> Z,
                                 std::uintptr_t cancel_flag) {
    // A table 3 columns wide gives degree 2. Because the degree is derived from the width, the two
    // cannot disagree, and the windowed forms omit the width test that the dense and swept forms
    // make.
    dispatch_degree(support_seg.shape(1) - 1, "assemble_Z_bspline_windowed", [&](auto d) {
        // Z arrives by value, but a pybind11 array is a handle to the numpy object, so the sums
        // still land in the caller's memory.
        assemble_windowed<decltype(d)::value>(J_chunk, support_seg, polys, tangents, m_idx, n_idx,
                                              i0, i1, j0, j1, omega, eps_, mu_, Z, cancel_flag);
    });
}

// scale is passed through unchanged to the degree-specific function. As in the other windowed form
// nothing is returned, so a caller can add several windows into the same Z with successive calls.
void assemble_Z_bspline_weighted_windowed(const c128_array &J_chunk, const i64_array &support_seg,
                                          const f64_array &polys, const c128_array &wA_win,
                                          const c128_array &wPhi_win, const i64_array &m_idx,
                                          const i64_array &n_idx, std::int64_t i0, std::int64_t i1,
                                          std::int64_t j0, std::int64_t j1, double omega,
                                          double eps_, double mu_, cd scale, py::array_t<cd> Z,
                                          std::uintptr_t cancel_flag) {
    dispatch_degree(support_seg.shape(1) - 1, "assemble_Z_bspline_weighted_windowed", [&](auto d) {
        assemble_weighted_windowed<decltype(d)::value>(J_chunk, support_seg, polys, wA_win,
                                                       wPhi_win, m_idx, n_idx, i0, i1, j0, j1,
                                                       omega, eps_, mu_, scale, Z, cancel_flag);
    });
}
