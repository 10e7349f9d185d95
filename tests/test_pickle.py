"""Pickling: books and services through their image, read-only sheets through their columns' arrays
(out of band from protocol 5), Finders through their sheets, read-only cells through their own fields;
the live handles refuse; every rebuilding function refuses a bad payload with a clear exception."""
import copy
import datetime as dt
import json
import math
import pickle
import random

import pytest
from hypothesis import given, settings, strategies as st

import _tablomir as t
from tablomir import readable

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)
CELL_FIELDS = ["row", "column", "letter", "value", "formula", "style", "data_type", "is_formula", "is_value_bool",
               "is_value_numeric", "is_value_integer", "is_value_datetime", "is_value_empty"]


def cell_facts(cell, hidden=True):
    facts = tuple(getattr(cell, f) for f in CELL_FIELDS)
    return facts + (cell.hidden_value,) if hidden else facts


def sheet_facts(s, rows=range(0, 8), cols=range(0, 8)):
    """Everything a writable sheet shows, dimensions read for the numbers the tests use."""
    return (s.name, s.sheet_state, s.max_row, s.max_column, s.merge_cells,
            [cell_facts(c) for c in s.cells],
            [(c.row, c.column, c.coordinate, c.text, c.author) for c in s.comments],
            [(s.get_height_by_row(r), s.get_hidden_by_row(r)) for r in rows],
            [(s.get_width_by_column(c), s.get_hidden_by_column(c)) for c in cols],
            [s.get_value_cell(r, c) for r in rows for c in cols])


def book_facts(b):
    """What a book shows, as text: NaN equals NaN, and the document's maps are compared sorted
    (their order follows each map's seed)."""
    sheets = b.sheets if isinstance(b, t.Book) else b._sheets
    return repr([sheet_facts(s) for s in sheets]), json.dumps(b.to_dict(), sort_keys=True)


def readable_facts(s):
    return (s.name, s.sheet_state, s.max_row, s.max_column, s.merge_cells, repr(s),
            [cell_facts(c, hidden=False) for c in s.cells])


def round_trip(obj, protocol=pickle.HIGHEST_PROTOCOL, out_of_band=False):
    if out_of_band:
        buffers = []
        data = pickle.dumps(obj, protocol=protocol, buffer_callback=buffers.append)
        return pickle.loads(data, buffers=[b.raw() for b in buffers])
    return pickle.loads(pickle.dumps(obj, protocol=protocol))


# ---- random books ----

names = st.text(st.characters(codec="utf-8"), max_size=6)
small = st.integers(0, 6)
values = st.one_of(
    st.tuples(st.just("text"), st.text(max_size=5)),
    st.tuples(st.just("string"), st.text("07 .e", max_size=4)),
    st.tuples(st.just("number"), st.floats(allow_nan=True)),
    st.tuples(st.just("integer"), st.integers(-2**31, 2**31 - 1)),
    st.tuples(st.just("bool"), st.booleans()),
    st.tuples(st.just("datetime"), st.datetimes()),
)
ops = st.one_of(
    st.tuples(st.just("sheet"), names, st.sampled_from(["visible", "hidden", "veryHidden", "odd"])),
    st.tuples(st.just("cell"), small, small, small, values),
    st.tuples(st.just("field"), small, small, small, st.sampled_from(["formula", "style", "hidden_value"]), names),
    st.tuples(st.just("merge"), small, small, small, small, small),
    st.tuples(st.just("comment"), small, small, small, names, names),
    st.tuples(st.just("dimension"), small, st.sampled_from(["height", "row_hidden", "width", "col_hidden"]), small,
              st.floats(0, 400)),
    st.tuples(st.just("copy"), small),
    st.tuples(st.just("delete"), small, st.booleans(), small, st.integers(1, 2)),
)


