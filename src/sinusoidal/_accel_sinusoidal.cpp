// Sinusoidal-basis family of _accelerators: the field tensors of the
// three-term basis (plain, Fresnel image, extended kernel, both), the fused
// Galerkin far fills with their fold into the caller's arrays, and the
// registration of the family.
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <pybind11/complex.h>

#include "common/_accel_common.h"
#include "sinusoidal/_sinusoidal_far_fill_inline.h"
#include "sinusoidal/_sinusoidal_tensor_inline.h"

namespace {

using accel::cd;
using i8_array = accel::int_array<std::int8_t>;

// The geometry and rule checks shared by the four tensors, after the
// binding-layer dimension checks.
void check_tensor_geometry(const f64_array &obs_centers, const f64_array &obs_tangents,
                           const f64_array &src_centers, const f64_array &src_tangents) {
    // The kernel receives bare pointers with no column count, so a width other than 3 has to be
    // stopped here. Nothing later in the call would notice it.
    if (obs_centers.shape(1) != 3 || obs_tangents.shape(1) != 3 || src_centers.shape(1) != 3 ||
        src_tangents.shape(1) != 3)
        throw std::runtime_error("center/tangent arrays must have shape (N, 3)");
    // M is read from obs_centers alone, so a shorter tangent array has to be refused before its
    // pointer is passed on without a length.
    if (obs_tangents.shape(0) != obs_centers.shape(0))
        throw std::runtime_error("obs_centers and obs_tangents must have matching N");
}

// Checks the five Fresnel tables as one row per observer and one column per source. The names are
// matched to the tables by index alone, so their order must stay that of the array built in
// tensor_impl, or an error would name the wrong argument.
void check_refl_tables(const f64_array *const tables[5], py::ssize_t M, py::ssize_t N) {
    static const char *const names[5] = {"cos_th", "px", "py", "tm_p", "tn_p"};
    for (int i = 0; i < 5; ++i) {
        // The dimension test stands first because these tables do not pass through arg_view:
        // shape(1) of a one-dimensional array would raise pybind11's index error instead of this
        // message.
        const f64_array &t = *tables[i];
        if (t.ndim() != 2 || t.shape(0) != M || t.shape(1) != N)
            throw std::runtime_error("refl tables must all have shape (M_obs, N_src)");
        accel::check_converted(t, names[i]);
    }
}

// One body serves all four tensors. EK and REFL decide at compile time which of the optional
// pointers are dereferenced, and a caller passes null for each group it leaves off, so a new use
// of src_a, ind1, ind2 or a table pointer has to sit inside the matching if constexpr. The order
// is views, shape checks, result arrays, filling of the call record, and then the run without the
// interpreter lock.
template <bool EK, bool REFL>
py::tuple tensor_impl(const f64_array &obs_centers, const f64_array &obs_tangents,
                      const f64_array &src_centers, const f64_array &src_tangents,
                      const f64_array &seg_h, double a, double k, double eta,
                      const f64_array &gl_t, const f64_array &gl_w, const f64_array *src_a,
                      const i8_array *ind1, const i8_array *ind2, const f64_array *cos_th,
                      const f64_array *px, const f64_array *py_, const f64_array *tm_p,
                      const f64_array *tn_p, cd eps_t, std::uintptr_t cancel_flag) {
    // The views are taken before anything else because the checks below read shape(1), which needs
    // arrays already known to be two-dimensional.
    const auto oc = arg_view<2>(obs_centers, "obs_centers");
    const auto ot = arg_view<2>(obs_tangents, "obs_tangents");
    const auto sc = arg_view<2>(src_centers, "src_centers");
    const auto st = arg_view<2>(src_tangents, "src_tangents");
    const auto h = arg_view<1>(seg_h, "seg_h");
    const auto t = arg_view<1>(gl_t, "gl_t");
    const auto w = arg_view<1>(gl_w, "gl_w");
    // Declared outside the branch so that the later EK blocks can see them. Without EK they stay
    // empty and are not read.
    accel::ArgView<double, 1> radius{};
    accel::ArgView<std::int8_t, 1> sel1{}, sel2{};
    if constexpr (EK) {
        radius = arg_view<1>(*src_a, "src_a");
        sel1 = arg_view<1>(*ind1, "ind1");
        sel2 = arg_view<1>(*ind2, "ind2");
    }
    check_tensor_geometry(obs_centers, obs_tangents, src_centers, src_tangents);
    const py::ssize_t N = sc.shape(0);
    // N comes from src_centers, and every other per-source array is held to it, since the kernel
    // is told N once and gets no length for the individual arrays.
    if constexpr (EK) {
        if (st.shape(0) != N || h.shape(0) != N || radius.shape(0) != N || sel1.shape(0) != N ||
            sel2.shape(0) != N)
            throw std::runtime_error(
                "src arrays (centers, tangents, seg_h, src_a, ind1, ind2) must all have "
                "matching N");
    } else {
        if (st.shape(0) != N || h.shape(0) != N)
            throw std::runtime_error("src arrays must all have matching N");
    }
    // Only the length of gl_t is passed on as n_qp, so gl_w must match it or the quadrature would
    // read beyond the weights.
    if (t.shape(0) != w.shape(0))
        throw std::runtime_error("gl_t and gl_w must have matching length");
    const py::ssize_t M = oc.shape(0);
    if constexpr (REFL) {
        const f64_array *const tables[5] = {cos_th, px, py_, tm_p, tn_p};
        check_refl_tables(tables, M, N);
    }

    // pybind11 allocates these arrays without clearing them, so their contents are meaningful only
    // once the run has finished. When throw_if_aborted raises below, they are released and Python
    // does not see them.
    py::array_t<cd> out_c({M, N}), out_s({M, N}), out_o({M, N});
    // Value-initialised, so the fields that the REFL and EK branches skip do not hold stray
    // values. The pointers stored in it are borrowed from the argument arrays, which outlive this
    // call.
    sinusoidal::SinTensorCall c{};
    c.obs_c = oc.data;
    c.obs_t = ot.data;
    c.src_c = sc.data;
    c.src_t = st.data;
    c.gl_t = t.data;
    c.gl_w = w.data;
    c.M = static_cast<std::size_t>(M);
    c.N = static_cast<std::size_t>(N);
    c.n_qp = t.extent(0);
    c.a = a;
    c.k = k;
    c.eta = eta;
    if constexpr (REFL) {
        c.cos_th = cos_th->data();
        c.px = px->data();
        c.py = py_->data();
        c.tm_p = tm_p->data();
        c.tn_p = tn_p->data();
        c.eps_t = eps_t;
    }
    if constexpr (EK) {
        c.src_a = radius.data;
        c.ind1 = sel1.data;
        c.ind2 = sel2.data;
    }
    // All pointers into NumPy arrays are fetched here, while the interpreter lock is still held.
    // The block below works on raw memory only and must not touch a Python object.
    const double *hp = h.data;
    cd *pc = out_c.mutable_data(), *ps = out_s.mutable_data(), *po = out_o.mutable_data();
    {
        // Declared first in the block and therefore destroyed last: whether the block ends
        // normally or throw_if_aborted throws, the lock is held again before pybind11 builds the
        // result or translates the exception.
        py::gil_scoped_release release;
        CancelState cancel(cancel_flag);
        sinusoidal::sinusoidal_tensor_run<EK, REFL>(c, hp, pc, ps, po, cancel);
        cancel.throw_if_aborted();
    }
    // The order is the one the docstrings promise, constant, sine, cosine: out_c holds the
    // constant term and out_o the cosine term, despite what their letters may suggest.
    return py::make_tuple(out_c, out_s, out_o);
}

// Plain variant: the eight nulls stand for the three extended-kernel arrays and the five Fresnel
// tables, and eps_t is a filler. The <false, false> instance reads none of them.
py::tuple sinusoidal_field_tensor(const f64_array &obs_centers, const f64_array &obs_tangents,
                                  const f64_array &src_centers, const f64_array &src_tangents,
                                  const f64_array &seg_h, double a, double k, double eta,
                                  const f64_array &gl_t, const f64_array &gl_w,
                                  std::uintptr_t cancel_flag) {
    return tensor_impl<false, false>(obs_centers, obs_tangents, src_centers, src_tangents, seg_h,
                                     a, k, eta, gl_t, gl_w, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, 0.0, cancel_flag);
}

// Fresnel variant: only the three extended-kernel pointers are null. The arguments are positional
// and many share a type, so two swapped tables would still compile.
py::tuple sinusoidal_field_tensor_refl(const f64_array &obs_centers,
                                       const f64_array &obs_tangents,
                                       const f64_array &src_centers,
                                       const f64_array &src_tangents, const f64_array &seg_h,
                                       double a, double k, double eta, const f64_array &gl_t,
                                       const f64_array &gl_w, const f64_array &cos_th,
                                       const f64_array &px, const f64_array &py_,
                                       const f64_array &tm_p, const f64_array &tn_p, cd eps_t,
                                       std::uintptr_t cancel_flag) {
    return tensor_impl<false, true>(obs_centers, obs_tangents, src_centers, src_tangents, seg_h,
                                    a, k, eta, gl_t, gl_w, nullptr, nullptr, nullptr, &cos_th,
                                    &px, &py_, &tm_p, &tn_p, eps_t, cancel_flag);
}

// Extended-kernel variant: the radius and the two end codes are supplied, while the five table
// pointers are null and eps_t is a filler that the REFL branch would have read.
py::tuple sinusoidal_field_tensor_ek(const f64_array &obs_centers, const f64_array &obs_tangents,
                                     const f64_array &src_centers, const f64_array &src_tangents,
                                     const f64_array &seg_h, double a, double k, double eta,
                                     const f64_array &gl_t, const f64_array &gl_w,
                                     const f64_array &src_a, const i8_array &ind1,
                                     const i8_array &ind2, std::uintptr_t cancel_flag) {
    return tensor_impl<true, false>(obs_centers, obs_tangents, src_centers, src_tangents, seg_h,
                                    a, k, eta, gl_t, gl_w, &src_a, &ind1, &ind2, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, 0.0, cancel_flag);
}

// Both groups are supplied here, so no pointer is null and tensor_impl runs the source checks of
// the EK branch as well as the table checks of the REFL branch.
py::tuple sinusoidal_field_tensor_ek_refl(
    const f64_array &obs_centers, const f64_array &obs_tangents, const f64_array &src_centers,
    const f64_array &src_tangents, const f64_array &seg_h, double a, double k, double eta,
    const f64_array &gl_t, const f64_array &gl_w, const f64_array &src_a, const i8_array &ind1,
    const i8_array &ind2, const f64_array &cos_th, const f64_array &px, const f64_array &py_,
    const f64_array &tm_p, const f64_array &tn_p, cd eps_t, std::uintptr_t cancel_flag) {
    return tensor_impl<true, true>(obs_centers, obs_tangents, src_centers, src_tangents, seg_h, a,
                                   k, eta, gl_t, gl_w, &src_a, &ind1, &ind2, &cos_th, &px, &py_,
                                   &tm_p, &tn_p, eps_t, cancel_flag);
}

// ---------------------------------------------------------------- far fills

// The caller's fold destination: owning handles on the very arrays passed in
// `out` (released cos, sin, const: the reverse of declaration) and the scale.
struct GalerkinFoldBlock {
    // Holding references here matters because `out` is the caller's own sequence: another Python
    // thread could replace its items while the fill runs without the lock, and the raw destination
    // pointers must stay valid until the fill is done.
    py::object dst_const, dst_sin, dst_cos;
    double s_re = 0.0, s_im = 0.0;
};

// Checks one slot of `out` and returns a new reference to that same array. `which` only labels the
// error text, so a failure names the slot as, for example, out[sin].
py::array galerkin_fold_dest(py::handle h, py::ssize_t nnz, py::ssize_t N, const char *which) {
    const std::string slot = std::string("out[") + which + "]";
    // The type is tested and not converted on purpose: a conversion would make a copy, and the
    // sums would be folded into that copy while the caller's array stayed unchanged.
    if (!py::isinstance<py::array_t<cd>>(h))
        throw std::runtime_error(slot + " must be a complex128 array");
    auto arr = py::reinterpret_borrow<py::array>(h);
    if (arr.ndim() != 2 || arr.shape(0) != nnz || arr.shape(1) != N)
        throw std::runtime_error(slot + " must have shape (nnz, N)");
    // Contiguity is needed twice: the kernel gets a pointer and the counts nnz and N but no
    // strides, and byte_range takes the end of the array to be its start plus nbytes.
    if (!(arr.flags() & py::array::c_style) || !arr.writeable())
        throw std::runtime_error(slot + " must be C-contiguous and writeable");
    return arr;
}

// Returns false for None and leaves blk as it was; the scale is then not used at all. Otherwise it
// fills blk from the three slots and returns true. If a later slot fails, the exception releases
// the handles already taken, and no array has been written.
bool galerkin_fold_block(const py::object &out, cd scale, py::ssize_t nnz, py::ssize_t N,
                         GalerkinFoldBlock &blk) {
    if (out.is_none())
        return false;
    // An object that is not a sequence is refused by pybind11's own type check in this
    // constructor, before the length is asked for.
    py::sequence seq(out);
    if (seq.size() != 3)
        throw std::runtime_error(
            "out must be (const, sin, cos) \u2014 three (nnz, N) complex arrays");
    blk.dst_const = galerkin_fold_dest(seq[0], nnz, N, "const");
    blk.dst_sin = galerkin_fold_dest(seq[1], nnz, N, "sin");
    blk.dst_cos = galerkin_fold_dest(seq[2], nnz, N, "cos");
    blk.s_re = scale.real();
    blk.s_im = scale.imag();
    return true;
}

// Byte range of an array's elements (C-contiguous here).
struct ByteRange {
    // Half open: lo is the first byte and hi the one past the last, so two arrays that merely
    // touch do not count as overlapping.
    const char *lo, *hi;
};

ByteRange byte_range(const py::array &a) {
    const char *p = static_cast<const char *>(a.data());
    return {p, p + a.nbytes()};
}

// Two threads would write (or one write what another reads) through memory
// that is shared in part: refused. The same memory in two slots is accepted
// and sums; a destination equal to w_entry is only read and then written by
// the segment owning those rows.
void check_fold_overlap(const GalerkinFoldBlock &blk, const c128_array &w_entry) {
    const py::array dst[3] = {py::reinterpret_borrow<py::array>(blk.dst_const),
                              py::reinterpret_borrow<py::array>(blk.dst_sin),
                              py::reinterpret_borrow<py::array>(blk.dst_cos)};
    // True when two ranges share bytes without being identical. For example [0, 64) and [32, 96)
    // overlap, since 0 < 96 and 32 < 64, and are refused; [0, 64) and [64, 128) pass because 64 <
    // 64 is false; two copies of [0, 64) overlap but have equal ends, so they pass too.
    const auto partial = [](ByteRange a, ByteRange b) {
        const bool overlap = a.lo < b.hi && b.lo < a.hi;
        return overlap && !(a.lo == b.lo && a.hi == b.hi);
    };
    const ByteRange w = byte_range(w_entry);
    // Each destination is compared with w_entry and with the destinations before it, which covers
    // the pairs (1,0), (2,0) and (2,1) once each.
    for (int i = 0; i < 3; ++i) {
        const ByteRange ri = byte_range(dst[i]);
        bool bad = partial(ri, w);
        for (int j = 0; j < i; ++j)
            bad = bad || partial(ri, byte_range(dst[j]));
        if (bad)
            throw std::runtime_error(
                "out arrays must not partially overlap each other or w_entry");
    }
}

// Shared body of both far fills. ekb is null in the <false> instance, and a null fold means that
// new result arrays are allocated. Every check comes before the first write, so a rejected call
// leaves the caller's arrays as they were.
template <bool WITH_EK>
py::tuple galerkin_far_fill_impl(const f64_array &obs_centers, const f64_array &obs_tangents,
                                 const f64_array &obs_radius, const f64_array &src_centers,
                                 const f64_array &src_tangents, const f64_array &src_hh,
                                 double k, double eta, const f64_array &gl_t,
                                 const f64_array &gl_w, const c128_array &w_entry,
                                 const i64_array &starts, std::uintptr_t cancel_flag,
                                 const sinusoidal::GalerkinEkBlock *ekb,
                                 const GalerkinFoldBlock *fold) {
    const auto oc = arg_view<2>(obs_centers, "obs_centers");
    const auto ot = arg_view<2>(obs_tangents, "obs_tangents");
    const auto orad = arg_view<1>(obs_radius, "obs_radius");
    const auto sc = arg_view<2>(src_centers, "src_centers");
    const auto stan = arg_view<2>(src_tangents, "src_tangents");
    const auto hh = arg_view<1>(src_hh, "src_hh");
    const auto t = arg_view<1>(gl_t, "gl_t");
    const auto w = arg_view<1>(gl_w, "gl_w");
    const auto we = arg_view<2>(w_entry, "w_entry");
    const auto rows = arg_view<1>(starts, "starts");
    if (oc.shape(1) != 3 || ot.shape(1) != 3 || sc.shape(1) != 3 || stan.shape(1) != 3)
        throw std::runtime_error("center/tangent arrays must have shape (N, 3)");
    const py::ssize_t N = sc.shape(0);
    if (stan.shape(0) != N || hh.shape(0) != N)
        throw std::runtime_error("src arrays must all have matching N");
    if (t.shape(0) != w.shape(0))
        throw std::runtime_error("gl_t and gl_w must have matching length");
    // Has to precede the next lines: with an empty starts M would be -1, and st[M] below would
    // read before the array.
    if (rows.shape(0) == 0)
        throw std::runtime_error("starts must have length n_test_segments + 1");
    // starts holds one more entry than there are test segments. For starts = [0, 2, 5] M is 2,
    // segment 0 owns rows 0 and 1, segment 1 owns rows 2 to 4, and w_entry must have 5 rows.
    const py::ssize_t M = rows.shape(0) - 1;
    const py::ssize_t nnz = we.shape(0), nq = we.shape(1);
    // An empty w_entry can claim any nq: M*nq must not wrap.
    const bool n_obs_fits = nq == 0 || M <= PY_SSIZE_T_MAX / nq;
    // The -1 is only a placeholder for a product that does not fit; the test below short-circuits
    // on n_obs_fits and does not compare against it. The nq == 0 case is split off above so that
    // the limit is not divided by zero.
    const py::ssize_t n_obs = n_obs_fits ? M * nq : -1;
    if (!n_obs_fits || oc.shape(0) != n_obs || ot.shape(0) != n_obs || orad.shape(0) != n_obs)
        throw std::runtime_error("obs_centers/obs_tangents/obs_radius must have M*nq rows");
    const std::int64_t *st = rows.data;
    if (st[M] != nnz)
        throw std::runtime_error("starts[-1] must equal w_entry's row count");
    // Each test segment writes rows starts[m] .. starts[m+1]-1: a row index
    // that runs backwards or skips row 0 would write outside the results or
    // leave rows of a new result unset.
    bool csr_ok = st[0] == 0;
    // Together with st[M] == nnz this confines every entry to 0..nnz. With starts = [0, 4, 2, 5]
    // the loop stops at m = 1, because 4 <= 2 fails, although the first and last entries are
    // right.
    for (py::ssize_t m = 0; csr_ok && m < M; ++m)
        csr_ok = st[m] <= st[m + 1];
    if (!csr_ok)
        throw std::runtime_error("starts must be non-decreasing from 0 to nnz");
    // Only needed when folding, as freshly allocated results cannot share memory with w_entry or
    // with each other. It must come before the mutable pointers are handed to the threads.
    if (fold != nullptr)
        check_fold_overlap(*fold, w_entry);

    sinusoidal::FarFillDest d{};
    // These handles own the destination arrays for the whole run and are also what is returned, so
    // in folding mode the caller gets back the very objects it passed in.
    py::object res[3];
    if (fold != nullptr) {
        res[0] = fold->dst_const;
        res[1] = fold->dst_sin;
        res[2] = fold->dst_cos;
        d.folding = true;
        d.fold_re = fold->s_re;
        d.fold_im = fold->s_im;
        // Marks a scale without an imaginary part: 2+0j gives true and 2+1j gives false. The test
        // is exact, so even a tiny imaginary part counts as complex.
        d.fold_real = fold->s_im == 0.0;
    } else {
        // New arrays start uncleared, and the fold settings below are the neutral scale 1 with
        // folding off, so the kernel has to store its values here and not add to what is there.
        for (auto &r : res)
            r = py::array_t<cd>({nnz, N});
        d.folding = false;
        d.fold_re = 1.0;
        d.fold_im = 0.0;
        d.fold_real = true;
    }
    // The slots run constant, sine, cosine, the same order as res and the returned tuple. The
    // pointers are taken under the lock because mutable_data consults the array object.
    for (int x = 0; x < 3; ++x)
        d.dst[x] = static_cast<cd *>(py::reinterpret_borrow<py::array>(res[x]).mutable_data());

    // Only pointers and counts are stored, and nothing is copied. The lengths agreed on above are
    // therefore the kernel's only bounds, and a new array field needs its own shape check before
    // this point.
    sinusoidal::FarFillCall c{};
    c.obs_c = oc.data;
    c.obs_t = ot.data;
    c.obs_r = orad.data;
    c.src_c = sc.data;
    c.src_t = stan.data;
    c.src_hh = hh.data;
    c.gl_t = t.data;
    c.gl_w = w.data;
    c.w_entry = we.data;
    c.starts = st;
    c.M = static_cast<std::size_t>(M);
    c.N = static_cast<std::size_t>(N);
    c.nq = static_cast<std::size_t>(nq);
    c.n_qp = t.extent(0);
    c.nnz = static_cast<std::size_t>(nnz);
    c.k = k;
    c.eta = eta;
    {
        // As in tensor_impl, the lock is retaken on every way out of the block. When folding, an
        // abort raises after the run, and nothing here undoes what has already been added to the
        // caller's arrays, so a repeated call could add those entries twice.
        py::gil_scoped_release release;
        CancelState cancel(cancel_flag);
        sinusoidal::galerkin_far_fill_run<WITH_EK>(c, ekb, d, cancel);
        cancel.throw_if_aborted();
    }
    return py::make_tuple(res[0], res[1], res[2]);
}

py::tuple sinusoidal_galerkin_far_fill(const f64_array &obs_centers,
                                       const f64_array &obs_tangents,
                                       const f64_array &obs_radius, const f64_array &src_centers,
                                       const f64_array &src_tangents, const f64_array &src_hh,
                                       double k, double eta, const f64_array &gl_t,
                                       const f64_array &gl_w, const c128_array &w_entry,
                                       const i64_array &starts, std::uintptr_t cancel_flag,
                                       const py::object &out, cd scale) {
    // blk lives in this frame because the implementation gets only its address; it must outlast
    // the call below.
    GalerkinFoldBlock blk;
    // The slots of `out` are measured against the row count of w_entry and the number of sources,
    // the same two numbers from which the implementation derives nnz and N.
    const bool folding =
        galerkin_fold_block(out, scale, w_entry.shape(0), src_centers.shape(0), blk);
    return galerkin_far_fill_impl<false>(obs_centers, obs_tangents, obs_radius, src_centers,
                                         src_tangents, src_hh, k, eta, gl_t, gl_w, w_entry,
                                         starts, cancel_flag, nullptr, folding ? &blk : nullptr);
}

py::tuple sinusoidal_galerkin_far_fill_ek(
    const f64_array &obs_centers, const f64_array &obs_tangents, const f64_array &obs_radius,
    const f64_array &src_centers, const f64_array &src_tangents, const f64_array &src_hh,
    double k, double eta, const f64_array &gl_t, const f64_array &gl_w,
    const c128_array &w_entry, const i64_array &starts, const f64_array &src_a,
    const i64_array &group_obs, const i64_array &group_src, const f64_array &ek_gx,
    const f64_array &ek_gw, std::uintptr_t cancel_flag, const py::object &out, cd scale) {
    // The implementation knows these five arrays only through ekb, so their dimensions and lengths
    // have to be checked here, before the block is built.
    const auto radius = arg_view<1>(src_a, "src_a");
    const auto gobs = arg_view<1>(group_obs, "group_obs");
    const auto gsrc = arg_view<1>(group_src, "group_src");
    const auto gx = arg_view<1>(ek_gx, "ek_gx");
    const auto gw = arg_view<1>(ek_gw, "ek_gw");
    const py::ssize_t N = src_centers.shape(0);
    if (radius.shape(0) != N)
        throw std::runtime_error("src_a must have one radius per source segment");
    // An empty starts makes the right-hand side -1, which no label count equals, so it is already
    // refused here, with this message and not the one in the implementation.
    if (gobs.shape(0) != starts.shape(0) - 1)
        throw std::runtime_error(
            "group_obs must have one label per test segment (len(starts) - 1)");
    if (gsrc.shape(0) != N)
        throw std::runtime_error("group_src must have one label per source segment");
    // An empty rule is refused as well as a mismatched one, since two empty arrays would pass the
    // length comparison alone.
    if (gx.shape(0) != gw.shape(0) || gx.shape(0) == 0)
        throw std::runtime_error("ek_gx and ek_gw must have matching length");
    // Filled by position: radii, test labels, source labels, nodes, weights, node count. Several
    // members are pointers of the same type, so swapping gx and gw would compile unnoticed. The
    // memory belongs to the argument arrays.
    const sinusoidal::GalerkinEkBlock ekb{radius.data, gobs.data, gsrc.data,
                                          gx.data,     gw.data,   gx.extent(0)};
    GalerkinFoldBlock blk;
    const bool folding = galerkin_fold_block(out, scale, w_entry.shape(0), N, blk);
    return galerkin_far_fill_impl<true>(obs_centers, obs_tangents, obs_radius, src_centers,
                                        src_tangents, src_hh, k, eta, gl_t, gl_w, w_entry, starts,
                                        cancel_flag, &ekb, folding ? &blk : nullptr);
}

} // namespace

