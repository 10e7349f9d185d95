// Book: the workbook, an ordered list of sheets.

#include "book.hpp"

#include "../args.hpp"
#include "../docs.hpp"
#include "../pickle.hpp"
#include "../xlsx.hpp"
#include "../../engine/json_writer.hpp"
#include "../../engine/memory.hpp"

#include <cstring>

namespace tablomir::py {

namespace book_ops {

namespace {
// A lookup that finds nothing hands back an empty handle, and that becomes None rather than an
// error. A non-empty handle is moved into a new Sheet object.
PyObject* sheet_or_none(SheetHandle handle) {
    if (!handle) Py_RETURN_NONE;
    return new_sheet(std::move(handle));
}
}  // namespace

// The handles are fetched once into a local vector before the list is built. The list is a
// snapshot in the book's order, and sheets added later do not appear in it.
PyObject* sheets(const BookHandle& book) {
    std::vector<SheetHandle> all = book_sheets(book);
    return list_of(all, [](const SheetHandle& s) { return new_sheet(s); });
}

// The name must be given. sheet_state may be left out, and then it keeps its default "visible".
PyObject* add_sheet(const BookHandle& book, const char* function, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
    const Signature<2> sig{function, {"name", "sheet_state"}, 1};
    Text name;
    Text state{"visible"};
    if (!parse(sig, args, nargs, kwnames, name, state)) return nullptr;
    // The views in name and state stay valid only while these Text objects live, which is long
    // enough for the engine call. The returned handle is wrapped as a new Sheet.
    return new_sheet(tablomir::add_sheet(book, name.view, state.view));
}

// The source sheet arrives as a SheetArg and is passed to the engine by its handle. The copy the
// engine returns is wrapped as a new Sheet.
PyObject* copy_sheet(const BookHandle& book, const char* function, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
    const Signature<1> sig{function, {"sheet"}, 1};
    SheetArg source;
    if (!parse(sig, args, nargs, kwnames, source)) return nullptr;
    return new_sheet(tablomir::copy_sheet(book, source.handle));
}

// idx is parsed into an int32_t. When sheet_at finds no sheet at that index, its empty handle
// gives None instead of an exception.
PyObject* get_sheet_index(const BookHandle& book, const char* function, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) {
    const Signature<1> sig{function, {"idx"}, 1};
    int32_t idx;
    if (!parse(sig, args, nargs, kwnames, idx)) return nullptr;
    return sheet_or_none(sheet_at(book, idx));
}

// This is the same as the index lookup, except that the search is by name. A name with no sheet
// gives None.
PyObject* get_sheet_name(const BookHandle& book, const char* function, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    const Signature<1> sig{function, {"name"}, 1};
    Text name;
    if (!parse(sig, args, nargs, kwnames, name)) return nullptr;
    return sheet_or_none(sheet_named(book, name.view));
}

namespace {

// The writer's memory inside a str object of 1-byte characters, grown with
// PyUnicode_Resize (a fresh str that nothing else has seen may be resized;
// large ones move by remapping, not copying). An ASCII document is then
// already the str, cut to its length; any other is decoded from it.
class StrStorage final : public TextStorage {
public:
    // On the first call this allocates a str of `capacity` one-byte characters; a maximum
    // character of 127 makes it an ASCII str. Later calls resize that same str. The PY_SSIZE_T_MAX
    // check keeps the Py_ssize_t casts below from overflowing. The second argument is not used.
    // Each failure is reported to the writer as std::bad_alloc.
    char* resize(size_t capacity, size_t) override {
        if (capacity > size_t(PY_SSIZE_T_MAX) - 64) throw std::bad_alloc();
        if (!str_) {
            str_ = Ref(PyUnicode_New(Py_ssize_t(capacity), 127));
            if (!str_) throw std::bad_alloc();
        } else {
            PyObject* grown = str_.get();
            if (PyUnicode_Resize(&grown, Py_ssize_t(capacity)) < 0) throw std::bad_alloc();  // str_ unchanged
            // On success PyUnicode_Resize may already have dropped the old object and put a new
            // one in `grown`. Releasing str_ first keeps Ref from decrementing that old pointer a
            // second time.
            str_.release();
            str_ = Ref(grown);
        }
        // Faulting tens of megabytes in 4 KiB pages costs more than writing them.
        advise_huge_pages(PyUnicode_DATA(str_.get()), capacity);
        // The data pointer is fetched again after every resize because the buffer may have moved.
        return static_cast<char*>(PyUnicode_DATA(str_.get()));
    }

