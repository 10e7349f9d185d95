"""Workbooks written by other programs or here part by part, and what openpyxl reads from them, for the
.xlsx tests."""

import datetime as dt
import io
import math
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import zipfile
import xml.etree.ElementTree as ET

import pytest

from conftest import float_text

try:
    import openpyxl
except ImportError:  # the comparisons skip; the workbooks written here part by part need nothing
    openpyxl = None


def need_openpyxl():
    if openpyxl is None:
        pytest.skip("openpyxl is not installed")

MAIN = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"


# ---- writers ----

def write_xlsxwriter(path, constant_memory=False, date1904=False):
    xlsxwriter = pytest.importorskip("xlsxwriter")
    wb = xlsxwriter.Workbook(path, {"constant_memory": constant_memory, "date_1904": date1904})
    ws = wb.add_worksheet("Data")
    bold = wb.add_format({"bold": True})
    date = wb.add_format({"num_format": "yyyy-mm-dd hh:mm"})
    day = wb.add_format({"num_format": 14})
    clock = wb.add_format({"num_format": "h:mm:ss AM/PM"})
    quoted = wb.add_format({"num_format": '"d" 0.00'})
    ws.write_row(0, 0, ["Name", 42, 3.5, True, False, -7, 2147483647, 2147483648, 1e20, 1e-7, -0.25])
    ws.write_string(1, 0, "007")
    ws.write_string(1, 1, "  spaced  ")
    ws.write_string(1, 2, "line\nbreak")
    ws.write_string(1, 3, "Grüße ✓ 𝄞")
    ws.write_string(1, 4, "true")
    ws.write_string(1, 5, "<&>\"'")
    ws.write_datetime(2, 0, dt.datetime(2024, 1, 31, 13, 45), date)
    ws.write_datetime(2, 1, dt.datetime(1900, 2, 28), day)
    ws.write_datetime(2, 2, dt.datetime(1900, 3, 1), day)
    ws.write_number(2, 3, 0.75, clock)
    ws.write_number(2, 4, 12.5, quoted)
    ws.write_datetime(2, 5, dt.datetime(2024, 2, 29, 23, 59, 59, 250000), date)
    ws.write_formula(3, 0, "=B1*2", None, 84)
    ws.write_formula(3, 1, "=1/0", None, "#DIV/0!")
    ws.write_formula(3, 2, '="a"&"b"', None, "ab")
    ws.write_formula(3, 3, "=B1>1", None, True)
    ws.write_array_formula(4, 0, 6, 0, "{=B1:B3*2}", None, 0)
    if not constant_memory:
        ws.write_rich_string(7, 0, "plain ", bold, "bold", " end")
    ws.write(8, 0, "#N/A")
    ws.write_blank(9, 0, None, bold)
    ws.merge_range("C6:E7", "merged", bold)
    ws.set_row(10, 30)
    ws.set_row(11, None, None, {"hidden": True})
    ws.set_row(12, None, None, {"level": 2})
    ws.set_row(13, None, None, {"level": 1, "collapsed": True})
    ws.set_column("B:B", 15)
    ws.set_column("G:H", 4, None, {"hidden": True})
    ws.set_column("J:J", None, None, {"level": 1})
    ws.write_comment("A1", "a note", {"author": "me"})
    ws.write_comment("B2", "second\nline", {"author": "you"})
    hidden = wb.add_worksheet("Hidden")
    hidden.hide()
    hidden.write("A1", "x")
    very = wb.add_worksheet("Very")
    very.very_hidden()
    very.write("B3", 1)
    wb.close()


def write_openpyxl(path):
    need_openpyxl()
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "First"
    ws["A1"] = "text"
    ws["B1"] = 12
    ws["C1"] = 1.25
    ws["D1"] = dt.datetime(2023, 5, 6, 7, 8, 9)
    ws["E1"] = dt.date(2023, 5, 6)
    ws["F1"] = "=B1+1"
    ws["A2"] = False
    ws["B2"] = "  x  "
    ws["A3"].font = openpyxl.styles.Font(bold=True)
    ws["A3"] = "bold"
    ws.merge_cells("A5:B6")
    ws.merge_cells("D5:D9")
    ws.row_dimensions[3].height = 25
    ws.row_dimensions[4].hidden = True
    ws.row_dimensions[7].outlineLevel = 1
    ws.column_dimensions["C"].width = 30
    ws.column_dimensions["E"].hidden = True
    ws["A1"].comment = openpyxl.comments.Comment("remark", "author one")
    ws["C3"].comment = openpyxl.comments.Comment("other", "author two")
    second = wb.create_sheet("Second")
    second.sheet_state = "hidden"
    for r in range(1, 30):
        for c in range(1, 6):
            second.cell(r, c, r * c if c % 2 else f"r{r}c{c}")
    wb.save(path)


