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
from harness import Untouchable, as_record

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


# The suite makes warnings errors: an integral complex table converts
# without NumPy's ComplexWarning.
@pytest.mark.parametrize("name,arg,form", CONVERSIONS)
def test_integral_values_convert_as_the_integers(name, arg, form):
    kw = reg.REGISTRY[name](np.random.default_rng(0))
    want = _bits(_function(name)(**kw))
    kw[arg] = FORMS[arg][0][form](kw[arg])
    assert _bits(_function(name)(**kw)) == want


RANGE = "{} values must fit in {}"
# integers, whatever their dtype, that the element type does not hold
OUT_OF_RANGE = {"2**63": "int64", "-2**64": "int64", "128.0": "int8", "-129.0": "int8"}


@pytest.mark.parametrize("name,arg,form", REFUSALS)
def test_other_values_are_refused_by_name(name, arg, form):
    kw = reg.REGISTRY[name](np.random.default_rng(0))
    kw[arg] = FORMS[arg][1][form](kw[arg])
    with pytest.raises(ValueError) as e:
        _function(name)(**kw)
    want = RANGE.format(arg, OUT_OF_RANGE[form]) if form in OUT_OF_RANGE else INTEGRAL.format(arg)
    assert str(e.value) == want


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


# ---------------------------------------------------------------- dtype kinds
# NumPy's cast reads a date or a duration as its count, a one-field record
# as its field and text as the number it spells; none of them is a number
# here, for an integer argument or any other.

def _objects(x, v):
    y = x.astype(object)
    y.flat[0] = v
    return y


def _list(x, v):
    """x as nested lists, its first element replaced by v."""
    y = x.tolist()
    inner = y
    while isinstance(inner[0], list):
        inner = inner[0]
    inner[0] = v
    return y


NOT_INTEGERS = {
    "timedelta64": lambda x: (x.astype(np.int64) + 256).astype("m8[s]"),
    "datetime64": lambda x: x.astype(np.int64).astype("M8[s]"),
    "NaT": lambda x: _first(x.astype("m8[s]"), np.timedelta64("NaT", "s"), "m8[s]"),
    "record of int64": lambda x: as_record(x.astype(np.int64)),
    "record of 0.5 + x": lambda x: as_record(x + 0.5),
    "empty text": lambda x: np.array([], dtype=str),
    "sequence element": lambda x: _objects(x, Untouchable()),
    "1-element array element": lambda x: _objects(x, np.array([1])),
}


@pytest.mark.parametrize("form", NOT_INTEGERS)
def test_integer_argument_refuses_other_kinds(form):
    kw = reg.REGISTRY["sinusoidal_field_tensor_ek"](np.random.default_rng(0))
    kw["ind1"] = NOT_INTEGERS[form](kw["ind1"])
    Untouchable.reads = 0
    with pytest.raises(ValueError) as e:
        _function("sinusoidal_field_tensor_ek")(**kw)
    assert str(e.value) == INTEGRAL.format("ind1")
    assert Untouchable.reads == 0


# integral values outside the element type, whatever their kind, and their
# neighbours that are no integers
FIT_OR_NOT = [(np.float64, 2.0**70, "range"), (np.complex128, 2.0**70, "range"),
              (object, 2.0**70, "range"), (object, 2**70, "range"), (object, 1e300, "range"),
              (np.longdouble, np.longdouble(2.0**63), "range"), (np.float64, np.inf, "integral"),
              (np.complex128, 2.0**70 + 1j, "integral"), (object, -np.inf, "integral")]


@pytest.mark.parametrize("dtype,value,fault", FIT_OR_NOT, ids=[f"{np.dtype(d).name}-{v}" for d, v, _ in FIT_OR_NOT])
def test_one_message_for_one_fault(dtype, value, fault):
    kw = reg.REGISTRY["sinusoidal_galerkin_far_fill"](np.random.default_rng(0))
    kw["starts"] = _first(kw["starts"], value, dtype)
    with pytest.raises(ValueError) as e:
        _function("sinusoidal_galerkin_far_fill")(**kw)
    want = RANGE.format("starts", "int64") if fault == "range" else INTEGRAL.format("starts")
    assert str(e.value) == want


