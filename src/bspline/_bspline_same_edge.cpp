// Same-edge moments of a straight edge: the closed-form static part 1/(4 pi R)
// of a uniform edge, and the smooth remainder (e^{-jkR} - 1)/(4 pi R) from the
// host's pair-distance table, each with its extended-kernel twin. Checks and
// allocation here; the computations live in _bspline_same_edge_inline.h.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "bspline/_accel_bspline.h"
#include "common/_util_inline.h"
#include "bspline/_bspline_same_edge_inline.h"

using accel::ssz;
using bspline::cd;

namespace {

template <bool EK>
py::array_t<double> seg_seg_static_moments_bspline_uniform_impl(double h, double a,
                                                                std::size_t N, int max_d,
                                                                double a_ek) {
    if (static_cast<unsigned>(max_d) > 2u)
        throw std::runtime_error("max_d out of range [0, 2]");
    const std::size_t NM = static_cast<std::size_t>(max_d) + 1;
    // A result whose byte count does not fit a signed size cannot be an array
    // (its dimensions or strides would wrap on their way into NumPy).
    const std::size_t bytes =
        accel::size_product(accel::size_product(N, N), NM * NM * sizeof(double));
    if (bytes > static_cast<std::size_t>(PTRDIFF_MAX))
        throw py::value_error("N is too large: the (max_d+1, max_d+1, N, N) result cannot be "
                              "allocated");
    py::array_t<double> J_static({ssz(NM), ssz(NM), ssz(N), ssz(N)});
    double *out = J_static.mutable_data();
    {
        py::gil_scoped_release release;
        bspline::static_moments_uniform<EK>(h, a, N, max_d, a_ek, out);
    }
    return J_static;
}

template <bool EK>
py::array_t<cd> seg_seg_reg_moments_bspline_swept_impl(const f64_array &R,
                                                       const f64_array &wu_pow,
                                                       const f64_array &k_array, double a_ek) {
    const auto r = arg_view<2>(R, "R");
    const auto wu = arg_view<3>(wu_pow, "wu_pow");
    const auto ks = arg_view<1>(k_array, "k_array");
    const std::size_t n_d = wu.extent(0);
    const std::size_t N = wu.extent(1);
    const std::size_t n_qp = wu.extent(2);
    const std::size_t n_k = ks.extent(0);
    // N*n_qp computed without wrapping: a product that would wrap matches no
    // table and must not let a short R through.
    const std::size_t side = accel::size_product(N, n_qp);
    if (r.extent(0) != side || r.extent(1) != side)
        throw std::runtime_error("R must be (N*n_qp, N*n_qp) consistent with wu_pow (n_d, N, n_qp)");
    if (n_d > 8)
        throw std::runtime_error("n_d too large (max_d must be <= 7)");
    if (n_qp > BSPLINE_SAME_EDGE_MAX_N_QP)
        throw std::runtime_error(
            "n_qp > " + std::to_string(BSPLINE_SAME_EDGE_MAX_N_QP) +
            " not supported on the same-edge reg kernel (L1-sized stack scratch, not yet tiled); "
            "the caller should have taken the numpy path");
    double a2_ek = 0.0, a4_ek = 0.0;
    if constexpr (EK) {
        a2_ek = a_ek * a_ek;
        a4_ek = a2_ek * a2_ek;
    }

    py::array_t<cd> J({ssz(n_k), ssz(n_d), ssz(n_d), ssz(N), ssz(N)});
    if (J.size() == 0)
        return J;
    cd *Jd = J.mutable_data();
    {
        py::gil_scoped_release release;
        const bspline::RegTable tb{r.data, wu.data, ks.data, Jd, n_d, N, n_qp, n_k, a2_ek, a4_ek};
        bspline::reg_moments<EK>(tb);
    }
    return J;
}

} // namespace

py::array_t<double> seg_seg_static_moments_bspline_uniform(double h, double a, std::size_t N,
                                                           int max_d) {
    return seg_seg_static_moments_bspline_uniform_impl<false>(h, a, N, max_d, 0.0);
}

py::array_t<double> seg_seg_static_moments_bspline_uniform_ek(double h, double a, std::size_t N,
                                                              int max_d, double a_ek) {
    return seg_seg_static_moments_bspline_uniform_impl<true>(h, a, N, max_d, a_ek);
}

py::array_t<cd> seg_seg_reg_moments_bspline_swept(const f64_array &R, const f64_array &wu_pow,
                                                  const f64_array &k_array) {
    return seg_seg_reg_moments_bspline_swept_impl<false>(R, wu_pow, k_array, 0.0);
}

py::array_t<cd> seg_seg_reg_moments_bspline_swept_ek(const f64_array &R, const f64_array &wu_pow,
                                                     const f64_array &k_array, double a_ek) {
    return seg_seg_reg_moments_bspline_swept_impl<true>(R, wu_pow, k_array, a_ek);
}
