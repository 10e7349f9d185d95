"""Stateful runs of the whole Python surface against plain-Python models.

`WorkbookMachine` drives a `Book` and a `Service` side by side: sheets, cells written as text and
through the typed setters, formulas, styles, merged ranges, comments, dimensions, deletion of row and
column bands at the coordinate extremes, copies that share their cell and comment records, live
`Cell` and `Comment` objects kept across steps, argument conversion that calls back into the module,
and hostile arguments. After every step both documents must equal the ones the model predicts; a
step that raises must leave them as they were.

`ReadableMachine` builds `Finder`s from generated sheet and cell descriptions (dicts, dict
subclasses, attribute objects, hostile values and hooks that change the list being converted),
predicts each conversion with a plain-Python reading of the same objects, and compares the Finder
lookups, the `ReadableSheet` members and searches, and the module-level searches with references.
"""
import datetime as dt
import decimal
import json
import math
import re
import weakref

from hypothesis import HealthCheck, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule

import _tablomir as t
from conftest import Index, float_text

try:
    import numpy as np
except ImportError:  # pragma: no cover - numpy is part of the test extra
    np = None

readable = t.readable

MAX_ROW = 4294967295
MAX_COL = 65535
IS_PROPERTIES = ["is_value_bool", "is_value_numeric", "is_value_integer", "is_value_datetime", "is_value_empty"]
FLAG_KINDS = ["bool", "num", "int", "dt", "empty"]
CODES = {"empty": "s", "str": "s", "num": "n", "int": "n", "bool": "b", "dt": "d"}
# The Unicode White_Space characters; str.strip() without arguments strips a different set.
WHITE_SPACE = ("\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B)))
               + "\u2028\u2029\u202f\u205f\u3000")


class Marker(Exception):
    """Raised by hostile objects; equal tags mean the same failure."""


def boom():
    raise Marker("boom")


# ---------------------------------------------------------------------------------------------
# Values: classification of text, text form, JSON form.

INT_TEXT = re.compile(r"[+-]?[0-9]+\Z")
NUM_TEXT = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?\Z")
DATE_TEXT = re.compile(r"([0-9]{4})-([0-9]{2})-([0-9]{2}) ([0-9]{2}):([0-9]{2}):([0-9]{2})\Z")


def classify(s):
    upper = s.upper()
    if upper == "TRUE":
        return ("bool", True)
    if upper == "FALSE":
        return ("bool", False)
    if s == "":
        return ("empty", None)
    if INT_TEXT.match(s) and len(s) < 13 and -2**31 <= int(s) < 2**31:
        return ("int", int(s))
    word = s[1:] if s[:1] in "+-" else s
    if NUM_TEXT.match(s) or (word.isascii() and word.lower() in ("inf", "infinity", "nan")):
        return ("num", float(s))
    m = DATE_TEXT.match(s)
    if m:
        try:
            return ("dt", dt.datetime(*map(int, m.groups())))
        except ValueError:
            pass
    return ("str", s)


def dt_text(d, sep):
    us = d.microsecond
    fraction = "" if not us else f".{us // 1000:03d}" if us % 1000 == 0 else f".{us:06d}"
    return f"{d.year:04d}-{d.month:02d}-{d.day:02d}{sep}{d.hour:02d}:{d.minute:02d}:{d.second:02d}{fraction}"


def text_form(value):
    kind, p = value
    if kind == "empty":
        return ""
    if kind == "num":
        return float_text(p)
    if kind == "int":
        return str(p)
    if kind == "bool":
        return "true" if p else "false"
    if kind == "dt":
        return dt_text(p, " ")
    return p


def json_value(value):
    kind, p = value
    if kind == "empty":
        return None
    if kind == "num":
        return p if math.isfinite(p) else None
    if kind == "dt":
        return dt_text(p, "T")
    return p


def json_float(x):
    return x if math.isfinite(x) else None


def column_letters(col):
    out = ""
    while col:
        col, rem = divmod(col - 1, 26)
        out = chr(65 + rem) + out
    return out


def letter(row, col):
    return column_letters(col) + str(row)


def flags(value):
    return tuple(value[0] == k for k in FLAG_KINDS)


def strip(s):
    return s.strip(WHITE_SPACE)


REFERENCE = re.compile(r"((\$)?([A-Z]{1,3}))?((\$)?([0-9]+))?")


def parse_reference(text):
    m = REFERENCE.match(text.upper())
    if m.group(3) is None or m.group(6) is None or len(m.group(6)) > 12 or int(m.group(6)) > MAX_ROW:
        return None
    col = 0
    for ch in m.group(3):
        col = col * 26 + ord(ch) - 64
    return int(m.group(6)), col


# ---------------------------------------------------------------------------------------------
# Strategies shared by both machines.

ROWS = st.sampled_from([0, 1, 2, 3, 4, 5, MAX_ROW - 1, MAX_ROW])
COLS = st.sampled_from([0, 1, 2, 3, 4, MAX_COL - 1, MAX_COL])
PICK = st.integers(0, 63)
SAFE_TEXT = "aAbB1x.-: é\xa0\u3000\t"
ANY_TEXT = st.text(st.characters(exclude_categories=["Cs"]), max_size=5)

CURATED_TEXTS = [
    "", "true", "TRUE", "tRuE", "False", "falſe", "007", "-0", "+5", "+", "-", ".", "5.", ".5", "1e3",
    "1E-3", "e5", "1e", "1_000", "0x10", " 12", "12 ", "1,5", "nan", "NaN", "-nan", "inf", "-Infinity",
    "infinity", "INF", "infinit", "1e400", "-1e400", "1e-400", "2147483647", "2147483648", "-2147483648",
    "-2147483649", "99999999999", "1" * 400, "١٢", "yes", "ТЕКСТ ß", 'q"b\\c\td\x01', "\x1f/\x7f",
    "2024-02-30 00:00:00", "2023-02-29 12:00:00", "2024-01-31 24:00:00", "2024-13-01 00:00:00",
    "2024-01-31 13:60:00", "2024-01-31T13:45:00", "2024-01-31", "2024-02-29 23:59:59",
]
cell_texts = st.one_of(
    st.sampled_from(CURATED_TEXTS),
    st.integers(-2**31 - 2, 2**31 + 1).map(str),
    st.integers(-10**15, 10**15).map(str),
    st.floats().map(repr),
    st.floats(allow_nan=False).map(lambda x: format(x, ".3e")),
    st.datetimes().map(lambda d: dt_text(d.replace(microsecond=0), " ")),
    st.text(SAFE_TEXT, max_size=6),
    ANY_TEXT,
)

atom = st.tuples(st.sampled_from(["a", "b", "1", ".", "x", "A", "-", "[0-9]", "é", " "]),
                 st.sampled_from(["", "*", "+", "?"])).map("".join)
branch = st.builds(lambda caret, atoms, dollar: ("^" if caret else "") + "".join(atoms) + ("$" if dollar else ""),
                   st.booleans(), st.lists(atom, max_size=3), st.booleans())
BROKEN_PATTERNS = ["(", "[a", "*a", "a)"]
good_patterns = st.lists(branch, min_size=1, max_size=2).map("|".join)
# About one pattern in eight is broken.
patterns = st.builds(lambda good, k: BROKEN_PATTERNS[k] if k < 4 else good, good_patterns, st.integers(0, 31))


def compiles(pattern):
    try:
        re.compile(pattern)
        return True
    except re.error:
        return False


def rx(pattern, text, flags=re.IGNORECASE):
    return re.search(pattern, text, flags) is not None


def bag(items):
    """A multiset of states, comparable whatever the order and the types inside."""
    return sorted(map(repr, items))


def choose(items, i):
    return items[i % len(items)]


# ---------------------------------------------------------------------------------------------
# The workbook model.

class Rec:
    """A cell record; shared by every sheet map that files it."""

    def __init__(self, row, col):
        self.row, self.col = row, col
        self.value = ("empty", None)
        self.formula = self.style = self.hidden = None
        self.dtype = "s"

    def write(self, value):
        self.value, self.formula, self.dtype = value, None, CODES[value[0]]

    def is_formula(self):
        return self.formula is not None and self.dtype == "f"

    def state(self):
        return (self.row, self.col, letter(self.row, self.col), text_form(self.value), self.dtype, self.formula,
                self.style, self.hidden, self.is_formula(), flags(self.value))

    def doc(self):
        d = {"row": self.row, "column": self.col, "value": json_value(self.value)}
        if self.formula is not None:
            d["formula"] = self.formula
        d["data_type"] = self.dtype
        if self.style is not None:
            d["style_id"] = self.style
        if self.hidden is not None:
            d["hidden_value"] = self.hidden
        return d


def cell_state(c):
    return (c.row, c.column, c.letter, c.value, c.data_type, c.formula, c.style, c.hidden_value, c.is_formula,
            tuple(getattr(c, p) for p in IS_PROPERTIES))


class Note:
    def __init__(self, row, col, text, author):
        self.row, self.col, self.text, self.author = row, col, text, author


class SheetModel:
    def __init__(self, name, state):
        self.name, self.state = name, state
        self.merges = []
        self.cells = {}          # (row, col) -> Rec, in filing order
        self.rows = {}           # row -> [height, hidden]
        self.cols = {}           # col -> [width, hidden]
        self.notes = []

    def copy(self, name):
        m = SheetModel(name, self.state)
        m.merges = list(self.merges)
        m.cells = dict(self.cells)
        m.rows = {k: list(v) for k, v in self.rows.items()}
        m.cols = {k: list(v) for k, v in self.cols.items()}
        m.notes = list(self.notes)
        return m

    def sorted_cells(self):
        return [self.cells[k] for k in sorted(self.cells)]

    def doc(self):
        rd = {}
        if self.rows:
            rd["rows"] = {str(r): {"row_num": r, "height": json_float(h), "hidden": hid, "collapsed": False,
                                   "level": 0} for r, (h, hid) in self.rows.items()}
        rd["default_height"] = 20.0
        cd = {}
        if self.cols:
            cd["columns"] = {str(c): {"col_num": c, "width": json_float(w), "hidden": hid, "collapsed": False,
                                      "level": 0} for c, (w, hid) in self.cols.items()}
        cd["default_width"] = 22.5
        return {"name": self.name, "sheet_state": self.state, "merge_cells": [list(r) for r in self.merges],
                "cells": [r.doc() for r in self.sorted_cells()], "row_dimensions": rd, "column_dimensions": cd,
                "comments": [{"row": n.row, "column": n.col, "author": n.author, "text": n.text}
                             for n in self.notes]}

    def write_cell(self, row, col, value):
        rec = self.cells.get((row, col))
        if rec is None:
            rec = self.cells[(row, col)] = Rec(row, col)
        if value is not None:
            rec.write(classify(value))
        elif not rec.is_formula():
            rec.dtype = "s"
        return rec

    def delete(self, idx, amount, axis):
        top = MAX_ROW if axis == 0 else MAX_COL
        end = min(idx + amount, top + 1)
        out = {}
        for key, rec in self.cells.items():
            n = key[axis]
            if idx <= n < end:
                continue
            if n >= end and n > idx:
                # The record takes its new number from the key it was filed under.
                if axis == 0:
                    rec.row = n - amount
                    key = (n - amount, key[1])
                else:
                    rec.col = n - amount
                    key = (key[0], n - amount)
            out[key] = rec
        self.cells = out


