// Registration of the Sommerfeld family: the half-space six integrals, the
// remainder-grid projection and the fused B-spline remainder block.
#include "common/_accel_common.h"
#include "somm/_somm_halfspace.h"
#include "somm/_somm_proj.h"

// Binds three compute kernels to the Python module and does no arithmetic itself. The first fills
// six-integral values at (rho, h) nodes; the other two take a flattened grid of such surfaces and
// return either a pair table or an assembled Q block. pybind11 matches each py::arg to a C++
// parameter by position, not by name, so swapping two names of equal type still compiles and
// silently swaps the values.
void register_somm(py::module_ &m) {
    // With form 0, rho = 3 and h = 2 take the Bessel path (3 < 4), while rho = 4 takes the Hankel
    // path, since 4 < 4 fails. The cast only sets the C++ type of the default; Python sees the
    // integer 0.
    m.def("somm_six_integrals_batch", &somm_six_integrals_batch, py::arg("eps_t"), py::arg("k2"),
          py::arg("rho"), py::arg("h"), py::arg("rtol") = 1e-9, py::arg("form") = 0,
          py::arg("cancel_flag") = static_cast<std::uintptr_t>(0),
          "Batched Sommerfeld six-integral evaluation at (rho[i], h[i]) nodes; OpenMP across "
          "nodes. form: 0 = auto (Bessel path when rho < 2h, else Hankel path), 1 = Bessel "
          "(J0/J1) path, 2 = Hankel (H0/H1 second kind) path. Returns an (n, 6) complex array, "
          "the columns in the order of the host's _six_integrals.");

    // The reg_* arguments run in parallel: entry i of each array gives the origin and step of
    // table i in reg_vals, so they must be reordered together.
    m.def("remainder_field_proj_batch", &remainder_field_proj_batch, py::arg("obs"),
          py::arg("t_obs"), py::arg("src"), py::arg("t_src"), py::arg("ground_z"), py::arg("k"),
          py::arg("r1_max"), py::arg("r_break"), py::arg("th_split"), py::arg("r_near"),
          py::arg("reg_r0"), py::arg("reg_dr"), py::arg("reg_th0"), py::arg("reg_dth"),
          py::arg("reg_vals"), py::arg("cancel_flag") = 0,
          "Fused Sommerfeld smooth-remainder assembly: interpolate the four grid surfaces (4x4 "
          "Lagrange) and project t_m.F(r_m,r_n).t_n per (observer, source) pair; OpenMP over "
          "observer rows. Returns (M, S) complex. The grid is passed flattened: per-region "
          "r0/dr/th0/dth arrays and a list of 4, 6 or 9 (4, n_r, n_th) value tables.");

    // max_jf_bytes comes after cancel_flag, so a positional caller must supply both; keywords
    // avoid that.
    m.def("sommerfeld_remainder_bspline_Q", &sommerfeld_remainder_bspline_Q, py::arg("obs_nodes"),
          py::arg("obs_tang"), py::arg("W_obs"), py::arg("src_nodes"), py::arg("src_tang"),
          py::arg("W_src"), py::arg("loc_I"), py::arg("pI"), py::arg("loc_J"), py::arg("pJ"),
          py::arg("ground_z"), py::arg("k"), py::arg("r1_max"), py::arg("r_break"),
          py::arg("th_split"), py::arg("r_near"), py::arg("reg_r0"), py::arg("reg_dr"),
          py::arg("reg_th0"), py::arg("reg_dth"), py::arg("reg_vals"), py::arg("cancel_flag") = 0,
          py::arg("max_jf_bytes") = 0,
          "Fully-fused b-spline Galerkin Sommerfeld remainder over an obs/src rectangle: "
          "interpolate + project + moment-quadrature + basis-assemble into the (nI, nJ) Q block "
          "directly (no Jf / einsum intermediates). The dense block is the symmetric case "
          "(obs == src, loc == supp_seg); the ACA sampler passes thin segment subsets with local "
          "support maps. The grid is passed as in remainder_field_proj_batch. The internal "
          "moment slab is banded over observer segments, so its residency is bounded by "
          "max_jf_bytes (0 = the 64 MiB default), never the full (d+1)^2 * nsI * nsJ tensor; the "
          "banding is exact and order-preserving, not an approximation.");
}
