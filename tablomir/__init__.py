"""In-memory spreadsheet workbooks with a compact JSON export, parallel cell search and .xlsx files.

The public name of the native module ``_tablomir``: every name it exports, the
same objects, and the file functions, which take paths and file objects to the
module's bytes-in calls. ``tablomir.readable`` is the read-only submodule.
"""

import _tablomir
from _tablomir import *  # noqa: F401,F403  (the module's whole surface)
from _tablomir import XlsxError

from ._files import load_finder, load_workbook, save_workbook

__all__ = list(_tablomir.__all__) + ["XlsxError", "load_workbook", "load_finder", "save_workbook"]
