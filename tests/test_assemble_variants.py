"""Weighted, swept and windowed B-spline assembly."""

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

import _accelerators as acc
from reference import einsum_Z

DIM = "array has incorrect number of dimensions: "


def einsum_weighted(J, supp, polys, wA, wPhi, omega, eps, mu):
    D = supp.shape[1] - 1
    ix = (supp[:, None, :, None], supp[None, :, None, :])
    Jg = J[:, :, ix[0], ix[1]]
    zA = np.einsum("map,nbq,pqmnab,mnab->mn", polys, polys, Jg, wA[ix])
    dpol = polys[:, :, 1:] * np.arange(1, D + 1)
    zPhi = np.einsum("map,nbq,pqmnab,mnab->mn", dpol, dpol, Jg[:D, :D], wPhi[ix])
    return 1j * omega * mu * zA - 1j * zPhi / (omega * eps)


def make_tables(rng, D, n_basis=9, N=8):
    """Bases on consecutive segments (as on a wire) plus a few random ones."""
    supp = np.array([[(m + a) % N for a in range(D + 1)] for m in range(n_basis)], np.int64)
    supp[-2:] = rng.integers(0, N, (2, D + 1))
    J = rng.normal(size=(D + 1, D + 1, N, N)) + 1j * rng.normal(size=(D + 1, D + 1, N, N))
    polys = rng.normal(size=(n_basis, D + 1, D + 1))
    tan = rng.normal(size=(N, 3))
    tan /= np.linalg.norm(tan, axis=1)[:, None]
    return J, supp, polys, tan


def tdot(ta, tb):
    return ta[:, 0][:, None] * tb[:, 0][None] + ta[:, 1][:, None] * tb[:, 1][None] + ta[:, 2][:, None] * tb[:, 2][None]


OM, EPS, MU = 2.0e9, 8.85e-12, 1.26e-6


# ---------------------------------------------------------------- weighted


@pytest.mark.parametrize("D", [1, 2])
def test_weighted_against_einsum(rng, D):
    J, supp, polys, _ = make_tables(rng, D)
    N = J.shape[-1]
    wA = rng.normal(size=(N, N)) + 1j * rng.normal(size=(N, N))
    wPhi = rng.normal(size=(N, N)) + 1j * rng.normal(size=(N, N))
    Z = acc.assemble_Z_bspline_weighted(J, supp, polys, wA, wPhi, OM, EPS, MU, D)
    ref = einsum_weighted(J, supp, polys, wA, wPhi, OM, EPS, MU)
    np.testing.assert_allclose(Z, ref, rtol=1e-12, atol=1e-13 * np.abs(ref).max())


def test_weighted_with_tangent_dots_is_dense(rng):
    J, supp, polys, tan = make_tables(rng, 2)
    td = tdot(tan, tan)
    Z = acc.assemble_Z_bspline_weighted(J, supp, polys, td.astype(complex), np.ones_like(td, complex), OM, EPS, MU, 2)
    ref = acc.assemble_Z_bspline(J, supp, polys, td, OM, EPS, MU, 2)
    np.testing.assert_allclose(Z, ref, rtol=1e-14, atol=1e-15 * np.abs(ref).max())


# ---------------------------------------------------------------- swept


@pytest.mark.parametrize("D", [1, 2])
def test_swept_is_a_loop_of_dense_calls(rng, D):
    J0, supp, polys, tan = make_tables(rng, D)
    tmir = tan * [1, 1, -1]  # mirrored tangents of an image term
    Js = np.stack([J0, 2 * J0.conj(), J0[::-1]])
    om = np.array([1e9, 2e9, 3.5e9])
    Z = acc.assemble_Z_bspline_swept(Js, supp, polys, tan, tmir, om, EPS, MU, D)
    assert Z.shape == (3, len(supp), len(supp))
    for kk in range(3):
        ref = einsum_Z(Js[kk], supp, polys, tdot(tan, tmir), om[kk], EPS, MU)
        np.testing.assert_allclose(Z[kk], ref, rtol=1e-12, atol=1e-13 * np.abs(ref).max())


