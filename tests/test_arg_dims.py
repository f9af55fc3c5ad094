"""The binding layer's dimension check of every array argument: each entry
refuses a wrong ndim with the binding layer's own ValueError, naming the
found and the expected ndim, and checks its arguments in a fixed order (the
first argument of that order that is wrong is the one reported). The valid
calls come from the fuzz registry; arguments refused by a message of the
entry's own ("x must be 1-D", "bad Gauss rule", ...) are pinned by the
family tests and are not listed here.

An integer table (index map, labels) given as floats goes through the same
conversion: every form whose values are integers the element type holds
gives the integer table's result to the bit, any other is refused by name;
so is an integer table of a wider type holding a value the element type
does not (the cast would wrap it). The fuzz test tries float64 tables on
every integer argument; the forms are tried here on two, the wrapping values
on every integer argument.

An array whose row-major copy cannot be allocated (a broadcast view of 2**48
rows) is refused with MemoryError naming it, where the binding layer used to
report "incompatible function arguments"."""
import importlib

import numpy as np
import pytest

import fuzz_registry as reg

DIM = "array has incorrect number of dimensions: {}; expected {}"

# entry -> its arrays in the order their dimensions are checked
ORDER = {
    "assemble_Z_bspline": "J support_seg polys td_all",
    "assemble_Z_bspline_swept": "J support_seg polys tangents_row tangents_col omega_array",
    "assemble_Z_bspline_weighted": "J support_seg polys wA_all wPhi_all",
    "assemble_Z_bspline_weighted_windowed": "J_chunk support_seg polys wA_win wPhi_win m_idx n_idx",
    "assemble_Z_bspline_windowed": "J_chunk support_seg polys tangents m_idx n_idx",
    "assemble_Z_enrich": "spec_seg spec_origin seg_l seg_r h_per_seg tangents supp_seg_poly "
                         "polys_poly gl_t01 gl_w01 proj_coeffs",
    "below_six_integrals_batch": "rho h",
    "bspline_assemble_offedge_block": "supp_I polys_I segl_I segr_I tan_I supp_J polys_J segl_J "
                                      "segr_J tan_J gl_t gl_w",
    "bspline_assemble_offedge_block_ek": "supp_I polys_I segl_I segr_I tan_I supp_J polys_J "
                                         "segl_J segr_J tan_J gl_t gl_w group_I group_J",
    "bspline_assemble_offedge_block_refl": "supp_I polys_I segl_I segr_I tan_I supp_J polys_J "
                                           "segl_J segr_J tan_J gl_t gl_w",
    "bspline_assemble_offedge_block_refl_ek": "supp_I polys_I segl_I segr_I tan_I supp_J polys_J "
                                              "segl_J segr_J tan_J gl_t gl_w group_I group_J",
    "near_interface_six_batch": "rho z zp",
    "razor_assemble_t1": "M0 M1 s_a s_b h_a h_b fall_a fall_b t_out td_a td_b wts",
    "razor_assemble_t1_weighted": "M0 M1 s_a s_b h_a h_b fall_a fall_b sig_a sig_b obs_c obs_t "
                                  "src_c src_t wts",
    "razor_seg_moments": "seg_h a xg wg",
    "razor_seg_moments_cplx": "seg_h a xg wg",
    "remainder_field_proj_batch": "obs t_obs src t_src reg_dth reg_th0 reg_dr reg_r0",
    "remainder_field_proj_batch_below": "obs t_obs src t_src reg_dth reg_th0 reg_dr reg_r0",
    "seg_seg_full_moments_bspline": "seg_l_i seg_r_i seg_l_j seg_r_j gl_t gl_w",
    "seg_seg_full_moments_bspline_cplx": "seg_l_i seg_r_i seg_l_j seg_r_j gl_t gl_w",
    "seg_seg_full_moments_bspline_ek": "seg_l_i seg_r_i seg_l_j seg_r_j gl_t gl_w group_i group_j",
    "seg_seg_full_moments_bspline_swept": "seg_l_i seg_r_i seg_l_j seg_r_j k_array gl_t gl_w",
    "seg_seg_full_moments_bspline_swept_ek": "seg_l_i seg_r_i seg_l_j seg_r_j k_array gl_t gl_w "
                                             "group_i group_j",
    "seg_seg_reg_moments_bspline_swept": "R wu_pow k_array",
    "seg_seg_reg_moments_bspline_swept_ek": "R wu_pow k_array",
    "sinusoidal_field_tensor": "obs_centers obs_tangents src_centers src_tangents seg_h gl_t gl_w",
    "sinusoidal_field_tensor_ek": "obs_centers obs_tangents src_centers src_tangents seg_h gl_t "
                                  "gl_w src_a ind1 ind2",
    "sinusoidal_field_tensor_ek_refl": "obs_centers obs_tangents src_centers src_tangents seg_h "
                                       "gl_t gl_w src_a ind1 ind2",
    "sinusoidal_field_tensor_refl": "obs_centers obs_tangents src_centers src_tangents seg_h gl_t "
                                    "gl_w",
    "sinusoidal_galerkin_far_fill": "obs_centers obs_tangents obs_radius src_centers src_tangents "
                                    "src_hh gl_t gl_w w_entry starts",
    # the extended kernel's own tables are looked at first
    "sinusoidal_galerkin_far_fill_ek": "src_a group_obs group_src ek_gx ek_gw obs_centers "
                                       "obs_tangents obs_radius src_centers src_tangents src_hh "
                                       "gl_t gl_w w_entry starts",
    "somm_six_integrals_batch": "rho h",
    "sommerfeld_remainder_bspline_Q": "obs_nodes obs_tang W_obs src_nodes src_tang W_src loc_I "
                                      "loc_J pI pJ reg_dth reg_th0 reg_dr reg_r0",
    "transmitted_field_proj_batch": "above t_above below t_below grid_vals",
    "transmitted_six_integrals_batch": "rho z zp",
}

