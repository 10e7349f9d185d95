"""The wheel stage's smoke test, run in a plain Debian root by the installed wheel's interpreter:
a workbook built, exported and searched on every entry point, and a workbook file read."""

import json
import sys

import tablomir
from tablomir import readable

print(f"tablomir {tablomir.__version__} on {sys.version.split()[0]}, module {tablomir._tablomir.__file__}")
assert tablomir._tablomir.__file__.startswith(sys.prefix + "/"), "the module is not the installed one"

book = tablomir.Book()
sheet = book.add_sheet("Q1")
sheet.cell(1, 1, "Straße")
sheet.cell(2, 2, "12.5")
sheet.cell(3, 2).set_value_string("007")
sheet.cell(1, 513, "column SS")
for row in range(1001, 6001):  # enough cells for the searches to go to the thread pool
    sheet.cell(row, 1, f"item {row}")
sheet.add_merge_cells(1, 1, 1, 3)
sheet.add_comment(1, 1, "see note", "reviewer")

doc = json.loads(book.to_json())
assert doc == book.to_dict()
(exported,) = doc["sheets"]
assert exported["merge_cells"] == [[1, 1, 1, 3]]
assert exported["comments"] == [{"row": 1, "column": 1, "author": "reviewer", "text": "see note"}]
values = {(c["row"], c["column"]): (c["value"], c["data_type"]) for c in exported["cells"]}
assert values[1, 1] == ("Straße", "s") and values[2, 2] == (12.5, "n") and values[3, 2] == ("007", "s")
assert len(values) == 5004

# The writable sheet; "ß1" names column SS only through full Unicode upper-casing.
assert [c.letter for c in sheet.find_cells_by_regex("^item 50[01]0$")] == ["A5000", "A5010"]
assert sheet.find_cell_by_str("007").letter == "B3"
assert sheet.find_cell_by_letter("ß1").value == "column SS"

# The read-only model from the export (which leaves out absent formulas and styles).
cells = [{"formula": None, "style_id": None, **c} for c in exported["cells"]]
finder = readable.create_finder([{**exported, "cells": cells}])
ro = finder.find_sheet_by_name("Q1")
assert [c.letter for c in ro.find_cells_by_regex("^item 50[01]0$")] == ["A5000", "A5010"]
assert (ro.find_cell_by_coords(3, 2).value, ro.find_cell_by_letter("ß1").letter) == ("007", "SS1")
assert ro.find_cell_by_regex("^Straße$").letter == "A1"

# Module-level searches over the descriptions.
assert [(c.row, c.column) for c in readable.find_cells_by_regex("^0+7$", cells)] == [(3, 2)]
assert readable.find_value_by_coords(2, 2, cells) == "12.5"

# A workbook file, deflated, read from bytes (ISA-L inflates it).
import io
import zipfile
ns = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
rel = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
parts = {
    "[Content_Types].xml": '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
    '<Default Extension="xml" ContentType="application/xml"/>'
    '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
    '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>',
    "_rels/.rels": f'<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    f'<Relationship Id="rId1" Type="{rel}/officeDocument" Target="xl/workbook.xml"/></Relationships>',
    "xl/workbook.xml": f'<workbook {ns} xmlns:r="{rel}"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>',
    "xl/_rels/workbook.xml.rels": f'<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    f'<Relationship Id="rId1" Type="{rel}/worksheet" Target="worksheets/sheet1.xml"/></Relationships>',
    "xl/worksheets/sheet1.xml": f'<worksheet {ns}><sheetData>'
    + "".join(f'<row r="{r}"><c r="A{r}" t="inlineStr"><is><t>row {r}</t></is></c><c r="B{r}"><v>{r}</v></c></row>' for r in range(1, 2001))
    + "</sheetData></worksheet>",
}
package = io.BytesIO()
with zipfile.ZipFile(package, "w", zipfile.ZIP_DEFLATED) as z:
    for part, text in parts.items():
        z.writestr(part, text)
loaded = tablomir.load_finder(package.getvalue()).find_sheet_by_name("Data")
assert (loaded.find_cell_by_str("row 1999").letter, loaded.find_cell_by_coords(2000, 2).value) == ("A1999", "2000")
print("smoke test: export, Sheet, ReadableSheet, module-level searches and a workbook file read OK")
