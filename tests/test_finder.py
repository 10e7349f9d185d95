"""`Finder` and `create_finder`: construction from sheet descriptions and the sheet lookups by
position, name, pattern and name lists."""
import collections
import re
import sys
import threading
import weakref

import pytest

import _tablomir as t
from conftest import Index, collector_paused

readable = t.readable


def desc(row=1, column=1, value="x", style_id=None):
    return {"row": row, "column": column, "value": value, "formula": None, "data_type": "s", "style_id": style_id}


def sheet_desc(name, cells=None, sheet_state="visible"):
    return {"name": name, "sheet_state": sheet_state, "merge_cells": [], "cells": [] if cells is None else cells}


# Both ways of building a Finder give the same result.
MAKERS = {
    "Finder": readable.Finder,
    "Finder(sheets=)": lambda sheets: readable.Finder(sheets=sheets),
    "create_finder": readable.create_finder,
    "create_finder(sheets=)": lambda sheets: readable.create_finder(sheets=sheets),
}


@pytest.fixture(params=list(MAKERS))
def make(request):
    return MAKERS[request.param]


def position(sheet):
    """Each sheet of the fixtures carries its position as its state text."""
    return None if sheet is None else int(sheet.sheet_state)


def positions(sheets):
    assert type(sheets) is list and all(type(s) is readable.ReadableSheet for s in sheets)
    return [position(s) for s in sheets]


class Names(list):
    pass


class NameStr(str):
    pass


class Sequence:
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, *items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


@pytest.fixture(params=["Finder", "create_finder"])
def three(request):
    # Equal names are kept; the state text tells the sheets apart.
    return MAKERS[request.param]([sheet_desc(name, [desc(1, 1, f"cell of {i}")], sheet_state=str(i))
                                  for i, name in enumerate(["Data", "data", "Data"])])


def test_construction(make):
    class Sheets(list):
        pass

    finder = make(Sheets([sheet_desc("B", [desc(2, 2, "b")], "0"), sheet_desc("A", sheet_state="1")]))
    assert type(finder) is readable.Finder
    assert repr(finder) == "Finder, sheets: 2"
    sheets = finder.sheets
    assert positions(sheets) == [0, 1]                  # list order, not sorted by name
    assert [s.name for s in sheets] == ["B", "A"]
    assert [(c.row, c.column, c.value) for c in sheets[0].cells] == [(2, 2, "b")]


def test_empty_finder(make):
    finder = make([])
    assert finder.sheets == []
    assert finder.get_sheet_index(0) is None
    assert finder.find_sheet_by_name("a") is None
    assert finder.find_sheet_by_regex("") is None
    assert finder.get_sheets_with_names([]) == []
    assert finder.get_sheets_without_names([]) == []
    assert repr(finder) == "Finder, sheets: 0"


@pytest.mark.parametrize("method, arg, expected", [
    ("find_sheet_by_name", "Data", 0),                  # the lowest position wins
    ("find_sheet_by_name", "data", 1),
    ("find_sheet_by_name", "DATA", None),               # exact comparison, case-sensitive
    ("find_sheet_by_name", "Data ", None),
    ("find_sheet_by_name", "Dat", None),
    ("find_sheet_by_name", "", None),
    ("find_sheet_by_regex", "ata", 0),                  # unanchored
    ("find_sheet_by_regex", "^data$", 1),               # compiled as written: case-sensitive
    ("find_sheet_by_regex", "(?i)^DATA$", 0),
    ("find_sheet_by_regex", "DATA", None),
    ("find_sheet_by_regex", "^d", 1),
    ("find_sheet_by_regex", "", 0),
    ("find_sheet_by_regex", "(?<=d)ata", 1),            # look-behind
    ("find_sheet_by_regex", "(a)t\\1", 0),              # back-reference
    ("find_sheet_by_regex", "a(?!t)", 0),               # look-ahead: the final "a"
    ("find_sheet_by_regex", "^Data$|^data$", 0),
    ("find_sheet_by_regex", "x", None),
    ("find_sheet_by_regex", NameStr("^d"), 1),
    ("find_sheet_by_name", NameStr("data"), 1),
    ("get_sheet_index", 0, 0),
    ("get_sheet_index", 2, 2),
    ("get_sheet_index", 3, None),
    ("get_sheet_index", -1, None),                      # no counting from the end
    ("get_sheet_index", -3, None),
    ("get_sheet_index", -2**31, None),
    ("get_sheet_index", 2**31 - 1, None),
    ("get_sheet_index", True, 1),
    ("get_sheet_index", Index(2), 2),
])
def test_single_lookups(three, method, arg, expected):
    got = getattr(three, method)(arg)
    if expected is None:
        assert got is None
    else:
        assert type(got) is readable.ReadableSheet
        assert position(got) == expected
        assert got.cells[0].value == f"cell of {expected}"


