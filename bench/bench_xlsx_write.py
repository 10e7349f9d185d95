"""Writes a one-million-cell .xlsx file with tablomir, against XlsxWriter, openpyxl and rustpy-xlsxwriter.

Run by hand:  python bench/bench_xlsx_write.py [--rows N] [--repeats R]

The workload is the standard sheet of N rows x 50 columns (N = 20,000 gives 1,000,000 cells):
columns 10, 20, 30, 40 and 50 hold the text "Row r Col c", every other cell the number
(r * 50 + c) * 0.25. The values exist as Python lists (a list of 50 values per row) before any
clock starts, and every contender gives the finished file as bytes in memory:
- tablomir to_xlsx: Book.to_xlsx() of a book built before the clock (the build timed apart);
- tablomir whole job: Book(), the typed setters (sheet.cell(r, c).set_value_number(v) and
  .set_value_string(t)) for every cell, then to_xlsx(), all inside the clock;
- openpyxl: Workbook(write_only=True), ws.append(row) for every row, save() into an io.BytesIO;
- XlsxWriter: Workbook(io.BytesIO(), {"constant_memory": True}), write_number / write_string for
  every cell, close() (its rows still go through temp files of its own);
- rustpy-xlsxwriter: write_worksheet(data, io.BytesIO()) of a list of dicts (records) and of a
  polars DataFrame (its Arrow path), both built before the clock. It always writes a header row
  of the 50 column names above the data.

The second workload fills a template: a styled workbook written by XlsxWriter (a bold, filled
header row, column number formats, frozen panes, conditional formats, a defined name, a summary
sheet of formulas, two formatted numbers and a chart) is loaded from its path, N / 10 rows of
the same 50 values are written under its header (100,000 cells at the full size) and the
workbook is saved to bytes: tablomir load_workbook + typed setters + to_xlsx against openpyxl
load_workbook + ws.cell() + save().

Every contender runs in its own child process (this script re-invoked with --only), on one core
(taskset -c 0) and on every core; times are the best of --repeats calls (one for the pure-Python
writers, which take seconds). After timing, the child reads its last file back with
python-calamine and compares every cell with what was written (and the template's two summary
numbers with the template's), so that a contender writing a broken or short file cannot look
fast: one that fails is left out of the ratios and verdicts.
Memory is RSS growth in a child of its own: what the prepared inputs hold, what the result (the
file's bytes) holds after gc.collect(), and the peak during the call (VmHWM after resetting it
through /proc/self/clear_refs).
"""

import argparse
import gc
import io
import json
import os
import platform
import subprocess
import sys
import tempfile
import re
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from verdicts import FULL_ROWS, judge_at, verdict  # noqa: E402

COLUMNS = 50
TEXT_EVERY = 10
SHEET_NAME = "Data"
FILL_SHARE = 10  # the template gets rows // FILL_SHARE rows: 100,000 cells at the full size
TEMPLATE_SHEET = "Report"
# Numbers the template's summary sheet holds in its number formats, beside its formulas: the
# fill leaves them alone, and they must read back as the same numbers.
SUMMARY_CONSTANTS = [("Budget", 1234.5, "money"), ("Share", 0.25, "share")]
TARGET_TO_XLSX_NS = 200
TARGET_SIZE_VS_XLSXWRITER = 1.10
TARGET_VS_RUSTPY = 3.0
TARGET_VS_XLSXWRITER = 15.0
TARGET_JOB_VS_RUSTPY = 1.5
TARGET_TEMPLATE_VS_OPENPYXL = 20.0


def is_text_column(c):
    """Whether 1-based column `c` holds texts."""
    return c % TEXT_EVERY == 0


def row_values(rows, first=1):
    """The standard sheet's values: a list of COLUMNS values for each row, rows first .. first + rows - 1."""
    return [[f"Row {r} Col {c}" if is_text_column(c) else (r * COLUMNS + c) * 0.25 for c in range(1, COLUMNS + 1)]
            for r in range(first, first + rows)]


def column_names():
    return [f"C{c}" for c in range(1, COLUMNS + 1)]


