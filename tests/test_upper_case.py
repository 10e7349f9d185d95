"""Full Unicode upper-casing where the module's users meet it: reading a cell reference ("ß1" is SS1) and
telling TRUE and FALSE from other texts ("falſe" is FALSE), against Python's str.upper() on every code
point and on pairs of code points. Sheet names that must differ ignoring case are in test_xlsx_write.py;
the engine tests compare the upper case of every code point itself with Python's.

The module's table has one Unicode version (engine/upper_table.inc, written by scripts/gen-upper-table).
Where this interpreter's unicodedata has the same version every code point is compared; where it has
another, the code points it leaves unassigned (category Cn) are left out, as the two versions may upper-case
a character only one of them has differently.
"""

import pathlib
import re
import string
import subprocess
import sys
import unicodedata

import pytest

import _tablomir as t
from _tablomir import readable

ROOT = pathlib.Path(__file__).resolve().parent.parent
TABLE = ROOT / "engine" / "upper_table.inc"


def table_version():
    return re.search(r'kUnicodeVersion\[\] = "([0-9.]+)"', TABLE.read_text()).group(1)


@pytest.fixture(scope="module")
def code_points():
    same = unicodedata.unidata_version == table_version()
    return [c for c in map(chr, range(0x110000))
            if not "\ud800" <= c <= "\udfff" and (same or unicodedata.category(c) != "Cn")]


def kind(c):
    """What can tell code points apart on the way through the upper-casing: their general category, the
    length of their UTF-8, and how many code points and bytes their upper case has."""
    upper = c.upper()
    return unicodedata.category(c), len(c.encode()), upper == c, len(upper), len(upper.encode())


@pytest.fixture(scope="module")
def alphabet(code_points):
    """The code points that matter to both questions, those whose upper case holds an ASCII letter, digit
    or "$" (the ASCII ones, ß, ſ, ı, the ligatures ﬀ to ﬆ, ŉ, ǰ, ẖ to ẚ), and the first code point of every
    other kind. The texts of the questions are ASCII apart from their code points under test, so a wrong
    answer needs a code point that upper-cases to ASCII, or one that upsets the reading of its neighbour:
    a code point of each kind stands for the others, so all pairs of this alphabet (about 170 code points)
    stand for all pairs of the 1.1 million, which are too many to try."""
    ascii_ = set(string.ascii_letters + string.digits + "$")
    matter = {c for c in code_points if ascii_ & set(c.upper())}
    others = {}
    for c in code_points:
        if c not in matter:
            others.setdefault(kind(c), c)
    return sorted(matter) + list(others.values())


REFERENCE = re.compile(r"((\$)?([A-Z]{1,3}))?((\$)?([0-9]+))?")


def reference(text):
    """The cell reference a text names: its upper case read by the pattern from its start."""
    m = REFERENCE.match(text.upper())
    if m[3] is None or m[6] is None or int(m[6]) > 0xFFFFFFFF:
        return None
    column = 0
    for letter in m[3]:
        column = column * 26 + ord(letter) - ord("A") + 1
    return int(m[6]), column


def check_references(texts):
    """Reads every text with find_cell_by_letter of a sheet that has a cell at every coordinate the texts
    name and in all of row 1, so that a wrong reading shows as a wrong cell or none."""
    expected = [reference(x) for x in texts]
    coordinates = {(1, column) for column in range(1, 18279)} | {e for e in expected if e}
    cells = [{"row": r, "column": c, "value": "", "formula": None, "data_type": "s", "style_id": None}
             for r, c in sorted(coordinates)]
    find = readable.Finder([{"name": "S", "sheet_state": "", "merge_cells": [], "cells": cells}]
                           ).sheets[0].find_cell_by_letter
    wrong = []
    for text, want in zip(texts, expected):
        found = find(text)
        got = None if found is None else (found.row, found.column)
        if got != want:
            wrong.append((text, got, want))
    assert not wrong, f"{len(wrong)} texts read otherwise than expected (text, got, expected): {wrong[:20]}"


def check_bools(texts):
    """Classifies every text by writing it to a cell: "TRUE" and "FALSE" in full upper case are Bool."""
    cell = t.Book().add_sheet("S").cell(1, 1)
    wrong = []
    for text in texts:
        cell.value = text
        got = cell.value if cell.data_type == "b" else None
        want = {"TRUE": "true", "FALSE": "false"}.get(text.upper())
        if got != want:
            wrong.append((text, got, want))
    assert not wrong, f"{len(wrong)} texts read otherwise than expected (text, got, expected): {wrong[:20]}"


def test_every_code_point_in_a_cell_reference(code_points):
    check_references([c + "1" for c in code_points] + ["A" + c + "1" for c in code_points])


def test_every_code_point_in_true_and_false(code_points):
    # First, where a non-ASCII first byte sends the text to the upper-casing, and after ASCII letters,
    # where S is the letter that another code point (ſ) upper-cases to.
    check_bools([c + "RUE" for c in code_points] + ["FAL" + c + "E" for c in code_points])


def test_pairs_in_a_cell_reference(alphabet):
    pairs = [a + b for a in alphabet for b in alphabet]
    check_references([p + "1" for p in pairs] + ["A" + p + "1" for p in pairs] + ["$" + p + "$1" for p in pairs])


def test_pairs_in_true_and_false(alphabet):
    pairs = [a + b for a in alphabet for b in alphabet]
    # The pair at every place of two letters in TRUE and in FALSE.
    places = [(w[:i], w[i + 2:]) for w in ("TRUE", "FALSE") for i in range(len(w) - 1)]
    check_bools([before + p + after for before, after in places for p in pairs])


def test_generated_files_are_current():
    """The checked-in table and the fuzz targets' list are what scripts/gen-upper-table writes now; only a
    Python of the table's Unicode version can tell."""
    if unicodedata.unidata_version != table_version():
        pytest.skip(f"the table is Unicode {table_version()}, this Python's unicodedata {unicodedata.unidata_version}")
    run = subprocess.run([sys.executable, str(ROOT / "scripts" / "gen-upper-table"), "--check"],
                         capture_output=True, text=True)
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")
