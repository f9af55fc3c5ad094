// Registration of the Sommerfeld family.
#include "_accel_common.h"
#include "_somm_halfspace.h"

void register_somm(py::module_ &m) {
    m.def("somm_six_integrals_batch", &somm_six_integrals_batch, py::arg("eps_t"), py::arg("k2"),
          py::arg("rho"), py::arg("h"), py::arg("rtol") = 1e-9, py::arg("form") = 0,
          py::arg("cancel_flag") = static_cast<std::uintptr_t>(0),
          "Batched Sommerfeld six-integral evaluation at (rho[i], h[i]) nodes; OpenMP across "
          "nodes. form: 0 = auto (Bessel path when rho < 2h, else Hankel path), 1 = Bessel "
          "(J0/J1) path, 2 = Hankel (H0/H1 second kind) path. Returns an (n, 6) complex array, "
          "the columns in the order of the host's _six_integrals.");
}
