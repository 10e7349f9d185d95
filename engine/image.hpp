#pragma once
// The image of a book: every record as the model holds it, in one compact
// binary text, which pickling carries. It keeps what neither export keeps:
// each value's kind to the nanosecond and the bit, data_types and hidden
// values, sheets the file format refuses (no sheets, names it forbids,
// overlapping merged ranges, NaN), the cell records that copied sheets
// share, the keys they are filed under, filing order, and the parts of a
// workbook file that a book read from one keeps.
//
// Layout: the magic "TBI1", then varints (LEB128) for counts, lengths and
// indexes; a cell's key as the zigzag difference from the one before; a
// record or comment at its first use, an index to it at every later one.
//
// An image is untrusted input: reading checks every count against the
// bytes left, every index, tag and text (UTF-8), and that nothing follows
// the end, and throws ImageError naming the first fault and its offset.

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>

#include "structs/book.hpp"

namespace tablomir {

class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The image of a held book and its sheets.
std::string write_book_image(const BookHold& hold);

// A book record from an image.
BookRecord read_book_image(std::span<const std::byte> image);

}  // namespace tablomir
