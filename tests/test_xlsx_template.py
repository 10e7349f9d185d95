"""Workbook files of other writers used as templates: read into a Book, filled or changed, and written
back, with everything the book does not hold coming out as the template had it.

The templates (written by XlsxWriter, by openpyxl, and by LibreOffice from the XlsxWriter one) share
one layout on their first sheet: a styled header in A1:E1 on a row with a format of its own, column
formats, a block of styled cells in G1:H5 (a date, a percentage, an external and an internal
hyperlink, a formula), numbers in J2:J5 for a chart, conditional formats and data validation over
the data's columns, defined names, frozen panes, a chart (and in XlsxWriter's an image); the second
sheet, "Lists", holds two texts.
"""

import csv
import datetime as dt
import functools
import io
import json
import os
import pathlib
import re
import shutil
import struct
import subprocess
import tempfile
import zipfile
import zlib
import xml.etree.ElementTree as ET

import pytest

import tablomir

openpyxl = pytest.importorskip("openpyxl")
xlsxwriter = pytest.importorskip("xlsxwriter")
from openpyxl.styles import Border, Font, NamedStyle, PatternFill, Side  # noqa: E402
from openpyxl.utils.cell import coordinate_to_tuple  # noqa: E402

try:
    import PIL  # noqa: F401  (openpyxl reads images only with it)
except ImportError:
    PIL = None

# openpyxl warns of the extensions LibreOffice writes, which it cannot read.
pytestmark = pytest.mark.filterwarnings("ignore:.*extension is not supported:UserWarning")

MAIN = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
PACKAGE_RELS = "{http://schemas.openxmlformats.org/package/2006/relationships}"
SPREADSHEET_DRAWING = "{http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing}"
OFFICE_RELS = "{http://schemas.openxmlformats.org/officeDocument/2006/relationships}"

HEADER = ["Item", "Amount", "Count", "Share", "Flag"]
FILL_ROWS = 20_000  # under the header, columns A to E: 100,000 cells


# ---- the templates ----

