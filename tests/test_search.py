"""Cell searches on their three entry points: the module-level functions of `readable` over a
`cells` list, `ReadableSheet` methods and `Sheet` methods.

The shared tables build one set of cells three ways. Cell descriptions use data_type "n", so
their value texts are classified exactly as `Sheet.cell` classifies text and all three entry
points hold the same values. The cells are listed row-major, so a module-level result in list
order equals the row-major expectation; sheets keep their own order (tested on its own), so list
results are compared sorted and single results as "one of the matches", except for the anchor
searches, which sort the sheet's cells row-major and are compared exactly.
"""
import array
import collections.abc
import datetime as dt
import re
import threading

import pytest

import _tablomir as t

readable = t.readable


def desc(row, col, value, data_type="n", style=None, formula=None):
    return {"row": row, "column": col, "value": value, "formula": formula, "data_type": data_type,
            "style_id": style}


def readable_sheet(dicts, name="S"):
    return readable.Finder([{"name": name, "sheet_state": "visible", "merge_cells": [], "cells": dicts}]).sheets[0]


class Entry:
    """The same cells reached through one entry point; calling it runs a search by name."""

    def __init__(self, kind, cells):
        self.kind = kind
        self.dicts = [desc(r, c, v) for r, c, v in cells]
        if kind == "readable":
            self.target = readable_sheet(self.dicts)
        elif kind == "sheet":
            self.book = t.Book()
            self.target = self.book.add_sheet("S")
            for r, c, v in cells:
                self.target.cell(r, c, v)
        self.cell_type = t.Cell if kind == "sheet" else readable.ReadableCell
        self.ordered = kind == "module"

    def __call__(self, name, *args, **kwargs):
        if self.kind == "module":
            return getattr(readable, name)(*args, self.dicts, **kwargs)
        return getattr(self.target, name)(*args, **kwargs)


NOT_ON_SHEET = {"find_cell_by_coords", "find_values_by_col_rows", "find_values_by_row_cols"}
KINDS = ["module", "readable", "sheet"]


def coords(cells):
    return [(c.row, c.column) for c in cells]


def check_list(entry, got, expected):
    """`expected` is row-major; module results must be in list order, sheet results in any order."""
    assert type(got) is list
    assert all(type(c) is entry.cell_type for c in got)
    got = coords(got)
    assert (got if entry.ordered else sorted(got)) == expected


def check_one(entry, got, matches):
    """A single result is the first match at module level and one of the matches on sheets."""
    if not matches:
        assert got is None
        return
    assert type(got) is entry.cell_type
    if entry.ordered:
        assert (got.row, got.column) == matches[0]
    else:
        assert (got.row, got.column) in matches


def check_anchor(entry, got, expected):
    assert type(got) is list and all(type(c) is entry.cell_type for c in got)
    assert coords(got) == expected


# Row-major. Text forms: (2, 2) "42.0" reads back as "42"; (3, 1) is an empty cell; (5, 1) has
# no cell at all.
GRID = [
    (1, 1, "Name"), (1, 2, "Total"), (1, 3, "42"),
    (2, 1, "  padded  "), (2, 2, "42.0"), (2, 3, "true"),
    (3, 1, None), (3, 2, "Grand TOTAL"), (3, 3, "2024-01-31 13:45:00"),
    (4, 1, "\u00a0nbsp\u3000"), (4, 2, "ÄÖÜ straße"), (4, 3, "1.5"),
    (5, 2, "total"), (5, 3, " \t "), (5, 4, "a\nb"),
]
ALL = [(r, c) for r, c, _ in GRID]


@pytest.fixture(params=KINDS)
def kind(request):
    return request.param


@pytest.fixture
def grid(kind):
    return Entry(kind, GRID)


def applicable(cases):
    """(kind, *case) for every entry point that offers the search named first in the case."""
    return [pytest.param(kind, *case) for kind in KINDS for case in cases
            if kind != "sheet" or case[0] not in NOT_ON_SHEET]


def test_text_forms_agree_across_entry_points():
    # The tables rely on the three constructions holding the same values.
    texts = {kind: [Entry(kind, GRID)("find_value_by_coords", r, c) for r, c in ALL] for kind in KINDS}
    assert texts["module"] == texts["readable"] == texts["sheet"]
    assert texts["module"][4] == "42" and texts["module"][5] == "true" and texts["module"][6] == ""


@pytest.mark.parametrize("value, expected", [
    ("42", [(1, 3), (2, 2)]),                  # integer 42 and number 42.0 share the text form 42
    ("42.0", []),                              # no number parsing
    ("Total", [(1, 2)]),                       # case-sensitive
    ("total", [(5, 2)]),
    ("padded", [(2, 1)]),                      # the cell's blanks are trimmed
    ("\t Name \r\n", [(1, 1)]),                # the search text's white space is trimmed
    ("\u0085Total\u2029", [(1, 2)]),
    ("nbsp", [(4, 1)]),                        # U+00A0 and U+3000 are White_Space
    ("\u2000\u200aName\u202f\u205f\u1680", [(1, 1)]),
    ("\u200bName", []),                        # U+200B is not White_Space
    ("\x1cName", []),                          # neither is the information separator U+001C
    ("", [(3, 1), (5, 3)]),                    # the empty cell and the white-space-only one
    ("\u3000", [(3, 1), (5, 3)]),
    ("True", []),                              # boolean text form is "true"
    ("true", [(2, 3)]),
    ("2024-01-31 13:45:00", [(3, 3)]),
    ("a\nb", [(5, 4)]),                        # inner white space is kept
    ("a b", []),
    ("ÄÖÜ STRASSE", []),                       # no case folding or normalisation
    ("missing", []),
])
def test_text_equality(grid, value, expected):
    check_list(grid, grid("find_cells_by_str", value), expected)
    check_one(grid, grid("find_cell_by_str", value), expected)