class Owner:
    """A Book, or a Service whose book operations carry a leading underscore."""

    def __init__(self, obj, prefix):
        self.obj, self.prefix = obj, prefix
        self.sheets = []

    def call(self, method, /, *args, **kwargs):
        return getattr(self.obj, self.prefix + method)(*args, **kwargs)

    def listing(self):
        return getattr(self.obj, self.prefix + "sheets")


class Ledger(t.Service):
    pass


class Floaty:
    def __init__(self, x):
        self.x = x

    def __float__(self):
        return self.x


class RaisingFloat:
    def __float__(self):
        raise Marker("float")


class DateTimeSub(dt.datetime):
    pass


AWARE = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)


def claim_hook(call):
    """An index that calls back into the module while it is converted."""
    return Index(1, hook=call)


# Each entry: what it needs (owner o, sheet s, cell c, comment n), the call, the exception it must raise.
HOSTILE = [
    ("o", lambda o, s, c, n: o.call("add_sheet", None), TypeError),
    ("o", lambda o, s, c, n: o.call("add_sheet", "a", None), TypeError),
    ("o", lambda o, s, c, n: o.call("add_sheet", "a", sheet_state=3), TypeError),
    ("o", lambda o, s, c, n: o.call("add_sheet", "\ud800"), UnicodeEncodeError),
    ("o", lambda o, s, c, n: o.call("add_sheet", "a", "x\udfff"), UnicodeEncodeError),
    ("o", lambda o, s, c, n: o.call("add_sheet", name="a", state="b"), TypeError),
    ("o", lambda o, s, c, n: o.call("add_sheet"), TypeError),
    ("o", lambda o, s, c, n: o.call("add_sheet", "a", "b", "c"), TypeError),
    ("o", lambda o, s, c, n: o.call("add_sheet", "a", name="b"), TypeError),
    ("o", lambda o, s, c, n: o.call("copy_sheet", "A"), TypeError),
    ("o", lambda o, s, c, n: o.call("copy_sheet", None), TypeError),
    ("o", lambda o, s, c, n: o.call("copy_sheet", t.Book()), TypeError),
    ("os", lambda o, s, c, n: o.call("copy_sheet", s, s), TypeError),
    ("os", lambda o, s, c, n: o.call("copy_sheet", sheet=s, extra=1), TypeError),
    ("oc", lambda o, s, c, n: o.call("copy_sheet", c), TypeError),
    ("o", lambda o, s, c, n: o.call("get_sheet_index", 2**31), OverflowError),
    ("o", lambda o, s, c, n: o.call("get_sheet_index", -2**31 - 1), OverflowError),
    ("o", lambda o, s, c, n: o.call("get_sheet_index", "0"), TypeError),
    ("o", lambda o, s, c, n: o.call("get_sheet_index", 0.0), TypeError),
    ("o", lambda o, s, c, n: o.call("get_sheet_index", idx=0, x=1), TypeError),
    ("o", lambda o, s, c, n: o.call("get_sheet_name", None), TypeError),
    ("o", lambda o, s, c, n: o.call("get_sheet_name", "\ud800"), UnicodeEncodeError),
    ("o", lambda o, s, c, n: setattr(o.obj, o.prefix + "sheets", []), AttributeError),
    ("o", lambda o, s, c, n: o.obj.to_json(1), TypeError),
    ("o", lambda o, s, c, n: o.obj.to_dict(x=1), TypeError),

    ("s", lambda o, s, c, n: s.cell(-1, 1), OverflowError),
    ("s", lambda o, s, c, n: s.cell(1, -1), OverflowError),
    ("s", lambda o, s, c, n: s.cell(2**32, 1, "x"), OverflowError),
    ("s", lambda o, s, c, n: s.cell(1, 65536, "x"), OverflowError),
    ("s", lambda o, s, c, n: s.cell(2**64, 1), OverflowError),
    ("s", lambda o, s, c, n: s.cell(1.0, 1), TypeError),
    ("s", lambda o, s, c, n: s.cell(1, "1"), TypeError),
    ("s", lambda o, s, c, n: s.cell(None, 1), TypeError),
    ("s", lambda o, s, c, n: s.cell(1, 1, 5), TypeError),
    ("s", lambda o, s, c, n: s.cell(1, 1, b"x"), TypeError),
    ("s", lambda o, s, c, n: s.cell(1, 1, "\ud800"), UnicodeEncodeError),
    ("s", lambda o, s, c, n: s.cell(1, 1, valu="x"), TypeError),
    ("s", lambda o, s, c, n: s.cell(1), TypeError),
    ("s", lambda o, s, c, n: s.cell(1, 1, "x", "y"), TypeError),
    ("s", lambda o, s, c, n: s.cell(1, 1, row=1), TypeError),
    ("s", lambda o, s, c, n: s.cell(2**40, 1.5), OverflowError),     # row is converted first
    ("s", lambda o, s, c, n: s.cell(1.5, 2**40), TypeError),
    ("s", lambda o, s, c, n: s.cell(Index(1, boom), 1, "x"), Marker),
    ("s", lambda o, s, c, n: s.cell(1, Index(1, boom), "x"), Marker),
    ("s", lambda o, s, c, n: s.cell(1, 1, Index(1)), TypeError),
    ("s", lambda o, s, c, n: setattr(s, "name", None), TypeError),
    ("s", lambda o, s, c, n: setattr(s, "name", "\ud800"), UnicodeEncodeError),
    ("s", lambda o, s, c, n: delattr(s, "name"), AttributeError),
    ("s", lambda o, s, c, n: s.set_sheet_state(None), TypeError),
    ("s", lambda o, s, c, n: s.set_sheet_state(state="\udc00"), UnicodeEncodeError),
    ("s", lambda o, s, c, n: s.set_sheet_state(), TypeError),
    ("s", lambda o, s, c, n: s.set_sheet_state(sheet_state="x"), TypeError),
    ("s", lambda o, s, c, n: setattr(s, "sheet_state", "x"), AttributeError),
    ("s", lambda o, s, c, n: setattr(s, "max_row", 1), AttributeError),
    ("s", lambda o, s, c, n: setattr(s, "cells", []), AttributeError),
    ("s", lambda o, s, c, n: setattr(s, "merge_cells", []), AttributeError),
    ("s", lambda o, s, c, n: setattr(s, "comments", []), AttributeError),
    ("s", lambda o, s, c, n: setattr(s, "foo", 1), AttributeError),
    ("s", lambda o, s, c, n: s.add_merge_cells(1, 1, 1, 65536), OverflowError),
    ("s", lambda o, s, c, n: s.add_merge_cells(-1, 1, 1, 1), OverflowError),
    ("s", lambda o, s, c, n: s.add_merge_cells(1, 2**32, 1, 1), OverflowError),
    ("s", lambda o, s, c, n: s.add_merge_cells(1, 1, 1), TypeError),
    ("s", lambda o, s, c, n: s.add_merge_cells(1, 1, 1, 1.5), TypeError),
    ("s", lambda o, s, c, n: s.add_merge_cells(1, 1, "1", 1), TypeError),
    ("s", lambda o, s, c, n: s.add_merge_cells(2**40, 1.5, 1, 1), OverflowError),
    ("s", lambda o, s, c, n: s.add_merge_cells(1.5, 2**40, 1, 1), TypeError),
    ("s", lambda o, s, c, n: s.add_merge_cells(1, 1, 1, Index(1, boom)), Marker),
    ("s", lambda o, s, c, n: s.add_merge_cells(start_row=1, end_row=1, start_col=1, end=1), TypeError),
    ("s", lambda o, s, c, n: s.add_merge_cells(1, 1, 1, 1, 1), TypeError),
    ("s", lambda o, s, c, n: s.add_comment(1, 1, None, "a"), TypeError),
    ("s", lambda o, s, c, n: s.add_comment(1, 1, "t", 5), TypeError),
    ("s", lambda o, s, c, n: s.add_comment(1, 65536, "t", "a"), OverflowError),
    ("s", lambda o, s, c, n: s.add_comment(1, 1, "\ud800", "a"), UnicodeEncodeError),
    ("s", lambda o, s, c, n: s.add_comment(1, 1, "t", "\udfff"), UnicodeEncodeError),
    ("s", lambda o, s, c, n: s.add_comment(1, 1, "t"), TypeError),
    ("s", lambda o, s, c, n: s.add_comment(1, 1, text="t", author="a", extra=1), TypeError),
    ("s", lambda o, s, c, n: s.add_comment(1, 1, "t", author=None), TypeError),
    ("s", lambda o, s, c, n: s.add_comment(Index(1, boom), 1, "t", "a"), Marker),
    # An exclusive claim: argument conversion that calls back into the same object must fail and
    # store nothing, neither the hook's write nor the call's own entry.
    ("s", lambda o, s, c, n: s.add_comment(claim_hook(lambda: s.cell(1, 1, "hook")), 1, "t", "a"), RuntimeError),
    ("s", lambda o, s, c, n: s.add_comment(1, claim_hook(lambda: s.max_row), "t", "a"), RuntimeError),
    ("s", lambda o, s, c, n: s.add_merge_cells(1, 1, 1, claim_hook(lambda: s.set_height_row(1, 5.0))),
     RuntimeError),
    ("s", lambda o, s, c, n: s.add_merge_cells(claim_hook(lambda: s.add_merge_cells(1, 1, 1, 1)), 1, 1, 1),
     RuntimeError),
    ("s", lambda o, s, c, n: s.set_height_row(-1, 1.0), OverflowError),
    ("s", lambda o, s, c, n: s.set_height_row(2**32, 1.0), OverflowError),
    ("s", lambda o, s, c, n: s.set_height_row("1", 1.0), TypeError),
    ("s", lambda o, s, c, n: s.set_height_row(1, "1"), TypeError),
    ("s", lambda o, s, c, n: s.set_height_row(1, None), TypeError),
    ("s", lambda o, s, c, n: s.set_height_row(1, 2**1025), OverflowError),
    ("s", lambda o, s, c, n: s.set_height_row(1, RaisingFloat()), Marker),
    ("s", lambda o, s, c, n: s.set_height_row(1), TypeError),
    ("s", lambda o, s, c, n: s.set_height_row(row=1, val=1.0), TypeError),
    ("s", lambda o, s, c, n: s.set_height_row(Index(1, boom), 1.0), Marker),
    ("s", lambda o, s, c, n: s.set_hidden_row(1, 1), TypeError),
    ("s", lambda o, s, c, n: s.set_hidden_row(1, 0), TypeError),
    ("s", lambda o, s, c, n: s.set_hidden_row(1, None), TypeError),
    ("s", lambda o, s, c, n: s.set_hidden_row(1, "True"), TypeError),
    ("s", lambda o, s, c, n: s.set_hidden_column(65536, True), OverflowError),
    ("s", lambda o, s, c, n: s.set_hidden_column(-1, False), OverflowError),
    ("s", lambda o, s, c, n: s.set_width_column(1, "x"), TypeError),
    ("s", lambda o, s, c, n: s.set_width_column(-1, 1.0), OverflowError),
    ("s", lambda o, s, c, n: s.set_width_column(col_num=1, value=2.0), TypeError),
    ("s", lambda o, s, c, n: s.get_height_by_row(-1), OverflowError),
    ("s", lambda o, s, c, n: s.get_width_by_column(65536), OverflowError),
    ("s", lambda o, s, c, n: s.get_hidden_by_row("1"), TypeError),
    ("s", lambda o, s, c, n: s.delete_rows(-1, 1), OverflowError),
    ("s", lambda o, s, c, n: s.delete_rows(1, 2**32), OverflowError),
    ("s", lambda o, s, c, n: s.delete_rows(1), TypeError),
    ("s", lambda o, s, c, n: s.delete_rows(1, 1.0), TypeError),
    ("s", lambda o, s, c, n: s.delete_rows(1.0, 2**40), TypeError),     # idx is converted first
    ("s", lambda o, s, c, n: s.delete_rows(2**40, 1.0), OverflowError),
    ("s", lambda o, s, c, n: s.delete_rows(1, Index(1, boom)), Marker),
    ("s", lambda o, s, c, n: s.delete_rows(index=1, amount=1), TypeError),
    ("s", lambda o, s, c, n: s.delete_rows(1, 1, 1), TypeError),
    ("s", lambda o, s, c, n: s.delete_cols(1, 65536), OverflowError),
    ("s", lambda o, s, c, n: s.delete_cols(65536, 0), OverflowError),
    ("s", lambda o, s, c, n: s.delete_cols(Index(1, boom), 1), Marker),
    ("s", lambda o, s, c, n: s.delete_cols(idx=1, count=1), TypeError),
    ("s", lambda o, s, c, n: s.get_value_cell(1, 65536), OverflowError),
    ("s", lambda o, s, c, n: s.find_cells_by_regex("("), RuntimeError),
    ("s", lambda o, s, c, n: s.find_cell_by_regex(regex="a)"), RuntimeError),
    ("s", lambda o, s, c, n: s.find_cell_by_str(None), TypeError),
    ("s", lambda o, s, c, n: s.find_cells_by_str(text="a"), TypeError),
    ("s", lambda o, s, c, n: s.find_cells_range_rows(-1, 1), OverflowError),
    ("s", lambda o, s, c, n: s.find_cells_range_cols(1, 65536), OverflowError),
    ("s", lambda o, s, c, n: s.find_cells_multi_regex("a", "("), RuntimeError),
    ("s", lambda o, s, c, n: s.find_cells_between_regex("(", "a"), RuntimeError),
    ("s", lambda o, s, c, n: s.find_cells_for_cols_by_regex("a", -1), OverflowError),
    ("s", lambda o, s, c, n: s.find_value_by_coords(1), TypeError),
    ("s", lambda o, s, c, n: s.get_cells_by_range(start_col=-1), OverflowError),
    ("s", lambda o, s, c, n: s.get_cells_by_range(start_row=1.0), TypeError),
    ("s", lambda o, s, c, n: s.get_cells_by_range(1, 2, 3, 4, 5), TypeError),
    ("s", lambda o, s, c, n: s.get_cells_by_range(start=1), TypeError),

    ("c", lambda o, s, c, n: setattr(c, "value", None), TypeError),
    ("c", lambda o, s, c, n: setattr(c, "value", 5), TypeError),
    ("c", lambda o, s, c, n: setattr(c, "value", "\ud800"), UnicodeEncodeError),
    ("c", lambda o, s, c, n: setattr(c, "formula", None), TypeError),
    ("c", lambda o, s, c, n: setattr(c, "formula", 1), TypeError),
    ("c", lambda o, s, c, n: setattr(c, "style", None), TypeError),
    ("c", lambda o, s, c, n: setattr(c, "style", b"x"), TypeError),
    ("c", lambda o, s, c, n: setattr(c, "hidden_value", None), TypeError),
    ("c", lambda o, s, c, n: setattr(c, "hidden_value", "\udfff"), UnicodeEncodeError),
    ("c", lambda o, s, c, n: delattr(c, "value"), AttributeError),
    ("c", lambda o, s, c, n: delattr(c, "formula"), AttributeError),
    ("c", lambda o, s, c, n: delattr(c, "style"), AttributeError),
    ("c", lambda o, s, c, n: delattr(c, "hidden_value"), AttributeError),
    ("c", lambda o, s, c, n: setattr(c, "row", 1), AttributeError),
    ("c", lambda o, s, c, n: setattr(c, "column", 1), AttributeError),
    ("c", lambda o, s, c, n: setattr(c, "letter", "A1"), AttributeError),
    ("c", lambda o, s, c, n: setattr(c, "data_type", "n"), AttributeError),
    ("c", lambda o, s, c, n: setattr(c, "is_formula", True), AttributeError),
    ("c", lambda o, s, c, n: setattr(c, "foo", 1), AttributeError),
    ("c", lambda o, s, c, n: c.set_value_number("1"), TypeError),
    ("c", lambda o, s, c, n: c.set_value_number(None), TypeError),
    ("c", lambda o, s, c, n: c.set_value_number(2**1024), OverflowError),
    ("c", lambda o, s, c, n: c.set_value_number(RaisingFloat()), Marker),
    ("c", lambda o, s, c, n: c.set_value_number(), TypeError),
    ("c", lambda o, s, c, n: c.set_value_number(1.0, 2.0), TypeError),
    ("c", lambda o, s, c, n: c.set_value_number(val=1.0), TypeError),
    ("c", lambda o, s, c, n: c.set_value_integer(2**31), OverflowError),
    ("c", lambda o, s, c, n: c.set_value_integer(-2**31 - 1), OverflowError),
    ("c", lambda o, s, c, n: c.set_value_integer(1.0), TypeError),
    ("c", lambda o, s, c, n: c.set_value_integer("1"), TypeError),
    ("c", lambda o, s, c, n: c.set_value_integer(None), TypeError),
    ("c", lambda o, s, c, n: c.set_value_bool(1), TypeError),
    ("c", lambda o, s, c, n: c.set_value_bool(0), TypeError),
    ("c", lambda o, s, c, n: c.set_value_bool(None), TypeError),
    ("c", lambda o, s, c, n: c.set_value_bool("True"), TypeError),
    ("c", lambda o, s, c, n: c.set_value_bool(value=True, x=1), TypeError),
    ("c", lambda o, s, c, n: c.set_value_datetime(dt.date(2024, 1, 1)), TypeError),
    ("c", lambda o, s, c, n: c.set_value_datetime(AWARE), TypeError),
    ("c", lambda o, s, c, n: c.set_value_datetime("2024-01-01 00:00:00"), TypeError),
    ("c", lambda o, s, c, n: c.set_value_datetime(None), TypeError),
    ("c", lambda o, s, c, n: c.set_value_datetime(dt.time(1, 2)), TypeError),

    ("n", lambda o, s, c, n: setattr(n, "author", None), TypeError),
    ("n", lambda o, s, c, n: setattr(n, "text", 5), TypeError),
    ("n", lambda o, s, c, n: setattr(n, "author", "\ud800"), UnicodeEncodeError),
    ("n", lambda o, s, c, n: setattr(n, "text", "a\udc00"), UnicodeEncodeError),
    ("n", lambda o, s, c, n: delattr(n, "author"), AttributeError),
    ("n", lambda o, s, c, n: delattr(n, "text"), AttributeError),
    ("n", lambda o, s, c, n: setattr(n, "row", 1), AttributeError),
    ("n", lambda o, s, c, n: setattr(n, "column", 1), AttributeError),
    ("n", lambda o, s, c, n: setattr(n, "coordinate", (1, 1)), AttributeError),
    ("n", lambda o, s, c, n: setattr(n, "foo", 1), AttributeError),
]

