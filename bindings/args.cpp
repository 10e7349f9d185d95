/*
 * Binds the positional and keyword arguments of a CPython call to a function's named parameters,
 * then turns each bound argument into a typed C++ value. bind_arguments places borrowed argument
 * pointers into slots, positional ones first and keywords by name. VectorCall turns a
 * tuple-and-dict call into the same vector form, so both call styles share one binding path. The
 * convert overloads then check and convert one slot each. Every function reports failure by
 * returning false or nullptr with a Python exception already set, so the caller stops at the first
 * failure.
 */
#include "args.hpp"

#include <cstring>
#include <limits>

namespace tablomir::py {

bool bind_arguments(const char* function, const char* const* names, size_t count, size_t required,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
    // Surplus arguments are rejected before anything is written, so slots never needs more than
    // count entries; with count 3 and nargs 4 the message reads "takes at most 3 arguments (4
    // given)".
    if (size_t(nargs) > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zu argument%s (%zd given)", function, count,
                     count == 1 ? "" : "s", nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    // Slots past nargs keep the caller's initial nullptr, which later marks an omitted parameter.
    if (!kwnames && size_t(nargs) >= required) return true;  // positional only: the common call
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t length = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(key, &length);
        // A name that cannot be encoded (a lone surrogate) names no parameter.
        if (!utf8) PyErr_Clear();
        // count serves as the "no such parameter" sentinel, and it also stays there when the name
        // could not be encoded.
        size_t index = count;
        for (size_t i = 0; utf8 && i < count; ++i)
            if (std::strlen(names[i]) == size_t(length) && std::memcmp(names[i], utf8, size_t(length)) == 0) {
                index = i;
                break;
            }
        if (index == count) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
            return false;
        }
        // A slot that is already filled, by position or by an earlier keyword, means the same
        // parameter was given twice.
        if (slots[index]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, names[index]);
            return false;
        }
        // In vector form the keyword values follow the positional ones, so the value for
        // kwnames[k] is at args[nargs + k].
        slots[index] = args[nargs + k];
    }
    // Only the leading required slots must be filled; optional ones may stay nullptr.
    for (size_t i = 0; i < required; ++i)
        if (!slots[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", function, names[i],
                         i + 1);
            return false;
        }
    return true;
}

// items_ borrows from args and kwargs, so it is valid only while the caller holds them. If the
// tuple allocation fails, ok_ stays false with the error set.
VectorCall::VectorCall(PyObject* args, PyObject* kwargs) {
    nargs_ = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    items_.reserve(size_t(nargs_ + nkw));
    for (Py_ssize_t i = 0; i < nargs_; ++i) items_.push_back(PyTuple_GET_ITEM(args, i));
    if (nkw) {
        kwnames_ = Ref(PyTuple_New(nkw));
        if (!kwnames_) return;
        Py_ssize_t pos = 0, i = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            // PyTuple_SET_ITEM steals a reference, hence Py_NewRef. Keys and values are appended
            // in the same dict order, so kwnames_[i] pairs with items_[nargs_ + i].
            PyTuple_SET_ITEM(kwnames_.get(), i++, Py_NewRef(key));
            items_.push_back(value);
        }
    }
    ok_ = true;
}

bool parse_positional_only(const char* function, size_t count, Py_ssize_t nargs) {
    if (size_t(nargs) == count) return true;
    PyErr_Format(PyExc_TypeError, "%s() takes exactly %zu positional argument%s (%zd given)", function, count,
                 count == 1 ? "" : "s", nargs);
    return false;
}

void raise_wrong_type(const char* name, const char* expected, PyObject* got) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be %s, not %.200s", name, expected, Py_TYPE(got)->tp_name);
}

PyObject* sequence_items(PyObject* o, const char* name, const char* expected) {
    // A str counts as a sequence but is rejected, so "abc" never becomes three items.
    if (PyUnicode_Check(o) || !PySequence_Check(o)) {
        raise_wrong_type(name, expected, o);
        return nullptr;
    }
    return PySequence_Tuple(o);
}

namespace {

// Integers: int and objects with __index__ (bool included); the value must
// lie within [lo, hi].
bool convert_integer(PyObject* o, const char* name, long long lo, long long hi, long long& out) {
    Ref index;
    if (!PyLong_Check(o)) {
        if (!PyIndex_Check(o)) {
            raise_wrong_type(name, "int", o);
            return false;
        }
        // index keeps the converted int alive while o points at it.
        index = Ref(PyNumber_Index(o));
        if (!index) return false;
        o = index.get();
    }
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(o, &overflow);
    // A result of -1 is ambiguous, so only a set error marks a failure.
    if (value == -1 && PyErr_Occurred()) return false;
    // Values beyond long long and values outside [lo, hi] raise the same error; for uint16_t,
    // 70000 gives "expected 0 to 65535".
    if (overflow || value < lo || value > hi) {
        PyErr_Format(PyExc_OverflowError, "integer out of range: expected %lld to %lld", lo, hi);
        return false;
    }
    out = value;
    return true;
}

}  // namespace