def build(book_ops, service=False):
    class_ = Keeper if service else t.Book
    b = class_("db") if service else class_()
    add = b._add_sheet if service else b.add_sheet
    copy_sheet = b._copy_sheet if service else b.copy_sheet
    sheets = lambda: b._sheets if service else b.sheets  # noqa: E731
    for op in book_ops:
        if op[0] == "sheet":
            add(op[1], op[2])
            continue
        if not sheets():
            continue
        s = sheets()[op[1] % len(sheets())]
        kind = op[0]
        if kind == "cell":
            c = s.cell(op[2], op[3])
            how, v = op[4]
            {"text": lambda: setattr(c, "value", v), "string": lambda: c.set_value_string(v),
             "number": lambda: c.set_value_number(v), "integer": lambda: c.set_value_integer(v),
             "bool": lambda: c.set_value_bool(v), "datetime": lambda: c.set_value_datetime(v)}[how]()
        elif kind == "field":
            setattr(s.cell(op[2], op[3]), op[4], op[5])
        elif kind == "merge":
            s.add_merge_cells(*op[2:])
        elif kind == "comment":
            s.add_comment(*op[2:])
        elif kind == "dimension":
            {"height": lambda: s.set_height_row(op[3], op[4]), "row_hidden": lambda: s.set_hidden_row(op[3], True),
             "width": lambda: s.set_width_column(op[3], op[4]),
             "col_hidden": lambda: s.set_hidden_column(op[3], True)}[op[2]]()
        elif kind == "copy":
            copy_sheet(s)
        elif kind == "delete":
            (s.delete_rows if op[2] else s.delete_cols)(op[3], op[4])
    return b


class Keeper(t.Service):
    """A service with state of its own."""

    def summary_0(self, sheets, /, **kwargs):
        return len(sheets)


class Slotted(t.Service):
    __slots__ = ("note",)


def same_facts(a, b):
    return book_facts(a) == book_facts(b)


@settings(max_examples=120, deadline=None)
@given(st.lists(ops, max_size=30), st.sampled_from(PROTOCOLS), st.booleans())
def test_random_books_round_trip(book_ops, protocol, service):
    b = build(book_ops, service)
    loaded = round_trip(b, protocol)
    assert type(loaded) is type(b)
    assert same_facts(loaded, b)
    # Records that copied sheets share stay shared: the same write through the original and the
    # loaded book must show in the same places.
    for one in (b, loaded):
        sheets = one.sheets if isinstance(one, t.Book) else one._sheets
        for s in sheets:
            s.cell(1, 1, "marker")
            s.cell(2, 2).formula = "=A1"
    assert same_facts(loaded, b)


def test_what_each_export_loses_survives():
    """Value kinds to the nanosecond, NaN, data_types, hidden values, names the file refuses,
    overlapping merged ranges, two comments on one cell and an empty book."""
    assert round_trip(t.Book()).sheets == []
    b = t.Book()
    s = b.add_sheet("")
    b.add_sheet("")  # two sheets of one name
    s.cell(1, 1).set_value_number(1.0)
    s.cell(1, 2).set_value_integer(1)
    s.cell(1, 3).set_value_number(math.nan)
    s.cell(1, 4).set_value_number(-0.0)
    s.cell(1, 5).set_value_string("007")
    s.cell(2, 1).set_value_datetime(dt.datetime(2024, 2, 29, 23, 59, 59, 123456))
    s.cell(2, 2, "x").hidden_value = "secret"
    s.cell(0, 0, "TRUE")
    s.add_merge_cells(1, 3, 1, 3)
    s.add_merge_cells(2, 4, 2, 4)
    s.add_comment(1, 1, "one", "a")
    s.add_comment(1, 1, "two", "b")
    s.set_sheet_state("odd")
    loaded = round_trip(b)
    assert same_facts(loaded, b)
    cells = {(c.row, c.column): c for c in loaded.sheets[0].cells}
    assert [cells[1, k].data_type for k in (1, 2)] == ["n", "n"]
    assert (cells[1, 1].is_value_numeric, cells[1, 2].is_value_integer) == (True, True)
    assert cells[2, 1].value == "2024-02-29 23:59:59.123456"


def test_xlsx_book_keeps_its_file_parts():
    """A book read from a file writes the same file after a round trip, copies of sheets included."""
    source = t.Book()
    s = source.add_sheet("Data")
    s.cell(1, 1, "Region").style = "1"
    s.cell(2, 2).set_value_datetime(dt.datetime(2024, 1, 31, 13, 45))
    s.add_comment(1, 1, "note", "me")
    s.set_width_column(2, 30.0)
    b = t.Book.from_xlsx(source.to_xlsx())
    b.copy_sheet(b.sheets[0])
    loaded = round_trip(b)
    assert loaded.to_xlsx() == b.to_xlsx()
    assert same_facts(loaded, b)


def test_copy_and_deepcopy_of_a_book_are_independent_books():
    b = t.Book()
    b.add_sheet("S").cell(1, 1, "a")
    for c in (copy.copy(b), copy.deepcopy(b)):
        c.sheets[0].cell(1, 1, "changed")
        assert b.sheets[0].get_value_cell(1, 1) == "a"