numbers = st.one_of(st.floats(), st.integers(-2**70, 2**70), st.booleans(), st.builds(Floaty, st.floats()),
                    st.builds(Index, st.integers(-2**60, 2**60)))
bools = st.booleans() if np is None else st.one_of(st.booleans(), st.booleans().map(np.bool_))
sheet_names = st.one_of(st.sampled_from(["A", "B", "", "Sheet 1", "Sheet 2"]), ANY_TEXT)
free_texts = st.one_of(st.text(SAFE_TEXT, max_size=4), ANY_TEXT, st.sampled_from(['"\\/\x00\x1f\x7f', "ü€😀"]))
DELETE_ROWS = st.sampled_from([0, 1, 2, 3, 4, 5, MAX_ROW - 2, MAX_ROW - 1, MAX_ROW])
ROW_AMOUNTS = st.one_of(st.integers(0, 4), st.sampled_from([MAX_ROW - 1, MAX_ROW]))
DELETE_COLS = st.sampled_from([0, 1, 2, 3, 4, MAX_COL - 2, MAX_COL - 1, MAX_COL])
COL_AMOUNTS = st.one_of(st.integers(0, 4), st.sampled_from([MAX_COL - 1, MAX_COL]))
LIVE_CAP = 24


class WorkbookMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.owners = [Owner(t.Book(), ""), Owner(Ledger(object()), "_")]
        self.sheet_objs = []     # (Sheet, SheetModel)
        self.cell_objs = []      # (Cell, Rec)
        self.note_objs = []      # (Comment, Note)

    # --- helpers

    def keep(self, attr, item):
        items = getattr(self, attr)
        items.append(item)
        del items[:-LIVE_CAP]

    def owner_of(self, model):
        for o in self.owners:
            for i, m in enumerate(o.sheets):
                if m is model:
                    return o, i
        raise AssertionError("sheet model without owner")

    def documents(self):
        return [o.obj.to_dict() for o in self.owners]

    def predicted(self):
        return [{"sheets": [m.doc() for m in o.sheets]} for o in self.owners]

    # --- book level

    @rule(owner=st.integers(0, 1), name=sheet_names, state=st.one_of(st.none(), st.sampled_from(["hidden", ""]),
                                                                     ANY_TEXT), by_keyword=st.booleans())
    def add_sheet(self, owner, name, state, by_keyword):
        o = self.owners[owner]
        kwargs = {} if state is None else {"sheet_state": state}
        sheet = o.call("add_sheet", name=name, **kwargs) if by_keyword else o.call("add_sheet", name, **kwargs)
        m = SheetModel(name, "visible" if state is None else state)
        o.sheets.append(m)
        self.keep("sheet_objs", (sheet, m))
        assert (sheet.name, sheet.sheet_state, sheet.cells) == (m.name, m.state, [])

    @precondition(lambda self: self.sheet_objs)
    @rule(owner=st.integers(0, 1), pick=PICK)
    def copy_sheet(self, owner, pick):
        o = self.owners[owner]
        src, srcm = choose(self.sheet_objs, pick)
        copy = o.call("copy_sheet", src)
        m = srcm.copy(f"Sheet {len(o.sheets) + 1}")
        o.sheets.append(m)
        self.keep("sheet_objs", (copy, m))

    @precondition(lambda self: any(o.sheets for o in self.owners))
    @rule(owner=st.integers(0, 1), pick=PICK, how=st.sampled_from(["index", "name", "listing"]),
          missing=st.sampled_from([-1, 0, -2**31, 2**31 - 1]))
    def fetch_sheet(self, owner, pick, how, missing):
        o = self.owners[owner]
        if not o.sheets:
            return
        i = pick % len(o.sheets)
        if how == "index":
            sheet = o.call("get_sheet_index", i)
            assert o.call("get_sheet_index", missing or len(o.sheets)) is None
        elif how == "name":
            name = o.sheets[i].name
            sheet = o.call("get_sheet_name", name)
            i = next(k for k, m in enumerate(o.sheets) if m.name == name)
            assert o.call("get_sheet_name", name + "\x00?") is None or any(
                m.name == name + "\x00?" for m in o.sheets)
        else:
            listing = o.listing()
            assert [s.name for s in listing] == [m.name for m in o.sheets]
            sheet = listing[i]
        assert sheet.name == o.sheets[i].name
        self.keep("sheet_objs", (sheet, o.sheets[i]))

    # --- sheet level

    @precondition(lambda self: self.sheet_objs)
    @rule(pick=PICK, name=st.one_of(st.none(), sheet_names), state=st.one_of(st.none(), ANY_TEXT))
    def rename(self, pick, name, state):
        s, m = choose(self.sheet_objs, pick)
        if name is not None:
            s.name = name
            m.name = name
        if state is not None:
            assert s.set_sheet_state(state) is None
            m.state = state

    @precondition(lambda self: self.sheet_objs)
    @rule(pick=PICK, row=ROWS, col=COLS, value=st.one_of(st.none(), cell_texts),
          form=st.sampled_from(["positional", "keyword", "omitted"]), keep=st.booleans())
    def write_cell(self, pick, row, col, value, form, keep):
        s, m = choose(self.sheet_objs, pick)
        if form == "positional":
            c = s.cell(row, col, value)
        elif form == "keyword":
            c = s.cell(row=row, col=col, value=value)
        else:
            c = s.cell(row, col) if value is None else s.cell(col=col, row=row, value=value)
        rec = m.write_cell(row, col, value)
        assert cell_state(c) == rec.state()
        if keep:
            self.keep("cell_objs", (c, rec))

    @precondition(lambda self: self.sheet_objs)
    @rule(pick=PICK, entries=st.lists(st.tuples(st.integers(1, 5), st.integers(1, 4), st.one_of(
        st.sampled_from(["a", "ab", "b1", "x", "1", "1.5", "", "A-b", "é", "TRUE", " a "]), cell_texts)),
        min_size=2, max_size=8))
    def fill(self, pick, entries):
        # A block of short texts, so that the searches and anchors below find something.
        s, m = choose(self.sheet_objs, pick)
        for row, col, text in entries:
            s.cell(row, col, text)
            m.write_cell(row, col, text)

    @precondition(lambda self: self.sheet_objs)
    @rule(pick=PICK, start=st.integers(0, 2), width=st.integers(0, 3),
          where=st.sampled_from(["listing", "range", "search"]))
    def harvest_cells(self, pick, start, width, where):
        # Cells handed out by listings and searches share the records of the sheet.
        s, m = choose(self.sheet_objs, pick)
        if where == "listing":
            got, recs = s.cells, m.sorted_cells()
        elif where == "range":
            got = s.get_cells_by_range(start_row=start, end_row=start + width)
            recs = [m.cells[k] for k in sorted(m.cells) if start <= k[0] <= start + width and 1 <= k[1] <= 16384]
        else:
            # A sheet scan visits the cell map in no particular order: pair the cells by their state,
            # keeping only those whose state names one record.
            got = s.find_cells_by_regex("")
            assert bag(cell_state(c) for c in got) == bag(r.state() for r in m.cells.values())
            by_state = {}
            for r in m.cells.values():
                by_state.setdefault(repr(r.state()), []).append(r)
            pairs = [(c, by_state[repr(cell_state(c))]) for c in got]
            for c, recs in pairs[:4]:
                if len(recs) == 1:
                    self.keep("cell_objs", (c, recs[0]))
            return
        assert [cell_state(c) for c in got] == [r.state() for r in recs]
        for c, r in list(zip(got, recs))[:4]:
            self.keep("cell_objs", (c, r))

    @precondition(lambda self: self.cell_objs)
    @rule(pick=PICK, field=st.sampled_from(["value", "formula", "style", "hidden_value"]), text=cell_texts)
    def set_through_cell(self, pick, field, text):
        c, rec = choose(self.cell_objs, pick)
        setattr(c, field, text)
        if field == "value":
            rec.write(classify(text))
        elif field == "formula":
            rec.formula, rec.dtype = text, "f"
        elif field == "style":
            rec.style = text
        else:
            rec.hidden = text

    @precondition(lambda self: self.cell_objs)
    @rule(pick=PICK, data=st.data(), method=st.sampled_from(["number", "integer", "bool", "datetime"]))
    def typed_setter(self, pick, data, method):
        c, rec = choose(self.cell_objs, pick)
        if method == "number":
            x = data.draw(numbers)
            c.set_value_number(x)
            rec.write(("num", float(x)))
        elif method == "integer":
            x = data.draw(st.one_of(st.integers(-2**31, 2**31 - 1), st.sampled_from([-2**31, 2**31 - 1])))
            c.set_value_integer(value=x)
            rec.write(("int", x))
        elif method == "bool":
            x = data.draw(bools)
            c.set_value_bool(x)
            rec.write(("bool", bool(x)))
        else:
            x = data.draw(st.one_of(st.datetimes(), st.datetimes().map(
                lambda d: DateTimeSub(d.year, d.month, d.day, d.hour, d.minute, d.second, d.microsecond))))
            c.set_value_datetime(x)
            rec.write(("dt", dt.datetime(x.year, x.month, x.day, x.hour, x.minute, x.second, x.microsecond)))

    @precondition(lambda self: self.sheet_objs)
    @rule(pick=PICK, bounds=st.tuples(ROWS, ROWS, COLS, COLS), as_index=st.booleans())
    def add_merge(self, pick, bounds, as_index):
        s, m = choose(self.sheet_objs, pick)
        args = [Index(b) for b in bounds] if as_index else bounds
        assert s.add_merge_cells(*args) is None
        m.merges.append(bounds)
        assert s.merge_cells == m.merges

    @precondition(lambda self: self.sheet_objs)
    @rule(pick=PICK, row=ROWS, col=COLS, text=free_texts, author=free_texts, harvest=st.booleans())
    def add_comment(self, pick, row, col, text, author, harvest):
        s, m = choose(self.sheet_objs, pick)
        assert s.add_comment(row, col, text, author) is None
        m.notes.append(Note(row, col, text, author))
        if harvest:
            got = s.comments
            assert len(got) == len(m.notes)
            for obj, note in list(zip(got, m.notes))[-3:]:
                self.keep("note_objs", (obj, note))

    @precondition(lambda self: self.note_objs)
    @rule(pick=PICK, field=st.sampled_from(["author", "text"]), text=free_texts)
    def edit_comment(self, pick, field, text):
        obj, note = choose(self.note_objs, pick)
        setattr(obj, field, text)
        setattr(note, field, text)

    @precondition(lambda self: self.sheet_objs)
    @rule(pick=PICK, axis=st.sampled_from(["row", "col"]), row=ROWS, col=COLS, size=numbers, hidden=bools,
          which=st.sampled_from(["size", "hidden"]), probe_row=ROWS, probe_col=COLS)
    def dimension(self, pick, axis, row, col, size, hidden, which, probe_row, probe_col):
        s, m = choose(self.sheet_objs, pick)
        if axis == "row":
            entry = m.rows.setdefault(row, [20.0, False])
            if which == "size":
                s.set_height_row(row, size)
                entry[0] = float(size)
            else:
                s.set_hidden_row(row_num=row, val=hidden)
                entry[1] = bool(hidden)
        else:
            entry = m.cols.setdefault(col, [22.5, False])
            if which == "size":
                s.set_width_column(col_num=col, val=size)
                entry[0] = float(size)
            else:
                s.set_hidden_column(col, hidden)
                entry[1] = bool(hidden)
        height, row_hidden = m.rows.get(probe_row, (20.0, False))
        width, col_hidden = m.cols.get(probe_col, (22.5, False))
        got = (s.get_height_by_row(probe_row), s.get_hidden_by_row(probe_row),
               s.get_width_by_column(probe_col), s.get_hidden_by_column(probe_col))
        assert [type(x) for x in got] == [float, bool, float, bool]
        assert got[1:2] + got[3:] == (row_hidden, col_hidden)
        for x, y in ((got[0], height), (got[2], width)):
            assert x == y or (math.isnan(x) and math.isnan(y))

    @precondition(lambda self: self.sheet_objs)
    @rule(pick=PICK, axis=st.sampled_from(["rows", "cols"]), data=st.data())
    def delete(self, pick, axis, data):
        s, m = choose(self.sheet_objs, pick)
        if axis == "rows":
            idx, amount = data.draw(DELETE_ROWS), data.draw(ROW_AMOUNTS)
            assert s.delete_rows(idx, amount) is None
            m.delete(idx, amount, 0)
        else:
            idx, amount = data.draw(DELETE_COLS), data.draw(COL_AMOUNTS)
            assert s.delete_cols(idx=idx, amount=amount) is None
            m.delete(idx, amount, 1)

    @precondition(lambda self: self.sheet_objs)
    @rule(pick=PICK, via=st.sampled_from(["cell", "delete_rows", "delete_cols", "merge", "comment"]),
          row=ROWS, col=COLS, text=cell_texts, n=st.integers(0, 3))
    def write_during_conversion(self, pick, via, row, col, text, n):
        """An argument whose __index__ writes to the sheet: conversion runs before any lock.

        For the calls that claim the object exclusively the hook goes through a second Sheet
        object for the same sheet, which holds no claim.
        """
        s, m = choose(self.sheet_objs, pick)
        o, i = self.owner_of(m)
        other = o.call("get_sheet_index", i)
        writer = other if via in ("merge", "comment") else s
        arg = Index(n, hook=lambda: writer.cell(row, col, text))
        if via == "cell":
            s.cell(arg, col, "after")
            m.write_cell(row, col, text)
            m.write_cell(n, col, "after")
        elif via == "delete_rows":
            s.delete_rows(arg, 1)
            m.write_cell(row, col, text)
            m.delete(n, 1, 0)
        elif via == "delete_cols":
            s.delete_cols(n, arg)
            m.write_cell(row, col, text)
            m.delete(n, n, 1)
        elif via == "merge":
            s.add_merge_cells(1, 2, arg, 4)
            m.write_cell(row, col, text)
            m.merges.append((1, 2, n, 4))
        else:
            s.add_comment(2, arg, "t", "a")
            m.write_cell(row, col, text)
            m.notes.append(Note(2, n, "t", "a"))

    # The tables are drawn by index: their entries are lambdas, whose reprs only make reports long.
    @rule(entry=st.integers(0, len(HOSTILE) - 1), owner=st.integers(0, 1), pick=PICK)
    def hostile(self, entry, owner, pick):
        needs, call, error = HOSTILE[entry]
        o = self.owners[owner]
        s = choose(self.sheet_objs, pick)[0] if self.sheet_objs else None
        c = choose(self.cell_objs, pick)[0] if self.cell_objs else None
        n = choose(self.note_objs, pick)[0] if self.note_objs else None
        if ("s" in needs and s is None) or ("c" in needs and c is None) or ("n" in needs and n is None):
            return
        before = self.documents()
        cells_before = [cell_state(x) for x, _ in self.cell_objs]
        try:
            call(o, s, c, n)
        except error:
            pass
        else:
            raise AssertionError(f"no {error.__name__}")
        assert self.documents() == before
        assert [cell_state(x) for x, _ in self.cell_objs] == cells_before

    # --- reading back

    @precondition(lambda self: self.sheet_objs)
    @rule(pick=PICK, at=st.tuples(ROWS, COLS), probe=cell_texts, pattern=patterns, bounds=st.tuples(ROWS, ROWS),
          cbounds=st.tuples(COLS, COLS), stop=st.tuples(ROWS, COLS), after=patterns, ref=st.tuples(
              st.sampled_from(["", "$"]), st.booleans(), st.sampled_from(["", "$"]), st.sampled_from(["", "0"]),
              st.sampled_from(["", " x", "9"])))
    def query_sheet(self, pick, at, probe, pattern, bounds, cbounds, stop, after, ref):
        s, m = choose(self.sheet_objs, pick)
        keys = list(m.cells)
        assert (s.max_row, s.max_column) == (max((k[0] for k in keys), default=0),
                                             max((k[1] for k in keys), default=0))
        assert repr(s) == f"Sheet ({m.name}) cells: {len(keys)}"
        assert [cell_state(c) for c in s.cells] == [r.state() for r in m.sorted_cells()]
        rec = m.cells.get(at)
        assert s.get_value_cell(*at) == ("" if rec is None else text_form(rec.value))
        assert s.find_value_by_coords(row=at[0], col=at[1]) == (None if rec is None else text_form(rec.value))

        # The range query reads the keys; the scans read the records, in the cell map's own order,
        # which is unspecified: lists are compared as bags, single results by membership.
        lo, hi = bounds
        clo, chi = cbounds
        in_range = [m.cells[k] for k in sorted(m.cells) if lo <= k[0] <= hi and clo <= k[1] <= chi]
        assert [cell_state(c) for c in s.get_cells_by_range(lo, hi, clo, chi)] == [r.state() for r in in_range]
        order = list(m.cells.values())

        def states(found):
            return bag(cell_state(c) for c in found)

        def expect(recs):
            return bag(r.state() for r in recs)

        def one(found, recs):
            if found is None:
                assert not recs
            else:
                assert repr(cell_state(found)) in {repr(r.state()) for r in recs}

        same = [r for r in order if strip(text_form(r.value)) == strip(probe)]
        assert states(s.find_cells_by_str(probe)) == expect(same)
        one(s.find_cell_by_str(value=probe), same)
        assert states(s.find_cells_range_rows(lo, hi)) == expect([r for r in order if lo <= r.row <= hi])
        assert states(s.find_cells_range_cols(clo, chi)) == expect([r for r in order if clo <= r.col <= chi])
        dollar1, lower, dollar2, zero, tail = ref
        target = rec if rec is not None else (order[0] if order else Rec(at[0], at[1]))
        letters = column_letters(target.col)
        text = dollar1 + (letters.lower() if lower else letters) + dollar2 + zero + str(target.row) + tail
        named = parse_reference(text)
        one(s.find_cell_by_letter(text), [r for r in order if named == (r.row, r.col)])
        if not compiles(pattern):
            for call in (lambda: s.find_cells_by_regex(pattern), lambda: s.find_cell_by_regex(pattern),
                         lambda: s.find_cells_multi_regex("a", pattern)):
                try:
                    call()
                except RuntimeError:
                    continue
                raise AssertionError(f"{pattern!r} compiled")
            return
        hits = [r for r in order if rx(pattern, text_form(r.value))]
        assert states(s.find_cells_by_regex(pattern)) == expect(hits)
        one(s.find_cell_by_regex(pattern), hits)
        assert states(s.find_cells_for_cols_by_regex(pattern, stop[0])) == expect(
            [r for r in hits if r.row <= stop[0]])
        assert states(s.find_cells_for_rows_by_regex(regex=pattern, col_stop=stop[1])) == expect(
            [r for r in hits if r.col <= stop[1]])
        if not compiles(after):
            return
        # The anchor searches walk the sheet sorted by key; rows of anchors and cells are the records'.
        row_major = m.sorted_cells()
        found = anchors(row_major, pattern, after, lambda r: text_form(r.value))
        assert [cell_state(c) for c in s.find_cells_multi_regex(pattern, after)] == [r.state() for r in found]
        assert [cell_state(c) for c in s.find_cells_between_regex(before_regex=pattern, after_regex=after)] == [
            r.state() for r in section(row_major, found, lambda r: r.row)]

    # --- after every step

    @invariant()
    def documents_match_model(self):
        for o, predicted in zip(self.owners, self.predicted()):
            text = o.obj.to_json()
            assert json.loads(text) == predicted
            assert o.obj.to_dict() == predicted
            assert repr(o.obj).endswith(f", sheets: {len(o.sheets)}")

    @invariant()
    def live_objects_match_model(self):
        for c, rec in self.cell_objs:
            assert cell_state(c) == rec.state()
        for obj, note in self.note_objs:
            assert (obj.row, obj.column, obj.coordinate, obj.author, obj.text) == \
                (note.row, note.col, (note.row, note.col), note.author, note.text)