def test_swept_frequency_scaling_and_empty(rng):
    J, supp, polys, tan = make_tables(rng, 1)
    polys[:, :, 0] = 0.0
    zA_only = acc.assemble_Z_bspline_swept(J[None], supp, polys, tan, tan, np.array([1.0]), np.inf, 1.0, 1)
    zPhi_only = acc.assemble_Z_bspline_swept(J[None], supp, polys, tan, tan, np.array([1.0]), 1.0, 0.0, 1)
    Z1 = acc.assemble_Z_bspline_swept(J[None], supp, polys, tan, tan, np.array([1.0]), 1.0, 1.0, 1)
    Z2 = acc.assemble_Z_bspline_swept(J[None], supp, polys, tan, tan, np.array([2.0]), 1.0, 1.0, 1)
    # doubling the frequency doubles the vector-potential part and halves the charge part
    np.testing.assert_allclose(Z2, 2 * zA_only + 0.5 * zPhi_only, rtol=1e-13, atol=1e-14 * np.abs(Z1).max())
    E = acc.assemble_Z_bspline_swept(np.zeros((0,) + J.shape, complex), supp, polys, tan, tan, np.zeros(0), 1.0, 1.0, 1)
    assert E.shape == (0, len(supp), len(supp))


# ---------------------------------------------------------------- windowed


def bases_touching(supp, lo, hi):
    return np.flatnonzero(np.any((supp >= lo) & (supp < hi), axis=1)).astype(np.int64)


def windowed_fill(J, supp, polys, tan, edges_i, edges_j, Z, weighted=None, scale=1.0):
    for i0, i1 in zip(edges_i[:-1], edges_i[1:]):
        for j0, j1 in zip(edges_j[:-1], edges_j[1:]):
            chunk = np.ascontiguousarray(J[:, :, i0:i1, j0:j1])
            mi, ni = bases_touching(supp, i0, i1), bases_touching(supp, j0, j1)
            if weighted is None:
                acc.assemble_Z_bspline_windowed(chunk, supp, polys, tan, mi, ni, i0, i1, j0, j1, OM, EPS, MU, Z)
            else:
                wA, wPhi = weighted
                acc.assemble_Z_bspline_weighted_windowed(
                    chunk, supp, polys, np.ascontiguousarray(wA[i0:i1, j0:j1]),
                    np.ascontiguousarray(wPhi[i0:i1, j0:j1]), mi, ni, i0, i1, j0, j1, OM, EPS, MU, scale, Z)
    return Z


@pytest.mark.parametrize("D", [1, 2])
def test_windowed_grid_equals_dense(rng, D):
    J, supp, polys, tan = make_tables(rng, D, n_basis=12, N=10)
    ref = acc.assemble_Z_bspline(J, supp, polys, tdot(tan, tan), OM, EPS, MU, D)
    # irregular 3 x 3 grid with one empty window row (3 == 3)
    Z = windowed_fill(J, supp, polys, tan, [0, 3, 3, 10], [0, 6, 7, 10], np.zeros_like(ref))
    assert np.max(np.abs(Z - ref)) <= 1e-13 * np.max(np.abs(ref))


@pytest.mark.parametrize("form", ["windowed", "weighted_windowed", "swept"])
@pytest.mark.parametrize("D", [1, 2])
def test_twins_agree_with_dense_bit_for_bit(rng, D, form):
    # Every form sums the same products in the same order, each rounded on
    # its own (no fused multiply-add): one window over all pairs added to a
    # zero Z, or each wavenumber of a sweep, gives the dense entries exactly.
    J, supp, polys, tan = make_tables(rng, D, n_basis=30, N=32)
    N, n = J.shape[-1], len(supp)
    idx = np.arange(n, dtype=np.int64)
    if form == "swept":
        tmir = tan * [1, 1, -1]
        Js = np.stack([J, rng.normal(size=J.shape) + 1j * rng.normal(size=J.shape)])
        om = np.array([OM, 3.3e9])
        got = acc.assemble_Z_bspline_swept(Js, supp, polys, tan, tmir, om, EPS, MU, D)
        for kk in range(2):
            ref = acc.assemble_Z_bspline(Js[kk], supp, polys, tdot(tan, tmir), om[kk], EPS, MU, D)
            assert np.array_equal(got[kk], ref)
        return
    ref = acc.assemble_Z_bspline(J, supp, polys, tdot(tan, tan), OM, EPS, MU, D)
    Z = np.zeros((n, n), complex)
    if form == "windowed":
        acc.assemble_Z_bspline_windowed(J, supp, polys, tan, idx, idx, 0, N, 0, N, OM, EPS, MU, Z)
    else:
        # A real weight and a unit scale change no bit of the products.
        acc.assemble_Z_bspline_weighted_windowed(J, supp, polys, tdot(tan, tan).astype(complex),
                                                 np.ones((N, N), complex), idx, idx, 0, N, 0, N,
                                                 OM, EPS, MU, 1.0, Z)
    assert np.array_equal(Z, ref)


