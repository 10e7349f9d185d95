"""Reading .xlsx workbooks into a Book and into a Finder, against openpyxl's reading of the same
files, which other programs wrote; and files that are not readable workbooks."""

import io
import mmap
import pathlib
import re
import zipfile

import pytest

import tablomir
import xlsx_support
from tablomir import readable
from xlsx_support import (convert_with_libreoffice, expected_sheets, package, sample_workbooks, shared_strings,
                          worksheet, write_openpyxl, write_rustpy, write_xlsxwriter)

WRITERS = {
    "xlsxwriter": write_xlsxwriter,
    "xlsxwriter inline strings": lambda p: write_xlsxwriter(p, constant_memory=True),
    "xlsxwriter 1904 dates": lambda p: write_xlsxwriter(p, date1904=True),
    "openpyxl": write_openpyxl,
    "rustpy-xlsxwriter": write_rustpy,
}


@pytest.fixture(scope="module")
def workbooks(tmp_path_factory):
    folder = tmp_path_factory.mktemp("workbooks")
    made = {}
    for name, write in WRITERS.items():
        path = folder / (name.replace(" ", "_") + ".xlsx")
        try:
            write(path)
        except pytest.skip.Exception:
            continue
        made[name] = path
    return made


def workbook(workbooks, name):
    if name not in workbooks:
        pytest.skip(f"{name} is not installed")
    return workbooks[name]


def model_sheets(book):
    """The Book's sheets in the expectation's terms."""
    out = []
    for s in book.to_dict()["sheets"]:
        rows = {int(k): (d["height"] if d["height"] != s["row_dimensions"]["default_height"] else None, d["hidden"],
                         d["level"], d["collapsed"]) for k, d in s["row_dimensions"].get("rows", {}).items()}
        columns = {int(k): (d["width"] if d["width"] != s["column_dimensions"]["default_width"] else None, d["hidden"],
                            d["level"], d["collapsed"]) for k, d in s["column_dimensions"].get("columns", {}).items()}
        out.append({"name": s["name"], "state": s["sheet_state"], "merges": sorted(tuple(m) for m in s["merge_cells"]),
                    "rows": rows, "columns": columns,
                    "comments": sorted((c["row"], c["column"], c["author"], c["text"]) for c in s["comments"]),
                    "default_height": s["row_dimensions"]["default_height"],
                    "default_width": s["column_dimensions"]["default_width"]})
    return out


def cells_of(sheet):
    """(row, column) -> (text, data_type, formula, style) of a Sheet or ReadableSheet."""
    return {(c.row, c.column): (c.value, c.data_type, c.formula, c.style) for c in sheet.cells}


def dimensions(entries, default):
    out = {}
    for key, (size, hidden, level, collapsed) in entries.items():
        entry = (None if size == default else size, hidden, level, collapsed)
        if entry != (None, False, 0, False):
            out[key] = entry
    return out


def check_against_openpyxl(path):
    expected = expected_sheets(path)
    data = path.read_bytes()
    book = tablomir.Book.from_xlsx(data)
    finder = readable.Finder.from_xlsx(data)
    got = model_sheets(book)
    assert [s["name"] for s in got] == [s["name"] for s in expected]
    for want, have, sheet, rsheet in zip(expected, got, book.sheets, finder.sheets):
        where = f"{path.name}, sheet {want['name']}"
        assert cells_of(sheet) == want["cells"], where
        assert cells_of(rsheet) == want["cells"], where
        assert (have["state"], rsheet.sheet_state, have["merges"]) == (want["state"], want["state"], want["merges"]), where
        assert rsheet.merge_cells == want["merges"] or sorted(rsheet.merge_cells) == want["merges"], where
        assert have["comments"] == want["comments"], where
        # A size equal to the sheet's default says nothing; an entry of defaults only is no entry.
        assert dimensions(have["rows"], have["default_height"]) == dimensions(want["rows"], have["default_height"]), where
        assert (dimensions(have["columns"], have["default_width"]) ==
                dimensions(want["columns"], have["default_width"])), where
        if want["default_height"] is not None:
            assert have["default_height"] == want["default_height"], where
        if want["default_width"] is not None:
            assert have["default_width"] == want["default_width"], where


