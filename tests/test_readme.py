import contextlib
import io
import pathlib
import re

import pytest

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


@pytest.mark.parametrize("block", BLOCKS, ids=lambda b: b.splitlines()[0])
def test_readme_example_prints_what_it_says(block):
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
