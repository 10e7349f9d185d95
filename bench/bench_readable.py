"""Converts a one-million-cell sheet description into the read-only model, against pandas.

Run by hand:  python bench/bench_readable.py [--rows N]

The workload is one sheet of N rows x 50 columns (N = 20,000 gives 1,000,000 cells), given as
the cell descriptions a reader of a stored workbook produces: one dict per cell with the six
entries row, column, value, formula, data_type and style_id. Columns 10, 20, 30, 40 and 50 hold
the text "Row r Col c" (data_type "s"); every other cell holds a decimal number given as text
(data_type "n"). The descriptions are built before timing. Each measurement runs in its own
child process (this script re-invoked with --only), so one heap never shows up in another's
memory figures.
"""

import argparse
import gc
import json
import os
import platform
import subprocess
import sys
import time

from verdicts import FULL_ROWS, judge_at, verdict

COLUMNS = 50
TEXT_EVERY = 10  # columns 10, 20, ... hold strings
SHEET_NAME = "Data"
REPEATS = 3
RANGE_REPEATS = 20
WINDOW_ROWS = 100  # the get_cells_by_range window: 100 rows x all 50 columns
TARGET_NS_PER_CELL = 150
TARGET_VS_PANDAS = 4.0
TARGET_BYTES_PER_CELL = 24  # plus the bytes of the sheet's texts
TARGET_RANGE_MS = 1.0


def cell_texts(rows):
    """Yields (row, column, text) for every cell, in row-major order."""
    for r in range(1, rows + 1):
        for c in range(1, COLUMNS + 1):
            yield r, c, f"Row {r} Col {c}" if c % TEXT_EVERY == 0 else f"{(r * COLUMNS + c) * 0.25:.2f}"


def cell_descriptions(rows):
    """The cell dicts of one sheet, as a reader of a stored workbook hands them over."""
    return [
        {"row": r, "column": c, "value": text, "formula": None,
         "data_type": "s" if c % TEXT_EVERY == 0 else "n", "style_id": None}
        for r, c, text in cell_texts(rows)
    ]


def sheet_description(cells):
    return {"name": SHEET_NAME, "sheet_state": "visible", "merge_cells": [], "cells": cells}


def window(rows):
    """The get_cells_by_range window: rows 10001-10100 of 20,000; the middle rows of a smaller sheet."""
    start = rows // 2 + 1
    return {"start_row": start, "end_row": min(rows, start + WINDOW_ROWS - 1), "start_col": 1, "end_col": COLUMNS}


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def settled_rss():
    gc.collect()
    return rss_bytes()


def best_of(fn, repeats=REPEATS):
    """Best wall time in seconds of `repeats` calls; each result is dropped before the next call."""
    best = float("inf")
    for _ in range(repeats):
        result = None
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    del result
    return best


def read_entries(cells):
    """What a plain Python reader does with every description: fetch the six entries."""
    for d in cells:
        d["row"]; d["column"]; d["value"]; d["formula"]; d["data_type"]; d["style_id"]


def run_convert(rows):
    """create_finder and Finder, with pandas.DataFrame and a plain loop in the same process."""
    import _tablomir as t
    import pandas as pd

    cells = cell_descriptions(rows)
    desc = sheet_description(cells)
    runs = {}
    for name in ("create_finder", "Finder"):
        fn = getattr(t.readable, name, None)
        runs[name] = best_of(lambda: fn([desc])) if fn is not None else None
    runs["pandas"] = best_of(lambda: pd.DataFrame(cells))
    runs["loop"] = best_of(lambda: read_entries(cells))
    return {"version": t.__version__, "pandas_version": pd.__version__, "runs": runs}


def run_memory(rows):
    """RSS growth of the finished read-only sheet, and what dropping the Finder gives back."""
    import _tablomir as t

    cells = cell_descriptions(rows)
    desc = sheet_description(cells)
    # What the first sheet of a process costs once (the module's types, the worker threads and their
    # heaps) is nobody's per cell: a small sheet pays it before the measurement.
    warm = t.readable.create_finder([sheet_description(cell_descriptions(100))])
    warm.sheets[0].find_cells_by_str("warm-up")
    del warm
    before = settled_rss()
    finder = t.readable.create_finder([desc])
    sheet = finder.sheets[0]
    built = settled_rss()
    del sheet, finder
    dropped = settled_rss()
    text_bytes = sum(len(d["value"].encode()) for d in cells if d["data_type"] == "s")
    return {"grown": built - before, "released": built - dropped, "text_bytes": text_bytes}


def run_range(rows):
    """get_cells_by_range over the same window of a ReadableSheet and of a writable Sheet."""
    import _tablomir as t

    bounds = window(rows)
    out = {"window": bounds}
    readable = None
    if hasattr(t.readable, "create_finder"):
        desc = sheet_description(cell_descriptions(rows))
        finder = t.readable.create_finder([desc])
        del desc
        readable = finder.sheets[0]
    book = t.Book()
    writable = book.add_sheet(SHEET_NAME)
    for r, c, text in cell_texts(rows):
        writable.cell(r, c, text)
    for name, sheet in (("ReadableSheet", readable), ("Sheet", writable)):
        if sheet is None or not hasattr(sheet, "get_cells_by_range"):
            out[name] = None
            continue
        found = len(sheet.get_cells_by_range(**bounds))
        out[name] = {"seconds": best_of(lambda: sheet.get_cells_by_range(**bounds), RANGE_REPEATS), "found": found}
    return out


CHILDREN = {"convert": run_convert, "memory": run_memory, "range": run_range}


