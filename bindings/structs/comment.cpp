// Comment: a live handle onto one comment record of a sheet.

#include "../args.hpp"
#include "../docs.hpp"
#include "../pickle.hpp"
#include "../types.hpp"

namespace tablomir::py {
namespace {

using Handle = CommentHandle;
// This returns a reference into the object's CommentHandle, valid while self lives.
const Handle& comment(PyObject* self) { return handle_of<Handle>(self); }

// Texts are copied out under the record's lock; the str is built after it.
PyObject* get_author(PyObject* self) {
    std::string text = comment(self).read()->author;
    return str_from(text);
}
PyObject* get_text(PyObject* self) {
    std::string text = comment(self).read()->text;
    return str_from(text);
}
// The read lock lasts only for this expression.
PyObject* get_row(PyObject* self) { return PyLong_FromUnsignedLong(comment(self).read()->row); }
PyObject* get_column(PyObject* self) { return PyLong_FromUnsignedLong(comment(self).read()->column); }

// Row and column are read under one lock, so the pair always comes from the same state of the
// record. They are returned as a (row, column) tuple, for example (3, 2).
PyObject* get_coordinate(PyObject* self) {
    uint32_t row;
    uint16_t column;
    {
        auto c = comment(self).read();
        row = c->row;
        column = c->column;
    }
    return Py_BuildValue("(kI)", (unsigned long)row, (unsigned int)column);
}

// The text is copied into an owned string before the write lock is taken, so the allocation
// happens outside the lock. Only the move happens under it.
template <std::string CommentRecord::*Field>
int set_field(PyObject* self, PyObject* value) {
    Text text;
    if (!convert(value, "value", text)) return -1;
    std::string owned(text.view);
    (*comment(self).write()).*Field = std::move(owned);
    return 0;
}

// The author and text setters use the ClaimKind::Exclusive form of setter<>. coordinate, row and
// column are read-only.
PyGetSetDef getset[] = {
    {"author", getter<get_author>, setter<set_field<&CommentRecord::author>, ClaimKind::Exclusive>,
     docs::comment::author, nullptr},
    {"text", getter<get_text>, setter<set_field<&CommentRecord::text>, ClaimKind::Exclusive>,
     docs::comment::text, nullptr},
    {"coordinate", getter<get_coordinate>, nullptr, docs::comment::coordinate, nullptr},
    {"row", getter<get_row>, nullptr, docs::comment::row, nullptr},
    {"column", getter<get_column>, nullptr, docs::comment::column, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef methods[] = {
    {"__reduce_ex__", as_cfunction<method<pickling::refuse>>(), METH_FASTCALL | METH_KEYWORDS, docs::pickle::refuse},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<Handle>)},
    {Py_tp_getset, getset},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Like Cell, Comment cannot be instantiated from Python and offers only the refusing
// __reduce_ex__.
PyType_Spec type_spec = {"tablomir.Comment", sizeof(Object<Handle>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, slots};

}  // namespace

PyTypeObject* comment_type() {
    static PyTypeObject* type = nullptr;
    return cached_type(type, type_spec);
}

}  // namespace tablomir::py
