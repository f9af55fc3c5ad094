"""No fused multiply-add instruction in either built module. The build asks
for unfused arithmetic (-ffp-contract=off), so every product is rounded
before it is added, as the host's NumPy twins round it; yet g++ 12 turns
alternating add/subtract lanes of complex arithmetic into vfmaddsub and
vfmsubadd whenever the FMA instructions are enabled, whatever the
contraction setting. The modules are therefore built without them, and this
test reads every instruction of both shared objects to keep it so. A
fused multiply-add the sources ask for by name (std::fma) goes through
libm's fma, which rounds once on every CPU. (libmvec's own FMA use lies in
libmvec, not here: tests/test_vector_math.py vets it.)"""
import re
import shutil
import subprocess

import _accelerators
import _vicinal
import pytest

# Mnemonic -> why it may appear. An entry is for an instruction the sources
# ask for on purpose (an intrinsic), never for a contraction.
ALLOWED = {}
# vfmadd*, vfmsub*, vfnmadd*, vfnmsub*, vfmaddsub*, vfmsubadd*; FMA3, FMA4
# and EVEX forms alike.
FMA = re.compile(r"^vfn?m(add|sub)")


def mnemonics(path):
    text = subprocess.run(["objdump", "-d", "--no-show-raw-insn", path], capture_output=True,
                          text=True, check=True).stdout
    ops = []
    for line in text.splitlines():
        parts = line.split("\t")
        if len(parts) >= 2 and parts[0].strip().endswith(":") and parts[1].strip():
            ops.append(parts[1].split()[0])
    return ops


@pytest.mark.skipif(shutil.which("objdump") is None, reason="objdump (binutils) is not installed")
@pytest.mark.parametrize("module", [_accelerators, _vicinal], ids=lambda m: m.__name__)
def test_no_fused_multiply_add_instruction(module):
    ops = mnemonics(module.__file__)
    # The parse must see the module's vector arithmetic, or an empty list
    # would pass for the wrong reason.
    assert len(ops) > 1000 and "vmulpd" in ops
    fused = sorted({op for op in ops if FMA.match(op)} - set(ALLOWED))
    counts = {op: ops.count(op) for op in fused}
    assert not fused, f"{module.__name__} contains fused multiply-adds: {counts}"
