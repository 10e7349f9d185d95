// The search frame. Every search runs the same steps, whichever entry point
// reaches it: convert the arguments; build the cell list (a module-level
// call converts its `cells` list and then detaches from the interpreter; a
// ReadableSheet detaches first, then takes the sheet's reader lock; a Sheet
// keeps the interpreter and takes the sheet's reader lock); run the engine
// operation, which compiles any pattern before it examines a cell; share the
// result records; and build the Python result once attached again.
//
// A search is described once, by a small struct (name, description,
// parameters, engine operation, and for sheets the cell order or a cell-map
// lookup that answers without a scan); one table registers it for every
// entry point.

#include "search.hpp"

#include <array>
#include <deque>
#include <span>
#include <string>
#include <tuple>

#include "args.hpp"
#include "calls.hpp"
#include "convert.hpp"
#include "docs.hpp"
#include "types.hpp"

#include "../engine/parallel.hpp"
#include "../engine/search.hpp"

namespace tablomir::py::search {
namespace {

// ---- the searches, in their published order ----

template <class... A>
using Args = std::tuple<A...>;
using Rows = SequenceOf<uint32_t>;
using Cols = SequenceOf<uint16_t>;

// Offered on every entry point, scanning a sheet in filing order.
struct Everywhere {
    static constexpr bool on_sheet = true;
    static constexpr CellOrder order = CellOrder::Filing;
    static constexpr bool gives_cells = true;  // rather than texts
};
// Not offered by `Sheet`.
struct NotOnSheet : Everywhere {
    static constexpr bool on_sheet = false;
};
// The anchor searches read a sheet in row-major order.
struct RowMajor : Everywhere {
    static constexpr CellOrder order = CellOrder::RowMajor;
};

struct FindCellByCoords : NotOnSheet {
    static constexpr const char* name = "find_cell_by_coords";
    static constexpr docs::search::Text text = docs::search::find_cell_by_coords;
    static constexpr std::array params{"row", "col"};
    using Arguments = Args<uint32_t, uint16_t>;
    static constexpr auto scan = [](const auto& c, const auto&... a) { return find_cell_by_coords(c, a...); };
    static constexpr bool looks_up = true;  // sheets answer from their cell maps: lookup() below
    static std::optional<size_t> lookup(const ReadableSheetRecord& s, uint32_t row, uint16_t col) {
        return s.cells->find(Coordinate{row, col}.packed());
    }
};
struct FindValueByCoords : Everywhere {
    static constexpr const char* name = "find_value_by_coords";
    static constexpr docs::search::Text text = docs::search::find_value_by_coords;
    static constexpr bool gives_cells = false;
    static constexpr std::array params{"row", "col"};
    using Arguments = Args<uint32_t, uint16_t>;
    static constexpr auto scan = [](const auto& c, const auto&... a) { return find_value_by_coords(c, a...); };
    static constexpr bool looks_up = true;
    static std::optional<std::string> lookup(const SheetRecord& s, uint32_t row, uint16_t col) {
        return value_text_if_any(s, {row, col});
    }
    static std::optional<std::string> lookup(const ReadableSheetRecord& s, uint32_t row, uint16_t col) {
        return value_text_if_any(s, {row, col});
    }
};
struct FindCellByRegex : Everywhere {
    static constexpr const char* name = "find_cell_by_regex";
    static constexpr docs::search::Text text = docs::search::find_cell_by_regex;
    static constexpr std::array params{"regex"};
    using Arguments = Args<Text>;
    static constexpr auto scan = [](const auto& c, const auto&... a) { return find_cell_by_regex(c, a...); };
};
struct FindCellByStr : Everywhere {
    static constexpr const char* name = "find_cell_by_str";
    static constexpr docs::search::Text text = docs::search::find_cell_by_str;
    static constexpr std::array params{"value"};
    using Arguments = Args<Text>;
    static constexpr auto scan = [](const auto& c, const auto&... a) { return find_cell_by_str(c, a...); };
};
struct FindCellByLetter : Everywhere {
    static constexpr const char* name = "find_cell_by_letter";
    static constexpr docs::search::Text text = docs::search::find_cell_by_letter;
    static constexpr std::array params{"letter"};
    using Arguments = Args<Text>;
    static constexpr auto scan = [](const auto& c, const auto&... a) { return find_cell_by_letter(c, a...); };
};
struct FindCellsByRegex : Everywhere {
    static constexpr const char* name = "find_cells_by_regex";
    static constexpr docs::search::Text text = docs::search::find_cells_by_regex;
    static constexpr std::array params{"regex"};
    using Arguments = Args<Text>;
    static constexpr auto scan = [](const auto& c, const auto&... a) { return find_cells_by_regex(c, a...); };
};
struct FindCellsByStr : Everywhere {
    static constexpr const char* name = "find_cells_by_str";
    static constexpr docs::search::Text text = docs::search::find_cells_by_str;
    static constexpr std::array params{"value"};
    using Arguments = Args<Text>;
    static constexpr auto scan = [](const auto& c, const auto&... a) { return find_cells_by_str(c, a...); };
};
struct FindCellsForRowsByRegex : Everywhere {
    static constexpr const char* name = "find_cells_for_rows_by_regex";
    static constexpr docs::search::Text text = docs::search::find_cells_for_rows_by_regex;
    static constexpr std::array params{"regex", "col_stop"};
    using Arguments = Args<Text, uint16_t>;
    static constexpr auto scan = [](const auto& c, const auto&... a) { return find_cells_for_rows_by_regex(c, a...); };
};
struct FindCellsForColsByRegex : Everywhere {
    static constexpr const char* name = "find_cells_for_cols_by_regex";
    static constexpr docs::search::Text text = docs::search::find_cells_for_cols_by_regex;
    static constexpr std::array params{"regex", "row_stop"};
    using Arguments = Args<Text, uint32_t>;
    static constexpr auto scan = [](const auto& c, const auto&... a) { return find_cells_for_cols_by_regex(c, a...); };
};
struct FindCellsMultiRegex : RowMajor {
    static constexpr const char* name = "find_cells_multi_regex";
    static constexpr docs::search::Text text = docs::search::find_cells_multi_regex;
    static constexpr std::array params{"before_regex", "after_regex"};
    using Arguments = Args<Text, Text>;
    static constexpr auto scan = [](const auto& c, const auto&... a) { return find_cells_multi_regex(c, a...); };
};
struct FindCellsBetweenRegex : RowMajor {
    static constexpr const char* name = "find_cells_between_regex";
    static constexpr docs::search::Text text = docs::search::find_cells_between_regex;
    static constexpr std::array params{"before_regex", "after_regex"};
    using Arguments = Args<Text, Text>;
    static constexpr auto scan = [](const auto& c, const auto&... a) { return find_cells_between_regex(c, a...); };
};
struct FindCellsRangeRows : Everywhere {
    static constexpr const char* name = "find_cells_range_rows";
    static constexpr docs::search::Text text = docs::search::find_cells_range_rows;
    static constexpr std::array params{"start_row", "end_row"};
    using Arguments = Args<uint32_t, uint32_t>;
    static constexpr auto scan = [](const auto& c, const auto&... a) { return find_cells_range_rows(c, a...); };
};
struct FindCellsRangeCols : Everywhere {
    static constexpr const char* name = "find_cells_range_cols";
    static constexpr docs::search::Text text = docs::search::find_cells_range_cols;
    static constexpr std::array params{"start_col", "end_col"};
    using Arguments = Args<uint16_t, uint16_t>;
    static constexpr auto scan = [](const auto& c, const auto&... a) { return find_cells_range_cols(c, a...); };
};
struct FindValuesByColRows : NotOnSheet {
    static constexpr const char* name = "find_values_by_col_rows";
    static constexpr docs::search::Text text = docs::search::find_values_by_col_rows;
    static constexpr bool gives_cells = false;
    static constexpr std::array params{"col", "rows"};
    using Arguments = Args<uint16_t, Rows>;
    static constexpr auto scan = [](const auto& c, const auto&... a) { return find_values_by_col_rows(c, a...); };
};
struct FindValuesByRowCols : NotOnSheet {
    static constexpr const char* name = "find_values_by_row_cols";
    static constexpr docs::search::Text text = docs::search::find_values_by_row_cols;
    static constexpr bool gives_cells = false;
    static constexpr std::array params{"row", "cols"};
    using Arguments = Args<uint32_t, Cols>;
    static constexpr auto scan = [](const auto& c, const auto&... a) { return find_values_by_row_cols(c, a...); };
};

// ---- argument values as the engine takes them ----

std::string_view engine_value(const Text& t) { return t.view; }
uint32_t engine_value(uint32_t v) { return v; }
uint16_t engine_value(uint16_t v) { return v; }
template <class T>
std::span<const T> engine_value(const SequenceOf<T>& s) {
    return s.items;
}

// ---- results: records shared while the cell list is valid ----

template <class T>
struct Outcome {
    T value{};
    std::optional<PatternError> error;
};

// Found cells: the records of a record list, shared; cells of read-only
// columns, shared with their columns; cells that drafts describe, made into
// new columns holding just them (a draft standing for a read-only cell
// shares that cell).
// Sharing a record counts it on its own memory, scattered across the
// sheet: the pool shares long lists.
std::vector<CellHandle> shared(CellList cells, const std::vector<size_t>& found) {
    std::vector<CellHandle> out(found.size());
    for_ranges(found.size(), [&](size_t begin, size_t end) {
        for (size_t k = begin; k < end; ++k) out[k] = cells[found[k]].share();
    });
    return out;
}
// Cells of a read-only sheet's columns: their positions, each becoming an
// object that keeps the sheet alive. `single`: one cell or None.
struct InColumns {
    const CellColumns* columns = nullptr;
    std::vector<size_t> at;
    bool single = false;
};
InColumns shared(const ColumnList& cells, std::vector<size_t>&& found) {
    return {&cells.columns(), std::move(found), false};
}
InColumns shared(const ColumnList& cells, const std::optional<size_t>& found) {
    InColumns out{&cells.columns(), {}, true};
    if (found) out.at.push_back(*found);
    return out;
}
// Cells found among drafts: a draft standing for a read-only cell gives
// that cell; the others become cells of new columns made of just them.
struct FromDrafts {
    struct Found {
        bool made;       // a cell of `made`, else the list's record
        uint32_t index;  // in `made`, or among the list's records
    };
    std::vector<Found> cells;
    ColumnsHandle made;
    bool single = false;
};
FromDrafts shared(const DraftList& cells, const std::vector<size_t>& found) {
    FromDrafts out;
    out.cells.reserve(found.size());
    ColumnsBuilder made;
    for (size_t i : found) {
        const CellDraft& d = cells.drafts[i];
        if (d.is_record()) {
            out.cells.push_back({false, d.record()});
        } else {
            out.cells.push_back({true, uint32_t(made.size())});
            add_draft(made, cells, i);
        }
    }
    if (made.size() > 0) out.made = made.finish_list();
    return out;
}
FromDrafts shared(const DraftList& cells, const std::optional<size_t>& found) {
    std::vector<size_t> one;
    if (found) one.push_back(*found);
    FromDrafts out = shared(cells, one);
    out.single = true;
    return out;
}
CellHandle shared(CellList cells, const std::optional<size_t>& found) {
    return found ? cells[*found].share() : CellHandle();
}
template <class Cells>
std::optional<std::string> shared(const Cells&, std::optional<std::string>&& text) {
    return std::move(text);
}
template <class Cells>
std::vector<std::string> shared(const Cells&, std::vector<std::string>&& texts) {
    return std::move(texts);
}

template <class Cells, class R>
auto outcome(const Cells& cells, R&& result) {
    if constexpr (requires { result.error; }) {
        using T = decltype(shared(cells, std::move(result.value)));
        if (result.error) return Outcome<T>{T{}, std::move(result.error)};
        return Outcome<T>{shared(cells, std::move(result.value)), std::nullopt};
    } else {
        using T = decltype(shared(cells, std::forward<R>(result)));
        return Outcome<T>{shared(cells, std::forward<R>(result)), std::nullopt};
    }
}

// What keeps the found cells' columns alive: the searched ReadableSheet,
// or the ReadableCell items of a module-level list.
struct Keepers {
    PyObject* sheet = nullptr;
    const input::DescribedCells* described = nullptr;
};

// One object per cell, or for single results the object or None; `handle(i)`
// gives the i-th cell's handle.
template <class Handle, class Make>
PyObject* cells_to_python(PyTypeObject* type, size_t n, bool single, Make&& handle) {
    if (single) {
        if (n == 0) Py_RETURN_NONE;
        return wrap(type, handle(size_t(0)));
    }
    return object_list<Handle>(type, n, handle);
}

PyObject* to_python(const CellHandle& cell, PyTypeObject* type, const Keepers&) {
    if (!cell) Py_RETURN_NONE;
    return wrap(type, cell);
}
// The objects take the handles over: a copy would count each record's
// sharing up and then down again, on memory scattered across the sheet.
PyObject* to_python(std::vector<CellHandle>& cells, PyTypeObject* type, const Keepers&) {
    return object_list<CellHandle>(type, cells.size(), [&](size_t i) noexcept { return std::move(cells[i]); });
}
PyObject* to_python(const InColumns& found, PyTypeObject* type, const Keepers& keepers) {
    return cells_to_python<ReadableCellRef>(type, found.at.size(), found.single, [&](size_t k) noexcept {
        return ReadableCellRef(keepers.sheet, *found.columns, uint32_t(found.at[k]));
    });
}
PyObject* to_python(const FromDrafts& found, PyTypeObject* type, const Keepers& keepers) {
    Ref made;
    if (found.made) {
        made = Ref(new_columns_keeper(found.made));
        if (!made) return nullptr;
    }
    return cells_to_python<ReadableCellRef>(type, found.cells.size(), found.single, [&](size_t k) noexcept {
        const FromDrafts::Found& f = found.cells[k];
        if (f.made) return ReadableCellRef(made.get(), *found.made, f.index);
        const ColumnRef& r = keepers.described->records[f.index];
        return ReadableCellRef(keepers.described->record_keepers[f.index], *r.columns, r.index);
    });
}
PyObject* to_python(const std::optional<std::string>& text, PyTypeObject*, const Keepers&) { return optional_str(text); }
PyObject* to_python(const std::vector<std::string>& texts, PyTypeObject*, const Keepers&) {
    return list_of(texts, [](const std::string& t) { return str_from(t); });
}

// ---- the frame ----

enum class Source { Module, Sheet, ReadableSheet };

template <class S, Source From>
const auto& signature() {
    constexpr bool with_cells = From == Source::Module;
    constexpr size_t n = S::params.size() + (with_cells ? 1 : 0);
    static const Signature<n> sig = [] {
        Signature<n> s{S::name, {}, n};
        for (size_t i = 0; i < S::params.size(); ++i) s.names[i] = S::params[i];
        if constexpr (with_cells) s.names[n - 1] = "cells";
        return s;
    }();
    return sig;
}

// Whether a sheet answers the search from its cell map (a flag, since the
// address of an overloaded `lookup` names nothing).
template <class S>
constexpr bool has_lookup = requires { S::looks_up; };

template <class S, Source From>
PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    typename S::Arguments arguments{};
    AnyObject cells_argument;
    const bool parsed = std::apply(
        [&](auto&... a) {
            if constexpr (From == Source::Module)
                return parse(signature<S, From>(), args, nargs, kwnames, a..., cells_argument);
            else
                return parse(signature<S, From>(), args, nargs, kwnames, a...);
        },
        arguments);
    if (!parsed) return nullptr;
    PyTypeObject* result_type = From == Source::Sheet ? cell_type() : readable_cell_type();
    if (!result_type) return nullptr;

