// The point-source Green's function e^(-jkR)/R of a homogeneous medium and
// its second derivative along the vertical, in closed form: the Sommerfeld
// identity int_0^inf lam/g e^(-g|Z|) J0(lam rho) dlam = e^(-jkR)/R, with
// g = sqrt(lam^2 - k^2), is what the spectral integrals reduce to when both
// media are the same.
#pragma once

#include <cmath>
#include <complex>

namespace green {

using cd = std::complex<double>;

inline cd g0(double k, double rho, double Z) {
    const double R = std::hypot(rho, Z);
    return std::exp(cd(0.0, -k * R)) / R;
}

// d^2/dZ^2 of g0 = G''(R) Z^2/R^2 + G'(R) rho^2/R^3.
inline cd g0_zz(double k, double rho, double Z) {
    const double R = std::hypot(rho, Z);
    const cd e = std::exp(cd(0.0, -k * R));
    const cd d1 = -cd(1.0, k * R) * e / (R * R);
    const cd d2 = cd(2.0 - k * k * R * R, 2.0 * k * R) * e / (R * R * R);
    return d2 * (Z * Z) / (R * R) + d1 * (rho * rho) / (R * R * R);
}

} // namespace green
