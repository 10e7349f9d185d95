// Finder: an ordered collection of read-only sheets and their lookups.

#include "../../args.hpp"
#include "../../calls.hpp"
#include "../../convert.hpp"
#include "../../docs.hpp"
#include "../../pickle.hpp"
#include "../../types.hpp"
#include "../../xlsx.hpp"

namespace tablomir::py {
namespace {

using Handle = FinderHandle;
// Returns a reference to the handle stored inside the Python object, so it stays valid only while
// `self` is alive; every method below reaches the finder's data through it.
const Handle& finder(PyObject* self) { return handle_of<Handle>(self); }

// Flags for the vectorcall convention: arguments arrive as a C array plus a tuple of keyword
// names, which is the shape that `parse` reads.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// Lookups report "not found" as an empty handle, and that becomes Python None rather than an
// exception; a non-empty handle is moved into a new readable sheet object.
PyObject* sheet_or_none(ReadableSheetHandle sheet) {
    if (!sheet) Py_RETURN_NONE;
    return new_readable_sheet(std::move(sheet));
}

// Builds a new Python list with one fresh readable sheet object per handle, in the vector's order.
PyObject* sheet_list(const std::vector<ReadableSheetHandle>& sheets) {
    return list_of(sheets, [](const ReadableSheetHandle& s) { return new_readable_sheet(s); });
}

// Getter for `sheets`; it builds a new list on every access, so two reads give equal contents but
// distinct list objects.
PyObject* get_sheets(PyObject* self) { return sheet_list(finder_sheets(finder(self))); }

PyObject* get_sheet_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<1> sig{"get_sheet_index", {"idx"}, 1};
    int32_t idx;
    if (!parse(sig, args, nargs, kwnames, idx)) return nullptr;
    // An empty handle from `finder_sheet_at` comes back as None, not as an IndexError.
    return sheet_or_none(finder_sheet_at(finder(self), idx));
}

PyObject* find_sheet_by_name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<1> sig{"find_sheet_by_name", {"name"}, 1};
    Text name;
    if (!parse(sig, args, nargs, kwnames, name)) return nullptr;
    // The lambda captures `name` by reference, and `name.view` points into it; this is fine
    // because `attached` runs the lambda before `name` goes out of scope. An empty result means
    // the call failed with a Python error already set, so nullptr passes that error on.
    auto found = attached([&] { return tablomir::find_sheet_by_name(finder(self), name.view); });
    if (!found) return nullptr;
    return sheet_or_none(std::move(*found));
}

PyObject* find_sheet_by_regex(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<1> sig{"find_sheet_by_regex", {"pattern"}, 1};
    Text pattern;
    if (!parse(sig, args, nargs, kwnames, pattern)) return nullptr;
    // The search result is a variant: either a `PatternError` or a sheet handle, which may be
    // empty when nothing matches.
    auto searched = attached([&] { return tablomir::find_sheet_by_regex(finder(self), pattern.view); });
    if (!searched) return nullptr;
    auto& found = *searched;
    // A pattern the core rejects becomes a RuntimeError carrying the core's message; a pattern
    // that is valid but matches nothing gives None further down.
    if (auto* e = std::get_if<PatternError>(&found)) {
        PyErr_SetString(PyExc_RuntimeError, e->message.c_str());
        return nullptr;
    }
    return sheet_or_none(std::get<ReadableSheetHandle>(std::move(found)));
}

// Shared body for the two name-filter methods: `KeepNamed` true keeps the sheets whose names are
// listed, false keeps the rest; `sig` comes from the caller so errors name the right method.
template <bool KeepNamed>
PyObject* sheets_by_names(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          const Signature<1>& sig) {
    SequenceOf<Text> names;
    if (!parse(sig, args, nargs, kwnames, names)) return nullptr;
    // The core takes string_views, so the views are gathered here; they point into `names.items`,
    // which outlives the call. `reserve` means no reallocation happens while filling.
    std::vector<std::string_view> views;
    views.reserve(names.items.size());
    for (const Text& t : names.items) views.push_back(t.view);
    auto kept = attached([&] { return tablomir::sheets_by_names(finder(self), views, KeepNamed); });
    if (!kept) return nullptr;
    return sheet_list(*kept);
}

PyObject* get_sheets_with_names(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<1> sig{"get_sheets_with_names", {"name_list"}, 1};
    return sheets_by_names<true>(self, args, nargs, kwnames, sig);
}

PyObject* get_sheets_without_names(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<1> sig{"get_sheets_without_names", {"name_list"}, 1};
    return sheets_by_names<false>(self, args, nargs, kwnames, sig);
}

