/*
 * Implements the operations on a mutable sheet held behind a shared handle; most functions take
 * the handle's read or write guard for their whole body, so each call sees or changes the sheet as
 * one step. Cells live in a CellTable keyed by packed coordinates, and lookups, sorted listings
 * and range queries all go through those keys, skipping any sort when the table reports that its
 * keys ascend. Row and column dimensions are sparse maps read with the sheet's defaults as
 * fallback. Band deletion rewrites keys and renumbers cell records in one pass, and assemble_sheet
 * files a read-only sheet's cells in strictly ascending key order.
 */
#include "sheet.hpp"

#include <algorithm>

#include "../parallel.hpp"

namespace tablomir {

CellHandle get_or_create_cell(const SheetHandle& sheet, Coordinate at, std::optional<std::string_view> value) {
    // Classification is pure, so it runs before the sheet's lock is taken.
    std::optional<CellValue> classified;
    if (value) classified = classify_text(*value);

    auto w = sheet.write();
    // A cell filed here is made already carrying the classified value (or none), so it is returned
    // as is; only a cell that was already there is rewritten below.
    auto [cell, created] = w->cells.find_or_file(at.packed(), [&] {
        return classified ? CellHandle::make(at, *classified) : CellHandle::make(at);
    });
    if (created) return cell;
    // The cell's own write guard is taken while the sheet's write guard is still held: sheet
    // first, then cell, the same order delete_band uses.
    auto c = cell.write();
    if (classified) c->write_value(*classified);
    else if (!c->is_formula()) c->set_data_type("s");
    return cell;
}

// A coordinate with no cell gives the same text as a cell holding Empty. The sheet's read guard
// stays held while the cell is read.
std::string value_text_at(const SheetHandle& sheet, Coordinate at) {
    auto r = sheet.read();
    const std::optional<CellRef> cell = r->cells.find(at.packed());
    if (!cell) return text_form(Empty{});
    auto c = cell->read();
    return text_form(c->value());
}

// Scans every key, so the cost grows with the cell count; an empty sheet gives 0.
uint32_t max_row(const SheetHandle& sheet) {
    auto r = sheet.read();
    uint32_t best = 0;
    for (uint64_t key : r->cells.keys()) best = std::max(best, Coordinate::unpack(key).row);
    return best;
}

uint16_t max_column(const SheetHandle& sheet) {
    auto r = sheet.read();
    uint16_t best = 0;
    for (uint64_t key : r->cells.keys()) best = std::max(best, Coordinate::unpack(key).column);
    return best;
}

// When the keys ascend, filing order already is row-major and the cells are copied straight out;
// otherwise (key, cell) pairs are gathered and sorted by coordinate.
std::vector<CellHandle> sorted_cells(const SheetHandle& sheet) {
    std::vector<CellHandle> out;
    auto r = sheet.read();
    out.reserve(r->cells.size());
    if (r->cells.keys_ascend()) {
        for (CellRef cell : r->cells.cells()) out.push_back(cell.share());
        return out;
    }
    CoordinateEntries<CellRef> entries;
    entries.reserve(r->cells.size());
    for_each_cell(r->cells, [&](uint64_t key, CellRef cell) { entries.emplace_back(key, cell); });
    sort_by_coordinate(entries);
    for (const auto& entry : entries) out.push_back(entry.second.share());
    return out;
}

void add_merge_range(const SheetHandle& sheet, const MergeRange& range) {
    sheet.write()->merge_cells.push_back(range);
}

std::vector<MergeRange> merge_ranges(const SheetHandle& sheet) { return sheet.read()->merge_cells; }

void add_comment(const SheetHandle& sheet, Coordinate at, std::string_view text, std::string_view author) {
    // Comments are only appended, so several can sit at the same coordinate and none replaces
    // another.
    CommentHandle comment =
        CommentHandle::make(CommentRecord{at.row, at.column, std::string(author), std::string(text)});
    sheet.write()->comments.push_back(std::move(comment));
}

std::vector<CommentHandle> comment_handles(const SheetHandle& sheet) { return sheet.read()->comments; }

namespace {

// A new entry takes the sheet's default size (20.0 and 22.5 but in a sheet
// read from a file that says otherwise), so that hiding a row or column
// does not change its size.
RowDimension& row_entry(SheetRecord& s, uint32_t row) {
    // try_emplace leaves an existing entry untouched, so `fresh` only matters for a new number.
    // For example, set_row_hidden(5, true) on a sheet whose default height is 20.0 files {5, 20.0,
    // hidden}, and row_height(5) still gives 20.0.
    RowDimension fresh{row};
    fresh.height = s.default_height;
    return s.row_dimensions.try_emplace(row, fresh).first->second;
}
ColumnDimension& column_entry(SheetRecord& s, uint16_t column) {
    ColumnDimension fresh{column};
    fresh.width = s.default_width;
    return s.column_dimensions.try_emplace(column, fresh).first->second;
}

// Reads one field of an entry, or `fallback` when the number has none.
template <class Map, class Key, class Read>
auto entry_field(const Map& map, Key key, Read read, decltype(read(map.begin()->second)) fallback) {
    // The fallback has the type of what `read` returns, so row_height yields default_height and
    // row_hidden yields false for a number without an entry.
    auto it = map.find(key);
    return it == map.end() ? fallback : read(it->second);
}

}  // namespace

void set_row_height(const SheetHandle& sheet, uint32_t row, double height) {
    row_entry(*sheet.write(), row).height = height;
}
void set_row_hidden(const SheetHandle& sheet, uint32_t row, bool hidden) {
    row_entry(*sheet.write(), row).hidden = hidden;
}
void set_column_width(const SheetHandle& sheet, uint16_t column, double width) {
    column_entry(*sheet.write(), column).width = width;
}
void set_column_hidden(const SheetHandle& sheet, uint16_t column, bool hidden) {
    column_entry(*sheet.write(), column).hidden = hidden;
}

double row_height(const SheetHandle& sheet, uint32_t row) {
    auto r = sheet.read();
    return entry_field(r->row_dimensions, row, [](const RowDimension& d) { return d.height; }, r->default_height);
}
bool row_hidden(const SheetHandle& sheet, uint32_t row) {
    auto r = sheet.read();
    return entry_field(r->row_dimensions, row, [](const RowDimension& d) { return d.hidden; }, false);
}
double column_width(const SheetHandle& sheet, uint16_t column) {
    auto r = sheet.read();
    return entry_field(r->column_dimensions, column, [](const ColumnDimension& d) { return d.width; },
                       r->default_width);
}
bool column_hidden(const SheetHandle& sheet, uint16_t column) {
    auto r = sheet.read();
    return entry_field(r->column_dimensions, column, [](const ColumnDimension& d) { return d.hidden; }, false);
}

namespace {

// One pass over the cell map: cells before the band stay, cells in it leave
// the sheet, cells behind it move back by `amount` under their own lock.
// `Axis` reads and writes the row or the column of a coordinate.
template <class Axis, class Number>
void delete_band(const SheetHandle& sheet, Number idx, Number amount) {
    // Example: delete_rows(3, 2) gives end 5; rows 3 and 4 are dropped, row 5 becomes 3, row 2
    // stays. delete_columns(16000, 65535) gives end 81535, larger than any column, so every column
    // from 16000 on is dropped and nothing moves.
    const uint64_t end = uint64_t(idx) + amount;  // computed wide: never wraps
    auto w = sheet.write();
    // The callback's result is the cell's new key; an empty result drops the cell.
    w->cells.refile([&](uint64_t key, CellRef cell) -> std::optional<uint64_t> {
        Coordinate at = Coordinate::unpack(key);
        const Number n = Axis::get(at);
        if (n >= idx && n < end) return std::nullopt;
        if (n >= end && n > idx) {
            // Here n >= end = idx + amount, so n - amount >= idx and cannot wrap.
            Axis::set(at, Number(n - amount));
            // Key and record are renumbered together, keeping every key equal to the coordinate in
            // its record.
            Axis::renumber(*cell.write(), Number(n - amount));
        }
        return at.packed();
    });
}

// Adapters that let delete_band treat rows (32-bit) and columns (16-bit) alike.
struct RowAxis {
    static uint32_t get(const Coordinate& at) { return at.row; }
    static void set(Coordinate& at, uint32_t n) { at.row = n; }
    static void renumber(CellRecord& cell, uint32_t n) { cell.set_row(n); }
};
struct ColumnAxis {
    static uint16_t get(const Coordinate& at) { return at.column; }
    static void set(Coordinate& at, uint16_t n) { at.column = n; }
    static void renumber(CellRecord& cell, uint16_t n) { cell.set_column(n); }
};

}  // namespace

void delete_rows(const SheetHandle& sheet, uint32_t idx, uint32_t amount) {
    delete_band<RowAxis>(sheet, idx, amount);
}
void delete_columns(const SheetHandle& sheet, uint16_t idx, uint16_t amount) {
    delete_band<ColumnAxis>(sheet, idx, amount);
}

std::string describe_sheet(const SheetHandle& sheet, std::string_view type_name) {
    auto r = sheet.read();
    std::string out(type_name);
    // For example, type_name "Sheet" on a sheet named Data with three cells gives "Sheet (Data)
    // cells: 3".
    out += " (" + r->name + ") cells: " + std::to_string(r->cells.size());
    return out;
}

std::vector<CellHandle> cells_in_range(const SheetHandle& sheet, const CellRange& range) {
    const SheetHold hold(sheet);
    return cells_in_range(hold, range);
}

std::vector<CellHandle> cells_in_range(const SheetHold& hold, const CellRange& range) {
    std::vector<CellHandle> out;
    // An inverted range gives no cells. Both extents are counted in 64 bits; the full default grid
    // is 1048576 × 16384 = 2^34 cells.
    if (range.start_row > range.end_row || range.start_col > range.end_col) return out;
    const uint64_t rows = uint64_t(range.end_row) - range.start_row + 1;
    const uint64_t cols = uint64_t(range.end_col) - range.start_col + 1;
    const CellTable& cells = hold.record().cells;
    const Checkpoint check;
    const std::span<const uint64_t> keys = cells.keys();
    if (cells.keys_ascend()) {
        // Row by row through the sorted keys: a search to each row's first
        // column, then a walk to its last.
        for (size_t i = cells.lower_bound(Coordinate{range.start_row, range.start_col}.packed()); i < keys.size();) {
            const Coordinate at = Coordinate::unpack(keys[i]);
            if (at.row > range.end_row) break;
            if (at.column < range.start_col) {
                i = cells.lower_bound(Coordinate{at.row, range.start_col}.packed());
            } else if (at.column > range.end_col) {
                if (at.row == range.end_row) break;
                // at.row is below end_row here, so at.row + 1 cannot wrap.
                i = cells.lower_bound(Coordinate{at.row + 1, range.start_col}.packed());
            } else {
                out.push_back(cells.cells()[i++].share());
            }
            check();
        }
        return out;
    }
    // A probe costs about as much as visiting a few entries of a scan, and
    // probing in row-major order needs no sort.
    if (rows * cols <= cells.size() / 4) {
        // The counters are wider than the row and column types, so a range ending at the largest
        // row or column still ends the loop instead of wrapping.
        for (uint64_t row = range.start_row; row <= range.end_row; ++row) {
            check();
            for (uint32_t col = range.start_col; col <= range.end_col; ++col)
                if (auto cell = cells.find(Coordinate{uint32_t(row), uint16_t(col)}.packed()))
                    out.push_back(cell->share());
        }
        return out;
    }
    // Keeps the indices of keys inside the range in filing order; the header says the filter runs
    // on the worker pool. These are then sorted by coordinate.
    const std::vector<size_t> inside = ordered_filter(keys.size(), [&](size_t i) {
        const Coordinate at = Coordinate::unpack(keys[i]);
        return at.row >= range.start_row && at.row <= range.end_row && at.column >= range.start_col &&
               at.column <= range.end_col;
    });
    CoordinateEntries<CellRef> sorted;
    sorted.reserve(inside.size());
    for (size_t i : inside) sorted.emplace_back(keys[i], cells.cells()[i]);
    sort_by_coordinate(sorted);
    out.reserve(sorted.size());
    for (const auto& entry : sorted) out.push_back(entry.second.share());
    return out;
}

SheetRecord assemble_sheet(std::string name, std::string sheet_state, std::vector<MergeRange> merge_cells,
                           std::vector<std::pair<uint64_t, CellHandle>> cells) {
    SheetRecord sheet(std::move(name), std::move(sheet_state));
    sheet.merge_cells = std::move(merge_cells);
    // Descriptions usually come row by row; any other order is sorted
    // (stably, so that of equal keys the later cell comes last and wins).
    const bool ascending = std::adjacent_find(cells.begin(), cells.end(), [](const auto& a, const auto& b) {
                               return a.first >= b.first;
                           }) == cells.end();
    if (!ascending) {
        CoordinateEntries<uint32_t> order;
        order.reserve(cells.size());
        for (size_t i = 0; i < cells.size(); ++i) order.emplace_back(cells[i].first, uint32_t(i));
        sort_by_coordinate(order);
        std::vector<std::pair<uint64_t, CellHandle>> sorted;
        sorted.reserve(order.size());
        for (size_t k = 0; k < order.size(); ++k) {
            // Example: keys [5, 3, 5] give order (5,0), (3,1), (5,2), which sorts to (3,1), (5,0),
            // (5,2) when equal keys keep their input order; (5,0) is skipped, so the cell from
            // input 2 is kept.
            if (k + 1 < order.size() && order[k + 1].first == order[k].first) continue;  // a later one wins
            sorted.emplace_back(order[k].first, std::move(cells[order[k].second].second));
        }
        cells = std::move(sorted);
    }
    // In both branches the keys now strictly ascend.
    sheet.cells.file_ascending(cells);
    return sheet;
}

std::string sheet_name(const SheetHandle& sheet) { return sheet.read()->name; }
void set_sheet_name(const SheetHandle& sheet, std::string_view name) {
    // The name is copied before the write guard is taken, so the allocation happens outside the
    // lock.
    std::string owned(name);
    sheet.write()->name = std::move(owned);
}
std::string sheet_state(const SheetHandle& sheet) { return sheet.read()->sheet_state; }
void set_sheet_state(const SheetHandle& sheet, std::string_view state) {
    std::string owned(state);
    sheet.write()->sheet_state = std::move(owned);
}

}  // namespace tablomir
