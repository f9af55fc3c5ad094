"""docs/reference.md stays true to the modules: every public name has an
entry, every function entry's signature names the module's arguments in the
module's order with its defaults, its internal links land on headings, and
every refusal it documents (bar the ones it marks with a dagger, whose
wording it does not quote) is raised with the type and message start it
gives. The calls start from the valid calls of tests/fuzz_registry.py and
change one thing each."""
import re
from pathlib import Path

import numpy as np
import pytest

import _accelerators
import _vicinal
from fuzz_registry import REGISTRY

DOC = Path(__file__).resolve().parent.parent / "docs" / "reference.md"
TEXT = DOC.read_text(encoding="utf-8")
MODULES = {"_accelerators": _accelerators, "_vicinal": _vicinal}

PUBLIC = sorted((mod_name, name) for mod_name, mod in MODULES.items() for name in dir(mod)
                if not name.startswith("_"))
FUNCTIONS = [(m, n) for m, n in PUBLIC
             if callable(getattr(MODULES[m], n)) and not isinstance(getattr(MODULES[m], n), type)]

# "### `name`" followed by a text block whose first line is the signature.
HEADINGS = re.findall(r"^### `(\w+)`$", TEXT, re.M)
SIGNATURES = dict(re.findall(r"^### `(\w+)`\n\n```text\n(.+)$", TEXT, re.M))


def split_top_level(text):
    """Split at commas outside brackets (annotations hold commas)."""
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "([":
            depth += 1
        elif ch in ")]":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    parts.append(text[start:].strip())
    return [p for p in parts if p]


def module_signature(mod_name, name):
    """The signature line the reference must show, from the binding layer's
    own first docstring line: `name(arg: annotation = default, ...) -> ret`."""
    first = getattr(MODULES[mod_name], name).__doc__.split("\n", 1)[0]
    assert first.startswith(name + "(")
    depth, end = 0, None
    for i, ch in enumerate(first):
        if ch in "([":
            depth += 1
        elif ch in ")]":
            depth -= 1
            if depth == 0:
                end = i
                break
    args = []
    for param in split_top_level(first[len(name) + 1:end]):
        arg = param.split(":", 1)[0].strip()
        default = param.rsplit(" = ", 1)[1] if " = " in param else None
        args.append(arg if default is None else f"{arg}={default}")
    return f"{mod_name}.{name}({', '.join(args)})"


@pytest.mark.parametrize("mod_name, name", PUBLIC, ids=[n for _, n in PUBLIC])
def test_every_public_name_has_an_entry(mod_name, name):
    assert name in HEADINGS, f"docs/reference.md has no entry '### `{name}`'"


def test_every_entry_names_a_public_name():
    assert set(HEADINGS) <= {n for _, n in PUBLIC}
    assert len(HEADINGS) == len(set(HEADINGS))


@pytest.mark.parametrize("mod_name, name", FUNCTIONS, ids=[n for _, n in FUNCTIONS])
def test_signature_matches_the_module(mod_name, name):
    assert SIGNATURES.get(name) == module_signature(mod_name, name)


def test_internal_links_land_on_headings():
    def anchor(heading):
        return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")

    anchors = {anchor(h) for h in re.findall(r"^#{1,6} (.+)$", TEXT, re.M)}
    targets = set(re.findall(r"\]\(#([^)]+)\)", TEXT))
    assert targets and targets <= anchors, sorted(targets - anchors)


# ---------------------------------------------------------------------------
# Every documented refusal, raised as documented. A case is (function, change,
# exception, message start); a change is a dict of replaced arguments or a
# function of the valid arguments that returns one.

FLAG = np.ones(1, np.int32)  # a caller's flag word, already set: every call stops
DIMS = "array has incorrect number of dimensions: "
CANCEL = "cancel_flag must be 0 or the address of the host's 32-bit flag word"


def up(name):
    """One dimension more for argument `name`."""
    return lambda kw: {name: np.asarray(kw[name])[None]}


def halves(name):
    """Argument `name` as floats that are not integers."""
    return lambda kw: {name: np.asarray(kw[name], float) + 0.5}


def cut(name, index):
    return lambda kw: {name: np.asarray(kw[name])[index]}


def setitem(name, index, value, dtype=None):
    def change(kw):
        a = np.array(kw[name], dtype)
        a[index] = value
        return {name: a}
    return change


def cancel_cases(fn):
    return [(fn, {"cancel_flag": 1}, ValueError, CANCEL),
            (fn, {"cancel_flag": FLAG.ctypes.data}, _accelerators.AcceleratorAborted,
             "accelerator solve aborted")]


def rule_cases(fn, t="gl_t", w="gl_w"):
    return [(fn, cut(w, slice(0, -1)), RuntimeError, f"{t} and {w} must have matching length")]


CASES = []

# B-spline moments.
FULL = ["seg_seg_full_moments_bspline", "seg_seg_full_moments_bspline_cplx",
        "seg_seg_full_moments_bspline_swept", "seg_seg_full_moments_bspline_ek",
        "seg_seg_full_moments_bspline_swept_ek"]
