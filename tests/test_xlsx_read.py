"""Reading .xlsx workbooks into a Book and into a Finder, against openpyxl's reading of the same
files, which other programs wrote; and files that are not readable workbooks."""

import io
import mmap
import pathlib
import zipfile

import pytest

import tablomir
from tablomir import readable
from xlsx_support import (convert_with_libreoffice, expected_sheets, sample_workbooks, write_openpyxl, write_rustpy,
                          write_xlsxwriter)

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
        assert have["rows"] == want["rows"], where
        want_columns = {c: v for c, v in want["columns"].items() if v != (None, False, 0, False)}
        assert have["columns"] == want_columns, where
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


@pytest.mark.parametrize("path", sample_workbooks(), ids=lambda p: p.name)
def test_sample_workbooks_of_other_projects(path):
    try:
        zipfile.ZipFile(path).testzip()
    except (zipfile.BadZipFile, OSError):
        with pytest.raises(tablomir.XlsxError):
            tablomir.load_workbook(path)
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


def test_readme_three_lines(workbooks):
    # Opening a file and searching it.
    finder = tablomir.load_finder(workbook(workbooks, "openpyxl"))
    found = finder.find_sheet_by_name("First").find_cells_by_regex("^text$")
    assert [c.letter for c in found] == ["A1"]