@pytest.mark.parametrize("regex, expected", [
    ("total", [(1, 2), (3, 2), (5, 2)]),       # case-insensitive, unanchored
    ("^total$", [(1, 2), (5, 2)]),
    ("(?-i)Total", [(1, 2)]),                  # the pattern may switch case-insensitivity off
    ("", ALL),                                 # the empty pattern matches every cell, empty ones too
    ("^$", [(3, 1)]),
    ("^42$", [(1, 3), (2, 2)]),                # the text form, not the written text
    ("42\\.0", []),
    ("^true$", [(2, 3)]),
    ("TRUE", [(2, 3)]),
    ("(?<=grand )total", [(3, 2)]),            # look-behind
    ("(d)\\1", [(2, 1)]),                      # back-reference
    ("äöü", [(4, 2)]),                         # Unicode case-insensitivity
    ("^b", []),                                # ^ anchors to the start of the whole text, not a line
    ("b$", [(5, 4)]),
    ("^\\s+padded\\s+$", [(2, 1)]),            # the text is not trimmed
    ("^\\s+$", [(5, 3)]),
    ("\\d", [(1, 3), (2, 2), (3, 3), (4, 3)]),
    ("13:45|nbsp", [(3, 3), (4, 1)]),
])
def test_pattern_search(grid, regex, expected):
    check_list(grid, grid("find_cells_by_regex", regex), expected)
    check_one(grid, grid("find_cell_by_regex", regex), expected)


@pytest.mark.parametrize("row, col, value", [
    (1, 3, "42"),
    (2, 2, "42"),
    (2, 3, "true"),
    (3, 1, ""),                                # an existing empty cell gives the empty text
    (5, 1, None),                              # no cell there
    (9, 9, None),
    (0, 0, None),
    (4294967295, 65535, None),
])
def test_coordinates(grid, row, col, value):
    assert grid("find_value_by_coords", row, col) == value
    if grid.kind != "sheet":
        found = grid("find_cell_by_coords", row, col)
        check_one(grid, found, [] if value is None else [(row, col)])
        if found is not None:
            assert found.value == value


# Values whose text forms are easy to get wrong; the searches must compare exactly the text that
# the value getter shows.
TRICKY = ["1e20", "1e-7", "-0.0", "nan", "-inf", "1e400", "0.30000000000000004", "2147483648",
          "-2147483648", "5e-324", "1.7976931348623157e308", "TRUE", "2024-02-29 23:59:59", "007"]
TRICKY_TEXTS = ["100000000000000000000", "0.0000001", "-0", "NaN", "-inf", "inf", "0.30000000000000004",
                "2147483648", "-2147483648", "0." + "0" * 323 + "5", "17976931348623157" + "0" * 292, "true",
                "2024-02-29 23:59:59", "7"]


def test_searches_compare_the_value_getters_text(kind):
    e = Entry(kind, [(1, i + 1, v) for i, v in enumerate(TRICKY)])
    for i, shown in enumerate(TRICKY_TEXTS):
        at = (1, i + 1)
        assert e("find_value_by_coords", *at) == shown
        assert at in coords(e("find_cells_by_str", shown))
        assert at in coords(e("find_cells_by_regex", "^" + re.escape(shown) + "$"))
        if kind != "sheet":
            assert e("find_values_by_row_cols", 1, [i + 1]) == [shown]


def test_sheet_searches_see_typed_values():
    sheet = t.Book().add_sheet("S")
    sheet.cell(1, 1).set_value_datetime(dt.datetime(2024, 1, 31, 13, 45, 0, 500000))
    sheet.cell(1, 2).set_value_datetime(dt.datetime(2024, 1, 31, 13, 45, 0, 250))
    sheet.cell(1, 3).set_value_number(0.1 + 0.2)
    sheet.cell(1, 4).set_value_bool(False)
    assert coords(sheet.find_cells_by_str("2024-01-31 13:45:00.500")) == [(1, 1)]
    assert coords(sheet.find_cells_by_regex(r"13:45:00\.000250$")) == [(1, 2)]
    assert coords(sheet.find_cells_by_str("0.30000000000000004")) == [(1, 3)]
    assert coords(sheet.find_cells_by_regex("^FALSE$")) == [(1, 4)]


def test_formula_style_and_hidden_value_are_not_searched(kind):
    e = Entry(kind, [(1, 1, "5"), (2, 1, "plain")])
    if kind == "sheet":
        c = e.target.cell(1, 1)
        c.formula, c.style, c.hidden_value = "=SUM(B1)", "bold", "secret"
    else:
        e.dicts[0].update(formula="=SUM(B1)", style_id="bold", data_type="f", hidden_value="secret")
        if kind == "readable":
            e.target = readable_sheet(e.dicts)
    for text in ("SUM", "bold", "secret", "f"):
        assert e("find_cells_by_regex", text) == []
        assert e("find_cell_by_str", text) is None
    assert coords(e("find_cells_by_str", "5")) == [(1, 1)]


def test_sheet_searches_after_row_deletion():
    # Deletion moves records; every search must use the moved coordinates.
    sheet = t.Book().add_sheet("S")
    for r in range(1, 6):
        sheet.cell(r, 1, f"r{r}")
    sheet.delete_rows(2, 2)
    assert sheet.find_cell_by_letter("A2").value == "r4"
    assert sheet.find_value_by_coords(2, 1) == "r4"
    assert sheet.find_value_by_coords(5, 1) is None
    assert [c.value for c in sheet.find_cells_range_rows(3, 3)] == ["r5"]
    assert coords(sheet.find_cells_by_str("r5")) == [(3, 1)]
    assert coords(sheet.find_cells_between_regex("r4", "r5")) == [(2, 1), (3, 1)]


def test_sheet_coordinate_lookups_use_the_cell_map():
    # A copy shares its records with the source; deleting columns of the source renumbers them,
    # while the copy keeps them filed under their old coordinates. Lookups go by where a cell
    # is filed; scans see the records' own coordinates.
    book = t.Book()
    source = book.add_sheet("A")
    source.cell(1, 3, "x")
    copy = book.copy_sheet(source)
    source.delete_cols(1, 2)
    assert source.find_value_by_coords(1, 1) == "x"
    assert copy.find_value_by_coords(1, 1) is None
    assert copy.find_value_by_coords(1, 3) == "x"
    assert copy.get_value_cell(1, 3) == "x"


def _set(obj, attr, value):
    setattr(obj, attr, value)


