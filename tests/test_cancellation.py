"""The cancellation protocol of every entry that takes `cancel_flag`: a flag
set before the call stops it without writing the flag or any caller array; a
flag set while the call runs (by a thread that gets the interpreter lock only
when the call releases it) stops it with whole work items only; the default
0 is never read."""
import ctypes
import re

import numpy as np
import pytest

import _accelerators as acc
import fuzz_registry
from harness import stop_during_call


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
        D, nS = 2, n + 2
        t, w = np.polynomial.legendre.leggauss(8)
        segl_I = rng.uniform([-1, -1, 0.4], [1, 1, 1.5], (nS, 3))
        segl_J = rng.uniform([1.5, -1, 0.4], [3, 1, 1.5], (nS, 3))
        segr_I = segl_I + rng.uniform(-0.3, 0.3, (nS, 3))
        segr_J = segl_J + rng.uniform(-0.3, 0.3, (nS, 3))
        unit = lambda v: v / np.linalg.norm(v, axis=1)[:, None]  # noqa: E731
        supp = np.stack([np.arange(n) + a for a in range(D + 1)], axis=1).astype(np.int64)
        kw = dict(supp_I=supp, polys_I=rng.normal(size=(n, 3, 3)), segl_I=segl_I, segr_I=segr_I,
                  tan_I=unit(segr_I - segl_I), supp_J=supp, polys_J=rng.normal(size=(n, 3, 3)),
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
    return kw, None


# name -> builder(rng, size) returning (keyword arguments, name of the
# caller's in-place output or None); `size` is the number of bases.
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
}


def cancellable_functions(module):
    return sorted(n for n, f in vars(module).items()
                  if callable(f) and f.__doc__ and re.search(r"\bcancel_flag\b", f.__doc__.split("\n")[0]))


def test_every_cancellable_function_is_covered():
    assert cancellable_functions(acc) == sorted(ENTRIES)


def _call(name, kw, flag=None):
    kw = dict(kw)
    if flag is not None:
        kw["cancel_flag"] = flag
    return getattr(acc, name)(**kw)


@pytest.mark.parametrize("name", sorted(ENTRIES))
def test_preset_flag_stops_before_any_write(name):
    kw, inplace = ENTRIES[name](np.random.default_rng(3), 12)
    before = kw[inplace].copy() if inplace else None
    flag = ctypes.c_int32(7)
    with pytest.raises(acc.AcceleratorAborted) as ei:
        _call(name, kw, ctypes.addressof(flag))
    assert ei.value.args == ("accelerator solve aborted",)
    assert flag.value == 7  # the call only reads the word
    if inplace:
        assert np.array_equal(kw[inplace], before)


@pytest.mark.parametrize("name", sorted(ENTRIES))
def test_zero_flag_is_never_read(name):
    # 0 is not an address: a call that read it would crash.
    kw, inplace = ENTRIES[name](np.random.default_rng(4), 5)
    _call(name, kw, 0)


@pytest.mark.parametrize("name", sorted(ENTRIES))
def test_stop_during_the_call(name):
    """Grow the problem until the stop lands inside the call. A call that
    returns must return what an undisturbed call returns; one that stops
    leaves every caller element either untouched or fully added."""
    for size in (200, 400, 800):
        kw, inplace = ENTRIES[name](np.random.default_rng(5), size)
        start = kw[inplace].copy() if inplace else None
        undisturbed = dict(kw)
        if inplace:
            undisturbed[inplace] = start.copy()
        full = _call(name, undisturbed)
        if inplace:
            full = undisturbed[inplace]
        outcome, result = stop_during_call(lambda cancel_flag: _call(name, kw, cancel_flag),
                                           acc.AcceleratorAborted)
        if outcome == "returned":
            assert np.array_equal(kw[inplace] if inplace else result, full)
            continue
        if inplace:
            Z = kw[inplace]
            assert np.all((Z == start) | (Z == full))
            assert not np.array_equal(Z, full)
        return
    pytest.fail(f"{name}: no stop landed inside the call up to {size} bases")


@pytest.mark.parametrize("name", sorted(ENTRIES))
@pytest.mark.parametrize("value", [1, True, 65535])
def test_small_flag_values_are_refused(name, value):
    # A switch or a count is not the address of a flag word: reading through
    # it would kill the interpreter.
    kw, inplace = ENTRIES[name](np.random.default_rng(6), 4)
    before = kw[inplace].copy() if inplace else None
    with pytest.raises(ValueError, match="^cancel_flag must be 0 or the address of the host's "
                                         "32-bit flag word, not a small integer$"):
        _call(name, kw, value)
    if inplace:
        assert np.array_equal(kw[inplace], before)