def test_weighted_windowed_scale_and_image_subtraction(rng):
    J, supp, polys, tan = make_tables(rng, 2, n_basis=12, N=10)
    N = 10
    Jimg = rng.normal(size=J.shape) + 1j * rng.normal(size=J.shape)
    tmir = tan * [1, 1, -1]
    td_img = tdot(tan, tmir)
    # windowed free minus weighted-windowed image == dense(J) - swept(image, mirrored tangents)
    Z = windowed_fill(J, supp, polys, tan, [0, 4, 10], [0, 5, 10], np.zeros((12, 12), complex))
    Z = windowed_fill(Jimg, supp, polys, tan, [0, 4, 10], [0, 5, 10], Z,
                      weighted=(td_img.astype(complex), np.ones((N, N), complex)), scale=-1.0)
    ref = (acc.assemble_Z_bspline(J, supp, polys, tdot(tan, tan), OM, EPS, MU, 2)
           - acc.assemble_Z_bspline_swept(Jimg[None], supp, polys, tan, tmir, np.array([OM]), EPS, MU, 2)[0])
    assert np.max(np.abs(Z - ref)) <= 1e-13 * np.max(np.abs(ref))
    # complex scale: the window's share times scale
    one = windowed_fill(Jimg, supp, polys, tan, [0, 10], [0, 10], np.zeros((12, 12), complex),
                        weighted=(td_img.astype(complex), np.ones((N, N), complex)), scale=1.0)
    sc = windowed_fill(Jimg, supp, polys, tan, [0, 10], [0, 10], np.zeros((12, 12), complex),
                       weighted=(td_img.astype(complex), np.ones((N, N), complex)), scale=0.5 - 2j)
    np.testing.assert_allclose(sc, (0.5 - 2j) * one, rtol=1e-15, atol=1e-16 * np.abs(one).max())


def test_window_outside_support_adds_exact_zero(rng):
    J, supp, polys, tan = make_tables(rng, 1, n_basis=4, N=10)
    supp[:] = [[0, 1], [1, 2], [2, 3], [3, 4]]
    Z0 = rng.normal(size=(4, 4)) + 1j * rng.normal(size=(4, 4))
    Z = Z0.copy()
    chunk = np.ascontiguousarray(J[:, :, 6:9, 0:5])
    all4 = np.arange(4, dtype=np.int64)
    acc.assemble_Z_bspline_windowed(chunk, supp, polys, tan, all4, all4, 6, 9, 0, 5, OM, EPS, MU, Z)
    assert np.array_equal(Z, Z0)
    # i0 == i1: an empty window adds nothing either
    acc.assemble_Z_bspline_windowed(np.zeros((2, 2, 0, 5), complex), supp, polys, tan, all4, all4, 2, 2, 0, 5, OM, EPS, MU, Z)
    assert np.array_equal(Z, Z0)


