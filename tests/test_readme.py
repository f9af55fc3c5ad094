"""The documents' worked calls run as written, the README's feature-flag table
names exactly the flags the modules carry, and the documents' links between
one another reach an existing file and heading. Each python block checks its
own result against an independent value; this test only runs it."""
import re
from pathlib import Path

import pytest

import _accelerators
import _vicinal

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
REFERENCE = ROOT / "docs" / "reference.md"
# Every markdown document of the checkout a user or contributor reads.
DOCUMENTS = [README, *sorted((ROOT / "docs").glob("*.md")), ROOT / "bench" / "README.md"]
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


def run_block(path, line, code):
    # Pad with blank lines so a traceback's line numbers are the document's own.
    source = "\n" * (line - 1) + code
    exec(compile(source, str(path), "exec"), {"__name__": "__doc_example__"})


BLOCKS = python_blocks(README.read_text(encoding="utf-8"))
REFERENCE_BLOCKS = python_blocks(REFERENCE.read_text(encoding="utf-8")) if REFERENCE.exists() else []


def test_readme_has_one_example_per_family():
    assert {name for name, _, _ in BLOCKS} >= {
        "b-spline-moments", "b-spline-assembly", "contour-engine-complex-bessel-functions",
        "sommerfeld-ground-integrals", "sommerfeld-remainder-grids", "sinusoidal-kernels",
        "razor-blade-kernels", "near-interface-integrals-vicinal"}


def test_readme_keeps_its_worked_calls_under_one_heading():
    text = README.read_text(encoding="utf-8")
    section = text.split("\n## Worked calls\n", 1)[1].split("\n## ", 1)[0]
    assert len(python_blocks(section)) == len(BLOCKS)


@pytest.mark.parametrize("line, code", [b[1:] for b in BLOCKS], ids=[b[0] for b in BLOCKS])
def test_readme_example_runs(line, code):
    run_block(README, line, code)


@pytest.mark.parametrize(
    "line, code",
    [b[1:] for b in REFERENCE_BLOCKS] or [pytest.param(0, None, id="absent")],
    ids=[b[0] for b in REFERENCE_BLOCKS] or None)
def test_reference_example_runs(line, code):
    if code is None:
        if not REFERENCE.exists():
            pytest.skip("docs/reference.md is absent")
        return  # a reference without python blocks has nothing to run
    run_block(REFERENCE, line, code)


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


def anchors(text):
    """The anchors GitHub gives a document's headings: lower case, spaces to
    hyphens, punctuation other than hyphens and underscores dropped, repeats
    numbered."""
    out, seen = set(), {}
    body = re.sub(r"^```.*?^```$", "", text, flags=re.S | re.M)  # no headings in code
    for title in HEADING.findall(body):
        slug = re.sub(r"[^\w\- ]", "", title.strip().lower()).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        out.add(slug if n == 0 else f"{slug}-{n}")
    return out


LINK = re.compile(r"\]\(([^)\s]+)\)")


def relative_links(path):
    body = re.sub(r"^```.*?^```$", "", path.read_text(encoding="utf-8"), flags=re.S | re.M)
    return [t for t in LINK.findall(body) if not re.match(r"[a-z]+:", t)]


@pytest.mark.parametrize("doc", [d for d in DOCUMENTS if d.exists()],
                         ids=lambda d: str(d.relative_to(ROOT)))
def test_links_reach_a_file_and_heading(doc):
    broken = []
    for target in relative_links(doc):
        file_part, _, anchor = target.partition("#")
        dest = (doc.parent / file_part).resolve() if file_part else doc
        if dest == REFERENCE and not dest.exists():
            continue  # written separately; checked once it is in the tree
        if not dest.exists():
            broken.append(target)
        elif anchor and dest.suffix == ".md" and anchor not in anchors(dest.read_text(encoding="utf-8")):
            broken.append(target)
    assert not broken, f"{doc.relative_to(ROOT)}: links to nothing: {broken}"
