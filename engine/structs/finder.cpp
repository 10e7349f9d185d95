/*
 * Assembles a finder record from per-sheet parts and answers lookups over its sheets. Each query
 * takes a read of the FinderHandle and returns shared sheet handles, so a sheet outlives the read.
 * Name searches run through first_match and ordered_filter. The read-only sheet helpers work on a
 * sheet's CellColumns directly and rely on its keys being row-major and unique for max_row and
 * cells_in_range.
 */
#include "finder.hpp"

#include <algorithm>

#include "../parallel.hpp"

namespace tablomir {

FinderHandle assemble_finder(std::vector<SheetParts> sheets) {
    FinderRecord finder;
    finder.sheets.reserve(sheets.size());
    // Each sheet's parts are moved into an immutable record that is shared through a handle.
    for (SheetParts& parts : sheets)
        finder.sheets.push_back(std::make_shared<const ReadableSheetRecord>(
            ReadableSheetRecord{std::move(parts.name), std::move(parts.sheet_state), std::move(parts.merge_cells),
                                std::move(parts.cells)}));
    return FinderHandle::make(std::move(finder));
}

// Returns a copy of the handle vector, so the caller keeps the sheets after the read ends.
std::vector<ReadableSheetHandle> finder_sheets(const FinderHandle& finder) { return finder.read()->sheets; }

size_t finder_size(const FinderHandle& finder) { return finder.read()->sheets.size(); }

ReadableSheetHandle finder_sheet_at(const FinderHandle& finder, int32_t index) {
    auto r = finder.read();
    // A negative or past-the-end index gives a null handle rather than throwing.
    if (index < 0 || size_t(index) >= r->sheets.size()) return nullptr;
    return r->sheets[size_t(index)];
}

namespace {

template <class Test>
bool name_satisfies(const ReadableSheetHandle& sheet, Test&& test) {
    return test(std::string_view(sheet->name));
}

template <class Test>
ReadableSheetHandle first_named(const FinderRecord& finder, Test&& test) {
    const auto& sheets = finder.sheets;
    // Null when no sheet's name passes the test.
    const std::optional<size_t> found =
        first_match(sheets.size(), [&](size_t i) { return name_satisfies(sheets[i], test); });
    return found ? sheets[*found] : nullptr;
}

}  // namespace

ReadableSheetHandle find_sheet_by_name(const FinderHandle& finder, std::string_view name) {
    auto r = finder.read();
    return first_named(*r, [&](std::string_view n) { return n == name; });
}

std::variant<ReadableSheetHandle, PatternError> find_sheet_by_regex(const FinderHandle& finder,
                                                                    std::string_view pattern) {
    // The pattern is compiled before taking the read, and a compile failure is returned as the
    // PatternError.
    auto compiled = Pattern::shared(pattern, false);
    if (auto* e = std::get_if<PatternError>(&compiled)) return std::move(*e);
    const Pattern& p = *std::get<0>(compiled);
    auto r = finder.read();
    return first_named(*r, [&](std::string_view n) { return p.matches(n); });
}

std::vector<ReadableSheetHandle> sheets_by_names(const FinderHandle& finder, std::span<const std::string_view> names,
                                                 bool keep_named) {
    auto r = finder.read();
    const auto& sheets = r->sheets;
    // With keep_named true, sheets whose name exactly equals one of `names` are kept; with false,
    // all other sheets are kept.
    const std::vector<size_t> kept = ordered_filter(sheets.size(), [&](size_t i) {
        return name_satisfies(sheets[i], [&](std::string_view n) {
                   return std::find(names.begin(), names.end(), n) != names.end();
               }) == keep_named;
    });
    std::vector<ReadableSheetHandle> out;
    out.reserve(kept.size());
    for (size_t i : kept) out.push_back(sheets[i]);
    return out;
}

// ---- read-only sheets ----

uint32_t max_row(const ReadableSheetRecord& sheet) noexcept {
    const CellColumns& c = *sheet.cells;
    // Valid only because a sheet's keys ascend; an empty sheet reports row 0.
    return c.size() ? c.row(c.size() - 1) : 0;  // row-major: the last row is the largest
}

uint16_t max_column(const ReadableSheetRecord& sheet) noexcept {
    uint16_t most = 0;
    // Columns do not ascend across rows, so every key is scanned; the low 16 bits of a key are its
    // column.
    for (uint64_t key : sheet.cells->keys()) most = std::max(most, uint16_t(key));
    return most;
}

std::optional<std::string> value_text_if_any(const ReadableSheetRecord& sheet, Coordinate at) {
    const CellColumns& c = *sheet.cells;
    // An absent cell gives nullopt, which is distinct from a present cell whose text form is
    // empty.
    const std::optional<size_t> i = c.find(at.packed());
    if (!i) return std::nullopt;
    return text_form(c.value(*i));
}

std::string describe_sheet(const ReadableSheetRecord& sheet, std::string_view type_name) {
    std::string out(type_name);
    out += " (" + sheet.name + ") cells: " + std::to_string(sheet.cells->size());
    return out;
}

std::vector<uint32_t> cells_in_range(const ReadableSheetRecord& sheet, const CellRange& range) {
    const CellColumns& c = *sheet.cells;
    std::vector<uint32_t> out;
    // An inverted range yields no cells rather than a wrapped scan.
    if (range.start_row > range.end_row || range.start_col > range.end_col) return out;
    // Row-major keys: the rows in range are one stretch, and within it the
    // cells of a row in range are one stretch too.
    const size_t begin = c.lower_bound(Coordinate{range.start_row, 0}.packed());
    const size_t end = c.lower_bound((uint64_t(range.end_row) + 1) << 16);
    const std::span<const uint64_t> keys = c.keys();
    const Checkpoint check;
    for (size_t i = begin; i < end; ++i) {
        if (i % 4096 == 0) check();
        const auto col = uint16_t(keys[i]);
        // Within the row stretch, only cells whose column lies in the range are kept.
        if (col >= range.start_col && col <= range.end_col) out.push_back(uint32_t(i));
    }
    return out;
}

}  // namespace tablomir