# ---- the standard sheet's writers ----

def tablomir_fill(sheet, values, first_row=1):
    """The typed setters for every cell, row by row."""
    cell = sheet.cell
    for r, row in enumerate(values, first_row):
        for c, v in enumerate(row, 1):
            if c % TEXT_EVERY:
                cell(r, c).set_value_number(v)
            else:
                cell(r, c).set_value_string(v)


def tablomir_build(values):
    import tablomir

    book = tablomir.Book()
    tablomir_fill(book.add_sheet(SHEET_NAME), values)
    return book


def prepare_to_xlsx(rows, job):
    values = row_values(rows)
    start = time.perf_counter()
    book = tablomir_build(values)
    job["build_seconds"] = time.perf_counter() - start
    return book  # the values go: the book is what the call works on


def run_to_xlsx(book, lap):
    return book.to_xlsx()


def run_job(values, lap):
    book = tablomir_build(values)
    lap("build")
    data = book.to_xlsx()
    lap("to_xlsx")
    return data


def run_openpyxl(values, lap):
    import openpyxl

    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet(SHEET_NAME)
    for row in values:
        ws.append(row)
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


def run_xlsxwriter(values, lap):
    import xlsxwriter

    out = io.BytesIO()
    wb = xlsxwriter.Workbook(out, {"constant_memory": True})
    ws = wb.add_worksheet(SHEET_NAME)
    write_number, write_string = ws.write_number, ws.write_string
    for r, row in enumerate(values):
        for c, v in enumerate(row):
            if (c + 1) % TEXT_EVERY:
                write_number(r, c, v)
            else:
                write_string(r, c, v)
    wb.close()
    return out.getvalue()


def prepare_records(rows, job):
    names = column_names()
    return [dict(zip(names, row)) for row in row_values(rows)]


def prepare_polars(rows, job):
    import polars

    return polars.DataFrame(row_values(rows), schema=column_names(), orient="row")


def run_rustpy(data, lap):
    import rustpy_xlsxwriter

    out = io.BytesIO()
    rustpy_xlsxwriter.write_worksheet(data, out, sheet_name=SHEET_NAME)
    return out.getvalue()


# ---- the template fill ----

def write_template(path, fill_rows):
    """A styled workbook to fill: headers in row 1 of TEMPLATE_SHEET, the block under it empty."""
    import xlsxwriter

    last = fill_rows + 1  # the block's last row, 1-based
    wb = xlsxwriter.Workbook(path)
    header = wb.add_format({"bold": True, "bg_color": "#DDEBF7", "border": 1, "align": "center"})
    money = wb.add_format({"num_format": "#,##0.00"})
    share = wb.add_format({"num_format": "0.0%"})
    high = wb.add_format({"font_color": "#9C0006", "bg_color": "#FFC7CE"})
    ws = wb.add_worksheet(TEMPLATE_SHEET)
    ws.freeze_panes(1, 0)
    for c in range(COLUMNS):
        ws.write_string(0, c, f"Field {c + 1}", header)
        if is_text_column(c + 1):
            ws.set_column(c, c, 18)
        else:  # the fifth column of every ten a share, the others money
            ws.set_column(c, c, 11, share if c % TEXT_EVERY == 4 else money)
    ws.conditional_format(1, 0, last - 1, 0, {"type": "3_color_scale"})
    ws.conditional_format(1, 1, last - 1, 1, {"type": "cell", "criteria": ">", "value": 1000, "format": high})
    ws.conditional_format(1, 9, last - 1, 9, {"type": "text", "criteria": "containing", "value": "Col",
                                              "format": high})
    wb.define_name("FillArea", f"={TEMPLATE_SHEET}!$A$2:$AX${last}")
    summary = wb.add_worksheet("Summary")
    summary.write_string(0, 0, "Totals", header)
    for c in range(5):
        letter = chr(ord("A") + c)
        summary.write_string(c + 1, 0, f"Field {c + 1}")
        summary.write_formula(c + 1, 1, f"=SUM({TEMPLATE_SHEET}!{letter}2:{letter}{last})", money)
    for i, (label, value, fmt) in enumerate(SUMMARY_CONSTANTS):
        summary.write_string(i + 1, 2, label)
        summary.write_number(i + 1, 3, value, money if fmt == "money" else share)
    chart = wb.add_chart({"type": "column"})
    chart.add_series({"name": "Field 1", "categories": f"={TEMPLATE_SHEET}!$J$2:$J$11",
                      "values": f"={TEMPLATE_SHEET}!$A$2:$A$11"})
    chart.set_title({"name": "First rows"})
    summary.insert_chart("F2", chart)
    wb.close()


