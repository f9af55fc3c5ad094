// Self-convergence figure shared by the six-integral batches that run the
// contour engine twice (fine and coarse settings) on one node.
#pragma once

#include <algorithm>
#include <complex>
#include <limits>

#include "_contour_engine_inline.h"

namespace vt568 {

// Largest componentwise relative spread |fine - coarse| / max(|fine|, 1e-300),
// each component against its own fine value. A non-finite value in either run
// gives +inf: a NaN ratio would otherwise drop out of the maximum and a node
// full of NaN would report perfect agreement.
inline double selfconv_spread(const vt_contour::cd *fine, const vt_contour::cd *coarse) {
    double worst = 0.0;
    for (int c = 0; c < 6; ++c) {
        if (!vt_contour::vt_finite(fine[c]) || !vt_contour::vt_finite(coarse[c]))
            return std::numeric_limits<double>::infinity();
        const double scale = std::max(std::abs(fine[c]), 1e-300);
        const double rel = std::abs(fine[c] - coarse[c]) / scale;
        vt_contour::vt_runmax(worst, rel);
    }
    return worst;
}

} // namespace vt568