for fn in FULL:
    CASES += [
        (fn, {"max_d": 3}, RuntimeError,
         f"{fn}: max_d must be 1 or 2 (add an explicit template instantiation in _accelerators)"),
        (fn, up("seg_l_i"), ValueError, DIMS + "3; expected 2"),
        (fn, cut("seg_l_i", (slice(None), slice(0, 2))), RuntimeError,
         "segment endpoint arrays must have shape (N, 3)"),
        (fn, cut("seg_r_i", slice(0, -1)), RuntimeError, "seg_l and seg_r must have matching N"),
    ] + rule_cases(fn)
CASES += [
    ("seg_seg_full_moments_bspline_cplx", {"k": 1.0 + 0.1j}, RuntimeError,
     "seg_seg_full_moments_bspline_cplx: Im k > 0 is the growing exponential branch"),
    ("seg_seg_full_moments_bspline_swept", up("k_array"), ValueError, DIMS + "2; expected 1"),
]
for fn in ("seg_seg_full_moments_bspline_ek", "seg_seg_full_moments_bspline_swept_ek"):
    CASES += [
        (fn, up("group_i"), ValueError, DIMS + "2; expected 1"),
        (fn, halves("group_i"), ValueError, "group_i must hold integer values"),
        (fn, cut("group_j", slice(0, -1)), RuntimeError, "group_i/group_j must match N_i/N_j"),
    ]
for fn in ("seg_seg_reg_moments_bspline_swept", "seg_seg_reg_moments_bspline_swept_ek"):
    CASES += [
        (fn, up("R"), ValueError, DIMS + "3; expected 2"),
        (fn, cut("R", slice(0, -1)), RuntimeError,
         "R must be (N*n_qp, N*n_qp) consistent with wu_pow (n_d, N, n_qp)"),
        (fn, lambda kw: {"wu_pow": np.ones((9,) + np.shape(kw["wu_pow"])[1:])}, RuntimeError,
         "n_d too large (max_d must be <= 7)"),
        (fn, {"R": np.ones((9, 9)), "wu_pow": np.ones((2, 1, 9))}, RuntimeError,
         "n_qp > 8 not supported on the same-edge reg kernel"),
    ]
for fn in ("seg_seg_static_moments_bspline_uniform", "seg_seg_static_moments_bspline_uniform_ek"):
    CASES += [
        (fn, {"max_d": 3}, RuntimeError, "max_d out of range [0, 2]"),
        (fn, {"N": 2**40}, ValueError,
         "N is too large: the (max_d+1, max_d+1, N, N) result cannot be allocated"),
        (fn, {"N": 0}, ValueError, "cannot create std::vector larger than max_size()"),
    ]

# B-spline assembly: dense, weighted, swept.
for fn, extra in (("assemble_Z_bspline", "J and td_all"),
                  ("assemble_Z_bspline_weighted", "J, wA_all and wPhi_all")):
    CASES += [
        (fn, {"max_d": 3}, RuntimeError, f"{fn}: max_d must be 1 or 2"),
        (fn, up("J"), ValueError, DIMS + "5; expected 4"),
        (fn, halves("support_seg"), ValueError, "support_seg must hold integer values"),
        (fn, cut("support_seg", (slice(None), slice(0, 2))), RuntimeError,
         "support_seg.shape(1) must equal D+1"),
        (fn, cut("polys", slice(0, -1)), RuntimeError, "polys.shape must be (n_basis, D+1, D+1)"),
        (fn, cut("J", slice(0, 2)), RuntimeError, "J.shape(0:2) must be (D+1, D+1)"),
        (fn, setitem("support_seg", (1, 2), -1), RuntimeError,
         f"{fn}: support_seg entries must lie in [0, N) for the segment axes of {extra} "
         "(support_seg[1, 2] = -1 is negative)"),
        (fn, setitem("support_seg", (0, 0), 99), RuntimeError,
         f"{fn}: support_seg entries must lie in [0, N) for the segment axes of {extra} "
         "(support_seg[0, 0] = 99 is beyond J.shape[2], which has 6 segments)"),
    ] + cancel_cases(fn)
CASES += [
    ("assemble_Z_bspline", {"omega": "fast"}, TypeError,
     "assemble_Z_bspline(): incompatible function arguments"),
    ("assemble_Z_bspline_weighted", cut("wPhi_all", (slice(None), slice(0, -1))), RuntimeError,
     "wA_all / wPhi_all shape mismatch"),
]
fn = "assemble_Z_bspline_swept"
CASES += [
    (fn, {"max_d": 0}, RuntimeError, f"{fn}: max_d must be 1 or 2"),
    (fn, up("J"), ValueError, DIMS + "6; expected 5"),
    (fn, halves("support_seg"), ValueError, "support_seg must hold integer values"),
    (fn, cut("support_seg", (slice(None), slice(0, 2))), RuntimeError,
     "support_seg.shape(1) must equal D+1"),
    (fn, cut("J", (slice(None), slice(0, 2))), RuntimeError, "J.shape(1:3) must be (D+1, D+1)"),
    (fn, cut("omega_array", slice(0, 1)), RuntimeError, "omega_array length must match J.shape(0)"),
    (fn, cut("tangents_col", (slice(None), slice(0, 2))), RuntimeError,
     "tangents_row / tangents_col shape must be (n_segs, 3)"),
    (fn, cut("tangents_row", slice(0, 3)), RuntimeError,
     "tangents_row / tangents_col must cover J's segment range"),
    (fn, cut("polys", slice(0, -1)), RuntimeError, "polys.shape must be (n_basis, D+1, D+1)"),
    (fn, setitem("support_seg", (0, 0), -2), RuntimeError,
     f"{fn}: support_seg entries must lie in [0, N) for the segment axes of J "
     "(support_seg[0, 0] = -2 is negative)"),
]


