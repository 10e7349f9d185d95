// Cell: a live handle onto one cell record.

#include "../args.hpp"
#include "../docs.hpp"
#include "../pickle.hpp"
#include "../types.hpp"

#include <datetime.h>

#include "../../engine/utils.hpp"

namespace tablomir::py {

namespace cell_fields {

namespace {
// This returns a reference into the object's CellHandle, which is valid while self lives.
const CellHandle& cell(PyObject* self) { return handle_of<CellHandle>(self); }

// An optional text field (formula, style, hidden value), copied out under
// the cell's lock; the str is built after it.
template <std::optional<std::string_view> (CellRecord::*Get)() const noexcept>
PyObject* text_field(PyObject* self) {
    // The text is copied into an owned std::optional<std::string> so that the record's string_view
    // is not read after the lock ends. An absent field stays empty and becomes None.
    std::optional<std::string> text;
    {
        // The read lock is held only until this block ends.
        auto c = cell(self).read();
        if (auto field = ((*c).*Get)()) text.emplace(*field);
    }
    return optional_str(text);
}

// The read lock lasts for the full expression, so it is released before the bool is returned.
template <ValueTag Tag>
PyObject* is_tag(PyObject* self) {
    return PyBool_FromLong(cell(self).read()->value_tag() == Tag);
}
}  // namespace

PyObject* row(PyObject* self) { return PyLong_FromUnsignedLong(cell(self).read()->row()); }
PyObject* column(PyObject* self) { return PyLong_FromUnsignedLong(cell(self).read()->column()); }

// The coordinate is copied under the lock, and the letter form is built from that copy after the
// lock is gone.
PyObject* letter(PyObject* self) {
    Coordinate at = cell(self).read()->coordinate();
    return str_from(letter_coordinate(at.row, at.column));
}

// The value's text form is appended to a local string under the lock. The Python str is created
// only after the block ends.
PyObject* value(PyObject* self) {
    std::string text;
    {
        auto c = cell(self).read();
        append_text_form(text, c->value());
    }
    return str_from(text);
}

PyObject* formula(PyObject* self) { return text_field<&CellRecord::formula>(self); }
PyObject* style(PyObject* self) { return text_field<&CellRecord::style>(self); }
PyObject* hidden_value(PyObject* self) { return text_field<&CellRecord::hidden_value>(self); }

// The data type is copied the same way, so building the str happens outside the lock.
PyObject* data_type(PyObject* self) {
    std::string text;
    {
        auto c = cell(self).read();
        text = c->data_type();
    }
    return str_from(text);
}

PyObject* is_formula(PyObject* self) { return PyBool_FromLong(cell(self).read()->is_formula()); }
PyObject* is_value_bool(PyObject* self) { return is_tag<ValueTag::Bool>(self); }
PyObject* is_value_numeric(PyObject* self) { return is_tag<ValueTag::Number>(self); }
PyObject* is_value_integer(PyObject* self) { return is_tag<ValueTag::Integer>(self); }
PyObject* is_value_datetime(PyObject* self) { return is_tag<ValueTag::DateTime>(self); }
PyObject* is_value_empty(PyObject* self) { return is_tag<ValueTag::Empty>(self); }

// repr uses this to show the coordinate's debug text.
std::string coordinate_text(PyObject* self) { return cell(self).read()->coordinate().debug_text(); }

}  // namespace cell_fields

namespace {

using Handle = CellHandle;
// This is distinct from cell_fields::cell, which is only visible inside that namespace.
const Handle& cell(PyObject* self) { return handle_of<Handle>(self); }

// classify_text picks the stored kind from the text, unlike set_value_string. The classification
// runs before the write lock is taken, so the lock covers only the store.
int set_value(PyObject* self, PyObject* value) {
    Text text;
    if (!convert(value, "value", text)) return -1;
    CellValue classified = classify_text(text.view);
    cell(self).write()->write_value(classified);
    return 0;
}

// One template serves the formula, style and hidden_value setters, each instantiated with the
// record member that stores its field.
template <void (CellRecord::*Set)(std::string_view)>
int set_text_field(PyObject* self, PyObject* value) {
    Text text;
    if (!convert(value, "value", text)) return -1;
    ((*cell(self).write()).*Set)(text.view);
    return 0;
}

// parse converts the argument to a double before the write lock is taken.
PyObject* set_value_number(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<1> sig{"set_value_number", {"value"}, 1};
    double value;
    if (!parse(sig, args, nargs, kwnames, value)) return nullptr;
    cell(self).write()->write_value(value);
    Py_RETURN_NONE;
}

// The argument is parsed into an int32_t and written through the int32_t overload of write_value.
PyObject* set_value_integer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<1> sig{"set_value_integer", {"value"}, 1};
    int32_t value;
    if (!parse(sig, args, nargs, kwnames, value)) return nullptr;
    cell(self).write()->write_value(value);
    Py_RETURN_NONE;
}

// The parsed StrictBool carries its result in .value, which is what gets stored.
PyObject* set_value_bool(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<1> sig{"set_value_bool", {"value"}, 1};
    StrictBool value;
    if (!parse(sig, args, nargs, kwnames, value)) return nullptr;
    cell(self).write()->write_value(value.value);
    Py_RETURN_NONE;
}

// Stores the text as it is, without classifying it: "007" stays a text.
PyObject* set_value_string(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<1> sig{"set_value_string", {"value"}, 1};
    Text text;
    if (!parse(sig, args, nargs, kwnames, text)) return nullptr;
    cell(self).write()->write_value(CellValue{std::in_place_type<std::string_view>, text.view});
    Py_RETURN_NONE;
}

// Only a naive datetime.datetime is accepted; any other type, or a datetime with tzinfo, raises
// TypeError.
PyObject* set_value_datetime(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<1> sig{"set_value_datetime", {"value"}, 1};
    AnyObject arg;
    if (!parse(sig, args, nargs, kwnames, arg)) return nullptr;
    // PyDateTimeAPI is a static of this translation unit, so the datetime C API is imported here
    // on first use. If that import fails, its error is already set.
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) return nullptr;
    }
    PyObject* o = arg.object;
    if (!PyDateTime_Check(o)) {
        raise_wrong_type("value", "datetime.datetime", o);
        return nullptr;
    }
    if (PyDateTime_DATE_GET_TZINFO(o) != Py_None) {
        PyErr_SetString(PyExc_TypeError, "argument 'value': expected a datetime without tzinfo");
        return nullptr;
    }
    DateTime dt;
    dt.year = PyDateTime_GET_YEAR(o);
    // The uint8_t narrowing fits because datetime keeps month, day, hour, minute and second within
    // small ranges. The year keeps its full value.
    dt.month = uint8_t(PyDateTime_GET_MONTH(o));
    dt.day = uint8_t(PyDateTime_GET_DAY(o));
    dt.hour = uint8_t(PyDateTime_DATE_GET_HOUR(o));
    dt.minute = uint8_t(PyDateTime_DATE_GET_MINUTE(o));
    dt.second = uint8_t(PyDateTime_DATE_GET_SECOND(o));
    // Microseconds are scaled to nanoseconds; for example, 123456 µs becomes 123456000 ns. The
    // fold attribute is not carried over.
    dt.nanosecond = uint32_t(PyDateTime_DATE_GET_MICROSECOND(o)) * 1000u;
    cell(self).write()->write_value(dt);
    Py_RETURN_NONE;
}

