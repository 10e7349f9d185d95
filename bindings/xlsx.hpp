#pragma once
// Reading (and writing) .xlsx workbooks: the static methods of Book and
// Finder, and the error they raise.

#include "py.hpp"

#include "../engine/structs/book.hpp"

namespace tablomir::py {

// tablomir.XlsxError, a ValueError subclass; created on first use.
PyObject* xlsx_error_type();

// Book.from_xlsx(data) and Finder.from_xlsx(data).
PyObject* book_from_xlsx(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* finder_from_xlsx(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Book.to_xlsx() and Service.to_xlsx(): the workbook as .xlsx bytes.
PyObject* to_xlsx(const BookHandle& book, const char* function, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tablomir::py
