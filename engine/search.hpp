#pragma once
// The cell searches. Each runs over a cell list (references to cell records,
// or drafts of described cells, in an order that decides every result) and
// returns positions in that list, or texts. Examinations run on the worker
// pool; each examination of a record holds that record's reader lock while
// it reads it, and no other lock of its own.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pattern.hpp"
#include "structs/cell_draft.hpp"
#include "structs/columns.hpp"
#include "structs/sheet.hpp"

namespace tablomir {

using CellList = std::span<const CellRef>;

// The result of a search that compiles patterns: the value, or the error of
// the first pattern that did not compile.
template <class T>
struct Searched {
    T value{};
    std::optional<PatternError> error;
};

// The cells of read-only columns, in their order.
struct ColumnList {
    const ColumnsHandle* handle;
    const CellColumns& columns() const noexcept { return **handle; }
    size_t size() const noexcept { return (*handle)->size(); }
};

// Every search runs over any kind of list: records (CellList), read-only
// columns (ColumnList) or drafts of described cells (DraftList).
template <class Cells>
concept CellSource =
    std::same_as<Cells, CellList> || std::same_as<Cells, ColumnList> || std::same_as<Cells, DraftList>;

// ---- text and pattern ----

// The first / every cell whose text form, trimmed of White_Space at both
// ends, equals `value` trimmed the same way, byte for byte.
template <CellSource Cells>
std::optional<size_t> find_cell_by_str(const Cells& cells, std::string_view value);
template <CellSource Cells>
std::vector<size_t> find_cells_by_str(const Cells& cells, std::string_view value);

// The first / every cell whose text form contains a match of "(?i)" + regex.
template <CellSource Cells>
Searched<std::optional<size_t>> find_cell_by_regex(const Cells& cells, std::string_view regex);
template <CellSource Cells>
Searched<std::vector<size_t>> find_cells_by_regex(const Cells& cells, std::string_view regex);

// ---- coordinates ----

template <CellSource Cells>
std::optional<size_t> find_cell_by_coords(const Cells& cells, uint32_t row, uint16_t col);
// The text form of the first cell at (row, col).
template <CellSource Cells>
std::optional<std::string> find_value_by_coords(const Cells& cells, uint32_t row, uint16_t col);
// The first cell at the coordinate a reference such as "B3" or "$b$3" names;
// nothing when the reference names none.
template <CellSource Cells>
std::optional<size_t> find_cell_by_letter(const Cells& cells, std::string_view letter);

// ---- ranges, anchors, bounded patterns, value lookups ----

template <CellSource Cells>
std::vector<size_t> find_cells_range_rows(const Cells& cells, uint32_t start_row, uint32_t end_row);
template <CellSource Cells>
std::vector<size_t> find_cells_range_cols(const Cells& cells, uint16_t start_col, uint16_t end_col);

// Every anchor: cells that open a section (matching the before pattern while
// none is open) or close one (matching the after pattern while one is open).
template <CellSource Cells>
Searched<std::vector<size_t>> find_cells_multi_regex(const Cells& cells, std::string_view before_regex,
                                                     std::string_view after_regex);
// Every cell whose row lies within the first section's rows.
template <CellSource Cells>
Searched<std::vector<size_t>> find_cells_between_regex(const Cells& cells, std::string_view before_regex,
                                                       std::string_view after_regex);

// Cells with row <= row_stop (column <= col_stop) whose text form matches.
template <CellSource Cells>
Searched<std::vector<size_t>> find_cells_for_cols_by_regex(const Cells& cells, std::string_view regex,
                                                           uint32_t row_stop);
template <CellSource Cells>
Searched<std::vector<size_t>> find_cells_for_rows_by_regex(const Cells& cells, std::string_view regex,
                                                           uint16_t col_stop);

// The text forms of the cells in column `col` whose row occurs in `rows`
// (in row `row` whose column occurs in `cols`), in list order.
template <CellSource Cells>
std::vector<std::string> find_values_by_col_rows(const Cells& cells, uint16_t col, std::span<const uint32_t> rows);
template <CellSource Cells>
std::vector<std::string> find_values_by_row_cols(const Cells& cells, uint32_t row, std::span<const uint16_t> cols);

// ---- cell lists of sheets ----

// References to every cell of a sheet sorted by row, then column; valid
// while the sheet's lock is held.
std::vector<CellRef> row_major_cells(const SheetRecord& sheet);

enum class CellOrder {
    Filing,    // the order the sheet's cells were first filed in
    RowMajor,  // by row, then column
};

// Runs `f(cells, sheet)` over a sheet's cell list, built while `hold` holds
// the sheet's reader lock, so that nothing can change the cell table
// meanwhile. The table's own array is the list when its order serves.
template <class F>
auto with_sheet_cells(const SheetHold& hold, CellOrder order, F&& f) {
    const SheetRecord& r = hold.record();
    if (order == CellOrder::Filing || r.cells.keys_ascend()) return f(r.cells.cells(), r);
    const std::vector<CellRef> cells = row_major_cells(r);
    return f(CellList(cells), r);
}

// The same, holding the sheet's reader lock throughout.
template <class F>
auto with_sheet_cells(const SheetHandle& sheet, CellOrder order, F&& f) {
    const SheetHold hold(sheet);
    return with_sheet_cells(hold, order, std::forward<F>(f));
}

// The sheet's snapshot, when it has a current one or this is the second
// search in a row to find nothing written since the one before (then it is
// made now); nothing otherwise, or when a write came in while it was made.
// The sheet's reader lock must be held.
ColumnsHandle sheet_snapshot(const SheetRecord& sheet);

// Runs `f(cells, sheet)` as with_sheet_cells does, where `cells` is the
// sheet's snapshot (a ColumnList) when it has one and the list is in filing
// order, and a CellList otherwise; a position in either is a position in the
// sheet's list. `f` takes either. The snapshot reads without a lock per
// cell, where the records need two atomic operations each.
template <class F>
auto with_sheet_search_cells(const SheetHold& hold, CellOrder order, F&& f) {
    const SheetRecord& r = hold.record();
    if (order == CellOrder::Filing || r.cells.keys_ascend()) {
        if (const ColumnsHandle snapshot = sheet_snapshot(r)) return f(ColumnList{&snapshot}, r.cells.cells(), r);
        return f(r.cells.cells(), r.cells.cells(), r);
    }
    const std::vector<CellRef> cells = row_major_cells(r);
    return f(CellList(cells), CellList(cells), r);
}

// Runs `f(sheet)` holding the sheet's reader lock.
template <class F>
auto with_sheet_record(const SheetHandle& sheet, F&& f) {
    auto r = sheet.read();
    return f(*r);
}

// The cell filed at `at`, or an empty handle.
CellHandle cell_at(const SheetRecord& sheet, Coordinate at);
// Its text form, or nothing when no cell is filed there.
std::optional<std::string> value_text_if_any(const SheetRecord& sheet, Coordinate at);

// ---- shared with the Finder ----

// Text with White_Space removed at both ends.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace tablomir