def test_strided_Z_is_updated_in_place(rng):
    J, supp, polys, tan = make_tables(rng, 2)
    n = len(supp)
    base = rng.normal(size=(2 * n, 3 * n)) + 1j * rng.normal(size=(2 * n, 3 * n))
    before = base.copy()
    view = base[::2, 1::3]
    assert not view.flags.c_contiguous
    N = J.shape[-1]
    idx = np.arange(n, dtype=np.int64)
    acc.assemble_Z_bspline_windowed(J, supp, polys, tan, idx, idx, 0, N, 0, N, OM, EPS, MU, view)
    share = acc.assemble_Z_bspline(J, supp, polys, tdot(tan, tan), OM, EPS, MU, 2)
    np.testing.assert_allclose(base[::2, 1::3], before[::2, 1::3] + share, rtol=1e-13, atol=1e-14 * np.abs(share).max())
    mask = np.ones(base.shape, bool)
    mask[::2, 1::3] = False
    assert np.array_equal(base[mask], before[mask])


def test_Z_must_be_a_writeable_complex_array(rng):
    J, supp, polys, tan = make_tables(rng, 1, n_basis=3, N=4)
    idx = np.arange(3, dtype=np.int64)
    args = (J, supp, polys, tan, idx, idx, 0, 4, 0, 4, OM, EPS, MU)
    # a converted temporary would leave the caller's matrix unchanged while reporting success
    for bad in (np.zeros((3, 3)), np.zeros((3, 3), np.complex64), [[0j] * 3] * 3):
        with pytest.raises(TypeError):
            acc.assemble_Z_bspline_windowed(*args, bad)
    ro = np.zeros((3, 3), complex)
    ro.flags.writeable = False
    with pytest.raises(ValueError, match="^array is not writeable$"):
        acc.assemble_Z_bspline_windowed(*args, ro)


# ---------------------------------------------------------------- memory shared with Z

WINDOWED = {"assemble_Z_bspline_windowed": ["J_chunk", "support_seg", "polys", "tangents", "m_idx", "n_idx"],
            "assemble_Z_bspline_weighted_windowed": ["J_chunk", "support_seg", "polys", "wA_win", "wPhi_win",
                                                     "m_idx", "n_idx"]}
SCALE = 0.5 - 2j


def window_call(fn, n_basis=5, N=6, seed=11):
    """Keywords of a call of `fn` over the whole window [0, N) x [0, N), and
    its share by the NumPy references (added to Z by the call)."""
    J, supp, polys, tan = make_tables(np.random.default_rng(seed), 2, n_basis=n_basis, N=N)
    idx = np.arange(n_basis, dtype=np.int64)
    kw = dict(J_chunk=J, support_seg=supp, polys=polys, m_idx=idx, n_idx=idx[::-1].copy(),
              i0=0, i1=N, j0=0, j1=N, omega=OM, eps_=EPS, mu_=MU)
    if fn == "assemble_Z_bspline_windowed":
        kw["tangents"] = tan
        share = lambda k: einsum_Z(k["J_chunk"], supp, k["polys"], tdot(tan, tan), OM, EPS, MU)
    else:
        w = np.random.default_rng(seed + 1).normal(size=(2, N, N, 2)) @ [1, 1j]
        kw.update(wA_win=w[0], wPhi_win=w[1], scale=SCALE)
        share = lambda k: SCALE * einsum_weighted(k["J_chunk"], supp, k["polys"], w[0], w[1], OM, EPS, MU)
    return kw, share