// Example: "Cell, Coords: " followed by the coordinate's debug text.
PyObject* repr(PyObject* self) { return str_from("Cell, Coords: " + cell_fields::coordinate_text(self)); }

// value, formula, style and hidden_value have setters, and every other attribute is read-only.
PyGetSetDef getset[] = {
    {"row", getter<cell_fields::row>, nullptr, docs::cell::row, nullptr},
    {"column", getter<cell_fields::column>, nullptr, docs::cell::column, nullptr},
    {"letter", getter<cell_fields::letter>, nullptr, docs::cell::letter, nullptr},
    {"value", getter<cell_fields::value>, setter<set_value>, docs::cell::value, nullptr},
    {"formula", getter<cell_fields::formula>, setter<set_text_field<&CellRecord::set_formula>>,
     docs::cell::formula, nullptr},
    {"style", getter<cell_fields::style>, setter<set_text_field<&CellRecord::set_style>>, docs::cell::style, nullptr},
    {"data_type", getter<cell_fields::data_type>, nullptr, docs::cell::data_type, nullptr},
    {"hidden_value", getter<cell_fields::hidden_value>, setter<set_text_field<&CellRecord::set_hidden_value>>,
     docs::cell::hidden_value, nullptr},
    {"is_formula", getter<cell_fields::is_formula>, nullptr, docs::cell::is_formula, nullptr},
    {"is_value_bool", getter<cell_fields::is_value_bool>, nullptr, docs::cell::is_value_bool, nullptr},
    {"is_value_numeric", getter<cell_fields::is_value_numeric>, nullptr, docs::cell::is_value_numeric, nullptr},
    {"is_value_integer", getter<cell_fields::is_value_integer>, nullptr, docs::cell::is_value_integer, nullptr},
    {"is_value_datetime", getter<cell_fields::is_value_datetime>, nullptr, docs::cell::is_value_datetime, nullptr},
    {"is_value_empty", getter<cell_fields::is_value_empty>, nullptr, docs::cell::is_value_empty, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// __reduce_ex__ covers every pickle protocol, and here it is mapped to pickling::refuse.
PyMethodDef methods[] = {
    {"set_value_number", as_cfunction<method<set_value_number>>(), kFast, docs::cell::set_value_number},
    {"set_value_integer", as_cfunction<method<set_value_integer>>(), kFast, docs::cell::set_value_integer},
    {"set_value_bool", as_cfunction<method<set_value_bool>>(), kFast, docs::cell::set_value_bool},
    {"set_value_datetime", as_cfunction<method<set_value_datetime>>(), kFast, docs::cell::set_value_datetime},
    {"set_value_string", as_cfunction<method<set_value_string>>(), kFast, docs::cell::set_value_string},
    {"__reduce_ex__", as_cfunction<method<pickling::refuse>>(), kFast, docs::pickle::refuse},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<Handle>)},
    {Py_tp_free, reinterpret_cast<void*>(free_object<Handle>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary<repr>)},
    {Py_tp_getset, getset},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION means Python code cannot call Cell(); instances are created only from C++
// through cell_type().
PyType_Spec type_spec = {"tablomir.Cell", sizeof(Object<Handle>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, slots};

}  // namespace

PyTypeObject* cell_type() {
    static PyTypeObject* type = nullptr;
    return cached_type(type, type_spec);
}

}  // namespace tablomir::py
