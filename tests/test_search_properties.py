"""Properties of the module-level searches: each family is compared with a plain-Python statement
of its rule over random cell lists (small coordinates, so duplicates are common) and random
patterns that Python's `re` reads the same way.

Every cell description carries its list position as style_id, so results are compared by
position, which pins both the order and the identity of the returned cells. Values use
data_type "s", so a cell's text form is its value text ("" for None).
"""
import re

from hypothesis import given, settings, strategies as st

import _tablomir as t

readable = t.readable

# The Unicode White_Space characters; str.strip() without arguments strips a different set.
WHITE_SPACE = ("\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B)))
               + "\u2028\u2029\u202f\u205f\u3000")

FAST = settings(max_examples=150, deadline=None)

# Texts for equality: letters, digits, white space and two look-alikes that are not White_Space.
EQ_ALPHABET = "aA1. \t\xa0\u3000\u2009\x85\x1c\u200b"
# Texts for patterns: no line breaks, so "." and "$" behave alike in both engines.
RX_ALPHABET = "aAbB1.x"


def cells_strategy(alphabet, rows=4, cols=4, max_size=25):
    value = st.one_of(st.none(), st.text(alphabet, max_size=4))
    return st.lists(st.tuples(st.integers(0, rows), st.integers(0, cols), value), max_size=max_size)


def descs(cells):
    return [{"row": r, "column": c, "value": v, "formula": None, "data_type": "s", "style_id": str(i)}
            for i, (r, c, v) in enumerate(cells)]


def text(v):
    return "" if v is None else v


def positions(found):
    return [int(c.style) for c in found]


def position(found):
    return None if found is None else int(found.style)


def first(matches):
    return matches[0] if matches else None


# Patterns: one or two alternatives, each an optional ^, up to three atoms, each optionally
# starred, and an optional $.
atom = st.tuples(st.sampled_from(["a", "b", "1", ".", "B", "x"]), st.sampled_from(["", "*"])).map("".join)
branch = st.builds(lambda caret, atoms, dollar: ("^" if caret else "") + "".join(atoms) + ("$" if dollar else ""),
                   st.booleans(), st.lists(atom, max_size=3), st.booleans())
patterns = st.lists(branch, min_size=1, max_size=2).map("|".join)


def rx_matches(pattern, cells):
    return [i for i, (_, _, v) in enumerate(cells) if re.search(pattern, text(v), re.IGNORECASE)]


@FAST
@given(cells=cells_strategy(EQ_ALPHABET), data=st.data())
def test_text_equality_matches_reference(cells, data):
    existing = [text(v) for _, _, v in cells]
    pad = st.text(WHITE_SPACE[:6] + "\u3000", max_size=2)
    value = data.draw(st.one_of(
        st.text(EQ_ALPHABET, max_size=4),
        st.builds(lambda p, s, q: p + s + q, pad, st.sampled_from(existing), pad) if existing else st.just(""),
    ))
    expected = [i for i, s in enumerate(existing) if s.strip(WHITE_SPACE) == value.strip(WHITE_SPACE)]
    d = descs(cells)
    assert positions(readable.find_cells_by_str(value, d)) == expected
    assert position(readable.find_cell_by_str(value, d)) == first(expected)


@FAST
@given(cells=cells_strategy(RX_ALPHABET), pattern=patterns)
def test_pattern_search_matches_reference(cells, pattern):
    expected = rx_matches(pattern, cells)
    d = descs(cells)
    assert positions(readable.find_cells_by_regex(pattern, d)) == expected
    assert position(readable.find_cell_by_regex(pattern, d)) == first(expected)


def column_letters(col):
    out = ""
    while col:
        col, rem = divmod(col - 1, 26)
        out = chr(ord("A") + rem) + out
    return out


COLUMNS = [0, 1, 2, 3, 26, 27, 28, 52, 702, 703]


