// Service: the one subclassable class. It keeps a caller's `conn_db` object
// and owns a book, offered through the underscore book operations.

#include "book.hpp"

#include "../args.hpp"
#include "../docs.hpp"
#include "../pickle.hpp"
#include "../xlsx.hpp"

namespace tablomir::py {
namespace {

// Layout shared by Service and its Python subclasses: `conn_db` is a strong reference to whatever
// the caller passed, and `book` is a C++ object built with placement new in `make` and destroyed
// by hand in `dealloc`.
struct ServiceObject : ObjectBase {
    PyObject* conn_db;
    BookHandle book;
};

// A plain cast; it is valid for subclass instances too, since their layout begins with this
// struct.
ServiceObject* service(PyObject* self) { return reinterpret_cast<ServiceObject*>(self); }
const BookHandle& book(PyObject* self) { return service(self)->book; }

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// A service in `type` holding `conn_db` and `book`.
PyObject* make(PyTypeObject* type, PyObject* conn_db, BookHandle book) {
    // The class's own allocation slot, so subclasses get their layout and dict.
    PyObject* self = type->tp_alloc(type, 0);
    // Allocation failed and the Python error is already set.
    if (!self) return nullptr;
    ServiceObject* obj = service(self);
    // `claims` lives in `ObjectBase` and starts at zero on every new service.
    obj->claims = 0;
    // The service takes its own reference; `clear` or `dealloc` gives it back.
    obj->conn_db = Py_NewRef(conn_db);
    // `tp_alloc` returns raw memory, so the C++ handle has to be constructed in place; `dealloc`
    // calls the matching destructor explicitly.
    new (&obj->book) BookHandle(std::move(book));
    return self;
}

// `tp_new` for Service and its subclasses: it takes one argument, `conn_db`, and starts with a
// fresh book from `BookHandle::make()`.
PyObject* create(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature<1> sig{"Service", {"conn_db"}, 1};
        AnyObject conn_db;
        if (!parse_tuple(sig, args, kwargs, conn_db)) return nullptr;
        return make(type, conn_db.object, BookHandle::make());
    });
}

// Required by the GC flag: it reports `conn_db`, which may be any object and so may form a cycle,
// and the heap type that every instance references.
int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(service(self)->conn_db);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int clear(PyObject* self) {
    // `Py_CLEAR` nulls the field before the reference is dropped, so running `clear` again does
    // nothing.
    Py_CLEAR(service(self)->conn_db);
    return 0;
}

// Untracks first so the collector never sees a half-torn object. It then drops `conn_db`, destroys
// the book that was placement-constructed, frees the memory, and releases the type last because
// the type's `tp_free` is used just before.
void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    clear(self);
    service(self)->book.~BookHandle();
    type->tp_free(self);
    Py_DECREF(type);
}

// Returns a new reference each time.
PyObject* get_conn_db(PyObject* self) { return Py_NewRef(service(self)->conn_db); }
PyObject* get_sheets(PyObject* self) { return book_ops::sheets(book(self)); }

PyObject* add_sheet(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Each underscore method forwards to the shared book operation, passing its own Python-visible
    // name along with the arguments.
    return book_ops::add_sheet(book(self), "_add_sheet", args, nargs, kwnames);
}
PyObject* copy_sheet(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return book_ops::copy_sheet(book(self), "_copy_sheet", args, nargs, kwnames);
}
PyObject* get_sheet_name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return book_ops::get_sheet_name(book(self), "_get_sheet_name", args, nargs, kwnames);
}
PyObject* get_sheet_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return book_ops::get_sheet_index(book(self), "_get_sheet_index", args, nargs, kwnames);
}
PyObject* to_json(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    // The argument array isn't forwarded; only the counts and keyword names are passed to the book
    // operation.
    return book_ops::to_json(book(self), "to_json", nargs, kwnames);
}
PyObject* to_xlsx(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    return py::to_xlsx(book(self), "to_xlsx", nargs, kwnames);
}
PyObject* to_dict(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    return book_ops::to_dict(book(self), "to_dict", nargs, kwnames);
}

// The hooks a service implements; the base versions only report that.
PyObject* summary_0(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
    // The base version still checks its input: exactly one positional argument, and it must be a
    // list. Only then does it raise NotImplementedError, so a bad call fails on its arguments
    // first.
    if (!parse_positional_only("summary_0", 1, nargs)) return nullptr;
    if (!PyList_Check(args[0])) {
        raise_wrong_type("sheets", "list", args[0]);
        return nullptr;
    }
    PyErr_SetString(PyExc_NotImplementedError, "Method 'summary_0' is not implemented");
    return nullptr;
}

PyObject* fmt_0(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject*) {
    // Takes no positional arguments before raising NotImplementedError.
    if (!parse_positional_only("_fmt_0", 0, nargs)) return nullptr;
    PyErr_SetString(PyExc_NotImplementedError, "Method 'fmt_0' is not implemented");
    return nullptr;
}