# Each change, made to a sheet searched often enough to keep a copy of its cells, through
# every kind of handle that can write them.
SHEET_CHANGES = [
    ("a value through a Cell", lambda ws, copy: _set(ws.find_cell_by_str("v3"), "value", "w3")),
    ("a value through the copy's Cell", lambda ws, copy: _set(copy.find_cell_by_str("v4"), "value", "x")),
    ("a value through Sheet.cell", lambda ws, copy: ws.cell(5, 1, "changed")),
    ("a new cell", lambda ws, copy: ws.cell(50, 2, "v50")),
    ("deleted rows", lambda ws, copy: ws.delete_rows(1, 2)),
    ("deleted columns", lambda ws, copy: ws.delete_cols(1, 1)),
    ("a formula, value kept", lambda ws, copy: _set(ws.find_cell_by_str("v7"), "formula", "=1")),
]


@pytest.mark.parametrize("change", [c[1] for c in SHEET_CHANGES], ids=[c[0] for c in SHEET_CHANGES])
def test_repeated_sheet_searches_see_every_change(change):
    book = t.Book()
    ws = book.add_sheet("S")
    for r in range(1, 30):
        ws.cell(r, 1, f"v{r}")
        ws.cell(r, 2, str(r))
    copy = book.copy_sheet(ws)  # shares the cell records

    def found():
        return sorted((c.row, c.column, c.value) for c in ws.find_cells_by_regex("^v"))

    def expected():
        return sorted((c.row, c.column, c.value) for c in ws.cells if c.value.startswith("v"))

    for _ in range(3):  # the second search makes the copy, the third reads it
        assert found() == expected()
    change(ws, copy)
    for _ in range(3):
        assert found() == expected()
        assert coords(ws.find_cells_by_str("v50")) == coords(c for c in ws.cells if c.value == "v50")


EXTREMES = [(0, 0, "lo"), (1, 1, "one"), (2147483648, 32768, "mid"), (4294967295, 65535, "hi")]


@pytest.mark.parametrize("kind, name, args, expected", applicable([
    ("find_cells_range_rows", (2147483648, 4294967295), [(2147483648, 32768), (4294967295, 65535)]),
    ("find_cells_range_rows", (4294967295, 4294967295), [(4294967295, 65535)]),
    ("find_cells_range_cols", (32768, 65535), [(2147483648, 32768), (4294967295, 65535)]),
    ("find_cells_for_cols_by_regex", ("", 2147483647), [(0, 0), (1, 1)]),
    ("find_cells_for_rows_by_regex", ("", 32767), [(0, 0), (1, 1)]),
    ("find_cells_for_rows_by_regex", ("", 65535), [(0, 0), (1, 1), (2147483648, 32768), (4294967295, 65535)]),
]))
def test_coordinates_compare_unsigned(kind, name, args, expected):
    # Rows and columns beyond the signed ranges must not wrap to negative numbers.
    e = Entry(kind, EXTREMES)
    check_list(e, e(name, *args), expected)


def test_extreme_coordinates_in_lookups_and_anchors(kind):
    e = Entry(kind, EXTREMES)
    assert e("find_value_by_coords", 4294967295, 65535) == "hi"
    assert coords(e("find_cells_between_regex", "one", "mid")) == [(1, 1), (2147483648, 32768)]
    assert coords(e("find_cells_between_regex", "mid", "nothing")) == [(2147483648, 32768), (4294967295, 65535)]
    if kind != "sheet":
        assert e("find_values_by_col_rows", 65535, [4294967295]) == ["hi"]
        assert e("find_values_by_row_cols", 2147483648, [32768, 65535]) == ["mid"]


class RowSeq(collections.abc.Sequence):
    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize("rows", [[3, 4], (4, 3), range(3, 5), RowSeq([3, 4]), array.array("I", [4, 3]),
                                  collections.deque([3, 4])], ids=lambda r: type(r).__name__)
def test_rows_and_cols_accept_any_sequence(rows):
    cells = [desc(1, 2, "a"), desc(3, 2, "b"), desc(4, 2, "c"), desc(3, 4, "d")]
    assert readable.find_values_by_col_rows(2, rows, cells) == ["b", "c"]
    assert readable.find_values_by_row_cols(3, rows, cells) == ["d"]
    assert readable_sheet(cells).find_values_by_row_cols(3, rows) == ["d"]


LETTER_CELLS = [(0, 1, "zero"), (1, 513, "ss"), (1, 16384, "edge"), (3, 2, "b3"), (7, 1, "a7"),
                (4294967295, 1, "last")]


@pytest.mark.parametrize("letter, expected", [
    ("B3", (3, 2)), ("b3", (3, 2)), ("$B$3", (3, 2)), ("$b3", (3, 2)), ("B$3", (3, 2)),
    ("b3 total", (3, 2)),                      # text after a complete reference is ignored
    ("B3C4", (3, 2)),
    ("A007", (7, 1)),                          # leading zeros in the row
    ("A0", (0, 1)),
    ("xfd1", (1, 16384)),
    ("ß1", (1, 513)),                          # full upper-casing: ß becomes SS
    ("A4294967295", (4294967295, 1)),
    ("Z9", None),                              # a valid reference without a cell
    ("", None), ("B", None), ("3", None), ("$", None),   # references that name no coordinate
    (" B3", None), ("-B3", None), ("ÄB3", None), ("3B", None), ("ABCD1", None), ("A4294967296", None),
])
def test_find_cell_by_letter(kind, letter, expected):
    e = Entry(kind, LETTER_CELLS)
    found = e("find_cell_by_letter", letter)
    check_one(e, found, [expected] if expected else [])


@pytest.mark.parametrize("name, args, expected", [
    ("find_cells_range_rows", (3, 3), [(3, 1), (3, 2), (3, 3)]),
    ("find_cells_range_rows", (4, 10), [(4, 1), (4, 2), (4, 3), (5, 2), (5, 3), (5, 4)]),
    ("find_cells_range_rows", (0, 4294967295), ALL),
    ("find_cells_range_rows", (5, 2), []),                 # bounds are not swapped
    ("find_cells_range_rows", (6, 100), []),
    ("find_cells_range_cols", (2, 2), [(1, 2), (2, 2), (3, 2), (4, 2), (5, 2)]),
    ("find_cells_range_cols", (3, 65535), [(1, 3), (2, 3), (3, 3), (4, 3), (5, 3), (5, 4)]),
    ("find_cells_range_cols", (0, 0), []),
    ("find_cells_range_cols", (4, 1), []),
    # Bounded patterns: the bound is inclusive and there is no lower bound.
    ("find_cells_for_cols_by_regex", ("total", 3), [(1, 2), (3, 2)]),
    ("find_cells_for_cols_by_regex", ("total", 4294967295), [(1, 2), (3, 2), (5, 2)]),
    ("find_cells_for_cols_by_regex", ("total", 0), []),
    ("find_cells_for_cols_by_regex", ("", 1), [(1, 1), (1, 2), (1, 3)]),
    ("find_cells_for_cols_by_regex", ("^$", 2), []),
    ("find_cells_for_rows_by_regex", ("4", 2), [(2, 2)]),
    ("find_cells_for_rows_by_regex", ("4", 3), [(1, 3), (2, 2), (3, 3)]),
    ("find_cells_for_rows_by_regex", ("", 1), [(1, 1), (2, 1), (3, 1), (4, 1)]),
    ("find_cells_for_rows_by_regex", ("^total$", 65535), [(1, 2), (5, 2)]),
    ("find_cells_for_rows_by_regex", ("", 0), []),
])
def test_range_and_bounded_searches(grid, name, args, expected):
    check_list(grid, grid(name, *args), expected)


