// Full-kernel moment tensors of segment pairs (tiled tensor-product Gauss
// rule): real, complex and swept wavenumbers, with extended-kernel twins.
// Checks and allocation here; the regions live in _bspline_moments_inline.h.
#include <cstddef>
#include <stdexcept>

#include "bspline/_accel_bspline.h"
#include "common/_util_inline.h"
#include "bspline/_bspline_moments_inline.h"

using accel::ssz;
using bspline::cd;

namespace {

// Appended to the degree error of these entries.
constexpr const char *DEGREE_NOTE = " (add an explicit template instantiation in _accelerators)";

// Shape checks shared by the full-kernel entries, after their views are taken.
struct FullMomentGeometry {
    // Numbers of segments on sides i and j and of quadrature nodes. The call state holds only raw
    // pointers, so these three counts are the bounds its loops run to.
    std::size_t n_i, n_j, n_qp;
};

using F64View1 = accel::ArgView<double, 1>;
using F64View2 = accel::ArgView<double, 2>;

// Reduces six arrays to three counts by requiring them to agree. The two sides are checked
// separately and may differ in size: 4 segments against 5 is valid and gives 20 pairs.
FullMomentGeometry check_full_moment_shapes(const F64View2 &seg_l_i, const F64View2 &seg_r_i,
                                            const F64View2 &seg_l_j, const F64View2 &seg_r_j,
                                            const F64View1 &gl_t, const F64View1 &gl_w) {
    // The tables are later read through bare pointers as rows of 3, so another column count would
    // shift each row after the first.
    if (seg_l_i.shape(1) != 3 || seg_r_i.shape(1) != 3 || seg_l_j.shape(1) != 3 ||
        seg_r_j.shape(1) != 3)
        throw std::runtime_error("segment endpoint arrays must have shape (N, 3)");
    if (seg_l_i.shape(0) != seg_r_i.shape(0) || seg_l_j.shape(0) != seg_r_j.shape(0))
        throw std::runtime_error("seg_l and seg_r must have matching N");
    // An empty rule passes here, as 0 equals 0. The pair functions then run no tile and store
    // zeros for each moment.
    if (gl_t.shape(0) != gl_w.shape(0))
        throw std::runtime_error("gl_t and gl_w must have matching length");
    // Order follows the struct fields. Reading the left tables and gl_t is enough, because the
    // checks above made the right tables and gl_w equal in length.
    return {seg_l_i.extent(0), seg_l_j.extent(0), gl_t.extent(0)};
}

// Labels are looked up by segment, group_i[i] and group_j[j], for each pair, so each side needs
// one label per segment.
void check_group_lengths(const accel::ArgView<std::int64_t, 1> &group_i,
                         const accel::ArgView<std::int64_t, 1> &group_j,
                         const FullMomentGeometry &g) {
    if (group_i.extent(0) != g.n_i || group_j.extent(0) != g.n_j)
        throw std::runtime_error("group_i/group_j must match N_i/N_j");
}

// The argument checks of every full-kernel entry, in view order (k_array
// sits between the endpoints and the rule in the swept forms; the labels come
// last), and the call state they leave.
bspline::MomentCall prepare_moments(const f64_array &seg_l_i, const f64_array &seg_r_i,
                                    const f64_array &seg_l_j, const f64_array &seg_r_j,
                                    const f64_array *k_array, const f64_array &gl_t,
                                    const f64_array &gl_w, const i64_array *group_i,
                                    const i64_array *group_j, double a_squared, double a_ek) {
    const auto l_i = arg_view<2>(seg_l_i, "seg_l_i");
    const auto r_i = arg_view<2>(seg_r_i, "seg_r_i");
    const auto l_j = arg_view<2>(seg_l_j, "seg_l_j");
    const auto r_j = arg_view<2>(seg_r_j, "seg_r_j");
    // The view is discarded: the call is made for its check alone, at this place in the argument
    // order. The swept host reads the array itself afterwards.
    if (k_array)
        arg_view<1>(*k_array, "k_array");
    const auto t = arg_view<1>(gl_t, "gl_t");
    const auto w = arg_view<1>(gl_w, "gl_w");
    accel::ArgView<std::int64_t, 1> gi{}, gj{};
    // The two label pointers come as a pair: group_j is dereferenced on the strength of group_i
    // alone, so pass both or neither.
    if (group_i) {
        gi = arg_view<1>(*group_i, "group_i");
        gj = arg_view<1>(*group_j, "group_j");
    }
    const FullMomentGeometry g = check_full_moment_shapes(l_i, r_i, l_j, r_j, t, w);
    if (group_i)
        check_group_lengths(gi, gj, g);

    // Value initialisation leaves the label pointers null for calls without labels, and the node
    // tables null until run_moment_region fills them. Nothing may read pos, len, w or pw before
    // that.
    bspline::MomentCall c{};
    c.gl_t = t.data;
    c.gl_w = w.data;
    c.n_i = g.n_i;
    c.n_j = g.n_j;
    c.n_qp = g.n_qp;
    c.a_squared = a_squared;
    // Powers of the extended-kernel radius are formed once here rather than per tile. For a_ek =
    // 0.01 they are 1e-4 and 1e-8; the plain entries pass 0.0 and their instantiations never read
    // them.
    c.a2_ek = a_ek * a_ek;
    c.a4_ek = c.a2_ek * c.a2_ek;
    if (group_i) {
        c.group_i = gi.data;
        c.group_j = gj.data;
    }
    // These are borrowed pointers. The caller's arrays have to stay alive and unchanged until the
    // region has finished.
    c.seg_l_i = l_i.data;
    c.seg_r_i = r_i.data;
    c.seg_l_j = l_j.data;
    c.seg_r_j = r_j.data;
    return c;
}

// Host for one wavenumber. EK must be true only when labels are passed, since the pair function
// then reads them without a null test. k_im reaches the kernel only when COMPLEX_K is set; the
// extended factor is given the real k alone, and the entries below combine EK only with a real k.
template <int D, bool COMPLEX_K, bool EK>
py::array_t<cd> full_moments_host(const f64_array &seg_l_i, const f64_array &seg_r_i,
                                  const f64_array &seg_l_j, const f64_array &seg_r_j,
                                  double a_squared, double k, double k_im, const f64_array &gl_t,
                                  const f64_array &gl_w, const i64_array *group_i,
                                  const i64_array *group_j, double a_ek) {
    // Checks come before the allocation, so a refused call costs no result array. The state stays
    // const here: full_moments takes it by value and fills the node tables in its own copy.
    const bspline::MomentCall c = prepare_moments(seg_l_i, seg_r_i, seg_l_j, seg_r_j, nullptr,
                                                  gl_t, gl_w, group_i, group_j, a_squared, a_ek);
    // Row-major, so the segment pair varies fastest. With D = 2, n_i = 4 and n_j = 5 there are 180
    // cells, and moment (1, 2) of pair (2, 3) lies at (1*3 + 2)*20 + 2*5 + 3 = 113. The array
    // starts uninitialised; the pair functions write each cell.
    py::array_t<cd> J({ssz(D + 1), ssz(D + 1), ssz(c.n_i), ssz(c.n_j)});
    cd *Jd = J.mutable_data();
    {
        // The raw output pointer was taken before this, because no Python object may be touched
        // while the lock is released. The inner scope ends the release before J is returned.
        py::gil_scoped_release release;
        bspline::full_moments<D, COMPLEX_K, EK>(c, k, k_im, Jd);
    }
    return J;
}

// Host for a list of real wavenumbers. It makes one pass over the segment pairs and handles the
// whole list inside each tile, so distances are computed once instead of once per k.
template <int D, bool EK>
py::array_t<cd> swept_moments_host(const f64_array &seg_l_i, const f64_array &seg_r_i,
                                   const f64_array &seg_l_j, const f64_array &seg_r_j,
                                   double a_squared, const f64_array &k_array,
                                   const f64_array &gl_t, const f64_array &gl_w,
                                   const i64_array *group_i, const i64_array *group_j,
                                   double a_ek) {
    const bspline::MomentCall c = prepare_moments(seg_l_i, seg_r_i, seg_l_j, seg_r_j, &k_array,
                                                  gl_t, gl_w, group_i, group_j, a_squared, a_ek);
    const std::size_t n_k = static_cast<std::size_t>(k_array.shape(0));
    // Each slice along the first axis has the layout of the single-wavenumber result. For D = 2
    // and 20 pairs, wavenumber kk starts at kk*180. An empty k_array gives an empty array and no
    // writes.
    py::array_t<cd> J({ssz(n_k), ssz(D + 1), ssz(D + 1), ssz(c.n_i), ssz(c.n_j)});
    cd *Jd = J.mutable_data();
    const double *k_arr = k_array.data();
    {
        py::gil_scoped_release release;
        bspline::swept_moments<D, EK>(c, k_arr, n_k, Jd);
    }
    return J;
}

} // namespace

