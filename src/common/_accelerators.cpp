// Start-up of _accelerators: pybind11's multi-phase module definition (the
// interpreter-version check and the completed-module cache come with it),
// the abort exception, then every kernel family in a fixed order; last, the
// handler that keeps forked children of the process usable.
#include "common/_accel_common.h"
#include "common/_fork_guard_inline.h"

PYBIND11_MODULE(_accelerators, m, py::multiple_interpreters::not_supported()) {
    py::register_exception<AbortedError>(m, "AcceleratorAborted", PyExc_Exception);
    register_bspline(m);
    register_sinusoidal(m);
    register_somm(m);
    register_vt568(m);
    register_razor(m);
    accel_fork::install_fork_guard();
}
