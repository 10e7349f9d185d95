"""Searches a one-million-cell sheet with tablomir, polars, pandas and plain Python.

Run by hand:  python bench/bench_search.py [--rows N] [--hostile-cells 1000,10000]

The workload is one sheet of N rows x 50 columns (N = 20,000 gives 1,000,000 cells). Columns
10, 20, 30, 40 and 50 hold the text "Row r Col c"; every other cell holds a decimal number given
as text. tablomir holds it three ways: a writable Sheet filled with Sheet.cell, a ReadableSheet
converted from the cell descriptions, and the list of those descriptions themselves, which the
module-level functions of tablomir.readable convert on every call. The other libraries get the
cells' text forms as one list of str, built before timing.

Each measurement runs in a child process (this script re-invoked with --only). The tablomir
searches run once more in a child pinned to one core (taskset -c 0) for the multi-core speed-up.
The hostile-pattern runs get a small cell count and a time-out of their own, so that a
catastrophic pattern can never hang the run.
"""

import argparse
import gc
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import time

COLUMNS = 50
TEXT_EVERY = 10  # columns 10, 20, ... hold strings
SHEET_NAME = "Data"
REPEATS = 3  # every measurement is the best of at least this many calls ...
MIN_SECONDS = 1.0  # ... and of as many more as fit into this much time ...
MAX_REPEATS = 100  # ... up to this many

REGEX = "row 1[0-9]* col 20$"
TEXT = "Row 77 Col 20"
BEFORE, AFTER = "row 100 col 10$", "row 200 col 10$"
ALL = ("Sheet", "ReadableSheet", "module")
READ_ONLY = ("ReadableSheet", "module")

# name, arguments (the module-level function takes the cells last), entry points that have it
SEARCHES = (
    ("find_cells_by_regex", (REGEX,), ALL),
    ("find_cell_by_regex", (REGEX,), ALL),
    ("find_cells_by_str", (TEXT,), ALL),
    ("find_cell_by_str", (TEXT,), ALL),
    ("find_cell_by_letter", ("T77",), ALL),
    ("find_cells_range_rows", (100, 200), ALL),
    ("find_cells_range_cols", (10, 20), ALL),
    ("find_cells_multi_regex", (BEFORE, AFTER), ALL),
    ("find_cells_between_regex", (BEFORE, AFTER), ALL),
    ("find_cells_for_cols_by_regex", (REGEX, 1000), ALL),
    ("find_cells_for_rows_by_regex", ("row 1[0-9]* col 10$", 20), ALL),
    ("find_cell_by_coords", (77, 20), READ_ONLY),
    ("find_value_by_coords", (77, 20), READ_ONLY),
    ("find_values_by_col_rows", (20, [5, 77, 1000]), READ_ONLY),
    ("find_values_by_row_cols", (77, [10, 20, 30]), READ_ONLY),
)
# The searches a second core must speed up, on the two sheet kinds.
SCALING_SEARCHES = ("find_cells_by_regex", "find_cells_by_str")

HOSTILE_PATTERN = "(a+)+$"
HOSTILE_TEXT = "a" * 25 + "b"
HOSTILE_ENTRIES = ("module", "ReadableSheet", "Finder")

TARGET_VS_POLARS_REGEX = 1.0
TARGET_VS_PANDAS_REGEX = 5.0
TARGET_VS_POLARS_STR = 1.5
TARGET_VS_DICT_LOOP = 1.5
TARGET_SCALING = 1.7


def cell_texts(rows):
    """Yields (row, column, text) for every cell, in row-major order."""
    for r in range(1, rows + 1):
        for c in range(1, COLUMNS + 1):
            yield r, c, f"Row {r} Col {c}" if c % TEXT_EVERY == 0 else f"{(r * COLUMNS + c) * 0.25:.2f}"