def test_bound_zero_finds_row_and_column_zero(kind):
    e = Entry(kind, [(0, 0, "x0"), (0, 3, "x1"), (2, 0, "x2"), (1, 1, "x3")])
    check_list(e, e("find_cells_for_cols_by_regex", "x", 0), [(0, 0), (0, 3)])
    check_list(e, e("find_cells_for_rows_by_regex", "x", 0), [(0, 0), (2, 0)])


@pytest.mark.parametrize("kind, name, args, expected", applicable([
    ("find_values_by_col_rows", (2, [5, 3, 5]), ["Grand TOTAL", "total"]),   # cell order, no repeats
    ("find_values_by_col_rows", (1, (3, 2)), ["  padded  ", ""]),             # empty cell gives ""
    ("find_values_by_col_rows", (1, range(1, 3)), ["Name", "  padded  "]),
    ("find_values_by_col_rows", (1, [5, 65536, 9]), []),                      # no placeholder texts
    ("find_values_by_col_rows", (2, []), []),
    ("find_values_by_col_rows", (9, [1, 2]), []),
    ("find_values_by_row_cols", (1, [3, 1]), ["Name", "42"]),
    ("find_values_by_row_cols", (2, (2, 2, 2)), ["42"]),
    ("find_values_by_row_cols", (5, range(65536)), ["total", " \t ", "a\nb"]),
    ("find_values_by_row_cols", (3, []), []),
]))
def test_value_lookups(kind, name, args, expected):
    e = Entry(kind, GRID)
    got = e(name, *args)
    assert type(got) is list and all(type(s) is str for s in got)
    assert (got if e.ordered else sorted(got)) == (expected if e.ordered else sorted(expected))


# Anchor searches. A grid of rows 1..n with three columns of filler; `marks` overrides cells.
def anchor_grid(n, marks, cols=3):
    cells = {(r, c): f"r{r}c{c}" for r in range(1, n + 1) for c in range(1, cols + 1)}
    cells.update(marks)
    return [(r, c, v) for (r, c), v in sorted(cells.items())]


def rows_of(cells, lo, hi=None):
    return [(r, c) for r, c, _ in cells if r >= lo and (hi is None or r <= hi)]


A1 = anchor_grid(7, {(2, 1): "start", (4, 1): "end", (6, 1): "start"})
A2 = anchor_grid(5, {(1, 2): "end", (3, 1): "start"})
A3 = anchor_grid(6, {(2, 3): "both", (5, 1): "both"})
A4 = anchor_grid(4, {(3, 1): "start", (3, 3): "end"})
A5 = anchor_grid(10, {(2, 2): "start", (4, 2): "end", (8, 1): "start", (9, 3): "end"})
A6 = anchor_grid(6, {(2, 1): "start", (3, 2): "start", (5, 1): "end"})
A7 = anchor_grid(4, {(2, 2): "Grand Total", (3, 1): "Subtotal end"})


@pytest.mark.parametrize("cells, before, after, anchors, between", [
    # opening, closing, opening; only the first section counts for the contents
    (A1, "start", "end", [(2, 1), (4, 1), (6, 1)], rows_of(A1, 2, 4)),
    # an after-match before any opening is ignored; an unclosed section runs to the last row
    (A2, "start", "end", [(3, 1)], rows_of(A2, 3)),
    (A1, "nothing", "end", [], []),
    (A1, "nothing", "", [], []),
    # a cell matching both patterns opens when closed and closes when open
    (A3, "begin|both", "finish|both", [(2, 3), (5, 1)], rows_of(A3, 2, 5)),
    # closing anchor in the opening row, further right: that row only, every column
    (A4, "start", "end", [(3, 1), (3, 3)], rows_of(A4, 3, 3)),
    (A5, "start", "end", [(2, 2), (4, 2), (8, 1), (9, 3)], rows_of(A5, 2, 4)),
    # sections do not nest: a second opening inside a section is ignored
    (A6, "start", "end", [(2, 1), (5, 1)], rows_of(A6, 2, 5)),
    # case-insensitive and unanchored
    (A7, "total", "END", [(2, 2), (3, 1)], rows_of(A7, 2, 3)),
    # the empty before pattern opens at the first cell, the empty after pattern closes at the next
    (A4, "", "", [(r, c) for r, c, _ in A4], rows_of(A4, 1, 1)),
])
def test_anchor_searches(kind, cells, before, after, anchors, between):
    e = Entry(kind, cells)
    check_anchor(e, e("find_cells_multi_regex", before, after), anchors)
    check_anchor(e, e("find_cells_between_regex", before, after), between)


def test_sheet_results_keep_one_order():
    # A Sheet lists its cells in the order they were first written; a ReadableSheet files its
    # cells row-major whatever the order of the description. Every run gives the same lists.
    points = [(3, 1), (1, 2), (2, 5), (1, 1), (9, 9), (2, 0)]
    sheet = t.Book().add_sheet("S")
    for r, c in points:
        sheet.cell(r, c, f"v{r}{c}")
    sheet.cell(1, 2, "again")                     # rewriting a cell keeps its place
    assert coords(sheet.find_cells_by_regex("")) == points
    assert coords(sheet.find_cells_range_cols(0, 5)) == [p for p in points if p[1] <= 5]
    rs = readable_sheet([desc(r, c, f"v{r}{c}") for r, c in points] + [desc(1, 2, "last")])
    assert coords(rs.find_cells_by_regex("")) == sorted(points)
    assert rs.find_cell_by_regex("^v").row == 1 and rs.find_cell_by_regex("^v").column == 1
    assert rs.find_values_by_row_cols(1, [2, 1]) == ["v11", "last"]


