// The module entry: creates `_tablomir`, its attributes and the submodule
// `readable`, once per process.

#include "args.hpp"
#include "pickle.hpp"
#include "search.hpp"
#include "types.hpp"
#include "xlsx.hpp"

#include "../engine/structs/sheet.hpp"
#include "../engine/utils.hpp"

namespace tablomir::py {
namespace {

constexpr const char* kVersion = "0.12.1";
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// Takes no arguments: parse_none rejects any positional or keyword argument and returns false with
// the exception already set.
PyObject* version(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!parse_none("version", nargs, kwnames)) return nullptr;
    return PyUnicode_FromString(kVersion);
}

PyObject* column_number_to_letter(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        // Built once on first call and reused: one parameter named col, and that one is required.
        static const Signature<1> sig{"column_number_to_letter", {"col"}, 1};
        uint16_t col;
        // col is read as uint16_t, so the column number handed to column_letters is 16 bits wide.
        if (!parse(sig, args, nargs, kwnames, col)) return nullptr;
        return str_from(column_letters(col));
    });
}

PyObject* get_letter_coordinate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        // Both row and col are required; row is read as uint32_t and col as uint16_t.
        static const Signature<2> sig{"get_letter_coordinate", {"row", "col"}, 2};
        uint32_t row;
        uint16_t col;
        if (!parse(sig, args, nargs, kwnames, row, col)) return nullptr;
        return str_from(letter_coordinate(row, col));
    });
}

// The table ends with a null entry, which is how function_def knows where to stop.
PyMethodDef functions[] = {
    {"version", as_cfunction<version>(), kFast,
     "version()\n--\n\nReturns the version of the underlying ostrel library.\n\nReturns\n-------\nversion : "
     "str\n  The version of the underlying ostrel library.\n"},
    {"column_number_to_letter", as_cfunction<column_number_to_letter>(), kFast,
     "column_number_to_letter(col)\n--\n\nПреобразование номера колонки в букву."},
    {"get_letter_coordinate", as_cfunction<get_letter_coordinate>(), kFast,
     "get_letter_coordinate(row, col)\n--\n\nПреобразование номера колонки в координату."},
    {nullptr, nullptr, 0, nullptr},
};

// A linear scan by name that returns nullptr when nothing matches. add_function passes the result
// straight to PyCFunction_NewEx, so each name it is given must be listed in functions.
PyMethodDef* function_def(const char* name) {
    for (PyMethodDef* def = functions; def->ml_name; ++def)
        if (std::string_view(def->ml_name) == name) return def;
    return nullptr;
}

// Sets module.<name> and appends the name to module.__all__ (created empty
// when missing).
bool add_attribute(PyObject* module, const char* name, PyObject* value) {
    // A null value means the call that made it failed and has already set an exception; returning
    // false passes that failure on.
    if (!value) return false;
    // owned takes over the caller's new reference and releases it on every return path, while
    // PyModule_AddObjectRef adds its own reference.
    Ref owned(value);
    Ref all(PyObject_GetAttrString(module, "__all__"));
    // Only an AttributeError counts as "no __all__ yet"; any other error is left set and reported
    // as failure.
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = Ref(PyList_New(0));
        if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return false;
    }
    // The attribute is set before its name is appended, so a failed append leaves the attribute in
    // place but not in __all__.
    if (PyModule_AddObjectRef(module, name, owned.get()) < 0) return false;
    Ref key(PyUnicode_FromString(name));
    return key && PyList_Append(all.get(), key.get()) == 0;
}

bool add_type(PyObject* module, const char* name, PyTypeObject* type) {
    if (!type) return false;
    // add_attribute consumes one reference, so this extra one is the one it gives up, and the
    // caller's reference to the type is left untouched.
    Py_INCREF(type);
    return add_attribute(module, name, reinterpret_cast<PyObject*>(type));
}

bool add_function(PyObject* module, const char* name) {
    // The module is passed as self, so each function receives it as its first, unused argument.
    return add_attribute(module, name, PyCFunction_NewEx(function_def(name), module, nullptr));
}