@pytest.mark.parametrize("writer", list(WRITERS))
def test_workbooks_of_other_writers_read_as_openpyxl_reads_them(workbooks, writer):
    check_against_openpyxl(workbook(workbooks, writer))


def test_workbook_saved_by_a_spreadsheet_application(workbooks, tmp_path):
    # LibreOffice writes shared strings, a style on most cells and, for formulas filled down,
    # shared formulas.
    check_against_openpyxl(convert_with_libreoffice(workbook(workbooks, "xlsxwriter"), tmp_path))
    check_against_openpyxl(convert_with_libreoffice(workbook(workbooks, "openpyxl"), tmp_path))


# Workbooks written here part by part, for what the writers above do not
# write: each is read as openpyxl reads it.
PRESERVE = '<t xml:space="preserve">'
HAND_MADE = {
    "shared, rich and phonetic strings": (
        '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="s"><v>2</v></c>'
        '<c r="D1" t="s"><v>3</v></c><c r="E1" t="s"><v>4</v></c><c r="F1" t="s"><v>1</v></c></row>',
        shared_strings("<t>plain</t>",
                       '<r><t>ri</t></r><r><rPr><b/></rPr><t>ch</t></r><rPh sb="0" eb="1"><t>PH</t></rPh>',
                       PRESERVE + " a &amp; b\r\nc </t>", "<t><![CDATA[<cdata> & more]]></t>", "<t/>")),
    "inline strings": (
        '<row r="1"><c r="A1" t="inlineStr"><is><t>in&lt;line</t></is></c>'
        '<c r="B1" t="inlineStr"><is><r><t>a</t></r><r><t xml:space="preserve"> b</t></r>'
        '<rPh sb="0" eb="1"><t>x</t></rPh></is></c></row>', None),
    "shared and array formulas": (
        '<row r="1"><c r="C1"><v>1</v></c><c r="D1"><f t="shared" ref="D1:E3" si="0">C1*2+$C$1+C$1+SUM($C1:C1)</f>'
        '<v>4</v></c><c r="E1"><f t="shared" si="0"/><v>5</v></c></row>'
        '<row r="2"><c r="C2"><v>2</v></c><c r="D2"><f t="shared" si="0"/><v>6</v></c>'
        '<c r="E2"><f t="shared" si="0"/><v>7</v></c></row>'
        '<row r="3"><c r="C3"><v>3</v></c><c r="D3"><f t="shared" si="0"/><v>8</v></c>'
        '<c r="E3"><f t="shared" si="0"/><v>9</v></c>'
        '<c r="F3"><f t="array" ref="F3:F4">C1:C2*2</f><v>2</v></c></row>'
        '<row r="4"><c r="F4"><v>4</v></c></row>', None),
    "values of every type": (
        '<row r="1"><c r="A1"><v>42</v></c><c r="B1"><v>-2147483649</v></c><c r="C1"><v>1.5E3</v></c>'
        '<c r="D1"><v>0.1</v></c><c r="E1" t="b"><v>1</v></c><c r="F1" t="b"><v>0</v></c>'
        '<c r="G1" t="e"><v>#DIV/0!</v></c><c r="H1" t="str"><f>"a"&amp;"b"</f><v>ab</v></c>'
        '<c r="I1" t="n"><v>7</v></c><c r="J1" t="s"><v>0</v></c><c r="K1"/><c r="L1" t="e"/>'
        '<c r="M1" t="str"><f>"_x005F_x0041_"&amp;"_x0042_"</f><v>_x005F_x0041_B</v></c></row>'
        '<row r="2"><c r="A2" s="1"><v>45000</v></c><c r="B2" s="2"><v>45000.5</v></c><c r="C2" s="3"><v>45000</v></c>'
        '<c r="D2" s="4"><v>1.25</v></c><c r="F2" s="1"><v>61</v></c>'
        '<c r="G2" s="2"><v>0.000011574</v></c><c r="H2" s="3"/></row>',
        shared_strings("<t>007</t>")),
    "a cell whose reference is outside its row": (
        '<row r="3"><c r="A3"><v>1</v></c><c r="A4"><v>2</v></c><c><v>3</v></c></row>', None),
    "cells and rows without references, and white space and comments between tags": (
        '<row><c><v>1</v></c><c t="s"><v>0</v></c></row>'
        '<row r="3" spans="1:4"><c r="B3"> <v>2</v> </c><c><!-- c --><v>3</v></c>'
        "<c r='E3' s='3'><v>4</v></c><c r=\"F3\" ><v>5&#48;</v></c></row>",
        shared_strings("<t>x</t>")),
}


