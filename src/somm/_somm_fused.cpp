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
    const auto on = arg_view<3>(obs_nodes, "obs_nodes");
    // The view is dropped here, because the tangent extents are compared with nsI and nsJ later,
    // in check_block_rows.
    arg_view<2>(obs_tang, "obs_tang");
    const auto wo = arg_view<3>(W_obs, "W_obs");
    const auto sn = arg_view<3>(src_nodes, "src_nodes");
    arg_view<2>(src_tang, "src_tang");
    const auto ws = arg_view<3>(W_src, "W_src");
    const auto li = arg_view<2>(loc_I, "loc_I");
    const auto lj = arg_view<2>(loc_J, "loc_J");
    const auto polys_i = arg_view<3>(pI, "pI");
    const auto polys_j = arg_view<3>(pJ, "pJ");
    // The observer tables set nsI and q, and the first axis of W_obs sets d1; every other table is
    // compared against these.
    const py::ssize_t nsI = on.shape(0), nsJ = sn.shape(0);
    const py::ssize_t q = on.shape(1), d1 = wo.shape(0);
    if (on.shape(2) != 3 || sn.shape(2) != 3 || sn.shape(1) != q)
        throw std::runtime_error("obs/src nodes must be (n_seg, q, 3), same q");
    // The weights run power first, then segment, then node. The moment region finds a row at (p *
    // nsI + i) * q by plain pointer arithmetic, so swapped axes would pick wrong weights without
    // any error there.
    if (wo.shape(1) != nsI || wo.shape(2) != q || ws.shape(0) != d1 || ws.shape(1) != nsJ ||
        ws.shape(2) != q)
        throw std::runtime_error("W_obs/W_src inconsistent with nodes/degree");
    // With d1 = 4, loc_I must be (nI, 4) and pI (nI, 4, 4). Only the trailing axes are compared
    // here; row counts follow in check_block_rows.
    if (li.shape(1) != d1 || lj.shape(1) != d1 || polys_i.shape(1) != d1 ||
        polys_i.shape(2) != d1 || polys_j.shape(1) != d1 || polys_j.shape(2) != d1)
        throw std::runtime_error("loc/polys inconsistent with degree");
    // Value-initialised, so the table pointers stay null and ground_z and k stay zero until the
    // entry fills them in.
    somm::FusedCall c{};
    c.nsI = static_cast<std::size_t>(nsI);
    c.nsJ = static_cast<std::size_t>(nsJ);
    c.q = static_cast<std::size_t>(q);
    c.d1 = static_cast<std::size_t>(d1);
    // Basis counts come from the support maps. Slot values are not range-checked, since the
    // assembly skips a slot outside the segments.
    c.nI = li.extent(0);
    c.nJ = lj.extent(0);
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
    // For d1 = 4, q = 3, nsJ = 100 and a budget of 0, one observer segment takes 1600 moments or
    // 25600 bytes, so a band holds min(2621, nsI) segments. A slot is 9 + 12 = 21 elements,
    // rounded up to 24.
    const somm::FusedPlan plan = somm::fused_plan(c.d1, c.q, c.nsI, c.nsJ, max_jf_bytes);
    if (!plan.fits)
        throw std::runtime_error("remainder block scratch size overflows");

    py::array_t<cd> Qarr({accel::ssz(c.nI), accel::ssz(c.nJ)});
    cd *Qd = Qarr.mutable_data();
    // The assembly adds to what each entry already holds, and a basis whose support spans two
    // bands is visited in both, so Q must start at zero.
    std::fill(Qd, Qd + c.nI * c.nJ, cd(0.0, 0.0));

    // Raw pointers carry no ownership; the argument arrays keep the tables alive until fused_block
    // returns.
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
        // The block works on plain pointers, so other Python threads can run meanwhile. If a stop
        // makes fused_block throw, unwinding this scope takes the GIL back before the exception
        // leaves the function.
        py::gil_scoped_release release;
        somm::fused_block(c, G, plan, Qd, cancel_flag);
    }
    return Qarr;
}