def anchors(items, before, after, text_of):
    """The opening and closing anchors, in scan order."""
    opened, out = False, []
    for x in items:
        s = text_of(x)
        if rx(before, s) and not opened:
            opened = True
            out.append(x)
        elif rx(after, s) and opened:
            opened = False
            out.append(x)
    return out


def section(items, found, row_of):
    """The cells of the rows of the first section; to the last row when it never closes."""
    rows = [row_of(x) for x in found]
    if not rows:
        return []
    hi = rows[1] if len(rows) > 1 else None
    return [x for x in items if rows[0] <= row_of(x) and (hi is None or row_of(x) <= hi)]


# ---------------------------------------------------------------------------------------------
# The read-only model.
#
# A description is generated as a plan (plain tuples) and built into Python objects twice: one
# copy is read by the reference below, the other is handed to the module. Hooks in the objects run
# on both copies alike, so a hook that changes the list being converted does the same to both.

class LoudInt(int):
    def __str__(self):
        return "loud int"


class LoudFloat(float):
    def __str__(self):
        return "loud float"


class LoudStr(str):
    def __str__(self):
        return "loud str"


class Items(list):
    def __str__(self):
        return "loud list"


class Entries(dict):
    """A description read by item access; `hooks` run when their key is read."""

    def __getitem__(self, key):
        hook = self.hooks.get(key)
        if hook:
            hook()
        return super().__getitem__(key)