// m_size is 0: the module keeps no per-module state, which fits the single cached module in
// PyInit__tablomir.
PyModuleDef main_def = {PyModuleDef_HEAD_INIT, "_tablomir", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// Kept outside functions because it is installed on the readable submodule rather than on
// _tablomir.
PyMethodDef create_finder_def = {"create_finder", as_cfunction<create_finder>(), kFast,
                                  "create_finder(sheets)\n--\n\n"};

// The submodule `readable`: the read-only model's classes, then its
// functions.
PyObject* create_readable() {
    // The submodule's own name, "readable", later becomes the attribute name under which it is
    // attached to _tablomir.
    Ref sub(PyModule_New("readable"));
    if (!sub) return nullptr;
    PyObject* m = sub.get();
    Ref all(PyList_New(0));
    // Creating __all__ up front means add_attribute never needs its fallback path for this module.
    if (!all || PyModule_AddObjectRef(m, "__all__", all.get()) < 0) return nullptr;
    if (!add_type(m, "Finder", finder_type()) || !add_type(m, "ReadableSheet", readable_sheet_type()) ||
        !add_type(m, "ReadableCell", readable_cell_type()) ||
        !add_attribute(m, "create_finder", PyCFunction_NewEx(&create_finder_def, m, nullptr)))
        return nullptr;
    // PyCFunction_NewEx takes a non-const PyMethodDef pointer, hence the const_cast on each entry.
    for (const PyMethodDef& def : search::module_functions())
        if (!add_attribute(m, def.ml_name, PyCFunction_NewEx(const_cast<PyMethodDef*>(&def), m, nullptr)))
            return nullptr;
    // The caller receives the single new reference, and sub no longer releases it.
    return sub.release();
}

PyObject* create_module() {
    Ref module(PyModule_Create(&main_def));
    if (!module) return nullptr;
    PyObject* m = module.get();
    if (declare_gil_used(m) < 0) return nullptr;
    if (!add_attribute(m, "__version__", PyUnicode_FromString(kVersion)) ||
        !add_type(m, "Service", service_type()) || !add_type(m, "Book", book_type()) ||
        !add_type(m, "Sheet", sheet_type()) || !add_type(m, "Cell", cell_type()) ||
        !add_type(m, "Comment", comment_type()) || !add_function(m, "version") ||
        !add_function(m, "column_number_to_letter") || !add_function(m, "get_letter_coordinate") ||
        !add_attribute(m, "DEFAULT_ROW_HEIGHT", PyFloat_FromDouble(kDefaultRowHeight)) ||
        !add_attribute(m, "DEFAULT_COLUMN_WIDTH", PyFloat_FromDouble(kDefaultColumnWidth)))
        return nullptr;

    // The error of workbook files: the package exports it; the module's
    // own __all__ keeps its fixed names.
    // The functions that rebuild pickled objects; private, outside __all__.
    if (!pickling::add_functions(m)) return nullptr;

    PyObject* xlsx_error = xlsx_error_type();
    // PyModule_AddObjectRef adds its own reference and leaves xlsx_error's reference with whoever
    // produced it.
    if (!xlsx_error || PyModule_AddObjectRef(m, "XlsxError", xlsx_error) < 0) return nullptr;

    Ref readable(create_readable());
    if (!readable) return nullptr;
    Ref readable_name(PyModule_GetNameObject(readable.get()));
    if (!readable_name) return nullptr;
    const char* name = PyUnicode_AsUTF8(readable_name.get());
    // add_attribute consumes a reference, so a second one is made here; readable keeps its own for
    // the sys.modules entry below.
    if (!name || !add_attribute(m, name, Ref::borrowed(readable.get()).release())) return nullptr;

    Ref sys(PyImport_ImportModule("sys"));
    if (!sys) return nullptr;
    Ref modules(PyObject_GetAttrString(sys.get(), "modules"));
    // Registering the submodule in sys.modules as "tablomir.readable" lets that dotted import
    // resolve to this object.
    if (!modules || PyObject_SetItem(modules.get(), Ref(PyUnicode_FromString("tablomir.readable")).get(),
                                     readable.get()) < 0)
        return nullptr;
    return module.release();
}

}  // namespace
}  // namespace tablomir::py

PyMODINIT_FUNC PyInit__tablomir(void) {
    using namespace tablomir::py;
    // These statics persist across calls: the first interpreter that imports the module, and the
    // module built for it.
    static bool have_interpreter = false;
    static int64_t first_interpreter = -1;
    static PyObject* module = nullptr;

    return guarded([&]() -> PyObject* {
        const int64_t id = current_interpreter_id();
        // The first call records the interpreter id; any later call from a different interpreter
        // fails with ImportError before any module is built.
        if (!have_interpreter) {
            have_interpreter = true;
            first_interpreter = id;
        } else if (id != first_interpreter) {
            PyErr_SetString(PyExc_ImportError, "_tablomir does not support subinterpreters");
            return nullptr;
        }
        // A repeated import in the same interpreter returns the cached module with a fresh
        // reference instead of building a second one.
        if (module) return Py_NewRef(module);
        PyObject* created = create_module();
        if (!created) return nullptr;
        // One reference stays in the static for the life of the process, and the reference from
        // creation goes to the caller.
        module = Py_NewRef(created);
        return created;
    });
}
