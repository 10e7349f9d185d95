"""Reads a one-million-cell .xlsx file into tablomir's models, against fastexcel, python-calamine and openpyxl.

Run by hand:  python bench/bench_xlsx_read.py [--rows N] [--repeats R]

The workload is the standard sheet of N rows x 50 columns (N = 20,000 gives 1,000,000 cells),
written with XlsxWriter: columns 10, 20, 30, 40 and 50 hold the text "Row r Col c" (shared
strings), every other cell the number (r * 50 + c) * 0.25. It is written twice: plain, and with a
style on every cell (five formats, one per ten columns, as real workbooks style most cells).

Every reader starts from the file's path, and runs in its own child process (this script
re-invoked with --only), so one heap never shows up in another's figures:
- tablomir.load_finder(path): a Finder of read-only sheets (the file memory-mapped);
- tablomir.load_workbook(path): a writable Book;
- fastexcel: read_excel(path).load_sheet(0).to_arrow(), the sheet as an Arrow table;
- python-calamine: load_workbook(path).get_sheet_by_index(0).to_python(), lists of Python values;
- openpyxl: load_workbook(path, read_only=True), every row's values (one run: it takes seconds).

Times are the best of --repeats calls, on one core (taskset -c 0) and on every core. Memory is
RSS growth in the child: what the result holds after the call (gc.collect() first), and the peak
during the call (VmHWM after resetting it through /proc/self/clear_refs).
"""

import argparse
import gc
import json
import os
import platform
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from verdicts import FULL_ROWS, judge_at, verdict  # noqa: E402

COLUMNS = 50
TEXT_EVERY = 10
TARGET_FINDER_NS = 150
TARGET_FINDER_VS_FASTEXCEL = 2.5
TARGET_BOOK_VS_FASTEXCEL = 2.0
TARGET_VS_OPENPYXL = 30.0