@FAST
@given(
    cells=st.lists(st.tuples(st.integers(0, 3), st.sampled_from(COLUMNS), st.text("ab", max_size=2)), max_size=25),
    row=st.integers(0, 4),
    col=st.sampled_from(COLUMNS),
    dollars=st.tuples(st.booleans(), st.booleans()),
    lower=st.booleans(),
    zeros=st.integers(0, 2),
)
def test_coordinates_and_letter_match_reference(cells, row, col, dollars, lower, zeros):
    d = descs(cells)
    at = [i for i, (r, c, _) in enumerate(cells) if (r, c) == (row, col)]
    assert position(readable.find_cell_by_coords(row, col, d)) == first(at)
    assert readable.find_value_by_coords(row, col, d) == (text(cells[at[0]][2]) if at else None)
    letters = column_letters(col)
    letter = ("$" if dollars[0] else "") + (letters.lower() if lower else letters) + \
             ("$" if dollars[1] else "") + "0" * zeros + str(row)
    # Column 0 has no letters, so its reference names no coordinate and finds nothing.
    assert position(readable.find_cell_by_letter(letter, d)) == (first(at) if col else None)


bound = st.one_of(st.integers(0, 5), st.sampled_from([4294967295]))


@FAST
@given(cells=cells_strategy("ab"), lo=bound, hi=bound, clo=st.integers(0, 5), chi=st.integers(0, 65535))
def test_ranges_match_reference(cells, lo, hi, clo, chi):
    d = descs(cells)
    assert positions(readable.find_cells_range_rows(lo, hi, d)) == \
        [i for i, (r, _, _) in enumerate(cells) if lo <= r <= hi]
    assert positions(readable.find_cells_range_cols(clo, chi, d)) == \
        [i for i, (_, c, _) in enumerate(cells) if clo <= c <= chi]


def anchors(cells, before, after):
    opened, out = False, []
    for i, (_, _, v) in enumerate(cells):
        s = text(v)
        if re.search(before, s, re.IGNORECASE) and not opened:
            opened = True
            out.append(i)
        elif re.search(after, s, re.IGNORECASE) and opened:
            opened = False
            out.append(i)
    return out


def section(cells, before, after):
    rows = [cells[i][0] for i in anchors(cells, before, after)]
    if not rows:
        return []
    hi = rows[1] if len(rows) > 1 else None
    return [i for i, (r, _, _) in enumerate(cells) if rows[0] <= r and (hi is None or r <= hi)]


anchor_cells = st.lists(st.tuples(st.integers(0, 8), st.integers(0, 3), st.one_of(st.none(), st.text("ab1", max_size=3))),
                        max_size=30)


@FAST
@given(cells=anchor_cells, before=patterns, after=patterns)
def test_anchor_searches_match_reference(cells, before, after):
    # Module level: the list is scanned in the given order, never sorted.
    d = descs(cells)
    assert positions(readable.find_cells_multi_regex(before, after, d)) == anchors(cells, before, after)
    assert positions(readable.find_cells_between_regex(before, after, d)) == section(cells, before, after)


@settings(max_examples=60, deadline=None)
@given(cells=anchor_cells, before=patterns, after=patterns)
def test_sheet_anchor_searches_scan_row_major(cells, before, after):
    # A sheet keeps the last description per coordinate and is scanned in row-major order.
    kept = sorted({(r, c): (r, c, v) for r, c, v in cells}.values(), key=lambda x: x[:2])
    sheet = readable.Finder([{"name": "S", "sheet_state": "visible", "merge_cells": [],
                              "cells": descs(cells)}]).sheets[0]
    coords = [(r, c) for r, c, _ in kept]
    got = [(x.row, x.column) for x in sheet.find_cells_multi_regex(before, after)]
    assert got == [coords[i] for i in anchors(kept, before, after)]
    got = [(x.row, x.column) for x in sheet.find_cells_between_regex(before, after)]
    assert got == [coords[i] for i in section(kept, before, after)]


