"""Pattern searches on long and hostile texts, on every entry point that takes a pattern: the
module-level functions, `ReadableSheet` and `Sheet` methods over one cell, and the `Finder`'s
name pattern over one sheet name.

A text is searched in windows of start positions; the window edges, multi-byte characters across
them and look-behind into an earlier window must not change any answer. The only cause of a
silent no match is the step limit of an attempt; every other failure of the pattern engine raises.
"""
import re

import pytest

import _tablomir as t

readable = t.readable


def desc(text):
    return {"row": 1, "column": 1, "value": text, "formula": None, "data_type": "s", "style_id": None}


def searches(text):
    """Whether `regex` matches `text`, asked of each entry point; cell searches add "(?i)" to the
    pattern, so the Finder's pattern gets it here too."""
    cells = [desc(text)]
    sheet = t.Book().add_sheet("S")
    sheet.cell(1, 1).set_value_string(text)
    rs = readable.Finder([{"name": "R", "sheet_state": "", "merge_cells": [], "cells": cells}]).sheets[0]
    finder = readable.Finder([{"name": text, "sheet_state": "", "merge_cells": [], "cells": []}])
    return {
        "module": lambda rx: bool(readable.find_cells_by_regex(rx, cells)),
        "module first": lambda rx: readable.find_cell_by_regex(rx, cells) is not None,
        "readable": lambda rx: bool(rs.find_cells_by_regex(rx)),
        "sheet": lambda rx: bool(sheet.find_cells_by_regex(rx)),
        "sheet anchors": lambda rx: bool(sheet.find_cells_multi_regex(rx, "$^")),
        "finder": lambda rx: finder.find_sheet_by_regex("(?i)" + rx) is not None,
    }


def check_everywhere(text, regex, expected):
    got = {name: search(regex) for name, search in searches(text).items()}
    assert got == dict.fromkeys(got, expected), (len(text), regex)


EDGE = 256  # the width of the first window of start positions, in bytes


@pytest.mark.parametrize("text, regex", [
    ("a" * 43_689, "^(?:a|b)*$"),          # the JIT's usual stack holds this one ...
    ("a" * 43_690, "^(?:a|b)*$"),          # ... and no longer this one
    ("a" * 1_000_000, "^(?:a|b)*$"),
    ("a" * 1_000_000 + "b", "b$"),         # the match starts in the last of a thousand windows
    ("a" * 1_000_000, "ab"),
    ("é" * 300_000 + "x", "éx$"),          # two-byte characters: windows end inside characters
    *[("x" * k + "needle" + "x" * 50, "needle") for k in (EDGE - 1, EDGE, EDGE + 1, 2 * EDGE)],
    *[("x" * k + "needle", "(?<=x{900})needle$") for k in (EDGE - 1, EDGE, EDGE + 1)],
    ("a" * (EDGE - 1) + "éb", "éb"),       # a character across the first window's edge
    ("a" * (EDGE - 1) + "éb", "(?<=a)é"),
    ("a" * (EDGE - 2) + "ééb", "^a+é+b$"),
    ("x" * 3000 + "Ab", "(?-i:Ab)$"),
    ("x" * 3000 + "ab", "(?-i:AB)"),
    ("x" * 3000, r"\bx"),
    ("x" * 3000, r"x\b"),
    ("x" * 3000, r"\Bx\B"),
    ("x" * 3000 + "\n" + "y" * 10, "(?m)^y"),
])
def test_long_texts_match_as_python_re_does(text, regex):
    check_everywhere(text, regex, re.search("(?i)" + regex, text) is not None)


@pytest.mark.parametrize("text, regex, expected", [
    # An attempt that reaches the step limit ends the search of that text, even when a later start
    # position would match: the limit is what makes the first alternative fail.
    ("a" * 30 + "!c", "(a+)+$|c", False),
    ("x" * 3000 + "a" * 30 + "!c", "(a+)+$|c", False),   # the hostile start lies beyond the first window
    ("c" + "a" * 30 + "!", "(a+)+$|c", True),             # the match comes before any hostile start
    (("a" * 14 + "!") * 300, "(a+)+$|!x", False),  # many starts need more than a probe: all under the limit
    # \G and backtracking verbs depend on where the search began: such texts are searched in one go.
    ("x" * 3000 + "ac ab", "a(*COMMIT)b", False),
    ("ac ab", "a(*COMMIT)b", False),
    ("x" * 3000 + "ab", "a(*SKIP)(*FAIL)|b", True),
    ("x" * 1100 + "a", r"\Ga", False),
    ("x" * 1100 + "a", r"\Gx", True),
])
def test_step_limit_and_position_dependent_patterns(text, regex, expected):
    check_everywhere(text, regex, expected)


