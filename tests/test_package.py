"""The public package `tablomir` and what the installed distribution ships."""

import importlib
import importlib.metadata
import pathlib
import site
import subprocess
import sys

import pytest

import _tablomir
import tablomir


FILES = ["XlsxError", "load_workbook", "load_finder", "save_workbook"]


def test_package_is_the_native_surface_and_the_file_functions():
    assert tablomir.__all__ == _tablomir.__all__ + FILES
    for name in _tablomir.__all__ + ["XlsxError"]:
        assert getattr(tablomir, name) is getattr(_tablomir, name), name
    assert issubclass(tablomir.XlsxError, ValueError)
    # Nothing else added.
    assert {n for n in vars(tablomir) if not n.startswith("_")} == set(tablomir.__all__) - {"__version__"}
    assert tablomir.readable is _tablomir.readable is sys.modules["tablomir.readable"]


def test_readable_is_importable_only_under_the_package_name():
    # A fresh interpreter whose first import is the submodule's dotted name.
    code = "import sys, tablomir.readable as r, _tablomir; assert r is _tablomir.readable; print(r.__name__)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.stdout.strip() == "readable", out.stderr
    assert "_tablomir.readable" not in sys.modules
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("_tablomir.readable")


def test_distribution_ships_the_stubs_beside_the_module():
    module = pathlib.Path(_tablomir.__file__)
    installed = [pathlib.Path(d) for d in site.getsitepackages() + [site.getusersitepackages()]]
    if not any(d.is_dir() and module.parent.samefile(d) for d in installed):
        pytest.skip("this _tablomir is a build run from its build tree, not an installed distribution's")
    files = {f.as_posix(): f for f in importlib.metadata.files("tablomir")}
    stubs = ["tablomir/__init__.pyi", "tablomir/readable.pyi", "tablomir/py.typed", "_tablomir-stubs/__init__.pyi"]
    assert set(stubs) <= files.keys()
    assert any(f.name == module.name and pathlib.Path(f.locate()).samefile(module) for f in files.values())
    # Type checkers find `_tablomir-stubs` only in the directory that holds the extension.
    for name in stubs:
        assert pathlib.Path(files[name].locate()).parent.parent.samefile(module.parent), name
