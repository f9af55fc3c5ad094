// Razor-blade family of _accelerators: the fused segment-moment fill for real
// and complex wavenumbers and the T1 assembly over testing paths, plain and
// with image-ground windows. Checks and allocation here; the regions live in
// _razor_moments_inline.h and _razor_t1_inline.h.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/complex.h>

#include "common/_accel_common.h"
#include "common/_util_inline.h"
#include "razor/_razor_moments_inline.h"
#include "razor/_razor_t1_inline.h"

using accel::ssz;

namespace {

using accel::cd;
using bool_array = accel::arg_array<bool>;

// Validates the arrays, packs raw pointers and sizes into one RazorMomentsCall, allocates the
// results, then runs the fill with the GIL released. COMPLEX_K selects the region at compile time,
// so both Python entry points share these checks and differ only in the k they hand in. M0 and M1
// come back complex for a real k too.
template <bool COMPLEX_K>
py::tuple razor_seg_moments_impl(const f64_array &obs, const f64_array &seg_p0,
                                 const f64_array &seg_t, const f64_array &seg_h,
                                 const f64_array &a, const f64_array &xg, const f64_array &wg,
                                 double k_re, double k_im, bool need_m1,
                                 const i64_array &group_i, const i64_array &group_j,
                                 const f64_array &a_ek, std::uintptr_t cancel_flag) {
    // The sizes come from obs, seg_h and xg, and the other arrays are measured against them. They
    // are read before any dimension check, so a zero-dimensional array fails here with pybind11's
    // own index error, not with one of the messages below.
    const py::ssize_t n_obs = obs.shape(0);
    const py::ssize_t n_seg = seg_h.shape(0);
    const py::ssize_t n_qp = xg.shape(0);
    // ndim is tested first because shape(1) on a one-dimensional array would itself throw; the
    // short circuit keeps the clearer message.
    if (obs.ndim() != 2 || obs.shape(1) != 3)
        throw std::runtime_error("obs must have shape (n_obs, 3)");
    accel::check_converted(obs, "obs");
    if (seg_p0.ndim() != 2 || seg_p0.shape(1) != 3 || seg_p0.shape(0) != n_seg)
        throw std::runtime_error("seg_p0 must have shape (n_seg, 3)");
    accel::check_converted(seg_p0, "seg_p0");
    if (seg_t.ndim() != 2 || seg_t.shape(1) != 3 || seg_t.shape(0) != n_seg)
        throw std::runtime_error("seg_t must have shape (n_seg, 3)");
    accel::check_converted(seg_t, "seg_t");
    if (a.shape(0) != n_seg)
        throw std::runtime_error("a must have shape (n_seg,)");
    if (wg.shape(0) != n_qp)
        throw std::runtime_error("xg and wg must have the same length");
    // The labels and a_ek take no view (any shape with enough elements
    // passes), so their conversions are checked here.
    accel::check_converted(group_i, "group_i");
    accel::check_converted(group_j, "group_j");
    accel::check_converted(a_ek, "a_ek");
    // Both label arrays need elements for the extended kernel. If either one is empty the reduced
    // kernel runs, and neither the label lengths nor the length of a_ek is checked.
    const bool ek_on = group_i.size() > 0 && group_j.size() > 0;
    if (ek_on) {
        // A label array with elements and the right first length holds at
        // least that many elements; a_ek could still be (n_seg, 0).
        if (group_i.shape(0) != n_obs || group_j.shape(0) != n_seg)
            throw std::runtime_error("group_i / group_j must have shapes (n_obs,) / (n_seg,)");
        // The size test is what catches a_ek of shape (5, 0) with n_seg = 5: its first length
        // matches, yet it holds no element to read.
        if (a_ek.shape(0) != n_seg || a_ek.size() < n_seg)
            throw std::runtime_error("a_ek must have shape (n_seg,) under the EK");
    }
    const auto h = arg_view<1>(seg_h, "seg_h");
    const auto radius = arg_view<1>(a, "a");
    const auto x = arg_view<1>(xg, "xg");
    const auto w = arg_view<1>(wg, "wg");

    // Value-initialised, so the extended-kernel pointers, which are assigned only under ek_on, do
    // not hold garbage for the reduced kernel. The struct borrows the arrays' buffers; the
    // caller's array arguments must stay alive until the region has finished.
    razor::RazorMomentsCall c{};
    c.obs = obs.data();
    c.seg_p0 = seg_p0.data();
    c.seg_t = seg_t.data();
    c.seg_h = h.data;
    c.a = radius.data;
    c.xg = x.data;
    c.wg = w.data;
    c.n_obs = static_cast<std::size_t>(n_obs);
    c.n_seg = static_cast<std::size_t>(n_seg);
    c.n_qp = static_cast<std::size_t>(n_qp);
    c.k_re = k_re;
    c.k_im = k_im;
    c.ek_on = ek_on;
    if (ek_on) {
        c.a_ek = a_ek.data();
        c.group_i = group_i.data();
        c.group_j = group_j.data();
    }

    // Braces matter here: they make two-element shapes. With parentheses, full(n_obs, n_seg) would
    // be n_obs copies of n_seg, and none(0, 0) would be an empty vector and so a zero-dimensional
    // array.
    const std::vector<py::ssize_t> full{n_obs, n_seg}, none{0, 0};
    // New NumPy arrays start uninitialised, so the region has to write each of the n_obs * n_seg
    // entries; nothing here clears them first.
    py::array_t<cd> M0(full);
    py::array_t<cd> M1(need_m1 ? full : none);
    c.M0 = M0.mutable_data();
    // A null M1 goes with need_m1 false, while Python still receives an empty two-dimensional
    // array, so the returned tuple keeps two items either way.
    c.M1 = need_m1 ? M1.mutable_data() : nullptr;

    // The pool is derived from c, so the fields of c, the output pointers included, have to be set
    // before this call.
    razor::RazorMomentsPool pool = razor::razor_moments_pool(c);
    CancelState cs(cancel_flag);
    {
        // Python objects must not be touched inside this block, which is why the pointers were
        // taken beforehand. Other Python threads may run meanwhile, so they must not modify the
        // input arrays during the fill.
        py::gil_scoped_release release;
        razor::run_moments_region<COMPLEX_K>(c, pool, cs);
        // An abort is raised from inside the block: unwinding destroys the release guard and
        // retakes the GIL before pybind11 translates the exception. The partly filled M0 and M1
        // are dropped and do not reach the caller.
        cs.throw_if_aborted();
    }
    return py::make_tuple(M0, M1);
}

// Passes an imaginary part of 0.0 and takes the real-k instantiation, so no sign check on Im k is
// needed.
py::tuple razor_seg_moments(const f64_array &obs, const f64_array &seg_p0, const f64_array &seg_t,
                            const f64_array &seg_h, const f64_array &a, const f64_array &xg,
                            const f64_array &wg, double k, bool need_m1, const i64_array &group_i,
                            const i64_array &group_j, const f64_array &a_ek,
                            std::uintptr_t cancel_flag) {
    return razor_seg_moments_impl<false>(obs, seg_p0, seg_t, seg_h, a, xg, wg, k, 0.0, need_m1,
                                         group_i, group_j, a_ek, cancel_flag);
}

// The sign of Im k is tested before any array, because |exp(-jkR)| = exp(Im(k) R): at R = 10, Im k
// = -0.1 gives about 0.37, while +0.1 gives about 2.7 and keeps growing with R. That failure
// reaches Python as ValueError, whereas the shape failures in the shared code are runtime_error
// and arrive as RuntimeError.
py::tuple razor_seg_moments_cplx(const f64_array &obs, const f64_array &seg_p0,
                                 const f64_array &seg_t, const f64_array &seg_h,
                                 const f64_array &a, const f64_array &xg, const f64_array &wg,
                                 cd k, bool need_m1, const i64_array &group_i,
                                 const i64_array &group_j, const f64_array &a_ek,
                                 std::uintptr_t cancel_flag) {
    // Strictly greater: Im k = 0 and a NaN imaginary part pass.
    if (k.imag() > 0.0)
        throw std::invalid_argument(
            "razor_seg_moments_cplx: Im k > 0 is the growing exponential branch; e^{+jwt} "
            "requires Im k <= 0 so e^{-jkR} decays. Take the other branch of k_m = "
            "k0*sqrt(eps_tilde); this kernel will not conjugate for you.");
    // Im k = 0 stays on the complex instantiation; there is no switch back to the real one.
    return razor_seg_moments_impl<true>(obs, seg_p0, seg_t, seg_h, a, xg, wg, k.real(), k.imag(),
                                        need_m1, group_i, group_j, a_ek, cancel_flag);
}

// Dimension checks of the moment tables and the wing arrays, which both T1
// assemblies take first and in this order.
void view_t1_wings(const c128_array &M0, const c128_array &M1, const i64_array &s_a,
                   const i64_array &s_b, const f64_array &h_a, const f64_array &h_b,
                   const bool_array &fall_a, const bool_array &fall_b) {
    // The returned views are discarded; the calls are here for the exceptions they throw. They
    // come first so that the callers can then read M1.shape(1) and s_a.shape(0) as sizes, and
    // their order decides which error is reported when several arrays are wrong.
    arg_view<2>(M0, "M0");
    arg_view<2>(M1, "M1");
    arg_view<1>(s_a, "s_a");
    arg_view<1>(s_b, "s_b");
    arg_view<1>(h_a, "h_a");
    arg_view<1>(h_b, "h_b");
    arg_view<1>(fall_a, "fall_a");
    arg_view<1>(fall_b, "fall_b");
}

// Checks shared by both T1 assemblies once their own have passed: M0's shape,
// the per-basis lengths, then the wing indices.
void check_t1_basis(const std::string &name, const c128_array &M0, std::size_t n_obs,
                    std::size_t n_seg, std::size_t n_basis,
                    std::initializer_list<py::ssize_t> basis_lengths, const i64_array &s_a,
                    const i64_array &s_b) {
    // n_obs and n_seg were read from M1 by the callers, so M0 is the table left to compare.
    if (M0.shape(0) != ssz(n_obs) || M0.shape(1) != ssz(n_seg))
        throw std::runtime_error(name + ": M0 must have the shape of M1");
    // s_a is absent from the list because n_basis is its own length. Each assembly passes the
    // per-basis arrays it uses, so a new per-basis argument has to be added to that call's list.
    for (py::ssize_t len : basis_lengths)
        if (len != ssz(n_basis))
            throw std::runtime_error(name + ": per-basis arrays disagree on n_basis");
    // The loop reads n_basis entries from both index arrays, so it must follow the length check,
    // which covers s_b.
    const std::int64_t *pa = s_a.data(), *pb = s_b.data();
    const std::int64_t ns = static_cast<std::int64_t>(n_seg);
    // Negative indices are refused and do not count from the end as in NumPy. With n_seg = 4,
    // indices 0 to 3 pass, while 4 and -1 throw. The assembly region receives these indices as raw
    // pointers, so this is where the range is enforced.
    for (std::size_t j = 0; j < n_basis; ++j)
        if (pa[j] < 0 || pa[j] >= ns || pb[j] < 0 || pb[j] >= ns)
            throw std::runtime_error(name + ": wing segment index out of range");
}

// Zero is tested first because n_obs % 0 is undefined. For example, 12 observers with n_path = 4
// give 3 rows, and 10 observers with n_path = 4 throw. Zero observers pass and lead to a result
// with no rows.
void check_n_path(const std::string &name, std::size_t n_obs, std::size_t n_path) {
    if (n_path == 0 || n_obs % n_path != 0)
        throw std::runtime_error(
            name + ": n_obs must be a whole number of testing-path points (n_obs % n_path != 0)");
}

// T1 (n_rows, n_basis) of a call whose checks have passed.
template <bool WEIGHTED>
py::array_t<cd> t1_host(const razor::RazorT1Call &c, std::size_t n_rows) {
    py::array_t<cd> T1({ssz(n_rows), ssz(c.n_basis)});
    // The pointer is taken while the GIL is still held. T1 starts uninitialised, so the region is
    // responsible for setting each entry.
    cd *out = T1.mutable_data();
    {
        // The inner scope ends before the return, so the GIL is held again when the array is
        // handed back. This path takes no cancel flag, unlike the moment fill, so a running
        // assembly cannot be cancelled through one.
        py::gil_scoped_release release;
        razor::run_t1_region<WEIGHTED>(c, n_rows, out);
    }
    return T1;
}

// Sets the fields that both assemblies share; each caller then adds its own tangents or window
// data. Only addresses are stored, so the arrays have to outlive the t1_host call that uses c.
void fill_t1_common(razor::RazorT1Call &c, const c128_array &M0, const c128_array &M1,
                    const i64_array &s_a, const i64_array &s_b, const f64_array &h_a,
                    const f64_array &h_b, const bool_array &fall_a, const bool_array &fall_b,
                    const f64_array &wts, std::size_t n_seg, std::size_t n_basis,
                    std::size_t n_path) {
    c.M0 = M0.data();
    c.M1 = M1.data();
    c.s_a = s_a.data();
    c.s_b = s_b.data();
    c.h_a = h_a.data();
    c.h_b = h_b.data();
    c.fall_a = fall_a.data();
    c.fall_b = fall_b.data();
    c.wts = wts.data();
    c.n_seg = n_seg;
    c.n_basis = n_basis;
    c.n_path = n_path;
}

// Takes its sizes from M1 and s_a, checks the rest against them, and runs the unweighted region.
// With 8 observers, n_path = 2 and 5 basis functions, T1 has shape (4, 5).
py::array_t<cd> razor_assemble_t1(const c128_array &M0, const c128_array &M1,
                                  const i64_array &s_a, const i64_array &s_b,
                                  const f64_array &h_a, const f64_array &h_b,
                                  const bool_array &fall_a, const bool_array &fall_b,
                                  const f64_array &t_out, const f64_array &td_a,
                                  const f64_array &td_b, const f64_array &wts,
                                  std::size_t n_path) {
    const std::string name = "razor_assemble_t1";
    // Has to precede the size reads below, which rely on M1 having two dimensions and s_a having
    // one.
    view_t1_wings(M0, M1, s_a, s_b, h_a, h_b, fall_a, fall_b);
    const auto t = arg_view<2>(t_out, "t_out");
    const auto ta = arg_view<2>(td_a, "td_a");
    const auto tb = arg_view<2>(td_b, "td_b");
    const auto w = arg_view<1>(wts, "wts");
    const std::size_t n_obs = static_cast<std::size_t>(M1.shape(0));
    const std::size_t n_seg = static_cast<std::size_t>(M1.shape(1));
    const std::size_t n_basis = static_cast<std::size_t>(s_a.shape(0));
    check_n_path(name, n_obs, n_path);
    if (t.shape(0) != ssz(n_obs) || w.shape(0) != ssz(n_obs))
        throw std::runtime_error(name + ": t_out and wts must have one row per observer");
    // The layouts differ: t_out is (n_obs, 3), one row per observer, but td_a and td_b are (3,
    // n_basis), component first. Their column counts go into the per-basis list that follows.
    if (t.shape(1) != 3 || ta.shape(0) != 3 || tb.shape(0) != 3)
        throw std::runtime_error(name + ": tangents must be 3-vectors");
    check_t1_basis(name, M0, n_obs, n_seg, n_basis,
                   {ta.shape(1), tb.shape(1), s_b.shape(0), h_a.shape(0), h_b.shape(0),
                    fall_a.shape(0), fall_b.shape(0)},
                   s_a, s_b);

    razor::RazorT1Call c{};
    fill_t1_common(c, M0, M1, s_a, s_b, h_a, h_b, fall_a, fall_b, wts, n_seg, n_basis, n_path);
    c.t_out = t.data;
    c.td_a = ta.data;
    c.td_b = tb.data;
    // The division is exact because check_n_path has already refused any remainder.
    return t1_host<false>(c, n_obs / n_path);
}

// Follows the same course as razor_assemble_t1, but replaces the ready source tangents with the
// geometry and ground data from which the region forms its window. Three lengths are in play:
// obs_c, obs_t and wts run over observers, src_c and src_t over segments, and sig_a and sig_b over
// basis functions.
py::array_t<cd> razor_assemble_t1_weighted(
    const c128_array &M0, const c128_array &M1, const i64_array &s_a, const i64_array &s_b,
    const f64_array &h_a, const f64_array &h_b, const bool_array &fall_a,
    const bool_array &fall_b, const f64_array &sig_a, const f64_array &sig_b,
    const f64_array &obs_c, const f64_array &obs_t, const f64_array &src_c,
    const f64_array &src_t, const f64_array &wts, std::size_t n_path, int window_kind, cd eps_t,
    double ground_z, cd coefficient) {
    const std::string name = "razor_assemble_t1_weighted";
    view_t1_wings(M0, M1, s_a, s_b, h_a, h_b, fall_a, fall_b);
    const auto sa = arg_view<1>(sig_a, "sig_a");
    const auto sb = arg_view<1>(sig_b, "sig_b");
    const auto oc = arg_view<2>(obs_c, "obs_c");
    const auto ot = arg_view<2>(obs_t, "obs_t");
    const auto sc = arg_view<2>(src_c, "src_c");
    const auto st = arg_view<2>(src_t, "src_t");
    const auto w = arg_view<1>(wts, "wts");
    const std::size_t n_obs = static_cast<std::size_t>(M1.shape(0));
    const std::size_t n_seg = static_cast<std::size_t>(M1.shape(1));
    const std::size_t n_basis = static_cast<std::size_t>(s_a.shape(0));
    // The cast lets one comparison reject both sides of the range: -1 becomes the largest unsigned
    // value and fails the kind > 1 test just as 2 does.
    const unsigned kind = static_cast<unsigned>(window_kind);
    if (kind > 1)
        throw std::runtime_error(name + ": window_kind must be 0 (Fresnel) or 1 (constant times "
                                        "the mirrored tangent dot)");
    check_n_path(name, n_obs, n_path);
    if (oc.shape(0) != ssz(n_obs) || ot.shape(0) != ssz(n_obs) || w.shape(0) != ssz(n_obs))
        throw std::runtime_error(name + ": obs_c, obs_t and wts must have one row per observer");
    if (oc.shape(1) != 3 || ot.shape(1) != 3 || sc.shape(1) != 3 || st.shape(1) != 3)
        throw std::runtime_error(name + ": centres and tangents must be 3-vectors");
    // Source centres and tangents belong to segments, not basis functions, so they are compared
    // with n_seg and kept out of the per-basis list.
    if (sc.shape(0) != ssz(n_seg) || st.shape(0) != ssz(n_seg))
        throw std::runtime_error(name +
                                 ": src_c and src_t must have one row per source segment");
    check_t1_basis(name, M0, n_obs, n_seg, n_basis,
                   {s_b.shape(0), sa.shape(0), sb.shape(0), h_a.shape(0), h_b.shape(0),
                    fall_a.shape(0), fall_b.shape(0)},
                   s_a, s_b);

    razor::RazorT1Call c{};
    fill_t1_common(c, M0, M1, s_a, s_b, h_a, h_b, fall_a, fall_b, wts, n_seg, n_basis, n_path);
    c.sig_a = sa.data;
    c.sig_b = sb.data;
    c.obs_c = oc.data;
    c.obs_t = ot.data;
    c.src_c = sc.data;
    c.src_t = st.data;
    // The kind and the three ground parameters are copied in whichever window is chosen; only the
    // kind has been checked, and the values of the other three go through as given.
    c.window_kind = kind;
    c.eps_t = eps_t;
    c.ground_z = ground_z;
    c.coefficient = coefficient;
    return t1_host<true>(c, n_obs / n_path);
}

} // namespace

