import contextlib
import io
import pathlib
import re

import pytest

from xlsx_support import WORKBOOK, package, shared_strings, worksheet

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
BLOCKS = re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S)


def expected_lines(block):
    """The comment lines that follow a print(...) line: what it should print."""
    lines = block.splitlines()
    out = []
    for i, line in enumerate(lines):
        if line.startswith("print(") or " print(" in line.split("#")[0]:
            j = i + 1
            while j < len(lines) and lines[j].startswith("# "):
                out.append(lines[j][2:])
                j += 1
    return out


@pytest.fixture
def in_folder_with_a_workbook(tmp_path, monkeypatch):
    """The examples run in a folder holding the workbook file they open (its figures in a
    number format of the stylesheet, cell format 3)."""
    rows = ('<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>'
            '<row r="2"><c r="A2" t="s"><v>2</v></c><c r="B2" s="3"><v>1250.5</v></c></row>'
            '<row r="3"><c r="A3" t="s"><v>3</v></c><c r="B3" s="3"><v>980</v></c></row>')
    strings = shared_strings(*(f"<t>{t}</t>" for t in ("Region", "Revenue", "North", "South")))
    workbook = WORKBOOK.replace('name="S"', 'name="Q1"')
    (tmp_path / "quarter.xlsx").write_bytes(package(worksheet(rows), strings, parts={"xl/workbook.xml": workbook}))
    monkeypatch.chdir(tmp_path)


@pytest.mark.parametrize("block", BLOCKS, ids=lambda b: b.splitlines()[0])
def test_readme_example_prints_what_it_says(block, in_folder_with_a_workbook):
    buffer = io.StringIO()
    with contextlib.redirect_stdout(buffer):
        exec(compile(block, str(README), "exec"), {"__name__": "readme"})
    printed = buffer.getvalue().splitlines()
    expected = expected_lines(block)
    assert expected and len(printed) == len(expected), printed
    for got, want in zip(printed, expected):
        if want.endswith("..."):
            assert got.startswith(want[:-3]), (got, want)
        else:
            assert got == want
