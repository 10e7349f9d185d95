import json
import pathlib
import subprocess
import sys

import pytest

from conftest import child_env

EXAMPLES = sorted((pathlib.Path(__file__).parent.parent / "examples").glob("*.py"))


@pytest.mark.parametrize("program", EXAMPLES, ids=lambda p: p.name)
def test_example_runs(program):
    out = subprocess.run([sys.executable, str(program)], capture_output=True, text=True, timeout=60,
                         env=child_env())
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip()


def test_report_example_prints_its_document():
    program = next(p for p in EXAMPLES if p.name == "service_report.py")
    lines = subprocess.run([sys.executable, str(program)], capture_output=True, text=True,
                           env=child_env()).stdout.splitlines()
    doc = json.loads(lines[1])
    sheet = doc["sheets"][0]
    assert sheet["merge_cells"] == [[1, 1, 1, 3]] and sheet["comments"]
    assert sheet["cells"][-1]["formula"] == "=SUM(C3:C5)"


def test_many_workbooks_example_matches_a_plain_loop(tmp_path):
    """The example searches a folder with a process pool (spawn and fork) and a Dask cluster; every
    run must give the cells a plain loop over the files finds, in file order."""
    import datetime

    import tablomir

    for n in range(4):
        book = tablomir.Book()
        for s in range(1 + n % 2):
            sheet = book.add_sheet(f"S{s}")
            sheet.cell(1, 1).set_value_string(f"key {n}-{s}")
            sheet.cell(2, 1).set_value_string("key total")
            sheet.cell(2, 2, "12.5").formula = "=SUM(B1:B1)"
            sheet.cell(3, 3).set_value_datetime(datetime.datetime(2024, 1, n + 1))
            sheet.cell(3, 3).style = "1"
        tablomir.save_workbook(book, tmp_path / f"f{n}.xlsx")
    (tmp_path / "notes.txt").write_text("not a workbook")
    pattern = r"^key|^2024-01-0[13]|^12\.5$"

    expected = []
    for path in sorted(tmp_path.glob("*.xlsx")):
        finder = tablomir.load_finder(path)
        found = [[s.name, c.letter, c.value, c.data_type, c.formula, c.style]
                 for s in finder.sheets for c in s.find_cells_by_regex(pattern)]
        expected.append({"file": path.name, "sheets": len(finder.sheets), "found": found})
    assert sum(len(f["found"]) for f in expected) == 20

    program = next(p for p in EXAMPLES if p.name == "many_workbooks.py")
    out = subprocess.run([sys.executable, str(program), str(tmp_path), pattern, "--json"], capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    answers = json.loads(out.stdout.splitlines()[-1])
    assert sorted(answers) == ["dask", "process pool (fork)", "process pool (spawn)", "sequential"]
    for name, answer in answers.items():
        assert answer == expected, name