def cell_descriptions(rows):
    return [
        {"row": r, "column": c, "value": text, "formula": None,
         "data_type": "s" if c % TEXT_EVERY == 0 else "n", "style_id": None}
        for r, c, text in cell_texts(rows)
    ]


def sheet_description(name, cells):
    return {"name": name, "sheet_state": "visible", "merge_cells": [], "cells": cells}


def text_form(desc):
    """What the searches compare: the text, or the shortest text of the number ("12.5", "3")."""
    if desc["data_type"] == "s":
        return desc["value"]
    text = repr(float(desc["value"]))
    return text[:-2] if text.endswith(".0") else text


def found_count(result):
    if result is None:
        return 0
    if isinstance(result, (list, tuple)):
        return len(result)
    return 1


def measure(fn, count=found_count):
    """Best wall time in seconds and what the first call found; an exception is reported, not raised."""
    best, spent, calls, found = float("inf"), 0.0, 0, None
    try:
        while calls < REPEATS or (spent < MIN_SECONDS and calls < MAX_REPEATS):
            result = None  # drop the previous result before the next call allocates its own
            start = time.perf_counter()
            result = fn()
            elapsed = time.perf_counter() - start
            best, spent, calls = min(best, elapsed), spent + elapsed, calls + 1
            if found is None:
                found = count(result)
    except Exception as e:  # a member still under construction must not end the run
        return {"error": f"{type(e).__name__}: {e}"[:200]}
    return {"seconds": best, "found": found}


def run_tablomir_searches(t, rows):
    """Every search on every entry point that has it."""
    cells = cell_descriptions(rows)
    readable = None
    if hasattr(t.readable, "create_finder"):
        readable = t.readable.create_finder([sheet_description(SHEET_NAME, cells)]).sheets[0]
    book = t.Book()
    writable = book.add_sheet(SHEET_NAME)
    for r, c, text in cell_texts(rows):
        writable.cell(r, c, text)
    gc.collect()

    out = {}
    for name, args, entries in SEARCHES:
        runs = out[name] = {}
        for entry in entries:
            if entry == "module":
                fn = getattr(t.readable, name, None)
                call = (lambda fn=fn: fn(*args, cells)) if fn else None
            else:
                sheet = writable if entry == "Sheet" else readable
                fn = getattr(sheet, name, None) if sheet is not None else None
                call = (lambda fn=fn: fn(*args)) if fn else None
            runs[entry] = measure(call) if call else None
    return out, cells


def run_peers(cells):
    """What users run today on the same cells' text forms."""
    import pandas as pd
    import polars as pl

    texts = [text_form(d) for d in cells]
    pl_texts, pd_texts = pl.Series(texts), pd.Series(texts)
    search = re.compile(REGEX, re.IGNORECASE).search
    true_count = lambda mask: int(mask.sum())
    gc.collect()
    runs = {
        "polars_regex": measure(lambda: pl_texts.str.contains("(?i)" + REGEX), true_count),
        "polars_str": measure(lambda: pl_texts.str.strip_chars() == TEXT, true_count),
        "pandas_regex": measure(lambda: pd_texts.str.contains(REGEX, case=False, regex=True), true_count),
        "re_loop": measure(lambda: [x for x in texts if search(x)]),
        "dict_loop": measure(lambda: [d for d in cells if search(str(d["value"]))]),
    }
    return {"polars_version": pl.__version__, "pandas_version": pd.__version__,
            "pandas_dtype": str(pd_texts.dtype), "runs": runs}


def run_search(rows, with_peers):
    import _tablomir as t

    searches, cells = run_tablomir_searches(t, rows)
    out = {"version": t.__version__, "cores": sorted(os.sched_getaffinity(0)), "searches": searches}
    if with_peers:
        out["peers"] = run_peers(cells)
    return out


