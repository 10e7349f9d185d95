#pragma once
// The two models a workbook file is read into: the sheets of a writable
// book (cells, merged ranges, row and column sizes, comments) and the
// read-only sheets of a Finder (names, states, merged ranges, cells).
//
// A cell's data_type is "f" when it has a formula, "e" for an error value,
// and otherwise its value's code ("s", "n", "b", "d"); its style is its
// style index as text, none for index 0.

#include <memory>
#include <vector>

#include "../structs/book.hpp"
#include "../structs/finder.hpp"
#include "../structs/sheet.hpp"
#include "reader.hpp"

namespace tablomir::xlsx {

// Reads a writable book: every worksheet into a sheet record, in workbook
// order, with what the model does not hold of the file kept for writing it
// back. `piece`: see ReadOptions (0, the usual, outside tests).
BookRecord read_book(std::span<const std::byte> archive, size_t piece = 0);

// Reads every worksheet into the read-only sheets of a Finder.
FinderHandle read_finder(std::span<const std::byte> archive, size_t piece = 0);

}  // namespace tablomir::xlsx
