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
// (converted or copied by the binding layer when needed).
using f64_array = py::array_t<double, py::array::c_style | py::array::forcecast>;
// Integer arguments refuse float values the cast would change (arg_view).
using i64_array = accel::int_array<std::int64_t>;
using c128_array = py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>;

void register_bspline(py::module_ &m);
void register_sinusoidal(py::module_ &m);
void register_somm(py::module_ &m);
void register_vt568(py::module_ &m);
void register_razor(py::module_ &m);