bool convert(PyObject* o, const char* name, uint32_t& out) {
    long long v;
    if (!convert_integer(o, name, 0, std::numeric_limits<uint32_t>::max(), v)) return false;
    out = uint32_t(v);
    return true;
}

bool convert(PyObject* o, const char* name, uint16_t& out) {
    long long v;
    if (!convert_integer(o, name, 0, std::numeric_limits<uint16_t>::max(), v)) return false;
    out = uint16_t(v);
    return true;
}

bool convert(PyObject* o, const char* name, int32_t& out) {
    long long v;
    if (!convert_integer(o, name, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), v))
        return false;
    out = int32_t(v);
    return true;
}

bool convert(PyObject* o, const char* name, double& out) {
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    PyNumberMethods* number = Py_TYPE(o)->tp_as_number;
    // Float subclasses, ints and objects with __float__ or __index__ are accepted;
    // PyFloat_AsDouble calls those methods and may raise.
    if (!PyFloat_Check(o) && !PyLong_Check(o) && !(number && (number->nb_float || number->nb_index))) {
        raise_wrong_type(name, "float", o);
        return false;
    }
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool convert(PyObject* o, const char* name, Text& out) {
    if (!PyUnicode_Check(o)) {
        raise_wrong_type(name, "str", o);
        return false;
    }
    Py_ssize_t length = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(o, &length);
    if (!utf8) return false;
    // The view points into the str's own UTF-8 data.
    out.view = std::string_view(utf8, size_t(length));
    return true;
}

bool convert(PyObject* o, const char* name, OptionalText& out) {
    if (o == Py_None) {
        out.view.reset();
        return true;
    }
    if (!PyUnicode_Check(o)) {
        raise_wrong_type(name, "str or None", o);
        return false;
    }
    Text text;
    // Delegating makes an encoding failure raise exactly as it does for Text.
    if (!convert(o, name, text)) return false;
    out.view = text.view;
    return true;
}

namespace {

// A numpy boolean scalar: an object whose type is numpy's own bool type.
// A numpy scalar exists only once numpy is loaded, so the type is looked up
// among the loaded modules, never imported; the name test only spares that
// lookup for everything else. The lookup runs on each such call, so nothing
// stale survives numpy being reloaded.
bool is_numpy_bool(PyObject* o) {
    const char* name = Py_TYPE(o)->tp_name;
    if (std::strcmp(name, "numpy.bool") != 0 && std::strcmp(name, "numpy.bool_") != 0) return false;
    Ref module_name(PyUnicode_FromString("numpy"));
    // PyImport_GetModule finds only a module that is already loaded; a missing one is not an
    // error, so the check simply fails.
    Ref numpy(module_name ? PyImport_GetModule(module_name.get()) : nullptr);
    if (!numpy) {
        PyErr_Clear();
        return false;
    }
    Ref type(PyObject_GetAttrString(numpy.get(), "bool_"));
    if (!type) {
        PyErr_Clear();
        return false;
    }
    // The test is identity, so only numpy's exact bool type passes.
    return reinterpret_cast<PyObject*>(Py_TYPE(o)) == type.get();
}

}  // namespace

bool convert(PyObject* o, const char* name, StrictBool& out) {
    if (PyBool_Check(o)) {
        // Only the two bool singletons pass this test; ints such as 1 fall through and are
        // rejected.
        out.value = o == Py_True;
        return true;
    }
    if (is_numpy_bool(o)) {
        int truth = PyObject_IsTrue(o);
        // PyObject_IsTrue returns -1 on failure.
        if (truth < 0) return false;
        out.value = truth != 0;
        return true;
    }
    raise_wrong_type(name, "bool", o);
    return false;
}

bool convert(PyObject* o, const char*, AnyObject& out) {
    // The object is taken unchecked and borrowed.
    out.object = o;
    return true;
}

bool BytesLike::get(PyObject* o, const char* name) {
    if (!PyObject_CheckBuffer(o)) {
        raise_wrong_type(name, "a bytes-like object", o);
        return false;
    }
    // held_ is set only after a successful PyObject_GetBuffer, so the destructor releases only a
    // buffer that was actually acquired.
    if (PyObject_GetBuffer(o, &view_, PyBUF_SIMPLE) < 0) return false;
    held_ = true;
    return true;
}

bool convert(PyObject* o, const char* name, BytesLike& out) { return out.get(o, name); }

}  // namespace tablomir::py
