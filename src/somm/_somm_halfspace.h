// Entry of the half-space six-integral batch, defined by _somm_halfspace.cpp
// and registered by register_somm.
#pragma once

#include <complex>
#include <cstdint>

#include "common/_accel_common.h"

py::array_t<std::complex<double>> somm_six_integrals_batch(std::complex<double> eps_t, double k2,
                                                           const f64_array &rho,
                                                           const f64_array &h, double rtol,
                                                           int form, std::uintptr_t cancel_flag);