def run_hostile(entry, count):
    """One search for the catastrophic pattern over `count` cells (or sheets) that never match."""
    import _tablomir as t

    create_finder = getattr(t.readable, "create_finder", None)
    if create_finder is None and entry != "module":
        return {"missing": True}
    if entry == "Finder":
        descs = [sheet_description(f"{HOSTILE_TEXT}{i:05d}", []) for i in range(count)]
        finder = create_finder(descs)
        fn = getattr(finder, "find_sheet_by_regex", None)
    else:
        cells = [{"row": i // COLUMNS + 1, "column": i % COLUMNS + 1, "value": HOSTILE_TEXT, "formula": None,
                  "data_type": "s", "style_id": None} for i in range(count)]
        if entry == "module":
            search = getattr(t.readable, "find_cells_by_regex", None)
            fn = (lambda pattern: search(pattern, cells)) if search else None
        else:
            sheet = create_finder([sheet_description(SHEET_NAME, cells)]).sheets[0]
            fn = getattr(sheet, "find_cells_by_regex", None)
    if fn is None:
        return {"missing": True}
    start = time.perf_counter()
    try:
        result = fn(HOSTILE_PATTERN)
    except Exception as e:  # a refusal of the pattern is an answer too
        return {"seconds": time.perf_counter() - start, "error": f"{type(e).__name__}: {e}"[:200]}
    seconds = time.perf_counter() - start
    if seconds < 0.2:  # cheap enough to take the best of a few
        seconds = min(seconds, measure(lambda: fn(HOSTILE_PATTERN)).get("seconds", seconds))
    return {"seconds": seconds, "found": found_count(result)}