def hand_made(name):
    rows, strings = HAND_MADE[name]
    return package(worksheet(rows), strings)


@pytest.mark.parametrize("name", list(HAND_MADE))
def test_hand_made_workbooks_read_as_openpyxl_reads_them(name, tmp_path):
    path = tmp_path / "hand.xlsx"
    path.write_bytes(hand_made(name))
    check_against_openpyxl(path)


def test_hand_made_values():
    # What the comparisons above take on trust from openpyxl, stated.
    sheet = tablomir.Book.from_xlsx(hand_made("values of every type")).sheets[0]
    cells = {c.letter: (c.value, c.data_type, c.formula) for c in sheet.cells}
    assert cells["A1"] == ("42", "n", None) and cells["B1"] == ("-2147483649", "n", None)
    assert cells["G1"] == ("#DIV/0!", "e", None) and cells["H1"] == ("ab", "f", '="a"&"b"')
    assert cells["J1"] == ("007", "s", None) and cells["K1"] == cells["L1"] == ("", "s", None)
    assert cells["M1"] == ("_x0041_B", "f", '="_x0041_"&"B"')
    assert {k: cells[k][0] for k in ("A2", "B2", "C2", "D2", "F2")} == {
        "A2": "2023-03-15 00:00:00", "B2": "2023-03-15 12:00:00", "C2": "45000", "D2": "1900-01-01 06:00:00",
        "F2": "1900-03-01 00:00:00"}
    formulas = {c.letter: c.formula for c in
                tablomir.Book.from_xlsx(hand_made("shared and array formulas")).sheets[0].cells if c.formula}
    assert formulas == {"D1": "=C1*2+$C$1+C$1+SUM($C1:C1)", "E1": "=D1*2+$C$1+D$1+SUM($C1:D1)",
                        "D2": "=C2*2+$C$1+C$1+SUM($C2:C2)", "E2": "=D2*2+$C$1+D$1+SUM($C2:D2)",
                        "D3": "=C3*2+$C$1+C$1+SUM($C3:C3)", "E3": "=D3*2+$C$1+D$1+SUM($C3:D3)",
                        "F3": "=C1:C2*2"}


def test_dates_of_the_1900_system_keep_its_leap_day():
    # Serial 60 is 29 February 1900, a day that never was but that the 1900
    # system counts (openpyxl shifts it); the days after it are one off from
    # a plain count, the days before it are not.
    data = package(worksheet('<row r="1"><c r="A1" s="1"><v>59</v></c><c r="B1" s="1"><v>60</v></c>'
                             '<c r="C1" s="1"><v>61</v></c><c r="D1" s="4"><v>0.5</v></c></row>'))
    assert [c.value for c in tablomir.Book.from_xlsx(data).sheets[0].cells] == [
        "1900-02-28 00:00:00", "1900-02-29 00:00:00", "1900-03-01 00:00:00", "1899-12-31 12:00:00"]


