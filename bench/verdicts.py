"""Verdicts on the benchmarks' targets, which are set for the full workload.

At another size (a smoke run with --rows 200, say) fixed costs dominate and
caches behave differently, so a verdict there would mislead: it is withheld.
"""

FULL_ROWS = 20_000  # 20,000 rows x 50 columns = 1,000,000 cells

_judged = True


def judge_at(rows):
    """Sets whether this run's figures are judged; says so when they are not."""
    global _judged
    _judged = rows == FULL_ROWS
    if not _judged:
        print(f"Smoke run at {rows:,} rows: the targets are meant for the full size "
              f"(--rows {FULL_ROWS}), so no verdict is given.")


def verdict(ok):
    if not _judged:
        return "not judged at this size"
    return "met" if ok else "MISSED"
