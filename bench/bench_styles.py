"""What a style on every cell costs: time and memory of one million cells with and without one.

Run by hand:  python bench/bench_styles.py [--rows N]

The workload is the standard sheet of N rows x 50 columns (N = 20,000 gives 1,000,000 cells):
columns 10, 20, 30, 40 and 50 hold the text "Row r Col c", every other cell a number. Each path
builds it plain and with the style "7" on every cell (as real workbooks style most cells with a
few distinct styles):
- Sheet.cell: `sheet.cell(r, c, text)`, styled with `.style = "7"` on the cell it returns;
- create_finder: readable.create_finder over cell descriptions whose style_id is None or "7";
- from_xlsx: Book.from_xlsx and Finder.from_xlsx of a file XlsxWriter wrote with no format or with
  one cell format on every cell (the style index "1").
Each measurement runs in its own child process (this script re-invoked with --only); inputs are
prepared before the clock starts. Memory is the RSS growth the result holds (after gc.collect()),
per cell.
"""

import argparse
import gc
import json
import os
import subprocess
import sys
import tempfile
import time

COLUMNS = 50
TEXT_EVERY = 10
STYLE = "7"


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def texts(rows):
    for r in range(1, rows + 1):
        for c in range(1, COLUMNS + 1):
            yield r, c, f"Row {r} Col {c}" if c % TEXT_EVERY == 0 else f"{(r * COLUMNS + c) * 0.25:.2f}"


def write_file(path, rows, styled):
    import xlsxwriter

    wb = xlsxwriter.Workbook(path)
    ws = wb.add_worksheet("Data")
    fmt = wb.add_format({"num_format": "0.00"}) if styled else None
    for r in range(rows):
        for c in range(COLUMNS):
            if (c + 1) % TEXT_EVERY == 0:
                ws.write_string(r, c, f"Row {r + 1} Col {c + 1}", fmt)
            else:
                ws.write_number(r, c, ((r + 1) * COLUMNS + c + 1) * 0.25, fmt)
    wb.close()


def run(path_name, styled, rows, file):
    import _tablomir as t
    from _tablomir import readable

    if path_name == "Sheet.cell":
        items = list(texts(rows))
        gc.collect()
        before = rss_bytes()
        start = time.perf_counter()
        book = t.Book()
        sheet = book.add_sheet("Data")
        if styled:
            for r, c, text in items:
                sheet.cell(r, c, text).style = STYLE
        else:
            for r, c, text in items:
                sheet.cell(r, c, text)
        elapsed = time.perf_counter() - start
        result = book
    elif path_name == "create_finder":
        style = STYLE if styled else None
        cells = [{"row": r, "column": c, "value": text, "formula": None,
                  "data_type": "s" if c % TEXT_EVERY == 0 else "n", "style_id": style} for r, c, text in texts(rows)]
        sheets = [{"name": "Data", "sheet_state": "visible", "merge_cells": [], "cells": cells}]
        gc.collect()
        before = rss_bytes()
        start = time.perf_counter()
        result = readable.create_finder(sheets)
        elapsed = time.perf_counter() - start
    else:
        with open(file, "rb") as f:
            data = f.read()
        read = t.Book.from_xlsx if path_name == "Book.from_xlsx" else readable.Finder.from_xlsx
        gc.collect()
        before = rss_bytes()
        start = time.perf_counter()
        result = read(data)
        elapsed = time.perf_counter() - start
    # The inputs stay alive until the memory is read: what grew is the result.
    gc.collect()
    held = rss_bytes() - before
    n = rows * COLUMNS
    assert result is not None
    return {"ns": elapsed * 1e9 / n, "bytes": held / n}


PATHS = ["Sheet.cell", "create_finder", "Book.from_xlsx", "Finder.from_xlsx"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=20_000)
    parser.add_argument("--only", nargs=4, metavar=("PATH", "STYLED", "ROWS", "FILE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.only:
        path_name, styled, rows, file = args.only
        print(json.dumps(run(path_name, styled == "1", int(rows), file)))
        return
    print(f"{args.rows:,} rows x {COLUMNS} columns = {args.rows * COLUMNS:,} cells; "
          f"plain, and with the style {STYLE!r} on every cell; one child process per figure")
    with tempfile.TemporaryDirectory() as tmp:
        files = {}
        for styled in (False, True):
            files[styled] = os.path.join(tmp, f"{'styled' if styled else 'plain'}.xlsx")
            write_file(files[styled], args.rows, styled)
        print(f"  {'path':18} {'plain ns':>9} {'styled ns':>10} {'plain B':>8} {'styled B':>9}   (per cell)")
        for path_name in PATHS:
            got = {}
            for styled in (False, True):
                out = subprocess.run([sys.executable, __file__, "--only", path_name, "1" if styled else "0",
                                      str(args.rows), files[styled]], capture_output=True, text=True, check=True)
                got[styled] = json.loads(out.stdout)
            print(f"  {path_name:18} {got[False]['ns']:9.0f} {got[True]['ns']:10.0f} "
                  f"{got[False]['bytes']:8.1f} {got[True]['bytes']:9.1f}")


if __name__ == "__main__":
    main()
