#pragma once
// Pickling: each class's reduction, and the module's private functions that
// rebuild an object from one. A book (or service) travels as its image
// (engine/image.hpp); a read-only sheet as its columns' flat arrays, the
// large ones as out-of-band buffers from protocol 5 on; a Finder as its
// sheets; a read-only cell as its own fields alone. Sheets, cells and
// comments of a book are live handles into it and refuse.
//
// Every rebuilding function takes untrusted input: it checks everything
// and raises ValueError or TypeError on a bad payload.

#include "types.hpp"

namespace tablomir::py::pickling {

// The image of a book as bytes, made with the interpreter released under
// the book's and its sheets' reader locks.
PyObject* book_image(const BookHandle& book);
// The book an image argument holds; false with an exception set.
bool book_from_image(PyObject* image, BookHandle& out);

// A module function by name ("_restore_service", ...), borrowed.
PyObject* restorer(const char* name);

// Book.__reduce__, ReadableSheet.__reduce_ex__, Finder.__reduce__ and
// ReadableCell.__reduce__.
PyObject* book_reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* readable_sheet_reduce_ex(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* finder_reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* readable_cell_reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// __reduce_ex__ of the live handles (Sheet, Cell, Comment): TypeError.
PyObject* refuse(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Service.__reduce__ and _restore_service (service.cpp, which knows the
// service's layout).
PyObject* service_reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* restore_service(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Adds the rebuilding functions to the module, outside its __all__.
bool add_functions(PyObject* module);

}  // namespace tablomir::py::pickling
