// Workbook files: the module's bytes-in, bytes-out entry points for .xlsx.
// The module opens no files: it takes any object with the buffer protocol
// and reads it with the interpreter lock released, holding the buffer.

#include "xlsx.hpp"

#include "args.hpp"
#include "calls.hpp"
#include "types.hpp"

#include "../engine/xlsx/builders.hpp"
#include "../engine/xlsx/writer.hpp"

namespace tablomir::py {

PyObject* xlsx_error_type() {
    static PyObject* type = nullptr;
    if (!type)
        type = PyErr_NewExceptionWithDoc(
            "tablomir.XlsxError",
            "A workbook file that cannot be read, or a workbook that the file format cannot hold.\n\n"
            "The message names the part of the file (or the sheet or cell) and the position.",
            PyExc_ValueError, nullptr);
    return type;
}

namespace {

template <class Read>
PyObject* from_xlsx(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Read read) {
    const Signature<1> sig{function, {"data"}, 1};
    BytesLike data;
    if (!parse(sig, args, nargs, kwnames, data)) return nullptr;
    const std::span<const std::byte> bytes = data.bytes();
    auto done = detached([&] { return read(bytes); });
    if (!done) return nullptr;
    return std::move(*done)();
}

}  // namespace

PyObject* book_from_xlsx(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyTypeObject* type = book_type();
    if (!type) return nullptr;
    return from_xlsx("from_xlsx", args, nargs, kwnames, [type](std::span<const std::byte> bytes) {
        BookHandle book = BookHandle::make(xlsx::read_book(bytes));
        return [type, book = std::move(book)]() mutable { return wrap(type, std::move(book)); };
    });
}

PyObject* finder_from_xlsx(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyTypeObject* type = finder_type();
    if (!type) return nullptr;
    return from_xlsx("from_xlsx", args, nargs, kwnames, [type](std::span<const std::byte> bytes) {
        FinderHandle finder = xlsx::read_finder(bytes);
        return [type, finder = std::move(finder)]() mutable { return wrap(type, std::move(finder)); };
    });
}

PyObject* to_xlsx(const BookHandle& book, const char* function, Py_ssize_t nargs, PyObject* kwnames) {
    if (!parse_none(function, nargs, kwnames)) return nullptr;
    auto bytes = on_book_detached(book, [](const BookHold& hold) { return xlsx::write_workbook(hold); });
    if (!bytes) return nullptr;
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()), Py_ssize_t(bytes->size()));
}

}  // namespace tablomir::py

