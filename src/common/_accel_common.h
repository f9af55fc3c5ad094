// The binding layer shared by every entry unit of _accelerators: pybind11,
// the array argument types and the register functions. Numeric cores include
// _accel_core.h instead.
#pragma once

#include <complex>
#include <cstdint>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/_accel_core.h"
#include "common/_arg_view.h"

namespace py = pybind11;

using accel::arg_view;

// Array arguments arrive row-major contiguous in their element type
// (converted or copied by the binding layer when needed); one the binding
// layer held back is refused by name by arg_view (or check_converted).
using f64_array = accel::arg_array<double>;
// Integer arguments also refuse values the cast would change.
using i64_array = accel::int_array<std::int64_t>;
using c128_array = accel::arg_array<std::complex<double>>;

void register_bspline(py::module_ &m);
void register_sinusoidal(py::module_ &m);
void register_somm(py::module_ &m);
void register_vt568(py::module_ &m);
void register_razor(py::module_ &m);