PyObject* repr(PyObject* self) {
    // Uses the actual type's qualified name, so a subclass `MyService` holding two sheets shows
    // "MyService, sheets: 2"; `Ref` releases the name string.
    Ref name(PyType_GetQualName(Py_TYPE(self)));
    if (!name) return nullptr;
    std::string count = std::to_string(sheet_count(book(self)));
    return PyUnicode_FromFormat("%U, sheets: %s", name.get(), count.c_str());
}

// Both attributes are read-only.
PyGetSetDef getset[] = {
    {"_conn_db", getter<get_conn_db>, nullptr, docs::service::conn_db, nullptr},
    {"_sheets", getter<get_sheets>, nullptr, docs::service::sheets, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef methods[] = {
    {"_add_sheet", as_cfunction<method<add_sheet>>(), kFast, docs::service::add_sheet},
    {"_copy_sheet", as_cfunction<method<copy_sheet>>(), kFast, docs::service::copy_sheet},
    {"_get_sheet_name", as_cfunction<method<get_sheet_name>>(), kFast, docs::service::get_sheet_name},
    {"_get_sheet_index", as_cfunction<method<get_sheet_index>>(), kFast, docs::service::get_sheet_index},
    {"to_json", as_cfunction<method<to_json>>(), kFast, docs::service::to_json},
    {"to_dict", as_cfunction<method<to_dict>>(), kFast, docs::service::to_dict},
    {"to_xlsx", as_cfunction<method<to_xlsx>>(), kFast, docs::service::to_xlsx},
    {"summary_0", as_cfunction<method<summary_0>>(), kFast, docs::service::summary_0},
    {"_fmt_0", as_cfunction<method<fmt_0>>(), kFast, docs::service::fmt_0},
    {"__reduce__", as_cfunction<method<pickling::service_reduce>>(), kFast, docs::pickle::reduce},
    {nullptr, nullptr, 0, nullptr},
};

// `traverse` and `clear` are registered because the type is garbage-collected and `conn_db` may
// refer back to the service.
PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(create)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_repr, reinterpret_cast<void*>(unary<repr>)},
    {Py_tp_doc, const_cast<char*>("Service(conn_db)\n--\n\n")},
    {Py_tp_getset, getset},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// `BASETYPE` lets Python code subclass Service; the base size is the whole `ServiceObject`.
PyType_Spec type_spec = {"tablomir.Service", sizeof(ServiceObject), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, slots};

}  // namespace

PyTypeObject* service_type() {
    static PyTypeObject* type = nullptr;
    return cached_type(type, type_spec);
}

namespace pickling {

// (_restore_service, (class, conn_db, image), state): the state is what
// __getstate__ gives (the instance's __dict__ and slots by default), which
// pickle restores after the service is made; the class's __new__ and
// __init__ are not called.
PyObject* service_reduce(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!parse_none("__reduce__", nargs, kwnames)) return nullptr;
    // Looks up the module-level restore callable by name; a failed lookup returns nullptr.
    PyObject* restore = restorer("_restore_service");
    if (!restore) return nullptr;
    // A snapshot of the book that `book_from_image` can rebuild on load.
    Ref image(book_image(book(self)));
    if (!image) return nullptr;
    // Calls `__getstate__` through normal method lookup, so a subclass that overrides it controls
    // the state.
    Ref state(PyObject_CallMethod(self, "__getstate__", nullptr));
    if (!state) return nullptr;
    // The "O" codes take new references to the restorer, the class and `conn_db`, and the `Ref`s
    // release their own references on return.
    return Py_BuildValue("O(OOO)O", restore, reinterpret_cast<PyObject*>(Py_TYPE(self)), service(self)->conn_db,
                         image.get(), state.get());
}

PyObject* restore_service(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<3> sig{"_restore_service", {"cls", "conn_db", "image"}, 3};
    AnyObject cls, conn_db, image;
    if (!parse(sig, args, nargs, kwnames, cls, conn_db, image)) return nullptr;
    PyTypeObject* base = service_type();
    if (!base) return nullptr;
    // `cls` comes from pickle data, so it is checked to be a type derived from Service before its
    // allocator is used in `make`.
    if (!PyType_Check(cls.object) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.object), base)) {
        raise_wrong_type("cls", "a subclass of Service", cls.object);
        return nullptr;
    }
    BookHandle book;
    if (!book_from_image(image.object, book)) return nullptr;
    // Goes straight to `make`, bypassing `create`, so the restored book replaces the fresh one a
    // normal construction would make.
    return make(reinterpret_cast<PyTypeObject*>(cls.object), conn_db.object, std::move(book));
}

}  // namespace pickling

}  // namespace tablomir::py