def write_rustpy(path):
    rustpy = pytest.importorskip("rustpy_xlsxwriter")
    records = [{"name": f"n{i}", "value": i * 1.5, "count": i, "flag": i % 2 == 0} for i in range(50)]
    rustpy.write_worksheet(records, str(path), sheet_name="Records")


def convert_with_libreoffice(source, folder):
    soffice = shutil.which("soffice")
    if not soffice:
        pytest.skip("LibreOffice is not installed")
    with tempfile.TemporaryDirectory() as profile:
        out = pathlib.Path(folder) / "libreoffice"
        out.mkdir(exist_ok=True)
        subprocess.run([soffice, f"-env:UserInstallation=file://{profile}", "--headless", "--convert-to", "xlsx",
                        "--outdir", str(out), str(source)], check=True, capture_output=True, timeout=180)
        return out / pathlib.Path(source).name


# ---- packages written here, part by part ----

CONTENT_TYPES = """<?xml version="1.0" encoding="UTF-8"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
<Default Extension="xml" ContentType="application/xml"/>
<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>
<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>
<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>
<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>
</Types>"""
RELATIONSHIPS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PACKAGE_RELS = f"""<?xml version="1.0" encoding="UTF-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rId1" Type="{RELATIONSHIPS}/officeDocument" Target="xl/workbook.xml"/></Relationships>"""
WORKBOOK = f"""<?xml version="1.0" encoding="UTF-8"?>
<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="{RELATIONSHIPS}">
<workbookPr/><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>"""
WORKBOOK_RELS = f"""<?xml version="1.0" encoding="UTF-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rId1" Type="{RELATIONSHIPS}/worksheet" Target="worksheets/sheet1.xml"/>
<Relationship Id="rId2" Type="{RELATIONSHIPS}/sharedStrings" Target="sharedStrings.xml"/>
<Relationship Id="rId3" Type="{RELATIONSHIPS}/styles" Target="styles.xml"/></Relationships>"""
# Cell formats: 0 general, 1 a built-in date (14), 2 a custom date and time,
# 3 a custom format whose "d" is quoted (not a date), 4 a time.
STYLES = """<?xml version="1.0" encoding="UTF-8"?>
<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">
<numFmts count="3"><numFmt numFmtId="164" formatCode="yyyy-mm-dd hh:mm"/><numFmt numFmtId="165" formatCode="&quot;d&quot; 0.00"/>
<numFmt numFmtId="166" formatCode="[h]:mm:ss"/></numFmts>
<fonts count="1"><font/></fonts><fills count="1"><fill><patternFill/></fill></fills>
<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>
<cellStyleXfs count="1"><xf/></cellStyleXfs>
<cellXfs count="5"><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="164"/><xf numFmtId="165"/><xf numFmtId="166"/></cellXfs>
<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>
</styleSheet>"""
MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"


def worksheet(rows, before="", after=""):
    """A worksheet part holding `rows` (the inside of sheetData)."""
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<worksheet xmlns="{MAIN_NS}" xmlns:r="{RELATIONSHIPS}">'
            f"{before}<sheetData>{rows}</sheetData>{after}</worksheet>")


def shared_strings(*items):
    """A shared-strings part; each item is the inside of an <si>."""
    body = "".join(f"<si>{i}</si>" for i in items)
    return f'<?xml version="1.0" encoding="UTF-8"?>\n<sst xmlns="{MAIN_NS}" uniqueCount="{len(items)}">{body}</sst>'


def package(sheet, strings=None, parts=None, drop=(), compression=zipfile.ZIP_DEFLATED):
    """The bytes of a one-sheet package from parts written here: `sheet` is the
    worksheet part, `strings` the shared strings part (an empty table when
    None), `parts` adds or replaces parts by name, `drop` leaves parts out."""
    contents = {
        "[Content_Types].xml": CONTENT_TYPES, "_rels/.rels": PACKAGE_RELS, "xl/workbook.xml": WORKBOOK,
        "xl/_rels/workbook.xml.rels": WORKBOOK_RELS, "xl/styles.xml": STYLES,
        "xl/sharedStrings.xml": strings if strings is not None else shared_strings(),
        "xl/worksheets/sheet1.xml": sheet,
    }
    contents.update(parts or {})
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression) as z:
        for name, text in contents.items():
            if name not in drop:
                z.writestr(name, text.encode() if isinstance(text, str) else text)
    return out.getvalue()


# ---- what openpyxl reads, in the model's terms ----

