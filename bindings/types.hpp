#pragma once
// The classes of the module and the constructors of their objects.

#include "py.hpp"

#include "../engine/structs/book.hpp"
#include "../engine/structs/finder.hpp"

#include <string>
#include <utility>

namespace tablomir::py {

PyTypeObject* book_type();
PyTypeObject* sheet_type();
PyTypeObject* cell_type();
PyTypeObject* comment_type();
PyTypeObject* service_type();
PyTypeObject* readable_cell_type();
PyTypeObject* readable_sheet_type();
PyTypeObject* finder_type();

// A `Sheet` argument; the object is claimed shared while its handle is copied.
struct SheetArg {
    SheetHandle handle;
};
bool convert(PyObject* o, const char* name, SheetArg& out);

inline PyObject* new_sheet(SheetHandle handle) { return wrap(sheet_type(), std::move(handle)); }
inline PyObject* new_cell(CellHandle handle) { return wrap(cell_type(), std::move(handle)); }
inline PyObject* new_comment(CommentHandle handle) { return wrap(comment_type(), std::move(handle)); }
// What a ReadableCell holds: a cell of read-only columns and a reference
// to the object that keeps the columns alive (the ReadableSheet it came
// from, or the columns a module-level search made of its results). The
// reference is the interpreter's own count, not an atomic one, so a
// million results cost no atomic step each; it is made and dropped with
// the interpreter attached.
class ReadableCellRef {
public:
    ReadableCellRef(PyObject* keeper, const CellColumns& columns, uint32_t index) noexcept
        : keeper_(Py_NewRef(keeper)), columns_(&columns), index_(index) {}
    ReadableCellRef(const ReadableCellRef& o) noexcept
        : keeper_(Py_NewRef(o.keeper_)), columns_(o.columns_), index_(o.index_) {}
    ReadableCellRef(ReadableCellRef&& o) noexcept
        : keeper_(std::exchange(o.keeper_, nullptr)), columns_(o.columns_), index_(o.index_) {}
    ReadableCellRef& operator=(const ReadableCellRef&) = delete;
    ~ReadableCellRef() {
        if (keeper_ && !thread_exiting()) Py_DECREF(keeper_);
    }

    PyObject* keeper() const noexcept { return keeper_; }
    const CellColumns& columns() const noexcept { return *columns_; }
    uint32_t index() const noexcept { return index_; }
    ColumnRef ref() const noexcept { return {columns_, index_}; }

private:
    PyObject* keeper_;
    const CellColumns* columns_;
    uint32_t index_;
};

inline PyObject* new_readable_cell(PyObject* keeper, const CellColumns& columns, uint32_t index) {
    return wrap(readable_cell_type(), ReadableCellRef(keeper, columns, index));
}
// A new object that keeps `columns` alive, for ReadableCell objects of
// columns that no sheet holds.
PyObject* new_columns_keeper(ColumnsHandle columns);
inline PyObject* new_readable_sheet(ReadableSheetHandle handle) {
    return wrap(readable_sheet_type(), std::move(handle));
}

// Merged ranges as a list of (start_row, end_row, start_col, end_col).
PyObject* merge_cells_list(const std::vector<MergeRange>& ranges);
PyObject* merge_cells_list(const SheetHandle& sheet);

// readable.create_finder(sheets).
PyObject* create_finder(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The getters that Cell and ReadableCell share.
namespace cell_fields {
PyObject* row(PyObject* self);
PyObject* column(PyObject* self);
PyObject* letter(PyObject* self);
PyObject* value(PyObject* self);
PyObject* formula(PyObject* self);
PyObject* style(PyObject* self);
PyObject* hidden_value(PyObject* self);
PyObject* data_type(PyObject* self);
PyObject* is_formula(PyObject* self);
PyObject* is_value_bool(PyObject* self);
PyObject* is_value_numeric(PyObject* self);
PyObject* is_value_integer(PyObject* self);
PyObject* is_value_datetime(PyObject* self);
PyObject* is_value_empty(PyObject* self);
// "Coordinate { row: 3, column: 2 }".
std::string coordinate_text(PyObject* self);
}  // namespace cell_fields

}  // namespace tablomir::py
