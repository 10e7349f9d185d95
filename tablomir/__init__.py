"""In-memory spreadsheet workbooks with a compact JSON export and parallel cell search.

The public name of the native module ``_tablomir``: every name it exports, the
same objects, nothing added. ``tablomir.readable`` is the read-only submodule.
"""

import _tablomir
from _tablomir import *  # noqa: F401,F403  (the module's whole surface)

__all__ = list(_tablomir.__all__)