ESCAPE = re.compile(r"_x([0-9A-Fa-f]{4})_")


def decode_escapes(text):
    """Text with its "_xHHHH_" escapes decoded: the UTF-16 code units they name, a
    surrogate pair joined, half a pair kept as written."""
    out, i = [], 0
    while i < len(text):
        m = ESCAPE.match(text, i)
        unit = int(m.group(1), 16) if m else None
        if unit is not None and 0xD800 <= unit <= 0xDBFF:
            low = ESCAPE.match(text, m.end())
            if low and 0xDC00 <= int(low.group(1), 16) <= 0xDFFF:
                out.append(chr(0x10000 + ((unit - 0xD800) << 10) + int(low.group(1), 16) - 0xDC00))
                i = low.end()
                continue
        if unit is None or 0xD800 <= unit <= 0xDFFF:
            out.append(text[i])
            i += 1
            continue
        out.append(chr(unit))
        i = m.end()
    return "".join(out)


def datetime_text(d):
    text = d.strftime("%Y-%m-%d %H:%M:%S")
    if d.microsecond:
        text += f".{d.microsecond // 1000:03d}" if d.microsecond % 1000 == 0 else f".{d.microsecond:06d}"
    return text


def value_text(v, date1904):
    """The text form the model shows for a value openpyxl read."""
    if v is None:
        return ""
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v) if -2**31 <= v < 2**31 else float_text(float(v))
    if isinstance(v, float):
        if math.isfinite(v) and v == int(v) and -2**31 <= v < 2**31:
            return str(int(v))
        return float_text(v)
    if isinstance(v, dt.datetime):
        return datetime_text(v)
    if isinstance(v, dt.date):
        return datetime_text(dt.datetime(v.year, v.month, v.day))
    if isinstance(v, dt.time):
        base = dt.datetime(1904, 1, 1) if date1904 else dt.datetime(1899, 12, 31)
        return datetime_text(dt.datetime.combine(base.date(), v))
    if isinstance(v, dt.timedelta):
        base = dt.datetime(1904, 1, 1) if date1904 else dt.datetime(1899, 12, 31)
        return datetime_text(base + v)
    # openpyxl leaves the format's escapes of characters as written.
    return decode_escapes(str(v))


def sheet_xml_facts(path, sheet_part):
    """What openpyxl does not say: the cells the file has (openpyxl adds some for merged ranges and
    comments), each cell's style index, type and value as written, which rows have their own
    height, and the sheet's declared defaults."""
    with zipfile.ZipFile(path) as z:
        root = ET.fromstring(z.read(sheet_part))
    facts = {"styles": {}, "raw": {}, "custom_rows": set(), "defaults": {}}
    for f in root.iter(MAIN + "sheetFormatPr"):
        facts["defaults"] = {k: float(v) for k, v in f.attrib.items() if k in ("defaultRowHeight", "defaultColWidth")}
    row_number = 0
    for row in root.iter(MAIN + "row"):
        # A row or cell without its reference follows the one before it; a cell's own
        # reference wins over its row's.
        row_number = int(row.get("r", row_number + 1))
        if row.get("customHeight") in ("1", "true"):
            facts["custom_rows"].add(row_number)
        column = 0
        for c in row.iter(MAIN + "c"):
            if c.get("r"):
                letters, cell_row = openpyxl.utils.cell.coordinate_from_string(c.get("r"))
                column = openpyxl.utils.cell.column_index_from_string(letters)
            else:
                column, cell_row = column + 1, row_number
            coordinate = (cell_row, column)
            facts["raw"][coordinate] = (c.get("t", "n"), c.findtext(MAIN + "v"))
            if c.get("s") and c.get("s") != "0":
                facts["styles"][coordinate] = c.get("s")
    return facts


def shared_string_texts(path):
    """The shared-strings table as written, the runs joined and phonetic runs left out (openpyxl
    takes "x005F_" out of every text, which undoes some escapes and spoils others)."""
    with zipfile.ZipFile(path) as z:
        names = {n.lower(): n for n in z.namelist()}
        if "xl/sharedstrings.xml" not in names:
            return []
        root = ET.fromstring(z.read(names["xl/sharedstrings.xml"]))
    out = []
    for si in root.findall(MAIN + "si"):
        phonetic = {id(t) for rph in si.iter(MAIN + "rPh") for t in rph.iter(MAIN + "t")}
        out.append("".join(t.text or "" for t in si.iter(MAIN + "t") if id(t) not in phonetic))
    return out


