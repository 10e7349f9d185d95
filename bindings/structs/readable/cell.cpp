// ReadableCell: the read-only face of a cell record built from Python data.

#include "../../args.hpp"
#include "../../docs.hpp"
#include "../../types.hpp"

namespace tablomir::py {
namespace {

using Handle = CellHandle;

PyObject* repr(PyObject* self) { return str_from("ReadableCell, Coords: " + cell_fields::coordinate_text(self)); }

PyGetSetDef getset[] = {
    {"row", getter<cell_fields::row>, nullptr, docs::readable_cell::row, nullptr},
    {"column", getter<cell_fields::column>, nullptr, docs::readable_cell::column, nullptr},
    {"letter", getter<cell_fields::letter>, nullptr, docs::cell::letter, nullptr},
    {"value", getter<cell_fields::value>, nullptr, docs::readable_cell::value, nullptr},
    {"formula", getter<cell_fields::formula>, nullptr, docs::readable_cell::formula, nullptr},
    {"style", getter<cell_fields::style>, nullptr, docs::readable_cell::style, nullptr},
    {"data_type", getter<cell_fields::data_type>, nullptr, docs::readable_cell::data_type, nullptr},
    {"is_formula", getter<cell_fields::is_formula>, nullptr, docs::cell::is_formula, nullptr},
    {"is_value_bool", getter<cell_fields::is_value_bool>, nullptr, docs::cell::is_value_bool, nullptr},
    {"is_value_numeric", getter<cell_fields::is_value_numeric>, nullptr, docs::cell::is_value_numeric, nullptr},
    {"is_value_integer", getter<cell_fields::is_value_integer>, nullptr, docs::cell::is_value_integer, nullptr},
    {"is_value_datetime", getter<cell_fields::is_value_datetime>, nullptr, docs::cell::is_value_datetime, nullptr},
    {"is_value_empty", getter<cell_fields::is_value_empty>, nullptr, docs::cell::is_value_empty, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<Handle>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary<repr>)},
    {Py_tp_getset, getset},
    {0, nullptr},
};

PyType_Spec type_spec = {"tablomir.readable.ReadableCell", sizeof(Object<Handle>), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, slots};

}  // namespace

PyTypeObject* readable_cell_type() {
    static PyTypeObject* type = nullptr;
    return cached_type(type, type_spec);
}

}  // namespace tablomir::py