// pybind11 matches each py::arg name to a C++ parameter by position, not by name. Swapping s_a
// with s_b, or obs_c with obs_t, in a list would still compile and would silently exchange the
// data of keyword callers, so keep every list in signature order.
void register_razor(py::module_ &m) {
    // The four boolean attributes are set unconditionally, each just before the function it
    // accompanies, so a module that has the attribute also offers that function.
    m.attr("razor_fill_742") = py::bool_(true);
    // k is a double here, so a Python complex is refused with a TypeError even when its imaginary
    // part is zero; such a k belongs to razor_seg_moments_cplx.
    m.def("razor_seg_moments", &razor_seg_moments, py::arg("obs"), py::arg("seg_p0"),
          py::arg("seg_t"), py::arg("seg_h"), py::arg("a"), py::arg("xg"), py::arg("wg"),
          py::arg("k"), py::arg("need_m1"), py::arg("group_i"), py::arg("group_j"),
          py::arg("a_ek"), py::arg("cancel_flag") = 0,
          "Fused, tiled segment-moment fill for the razor-blade formulation (valtrin#742). "
          "Returns (M0, M1), each (n_obs, n_seg) complex, M0 = int_0^h g dtau and "
          "M1 = int_0^h tau g dtau, as the closed-form static moments of the host's "
          "`_kernel_moments` plus the Gauss-Legendre smooth remainder (exp(-jkR)-1)/(4 pi R), "
          "without the (n_obs, n_seg, n_qp) distance table. M1 is a (0, 0) array when need_m1 "
          "is false. group_i / group_j are the extended kernel's coaxial-equal-radius labels "
          "(the host's `_ek_pair_mask`: pair (p, s) extends iff group_i[p] == group_j[s] >= 0), "
          "empty arrays for the reduced kernel; a is the regularising radius per source segment "
          "and a_ek the extended-kernel radius, both (n_seg,).");

    m.attr("razor_cplx_796") = py::bool_(true);
    m.def("razor_seg_moments_cplx", &razor_seg_moments_cplx, py::arg("obs"), py::arg("seg_p0"),
          py::arg("seg_t"), py::arg("seg_h"), py::arg("a"), py::arg("xg"), py::arg("wg"),
          py::arg("k"), py::arg("need_m1"), py::arg("group_i"), py::arg("group_j"),
          py::arg("a_ek"), py::arg("cancel_flag") = 0,
          "The in-medium (complex k) twin of razor_seg_moments (valtrin#796). Identical in "
          "shape and meaning; k has Im k <= 0 and exp(-jkR) is continued as the real factor "
          "exp(Im(k) R) on the trigonometric part, so the reduced branch's - 1 and the k-free "
          "statics are untouched while the extended kernel's C1/C2 pick up their terms in "
          "Im(k) R. Raises ValueError on Im k > 0.");

    m.attr("razor_assemble_780") = py::bool_(true);
    // n_path is unsigned on the C++ side, so a negative Python value fails in argument conversion,
    // before check_n_path is reached.
    m.def("razor_assemble_t1", &razor_assemble_t1, py::arg("M0"), py::arg("M1"), py::arg("s_a"),
          py::arg("s_b"), py::arg("h_a"), py::arg("h_b"), py::arg("fall_a"), py::arg("fall_b"),
          py::arg("t_out"), py::arg("td_a"), py::arg("td_b"), py::arg("wts"), py::arg("n_path"),
          "Fused T1 assembly for the razor-blade formulation (valtrin#780). Gathers both wings "
          "out of (M0, M1), applies the falling-wing correction, contracts each testing-path "
          "point's tangent with the source tangents, weights and sums over the path points "
          "without forming the (n_obs, n_basis) intermediate; returns T1 of shape "
          "(n_obs / n_path, n_basis). n_path is 2 under the host's `nec5_quadrature` and "
          "2*n_qp_path under Gauss-Legendre. Unweighted integrand only (free space and folding "
          "grounds, the host's branch where `w_A_fn` is None).");

    m.attr("razor_weighted_744") = py::bool_(true);
    // None of the arguments has a default, so eps_t, ground_z and coefficient must be supplied for
    // both window kinds.
    m.def("razor_assemble_t1_weighted", &razor_assemble_t1_weighted, py::arg("M0"),
          py::arg("M1"), py::arg("s_a"), py::arg("s_b"), py::arg("h_a"), py::arg("h_b"),
          py::arg("fall_a"), py::arg("fall_b"), py::arg("sig_a"), py::arg("sig_b"),
          py::arg("obs_c"), py::arg("obs_t"), py::arg("src_c"), py::arg("src_t"), py::arg("wts"),
          py::arg("n_path"), py::arg("window_kind"), py::arg("eps_t"), py::arg("ground_z"),
          py::arg("coefficient"),
          "The WEIGHTED twin of razor_assemble_t1 (valtrin#744). The real tangent contraction "
          "is replaced by the complex per-pair A-term window formed inside the tile, so the "
          "(n_obs_chunk, n_seg) window plane is never built. `window_kind` is the ground's own "
          "answer, carried in the `FusedWindowRule` that the host's "
          "`PotentialGround`.fused_window_rule returns (valtrin#806): 0 is the stock "
          "specular_pair_tables -> fresnel_rho -> a_term_weights chain from eps_t and ground_z, "
          "1 is `coefficient` times the mirrored tangent dot, a composing (Sommerfeld) ground's "
          "window. The coefficient travels in the rule; a fill that also applied the ground's "
          "image coefficient would double the exact-image half. A ground whose weights are not "
          "the stock Fresnel pair returns no rule and never arrives here. Returns T1 of shape "
          "(n_obs / n_path, n_basis).");
}