py::array_t<cd> seg_seg_full_moments_bspline(const f64_array &seg_l_i, const f64_array &seg_r_i,
                                             const f64_array &seg_l_j, const f64_array &seg_r_j,
                                             double a_squared, double k, int max_d,
                                             const f64_array &gl_t, const f64_array &gl_w) {
    // Turns the runtime max_d into a compile-time degree: d carries it in its type, hence
    // decltype(d)::value. Shapes are checked only inside the chosen instantiation.
    return accel::dispatch_degree(
        max_d, "seg_seg_full_moments_bspline",
        [&](auto d) {
            return full_moments_host<decltype(d)::value, false, false>(
                seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, k, 0.0, gl_t, gl_w, nullptr,
                nullptr, 0.0);
        },
        DEGREE_NOTE);
}

py::array_t<cd> seg_seg_full_moments_bspline_cplx(const f64_array &seg_l_i,
                                                  const f64_array &seg_r_i,
                                                  const f64_array &seg_l_j,
                                                  const f64_array &seg_r_j, double a_squared,
                                                  std::complex<double> k, int max_d,
                                                  const f64_array &gl_t, const f64_array &gl_w) {
    // A plain ordered comparison: +0.0, -0.0 and NaN pass.
    if (k.imag() > 0.0)
        throw std::runtime_error(
            "seg_seg_full_moments_bspline_cplx: Im k > 0 is the growing exponential branch; "
            "e^{+jwt} requires Im k <= 0 so e^{-jkR} decays");
    // The sign test on Im k has already run, so a growing branch is reported ahead of a bad degree
    // or shape.
    return accel::dispatch_degree(
        max_d, "seg_seg_full_moments_bspline_cplx",
        [&](auto d) {
            // k is split because the kernel evaluates e^{k_im R} and the phase separately. For k =
            // 2 - 0.5j and R = 2 the decay is e^{-1}, about 0.368, and the phase has magnitude 4.
            return full_moments_host<decltype(d)::value, true, false>(
                seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, k.real(), k.imag(), gl_t, gl_w,
                nullptr, nullptr, 0.0);
        },
        DEGREE_NOTE);
}