def write_workload(path, rows, styled):
    import xlsxwriter

    wb = xlsxwriter.Workbook(path)
    ws = wb.add_worksheet("Data")
    formats = [wb.add_format({"num_format": "0.00", "font_color": f"#0000{i:02x}"}) for i in range(TEXT_EVERY // 2)]
    for r in range(rows):
        for c in range(COLUMNS):
            fmt = formats[c // TEXT_EVERY] if styled else None
            if (c + 1) % TEXT_EVERY == 0:
                ws.write_string(r, c, f"Row {r + 1} Col {c + 1}", fmt)
            else:
                ws.write_number(r, c, ((r + 1) * COLUMNS + c + 1) * 0.25, fmt)
    wb.close()


# ---- the readers, each run in a child process ----

def read_tablomir_finder(path):
    import tablomir
    return tablomir.load_finder(path)


def read_tablomir_book(path):
    import tablomir
    return tablomir.load_workbook(path)


def read_fastexcel(path):
    import fastexcel
    return fastexcel.read_excel(path).load_sheet(0, header_row=None).to_arrow()


def read_calamine(path):
    import python_calamine
    return python_calamine.load_workbook(path).get_sheet_by_index(0).to_python()


def read_openpyxl(path):
    import openpyxl
    wb = openpyxl.load_workbook(path, read_only=True)
    rows = list(wb.worksheets[0].iter_rows(values_only=True))
    wb.close()
    return rows


READERS = {
    "finder": ("tablomir load_finder", read_tablomir_finder),
    "book": ("tablomir load_workbook", read_tablomir_book),
    "fastexcel": ("fastexcel to Arrow", read_fastexcel),
    "calamine": ("python-calamine to_python", read_calamine),
    "openpyxl": ("openpyxl read_only values", read_openpyxl),
}


def version_of(reader):
    import importlib.metadata as md
    name = {"finder": "tablomir", "book": "tablomir", "fastexcel": "fastexcel", "calamine": "python-calamine",
            "openpyxl": "openpyxl"}[reader]
    try:
        return md.version(name)
    except md.PackageNotFoundError:
        import _tablomir
        return _tablomir.__version__


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def run_time(reader, path, repeats):
    fn = READERS[reader][1]
    fn(path)  # imports and first-touch costs out of the way
    best = float("inf")
    for _ in range(repeats):
        result = None
        gc.collect()
        start = time.perf_counter()
        result = fn(path)
        best = min(best, time.perf_counter() - start)
    del result
    return {"seconds": best, "version": version_of(reader)}


def run_memory(reader, path):
    fn = READERS[reader][1]
    __import__({"finder": "tablomir", "book": "tablomir", "fastexcel": "fastexcel", "calamine": "python_calamine",
                "openpyxl": "openpyxl"}[reader])
    gc.collect()
    before = rss_bytes()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # peak RSS starts again from the current RSS
    result = fn(path)
    peak = peak_rss_bytes()
    gc.collect()
    held = rss_bytes()
    del result
    return {"held": held - before, "peak": peak - before}


def child(args, cores):
    cmd = [sys.executable, os.path.abspath(__file__), "--only", json.dumps(args)]
    if cores == 1:
        cmd = ["taskset", "-c", "0"] + cmd
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        return {"error": proc.stderr.strip().splitlines()[-1] if proc.stderr.strip() else f"exit {proc.returncode}"}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=FULL_ROWS, help=f"rows of 50 cells (default {FULL_ROWS})")
    parser.add_argument("--repeats", type=int, default=3, help="calls per timing; the best counts (default 3)")
    parser.add_argument("--readers", default=",".join(READERS), help="which readers, comma-separated")
    parser.add_argument("--only", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.only:
        job = json.loads(args.only)
        if job["kind"] == "time":
            print(json.dumps(run_time(job["reader"], job["path"], job["repeats"])))
        else:
            print(json.dumps(run_memory(job["reader"], job["path"])))
        return

    cells = args.rows * COLUMNS
    readers = [r for r in args.readers.split(",") if r]
    print(f"Python {platform.python_version()}, {os.cpu_count()} cores, {platform.machine()}; "
          f"started {time.strftime('%Y-%m-%d %H:%M:%S %Z')}")
    print(f"Workload: {args.rows:,} rows x {COLUMNS} columns = {cells:,} cells written by XlsxWriter; "
          f"every {TEXT_EVERY}th column a shared string, the rest numbers")
    judge_at(args.rows)
    with tempfile.TemporaryDirectory() as folder:
        files = {}
        for styled in (False, True):
            path = os.path.join(folder, "styled.xlsx" if styled else "plain.xlsx")
            write_workload(path, args.rows, styled)
            files["styled" if styled else "plain"] = path
            print(f"  {os.path.basename(path)}: {os.path.getsize(path) / 1e6:.1f} MB")

        results = {}
        for kind, path in files.items():
            print()
            print(f"Reading {kind}.xlsx, best of {args.repeats} (openpyxl: 1 call)")
            print(f"  {'reader':<30}{'version':>10}{'1 core ns/cell':>16}{'all cores':>11}{'1 core / all':>14}")
            for reader in readers:
                repeats = 1 if reader == "openpyxl" else args.repeats
                row = {}
                for cores in (1, 0):
                    row[cores] = child({"kind": "time", "reader": reader, "path": path, "repeats": repeats}, cores)
                results[(kind, reader)] = row
                if "error" in row[1]:
                    print(f"  {READERS[reader][0]:<30}  failed: {row[1]['error']}")
                    continue
                one, every = row[1]["seconds"] * 1e9 / cells, row[0]["seconds"] * 1e9 / cells
                print(f"  {READERS[reader][0]:<30}{row[1]['version']:>10}{one:>16.0f}{every:>11.0f}"
                      f"{one / every:>13.2f}x")

            def ratio(peer, ours, cores):
                a, b = results.get((kind, peer)), results.get((kind, ours))
                if not a or not b or "error" in a[cores] or "error" in b[cores]:
                    return None
                return a[cores]["seconds"] / b[cores]["seconds"]

            print(f"  {'ratios (peer time / ours)':<40}{'1 core':>10}{'all cores':>11}")
            for ours in ("finder", "book"):
                for peer in ("fastexcel", "calamine", "openpyxl"):
                    r1, r0 = ratio(peer, ours, 1), ratio(peer, ours, 0)
                    if r1 is None:
                        continue
                    label = f"{peer} / {READERS[ours][0].split()[1]}"
                    print(f"  {label:<40}{r1:>9.1f}x{r0 or 0:>10.1f}x")
            finder, book = results.get((kind, "finder")), results.get((kind, "book"))
            if finder and "error" not in finder[1]:
                ns = min(finder[1]["seconds"], finder[0]["seconds"]) * 1e9 / cells
                print(f"  target: load_finder <= {TARGET_FINDER_NS} ns/cell: {ns:.0f} ({verdict(ns <= TARGET_FINDER_NS)})")
            for ours, target in (("finder", TARGET_FINDER_VS_FASTEXCEL), ("book", TARGET_BOOK_VS_FASTEXCEL)):
                for cores in (1, 0):
                    r = ratio("fastexcel", ours, cores)
                    if r is not None:
                        print(f"  target: {READERS[ours][0]} >= {target}x fastexcel "
                              f"({'1 core' if cores else 'all cores'}): {r:.1f}x ({verdict(r >= target)})")
                    r = ratio("openpyxl", ours, cores)
                    if r is not None:
                        print(f"  target: {READERS[ours][0]} >= {TARGET_VS_OPENPYXL:.0f}x openpyxl "
                              f"({'1 core' if cores else 'all cores'}): {r:.0f}x ({verdict(r >= TARGET_VS_OPENPYXL)})")

        print()
        print("Memory: RSS growth in the child, held by the result after gc.collect() and at the peak of the call")
        print(f"  {'reader':<30}{'file':>8}{'held B/cell':>13}{'peak B/cell':>13}{'peak - held':>13}{'file size':>11}")
        for kind, path in files.items():
            size = os.path.getsize(path)
            for reader in readers:
                if reader == "openpyxl":
                    continue
                mem = child({"kind": "memory", "reader": reader, "path": path}, 0)
                if "error" in mem:
                    print(f"  {READERS[reader][0]:<30}{kind:>8}  failed: {mem['error']}")
                    continue
                over = mem["peak"] - mem["held"]
                print(f"  {READERS[reader][0]:<30}{kind:>8}{mem['held'] / cells:>13.1f}{mem['peak'] / cells:>13.1f}"
                      f"{over / 1e6:>11.1f}MB{size / 1e6:>9.1f}MB")
                if reader in ("finder", "book") and kind == "styled":
                    print(f"    target: peak growth <= held + file size: {verdict(over <= size)}")


if __name__ == "__main__":
    main()