# B-spline assembly: windowed accumulators.
def z_overlapping_j_chunk(kw):
    chunk = np.ascontiguousarray(kw["J_chunk"])
    n = kw["Z"].shape[0]
    return {"J_chunk": chunk, "Z": chunk.reshape(-1)[:n * n].reshape(n, n)}


def read_only(kw):
    z = kw["Z"].copy()
    z.flags.writeable = False
    return {"Z": z}


for fn, weighted in (("assemble_Z_bspline_windowed", False),
                     ("assemble_Z_bspline_weighted_windowed", True)):
    CASES += [
        (fn, cut("support_seg", (slice(None), 0)), IndexError, "invalid axis: 1 (ndim = 1)"),
        (fn, lambda kw: {"support_seg": np.hstack([kw["support_seg"], kw["support_seg"][:, :1]])},
         RuntimeError, f"{fn}: max_d must be 1 or 2"),
        (fn, up("J_chunk"), ValueError, DIMS + "5; expected 4"),
        (fn, halves("support_seg"), ValueError, "support_seg must hold integer values"),
        (fn, halves("m_idx"), ValueError, "m_idx must hold integer values"),
        (fn, cut("polys", slice(0, -1)), RuntimeError, "polys.shape must be (n_basis, D+1, D+1)"),
        (fn, {"i1": 0}, RuntimeError, "J_chunk.shape must be (D+1, D+1, i1-i0, j1-j0), and the "
         "window must satisfy i0 <= i1 and j0 <= j1"),
        (fn, cut("J_chunk", (slice(None), slice(None), slice(0, -1))), RuntimeError,
         "J_chunk.shape must be (D+1, D+1, i1-i0, j1-j0)"),
        (fn, lambda kw: {"Z": kw["Z"].real.copy()}, TypeError,
         f"{fn}(): incompatible function arguments"),
        (fn, lambda kw: {"Z": kw["Z"][0].copy()}, IndexError, "invalid axis: 1 (ndim = 1)"),
        (fn, lambda kw: {"Z": kw["Z"][:-1].copy()}, RuntimeError,
         "Z.shape must be (n_basis, n_basis)"),
        (fn, lambda kw: {"Z": kw["Z"][:, :, None].copy()}, ValueError, DIMS + "3; expected 2"),
        (fn, read_only, ValueError, "array is not writeable"),
        (fn, lambda kw: {"Z": np.broadcast_to(kw["Z"][0], kw["Z"].shape)}, ValueError,
         "array is not writeable"),
        (fn, setitem("m_idx", 0, 4), RuntimeError,
         f"{fn}: m_idx entries must lie in [0, n_basis)"),
        (fn, setitem("n_idx", 0, -1), RuntimeError,
         f"{fn}: n_idx entries must lie in [0, n_basis)"),
        (fn, setitem("m_idx", 1, 0), RuntimeError, f"{fn}: m_idx entries must be distinct"),
        (fn, {"i0": -1, "i1": 4}, RuntimeError, f"{fn}: i0 and j0 must be non-negative"),
        (fn, lambda kw: {"Z": np.lib.stride_tricks.as_strided(kw["Z"].copy(), kw["Z"].shape,
                                                              (0, 16), writeable=True)},
         RuntimeError, f"{fn}: Z must not overlap itself"),
        (fn, z_overlapping_j_chunk, RuntimeError, f"{fn}: Z must not overlap J_chunk"),
    ] + cancel_cases(fn)
    if weighted:
        CASES += [
            (fn, cut("wA_win", slice(0, -1)), RuntimeError, "wA_win.shape must be (i1-i0, j1-j0)"),
            (fn, cut("wPhi_win", (slice(None), slice(0, -1))), RuntimeError,
             "wPhi_win.shape must be (i1-i0, j1-j0)"),
        ]
    else:
        CASES += [
            (fn, cut("tangents", (slice(None), slice(0, 2))), RuntimeError,
             "tangents.shape must be (n_segs, 3)"),
            (fn, cut("tangents", slice(0, 3)), RuntimeError,
             "tangents.shape(0) must cover the window's segment range"),
        ]

# B-spline assembly: off-edge blocks and the enrichment.
for fn in ("bspline_assemble_offedge_block", "bspline_assemble_offedge_block_refl",
           "bspline_assemble_offedge_block_ek", "bspline_assemble_offedge_block_refl_ek"):
    CASES += [
        (fn, {"max_d": 3}, RuntimeError, f"{fn}: max_d must be 1 or 2"),
        (fn, up("polys_I"), ValueError, DIMS + "4; expected 3"),
        (fn, halves("supp_J"), ValueError, "supp_J must hold integer values"),
        (fn, cut("supp_I", (slice(None), slice(0, 2))), RuntimeError,
         "support arrays must have shape (n, D+1)"),
        (fn, cut("polys_J", slice(0, -1)), RuntimeError,
         "polys_I/polys_J must have shape (nI, D+1, D+1) / (nJ, D+1, D+1)"),
        (fn, cut("segr_I", slice(0, -1)), RuntimeError,
         "segl, segr and tan of each side must have shape (nSeg, 3), nSeg = segl.shape(0)"),
        (fn, setitem("supp_I", (0, 0), 5), RuntimeError,
         "support entries must lie in [0, nSeg) of their side's segment union"),
    ] + rule_cases(fn) + cancel_cases(fn)
    if fn.endswith("_ek"):
        CASES += [
            (fn, up("group_I"), ValueError, DIMS + "2; expected 1"),
            (fn, halves("group_I"), ValueError, "group_I must hold integer values"),
            (fn, cut("group_J", slice(0, -1)), RuntimeError,
             "bspline_assemble_offedge_block_kernel_ek: group_I/group_J must match the segment "
             "unions"),
        ]