@pytest.mark.parametrize("names, with_names, without_names", [
    (["Data"], [0, 2], [1]),
    (("Data",), [0, 2], [1]),                           # any sequence
    (Names(["Data"]), [0, 2], [1]),
    (Sequence("data", "zzz"), [1], [0, 2]),
    (collections.deque(["Data"]), [0, 2], [1]),
    ([NameStr("data")], [1], [0, 2]),
    (range(0), [], [0, 1, 2]),
    (["Data", "Missing"], [0, 2], [1]),                 # unknown names are ignored
    (["Data", "Data"], [0, 2], [1]),                    # repeats change nothing
    (["data", "Data"], [0, 1, 2], []),                  # the order of the names plays no part
    (["DATA", "Data "], [], [0, 1, 2]),
    ([], [], [0, 1, 2]),
    ([""], [], [0, 1, 2]),
])
def test_name_list_filters(three, names, with_names, without_names):
    assert positions(three.get_sheets_with_names(names)) == with_names
    assert positions(three.get_sheets_without_names(name_list=names)) == without_names


def test_keyword_arguments(three):
    assert position(three.get_sheet_index(idx=2)) == 2
    assert position(three.find_sheet_by_name(name="data")) == 1
    assert position(three.find_sheet_by_regex(pattern="^D")) == 0
    assert positions(three.get_sheets_with_names(name_list=["data"])) == [1]


@pytest.mark.parametrize("method, args, error, name", [
    ("get_sheet_index", (2**31,), OverflowError, None),
    ("get_sheet_index", (-2**31 - 1,), OverflowError, None),
    ("get_sheet_index", ("0",), TypeError, "idx"),
    ("get_sheet_index", (1.0,), TypeError, "idx"),
    ("get_sheet_index", (None,), TypeError, "idx"),
    ("get_sheet_index", (), TypeError, None),
    ("get_sheet_index", (0, 1), TypeError, None),
    ("find_sheet_by_name", (None,), TypeError, "name"),
    ("find_sheet_by_name", (b"Data",), TypeError, "name"),
    ("find_sheet_by_name", (["Data"],), TypeError, "name"),
    ("find_sheet_by_regex", (1,), TypeError, "pattern"),
    ("find_sheet_by_regex", (None,), TypeError, "pattern"),
    ("get_sheets_with_names", ("Data",), TypeError, "name_list"),     # a text is not a list of names
    ("get_sheets_with_names", ("",), TypeError, "name_list"),
    ("get_sheets_with_names", (NameStr("Data"),), TypeError, "name_list"),
    ("get_sheets_with_names", (b"Data",), TypeError, "name_list"),
    ("get_sheets_with_names", ({"Data": 1},), TypeError, "name_list"),
    ("get_sheets_with_names", (range(1),), TypeError, "name_list"),
    ("get_sheets_with_names", (None,), TypeError, "name_list"),
    ("get_sheets_with_names", (5,), TypeError, "name_list"),
    ("get_sheets_with_names", (["Data", 1],), TypeError, "name_list"),
    ("get_sheets_with_names", ([b"Data"],), TypeError, "name_list"),
    ("get_sheets_with_names", ([None],), TypeError, "name_list"),
    ("get_sheets_with_names", ({"Data"},), TypeError, "name_list"),    # a set is no sequence
    ("get_sheets_with_names", (iter(["Data"]),), TypeError, "name_list"),
    ("get_sheets_without_names", ("Data",), TypeError, "name_list"),
    ("get_sheets_without_names", ([["Data"]],), TypeError, "name_list"),
    ("get_sheets_without_names", (), TypeError, None),
])
def test_argument_errors(three, method, args, error, name):
    with pytest.raises(error) as info:
        getattr(three, method)(*args)
    if name:
        assert re.search(rf"\b{name}\b", str(info.value)), str(info.value)