class Attrs:
    """A description read by attribute access."""

    def __init__(self, entries, hooks):
        self._entries, self._hooks = entries, hooks

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        hook = self._hooks.get(name)
        if hook:
            hook()
        try:
            return self._entries[name]
        except KeyError:
            raise AttributeError(name) from None


class Shown:
    """Converted through str(); `hook` runs first and may raise or change the list."""

    def __init__(self, text, hook=None):
        self.text, self.hook = text, hook

    def __str__(self):
        if self.hook:
            self.hook()
        return self.text


OTHERS = [(1, "a"), {"k": None}, dt.datetime(2024, 1, 2, 3, 4, 5), decimal.Decimal("1.50"), dt.date(2024, 2, 29),
          b"x", range(2), 1j]
CELL_KEYS = ["row", "column", "value", "formula", "data_type", "style_id"]
SHEET_KEYS = ["name", "sheet_state", "merge_cells", "cells"]


class Target:
    """The list that the hooks of its items act on."""
    cells = None


class Build:
    """Builds the objects of a plan, tracking each one that can be weakly referenced."""

    def __init__(self, live):
        self.live = live          # (ReadableCell, RCell) pairs that plans may name
        self.target = Target()    # the list whose items are being built
        self.targets = [self.target]
        self.loops = []
        self.refs = []

    def track(self, obj):
        self.refs.append(weakref.ref(obj))
        return obj

    def hook(self, action):
        target = self.target

        def run():
            cells = target.cells
            if action == "clear":
                cells.clear()
            elif action == "shrink":
                del cells[1:]
            elif action == "drop_first":
                del cells[:1]
            elif action == "extend":
                cells.extend(self.plain(8, i) for i in range(3))
            elif action == "reverse":
                cells.reverse()
            elif action == "replace":
                cells[:] = [self.plain(9, i) for i in range(2)]
            else:
                raise Marker(action)
        return run

    @staticmethod
    def plain(row, col):
        return {"row": row, "column": col, "value": f"new {col}", "formula": None, "data_type": "s",
                "style_id": None}

    def value(self, plan):
        kind = plan[0]
        if kind == "none":
            return None
        if kind in ("bool", "int", "float", "str"):
            return plan[1]
        if kind == "loud":
            return {int: LoudInt, float: LoudFloat, str: LoudStr}[type(plan[1])](plan[1])
        if kind == "shown":
            return self.track(Shown(plan[1], self.hook(plan[2]) if plan[2] else None))
        if kind == "other":
            return OTHERS[plan[1]]
        items = [self.value(p) for p in plan[1]]
        if kind == "items":
            return self.track(Items(items))
        if kind == "loop":
            items.insert(plan[2] % (len(items) + 1), items)
            self.loops.append(items)
        return items

    def record(self, plan, keys):
        """A cell or sheet description: (access, {key: plan}, {key: action})."""
        access, entries, hooks = plan
        built = {k: self.value(p) if k != "cells" else p for k, p in entries.items()}
        if "cells" in built:
            built["cells"] = self.cell_list(built["cells"])
        hooks = {k: self.hook(a) for k, a in hooks.items()}
        if access == "dict":
            return {k: built[k] for k in keys + ["hidden_value"] if k in built}
        if access == "entries":
            obj = Entries(built)
            obj.hooks = hooks
            return self.track(obj)
        return self.track(Attrs(built, hooks))

    def cell_list(self, plan):
        kind, items = plan
        if kind == "none":
            return None
        if kind == "value":
            return self.value(items)
        outer, self.target = self.target, Target()
        self.targets.append(self.target)
        out = [self.live[p[1] % len(self.live)][0] if p[0] == "live" else self.record(p, CELL_KEYS)
               for p in items]
        cells = tuple(out) if kind == "tuple" else self.track(Items(out)) if kind == "items" else out
        self.target.cells, self.target = cells, outer
        return cells

    def release(self):
        """Drop the lists that hooks refer to, then check that nothing built is still alive."""
        for target in self.targets:
            target.cells = None
        for loop in self.loops:
            loop.clear()
        return all(r() is None for r in self.refs)