def test_anchor_searches_sort_sheets_but_not_lists():
    # Listed column-major. A sheet sorts its cells row-major before detecting anchors; a module
    # list is scanned as given.
    marks = {(2, 2): "start", (4, 1): "end"}
    cells = [(r, c, marks.get((r, c), f"r{r}c{c}")) for c in (1, 2) for r in range(1, 6)]
    for kind in ("readable", "sheet"):
        e = Entry(kind, cells)
        assert coords(e("find_cells_multi_regex", "start", "end")) == [(2, 2), (4, 1)]
        assert coords(e("find_cells_between_regex", "start", "end")) == [(r, c) for r in (2, 3, 4) for c in (1, 2)]
    m = Entry("module", cells)
    # In list order (4, 1) comes before (2, 2): it is ignored, and the section never closes.
    assert coords(m("find_cells_multi_regex", "start", "end")) == [(2, 2)]
    assert coords(m("find_cells_between_regex", "start", "end")) == [(r, c) for r, c, _ in cells if r >= 2]


def test_module_between_with_closing_row_above_opening_is_empty():
    cells = [desc(5, 1, "start"), desc(6, 1, "x"), desc(2, 1, "end"), desc(3, 1, "y")]
    assert coords(readable.find_cells_multi_regex("start", "end", cells)) == [(5, 1), (2, 1)]
    assert readable.find_cells_between_regex("start", "end", cells) == []


def test_module_lists_keep_order_and_duplicates():
    rc = readable_sheet([desc(1, 1, "dup", style="sheet")]).cells[0]
    cells = [desc(2, 2, "first", style="0"), rc, desc(2, 2, "second", style="2"), rc, desc(1, 1, "dup", style="4")]
    dup = readable.find_cells_by_str("dup", cells)
    assert [c.style for c in dup] == ["sheet", "sheet", "4"]
    assert dup[0] is not dup[1] and dup[0] is not rc
    assert [c.value for c in readable.find_cells_by_regex("", cells)] == ["first", "dup", "second", "dup", "dup"]
    # Two elements at one coordinate: the earlier one wins every single-cell search.
    assert readable.find_cell_by_coords(2, 2, cells).style == "0"
    assert readable.find_value_by_coords(2, 2, cells) == "first"
    assert readable.find_cell_by_letter("B2", cells).style == "0"
    assert readable.find_cell_by_coords(1, 1, cells).style == "sheet"
    assert readable.find_values_by_col_rows(2, [2], cells) == ["first", "second"]
    assert readable.find_values_by_row_cols(1, [1], cells) == ["dup", "dup", "dup"]


def test_first_match_rule_over_mixed_kinds_of_value():
    # Several kinds of value share text forms; the first in list order is returned.
    cells = [desc(1, 1, "x", style="a"), desc(1, 2, "42.0", style="b"), desc(1, 3, "42", data_type="s", style="c"),
             desc(1, 4, 42, style="d"), desc(1, 5, True, style="e"), desc(1, 6, "TRUE", data_type="s", style="f")]
    assert readable.find_cell_by_str("42", cells).style == "b"
    assert [c.style for c in readable.find_cells_by_str("42", cells)] == ["b", "c", "d"]
    assert readable.find_cell_by_regex("^true$", cells).style == "e"
    assert [c.style for c in readable.find_cells_by_regex("^true$", cells)] == ["e", "f"]
    assert readable.find_cell_by_str("TRUE", cells).style == "f"      # a String keeps its letters


@pytest.mark.parametrize("name, kwargs, empty", [
    ("find_cell_by_coords", dict(row=1, col=1), None),
    ("find_value_by_coords", dict(row=1, col=1), None),
    ("find_cell_by_regex", dict(regex=""), None),
    ("find_cell_by_str", dict(value=""), None),
    ("find_cell_by_letter", dict(letter="A1"), None),
    ("find_cells_by_regex", dict(regex=""), []),
    ("find_cells_by_str", dict(value=""), []),
    ("find_cells_for_rows_by_regex", dict(regex="", col_stop=65535), []),
    ("find_cells_for_cols_by_regex", dict(regex="", row_stop=4294967295), []),
    ("find_cells_multi_regex", dict(before_regex="", after_regex=""), []),
    ("find_cells_between_regex", dict(before_regex="", after_regex=""), []),
    ("find_cells_range_rows", dict(start_row=0, end_row=4294967295), []),
    ("find_cells_range_cols", dict(start_col=0, end_col=65535), []),
    ("find_values_by_col_rows", dict(col=1, rows=[1]), []),
    ("find_values_by_row_cols", dict(row=1, cols=[1]), []),
])
def test_signatures_keywords_and_empty_inputs(name, kwargs, empty):
    fn = getattr(readable, name)
    params = list(kwargs) + ["cells"]
    assert fn.__text_signature__ == "(" + ", ".join(params) + ")"
    assert fn(**kwargs, cells=[]) == empty
    assert fn(*kwargs.values(), []) == empty
    for target in (readable_sheet([]), t.Book().add_sheet("E")):
        if isinstance(target, t.Sheet) and name in NOT_ON_SHEET:
            assert not hasattr(target, name)
            continue
        assert getattr(target, name)(**kwargs) == empty
    with pytest.raises(TypeError):
        fn(*kwargs.values())                      # cells missing
    with pytest.raises(TypeError):
        fn(*kwargs.values(), [], [])              # surplus positional
    with pytest.raises(TypeError):
        fn(*kwargs.values(), [], cells=[])        # given twice
    with pytest.raises(TypeError):
        fn(**kwargs, cells=[], bogus=1)


