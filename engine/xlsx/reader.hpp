#pragma once
// Reading a workbook package (.xlsx): the workbook's sheets, in workbook
// order, each with its cells, merged ranges, row and column sizes and
// comments, handed to a builder. The reader knows nothing of the models it
// fills; a builder knows nothing of files.
//
// Cells come with their values typed: shared, inline and rich texts as
// String (the runs' text joined, phonetic runs left out), numbers as
// Integer when integral and within 32 bits and Number otherwise, Bool,
// errors as String with their text, numbers shown in a date or time format
// as DateTime (in the workbook's date system); a formula with a leading
// "=", shared formulas moved to each of their cells, an array formula on
// its first cell; the style as the cell's style index.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "../structs/cell_value.hpp"
#include "../structs/coordinate.hpp"
#include "../structs/sheet.hpp"
#include "error.hpp"

namespace tablomir::xlsx {

// One cell as read. Views are valid during the call.
struct ReadCell {
    Coordinate at;
    CellValue value;
    std::string_view formula;  // with its leading "="; empty: no formula
    uint32_t style = 0;        // the cell's style index; 0: none
    bool error = false;        // the value is an error's text ("#DIV/0!")
    // A String value from the workbook's shared strings: the text to share.
    const SharedText* shared = nullptr;
};

struct ReadColumns {
    uint16_t first, last;
    std::optional<double> width;
    bool hidden;
    uint8_t level;
    bool collapsed;
};

struct ReadRow {
    uint32_t row;
    std::optional<double> height;  // only where the row's height is its own
    bool hidden;
    uint8_t level;
    bool collapsed;
};

// What one worksheet holds, in document order; the calls for one sheet
// come from one thread.
class SheetBuilder {
public:
    virtual ~SheetBuilder() = default;
    // About how many cells the sheet holds (its declared dimension, bounded
    // by the part's size), when the part says so before its cells.
    virtual void size_hint(size_t cells) = 0;
    virtual void defaults(std::optional<double> row_height, std::optional<double> column_width) = 0;
    virtual void columns(const ReadColumns& columns) = 0;
    virtual void row(const ReadRow& row) = 0;
    virtual void cell(const ReadCell& cell) = 0;
    virtual void merge(const MergeRange& range) = 0;
    virtual void comment(Coordinate at, std::string_view author, std::string_view text) = 0;
    // An element of the worksheet that the model does not hold, as written
    // (only when the options ask for them).
    virtual void kept(std::string_view name, std::string_view xml) = 0;
};

struct SheetInfo {
    size_t index;  // among the worksheets, in workbook order
    std::string name;
    std::string state;  // "visible", "hidden" or "veryHidden"
};

class WorkbookBuilder {
public:
    virtual ~WorkbookBuilder() = default;
    // The number of worksheets, before any sheet().
    virtual void sheet_count(size_t count) = 0;
    // A builder for one worksheet. Called once per worksheet, from the
    // thread that reads it (sheets are read in parallel).
    virtual SheetBuilder& sheet(const SheetInfo& info) = 0;
};

struct ReadOptions {
    bool dimensions = true;  // row heights, column widths, hidden flags, outlines, sheet defaults
    bool comments = true;
    bool kept = false;       // elements the model does not hold
    // The size of the pieces large parts are inflated and read in; 0: the
    // usual. Results never depend on it (tests read with pieces of 1 byte,
    // where no element is ever whole in a piece).
    size_t piece = 0;
};

struct Package;

// Reads the package in `archive` (kept alive by the caller). Throws
// FileError for anything that is not a readable workbook. With `package`,
// also keeps what the model does not hold there (and `options.kept` must
// be set).
void read_workbook(std::span<const std::byte> archive, WorkbookBuilder& builder, const ReadOptions& options,
                   Package* package = nullptr);

}  // namespace tablomir::xlsx