fn = "assemble_Z_enrich"
CASES += [
    (fn, up("spec_seg"), ValueError, DIMS + "2; expected 1"),
    (fn, halves("spec_seg"), ValueError, "spec_seg must hold integer values"),
    (fn, cut("tangents", (slice(None), 0)), IndexError, "invalid axis: 1 (ndim = 1)"),
    (fn, cut("tangents", (slice(None), slice(0, 2))), RuntimeError,
     "tangents.shape must be (n_segs, 3)"),
    (fn, lambda kw: {"tangents": kw["tangents"][:, :, None]}, ValueError, DIMS + "3; expected 2"),
    (fn, up("polys_poly"), ValueError, DIMS + "4; expected 3"),
    (fn, halves("supp_seg_poly"), ValueError, "supp_seg_poly must hold integer values"),
    (fn, cut("spec_origin", slice(0, -1)), RuntimeError, "spec_origin must match spec_seg length"),
    (fn, cut("polys_poly", slice(0, -1)), RuntimeError,
     "polys_poly first two dims must match supp_seg_poly"),
    (fn, cut("gl_w01", slice(0, -1)), RuntimeError, "gl_t01 and gl_w01 must have matching length"),
    (fn, cut("seg_l", (slice(None), slice(0, 2))), RuntimeError,
     "seg_l/seg_r must have shape (N_seg, 3)"),
    (fn, cut("proj_coeffs", slice(0, -1)), RuntimeError,
     "proj_coeffs length must equal d+1 (degree + 1)"),
    (fn, setitem("spec_seg", 1, 6), RuntimeError,
     "assemble_Z_enrich: spec_seg entries must lie in [0, N_seg) for seg_l, seg_r, h_per_seg "
     "and tangents"),
    (fn, setitem("supp_seg_poly", (0, 0), 6), RuntimeError,
     "assemble_Z_enrich: supp_seg_poly entries of non-empty wings must lie in [0, N_seg)"),
]

# Contour engine.
CASES.append(("bessel_j0_j1x_complex", lambda kw: {"x": kw["x"][None]}, RuntimeError,
              "x must be 1-D"))
EMPTY = np.zeros(0)


def gauss_cases(fn, gx="gx", gw="gw"):
    return [(fn, up(gx), RuntimeError, "gx / gw must be 1-D"),
            (fn, cut(gw, slice(0, -1)), RuntimeError, "gx and gw must have the same length"),
            (fn, {gx: EMPTY, gw: EMPTY}, RuntimeError, "empty Gauss rule")]


for fn in ("contour_engine_sommerfeld_identity", "contour_engine_synth6"):
    CASES += gauss_cases(fn) + [(fn, {"rtol": -1.0}, ValueError,
                                 "rtol must be a non-negative number")]

# Sommerfeld ground integrals.
for fn, lengths, message in (("below_six_integrals_batch", "h", "rho and h must have the same length"),
                             ("transmitted_six_integrals_batch", "zp",
                              "rho, z and zp must have the same length")):
    CASES += [
        (fn, up("rho"), ValueError, DIMS + "2; expected 1"),
        (fn, cut(lengths, slice(0, -1)), ValueError, message),
    ] + gauss_cases(fn) + gauss_cases(fn, "gxc", "gwc") + [
        (fn, {"rtol_fine": np.nan}, ValueError, "rtol_fine must be a non-negative number"),
        (fn, {"rtol_coarse": -1.0}, ValueError, "rtol_coarse must be a non-negative number"),
    ]
CASES.append(("transmitted_integrand_six", lambda kw: {"lam": kw["lam"][None]}, RuntimeError,
              "lam must be 1-D"))
fn = "somm_six_integrals_batch"
CASES += [
    (fn, up("rho"), ValueError, DIMS + "2; expected 1"),
    (fn, cut("h", slice(0, -1)), ValueError, "rho and h must have the same length"),
    (fn, {"form": 3}, ValueError, "form must be 0 (auto), 1 (J) or 2 (H)"),
    (fn, setitem("rho", 0, -1.0), ValueError, "need rho, h >= 0 and R1 > 0 at every node"),
    (fn, {"rho": np.zeros(2), "h": np.array([0.5, 0.0])}, ValueError,
     "need rho, h >= 0 and R1 > 0 at every node"),
    (fn, {"rtol": -1.0}, ValueError, "rtol must be a non-negative number"),
] + cancel_cases(fn)


# Sommerfeld remainder grids.
def tables(change):
    return lambda kw: {"reg_vals": change(list(kw["reg_vals"]))}