def test_service_state_and_class_round_trip():
    k = Keeper({"dsn": "db://x"})
    k._add_sheet("S").cell(1, 1, "7")
    k.extra = [1, 2]
    loaded = round_trip(k)
    assert (type(loaded), loaded._conn_db, loaded.extra) == (Keeper, {"dsn": "db://x"}, [1, 2])
    assert loaded.summary_0(loaded._sheets) == 1 and same_facts(loaded, k)
    slotted = Slotted(None)
    slotted.note = "kept"
    assert round_trip(slotted).note == "kept"
    # A service whose own state does not pickle fails as pickle does, with that state's error.
    k.extra = lambda: None
    with pytest.raises((pickle.PicklingError, AttributeError)):
        pickle.dumps(k)


@pytest.mark.parametrize("make", [lambda b: b.sheets[0], lambda b: b.sheets[0].cell(1, 1),
                                  lambda b: b.sheets[0].comments[0]], ids=["Sheet", "Cell", "Comment"])
@pytest.mark.parametrize("action", [pickle.dumps, copy.copy, copy.deepcopy])
def test_live_handles_refuse(make, action):
    b = t.Book()
    b.add_sheet("S").add_comment(1, 1, "t", "a")
    with pytest.raises(TypeError, match=r"cannot pickle 'tablomir\.\w+' object: .*pickle the Book instead"):
        action(make(b))


# ---- read-only sheets, finders and cells ----

cell_descriptions = st.lists(st.fixed_dictionaries({
    "row": st.integers(0, 5), "column": st.integers(0, 5),
    "value": st.one_of(st.none(), st.text(max_size=4), st.integers(-5, 5), st.floats(allow_nan=False),
                       st.sampled_from(["2024-01-31 13:45:00", "true", "12.5"])),
    "formula": st.one_of(st.none(), st.text(max_size=3)),
    "data_type": st.sampled_from(["s", "n", "b", "d", "f", "e", "", "inlineStr"]),
    "style_id": st.one_of(st.none(), st.sampled_from(["1", "7", "a style"])),
}), max_size=20)
sheet_descriptions = st.lists(st.fixed_dictionaries({
    "name": names, "sheet_state": st.sampled_from(["visible", "hidden"]),
    "merge_cells": st.lists(st.lists(st.integers(0, 9), min_size=4, max_size=4), max_size=2),
    "cells": cell_descriptions,
}), max_size=3)


@settings(max_examples=80, deadline=None)
@given(sheet_descriptions, st.sampled_from(PROTOCOLS), st.booleans())
def test_random_finders_round_trip(sheets, protocol, out_of_band):
    f = readable.create_finder(sheets)
    loaded = round_trip(f, protocol, out_of_band and protocol >= 5)
    assert [readable_facts(s) for s in loaded.sheets] == [readable_facts(s) for s in f.sheets]
    for s in f.sheets:
        assert readable_facts(round_trip(s, protocol)) == readable_facts(s)
        cells = s.cells
        assert [cell_facts(c, False) for c in round_trip(cells, protocol)] == [cell_facts(c, False) for c in cells]


def big_finder(n=20000):
    return readable.create_finder([{"name": "Big", "sheet_state": "visible", "merge_cells": [[1, 2, 1, 2]], "cells": [
        {"row": i, "column": 1 + i % 3, "value": f"v{i}" if i % 2 else i * 0.5, "formula": None,
         "data_type": "s" if i % 2 else "n", "style_id": str(i % 5) if i % 7 == 0 else None}
        for i in range(1, n + 1)]}])


def test_large_arrays_go_out_of_band_from_protocol_5():
    f = big_finder()
    buffers = []
    data = pickle.dumps(f, protocol=5, buffer_callback=buffers.append)
    # The six arrays of one entry per cell and the arena are large; the few extras and styles
    # texts are in band.
    assert len(buffers) == 7
    assert len(data) < 5000
    loaded = pickle.loads(data, buffers=buffers)
    assert readable_facts(loaded.sheets[0]) == readable_facts(f.sheets[0])
    assert loaded.sheets[0].find_cell_by_str("v19999").letter == "B19999"
    in_band = pickle.dumps(f, protocol=5)
    assert len(in_band) > len(data) and pickle.loads(in_band).sheets[0].cells[-1].value == "10000"
    assert pickle.loads(pickle.dumps(f, protocol=4)).sheets[0].max_row == 20000


