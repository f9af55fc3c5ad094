// Fused B-spline remainder block: checks and allocation here; the scratch
// plan, the two regions of a band and the banded driver live in
// _somm_fused_inline.h.
#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "common/_util_inline.h"
#include "somm/_somm_fused_inline.h"
#include "somm/_somm_proj.h"

using somm_proj::cd;
using somm_proj::GridView;

namespace {

// Views of the block's tables, in argument order, and the checks of their
// shapes against each other; the extents go into the call.
somm::FusedCall check_block_tables(const f64_array &obs_nodes, const f64_array &obs_tang,
                                   const f64_array &W_obs, const f64_array &src_nodes,
                                   const f64_array &src_tang, const f64_array &W_src,
                                   const i64_array &loc_I, const f64_array &pI,
                                   const i64_array &loc_J, const f64_array &pJ) {
    obs_nodes.unchecked<3>();
    obs_tang.unchecked<2>();
    W_obs.unchecked<3>();
    src_nodes.unchecked<3>();
    src_tang.unchecked<2>();
    W_src.unchecked<3>();
    loc_I.unchecked<2>();
    loc_J.unchecked<2>();
    pI.unchecked<3>();
    pJ.unchecked<3>();
    const py::ssize_t nsI = obs_nodes.shape(0), nsJ = src_nodes.shape(0);
    const py::ssize_t q = obs_nodes.shape(1), d1 = W_obs.shape(0);
    if (obs_nodes.shape(2) != 3 || src_nodes.shape(2) != 3 || src_nodes.shape(1) != q)
        throw std::runtime_error("obs/src nodes must be (n_seg, q, 3), same q");
    if (W_obs.shape(1) != nsI || W_obs.shape(2) != q || W_src.shape(0) != d1 ||
        W_src.shape(1) != nsJ || W_src.shape(2) != q)
        throw std::runtime_error("W_obs/W_src inconsistent with nodes/degree");
    if (loc_I.shape(1) != d1 || loc_J.shape(1) != d1 || pI.shape(1) != d1 || pI.shape(2) != d1 ||
        pJ.shape(1) != d1 || pJ.shape(2) != d1)
        throw std::runtime_error("loc/polys inconsistent with degree");
    somm::FusedCall c{};
    c.nsI = static_cast<std::size_t>(nsI);
    c.nsJ = static_cast<std::size_t>(nsJ);
    c.q = static_cast<std::size_t>(q);
    c.d1 = static_cast<std::size_t>(d1);
    c.nI = static_cast<std::size_t>(loc_I.shape(0));
    c.nJ = static_cast<std::size_t>(loc_J.shape(0));
    return c;
}

// Read per segment and per basis from worker threads.
void check_block_rows(const f64_array &obs_tang, const f64_array &src_tang, const f64_array &pI,
                      const f64_array &pJ, const somm::FusedCall &c) {
    if (obs_tang.shape(0) != accel::ssz(c.nsI) || obs_tang.shape(1) != 3 ||
        src_tang.shape(0) != accel::ssz(c.nsJ) || src_tang.shape(1) != 3)
        throw std::runtime_error("obs_tang must be (nsI, 3) and src_tang (nsJ, 3)");
    if (pI.shape(0) != accel::ssz(c.nI) || pJ.shape(0) != accel::ssz(c.nJ))
        throw std::runtime_error("pI and pJ must have one row per basis of loc_I and loc_J");
}

} // namespace

py::array_t<cd> sommerfeld_remainder_bspline_Q(
    const f64_array &obs_nodes, const f64_array &obs_tang, const f64_array &W_obs,
    const f64_array &src_nodes, const f64_array &src_tang, const f64_array &W_src,
    const i64_array &loc_I, const f64_array &pI, const i64_array &loc_J, const f64_array &pJ,
    double ground_z, double k, double r1_max, double r_break, double th_split, double r_near,
    const f64_array &reg_r0, const f64_array &reg_dr, const f64_array &reg_th0,
    const f64_array &reg_dth, const std::vector<c128_array> &reg_vals,
    std::uintptr_t cancel_flag, std::size_t max_jf_bytes) {
    somm::FusedCall c = check_block_tables(obs_nodes, obs_tang, W_obs, src_nodes, src_tang,
                                           W_src, loc_I, pI, loc_J, pJ);
    somm_proj::view_lattice(reg_r0, reg_dr, reg_th0, reg_dth);
    const GridView G = somm_proj::build_grid_view(r1_max, r_break, th_split, r_near, reg_r0,
                                                  reg_dr, reg_th0, reg_dth, reg_vals);
    check_block_rows(obs_tang, src_tang, pI, pJ, c);
    const somm::FusedPlan plan = somm::fused_plan(c.d1, c.q, c.nsI, c.nsJ, max_jf_bytes);
    if (!plan.fits)
        throw std::runtime_error("remainder block scratch size overflows");

    py::array_t<cd> Qarr({accel::ssz(c.nI), accel::ssz(c.nJ)});
    cd *Qd = Qarr.mutable_data();
    std::fill(Qd, Qd + c.nI * c.nJ, cd(0.0, 0.0));

    c.obs_nodes = obs_nodes.data();
    c.obs_tang = obs_tang.data();
    c.W_obs = W_obs.data();
    c.src_nodes = src_nodes.data();
    c.src_tang = src_tang.data();
    c.W_src = W_src.data();
    c.loc_I = loc_I.data();
    c.loc_J = loc_J.data();
    c.pI = pI.data();
    c.pJ = pJ.data();
    c.ground_z = ground_z;
    c.k = k;
    {
        py::gil_scoped_release release;
        somm::fused_block(c, G, plan, Qd, cancel_flag);
    }
    return Qarr;
}