ODD_NAMES = ["a\x00b", "a", "ü", "😀x", "straße", ""]


@pytest.mark.parametrize("method, arg, expected", [
    # Names are whole texts: a NUL neither ends them nor matches an empty rest.
    ("find_sheet_by_name", "a", 1),
    ("find_sheet_by_name", "a\x00b", 0),
    ("find_sheet_by_name", "a\x00", None),
    ("find_sheet_by_name", "", 5),
    ("find_sheet_by_regex", "a\x00", 0),
    ("find_sheet_by_regex", "\\x00b$", 0),
    ("find_sheet_by_regex", "^a$", 1),
    # Patterns work on characters, not bytes.
    ("find_sheet_by_regex", "^.x$", 3),
    ("find_sheet_by_regex", "(?i)^Ü$", 2),
    ("find_sheet_by_regex", "^stra.e$", 4),
    ("find_sheet_by_regex", "^$", 5),
    ("get_sheets_with_names", ["a", ""], [1, 5]),
    ("get_sheets_without_names", ["a\x00b", "a", "straße"], [2, 3, 5]),
])
def test_names_are_whole_texts(make, method, arg, expected):
    finder = make([sheet_desc(n, sheet_state=str(i)) for i, n in enumerate(ODD_NAMES)])
    got = getattr(finder, method)(arg)
    assert (positions(got) if isinstance(expected, list) else position(got)) == expected


@pytest.mark.parametrize("call", [
    lambda f: f.find_sheet_by_name("\ud800"),
    lambda f: f.find_sheet_by_regex("a\udfff"),
    lambda f: f.get_sheets_with_names(["ok", "\udc00"]),
    lambda f: f.get_sheets_without_names(("\ud800",)),
])
def test_lone_surrogate_arguments_raise(three, call):
    with pytest.raises(UnicodeEncodeError):
        call(three)


@pytest.mark.parametrize("sheets", [[], [sheet_desc("Data")]], ids=["empty", "one"])
@pytest.mark.parametrize("pattern, offset", [("(", 1), ("a)", None), ("*a", None), ("x\\", 2), ("ab(?i", 5)])
def test_broken_pattern(make, sheets, pattern, offset):
    # The offset counts in the pattern as written: no prefix is added. Reported with no sheet too.
    # Where a message points inside the pattern differs between pattern-engine releases, only the
    # bounds are checked.
    finder = make(sheets)
    with pytest.raises(RuntimeError) as info:
        finder.find_sheet_by_regex(pattern)
    message = str(info.value)
    found = re.fullmatch(r"(.+) at offset (\d+)", message)
    assert found, message
    if offset is None:
        assert int(found.group(2)) <= len(pattern), message
    else:
        assert int(found.group(2)) == offset, message


def test_backtracking_limit_counts_as_no_match(make):
    finder = make([sheet_desc("a" * 40 + "!", sheet_state="0"), sheet_desc("aaa", sheet_state="1")])
    assert position(finder.find_sheet_by_regex("^(a+)+$")) == 1


def test_lookups_give_new_objects(three):
    a, b = three.find_sheet_by_name("data"), three.get_sheet_index(1)
    assert a is not b and a != b
    assert (a.name, a.sheet_state, repr(a)) == (b.name, b.sheet_state, repr(b))
    assert three.sheets is not three.sheets
    assert three.sheets[0] is not three.sheets[0]
    ca, cb = a.cells[0], b.cells[0]
    assert ca is not cb and (ca.value, ca.row, ca.column) == (cb.value, cb.row, cb.column)


def test_sheets_outlive_the_finder(make):
    finder = make([sheet_desc("Kept", [desc(2, 3, "v")])])
    sheet = finder.get_sheet_index(0)
    del finder
    assert (sheet.name, sheet.get_value_cell(2, 3), repr(sheet)) == ("Kept", "v", "ReadableSheet (Kept) cells: 1")


