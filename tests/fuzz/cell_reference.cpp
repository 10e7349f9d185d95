// Cell reference reading against a hand-written reader of the same rule:
// after full upper-casing, an optional '$' and one to three letters, then an
// optional '$' and digits, at the start of the text; whatever follows is
// ignored. Also the letter formatter: its output reads back as the
// coordinate it was made from.

#include <cstdint>
#include <cstring>

#include "fuzz_support.hpp"
#include "text.hpp"
#include "utils.hpp"

using namespace tablomir;
using fuzz::show;

namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

std::optional<Coordinate> reference_read(std::string_view text) {
    const std::string u = fuzz::reference_upper(text);
    const size_t n = u.size();
    size_t i = 0;
    if (i < n && u[i] == '$') ++i;
    const size_t letters = i;
    while (i < n && i - letters < 3 && is_upper(u[i])) ++i;
    if (i == letters) return std::nullopt;
    unsigned column = 0;
    for (size_t k = letters; k < i; ++k) column = column * 26 + unsigned(u[k] - 'A' + 1);

    if (i < n && u[i] == '$') ++i;
    const size_t digits = i;
    while (i < n && fuzz::is_digit(u[i])) ++i;
    if (i == digits) return std::nullopt;
    size_t first = digits;
    while (first + 1 < i && u[first] == '0') ++first;
    if (i - first > 10) return std::nullopt;
    uint64_t row = 0;
    for (size_t k = first; k < i; ++k) row = row * 10 + unsigned(u[k] - '0');
    if (row > UINT32_MAX) return std::nullopt;
    return Coordinate{uint32_t(row), uint16_t(column)};
}

std::string show_at(const std::optional<Coordinate>& c) { return c ? c->debug_text() : "nothing"; }

// Bijective base 26 read back: "A" 1, "Z" 26, "AA" 27.
unsigned letters_value(std::string_view letters) {
    unsigned v = 0;
    for (char c : letters) v = v * 26 + unsigned(c - 'A' + 1);
    return v;
}

void check_formatter(uint32_t row, uint16_t column) {
    const std::string letters = column_letters(column);
    FUZZ_CHECK(letters.size() <= 4, "more than four letters for column " + std::to_string(column));
    for (char c : letters) FUZZ_CHECK(is_upper(c), "column letters " + show(letters));
    FUZZ_CHECK(letters_value(letters) == column, "column " + std::to_string(column) + " gives " + show(letters));
    const std::string text = letter_coordinate(row, column);
    FUZZ_CHECK(text == letters + std::to_string(row), "letter coordinate " + show(text));

    // Only one to three letters read as a column.
    const std::optional<Coordinate> expected =
        column >= 1 && letters.size() <= 3 ? std::optional(Coordinate{row, column}) : std::nullopt;
    const std::optional<Coordinate> got = read_cell_reference(text);
    FUZZ_CHECK(got == expected, show(text) + " reads as " + show_at(got) + ", expected " + show_at(expected));
    std::string lower = "$" + letters + "$" + std::to_string(row);
    for (char& c : lower) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const std::optional<Coordinate> got_lower = read_cell_reference(lower);
    FUZZ_CHECK(got_lower == expected, show(lower) + " reads as " + show_at(got_lower) + ", expected " + show_at(expected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<Coordinate> got = read_cell_reference(text);
    // Ill-formed bytes are copied through the upper-casing, so the rule holds
    // for any bytes, though the module passes only well-formed UTF-8.
    FUZZ_CHECK(to_upper(text) == fuzz::reference_upper(text), "upper-casing " + show(text));
    const std::optional<Coordinate> expected = reference_read(text);
    FUZZ_CHECK(got == expected, show(text) + " reads as " + show_at(got) + ", expected " + show_at(expected));
    if (got) check_formatter(got->row, got->column);
    if (size >= 6) {
        uint32_t row;
        uint16_t column;
        std::memcpy(&row, data, 4);
        std::memcpy(&column, data + 4, 2);
        check_formatter(row, column);
    }
    return 0;
}
