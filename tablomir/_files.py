"""Workbook files: paths, file objects and bytes around the native module's bytes-in calls."""

import mmap
import os

import _tablomir


def _data(source):
    """The bytes of `source`, and the map to close afterwards (None for anything but a path).

    A path is mapped into memory, not read into a copy; a file object is read; a bytes-like
    object (bytes, bytearray, memoryview, mmap) is used as it is.
    """
    if isinstance(source, (str, os.PathLike)):
        with open(source, "rb") as f:
            if os.fstat(f.fileno()).st_size == 0:
                return b"", None  # an empty file cannot be mapped; it is no workbook either
            mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        return mapped, mapped
    if isinstance(source, (bytes, bytearray, memoryview, mmap.mmap)):
        return source, None
    read = getattr(source, "read", None)
    if read is None:
        raise TypeError(f"source must be a path, a binary file object or bytes, not {type(source).__name__}")
    data = read()
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"source must be opened in binary mode: read() gave {type(data).__name__}")
    return data, None


def _load(source, read):
    data, mapped = _data(source)
    try:
        return read(data)
    finally:
        if mapped is not None:
            mapped.close()


def load_workbook(source):
    """Read the .xlsx workbook `source` into a new Book (every worksheet, in workbook order).

    `source` is a path (str or os.PathLike; the file is memory-mapped), a binary file object,
    or a bytes-like object. Raises XlsxError for anything that is not a readable workbook.
    """
    return _load(source, _tablomir.Book.from_xlsx)


def load_finder(source):
    """Read the .xlsx workbook `source` into a new readable.Finder for searching.

    `source` is as for load_workbook. Raises XlsxError for anything that is not a readable
    workbook.
    """
    return _load(source, _tablomir.readable.Finder.from_xlsx)