GRID_CASES = [
    (up("obs"), ValueError, DIMS + "3; expected 2"),
    (cut("t_src", slice(0, -1)), RuntimeError, "points and tangents must have matching length"),
    (up("reg_dth"), ValueError, DIMS + "2; expected 1"),
    (tables(lambda t: [t[0][0]] + t[1:]), ValueError, DIMS + "2; expected 3"),
    (tables(lambda t: [t[0][:3]] + t[1:]), RuntimeError,
     "region values must have shape (4, n_r, n_th)"),
    (tables(lambda t: [t[0][:, :3]] + t[1:]), RuntimeError,
     "region values need at least 4 R1 nodes and 4 theta nodes for the cubic stencil"),
    (cut("reg_r0", slice(0, 2)), RuntimeError,
     "reg_r0, reg_dr, reg_th0 and reg_dth need one entry per region table"),
]
for fn in ("remainder_field_proj_batch", "remainder_field_proj_batch_below"):
    CASES += [(fn, *case) for case in GRID_CASES] + [
        (fn, cut("obs", (slice(None), slice(0, 2))), RuntimeError,
         "obs/src/tangent arrays must have shape (*, 3)"),
        (fn, {"reg_vals": 5}, TypeError, f"{fn}(): incompatible function arguments"),
    ]
CASES += [
    ("remainder_field_proj_batch", tables(lambda t: t[:5]), RuntimeError,
     "expected 4, 6 or 9 region value tables"),
    ("remainder_field_proj_batch_below", tables(lambda t: t[:8]), RuntimeError,
     "the below/below grid is nine regions (3 R1 zones x 3 theta bands)"),
] + cancel_cases("remainder_field_proj_batch")
fn = "transmitted_field_proj_batch"
CASES += [
    (fn, up("above"), ValueError, DIMS + "3; expected 2"),
    (fn, up("grid_vals"), ValueError, DIMS + "5; expected 4"),
    (fn, cut("below", (slice(None), slice(0, 2))), RuntimeError,
     "point/tangent arrays must have shape (*, 3)"),
    (fn, cut("t_above", slice(0, -1)), RuntimeError, "points and tangents must have matching length"),
    (fn, cut("grid_vals", (slice(None), slice(0, 4))), RuntimeError,
     "the transmitted grid must have five surfaces per rung"),
    (fn, cut("grid_vals", slice(0, 2)), RuntimeError, "the transmitted grid is too small for a cubic"),
    (fn, cut("grid_vals", (slice(None), slice(None), slice(0, 3))), RuntimeError,
     "the transmitted grid is too small for a cubic"),
]
fn = "sommerfeld_remainder_bspline_Q"
Q_HUGE = 2**32  # q x q overflows the scratch size; every array involved is empty
CASES += [(fn, *case) for case in GRID_CASES[2:]] + [
    (fn, up("obs_nodes"), ValueError, DIMS + "4; expected 3"),
    (fn, halves("loc_I"), ValueError, "loc_I must hold integer values"),
    (fn, cut("src_nodes", (slice(None), slice(0, 1))), RuntimeError,
     "obs/src nodes must be (n_seg, q, 3), same q"),
    (fn, cut("W_obs", slice(0, -1)), RuntimeError, "W_obs/W_src inconsistent with nodes/degree"),
    (fn, cut("pI", (slice(None), slice(None), slice(0, 1))), RuntimeError,
     "loc/polys inconsistent with degree"),
    (fn, tables(lambda t: t[:3]), RuntimeError, "expected 4, 6 or 9 region value tables"),
    (fn, cut("obs_tang", slice(0, -1)), RuntimeError,
     "obs_tang must be (nsI, 3) and src_tang (nsJ, 3)"),
    (fn, cut("pJ", slice(0, -1)), RuntimeError,
     "pI and pJ must have one row per basis of loc_I and loc_J"),
    (fn, {"obs_nodes": np.zeros((0, Q_HUGE, 3)), "obs_tang": np.zeros((0, 3)),
          "W_obs": np.zeros((1, 0, Q_HUGE)), "src_nodes": np.zeros((0, Q_HUGE, 3)),
          "src_tang": np.zeros((0, 3)), "W_src": np.zeros((1, 0, Q_HUGE)),
          "loc_I": np.zeros((1, 1), np.int64), "pI": np.zeros((1, 1, 1)),
          "loc_J": np.zeros((1, 1), np.int64), "pJ": np.zeros((1, 1, 1))},
     RuntimeError, "remainder block scratch size overflows"),
] + cancel_cases(fn)

