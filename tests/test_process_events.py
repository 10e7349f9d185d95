"""Events of a service's process: forks while other threads search, an interpreter that exits
while a daemon thread searches, and signals whose handlers must end long calls on every entry
point."""
import contextlib
import os
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

import _tablomir as t

readable = t.readable

needs_fork = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
# The address sanitizer's own allocator takes no lock across a fork: a child forked while another
# thread allocates can hang in that allocator, whatever the module does.
no_sanitizer_allocator = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                            reason="the address sanitizer's allocator is not fork-safe")


def desc(row, value, col=1):
    return {"row": row, "column": col, "value": value, "formula": None, "data_type": "s", "style_id": None}


# ---- fork ----

@needs_fork
@no_sanitizer_allocator
@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # fork() of a process with threads
def test_forks_while_other_threads_search():
    """A child forked while other threads search and allocate records gets a working module:
    its first search, on a pool of its own, answers right and in time."""
    cells = [desc(i, f"v{i}") for i in range(1, 50_001)]
    expected = sum(1 for c in cells if c["value"].startswith("v1"))
    stop = threading.Event()

    def search():
        while not stop.is_set():
            readable.find_cells_by_regex("v", cells)

    threads = [threading.Thread(target=search) for _ in range(2)]
    for th in threads:
        th.start()
    statuses = []
    try:
        for _ in range(200):
            pid = os.fork()
            if pid == 0:  # the child: one search, killed by the alarm if it hangs
                signal.alarm(10)
                found = len(readable.find_cells_by_regex("^v1", cells))
                os._exit(0 if found == expected else 3)
            statuses.append(os.waitpid(pid, 0)[1])
    finally:
        stop.set()
        for th in threads:
            th.join()
    assert [s for s in statuses if s != 0] == []


# ---- exit ----

DAEMON_AT_EXIT = textwrap.dedent("""
    import threading, time
    from tablomir import readable as r
    cells = [{"row": i, "column": 1, "value": f"v{i}", "formula": None, "data_type": "s",
              "style_id": None} for i in range(1, 200_001)]
    def search():
        while True:
            r.find_cells_by_str("x", cells)
            r.find_cells_by_regex("x", cells)
    threading.Thread(target=search, daemon=True).start()
    time.sleep(0.5)
""")


def test_exit_while_a_daemon_thread_searches():
    """The interpreter ends a daemon thread that is inside a search at exit; the process exits 0."""
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", DAEMON_AT_EXIT], capture_output=True, text=True, timeout=120)
        assert (done.returncode, done.stderr) == (0, "")


# ---- signals ----

class Stop(Exception):
    pass


@contextlib.contextmanager
def alarm_inside(target_name, handler=None, seconds=0.05):
    """Arms SIGALRM when the call of the built-in `target_name` starts, and records how that call
    ended: "c_return" when it returned, "c_exception" when it raised."""
    ended = []

    def default_handler(signum, frame):
        raise Stop

    def profile(frame, event, arg):
        if getattr(arg, "__name__", None) != target_name:
            return
        if event == "c_call":
            signal.setitimer(signal.ITIMER_REAL, seconds)
        elif event in ("c_return", "c_exception"):
            ended.append(event)

    old = signal.signal(signal.SIGALRM, handler or default_handler)
    sys.setprofile(profile)
    try:
        yield ended
    finally:
        sys.setprofile(None)
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


# Texts that each cost a pattern of nested quantifiers a full million steps: thousands of them take
# seconds to search, and one of them alone cannot be stopped by a check between texts.
HOSTILE = "(a|aa)+$"


def hostile_texts(n):
    return ["a" * 24 + "!" + str(i) for i in range(n)]


def long_hostile_text():
    # Every start position stays under the step limit, and all of them together take seconds.
    return ("a" * 18 + "!") * 2000


def sheet_of(texts):
    sheet = t.Book().add_sheet("S")
    for row, text in enumerate(texts, start=1):
        sheet.cell(row, 1).set_value_string(text)
    return sheet


def readable_of(texts):
    cells = [desc(row, text) for row, text in enumerate(texts, start=1)]
    return readable.Finder([{"name": "S", "sheet_state": "", "merge_cells": [], "cells": cells}]).sheets[0]


def big_rows(n, first=None, last=None):
    # A row that is a long list is read through its text (and then counts as row 0): converting
    # each description runs no Python code, yet takes milliseconds.
    blob = list(range(100_000))
    cells = [{**desc(1, "x"), "row": blob} for _ in range(n)]
    cells = [first or desc(1, "x"), *cells, last or desc(1, "x")]
    return [{"name": "S", "sheet_state": "", "merge_cells": [], "cells": cells}]