CASES = [(name, i) for name, args in ORDER.items() for i in range(len(args.split()))]


def _function(name):
    for m in reg.MODULES:
        mod = importlib.import_module(m)
        if hasattr(mod, name):
            return getattr(mod, name)
    raise KeyError(name)


def _with_axes(x, extra):
    # trailing unit axes keep every extent a check might read before the ndim
    return x.reshape(x.shape + (1,) * extra)


def test_table_names_real_arrays():
    for name, args in ORDER.items():
        kw = reg.REGISTRY[name](np.random.default_rng(0))
        assert all(isinstance(kw[a], np.ndarray) for a in args.split()), name


@pytest.mark.parametrize("name,i", CASES, ids=[f"{n}-{ORDER[n].split()[i]}" for n, i in CASES])
def test_first_wrong_ndim_is_reported(name, i):
    """Argument i gets one extra axis and every argument checked after it
    four more: the message must be argument i's."""
    args = ORDER[name].split()
    kw = reg.REGISTRY[name](np.random.default_rng(0))
    first = kw[args[i]]
    kw[args[i]] = _with_axes(first, 1)
    for later in args[i + 1:]:
        kw[later] = _with_axes(kw[later], 4)
    with pytest.raises(ValueError) as e:
        _function(name)(**kw)
    assert str(e.value) == DIM.format(first.ndim + 1, first.ndim)


INTEGRAL = "{} must hold integer values"


def _first(x, v, dtype=np.float64):
    y = x.astype(dtype)
    y.flat[0] = v
    return y


# form -> the support table (int64, entries 0..5) as the caller passes it
SUPPORT_ACCEPTED = {
    "float64": lambda s: s.astype(np.float64),
    "float32": lambda s: s.astype(np.float32),
    "float16": lambda s: s.astype(np.float16),
    "longdouble": lambda s: s.astype(np.longdouble),
    "complex": lambda s: s.astype(np.complex128),
    "-0.0": lambda s: np.where(s == 0, -0.0, s.astype(np.float64)),
    "list of floats": lambda s: s.astype(np.float64).tolist(),
    "int32": lambda s: s.astype(np.int32),
    "uint16": lambda s: s.astype(np.uint16),
}
SUPPORT_REFUSED = {
    "+0.5": lambda s: s + 0.5,
    "one 0.5": lambda s: _first(s, 0.5),
    "float32 1.5": lambda s: _first(s, 1.5, np.float32),
    "longdouble 2**60 + 0.5": lambda s: _first(s, np.longdouble(2**60) + 0.5, np.longdouble),
    "nan": lambda s: _first(s, np.nan),
    "inf": lambda s: _first(s, np.inf),
    "-inf": lambda s: _first(s, -np.inf),
    "2**63": lambda s: _first(s, 2.0**63),
    "-2**64": lambda s: _first(s, -2.0**64),
    "complex 1j": lambda s: s + 1j,
    "list with 0.5": lambda s: _first(s, 0.5).tolist(),
}
SUPPORT_ACCEPTED["uint64"] = lambda s: s.astype(np.uint64)
# the int8 labels of the extended kernel: integers outside int8 are refused too
IND1_ACCEPTED = {"float64": lambda x: x.astype(np.float64), "int64": lambda x: x.astype(np.int64),
                 "uint8": lambda x: x.astype(np.uint8)}
IND1_REFUSED = {"128.0": lambda x: _first(x, 128.0), "-129.0": lambda x: _first(x, -129.0),
                "2.5": lambda x: _first(x, 2.5)}

CONVERSIONS = [("assemble_Z_bspline", "support_seg", f) for f in SUPPORT_ACCEPTED] + [
    ("sinusoidal_field_tensor_ek", "ind1", f) for f in IND1_ACCEPTED]