# Sinusoidal kernels.
for fn in ("sinusoidal_field_tensor", "sinusoidal_field_tensor_refl", "sinusoidal_field_tensor_ek",
           "sinusoidal_field_tensor_ek_refl"):
    ek = "_ek" in fn
    CASES += [
        (fn, up("src_tangents"), ValueError, DIMS + "3; expected 2"),
        (fn, cut("obs_centers", (slice(None), slice(0, 2))), RuntimeError,
         "center/tangent arrays must have shape (N, 3)"),
        (fn, cut("obs_tangents", slice(0, -1)), RuntimeError,
         "obs_centers and obs_tangents must have matching N"),
        (fn, cut("seg_h", slice(0, -1)), RuntimeError,
         "src arrays (centers, tangents, seg_h, src_a, ind1, ind2) must all have matching N"
         if ek else "src arrays must all have matching N"),
    ] + rule_cases(fn) + cancel_cases(fn)
    if ek:
        CASES += [
            (fn, up("ind2"), ValueError, DIMS + "2; expected 1"),
            (fn, halves("ind1"), ValueError, "ind1 must hold integer values"),
            (fn, cut("src_a", slice(0, -1)), RuntimeError,
             "src arrays (centers, tangents, seg_h, src_a, ind1, ind2) must all have matching N"),
        ]
    if fn.endswith("refl"):
        CASES += [
            (fn, cut("cos_th", slice(0, -1)), RuntimeError,
             "refl tables must all have shape (M_obs, N_src)"),
            (fn, cut("tn_p", 0), RuntimeError, "refl tables must all have shape (M_obs, N_src)"),
        ]


def partly_shared_out(kw):
    nnz, n = kw["out"][0].shape
    base = np.zeros(nnz * n + 1, complex)
    return {"out": [base[:-1].reshape(nnz, n), base[1:].reshape(nnz, n), kw["out"][2]]}


def fortran_out(kw):
    return {"out": [kw["out"][0], kw["out"][1], np.asfortranarray(kw["out"][2])]}


for fn in ("sinusoidal_galerkin_far_fill", "sinusoidal_galerkin_far_fill_ek"):
    CASES += [
        (fn, {"w_entry": np.array(1j)}, IndexError, "invalid axis: 0 (ndim = 0)"),
        (fn, {"out": 5}, TypeError, "Object of type 'int' is not an instance of 'sequence'"),
        (fn, lambda kw: {"out": kw["out"][:2]}, RuntimeError, "out must be (const, sin, cos)"),
        (fn, lambda kw: {"out": [kw["out"][0].real.copy()] + kw["out"][1:]}, RuntimeError,
         "out[const] must be a complex128 array"),
        (fn, lambda kw: {"out": [kw["out"][0], kw["out"][1][:-1].copy(), kw["out"][2]]},
         RuntimeError, "out[sin] must have shape (nnz, N)"),
        (fn, fortran_out, RuntimeError, "out[cos] must be C-contiguous and writeable"),
        (fn, up("obs_radius"), ValueError, DIMS + "2; expected 1"),
        (fn, halves("starts"), ValueError, "starts must hold integer values"),
        (fn, cut("src_tangents", (slice(None), slice(0, 2))), RuntimeError,
         "center/tangent arrays must have shape (N, 3)"),
        (fn, cut("src_hh", slice(0, -1)), RuntimeError, "src arrays must all have matching N"),
        (fn, cut("obs_centers", slice(0, -1)), RuntimeError,
         "obs_centers/obs_tangents/obs_radius must have M*nq rows"),
        (fn, setitem("starts", -1, 3), RuntimeError, "starts[-1] must equal w_entry's row count"),
        (fn, setitem("starts", 1, 4), RuntimeError, "starts must be non-decreasing from 0 to nnz"),
        (fn, partly_shared_out, RuntimeError,
         "out arrays must not partially overlap each other or w_entry"),
    ] + rule_cases(fn) + cancel_cases(fn)
fn = "sinusoidal_galerkin_far_fill"
CASES.append((fn, {"starts": np.zeros(0, np.int64)}, RuntimeError,
               "starts must have length n_test_segments + 1"))
fn = "sinusoidal_galerkin_far_fill_ek"
CASES += [
    (fn, up("src_a"), ValueError, DIMS + "2; expected 1"),
    (fn, halves("group_obs"), ValueError, "group_obs must hold integer values"),
    (fn, {"src_centers": np.array(0.0)}, IndexError, "invalid axis: 0 (ndim = 0)"),
    (fn, cut("src_a", slice(0, -1)), RuntimeError, "src_a must have one radius per source segment"),
    (fn, cut("group_obs", slice(0, -1)), RuntimeError,
     "group_obs must have one label per test segment (len(starts) - 1)"),
    (fn, cut("group_src", slice(0, -1)), RuntimeError,
     "group_src must have one label per source segment"),
    (fn, cut("ek_gw", slice(0, -1)), RuntimeError, "ek_gx and ek_gw must have matching length"),
    (fn, {"ek_gx": EMPTY, "ek_gw": EMPTY}, RuntimeError, "ek_gx and ek_gw must have matching length"),
]

# Razor-blade kernels.
for fn in ("razor_seg_moments", "razor_seg_moments_cplx"):
    CASES += [
        (fn, {"seg_h": np.array(0.1)}, IndexError, "invalid axis: 0 (ndim = 0)"),
        (fn, cut("obs", (slice(None), slice(0, 2))), RuntimeError, "obs must have shape (n_obs, 3)"),
        (fn, cut("seg_p0", slice(0, -1)), RuntimeError, "seg_p0 must have shape (n_seg, 3)"),
        (fn, cut("seg_t", (slice(None), slice(0, 2))), RuntimeError,
         "seg_t must have shape (n_seg, 3)"),
        (fn, cut("a", slice(0, -1)), RuntimeError, "a must have shape (n_seg,)"),
        (fn, cut("wg", slice(0, -1)), RuntimeError, "xg and wg must have the same length"),
        (fn, halves("group_j"), ValueError, "group_j must hold integer values"),
        (fn, cut("group_i", slice(0, -1)), RuntimeError,
         "group_i / group_j must have shapes (n_obs,) / (n_seg,)"),
        (fn, cut("a_ek", slice(0, -1)), RuntimeError, "a_ek must have shape (n_seg,) under the EK"),
        (fn, lambda kw: {"a": kw["a"][:, None]}, ValueError, DIMS + "2; expected 1"),
    ] + cancel_cases(fn)
