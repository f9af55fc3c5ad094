"""The vector math each built module imports from libmvec (its `_ZGV*`
dynamic symbols) is limited to entries that give the same bits on every
x86-64 CPU with AVX2 and FMA. An entry built on an approximate reciprocal
(rcpps, rsqrtps and their kin, whose low bits differ between CPU makers and
models) would make the fingerprint hold on one machine and fail on another,
as libmvec's hypot once did. A new entry joins ALLOWED with its reason, after
the disassembly test below has passed for it."""
import ctypes
import shutil
import subprocess

import _accelerators
import _vicinal
import pytest

# Each entry: why it gives the same bits on every CPU with AVX2 and FMA.
ALLOWED = {
    "_ZGVdN4v_cos": "AVX2 variant: Cody-Waite reduction and polynomial by FMA, multiply and add "
                    "(each correctly rounded on every CPU), no approximate instruction; "
                    "every CPU with AVX2 and FMA runs this variant",
    "_ZGVdN4v_sin": "AVX2 variant: the cosine's scheme; no approximate instruction",
    "_ZGVbN2v_cos": "SSE4.1 variant: the same reduction and polynomial in two lanes; "
                    "no approximate instruction, chosen on every CPU with SSE4.1",
    "_ZGVbN2v_sin": "SSE4.1 variant: the two-lane sine; no approximate instruction",
}
APPROXIMATE = ("rcp", "rsqrt")  # also matches vrcpps, vrcp14pd, vrsqrtps, ...


def vector_imports(path):
    out = subprocess.run(["nm", "-D", "--undefined-only", path], capture_output=True,
                         text=True, check=True).stdout
    return {line.split()[-1].split("@")[0] for line in out.splitlines()
            if line.split() and line.split()[-1].startswith("_ZGV")}


def imported_by_both():
    return vector_imports(_accelerators.__file__) | vector_imports(_vicinal.__file__)


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm (binutils) is not installed")
@pytest.mark.parametrize("module", [_accelerators, _vicinal], ids=lambda m: m.__name__)
def test_only_allowed_vector_math_is_imported(module):
    extra = vector_imports(module.__file__) - set(ALLOWED)
    assert not extra, (f"{module.__name__} imports vector math not known to give the same bits "
                       f"on every CPU: {sorted(extra)}")


class DlInfo(ctypes.Structure):
    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]


def main_path(symbol):
    """Instructions of the variant the dynamic linker picked for `symbol` on
    this machine (dlsym resolves the ifunc), from its entry to its first
    return: the path every ordinary lane takes (special lanes call the scalar
    function)."""
    addr = ctypes.cast(getattr(ctypes.CDLL("libmvec.so.1"), symbol), ctypes.c_void_p).value
    info = DlInfo()
    assert ctypes.CDLL(None).dladdr(ctypes.c_void_p(addr), ctypes.byref(info))
    start = addr - info.dli_fbase
    text = subprocess.run(
        ["objdump", "-d", "--no-show-raw-insn", f"--start-address={start}",
         f"--stop-address={start + 0x2000}", info.dli_fname.decode()],
        capture_output=True, text=True, check=True).stdout
    ops = []
    for line in text.splitlines():
        parts = line.split("\t")
        if len(parts) >= 2 and parts[0].strip().endswith(":"):
            ops.append(parts[1].split()[0])
            if ops[-1] == "ret":
                return ops
    raise AssertionError(f"no return found in {symbol}'s first 8 KiB")


@pytest.mark.skipif(shutil.which("objdump") is None, reason="objdump (binutils) is not installed")
@pytest.mark.parametrize("symbol", sorted(ALLOWED))
def test_allowed_entries_use_no_approximate_instruction(symbol):
    if symbol not in imported_by_both():
        pytest.skip(f"{symbol} is not imported by this build")
    ops = main_path(symbol)
    assert len(ops) > 10, ops
    bad = sorted({op for op in ops if op.lstrip("v").startswith(APPROXIMATE)})
    assert not bad, f"{symbol} on this CPU uses {bad}: its last bits depend on the CPU"