def test_what_some_writers_do_differently():
    # Folders separated by backslashes, part names in another case, and a
    # column range covering every column with the default width.
    data = package(worksheet('<row r="1"><c r="A1"><v>1</v></c></row>',
                             before='<sheetFormatPr defaultRowHeight="15" defaultColWidth="9"/>'
                                    '<cols><col min="1" max="16384" width="9"/></cols>'))
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as source, zipfile.ZipFile(out, "w") as z:
        for name in source.namelist():
            renamed = name.replace("xl/worksheets/", "XL\\Worksheets\\").replace("xl/workbook.xml", "xl/Workbook.XML")
            z.writestr(renamed, source.read(name))
    book = tablomir.Book.from_xlsx(out.getvalue())
    sheet = book.to_dict()["sheets"][0]
    assert [(c["row"], c["column"], c["value"]) for c in sheet["cells"]] == [(1, 1, 1)]
    assert sheet["column_dimensions"].get("columns", {}) == {}


def test_names_with_a_namespace_prefix():
    # Writers may bind the main namespace to any prefix (openpyxl then misses
    # the number in B1).
    main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
    sheet = (f'<x:worksheet xmlns:x="{main}"><x:sheetData><x:row r="1"><x:c r="A1" t="s"><x:v>0</x:v></x:c>'
             '<x:c r="B1"><x:v>2</x:v></x:c><x:c r="C1" t="inlineStr"><x:is><x:t>i</x:t></x:is></x:c></x:row>'
             '</x:sheetData><x:mergeCells count="1"><x:mergeCell ref="A1:B1"/></x:mergeCells></x:worksheet>')
    strings = f'<x:sst xmlns:x="{main}"><x:si><x:t>p</x:t></x:si></x:sst>'
    data = package(sheet, strings)
    for model in (tablomir.Book.from_xlsx(data), readable.Finder.from_xlsx(data)):
        s = model.sheets[0]
        assert [(c.letter, c.value, c.data_type) for c in s.cells] == [("A1", "p", "s"), ("B1", "2", "n"),
                                                                          ("C1", "i", "s")]
    assert readable.Finder.from_xlsx(data).sheets[0].merge_cells == [(1, 1, 1, 2)]


def test_cells_showing_one_shared_string_change_alone():
    # The cells hold the table's text together; writing one leaves the others.
    data = package(worksheet('<row r="1">' + "".join(f'<c r="{c}1" t="s"><v>0</v></c>' for c in "ABCD") + "</row>"),
                   shared_strings("<t>same</t>", "<t>unused</t>"))
    book = tablomir.Book.from_xlsx(data)
    sheet = book.sheets[0]
    sheet.cell(1, 2, "other")
    sheet.cell(1, 3).formula = "=A1"
    copy = book.copy_sheet(sheet)
    del book
    assert [(c.value, c.formula) for c in sheet.cells] == [("same", None), ("other", None), ("same", "=A1"),
                                                             ("same", None)]
    assert [c.value for c in copy.cells] == ["same", "other", "same", "same"]
    finder = readable.Finder.from_xlsx(data)
    assert [c.value for c in finder.sheets[0].find_cells_by_str("same")] == ["same"] * 4


