"""Writing .xlsx workbooks: what other readers (openpyxl, python-calamine, LibreOffice) see in the
files a Book writes, the round trip through this module's own reader for random books, what the
format cannot hold, and the file's bytes under repeated calls, threads and signals."""

import csv
import datetime as dt
import io
import json
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import zipfile

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import tablomir
import xlsx_support
from conftest import child_env
from xlsx_support import package, worksheet

DATE_FORMAT = "yyyy-mm-dd hh:mm:ss"


def openpyxl_book(data, **options):
    xlsx_support.need_openpyxl()
    return xlsx_support.openpyxl.load_workbook(io.BytesIO(data), **options)


def calamine_book(data):
    calamine = pytest.importorskip("python_calamine")
    return calamine.CalamineWorkbook.from_object(io.BytesIO(data))


def canonical(document):
    """The document as one text: dictionaries in key order; 5 and 5.0 stay apart."""
    return json.dumps(document, sort_keys=True, ensure_ascii=False)


def expected_document(book):
    """The book's document as reading its file gives it back. What the format cannot tell apart:
    - A hidden value is the model's own and is not written.
    - Format 0 is the default format, which a cell without a style gets too: style "0" reads back
      as no style.
    - A date is a number in a date format: a date cell without a format that shows dates is
      written with format 1, the date format, and reads back with style "1".
    - A number is a number: an integral one within 32 bits reads back as an integer (-0.0 as 0).
    - The file lists comments row by row.
    - A column entry that holds nothing but the defaults says nothing; reading makes none.
    """
    document = book.to_dict()
    for sheet, live in zip(document["sheets"], book.sheets, strict=True):
        dates = {(c.row, c.column) for c in live.cells if c.is_value_datetime}
        for cell in sheet["cells"]:
            cell.pop("hidden_value", None)
            if cell.get("style_id") == "0":
                del cell["style_id"]
            if (cell["row"], cell["column"]) in dates and cell.get("style_id") in (None, "0"):
                cell["style_id"] = "1"
            value = cell["value"]
            if isinstance(value, float) and value.is_integer() and -2**31 <= value < 2**31:
                cell["value"] = int(value)
        sheet["comments"].sort(key=lambda c: (c["row"], c["column"]))
        columns = sheet["column_dimensions"]
        default = columns["default_width"]
        kept = {k: d for k, d in columns.get("columns", {}).items()
                if (d["width"], d["hidden"], d["level"], d["collapsed"]) != (default, False, 0, False)}
        columns.pop("columns", None)
        if kept:
            columns["columns"] = kept
    return canonical(document)


# ---- values of every kind, as other readers read them ----

def typed(value):
    """A value with its kind, so that True never equals 1 and a text never equals a date; the
    readers give numbers as int or float alike, and calamine a midnight as a date."""
    if isinstance(value, bool):
        return ("bool", value)
    if isinstance(value, (int, float)):
        return ("number", float(value))
    if isinstance(value, dt.datetime):
        return ("datetime", value)
    if isinstance(value, dt.date):
        return ("datetime", dt.datetime(value.year, value.month, value.day))
    return (type(value).__name__, value)


MARKUP = '<a href="x">&amp;</a> \'q\' ]]>'
# label: (the setter, the value, the formula with it); readers give the value (and openpyxl, asked for
# formulas, the formula).
VALUES = {
    "text": ("set_value_string", "North"),
    "digits kept as text": ("set_value_string", "007"),
    "markup characters": ("set_value_string", MARKUP),
    "white space at the ends": ("set_value_string", "  padded\t"),
    "line breaks": ("set_value_string", "a\nb\r\nc"),
    "letters of other scripts": ("set_value_string", "Grüße ✓ 𝄞 中文"),
    "the longest text": ("set_value_string", "€" * 32767),
    "integer": ("set_value_integer", 42),
    "smallest integer": ("set_value_integer", -2**31),
    "number": ("set_value_number", 2.5),
    "integral number": ("set_value_number", 5.0),
    "tiny number": ("set_value_number", 5e-324),
    "largest number": ("set_value_number", -1.7976931348623157e308),
    "true": ("set_value_bool", True),
    "false": ("set_value_bool", False),
    "date and time": ("set_value_datetime", dt.datetime(2024, 2, 29, 13, 45, 30, 250000)),
    "the day after the 1900 system's leap day": ("set_value_datetime", dt.datetime(1900, 3, 1)),
    "the last moment of 9999": ("set_value_datetime", dt.datetime(9999, 12, 31, 23, 59, 59, 999000)),
    "formula with a number": ("set_value_integer", 84, "=B1*2"),
    "formula with a text": ("set_value_string", "ab", '="a"&"b"'),
    "formula with a boolean": ("set_value_bool", False, "=1>2"),
    "formula with a date": ("set_value_datetime", dt.datetime(2024, 1, 2), "=DATE(2024,1,2)"),
}


def value_sheet():
    """A book with one value of VALUES per row, in column B (the label in column A)."""
    book = tablomir.Book()
    sheet = book.add_sheet("Values")
    for row, (label, (name, value, *formula)) in enumerate(VALUES.items(), start=1):
        sheet.cell(row, 1).set_value_string(label)
        cell = sheet.cell(row, 2)
        getattr(cell, name)(value)
        if formula:
            cell.formula = formula[0]
    return book


def test_openpyxl_reads_values_of_every_kind():
    data = value_sheet().to_xlsx()
    formulas = openpyxl_book(data)["Values"]
    values = openpyxl_book(data, data_only=True)["Values"]
    for row, (label, (_, value, *formula)) in enumerate(VALUES.items(), start=1):
        assert formulas.cell(row, 1).value == label
        assert typed(formulas.cell(row, 2).value) == typed(formula[0] if formula else value), label
        assert typed(values.cell(row, 2).value) == typed(value), label
        # A date shows in the date format, whatever else it came with.
        is_date = isinstance(value, dt.datetime)
        assert (formulas.cell(row, 2).number_format == DATE_FORMAT) == is_date, label