CASES.append(("razor_seg_moments_cplx", {"k": 2.0 + 0.1j}, ValueError,
              "razor_seg_moments_cplx: Im k > 0 is the growing exponential branch"))
for fn, weighted in (("razor_assemble_t1", False), ("razor_assemble_t1_weighted", True)):
    CASES += [
        (fn, up("M0"), ValueError, DIMS + "3; expected 2"),
        (fn, halves("s_a"), ValueError, "s_a must hold integer values"),
        (fn, {"n_path": 4}, RuntimeError,
         f"{fn}: n_obs must be a whole number of testing-path points"),
        (fn, {"n_path": 0}, RuntimeError,
         f"{fn}: n_obs must be a whole number of testing-path points"),
        (fn, cut("M0", (slice(None), slice(0, -1))), RuntimeError, f"{fn}: M0 must have the shape of M1"),
        (fn, cut("h_b", slice(0, -1)), RuntimeError, f"{fn}: per-basis arrays disagree on n_basis"),
        (fn, setitem("s_b", 0, 4), RuntimeError, f"{fn}: wing segment index out of range"),
        (fn, setitem("s_a", 0, -1), RuntimeError, f"{fn}: wing segment index out of range"),
    ]
    if weighted:
        CASES += [
            (fn, {"window_kind": 2}, RuntimeError,
             f"{fn}: window_kind must be 0 (Fresnel) or 1 (constant times the mirrored tangent dot)"),
            (fn, cut("obs_t", slice(0, -1)), RuntimeError,
             f"{fn}: obs_c, obs_t and wts must have one row per observer"),
            (fn, cut("src_c", (slice(None), slice(0, 2))), RuntimeError,
             f"{fn}: centres and tangents must be 3-vectors"),
            (fn, cut("src_t", slice(0, -1)), RuntimeError,
             f"{fn}: src_c and src_t must have one row per source segment"),
            (fn, cut("sig_a", slice(0, -1)), RuntimeError,
             f"{fn}: per-basis arrays disagree on n_basis"),
        ]
    else:
        CASES += [
            (fn, cut("wts", slice(0, -1)), RuntimeError,
             f"{fn}: t_out and wts must have one row per observer"),
            (fn, cut("td_a", slice(0, 2)), RuntimeError, f"{fn}: tangents must be 3-vectors"),
        ]

# The near-interface module.
fn = "near_interface_six_batch"
CASES += [
    (fn, up("z"), ValueError, DIMS + "2; expected 1"),
    (fn, cut("zp", slice(0, -1)), ValueError, "rho, z and zp must have the same length"),
    (fn, cut("gw", slice(0, -1)), ValueError, "bad Gauss rule"),
    (fn, {"gx": EMPTY, "gw": EMPTY}, ValueError, "bad Gauss rule"),
    (fn, setitem("z", 0, -1.0), ValueError, "need z >= 0 >= zp"),
    (fn, setitem("rho", 0, -0.5), ValueError, "need R > 0"),
    (fn, {"rtol": -1.0}, ValueError, "rtol must be a non-negative number"),
    (fn, {"rtol": 0.0, "depth": 1}, RuntimeError,
     "rotated tail did not go quiet inside the panel budget"),
]

# The refusals marked with a dagger, common to many entries: one call each.
CASES += [
    ("sinusoidal_field_tensor_ek", {"ind1": np.array([0, 1, 300])}, ValueError,
     "ind1 values must fit in int8"),
    ("sommerfeld_remainder_bspline_Q", lambda kw: setitem("loc_I", (0, 0), 2**64 - 1)(
        {"loc_I": kw["loc_I"].astype(np.uint64)}), ValueError, "loc_I values must fit in int64"),
    ("remainder_field_proj_batch", setitem("reg_dr", 0, 0.0), ValueError,
     "reg_dr must hold finite non-zero steps"),
    ("remainder_field_proj_batch", setitem("reg_dth", 1, np.nan), ValueError,
     "reg_dth must hold finite non-zero steps"),
    ("transmitted_field_proj_batch", {"dlnr": 0.0}, ValueError,
     "dlnr must be a finite non-zero step"),
    ("remainder_field_proj_batch", lambda kw: {"obs": np.broadcast_to(kw["obs"][:1], (10**10, 3))},
     MemoryError, "obs is too large to convert: "),
    ("near_interface_six_batch", setitem("rho", 0, 1e9), RuntimeError,
     "rotated tail did not go quiet inside the panel budget"),
]


def objects(name, index, value):
    """Integer argument `name` as an object array holding `value` at `index`."""
    return setitem(name, index, value, object)


