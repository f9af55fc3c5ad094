"""The cancellation protocol of every entry that takes `cancel_flag`: a flag
set before the call stops it without writing the flag or any caller array; a
flag word that holds 0 lets the call finish with its undisturbed result; a
flag set while the call runs (by a thread that gets the interpreter lock only
when the call releases it) stops it with whole work items only; the default
0 is never read; a value that cannot be the address of a readable flag word
is refused; an empty problem has no work item and never reads the flag."""
import ctypes
import re

import numpy as np
import pytest

import _accelerators as acc
import fuzz_registry
from harness import FLAG_REFUSAL, NOT_A_FLAG_WORD, is_mapped, stop_during_call


def _bspline_tables(rng, n_basis, D=2):
    N = n_basis + D
    supp = np.stack([np.arange(n_basis) + a for a in range(D + 1)], axis=1).astype(np.int64)
    J = rng.normal(size=(D + 1, D + 1, N, N)) + 1j * rng.normal(size=(D + 1, D + 1, N, N))
    polys = rng.normal(size=(n_basis, D + 1, D + 1))
    return J, supp, polys, N


def dense(rng, n):
    J, supp, polys, N = _bspline_tables(rng, n)
    return dict(J=J, support_seg=supp, polys=polys, td_all=rng.uniform(-1, 1, (N, N)), omega=2.0,
                eps=0.5, mu=0.7, max_d=2), None


def dense_weighted(rng, n):
    J, supp, polys, N = _bspline_tables(rng, n)
    w = rng.normal(size=(2, N, N)) + 1j * rng.normal(size=(2, N, N))
    return dict(J=J, support_seg=supp, polys=polys, wA_all=w[0], wPhi_all=w[1], omega=2.0,
                eps=0.5, mu=0.7, max_d=2), None


def windowed(rng, n):
    J, supp, polys, N = _bspline_tables(rng, n)
    idx = np.arange(n, dtype=np.int64)
    Z = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    return dict(J_chunk=J, support_seg=supp, polys=polys, tangents=np.tile([0.0, 0.6, 0.8], (N, 1)),
                m_idx=idx, n_idx=idx, i0=0, i1=N, j0=0, j1=N, omega=2.0, eps_=0.5, mu_=0.7,
                Z=Z), "Z"


def weighted_windowed(rng, n):
    J, supp, polys, N = _bspline_tables(rng, n)
    idx = np.arange(n, dtype=np.int64)
    w = rng.normal(size=(2, N, N)) + 1j * rng.normal(size=(2, N, N))
    Z = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    return dict(J_chunk=J, support_seg=supp, polys=polys, wA_win=w[0], wPhi_win=w[1], m_idx=idx,
                n_idx=idx, i0=0, i1=N, j0=0, j1=N, omega=2.0, eps_=0.5, mu_=0.7,
                scale=-1.0 + 0.5j, Z=Z), "Z"


def offedge(variant):
    def make(rng, n):
        # n bases on both sides, or (nI, nJ)
        nI, nJ = (n, n) if np.isscalar(n) else n
        D, nS = 2, max(nI, nJ) + 2
        t, w = np.polynomial.legendre.leggauss(8)
        segl_I = rng.uniform([-1, -1, 0.4], [1, 1, 1.5], (nS, 3))
        segl_J = rng.uniform([1.5, -1, 0.4], [3, 1, 1.5], (nS, 3))
        segr_I = segl_I + rng.uniform(-0.3, 0.3, (nS, 3))
        segr_J = segl_J + rng.uniform(-0.3, 0.3, (nS, 3))
        unit = lambda v: v / np.linalg.norm(v, axis=1)[:, None]  # noqa: E731
        def supp(m):
            return np.stack([np.arange(m) + a for a in range(D + 1)], axis=1).astype(np.int64)
        kw = dict(supp_I=supp(nI), polys_I=rng.normal(size=(nI, 3, 3)), segl_I=segl_I, segr_I=segr_I,
                  tan_I=unit(segr_I - segl_I), supp_J=supp(nJ), polys_J=rng.normal(size=(nJ, 3, 3)),
                  segl_J=segl_J, segr_J=segr_J, tan_J=unit(segr_J - segl_J), a_squared=1e-4,
                  k=2.7, omega=3.0, eps=0.5, mu=0.7, max_d=D, gl_t=(t + 1) / 2, gl_w=w / 2)
        if variant.endswith("ek"):
            kw.update(group_I=np.arange(nS) % 3, group_J=np.arange(nS) % 2, a_ek=0.08)
        if variant.startswith("refl"):
            kw.update(eps_t=7.0 - 3.0j, phi_c0=0.4 + 0.1j, phi_c1=-0.6 + 0.2j)
        return kw, None

    return make