def test_calamine_reads_values_of_every_kind():
    workbook = calamine_book(value_sheet().to_xlsx())
    rows = workbook.get_sheet_by_name("Values").to_python()
    for (label, (_, value, *_)), row in zip(VALUES.items(), rows, strict=True):
        assert row[0] == label
        assert typed(row[1]) == typed(value), label


def test_a_formula_without_a_cached_value():
    book = tablomir.Book()
    book.add_sheet("S").cell(1, 1).formula = "=NOW()"
    data = book.to_xlsx()
    assert openpyxl_book(data)["S"]["A1"].value == "=NOW()"
    assert openpyxl_book(data, data_only=True)["S"]["A1"].value is None
    back = tablomir.Book.from_xlsx(data).sheets[0].cell(1, 1)
    assert (back.value, back.formula, back.data_type) == ("", "=NOW()", "f")


# ---- the structure of a book ----

def fill_rich(add_sheet):
    """Sheets in every state and order, cells, merged ranges, comments, sizes and hidden flags."""
    data = add_sheet("Data")
    add_sheet("Hidden", "hidden").cell(1, 1).set_value_string("h")
    add_sheet("Very", "veryHidden").cell(2, 2).set_value_integer(7)
    last = add_sheet("Ünïcødé Σ")
    last.cell(1, 1).set_value_string("last")
    data.cell(1, 1).set_value_string("Region")
    data.cell(1, 2).set_value_string("Total")
    data.cell(1, 4).set_value_number(1.5)  # a gap before it in its row
    data.cell(2, 1).set_value_string("North")
    data.cell(2, 2).set_value_integer(1250)
    data.cell(4, 3).set_value_datetime(dt.datetime(2023, 5, 6, 7, 8, 9))
    total = data.cell(5, 2)
    total.set_value_integer(1250)
    total.formula = "=SUM(B2:B4)"
    secret = data.cell(6, 1)
    secret.set_value_string("shown")
    secret.hidden_value = "HIDDEN-VALUE-TEXT"
    data.add_merge_cells(8, 9, 1, 3)
    data.add_merge_cells(1, 1, 6, 7)
    data.add_comment(1, 1, "first note", "Ann")
    data.add_comment(2, 2, "second\nline  ", "Bob Ö")
    data.add_comment(12, 12, "on an empty cell", "")
    data.set_height_row(2, 31.5)
    data.set_hidden_row(3, True)
    data.set_height_row(20, 4.25)  # a row with a size and no cells
    data.set_width_column(2, 40.0)
    data.set_hidden_column(5, True)
    data.set_width_column(9, 0.5)


def rich_book():
    book = tablomir.Book()
    fill_rich(book.add_sheet)
    return book


def test_openpyxl_reads_the_structure():
    data = rich_book().to_xlsx()
    wb = openpyxl_book(data)
    assert [(ws.title, ws.sheet_state) for ws in wb.worksheets] == [
        ("Data", "visible"), ("Hidden", "hidden"), ("Very", "veryHidden"), ("Ünïcødé Σ", "visible")]
    ws = wb["Data"]
    cells = {c.coordinate: c.value for row in ws.iter_rows() for c in row if c.value is not None}
    assert cells == {"A1": "Region", "B1": "Total", "D1": 1.5, "A2": "North", "B2": 1250,
                     "C4": dt.datetime(2023, 5, 6, 7, 8, 9), "B5": "=SUM(B2:B4)", "A6": "shown"}
    assert sorted(str(r) for r in ws.merged_cells.ranges) == ["A8:C9", "F1:G1"]
    # openpyxl gives an empty author as the text "None".
    comments = {c.coordinate: (c.comment.text, c.comment.author) for row in ws.iter_rows() for c in row if c.comment}
    assert comments == {"A1": ("first note", "Ann"), "B2": ("second\nline  ", "Bob Ö"),
                        "L12": ("on an empty cell", "None")}
    assert (ws.row_dimensions[2].height, ws.row_dimensions[20].height, ws.row_dimensions[3].hidden) == (31.5, 4.25, True)
    assert not ws.row_dimensions[2].hidden
    assert (ws.column_dimensions["B"].width, ws.column_dimensions["I"].width) == (40.0, 0.5)
    assert ws.column_dimensions["E"].hidden and not ws.column_dimensions["B"].hidden
    assert [(c.coordinate, c.value) for row in wb["Very"].iter_rows() for c in row if c.value is not None] == [
        ("B2", 7)]
    # Hidden values stay in the model.
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        assert not any(b"HIDDEN-VALUE-TEXT" in z.read(name) for name in z.namelist())


def test_calamine_reads_the_structure():
    workbook = calamine_book(rich_book().to_xlsx())
    assert [(m.name, str(m.visible).rsplit(".", 1)[-1]) for m in workbook.sheets_metadata] == [
        ("Data", "Visible"), ("Hidden", "Hidden"), ("Very", "VeryHidden"), ("Ünïcødé Σ", "Visible")]
    data = workbook.get_sheet_by_name("Data")
    rows = data.to_python(skip_empty_area=False)
    assert rows[0][:4] == ["Region", "Total", "", 1.5]
    assert rows[1][:2] == ["North", 1250]
    assert rows[3][2] == dt.datetime(2023, 5, 6, 7, 8, 9)
    assert rows[4][1] == 1250
    assert sorted(data.merged_cell_ranges) == [((0, 5), (0, 6)), ((7, 0), (8, 2))]
    very = workbook.get_sheet_by_name("Very")
    assert (very.start, very.to_python()) == ((1, 1), [[7]])


