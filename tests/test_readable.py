"""The read-only model: cell and sheet descriptions converted into records, `ReadableCell`,
`ReadableSheet`, and the rectangular range query on both sheet kinds.

Readable objects exist only through a `Finder`, so every test builds one from plain Python data.
"""
import collections
import datetime as dt
import decimal
import json
import enum
import fractions
import math
import random
import re
import threading
import types
import weakref

import pytest
from hypothesis import given, settings, strategies as st

import _tablomir as t
from conftest import Index, float_text

readable = t.readable

CELL_KEYS = ["row", "column", "value", "formula", "data_type", "style_id"]
SHEET_KEYS = ["name", "sheet_state", "merge_cells", "cells"]
IS_PROPERTIES = ["is_value_bool", "is_value_numeric", "is_value_integer", "is_value_datetime", "is_value_empty"]


def desc(row=1, column=1, value="x", formula=None, data_type="s", style_id=None):
    return {"row": row, "column": column, "value": value, "formula": formula, "data_type": data_type,
            "style_id": style_id}


def sheet_desc(cells=(), name="S", sheet_state="visible", merge_cells=None):
    # A list is used as it is, so tests can watch or change the very list being converted.
    return {"name": name, "sheet_state": sheet_state, "merge_cells": [] if merge_cells is None else merge_cells,
            "cells": cells if isinstance(cells, list) else list(cells)}


def readable_sheet(cells=(), **entries):
    return readable.Finder([sheet_desc(cells, **entries)]).sheets[0]


def one_cell(description):
    cells = readable_sheet([description]).cells
    assert len(cells) == 1
    return cells[0]


def flags(cell):
    return {p for p in IS_PROPERTIES if getattr(cell, p)}


def coords(cells):
    return [(c.row, c.column) for c in cells]