def child(which, rows):
    """Runs one measurement in a fresh interpreter and returns its JSON result."""
    cmd = [sys.executable, os.path.abspath(__file__), "--only", which, "--rows", str(rows)]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        sys.exit(f"{which} run failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])




def report_convert(rows, cells):
    import _tablomir as t

    print()
    print(f"Conversion of one sheet description ({cells:,} cell dicts, built before timing), best of {REPEATS}")
    res = child("convert", rows)
    runs = res["runs"]
    print(f"  tablomir {res['version']}, pandas {res['pandas_version']}")
    print(f"  {'what':<40}{'total s':>10}{'ns/cell':>10}{'pandas / x':>12}")
    labels = (("create_finder", "tablomir readable.create_finder"), ("Finder", "tablomir readable.Finder"),
              ("pandas", "pandas.DataFrame(list of dicts)"), ("loop", "Python loop reading the six entries"))
    for name, label in labels:
        seconds = runs[name]
        if seconds is None:
            print(f"  {label:<40}{'not available':>32}")
            continue
        print(f"  {label:<40}{seconds:>10.3f}{seconds * 1e9 / cells:>10.0f}{runs['pandas'] / seconds:>11.1f}x")
    seconds = runs["create_finder"]
    if seconds is None:
        print("  targets: create_finder not available in this build")
    else:
        ns, speedup = seconds * 1e9 / cells, runs["pandas"] / seconds
        print(f"  target for create_finder: <= {TARGET_NS_PER_CELL} ns/cell ({verdict(ns <= TARGET_NS_PER_CELL)}), "
              f">= {TARGET_VS_PANDAS:.0f}x faster than pandas ({verdict(speedup >= TARGET_VS_PANDAS)})")

    print()
    print("Memory of the read-only sheet (RSS after gc.collect(), the descriptions built before the first reading)")
    if not hasattr(t.readable, "create_finder"):
        print("  not available: this build of _tablomir has no readable.create_finder yet")
        return
    mem = child("memory", rows)
    per_cell = mem["grown"] / cells
    print(f"  growth over create_finder: {mem['grown'] / 1e6:.1f} MB, {per_cell:.2f} bytes/cell")
    print(f"  given back when the Finder is dropped: {mem['released'] / 1e6:.1f} MB, "
          f"{mem['released'] / cells:.2f} bytes/cell")
    text_per_cell = mem["text_bytes"] / cells
    print(f"  the texts themselves: {mem['text_bytes'] / 1e6:.1f} MB, {text_per_cell:.2f} bytes/cell")
    # What a cell costs: from one sheet to a sheet twice its size, per added cell, so that a sheet's
    # fixed part cancels out. What the sheet holds is what dropping it gives back; the growth also
    # counts freed blocks of the build that the C library keeps for reuse.
    twice = child("memory", 2 * rows)
    added = 2 * rows * COLUMNS - cells
    held = (twice["released"] - mem["released"]) / added
    grown = (twice["grown"] - mem["grown"]) / added
    text_slope = (twice["text_bytes"] - mem["text_bytes"]) / added
    target = TARGET_BYTES_PER_CELL + text_slope
    print(f"  per added cell, from {cells:,} cells to {2 * rows * COLUMNS:,}: held {held:.3f} bytes/cell "
          f"(growth {grown:.3f}), {text_slope:.3f} of them the texts; "
          f"fixed part held, texts aside: "
          f"{(mem['released'] - mem['text_bytes'] - (held - text_slope) * cells) / 1e6:.2f} MB")
    print(f"  target: held <= {TARGET_BYTES_PER_CELL} bytes/cell plus the texts, {target:.3f} here "
          f"({verdict(held <= target)})")


def report_range(rows):
    print()
    print(f"get_cells_by_range, best of {RANGE_REPEATS}")
    res = child("range", rows)
    w = res["window"]
    print(f"  window rows {w['start_row']}-{w['end_row']}, columns {w['start_col']}-{w['end_col']} "
          f"({(w['end_row'] - w['start_row'] + 1) * (w['end_col'] - w['start_col'] + 1):,} cells)")
    print(f"  {'sheet':<20}{'ms/call':>10}{'found':>8}   target <= {TARGET_RANGE_MS:g} ms")
    for name in ("ReadableSheet", "Sheet"):
        run = res[name]
        if run is None:
            print(f"  {name:<20}{'not available':>18}")
            continue
        ms = run["seconds"] * 1e3
        print(f"  {name:<20}{ms:>10.3f}{run['found']:>8}   {verdict(ms <= TARGET_RANGE_MS)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=FULL_ROWS, help=f"rows of 50 cells (default {FULL_ROWS})")
    parser.add_argument("--only", choices=sorted(CHILDREN), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.rows < 1:
        parser.error("--rows must be at least 1")
    if args.only:
        print(json.dumps(CHILDREN[args.only](args.rows)))
        return

    cells = args.rows * COLUMNS
    print(f"Python {platform.python_version()} ({platform.python_implementation()}), "
          f"{os.cpu_count()} cores, {platform.machine()}; started {time.strftime('%Y-%m-%d %H:%M:%S %Z')}")
    print(f"Workload: {args.rows:,} rows x {COLUMNS} columns = {cells:,} cells; "
          f"columns {TEXT_EVERY}, {2 * TEXT_EVERY}, ... hold 'Row r Col c', the rest decimals as text")
    judge_at(args.rows)
    report_convert(args.rows, cells)
    report_range(args.rows)


if __name__ == "__main__":
    main()
