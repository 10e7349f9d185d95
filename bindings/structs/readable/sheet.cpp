// ReadableSheet: a read-only sheet built from a sheet description.

#include "../../args.hpp"
#include "../../docs.hpp"
#include "../../pickle.hpp"
#include "../../search.hpp"
#include "../../types.hpp"

namespace tablomir::py {
namespace {

using Handle = ReadableSheetHandle;
// Dereferences the handle, so it relies on every ReadableSheet object holding a non-null handle.
const ReadableSheetRecord& sheet(PyObject* self) { return *handle_of<Handle>(self); }

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyObject* get_name(PyObject* self) { return str_from(sheet(self).name); }
PyObject* get_sheet_state(PyObject* self) { return str_from(sheet(self).sheet_state); }
// Both sizes are returned as unsigned Python ints, converted from the core's
// `max_row`/`max_column`.
PyObject* get_max_row(PyObject* self) { return PyLong_FromUnsignedLong(max_row(sheet(self))); }
PyObject* get_max_column(PyObject* self) { return PyLong_FromUnsignedLong(max_column(sheet(self))); }

// The sheet's columns are in row-major order already.
PyObject* get_cells(PyObject* self) {
    const CellColumns& cells = *sheet(self).cells;
    PyTypeObject* type = readable_cell_type();
    if (!type) return nullptr;
    // Each list element is a `ReadableCellRef` that points back to `self` and to this sheet's
    // columns by index. The index is narrowed to `uint32_t`, so the cell count must fit in 32
    // bits.
    return object_list<ReadableCellRef>(type, cells.size(),
                                        [&](size_t i) noexcept { return ReadableCellRef(self, cells, uint32_t(i)); });
}

PyObject* get_merge_cells(PyObject* self) { return merge_cells_list(sheet(self).merge_cells); }

PyObject* get_value_cell(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<2> sig{"get_value_cell", {"row", "col"}, 2};
    uint32_t row;
    uint16_t col;
    if (!parse(sig, args, nargs, kwnames, row, col)) return nullptr;
    // A coordinate with no value gives an empty string, not None; row must fit `uint32_t` and col
    // `uint16_t`, or `parse` fails.
    return str_from(value_text_if_any(sheet(self), Coordinate{row, col}).value_or(std::string()));
}

PyObject* repr(PyObject* self) { return str_from(describe_sheet(sheet(self), "ReadableSheet")); }

PyGetSetDef getset[] = {
    {"name", getter<get_name>, nullptr, docs::readable_sheet::name, nullptr},
    {"sheet_state", getter<get_sheet_state>, nullptr, docs::readable_sheet::sheet_state, nullptr},
    {"max_row", getter<get_max_row>, nullptr, docs::sheet::max_row, nullptr},
    {"max_column", getter<get_max_column>, nullptr, docs::sheet::max_column, nullptr},
    {"cells", getter<get_cells>, nullptr, docs::readable_sheet::cells, nullptr},
    {"merge_cells", getter<get_merge_cells>, nullptr, docs::readable_sheet::merge_cells, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Built once into a static vector because the search module appends methods at run time. The null
// sentinel goes last, after those additions, and `data()` stays valid because the vector is never
// changed after initialisation.
PyMethodDef* method_table() {
    static std::vector<PyMethodDef> defs = [] {
        std::vector<PyMethodDef> d{
            {"get_value_cell", as_cfunction<method<get_value_cell>>(), kFast, docs::readable_sheet::get_value_cell},
            {"__reduce_ex__", as_cfunction<method<pickling::readable_sheet_reduce_ex>>(), kFast,
             docs::pickle::reduce_ex},
        };
        search::add_readable_sheet_methods(d);
        d.push_back({nullptr, nullptr, 0, nullptr});
        return d;
    }();
    return defs.data();
}

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<Handle>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary<repr>)},
    {Py_tp_getset, getset},
    {Py_tp_methods, nullptr},  // filled in on first use
    {0, nullptr},
};

// Instances can't be created from Python; they come only from C++ code such as Finder's lookups.
PyType_Spec type_spec = {"tablomir.readable.ReadableSheet", sizeof(Object<Handle>), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, slots};

}  // namespace

PyTypeObject* readable_sheet_type() {
    static PyTypeObject* type = nullptr;
    // Fills in the methods slot before the type is first created; once `type` is set this is
    // skipped.
    if (!type) slots[3].pfunc = method_table();
    return cached_type(type, type_spec);
}

}  // namespace tablomir::py