# The reference reading of descriptions.

def read_value(v, path=()):
    """Sort a Python object into (kind, content) as the conversion does, raising as it would."""
    if v is None:
        return ("none", None)
    if type(v) is bool:
        return ("bool", v)
    if isinstance(v, int):
        if not -2**63 <= v < 2**63:
            raise OverflowError
        return ("int", int(v))
    if isinstance(v, float):
        return ("float", float(v))
    if isinstance(v, str):
        text = str.__str__(v)
    elif isinstance(v, list):
        if any(v is p for p in path):
            raise RecursionError
        return ("list", [read_value(x, path + (v,)) for x in list.copy(v)])
    else:
        text = str(v)
    text.encode()
    return ("text", text)


def text_rule(kind):
    k, p = kind
    if k == "none":
        return ""
    if k == "bool":
        return "true" if p else "false"
    if k == "int":
        return str(p)
    if k == "float":
        return float_text(p)
    if k == "list":
        return "[" + ", ".join(map(text_rule, p)) + "]"
    return p


def optional_text(kind):
    return None if kind[0] == "none" else text_rule(kind)


def number_rule(kind, bits):
    k, p = kind
    top = (1 << bits) - 1
    if k in ("none", "list"):
        return 0
    if k in ("bool", "int"):
        return int(p) & top
    if k == "float":
        if math.isnan(p) or p <= -1:
            return 0
        return top if p >= top + 1 else int(p)
    return int(p) if re.fullmatch(r"\+?[0-9]+", p, re.ASCII) and int(p) <= top else 0


def entry(obj, key):
    return obj[key] if isinstance(obj, dict) else getattr(obj, key)


class RCell:
    def __init__(self, row, col, text, formula, style, dtype, kind):
        self.row, self.col, self.text = row, col, text
        self.state = (row, col, letter(row, col), text, formula, style, dtype,
                      formula is not None and dtype == "f", flags((kind, None)))


def read_cell(obj):
    row = number_rule(read_value(entry(obj, "row")), 32)
    col = number_rule(read_value(entry(obj, "column")), 16)
    value = optional_text(read_value(entry(obj, "value")))
    formula = optional_text(read_value(entry(obj, "formula")))
    dtype = text_rule(read_value(entry(obj, "data_type")))
    style = optional_text(read_value(entry(obj, "style_id")))
    if value is None:
        kind, shown = "empty", ""
    elif dtype == "s":
        kind, shown = "str", value
    else:
        classified = classify(value)
        kind, shown = classified[0], text_form(classified)
    return RCell(row, col, shown, formula, style, dtype, kind)


def read_list(cells, live, take_live):
    """Items in order, up to the shorter of the starting and the current length."""
    if not isinstance(cells, list):
        raise TypeError
    out, start, i = [], len(cells), 0
    while i < min(start, len(cells)):
        item = cells[i]
        if take_live and type(item) is readable.ReadableCell:
            out.append(live[id(item)])
        else:
            out.append(read_cell(item))
        i += 1
    return out


class RSheet:
    def __init__(self, name, state, merges, cells):
        self.name, self.state, self.merges, self.cells = name, state, merges, cells

    def sorted_cells(self):
        return [self.cells[k] for k in sorted(self.cells)]

    def summary(self):
        return (self.name, self.state, max((k[0] for k in self.cells), default=0),
                max((k[1] for k in self.cells), default=0), [c.state for c in self.sorted_cells()], self.merges,
                f"ReadableSheet ({self.name}) cells: {len(self.cells)}")


def read_merges(raw):
    # Anything but a list gives no ranges and is not even converted; a list is converted whole.
    if not isinstance(raw, list):
        return []
    kind = read_value(raw)
    out = []
    for item in kind[1]:
        if item[0] == "list":
            n = [number_rule(x, 32) for x in item[1][:4]] + [0] * 4
            out.append((n[0], n[1], n[2] & 0xFFFF, n[3] & 0xFFFF))
        else:
            out.append((number_rule(item, 32), 0, 0, 0))
    return out


def read_sheet(obj):
    name = text_rule(read_value(entry(obj, "name")))
    state = text_rule(read_value(entry(obj, "sheet_state")))
    merges = read_merges(entry(obj, "merge_cells"))
    cells = {}
    for c in read_list(entry(obj, "cells"), {}, False):
        cells[(c.row, c.col)] = c
    return RSheet(name, state, merges, cells)


def read_sheets(sheets):
    if not isinstance(sheets, list):
        raise TypeError
    return [read_sheet(s) for s in sheets]


def rcell_state(c):
    return (c.row, c.column, c.letter, c.value, c.formula, c.style, c.data_type, c.is_formula,
            tuple(getattr(c, p) for p in IS_PROPERTIES))


def rsheet_summary(s):
    return (s.name, s.sheet_state, s.max_row, s.max_column, [rcell_state(c) for c in s.cells], s.merge_cells,
            repr(s))


def outcome(call):
    """(result, None) or (None, (exception type, args)); nothing of the exception is kept."""
    try:
        return call(), None
    except Exception as exc:  # noqa: BLE001 - every failure is compared with the reference
        return None, (type(exc), exc.args if isinstance(exc, (KeyError, Marker)) else None)


def same_failure(got, expected):
    assert got is not None, f"expected {expected[0].__name__}"
    assert got[0] is expected[0] or issubclass(got[0], expected[0]), (got, expected)
    if expected[1] is not None:
        assert got[1] == expected[1]


# Plans. A generated description converts cleanly; then, in about half the cases, one fault is put
# at one place in it: a missing entry, a value that cannot be converted, a list that is a tuple, or a
# hook that raises. Hooks that change the list being converted are not faults and come on their own.

SMALL_INTS = st.sampled_from([0, 1, 2, 3, 4, 5, -1, 65535, 65536, 70000, 2**32 - 1, 2**32, 2**63 - 1, -2**63])
NUMBER_TEXTS = st.sampled_from(["1", "+2", "3", " 3", "-1", "70000", "65535", "4294967295", "4294967296", "",
                                "+", "2.0", "١"])
scalar_plans = st.one_of(
    st.just(("none",)),
    st.booleans().map(lambda b: ("bool", b)),
    SMALL_INTS.map(lambda n: ("int", n)),
    st.integers(-2**63, 2**63 - 1).map(lambda n: ("int", n)),
    st.floats().map(lambda x: ("float", x)),
    st.sampled_from([65535.99, 65536.0, 4294967295.5, -0.5, -0.0, 1e20, 1e-7, 2.5]).map(lambda x: ("float", x)),
    cell_texts.map(lambda s: ("str", s)),
    NUMBER_TEXTS.map(lambda s: ("str", s)),
    st.sampled_from([7, 2.0, "12"]).map(lambda x: ("loud", x)),
    st.sampled_from(["5", "a", "2024-01-02 03:04:05"]).map(lambda s: ("shown", s, None)),
    st.integers(0, len(OTHERS) - 1).map(lambda i: ("other", i)),
)
value_plans = st.recursive(scalar_plans, lambda inner: st.tuples(st.sampled_from(["list", "list", "items"]),
                                                                 st.lists(inner, max_size=3)), max_leaves=4)
# Values that make a conversion fail: ints past 64 bits (also of a subclass), lone surrogates, str()
# raising, a list that contains itself, each also inside a list after an item that converts.
BAD_VALUES = [("int", 2**63), ("int", -2**63 - 1), ("loud", 2**64), ("int", 10**30), ("str", "a\ud800"),
              ("shown", "x", "raise"), ("loop", [("str", "a")], 1), ("loop", [], 0)]
bad_values = st.builds(lambda bad, nest: ("list", [("str", "a"), bad]) if nest else bad,
                       st.sampled_from(BAD_VALUES), st.booleans())
# Each entry: mostly a plain value of its kind, else any value (drawing those is what costs time).
ROW_PLANS = st.one_of(st.sampled_from([1, 2, 3, 4]).map(lambda n: ("int", n)), scalar_plans, value_plans)
COL_PLANS = st.one_of(st.sampled_from([1, 2, 3]).map(lambda n: ("int", n)), scalar_plans, value_plans)
TEXT_PLANS = st.one_of(st.sampled_from(["a", "ab", "b1", "1", "1.5", "", "TRUE", " a "]).map(lambda s: ("str", s)),
                       scalar_plans, value_plans)
DTYPE_PLANS = st.one_of(st.sampled_from(["s", "n", "b", "f", "d", "", "S"]).map(lambda s: ("str", s)), scalar_plans)
OPTIONAL_PLANS = st.one_of(st.just(("none",)), scalar_plans)
ACCESS = st.sampled_from(["dict", "entries", "attrs"])
MOVES = ["clear", "shrink", "drop_first", "extend", "reverse", "replace"]