class Text:
    """An object of no special kind: descriptions read it through str()."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class Raising:
    """str() raises a given exception object, so its identity can be checked on arrival."""

    def __init__(self, exc):
        self.exc = exc

    def __str__(self):
        raise self.exc


class LoudInt(int):
    def __str__(self):
        return "not the digits"

    __repr__ = __str__


class LoudFloat(float):
    def __str__(self):
        return "not the digits"

    __repr__ = __str__


class LoudStr(str):
    def __str__(self):
        return "not the characters"


class LoudList(list):
    def __str__(self):
        return "not the items"


class Colour(enum.IntEnum):
    RED = 3


# ---------------------------------------------------------------------------------------------
# The text rule, seen through every text entry of a cell description.

TEXT_RULE = [
    ("abc", "abc"),
    ("", ""),
    ("ü€😀 \t\n", "ü€😀 \t\n"),
    ("a\x00b", "a\x00b"),                                   # NUL is an ordinary character
    (0, "0"),
    (-5, "-5"),
    (2**63 - 1, "9223372036854775807"),
    (-2**63, "-9223372036854775808"),
    (1.5, "1.5"),
    (2.0, "2"),
    (-2.0, "-2"),
    (0.1, "0.1"),
    (1 / 3, "0.3333333333333333"),
    (1e20, "100000000000000000000"),
    (1e-7, "0.0000001"),
    (123456789012345680000.0, "123456789012345680000"),
    (5e-324, "0." + "0" * 323 + "5"),
    (1.7976931348623157e308, "17976931348623157" + "0" * 292),
    (0.0, "0"),
    (-0.0, "-0"),
    (float("nan"), "NaN"),
    (float("inf"), "inf"),
    (float("-inf"), "-inf"),
    (True, "true"),
    (False, "false"),
    ([], "[]"),
    ([1, None, "a"], "[1, , a]"),                         # None inside a list is an empty text
    ([None], "[]"),
    ([[1, [2.0]], [], True, -0.0], "[[1, [2]], [], true, -0]"),
    (["a, b", ""], "[a, b, ]"),                           # items are not quoted
    ([(1, 2), {"k": None}], "[(1, 2), {'k': None}]"),     # other objects inside a list use str()
    ((1, "a"), "(1, 'a')"),                               # tuples are no lists
    ({"a": 1}, "{'a': 1}"),
    (b"x", "b'x'"),
    (decimal.Decimal("1.50"), "1.50"),
    (dt.datetime(2024, 1, 31, 13, 45), "2024-01-31 13:45:00"),
    (Text("from str()"), "from str()"),
    # Subclasses of int, float, str and list keep the rule of their base, whatever str() says.
    (LoudInt(42), "42"),
    (Colour.RED, "3"),
    (LoudFloat(2.5), "2.5"),
    (LoudFloat(1e20), "100000000000000000000"),
    (LoudStr("chars"), "chars"),
    (LoudList([1, LoudInt(2)]), "[1, 2]"),
]


@pytest.mark.parametrize("raw, text", TEXT_RULE)
def test_text_rule_on_every_text_entry(raw, text):
    # data_type "s" keeps the value text as a String, so `value` shows the rule's text unchanged.
    cell = one_cell(desc(value=raw, formula=raw, style_id=raw))
    assert (cell.value, cell.formula, cell.style) == (text, text, text)
    assert one_cell(desc(data_type=raw)).data_type == text


def test_none_is_absent_or_empty_by_entry():
    cell = one_cell(desc(value=None, formula=None, data_type=None, style_id=None))
    assert (cell.value, cell.formula, cell.style, cell.data_type) == ("", None, None, "")
    assert flags(cell) == {"is_value_empty"}


def test_numpy_scalars_follow_their_kind():
    np = pytest.importorskip("numpy")
    # float64 derives from float and gets the float rule; the other scalars are read through str().
    cell = one_cell(desc(value=np.float64(1e20), formula=np.float32(0.5), style_id=np.bool_(True),
                         data_type=np.int64(7)))
    assert (cell.value, cell.formula, cell.style, cell.data_type) == ("100000000000000000000", "0.5", "True", "7")
    assert one_cell(desc(row=np.float64(2.9), column=np.int64(5))).column == 5
    assert one_cell(desc(row=np.float64(2.9))).row == 2


# ---------------------------------------------------------------------------------------------
# The value: String for data_type "s", otherwise the text classification of the value text.

VALUES = [
    # (value entry, data_type entry, value text, True-valued is_ property or None)
    ("TRUE", "s", "TRUE", None),
    (12, "s", "12", None),
    ("", "s", "", None),                                   # an empty String, not Empty
    (None, "s", "", "is_value_empty"),
    (None, "n", "", "is_value_empty"),
    (None, "b", "", "is_value_empty"),
    (1.0, "n", "1", "is_value_integer"),                   # written "1", then classified
    (True, "b", "true", "is_value_bool"),
    (False, "n", "false", "is_value_bool"),                # data_type is not consulted
    ("tRuE", "f", "true", "is_value_bool"),
    ("", "n", "", "is_value_empty"),
    ("12", "n", "12", "is_value_integer"),
    ("12", "S", "12", "is_value_integer"),                 # only exactly "s" keeps the text
    ("12", "s ", "12", "is_value_integer"),
    ("12", "", "12", "is_value_integer"),
    ("12", None, "12", "is_value_integer"),
    ("007", "n", "7", "is_value_integer"),
    (-0.0, "n", "0", "is_value_integer"),                  # "-0" reads as the integer 0
    (2**31 - 1, "n", "2147483647", "is_value_integer"),
    (-2**31, "n", "-2147483648", "is_value_integer"),
    (2**31, "n", "2147483648", "is_value_numeric"),
    (2**63 - 1, "n", "9223372036854776000", "is_value_numeric"),   # shortest digits of the double
    (2**63 - 1, "s", "9223372036854775807", None),
    (2.5, "n", "2.5", "is_value_numeric"),
    (1e20, "n", "100000000000000000000", "is_value_numeric"),
    (float("nan"), "n", "NaN", "is_value_numeric"),
    (float("-inf"), "n", "-inf", "is_value_numeric"),
    ("1e400", "n", "inf", "is_value_numeric"),
    (decimal.Decimal("1.50"), "n", "1.5", "is_value_numeric"),
    (fractions.Fraction(7), "n", "7", "is_value_integer"),
    ("2024-01-31 13:45:00", "d", "2024-01-31 13:45:00", "is_value_datetime"),
    (dt.datetime(2024, 2, 29, 23, 59, 59), "n", "2024-02-29 23:59:59", "is_value_datetime"),
    ("2024-02-30 00:00:00", "d", "2024-02-30 00:00:00", None),
    ("2024-01-31", "d", "2024-01-31", None),
    ("yes", "n", "yes", None),                             # a String that keeps data_type "n"
    (" 12", "n", " 12", None),
    ([1, None, "a"], "n", "[1, , a]", None),
    ([1], "n", "[1]", None),
]


@pytest.mark.parametrize("value, data_type, shown, is_true", VALUES)
def test_value_from_value_text_and_data_type(value, data_type, shown, is_true):
    cell = one_cell(desc(value=value, data_type=data_type))
    assert cell.value == shown
    assert flags(cell) == ({is_true} if is_true else set())
    # The data_type is stored as read, never derived from the value.
    assert cell.data_type == ("" if data_type is None else data_type)


def test_example_description():
    cell = one_cell({"row": "7", "column": 2.9, "value": 1.0, "formula": None, "data_type": "n", "style_id": 3})
    assert (cell.row, cell.column, cell.value, cell.style, cell.formula) == (7, 2, "1", "3", None)
    assert (cell.is_value_integer, cell.is_value_numeric) == (True, False)


@pytest.mark.parametrize("formula, data_type, is_formula", [
    ("=A1", "f", True),
    ("", "f", True),                                       # present, even if empty
    ("=A1", "s", False),
    ("=A1", "F", False),
    ("=A1", "f ", False),
    (None, "f", False),
    (5, "f", True),
])
def test_is_formula_needs_formula_and_exact_code(formula, data_type, is_formula):
    cell = one_cell(desc(value="3", formula=formula, data_type=data_type))
    assert cell.is_formula is is_formula
    assert cell.formula == (None if formula is None else str(formula))
    assert cell.data_type == data_type


def test_hidden_value_is_never_read():
    class NoHidden(dict):
        def __getitem__(self, key):
            if key == "hidden_value":
                raise AssertionError("hidden_value was read")
            return super().__getitem__(key)

    cell = one_cell(NoHidden(desc(value="v"), hidden_value="secret"))
    assert cell.value == "v"


# ---------------------------------------------------------------------------------------------
# The 32-bit rule (rows) and 16-bit rule (columns).

NUMBERS = [
    # (entry, row, column)
    (0, 0, 0),
    (7, 7, 7),
    (65535, 65535, 65535),
    (70000, 70000, 4464),                                  # low bits of an integer
    (-1, 4294967295, 65535),
    (4294967295, 4294967295, 65535),
    (2**32, 0, 0),
    (2**32 + 5, 5, 5),
    (2**40, 0, 0),
    (-2**63, 0, 0),
    (2**63 - 1, 4294967295, 65535),
    (Colour.RED, 3, 3),
    (LoudInt(9), 9, 9),
    (True, 1, 1),
    (False, 0, 0),
    (2.9, 2, 2),                                           # floats truncate toward zero and clamp
    (-0.9, 0, 0),
    (-2.5, 0, 0),
    (70000.0, 70000, 65535),
    (65535.9, 65535, 65535),
    (4294967295.9, 4294967295, 65535),
    (4294967296.0, 4294967295, 65535),
    (1e20, 4294967295, 65535),
    (float("inf"), 4294967295, 65535),
    (float("-inf"), 0, 0),
    (float("nan"), 0, 0),
    (-0.0, 0, 0),
    (LoudFloat(3.7), 3, 3),
    ("7", 7, 7),
    ("+12", 12, 12),
    ("007", 7, 7),
    ("65535", 65535, 65535),
    ("70000", 70000, 0),                                   # texts above the bound give 0
    ("4294967295", 4294967295, 0),
    ("4294967296", 0, 0),
    ("99999999999999999999999", 0, 0),
    ("", 0, 0),
    ("+", 0, 0),
    ("++1", 0, 0),
    ("-1", 0, 0),
    ("-0", 0, 0),
    (" 12", 0, 0),
    ("12 ", 0, 0),
    ("12\n", 0, 0),
    ("1.5", 0, 0),
    ("1e3", 0, 0),
    ("0x10", 0, 0),
    ("1_000", 0, 0),
    ("١٢", 0, 0),                                          # only ASCII digits count
    ("１２", 0, 0),
    (LoudStr("8"), 8, 8),
    (None, 0, 0),
    ([5], 0, 0),
    ([], 0, 0),
    ((5,), 0, 0),                                          # str() gives "(5,)"
    (decimal.Decimal("7"), 7, 7),                          # str() gives "7"
    (decimal.Decimal("7.0"), 0, 0),
    (Text("+40"), 40, 40),
    (Index(5), 0, 0),                                      # __index__ plays no part
    (dt.date(2024, 1, 1), 0, 0),
]


@pytest.mark.parametrize("raw, row, column", NUMBERS)
def test_number_rules(raw, row, column):
    cell = one_cell(desc(row=raw, column=raw))
    assert (cell.row, cell.column) == (row, column)


def test_dicts_keyed_alike_or_not_read_the_same():
    """Literal dicts (interned keys), decoded ones (keys shared between the dicts but not
    interned), dicts in another key order, and a list that mixes them give the same cells."""
    cells = [desc(r, c, f"t{r}.{c}", "=A1" if r % 3 == 0 else None, "s", "st" if c == 2 else None)
             for r in range(1, 60) for c in (1, 2)]
    decoded = json.loads(json.dumps(cells))
    reordered = [dict(reversed(list(d.items()))) for d in decoded]
    mixed = [(cells, decoded, reordered)[i % 3][i] for i in range(len(cells))]

    def shown(descriptions):
        return [(c.row, c.column, c.value, c.formula, c.data_type, c.style)
                for c in readable_sheet(descriptions).cells]

    expected = shown(cells)
    assert len(expected) == len(cells)
    for variant in (decoded, reordered, mixed):
        assert shown(variant) == expected


def refilled(d, order):
    """Empties `d` and fills it again in `order`, under keys equal to the old ones but not the
    same str objects."""
    entries = dict(d)
    d.clear()
    for k in order:
        d["".join(reversed(k[::-1]))] = entries[k]


def moved_to_end(d, *keys):
    for k in keys:
        d[k] = d.pop(k)


@pytest.mark.parametrize("change, expected", [
    (lambda d: d.update(formula="=Z9", style_id="other"), ("s", "=Z9", "other")),
    (lambda d: (moved_to_end(d, "formula"), d.update(data_type="str")), ("str", "=A1", "st")),
    (lambda d: moved_to_end(d, "style_id", "data_type", "formula"), ("s", "=A1", "st")),
    (lambda d: (refilled(d, ["style_id", "data_type", "formula", "value", "column", "row"]),
                d.update(formula="=Q2")), ("s", "=Q2", "st")),
    (lambda d: d.pop("data_type"), KeyError("data_type")),
], ids=["rewritten", "moved and rewritten", "moved", "re-keyed", "removed"])
def test_an_entry_whose_conversion_changes_its_own_description(change, expected):
    """Converting the value runs code that rewrites, moves, re-keys or removes the entries after
    it: each of them is read from the dict as it stands when the conversion reaches it."""
    d = desc(formula="=A1", style_id="st")
    d["value"] = MutatingText(lambda: change(d), "late")
    if isinstance(expected, KeyError):
        with pytest.raises(KeyError) as info:
            one_cell(d)
        assert info.value.args == expected.args
        return
    cell = one_cell(d)
    assert (cell.data_type, cell.value, cell.formula, cell.style) == (expected[0], "late", *expected[1:])


# ---------------------------------------------------------------------------------------------
# A plain-Python statement of the rules, compared on generated values.

def text_rule(v):
    if v is None:
        return ""
    if type(v) is bool:
        return "true" if v else "false"
    if isinstance(v, int):
        return str(int(v))
    if isinstance(v, float):
        return float_text(float(v))
    if isinstance(v, str):
        return str.__str__(v)
    if isinstance(v, list):
        return "[" + ", ".join(text_rule(x) for x in v) + "]"
    return str(v)


def number_rule(v, bits):
    top = (1 << bits) - 1
    if v is None or isinstance(v, list):
        return 0
    if type(v) is bool:
        return int(v)
    if isinstance(v, int):
        return int(v) & top
    if isinstance(v, float):
        if math.isnan(v) or v <= -1:
            return 0
        return top if v >= top + 1 else int(v)
    s = v if isinstance(v, str) else str(v)
    if re.fullmatch(r"\+?[0-9]+", s) and int(s) <= top:
        return int(s)
    return 0


BOUNDARY_INTS = [0, 1, 65535, 65536, 70000, 2**32 - 1, 2**32, 2**32 + 7, -1, -65536, -2**63, 2**63 - 1]
BOUNDARY_FLOATS = [65535.0, 65535.99, 65536.0, 4294967295.0, 4294967295.5, 4294967296.0, -0.99, -1.0, 1e16,
                   2.0**53 + 2, 1e22, 1e-5, 0.1 + 0.2]

scalar_values = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-2**63, 2**63 - 1),
    st.sampled_from(BOUNDARY_INTS),
    st.floats(),
    st.sampled_from(BOUNDARY_FLOATS),
    st.text(st.characters(exclude_categories=["Cs"]), max_size=12),
    st.from_regex(r"[+-]?[0-9]{1,11}", fullmatch=True),
    st.sampled_from(["65535", "65536", "4294967295", "4294967296", "+0", "+", "", "00000000000000000001"]),
)
any_values = st.recursive(scalar_values, lambda inner: st.lists(inner, max_size=4), max_leaves=10)


@settings(deadline=None, max_examples=300)
@given(any_values)
def test_rules_match_reference(v):
    cell = one_cell(desc(row=v, column=v, value=v, formula=v, data_type="s", style_id=v))
    text = text_rule(v)
    assert cell.value == text
    assert cell.formula == cell.style == (None if v is None else text)
    assert (cell.row, cell.column) == (number_rule(v, 32), number_rule(v, 16))


classifiable_texts = st.one_of(
    st.text(st.characters(exclude_categories=["Cs"]), max_size=8),
    st.from_regex(r"[+-]?[0-9]{0,11}(\.[0-9]{0,4})?([eE][+-]?[0-9]{1,3})?", fullmatch=True),
    st.sampled_from(["true", "FALSE", "ﬁ", "nan", "-Infinity", "inf", "1e400", "2024-02-29 23:59:59",
                     "2023-02-29 00:00:00", "2024-01-31 24:00:00", "ß", "+", "-", ".", "e5"]),
)


@settings(deadline=None, max_examples=300)
@given(classifiable_texts)
def test_value_text_classified_as_in_a_cell(text):
    # A value with a data_type other than "s" goes through the same classification as a text
    # written into a Cell.
    cell = t.Book().add_sheet("S").cell(1, 1, text)
    rc = one_cell(desc(value=text, data_type="n"))
    assert (rc.value, flags(rc)) == (cell.value, flags(cell))


# ---------------------------------------------------------------------------------------------
# Reading descriptions: the entries, their order, and failures passed on unchanged.

class RecordingDict(dict):
    def __init__(self, entries, log):
        super().__init__(entries)
        self.log = log

    def __getitem__(self, key):
        self.log.append(key)
        return super().__getitem__(key)


class RecordingObject:
    """Attribute access to `entries`; every attribute read is logged."""

    def __init__(self, entries, log):
        self._entries = entries
        self._log = log

    def __getattr__(self, name):
        self._log.append(name)
        try:
            return self._entries[name]
        except KeyError:
            raise AttributeError(name) from None


@pytest.mark.parametrize("wrap", [RecordingDict, RecordingObject])
def test_entries_are_read_once_in_order(wrap):
    log = []
    cells = [wrap({**desc(3, 2, "v", style_id="st"), "hidden_value": "h", "extra": 1}, log)]
    sheet = readable.Finder([wrap(sheet_desc(cells, name="N"), log)]).sheets[0]
    assert log == SHEET_KEYS + CELL_KEYS
    assert (sheet.name, coords(sheet.cells), sheet.cells[0].style) == ("N", [(3, 2)], "st")


@pytest.mark.parametrize("wrap", [RecordingDict, RecordingObject])
def test_each_entry_is_converted_before_the_next_is_read(wrap):
    log = []
    exc = LookupError("from str()")
    with pytest.raises(LookupError) as info:
        readable.Finder([sheet_desc([wrap(desc(value=Raising(exc)), log)])])
    assert info.value is exc
    assert log == ["row", "column", "value"]
    log.clear()
    with pytest.raises(OverflowError):
        readable.Finder([wrap(sheet_desc([desc()], merge_cells=[[2**64]]), log)])
    assert log == ["name", "sheet_state", "merge_cells"]


def without(mapping, *keys):
    return {k: v for k, v in mapping.items() if k not in keys}


@pytest.mark.parametrize("cell, key", [
    ({}, "row"),
    (without(desc(), "value", "style_id"), "value"),      # the first missing entry in reading order
    (without(desc(), "formula"), "formula"),
    (without(desc(), "data_type"), "data_type"),
    (without(desc(), "style_id"), "style_id"),
    (without(desc(), "row", "column"), "row"),
])
def test_missing_cell_entry_raises_key_error(cell, key):
    with pytest.raises(KeyError) as info:
        readable.Finder([sheet_desc([desc(), cell])])
    assert info.value.args == (key,)


def test_missing_attribute_raises_attribute_error():
    ns = types.SimpleNamespace(**without(desc(), "value", "style_id"))
    with pytest.raises(AttributeError, match="value"):
        readable.Finder([sheet_desc([ns])])
    # Attribute objects are complete descriptions too, namedtuples included.
    Row = collections.namedtuple("Row", CELL_KEYS)
    cell = one_cell(Row(4, 3, "7", None, "n", "st"))
    assert (cell.row, cell.column, cell.value, cell.style) == (4, 3, "7", "st")
    assert one_cell(types.SimpleNamespace(**desc(value="ns"))).value == "ns"
    # A mapping that is not a dict is read by attributes as well.
    with pytest.raises(AttributeError, match="row"):
        readable.Finder([sheet_desc([types.MappingProxyType(desc())])])


def test_item_access_goes_through_the_mapping():
    # A defaultdict supplies missing entries through its own item access.
    cell = one_cell(collections.defaultdict(lambda: None, row=2, column=3, value="d"))
    assert (cell.row, cell.column, cell.value, cell.formula, cell.data_type, cell.style) == (2, 3, "d", None, "", None)


def test_objects_of_the_model_are_read_by_attributes():
    # A Cell and a ReadableCell have no attribute "style_id"; inside a sheet description a
    # ReadableCell is not taken over as it is for the module-level searches.
    rc = one_cell(desc())
    for item in (t.Book().add_sheet("S").cell(1, 1, "x"), rc):
        with pytest.raises(AttributeError, match="style_id"):
            readable.Finder([sheet_desc([item])])
    assert coords(readable.find_cells_by_regex("", [rc])) == [(1, 1)]


def with_entry(entry, value):
    """A one-sheet description list whose `entry` (of the sheet or of its cell) is `value`."""
    if entry in CELL_KEYS:
        return [sheet_desc([desc(**{entry: value})])]
    return [{**sheet_desc([desc()]), entry: value}]


class Marker(Exception):
    pass


ENTRIES = CELL_KEYS + SHEET_KEYS[:3]


def nested_for(entry, value):
    # A merged-range entry takes its numbers from items of items.
    return [[1, value]] if entry == "merge_cells" else value


@pytest.mark.parametrize("entry", ENTRIES)
def test_failures_inside_an_entry_pass_unchanged(entry):
    exc = Marker(entry)
    with pytest.raises(Marker) as info:
        readable.Finder(with_entry(entry, nested_for(entry, Raising(exc))))
    assert info.value is exc
    with pytest.raises(Marker) as info:
        readable.Finder(with_entry(entry, [1, [Raising(exc)]]))
    assert info.value is exc


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("big", [2**63, -2**63 - 1, 2**64, 10**30, [1, [2**64]], [LoudInt(2**70)]])
def test_int_beyond_64_bits_overflows(entry, big):
    with pytest.raises(OverflowError):
        readable.Finder(with_entry(entry, nested_for(entry, big)))


@pytest.mark.parametrize("text", ["\ud800", "a\udfffb", ["ok", ["\udc80"]], Text("\ud83d")])
@pytest.mark.parametrize("entry", ENTRIES)
def test_lone_surrogates_raise(entry, text):
    with pytest.raises(UnicodeEncodeError):
        readable.Finder(with_entry(entry, nested_for(entry, text)))


def test_paired_surrogates_are_fine():
    assert one_cell(desc(value="\U0001F600")).value == "😀"


@pytest.mark.parametrize("entry", ENTRIES)
def test_self_containing_list_raises_recursion_error(entry):
    # Rows, columns and merged ranges take nothing from a list, yet its items are still read.
    loop = [1]
    loop.append(loop)
    with pytest.raises(RecursionError):
        readable.Finder(with_entry(entry, loop))
    inner = ["a"]
    outer = [inner, [inner]]
    inner.append(outer)
    with pytest.raises(RecursionError):
        readable.Finder(with_entry(entry, [outer]))


def test_deeply_nested_list_does_not_crash():
    deep = []
    for _ in range(200_000):
        deep = [deep]
    try:
        text = one_cell(desc(value=deep)).value
    except RecursionError:
        text = None
    assert text in (None, "[" * 200_001 + "]" * 200_001)


def test_shared_list_is_no_cycle():
    shared = [1, None]
    assert one_cell(desc(value=[shared, shared, [shared]])).value == "[[1, ], [1, ], [[1, ]]]"


@pytest.mark.parametrize("value, data_type, shown, is_true", [
    ("x" * 10_000_000, "s", "x" * 10_000_000, None),
    ("x" * 10_000_000, "n", "x" * 10_000_000, None),
    ("1" * 10_000_000, "n", "inf", "is_value_numeric"),            # too large for a double
    ("0." + "0" * 10_000_000 + "1", "n", "0", "is_value_numeric"),  # too small
    (["ab"] * 2_000_000, "s", "[" + ", ".join(["ab"] * 2_000_000) + "]", None),
])
def test_large_values(value, data_type, shown, is_true):
    cell = one_cell(desc(value=value, data_type=data_type))
    got = cell.value
    assert len(got) == len(shown) and got == shown
    assert flags(cell) == ({is_true} if is_true else set())


# ---------------------------------------------------------------------------------------------
# Descriptions that change the list being converted.

class Mutating(dict):
    """A cell description that runs `action` when its entry `key` is read."""

    def __init__(self, entries, key, action):
        super().__init__(entries)
        self.key = key
        self.action = action

    def __getitem__(self, key):
        if key == self.key:
            self.action()
        return super().__getitem__(key)


class MutatingText:
    def __init__(self, action, text="late"):
        self.action = action
        self.text = text

    def __str__(self):
        self.action()
        return self.text


def hostile_cells(how, where):
    """A cells list whose first item changes the list while it is being read.

    The items are referenced by the list only, so an item that the list drops is freed at once.
    """
    cells = []
    actions = {
        "clear": cells.clear,
        "shrink": lambda: cells.__delitem__(slice(1, None)),
        "drop_self": lambda: cells.__delitem__(0),
        "replace": lambda: cells.__setitem__(slice(None), [desc(9, 9, "new") for _ in range(3)]),
        "extend": lambda: cells.extend(desc(8, i, "added") for i in range(1, 500)),
        "reverse": cells.reverse,
    }
    action = actions[how]
    if where == "__str__":
        first = desc(1, 1, MutatingText(action))
    else:
        first = Mutating(desc(1, 1, "first"), where, action)
    cells.append(first)
    cells.extend(desc(2, i, f"v{i}") for i in range(1, 100))
    del first
    return cells


CONVERTERS = {
    "sheet description": lambda cells: readable.Finder([sheet_desc(cells)]).sheets[0].cells,
    "search argument": lambda cells: readable.find_cells_by_regex("", cells),
}


@pytest.mark.parametrize("via", list(CONVERTERS))
@pytest.mark.parametrize("how", ["clear", "shrink", "drop_self", "replace", "extend", "reverse"])
@pytest.mark.parametrize("where", ["row", "value", "style_id", "__str__"])
def test_list_changed_during_conversion_does_not_crash(via, how, where):
    cells = hostile_cells(how, where)
    original = {(1, 1)} | {(2, i) for i in range(1, 100)} | {(9, 9)}
    try:
        got = CONVERTERS[via](cells)
    except Exception as exc:
        # An ordinary error is acceptable; SystemError would mean a broken C-API contract.
        assert type(exc) is not SystemError, exc
        return
    # Conversion reads at most the items present when it started; items added meanwhile are not read.
    assert len(got) <= 100
    assert set(coords(got)) <= original
    assert all(type(c.value) is str for c in got)


def test_hostile_description_keeps_the_converted_item():
    # Clearing the list while its first item is read ends the conversion after that item.
    cells = hostile_cells("clear", "value")
    sheet = readable.Finder([sheet_desc(cells)]).sheets[0]
    assert [(c.row, c.column, c.value) for c in sheet.cells] == [(1, 1, "first")]
    cells = hostile_cells("clear", "__str__")
    sheet = readable.Finder([sheet_desc(cells)]).sheets[0]
    assert [(c.row, c.column, c.value) for c in sheet.cells] == [(1, 1, "late")]


def test_list_value_changed_while_it_is_written():
    # The list being written as a value loses its items while one of them is read.
    value = []
    value.extend([MutatingText(value.clear, "a"), "b", "c"])
    try:
        cell = one_cell(desc(value=value))
    except Exception as exc:
        # An ordinary error is acceptable; SystemError would mean a broken C-API contract.
        assert type(exc) is not SystemError, exc
        return
    assert cell.value in ("[a]", "[a, b, c]")


class Str(str):
    """A str subclass (numpy's str_ is one): its text lives in the object itself."""


# The entries' texts, and what a cell shows as (data_type, value, formula) when one of them comes
# from a str that the conversion may lose: short texts are copied, long ones kept by reference.
ENTRY_TEXTS = {"data_type": ("s", ("s", "007", "=B2")),
               "value": ("v" * 300, ("n", "v" * 300, "=B2")),
               "formula": ("=A1" * 100, ("n", "7", "=A1" * 100))}


@pytest.mark.parametrize("via", ["create_finder", "search argument"])
@pytest.mark.parametrize("trigger", ["style __str__", "other thread", "next description"])
@pytest.mark.parametrize("entry", list(ENTRY_TEXTS))
def test_entry_text_outlives_its_str(via, trigger, entry):
    """Python code that runs later in the conversion (a __str__, another thread) drops the only
    reference to an entry's str: what was read from it is kept all the same."""
    first = desc(value="007", formula="=B2", data_type="n")
    text, expected = ENTRY_TEXTS[entry]
    first[entry] = Str(text)                        # referenced by the dict only

    def replace():
        first[entry] = "zzz"

    def in_thread():
        worker = threading.Thread(target=replace)
        worker.start()
        worker.join()

    action = replace if trigger != "other thread" else in_thread
    cells = [first]
    if trigger == "next description":
        cells.append(desc(2, 1, MutatingText(action)))
    else:
        first["style_id"] = MutatingText(action, "st")
    if via == "create_finder":
        cell = readable.create_finder([sheet_desc(cells)]).sheets[0].cells[0]
    else:
        cell = readable.find_cell_by_coords(1, 1, cells)
    assert (cell.data_type, cell.value, cell.formula) == expected


# ---------------------------------------------------------------------------------------------
# ReadableCell

def test_readable_cell_attributes():
    cell = one_cell(desc(3, 2, "12", formula="=A1", data_type="f", style_id="9"))
    assert (cell.row, cell.column, cell.letter, cell.value, cell.formula, cell.style, cell.data_type) == \
        (3, 2, "B3", "12", "=A1", "9", "f")
    assert (cell.is_formula, flags(cell)) == (True, {"is_value_integer"})
    assert repr(cell) == "ReadableCell, Coords: Coordinate { row: 3, column: 2 }"
    assert type(cell.row) is int and type(cell.is_formula) is bool


@pytest.mark.parametrize("row, column, letter", [
    (3, 2, "B3"), (3, 0, "3"), (0, 1, "A0"), (0, 0, "0"), (1, 27, "AA1"), (1048576, 16384, "XFD1048576"),
    (4294967295, 65535, "CRXO4294967295"),
])
def test_letter_and_repr(row, column, letter):
    cell = one_cell(desc(row, column))
    assert cell.letter == letter
    assert repr(cell) == f"ReadableCell, Coords: Coordinate {{ row: {row}, column: {column} }}"


READABLE_CELL_ATTRIBUTES = ["row", "column", "letter", "value", "formula", "style", "data_type", "is_formula",
                            *IS_PROPERTIES]
READABLE_SHEET_ATTRIBUTES = ["name", "sheet_state", "max_row", "max_column", "cells", "merge_cells"]


def test_readable_objects_are_read_only():
    sheet = readable_sheet([desc()])
    cell = sheet.cells[0]
    for obj, names in ((cell, READABLE_CELL_ATTRIBUTES), (sheet, READABLE_SHEET_ATTRIBUTES)):
        for name in names:
            before = getattr(obj, name)
            with pytest.raises(AttributeError):
                setattr(obj, name, before)
            with pytest.raises(AttributeError):
                delattr(obj, name)
        with pytest.raises(AttributeError):
            obj.extra = 1
    assert (cell.value, sheet.name) == ("x", "S")


@pytest.mark.parametrize("cls", [readable.ReadableSheet, readable.ReadableCell])
def test_readable_classes(cls):
    assert cls.__module__ == "tablomir.readable"
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_readable_objects_have_identity_only():
    sheet = readable_sheet([desc(1, 1, "same")])
    a, b = sheet.cells[0], sheet.cells[0]
    assert a is not b and a != b and a == a
    assert (a.value, a.row) == (b.value, b.row)
    assert {a, b} == {a, b} and len({a, b}) == 2
    for obj in (sheet, a):
        with pytest.raises(TypeError):
            weakref.ref(obj)
        with pytest.raises(TypeError):
            obj < obj


def test_readable_cell_outlives_its_sheet():
    finder = readable.Finder([sheet_desc([desc(5, 5, "kept", style_id="k")])])
    cell = finder.sheets[0].cells[0]
    del finder
    assert (cell.value, cell.style, cell.letter) == ("kept", "k", "E5")


# ---------------------------------------------------------------------------------------------
# ReadableSheet

@pytest.mark.parametrize("name, state, shown_name, shown_state", [
    ("Data", "visible", "Data", "visible"),
    (None, 5, "", "5"),
    ("", "", "", ""),
    ([1, "a"], True, "[1, a]", "true"),
    (2.0, None, "2", ""),
    ("Ünï 😀", "hidden", "Ünï 😀", "hidden"),
    (Text("T"), LoudStr("anything"), "T", "anything"),
])
def test_sheet_name_and_state(name, state, shown_name, shown_state):
    sheet = readable_sheet(name=name, sheet_state=state)
    assert (sheet.name, sheet.sheet_state) == (shown_name, shown_state)
    assert repr(sheet) == f"ReadableSheet ({shown_name}) cells: 0"


def test_empty_sheet():
    sheet = readable_sheet(name="Data")
    assert (sheet.max_row, sheet.max_column, sheet.cells, sheet.merge_cells) == (0, 0, [], [])
    assert repr(sheet) == "ReadableSheet (Data) cells: 0"
    assert sheet.get_value_cell(1, 1) == ""
    assert sheet.get_cells_by_range() == []


class Cells(list):
    pass


class Ranges(list):
    pass


@pytest.mark.parametrize("merge_cells, ranges", [
    (None, []),
    ("[[1, 2, 1, 3]]", []),
    (5, []),
    ((1, 2, 1, 3), []),                                    # a tuple is not a list
    ({"a": 1}, []),
    ([], []),
    ([[1, 2, 1, 3]], [(1, 2, 1, 3)]),
    ([["1", 2.7, 70000, None]], [(1, 2, 4464, 0)]),
    ([[0, 0, 70000.0, -1]], [(0, 0, 4464, 65535)]),        # columns: low 16 bits of the 32-bit number
    ([[-1, 2**32 + 1, 2**32 + 3, 1e20]], [(4294967295, 1, 3, 65535)]),
    ([[True, "+7", " 7", [1]]], [(1, 7, 0, 0)]),
    ([[1, 2]], [(1, 2, 0, 0)]),
    ([[]], [(0, 0, 0, 0)]),
    ([[1, 2, 3, 4, 5, 6]], [(1, 2, 3, 4)]),
    ([5], [(5, 0, 0, 0)]),
    (["7", None, 2.5, (1, 2, 1, 3)], [(7, 0, 0, 0), (0, 0, 0, 0), (2, 0, 0, 0), (0, 0, 0, 0)]),
    ([[5, 1, 4, 2], [5, 1, 4, 2], [1, 1, 1, 1]], [(5, 1, 4, 2), (5, 1, 4, 2), (1, 1, 1, 1)]),
    (Ranges([Cells([1, 2, 3, 4])]), [(1, 2, 3, 4)]),       # list subclasses are lists
])
def test_merged_range_rule(merge_cells, ranges):
    sheet = readable_sheet(merge_cells=merge_cells)
    got = sheet.merge_cells
    assert got == ranges
    assert all(type(r) is tuple and all(type(n) is int for n in r) for r in got)


def test_merge_cells_is_a_copy():
    sheet = readable_sheet(merge_cells=[[1, 2, 3, 4]])
    got = sheet.merge_cells
    got.append((9, 9, 9, 9))
    assert sheet.merge_cells == [(1, 2, 3, 4)]
    assert sheet.merge_cells is not sheet.merge_cells


def test_description_is_not_kept():
    merges = [[1, 2, 3, 4]]
    cell = desc(1, 1, "before")
    description = sheet_desc([cell], name="before", merge_cells=merges)
    sheet = readable.Finder([description]).sheets[0]
    merges[0][0] = 99
    cell["value"] = "after"
    description["cells"].append(desc(2, 2))
    description["name"] = "after"
    assert (sheet.name, sheet.merge_cells, [c.value for c in sheet.cells]) == ("before", [(1, 2, 3, 4)], ["before"])


def test_cells_sorted_and_extent():
    points = {(r, c) for r in (0, 1, 2, 7, 65536, 4294967295) for c in (0, 1, 300, 65535)}
    rng = random.Random(3)
    points |= {(rng.randrange(1, 10**6), rng.randrange(1, 200)) for _ in range(2000)}
    order = sorted(points)
    random.Random(4).shuffle(order)
    sheet = readable_sheet([desc(r, c, f"{r}:{c}") for r, c in order])
    cells = sheet.cells
    assert coords(cells) == sorted(points)
    assert all(type(c) is readable.ReadableCell and c.value == f"{c.row}:{c.column}" for c in cells)
    assert (sheet.max_row, sheet.max_column) == (4294967295, 65535)
    assert repr(sheet) == f"ReadableSheet (S) cells: {len(points)}"


def test_extent_counts_row_and_column_zero():
    sheet = readable_sheet([desc(0, 3), desc(2, 0)])
    assert (sheet.max_row, sheet.max_column) == (2, 3)
    assert readable_sheet([desc(0, 0)]).max_row == 0


def test_later_cell_with_same_coordinates_replaces_earlier():
    sheet = readable_sheet(Cells([desc(2, 2, "first", style_id="a"), desc(1, 1, "other"),
                                  desc("2", 2.5, "second", style_id="b")]))
    cells = sheet.cells
    assert [(c.row, c.column, c.value, c.style) for c in cells] == [(1, 1, "other", None), (2, 2, "second", "b")]
    assert repr(sheet) == "ReadableSheet (S) cells: 2"
    assert sheet.get_value_cell(2, 2) == "second"


@pytest.mark.parametrize("row, col, shown", [
    (2, 3, "7"),
    (1, 1, "TRUE"),
    (5, 5, ""),                                            # an Empty cell
    (0, 0, "zero"),                                        # no bounds on the lookup
    (9, 9, ""),                                            # no cell there
    (4294967295, 65535, ""),
])
def test_get_value_cell(row, col, shown):
    sheet = readable_sheet([desc(2, 3, 7, data_type="n"), desc(1, 1, "TRUE"), desc(5, 5, None), desc(0, 0, "zero")])
    assert sheet.get_value_cell(row, col) == shown
    assert sheet.get_value_cell(row=row, col=col) == shown


def test_get_value_cell_arguments():
    sheet = readable_sheet([desc(4, 2, "v")])
    assert sheet.get_value_cell(Index(4), Index(2)) == "v"
    for args, error, name in [(("1", 1), TypeError, "row"), ((1, 2.0), TypeError, "col"),
                              ((-1, 1), OverflowError, None), ((2**32, 1), OverflowError, None),
                              ((1, 65536), OverflowError, None), ((1,), TypeError, None)]:
        with pytest.raises(error) as info:
            sheet.get_value_cell(*args)
        if name:
            assert re.search(rf"\b{name}\b", str(info.value))


@pytest.mark.parametrize("description, error, key", [
    ({}, KeyError, "name"),
    (without(sheet_desc(), "sheet_state"), KeyError, "sheet_state"),
    (without(sheet_desc(), "merge_cells", "cells"), KeyError, "merge_cells"),
    (without(sheet_desc(), "cells"), KeyError, "cells"),
    ({**sheet_desc(), "cells": (desc(),)}, TypeError, None),
    ({**sheet_desc(), "cells": ()}, TypeError, None),
    ({**sheet_desc(), "cells": None}, TypeError, None),
    ({**sheet_desc(), "cells": {"row": 1}}, TypeError, None),
    ({**sheet_desc(), "cells": "abc"}, TypeError, None),
    ({**sheet_desc(), "name": 2**64}, OverflowError, None),
    ({**sheet_desc(), "sheet_state": [1, -2**64]}, OverflowError, None),
    (types.SimpleNamespace(name="a", sheet_state="b", merge_cells=[]), AttributeError, None),
    (object(), AttributeError, None),
    ("not a description", AttributeError, None),
])
def test_broken_sheet_description(description, error, key):
    with pytest.raises(error) as info:
        readable.Finder([description])
    if key:
        assert info.value.args == (key,)


def test_sheet_description_by_attributes():
    ns = types.SimpleNamespace(name="NS", sheet_state="hidden", merge_cells=[[1, 1, 2, 2]],
                               cells=[types.SimpleNamespace(**desc(3, 3, "c"))], row_dimensions=None)
    sheet = readable.Finder([ns]).sheets[0]
    assert (sheet.name, sheet.sheet_state, sheet.merge_cells, coords(sheet.cells)) == \
        ("NS", "hidden", [(1, 1, 2, 2)], [(3, 3)])


def test_readable_sheet_as_description():
    # Without cells it converts; its merged ranges come back as tuples, which read as zeros.
    empty = readable_sheet(name="E", sheet_state="st", merge_cells=[[1, 2, 3, 4], [5]])
    again = readable.Finder([empty]).sheets[0]
    assert (again.name, again.sheet_state, again.merge_cells) == ("E", "st", [(0, 0, 0, 0), (0, 0, 0, 0)])
    with pytest.raises(AttributeError, match="style_id"):
        readable.Finder([readable_sheet([desc()])])


def test_exported_document_reads_back():
    # The export leaves "formula" and "style_id" out of cells without them; once added, its sheet
    # objects are valid descriptions that show the same texts.
    book = t.Book()
    sheet = book.add_sheet("Report")
    sheet.set_sheet_state("hidden")
    sheet.add_merge_cells(1, 1, 1, 3)
    sheet.cell(1, 1, "Total")
    sheet.cell(1, 2, "12").style = "7"
    sheet.cell(2, 1, "2.5").formula = "=A1*2"
    sheet.cell(2, 2, "true")
    sheet.cell(3, 1, "")
    sheet.cell(4, 4, "x").hidden_value = "not read back"
    doc = book.to_dict()
    for s in doc["sheets"]:
        for c in s["cells"]:
            c.setdefault("formula", None)
            c.setdefault("style_id", None)
    got = readable.Finder(doc["sheets"]).sheets[0]
    assert (got.name, got.sheet_state, got.merge_cells) == ("Report", "hidden", [(1, 1, 1, 3)])
    assert [(c.row, c.column, c.value, c.formula, c.data_type, c.style, c.is_formula) for c in got.cells] == \
        [(c.row, c.column, c.value, c.formula, c.data_type, c.style, c.is_formula) for c in sheet.cells]
    # A date-time is exported with a "T" between date and time and reads back as a String.
    sheet.cell(5, 1, "2024-01-31 13:45:00")
    cell = dict(book.to_dict()["sheets"][0]["cells"][-1], formula=None, style_id=None)
    back = one_cell(cell)
    assert (back.value, back.data_type, back.is_value_datetime) == ("2024-01-31T13:45:00", "d", False)


# ---------------------------------------------------------------------------------------------
# get_cells_by_range on both sheet kinds

RANGE_POINTS = [(0, 5), (1, 1), (3, 2), (2, 20000), (2, 1), (2, 16384), (2, 16385), (1048576, 1), (1048577, 1),
                (2, 0), (4294967295, 65535), (7, 3), (7, 1)]


def make_sheet(kind, points):
    if kind == "readable":
        return readable_sheet([desc(r, c, f"{r},{c}", style_id=f"s{r},{c}") for r, c in points])
    sheet = t.Book().add_sheet("S")
    for r, c in points:
        sheet.cell(r, c, f"{r},{c}").style = f"s{r},{c}"
    return sheet


def result_type(kind):
    return readable.ReadableCell if kind == "readable" else t.Cell


@pytest.fixture(params=["readable", "sheet"])
def kind(request):
    return request.param


@pytest.mark.parametrize("args, kwargs, expected", [
    # Defaults: rows 1 to 1048576, columns 1 to 16384, both ends inclusive.
    ((), {}, [(1, 1), (2, 1), (2, 16384), (3, 2), (7, 1), (7, 3), (1048576, 1)]),
    ((), {"end_row": None}, [(1, 1), (2, 1), (2, 16384), (3, 2), (7, 1), (7, 3), (1048576, 1)]),
    ((None, None, None, None), {}, [(1, 1), (2, 1), (2, 16384), (3, 2), (7, 1), (7, 3), (1048576, 1)]),
    ((), {"start_row": 2, "end_row": 2}, [(2, 1), (2, 16384)]),
    ((), {"start_row": 2, "end_row": 2, "start_col": 0, "end_col": 65535},
     [(2, 0), (2, 1), (2, 16384), (2, 16385), (2, 20000)]),
    ((), {"start_row": 5, "end_row": 3}, []),              # bounds are not swapped
    ((), {"start_col": 3, "end_col": 2}, []),
    ((), {"start_row": 0, "end_row": 0, "start_col": 0}, [(0, 5)]),
    ((), {"start_row": 1048576}, [(1048576, 1)]),
    ((), {"start_row": 1048577, "end_row": 4294967295, "end_col": 65535}, [(1048577, 1), (4294967295, 65535)]),
    ((), {"start_col": 16384}, [(2, 16384)]),
    ((), {"start_col": 16385, "end_col": 20000}, [(2, 16385), (2, 20000)]),
    ((), {"start_col": 2, "end_col": 2, "start_row": 0, "end_row": 4294967295}, [(3, 2)]),
    ((), {"start_col": 0, "end_col": 0, "start_row": 0, "end_row": 4294967295}, [(2, 0)]),
    ((2, 7, 1, 2), {}, [(2, 1), (3, 2), (7, 1)]),          # positional order: rows, then columns
    ((2, 7), {"end_col": 3}, [(2, 1), (3, 2), (7, 1), (7, 3)]),
    ((), {"start_row": Index(3), "end_row": Index(7), "start_col": True}, [(3, 2), (7, 1), (7, 3)]),
    ((), {"start_row": 8, "end_row": 1048575}, []),
])
def test_range_query(kind, args, kwargs, expected):
    sheet = make_sheet(kind, RANGE_POINTS)
    got = sheet.get_cells_by_range(*args, **kwargs)
    assert type(got) is list and all(type(c) is result_type(kind) for c in got)
    assert coords(got) == expected
    assert all(c.value == f"{c.row},{c.column}" and c.style == f"s{c.row},{c.column}" for c in got)


@pytest.mark.parametrize("args, kwargs, error, name", [
    ((), {"start_col": -1}, OverflowError, None),
    ((), {"start_col": 65536}, OverflowError, None),
    ((), {"end_col": 2**16}, OverflowError, None),
    ((), {"start_row": -1}, OverflowError, None),
    ((), {"end_row": 2**32}, OverflowError, None),
    ((), {"end_row": -2**70}, OverflowError, None),
    ((1, 2, 3, 2**70), {}, OverflowError, None),
    ((), {"start_col": 1.0}, TypeError, "start_col"),
    ((), {"end_col": "3"}, TypeError, "end_col"),
    ((), {"start_row": [1]}, TypeError, "start_row"),
    ((), {"end_row": 2.0}, TypeError, "end_row"),
    ((1, 2, 3, 4, 5), {}, TypeError, None),
    ((1,), {"start_row": 1}, TypeError, None),
    ((), {"row": 1}, TypeError, None),
])
def test_range_query_argument_errors(kind, args, kwargs, error, name):
    sheet = make_sheet(kind, RANGE_POINTS)
    with pytest.raises(error) as info:
        sheet.get_cells_by_range(*args, **kwargs)
    if name:
        assert re.search(rf"\b{name}\b", str(info.value)), str(info.value)


def test_range_query_on_empty_sheet(kind):
    sheet = make_sheet(kind, [])
    assert sheet.get_cells_by_range() == []
    assert sheet.get_cells_by_range(0, 4294967295, 0, 65535) == []


def test_sheet_range_query_shares_records():
    sheet = make_sheet("sheet", [(1, 1), (1, 2), (2, 1)])
    got = sheet.get_cells_by_range(1, 1)
    assert coords(got) == [(1, 1), (1, 2)]
    got[0].value = "changed"
    got[1].formula = "=A1"
    assert sheet.get_value_cell(1, 1) == "changed"
    assert sheet.cells[1].is_formula
    sheet.cell(1, 1, "12")
    assert (got[0].value, got[0].data_type) == ("12", "n")
    again = sheet.get_cells_by_range(1, 1)
    assert again[0] is not got[0] and again[0].value == "12"


def test_arguments_are_converted_before_the_query():
    # A cell written while an argument is converted is part of the result.
    sheet = make_sheet("sheet", [(1, 1)])
    got = sheet.get_cells_by_range(end_col=Index(5, lambda: sheet.cell(1, 2, "late")))
    assert [(c.row, c.column, c.value) for c in got] == [(1, 1, "1,1"), (1, 2, "late")]
    rs = make_sheet("readable", [(1, 1), (2, 2)])
    got = rs.get_cells_by_range(start_row=Index(2, lambda: rs.get_cells_by_range()))
    assert coords(got) == [(2, 2)]


def test_result_outlives_the_sheet_object(kind):
    sheet = make_sheet(kind, [(3, 3)])
    got = sheet.get_cells_by_range()
    del sheet
    assert [(c.row, c.column, c.value) for c in got] == [(3, 3, "3,3")]


def build_random_points():
    rng = random.Random(21)
    rows = list(range(0, 40)) + [1048575, 1048576, 1048577, 4294967294, 4294967295]
    cols = list(range(0, 30)) + [16383, 16384, 16385, 65534, 65535]
    return sorted({(rng.choice(rows), rng.choice(cols)) for _ in range(3000)})


RANDOM_POINTS = build_random_points()
RANDOM_SHEETS = {}


def random_sheet(kind):
    if kind not in RANDOM_SHEETS:
        RANDOM_SHEETS[kind] = make_sheet(kind, RANDOM_POINTS)
    return RANDOM_SHEETS[kind]


row_bounds = st.one_of(st.none(), st.integers(0, 45), st.sampled_from([1048575, 1048576, 1048577, 4294967295]))
col_bounds = st.one_of(st.none(), st.integers(0, 32), st.sampled_from([16383, 16384, 16385, 65535]))


@pytest.mark.parametrize("sheet_kind", ["readable", "sheet"])
@settings(deadline=None, max_examples=150)
@given(row_bounds, row_bounds, col_bounds, col_bounds)
def test_range_query_matches_reference(sheet_kind, start_row, end_row, start_col, end_col):
    lo_r = 1 if start_row is None else start_row
    hi_r = 1048576 if end_row is None else end_row
    lo_c = 1 if start_col is None else start_col
    hi_c = 16384 if end_col is None else end_col
    expected = [(r, c) for r, c in RANDOM_POINTS if lo_r <= r <= hi_r and lo_c <= c <= hi_c]
    got = random_sheet(sheet_kind).get_cells_by_range(start_row=start_row, end_row=end_row, start_col=start_col,
                                                      end_col=end_col)
    assert coords(got) == expected


@pytest.mark.parametrize("kind, producer", [(kind, producer) for kind in ("readable", "sheet")
                                             for producer in ("search", "range", "cells")] + [("module", "search")])
def test_cells_of_one_result_outlive_each_other_in_any_order(kind, producer):
    # The cells of a long result list share memory: every cell must stay
    # whole until the last of them goes, whatever the order they go in, and
    # new lists made meanwhile must not reuse what is still in use.
    points = [(r, c) for r in range(1, 8) for c in range(1, 6)]
    if kind == "module":
        cells = [desc(r, c, f"{r},{c}", style_id=f"s{r},{c}") for r, c in points]
        got = readable.find_cells_by_regex("^[0-9]", cells)
        del cells
    else:
        sheet = make_sheet(kind, points)
        got = {"search": lambda: sheet.find_cells_by_regex("^[0-9]"),
               "range": lambda: sheet.get_cells_by_range(),
               "cells": lambda: sheet.cells}[producer]()
        del sheet
    assert len(got) == len(points)
    rng = random.Random(len(points))
    kept = got[::3]
    del got
    churn = [readable_sheet([desc(1, c, "other") for c in range(1, 30)]).cells for _ in range(3)]
    while kept:
        cell = kept.pop(rng.randrange(len(kept)))
        assert (cell.value, cell.style) == (f"{cell.row},{cell.column}", f"s{cell.row},{cell.column}")
        del cell
    assert all(c.value == "other" for cells in churn for c in cells)