def in_shared_buffer(x, n):
    """Copies of the input x and of a zero (n, n) complex Z in one buffer, Z
    starting one entry after x: the two share x's bytes from the 17th on."""
    buf = np.zeros(2 + max(x.nbytes, 16 * n * n) // 16, complex)
    Z = buf[1:1 + n * n].reshape(n, n)
    xv = buf.view(np.uint8)[:x.nbytes].view(x.dtype).reshape(x.shape)
    xv[...] = x
    return xv, Z, buf


@pytest.mark.parametrize("fn,name", [(fn, a) for fn, args in WINDOWED.items() for a in args])
def test_Z_sharing_an_input_is_refused(fn, name):
    # Each work item would add into bytes that other items read as moments,
    # weights, coefficients or indices.
    kw, _ = window_call(fn)
    kw[name], kw["Z"], buf = in_shared_buffer(kw[name], 5)
    before = buf.copy()
    with pytest.raises(RuntimeError) as ei:
        getattr(acc, fn)(**kw)
    assert str(ei.value) == f"{fn}: Z must not overlap {name}"
    assert np.array_equal(buf.view(np.uint8), before.view(np.uint8))


def self_overlapping(kind, n=5):
    base = np.zeros(n * n + 1, complex)
    if kind == "broadcast":
        Z = np.broadcast_to(base[:n], (n, n))
        Z.flags.writeable = True
        return Z, base
    strides = {"zero column stride": (16 * n, 0), "zero row stride": (0, 16),
               "rows sharing an entry": (16 * (n - 1), 16),
               "half-entry column stride": (16 * n, 8),
               "strides meeting at (3, -5)": (48, 80)}[kind]
    return as_strided(base, (n, n), strides), base


@pytest.mark.parametrize("fn", list(WINDOWED))
@pytest.mark.parametrize("kind", ["zero column stride", "zero row stride", "broadcast", "rows sharing an entry",
                                  "half-entry column stride", "strides meeting at (3, -5)"])
def test_Z_overlapping_itself_is_refused(fn, kind):
    # Two work items would read, add and write the same entry unsynchronised.
    n = 6 if kind.startswith("strides meeting") else 5
    kw, _ = window_call(fn, n_basis=n)
    kw["Z"], base = self_overlapping(kind, n)
    before = base.copy()
    with pytest.raises(RuntimeError) as ei:
        getattr(acc, fn)(**kw)
    assert str(ei.value) == f"{fn}: Z must not overlap itself"
    assert np.array_equal(base, before)


def legal_layout(kind, rng, n=5):
    """A view of distinct entries, and the array owning its memory."""
    if kind == "C":
        base = rng.normal(size=(n, n, 2)) @ [1, 1j]
        return base, base
    if kind == "Fortran":
        base = np.asfortranarray(rng.normal(size=(n, n, 2)) @ [1, 1j])
        return base, base
    if kind == "reversed":
        base = rng.normal(size=(2 * n, 2 * n, 2)) @ [1, 1j]
        return base[::-2, ::-2], base
    if kind == "transposed slice":
        base = rng.normal(size=(n, 3, 2 * n, 2)) @ [1, 1j]
        return base[:, 1, 1::2].T, base
    if kind == "24-byte records":
        base = np.zeros((n, n), [("a", "f8"), ("z", "c16")])
        base["z"] = rng.normal(size=(n, n, 2)) @ [1, 1j]
        return base["z"], base
    # Rows 80 bytes apart and columns 48: the entries interleave, but the
    # first coincidence, (3, -5), lies outside a 5 x 5 view.
    base = rng.normal(size=(34, 2)) @ [1, 1j]
    return as_strided(base, (n, n), (80, 48)), base


@pytest.mark.parametrize("fn", list(WINDOWED))
@pytest.mark.parametrize("kind", ["C", "Fortran", "reversed", "transposed slice", "24-byte records",
                                  "interleaved"])
def test_Z_layouts_of_distinct_entries_are_accepted(rng, fn, kind):
    kw, share = window_call(fn)
    Z, base = legal_layout(kind, rng)
    Z0 = Z.copy()
    raw = base.ravel(order="K").view(np.uint8)  # the owner's bytes in memory order
    assert np.shares_memory(raw, base)
    before = raw.copy()
    kw["Z"] = Z
    getattr(acc, fn)(**kw)
    # Same sums in another order than the einsum reference: rounding only.
    ref = share(kw)
    np.testing.assert_allclose(Z, Z0 + ref, rtol=1e-13, atol=1e-13 * np.abs(ref).max())
    touched = np.zeros(raw.size, bool)  # nothing outside the view's entries moved
    for i in range(5):
        for j in range(5):
            at = Z.ctypes.data + i * Z.strides[0] + j * Z.strides[1] - base.ctypes.data
            touched[at:at + 16] = True
    assert np.array_equal(raw[~touched], before[~touched])


def test_input_converted_by_the_binding_layer_may_share_Z(rng):
    # A strided polys is copied before the call: the copy cannot meet Z,
    # and the share uses the coefficients as they were when called.
    kw, share = window_call("assemble_Z_bspline_windowed")
    big = np.zeros((10, 5), complex)
    Z = big[:5]
    polys = big.view(np.float64).reshape(-1)[::2][:45].reshape(5, 3, 3)
    polys[...] = kw["polys"]
    assert not polys.flags.c_contiguous and np.shares_memory(polys, Z)
    kw.update(polys=polys, Z=Z)
    ref = share(dict(kw, polys=polys.copy()))
    Z0 = Z.copy()
    acc.assemble_Z_bspline_windowed(**kw)
    np.testing.assert_allclose(Z, Z0 + ref, rtol=1e-13, atol=1e-13 * np.abs(ref).max())


@pytest.mark.parametrize("fn", list(WINDOWED))
def test_memory_checks_come_last(fn):
    # A Z sharing J_chunk's memory is refused only after every other check,
    # and overlapping itself is told before sharing an input.
    kw, _ = window_call(fn)
    kw["J_chunk"], kw["Z"], _ = in_shared_buffer(kw["J_chunk"], 5)
    cases = [(dict(m_idx=np.array([1, 1])), f"{fn}: m_idx entries must be distinct"),
             (dict(i0=-1, i1=5), f"{fn}: i0 and j0 must be non-negative"),
             (dict(polys=np.zeros((5, 3, 2))), "polys.shape must be (n_basis, D+1, D+1)"),
             (dict(Z=as_strided(kw["Z"], (5, 5), (16, 16))), f"{fn}: Z must not overlap itself")]
    for change, msg in cases:
        with pytest.raises(RuntimeError) as ei:
            getattr(acc, fn)(**dict(kw, **change))
        assert str(ei.value) == msg


# ---------------------------------------------------------------- cancellation


# ---------------------------------------------------------------- safe-form refusals


def test_windowed_index_refusals(rng):
    J, supp, polys, tan = make_tables(rng, 1, n_basis=3, N=4)
    Z = np.zeros((3, 3), complex)
    ok = np.arange(3, dtype=np.int64)
    name = "assemble_Z_bspline_windowed"
    cases = [
        (dict(m_idx=np.array([0, 3])), f"{name}: m_idx entries must lie in [0, n_basis)"),
        (dict(n_idx=np.array([-1])), f"{name}: n_idx entries must lie in [0, n_basis)"),
        (dict(m_idx=np.array([1, 0, 1])), f"{name}: m_idx entries must be distinct"),
    ]
    for kw, msg in cases:
        a = dict(J_chunk=J, support_seg=supp, polys=polys, tangents=tan, m_idx=ok, n_idx=ok,
                 i0=0, i1=4, j0=0, j1=4, omega=1.0, eps_=1.0, mu_=1.0, Z=Z)
        a.update(kw)
        with pytest.raises(RuntimeError) as ei:
            acc.assemble_Z_bspline_windowed(**a)
        assert str(ei.value) == msg
    with pytest.raises(RuntimeError, match="i0 and j0 must be non-negative"):
        acc.assemble_Z_bspline_windowed(J, supp, polys, tan, ok, ok, -2, 2, 0, 4, 1.0, 1.0, 1.0, Z)
    # extents that overflow int64 are a shape mismatch, not undefined arithmetic
    with pytest.raises(RuntimeError, match=r"J_chunk\.shape"):
        acc.assemble_Z_bspline_windowed(J, supp, polys, tan, ok, ok, -(2**63), 2**63 - 1, 0, 4, 1.0, 1.0, 1.0, Z)
    assert np.all(Z == 0)


def test_weighted_and_swept_support_refusals(rng):
    J, supp, polys, tan = make_tables(rng, 1, n_basis=3, N=4)
    w = np.ones((4, 4), complex)
    bad = supp.copy()
    bad[1, 1] = 4
    with pytest.raises(RuntimeError, match="assemble_Z_bspline_weighted: support_seg entries"):
        acc.assemble_Z_bspline_weighted(J, bad, polys, w, w, 1.0, 1.0, 1.0, 1)
    with pytest.raises(RuntimeError, match="assemble_Z_bspline_weighted: support_seg entries"):
        acc.assemble_Z_bspline_weighted(J, supp, polys, w[:3, :3], w[:3, :3], 1.0, 1.0, 1.0, 1)
    with pytest.raises(RuntimeError, match="assemble_Z_bspline_swept: support_seg entries"):
        acc.assemble_Z_bspline_swept(J[None], bad, polys, tan, tan, np.ones(1), 1.0, 1.0, 1)
    with pytest.raises(RuntimeError, match=r"^polys\.shape must be \(n_basis, D\+1, D\+1\)$"):
        acc.assemble_Z_bspline_swept(J[None], supp, polys[:2], tan, tan, np.ones(1), 1.0, 1.0, 1)


# ---------------------------------------------------------------- error tables

Jd = np.zeros((2, 2, 3, 3), complex)
Sd = np.zeros((2, 2), np.int64)
Pd = np.zeros((2, 2, 2))
Wd = np.zeros((3, 3), complex)

WEIGHTED = dict(J=Jd, support_seg=Sd, polys=Pd, wA_all=Wd, wPhi_all=Wd, omega=1.0, eps=1.0, mu=1.0, max_d=1)
WEIGHTED_CASES = [
    (dict(max_d=3, J=np.zeros(1)), RuntimeError, "assemble_Z_bspline_weighted: max_d must be 1 or 2"),
    (dict(wA_all=np.zeros(3, complex), support_seg=np.zeros((2, 5), np.int64)), ValueError, DIM + "1; expected 2"),
    (dict(support_seg=np.zeros((2, 3), np.int64)), RuntimeError, "support_seg.shape(1) must equal D+1"),
    (dict(polys=np.zeros((3, 2, 2))), RuntimeError, "polys.shape must be (n_basis, D+1, D+1)"),
    (dict(J=np.zeros((2, 3, 3, 3), complex)), RuntimeError, "J.shape(0:2) must be (D+1, D+1)"),
    (dict(wPhi_all=np.zeros((3, 4), complex)), RuntimeError, "wA_all / wPhi_all shape mismatch"),
]

SWEPT = dict(J=Jd[None], support_seg=Sd, polys=Pd, tangents_row=np.zeros((3, 3)), tangents_col=np.zeros((3, 3)),
             omega_array=np.ones(1), eps=1.0, mu=1.0, max_d=1)
SWEPT_CASES = [
    (dict(max_d=0, J=np.zeros(1)), RuntimeError, "assemble_Z_bspline_swept: max_d must be 1 or 2"),
    (dict(J=Jd), ValueError, DIM + "4; expected 5"),
    (dict(omega_array=np.ones((1, 1)), support_seg=np.zeros((2, 5), np.int64)), ValueError, DIM + "2; expected 1"),
    (dict(support_seg=np.zeros((2, 3), np.int64), J=np.zeros((1, 2, 3, 3, 3), complex)), RuntimeError, "support_seg.shape(1) must equal D+1"),
    (dict(J=np.zeros((1, 2, 3, 3, 3), complex), omega_array=np.ones(2)), RuntimeError, "J.shape(1:3) must be (D+1, D+1)"),
    (dict(omega_array=np.ones(2), tangents_row=np.zeros((3, 2))), RuntimeError, "omega_array length must match J.shape(0)"),
    (dict(tangents_col=np.zeros((3, 2)), tangents_row=np.zeros((1, 3))), RuntimeError, "tangents_row / tangents_col shape must be (n_segs, 3)"),
    (dict(tangents_col=np.zeros((2, 3)), polys=np.zeros(1).reshape(1, 1, 1)), RuntimeError, "tangents_row / tangents_col must cover J's segment range"),
]

WIN = dict(J_chunk=Jd, support_seg=Sd, polys=Pd, tangents=np.zeros((3, 3)), m_idx=np.array([0]), n_idx=np.array([1]),
           i0=0, i1=3, j0=0, j1=3, omega=1.0, eps_=1.0, mu_=1.0, Z=np.zeros((2, 2), complex))
WIN_CASES = [
    (dict(support_seg=np.zeros(2, np.int64)), IndexError, "invalid axis: 1 (ndim = 1)"),
    (dict(support_seg=np.zeros((2, 4), np.int64), J_chunk=np.zeros(1)), RuntimeError, "assemble_Z_bspline_windowed: max_d must be 1 or 2"),
    (dict(J_chunk=np.zeros((2, 2, 3)), polys=np.zeros((3, 2, 2))), ValueError, DIM + "3; expected 4"),
    (dict(n_idx=np.zeros((1, 1), np.int64), polys=np.zeros((3, 2, 2))), ValueError, DIM + "2; expected 1"),
    (dict(polys=np.zeros((3, 2, 2)), J_chunk=np.zeros((2, 2, 2, 3))), RuntimeError, "polys.shape must be (n_basis, D+1, D+1)"),
    (dict(J_chunk=np.zeros((2, 2, 2, 3)), tangents=np.zeros((3, 2))), RuntimeError, "J_chunk.shape must be (D+1, D+1, i1-i0, j1-j0)"),
    (dict(i0=3, i1=0, J_chunk=np.zeros((2, 2, 0, 3))), RuntimeError, "J_chunk.shape must be (D+1, D+1, i1-i0, j1-j0), and the window must satisfy i0 <= i1 and j0 <= j1"),
    (dict(tangents=np.zeros((3, 2)), Z=np.zeros((5, 5), complex)), RuntimeError, "tangents.shape must be (n_segs, 3)"),
    (dict(tangents=np.zeros((2, 3)), Z=np.zeros((5, 5), complex)), RuntimeError, "tangents.shape(0) must cover the window's segment range"),
    (dict(Z=np.zeros((5, 2), complex)), RuntimeError, "Z.shape must be (n_basis, n_basis)"),
    (dict(Z=np.zeros((), complex)), IndexError, "invalid axis: 0 (ndim = 0)"),
    (dict(Z=np.zeros(2, complex)), IndexError, "invalid axis: 1 (ndim = 1)"),
    (dict(Z=np.zeros((2, 2, 1), complex)), ValueError, DIM + "3; expected 2"),
]

WWIN = {k: v for k, v in WIN.items() if k != "tangents"}
WWIN.update(wA_win=Wd, wPhi_win=Wd, scale=-1.0)
WWIN_CASES = [
    (dict(support_seg=np.zeros((2, 1), np.int64)), RuntimeError, "assemble_Z_bspline_weighted_windowed: max_d must be 1 or 2"),
    (dict(wPhi_win=np.zeros(3, complex), J_chunk=np.zeros((2, 2, 2, 3))), ValueError, DIM + "1; expected 2"),
    (dict(wA_win=np.zeros((3, 2), complex), Z=np.zeros((5, 5), complex)), RuntimeError, "wA_win.shape must be (i1-i0, j1-j0)"),
    (dict(wPhi_win=np.zeros((2, 3), complex), Z=np.zeros((5, 5), complex)), RuntimeError, "wPhi_win.shape must be (i1-i0, j1-j0)"),
    (dict(Z=np.zeros((2, 3), complex)), RuntimeError, "Z.shape must be (n_basis, n_basis)"),
]


@pytest.mark.parametrize(
    "fn,base,kwargs,exc,msg",
    [("assemble_Z_bspline_weighted", WEIGHTED) + c for c in WEIGHTED_CASES]
    + [("assemble_Z_bspline_swept", SWEPT) + c for c in SWEPT_CASES]
    + [("assemble_Z_bspline_windowed", WIN) + c for c in WIN_CASES]
    + [("assemble_Z_bspline_weighted_windowed", WWIN) + c for c in WWIN_CASES],
)
def test_errors(fn, base, kwargs, exc, msg):
    args = dict(base)
    args.update(kwargs)
    with pytest.raises(exc) as ei:
        getattr(acc, fn)(**args)
    assert str(ei.value) == msg


def test_keywords():
    acc.assemble_Z_bspline_windowed(**WIN)
    acc.assemble_Z_bspline_weighted_windowed(**WWIN, cancel_flag=0)
    acc.assemble_Z_bspline_weighted(**WEIGHTED, cancel_flag=0)
    with pytest.raises(TypeError):
        acc.assemble_Z_bspline_windowed(**{("eps" if k == "eps_" else k): v for k, v in WIN.items()})
    with pytest.raises(TypeError):
        acc.assemble_Z_bspline_weighted(**{("eps_" if k == "eps" else k): v for k, v in WEIGHTED.items()})