def tiny_png():
    """A valid 2 x 2 RGB PNG image."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    pixels = b"".join(b"\x00" + bytes([200, 30, 30, 30, 200, 30]) for _ in range(2))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(pixels)) + chunk(b"IEND", b""))


def xlsxwriter_template():
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out)
    ws = wb.add_worksheet("Data")
    head = wb.add_format({"bold": True, "font_color": "#FFFFFF", "bg_color": "#1F4E78", "border": 1})
    row_format = wb.add_format({"bg_color": "#DDEBF7"})
    money = wb.add_format({"num_format": "#,##0.00"})
    share = wb.add_format({"num_format": "0.0%", "italic": True})
    day = wb.add_format({"num_format": "dd/mm/yyyy", "bottom": 2})
    rate = wb.add_format({"num_format": "0.00%", "left": 1, "right": 1})
    ws.set_row(0, 22, row_format)
    ws.set_column("B:B", 14, money)
    ws.set_column("D:D", 10, share)
    ws.write_row(0, 0, HEADER, head)
    ws.write(0, 6, "Updated", wb.add_format({"italic": True}))
    ws.write_datetime(0, 7, dt.datetime(2024, 3, 1), day)
    ws.write(1, 6, "Rate")
    ws.write_number(1, 7, 0.125, rate)
    ws.write(2, 6, "Site")
    ws.write_url(2, 7, "https://example.com/report", string="link")
    ws.write(3, 6, "Back")
    ws.write_url(3, 7, "internal:Lists!A1", string="lists")
    ws.write(4, 6, "Total")
    ws.write_formula(4, 7, "=SUM(B2:B20001)", money, 0)
    ws.write_column(1, 9, [3, 6, 9, 12])
    ws.conditional_format("B2:B100001", {"type": "cell", "criteria": "<", "value": 0,
                                         "format": wb.add_format({"font_color": "#9C0006"})})
    ws.conditional_format("C2:C100001", {"type": "data_bar"})
    ws.data_validation("E2:E100001", {"validate": "list", "source": ["yes", "no"]})
    ws.freeze_panes(1, 0)
    wb.define_name("Rate", "=Data!$H$2")
    chart = wb.add_chart({"type": "column"})
    chart.add_series({"values": "=Data!$J$2:$J$5"})
    ws.insert_chart("L2", chart)
    ws.insert_image("L20", "dot.png", {"image_data": io.BytesIO(tiny_png())})
    lists = wb.add_worksheet("Lists")
    lists.write("A1", "yes", wb.add_format({"underline": 1}))
    lists.write("A2", "no")
    wb.close()
    return out.getvalue()


def openpyxl_template():
    from openpyxl.chart import BarChart, Reference
    from openpyxl.formatting.rule import CellIsRule, ColorScaleRule
    from openpyxl.workbook.defined_name import DefinedName
    from openpyxl.worksheet.datavalidation import DataValidation

    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    thin = Side(style="thin", color="FF000000")
    for column, text in enumerate(HEADER, 1):
        c = ws.cell(1, column, text)
        c.font = Font(bold=True, color="FFFFFFFF")
        c.fill = PatternFill("solid", fgColor="FF305496")
        c.border = Border(top=thin, bottom=thin)
    ws.row_dimensions[1].fill = PatternFill("solid", fgColor="FFFFF2CC")
    ws.row_dimensions[1].height = 22
    ws.column_dimensions["B"].width = 14
    ws.column_dimensions["B"].number_format = "#,##0.00"
    ws["G1"] = "Updated"
    ws["G1"].font = Font(italic=True)
    ws["H1"] = dt.datetime(2024, 5, 6, 7, 8)
    ws["H1"].number_format = "yyyy-mm-dd hh:mm"
    ws["H1"].border = Border(bottom=Side(style="medium"))
    ws["G2"] = "Rate"
    ws["H2"] = 0.125
    ws["H2"].number_format = "0.00%"
    ws["H2"].border = Border(left=thin, right=thin)
    ws["G3"] = "Site"
    ws["H3"] = "link"
    ws["H3"].hyperlink = "https://example.org/sales"
    ws["G4"] = "Back"
    ws["H4"] = "lists"
    ws["H4"].hyperlink = "#Lists!A1"
    ws["G5"] = "Total"
    ws["H5"] = "=SUM(B2:B20001)"
    ws["H5"].number_format = "#,##0.00"
    for row in range(2, 6):
        ws.cell(row, 10, (row - 1) * 3)
    ws.conditional_formatting.add("B2:B100001", CellIsRule(operator="lessThan", formula=["0"],
                                                           font=Font(color="FF9C0006")))
    ws.conditional_formatting.add("C2:C100001", ColorScaleRule(start_type="min", start_color="FFF8696B",
                                                               end_type="max", end_color="FF63BE7B"))
    validation = DataValidation(type="whole", operator="between", formula1="0", formula2="1000000")
    validation.add("C2:C100001")
    ws.add_data_validation(validation)
    wb.defined_names["Rate"] = DefinedName("Rate", attr_text="Data!$H$2")
    ws.defined_names["Site"] = DefinedName("Site", attr_text="Data!$H$3")
    ws.freeze_panes = "B2"
    chart = BarChart()
    chart.add_data(Reference(ws, min_col=10, min_row=2, max_row=5))
    ws.add_chart(chart, "L2")
    lists = wb.create_sheet("Lists")
    lists["A1"] = "yes"
    lists["A1"].font = Font(underline="single")
    lists["A2"] = "no"
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


def soffice(data, folder, target):
    """Has LibreOffice open `data` (an .xlsx file's bytes) and convert it to `target` (a --convert-to
    argument) with a profile of its own; the folder of what it wrote."""
    program = shutil.which("soffice")
    if not program:
        pytest.skip("LibreOffice is not installed")
    folder = pathlib.Path(tempfile.mkdtemp(dir=folder))
    source = folder / "book.xlsx"
    source.write_bytes(data)
    out = folder / "out"
    # LibreOffice runs without the libraries preloaded into the tests' interpreter (the sanitizers').
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    with tempfile.TemporaryDirectory() as profile:
        subprocess.run([program, f"-env:UserInstallation=file://{profile}", "--headless", "--convert-to", target,
                        "--outdir", str(out), str(source)], check=True, capture_output=True, env=env)
    return out


# Every sheet to a CSV file of its own (book-NAME.csv), values as stored rather than as shown.
CSV_EVERY_SHEET = "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,false,false,false,false,-1"


def libreoffice_csv(data, folder):
    """The sheets of a workbook as LibreOffice reads them: name -> rows of texts."""
    out = soffice(data, folder, CSV_EVERY_SHEET)
    sheets = {}
    for path in out.glob("book-*.csv"):
        with open(path, newline="", encoding="utf-8") as f:
            sheets[path.stem[len("book-"):]] = list(csv.reader(f))
    assert sheets, "LibreOffice did not open the workbook"
    return sheets


TEMPLATES = ("xlsxwriter", "openpyxl", "libreoffice")


@pytest.fixture(scope="module", params=TEMPLATES)
def kind(request):
    """The writer of a template."""
    return request.param


@pytest.fixture(scope="module")
def template(kind, tmp_path_factory):
    """The bytes of a template."""
    if kind == "xlsxwriter":
        return xlsxwriter_template()
    if kind == "openpyxl":
        return openpyxl_template()
    out = soffice(xlsxwriter_template(), tmp_path_factory.mktemp("libreoffice"), "xlsx")
    return (out / "book.xlsx").read_bytes()


# What each template holds on its first sheet (LibreOffice, saving without a view, drops the frozen panes).
FEATURES = {
    "xlsxwriter": {"conditional formats", "validations", "names", "hyperlinks", "panes", "charts", "images"},
    "openpyxl": {"conditional formats", "validations", "names", "local names", "hyperlinks", "panes", "charts"},
    "libreoffice": {"conditional formats", "validations", "names", "hyperlinks", "charts", "images"},
}


# ---- what a package holds ----

def parts(data):
    """The name of each part -> its inflated content."""
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        names = z.namelist()
        assert len(names) == len(set(names)), "a part is stored twice"
        assert z.testzip() is None
        return {name: z.read(name) for name in names}


def part_target(source, target):
    """The part a relationship of `source` names."""
    if target.startswith("/"):
        return target[1:]
    folder = source.rsplit("/", 1)[0].split("/") if "/" in source else []
    for segment in target.split("/"):
        if segment == "..":
            folder.pop()
        elif segment != ".":
            folder.append(segment)
    return "/".join(folder)


def rels_name(part):
    folder, _, name = part.rpartition("/")
    return f"{folder}/_rels/{name}.rels" if folder else f"_rels/{name}.rels"


def relationships(contents, part):
    """(type's last segment, target part or external target, id) of a part's relationships."""
    text = contents.get(rels_name(part))
    if text is None:
        return []
    out = []
    for r in ET.fromstring(text).iter(PACKAGE_RELS + "Relationship"):
        target = r.get("Target")
        if r.get("TargetMode") != "External":
            target = part_target(part, target)
        out.append((r.get("Type").rsplit("/", 1)[1], target, r.get("Id")))
    return out


def worksheet_parts(contents):
    """Sheet name -> its worksheet part, in workbook order."""
    targets = {rid: target for kind, target, rid in relationships(contents, "xl/workbook.xml") if kind == "worksheet"}
    sheets = ET.fromstring(contents["xl/workbook.xml"]).find(MAIN + "sheets")
    return {s.get("name"): targets[s.get(OFFICE_RELS + "id")] for s in sheets
            if s.get(OFFICE_RELS + "id") in targets}


def regenerated(contents):
    """The parts a writing of a book read from `contents` makes again rather than copies: the
    content types, the workbook and its relationships (the list of sheets is made again), the
    shared strings (made from the cells), the calculation chain (left out), and each worksheet
    with its relationships (made from the sheet and the elements kept of it). The stylesheet is
    not among them: it changes only where a cell needs a format it lacks."""
    out = {"[Content_Types].xml", "xl/workbook.xml", "xl/_rels/workbook.xml.rels", "xl/sharedStrings.xml",
           "xl/calcChain.xml"}
    for part in worksheet_parts(contents).values():
        out |= {part, rels_name(part)}
    return out


def kept_children(xml, made):
    """The children of a part's root but those named in `made`, each as canonical XML."""
    return [ET.canonicalize(ET.tostring(child)) for child in ET.fromstring(xml) if child.tag[len(MAIN):] not in made]


def check_references(contents):
    """Every relationship id a worksheet names is one of its relationships."""
    for part in worksheet_parts(contents).values():
        ids = {rid for _, _, rid in relationships(contents, part)}
        named = {v for e in ET.fromstring(contents[part]).iter() for k, v in e.attrib.items()
                 if k.startswith(OFFICE_RELS)}
        assert named <= ids, part


def sheet_list(contents):
    """(name, sheetId, state) of the workbook's sheets."""
    sheets = ET.fromstring(contents["xl/workbook.xml"]).find(MAIN + "sheets")
    return [(s.get("name"), s.get("sheetId"), s.get("state", "visible")) for s in sheets]


def check_parts(template, data, changed=()):
    """Every part of `template` but the regenerated ones and `changed` comes out byte for byte; no part
    is lost, and none is added but the shared strings and the worksheets of sheets the template did
    not have; the workbook's and worksheets' elements the book does not hold are those of the
    template."""
    before, after = parts(template), parts(data)
    sheets_before, sheets_after = worksheet_parts(before), worksheet_parts(after)
    new = {p for name, part in sheets_after.items() if name not in sheets_before for p in (part, rels_name(part))}
    assert set(after) - set(before) <= {"xl/sharedStrings.xml"} | new
    assert set(before) - set(after) <= {"xl/calcChain.xml"}
    remade = regenerated(before)
    differ = sorted(name for name in before if name not in remade and name not in changed
                    and before[name] != after[name])
    assert differ == []
    assert kept_children(after["xl/workbook.xml"], {"sheets"}) == kept_children(before["xl/workbook.xml"], {"sheets"})
    listed = [sheet_list(contents) for contents in (before, after)]
    assert listed[1][:len(listed[0])] == listed[0]
    check_references(after)
    for name, part in sheets_before.items():
        assert sheets_after[name] == part
        made = {"dimension", "sheetData"}
        assert kept_children(after[part], made) == kept_children(before[part], made), part
        assert sorted(relationships(after, part)) == sorted(relationships(before, part)), part


# ---- what openpyxl reads ----

def load(data):
    return openpyxl.load_workbook(io.BytesIO(data))


def style(obj):
    return tuple(repr(x) for x in (obj.font, obj.fill, obj.number_format, obj.border))


def cells(wb):
    """(sheet, coordinate) -> (value, font, fill, number format, border) of every cell."""
    return {(ws.title, c.coordinate): (c.value, *style(c)) for ws in wb.worksheets for c in ws._cells.values()}


def dimension_styles(ws):
    """The formats of the sheet's rows and columns that have one."""
    rows = {r: (d.height, *style(d)) for r, d in ws.row_dimensions.items() if d.has_style}
    columns = {k: (d.width, *style(d)) for k, d in ws.column_dimensions.items() if d.has_style}
    return rows, columns


def picture_count(data, sheet):
    """The pictures in the drawings of a sheet, read from the package."""
    contents = parts(data)
    part = worksheet_parts(contents)[sheet]
    return sum(len(ET.fromstring(contents[target]).findall(f".//{SPREADSHEET_DRAWING}pic"))
               for kind, target, _ in relationships(contents, part) if kind == "drawing")


def features(wb, data):
    """What the template's first sheets hold beyond cells, by kind, sheet by sheet."""
    out = {"names": sorted((n, d.attr_text) for n, d in wb.defined_names.items())}
    for ws in wb.worksheets:
        out[ws.title] = {
            "conditional formats": [(str(cf.sqref), [(r.type, r.operator, r.formula, r.priority, repr(r.dxf))
                                                     for r in cf.rules]) for cf in ws.conditional_formatting],
            "validations": [(v.type, v.operator, str(v.sqref), v.formula1, v.formula2)
                            for v in ws.data_validations.dataValidation],
            "local names": sorted((n, d.attr_text) for n, d in ws.defined_names.items()),
            "hyperlinks": sorted((c.coordinate, c.hyperlink.target, c.hyperlink.location)
                                 for c in ws._cells.values() if c.hyperlink),
            "panes": ws.freeze_panes,
            "charts": len(ws._charts),
            "images": len(ws._images) if PIL else picture_count(data, ws.title),
        }
    return out


def check_features(kind, before, after):
    """`after` holds what `before` did, and `before` holds what its writer was asked to write."""
    assert after == before
    first = before["Data"]
    held = {k for k, v in first.items() if v} | ({"names"} if before["names"] else set())
    assert held == FEATURES[kind]


# ---- the fill ----

def fill_values(row):
    return [f"item {row}", row * 0.25 - 2000, row * 3, (row % 100) / 100, "yes" if row % 2 else "no"]


def fill(sheet):
    """Writes FILL_ROWS rows of five cells under the header with the typed setters."""
    for row in range(2, FILL_ROWS + 2):
        text, amount, count, share, flag = fill_values(row)
        sheet.cell(row, 1).set_value_string(text)
        sheet.cell(row, 2).set_value_number(amount)
        sheet.cell(row, 3).set_value_integer(count)
        sheet.cell(row, 4).set_value_number(share)
        sheet.cell(row, 5).set_value_string(flag)


class Filled:
    def __init__(self, kind, template):
        self.kind = kind
        self.template = template
        book = tablomir.load_workbook(template)
        fill(book.get_sheet_name("Data"))
        self.data = book.to_xlsx()

    @functools.cached_property
    def before(self):
        return load(self.template)

    @functools.cached_property
    def after(self):
        return load(self.data)


@pytest.fixture(scope="module")
def filled(kind, template):
    return Filled(kind, template)


def test_filled_template_keeps_every_part_it_does_not_hold(filled):
    check_parts(filled.template, filled.data)


def test_filled_template_keeps_cell_styles_and_holds_the_new_cells(filled):
    before, after = cells(filled.before), cells(filled.after)
    assert {k: after.get(k) for k in before} == before
    for name in filled.before.sheetnames:
        assert dimension_styles(filled.after[name]) == dimension_styles(filled.before[name]), name
    assert dimension_styles(filled.before["Data"]) != ({}, {})
    rows = filled.after["Data"].iter_rows(min_row=2, max_row=FILL_ROWS + 1, max_col=5, values_only=True)
    assert [list(r) for r in rows] == [fill_values(r) for r in range(2, FILL_ROWS + 2)]
    new = set(after) - set(before)
    assert len(new) == FILL_ROWS * 5 and {k[0] for k in new} == {"Data"}


def test_filled_template_keeps_formats_validations_names_links_panes_and_drawings(filled):
    check_features(filled.kind, features(filled.before, filled.template), features(filled.after, filled.data))


def test_filled_template_reads_in_calamine(filled):
    calamine = pytest.importorskip("python_calamine")
    book = calamine.CalamineWorkbook.from_filelike(io.BytesIO(filled.data))
    assert book.sheet_names == ["Data", "Lists"]
    rows = book.get_sheet_by_name("Data").to_python()
    assert rows[0][:5] == HEADER
    assert [r[:5] for r in rows[1:FILL_ROWS + 1]] == [fill_values(r) for r in range(2, FILL_ROWS + 2)]
    assert rows[1][6:8] == ["Rate", 0.125]
    assert book.get_sheet_by_name("Lists").to_python() == [["yes"], ["no"]]


def csv_number(text):
    """A number as LibreOffice writes it to CSV (in a column with a percentage format, as a percentage)."""
    return float(text[:-1]) / 100 if text.endswith("%") else float(text)


def test_filled_template_opens_in_libreoffice(filled, tmp_path):
    sheets = libreoffice_csv(filled.data, tmp_path)
    data = sheets["Data"]
    assert data[0][:5] == HEADER and data[1][6] == "Rate" and csv_number(data[1][7]) == 0.125
    for row in (2, 3, 10_001, FILL_ROWS + 1):
        text, amount, count, share, flag = fill_values(row)
        got = data[row - 1][:5]
        assert [got[0], csv_number(got[1]), int(got[2]), csv_number(got[3]), got[4]] == [text, amount, count,
                                                                                     pytest.approx(share), flag]
    assert len(data) == FILL_ROWS + 1
    assert [r[:1] for r in sheets["Lists"]] == [["yes"], ["no"]]


def test_unchanged_template_comes_out_as_it_went_in(template):
    book = tablomir.load_workbook(template)
    data = book.to_xlsx()
    check_parts(template, data)
    # Parsed: the entries of rows and columns come in no set order.
    assert json.loads(tablomir.load_workbook(data).to_json()) == json.loads(book.to_json())


def test_hiding_a_row_and_a_column_of_a_template_keeps_their_sizes(template):
    book = tablomir.load_workbook(template)
    sheet = book.get_sheet_name("Data")
    sizes = sheet.get_height_by_row(7), sheet.get_width_by_column(3)
    sheet.set_hidden_row(7, True)
    sheet.set_hidden_column(3, True)
    assert (sheet.get_height_by_row(7), sheet.get_width_by_column(3)) == sizes
    ws = load(book.to_xlsx())["Data"]
    default = load(template)["Data"].sheet_format.defaultRowHeight
    row = ws.row_dimensions[7]
    assert (row.hidden, row.height or default) == (True, default)
    assert ws.column_dimensions["C"].hidden


def is_selected(ws):
    return any(view.tabSelected for view in ws.views.sheetView)


def with_copy(template):
    """The template with a copy of its first sheet, whose A2 says "copied": the file's bytes and the
    copy's name."""
    book = tablomir.load_workbook(template)
    copy = book.copy_sheet(book.get_sheet_name("Data"))
    copy.cell(2, 1).set_value_string("copied")
    return book.to_xlsx(), copy.name


def test_copy_of_a_template_sheet_keeps_its_views_and_formats_but_not_its_drawing(template):
    data, name = with_copy(template)
    check_parts(template, data)
    # The copy's worksheet: the original's elements but its drawing, and only external relationships.
    contents = parts(data)
    original, copied = worksheet_parts(contents)["Data"], worksheet_parts(contents)[name]
    made = {"dimension", "sheetData", "drawing"}
    # The copy is not selected as well (see the test of the selected sheet below).
    unselected = [re.sub(r' tabSelected="[^"]*"', "", c) for c in kept_children(contents[original], made)]
    assert kept_children(contents[copied], made) == unselected
    assert ET.fromstring(contents[copied]).find(MAIN + "drawing") is None
    assert sorted(r for r in relationships(contents, original) if r[0] == "hyperlink") == \
        sorted(relationships(contents, copied))
    # As openpyxl reads it: the sheets of the template as they were, and the copy like the original
    # but for what needs a part of its own (and names local to the original).
    before, after = features(load(template), template), features(load(data), data)
    assert {k: after[k] for k in before} == before
    assert after[name] == dict(before["Data"], charts=0, images=0, **{"local names": []})
    wb = load(data)
    assert {c: v for (s, c), v in cells(wb).items() if s == name and c != "A2"} == \
        {c: v for (s, c), v in cells(load(template)).items() if s == "Data"}
    assert wb[name]["A2"].value == "copied"
    assert dimension_styles(wb[name]) == dimension_styles(wb["Data"])


def test_copy_of_a_template_sheet_opens_in_libreoffice(template, tmp_path):
    data, name = with_copy(template)
    sheets = libreoffice_csv(data, tmp_path)
    assert sheets[name][1][0] == "copied"
    assert sheets[name][0] == sheets["Data"][0] and sheets[name][2:] == sheets["Data"][2:]
    assert sheets["Lists"] == [["yes"], ["no"]]


def test_copy_of_the_selected_sheet_is_not_selected_too(template):
    # Two selected sheets open grouped, so that an edit of one goes to both.
    book = tablomir.load_workbook(template)
    book.copy_sheet(book.get_sheet_name("Data"))
    wb = load(book.to_xlsx())
    assert [ws.title for ws in wb.worksheets if is_selected(ws)] == \
        [ws.title for ws in load(template).worksheets if is_selected(ws)]


# ---- cell formats added to a template's stylesheet ----

def added_formats(template, data):
    """The cell formats and number formats the stylesheet of `data` adds to the template's, which
    it otherwise keeps as written."""
    before, after = (ET.fromstring(parts(d)["xl/styles.xml"]) for d in (template, data))
    lists = ("numFmts", "cellXfs")
    assert [kept_children(ET.tostring(e), ()) for e in before if e.tag[len(MAIN):] not in lists] == \
        [kept_children(ET.tostring(e), ()) for e in after if e.tag[len(MAIN):] not in lists]
    added = {}
    for name in lists:
        old, new = before.find(MAIN + name), after.find(MAIN + name)
        old = [] if old is None else [ET.canonicalize(ET.tostring(e)) for e in old]
        new_items = [ET.canonicalize(ET.tostring(e)) for e in new]
        assert new_items[:len(old)] == old and int(new.get("count")) == len(new_items), name
        added[name] = [ET.fromstring(e) for e in new_items[len(old):]]
    return added["cellXfs"], added["numFmts"]


WHEN = dt.datetime(2025, 6, 7, 8, 9, 10)


# Cells given a date and time: (cell, cell whose format it takes first or None), and how many cell
# formats the stylesheet gains.
DATE_CASES = {
    "a new cell": ([("A2", None)], 1),
    "new cells": ([("A2", None), ("A3", None), ("C9", None)], 1),
    "a cell of the header's format": ([("B2", "A1")], 1),
    "a cell whose format shows a date": ([("H1", "H1")], 0),
    "all of these": ([("A2", None), ("B2", "A1"), ("H1", "H1")], 2),
}


@pytest.mark.parametrize("case", list(DATE_CASES))
def test_date_in_a_template_gets_a_format_that_shows_it(template, case):
    cells_given, gained = DATE_CASES[case]
    book = tablomir.load_workbook(template)
    sheet = book.get_sheet_name("Data")
    for coordinate, like in cells_given:
        cell = sheet.cell(*coordinate_to_tuple(coordinate))
        if like:
            cell.style = sheet.cell(*coordinate_to_tuple(like)).style
        cell.set_value_datetime(WHEN)
    data = book.to_xlsx()
    check_parts(template, data, changed={"xl/styles.xml"})
    xfs, number_formats = added_formats(template, data)
    assert len(xfs) == gained
    codes = {e.get("numFmtId"): e.get("formatCode") for e in number_formats}
    assert set(codes.values()) <= {"yyyy-mm-dd hh:mm:ss"}
    before, after = load(template)["Data"], load(data)["Data"]
    for coordinate, like in cells_given:
        got = after[coordinate]
        assert (got.value, got.is_date) == (WHEN, True), coordinate
        if like:  # the format it took, but for the number format where that showed no date
            want = before[like]
            assert style(got)[:2] + style(got)[3:] == style(want)[:2] + style(want)[3:]
            if before[like].is_date:
                assert got.number_format == want.number_format
    if gained == 0:
        assert parts(data)["xl/styles.xml"] == parts(template)["xl/styles.xml"]


def with_named_style(template, use):
    """The template as openpyxl saves it with a cell style "Good" added, and used by a cell when `use`."""
    wb = load(template)
    wb.add_named_style(NamedStyle("Good", font=Font(color="FF006100"), fill=PatternFill("solid", fgColor="FFC6EFCE")))
    if use:
        wb["Lists"]["C1"].style = "Good"
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


# (the template's "Good" is used by a cell, the style text, a date or not) -> (the cell style openpyxl
# reads, the cell formats the stylesheet gains)
NAMED_CASES = {
    "a style no cell uses": ((False, "Good", False), ("Good", 1)),
    "a style a cell uses": ((True, "Good", False), ("Good", 0)),
    "a style no cell uses, holding a date": ((False, "Good", True), ("Good", 2)),
    "no such style": ((False, "Great", False), ("Normal", 0)),
}


@pytest.mark.parametrize("case", list(NAMED_CASES))
def test_cell_style_named_in_a_template(case):
    (used, name, date), (read, gained) = NAMED_CASES[case]
    template = with_named_style(xlsxwriter_template(), used)
    book = tablomir.load_workbook(template)
    cell = book.get_sheet_name("Data").cell(2, 1)
    cell.style = name
    if date:
        cell.set_value_datetime(WHEN)
    else:
        cell.set_value_string("good")
    data = book.to_xlsx()
    check_parts(template, data, changed={"xl/styles.xml"})
    xfs, _ = added_formats(template, data)
    assert len(xfs) == gained
    if not gained:
        assert parts(data)["xl/styles.xml"] == parts(template)["xl/styles.xml"]
    got = load(data)["Data"]["A2"]
    assert got.style == read
    assert got.value == (WHEN if date else "good") and got.is_date == date
    if read == "Good":
        assert (got.font.color.rgb, got.fill.fgColor.rgb) == ("FF006100", "FFC6EFCE")


@pytest.mark.parametrize("commented", ["in the template", "by the book"])
def test_header_picture_of_a_template_sheet_with_comments_stays(commented):
    # A sheet's comments and the picture of its page header are two drawings of one kind: the one
    # made for the comments takes the place of the comments' drawing the file had, the header's stays.
    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out)
    ws = wb.add_worksheet("Data")
    ws.write("A1", "logo above")
    if commented == "in the template":
        ws.write_comment("A1", "a note")
    ws.set_header("&L&G", {"image_left": "logo.png", "image_data_left": io.BytesIO(tiny_png())})
    ws.insert_image("C3", "dot.png", {"image_data": io.BytesIO(tiny_png())})
    wb.close()
    template = out.getvalue()
    book = tablomir.load_workbook(template)
    if commented == "by the book":
        book.get_sheet_name("Data").add_comment(1, 1, "a note", "me")
    copy = book.copy_sheet(book.get_sheet_name("Data"))
    data = book.to_xlsx()
    before, after = parts(template), parts(data)

    def header_drawing(contents, sheet):
        part = worksheet_parts(contents)[sheet]
        element = ET.fromstring(contents[part]).find(MAIN + "legacyDrawingHF")
        assert element is not None, part
        rid = element.get(OFFICE_RELS + "id")
        kind, target = next((k, t) for k, t, i in relationships(contents, part) if i == rid)
        return kind, contents[target]

    header = header_drawing(before, "Data")
    assert header_drawing(after, "Data") == header
    assert header_drawing(after, copy.name) == header
    wb = load(data)
    for name in ("Data", copy.name):
        assert [(c.coordinate, c.comment.text) for c in wb[name]._cells.values() if c.comment] == [("A1", "a note")]
    check_references(after)
