#pragma once
// The Finder record: an ordered collection of read-only sheets, looked up by
// position, exact name, name pattern and name lists. Never changed once built.

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "../pattern.hpp"
#include "../shared.hpp"
#include "columns.hpp"
#include "sheet.hpp"

namespace tablomir {

// A read-only sheet. Never changed once built, so read without a lock.
struct ReadableSheetRecord {
    std::string name;
    std::string sheet_state;
    std::vector<MergeRange> merge_cells;
    ColumnsHandle cells;  // row-major, one cell per coordinate
};
using ReadableSheetHandle = std::shared_ptr<const ReadableSheetRecord>;

struct FinderRecord {
    std::vector<ReadableSheetHandle> sheets;
};
using FinderHandle = Shared<FinderRecord>;

// The pieces of one read-only sheet, as read from its description.
struct SheetParts {
    std::string name;
    std::string sheet_state;
    std::vector<MergeRange> merge_cells;
    ColumnsHandle cells;  // row-major, one cell per coordinate
};

// Builds each sheet record and the Finder holding them, in order.
FinderHandle assemble_finder(std::vector<SheetParts> sheets);

std::vector<ReadableSheetHandle> finder_sheets(const FinderHandle& finder);
size_t finder_size(const FinderHandle& finder);

// The sheet at a 0-based position; empty outside [0, size).
ReadableSheetHandle finder_sheet_at(const FinderHandle& finder, int32_t index);

// The lowest-positioned sheet whose name equals `name` exactly.
ReadableSheetHandle find_sheet_by_name(const FinderHandle& finder, std::string_view name);

// The lowest-positioned sheet whose name contains a match of `pattern`,
// compiled exactly as written.
std::variant<ReadableSheetHandle, PatternError> find_sheet_by_regex(const FinderHandle& finder,
                                                                    std::string_view pattern);

// The sheets whose names occur (`keep_named`) or do not occur in `names`,
// in Finder order.
std::vector<ReadableSheetHandle> sheets_by_names(const FinderHandle& finder, std::span<const std::string_view> names,
                                                 bool keep_named);

// ---- read-only sheets ----

uint32_t max_row(const ReadableSheetRecord& sheet) noexcept;
uint16_t max_column(const ReadableSheetRecord& sheet) noexcept;
// The text form of the value at `at`, or nothing when no cell is there.
std::optional<std::string> value_text_if_any(const ReadableSheetRecord& sheet, Coordinate at);
// "<type_name> (<name>) cells: <count>".
std::string describe_sheet(const ReadableSheetRecord& sheet, std::string_view type_name);
// The positions of the cells inside `range`, in row-major order.
std::vector<uint32_t> cells_in_range(const ReadableSheetRecord& sheet, const CellRange& range);

}  // namespace tablomir