def test_finder_does_not_follow_its_input(make):
    cells = [desc(1, 1, "before")]
    sheets = [sheet_desc("A", cells)]
    finder = make(sheets)
    sheets.append(sheet_desc("B"))
    sheets[0]["name"] = "renamed"
    cells.append(desc(2, 2))
    assert repr(finder) == "Finder, sheets: 1"
    assert finder.find_sheet_by_name("A").cells[0].value == "before"
    assert len(finder.sheets[0].cells) == 1


def test_finder_class():
    f = readable.Finder
    assert f.__module__ == "tablomir.readable"
    assert f.__text_signature__ == "(sheets)"
    assert f.__doc__ == t.Book.__doc__                  # a signature and nothing more, as for Book
    assert readable.create_finder.__text_signature__ == "(sheets)"
    assert readable.__all__[:4] == ["Finder", "ReadableSheet", "ReadableCell", "create_finder"]
    with pytest.raises(TypeError):
        type("Sub", (f,), {})


def test_finder_object_is_read_only(three):
    with pytest.raises(AttributeError):
        three.sheets = []
    with pytest.raises(AttributeError):
        del three.sheets
    with pytest.raises(AttributeError):
        three.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(three)
    assert three != readable.Finder([sheet_desc("Data"), sheet_desc("data"), sheet_desc("Data")])
    assert len(three.sheets) == 3


@pytest.mark.parametrize("sheets", [(), (sheet_desc("A"),), None, "sheets", {"name": "A"}, sheet_desc("A")])
def test_sheets_must_be_a_list(make, sheets):
    with pytest.raises(TypeError, match=r"\bsheets\b"):
        make(sheets)


def test_constructor_arguments():
    for call in (lambda: readable.Finder(), lambda: readable.Finder([], []), lambda: readable.Finder(cells=[]),
                 lambda: readable.create_finder(), lambda: readable.create_finder([], sheets=[])):
        with pytest.raises(TypeError):
            call()


class Marker(Exception):
    pass


class Exploding(dict):
    def __init__(self, entries, key, exc):
        super().__init__(entries)
        self.key = key
        self.exc = exc

    def __getitem__(self, key):
        if key == self.key:
            raise self.exc
        return super().__getitem__(key)


def failing_second_sheets(kind):
    """A valid sheet description followed by one that fails in the way `kind` names."""
    good = sheet_desc("A", [desc(1, 1, "ok")])
    exc = Marker(kind)
    broken = {
        "no cells": {k: v for k, v in sheet_desc("B").items() if k != "cells"},
        "cells not a list": dict(sheet_desc("B"), cells=(desc(),)),
        "bad cell": sheet_desc("B", [desc(), {"row": 1}]),
        "raising entry": Exploding(sheet_desc("B"), "merge_cells", exc),
        "raising cell": sheet_desc("B", [desc(), Exploding(desc(), "data_type", exc)]),
        "overflow": sheet_desc("B", [desc(row=2**64)]),
        "surrogate": sheet_desc("\udc00"),
    }[kind]
    return [good, broken], exc


@pytest.mark.parametrize("kind, error, check", [
    ("no cells", KeyError, lambda e, exc: e.args == ("cells",)),
    ("cells not a list", TypeError, None),
    ("bad cell", KeyError, lambda e, exc: e.args == ("column",)),
    ("raising entry", Marker, lambda e, exc: e is exc),        # passed on unchanged, not relabelled
    ("raising cell", Marker, lambda e, exc: e is exc),
    ("overflow", OverflowError, None),
    ("surrogate", UnicodeEncodeError, None),
])
def test_failed_construction_leaves_nothing_behind(make, kind, error, check):
    sheets, exc = failing_second_sheets(kind)
    items = list(sheets)
    with collector_paused():
        finder_refs = sys.getrefcount(readable.Finder)
        sheet_refs = sys.getrefcount(readable.ReadableSheet)
        item_refs = [sys.getrefcount(x) for x in items]
        for _ in range(50):
            with pytest.raises(error) as info:
                make(sheets)
            if check:
                assert check(info.value, exc)
            # A re-raised exception object grows its traceback, whose frames hold the description.
            info.value.__traceback__ = None
            del info
        # No Finder or ReadableSheet object survives (each would count on its type), and no
        # reference to the input is kept. (The counts are taken outside the asserts, whose
        # rewriting holds references of its own.)
        after = sys.getrefcount(readable.Finder), sys.getrefcount(readable.ReadableSheet)
        after_items = [sys.getrefcount(x) for x in items]
    assert after == (finder_refs, sheet_refs)
    assert after_items == item_refs