    auto scan = [&](const auto& cells) {
        return outcome(cells, std::apply([&](const auto&... a) { return S::scan(cells, engine_value(a)...); },
                                         arguments));
    };
    using Cells = std::conditional_t<From == Source::Sheet, CellList,
                                     std::conditional_t<From == Source::Module, DraftList, ColumnList>>;
    using Result = decltype(scan(std::declval<const Cells&>()));
    // Destroyed last, with the interpreter attached again.
    std::optional<input::DescribedCells> described;
    Result result;
    Keepers keepers{self, nullptr};
    if constexpr (From == Source::Module) {
        described.emplace();
        keepers.described = &*described;
        if (!input::cells_argument(cells_argument.object, *described)) return nullptr;
        auto done = detached([&] { return scan(described->list()); });
        if (!done) return nullptr;
        result = std::move(*done);
    } else if constexpr (From == Source::ReadableSheet) {
        // Read-only columns: no lock, so the poll may run Python code meanwhile.
        const ReadableSheetRecord& sheet = *handle_of<ReadableSheetHandle>(self);
        const ColumnList cells{&sheet.cells};
        auto done = detached([&]() -> Result {
            if constexpr (has_lookup<S>)
                return std::apply([&](const auto&... a) { return outcome(cells, S::lookup(sheet, engine_value(a)...)); },
                                  arguments);
            else
                return scan(cells);
        });
        if (!done) return nullptr;
        result = std::move(*done);
    } else {
        const SheetHandle& sheet = handle_of<SheetHandle>(self);
        auto run = [&](const SheetHold& hold) -> Result {
            if constexpr (has_lookup<S>) {
                return std::apply(
                    [&](const auto&... a) { return outcome(CellList{}, S::lookup(hold.record(), engine_value(a)...)); },
                    arguments);
            } else {
                return with_sheet_search_cells(
                    hold, S::order, [&](const auto& searched, CellList cells, const SheetRecord&) -> Result {
                        return outcome(cells, std::apply(
                                                  [&](const auto&... a) { return S::scan(searched, engine_value(a)...); },
                                                  arguments));
                    });
            }
        };
        std::optional<Result> done = on_sheet(sheet, run);
        if (!done) return nullptr;
        result = std::move(*done);
    }
    if (result.error) {
        PyErr_SetString(PyExc_RuntimeError, result.error->message.c_str());
        return nullptr;
    }
    return to_python(result.value, result_type, keepers);
}

// ---- registration ----

// A sheet method's note: how it reaches the cells, whether it holds the
// interpreter lock, and the class of the cells it returns.
template <class S, Source From>
std::string method_note() {
    constexpr bool readable = From == Source::ReadableSheet;
    std::string t;
    if constexpr (has_lookup<S>) t = "Looks the coordinate up directly, ";
    else if (readable || S::order == CellOrder::RowMajor) t = "Visits the cells by row, then column, ";
    else t = "Visits the cells in the order they were created, ";
    t += readable ? "with the interpreter lock released." : "holding the interpreter lock.";
    if (S::gives_cells)
        t += readable ? "\nFound cells are new ReadableCell objects sharing the sheet's records."
                      : "\nFound cells are new Cell objects sharing the sheet's records.";
    return t;
}

// Docstrings. A function's is its text signature alone, "name(a, b,
// cells)\n--\n\n"; a method's is "name($self, /, a, b)\n--\n\n" followed by
// the search's description, the method's note and the errors. The texts live
// as long as the process.
template <class S, Source From>
const char* doc() {
    static const std::string text = [] {
        std::string t = S::name;
        t += From == Source::Module ? "(" : "($self, /";
        bool first = From == Source::Module;
        for (const char* p : S::params) {
            t += first ? "" : ", ";
            t += p;
            first = false;
        }
        if (From == Source::Module) return t + ", cells)\n--\n\n";
        t += ")\n--\n\n";
        t += S::text.help;
        t += "\n\n" + method_note<S, From>() + "\n\n";
        return t + S::text.raises;
    }();
    return text.c_str();
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

template <class S, Source From>
void add(std::vector<PyMethodDef>& defs) {
    if constexpr (From == Source::Module)
        defs.push_back({S::name, as_cfunction<function<entry<S, From>>>(), kFast, doc<S, From>()});
    else if constexpr (From == Source::ReadableSheet || S::on_sheet)
        defs.push_back({S::name, as_cfunction<method<entry<S, From>>>(), kFast, doc<S, From>()});
}

template <class... S>
struct Table {
    template <Source From>
    static void add_all(std::vector<PyMethodDef>& defs) {
        (add<S, From>(defs), ...);
    }
};

using Searches = Table<FindCellByCoords, FindValueByCoords, FindCellByRegex, FindCellByStr, FindCellByLetter,
                       FindCellsByRegex, FindCellsByStr, FindCellsForRowsByRegex, FindCellsForColsByRegex,
                       FindCellsMultiRegex, FindCellsBetweenRegex, FindCellsRangeRows, FindCellsRangeCols,
                       FindValuesByColRows, FindValuesByRowCols>;

// ---- the range query ----

// A bound that None or omission leaves at its default.
template <class T>
struct Bound {
    T value;
};
template <class T>
bool convert(PyObject* o, const char* name, Bound<T>& out) {
    return o == Py_None || py::convert(o, name, out.value);
}

template <Source From>
PyObject* get_cells_by_range(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<4> sig{"get_cells_by_range", {"start_row", "end_row", "start_col", "end_col"}, 0};
    CellRange range;
    Bound<uint32_t> start_row{range.start_row}, end_row{range.end_row};
    Bound<uint16_t> start_col{range.start_col}, end_col{range.end_col};
    if (!parse(sig, args, nargs, kwnames, start_row, end_row, start_col, end_col)) return nullptr;
    range = CellRange{start_row.value, end_row.value, start_col.value, end_col.value};
    PyTypeObject* type = From == Source::Sheet ? cell_type() : readable_cell_type();
    if (!type) return nullptr;
    if constexpr (From == Source::ReadableSheet) {
        const ReadableSheetRecord& sheet = *handle_of<ReadableSheetHandle>(self);
        auto found = detached([&] { return cells_in_range(sheet, range); });
        if (!found) return nullptr;
        return object_list<ReadableCellRef>(type, found->size(), [&](size_t k) noexcept {
            return ReadableCellRef(self, *sheet.cells, (*found)[k]);
        });
    } else {
        const SheetHandle& sheet = handle_of<SheetHandle>(self);
        auto cells = on_sheet(sheet, [&](const SheetHold& hold) { return cells_in_range(hold, range); });
        if (!cells) return nullptr;
        return to_python(*cells, type, Keepers{});
    }
}

}  // namespace

void add_sheet_methods(std::vector<PyMethodDef>& defs) {
    defs.push_back({"get_cells_by_range", as_cfunction<method<get_cells_by_range<Source::Sheet>>>(), kFast,
                    docs::sheet::get_cells_by_range});
    Searches::add_all<Source::Sheet>(defs);
}

void add_readable_sheet_methods(std::vector<PyMethodDef>& defs) {
    defs.push_back({"get_cells_by_range", as_cfunction<method<get_cells_by_range<Source::ReadableSheet>>>(),
                    kFast, docs::readable_sheet::get_cells_by_range});
    Searches::add_all<Source::ReadableSheet>(defs);
}

const std::vector<PyMethodDef>& module_functions() {
    static const std::vector<PyMethodDef> defs = [] {
        std::vector<PyMethodDef> d;
        Searches::add_all<Source::Module>(d);
        return d;
    }();
    return defs;
}

}  // namespace tablomir::py::search