NUMBERS = "{} must hold numbers"
# (function, argument) of each element type that is no integer
NUMERIC_ARGS = [("somm_six_integrals_batch", "rho"), ("remainder_field_proj_batch", "obs"),
                ("bessel_j0_j1x_complex", "x"), ("razor_assemble_t1", "fall_a")]
NOT_NUMBERS = {
    "text": lambda x: x.astype(str),
    "bytes": lambda x: x.astype(bytes),
    "empty text": lambda x: x[:0].astype(str),
    "list with a string": lambda x: _list(x, str(x.flat[0])),
    "list with None": lambda x: _list(x, None),
    "object None": lambda x: _objects(x, None),
    "object text": lambda x: _objects(x, "0.5"),
    "object text scalar": lambda x: _objects(x, np.str_("0.5")),
    "object sequence": lambda x: _objects(x, Untouchable()),
    "object date": lambda x: _objects(x, np.datetime64(1, "s")),
    "timedelta64": lambda x: x.real.astype(np.int64).astype("m8[s]"),
    "datetime64": lambda x: x.real.astype(np.int64).astype("M8[s]"),
    "record": as_record,
}
TEXT_CASES = [(n, a, f) for n, a in NUMERIC_ARGS for f in NOT_NUMBERS]


@pytest.mark.parametrize("name,arg,form", TEXT_CASES, ids=[f"{n}-{a}-{f}" for n, a, f in TEXT_CASES])
def test_text_and_none_are_no_numbers(name, arg, form):
    """Float, complex and bool arguments: NumPy would read '0.3' as 0.3,
    None as NaN and 'False' as True."""
    kw = reg.REGISTRY[name](np.random.default_rng(0))
    kw[arg] = NOT_NUMBERS[form](kw[arg])
    Untouchable.reads = 0
    with pytest.raises(ValueError) as e:
        _function(name)(**kw)
    assert str(e.value) == NUMBERS.format(arg)
    assert Untouchable.reads == 0


@pytest.mark.parametrize("name,arg", NUMERIC_ARGS)
def test_object_numbers_convert_as_the_table(name, arg):
    """An object array of the same values (Python and NumPy numbers) gives
    the table's result to the bit."""
    kw = reg.REGISTRY[name](np.random.default_rng(0))
    want = _bits(_function(name)(**kw))
    x = kw[arg].astype(object)  # Python numbers
    x.flat[-1] = kw[arg].dtype.type(x.flat[-1])  # and a NumPy scalar
    kw[arg] = x
    assert _bits(_function(name)(**kw)) == want


class Raising:
    """An element each conversion of which raises `exc`."""

    def __init__(self, exc):
        self.exc = exc

    def _raise(self):
        raise self.exc

    __index__ = __float__ = __complex__ = __bool__ = _raise


ELEMENT_ARGS = NUMERIC_ARGS + [("sinusoidal_field_tensor_ek", "ind1"), ("assemble_Z_bspline", "support_seg")]
OWN = [KeyboardInterrupt("mine"), MemoryError("mine"), RuntimeError("mine"), OverflowError("mine")]
OWN_CASES = [(n, a, e) for n, a in ELEMENT_ARGS for e in OWN]


@pytest.mark.parametrize("name,arg,exc", OWN_CASES, ids=[f"{n}-{a}-{type(e).__name__}" for n, a, e in OWN_CASES])
def test_an_elements_own_exception_reaches_the_caller(name, arg, exc):
    """Ctrl-C inside an element's conversion is not swallowed, nor turned
    into a refusal of the argument."""
    kw = reg.REGISTRY[name](np.random.default_rng(0))
    kw[arg] = _objects(kw[arg], Raising(exc))
    with pytest.raises(type(exc)) as e:
        _function(name)(**kw)
    assert e.value is exc


def test_an_index_type_error_says_no_integer():
    kw = reg.REGISTRY["sinusoidal_field_tensor_ek"](np.random.default_rng(0))
    kw["ind1"] = _objects(kw["ind1"], Raising(TypeError("not an integer")))
    with pytest.raises(ValueError) as e:
        _function("sinusoidal_field_tensor_ek")(**kw)
    assert str(e.value) == INTEGRAL.format("ind1")