// With three sheets this gives "Finder, sheets: 3".
PyObject* repr(PyObject* self) {
    return PyUnicode_FromFormat("Finder, sheets: %zu", finder_size(finder(self)));
}

// Reads every description first, with the interpreter, into drafts; then
// makes the records and assembles them, detached from the interpreter when
// `detach` (the drafts refer to no Python object).
PyObject* build(PyTypeObject* type, PyObject* sheets, bool detach) {
    std::vector<input::SheetDescription> descriptions;
    // On failure `sheets_argument` has already set the Python error. On success each description
    // holds both the parsed parts and its cell list.
    if (!input::sheets_argument(sheets, descriptions)) return nullptr;
    auto assemble = [&] {
        std::vector<SheetParts> parts;
        parts.reserve(descriptions.size());
        for (input::SheetDescription& d : descriptions) {
            // The cell list becomes columns and is stored into the parts, and then the parts are
            // moved out; after this loop `descriptions` holds moved-from parts and must not be
            // read again.
            d.parts.cells = sheet_columns(d.cells.list());
            parts.push_back(std::move(d.parts));
        }
        return assemble_finder(std::move(parts));
    };
    // `tp_new` passes false and `create_finder` passes true; either way an empty result means a
    // Python error is pending.
    auto handle = detach ? detached(assemble) : attached(assemble);
    if (!handle) return nullptr;
    return wrap(type, std::move(*handle));
}

// Handles `Finder(sheets)`: it takes exactly one argument and assembles the sheets with the
// interpreter attached.
PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const Signature<1> sig{"Finder", {"sheets"}, 1};
        AnyObject sheets;
        if (!parse_tuple(sig, args, kwargs, sheets)) return nullptr;
        return build(type, sheets.object, false);
    });
}

// `sheets` has no setter, so the collection is read-only from Python.
PyGetSetDef getset[] = {
    {"sheets", getter<get_sheets>, nullptr, docs::finder::sheets, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// `from_xlsx` is registered with `METH_STATIC` and wrapped with `function` rather than `method`,
// so it receives no instance; `__reduce__` lets Finder objects be pickled.
PyMethodDef methods[] = {
    {"get_sheet_index", as_cfunction<method<get_sheet_index>>(), kFast, docs::finder::get_sheet_index},
    {"find_sheet_by_name", as_cfunction<method<find_sheet_by_name>>(), kFast, docs::finder::find_sheet_by_name},
    {"find_sheet_by_regex", as_cfunction<method<find_sheet_by_regex>>(), kFast, docs::finder::find_sheet_by_regex},
    {"get_sheets_with_names", as_cfunction<method<get_sheets_with_names>>(), kFast,
     docs::finder::get_sheets_with_names},
    {"get_sheets_without_names", as_cfunction<method<get_sheets_without_names>>(), kFast,
     docs::finder::get_sheets_without_names},
    {"from_xlsx", as_cfunction<function<finder_from_xlsx>>(), kFast | METH_STATIC, docs::finder::from_xlsx},
    {"__reduce__", as_cfunction<method<pickling::finder_reduce>>(), kFast, docs::pickle::reduce},
    {nullptr, nullptr, 0, nullptr},
};

// Unlike ReadableSheet, this type has a `tp_new` slot, so Python code can construct it directly.
PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<Handle>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary<repr>)},
    {Py_tp_getset, getset},
    {Py_tp_methods, methods},
    {Py_tp_doc, const_cast<char*>("Finder(sheets)\n--\n\n")},
    {0, nullptr},
};

// The instance size is that of `Object<Handle>`, and the immutable-type flag stops Python code
// from changing the type's attributes.
PyType_Spec type_spec = {"tablomir.readable.Finder", sizeof(Object<Handle>), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};

}  // namespace

// The function-local static is passed to `cached_type` together with the spec, so every call
// shares the same type pointer.
PyTypeObject* finder_type() {
    static PyTypeObject* type = nullptr;
    return cached_type(type, type_spec);
}

// Module-level counterpart of the constructor: it gets the Finder type first (returning nullptr if
// that fails) and then builds with `detach` true, so assembly runs detached from the interpreter.
PyObject* create_finder(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static const Signature<1> sig{"create_finder", {"sheets"}, 1};
        AnyObject sheets;
        if (!parse(sig, args, nargs, kwnames, sheets)) return nullptr;
        PyTypeObject* type = finder_type();
        if (!type) return nullptr;
        return build(type, sheets.object, true);
    });
}

}  // namespace tablomir::py
