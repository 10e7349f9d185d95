import contextlib
import decimal
import gc
import math
import os
import sys

import pytest

import _tablomir as t

# A run that names the module it must test (CTest names its build's) stops at once when the import
# system finds another one first.
_expected = os.environ.get("TABLOMIR_TEST_MODULE")
if _expected and not os.path.samefile(t.__file__, _expected):
    pytest.exit(f"the module imported is {t.__file__}, not {_expected}", returncode=4)


@pytest.fixture
def book():
    return t.Book()


@pytest.fixture
def sheet(book):
    return book.add_sheet("S")


class Index:
    """An object usable as an integer through __index__ only."""

    def __init__(self, value, hook=None):
        self.value = value
        self.hook = hook

    def __index__(self):
        if self.hook:
            self.hook()
        return self.value


def float_text(x):
    """The text form of a float: shortest round-trip digits, written without an exponent."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    # repr() gives the shortest round-trip digits; Decimal writes them positionally.
    text = format(decimal.Decimal(repr(x)), "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text


@contextlib.contextmanager
def collector_paused():
    """Collects garbage first, then keeps the cyclic collector from running, so that the reference
    counts of shared objects (a type counts its instances) change only through the code under test."""
    enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def child_env(**extra):
    """The environment for a Python child process that must import the same `tablomir` package and
    `_tablomir` module as this run (a build tree's module, say), whatever its working directory."""
    import tablomir
    path = os.pathsep.join([os.path.dirname(os.path.dirname(tablomir.__file__)),
                            os.path.dirname(sys.modules["_tablomir"].__file__), os.environ.get("PYTHONPATH", "")])
    return {**os.environ, "PYTHONPATH": path, **extra}