def child(args, pin=None, timeout=None):
    """Runs one measurement in a fresh interpreter and returns its JSON result (None on time-out)."""
    cmd = [sys.executable, os.path.abspath(__file__)] + args
    if pin is not None:
        cmd = ["taskset", "-c", str(pin)] + cmd
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    if proc.returncode != 0:
        sys.exit(f"{' '.join(args)} run failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def verdict(ok):
    return "met" if ok else "MISSED"


def ns_text(seconds, cells):
    ns = seconds * 1e9 / cells
    return f"{ns:.0f}" if ns >= 100 else f"{ns:.1f}" if ns >= 1 else f"{ns:.3f}"


def cell_text(run, cells):
    if run is None:
        return "n/a"
    if "error" in run:
        return "error"
    return ns_text(run["seconds"], cells)


def args_text(args):
    text = ", ".join(repr(a) for a in args)
    return text if len(text) <= 36 else text[:33] + "..."


def seconds_of(run):
    return run["seconds"] if run and "seconds" in run and "error" not in run else None


def report_searches(res, cells):
    print()
    print(f"Searches: ns per cell = best wall time / {cells:,} cells "
          f"(best of >= {REPEATS} calls, more while under {MIN_SECONDS:g} s)")
    print("  module = tablomir.readable.<name>(..., cells) over the list of cell dicts, converted on every call;")
    print("  n/a = not available in this build")
    print(f"  {'search':<30}{'arguments':<38}{'Sheet':>9}{'Readable':>10}{'module':>9}  found")
    errors = []
    for name, args, _ in SEARCHES:
        runs = res["searches"][name]
        row = "".join(f"{cell_text(runs.get(e), cells):>{w}}" for e, w in zip(ALL, (9, 10, 9)))
        counts = [r["found"] for r in runs.values() if r and "found" in r]
        found = "" if not counts else str(counts[0]) if len(set(counts)) == 1 else "/".join(map(str, counts))
        print(f"  {name:<30}{args_text(args):<38}{row}  {found}")
        errors += [f"{e}.{name}: {r['error']}" for e, r in runs.items() if r and "error" in r]
    for line in errors:
        print(f"  error in {line}")


PEER_LABELS = (
    ("polars_regex", f"polars Series.str.contains('(?i){REGEX}')"),
    ("polars_str", f"polars Series.str.strip_chars() == {TEXT!r}"),
    ("pandas_regex", "pandas Series.str.contains(case=False, regex=True)"),
    ("re_loop", "Python loop: re search over the texts"),
    ("dict_loop", "Python loop: re search over str(d['value'])"),
)


def report_peers(res, cells):
    peers = res["peers"]
    print()
    print(f"Peers on the same cells (polars {peers['polars_version']}, pandas {peers['pandas_version']}, "
          f"pandas dtype {peers['pandas_dtype']}); the texts and Series are built before timing")
    print(f"  {'what':<54}{'ns/cell':>9}  found")
    for key, label in PEER_LABELS:
        run = peers["runs"][key]
        print(f"  {label:<54}{cell_text(run, cells):>9}  {run.get('found', run.get('error', ''))}")


def ratio_line(label, ours, theirs, target):
    """`theirs / ours`: how many times faster tablomir is."""
    if ours is None or theirs is None:
        print(f"  {label:<64}not available")
        return
    ratio = theirs / ours
    print(f"  {label:<64}{ratio:>7.2f}x   target >= {target:g}x ({verdict(ratio >= target)})")


def report_ratios(res):
    searches, peers = res["searches"], res["peers"]["runs"]
    p = {key: seconds_of(run) for key, run in peers.items()}
    print()
    print("Ratios: the other's time / tablomir's time (above 1 means tablomir is faster)")
    for entry in ("Sheet", "ReadableSheet"):
        ours = seconds_of(searches["find_cells_by_regex"].get(entry))
        ratio_line(f"{entry}.find_cells_by_regex vs polars str.contains", ours, p["polars_regex"],
                   TARGET_VS_POLARS_REGEX)
        ratio_line(f"{entry}.find_cells_by_regex vs pandas str.contains", ours, p["pandas_regex"],
                   TARGET_VS_PANDAS_REGEX)
    for entry in ("Sheet", "ReadableSheet"):
        ours = seconds_of(searches["find_cells_by_str"].get(entry))
        ratio_line(f"{entry}.find_cells_by_str vs polars strip_chars ==", ours, p["polars_str"], TARGET_VS_POLARS_STR)
    ratio_line("readable.find_cells_by_regex(dicts) vs Python loop over dicts",
               seconds_of(searches["find_cells_by_regex"].get("module")), p["dict_loop"], TARGET_VS_DICT_LOOP)
    for entry in ALL:
        ours = seconds_of(searches["find_cells_by_regex"].get(entry))
        if ours is not None and p["re_loop"] is not None:
            print(f"  {'(' + entry + ' find_cells_by_regex vs Python re loop over texts)':<64}"
                  f"{p['re_loop'] / ours:>7.2f}x")


def report_scaling(rows, both, cells):
    print()
    print("Cores: the tablomir searches in a child pinned to core 0 (taskset -c 0) against the run above")
    if len(os.sched_getaffinity(0)) < 2 or shutil.which("taskset") is None:
        print("  skipped: needs taskset and at least 2 usable cores")
        return
    one = child(["--only", "search", "--rows", str(rows), "--no-peers"], pin=0)
    print(f"  pinned child ran on cores {one['cores']}, the other on cores {both['cores']}")
    print(f"  {'search':<30}{'entry':<15}{'1 core':>9}{'2 cores':>9}{'speed-up':>10}   (ns/cell)")
    shown = 0
    for name, _, entries in SEARCHES:
        for entry in entries:
            t1 = seconds_of(one["searches"][name].get(entry))
            t2 = seconds_of(both["searches"][name].get(entry))
            if t1 is None or t2 is None:
                continue
            judged = name in SCALING_SEARCHES and entry != "module"
            mark = f"   target >= {TARGET_SCALING:g}x ({verdict(t1 / t2 >= TARGET_SCALING)})" if judged else ""
            print(f"  {name:<30}{entry:<15}{ns_text(t1, cells):>9}{ns_text(t2, cells):>9}{t1 / t2:>9.2f}x{mark}")
            shown += 1
    if not shown:
        print("  not available: no tablomir search ran in this build")


def report_hostile(counts, timeout):
    print()
    print(f"Hostile pattern {HOSTILE_PATTERN!r} over {len(HOSTILE_TEXT)}-character texts {HOSTILE_TEXT!r} "
          f"(sheet names for the Finder: that text and a 5-digit number)")
    print(f"  one child per run, killed after {timeout:g} s; a larger count is skipped when the smaller one "
          f"predicts more than that")
    print(f"  {'entry':<36}{'count':>8}{'seconds':>10}{'us/cell':>10}{'at 1,000,000':>14}  outcome")
    labels = {"module": "readable.find_cells_by_regex(dicts)", "ReadableSheet": "ReadableSheet.find_cells_by_regex",
              "Finder": "Finder.find_sheet_by_regex"}
    for entry in HOSTILE_ENTRIES:
        per_cell = None
        for count in counts:
            label = f"  {labels[entry]:<36}{count:>8,}"
            if per_cell is not None and per_cell * count > timeout:
                print(f"{label}{'':>34}  skipped: about {per_cell * count:.0f} s predicted")
                continue
            run = child(["--only", "hostile", "--entry", entry, "--count", str(count)], timeout=timeout)
            if run is None:
                print(f"{label}{'> ' + format(timeout, 'g'):>10}{'':>24}  killed after {timeout:g} s")
                per_cell = timeout / count
                continue
            if "seconds" not in run:
                print(f"{label}{'':>34}  not available")
                break
            per_cell = run["seconds"] / count
            outcome = run["error"] if "error" in run else f"found {run['found']}"
            print(f"{label}{run['seconds']:>10.4f}{per_cell * 1e6:>10.2f}{per_cell * 1e6:>12.1f} s  {outcome}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=20_000, help="rows of 50 cells (default 20000)")
    parser.add_argument("--hostile-cells", default="1000,10000",
                        help="comma-separated cell counts for the hostile pattern (default 1000,10000)")
    parser.add_argument("--hostile-timeout", type=float, default=60.0,
                        help="seconds before a hostile-pattern child is killed (default 60)")
    parser.add_argument("--skip-hostile", action="store_true", help="leave out the hostile-pattern runs")
    parser.add_argument("--only", choices=("search", "hostile"), help=argparse.SUPPRESS)
    parser.add_argument("--no-peers", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--entry", choices=HOSTILE_ENTRIES, help=argparse.SUPPRESS)
    parser.add_argument("--count", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.rows < 1:
        parser.error("--rows must be at least 1")
    try:
        hostile_counts = sorted(int(n) for n in args.hostile_cells.split(",") if n.strip())
    except ValueError:
        parser.error("--hostile-cells takes comma-separated whole numbers")
    if any(n < 1 for n in hostile_counts):
        parser.error("--hostile-cells counts must be at least 1")
    if args.only == "search":
        print(json.dumps(run_search(args.rows, not args.no_peers)))
        return
    if args.only == "hostile":
        print(json.dumps(run_hostile(args.entry, args.count)))
        return

    cells = args.rows * COLUMNS
    print(f"Python {platform.python_version()} ({platform.python_implementation()}), "
          f"{os.cpu_count()} cores, {platform.machine()}; started {time.strftime('%Y-%m-%d %H:%M:%S %Z')}")
    print(f"Workload: {args.rows:,} rows x {COLUMNS} columns = {cells:,} cells; "
          f"columns {TEXT_EVERY}, {2 * TEXT_EVERY}, ... hold 'Row r Col c', the rest decimals as text")
    res = child(["--only", "search", "--rows", str(args.rows)])
    print(f"tablomir {res['version']}")
    report_searches(res, cells)
    report_peers(res, cells)
    report_ratios(res)
    report_scaling(args.rows, res, cells)
    if not args.skip_hostile:
        report_hostile(hostile_counts, args.hostile_timeout)


if __name__ == "__main__":
    main()