def test_outline_levels_and_the_sheet_defaults_of_a_book_read_from_a_file():
    # The model takes outline levels, collapsed flags and the sheet's default sizes from files only.
    source = package(worksheet(
        '<row r="2" outlineLevel="1"><c r="A2"><v>1</v></c></row>'
        '<row r="3" outlineLevel="7" hidden="1"/><row r="4" collapsed="1" ht="9" customHeight="1"/>',
        before='<sheetFormatPr defaultRowHeight="18.5" defaultColWidth="11.25"/>'
               '<cols><col min="2" max="3" width="9" outlineLevel="2" collapsed="1"/>'
               '<col min="4" max="4" width="11.25" hidden="1" outlineLevel="7"/></cols>'))
    book = tablomir.Book.from_xlsx(source)
    data = book.to_xlsx()
    assert canonical(tablomir.Book.from_xlsx(data).to_dict()) == canonical(book.to_dict())
    ws = openpyxl_book(data)["S"]
    assert (ws.sheet_format.defaultRowHeight, ws.sheet_format.defaultColWidth) == (18.5, 11.25)
    assert [(r, ws.row_dimensions[r].outlineLevel, ws.row_dimensions[r].hidden, ws.row_dimensions[r].collapsed)
            for r in (2, 3, 4)] == [(2, 1, False, False), (3, 7, True, False), (4, 0, False, True)]
    assert ws.row_dimensions[4].height == 9
    columns = {(d.min, d.max): (d.width, d.outlineLevel, d.hidden, d.collapsed) for d in ws.column_dimensions.values()}
    assert columns == {(2, 3): (9, 2, False, True), (4, 4): (11.25, 7, True, False)}


def test_a_book_read_from_a_file_keeps_its_cell_formats():
    # The file's own stylesheet goes back out with the book: a cell keeps the format its index names
    # (xlsx_support.STYLES: 2 a date and time, 3 a number format with a quoted "d", 4 a time).
    source = package(worksheet('<row r="1"><c r="A1" s="3"><v>5</v></c><c r="B1" s="2"><v>45000.5</v></c>'
                               '<c r="C1" s="4"><v>1.25</v></c><c r="D1" t="e"><v>#DIV/0!</v></c></row>'))
    book = tablomir.Book.from_xlsx(source)
    data = book.to_xlsx()
    assert canonical(tablomir.Book.from_xlsx(data).to_dict()) == canonical(book.to_dict())
    ws = openpyxl_book(data)["S"]
    assert [ws[c].number_format for c in ("A1", "B1", "C1")] == ['"d" 0.00', "yyyy-mm-dd hh:mm", "[h]:mm:ss"]


# Workbooks of other writers: shared strings and inline ones, rich text, shared and array formulas,
# errors, the 1904 date system, sizes, outline levels, comments, sheets in every state.
OTHER_WRITERS = {
    "xlsxwriter": xlsx_support.write_xlsxwriter,
    "xlsxwriter inline strings and 1904 dates": lambda p: xlsx_support.write_xlsxwriter(p, constant_memory=True,
                                                                                        date1904=True),
    "openpyxl": xlsx_support.write_openpyxl,
    "rustpy-xlsxwriter": xlsx_support.write_rustpy,
}


@pytest.mark.parametrize("writer", list(OTHER_WRITERS))
def test_a_book_read_from_another_writers_file_writes_back_what_it_holds(writer, tmp_path):
    path = tmp_path / "other.xlsx"
    OTHER_WRITERS[writer](path)
    book = tablomir.load_workbook(path)
    assert canonical(tablomir.Book.from_xlsx(book.to_xlsx()).to_dict()) == expected_document(book)


# Style texts as the writer maps them onto a new book's stylesheet (format 0 the default, 1 the date
# format, the cell style "Normal"): (style of a text cell read back, of a date cell read back).
STYLES = {
    None: (None, "1"),
    "0": (None, "1"),
    "1": ("1", "1"),
    "01": ("1", "1"),
    "2": (None, "1"),  # past the stylesheet's formats
    "Normal": (None, "1"),
    "Heading": (None, "1"),  # no such cell style
    "": (None, "1"),
    "+1": (None, "1"),
    "-1": (None, "1"),
}


def test_style_texts_map_onto_the_stylesheet():
    book = tablomir.Book()
    sheet = book.add_sheet("S")
    for row, style in enumerate(STYLES, start=1):
        text, date = sheet.cell(row, 1), sheet.cell(row, 2)
        text.set_value_string("x")
        date.set_value_datetime(dt.datetime(2024, 1, 2))
        if style is not None:
            text.style = style
            date.style = style
    data = book.to_xlsx()
    back = tablomir.Book.from_xlsx(data).sheets[0]
    ws = openpyxl_book(data)["S"]
    for row, (style, (text_style, date_style)) in enumerate(STYLES.items(), start=1):
        assert (back.cell(row, 1).style, back.cell(row, 2).style) == (text_style, date_style), style
        assert ws.cell(row, 1).number_format == (DATE_FORMAT if text_style == "1" else "General"), style
        assert (ws.cell(row, 2).value, ws.cell(row, 2).number_format) == (dt.datetime(2024, 1, 2), DATE_FORMAT)


def test_a_large_sheet_written_out_of_order():
    # Cells enough for several pieces of the sheet's text, written in no order, with gaps and with
    # sized rows between and after them.
    book = tablomir.Book()
    sheet = book.add_sheet("Big")
    coordinates = [(r, c) for r in range(1, 3001) for c in (1, 2, 3, 5, 9, 10, 11)]
    coordinates = coordinates[1::2] + coordinates[::2][::-1]
    expected = {}
    for r, c in coordinates:
        name, value = [("set_value_string", f"t{r % 50}"), ("set_value_number", r / 8),
                       ("set_value_integer", r * c), ("set_value_bool", r % 3 == 0)][(r * 7 + c) % 4]
        getattr(sheet.cell(r, c), name)(value)
        expected[(r, c)] = value
    for r in range(1, 3100, 13):
        sheet.set_height_row(r, 12 + r % 5)
    data = book.to_xlsx()
    assert canonical(tablomir.Book.from_xlsx(data).to_dict()) == expected_document(book)
    ws = openpyxl_book(data, read_only=True)["Big"]
    got = {(c.row, c.column): c.value for row in ws.iter_rows() for c in row if c.value is not None}
    assert {k: typed(v) for k, v in got.items()} == {k: typed(v) for k, v in expected.items()}


# ---- LibreOffice ----

