#pragma once
// Moving a formula, as a spreadsheet application does when a shared formula
// (written once for a block of cells) is expanded to each cell of the block:
// every relative reference moves by the distance between the cells;
// absolute parts ($A, $1) stay. A reference moved off the sheet becomes
// #REF!. Text in quotes, sheet names, function names, defined names, table
// references and numbers are left as they are.

#include <cstdint>
#include <string>
#include <string_view>

namespace tablomir::xlsx {

// `formula` (without the leading "=") moved by `rows` and `columns`.
std::string translate_formula(std::string_view formula, int64_t rows, int64_t columns);

}  // namespace tablomir::xlsx