@FAST
@given(cells=cells_strategy(RX_ALPHABET), pattern=patterns, stop=st.integers(0, 5))
def test_bounded_patterns_match_reference(cells, pattern, stop):
    d = descs(cells)
    matches = set(rx_matches(pattern, cells))
    assert positions(readable.find_cells_for_cols_by_regex(pattern, stop, d)) == \
        [i for i, (r, _, _) in enumerate(cells) if r <= stop and i in matches]
    assert positions(readable.find_cells_for_rows_by_regex(pattern, stop, d)) == \
        [i for i, (_, c, _) in enumerate(cells) if c <= stop and i in matches]


@FAST
@given(cells=cells_strategy("ab"), key=st.integers(0, 5), wanted=st.lists(st.integers(0, 5), max_size=6),
       as_tuple=st.booleans())
def test_value_lookups_match_reference(cells, key, wanted, as_tuple):
    d = descs(cells)
    seq = tuple(wanted) if as_tuple else wanted
    assert readable.find_values_by_col_rows(key, seq, d) == \
        [text(v) for r, c, v in cells if c == key and r in wanted]
    assert readable.find_values_by_row_cols(key, seq, d) == \
        [text(v) for r, c, v in cells if r == key and c in wanted]


# Long lists: the pool examines them in parallel ranges, yet every answer must be the one that
# a scan in list order gives. Matching cells sit at (7, 3) with distinct texts; the rest at rows
# 10 and beyond.
@settings(max_examples=40, deadline=None)
@given(n=st.sampled_from([2048, 2049, 5000, 20000]), data=st.data())
def test_long_lists_follow_list_positions(n, data):
    boundary = st.sampled_from([0, 1, 1023, 1024, 1025, 2047, 2048, n - 1])
    hits = sorted(data.draw(st.sets(st.one_of(boundary, st.integers(0, n - 1)).filter(lambda i: i < n),
                                    max_size=6)))
    hit_set = set(hits)
    d = [{"row": 7, "column": 3, "value": f"hit{i}", "formula": None, "data_type": "s", "style_id": str(i)}
         if i in hit_set else
         {"row": 10 + i // 8, "column": 1 + i % 8, "value": "x", "formula": None, "data_type": "s",
          "style_id": str(i)}
         for i in range(n)]
    texts = [f"hit{i}" for i in hits]
    assert positions(readable.find_cells_by_regex("^hit", d)) == hits
    assert position(readable.find_cell_by_regex("^HIT", d)) == first(hits)
    if hits:
        assert positions(readable.find_cells_by_str(texts[-1], d)) == hits[-1:]
        assert position(readable.find_cell_by_str(texts[-1], d)) == hits[-1]
    assert position(readable.find_cell_by_coords(7, 3, d)) == first(hits)
    assert readable.find_value_by_coords(7, 3, d) == first(texts)
    assert position(readable.find_cell_by_letter("C7", d)) == first(hits)
    assert positions(readable.find_cells_range_rows(0, 7, d)) == hits
    assert positions(readable.find_cells_range_cols(3, 3, d)) == sorted(hit_set | {i for i in range(n) if i % 8 == 2
                                                                                  and i not in hit_set})
    assert positions(readable.find_cells_for_cols_by_regex("", 7, d)) == hits
    assert positions(readable.find_cells_for_rows_by_regex("hit", 65535, d)) == hits
    assert readable.find_values_by_col_rows(3, [9, 7], d) == texts
    assert readable.find_values_by_row_cols(7, (3,), d) == texts
    # Every hit matches both patterns, so they alternate opening and closing; the first section is
    # row 7 only, or, with a single hit that never closes, row 7 and every row after it.
    assert positions(readable.find_cells_multi_regex("^hit", "^hit", d)) == hits
    assert positions(readable.find_cells_between_regex("^hit", "^hit", d)) == \
        (list(range(n)) if len(hits) == 1 else hits)


