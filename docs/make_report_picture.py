"""Makes docs/report.png: a report filled through tablomir, as a spreadsheet application renders it.

Run by hand (needs XlsxWriter, LibreOffice's `soffice`, pypdfium2 and Pillow):
    python docs/make_report_picture.py

A template with a styled header, number formats and a chart (written by XlsxWriter, as a designer
would make one) is loaded with tablomir, filled with a year of figures and saved; LibreOffice
renders the saved file to PDF, and the first page becomes a small PNG.
"""

import pathlib
import subprocess
import sys
import tempfile

import pypdfium2
import xlsxwriter
from PIL import ImageChops

import tablomir

HERE = pathlib.Path(__file__).resolve().parent
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def make_template(path):
    wb = xlsxwriter.Workbook(path)
    ws = wb.add_worksheet("Report")
    title = wb.add_format({"bold": True, "font_size": 14})
    header = wb.add_format({"bold": True, "bg_color": "#1F4E78", "font_color": "#FFFFFF", "border": 1})
    money = wb.add_format({"num_format": "#,##0.00", "border": 1})
    month = wb.add_format({"border": 1})
    total = wb.add_format({"bold": True, "num_format": "#,##0.00", "top": 2})
    ws.write("A1", "Sales by month", title)
    ws.write_row("A3", ["Month", "North", "South"], header)
    for r in range(3, 15):  # the rows the report fills, formatted in advance
        ws.write_blank(r, 0, None, month)
        ws.write_blank(r, 1, None, money)
        ws.write_blank(r, 2, None, money)
    ws.write("A16", "Total", total)
    ws.write_formula("B16", "=SUM(B4:B15)", total)
    ws.write_formula("C16", "=SUM(C4:C15)", total)
    ws.set_column("A:A", 10)
    ws.set_column("B:C", 12)
    chart = wb.add_chart({"type": "column"})
    for col, name in ((1, "North"), (2, "South")):
        chart.add_series({"name": name, "categories": ["Report", 3, 0, 14, 0], "values": ["Report", 3, col, 14, col]})
    chart.set_title({"name": "Sales"})
    chart.set_size({"width": 420, "height": 300})
    ws.insert_chart("E3", chart)
    ws.set_landscape()
    ws.fit_to_pages(1, 1)
    wb.close()


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        make_template(tmp / "template.xlsx")

        book = tablomir.load_workbook(tmp / "template.xlsx")
        sheet = book.get_sheet_name("Report")
        north = south = 0.0
        for i, name in enumerate(MONTHS):
            row = 4 + i
            n, s = 1000 + 85.5 * i, 1400 - 40.25 * i
            north, south = north + n, south + s
            sheet.cell(row, 1).set_value_string(name)
            sheet.cell(row, 2).set_value_number(n)
            sheet.cell(row, 3).set_value_number(s)
        sheet.cell(16, 2).set_value_number(north)  # the formulas' cached results
        sheet.cell(16, 3).set_value_number(south)
        tablomir.save_workbook(book, tmp / "report.xlsx")

        profile = (tmp / "profile").as_uri()
        subprocess.run(["soffice", f"-env:UserInstallation={profile}", "--headless", "--convert-to", "pdf",
                        "--outdir", str(tmp), str(tmp / "report.xlsx")], check=True, capture_output=True)
        page = pypdfium2.PdfDocument(tmp / "report.pdf")[0]
        image = page.render(scale=1.3).to_pil().convert("RGB")
        # Cropped to what is drawn, with a margin.
        box = ImageChops.invert(image).getbbox()
        image = image.crop((max(0, box[0] - 12), max(0, box[1] - 12), box[2] + 12, box[3] + 12))
        image = image.quantize(colors=64)
        image.save(HERE / "report.png", optimize=True)
        print(f"docs/report.png: {image.size[0]} x {image.size[1]}, {(HERE / 'report.png').stat().st_size} bytes")


if __name__ == "__main__":
    sys.exit(main())
