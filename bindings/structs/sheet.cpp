// Sheet: a live handle onto one sheet record.

#include "../args.hpp"
#include "../docs.hpp"
#include "../pickle.hpp"
#include "../search.hpp"
#include "../types.hpp"

#include <iterator>

namespace tablomir::py {
namespace {

using Handle = SheetHandle;
// A reference into the object's stored handle; it is valid while `self` lives.
const Handle& sheet(PyObject* self) { return handle_of<Handle>(self); }

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyObject* get_name(PyObject* self) { return str_from(sheet_name(sheet(self))); }

// Setter for `name`: -1 tells Python the conversion failed with an error set; on success the name
// goes to the core as a view into `name`.
int set_name(PyObject* self, PyObject* value) {
    Text name;
    if (!convert(value, "name", name)) return -1;
    set_sheet_name(sheet(self), name.view);
    return 0;
}

PyObject* get_sheet_state(PyObject* self) { return str_from(sheet_state(sheet(self))); }

// Changes the sheet state; the `sheet_state` attribute itself has no setter.
PyObject* set_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<1> sig{"set_sheet_state", {"state"}, 1};
    Text state;
    if (!parse(sig, args, nargs, kwnames, state)) return nullptr;
    set_sheet_state(sheet(self), state.view);
    Py_RETURN_NONE;
}

PyObject* get_max_row(PyObject* self) { return PyLong_FromUnsignedLong(max_row(sheet(self))); }
PyObject* get_max_column(PyObject* self) { return PyLong_FromUnsignedLong(max_column(sheet(self))); }

PyObject* get_cells(PyObject* self) {
    // Cells come from the core already sorted; each handle is moved into its Python object exactly
    // once, which is fine because `cells` lives until `object_list` returns.
    std::vector<CellHandle> cells = sorted_cells(sheet(self));
    PyTypeObject* type = cell_type();
    if (!type) return nullptr;
    return object_list<CellHandle>(type, cells.size(), [&](size_t i) noexcept { return std::move(cells[i]); });
}

PyObject* cell(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Three parameters, of which only `row` and `col` are required; a missing `value` is passed as
    // an empty `OptionalText` view.
    static const Signature<3> sig{"cell", {"row", "col", "value"}, 2};
    uint32_t row;
    uint16_t col;
    OptionalText value;
    if (!parse(sig, args, nargs, kwnames, row, col, value)) return nullptr;
    // Returns the cell at the coordinate, creating it if absent; a new cell Python object wraps it
    // on each call.
    return new_cell(get_or_create_cell(sheet(self), Coordinate{row, col}, value.view));
}

PyObject* get_value_cell(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<2> sig{"get_value_cell", {"row", "col"}, 2};
    uint32_t row;
    uint16_t col;
    if (!parse(sig, args, nargs, kwnames, row, col)) return nullptr;
    // The text comes straight from `value_text_at`, unlike the readable sheet, which maps a
    // missing value to an empty string itself.
    return str_from(value_text_at(sheet(self), Coordinate{row, col}));
}

// ---- merged ranges and comments ----

PyObject* add_merge_cells(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // All four bounds are required and are parsed straight into the range, in the order start_row,
    // end_row, start_col, end_col.
    static const Signature<4> sig{"add_merge_cells", {"start_row", "end_row", "start_col", "end_col"}, 4};
    MergeRange range;
    if (!parse(sig, args, nargs, kwnames, range.start_row, range.end_row, range.start_col, range.end_col))
        return nullptr;
    add_merge_range(sheet(self), range);
    Py_RETURN_NONE;
}

PyObject* get_merge_cells(PyObject* self) { return merge_cells_list(sheet(self)); }

PyObject* add_comment(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<4> sig{"add_comment", {"row", "col", "text", "author"}, 4};
    uint32_t row;
    uint16_t col;
    Text text, author;
    if (!parse(sig, args, nargs, kwnames, row, col, text, author)) return nullptr;
    // All four arguments are required; text and author go to the core as views that are valid only
    // for this call.
    tablomir::add_comment(sheet(self), Coordinate{row, col}, text.view, author.view);
    Py_RETURN_NONE;
}

PyObject* get_comments(PyObject* self) {
    // A new list of comment objects is built on every access.
    std::vector<CommentHandle> comments = comment_handles(sheet(self));
    return list_of(comments, [](const CommentHandle& c) { return new_comment(c); });
}

// ---- row and column dimensions ----

template <class Number, class Value, void (*Set)(const SheetHandle&, Number, Value)>
PyObject* set_dimension(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        const Signature<2>& sig) {
    // Rows are `uint32_t` and columns `uint16_t`, so `parse` rejects out-of-range numbers before
    // the core sees them.
    Number number;
    // Boolean setters parse through `StrictBool` and pass `.value`; size setters parse a double.
    // For example, `set_hidden_row(3, True)` calls `set_row_hidden(handle, 3, true)`.
    std::conditional_t<std::is_same_v<Value, bool>, StrictBool, double> val;
    if (!parse(sig, args, nargs, kwnames, number, val)) return nullptr;
    if constexpr (std::is_same_v<Value, bool>) Set(sheet(self), number, val.value);
    else Set(sheet(self), number, val);
    Py_RETURN_NONE;
}

PyObject* set_height_row(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<2> sig{"set_height_row", {"row_num", "val"}, 2};
    return set_dimension<uint32_t, double, set_row_height>(self, args, nargs, kwnames, sig);
}
PyObject* set_hidden_row(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<2> sig{"set_hidden_row", {"row_num", "val"}, 2};
    return set_dimension<uint32_t, bool, set_row_hidden>(self, args, nargs, kwnames, sig);
}
PyObject* set_width_column(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<2> sig{"set_width_column", {"col_num", "val"}, 2};
    return set_dimension<uint16_t, double, set_column_width>(self, args, nargs, kwnames, sig);
}
PyObject* set_hidden_column(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<2> sig{"set_hidden_column", {"col_num", "val"}, 2};
    return set_dimension<uint16_t, bool, set_column_hidden>(self, args, nargs, kwnames, sig);
}

template <class Number, class Value, Value (*Get)(const SheetHandle&, Number)>
PyObject* get_dimension(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        const Signature<1>& sig) {
    Number number;
    if (!parse(sig, args, nargs, kwnames, number)) return nullptr;
    // The core getter's return type picks the Python result: bool becomes True/False, double
    // becomes a float.
    Value value = Get(sheet(self), number);
    if constexpr (std::is_same_v<Value, bool>) return PyBool_FromLong(value);
    else return PyFloat_FromDouble(value);
}

PyObject* get_height_by_row(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<1> sig{"get_height_by_row", {"row_num"}, 1};
    return get_dimension<uint32_t, double, row_height>(self, args, nargs, kwnames, sig);
}
PyObject* get_hidden_by_row(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<1> sig{"get_hidden_by_row", {"row_num"}, 1};
    return get_dimension<uint32_t, bool, row_hidden>(self, args, nargs, kwnames, sig);
}
PyObject* get_width_by_column(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<1> sig{"get_width_by_column", {"col_num"}, 1};
    return get_dimension<uint16_t, double, column_width>(self, args, nargs, kwnames, sig);
}
PyObject* get_hidden_by_column(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<1> sig{"get_hidden_by_column", {"col_num"}, 1};
    return get_dimension<uint16_t, bool, column_hidden>(self, args, nargs, kwnames, sig);
}

// ---- deletion ----

template <class Number, void (*Delete)(const SheetHandle&, Number, Number)>
PyObject* delete_band(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      const Signature<2>& sig) {
    // `idx` and `amount` share the index type, so for columns both must fit in `uint16_t`.
    Number idx, amount;
    if (!parse(sig, args, nargs, kwnames, idx, amount)) return nullptr;
    // Deletes `amount` bands starting at `idx` through the given core function.
    Delete(sheet(self), idx, amount);
    Py_RETURN_NONE;
}

PyObject* delete_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<2> sig{"delete_rows", {"idx", "amount"}, 2};
    return delete_band<uint32_t, tablomir::delete_rows>(self, args, nargs, kwnames, sig);
}
PyObject* delete_cols(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<2> sig{"delete_cols", {"idx", "amount"}, 2};
    return delete_band<uint16_t, tablomir::delete_columns>(self, args, nargs, kwnames, sig);
}