# Typed values against Strings holding the same text: a Number, Integer, Bool, Empty or DateTime
# cell must match every pattern and every search text exactly as a String with its text form
# does. Patterns here use the pattern engine's own syntax (look-around, (*ACCEPT)), aimed at the
# letters and digits that number texts are made of.
typed_values = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(-2**31, 2**31 - 1),
    st.sampled_from([0.0, -0.0, 1e20, 1e-7, 5e-324, 0.1, 2147483648.0, True, False, None,
                     "2024-02-29 23:59:59", "nan", "-inf"]),
)
rx_atom = st.sampled_from(["0", "1", "5", "9", "-", ".", "\\.", "N", "a", "n", "i", "f", "I", "F", "t", "r",
                           "e", "x", "\\d", "\\D", "[0-9]", "[^0-9]", "[.-]", "(?=1)", "(?!0)", "(?<=-)",
                           "(*ACCEPT)", "^", "$", "\\b", " ", ":"])
rx_branch = st.lists(st.tuples(rx_atom, st.sampled_from(["", "?", "*", "+", "{2}"])).map("".join), max_size=4)
engine_patterns = st.lists(rx_branch.map("".join), min_size=1, max_size=3).map("|".join)
search_texts = st.text("0123456789.-+eNaInf tru:", max_size=6)


def typed_and_string(value):
    typed = {"row": 1, "column": 1, "value": value, "formula": None, "data_type": "n", "style_id": "0"}
    shown = readable.find_value_by_coords(1, 1, [typed])
    return [typed, {"row": 1, "column": 1, "value": shown, "formula": None, "data_type": "s", "style_id": "1"}], shown


@settings(max_examples=300, deadline=None)
@given(value=typed_values, pattern=engine_patterns)
def test_typed_values_match_patterns_like_their_text(value, pattern):
    cells, _ = typed_and_string(value)
    try:
        found = positions(readable.find_cells_by_regex(pattern, cells))
    except RuntimeError:
        return                       # a pattern that does not compile fails for both alike
    assert found in ([], [0, 1])
    assert positions(readable.find_cells_multi_regex(pattern, "$^x", cells)) in ([], [0])


@settings(max_examples=300, deadline=None)
@given(value=typed_values, text=search_texts, use_shown=st.booleans(), pad=st.sampled_from(["", " ", "\u3000"]))
def test_typed_values_equal_texts_like_their_text(value, text, use_shown, pad):
    cells, shown = typed_and_string(value)
    probe = pad + (shown if use_shown else text) + pad
    expected = [0, 1] if probe.strip(WHITE_SPACE) == shown.strip(WHITE_SPACE) else []
    assert positions(readable.find_cells_by_str(probe, cells)) == expected


@FAST
@given(cells=cells_strategy(RX_ALPHABET), pattern=patterns, value=st.text(RX_ALPHABET, max_size=3),
       stop=st.integers(0, 5))
def test_sheet_searches_match_reference(cells, pattern, value, stop):
    # Both sheet kinds against the rule over their own cells' texts, each search run three times:
    # a Sheet reads a copy of its cells in columns from the second search that finds nothing
    # written, a ReadableSheet always reads its columns.
    readable_sheet = readable.Finder([{"name": "S", "sheet_state": "visible", "merge_cells": [],
                                       "cells": descs(cells)}]).sheets[0]
    book = t.Book()
    sheet = book.add_sheet("S")
    for r, c, v in cells:
        sheet.cell(r + 1, c + 1, text(v))
    for target in (readable_sheet, sheet):
        shown = {(x.row, x.column): x.value for x in target.cells}
        by_pattern = sorted(k for k, s in shown.items() if re.search(pattern, s, re.IGNORECASE))
        by_text = sorted(k for k, s in shown.items() if s.strip(WHITE_SPACE) == value.strip(WHITE_SPACE))
        bounded = sorted(k for k in by_pattern if k[0] <= stop)
        rows = sorted(k for k in shown if 1 <= k[0] <= stop)
        for _ in range(3):
            assert sorted((x.row, x.column) for x in target.find_cells_by_regex(pattern)) == by_pattern
            assert sorted((x.row, x.column) for x in target.find_cells_by_str(value)) == by_text
            assert sorted((x.row, x.column) for x in target.find_cells_for_cols_by_regex(pattern, stop)) == bounded
            assert sorted((x.row, x.column) for x in target.find_cells_range_rows(1, stop)) == rows
