// ReadableCell: the read-only face of one cell of a read-only sheet's
// columns (or of the columns a module-level search made of its results).
// It keeps the columns alive; nothing in them changes, so its getters read
// them without a lock.

#include "../../args.hpp"
#include "../../docs.hpp"
#include "../../pickle.hpp"
#include "../../types.hpp"

#include "../../../engine/utils.hpp"

namespace tablomir::py {
namespace {

using Handle = ReadableCellRef;
// The columns live as long as the handle, so the returned reference stays valid while self lives.
const CellColumns& columns(PyObject* self) { return handle_of<Handle>(self).columns(); }
// This is the position of this cell within the shared columns, and every getter reads at it.
size_t index(PyObject* self) { return handle_of<Handle>(self).index(); }

PyObject* row(PyObject* self) { return PyLong_FromUnsignedLong(columns(self).row(index(self))); }
PyObject* column(PyObject* self) { return PyLong_FromUnsignedLong(columns(self).column(index(self))); }
PyObject* letter(PyObject* self) {
    const Coordinate at = columns(self).coordinate(index(self));
    return str_from(letter_coordinate(at.row, at.column));
}
// text_form builds the value's text directly from the columns, with no copy step because no lock
// is involved.
PyObject* value(PyObject* self) { return str_from(text_form(columns(self).value(index(self)))); }
// optional_str gives None when the columns hold no formula for this cell.
PyObject* formula(PyObject* self) { return optional_str(columns(self).formula(index(self))); }
PyObject* style(PyObject* self) { return optional_str(columns(self).style(index(self))); }
PyObject* data_type(PyObject* self) { return str_from(columns(self).data_type(index(self))); }
PyObject* is_formula(PyObject* self) { return PyBool_FromLong(columns(self).is_formula(index(self))); }

template <ValueTag Tag>
PyObject* is_tag(PyObject* self) {
    return PyBool_FromLong(columns(self).tag(index(self)) == Tag);
}

PyObject* repr(PyObject* self) {
    return str_from("ReadableCell, Coords: " + columns(self).coordinate(index(self)).debug_text());
}

// Unlike Cell, there is no hidden_value here and no setter at all; several docstrings are shared
// with Cell.
PyGetSetDef getset[] = {
    {"row", getter<row>, nullptr, docs::readable_cell::row, nullptr},
    {"column", getter<column>, nullptr, docs::readable_cell::column, nullptr},
    {"letter", getter<letter>, nullptr, docs::cell::letter, nullptr},
    {"value", getter<value>, nullptr, docs::readable_cell::value, nullptr},
    {"formula", getter<formula>, nullptr, docs::readable_cell::formula, nullptr},
    {"style", getter<style>, nullptr, docs::readable_cell::style, nullptr},
    {"data_type", getter<data_type>, nullptr, docs::readable_cell::data_type, nullptr},
    {"is_formula", getter<is_formula>, nullptr, docs::cell::is_formula, nullptr},
    {"is_value_bool", getter<is_tag<ValueTag::Bool>>, nullptr, docs::cell::is_value_bool, nullptr},
    {"is_value_numeric", getter<is_tag<ValueTag::Number>>, nullptr, docs::cell::is_value_numeric, nullptr},
    {"is_value_integer", getter<is_tag<ValueTag::Integer>>, nullptr, docs::cell::is_value_integer, nullptr},
    {"is_value_datetime", getter<is_tag<ValueTag::DateTime>>, nullptr, docs::cell::is_value_datetime, nullptr},
    {"is_value_empty", getter<is_tag<ValueTag::Empty>>, nullptr, docs::cell::is_value_empty, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Unlike Cell and Comment, this type can be pickled, through pickling::readable_cell_reduce.
PyMethodDef methods[] = {
    {"__reduce__", as_cfunction<method<pickling::readable_cell_reduce>>(), METH_FASTCALL | METH_KEYWORDS,
     docs::pickle::reduce},
    {nullptr, nullptr, 0, nullptr},
};

// Both dealloc and free are given for the handle type, as Cell does.
PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<Handle>)},
    {Py_tp_free, reinterpret_cast<void*>(free_object<Handle>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary<repr>)},
    {Py_tp_getset, getset},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec type_spec = {"tablomir.readable.ReadableCell", sizeof(Object<Handle>), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, slots};

// The keeper of columns that no sheet holds: nothing but their handle.
PyType_Slot keeper_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<ColumnsHandle>)},
    {0, nullptr},
};

// This type has only a dealloc slot, with no methods or attributes. Its object exists only to hold
// a ColumnsHandle and release it when freed.
PyType_Spec keeper_spec = {"tablomir.readable._CellColumns", sizeof(Object<ColumnsHandle>), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
                           keeper_slots};

}  // namespace

PyTypeObject* readable_cell_type() {
    static PyTypeObject* type = nullptr;
    return cached_type(type, type_spec);
}

// If the keeper type cannot be made, this returns nullptr. Otherwise the handle is moved into a
// new keeper object whose dealloc releases it.
PyObject* new_columns_keeper(ColumnsHandle columns) {
    static PyTypeObject* type = nullptr;
    if (!cached_type(type, keeper_spec)) return nullptr;
    return wrap(type, std::move(columns));
}

}  // namespace tablomir::py
