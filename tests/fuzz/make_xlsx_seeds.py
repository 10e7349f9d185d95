"""Writes the seed corpora of the xlsx fuzz targets: tiny workbooks written
by other programs (XlsxWriter, openpyxl, rustpy-xlsxwriter, LibreOffice)
into corpus/xlsx, and their parts in the xlsx_parts input format into
corpus/xlsx_parts. Run it with the host's venv python; LibreOffice is left
out when soffice is missing.

    /var/cache/tablomir/venv-host/bin/python tests/fuzz/make_xlsx_seeds.py
"""

import datetime as dt
import pathlib
import posixpath
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zipfile

import openpyxl
import xlsxwriter

HERE = pathlib.Path(__file__).resolve().parent
ARCHIVES = HERE / "corpus" / "xlsx"
PARTS = HERE / "corpus" / "xlsx_parts"

# The slots of an xlsx_parts input, in order, joined by a zero byte (see
# xlsx_parts.cpp).
SLOTS = ("sheet1", "sharedStrings", "styles", "comments1", "workbook", "sheet2")
REL = "{http://schemas.openxmlformats.org/package/2006/relationships}Relationship"


def xlsxwriter_mixed(path):
    wb = xlsxwriter.Workbook(path)
    ws = wb.add_worksheet("Data")
    bold = wb.add_format({"bold": True})
    date = wb.add_format({"num_format": "yyyy-mm-dd hh:mm"})
    ws.write_row(0, 0, ["Name", 42, 2.5, True])
    ws.write_rich_string(1, 0, "plain ", bold, "bold")
    ws.write_string(1, 2, "cr\rhere _x0041_")  # written with _xHHHH_ escapes
    ws.write_datetime(1, 1, dt.datetime(2024, 2, 29, 13, 45), date)
    ws.write_formula(2, 0, "=B1*2", None, 84)
    ws.write_formula(2, 1, "=1/0", None, "#DIV/0!")
    ws.write_formula(2, 2, '="a"&"b"', None, "ab")
    ws.write_array_formula(3, 0, 4, 0, "{=B1:B2*2}", None, 0)
    ws.merge_range("C4:D5", "merged", bold)
    ws.set_row(5, None, None, {"hidden": True})
    ws.set_row(6, 30, None, {"level": 1})
    ws.set_column("E:E", None, None, {"hidden": True})
    ws.write_comment("A1", "a note", {"author": "me"})
    hidden = wb.add_worksheet("Hidden")
    hidden.hide()
    hidden.write("A1", "x")
    wb.close()


def xlsxwriter_inline(path):
    # Constant memory mode writes inline strings; the 1904 date system.
    wb = xlsxwriter.Workbook(path, {"constant_memory": True, "date_1904": True})
    ws = wb.add_worksheet()
    day = wb.add_format({"num_format": 14})
    ws.write_row(0, 0, ["inline", "<&>", "tab\there", "line\nbreak", "cr\rhere _x0041_"])
    ws.write_datetime(1, 0, dt.datetime(1904, 1, 2), day)
    ws.write_boolean(1, 1, False)
    ws.write_number(1, 2, -1e-7)
    wb.close()


def openpyxl_mixed(path):
    wb = openpyxl.Workbook(iso_dates=True)  # dates as t="d" cells
    ws = wb.active
    ws.title = "First"
    ws["A1"] = "text"
    ws["B1"] = 2147483648
    ws["C1"] = dt.datetime(2023, 5, 6, 7, 8, 9)
    ws["A2"] = "=SUM(B1:B1)"
    ws["B2"] = "#N/A"
    ws["C2"] = openpyxl.worksheet.formula.ArrayFormula("C2:C3", "=B1:B2*2")
    ws["A3"] = False
    ws.merge_cells("A5:B6")
    ws.row_dimensions[3].height = 25
    ws.row_dimensions[4].hidden = True
    ws.column_dimensions["D"].width = 30
    ws.column_dimensions["E"].hidden = True
    ws["A1"].comment = openpyxl.comments.Comment("remark", "author one")
    second = wb.create_sheet("Second")
    second.sheet_state = "veryHidden"
    second["B2"] = 1.25
    wb.save(path)