def test_escaped_characters_and_repeated_cells():
    # "_xHHHH_" stands for a character XML cannot carry ("_x005F_" for an
    # underscore, so that an escape can be written literally); of two cells
    # at one reference the later one wins.
    data = package(worksheet(
        '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="inlineStr"><is><t>x_x0009_y</t></is></c>'
        '<c r="C1" t="s"><v>1</v></c><c r="A1"><v>5</v></c></row>'
        '<row r="1"><c r="D1"><v>6</v></c><c r="B1" t="s"><v>1</v></c></row>'),
        shared_strings("<t>a_x000D_b_x005F_x0041_</t>", "<t>_xD83D__xDE00_ _xD800_ _x00e9_</t>"))
    for model in (tablomir.Book.from_xlsx(data), readable.Finder.from_xlsx(data)):
        cells = {(c.row, c.column): c.value for c in model.sheets[0].cells}
        assert cells == {(1, 1): "5", (1, 2): "\U0001F600 _xD800_ \u00e9", (1, 3): "\U0001F600 _xD800_ \u00e9",
                         (1, 4): "6"}
    first = tablomir.Book.from_xlsx(package(worksheet('<row r="1"><c r="A1" t="s"><v>0</v></c></row>'),
                                            shared_strings("<t>a_x000D_b_x005F_x0041_</t>"))).sheets[0]
    assert first.cell(1, 1).value == "a\rb_x0041_"


def with_central_field(data, name, offset, size, value):
    """The archive with a field of `name`'s central directory header changed."""
    at = data.index(b"PK\x01\x02")
    while True:
        name_length = int.from_bytes(data[at + 28:at + 30], "little")
        if data[at + 46:at + 46 + name_length] == name.encode():
            break
        at = data.index(b"PK\x01\x02", at + 4)
    return data[:at + offset] + value.to_bytes(size, "little") + data[at + offset + size:]


def encrypted(data, name):
    """The archive with `name` marked encrypted, in its local and central headers."""
    local = data.index(b"PK\x03\x04")
    while data[local + 30:local + 30 + int.from_bytes(data[local + 26:local + 28], "little")] != name.encode():
        local = data.index(b"PK\x03\x04", local + 4)
    data = data[:local + 6] + b"\x01\x00" + data[local + 8:]
    return with_central_field(data, name, 8, 2, 1)


