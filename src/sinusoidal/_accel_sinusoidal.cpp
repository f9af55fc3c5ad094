// Sinusoidal-basis family of _accelerators: the field tensors of the
// three-term basis (plain, Fresnel image, extended kernel, both), and the
// registration of the family.
#include <complex>
#include <cstdint>
#include <stdexcept>

#include <pybind11/complex.h>

#include "_accel_common.h"
#include "_sinusoidal_tensor_inline.h"

namespace {

using cd = std::complex<double>;
using i8_array = py::array_t<std::int8_t, py::array::c_style | py::array::forcecast>;

// The geometry and rule checks shared by the four tensors, after the
// binding-layer dimension checks.
void check_tensor_geometry(const f64_array &obs_centers, const f64_array &obs_tangents,
                           const f64_array &src_centers, const f64_array &src_tangents) {
    if (obs_centers.shape(1) != 3 || obs_tangents.shape(1) != 3 || src_centers.shape(1) != 3 ||
        src_tangents.shape(1) != 3)
        throw std::runtime_error("center/tangent arrays must have shape (N, 3)");
    if (obs_tangents.shape(0) != obs_centers.shape(0))
        throw std::runtime_error("obs_centers and obs_tangents must have matching N");
}

void check_refl_tables(const f64_array *const tables[5], py::ssize_t M, py::ssize_t N) {
    for (int i = 0; i < 5; ++i) {
        const f64_array &t = *tables[i];
        if (t.ndim() != 2 || t.shape(0) != M || t.shape(1) != N)
            throw std::runtime_error("refl tables must all have shape (M_obs, N_src)");
    }
}

template <bool EK, bool REFL>
py::tuple tensor_impl(const f64_array &obs_centers, const f64_array &obs_tangents,
                      const f64_array &src_centers, const f64_array &src_tangents,
                      const f64_array &seg_h, double a, double k, double eta,
                      const f64_array &gl_t, const f64_array &gl_w, const f64_array *src_a,
                      const i8_array *ind1, const i8_array *ind2, const f64_array *cos_th,
                      const f64_array *px, const f64_array *py_, const f64_array *tm_p,
                      const f64_array *tn_p, cd eps_t, std::uintptr_t cancel_flag) {
    obs_centers.unchecked<2>();
    obs_tangents.unchecked<2>();
    src_centers.unchecked<2>();
    src_tangents.unchecked<2>();
    seg_h.unchecked<1>();
    gl_t.unchecked<1>();
    gl_w.unchecked<1>();
    if constexpr (EK) {
        src_a->unchecked<1>();
        ind1->unchecked<1>();
        ind2->unchecked<1>();
    }
    check_tensor_geometry(obs_centers, obs_tangents, src_centers, src_tangents);
    const py::ssize_t N = src_centers.shape(0);
    if constexpr (EK) {
        if (src_tangents.shape(0) != N || seg_h.shape(0) != N || src_a->shape(0) != N ||
            ind1->shape(0) != N || ind2->shape(0) != N)
            throw std::runtime_error(
                "src arrays (centers, tangents, seg_h, src_a, ind1, ind2) must all have "
                "matching N");
    } else {
        if (src_tangents.shape(0) != N || seg_h.shape(0) != N)
            throw std::runtime_error("src arrays must all have matching N");
    }
    if (gl_t.shape(0) != gl_w.shape(0))
        throw std::runtime_error("gl_t and gl_w must have matching length");
    const py::ssize_t M = obs_centers.shape(0);
    if constexpr (REFL) {
        const f64_array *const tables[5] = {cos_th, px, py_, tm_p, tn_p};
        check_refl_tables(tables, M, N);
    }

    py::array_t<cd> out_c({M, N}), out_s({M, N}), out_o({M, N});
    SinTensorCall c{};
    c.obs_c = obs_centers.data();
    c.obs_t = obs_tangents.data();
    c.src_c = src_centers.data();
    c.src_t = src_tangents.data();
    c.gl_t = gl_t.data();
    c.gl_w = gl_w.data();
    c.M = static_cast<std::size_t>(M);
    c.N = static_cast<std::size_t>(N);
    c.n_qp = static_cast<std::size_t>(gl_t.shape(0));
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
        c.src_a = src_a->data();
        c.ind1 = ind1->data();
        c.ind2 = ind2->data();
    }
    const double *hp = seg_h.data();
    cd *pc = out_c.mutable_data(), *ps = out_s.mutable_data(), *po = out_o.mutable_data();
    {
        py::gil_scoped_release release;
        CancelState cancel(cancel_flag);
        sinusoidal_tensor_run<EK, REFL>(c, hp, pc, ps, po, cancel);
        cancel.throw_if_aborted();
    }
    return py::make_tuple(out_c, out_s, out_o);
}

py::tuple sinusoidal_field_tensor(const f64_array &obs_centers, const f64_array &obs_tangents,
                                  const f64_array &src_centers, const f64_array &src_tangents,
                                  const f64_array &seg_h, double a, double k, double eta,
                                  const f64_array &gl_t, const f64_array &gl_w,
                                  std::uintptr_t cancel_flag) {
    return tensor_impl<false, false>(obs_centers, obs_tangents, src_centers, src_tangents, seg_h,
                                     a, k, eta, gl_t, gl_w, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, 0.0, cancel_flag);
}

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

} // namespace

void register_sinusoidal(py::module_ &m) {
    m.attr("ek_ira_per_pair") = py::bool_(true);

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
}