REFUSALS = [("assemble_Z_bspline", "support_seg", f) for f in SUPPORT_REFUSED] + [
    ("sinusoidal_field_tensor_ek", "ind1", f) for f in IND1_REFUSED]
FORMS = {"support_seg": (SUPPORT_ACCEPTED, SUPPORT_REFUSED), "ind1": (IND1_ACCEPTED, IND1_REFUSED)}


def _bits(r):
    return [np.asarray(a).tobytes() for a in (r if isinstance(r, tuple) else (r,))]


# a complex table converts with NumPy's warning, which the suite makes an error
@pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")
@pytest.mark.parametrize("name,arg,form", CONVERSIONS)
def test_integral_values_convert_as_the_integers(name, arg, form):
    kw = reg.REGISTRY[name](np.random.default_rng(0))
    want = _bits(_function(name)(**kw))
    kw[arg] = FORMS[arg][0][form](kw[arg])
    assert _bits(_function(name)(**kw)) == want


@pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")
@pytest.mark.parametrize("name,arg,form", REFUSALS)
def test_other_values_are_refused_by_name(name, arg, form):
    kw = reg.REGISTRY[name](np.random.default_rng(0))
    kw[arg] = FORMS[arg][1][form](kw[arg])
    with pytest.raises(ValueError) as e:
        _function(name)(**kw)
    assert str(e.value) == INTEGRAL.format(arg)


RANGE = "{} values must fit in {}"


def _integer_args():
    """(function, argument, element type) of every integer array argument;
    the registry builds each valid table in its element type."""
    out = []
    for name, build in sorted(reg.REGISTRY.items()):
        for arg, v in build(np.random.default_rng(0)).items():
            if isinstance(v, np.ndarray) and v.dtype.kind == "i":
                out.append((name, arg, v.dtype))
    return out


# value -> wider integer tables holding it: each would wrap in the cast
WRAPPING = {np.dtype(np.int64): [(np.uint64, 2**64 - 1), (np.uint64, 2**63)],
            np.dtype(np.int8): [(np.int64, 300), (np.int16, -129), (np.uint8, 128)]}
RANGE_CASES = [(n, a, t, src, v) for n, a, t in _integer_args() for src, v in WRAPPING[t]]


@pytest.mark.parametrize("name,arg,target,src,value", RANGE_CASES,
                         ids=[f"{n}-{a}-{np.dtype(s).name}-{v}" for n, a, _, s, v in RANGE_CASES])
def test_wrapping_integers_are_refused_by_name(name, arg, target, src, value):
    kw = reg.REGISTRY[name](np.random.default_rng(0))
    kw[arg] = _first(kw[arg], value, src)
    with pytest.raises(ValueError) as e:
        _function(name)(**kw)
    assert str(e.value) == RANGE.format(arg, target.name)


HUGE_ROWS = 2**48  # a copy of that many rows exceeds any address space (2**47 bytes)


def _huge(x):
    row = x[:1] if x.shape[0] else np.zeros((1,) + x.shape[1:], x.dtype)
    return np.broadcast_to(row, (HUGE_ROWS,) + x.shape[1:])


# arguments whose first extent the entry compares with others before it
# views them (a RuntimeError of the entry's own comes first), and Z, which
# is written in place and never copied
EXTENTS_FIRST = {
    "razor_seg_moments": "seg_p0 seg_t seg_h a xg wg",
    "razor_seg_moments_cplx": "seg_p0 seg_t seg_h a xg wg",
    "sinusoidal_field_tensor_refl": "cos_th px py tm_p tn_p",
    "sinusoidal_field_tensor_ek_refl": "cos_th px py tm_p tn_p",
    "sinusoidal_galerkin_far_fill": "src_centers w_entry out",
    "sinusoidal_galerkin_far_fill_ek": "src_centers w_entry starts out",
    "assemble_Z_bspline_windowed": "Z",
    "assemble_Z_bspline_weighted_windowed": "Z",
}


def _array_args():
    out = []
    for name, build in sorted(reg.REGISTRY.items()):
        for arg, v in build(np.random.default_rng(0)).items():
            if isinstance(v, np.ndarray) or (isinstance(v, list) and isinstance(v[0], np.ndarray)):
                out.append((name, arg))
    return out


@pytest.mark.parametrize("name,arg", _array_args(), ids=[f"{n}-{a}" for n, a in _array_args()])
def test_huge_array_is_refused_by_name(name, arg):
    """Every array argument (a list's first table for a list of tables)."""
    kw = reg.REGISTRY[name](np.random.default_rng(0))
    v = kw[arg]
    kw[arg] = _huge(v) if isinstance(v, np.ndarray) else [_huge(v[0])] + v[1:]
    if arg in EXTENTS_FIRST.get(name, "").split():
        with pytest.raises(RuntimeError):
            _function(name)(**kw)
        return
    with pytest.raises(MemoryError) as e:
        _function(name)(**kw)
    assert str(e.value).startswith(f"{arg} is too large to convert: ")