def test_a_pickled_cell_carries_only_itself():
    f = big_finder()
    cell = f.sheets[0].find_cell_by_str("v4001")
    data = pickle.dumps(cell)
    assert len(data) < 200
    loaded = pickle.loads(data)
    assert cell_facts(loaded, False) == cell_facts(cell, False)
    # Found cells work in the module-level searches as any other ReadableCell.
    assert readable.find_cell_by_str("v4001", [loaded]).letter == "C4001"
    # Cells of a module-level search over descriptions (held by a hidden keeper) pickle too.
    found = readable.find_cells_by_regex("^v1$", [{"row": 3, "column": 2, "value": "v1", "formula": "=X",
                                                   "data_type": "f", "style_id": "9"}])
    assert [cell_facts(c, False) for c in round_trip(found)] == [cell_facts(c, False) for c in found]


# ---- bad payloads ----

def small_book_image():
    b = t.Book()
    s = b.add_sheet("S")
    s.cell(1, 1, "x")
    s.cell(1, 2).set_value_datetime(dt.datetime(2024, 1, 2))
    b.copy_sheet(s)
    restore, (image,) = b.__reduce__()
    return restore, image


def replace_once(data, old, new):
    assert data.count(old) >= 1
    return data.replace(old, new, 1)


BAD_IMAGES = [
    ("empty", lambda d: b""),
    ("magic", lambda d: b"XXXX" + d[4:]),
    ("truncated", lambda d: d[:-1]),
    ("trailing byte", lambda d: d + b"\x00"),
    ("name not UTF-8", lambda d: replace_once(d, b"\x01S", b"\x01\xff")),
    ("text past the end", lambda d: replace_once(d, b"\x01x", b"\x7fx")),
    ("unknown flag", lambda d: replace_once(d, b"\x01S", b"\x01S")[:5] + b"\x02" + d[6:]),
    ("sheet count past the end", lambda d: d[:6] + b"\xff\xff\xff\xff\x0f" + d[7:]),
    ("varint overflow", lambda d: d[:6] + b"\xff" * 10 + b"\x01" + d[7:]),
    ("unknown tag", lambda d: replace_once(d, b"\x01\x01x", b"\x01\x07x")),
    ("month 13", lambda d: replace_once(d, b"\xd0\x1f\x01\x02", b"\xd0\x1f\x0d\x02")),
    # The image ends with the copy's two cells: key step 2 bytes... then (step, record reference) pairs.
    ("record index out of range", lambda d: d[:-1] + b"\x09"),
    ("two cells at one key", lambda d: d[:-2] + b"\x00" + d[-1:]),
]


@pytest.mark.parametrize("name,corrupt", BAD_IMAGES, ids=[n for n, _ in BAD_IMAGES])
def test_bad_book_images_raise_value_error(name, corrupt):
    restore, image = small_book_image()
    assert restore(image).sheets[1].get_value_cell(1, 2) == "2024-01-02 00:00:00"
    bad = corrupt(image)
    assert bad != image
    with pytest.raises(ValueError, match="bad book image"):
        restore(bad)


def test_random_damage_never_crashes():
    """Flipped, cut and spliced bytes of images (a file's kept parts included) and of a sheet's arrays
    raise ValueError or load something that works."""
    source = t.Book()
    s = source.add_sheet("Data")
    s.cell(1, 1, "Region").style = "1"
    s.add_comment(1, 1, "note", "me")
    b = t.Book.from_xlsx(source.to_xlsx())
    b.copy_sheet(b.sheets[0]).cell(2, 2).hidden_value = "h"
    restore, (image,) = b.__reduce__()
    rng = random.Random(1234)
    for _ in range(3000):
        data = bytearray(image)
        for _ in range(rng.randint(1, 3)):
            at = rng.randrange(len(data))
            data[at] = rng.randrange(256)
        if rng.random() < 0.2:
            data = data[:rng.randrange(len(data))]
        try:
            loaded = restore(bytes(data))
        except ValueError:
            continue
        loaded.to_json()
        try:
            loaded.to_xlsx()
        except t.XlsxError:
            pass


def sheet_payload():
    sheet = readable.create_finder([{"name": "S", "sheet_state": "visible", "merge_cells": [], "cells": [
        {"row": 1, "column": 1, "value": "text", "formula": "=B1", "data_type": "f", "style_id": "3"},
        {"row": 1, "column": 2, "value": "2024-01-31 13:45:00", "formula": None, "data_type": "d",
         "style_id": None}]}]).sheets[0]
    restore, args = sheet.__reduce_ex__(4)
    return restore, list(args)


