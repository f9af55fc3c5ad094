// One node of the six-integral batches: the contour engine's fine run and,
// when asked, a coarse run on the same integrand whose only output is the
// self-convergence spread against the fine values.
#pragma once

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "common/_accel_core.h"
#include "engine/_contour_engine_inline.h"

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

struct SixResult {
    vt_contour::cd val[6];
    int head_panels;
    int tail_panels;
    bool converged;
    bool accel;
    double selfconv; // -1 when no coarse run was asked for
};

// h_decay is the vertical path the integrand decays over.
template <class F>
inline void six_node(const F &f, double k_p, const vt_contour::cd &k_m, double rho,
                     double h_decay, double rtol_fine, int depth, double detour,
                     const double *gx, const double *gw, int ng, bool selfconv,
                     double rtol_coarse, int depth_coarse, double detour_coarse,
                     const double *gxc, const double *gwc, int ngc, int max_panels,
                     SixResult &r) {
    const vt_contour::ContourHealth hl = vt_contour::run_contour<6>(
        f, k_p, k_m, rho, h_decay, rtol_fine, depth, detour, gx, gw, ng, max_panels, r.val);
    r.head_panels = hl.head_panels;
    r.tail_panels = hl.tail_panels;
    r.converged = hl.converged;
    r.accel = hl.accel;
    r.selfconv = -1.0;
    if (!selfconv)
        return;
    vt_contour::cd coarse[6];
    vt_contour::run_contour<6>(f, k_p, k_m, rho, h_decay, rtol_coarse, depth_coarse,
                               detour_coarse, gxc, gwc, ngc, max_panels, coarse);
    r.selfconv = selfconv_spread(r.val, coarse);
}

// The raw rows of a batch's six result arrays.
struct SixRows {
    vt_contour::cd *values;
    std::int32_t *tail, *head;
    bool *converged, *accelerated;
    double *selfconv;

    void write(std::ptrdiff_t i, const SixResult &r) const {
        for (int c = 0; c < 6; ++c)
            values[i * 6 + c] = r.val[c];
        tail[i] = r.tail_panels;
        head[i] = r.head_panels;
        converged[i] = r.converged;
        accelerated[i] = r.accel;
        selfconv[i] = r.selfconv;
    }
};

// The fine and the coarse Gauss rule.
struct RulePair {
    const double *gx, *gw, *gxc, *gwc;
    int ng, ngc;
};

// The run settings every node of a batch shares.
struct SixRun {
    double rtol_fine;
    int depth;
    double detour;
    bool selfconv;
    double rtol_coarse;
    int depth_coarse;
    double detour_coarse;
    int max_panels;
};

// Serial below this many nodes: one costs 0.4 to 1 ms, so two may pay (2
// threads, two below-ground nodes: 1.19 -> 1.21 ms warm, 1.35 -> 0.80 cold).
constexpr std::size_t GROUND_BATCH_MIN_NODES = 2;

// One contour run (two with self-convergence) per node: the nodes differ
// widely in cost, hence the dynamic schedule.
template <class NodeFn>
inline void six_batch_region(std::ptrdiff_t n, const SixRows &rows, const NodeFn &node) {
    const std::size_t nodes = static_cast<std::size_t>(n);
    const int threads = region_threads(nodes, nodes, GROUND_BATCH_MIN_NODES);
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        SixResult r;
        node(i, r);
        rows.write(i, r);
    }
}

} // namespace vt568