PyObject* repr(PyObject* self) { return str_from(describe_sheet(sheet(self), "Sheet")); }

// Only `name` has a setter; the other attributes are read-only views computed on each access.
PyGetSetDef getset[] = {
    {"name", getter<get_name>, setter<set_name>, docs::sheet::name, nullptr},
    {"sheet_state", getter<get_sheet_state>, nullptr, docs::sheet::sheet_state, nullptr},
    {"max_row", getter<get_max_row>, nullptr, docs::sheet::max_row, nullptr},
    {"max_column", getter<get_max_column>, nullptr, docs::sheet::max_column, nullptr},
    {"cells", getter<get_cells>, nullptr, docs::sheet::cells, nullptr},
    {"merge_cells", getter<get_merge_cells>, nullptr, docs::sheet::merge_cells, nullptr},
    {"comments", getter<get_comments>, nullptr, docs::sheet::comments, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No sentinel here; `method_table` appends the search methods and then the terminator.
// `add_merge_cells` and `add_comment` take an exclusive claim on the sheet, while the others use
// `method`'s default, and `__reduce_ex__` routes to `refuse`.
PyMethodDef base_methods[] = {
    {"set_sheet_state", as_cfunction<method<set_state>>(), kFast, docs::sheet::set_sheet_state},
    {"cell", as_cfunction<method<cell>>(), kFast, docs::sheet::cell},
    {"get_value_cell", as_cfunction<method<get_value_cell>>(), kFast, docs::sheet::get_value_cell},
    {"add_merge_cells", as_cfunction<method<add_merge_cells, ClaimKind::Exclusive>>(), kFast,
     docs::sheet::add_merge_cells},
    {"add_comment", as_cfunction<method<add_comment, ClaimKind::Exclusive>>(), kFast, docs::sheet::add_comment},
    {"set_height_row", as_cfunction<method<set_height_row>>(), kFast, docs::sheet::set_height_row},
    {"set_hidden_row", as_cfunction<method<set_hidden_row>>(), kFast, docs::sheet::set_hidden_row},
    {"set_width_column", as_cfunction<method<set_width_column>>(), kFast, docs::sheet::set_width_column},
    {"set_hidden_column", as_cfunction<method<set_hidden_column>>(), kFast, docs::sheet::set_hidden_column},
    {"get_height_by_row", as_cfunction<method<get_height_by_row>>(), kFast, docs::sheet::get_height_by_row},
    {"get_hidden_by_row", as_cfunction<method<get_hidden_by_row>>(), kFast, docs::sheet::get_hidden_by_row},
    {"get_width_by_column", as_cfunction<method<get_width_by_column>>(), kFast, docs::sheet::get_width_by_column},
    {"get_hidden_by_column", as_cfunction<method<get_hidden_by_column>>(), kFast, docs::sheet::get_hidden_by_column},
    {"delete_rows", as_cfunction<method<delete_rows>>(), kFast, docs::sheet::delete_rows},
    {"delete_cols", as_cfunction<method<delete_cols>>(), kFast, docs::sheet::delete_cols},
    {"__reduce_ex__", as_cfunction<method<pickling::refuse>>(), kFast, docs::pickle::refuse},
};

PyMethodDef* method_table() {
    static std::vector<PyMethodDef> defs = [] {
        // Copies the fixed entries first, so search methods come after them and the sentinel goes
        // at the very end.
        std::vector<PyMethodDef> d(std::begin(base_methods), std::end(base_methods));
        search::add_sheet_methods(d);
        d.push_back({nullptr, nullptr, 0, nullptr});
        return d;
    }();
    // The static vector is filled once and never resized, so this pointer stays valid for the
    // type's lifetime.
    return defs.data();
}

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<Handle>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary<repr>)},
    {Py_tp_getset, getset},
    {Py_tp_methods, nullptr},  // filled in on first use
    {0, nullptr},
};

