// Python entries of the below-ground and transmitted six-integral batches and
// the pointwise transmitted integrand, registered by register_vt568.
#pragma once

#include <complex>

#include "common/_accel_common.h"

// Declares the three batch and pointwise entries that the registration unit binds to Python. They
// sit in the global namespace, unlike gauss_view, and take their parameters in the order of the
// py::arg lists there, so a change to either must be made in both. The two batches return tuples
// of values and health data.
py::tuple below_six_integrals_batch(double k_p, std::complex<double> k_m, const f64_array &rho,
                                    const f64_array &h, double rtol_fine, int depth,
                                    double detour, const f64_array &gx, const f64_array &gw,
                                    bool selfconv, double rtol_coarse, int depth_coarse,
                                    double detour_coarse, const f64_array &gxc,
                                    const f64_array &gwc, int max_panels);

// Returns a bare array, as there is no contour run to report on; one rho, z and zp serve every
// lam.
py::array_t<std::complex<double>> transmitted_integrand_six(const c128_array &lam, double rho,
                                                            double z, double zp, double k_p,
                                                            std::complex<double> k_m, bool swap);

// rho, z and zp are read together by node index.
py::tuple transmitted_six_integrals_batch(double k_p, std::complex<double> k_m,
                                          const f64_array &rho, const f64_array &z,
                                          const f64_array &zp, bool swap, double rtol_fine,
                                          int depth, double detour, const f64_array &gx,
                                          const f64_array &gw, bool selfconv, double rtol_coarse,
                                          int depth_coarse, double detour_coarse,
                                          const f64_array &gxc, const f64_array &gwc,
                                          int max_panels);