// Adds the family to the module. pybind11 pairs each py::arg with a C++ parameter by position, so
// the names below must follow the parameter order of the functions exactly; a swap of two names
// would build and then feed arrays to the wrong parameters.
void register_sinusoidal(py::module_ &m) {
    // A constant that Python code can read to learn that this build resolves IRA for each pair
    // inside the kernel and takes no argument for it.
    m.attr("ek_ira_per_pair") = py::bool_(true);

// The ten leading arguments common to the four tensors, kept in one place so that their names
// cannot drift apart. A change here needs the same change in all four signatures.
#define TENSOR_PY_ARGS                                                                         \
    py::arg("obs_centers"), py::arg("obs_tangents"), py::arg("src_centers"),                   \
        py::arg("src_tangents"), py::arg("seg_h"), py::arg("a"), py::arg("k"), py::arg("eta"), \
        py::arg("gl_t"), py::arg("gl_w")
#define REFL_PY_ARGS                                                                           \
    py::arg("cos_th"), py::arg("px"), py::arg("py"), py::arg("tm_p"), py::arg("tn_p"),         \
        py::arg("eps_t")

    m.def("sinusoidal_field_tensor", &sinusoidal_field_tensor, TENSOR_PY_ARGS,
          py::arg("cancel_flag") = 0,
          "Tangential field tensor for the NEC2 three-term basis. Returns (Phi_const, Phi_sin, "
          "Phi_cos), each (M, N) complex: the tangential field at each observer of the unit "
          "currents 1, sin(k s) and cos(k s) on each source segment (s from its centre; seg_h "
          "the full segment length). obs_* and src_* may be the same arrays (free-space build) "
          "or src_* mirrored (PEC image build).");

    m.def("sinusoidal_field_tensor_refl", &sinusoidal_field_tensor_refl, TENSOR_PY_ARGS,
          REFL_PY_ARGS, py::arg("cancel_flag") = 0,
          "Reflection-coefficient finite-ground variant of sinusoidal_field_tensor: src_* are "
          "the MIRRORED image sources, and the tangential projection applies NEC's Fresnel field "
          "dyad t_m\u00b7D\u00b7E = rho_v\u00b7(t_m\u00b7E) \u2212 "
          "(rho_v+rho_h)\u00b7(t_m\u00b7p\u0302)(E\u00b7p\u0302) with rho_v/rho_h computed "
          "in-kernel at each pair's specular angle from eps_t and the k-independent tables "
          "(cos_th, px, py, tm_p, tn_p \u2014 see SinusoidalSolver._image_refl_band). Returns "
          "(Phi_const, Phi_sin, Phi_cos), each (M, N) complex.");

    m.def("sinusoidal_field_tensor_ek", &sinusoidal_field_tensor_ek, TENSOR_PY_ARGS,
          py::arg("src_a"), py::arg("ind1"), py::arg("ind2"), py::arg("cancel_flag") = 0,
          "NEC extended-thin-wire-kernel variant of sinusoidal_field_tensor (EKSCX, "
          "nec2-1.2.1.2:3170-3234). The same three-tensor contract and the same observer-side "
          "scalar radius a, plus three per-source tables: src_a (NEC's BX, the source conductor "
          "radius about which the O(a\u00b2) expansion is taken) and the int8 per-end gating "
          "codes ind1/ind2 from the host's SinusoidalSolver._ek_gating (0 or 1 selects GXX, 2 "
          "selects GX). EKSCX's IRA is not an argument but is resolved per pair in the kernel "
          "from that pair's own comparison rhx < src_a, the same comparison that orders (rh, b) "
          "(valtrin#258, which removed the build-wide want_swapped scalar that valtrin#245 "
          "took). src_* may be the mirrored image sources, the gating tables being unchanged "
          "there, as in NEC's KSYMP loop.");

    // The extended-kernel arguments go before the Fresnel ones, and cancel_flag stays last, as in
    // the signature of sinusoidal_field_tensor_ek_refl.
    m.def("sinusoidal_field_tensor_ek_refl", &sinusoidal_field_tensor_ek_refl, TENSOR_PY_ARGS,
          py::arg("src_a"), py::arg("ind1"), py::arg("ind2"), REFL_PY_ARGS,
          py::arg("cancel_flag") = 0,
          "Extended-thin-wire-kernel (EKSCX) variant of sinusoidal_field_tensor_refl: the EK "
          "tables of sinusoidal_field_tensor_ek (src_a / ind1 / ind2, with EKSCX's IRA resolved "
          "per pair in-kernel) with the Fresnel field dyad projection tail of "
          "sinusoidal_field_tensor_refl (cos_th, px, py, tm_p, tn_p, eps_t) in place of the "
          "plain tangential one. src_* are the mirrored image sources. Returns (Phi_const, "
          "Phi_sin, Phi_cos), each (M, N) complex.");
#undef REFL_PY_ARGS
#undef TENSOR_PY_ARGS

// The twelve leading arguments of both far fills; the extended-kernel twin inserts its own five
// between these and cancel_flag.
#define FILL_PY_ARGS                                                                           \
    py::arg("obs_centers"), py::arg("obs_tangents"), py::arg("obs_radius"),                    \
        py::arg("src_centers"), py::arg("src_tangents"), py::arg("src_hh"), py::arg("k"),      \
        py::arg("eta"), py::arg("gl_t"), py::arg("gl_w"), py::arg("w_entry"), py::arg("starts")

    // The defaults None and 1 select newly allocated results. cancel_flag precedes out and scale
    // in the signature, so its position in this list is fixed too.
    m.def("sinusoidal_galerkin_far_fill", &sinusoidal_galerkin_far_fill, FILL_PY_ARGS,
          py::arg("cancel_flag") = 0, py::arg("out") = py::none(),
          py::arg("scale") = cd(1.0, 0.0),
          "Fused far fill for SinusoidalGalerkinSolver: the plainly-projected Eqs 76-79 tensor "
          "at each test segment's nq Gauss points, reduced on the fly against the test weights. "
          "Returns (contrib_const, contrib_sin, contrib_cos), each (nnz, N) complex, nnz being "
          "the CSR support-entry count and starts that CSR's per-test-segment row index; the "
          "third component is the field of cos(k z') - 1. src_* are the geometry's segments "
          "(free-space block) or the mirrored ones (PEC image block), while the "
          "reflection-coefficient and Sommerfeld blocks stay on the host's numpy path. With out "
          "(three (nnz, N) complex128 C-contiguous arrays) nothing is allocated and each entry "
          "is folded on as out += scale\u00b7value, scale on the left of the complex product, "
          "and the same three arrays come back; out None with scale 1 is the behaviour before "
          "valtrin#356, to the bit.");

    m.def("sinusoidal_galerkin_far_fill_ek", &sinusoidal_galerkin_far_fill_ek, FILL_PY_ARGS,
          py::arg("src_a"), py::arg("group_obs"), py::arg("group_src"), py::arg("ek_gx"),
          py::arg("ek_gw"), py::arg("cancel_flag") = 0, py::arg("out") = py::none(),
          py::arg("scale") = cd(1.0, 0.0),
          "Extended-kernel twin of sinusoidal_galerkin_far_fill (valtrin#246): the same fused "
          "far fill, plus the folded EK delta on the pairs the group labels select. src_a is "
          "one radius per source segment; group_obs (one label per test segment, len(starts) - "
          "1) and group_src (one per source segment) are the pair rule's "
          "coaxial-and-equal-radius labels, from which eligibility is g_obs[m] >= 0 and g_obs[m] "
          "== g_src[n] (valtrin#358; the (obs rows, N) mask this replaced was constant over each "
          "test segment's observer rows); ek_gx/ek_gw are the composite sinh-mapped rule that "
          "the host's SinusoidalSolver._ek_delta_rule builds, passed in and not rebuilt, so that "
          "both back ends integrate the delta on the same nodes. Returns the same three (nnz, "
          "N) arrays and takes the same valtrin#356 out and scale fold destination.");
#undef FILL_PY_ARGS
}