// Sheets can't be constructed from Python; they are only handed out by C++ code.
PyType_Spec type_spec = {"tablomir.Sheet", sizeof(Object<Handle>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, slots};

}  // namespace

// Argument converter for `SheetArg`: it accepts only the exact Sheet type, not subclasses, and
// obtains a shared claim on the object before copying its handle; a failed claim returns false.
bool convert(PyObject* o, const char* name, SheetArg& out) {
    if (!Py_IS_TYPE(o, sheet_type())) {
        raise_wrong_type(name, "Sheet", o);
        return false;
    }
    Claim claim(o, ClaimKind::Shared);
    if (!claim) return false;
    out.handle = sheet(o);
    return true;
}

// Fetches the sheet's ranges from the core and formats them with the vector overload below.
PyObject* merge_cells_list(const SheetHandle& handle) { return merge_cells_list(merge_ranges(handle)); }

PyObject* merge_cells_list(const std::vector<MergeRange>& ranges) {
    // Each range becomes a 4-tuple (start_row, end_row, start_col, end_col), with rows as unsigned
    // long and columns as unsigned int; a range spanning rows 1–3 and columns 2–4 gives (1, 3, 2,
    // 4).
    return list_of(ranges, [](const MergeRange& m) {
        return Py_BuildValue("(kkII)", (unsigned long)m.start_row, (unsigned long)m.end_row,
                             (unsigned int)m.start_col, (unsigned int)m.end_col);
    });
}

PyTypeObject* sheet_type() {
    static PyTypeObject* type = nullptr;
    // Patches the methods slot on the first call, before `cached_type` creates the type from the
    // spec.
    if (!type) slots[3].pfunc = method_table();
    return cached_type(type, type_spec);
}

}  // namespace tablomir::py
