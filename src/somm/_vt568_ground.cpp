// Entries of the engine-based ground integrals: the below/below and the
// transmitted six-integral batches (one contour run per node, nodes spread
// over the OpenMP team with the interpreter lock released) and the
// transmitted integrand at chosen lambda, for point-by-point comparison.
#include <complex>
#include <cstdint>
#include <stdexcept>

#include <pybind11/complex.h>
#include <pybind11/numpy.h>

#include "common/_accel_common.h"
#include "somm/_accel_vt568.h"
#include "somm/_accel_vt568_ground.h"
#include "common/_tolerance_check_inline.h"
#include "somm/_vt568_below_inline.h"
#include "somm/_vt568_trans_inline.h"

namespace {

using cd = std::complex<double>;

// The six result arrays of a batch and their raw rows.
struct SixArrays {
    py::array_t<cd> values;
    py::array_t<std::int32_t> tail, head;
    py::array_t<bool> converged, accelerated;
    py::array_t<double> selfconv;

    explicit SixArrays(py::ssize_t n)
        : values({n, static_cast<py::ssize_t>(6)}), tail(n), head(n), converged(n),
          accelerated(n), selfconv(n) {}

    py::tuple to_tuple() const {
        return py::make_tuple(values, tail, head, converged, accelerated, selfconv);
    }
};

struct SixRows {
    cd *values;
    std::int32_t *tail, *head;
    bool *converged, *accelerated;
    double *selfconv;

    explicit SixRows(SixArrays &a)
        : values(a.values.mutable_data()), tail(a.tail.mutable_data()),
          head(a.head.mutable_data()), converged(a.converged.mutable_data()),
          accelerated(a.accelerated.mutable_data()), selfconv(a.selfconv.mutable_data()) {}

    void write(py::ssize_t i, const vt568::SixResult &r) const {
        for (int c = 0; c < 6; ++c)
            values[i * 6 + c] = r.val[c];
        tail[i] = r.tail_panels;
        head[i] = r.head_panels;
        converged[i] = r.converged;
        accelerated[i] = r.accel;
        selfconv[i] = r.selfconv;
    }
};

struct RulePair {
    const double *gx, *gw, *gxc, *gwc;
    int ng, ngc;
};

// Both rules are examined whatever `selfconv` says.
RulePair view_rules(const f64_array &gx, const f64_array &gw, const f64_array &gxc,
                    const f64_array &gwc) {
    RulePair r{};
    vt568::gauss_view(gx, gw, &r.gx, &r.gw, &r.ng);
    vt568::gauss_view(gxc, gwc, &r.gxc, &r.gwc, &r.ngc);
    return r;
}

} // namespace

py::tuple below_six_integrals_batch(double k_p, cd k_m, const f64_array &rho, const f64_array &h,
                                    double rtol_fine, int depth, double detour,
                                    const f64_array &gx, const f64_array &gw, bool selfconv,
                                    double rtol_coarse, int depth_coarse, double detour_coarse,
                                    const f64_array &gxc, const f64_array &gwc, int max_panels) {
    const auto rho_v = arg_view<1>(rho, "rho");
    const auto h_v = arg_view<1>(h, "h");
    const py::ssize_t n = rho_v.shape(0);
    if (h_v.shape(0) != n)
        throw std::invalid_argument("rho and h must have the same length");
    const RulePair q = view_rules(gx, gw, gxc, gwc);
    check_tolerance(rtol_fine, "rtol_fine");
    check_tolerance(rtol_coarse, "rtol_coarse");
    SixArrays out(n);
    const SixRows rows(out);
    const double *rp = rho.data(), *hp = h.data();
    {
        py::gil_scoped_release release;
#pragma omp parallel for schedule(dynamic, 1)
        for (py::ssize_t i = 0; i < n; ++i) {
            vt568::SixResult r;
            vt568_below::six_below_one(rp[i], hp[i], k_p, k_m, rtol_fine, depth, detour, q.gx,
                                       q.gw, q.ng, selfconv, rtol_coarse, depth_coarse,
                                       detour_coarse, q.gxc, q.gwc, q.ngc, max_panels, r);
            rows.write(i, r);
        }
    }
    return out.to_tuple();
}

py::array_t<cd> transmitted_integrand_six(const c128_array &lam, double rho, double z, double zp,
                                          double k_p, cd k_m, bool swap) {
    if (lam.ndim() != 1)
        throw std::runtime_error("lam must be 1-D");
    const py::ssize_t n = lam.shape(0);
    py::array_t<cd> out({n, static_cast<py::ssize_t>(6)});
    const cd *lp = lam.data();
    cd *op = out.mutable_data();
    {
        py::gil_scoped_release release;
        const vt568_trans::SixTransmitted f{rho, z, zp, k_p, k_m, swap};
        for (py::ssize_t i = 0; i < n; ++i)
            f(lp[i], op + i * 6);
    }
    return out;
}

py::tuple transmitted_six_integrals_batch(double k_p, cd k_m, const f64_array &rho,
                                          const f64_array &z, const f64_array &zp, bool swap,
                                          double rtol_fine, int depth, double detour,
                                          const f64_array &gx, const f64_array &gw, bool selfconv,
                                          double rtol_coarse, int depth_coarse,
                                          double detour_coarse, const f64_array &gxc,
                                          const f64_array &gwc, int max_panels) {
    const auto rho_v = arg_view<1>(rho, "rho");
    const auto z_v = arg_view<1>(z, "z");
    const auto zp_v = arg_view<1>(zp, "zp");
    const py::ssize_t n = rho_v.shape(0);
    if (z_v.shape(0) != n || zp_v.shape(0) != n)
        throw std::invalid_argument("rho, z and zp must have the same length");
    const RulePair q = view_rules(gx, gw, gxc, gwc);
    check_tolerance(rtol_fine, "rtol_fine");
    check_tolerance(rtol_coarse, "rtol_coarse");
    SixArrays out(n);
    const SixRows rows(out);
    const double *rp = rho.data(), *zv = z.data(), *zpv = zp.data();
    {
        py::gil_scoped_release release;
#pragma omp parallel for schedule(dynamic, 1)
        for (py::ssize_t i = 0; i < n; ++i) {
            vt568::SixResult r;
            vt568_trans::six_transmitted_one(rp[i], zv[i], zpv[i], k_p, k_m, swap, rtol_fine,
                                             depth, detour, q.gx, q.gw, q.ng, selfconv,
                                             rtol_coarse, depth_coarse, detour_coarse, q.gxc,
                                             q.gwc, q.ngc, max_panels, r);
            rows.write(i, r);
        }
    }
    return out.to_tuple();
}
