// Entries of the engine-based ground integrals: the below/below and the
// transmitted six-integral batches (one contour run per node, nodes spread
// over the OpenMP team with the interpreter lock released, in the cores'
// six_below_batch and six_transmitted_batch) and the transmitted integrand at
// chosen lambda, for point-by-point comparison.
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

using accel::cd;
using vt568::RulePair;

// The six result arrays of a batch.
struct SixArrays {
    // One row of six integrals per node, row-major: with n = 3 the block holds 18 values and node
    // 2 owns flat entries 12 to 17. The other five arrays hold one entry per node.
    py::array_t<cd> values;
    py::array_t<std::int32_t> tail, head;
    py::array_t<bool> converged, accelerated;
    py::array_t<double> selfconv;

    explicit SixArrays(py::ssize_t n)
        : values({n, static_cast<py::ssize_t>(6)}), tail(n), head(n), converged(n),
          accelerated(n), selfconv(n) {}

    // Raw pointers into the arrays above, so this object must outlive every use of the result. The
    // initialiser is positional: tail and head share a type, as do converged and accelerated, so
    // swapping either pair would still compile and mislabel the results.
    vt568::SixRows rows() {
        return {values.mutable_data(), tail.mutable_data(), head.mutable_data(),
                converged.mutable_data(), accelerated.mutable_data(), selfconv.mutable_data()};
    }

    // The tuple order is what Python callers unpack, so a reordering here changes the interface of
    // both batch entries.
    py::tuple to_tuple() const {
        return py::make_tuple(values, tail, head, converged, accelerated, selfconv);
    }
};

// Both rules are examined whatever `selfconv` says.
RulePair view_rules(const f64_array &gx, const f64_array &gw, const f64_array &gxc,
                    const f64_array &gwc) {
    RulePair r{};
    // The views borrow the arrays' memory, and each rule carries its own node count, so the fine
    // and coarse rules may differ in length.
    vt568::gauss_view(gx, gw, "gx", "gw", &r.gx, &r.gw, &r.ng);
    vt568::gauss_view(gxc, gwc, "gxc", "gwc", &r.gxc, &r.gwc, &r.ngc);
    return r;
}

} // namespace

// Length, rule and tolerance checks run before the result arrays are allocated, so a rejected call
// does no integration work.
py::tuple below_six_integrals_batch(double k_p, cd k_m, const f64_array &rho, const f64_array &h,
                                    double rtol_fine, int depth, double detour,
                                    const f64_array &gx, const f64_array &gw, bool selfconv,
                                    double rtol_coarse, int depth_coarse, double detour_coarse,
                                    const f64_array &gxc, const f64_array &gwc, int max_panels) {
    const auto rho_v = arg_view<1>(rho, "rho");
    const auto h_v = arg_view<1>(h, "h");
    const py::ssize_t n = rho_v.shape(0);
    // The batch carries a single n for both raw pointers; a shorter h would be read past its end.
    if (h_v.shape(0) != n)
        throw std::invalid_argument("rho and h must have the same length");
    const RulePair q = view_rules(gx, gw, gxc, gwc);
    check_tolerance(rtol_fine, "rtol_fine");
    check_tolerance(rtol_coarse, "rtol_coarse");
    SixArrays out(n);
    // Taken while the interpreter lock is still held, so that the region below works on plain
    // pointers and touches no Python object.
    const vt568::SixRows rows = out.rows();
    const vt568_below::BelowBatch batch{k_p, k_m, rho.data(), h.data(), n};
    const vt568::SixRun run{rtol_fine,   depth,        detour,        selfconv,
                            rtol_coarse, depth_coarse, detour_coarse, max_panels};
    {
        // The inner braces end the release before to_tuple, which creates Python objects and needs
        // the lock back.
        py::gil_scoped_release release;
        vt568_below::six_below_batch(batch, run, q, rows);
    }
    return out.to_tuple();
}

py::array_t<cd> transmitted_integrand_six(const c128_array &lam, double rho, double z, double zp,
                                          double k_p, cd k_m, bool swap) {
    // Tested before shape(0) is read, since a zero-dimensional array has no such axis.
    if (lam.ndim() != 1)
        throw std::runtime_error("lam must be 1-D");
    accel::check_converted(lam, "lam");
    const py::ssize_t n = lam.shape(0);
    py::array_t<cd> out({n, static_cast<py::ssize_t>(6)});
    const cd *lp = lam.data();
    cd *op = out.mutable_data();
    {
        py::gil_scoped_release release;
        // The integrand is evaluated directly at the caller's lambda values, with no contour,
        // quadrature rule or tolerance involved.
        const vt568_trans::SixTransmitted f{rho, z, zp, k_p, k_m, swap};
        vt568_trans::integrand_rows(f, lp, n, op);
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
    // Both depth arrays are compared with rho, whose length becomes the node count; lengths 5, 5
    // and 4 are refused.
    if (z_v.shape(0) != n || zp_v.shape(0) != n)
        throw std::invalid_argument("rho, z and zp must have the same length");
    const RulePair q = view_rules(gx, gw, gxc, gwc);
    check_tolerance(rtol_fine, "rtol_fine");
    check_tolerance(rtol_coarse, "rtol_coarse");
    SixArrays out(n);
    const vt568::SixRows rows = out.rows();
    // The direction flag swap travels with the nodes, so one call handles one direction for its
    // whole batch.
    const vt568_trans::TransBatch batch{k_p, k_m, rho.data(), z.data(), zp.data(), n, swap};
    // Filled by position: depth, depth_coarse and max_panels are all int, so a changed order would
    // compile without complaint.
    const vt568::SixRun run{rtol_fine,   depth,        detour,        selfconv,
                            rtol_coarse, depth_coarse, detour_coarse, max_panels};
    {
        py::gil_scoped_release release;
        vt568_trans::six_transmitted_batch(batch, run, q, rows);
    }
    return out.to_tuple();
}
