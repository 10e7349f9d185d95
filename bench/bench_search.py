"""Searches a one-million-cell sheet with tablomir, polars, pandas and plain Python.

Run by hand:  python bench/bench_search.py [--rows N] [--hostile-cells 1000,10000,1000000] [--skip-hostile | --hostile-only]

The workload is one sheet of N rows x 50 columns (N = 20,000 gives 1,000,000 cells). Columns
10, 20, 30, 40 and 50 hold the text "Row r Col c"; every other cell holds a decimal number given
as text. tablomir holds it three ways: a writable Sheet filled with Sheet.cell, a ReadableSheet
converted from the cell descriptions, and the list of those descriptions themselves, which the
module-level functions of tablomir.readable convert on every call. The other libraries get the
cells' text forms as one list of str, built before timing.

Each measurement runs in a child process (this script re-invoked with --only). The tablomir
searches run once more in a child pinned to one core (taskset -c 0) for the multi-core speed-up.
The hostile-pattern runs put every pattern search, on every entry point and on the Finder's
sheet names, against patterns that backtrack catastrophically, over texts that never match: all
cells holding one text, or each its own. Every run is a child of its own whose search is killed
after a time-out, and a larger cell count runs only when the smaller one predicts it within that
time-out, so that a catastrophic pattern can never hang the run.
"""

import argparse
import gc
import json
import os
import platform
import re
import shutil
import signal
import subprocess
import sys
import time

from verdicts import FULL_ROWS, judge_at, verdict

COLUMNS = 50
TEXT_EVERY = 10  # columns 10, 20, ... hold strings
SHEET_NAME = "Data"
REPEATS = 3  # every measurement is the best of at least this many calls ...
MIN_SECONDS = 1.0  # ... and of as many more as fit into this much time ...
MAX_REPEATS = 5000  # ... up to this many. A sub-millisecond call on two cores is at its best only
# while the other core is free too; a hundred calls sample a few tens of milliseconds of this
# machine, and one busy spell on the other core then sets the figure. A second of calls does not.
HOSTILE_REPEATS = 100  # a hostile call that finished well inside its time-out, best of this many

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

# Nested quantifiers over a run of a's that a "b" ends: the engine tries every way of splitting the
# run before it gives up (2^n ways for the first, Fibonacci(n) for the second), so each text needs
# far more than the backtracking limit of 1,000,000 steps. "(a|aa)+$" needs the longer run: at 25
# a's it fails within the limit, slowly, but fails for good. The last item is the a's of the two
# short texts Python's re is timed on, to show the growth.
HOSTILE_CASES = (
    ("(a+)+$", "a" * 25 + "b", (12, 16)),
    ("(a|aa)+$", "a" * 40 + "b", (16, 22)),
)
HOSTILE_PATTERNS = tuple(pattern for pattern, _, _ in HOSTILE_CASES)
HOSTILE_KINDS = ("repeated", "distinct")  # every cell the same text, or that text and the cell's number
HOSTILE_AFTER = "^no such cell$"  # after_regex of the two anchor searches; no section ever opens
HOSTILE_SEARCHES = ("find_cells_by_regex", "find_cell_by_regex", "find_cells_for_rows_by_regex",
                    "find_cells_for_cols_by_regex", "find_cells_multi_regex", "find_cells_between_regex")
FINDER_SEARCH = "find_sheet_by_regex"
HOSTILE_ENTRIES = ALL + ("Finder",)
HOSTILE_BUILD_SECONDS = 300  # allowed on top of the time-out for a child to build its cells or sheets

# find_cells_by_regex against polars str.contains, on one core each (both pinned) and on both.
TARGET_VS_POLARS_REGEX = {"Sheet": 1.0, "ReadableSheet": 1.5}
TARGET_VS_PANDAS_REGEX = 5.0
TARGET_VS_POLARS_STR = 2.0
TARGET_VS_DICT_LOOP = 1.5
TARGET_SCALING = 1.8
# Searches that must take at most this many ns per cell on both cores, on the two sheet kinds.
TARGET_NS_SEARCHES = ("find_cells_range_cols", "find_cells_multi_regex", "find_cells_between_regex")
TARGET_NS = 3.0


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