CALLS = {
    "module-level": lambda: ("find_cells_by_regex",
                             lambda rows=[desc(r, v) for r, v in enumerate(hostile_texts(5000), 1)]:
                             readable.find_cells_by_regex(HOSTILE, rows)),
    "module-level, one long text": lambda: ("find_cell_by_regex",
                                            lambda rows=[desc(1, long_hostile_text())]:
                                            readable.find_cell_by_regex("(a+)+$", rows)),
    "ReadableSheet": lambda: ("find_cells_by_regex",
                              lambda sheet=readable_of(hostile_texts(5000)): sheet.find_cells_by_regex(HOSTILE)),
    "ReadableSheet anchors": lambda: ("find_cells_between_regex",
                                      lambda sheet=readable_of(hostile_texts(5000)):
                                      sheet.find_cells_between_regex(HOSTILE, "x")),
    "Sheet": lambda: ("find_cells_by_regex",
                      lambda sheet=sheet_of(hostile_texts(5000)): sheet.find_cells_by_regex(HOSTILE)),
    "Sheet, one long text": lambda: ("find_cells_by_regex",
                                     lambda sheet=sheet_of([long_hostile_text()]): sheet.find_cells_by_regex("(a+)+$")),
    "Finder lookup": lambda: ("find_sheet_by_regex",
                              lambda finder=readable.Finder([{"name": n, "sheet_state": "", "merge_cells": [],
                                                              "cells": []} for n in hostile_texts(5000)]):
                              finder.find_sheet_by_regex(HOSTILE)),
    "create_finder": lambda: ("create_finder", lambda sheets=big_rows(2000): readable.create_finder(sheets)),
}


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals need the main thread")
@pytest.mark.parametrize("entry", list(CALLS))
def test_a_raising_signal_handler_ends_a_long_call(entry):
    """The call itself raises the handler's exception (it does not run to its end first), and
    the next call works."""
    name, call = CALLS[entry]()
    with alarm_inside(name) as ended:
        with pytest.raises(Stop):
            call()
    assert ended == ["c_exception"]
    # Nothing is left behind: the pool answers the next search.
    rows = [desc(r, v) for r, v in enumerate(["x", "ya", "a"], start=1)]
    assert [c.row for c in readable.find_cells_by_regex("a$", rows)] == [2, 3]


@needs_fork
@no_sanitizer_allocator
@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # fork() of a process with threads
@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals need the main thread")
@pytest.mark.parametrize("entry", ["module-level", "ReadableSheet", "Sheet"])
def test_a_child_forked_by_a_signal_handler_inside_a_call(entry):
    """A handler forks inside a search on the pool and the child returns into that search. The
    child must not hang on the pool its parent's threads held: the search ends at once with
    RuntimeError (or, had the fork come before the parallel part, with the right answer), and
    the child's next search works. The parent's handler ends the parent's search."""
    name, call = CALLS[entry]()
    parent, child = os.getpid(), []

    def handler(signum, frame):
        pid = os.fork()
        if pid:
            child.append(pid)
            raise Stop
        signal.signal(signal.SIGALRM, signal.SIG_DFL)  # kills the child if it hangs
        signal.alarm(60)

    outcome = None
    try:
        with alarm_inside(name, handler):
            outcome = len(call())
    except BaseException as e:  # noqa: B036 - the child must reach os._exit whatever happens
        outcome = e
    if os.getpid() != parent:
        ok = False
        try:
            ok = outcome == 0 or (isinstance(outcome, RuntimeError) and
                                  str(outcome) == "the process forked while a parallel call was running")
            rows = [desc(r, v) for r, v in enumerate(["x", "ya", "a"] * 1000, start=1)]
            ok = ok and len(readable.find_cells_by_regex("a$", rows)) == 2000
        finally:
            os._exit(0 if ok else 3)
    assert isinstance(outcome, Stop) and len(child) == 1
    _, status = os.waitpid(child[0], 0)
    assert os.waitstatus_to_exitcode(status) == 0


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals need the main thread")
def test_a_handler_may_write_the_sheet_being_searched():
    """The handler adds a matching cell to the sheet that is being searched and returns: no
    deadlock, and the search, started over, sees the new cell."""
    sheet = sheet_of(hostile_texts(400))

    def handler(signum, frame):
        sheet.cell(1000, 1, "zzz")

    with alarm_inside("find_cells_by_regex", handler) as ended:
        found = sheet.find_cells_by_regex(HOSTILE + "|zzz")
    assert ended == ["c_return"]
    assert [(c.row, c.value) for c in found] == [(1000, "zzz")]


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals need the main thread")
def test_a_raising_signal_handler_ends_the_finder_constructor():
    """A class call is not seen by a profiler: the first description arms the alarm, and the
    handler must run before the conversion reaches the last one (whose Python code would give the
    interpreter a chance to run it)."""

    class Arming(dict):
        def __getitem__(self, key):
            if key == "row":
                signal.setitimer(signal.ITIMER_REAL, 0.05)
            return super().__getitem__(key)

    class Marking(dict):
        def __getitem__(self, key):
            return super().__getitem__(key)

    def handler(signum, frame):
        raise Stop(frame.f_code is Marking.__getitem__.__code__)

    sheets = big_rows(2000, Arming(desc(1, "x")), Marking(desc(1, "x")))
    old = signal.signal(signal.SIGALRM, handler)
    try:
        with pytest.raises(Stop) as stopped:
            readable.Finder(sheets)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert stopped.value.args == (False,)
