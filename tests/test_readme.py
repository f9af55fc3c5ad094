"""The README's worked calls run as written, and its feature-flag table names
exactly the flags the modules carry. Each python block checks its own result
against an independent value; this test only runs it."""
import re
from pathlib import Path

import pytest

import _accelerators
import _vicinal

README = Path(__file__).resolve().parent.parent / "README.md"
FENCE = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)
HEADING = re.compile(r"^#{1,6} (.+)$", re.M)


def python_blocks(text):
    """(id, first line, code) for every python block, the id being the nearest
    heading above it (with a counter when a heading holds several)."""
    blocks, seen = [], {}
    for m in FENCE.finditer(text):
        headings = HEADING.findall(text, 0, m.start())
        name = re.sub(r"[^0-9A-Za-z]+", "-", headings[-1] if headings else "top").strip("-").lower()
        seen[name] = seen.get(name, 0) + 1
        if seen[name] > 1:
            name = f"{name}-{seen[name]}"
        blocks.append((name, text.count("\n", 0, m.start(1)) + 1, m.group(1)))
    return blocks


BLOCKS = python_blocks(README.read_text(encoding="utf-8"))


def test_readme_has_one_example_per_family():
    assert {name for name, _, _ in BLOCKS} >= {
        "b-spline-moments", "b-spline-assembly", "contour-engine-complex-bessel-functions",
        "sommerfeld-ground-integrals", "sommerfeld-remainder-grids", "sinusoidal-kernels",
        "razor-blade-kernels", "near-interface-integrals-vicinal"}


@pytest.mark.parametrize("line, code", [b[1:] for b in BLOCKS], ids=[b[0] for b in BLOCKS])
def test_readme_example_runs(line, code):
    # Pad with blank lines so a traceback's line numbers are the README's own.
    source = "\n" * (line - 1) + code
    exec(compile(source, str(README), "exec"), {"__name__": "__readme__"})


def flag_table(text):
    """The attributes listed in the feature-flag table, as (module, name)."""
    section = text.split("## Feature flags", 1)[1].split("\n## ", 1)[0]
    return {tuple(m.split(".")) for m in re.findall(r"^\| `(\w+\.\w+)` \|", section, re.M)}


def test_flag_table_lists_every_flag_and_each_is_true():
    modules = {"_accelerators": _accelerators, "_vicinal": _vicinal}
    carried = {(mod_name, attr) for mod_name, mod in modules.items() for attr in dir(mod)
               if getattr(mod, attr) is True}
    listed = flag_table(README.read_text(encoding="utf-8"))
    assert listed == carried