# Argument failures, shared by all entry points (the module-level call appends `cells`).
# `name` is the argument a TypeError must name; OverflowError messages name none.
ARG_FAILURES = applicable([
    ("find_cell_by_str", (1,), TypeError, "value"),
    ("find_cells_by_str", (None,), TypeError, "value"),
    ("find_cell_by_regex", (b"x",), TypeError, "regex"),
    ("find_cells_by_regex", (1,), TypeError, "regex"),
    ("find_cell_by_letter", (23,), TypeError, "letter"),
    ("find_cell_by_coords", ("1", 1), TypeError, "row"),
    ("find_cell_by_coords", (1, 1.0), TypeError, "col"),
    ("find_value_by_coords", (-1, 1), OverflowError, None),
    ("find_value_by_coords", (2**32, 1), OverflowError, None),
    ("find_value_by_coords", (1, 65536), OverflowError, None),
    ("find_value_by_coords", (1, -1), OverflowError, None),
    ("find_value_by_coords", ("x", 65536), TypeError, "row"),      # row is converted before col
    ("find_value_by_coords", (-1, "x"), OverflowError, None),
    ("find_cells_range_rows", (1, 2**32), OverflowError, None),
    ("find_cells_range_rows", (1.5, 2), TypeError, "start_row"),
    ("find_cells_range_cols", (0, 65536), OverflowError, None),
    ("find_cells_range_cols", (1, None), TypeError, "end_col"),
    ("find_cells_for_cols_by_regex", ("x", -1), OverflowError, None),
    ("find_cells_for_cols_by_regex", (None, 1), TypeError, "regex"),
    ("find_cells_for_cols_by_regex", ("x", 1.0), TypeError, "row_stop"),
    ("find_cells_for_rows_by_regex", ("x", 65536), OverflowError, None),   # col_stop is 16-bit
    ("find_cells_for_rows_by_regex", ("x", "1"), TypeError, "col_stop"),
    ("find_cells_multi_regex", ("x", 1), TypeError, "after_regex"),
    ("find_cells_between_regex", (None, "x"), TypeError, "before_regex"),
    ("find_cells_between_regex", ("(", 1), TypeError, "after_regex"),   # types before patterns
    ("find_values_by_col_rows", (1, "12"), TypeError, None),            # a str, even of digits
    ("find_values_by_col_rows", (1, {1}), TypeError, None),
    ("find_values_by_col_rows", (1, {1: 1}), TypeError, None),
    ("find_values_by_col_rows", (1, lambda: (r for r in [1])), TypeError, None),
    ("find_values_by_col_rows", (1, 1), TypeError, None),
    ("find_values_by_col_rows", (1, None), TypeError, None),
    ("find_values_by_col_rows", (1, [1, "2"]), TypeError, None),
    ("find_values_by_col_rows", (1, [1.0]), TypeError, None),
    ("find_values_by_col_rows", (1, [1, -1]), OverflowError, None),
    ("find_values_by_col_rows", (1, [2**32]), OverflowError, None),
    ("find_values_by_col_rows", (65536, [1]), OverflowError, None),
    ("find_values_by_col_rows", ("1", [1]), TypeError, "col"),
    ("find_values_by_row_cols", (1, "1"), TypeError, None),
    ("find_values_by_row_cols", (1, [65536]), OverflowError, None),
    ("find_values_by_row_cols", (1, (1, None)), TypeError, None),
    ("find_values_by_row_cols", (2**32, [1]), OverflowError, None),
])


@pytest.mark.parametrize("kind, name, args, error, argname", ARG_FAILURES)
def test_argument_failures(kind, name, args, error, argname):
    grid = Entry(kind, GRID)
    args = tuple(a() if callable(a) else a for a in args)
    with pytest.raises(error) as info:
        grid(name, *args)
    if argname:
        assert re.search(rf"\b{argname}\b", str(info.value)), str(info.value)


@pytest.mark.parametrize("cells", [(), None, {}, readable_sheet([]), lambda: (d for d in [desc(1, 1, "x")])])
def test_cells_must_be_a_list(cells):
    cells = cells() if callable(cells) else cells
    with pytest.raises(TypeError, match=r"\bcells\b"):
        readable.find_cells_by_str("x", cells)


def test_list_subclass_and_mixed_elements_are_accepted():
    class Cells(list):
        pass

    class Obj:
        row, column, value, formula, data_type, style_id = 1, 2, "x", None, "s", "obj"

    rc = readable_sheet([desc(1, 3, "x", style="rc")]).cells[0]
    found = readable.find_cells_by_str("x", Cells([Obj(), desc(1, 1, "x", style="d"), rc]))
    assert [c.style for c in found] == ["obj", "d", "rc"]


class Boom:
    def __str__(self):
        raise ValueError("no text")


@pytest.mark.parametrize("element, error", [
    ({"row": 1}, KeyError),
    ({k: v for k, v in desc(1, 1, "x").items() if k != "style_id"}, KeyError),
    (object(), AttributeError),
    (lambda: t.Book().add_sheet("S").cell(1, 1, "x"), AttributeError),   # a Cell has no style_id
    (desc(2**70, 1, "x"), OverflowError),
    (desc(1, 1, Boom()), ValueError),
])
def test_broken_element(element, error):
    element = element() if callable(element) else element
    cells = [desc(1, 1, "ok"), element]
    with pytest.raises(error):
        readable.find_cells_by_str("ok", cells)
    # The element is reported before the broken pattern.
    with pytest.raises(error):
        readable.find_cells_by_regex("(", cells)
    with pytest.raises(error):
        readable.find_cells_between_regex("(", "(", cells)


def test_argument_checked_before_cells():
    with pytest.raises(TypeError, match=r"\bvalue\b"):
        readable.find_cell_by_str(1, ())
    with pytest.raises(OverflowError):
        readable.find_cell_by_coords(-1, 1, ())
    # The cells list is checked before the pattern is compiled.
    with pytest.raises(TypeError, match=r"\bcells\b"):
        readable.find_cells_by_regex("(", ())


PATTERN_SEARCHES = [
    ("find_cell_by_regex", lambda p: (p,)),
    ("find_cells_by_regex", lambda p: (p,)),
    ("find_cells_for_rows_by_regex", lambda p: (p, 65535)),
    ("find_cells_for_cols_by_regex", lambda p: (p, 4294967295)),
    ("find_cells_multi_regex", lambda p: (p, "x")),
    ("find_cells_multi_regex", lambda p: ("x", p)),
    ("find_cells_between_regex", lambda p: (p, "x")),
    ("find_cells_between_regex", lambda p: ("x", p)),
]


