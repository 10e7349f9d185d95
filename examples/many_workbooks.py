"""Searches a folder of .xlsx workbooks in parallel: with a process pool (started by "spawn" and by
"fork") and with a Dask cluster of worker processes, each answer checked against a plain loop.

    python examples/many_workbooks.py [FOLDER] [PATTERN] [--json]

Without a folder it writes a few demo workbooks into a temporary one. Each task reads one file with
tablomir.load_finder, searches every sheet for PATTERN (a regular expression) and sends back the
ReadableCell objects it found with a summary: they pickle as their own fields alone, never with the
sheet they came from. The driver adds the summaries up. The process pool shows a rich progress bar,
the cluster Dask's own; both on standard error. --json prints every run's answers as one JSON line.

Needs the `parallel` extra: pip install "tablomir[parallel]" (Dask distributed and rich).
"""

import json
import multiprocessing
import pathlib
import sys
import tempfile
from collections.abc import Callable, Sequence
from concurrent.futures import ProcessPoolExecutor, as_completed
from dataclasses import dataclass, field
from typing import Any

import tablomir
from tablomir import readable

WORKERS = 2


@dataclass
class FileResult:
    """What one task sends back: the file, its sheet count and the cells found, with their sheets."""

    path: str
    sheets: int
    found: list[tuple[str, readable.ReadableCell]] = field(default_factory=list)


def search_file(path: str, pattern: str) -> FileResult:
    """The task: read one workbook and search all its sheets."""
    finder = tablomir.load_finder(path)
    result = FileResult(path, len(finder.sheets))
    for sheet in finder.sheets:
        result.found.extend((sheet.name, cell) for cell in sheet.find_cells_by_regex(pattern))
    return result


def search_sequentially(paths: Sequence[str], pattern: str) -> list[FileResult]:
    return [search_file(p, pattern) for p in paths]


def search_with_process_pool(paths: Sequence[str], pattern: str, start_method: str) -> list[FileResult]:
    from rich.console import Console
    from rich.progress import track

    results: list[FileResult | None] = [None] * len(paths)
    context = multiprocessing.get_context(start_method)
    with ProcessPoolExecutor(max_workers=WORKERS, mp_context=context) as pool:
        futures = {pool.submit(search_file, p, pattern): i for i, p in enumerate(paths)}
        for done in track(as_completed(futures), total=len(futures), description=f"process pool ({start_method})",
                          console=Console(stderr=True)):
            results[futures[done]] = done.result()
    return [r for r in results if r is not None]


def search_with_dask(paths: Sequence[str], pattern: str) -> list[FileResult]:
    import dask.distributed

    # Typed as Any: some of Dask's functions carry no annotations.
    distributed: Any = dask.distributed

    # Worker processes, one thread each; the same code runs on a cluster of machines once the
    # Client is given the scheduler's address (and every worker can read the files).
    with distributed.LocalCluster(n_workers=WORKERS, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            futures = client.map(search_file, list(paths), pattern=pattern)
            stdout, sys.stdout = sys.stdout, sys.stderr  # Dask's text bar prints to standard output
            try:
                distributed.progress(futures)
            finally:
                sys.stdout = stdout
            print(file=sys.stderr)
            results: list[FileResult] = client.gather(futures)
    return results


def facts(results: Sequence[FileResult]) -> list[dict[str, object]]:
    """Plain data of the answers, to compare and print."""
    return [{"file": pathlib.Path(r.path).name, "sheets": r.sheets,
             "found": [[sheet, c.letter, c.value, c.data_type, c.formula, c.style] for sheet, c in r.found]}
            for r in results]


def summary(answer: list[dict[str, object]]) -> str:
    """The driver's sum of the tasks' summaries."""
    found = sum(len(f["found"]) for f in answer if isinstance(f["found"], list))
    sheets = sum(f["sheets"] for f in answer if isinstance(f["sheets"], int))
    return f"{found} cells found in {len(answer)} files ({sheets} sheets)"


def write_demo_workbooks(folder: pathlib.Path, count: int = 6) -> None:
    regions = ["North", "South", "East", "West"]
    for n in range(count):
        book = tablomir.Book()
        for quarter in range(1, 3):
            sheet = book.add_sheet(f"Q{quarter}")
            sheet.cell(1, 1, "Region")
            sheet.cell(1, 2, "Revenue")
            for row, region in enumerate(regions[: 2 + n % 3], start=2):
                sheet.cell(row, 1).set_value_string(region)
                sheet.cell(row, 2).set_value_number(100.0 * (n + 1) + row * quarter)
            total = sheet.cell(len(regions) + 2, 2, "0")
            total.formula = "=SUM(B2:B5)"
        tablomir.save_workbook(book, folder / f"report-{n:02}.xlsx")


def main(argv: list[str]) -> int:
    as_json = "--json" in argv
    args = [a for a in argv if a != "--json"]
    pattern = args[1] if len(args) > 1 else r"^(North|East)$"
    with tempfile.TemporaryDirectory() as scratch:
        folder = pathlib.Path(args[0]) if args else pathlib.Path(scratch)
        if not args:
            write_demo_workbooks(folder)
        paths = sorted(str(p) for p in folder.glob("*.xlsx"))
        runs: dict[str, Callable[[], list[FileResult]]] = {
            "sequential": lambda: search_sequentially(paths, pattern),
            "process pool (spawn)": lambda: search_with_process_pool(paths, pattern, "spawn"),
            "process pool (fork)": lambda: search_with_process_pool(paths, pattern, "fork"),
            "dask": lambda: search_with_dask(paths, pattern),
        }
        answers = {name: facts(run()) for name, run in runs.items()}
        expected = answers["sequential"]
        for name, answer in answers.items():
            same = "same as sequential" if answer == expected else "DIFFERENT from sequential"
            print(f"{name}: {summary(answer)}, {same}")
        if as_json:
            print(json.dumps(answers))
        return 0 if all(a == expected for a in answers.values()) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
