"""Workbook files: paths, file objects and bytes around the native module's bytes-in, bytes-out calls."""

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


def save_workbook(book, target):
    """Write `book` (a Book or Service) as an .xlsx workbook to `target`.

    `target` is a path (str or os.PathLike), which is created or replaced, or a binary file
    object with a write() method. The file's bytes are made first (book.to_xlsx(), with the
    interpreter lock released), so a book the format cannot hold raises XlsxError and leaves
    `target` untouched.
    """
    to_xlsx = getattr(book, "to_xlsx", None)
    if to_xlsx is None:
        raise TypeError(f"book must be a Book or a Service, not {type(book).__name__}")
    if not isinstance(target, (str, os.PathLike)) and getattr(target, "write", None) is None:
        raise TypeError(f"target must be a path or a binary file object, not {type(target).__name__}")
    data = to_xlsx()
    if isinstance(target, (str, os.PathLike)):
        with open(target, "wb") as f:
            f.write(data)
    else:
        target.write(data)