# Object arrays for integer arguments: NumPy's int() would truncate -0.7 to
# a label 0 and parse "3" as 3.
CASES += [
    ("razor_seg_moments", objects("group_i", 0, -0.7), ValueError,
     "group_i must hold integer values"),
    ("assemble_Z_bspline", objects("support_seg", (0, 0), 0.999), ValueError,
     "support_seg must hold integer values"),
    ("sommerfeld_remainder_bspline_Q", objects("loc_I", (0, 0), "3"), ValueError,
     "loc_I must hold integer values"),
    ("sommerfeld_remainder_bspline_Q", lambda kw: {"loc_I": kw["loc_I"].astype(str)}, ValueError,
     "loc_I must hold integer values"),
    ("razor_seg_moments", objects("group_j", 1, None), ValueError,
     "group_j must hold integer values"),
    ("sinusoidal_field_tensor_ek", objects("ind1", 0, 300), ValueError,
     "ind1 values must fit in int8"),
    ("sinusoidal_galerkin_far_fill", objects("starts", 0, 2**70), ValueError,
     "starts values must fit in int64"),
]

# Kinds that hold no numbers, text and None in float, complex and bool
# arguments, and integral values out of range whatever their dtype.
CASES += [
    ("sinusoidal_field_tensor_ek", lambda kw: {"ind1": kw["ind1"].astype(np.int64).astype("m8[s]")},
     ValueError, "ind1 must hold integer values"),
    ("razor_seg_moments", lambda kw: {"group_i": np.zeros(kw["group_i"].shape, [("v", "f8")])},
     ValueError, "group_i must hold integer values"),
    ("sinusoidal_galerkin_far_fill", setitem("starts", 0, 2.0**70, np.float64), ValueError,
     "starts values must fit in int64"),
    ("somm_six_integrals_batch", {"rho": np.array(["0.3", "1.5"])}, ValueError,
     "rho must hold numbers"),
    ("somm_six_integrals_batch", {"rho": [0.3, None]}, ValueError, "rho must hold numbers"),
    ("razor_assemble_t1", lambda kw: {"fall_a": kw["fall_a"].astype(str)}, ValueError,
     "fall_a must hold numbers"),
    ("bessel_j0_j1x_complex", {"x": np.array([1, 2], "M8[s]")}, ValueError, "x must hold numbers"),
]

# None for an array argument, whichever check would first have read it.
CASES += [(fn, {arg: None}, TypeError, f"{fn}(): incompatible function arguments") for fn, arg in [
    ("remainder_field_proj_batch", "obs"),      # read as a 0-d array: the dimension check
    ("razor_seg_moments", "obs"),               # its extent read first: IndexError
    ("below_six_integrals_batch", "gx"),        # the entry's own rule check
    ("near_interface_six_batch", "rho"),
    ("seg_seg_reg_moments_bspline_swept", "k_array"),
]]

# Non-finite lattice origins, refused as non-finite steps are.
CASES += [
    ("remainder_field_proj_batch", setitem("reg_r0", 0, np.nan), ValueError,
     "reg_r0 must hold finite origins"),
    ("remainder_field_proj_batch_below", setitem("reg_th0", 2, np.inf), ValueError,
     "reg_th0 must hold finite origins"),
    ("sommerfeld_remainder_bspline_Q", setitem("reg_r0", 1, -np.inf), ValueError,
     "reg_r0 must hold finite origins"),
    ("transmitted_field_proj_batch", {"lnr0": np.nan}, ValueError, "lnr0 must be a finite origin"),
    ("transmitted_field_proj_batch", {"th0": np.inf}, ValueError, "th0 must be a finite origin"),
    ("transmitted_field_proj_batch", {"lnz0": -np.inf}, ValueError, "lnz0 must be a finite origin"),
]


def case_id(case):
    fn, change, exc, message = case
    return f"{fn}:{exc.__name__}:{message[:48]}"


@pytest.mark.parametrize("fn, change, exc, message", CASES, ids=[case_id(c) for c in CASES])
def test_documented_refusal(fn, change, exc, message):
    kw = REGISTRY[fn](np.random.default_rng(0))
    kw.update(change(kw) if callable(change) else change)
    mod = _vicinal if fn == "near_interface_six_batch" else _accelerators
    with pytest.raises(exc) as info:
        getattr(mod, fn)(**kw)
    assert str(info.value).startswith(message)



@pytest.mark.parametrize("value, ok", [
    (np.float32(1.0), True), (np.longdouble(1.0), True), (np.complex128(1.0), True),
    (np.bool_(True), True), (np.array(1.0), True), (np.int8(1), True),
    (np.array(0.5), False), (np.complex64(1 + 1j), False), (np.array([1]), False)])
def test_object_table_of_numpy_scalars(value, ok):
    """An object label array holding a NumPy scalar (or a 0-d array) is read
    as an array of the scalar's kind is: label 1 gives the int64 table's
    result to the bit, a value that is no integer is refused."""
    kw = REGISTRY["razor_seg_moments"](np.random.default_rng(0))
    assert kw["group_i"][1] == 1
    want = _accelerators.razor_seg_moments(**kw)
    kw["group_i"] = objects("group_i", 1, value)(kw)["group_i"]
    if not ok:
        with pytest.raises(ValueError, match="^group_i must hold integer values$"):
            _accelerators.razor_seg_moments(**kw)
        return
    got = _accelerators.razor_seg_moments(**kw)
    assert all(a.tobytes() == b.tobytes() for a, b in zip(got, want))