def prefixed_error(pattern):
    """The message a cell search gives for `pattern`: the pattern engine's message for the pattern
    as written (a Finder compiles it without a prefix), with the offset moved past "(?i)"."""
    with pytest.raises(RuntimeError) as info:
        readable.Finder([]).find_sheet_by_regex(pattern)
    head, offset = str(info.value).rsplit(" at offset ", 1)
    return f"{head} at offset {int(offset) + 4}"


@pytest.mark.parametrize("name, args", PATTERN_SEARCHES)
@pytest.mark.parametrize("pattern", ["(", "a)", "*a", "x\\"])
@pytest.mark.parametrize("cells", [[], GRID], ids=["empty", "grid"])
def test_broken_pattern(kind, cells, name, args, pattern):
    # Reported even when there is no cell to examine; offsets count the "(?i)" prefix.
    e = Entry(kind, cells)
    with pytest.raises(RuntimeError) as info:
        e(name, *args(pattern))
    assert str(info.value) == prefixed_error(pattern)
    if pattern == "(":
        assert str(info.value).endswith(" at offset 5")


@pytest.mark.parametrize("name", ["find_cells_multi_regex", "find_cells_between_regex"])
def test_before_pattern_is_reported_before_after_pattern(kind, name):
    e = Entry(kind, GRID)
    with pytest.raises(RuntimeError) as before:
        e(name, "*", "(")
    with pytest.raises(RuntimeError) as after:
        e(name, "ok", "(")
    assert str(before.value) == prefixed_error("*")
    assert str(after.value) == prefixed_error("(")
    assert str(before.value) != str(after.value)


def test_match_failing_at_run_time_counts_as_no_match(kind):
    # The nested quantifier backtracks exponentially on the first text; the search goes on.
    e = Entry(kind, [(1, 1, "a" * 40 + "!"), (2, 1, "aaa")])
    assert coords(e("find_cells_by_regex", "^(a+)+$")) == [(2, 1)]
    assert (e("find_cell_by_regex", "^(a+)+$").row) == 2
    assert coords(e("find_cells_for_rows_by_regex", "^(a+)+$", 5)) == [(2, 1)]
    assert coords(e("find_cells_multi_regex", "^(a+)+$", "x")) == [(2, 1)]


def test_each_call_gets_the_pattern_its_text_asks_for(kind):
    """Calls repeat pattern texts, more of them than the process keeps compiled, between a
    Finder's case-sensitive lookups of the same texts: each answers as if it compiled its own."""
    e = Entry(kind, [(r, 1, f"V{r}") for r in range(1, 41)])
    finder = readable.Finder([{"name": "V7", "sheet_state": "", "merge_cells": [], "cells": []}])
    for _ in range(2):
        for r in range(1, 41):
            assert coords(e("find_cells_by_regex", f"^v{r}$")) == [(r, 1)]
            assert finder.find_sheet_by_regex(f"^v{r}$") is None  # compiled as written
        assert finder.find_sheet_by_regex("^V7$").name == "V7"
        assert coords(e("find_cells_multi_regex", "^v3$", "^v5$")) == [(3, 1), (5, 1)]


HOSTILE_CELLS = [(1, 1, "a\x00b"), (2, 1, "ab"), (3, 1, "a"), (4, 1, "\x00")]


@pytest.mark.parametrize("text", ["\ud800", "a\udfff", "\x00", "a\x00b", "\x00+", "\ud83d\x00", "(?i)\x00"])
def test_hostile_text_raises_or_matches(kind, text):
    """NUL and lone surrogates in a search text: an ordinary exception, or the correct answer."""
    e = Entry(kind, HOSTILE_CELLS)
    rx = [(r, c) for (r, c, v) in HOSTILE_CELLS if re.search(text, v, re.I)]
    eq = [(r, c) for (r, c, v) in HOSTILE_CELLS if v == text]
    calls = [
        ("find_cells_by_regex", (text,), lambda got: check_list(e, got, rx)),
        ("find_cell_by_regex", (text,), lambda got: check_one(e, got, rx)),
        ("find_cells_for_rows_by_regex", (text, 1), lambda got: check_list(e, got, rx)),
        ("find_cells_by_str", (text,), lambda got: check_list(e, got, eq)),
        ("find_cell_by_letter", (text,), lambda got: check_one(e, got, [])),
        ("find_cells_multi_regex", (text, "$^"), lambda got: check_anchor(e, got, rx[:1])),
    ]
    for name, args, check in calls:
        try:
            got = e(name, *args)
        except Exception:
            continue            # an ordinary exception is an acceptable answer; a crash is not
        check(got)


@pytest.mark.parametrize("value", ["\ud800", "x\udc00y", "\x00"])
def test_hostile_cell_value_raises_or_matches(value):
    cells = [desc(1, 1, value, data_type="s"), desc(2, 1, "x", data_type="s")]
    try:
        got = readable.find_cells_by_str(value, cells)
    except Exception as exc:
        assert not isinstance(exc, (KeyError, AttributeError, TypeError))
        return
    assert coords(got) == [(1, 1)]
    assert got[0].value == value


def test_list_mutated_during_conversion():
    cells = []

    class Clearing(dict):
        def __getitem__(self, key):
            if key == "value":
                cells.clear()              # drops the other elements while this one is read
            return super().__getitem__(key)

    cells.extend([Clearing(desc(1, 1, "x", style="first"))] + [desc(i, 1, "x") for i in range(2, 200)])
    got = readable.find_cells_by_regex("", cells)
    # Conversion stops at the list's current length.
    assert [c.style for c in got] == ["first"]
    assert got[0].value == "x"

    class Growing(dict):
        def __getitem__(self, key):
            if key == "row":
                cells.extend(desc(9, 9, "late") for _ in range(1000))
            return super().__getitem__(key)

    cells[:] = [Growing(desc(1, 1, "x")), Growing(desc(2, 1, "y"))]
    got = readable.find_cells_by_regex("", cells)
    # Items appended meanwhile are not read.
    assert coords(got) == [(1, 1), (2, 1)]

    class Replacing(dict):
        def __getitem__(self, key):
            if key == "row":
                cells[1:] = [desc(7, 7, "replaced") for _ in range(len(cells) - 1)]
            return super().__getitem__(key)

    cells[:] = [Replacing(desc(1, 1, "x"))] + [desc(i, 1, "y") for i in range(2, 50)]
    got = readable.find_cells_by_regex("", cells)
    assert len(got) == 49
    assert all(c.value in ("x", "y", "replaced") for c in got)


