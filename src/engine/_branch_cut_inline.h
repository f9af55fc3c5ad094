// Vertical wavenumber gamma = sqrt(lambda^2 - k^2) on the branch with
// vertical cuts. Header-only and free of any binding code: every module that
// carries ground integrands compiles it.
#pragma once

#include <complex>

namespace vt_branch {

inline constexpr std::complex<double> VT_BRANCH_J{0.0, 1.0};

// sqrt(j(lam + k)) * sqrt(-j(lam - k)), both principal roots. The first
// factor's cut rises from -k (lam = -k + jt, t >= 0), the second's descends
// from +k (lam = k - jt), so neither the detoured head above the real axis nor
// the real-axis tail crosses a cut while Im k <= 0, and the product squares
// to lam^2 - k^2 everywhere.
inline std::complex<double> gamma_cut(const std::complex<double> &lam,
                                      const std::complex<double> &k) {
    return std::sqrt(VT_BRANCH_J * (lam + k)) * std::sqrt(-VT_BRANCH_J * (lam - k));
}

} // namespace vt_branch
