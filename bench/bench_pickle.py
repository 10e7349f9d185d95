"""Pickles a one-million-cell Book and a one-million-cell Finder, against the JSON export.

Run by hand:  python bench/bench_pickle.py [--rows N]

The cells are bench_search.py's: N rows x 50 columns (N = 20,000 gives 1,000,000 cells), texts in
every tenth column and decimal numbers elsewhere. The Book is filled with Sheet.cell from the same
descriptions the Finder is built from. For each object: the size of the pickle and the best of a few
dumps and loads, on protocol 4, protocol 5 in band, and protocol 5 with the large arrays out of band
(their bytes counted apart); for the Book also to_json() and to_xlsx() for comparison.
"""

import argparse
import gc
import pathlib
import pickle
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_search import cell_descriptions, sheet_description  # noqa: E402

import tablomir  # noqa: E402
from tablomir import readable  # noqa: E402

REPEATS = 3


def best(fn):
    times = []
    result = None
    for _ in range(REPEATS):
        result = None
        gc.collect()
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def row(label, size, dump, load):
    load_text = f"{load * 1000:8.1f} ms" if load is not None else "         -"
    print(f"  {label:34} {size / 1e6:8.2f} MB {dump * 1000:8.1f} ms {load_text}")


def measure(name, obj):
    print(f"{name}:  {'form':34} {'size':>11} {'dumps':>11} {'loads':>11}")
    for protocol in (4, 5):
        dump, data = best(lambda p=protocol: pickle.dumps(obj, protocol=p))
        load, _ = best(lambda: pickle.loads(data))
        row(f"pickle protocol {protocol}, in band", len(data), dump, load)

    def out_of_band():
        buffers = []
        data = pickle.dumps(obj, protocol=5, buffer_callback=buffers.append)
        return data, buffers

    dump, (data, buffers) = best(out_of_band)
    load, _ = best(lambda: pickle.loads(data, buffers=buffers))
    size = len(data) + sum(len(b.raw()) for b in buffers)
    row(f"protocol 5, {len(buffers)} buffers out of band", size, dump, load)
    print(f"  {'':34} ({len(data) / 1e3:.1f} kB in the pickle itself)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=20_000)
    rows = parser.parse_args().rows
    cells = cell_descriptions(rows)
    print(f"{len(cells):,} cells, tablomir {tablomir.version()}, Python {sys.version.split()[0]}")

    finder = readable.create_finder([sheet_description("S", cells)])
    book = tablomir.Book()
    sheet = book.add_sheet("S")
    for c in cells:
        sheet.cell(c["row"], c["column"], c["value"])
    del cells

    measure("Book", book)
    dump, text = best(book.to_json)
    row("to_json()", len(text.encode()), dump, None)
    dump, data = best(book.to_xlsx)
    load, _ = best(lambda: tablomir.Book.from_xlsx(data))
    row("to_xlsx() and Book.from_xlsx", len(data), dump, load)
    load, _ = best(lambda: readable.Finder.from_xlsx(data))
    row("Finder.from_xlsx of those bytes", len(data), 0.0, load)
    measure("Finder", finder)


if __name__ == "__main__":
    main()