def rustpy_records(path):
    import rustpy_xlsxwriter
    records = [{"name": f"n{i}", "value": i * 1.5, "count": i, "flag": i % 2 == 0} for i in range(3)]
    rustpy_xlsxwriter.write_worksheet(records, str(path), sheet_name="Records")


def libreoffice(source, folder):
    """LibreOffice's own writing of the workbook in `source`."""
    soffice = shutil.which("soffice")
    if not soffice:
        return None
    with tempfile.TemporaryDirectory() as profile:
        out = pathlib.Path(folder) / "libreoffice"
        subprocess.run([soffice, f"-env:UserInstallation=file://{profile}", "--headless", "--convert-to", "xlsx",
                        "--outdir", str(out), str(source)], check=True, capture_output=True, timeout=300)
    return out / pathlib.Path(source).name


def parts(path):
    """The parts of a package in the slots of an xlsx_parts input; a part
    over 4 KiB is left out, to keep the seeds small."""
    with zipfile.ZipFile(path) as z:
        names = {n.lower(): n for n in z.namelist()}

        def rels(part):
            folder, name = posixpath.split(part)
            found = names.get(posixpath.join(folder, "_rels", name + ".rels").lower())
            if not found:
                return {}
            out = {}
            for r in ET.fromstring(z.read(found)).iter(REL):
                target = r.get("Target")
                if r.get("TargetMode") != "External":
                    target = posixpath.normpath(target.lstrip("/") if target.startswith("/") else
                                                posixpath.join(folder, target))
                out[r.get("Id")] = (r.get("Type").rsplit("/", 1)[-1], target)
            return out

        workbook = "xl/workbook.xml"
        book_rels = rels(workbook)
        got = {"workbook": z.read(names[workbook])}
        sheets = [t for kind, t in book_rels.values() if kind == "worksheet"]
        sheets.sort(key=lambda t: t)
        for kind, target in book_rels.values():
            if kind in ("sharedStrings", "styles"):
                got[kind] = z.read(names[target.lower()])
        for slot, sheet in zip(("sheet1", "sheet2"), sheets):
            got[slot] = z.read(names[sheet.lower()])
        if sheets:
            for kind, target in rels(sheets[0]).values():
                if kind == "comments":
                    got["comments1"] = z.read(names[target.lower()])
    joined = [got.get(slot, b"") for slot in SLOTS]
    joined = [p if len(p) <= 4096 else b"" for p in joined]
    while joined and not joined[-1]:
        joined.pop()
    assert not any(b"\0" in p for p in joined)
    return b"\0".join(joined)


# A worksheet with shared formulas, which none of the writers above writes:
# an anchor with its range, then cells that refer to it by index.
SHARED_FORMULAS = b"""<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>\
<row r="1"><c r="A1"><v>1</v></c><c r="B1"><f t="shared" ref="B1:B3" si="0">A1*2+$A$1</f><v>3</v></c></row>\
<row r="2"><c r="A2"><v>2</v></c><c r="B2"><f t="shared" si="0"/><v>5</v></c></row>\
<row r="3"><c r="A3"><v>3</v></c><c r="B3"><f t="shared" si="0"/><v>7</v></c>\
<c r="C3" t="str"><f>"x"&amp;A3</f><v>x3</v></c></row></sheetData></worksheet>"""


def main():
    ARCHIVES.mkdir(parents=True, exist_ok=True)
    PARTS.mkdir(parents=True, exist_ok=True)
    writers = {"xlsxwriter-mixed": xlsxwriter_mixed, "xlsxwriter-inline": xlsxwriter_inline,
               "openpyxl-mixed": openpyxl_mixed, "rustpy-records": rustpy_records}
    with tempfile.TemporaryDirectory() as folder:
        made = {}
        for name, write in writers.items():
            path = pathlib.Path(folder) / (name + ".xlsx")
            write(path)
            made[name] = path
        converted = libreoffice(made["xlsxwriter-mixed"], folder)
        if converted:
            made["libreoffice-mixed"] = converted
        for name, path in made.items():
            shutil.copy(path, ARCHIVES / name)
            (PARTS / name).write_bytes(parts(path))
            print(f"{name}: archive {path.stat().st_size} bytes, parts {(PARTS / name).stat().st_size} bytes")
    (PARTS / "handmade-shared-formulas").write_bytes(SHARED_FORMULAS)
    return 0


if __name__ == "__main__":
    sys.exit(main())