py::array_t<cd> seg_seg_full_moments_bspline_swept(const f64_array &seg_l_i,
                                                   const f64_array &seg_r_i,
                                                   const f64_array &seg_l_j,
                                                   const f64_array &seg_r_j, double a_squared,
                                                   const f64_array &k_array, int max_d,
                                                   const f64_array &gl_t, const f64_array &gl_w) {
    return accel::dispatch_degree(
        max_d, "seg_seg_full_moments_bspline_swept",
        [&](auto d) {
            return swept_moments_host<decltype(d)::value, false>(seg_l_i, seg_r_i, seg_l_j,
                                                                 seg_r_j, a_squared, k_array, gl_t,
                                                                 gl_w, nullptr, nullptr, 0.0);
        },
        DEGREE_NOTE);
}

py::array_t<cd> seg_seg_full_moments_bspline_ek(const f64_array &seg_l_i, const f64_array &seg_r_i,
                                                const f64_array &seg_l_j, const f64_array &seg_r_j,
                                                double a_squared, double k, int max_d,
                                                const f64_array &gl_t, const f64_array &gl_w,
                                                const i64_array &group_i,
                                                const i64_array &group_j, double a_ek) {
    return accel::dispatch_degree(
        max_d, "seg_seg_full_moments_bspline_ek",
        [&](auto d) {
            // Passing the labels makes the length check run and lets each pair decide its
            // eligibility; pairs that are not eligible keep the plain kernel.
            return full_moments_host<decltype(d)::value, false, true>(
                seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, k, 0.0, gl_t, gl_w, &group_i,
                &group_j, a_ek);
        },
        DEGREE_NOTE);
}

py::array_t<cd> seg_seg_full_moments_bspline_swept_ek(
    const f64_array &seg_l_i, const f64_array &seg_r_i, const f64_array &seg_l_j,
    const f64_array &seg_r_j, double a_squared, const f64_array &k_array, int max_d,
    const f64_array &gl_t, const f64_array &gl_w, const i64_array &group_i,
    const i64_array &group_j, double a_ek) {
    return accel::dispatch_degree(
        max_d, "seg_seg_full_moments_bspline_swept_ek",
        [&](auto d) {
            // The radius-dependent terms of the extended factor are formed once per tile; only the
            // part that depends on k is repeated over the sweep.
            return swept_moments_host<decltype(d)::value, true>(seg_l_i, seg_r_i, seg_l_j, seg_r_j,
                                                                a_squared, k_array, gl_t, gl_w,
                                                                &group_i, &group_j, a_ek);
        },
        DEGREE_NOTE);
}