# A cell: (access, entries, hooks). Some cells change the list they are in while an entry or the
# str() of their value is read.
cell_plans = st.builds(
    lambda access, entries, move, key, in_value, extra: (
        access,
        {**entries, **({"value": ("shown", "1", move)} if move and in_value else {}),
         **({"hidden_value": extra} if extra else {})},
        {key: move} if move and not in_value and access != "dict" else {}),
    ACCESS, st.fixed_dictionaries({"row": ROW_PLANS, "column": COL_PLANS, "value": TEXT_PLANS,
                                   "formula": OPTIONAL_PLANS, "data_type": DTYPE_PLANS, "style_id": OPTIONAL_PLANS}),
    st.one_of(st.none(), st.sampled_from(MOVES)), st.sampled_from(CELL_KEYS), st.booleans(),
    st.one_of(st.none(), value_plans))
LIST_KINDS = st.sampled_from(["list", "list", "items"])
SHEET_NAMES = st.one_of(st.sampled_from(["Data", "data", "S", "", "Data "]).map(lambda s: ("str", s)), value_plans)
MERGE_PLANS = st.one_of(st.just(("none",)), st.lists(st.one_of(
    st.lists(st.one_of(SMALL_INTS.map(lambda n: ("int", n)), scalar_plans), max_size=5).map(lambda i: ("list", i)),
    scalar_plans), max_size=3).map(lambda items: ("list", items)), value_plans)
sheet_plans = st.builds(lambda access, entries: (access, entries, {}), ACCESS, st.fixed_dictionaries({
    "name": SHEET_NAMES, "sheet_state": TEXT_PLANS, "merge_cells": MERGE_PLANS,
    "cells": st.tuples(LIST_KINDS, st.lists(cell_plans, max_size=4))}))
faults = st.one_of(st.none(), st.tuples(st.sampled_from(["missing", "value", "tuple", "raise"]),
                                        st.integers(0, 99), st.integers(0, 5), bad_values))


def records_of(plan):
    """The records of a finder or search plan, sheets before their cells, with their parent list."""
    out = []
    for p in plan[1]:
        if p[0] == "live":
            continue
        out.append((p, plan))
        if "cells" in p[1]:
            out += [(c, p[1]["cells"]) for c in p[1]["cells"][1] if c[0] != "live"]
    return out


def with_fault(plan, fault):
    """A copy of `plan` with one fault at the place the fault names."""
    if fault is None:
        return plan
    kind, where, key_at, bad = fault
    if kind == "tuple" and where % 3 == 0:
        return ("tuple", plan[1])
    records = records_of(plan)
    if not records:
        return plan
    target, parent = records[where % len(records)]
    access, entries, hooks = target
    key = list(entries)[key_at % len(entries)]
    entries, hooks = dict(entries), dict(hooks)
    if kind == "missing":
        del entries[key]
    elif kind == "value":
        entries[key] = ("value", bad) if key == "cells" else bad
    elif kind == "raise" and access != "dict":
        hooks[key] = "raise"
    elif kind == "tuple" and "cells" in entries:
        entries["cells"] = ("tuple", entries["cells"][1]) if key_at % 2 else ("none", None)
    else:
        entries["value" if "value" in entries else "name"] = ("shown", "x", "raise")
    fixed = (access, entries, hooks)

    def swap(p):
        if p is target:
            return fixed
        if p[0] != "live" and "cells" in p[1] and p[1]["cells"] is not None and p[1]["cells"][0] != "none":
            cells = p[1]["cells"]
            return (p[0], {**p[1], "cells": (cells[0], [swap(c) for c in cells[1]])}, p[2])
        return p

    return (plan[0], [swap(p) for p in plan[1]])


# The rules draw these inside (data.draw), so that reports do not spell out the nested strategies.
finder_plans = st.builds(with_fault, st.tuples(LIST_KINDS, st.lists(sheet_plans, min_size=1, max_size=3)), faults)
search_list_plans = st.builds(with_fault, st.tuples(LIST_KINDS, st.lists(
    st.one_of(cell_plans, st.integers(0, 63).map(lambda i: ("live", i))), max_size=5)), faults)


def module_searches(pattern, after, probe, at, bounds, cbounds, picks, ref_text):
    """(name, call taking cells, reference taking the converted list) for every module-level search."""
    (row, col), (lo, hi), (clo, chi) = at, bounds, cbounds
    named = parse_reference(ref_text)
    cols = [p & 0xFFFF for p in picks]

    def first(cells):
        return cells[0] if cells else None

    return [
        ("find_cells_by_str", lambda c: readable.find_cells_by_str(probe, c),
         lambda L: [x for x in L if strip(x.text) == strip(probe)]),
        ("find_cell_by_str", lambda c: readable.find_cell_by_str(value=probe, cells=c),
         lambda L: first([x for x in L if strip(x.text) == strip(probe)])),
        ("find_cells_by_regex", lambda c: readable.find_cells_by_regex(pattern, c),
         lambda L: [x for x in L if rx(pattern, x.text)]),
        ("find_cell_by_regex", lambda c: readable.find_cell_by_regex(pattern, c),
         lambda L: first([x for x in L if rx(pattern, x.text)])),
        ("find_cell_by_coords", lambda c: readable.find_cell_by_coords(row, col, c),
         lambda L: first([x for x in L if (x.row, x.col) == (row, col)])),
        ("find_value_by_coords", lambda c: readable.find_value_by_coords(row, col, cells=c),
         lambda L: next((x.text for x in L if (x.row, x.col) == (row, col)), None)),
        ("find_cell_by_letter", lambda c: readable.find_cell_by_letter(ref_text, c),
         lambda L: first([x for x in L if named == (x.row, x.col)])),
        ("find_cells_range_rows", lambda c: readable.find_cells_range_rows(lo, hi, c),
         lambda L: [x for x in L if lo <= x.row <= hi]),
        ("find_cells_range_cols", lambda c: readable.find_cells_range_cols(start_col=clo, end_col=chi, cells=c),
         lambda L: [x for x in L if clo <= x.col <= chi]),
        ("find_cells_for_cols_by_regex", lambda c: readable.find_cells_for_cols_by_regex(pattern, hi, c),
         lambda L: [x for x in L if x.row <= hi and rx(pattern, x.text)]),
        ("find_cells_for_rows_by_regex", lambda c: readable.find_cells_for_rows_by_regex(pattern, chi, c),
         lambda L: [x for x in L if x.col <= chi and rx(pattern, x.text)]),
        ("find_cells_multi_regex", lambda c: readable.find_cells_multi_regex(pattern, after, c),
         lambda L: anchors(L, pattern, after, lambda x: x.text)),
        ("find_cells_between_regex", lambda c: readable.find_cells_between_regex(pattern, after, c),
         lambda L: section(L, anchors(L, pattern, after, lambda x: x.text), lambda x: x.row)),
        ("find_values_by_col_rows", lambda c: readable.find_values_by_col_rows(col, picks, c),
         lambda L: [x.text for x in L if x.col == col and x.row in picks]),
        ("find_values_by_row_cols", lambda c: readable.find_values_by_row_cols(row, tuple(cols), c),
         lambda L: [x.text for x in L if x.row == row and x.col in cols]),
    ]


def patterns_compile(name, pattern, after):
    if name in ("find_cells_multi_regex", "find_cells_between_regex"):
        return compiles(pattern) and compiles(after)
    return "regex" not in name or compiles(pattern)


def shown(result):
    """Module results in reference form: cell states, texts or None."""
    if result is None or isinstance(result, str):
        return result
    if isinstance(result, list):
        return [shown(x) for x in result]
    return rcell_state(result)


def expected_shown(result):
    if result is None or isinstance(result, str):
        return result
    if isinstance(result, list):
        return [expected_shown(x) for x in result]
    return result.state


SHEET_ROWS = st.sampled_from([0, 1, 2, 3, 4, 5, MAX_ROW])
SHEET_COLS = st.sampled_from([0, 1, 2, 3, 65535])
QUERY_TEXTS = st.one_of(st.sampled_from(["a", "ab", "1", "1.5", "", " ", "true", "TRUE"]), cell_texts)

HOSTILE_READABLE = [
    (lambda f, s, c: f.get_sheet_index(2**31), OverflowError),
    (lambda f, s, c: f.get_sheet_index("0"), TypeError),
    (lambda f, s, c: f.find_sheet_by_name(None), TypeError),
    (lambda f, s, c: f.find_sheet_by_regex("("), RuntimeError),
    (lambda f, s, c: f.get_sheets_with_names("Data"), TypeError),
    (lambda f, s, c: f.get_sheets_without_names(["Data", 1]), TypeError),
    (lambda f, s, c: setattr(f, "sheets", []), AttributeError),
    (lambda f, s, c: s.get_cells_by_range(start_col=-1), OverflowError),
    (lambda f, s, c: s.get_cells_by_range(end_row=1.0), TypeError),
    (lambda f, s, c: s.get_value_cell(2**32, 1), OverflowError),
    (lambda f, s, c: s.find_cell_by_coords(1, 65536), OverflowError),
    (lambda f, s, c: s.find_values_by_col_rows(1, "12"), TypeError),
    (lambda f, s, c: s.find_values_by_row_cols(1, [1, -1]), OverflowError),
    (lambda f, s, c: s.find_values_by_row_cols(1, {1}), TypeError),
    (lambda f, s, c: s.find_cells_multi_regex("a", "("), RuntimeError),
    (lambda f, s, c: setattr(s, "name", "x"), AttributeError),
    (lambda f, s, c: readable.find_cells_by_regex("a", tuple(s.cells)), TypeError),
    (lambda f, s, c: readable.find_cells_by_regex("(", s.cells), RuntimeError),
    # A ReadableCell is taken over by the searches but not read as a description of a sheet's cell,
    # and a Cell of a workbook is no description either.
    (lambda f, s, c: readable.Finder([{"name": "a", "sheet_state": "", "merge_cells": None, "cells": [c]}]),
     AttributeError),
    (lambda f, s, c: readable.find_cells_by_str("a", [c, t.Book().add_sheet("S").cell(1, 1, "a")]), AttributeError),
    (lambda f, s, c: readable.ReadableCell(), TypeError),
    (lambda f, s, c: readable.ReadableSheet(), TypeError),
]


class ReadableMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.finders = []      # (Finder, [RSheet])
        self.sheet_objs = []   # (ReadableSheet, RSheet)
        self.cell_objs = []    # (ReadableCell, RCell)

    keep = WorkbookMachine.keep

    def converted(self, plan, build_into, read, live_cells):
        """The reference reading of one copy of the plan: (result, None) or (None, failure)."""
        ref_build = Build(live_cells)
        ref_obj = build_into(ref_build, plan)
        live = {id(c): m for c, m in live_cells}
        expected, expected_error = outcome(lambda: read(ref_obj, live))
        del ref_obj
        ref_build.release()
        return expected, expected_error

    @rule(data=st.data(), maker=st.sampled_from(["Finder", "create_finder", "keyword"]))
    def build_finder(self, data, maker):
        plan = data.draw(finder_plans, label="plan")

        def build(b, p):
            kind, sheets = p
            out = [b.record(s, SHEET_KEYS) for s in sheets]
            return tuple(out) if kind == "tuple" else b.track(Items(out)) if kind == "items" else out

        expected, error = self.converted(plan, build, lambda obj, live: read_sheets(obj), [])
        b = Build([])
        sheets = build(b, plan)
        make = {"Finder": readable.Finder, "create_finder": readable.create_finder,
                "keyword": lambda x: readable.Finder(sheets=x)}[maker]
        finder, got_error = outcome(lambda: make(sheets))
        del sheets
        # The descriptions are not kept, neither after a failure nor by a Finder.
        assert b.release()
        if error is not None:
            same_failure(got_error, error)
            return
        assert got_error is None, got_error
        assert type(finder) is readable.Finder and repr(finder) == f"Finder, sheets: {len(expected)}"
        got = finder.sheets
        assert [rsheet_summary(s) for s in got] == [m.summary() for m in expected]
        self.keep("finders", (finder, expected))
        for s, m in zip(got, expected):
            self.keep("sheet_objs", (s, m))
            for c, r in list(zip(s.cells, m.sorted_cells()))[:3]:
                self.keep("cell_objs", (c, r))

    # The rules below return at once while there is nothing for them to query.
    @rule(pick=PICK, pattern=good_patterns, names=st.lists(st.sampled_from(["Data", "data", "S", "", "x"]), max_size=3),
          as_tuple=st.booleans())
    def query_finder(self, pick, pattern, names, as_tuple):
        if not self.finders:
            return
        finder, models = choose(self.finders, pick)

        def check(got, model):
            assert (None if got is None else rsheet_summary(got)) == (None if model is None else model.summary())

        assert [rsheet_summary(s) for s in finder.sheets] == [m.summary() for m in models]
        for idx in range(-1, len(models) + 1):
            check(finder.get_sheet_index(idx), models[idx] if 0 <= idx < len(models) else None)
        check(finder.get_sheet_index(idx=2**31 - 1), None)
        # Names compare exactly; patterns search the names as written, case-sensitively.
        for name in [m.name for m in models] + ["Data", "data", "Data\x00", "DATA"]:
            check(finder.find_sheet_by_name(name), next((m for m in models if m.name == name), None))
        for p in [pattern, "A", "^data$", "(?i)^DATA$", "ata", "^$", "\\d", "(?-i:a)"]:
            check(finder.find_sheet_by_regex(pattern=p), next((m for m in models if re.search(p, m.name)), None))
        arg = tuple(names) if as_tuple else names
        assert [rsheet_summary(s) for s in finder.get_sheets_with_names(arg)] == [
            m.summary() for m in models if m.name in names]
        assert [rsheet_summary(s) for s in finder.get_sheets_without_names(name_list=arg)] == [
            m.summary() for m in models if m.name not in names]

    @rule(pick=PICK, at=st.tuples(SHEET_ROWS, SHEET_COLS), probe=QUERY_TEXTS, pattern=patterns, after=patterns,
          bounds=st.tuples(SHEET_ROWS, SHEET_ROWS), cbounds=st.tuples(SHEET_COLS, SHEET_COLS),
          given=st.lists(st.sampled_from(["omitted", "None", "value"]), min_size=4, max_size=4),
          picks=st.lists(SHEET_ROWS, max_size=3), ref=st.sampled_from(["A1", "b2", "$C$3", "a0", "A", "1", ""]))
    def query_sheet(self, pick, at, probe, pattern, after, bounds, cbounds, given, picks, ref):
        if not self.sheet_objs:
            return
        s, m = choose(self.sheet_objs, pick)
        assert rsheet_summary(s) == m.summary()
        cells = list(m.cells.values())
        rec = m.cells.get(at)
        assert s.get_value_cell(*at) == ("" if rec is None else rec.text)
        assert s.find_value_by_coords(*at) == (None if rec is None else rec.text)
        assert shown(s.find_cell_by_coords(row=at[0], col=at[1])) == (None if rec is None else rec.state)
        (lo, hi), (clo, chi) = bounds, cbounds
        # Each bound is omitted, None (its default) or given.
        bound = [(k, v, d, how) for k, v, d, how in zip(["start_row", "end_row", "start_col", "end_col"],
                                                        [lo, hi, clo, chi], [1, 1048576, 1, 16384], given)]
        kwargs = {k: v if how == "value" else None for k, v, d, how in bound if how != "omitted"}
        r0, r1, c0, c1 = (v if how == "value" else d for k, v, d, how in bound)
        assert shown(s.get_cells_by_range(**kwargs)) == [
            c.state for c in m.sorted_cells() if r0 <= c.row <= r1 and c0 <= c.col <= c1]
        # Scans visit the cell map in no particular order: lists are compared as bags.
        for name, call, reference in module_searches(pattern, after, probe, at, bounds, cbounds, picks, ref):
            if name == "find_cells_multi_regex" or name == "find_cells_between_regex":
                continue
            method = getattr(s, name)
            if not patterns_compile(name, pattern, after):
                try:
                    call_sheet(method, name, pattern, probe, at, bounds, cbounds, picks, ref)
                except RuntimeError:
                    continue
                raise AssertionError(f"{pattern!r} compiled")
            got = call_sheet(method, name, pattern, probe, at, bounds, cbounds, picks, ref)
            want = reference(cells)
            if isinstance(want, list):
                assert bag(shown(got)) == bag(expected_shown(want)), name
            elif name.startswith("find_cell_by_"):
                matches = [x.state for x in cells if reference([x])]
                assert (got is None) == (not matches) and (got is None or rcell_state(got) in matches), name
            else:
                assert got == want, name
        if compiles(pattern) and compiles(after):
            # The anchor searches walk the sheet in row-major order.
            row_major = m.sorted_cells()
            found = anchors(row_major, pattern, after, lambda x: x.text)
            assert shown(s.find_cells_multi_regex(pattern, after)) == [x.state for x in found]
            assert shown(s.find_cells_between_regex(before_regex=pattern, after_regex=after)) == [
                x.state for x in section(row_major, found, lambda x: x.row)]

    @rule(data=st.data(), pattern=patterns, after=patterns, probe=QUERY_TEXTS,
          at=st.tuples(SHEET_ROWS, SHEET_COLS), bounds=st.tuples(SHEET_ROWS, SHEET_ROWS),
          cbounds=st.tuples(SHEET_COLS, SHEET_COLS), picks=st.lists(SHEET_ROWS, max_size=3),
          ref=st.sampled_from(["A1", "b2", "$C$3", "a0", "A", "", "1"]), keep=st.booleans())
    def module_search(self, data, pattern, after, probe, at, bounds, cbounds, picks, ref, keep):
        """Every module-level search over one generated `cells` list, converted anew for each call."""
        plan = data.draw(search_list_plans, label="plan")
        if not self.cell_objs and any(p[0] == "live" for p in plan[1]):
            plan = (plan[0], [p for p in plan[1] if p[0] != "live"])

        def build(b, p):
            return b.cell_list(p)

        live = list(self.cell_objs)
        expected, error = self.converted(plan, build, lambda obj, ids: read_list(obj, ids, True), live)
        results = []
        for name, call, reference in module_searches(pattern, after, probe, at, bounds, cbounds, picks, ref):
            b = Build(live)
            cells = build(b, plan)
            got, got_error = outcome(lambda: call(cells))
            del cells
            assert b.release(), name
            if error is not None:
                # A broken element is reported before a broken pattern.
                same_failure(got_error, error)
                continue
            if not patterns_compile(name, pattern, after):
                same_failure(got_error, (RuntimeError, None))
                continue
            assert got_error is None, (name, got_error)
            assert shown(got) == expected_shown(reference(expected)), name
            if keep and isinstance(got, list):
                results += [(c, r) for c, r in list(zip(got, reference(expected)))[:2] if not isinstance(c, str)]
            del got
        # Cells found in converted lists outlive the lists.
        for pair in results:
            self.keep("cell_objs", pair)

    @rule(entry=st.integers(0, len(HOSTILE_READABLE) - 1), pick=PICK)
    def hostile(self, entry, pick):
        if not (self.cell_objs and self.sheet_objs):
            return
        call, error = HOSTILE_READABLE[entry]
        _, got = outcome(lambda: call(choose(self.finders, pick)[0], choose(self.sheet_objs, pick)[0],
                                      choose(self.cell_objs, pick)[0]))
        same_failure(got, (error, None))

    @invariant()
    def built_objects_unchanged(self):
        for finder, models in self.finders:
            assert [rsheet_summary(s) for s in finder.sheets] == [m.summary() for m in models]
        for s, m in self.sheet_objs:
            assert rsheet_summary(s) == m.summary()
        for c, m in self.cell_objs:
            assert rcell_state(c) == m.state


def call_sheet(method, name, pattern, probe, at, bounds, cbounds, picks, ref):
    """The ReadableSheet form of a module-level search: the same arguments without `cells`."""
    (row, col), (lo, hi), (clo, chi) = at, bounds, cbounds
    args = {
        "find_cells_by_str": (probe,), "find_cell_by_str": (probe,), "find_cells_by_regex": (pattern,),
        "find_cell_by_regex": (pattern,), "find_cell_by_coords": (row, col), "find_value_by_coords": (row, col),
        "find_cell_by_letter": (ref,), "find_cells_range_rows": (lo, hi), "find_cells_range_cols": (clo, chi),
        "find_cells_for_cols_by_regex": (pattern, hi), "find_cells_for_rows_by_regex": (pattern, chi),
        "find_values_by_col_rows": (col, picks), "find_values_by_row_cols": (row, tuple(p & 0xFFFF for p in picks)),
    }[name]
    return method(*args)


WorkbookMachine.TestCase.settings = settings(max_examples=200, stateful_step_count=50, deadline=None,
                                             suppress_health_check=[HealthCheck.too_slow])
TestWorkbook = WorkbookMachine.TestCase
ReadableMachine.TestCase.settings = settings(max_examples=150, stateful_step_count=30, deadline=None,
                                             suppress_health_check=[HealthCheck.too_slow])
TestReadable = ReadableMachine.TestCase
