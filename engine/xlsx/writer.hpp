#pragma once
// Writing a book as a workbook package (.xlsx).
//
// Every sheet in book order with its name and state; cells with their
// values (texts through the shared-strings table, dates as serial numbers
// in a date format), formulas with their values cached, style texts mapped
// to the stylesheet's cell formats, merged ranges, comments (with the
// drawing that shows them), row and column sizes, hidden flags, outline
// levels and the sheet defaults. A book read from a file writes back the
// parts and elements of that file that the model does not hold.
//
// The bytes depend on the book alone: fixed timestamps, no clock, and the
// same compressed data on any number of threads. What the format cannot
// hold throws FileError naming the sheet (and cell) before anything is
// written.

#include <cstddef>
#include <vector>

#include "../structs/book.hpp"

namespace tablomir::xlsx {

struct WriteOptions {
    // The deflate level of the parts written here (0, the fastest, to 3).
    int level = 1;
};

// The book as a workbook package, read under `hold`; passes checkpoints.
std::vector<std::byte> write_workbook(const BookHold& hold, const WriteOptions& options = {});

}  // namespace tablomir::xlsx
