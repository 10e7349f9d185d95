"""Checks that the reference leak check can mean anything, before it measures each test:

    python3-dbg tests/refleak_baseline.py MODULE

MODULE is the built module's file, which must be the `_tablomir` imported. The interpreter must be
a debug build (only it keeps a reference total); the module must be compiled for it (built without
Py_DEBUG it would not count its references: its leaks would go unseen and its objects would seem to
leak); and a loop of calls must leave the totals where they were.
"""
import gc
import os
import subprocess
import sys

import _tablomir as t


def fail(message):
    print(f"refleak_baseline: {message}", file=sys.stderr)
    sys.exit(1)


def loop():
    cells = [{"row": 1, "column": 1, "value": "x", "formula": None, "data_type": "s", "style_id": None}]
    for _ in range(1000):
        t.readable.find_cells_by_str("x", cells)
        t.Book().add_sheet("S").cell(1, 1, "x")


def main():
    if len(sys.argv) != 2:
        fail("usage: refleak_baseline.py MODULE")
    if not hasattr(sys, "gettotalrefcount"):
        fail(f"{sys.executable} is not a debug interpreter")
    if not os.path.samefile(t.__file__, sys.argv[1]):
        fail(f"{t.__file__} is not the module just built, {sys.argv[1]}")
    symbols = subprocess.run(["nm", "-D", "--undefined-only", t.__file__], capture_output=True, text=True, check=True)
    if "_Py_INCREF_IncRefTotal" not in symbols.stdout:
        fail(f"{t.__file__} is not built for a debug interpreter")
    loop()
    gc.collect()
    refs, blocks = sys.gettotalrefcount(), sys.getallocatedblocks()
    loop()
    gc.collect()
    drift = sys.gettotalrefcount() - refs, sys.getallocatedblocks() - blocks
    if max(drift) >= 10:
        fail(f"a loop of calls moved the reference total and block count by {drift}")
    print(f"interpreter: {sys.version.split()[0]} {sys.executable}, module: {t.__file__}")


if __name__ == "__main__":
    main()
