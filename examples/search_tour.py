"""Runs the same cell searches on a Sheet, on a ReadableSheet and over a list of cell descriptions."""

from collections.abc import Sequence
from typing import Any

import tablomir as t
from tablomir import readable

# A Sheet's searches give Cell objects, the read-only searches ReadableCell objects.
AnyCell = t.Cell | readable.ReadableCell

ROWS = [("Income", None), ("Sales", "1200"), ("Fees", "42.0"), ("Total", "1242"),
        ("Costs", None), ("Rent", "400"), ("Total", "400")]


def description(row: int, column: int, value: str | None) -> dict[str, Any]:
    # data_type "n" lets the value text be classified as Sheet.cell classifies it.
    return {"row": row, "column": column, "value": value, "formula": None, "data_type": "n",
            "style_id": None}


dicts = []
for row, (label, amount) in enumerate(ROWS, start=1):
    dicts.append(description(row, 1, label))
    if amount is not None:
        dicts.append(description(row, 2, amount))

# 1. A writable sheet; its searches return Cell objects.
book = t.Book()
sheet = book.add_sheet("Budget")
for d in dicts:
    sheet.cell(d["row"], d["column"], d["value"])


def found(cell: AnyCell | None) -> AnyCell:
    # A lookup that finds nothing returns None; every lookup here finds its cell.
    assert cell is not None
    return cell


# 2. A read-only sheet built from the same descriptions; its searches return ReadableCell objects.
finder = readable.create_finder([
    {"name": "Budget", "sheet_state": "visible", "merge_cells": [], "cells": dicts},
])
budget = finder.find_sheet_by_name("Budget")
assert budget is not None


def letters(cells: Sequence[AnyCell]) -> list[str]:
    # A Sheet lists cells in the order they were first written, a ReadableSheet row by row;
    # here both orders are the same.
    return [c.letter for c in cells]


targets: list[tuple[str, t.Sheet | readable.ReadableSheet]] = [("Sheet", sheet), ("ReadableSheet", budget)]
for kind, target in targets:
    print(kind)
    print("  find_cell_by_str(' Fees '):", found(target.find_cell_by_str(" Fees ")).letter)  # trimmed text
    print("  find_cells_by_str('42'):", letters(target.find_cells_by_str("42")))  # "42.0" shows as 42
    print("  find_cells_by_regex('^total$'):", letters(target.find_cells_by_regex("^total$")))
    print("  find_cell_by_letter('$B$6'):", found(target.find_cell_by_letter("$B$6")).value)
    # Anchor searches walk the sheet row by row: a section opens at Income and closes at the next Total.
    section = target.find_cells_between_regex("^income$", "^total$")
    print("  find_cells_between_regex:", [c.letter for c in section])
    anchors = target.find_cells_multi_regex("^(income|costs)$", "^total$")
    print("  find_cells_multi_regex:", [c.letter for c in anchors])
    print("  find_cells_for_cols_by_regex('^\\d+$', 3):",
          letters(target.find_cells_for_cols_by_regex(r"^\d+$", 3)))

# Sheet has no find_cell_by_coords and no find_values_by_* lookups; the read-only sheet has them.
print("ReadableSheet.find_cell_by_coords(4, 2):", found(budget.find_cell_by_coords(4, 2)).value)
values = budget.find_values_by_col_rows(2, [3, 2])  # texts in row order, not in the order asked
print("ReadableSheet.find_values_by_col_rows(2, [3, 2]):", values)

# 3. Module-level functions take the cells last and answer in list order.
print("module")
print("  find_cells_by_regex('t'):", [c.letter for c in readable.find_cells_by_regex("t", dicts)])
print("  find_cells_range_rows(6, 7):", [c.value for c in readable.find_cells_range_rows(6, 7, dicts)])
print("  find_values_by_row_cols(4, [1, 2]):", readable.find_values_by_row_cols(4, [1, 2], dicts))
print("  find_value_by_coords(3, 2):", readable.find_value_by_coords(3, 2, dicts))
try:
    readable.find_cell_by_regex("(", dicts)
except RuntimeError as error:
    print("  find_cell_by_regex('('):", error)