    // The str of an ASCII document of `size` bytes.
    PyObject* finish(size_t size) {
        // The str is taken out of str_, so the storage's destructor no longer owns it and the
        // caller gets the only reference. The final resize cuts the capacity down to the
        // document's length.
        PyObject* str = str_.release();
        if (PyUnicode_Resize(&str, Py_ssize_t(size)) < 0) {
            Py_DECREF(str);
            return nullptr;
        }
        return str;
    }

private:
    Ref str_;
};

// The document as a str, or RuntimeError when the writer failed.
PyObject* document(const BookHandle& book) {
    // The storage must outlive every use of doc.text, which points into its str. On the ASCII path
    // that same str becomes the result, so nothing is copied.
    StrStorage storage;
    JsonDocument doc = write_book_json(book, &storage);
    // The writer's own error message is appended to the RuntimeError text.
    if (!doc.ok) {
        PyErr_Format(PyExc_RuntimeError, "Failed to convert in JSON: %s", doc.error.c_str());
        return nullptr;
    }
    // A non-ASCII document is decoded into a new str while the storage is still alive. The
    // storage's str is then freed when the function returns.
    if (!doc.text.ascii()) return str_from(doc.text.view());
    return storage.finish(doc.text.view().size());
}

}  // namespace

// to_json takes no arguments, and parse_none rejects any that are given.
PyObject* to_json(const BookHandle& book, const char* function, Py_ssize_t nargs, PyObject* kwnames) {
    if (!parse_none(function, nargs, kwnames)) return nullptr;
    return document(book);
}

// The dict is whatever json.loads makes of the JSON text. If any step fails, nullptr is returned
// with the Python error from that step still set. After the first call, the import is found in
// sys.modules.
PyObject* to_dict(const BookHandle& book, const char* function, Py_ssize_t nargs, PyObject* kwnames) {
    if (!parse_none(function, nargs, kwnames)) return nullptr;
    Ref text(document(book));
    if (!text) return nullptr;
    Ref json(PyImport_ImportModule("json"));
    if (!json) return nullptr;
    Ref loads(PyObject_GetAttrString(json.get(), "loads"));
    if (!loads) return nullptr;
    return PyObject_CallOneArg(loads.get(), text.get());
}

}  // namespace book_ops

namespace {

using Handle = BookHandle;
// The reference points into self's object and is valid only while self lives.
const Handle& book(PyObject* self) { return handle_of<Handle>(self); }

// This flag pair selects the vectorcall form: an argument array, a positional count and a tuple of
// keyword names.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyObject* get_sheets(PyObject* self) { return book_ops::sheets(book(self)); }

// Each wrapper passes the Python-visible method name, which the shared operation uses in its
// argument errors.
PyObject* add_sheet(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return book_ops::add_sheet(book(self), "add_sheet", args, nargs, kwnames);
}
PyObject* copy_sheet(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return book_ops::copy_sheet(book(self), "copy_sheet", args, nargs, kwnames);
}
PyObject* get_sheet_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return book_ops::get_sheet_index(book(self), "get_sheet_index", args, nargs, kwnames);
}
PyObject* get_sheet_name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return book_ops::get_sheet_name(book(self), "get_sheet_name", args, nargs, kwnames);
}

// The argument array is ignored because these methods take no arguments; parse_none still checks
// nargs and kwnames.
PyObject* to_json(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    return book_ops::to_json(book(self), "to_json", nargs, kwnames);
}
PyObject* to_xlsx(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    return py::to_xlsx(book(self), "to_xlsx", nargs, kwnames);
}
PyObject* to_dict(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    return book_ops::to_dict(book(self), "to_dict", nargs, kwnames);
}

// For a book with three sheets this gives "Book, sheets: 3".
PyObject* repr(PyObject* self) { return str_from("Book, sheets: " + std::to_string(sheet_count(book(self)))); }

// Book() accepts no arguments. The signature is built once as a static, and the freshly made
// BookHandle is wrapped in an instance of `type`.
PyObject* create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature<0> sig{"Book", {}, 0};
        if (!parse_tuple(sig, args, kwargs)) return nullptr;
        return wrap(type, BookHandle::make());
    });
}

// There is no setter, so sheets is read-only.
PyGetSetDef getset[] = {
    {"sheets", getter<get_sheets>, nullptr, docs::book::sheets, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// from_xlsx is bound through function<> with METH_STATIC, so it is called on the class and
// receives no self. __reduce__ routes pickling through pickling::book_reduce.
PyMethodDef methods[] = {
    {"add_sheet", as_cfunction<method<add_sheet>>(), kFast, docs::book::add_sheet},
    {"copy_sheet", as_cfunction<method<copy_sheet>>(), kFast, docs::book::copy_sheet},
    {"get_sheet_index", as_cfunction<method<get_sheet_index>>(), kFast, docs::book::get_sheet_index},
    {"get_sheet_name", as_cfunction<method<get_sheet_name>>(), kFast, docs::book::get_sheet_name},
    {"to_json", as_cfunction<method<to_json>>(), kFast, docs::book::to_json},
    {"to_dict", as_cfunction<method<to_dict>>(), kFast, docs::book::to_dict},
    {"to_xlsx", as_cfunction<method<to_xlsx>>(), kFast, docs::book::to_xlsx},
    {"from_xlsx", as_cfunction<function<book_from_xlsx>>(), kFast | METH_STATIC, docs::book::from_xlsx},
    {"__reduce__", as_cfunction<method<pickling::book_reduce>>(), kFast, docs::pickle::reduce},
    {nullptr, nullptr, 0, nullptr},
};

// The "Book()\n--\n\n" form of the doc slot is what CPython reads as the type's text signature.
PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(create)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<Handle>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary<repr>)},
    {Py_tp_doc, const_cast<char*>("Book()\n--\n\n")},
    {Py_tp_getset, getset},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, Book cannot be subclassed, and IMMUTABLETYPE stops attributes from
// being set on the class.
PyType_Spec type_spec = {"tablomir.Book", sizeof(Object<Handle>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                    slots};

}  // namespace

// The type lives in a function-local static, which is handed to cached_type together with
// type_spec.
PyTypeObject* book_type() {
    static PyTypeObject* type = nullptr;
    return cached_type(type, type_spec);
}

}  // namespace tablomir::py