SHEET = "xl/worksheets/sheet1.xml"
GOOD = package(worksheet('<row r="1"><c r="A1"><v>1</v></c></row>'), compression=zipfile.ZIP_STORED)
# (bytes, the part the message names, what it says)
UNREADABLE = {
    "empty": (b"", "zip container", "not a zip"),
    "not a zip": (b"PK, but nothing more than a text", "zip container", "not a zip"),
    "truncated": (GOOD[: len(GOOD) // 2], "zip container", ""),
    "wrong CRC": (GOOD.replace(b"<v>1</v>", b"<v>2</v>"), SHEET, "CRC"),
    "encrypted": (encrypted(package(worksheet("")), "xl/workbook.xml"), "xl/workbook.xml", "encrypted"),
    "unsupported method": (package(worksheet(""), compression=zipfile.ZIP_BZIP2), "", "method"),
    "inflates past the limit": (with_central_field(package(worksheet("")), SHEET, 24, 4, 0xFFFFFFF0), SHEET,
                                "more than the limit"),
    "no workbook part": (package(worksheet(""), drop=["xl/workbook.xml"]), "_rels/.rels", "missing: xl/workbook.xml"),
    "no sheet part": (package(worksheet(""), drop=[SHEET]), "xl/workbook.xml", 'sheet "S" is missing: ' + SHEET),
    "relationship outside the package": (
        package(worksheet(""), parts={"xl/_rels/workbook.xml.rels": xlsx_support.WORKBOOK_RELS.replace(
            'Target="worksheets/sheet1.xml"', 'Target="../../../etc/passwd"')}),
        "xl/_rels/workbook.xml.rels", "outside the package"),
    "a sheet state outside the three": (package(worksheet(""), parts={"xl/workbook.xml": xlsx_support.WORKBOOK.replace(
        'name="S"', 'name="S" state="gone"')}), "xl/workbook.xml", 'state "gone"'),
    "tags that do not close in order": (package(worksheet('<row r="1"><c r="A1"><v>1</c></v></row>')), SHEET,
                                        "does not close"),
    "a document type declaration": (package('<!DOCTYPE w [<!ENTITY e "x">]>' + worksheet("")), SHEET,
                                    "document type declaration"),
    "an undefined entity": (package(worksheet('<row r="1"><c r="A1" t="str"><v>&e;</v></c></row>')), SHEET,
                            "undefined entity"),
    "invalid UTF-8": (package(worksheet(""), shared_strings("<t>\udcff</t>").encode("utf-8", "surrogateescape")),
                      "xl/sharedStrings.xml", "UTF-8"),
    "a shared string out of range": (package(worksheet('<row r="1"><c r="A1" t="s"><v>1</v></c></row>'),
                                             shared_strings("<t>only</t>")), SHEET, "out of range"),
    "a column past the last": (package(worksheet('<row r="1"><c r="XFE1"><v>1</v></c></row>')), SHEET,
                               "outside the sheet"),
    "a row past the last": (package(worksheet('<row r="1048577"><c r="A1048577"><v>1</v></c></row>')), SHEET,
                            "outside the sheet"),
    "a number that is not one": (package(worksheet('<row r="1"><c r="A1"><v>1,5</v></c></row>')), SHEET,
                                 "not a number"),
    "a shared formula used before it is defined": (
        package(worksheet('<row r="1"><c r="A1"><f t="shared" si="3"/><v>1</v></c></row>')), SHEET, "shared formula"),
}


@pytest.mark.parametrize("case", list(UNREADABLE))
def test_unreadable_files_raise_one_error_naming_the_part_and_position(case):
    data, part, what = UNREADABLE[case]
    for read in (tablomir.Book.from_xlsx, readable.Finder.from_xlsx):
        with pytest.raises(tablomir.XlsxError) as caught:
            read(data)
        message = str(caught.value)
        assert re.search(r", byte \d+: ", message) and message.startswith(part) and what in message, message


def test_a_failed_read_leaves_other_models_alone(tmp_path):
    kept = readable.Finder.from_xlsx(GOOD)
    bad = package(worksheet('<row r="1"><c r="A1"><v>x</v></c></row>'))
    with pytest.raises(tablomir.XlsxError):
        tablomir.Book.from_xlsx(bad)
    assert [c.value for c in kept.sheets[0].cells] == ["1"]
    path = tmp_path / "bad.xlsx"
    path.write_bytes(bad)
    with pytest.raises(tablomir.XlsxError, match="not a number"):
        tablomir.load_finder(path)


@pytest.mark.parametrize("path", sample_workbooks(), ids=lambda p: p.name)
def test_sample_workbooks_of_other_projects(path):
    try:
        xlsx_support.need_openpyxl()
        expected_sheets(path)
    except pytest.skip.Exception:
        raise
    except Exception:
        # openpyxl cannot read it: it is read, or refused with the one error, never more.
        for load in (tablomir.load_workbook, tablomir.load_finder):
            try:
                load(path)
            except tablomir.XlsxError:
                pass
        return
    check_against_openpyxl(path)


def test_sources(workbooks, tmp_path):
    path = workbook(workbooks, "openpyxl")
    data = path.read_bytes()
    expected = tablomir.Book.from_xlsx(data).to_dict()
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        sources = [lambda: str(path), lambda: path, lambda: data, lambda: bytearray(data), lambda: memoryview(data),
                   lambda: io.BytesIO(data), lambda: mapped]
        for source in sources:
            assert tablomir.load_workbook(source()).to_dict() == expected, type(source())
            assert [s.name for s in tablomir.load_finder(source()).sheets] == ["First", "Second"]
    with open(path, "rb") as f:
        assert tablomir.load_workbook(f).to_dict() == expected
    with pytest.raises(TypeError):
        tablomir.load_workbook(12)
    with pytest.raises(TypeError), open(tmp_path / "t.txt", "w+") as text:
        tablomir.load_workbook(text)
    with pytest.raises(TypeError, match="data"):
        tablomir.Book.from_xlsx("not bytes")
    with pytest.raises(FileNotFoundError):
        tablomir.load_finder(tmp_path / "missing.xlsx")