def test_sheet_results_share_records():
    book = t.Book()
    sheet = book.add_sheet("S")
    sheet.cell(1, 1, "total")
    sheet.cell(2, 1, "12")
    found = sheet.find_cell_by_str("total")
    found.value = "changed"
    assert sheet.get_value_cell(1, 1) == "changed"
    assert sheet.find_cell_by_str("total") is None
    listed = sheet.find_cells_range_rows(2, 2)
    assert type(listed[0]) is t.Cell
    sheet.cell(2, 1, "13")
    assert listed[0].value == "13"                 # later sheet changes show through the result
    listed[0].style = "7"
    assert sheet.cells[1].style == "7"
    a, b = sheet.find_cell_by_letter("A2"), sheet.find_cell_by_letter("A2")
    assert a is not b
    a.formula = "=A1"
    assert b.is_formula


def test_readable_cell_element_gives_new_object_with_same_data():
    rs = readable_sheet([desc(3, 2, "12", style="9", formula="=A1", data_type="f")])
    rc = rs.cells[0]
    for got in (readable.find_cell_by_str("12", [rc]), readable.find_cell_by_coords(3, 2, [rc]),
                readable.find_cells_range_cols(2, 2, [rc])[0], rs.find_cell_by_letter("B3")):
        assert type(got) is readable.ReadableCell and got is not rc
        assert (got.row, got.column, got.value, got.formula, got.style, got.data_type, got.is_formula,
                got.is_value_integer) == (3, 2, "12", "=A1", "9", "f", True, True)


# Results must not depend on how the worker pool splits the work or on concurrent callers.
BIG_ROWS, BIG_COLS = 5000, 10


def big_value(r, c):
    if (r, c) in {(1200, 3), (4000, 2)}:
        return "Begin"
    if (r, c) == (1500, 5):
        return "end"
    return f"v{(r * 7 + c * 13) % 997}"


def big_searches():
    return [
        ("find_cells_by_regex", ("^v1\\d$",)),
        ("find_cell_by_regex", ("^v99",)),
        ("find_cell_by_str", ("v500",)),
        ("find_cells_by_str", ("v500",)),
        ("find_cell_by_letter", ("G4321",)),
        ("find_cell_by_coords", (4321, 7)),
        ("find_value_by_coords", (4999, 10)),
        ("find_cells_range_rows", (1000, 1099)),
        ("find_cells_range_cols", (3, 3)),
        ("find_cells_multi_regex", ("begin", "END")),
        ("find_cells_between_regex", ("begin", "END")),
        ("find_cells_for_cols_by_regex", ("7$", 2500)),
        ("find_cells_for_rows_by_regex", ("^v9", 5)),
        ("find_values_by_col_rows", (4, list(range(0, BIG_ROWS, 3)))),
        ("find_values_by_row_cols", (2500, [1, 5, 9])),
    ]


def norm(result):
    if isinstance(result, list):
        return [norm(x) for x in result]
    if isinstance(result, (readable.ReadableCell, t.Cell)):
        return (result.row, result.column, result.value)
    return result


SINGLE_MATCH = {
    "find_cell_by_str": lambda x: x[2] == "v500",
    "find_cell_by_regex": lambda x: x[2].startswith("v99"),
}


def test_concurrent_searches_match_sequential_answers():
    cells = [(r, c, big_value(r, c)) for r in range(1, BIG_ROWS + 1) for c in range(1, BIG_COLS + 1)]
    sheet = readable_sheet([desc(*x) for x in cells])
    listed = sheet.cells                                   # row-major ReadableCells
    assert norm(listed) == cells
    book = t.Book()
    plain = book.add_sheet("P")
    for r, c, v in cells:
        plain.cell(r, c, v)
    searches = big_searches()

    def run_all():
        out = []
        for name, args in searches:
            row = [norm(getattr(readable, name)(*args, listed)), norm(getattr(sheet, name)(*args))]
            if name not in NOT_ON_SHEET:
                row.append(norm(getattr(plain, name)(*args)))
            out.append(row)
        return out

    expected = run_all()
    # Module-level answers over the row-major list, checked against a direct computation.
    by_name = {name: answers[0] for (name, _), answers in zip(searches, expected)}
    assert by_name["find_cell_by_str"] == next(x for x in cells if x[2] == "v500")
    assert by_name["find_cells_by_str"] == [x for x in cells if x[2] == "v500"]
    assert by_name["find_cell_by_regex"] == next(x for x in cells if x[2].startswith("v99"))
    assert by_name["find_cells_by_regex"] == [x for x in cells if re.fullmatch(r"v1\d", x[2])]
    assert by_name["find_cells_range_cols"] == [x for x in cells if x[1] == 3]
    assert by_name["find_cells_between_regex"] == [x for x in cells if 1200 <= x[0] <= 1500]
    assert [x[:2] for x in by_name["find_cells_multi_regex"]] == [(1200, 3), (1500, 5), (4000, 2)]
    assert by_name["find_cells_for_cols_by_regex"] == [x for x in cells if x[0] <= 2500 and x[2].endswith("7")]
    assert by_name["find_cells_for_rows_by_regex"] == [x for x in cells if x[1] <= 5 and x[2].startswith("v9")]
    assert by_name["find_values_by_col_rows"] == [x[2] for x in cells if x[1] == 4 and x[0] % 3 == 0]
    assert by_name["find_cell_by_letter"] == (4321, 7, big_value(4321, 7))
    # The sheets agree with the list: exactly for the anchor searches (row-major), as sets for
    # the other list searches, and by the match rule for single results.
    for (name, _), (listed_answer, *sheet_answers) in zip(searches, expected):
        for answer in sheet_answers:
            if name in ("find_cells_multi_regex", "find_cells_between_regex"):
                assert answer == listed_answer, name
            elif name in SINGLE_MATCH:
                assert SINGLE_MATCH[name](answer), name
            elif isinstance(listed_answer, list):
                assert sorted(answer) == sorted(listed_answer), name
            else:
                assert answer == listed_answer, name

    barrier = threading.Barrier(8)
    results, errors = [], []

    def worker():
        try:
            barrier.wait()
            for _ in range(2):
                results.append(run_all())
        except BaseException as exc:       # reported below, so a failure is not lost in a thread
            errors.append(exc)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
    assert len(results) == 16
    for got in results:
        assert got == expected