def measure(fn, count=found_count, max_calls=MAX_REPEATS):
    """Best wall time in seconds and what the first call found; an exception is reported, not raised."""
    best, spent, calls, found = float("inf"), 0.0, 0, None
    try:
        while calls < REPEATS or (spent < MIN_SECONDS and calls < max_calls):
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


def six_entry_loop(cells, search):
    """What the module-level search does in plain Python: read all six entries of every dict, test the value."""
    out = []
    for d in cells:
        row, column, value, formula, data_type, style_id = (
            d["row"], d["column"], d["value"], d["formula"], d["data_type"], d["style_id"])
        if search(str(value)):
            out.append(d)
    return out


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
        "dict_loop": measure(lambda: six_entry_loop(cells, search)),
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


def hostile_text(text, kind, i):
    """The text of cell (or sheet) number `i`: a number after the "b" keeps it hostile and unmatched."""
    return text if kind == "repeated" else f"{text}{i:07d}"


def run_hostile(entry, search, pattern, kind, count, timeout):
    """One search for a catastrophic pattern over `count` cells (or sheets) that never match.

    Only the search runs under the time-out: SIGALRM, left to its default action, ends this process
    and the parent reports the kill.
    """
    import _tablomir as t

    text = next(text for p, text, _ in HOSTILE_CASES if p == pattern)
    create_finder = getattr(t.readable, "create_finder", None)
    if create_finder is None and entry in ("ReadableSheet", "Finder"):
        return {"missing": True}
    if entry == "Finder":
        finder = create_finder([sheet_description(hostile_text(text, kind, i), []) for i in range(count)])
        fn, args = getattr(finder, FINDER_SEARCH, None), ()
    else:
        rows = -(-count // COLUMNS)
        args = {"find_cells_for_rows_by_regex": (COLUMNS,), "find_cells_for_cols_by_regex": (rows,),
                "find_cells_multi_regex": (HOSTILE_AFTER,),
                "find_cells_between_regex": (HOSTILE_AFTER,)}.get(search, ())
        if entry == "Sheet":
            book = t.Book()
            sheet = book.add_sheet(SHEET_NAME)
            for i in range(count):
                sheet.cell(i // COLUMNS + 1, i % COLUMNS + 1, hostile_text(text, kind, i))
            fn = getattr(sheet, search, None)
        else:
            cells = [{"row": i // COLUMNS + 1, "column": i % COLUMNS + 1, "value": hostile_text(text, kind, i),
                      "formula": None, "data_type": "s", "style_id": None} for i in range(count)]
            if entry == "module":
                module_fn = getattr(t.readable, search, None)
                fn = (lambda *a: module_fn(*a, cells)) if module_fn else None
            else:
                sheet = create_finder([sheet_description(SHEET_NAME, cells)]).sheets[0]
                del cells
                fn = getattr(sheet, search, None)
    if fn is None:
        return {"missing": True}
    gc.collect()
    signal.setitimer(signal.ITIMER_REAL, timeout)
    start = time.perf_counter()
    try:
        result = fn(pattern, *args)
    except Exception as e:  # a refusal of the pattern is an answer too
        seconds = time.perf_counter() - start
        signal.setitimer(signal.ITIMER_REAL, 0)
        return {"seconds": seconds, "error": f"{type(e).__name__}: {e}"[:200]}
    seconds = time.perf_counter() - start
    signal.setitimer(signal.ITIMER_REAL, 0)
    if seconds < 0.2:  # cheap enough to take the best of a few (each call compiles the pattern afresh)
        seconds = min(seconds, measure(lambda: fn(pattern, *args), max_calls=HOSTILE_REPEATS).get("seconds", seconds))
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
    if proc.returncode == -signal.SIGALRM:  # the child's own time-out
        return None
    if proc.returncode != 0:
        sys.exit(f"{' '.join(args)} run failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])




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
          f"(best of >= {REPEATS} calls, more while under {MIN_SECONDS:g} s, up to {MAX_REPEATS:,})")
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
    ("dict_loop", "Python loop: six entries per dict, re search of the value"),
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


def report_ratios(res, where):
    searches, peers = res["searches"], res["peers"]["runs"]
    p = {key: seconds_of(run) for key, run in peers.items()}
    print()
    print(f"Ratios, {where}: the other's time / tablomir's time (above 1 means tablomir is faster)")
    for entry in ("Sheet", "ReadableSheet"):
        ours = seconds_of(searches["find_cells_by_regex"].get(entry))
        ratio_line(f"{entry}.find_cells_by_regex vs polars str.contains", ours, p["polars_regex"],
                   TARGET_VS_POLARS_REGEX[entry])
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
    one = child(["--only", "search", "--rows", str(rows)], pin=0)
    print(f"  pinned child ran on cores {one['cores']}, the other on cores {both['cores']}")
    report_peers(one, cells)
    report_ratios(one, "one core each (tablomir and the peers pinned to core 0)")
    print()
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
    print()
    print(f"  on both cores, at most {TARGET_NS:g} ns/cell:")
    for name in TARGET_NS_SEARCHES:
        for entry in ("Sheet", "ReadableSheet"):
            t2 = seconds_of(both["searches"][name].get(entry))
            if t2 is not None:
                ns = t2 * 1e9 / cells
                print(f"    {name:<30}{entry:<15}{ns:>9.2f}   ({verdict(ns <= TARGET_NS)})")


def python_re_growth(pattern, short):
    """Best of 3 for Python's re on "a" * n + "b" for each n in `short`, in seconds."""
    compiled = re.compile("(?i)" + pattern)
    times = []
    for n in short:
        subject = "a" * n + "b"
        best = float("inf")
        for _ in range(3):
            start = time.perf_counter()
            compiled.search(subject)
            best = min(best, time.perf_counter() - start)
        times.append(best)
    return times


def seconds_text(seconds):
    return f"{seconds:.4f}" if seconds < 10 else f"{seconds:,.1f}"


def report_hostile(counts, timeout):
    began = time.perf_counter()
    print()
    print("Hostile patterns: every pattern search with a catastrophically backtracking pattern, over texts that "
          "never match")
    print("  the backtracking limit (1,000,000 steps) ends each attempt as no match; a thread remembers the texts "
          "a pattern failed on")
    print("  repeated = every cell (every sheet name, for the Finder) holds the pattern's text; "
          "distinct = that text and a 7-digit number")
    print(f"  the anchor searches get the pattern as before_regex and {HOSTILE_AFTER!r} as after_regex; "
          f"the for-rows/cols searches a stop past the last cell")
    print(f"  seconds of one search (best of a few under 0.2 s); one child per run, whose search is killed after "
          f"{timeout:g} s (> {timeout:g});")
    print("  ~N = predicted from the smaller count and not run, as it would exceed the time-out; "
          "us/cell at the largest count run")
    count_heads = "".join(f"{n:>12,}" for n in counts)
    for pattern, text, short in HOSTILE_CASES:
        small, large = python_re_growth(pattern, short)
        print()
        print(f"  {pattern!r} over {text[:6]}...{text[-3:]!r} ({text.count('a')} a's and a 'b'); Python re.search "
              f"takes {small * 1e3:.2f} ms on {short[0]} a's and a 'b', {large * 1e3:.2f} ms on {short[1]} "
              f"(x{large / max(small, 1e-9):.0f})")
        print(f"    {'search':<30}{'entry':<15}{count_heads}{'us/cell':>10}  found")
        for kind in HOSTILE_KINDS:
            print(f"    {kind} texts")
            runs = [(search, entry) for search in HOSTILE_SEARCHES for entry in ALL] + [(FINDER_SEARCH, "Finder")]
            for search, entry in runs:
                name = search if entry in ("Sheet", "Finder") else ""
                row, per_cell, outcome, bound = "", None, "", False
                for count in counts:
                    if outcome == "not available":
                        row += f"{'':>12}"
                        continue
                    if per_cell is not None and per_cell * count > timeout:
                        predicted = f"{'>' if bound else '~'}{per_cell * count:,.0f}"
                        row += f"{predicted:>12}"
                        continue
                    run = child(["--only", "hostile", "--entry", entry, "--search", search, "--pattern", pattern,
                                 "--kind", kind, "--count", str(count), "--hostile-timeout", str(timeout)],
                                timeout=timeout + HOSTILE_BUILD_SECONDS)
                    if run is None:
                        row += f"{'> ' + format(timeout, 'g'):>12}"
                        per_cell, bound, outcome = timeout / count, True, f"killed after {timeout:g} s"
                        continue
                    if "seconds" not in run:
                        row += f"{'n/a':>12}"
                        outcome = "not available"
                        continue
                    row += f"{seconds_text(run['seconds']):>12}"
                    per_cell, bound = run["seconds"] / count, False
                    outcome = run["error"] if "error" in run else str(run["found"])
                per_cell_text = "" if per_cell is None else f"{'>' if bound else ''}{per_cell * 1e6:.3g}"
                print(f"    {name:<30}{entry:<15}{row}{per_cell_text:>10}  {outcome}", flush=True)
    print()
    print(f"  hostile section: {time.perf_counter() - began:.0f} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=FULL_ROWS, help=f"rows of 50 cells (default {FULL_ROWS})")
    parser.add_argument("--hostile-cells", default="1000,10000,1000000",
                        help="comma-separated cell counts for the hostile patterns (default 1000,10000,1000000)")
    parser.add_argument("--hostile-timeout", type=float, default=10.0,
                        help="seconds before a hostile-pattern search is killed (default 10)")
    parser.add_argument("--skip-hostile", action="store_true", help="leave out the hostile-pattern runs")
    parser.add_argument("--hostile-only", action="store_true", help="run only the hostile-pattern runs")
    parser.add_argument("--only", choices=("search", "hostile"), help=argparse.SUPPRESS)
    parser.add_argument("--no-peers", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--entry", choices=HOSTILE_ENTRIES, help=argparse.SUPPRESS)
    parser.add_argument("--search", choices=HOSTILE_SEARCHES + (FINDER_SEARCH,), default=HOSTILE_SEARCHES[0],
                        help=argparse.SUPPRESS)
    parser.add_argument("--pattern", choices=HOSTILE_PATTERNS, default=HOSTILE_PATTERNS[0], help=argparse.SUPPRESS)
    parser.add_argument("--kind", choices=HOSTILE_KINDS, default=HOSTILE_KINDS[0], help=argparse.SUPPRESS)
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
    if not args.hostile_timeout > 0:
        parser.error("--hostile-timeout must be more than 0")
    if args.only == "search":
        print(json.dumps(run_search(args.rows, not args.no_peers)))
        return
    if args.only == "hostile":
        print(json.dumps(run_hostile(args.entry, args.search, args.pattern, args.kind, args.count,
                                     args.hostile_timeout)))
        return

    cells = args.rows * COLUMNS
    print(f"Python {platform.python_version()} ({platform.python_implementation()}), "
          f"{os.cpu_count()} cores, {platform.machine()}; started {time.strftime('%Y-%m-%d %H:%M:%S %Z')}")
    print(f"Workload: {args.rows:,} rows x {COLUMNS} columns = {cells:,} cells; "
          f"columns {TEXT_EVERY}, {2 * TEXT_EVERY}, ... hold 'Row r Col c', the rest decimals as text")
    judge_at(args.rows)
    if args.hostile_only:
        report_hostile(hostile_counts, args.hostile_timeout)
        return
    res = child(["--only", "search", "--rows", str(args.rows)])
    print(f"tablomir {res['version']}")
    report_searches(res, cells)
    report_peers(res, cells)
    report_ratios(res, "both cores")
    report_scaling(args.rows, res, cells)
    if not args.skip_hostile:
        report_hostile(hostile_counts, args.hostile_timeout)


if __name__ == "__main__":
    main()