def with_array(index, change):
    def corrupt(args):
        arrays = list(args[4])
        arrays[index] = change(bytearray(arrays[index]))
        args[4] = tuple(bytes(a) for a in arrays)
    return corrupt


def set_item(index, value):
    def corrupt(args):
        args[index] = value
    return corrupt


def poke(offset, value, size=1):
    def change(a):
        a[offset:offset + size] = value.to_bytes(size, "little")
        return a
    return change


# Arrays: 0 keys, 1 values, 2 tags, 3 types, 4 styles, 5 extras, 6 extra, 7 texts, 8 style texts,
# 9 arena, 10 interned texts' arena.
BAD_SHEETS = [
    ("arrays not a tuple", set_item(4, [b""] * 11), ValueError),
    ("ten arrays", set_item(4, (b"",) * 10), ValueError),
    ("an array that is no buffer", set_item(4, ("x",) + (b"",) * 10), TypeError),
    ("keys not whole", with_array(0, lambda a: a[:-1]), ValueError),
    ("lengths differ", with_array(2, lambda a: a[:1]), ValueError),
    ("keys descend", with_array(0, poke(8, 1, 8)), ValueError),
    ("key past the grid", with_array(0, poke(14, 1, 2)), ValueError),
    ("unknown tag", with_array(2, poke(0, 9)), ValueError),
    ("text outside the arena", with_array(1, poke(0, 1 << 40, 8)), ValueError),
    ("long text outside the arena", with_array(1, poke(0, 0xFFFFFF, 8)), ValueError),
    ("text not UTF-8", with_array(9, poke(0, 0xC3)), ValueError),
    ("date-time index out of range", with_array(1, poke(8, 5, 8)), ValueError),
    ("unknown data_type mark", with_array(3, poke(0, 0x90)), ValueError),
    ("style index out of range", with_array(4, poke(0, 7, 2)), ValueError),
    ("extra index out of range", with_array(5, poke(0, 3, 4)), ValueError),
    ("formula names no text", with_array(6, poke(0, 99, 4)), ValueError),
    ("interned text outside its arena", with_array(7, poke(0, 1 << 30, 8)), ValueError),
    ("date-time not whole", set_item(3, b"\x00" * 15), ValueError),
    ("month 13", set_item(3, (2024).to_bytes(4, "little") + bytes([13, 1, 0, 0, 0, 0, 0, 0]) + bytes(4)),
     ValueError),
    ("merged ranges not in fours", set_item(2, (1, 2, 3)), ValueError),
    ("merged column too large", set_item(2, (1, 1, 70000, 1)), ValueError),
    ("name not a str", set_item(0, b"S"), TypeError),
]


@pytest.mark.parametrize("name,corrupt,error", BAD_SHEETS, ids=[n for n, _, _ in BAD_SHEETS])
def test_bad_sheet_payloads_raise(name, corrupt, error):
    restore, args = sheet_payload()
    assert readable_facts(restore(*args)) == readable_facts(restore(*sheet_payload()[1]))
    corrupt(args)
    with pytest.raises(error):
        restore(*args)


@pytest.mark.parametrize("value,error", [
    ((2024, 2, 30, 0, 0, 0, 0), ValueError),
    ((2024, 257, 1, 0, 0, 0, 0), ValueError),
    ((2024, 1, 1, 0, 0, 0, 2_000_000_000), ValueError),
    ((2024, 1, 1), TypeError),
    (2**40, OverflowError),
    (b"bytes", TypeError),
])
def test_bad_cell_payloads_raise(value, error):
    restore, args = readable.create_finder([{"name": "S", "sheet_state": "visible", "merge_cells": [], "cells": [
        {"row": 1, "column": 1, "value": "x", "formula": None, "data_type": "s", "style_id": None}]}]
    ).sheets[0].cells[0].__reduce__()
    assert restore(*args).value == "x"
    with pytest.raises(error):
        restore(args[0], args[1], value, *args[3:])


def test_other_bad_payloads_raise():
    restore_finder = readable.Finder([]).__reduce__()[0]
    with pytest.raises(TypeError):
        restore_finder(["not a sheet"])
    with pytest.raises(TypeError):
        restore_finder((readable.Finder([]),))
    restore_service, args, _ = Keeper(None).__reduce__()
    with pytest.raises(TypeError, match="subclass of Service"):
        restore_service(t.Book, *args[1:])
    with pytest.raises(ValueError, match="bad book image"):
        restore_service(Keeper, None, b"TBI1")