def remainder_halfspace(rng, n):
    kw = fuzz_registry.remainder_halfspace(rng, n)
    del kw["cancel_flag"]
    return kw, None


def remainder_block(rng, n):
    kw = fuzz_registry.remainder_block(rng, n + 2)
    del kw["cancel_flag"]
    # bands of four observer segments, two regions each: stops land between bands too
    kw["max_jf_bytes"] = 4 * kw["W_obs"].shape[0] ** 2 * kw["src_nodes"].shape[0] * 16
    return kw, None


def remainder_block_empty(nsI, nI):
    def make(rng, n):
        from remainder_inputs import make_block
        kw, _ = remainder_block(rng, 4)
        kw.update(make_block(rng, d=1, nsI=max(nsI, 1), nI=nI))
        if nsI == 0:
            kw.update(obs_nodes=kw["obs_nodes"][:0], obs_tang=kw["obs_tang"][:0],
                      W_obs=kw["W_obs"][:, :0])
        return kw, None
    return make


def somm_six(rng, n):
    return dict(eps_t=10 - 5j, k2=2 * np.pi, rho=rng.uniform(0.1, 3.0, n),
                h=rng.uniform(0.1, 1.0, n), rtol=1e-6), None


def sinusoidal_tensor(variant):
    def make(rng, n):
        return fuzz_registry.sinusoidal_tensor(rng, variant, M=n, N=n), None
    return make


def sinusoidal_fill(ek, with_out=False):
    def make(rng, n):
        kw = fuzz_registry.sinusoidal_fill(rng, ek=ek, n_seg=n, N=n, with_out=with_out)
        return kw, "out" if with_out else None
    return make


def razor(k):
    def make(rng, n):
        kw = fuzz_registry.razor_moments(rng, k=k, n_obs=4 * n, n_seg=max(2 * n, 1))
        del kw["cancel_flag"]
        return kw, None
    return make


# case -> builder(rng, size) returning (keyword arguments, name of the
# caller's in-place output or None); `size` is the number of bases. A case is
# the function's name, with a bracketed suffix for a second way to call it.
ENTRIES = {
    "assemble_Z_bspline": dense,
    "assemble_Z_bspline_weighted": dense_weighted,
    "assemble_Z_bspline_windowed": windowed,
    "assemble_Z_bspline_weighted_windowed": weighted_windowed,
    "bspline_assemble_offedge_block": offedge("plain"),
    "bspline_assemble_offedge_block_refl": offedge("refl"),
    "bspline_assemble_offedge_block_ek": offedge("ek"),
    "bspline_assemble_offedge_block_refl_ek": offedge("refl_ek"),
    "remainder_field_proj_batch": remainder_halfspace,
    "sommerfeld_remainder_bspline_Q": remainder_block,
    "somm_six_integrals_batch": somm_six,
    "sinusoidal_field_tensor": sinusoidal_tensor(""),
    "sinusoidal_field_tensor_refl": sinusoidal_tensor("refl"),
    "sinusoidal_field_tensor_ek": sinusoidal_tensor("ek"),
    "sinusoidal_field_tensor_ek_refl": sinusoidal_tensor("ek_refl"),
    "sinusoidal_galerkin_far_fill": sinusoidal_fill(False),
    "sinusoidal_galerkin_far_fill_ek": sinusoidal_fill(True),
    "sinusoidal_galerkin_far_fill[out]": sinusoidal_fill(False, with_out=True),
    "sinusoidal_galerkin_far_fill_ek[out]": sinusoidal_fill(True, with_out=True),
    "razor_seg_moments": razor(2.0),
    "razor_seg_moments_cplx": razor(2.0 - 0.3j),
}
# Entries that keep the interpreter lock for the whole call: only a flag set
# before the call can stop them.
HOLDS_LOCK = {"somm_six_integrals_batch"}

# The empty-problem column: builders of problems with no work item, which
# return normally under a set flag; size 0 where that empties every side.
EMPTY = {name: [lambda rng, make=make: make(rng, 0)] for name, make in ENTRIES.items()}
for _name in ENTRIES:
    if _name.startswith("bspline_assemble_offedge_block"):
        EMPTY[_name] = [lambda rng, make=ENTRIES[_name], s=s: make(rng, s)
                        for s in [(0, 3), (4, 0), (0, 0)]]
EMPTY["sommerfeld_remainder_bspline_Q"] = [lambda rng, m=remainder_block_empty(nsI, nI): m(rng, 0)
                                           for nsI, nI in [(0, 0), (0, 3)]]
EMPTY_CASES = [(name, i) for name in sorted(EMPTY) for i in range(len(EMPTY[name]))]


def _function(case):
    return case.split("[")[0]


