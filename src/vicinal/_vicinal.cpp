// The module _vicinal: the six near-interface integrals over a batch of
// (rho, z, zp) triples, one contour integral per triple in parallel. It
// compiles the contour engine on its own integrands and shares nothing with
// _accelerators at run time.
#include <climits>
#include <complex>
#include <stdexcept>

#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/_arg_view.h"
#include "common/_fork_guard_inline.h"
#include "common/_tolerance_check_inline.h"
#include "vicinal/_vicinal_six_inline.h"

namespace py = pybind11;

namespace vt680 {

using accel::arg_view;
using f64_array = accel::arg_array<double>;

py::array_t<cd> near_interface_six_batch(double k_p, cd k_m, const f64_array &rho_a,
                                         const f64_array &z_a, const f64_array &zp_a,
                                         double rtol, double lam_mult, int depth, double detour,
                                         const f64_array &gx, const f64_array &gw) {
    const auto rho = arg_view<1>(rho_a, "rho");
    const auto z = arg_view<1>(z_a, "z");
    const auto zp = arg_view<1>(zp_a, "zp");
    const py::ssize_t n = rho.shape(0);
    if (z.shape(0) != n || zp.shape(0) != n)
        throw py::value_error("rho, z and zp must have the same length");
    // The rule is checked here, not by a 1-D view, so every fault of it
    // gets the one message; the engine counts nodes in an int.
    if (gx.ndim() != 1 || gw.ndim() != 1)
        throw py::value_error("bad Gauss rule");
    accel::check_converted(gx, "gx");
    accel::check_converted(gw, "gw");
    if (gx.shape(0) != gw.shape(0) || gx.shape(0) == 0 || gx.shape(0) > INT_MAX)
        throw py::value_error("bad Gauss rule");
    const int ng = static_cast<int>(gx.shape(0));
    for (py::ssize_t i = 0; i < n; ++i) {
        if (!(z(i) >= 0.0 && zp(i) <= 0.0))
            throw py::value_error("need z >= 0 >= zp");
        if (rho(i) < 0.0 || z(i) - zp(i) + rho(i) <= 0.0)
            throw py::value_error("need R > 0");
    }
    check_tolerance(rtol, "rtol");

    py::array_t<cd> result({n, static_cast<py::ssize_t>(6)});
    const NearBatch batch{k_p,   k_m,    rho_a.data(), z_a.data(), zp_a.data(), n, rtol,
                          lam_mult, depth, detour, gx.data(),    gw.data(),  ng};
    bool rays_quiet;
    {
        py::gil_scoped_release release;
        rays_quiet = six_point_batch(batch, result.mutable_data());
    }
    if (!rays_quiet)
        throw std::runtime_error("rotated tail did not go quiet inside the panel budget");
    return result;
}

} // namespace vt680

PYBIND11_MODULE(_vicinal, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "valtrin#680 U2: compiled twin of _near_interface.six_point, the six "
              "near-interface Sommerfeld integrals for an observer above and a source below "
              "the interface, over batches of (rho, z, zp) triples in parallel. "
              "Optional; _near_interface falls back to the numpy walk without it.";
    m.attr("near_interface_680") = py::bool_(true);
    m.def("near_interface_six_batch", &vt680::near_interface_six_batch, py::arg("k_p"),
          py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"), py::arg("rtol"),
          py::arg("lam_mult"), py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"),
          "six_point over parallel (rho, z, zp) arrays -> (n, 6) complex. k_p/k_m arrive "
          "derived (k_medium keeps the branch choice); the U1 memo layer in Python hands this "
          "UNIQUE triples only.");
    // The host may load this module without _accelerators.
    accel_fork::install_fork_guard();
}