class Value:
    def __str__(self):
        return "v"


def test_successful_construction_keeps_no_reference_to_input(make):
    value = Value()
    sheets = [sheet_desc("A", [desc(1, 1, value)])]
    refs = sys.getrefcount(value), sys.getrefcount(sheets[0])
    finder = make(sheets)
    shown = finder.sheets[0].cells[0].value
    after = sys.getrefcount(value), sys.getrefcount(sheets[0])
    assert shown == "v"
    assert after == refs
    with collector_paused():
        finder_refs = sys.getrefcount(readable.Finder)
        del finder
        after = sys.getrefcount(readable.Finder)
    assert after == finder_refs - 1


class Clearing(dict):
    """A sheet description that runs `action` when its entry `key` is read."""

    def __init__(self, entries, key, action):
        super().__init__(entries)
        self.key = key
        self.action = action

    def __getitem__(self, key):
        if key == self.key:
            self.action()
        return super().__getitem__(key)


@pytest.mark.parametrize("key", ["name", "cells"])
@pytest.mark.parametrize("how", ["clear", "drop_self", "extend"])
def test_sheets_list_changed_during_construction(make, key, how):
    sheets = []
    action = {
        "clear": sheets.clear,
        "drop_self": lambda: sheets.__delitem__(0),
        "extend": lambda: sheets.extend(sheet_desc("late", sheet_state="99") for _ in range(100)),
    }[how]
    sheets.append(Clearing(sheet_desc("first", [desc()], sheet_state="0"), key, action))
    sheets.extend(sheet_desc(f"s{i}", [desc(i, i)], sheet_state=str(i)) for i in range(1, 20))
    try:
        finder = make(sheets)
    except Exception as exc:
        # An ordinary error is acceptable; SystemError would mean a broken C-API contract.
        assert type(exc) is not SystemError, exc
        return
    got = positions(finder.sheets)
    assert got[0] == 0 and set(got) <= set(range(20)) | {99}


# A larger Finder: the parallel lookups must still give the lowest matching position.
BIG = 5000
BIG_NAMES = [f"sheet {i % 997}" for i in range(BIG)]
BIG_NAMES[4321] = BIG_NAMES[4999] = BIG_NAMES[1234] = "target"


@pytest.fixture(scope="module")
def big():
    return readable.create_finder([sheet_desc(n, sheet_state=str(i)) for i, n in enumerate(BIG_NAMES)])


def test_big_finder_matches_reference(big):
    assert position(big.find_sheet_by_name("target")) == 1234
    assert position(big.find_sheet_by_name("sheet 996")) == 996
    assert position(big.find_sheet_by_name("sheet 5")) == 5
    assert position(big.find_sheet_by_regex("^t")) == 1234
    assert position(big.find_sheet_by_regex("9 *96$")) == 996
    assert position(big.get_sheet_index(BIG - 1)) == BIG - 1
    assert big.get_sheet_index(BIG) is None
    names = ["target", "sheet 7", "sheet 996", "nothing"]
    with_names = [i for i, n in enumerate(BIG_NAMES) if n in names]
    assert positions(big.get_sheets_with_names(names)) == with_names
    assert positions(big.get_sheets_without_names(names)) == [i for i in range(BIG) if i not in with_names]
    assert positions(big.sheets) == list(range(BIG))


def test_concurrent_use(big):
    def run():
        return (position(big.find_sheet_by_name("target")),
                position(big.find_sheet_by_regex("^sheet 99[0-9]$")),
                positions(big.get_sheets_with_names(["target", "sheet 3"])),
                repr(readable.create_finder([sheet_desc(f"n{i}") for i in range(200)])))

    expected = run()
    assert expected[:2] == (1234, 990)
    barrier = threading.Barrier(6)
    results, errors = [], []

    def worker():
        try:
            barrier.wait()
            for _ in range(5):
                results.append(run())
        except BaseException as exc:       # reported below, so a failure is not lost in a thread
            errors.append(exc)

    threads = [threading.Thread(target=worker) for _ in range(6)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
    assert results == [expected] * 30