@pytest.fixture(scope="module")
def soffice(tmp_path_factory):
    """Converts files with LibreOffice, headless, with a profile of this test session's own."""
    program = shutil.which("soffice")
    if not program:
        pytest.skip("LibreOffice is not installed")
    profile = tmp_path_factory.mktemp("libreoffice-profile")

    def convert(sources, to, folder):
        subprocess.run([program, f"-env:UserInstallation={profile.as_uri()}", "--headless", "--convert-to", to,
                        "--outdir", str(folder), *map(str, sources)], check=True, capture_output=True, timeout=300)
    return convert


# What LibreOffice shows of some of VALUES.
SHOWN = {"text": "North", "digits kept as text": "007", "markup characters": MARKUP,
         "letters of other scripts": "Grüße ✓ 𝄞 中文", "integer": "42", "number": "2.5", "true": "TRUE",
         "false": "FALSE", "date and time": "2024-02-29 13:45:30", "the day after the 1900 system's leap day":
         "1900-03-01 00:00:00", "formula with a number": "84", "formula with a text": "ab",
         "formula with a boolean": "FALSE", "formula with a date": "2024-01-02 00:00:00"}


def test_libreoffice_opens_the_files(soffice, tmp_path):
    rich, values = tmp_path / "rich.xlsx", tmp_path / "values.xlsx"
    tablomir.save_workbook(rich_book(), rich)
    tablomir.save_workbook(value_sheet(), values)
    # Every sheet as text, the cells as LibreOffice shows them.
    soffice([rich, values], "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1",
            tmp_path / "csv")
    with open(tmp_path / "csv" / "values-Values.csv", encoding="utf-8", newline="") as f:
        shown = {row[0]: row[1] for row in csv.reader(f)}
    assert {label: shown[label] for label in SHOWN} == SHOWN
    with open(tmp_path / "csv" / "rich-Data.csv", encoding="utf-8", newline="") as f:
        data = list(csv.reader(f))
    assert data[0][:4] == ["Region", "Total", "", "1.5"]
    assert (data[1][:2], data[3][2], data[4][1]) == (["North", "1250"], "2023-05-06 07:08:09", "1250")
    assert (tmp_path / "csv" / "rich-Ünïcødé Σ.csv").read_text(encoding="utf-8").splitlines()[0] == "last"
    # Saved again by LibreOffice, the book holds what it held.
    soffice([rich], "xlsx", tmp_path / "xlsx")
    book = tablomir.load_workbook(tmp_path / "xlsx" / "rich.xlsx")
    # LibreOffice has no very hidden sheets: it hides them.
    assert [(s.name, s.sheet_state) for s in book.sheets] == [
        ("Data", "visible"), ("Hidden", "hidden"), ("Very", "hidden"), ("Ünïcødé Σ", "visible")]
    sheet = book.sheets[0]
    assert [(c.letter, c.value) for c in sheet.cells if c.value] == [
        ("A1", "Region"), ("B1", "Total"), ("D1", "1.5"), ("A2", "North"), ("B2", "1250"),
        ("C4", "2023-05-06 07:08:09"), ("B5", "1250"), ("A6", "shown")]
    assert sheet.cell(5, 2).formula == "=SUM(B2:B4)"
    assert sorted(sheet.merge_cells) == [(1, 1, 6, 7), (8, 9, 1, 3)]
    assert [(c.coordinate, c.text) for c in sheet.comments] == [((1, 1), "first note"), ((2, 2), "second\nline  "),
                                                                ((12, 12), "on an empty cell")]
    assert (sheet.get_height_by_row(2), sheet.get_height_by_row(20), sheet.get_hidden_by_row(3)) == (31.5, 4.25, True)
    assert (sheet.get_width_by_column(2), sheet.get_hidden_by_column(5)) == (40.0, True)


# ---- the round trip through this module's reader ----