def sheet_parts(path):
    """The worksheet part of each sheet, by name."""
    with zipfile.ZipFile(path) as z:
        wb = ET.fromstring(z.read("xl/workbook.xml"))
        rels = ET.fromstring(z.read("xl/_rels/workbook.xml.rels"))
    targets = {r.get("Id"): r.get("Target") for r in rels}
    out = {}
    for s in wb.iter(MAIN + "sheet"):
        rid = s.get("{http://schemas.openxmlformats.org/officeDocument/2006/relationships}id")
        target = targets[rid].lstrip("/")
        out[s.get("name")] = target if target.startswith("xl/") else "xl/" + target
    return out


def expected_sheets(path):
    """Each worksheet as the model should hold it, from openpyxl's reading of the file."""
    need_openpyxl()
    # From the bytes: given a path, openpyxl leaves the file open when it fails to read it.
    raw = pathlib.Path(path).read_bytes()
    formulas = openpyxl.load_workbook(io.BytesIO(raw), data_only=False, rich_text=False)
    values = openpyxl.load_workbook(io.BytesIO(raw), data_only=True, rich_text=False)
    date1904 = formulas.epoch == openpyxl.utils.datetime.MAC_EPOCH
    parts = sheet_parts(path)
    strings = shared_string_texts(path)
    out = []
    for ws in formulas.worksheets:
        vs = values[ws.title]
        facts = sheet_xml_facts(path, parts[ws.title])
        cells = {}
        for (r, c), cell in sorted(ws._cells.items()):
            if (r, c) not in facts["raw"]:
                continue
            kind, written = facts["raw"][(r, c)]
            value = vs._cells[(r, c)].value
            if vs._cells[(r, c)].data_type == "e" and kind != "e":
                value = float(written)  # openpyxl makes an error of a date past the year 9999
            text = value_text(value, date1904)
            if kind == "s" and vs._cells[(r, c)].data_type == "s" and value is not None:
                text = decode_escapes(strings[int(written)])
            if isinstance(value, dt.datetime) and not date1904 and written and 60 <= float(written) < 61:
                text = text.replace("1900-02-28", "1900-02-29")  # the 1900 system's leap day, which openpyxl skips
            formula = None
            raw = cell.value
            if isinstance(raw, openpyxl.worksheet.formula.ArrayFormula):
                formula = raw.text
            elif cell.data_type == "f":
                formula = raw
            if formula is not None:
                formula = decode_escapes(formula)
                data_type = "f"
            elif value is None:
                data_type = "s"
            elif vs._cells[(r, c)].data_type == "e" and kind == "e":
                data_type = "e"
            elif isinstance(value, (dt.datetime, dt.date, dt.time, dt.timedelta)):
                data_type = "d"
            elif isinstance(value, bool):
                data_type = "b"
            elif isinstance(value, (int, float)):
                data_type = "n"
            else:
                data_type = "s"
            cells[(r, c)] = (text, data_type, formula, facts["styles"].get((r, c)))
        rows = {}
        for r, d in ws.row_dimensions.items():
            height = d.height if r in facts["custom_rows"] else None
            if height is not None or d.hidden or d.outlineLevel or d.collapsed:
                rows[r] = (height, bool(d.hidden), int(d.outlineLevel or 0), bool(d.collapsed))
        columns = {}
        for d in ws.column_dimensions.values():
            if d.min is None:
                continue
            for c in range(d.min, d.max + 1):
                columns[c] = (d.width if d.customWidth or d.width not in (None, 13) else None, bool(d.hidden),
                              int(d.outline_level or 0), bool(d.collapsed))
        merges = sorted((m.min_row, m.max_row, m.min_col, m.max_col) for m in ws.merged_cells.ranges)
        # openpyxl gives an empty author element as the text "None".
        comments = sorted((cell.row, cell.column, "" if cell.comment.author in (None, "None") else cell.comment.author,
                           decode_escapes(cell.comment.text)) for cell in ws._cells.values() if cell.comment)
        out.append({
            "name": ws.title, "state": ws.sheet_state, "cells": cells, "merges": merges, "rows": rows,
            "columns": columns, "comments": comments,
            # openpyxl gives defaults of its own where the file has none.
            "default_height": ws.sheet_format.defaultRowHeight if "defaultRowHeight" in facts["defaults"] else None,
            "default_width": ws.sheet_format.defaultColWidth if "defaultColWidth" in facts["defaults"] else None,
        })
    return out


def sample_workbooks():
    """Workbooks that PyPI source distributions ship, fetched by scripts/fetch-samples."""
    folder = pathlib.Path(os.environ.get("TABLOMIR_SAMPLES", pathlib.Path(__file__).parent / "data" / "samples"))
    return sorted(folder.glob("**/*.xlsx")) if folder.is_dir() else []