def _snapshot(kw, inplace):
    return np.array(kw[inplace]) if inplace else None


def _unchanged(kw, inplace, before):
    return inplace is None or np.array_equal(np.asarray(kw[inplace]), before)


def cancellable_functions(module):
    return sorted(n for n, f in vars(module).items()
                  if callable(f) and f.__doc__ and re.search(r"\bcancel_flag\b", f.__doc__.split("\n")[0]))


def test_every_cancellable_function_is_covered():
    assert cancellable_functions(acc) == sorted({_function(c) for c in ENTRIES})


def _call(name, kw, flag=None):
    kw = dict(kw)
    if flag is not None:
        kw["cancel_flag"] = flag
    return getattr(acc, _function(name))(**kw)


def _result(name, kw, inplace, flag=None):
    out = _call(name, kw, flag)
    return np.array(kw[inplace]) if inplace else out


@pytest.mark.parametrize("name", sorted(ENTRIES))
def test_preset_flag_stops_before_any_write(name):
    kw, inplace = ENTRIES[name](np.random.default_rng(3), 12)
    before = _snapshot(kw, inplace)
    flag = ctypes.c_int32(7)
    with pytest.raises(acc.AcceleratorAborted) as ei:
        _call(name, kw, ctypes.addressof(flag))
    assert ei.value.args == ("accelerator solve aborted",)
    assert str(ei.value) == "accelerator solve aborted"
    assert flag.value == 7  # the call only reads the word
    assert _unchanged(kw, inplace, before)


def _same(a, b):
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    return np.array_equal(np.asarray(a), np.asarray(b))


@pytest.mark.parametrize("name", sorted(ENTRIES))
def test_clear_flag_word_lets_the_call_finish(name):
    kw, inplace = ENTRIES[name](np.random.default_rng(8), 6)
    plain_kw, _ = ENTRIES[name](np.random.default_rng(8), 6)
    flag = ctypes.c_int32(0)
    got = _result(name, kw, inplace, ctypes.addressof(flag))
    assert _same(got, _result(name, plain_kw, inplace))


@pytest.mark.parametrize("name, i", EMPTY_CASES)
def test_empty_problem_never_reads_the_flag(name, i):
    kw, inplace = EMPTY[name][i](np.random.default_rng(9))
    before = _snapshot(kw, inplace)
    flag = ctypes.c_int32(1)
    out = _call(name, kw, ctypes.addressof(flag))
    arrays = out if isinstance(out, (tuple, list)) else [out] if out is not None else []
    assert all(np.asarray(a).size == 0 or not np.asarray(a).any() for a in arrays)
    assert _unchanged(kw, inplace, before)


@pytest.mark.parametrize("name", sorted(ENTRIES))
def test_zero_flag_is_never_read(name):
    # 0 is not an address: a call that read it would crash.
    kw, inplace = ENTRIES[name](np.random.default_rng(4), 5)
    _call(name, kw, 0)


@pytest.mark.parametrize("name", sorted(ENTRIES))
def test_stop_during_the_call(name):
    if name in HOLDS_LOCK:
        pytest.skip("keeps the interpreter lock: no other thread can set the flag meanwhile")
    """Grow the problem until the stop lands inside the call. A call that
    returns must return what an undisturbed call returns; one that stops
    leaves every caller element either untouched or fully added."""
    for size in (200, 400, 800):
        kw, inplace = ENTRIES[name](np.random.default_rng(5), size)
        start = _snapshot(kw, inplace)
        undisturbed, _ = ENTRIES[name](np.random.default_rng(5), size)
        full = _result(name, undisturbed, inplace)
        outcome, result = stop_during_call(lambda cancel_flag: _call(name, kw, cancel_flag),
                                           acc.AcceleratorAborted)
        if outcome == "returned":
            assert _same(np.asarray(kw[inplace]) if inplace else result, full)
            continue
        if inplace:
            Z = np.asarray(kw[inplace])
            assert np.all((Z == start) | (Z == full))
            assert not np.array_equal(Z, full)
        return
    pytest.fail(f"{name}: no stop landed inside the call up to {size} bases")


@pytest.mark.parametrize("name", sorted(ENTRIES))
@pytest.mark.parametrize("value", NOT_A_FLAG_WORD)
def test_values_that_are_no_flag_word_are_refused(name, value):
    # Reading through any of them would kill the interpreter.
    if is_mapped(value):
        pytest.skip(f"{value:#x} is mapped in this process")
    kw, inplace = ENTRIES[name](np.random.default_rng(6), 4)
    before = _snapshot(kw, inplace)
    with pytest.raises(ValueError) as e:
        _call(name, kw, value)
    assert str(e.value) == FLAG_REFUSAL
    assert _unchanged(kw, inplace, before)