def milliseconds(d):
    return d.replace(microsecond=d.microsecond // 1000 * 1000)


# Texts with what needs care in XML: markup, white space at the ends, control characters and the
# characters XML cannot carry, and shapes of the format's "_xHHHH_" escapes.
TEXT_PIECES = ["_x0041_", "_x005F_", "_xD83D_", "_x00e9_", "_x", "&amp;", "<b>", "]]>", '"', "'", " ", "\t", "\n",
               "\r\n", "\r", "\x00", "\x01", "\x1f", "\x7f", "\x85", "\ufffe", "\uffff", "\u2028", "𝄞", "ß"]
texts = st.lists(st.one_of(st.sampled_from(TEXT_PIECES), st.text(max_size=4)), max_size=5).map("".join)
# The first rows and columns, and the last ones of the grid.
rows = st.one_of(st.integers(1, 30), st.integers(1048570, 1048576))
columns = st.one_of(st.integers(1, 8), st.integers(16380, 16384))
values = st.one_of(
    st.tuples(st.just("set_value_string"), texts),
    st.tuples(st.just("set_value_number"), st.floats(allow_nan=False, allow_infinity=False)),
    st.tuples(st.just("set_value_integer"), st.integers(-2**31, 2**31 - 1)),
    st.tuples(st.just("set_value_bool"), st.booleans()),
    st.tuples(st.just("set_value_datetime"),
              st.datetimes(dt.datetime(1899, 12, 31), dt.datetime(9999, 12, 31, 23, 59, 59, 999000)).map(milliseconds)),
    st.tuples(st.just(None), st.none()),
)
cells = st.lists(st.tuples(st.tuples(rows, columns), values, st.one_of(st.none(), texts.map("=".__add__)),
                           st.sampled_from([None, "0", "1"]), st.one_of(st.none(), texts)),
                 max_size=25, unique_by=lambda c: c[0])
boxes = st.lists(st.tuples(st.integers(1, 30), st.integers(0, 3), st.integers(1, 8), st.integers(0, 3)), max_size=4)
sizes = st.floats(min_value=0, max_value=1e6, allow_nan=False, allow_infinity=False)
dimension = st.tuples(st.one_of(st.none(), sizes), st.one_of(st.none(), st.booleans()))
sheet_contents = st.fixed_dictionaries({
    "state": st.sampled_from(["visible", "hidden", "veryHidden"]),
    "cells": cells,
    "merges": boxes,
    "comments": st.lists(st.tuples(st.tuples(rows, columns), texts, texts), max_size=4, unique_by=lambda c: c[0]),
    "rows": st.dictionaries(rows, dimension, max_size=4),
    "columns": st.dictionaries(columns, dimension, max_size=4),
})
# Names the format takes, told apart by their upper case.
names = st.text("abcXYZ09 _-.()äßΣσ€𝄞", min_size=1, max_size=15)
books = st.lists(st.tuples(names, sheet_contents), min_size=1, max_size=4, unique_by=lambda s: s[0].upper())


def build(description):
    book = tablomir.Book()
    for i, (name, content) in enumerate(description):
        # A workbook needs a visible sheet: the first one is.
        sheet = book.add_sheet(name, "visible" if i == 0 else content["state"])
        for (r, c), (kind, value), formula, style, hidden in content["cells"]:
            cell = sheet.cell(r, c)
            if kind:
                getattr(cell, kind)(value)
            if formula is not None:
                cell.formula = formula
            # A number in the date format is a date to every reader; numbers keep to the others.
            if style == "1" and kind in ("set_value_number", "set_value_integer"):
                style = "0"
            if style is not None:
                cell.style = style
            if hidden is not None:
                cell.hidden_value = hidden
        taken = []
        for r, dr, c, dc in content["merges"]:
            box = (r, r + dr, c, c + dc)
            if not any(overlap(box, o) for o in taken):
                taken.append(box)
                sheet.add_merge_cells(*box)
        for (r, c), text, author in content["comments"]:
            sheet.add_comment(r, c, text, author)
        for r, (height, hidden) in content["rows"].items():
            if height is not None:
                sheet.set_height_row(r, height)
            if hidden is not None:
                sheet.set_hidden_row(r, hidden)
        for c, (width, hidden) in content["columns"].items():
            if width is not None:
                sheet.set_width_column(c, width)
            if hidden is not None:
                sheet.set_hidden_column(c, hidden)
    return book


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(description=books)
def test_random_books_read_back_as_they_were_written(description):
    book = build(description)
    assert canonical(tablomir.Book.from_xlsx(book.to_xlsx()).to_dict()) == expected_document(book)


def test_a_date_in_the_last_half_millisecond_of_9999_stays_a_date():
    # The latest moment the model holds is still in 9999: it must not come out as a serial number
    # past the last day the format holds, which readers take for a number or an error.
    book = tablomir.Book()
    book.add_sheet("S").cell(1, 1).set_value_datetime(dt.datetime(9999, 12, 31, 23, 59, 59, 999999))
    data = book.to_xlsx()
    # Found, not asked for with cell(), which gives a cell that exists the data_type "s".
    back = tablomir.Book.from_xlsx(data).sheets[0].find_cell_by_letter("A1")
    assert back.data_type == "d" and back.value.startswith("9999-12-31 23:59:59"), back.value
    assert isinstance(openpyxl_book(data, data_only=True)["S"]["A1"].value, dt.datetime)


# ---- what the format cannot hold ----

def one_sheet(change):
    def make(book):
        change(book.add_sheet("S"))
    return make


def two_sheets(first, second):
    def make(book):
        book.add_sheet(first)
        book.add_sheet(second)
    return make


def named(name):
    def make(book):
        book.add_sheet("Good")
        book.add_sheet(name)
    return make


def cell_value(name, value, row=4, column=2):
    return one_sheet(lambda s: getattr(s.cell(row, column), name)(value))


def with_formula(name, value):
    def change(sheet):
        cell = sheet.cell(4, 2)
        getattr(cell, name)(value)
        cell.formula = "=A1"
    return one_sheet(change)


# case: (how the book is made, what the message starts with, what else it says)
REFUSED = {
    "no sheet": (lambda book: None, "the book has no sheet", ""),
    "every sheet hidden": (lambda book: (book.add_sheet("A", "hidden"), book.add_sheet("B", "veryHidden")),
                           "every sheet is hidden", ""),
    "a cell in row 0": (cell_value("set_value_integer", 1, row=0), 'sheet "S", the cell at row 0, column 2', "grid"),
    "a cell in column 0": (cell_value("set_value_integer", 1, column=0), 'sheet "S", the cell at row 4, column 0',
                           "grid"),
    "a cell past the last row": (cell_value("set_value_integer", 1, row=1048577), 'sheet "S", cell B1048577', "grid"),
    "a cell past the last column": (cell_value("set_value_integer", 1, column=16385), 'sheet "S", cell XFE4', "grid"),
    "an empty cell past the grid": (one_sheet(lambda s: s.cell(1048577, 1)), 'sheet "S", cell A1048577', "grid"),
    "a row height in row 0": (one_sheet(lambda s: s.set_height_row(0, 10)), 'sheet "S", row 0', ""),
    "a hidden row past the last": (one_sheet(lambda s: s.set_hidden_row(1048577, True)), 'sheet "S", row 1048577', ""),
    "a width in column 0": (one_sheet(lambda s: s.set_width_column(0, 10)), 'sheet "S", column 0', ""),
    "a hidden column past the last": (one_sheet(lambda s: s.set_hidden_column(16385, True)), 'sheet "S", column 16385',
                                      ""),
    "a negative height": (one_sheet(lambda s: s.set_height_row(3, -0.5)), 'sheet "S", row 3', "height"),
    "a height that is NaN": (one_sheet(lambda s: s.set_height_row(3, float("nan"))), 'sheet "S", row 3', "height"),
    "an infinite width": (one_sheet(lambda s: s.set_width_column(3, float("inf"))), 'sheet "S", column 3', "width"),
    "a negative width": (one_sheet(lambda s: s.set_width_column(3, -1)), 'sheet "S", column 3', "width"),
    "a comment in row 0": (one_sheet(lambda s: s.add_comment(0, 1, "t", "a")), 'sheet "S", the cell at row 0, column 1',
                           "comment"),
    "a comment past the last column": (one_sheet(lambda s: s.add_comment(1, 16385, "t", "a")), 'sheet "S", cell XFE1',
                                       "comment"),
    "two comments on one cell": (one_sheet(lambda s: (s.add_comment(2, 3, "a", "x"), s.add_comment(2, 3, "b", "y"))),
                                 'sheet "S", cell C2', "two comments"),
    "a merged range from row 0": (one_sheet(lambda s: s.add_merge_cells(0, 2, 1, 2)), 'sheet "S", the merged range',
                                  "start at 1"),
    "a merged range past the last column": (one_sheet(lambda s: s.add_merge_cells(1, 2, 1, 16385)),
                                            'sheet "S", the merged range', "past the last"),
    "a merged range past the last row": (one_sheet(lambda s: s.add_merge_cells(1, 1048577, 1, 1)),
                                         'sheet "S", the merged range', "past the last"),
    "a merged range upside down": (one_sheet(lambda s: s.add_merge_cells(3, 2, 1, 2)), 'sheet "S", the merged range',
                                   "start is past its end"),
    "a merged range right to left": (one_sheet(lambda s: s.add_merge_cells(1, 2, 3, 2)),
                                     'sheet "S", the merged range', "start is past its end"),
    "overlapping merged ranges": (one_sheet(lambda s: (s.add_merge_cells(1, 3, 1, 3), s.add_merge_cells(3, 4, 3, 4))),
                                  'sheet "S"', "A1:C3 and C3:D4 overlap"),
    "a merged range inside another": (one_sheet(lambda s: (s.add_merge_cells(1, 9, 1, 9),
                                                           s.add_merge_cells(4, 4, 5, 5))), 'sheet "S"', "overlap"),
    "one merged range twice": (one_sheet(lambda s: (s.add_merge_cells(1, 1, 1, 2), s.add_merge_cells(1, 1, 1, 2))),
                               'sheet "S"', "overlap"),
    "a text of 32768 characters": (cell_value("set_value_string", "x" * 32768), 'sheet "S", cell B4', "32767"),
    "a text of 32768 UTF-16 units": (cell_value("set_value_string", "𝄞" * 16384), 'sheet "S", cell B4', "32767"),
    "NaN": (cell_value("set_value_number", float("nan")), 'sheet "S", cell B4', "NaN"),
    "infinity": (cell_value("set_value_number", float("inf")), 'sheet "S", cell B4', "inf"),
    "minus infinity as a formula's value": (with_formula("set_value_number", float("-inf")), 'sheet "S", cell B4',
                                            "-inf"),
    "the day before the first date": (cell_value("set_value_datetime", dt.datetime(1899, 12, 30, 23, 59, 59)),
                                      'sheet "S", cell B4', "1899-12-30"),
    "the year 1 as a formula's value": (with_formula("set_value_datetime", dt.datetime(1, 1, 1)),
                                        'sheet "S", cell B4', "0001-01-01"),
    "an empty sheet name": (named(""), "a sheet has an empty name", ""),
    "a sheet name of 32 characters": (named("x" * 32), f'sheet "{"x" * 32}"', "31"),
    "a sheet name of 32 UTF-16 units": (named("𝄞" * 16), f'sheet "{"𝄞" * 16}"', "31"),
    **{f"a sheet name with {ch}": (named(f"a{ch}b"), f'sheet "a{ch}b"', "cannot hold") for ch in "[]:*?/\\"},
    "a sheet name with a control character": (named("a\x1fb"), 'sheet "a\x1fb"', "control"),
    "a sheet name with a line break": (named("a\nb"), 'sheet "a\nb"', "control"),
    "a sheet name with U+FFFE": (named("a\ufffeb"), 'sheet "a\ufffeb"', ""),
    "a sheet name with U+FFFF": (named("a\uffff"), 'sheet "a\uffff"', ""),
    "a sheet name starting with an apostrophe": (named("'a"), "sheet \"'a\"", "apostrophe"),
    "a sheet name ending with an apostrophe": (named("a'"), "sheet \"a'\"", "apostrophe"),
    "a sheet name used twice ignoring case": (two_sheets("Data", "dATA"), 'sheet "dATA"', '"Data"'),
    "a state of another case": (lambda book: book.add_sheet("S", "Hidden"), 'sheet "S"', '"Hidden"'),
    "an empty state": (one_sheet(lambda s: s.set_sheet_state("")), 'sheet "S"', "state"),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_what_the_format_cannot_hold_is_refused_and_nothing_is_written(case, tmp_path):
    make, start, what = REFUSED[case]
    book = tablomir.Book()
    make(book)
    before = book.to_json()
    with pytest.raises(tablomir.XlsxError) as caught:
        book.to_xlsx()
    message = str(caught.value)
    assert message.startswith(start) and what in message, message
    # A file in the way stays as it was, a file object gets nothing, and the book is unchanged.
    path = tmp_path / "kept.xlsx"
    path.write_bytes(b"the old file")
    with pytest.raises(tablomir.XlsxError):
        tablomir.save_workbook(book, path)
    with pytest.raises(tablomir.XlsxError):
        tablomir.save_workbook(book, str(path))
    assert path.read_bytes() == b"the old file"
    out = io.BytesIO()
    with pytest.raises(tablomir.XlsxError):
        tablomir.save_workbook(book, out)
    assert out.getvalue() == b""
    assert book.to_json() == before
    assert issubclass(tablomir.XlsxError, ValueError)


def overlap(a, b):
    return a[0] <= b[1] and b[0] <= a[1] and a[2] <= b[3] and b[2] <= a[3]


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(boxes=st.lists(st.tuples(st.integers(1, 12), st.integers(0, 4), st.integers(1, 12), st.integers(0, 4))
                      .map(lambda b: (b[0], b[0] + b[1], b[2], b[2] + b[3])), max_size=8))
def test_merged_ranges_are_refused_exactly_when_two_overlap(boxes):
    book = tablomir.Book()
    sheet = book.add_sheet("S")
    for box in boxes:
        sheet.add_merge_cells(*box)
    if any(overlap(a, b) for i, a in enumerate(boxes) for b in boxes[i + 1:]):
        with pytest.raises(tablomir.XlsxError, match='^sheet "S": the merged ranges .* overlap$'):
            book.to_xlsx()
    else:
        assert tablomir.Book.from_xlsx(book.to_xlsx()).sheets[0].merge_cells == boxes


def test_a_default_size_that_is_not_a_size_is_refused():
    # Only a file gives a sheet its default sizes.
    for attribute, what in (('defaultRowHeight="-2"', "default row height"),
                            ('defaultColWidth="-3"', "default column width")):
        book = tablomir.Book.from_xlsx(package(worksheet("", before=f"<sheetFormatPr {attribute}/>")))
        with pytest.raises(tablomir.XlsxError, match=f'^sheet "S": the {what}'):
            book.to_xlsx()


def test_what_the_format_just_holds():
    book = tablomir.Book()
    sheet = book.add_sheet("x" * 31)
    book.add_sheet("𝄞" * 15 + "x")  # 31 UTF-16 units
    book.add_sheet("Hidden", "hidden")
    sheet.cell(1048576, 16384).set_value_string("𝄞" * 16383 + "x")
    sheet.cell(1, 1).set_value_datetime(dt.datetime(1899, 12, 31))
    sheet.add_merge_cells(1048575, 1048576, 16383, 16383)
    sheet.add_comment(1048576, 16384, "corner", "me")
    sheet.set_height_row(1048576, 0.0)
    sheet.set_width_column(16384, 0.0)
    assert canonical(tablomir.Book.from_xlsx(book.to_xlsx()).to_dict()) == expected_document(book)


# ---- sheet names ----

def test_the_first_visible_sheet_is_the_active_one():
    book = tablomir.Book()
    book.add_sheet("Hidden", "hidden")
    book.add_sheet("Very", "veryHidden")
    book.add_sheet("Shown")
    book.add_sheet("Other")
    assert openpyxl_book(book.to_xlsx()).active.title == "Shown"


NAMES = ["Ünïcødé", "Σύνοψη 2024", "中文表", "𝄞 music", 'a&b<c>"d', "_x0041_", "a'b", " ", "Lé\u0301gende",
         "x" * 31, "𝄞" * 15 + "x"]


def test_sheet_names_reach_every_reader():
    book = tablomir.Book()
    for i, name in enumerate(NAMES):
        book.add_sheet(name).cell(1, 1).set_value_integer(i)
    data = book.to_xlsx()
    assert [s.name for s in tablomir.Book.from_xlsx(data).sheets] == NAMES
    assert openpyxl_book(data).sheetnames == NAMES


def test_calamine_reads_the_sheet_names():
    book = tablomir.Book()
    for name in NAMES:
        book.add_sheet(name)
    assert calamine_book(book.to_xlsx()).sheet_names == NAMES


# Pairs of names, the same or not when both are upper-cased in full (ß is SS, ǆ is Ǆ, ﬀ is FF, ŉ is ʼN,
# ΐ is Ϊ́ in three code points, ᾳ is ΑΙ, both ﬅ and ﬆ are ST; the dotted capital İ has no other upper
# case than itself, and ǰ becomes J with a combining caron, not J).
NAME_PAIRS = [("Data", "DATA"), ("straße", "STRASSE"), ("Straße", "strasse"), ("ß", "ss"), ("Лист", "лист"),
              ("Σ", "ς"), ("σ", "ς"), ("Ärger", "äRGER"), ("ǅ", "ǆ"), ("ﬀ", "FF"), ("ı", "I"), ("i", "İ"),
              ("é", "e\u0301"), ("Data", "Data "), ("ß", "ẞ"), ("1", "１"), ("ﬃx", "FFIX"), ("ŉ", "\u02bcN"),
              ("ΐ", "\u0399\u0308\u0301"), ("ᾳ", "ΑΙ"), ("ﬅ", "ﬆ"), ("ǰ", "J"), ("𐐨𐐩", "𐐀𐐁"), ("ꭰ", "Ꭰ")]


@pytest.mark.parametrize("first, second", NAME_PAIRS)
def test_sheet_names_differ_ignoring_case_in_full_upper_case(first, second):
    clash = first.upper() == second.upper()
    for a, b in ((first, second), (second, first)):
        book = tablomir.Book()
        book.add_sheet(a)
        book.add_sheet(b)
        if clash:
            with pytest.raises(tablomir.XlsxError, match="must differ ignoring case") as caught:
                book.to_xlsx()
            assert str(caught.value).startswith(f'sheet "{b}": another sheet is named "{a}"')
        else:
            assert [s.name for s in tablomir.Book.from_xlsx(book.to_xlsx()).sheets] == [a, b]


# ---- the same bytes ----

SAME_BOOK = textwrap.dedent("""
    import datetime as dt, sys, tablomir
    book = tablomir.Book()
    for k in range(3):
        sheet = book.add_sheet(f"S{k}", "hidden" if k == 1 else "visible")
        for i in range(20000):
            r, c = (i * 7919) % 5000 + 1, i % 7 + 1          # written in no order
            cell = sheet.cell(r, c)
            if i % 3 == 0:
                cell.set_value_string(f"text {i % 97}")
            elif i % 3 == 1:
                cell.set_value_number(i / 3)
            else:
                cell.set_value_datetime(dt.datetime(2024, 1, 1) + dt.timedelta(minutes=i))
            if i % 11 == 0:
                cell.style = "Normal" if i % 2 else "1"
        sheet.add_merge_cells(5001, 5002, 1, 2)
        sheet.add_comment(1, 1, f"note {k}", "me")
        sheet.add_comment(2, 2, "other", "you")
        sheet.set_height_row(3, 30)
        sheet.set_width_column(2, 12)
    data = book.to_xlsx()
""")


def test_the_same_book_gives_the_same_bytes():
    scope = {}
    exec(SAME_BOOK, scope)
    book, data = scope["book"], scope["data"]
    assert book.to_xlsx() == data
    again = {}
    exec(SAME_BOOK, again)
    assert again["data"] == data
    # A service's book writes as a book does.
    service = tablomir.Service(None)
    fill_rich(service._add_sheet)
    assert service.to_xlsx() == rich_book().to_xlsx()
    # Another process, with its own hash seeds and pool, writes the same bytes.
    script = SAME_BOOK + "sys.stdout.buffer.write(data)\n"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=300, check=True,
                          env=child_env(PYTHONHASHSEED="12345"))
    assert done.stdout == data


# ---- save_workbook ----

def test_save_workbook_targets(tmp_path):
    book = rich_book()
    data = book.to_xlsx()
    text_path = tmp_path / "as-text.xlsx"
    tablomir.save_workbook(book, str(text_path))
    path = tmp_path / "as-path.xlsx"
    path.write_bytes(b"an older and much longer file " * 1000)
    tablomir.save_workbook(book, path)
    out = io.BytesIO()
    tablomir.save_workbook(book, out)
    assert text_path.read_bytes() == path.read_bytes() == out.getvalue() == data
    service = tablomir.Service(None)
    service._add_sheet("S").cell(1, 1).set_value_string("from a service")
    tablomir.save_workbook(service, path)
    assert tablomir.load_workbook(path).sheets[0].cell(1, 1).value == "from a service"
    with open(tmp_path / "open.xlsx", "wb") as f:
        tablomir.save_workbook(book, f)
    assert (tmp_path / "open.xlsx").read_bytes() == data


WRONG_TYPES = {
    "no book": (lambda: None, lambda: "x.xlsx"),
    "a text for the book": (lambda: "book", lambda: "x.xlsx"),
    "a sheet for the book": (lambda: tablomir.Book().add_sheet("S"), lambda: "x.xlsx"),
    "a number for the target": (rich_book, lambda: 12),
    "no target": (rich_book, lambda: None),
    "bytes for the target": (rich_book, lambda: b"x.xlsx"),
    "a text stream for the target": (rich_book, io.StringIO),
}


@pytest.mark.parametrize("case", list(WRONG_TYPES))
def test_save_workbook_wrong_types(case, tmp_path, monkeypatch):
    make_book, make_target = WRONG_TYPES[case]
    monkeypatch.chdir(tmp_path)
    target = make_target()
    with pytest.raises(TypeError):
        tablomir.save_workbook(make_book(), target)
    assert list(tmp_path.iterdir()) == []
    if isinstance(target, io.StringIO):
        assert target.getvalue() == ""


# ---- threads and signals ----

def test_cells_written_by_another_thread_while_the_book_is_written():
    # Whatever the interleaving, the file is a valid workbook and every cell holds, in its place,
    # one of the values it held during the call. Each pass of the writing thread also writes a text
    # of its own, which the shared strings cannot have when the cells were first looked at.
    book = tablomir.Book()
    sheet = book.add_sheet("S")
    live = []
    for i in range(60000):
        cell = sheet.cell(i // 6 + 1, i % 6 + 1)
        cell.set_value_string(f"old {i % 100}")
        live.append(cell)
    new_values = [("set_value_string", "old 7"), ("set_value_number", 1.5), ("set_value_integer", -7),
                  ("set_value_bool", True), ("set_value_datetime", dt.datetime(2024, 5, 6, 7, 8, 9)),
                  ("set_value_string", " <&> \x01 ")]
    scratch = tablomir.Book().add_sheet("scratch").cell(1, 1)
    new_texts = set()
    for name, value in new_values:
        getattr(scratch, name)(value)
        new_texts.add(scratch.value)
    done = threading.Event()

    def write():
        k = 0
        while not done.is_set():
            name, value = new_values[k % len(new_values)] if k % 2 else ("set_value_string", f"pass {k}")
            for cell in live[k % 97::97]:
                getattr(cell, name)(value)
            k += 1

    writer = threading.Thread(target=write)
    writer.start()
    try:
        data = book.to_xlsx()
    finally:
        done.set()
        writer.join()
    back = tablomir.Book.from_xlsx(data).sheets[0]
    got = {(c.row, c.column): c.value for c in back.cells}
    assert sorted(got) == [(i // 6 + 1, i % 6 + 1) for i in range(60000)]
    wrong = {(r, c): v for (r, c), v in got.items()
             if v not in new_texts and not re.fullmatch(r"pass \d+", v) and v != f"old {((r - 1) * 6 + c - 1) % 100}"}
    assert wrong == {}
    ws = openpyxl_book(data, read_only=True)["S"]
    assert sum(1 for row in ws.iter_rows() for c in row if c.value is not None) == 60000


class Stop(Exception):
    pass


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals need the main thread")
@pytest.mark.parametrize("handler_does", ["raise", "write the book"])
def test_signal_handlers_during_a_long_write(handler_does):
    # An alarm meant to go off while a large book is written: its handler raises, or writes a cell
    # of the book being written. The call ends with the handler's exception or with a file of the
    # book (with or without the new cell, if the handler ran after the call); either way the book is
    # free afterwards and writes out whole. What the handler found is all the test depends on.
    book = tablomir.Book()
    sheet = book.add_sheet("S")
    for r in range(1, 150001):
        sheet.cell(r, 1).set_value_string(f"text {r}")
        sheet.cell(r, 2).set_value_number(r / 4)
        sheet.cell(r, 3).set_value_integer(r)
    armed = [True]

    def handler(signum, frame):
        if not armed[0]:
            return
        if handler_does == "raise":
            raise Stop
        sheet.cell(1, 1).set_value_string("from the handler")
        sheet.cell(150001, 1).set_value_string("a new cell")

    old = signal.signal(signal.SIGALRM, handler)
    data = None
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.01)
        data = book.to_xlsx()
        armed[0] = False
    except Stop:
        armed[0] = False
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    if data is not None:
        back = tablomir.Book.from_xlsx(data).sheets[0]
        first = back.cell(1, 1).value
        assert first in ("text 1", "from the handler")
        assert (back.find_value_by_coords(150001, 1) is not None) == (first == "from the handler")
        assert back.get_value_cell(100000, 2) == "25000"
    sheet.cell(2, 1).set_value_string("after")
    back = tablomir.Book.from_xlsx(book.to_xlsx()).sheets[0]
    assert (back.get_value_cell(2, 1), back.get_value_cell(100000, 3)) == ("after", "100000")