def test_many_texts_each_beyond_the_first_window():
    texts = [("x" * (EDGE + i)) + ("hit" if i % 7 == 0 else "miss") for i in range(40)]
    cells = [{**desc(v), "row": r} for r, v in enumerate(texts, start=1)]
    got = [c.row for c in readable.find_cells_by_regex("hit$", cells)]
    assert got == [r for r, v in enumerate(texts, start=1) if v.endswith("hit")]


START_VERBS = ["(*NO_JIT)", "(*NO_START_OPT)", "(*NO_AUTO_POSSESS)", "(*NO_DOTSTAR_ANCHOR)", "(*UTF)", "(*UCP)",
               "(*CR)", "(*LF)", "(*CRLF)", "(*ANYCRLF)", "(*ANY)", "(*NUL)", "(*BSR_ANYCRLF)", "(*BSR_UNICODE)",
               "(*NOTEMPTY)", "(*NOTEMPTY_ATSTART)", "(*LIMIT_MATCH=10)", "(*LIMIT_DEPTH=10)", "(*LIMIT_HEAP=10)",
               "(*LIMIT_RECURSION=10)"]


@pytest.fixture(scope="module")
def two_sheets():
    return readable.Finder([{"name": n, "sheet_state": "", "merge_cells": [], "cells": []} for n in ["beta", "alpha"]])


def found(finder, pattern):
    sheet = finder.find_sheet_by_regex(pattern)
    return sheet and sheet.name


@pytest.mark.parametrize("verb", START_VERBS)
def test_start_of_pattern_verbs_on_sheet_names(two_sheets, verb):
    # The interpreter and the JIT agree, and a pattern without JIT code is still matched.
    for prefix in ("", "(*NO_JIT)"):
        assert found(two_sheets, prefix + verb + "alpha") == "alpha"
        assert found(two_sheets, prefix + verb + "a") == "beta"
        # An empty pattern matches every name, unless empty matches are refused.
        assert found(two_sheets, prefix + verb) == (None if verb == "(*NOTEMPTY)" else "beta")
        assert found(two_sheets, prefix + verb + "(*NOTEMPTY)a*") == "beta"


@pytest.mark.parametrize("prefix", ["", "(*NO_JIT)", "(*LIMIT_MATCH=100000000)", "(*NO_JIT)(*LIMIT_MATCH=100000000)",
                                    "(*LIMIT_DEPTH=100000000)", "(*LIMIT_HEAP=4000000)"])
def test_no_verb_raises_the_step_limit(prefix):
    # The first alternative needs about four million steps before it fails; only then would the
    # second match. The step limit of 1,000,000 stops the search first, whatever the pattern asks.
    finder = readable.Finder([{"name": "a" * 22 + "b", "sheet_state": "", "merge_cells": [], "cells": []}])
    assert finder.find_sheet_by_regex(prefix + "a{22}b") is not None
    assert finder.find_sheet_by_regex(prefix + "(?:(a+)+c|a{22}b)") is None


@pytest.mark.parametrize("search", ["module", "readable", "sheet"])
def test_cell_patterns_take_no_start_of_pattern_verb(search):
    # A cell pattern is compiled after "(?i)", where such an item is not at the start.
    run = searches("alpha")[search]
    with pytest.raises(RuntimeError, match=r"\(\*VERB\) not recognized or malformed at offset 12"):
        run("(*NO_JIT)alpha")


def test_engine_failure_raises_instead_of_missing():
    # A heap limit too small for any text makes the interpreter fail: an error, not "no match".
    finder = readable.Finder([{"name": "alpha", "sheet_state": "", "merge_cells": [], "cells": []}])
    with pytest.raises(RuntimeError, match="heap limit exceeded"):
        finder.find_sheet_by_regex("(*NO_JIT)(*LIMIT_HEAP=0)alpha")