def prepare_fill(rows, job):
    return row_values(max(1, rows // FILL_SHARE), first=2)


def run_template_tablomir(values, lap, path):
    import tablomir

    book = tablomir.load_workbook(path)
    lap("load")
    tablomir_fill(book.get_sheet_name(TEMPLATE_SHEET), values, first_row=2)
    lap("fill")
    data = book.to_xlsx()
    lap("save")
    return data


def run_template_openpyxl(values, lap, path):
    import openpyxl

    wb = openpyxl.load_workbook(path)
    lap("load")
    cell = wb[TEMPLATE_SHEET].cell
    for r, row in enumerate(values, 2):
        for c, v in enumerate(row, 1):
            cell(row=r, column=c, value=v)
    lap("fill")
    out = io.BytesIO()
    wb.save(out)
    data = out.getvalue()
    lap("save")
    return data


# name: label, distribution (for the version), modules to import first, prepare(rows, job) -> state,
# run(state, lap[, template path]) -> the file's bytes, workload, calls (None: --repeats)
CONTENDERS = {
    "to_xlsx": ("tablomir Book.to_xlsx", "tablomir", "tablomir", prepare_to_xlsx, run_to_xlsx, "sheet", None),
    "job": ("tablomir setters + to_xlsx", "tablomir", "tablomir", lambda rows, job: row_values(rows), run_job,
            "sheet", None),
    "openpyxl": ("openpyxl write_only", "openpyxl", "openpyxl", lambda rows, job: row_values(rows), run_openpyxl,
                 "sheet", 1),
    "xlsxwriter": ("XlsxWriter constant_memory", "XlsxWriter", "xlsxwriter", lambda rows, job: row_values(rows),
                   run_xlsxwriter, "sheet", 1),
    "rustpy_polars": ("rustpy-xlsxwriter polars", "rustpy-xlsxwriter", "rustpy_xlsxwriter,polars", prepare_polars,
                      run_rustpy, "sheet", None),
    "rustpy_records": ("rustpy-xlsxwriter records", "rustpy-xlsxwriter", "rustpy_xlsxwriter", prepare_records,
                       run_rustpy, "sheet", None),
    "tpl_tablomir": ("tablomir template fill", "tablomir", "tablomir", prepare_fill, run_template_tablomir,
                     "template", None),
    "tpl_openpyxl": ("openpyxl template fill", "openpyxl", "openpyxl", prepare_fill, run_template_openpyxl,
                     "template", 1),
}
SHEET_CONTENDERS = [k for k, v in CONTENDERS.items() if v[5] == "sheet"]
TEMPLATE_CONTENDERS = [k for k, v in CONTENDERS.items() if v[5] == "template"]


def version_of(name):
    import importlib.metadata as md

    try:
        return md.version(CONTENDERS[name][1])
    except md.PackageNotFoundError:
        import _tablomir
        return _tablomir.__version__


# ---- checking the files ----

def check_sheet(data, rows, header):
    """None when the file's first sheet holds the standard sheet (under a header row if `header`)."""
    import python_calamine

    table = python_calamine.load_workbook(io.BytesIO(data)).get_sheet_by_index(0).to_python()
    if header:
        if not table or table[0] != column_names():
            return "no header row of the column names"
        table = table[1:]
    return compare_rows(table, row_values(rows), first_row=2 if header else 1)


def compare_rows(got, want, first_row):
    if len(got) != len(want):
        return f"{len(got):,} rows read back, {len(want):,} written"
    for i, (g, w) in enumerate(zip(got, want)):
        if g != w:
            c = next((c for c in range(max(len(g), len(w))) if c >= len(g) or c >= len(w) or g[c] != w[c]), 0)
            have = g[c] if c < len(g) else "nothing"
            return f"row {first_row + i}, column {c + 1}: {have!r} read back, {w[c] if c < len(w) else None!r} written"
    return None


def check_template(data, rows):
    """None when the filled sheet holds the header and the block, and the summary sheet its numbers."""
    import python_calamine

    book = python_calamine.load_workbook(io.BytesIO(data))
    if "Summary" not in book.sheet_names:
        return f"no Summary sheet; sheets {book.sheet_names}"
    summary = book.get_sheet_by_name("Summary").to_python()
    for i, (label, value, _) in enumerate(SUMMARY_CONSTANTS):
        have = summary[i + 1][2:4] if len(summary) > i + 1 else None
        if have != [label, value]:
            return f"Summary row {i + 2}: {have!r} read back, {[label, value]!r} in the template"
    table = book.get_sheet_by_name(TEMPLATE_SHEET).to_python()
    if not table or table[0] != [f"Field {c}" for c in range(1, COLUMNS + 1)]:
        return "the header row is not the template's"
    return compare_rows(table[1:], prepare_fill(rows, {}), first_row=2)


def template_parts(data):
    """Which of the template's parts the file still has."""
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        names = z.namelist()
        text = {n: z.read(n).decode("utf-8", "replace") for n in names if n.endswith(".xml")}
    sheets = "".join(v for n, v in text.items() if n.startswith("xl/worksheets/"))
    styles = text.get("xl/styles.xml", "")
    return {
        "chart": any(n.startswith("xl/charts/") for n in names),
        "conditional formats": "<conditionalFormatting" in sheets,
        "defined name": "FillArea" in text.get("xl/workbook.xml", ""),
        "frozen panes": "frozen" in sheets,
        "column formats": re.search(r"<col [^>]*style=", sheets) is not None,
        "header fill": "DDEBF7" in styles,
    }


# ---- the children ----

def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


class Laps:
    """Times between the phases a run marks, from its start."""

    def __init__(self):
        self.last = time.perf_counter()
        self.phases = {}

    def __call__(self, phase):
        now = time.perf_counter()
        self.phases[phase] = now - self.last
        self.last = now


def call(name, state, path):
    run = CONTENDERS[name][4]
    laps = Laps()
    start = laps.last
    data = run(state, laps, path) if path else run(state, laps)
    return data, time.perf_counter() - start, laps.phases


def import_modules(name):
    for module in CONTENDERS[name][2].split(","):
        __import__(module)


def run_time(name, rows, repeats, path):
    job = {}
    import_modules(name)
    state = CONTENDERS[name][3](rows, job)
    best, phases, data = float("inf"), {}, None
    for _ in range(repeats):
        data = None  # the last file goes before the next call makes its own
        gc.collect()
        data, seconds, laps = call(name, state, path)
        if seconds < best:
            best, phases = seconds, laps
    if CONTENDERS[name][5] == "template":
        problem = check_template(data, rows)
        parts = template_parts(data)
    else:
        problem = check_sheet(data, rows, header=name.startswith("rustpy"))
        parts = None
    return {"seconds": best, "phases": phases, "size": len(data), "problem": problem, "parts": parts,
            "version": version_of(name), **job}


def run_memory(name, rows, path):
    import_modules(name)
    gc.collect()
    start = rss_bytes()
    state = CONTENDERS[name][3](rows, {})
    gc.collect()
    before = rss_bytes()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # peak RSS starts again from the current RSS
    data, _, _ = call(name, state, path)
    peak = peak_rss_bytes()
    gc.collect()
    held = rss_bytes()
    return {"inputs": before - start, "held": held - before, "peak": peak - before, "size": len(data)}


def child(args, cores):
    cmd = [sys.executable, os.path.abspath(__file__), "--only", json.dumps(args)]
    if cores == 1:
        cmd = ["taskset", "-c", "0"] + cmd
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        return {"error": proc.stderr.strip().splitlines()[-1] if proc.stderr.strip() else f"exit {proc.returncode}"}
    return json.loads(proc.stdout.strip().splitlines()[-1])


# ---- the report ----

def time_all(names, rows, repeats, path):
    """{name: {1: one core's result, 0: every core's}} for the contenders, printed as they finish."""
    results = {}
    for name in names:
        calls = CONTENDERS[name][6] or repeats
        results[name] = {cores: child({"kind": "time", "name": name, "rows": rows, "repeats": calls, "path": path},
                                      cores) for cores in (1, 0)}
    return results


def usable(result):
    return "error" not in result and result["problem"] is None


def ratio(results, peer, ours, cores):
    """The peer's time over ours; None unless both ran and wrote a right file."""
    a, b = results.get(peer), results.get(ours)
    if not a or not b or not usable(a[cores]) or not usable(b[cores]):
        return None
    return a[cores]["seconds"] / b[cores]["seconds"]


def print_times(results, cells, unit):
    scale, label, digits = (1e9 / cells, "ns/cell", 0) if unit == "cell" else (1e3, "ms", 1)
    print(f"  {'contender':<30}{'version':>10}{'1 core ' + label:>16}{'all cores':>11}{'1 core / all':>14}"
          f"{'file MB':>9}  read back")
    for name, row in results.items():
        label = CONTENDERS[name][0]
        if "error" in row[1] or "error" in row[0]:
            print(f"  {label:<30}  failed: {row[1].get('error') or row[0].get('error')}")
            continue
        one, every = row[1]["seconds"] * scale, row[0]["seconds"] * scale
        problem = row[1]["problem"] or row[0]["problem"]
        print(f"  {label:<30}{row[1]['version']:>10}{one:>16.{digits}f}{every:>11.{digits}f}{one / every:>13.2f}x"
              f"{row[0]['size'] / 1e6:>9.2f}  {'WRONG: ' + problem if problem else 'ok'}")


def unusable(results, names, cores):
    """Why the ratio of `names` has no figure: who failed or wrote a wrong file; None when it has."""
    bad = [n for n in names if "error" in results[n][cores] or results[n][cores]["problem"] is not None]
    return ", ".join(CONTENDERS[n][0] for n in bad) + (" failed or wrote a wrong file" if bad else "") or None


def print_ratios(results, pairs):
    pairs = [(ours, peer) for ours, peer in pairs if ours in results and peer in results]
    if pairs:
        print(f"  {'ratios (peer time / ours)':<58}{'1 core':>10}{'all cores':>11}")
    for ours, peer in pairs:
        text = [f"{r:>9.1f}x" if r is not None else f"{'-':>10}"
                for r in (ratio(results, peer, ours, 1), ratio(results, peer, ours, 0))]
        print(f"  {CONTENDERS[peer][0] + ' / ' + CONTENDERS[ours][0]:<58}{text[0]}{' ' + text[1]}")


def print_target(results, ours, peer, target, cores, peer_label=None):
    """The verdict on `ours` being at least `target` times faster than `peer` (skipped unless both ran)."""
    if ours not in results or peer not in results:
        return
    where = "1 core" if cores else "all cores"
    label = f"{CONTENDERS[ours][0]} >= {target}x {peer_label or CONTENDERS[peer][0]} ({where})"
    r = ratio(results, peer, ours, cores)
    if r is None:
        print(f"  target: {label}: no figure, {unusable(results, (ours, peer), cores)}")
    else:
        print(f"  target: {label}: {r:.1f}x ({verdict(r >= target)})")


def fastest_rustpy(results, cores):
    """The faster of rustpy-xlsxwriter's two paths that wrote a right file, or None."""
    runs = [n for n in ("rustpy_polars", "rustpy_records") if n in results and usable(results[n][cores])]
    return min(runs, key=lambda n: results[n][cores]["seconds"]) if runs else None


def report_sheet(names, rows, repeats):
    cells = rows * COLUMNS
    print()
    print(f"Writing the sheet into memory, best of {repeats} (openpyxl, XlsxWriter: 1 call)")
    results = time_all(names, rows, repeats, None)
    print_times(results, cells, "cell")
    for cores in (1, 0):
        res = results.get("to_xlsx", {}).get(cores, {})
        if "build_seconds" in res:
            print(f"  the book to_xlsx wrote, built before its clock by the typed setters "
                  f"({'1 core' if cores else 'all cores'}): {res['build_seconds'] * 1e9 / cells:.0f} ns/cell")
    job = results.get("job", {}).get(0, {})
    if "phases" in job and job["phases"]:
        print("  whole job on all cores: " + ", ".join(f"{k} {v * 1e9 / cells:.0f} ns/cell"
                                                      for k, v in job["phases"].items()))
    pairs = [(ours, peer) for ours in ("to_xlsx", "job")
             for peer in ("rustpy_polars", "rustpy_records", "xlsxwriter", "openpyxl")]
    print_ratios(results, pairs)

    if "to_xlsx" not in results:
        return
    ours = results["to_xlsx"][0]
    if usable(ours):
        # Sizes: against XlsxWriter's constant_memory file (inline strings) and, written here
        # untimed, its default file (shared strings, as tablomir writes them).
        default = io.BytesIO()
        write_xlsxwriter_default(default, rows)
        print(f"  file sizes: tablomir {ours['size'] / 1e6:.2f} MB; XlsxWriter default mode (shared strings, "
              f"written untimed) {len(default.getvalue()) / 1e6:.2f} MB: "
              f"{ours['size'] / len(default.getvalue()):.2f}x")
        ns = ours["seconds"] * 1e9 / cells
        print(f"  target: to_xlsx <= {TARGET_TO_XLSX_NS} ns/cell on all cores ({os.cpu_count()}): {ns:.0f} "
              f"({verdict(ns <= TARGET_TO_XLSX_NS)})")
    if "xlsxwriter" in results:
        label = f"target: file <= {TARGET_SIZE_VS_XLSXWRITER}x XlsxWriter constant_memory's"
        if unusable(results, ("to_xlsx", "xlsxwriter"), 0):
            print(f"  {label}: no figure, {unusable(results, ('to_xlsx', 'xlsxwriter'), 0)}")
        else:
            r = ours["size"] / results["xlsxwriter"][0]["size"]
            print(f"  {label}: {r:.2f}x ({verdict(r <= TARGET_SIZE_VS_XLSXWRITER)})")
    for cores in (1, 0):
        rust = [n for n in ("rustpy_polars", "rustpy_records") if n in results]
        faster = fastest_rustpy(results, cores)
        for ours_name, peer, target in (("to_xlsx", faster, TARGET_VS_RUSTPY),
                                        ("to_xlsx", "xlsxwriter", TARGET_VS_XLSXWRITER),
                                        ("job", faster, TARGET_JOB_VS_RUSTPY)):
            if ours_name not in results or (peer is None and not rust):
                continue
            if peer is None:
                print(f"  target: {CONTENDERS[ours_name][0]} >= {target}x rustpy-xlsxwriter "
                      f"({'1 core' if cores else 'all cores'}): no figure, {unusable(results, rust, cores)}")
                continue
            print_target(results, ours_name, peer, target, cores,
                         f"{CONTENDERS[peer][0]} (its faster path)" if peer == faster else None)


def write_xlsxwriter_default(out, rows):
    import xlsxwriter

    wb = xlsxwriter.Workbook(out)
    ws = wb.add_worksheet(SHEET_NAME)
    for r, row in enumerate(row_values(rows)):
        for c, v in enumerate(row):
            ws.write(r, c, v)
    wb.close()


def report_template(names, rows, repeats, path):
    fill_rows = max(1, rows // FILL_SHARE)
    cells = fill_rows * COLUMNS
    print()
    print(f"Template fill: {os.path.getsize(path) / 1e3:.0f} kB template loaded from its path, {cells:,} cells "
          f"({fill_rows:,} rows) written under its header, saved into memory; best of {repeats} (openpyxl: 1 call)")
    results = time_all(names, rows, repeats, path)
    print_times(results, cells, "ms")
    for name, row in results.items():
        res = row[0]
        if "error" in res:
            continue
        phases = ", ".join(f"{k} {v * 1e3:.0f} ms" for k, v in res["phases"].items())
        lost = [k for k, kept in res["parts"].items() if not kept]
        print(f"  {CONTENDERS[name][0]} on all cores: {phases}; "
              f"{'kept all of the template' if not lost else 'lost: ' + ', '.join(lost)}")
    print_ratios(results, [("tpl_tablomir", "tpl_openpyxl")])
    for cores in (1, 0):
        print_target(results, "tpl_tablomir", "tpl_openpyxl", TARGET_TEMPLATE_VS_OPENPYXL, cores)


def report_memory(names, rows, path):
    print()
    print("Memory on all cores: RSS growth in the child; inputs prepared before the call (the book, for to_xlsx),")
    print("what the result (the file's bytes) holds after gc.collect(), the peak over the inputs during the call")
    print(f"  {'contender':<30}{'inputs MB':>11}{'held MB':>9}{'peak MB':>9}{'file MB':>9}{'peak B/cell':>13}")
    for name in names:
        template = CONTENDERS[name][5] == "template"
        cells = (max(1, rows // FILL_SHARE) if template else rows) * COLUMNS
        mem = child({"kind": "memory", "name": name, "rows": rows, "path": path if template else None}, 0)
        if "error" in mem:
            print(f"  {CONTENDERS[name][0]:<30}  failed: {mem['error']}")
            continue
        print(f"  {CONTENDERS[name][0]:<30}{mem['inputs'] / 1e6:>11.1f}{mem['held'] / 1e6:>9.1f}"
              f"{mem['peak'] / 1e6:>9.1f}{mem['size'] / 1e6:>9.2f}{mem['peak'] / cells:>13.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=FULL_ROWS, help=f"rows of 50 cells (default {FULL_ROWS})")
    parser.add_argument("--repeats", type=int, default=3, help="calls per timing; the best counts (default 3)")
    parser.add_argument("--contenders", default=",".join(CONTENDERS),
                        help="which contenders, comma-separated (default: all)")
    parser.add_argument("--skip-memory", action="store_true", help="leave out the memory section")
    parser.add_argument("--only", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.only:
        job = json.loads(args.only)
        if job["kind"] == "time":
            print(json.dumps(run_time(job["name"], job["rows"], job["repeats"], job["path"])))
        else:
            print(json.dumps(run_memory(job["name"], job["rows"], job["path"])))
        return
    if args.rows < FILL_SHARE or args.repeats < 1:
        parser.error(f"--rows must be at least {FILL_SHARE} and --repeats at least 1")
    names = [n for n in args.contenders.split(",") if n]
    unknown = [n for n in names if n not in CONTENDERS]
    if unknown:
        parser.error(f"unknown contenders {unknown}; choose from {list(CONTENDERS)}")

    cells = args.rows * COLUMNS
    print(f"Python {platform.python_version()}, {os.cpu_count()} cores, {platform.machine()}; "
          f"started {time.strftime('%Y-%m-%d %H:%M:%S %Z')}")
    print(f"Workload: {args.rows:,} rows x {COLUMNS} columns = {cells:,} cells; every {TEXT_EVERY}th column "
          f"a text, the rest numbers; every file checked cell by cell with python-calamine after timing")
    judge_at(args.rows)
    sheet = [n for n in names if n in SHEET_CONTENDERS]
    template = [n for n in names if n in TEMPLATE_CONTENDERS]
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "template.xlsx")
        write_template(path, max(1, args.rows // FILL_SHARE))
        if sheet:
            report_sheet(sheet, args.rows, args.repeats)
        if template:
            report_template(template, args.rows, args.repeats, path)
        if not args.skip_memory:
            report_memory(names, args.rows, path)


if __name__ == "__main__":
    main()
