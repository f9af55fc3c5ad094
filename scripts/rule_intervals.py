"""What a Gauss rule on the wrong interval does to each family that takes one.

Each function is called twice on the same small valid inputs (those of
tests/fuzz_registry.py, seed 0): once with its rule on the interval it expects
and once with the same rule mapped to the other interval ([0, 1] <-> [-1, 1];
nodes and weights both mapped, as a caller who mixes them up would). Neither
call complains. Printed per function: the relative error of the output entry
that is largest in the right call, |wrong - right| / |right| there, and the
ratio wrong / right. README.md's table of rule intervals holds these figures.

    .venv/bin/python scripts/rule_intervals.py
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import _accelerators  # noqa: E402
import _vicinal  # noqa: E402
import fuzz_registry as reg  # noqa: E402


def to_sym(t, w):
    """A rule on [0, 1] mapped to [-1, 1]."""
    return 2 * np.asarray(t) - 1, 2 * np.asarray(w)


def to_unit(x, w):
    """A rule on [-1, 1] mapped to [0, 1]."""
    return (np.asarray(x) + 1) / 2, np.asarray(w) / 2


def far_fill_ek_delta(**kw):
    """The extended-kernel delta alone: the _ek far fill minus the plain one
    (the only part of it that ek_gx, ek_gw reach)."""
    plain = {k: v for k, v in kw.items() if k not in ("src_a", "group_obs", "group_src", "ek_gx", "ek_gw")}
    return tuple(e - p for e, p in zip(_accelerators.sinusoidal_galerkin_far_fill_ek(**kw),
                                       _accelerators.sinusoidal_galerkin_far_fill(**plain)))


# function, its inputs, the rule arguments (nodes, weights), the interval they
# expect, and which part of the result to compare (None: every array of it).
CASES = [
    ("seg_seg_full_moments_bspline", reg.full_moments, [("gl_t", "gl_w")], "[0, 1]", None),
    ("bspline_assemble_offedge_block", lambda r: reg.offedge(r, "plain"), [("gl_t", "gl_w")],
     "[0, 1]", None),
    ("assemble_Z_enrich", reg.enrich, [("gl_t01", "gl_w01")], "[0, 1]", None),
    ("sinusoidal_field_tensor", reg.sinusoidal_tensor, [("gl_t", "gl_w")], "[-1, 1]", None),
    ("sinusoidal_galerkin_far_fill", lambda r: reg.sinusoidal_fill(r, with_out=False),
     [("gl_t", "gl_w")], "[-1, 1]", None),
    (far_fill_ek_delta, lambda r: reg.sinusoidal_fill(r, ek=True, with_out=False),
     [("ek_gx", "ek_gw")], "[-1, 1]", None),
    ("razor_seg_moments", lambda r: reg.razor_moments(r, ek=False), [("xg", "wg")], "[-1, 1]", 0),
    ("contour_engine_synth6", reg.REGISTRY["contour_engine_synth6"], [("gx", "gw")], "[-1, 1]", 0),
    ("below_six_integrals_batch", reg.ground_batch, [("gx", "gw"), ("gxc", "gwc")], "[-1, 1]", 0),
    ("transmitted_six_integrals_batch", lambda r: reg.ground_batch(r, transmitted=True),
     [("gx", "gw"), ("gxc", "gwc")], "[-1, 1]", 0),
    ("near_interface_six_batch", reg.REGISTRY["near_interface_six_batch"], [("gx", "gw")],
     "[-1, 1]", None),
]


def values(result, part):
    """The complex or real values of a result, flattened."""
    if part is not None:
        result = result[part]
    parts = result if isinstance(result, tuple) else (result,)
    return np.concatenate([np.ravel(p) for p in parts
                           if isinstance(p, np.ndarray) and p.dtype.kind in "fc" and p.size > 1]
                          or [np.ravel(parts[0])])


def main():
    print(f"{'function':34s} {'rule on':8s} {'error of the largest entry':>27s} {'wrong/right':>22s}")
    for name, build, rules, interval, part in CASES:
        if callable(name):
            fn, name = name, name.__name__
        else:
            fn = getattr(_accelerators, name, None) or getattr(_vicinal, name)
        right = build(np.random.default_rng(0))
        wrong = dict(right)
        for t, w in rules:
            wrong[t], wrong[w] = (to_sym if interval == "[0, 1]" else to_unit)(right[t], right[w])
        a, b = values(fn(**right), part), values(fn(**wrong), part)
        i = np.argmax(np.abs(a))
        err = abs(b[i] - a[i]) / abs(a[i])
        ratio = b[i] / a[i]
        print(f"{name:34s} {interval:8s} {err:27.2g} {ratio:22.3g}")


if __name__ == "__main__":
    main()
