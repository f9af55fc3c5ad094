import glob
import importlib
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import _accelerators as acc

# Attributes of the module in the order start-up adds them.
EXPECTED_ORDER = [
    "AcceleratorAborted",
    "BSPLINE_MAX_N_QP",
    "BSPLINE_SAME_EDGE_MAX_N_QP",
    "seg_seg_reg_moments_bspline_swept",
    "seg_seg_reg_moments_bspline_swept_ek",
    "seg_seg_full_moments_bspline",
    "seg_seg_full_moments_bspline_cplx",
    "seg_seg_full_moments_bspline_swept",
    "seg_seg_full_moments_bspline_ek",
    "seg_seg_full_moments_bspline_swept_ek",
    "seg_seg_static_moments_bspline_uniform",
    "seg_seg_static_moments_bspline_uniform_ek",
    "assemble_Z_bspline_weighted_windowed",
    "assemble_Z_bspline_windowed",
    "assemble_Z_bspline",
    "assemble_Z_bspline_weighted",
    "assemble_Z_bspline_swept",
    "bspline_assemble_offedge_block",
    "bspline_assemble_offedge_block_refl",
    "bspline_assemble_offedge_block_ek",
    "bspline_assemble_offedge_block_refl_ek",
    "assemble_Z_enrich",
    "remainder_field_proj_batch",
    "sommerfeld_remainder_bspline_Q",
    "contour_engine_568",
    "below_fills_568",
    "transmitted_fills_568",
    "bessel_j0_j1x_complex",
    "contour_engine_sommerfeld_identity",
    "contour_engine_synth6",
    "below_six_integrals_batch",
    "remainder_field_proj_batch_below",
    "transmitted_integrand_six",
    "transmitted_six_integrals_batch",
    "transmitted_field_proj_batch",
]


def test_attribute_order_and_no_docstring():
    names = [n for n in vars(acc) if not n.startswith("__")]
    assert names == EXPECTED_ORDER
    assert acc.__doc__ is None


def test_constants():
    assert acc.BSPLINE_MAX_N_QP == 2**64 - 1
    assert acc.BSPLINE_SAME_EDGE_MAX_N_QP == 8
    assert type(acc.BSPLINE_MAX_N_QP) is int
    assert type(acc.BSPLINE_SAME_EDGE_MAX_N_QP) is int


def test_abort_exception_type():
    exc = acc.AcceleratorAborted
    assert issubclass(exc, Exception)
    assert not issubclass(exc, (RuntimeError, ValueError))
    assert exc.__module__ == "_accelerators"
    assert exc.__qualname__ == "AcceleratorAborted"
    assert exc.__doc__ is None


def test_reimport_returns_completed_module():
    # In a fresh interpreter so the test's own module object stays untouched.
    code = textwrap.dedent(
        """
        import sys
        import _accelerators as a
        f = a.seg_seg_full_moments_bspline
        del sys.modules["_accelerators"]
        import _accelerators as b
        assert a is b
        assert b.seg_seg_full_moments_bspline is f
        # a second registration would have added an overload
        assert "Overloaded" not in f.__doc__
        """
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def _other_interpreters():
    # Collected at import time: without pyenv there is simply nothing to try.
    root = ""
    if shutil.which("pyenv"):
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip()
    root = root or os.path.expanduser("~/.pyenv")
    found = []
    for minor in ("3.11", "3.13"):
        cands = sorted(glob.glob(os.path.join(root, "versions", f"{minor}.*", "bin", f"python{minor}")))
        if cands:
            found.append(cands[-1])
    return found


# Both extension modules start up in the same frame.
MODULES = ["_accelerators", "_vicinal"]


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("python", _other_interpreters() or [None])
def test_other_interpreter_version_refused(python, module):
    if python is None:
        pytest.skip("no CPython 3.11 or 3.13 installed under pyenv")
    path = importlib.import_module(module).__file__
    code = textwrap.dedent(
        f"""
        import importlib.util, os, sys
        sys.setdlopenflags(os.RTLD_LAZY)  # symbols of 3.12 may be absent
        spec = importlib.util.spec_from_file_location({module!r}, {path!r})
        try:
            importlib.util.module_from_spec(spec)
        except ImportError as e:
            print(e)
        else:
            print("imported")
        """
    )
    out = subprocess.run([python, "-c", code], capture_output=True, text=True, check=True).stdout
    version = subprocess.run(
        [python, "-c", "import sys; print(sys.version)"], capture_output=True, text=True, check=True
    ).stdout.strip()
    assert out.strip() == (
        "Python version mismatch: module was compiled for Python 3.12, "
        f"but the interpreter version is incompatible: {version}."
    )


@pytest.mark.parametrize("module", MODULES)
def test_subinterpreter_refused(module):
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interp = interpreters.create()
    try:
        r, w = os.pipe()
        code = textwrap.dedent(
            f"""
            import os
            try:
                import {module}
                msg = b"imported"
            except ImportError as e:
                msg = str(e).encode()
            os.write({w}, msg)
            """
        )
        interpreters.run_string(interp, code)
        msg = os.read(r, 4096).decode()
        os.close(r)
        os.close(w)
    finally:
        interpreters.destroy(interp)
    assert msg != "imported"
    assert "does not support loading in subinterpreters" in msg
