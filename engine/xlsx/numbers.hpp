#pragma once
// Numbers as workbooks store them: which number formats show dates and
// times, serial day numbers as dates in either of the two date systems,
// and ISO 8601 date texts.

#include <cstdint>
#include <optional>
#include <string_view>

#include "../structs/cell_value.hpp"

namespace tablomir::xlsx {

// Whether a number format shows a date or a time: the built-in formats 14
// to 22 and 45 to 47, or a format code with a date or time token (d, m, y,
// h, s, or the AM/PM marker) outside quoted text, escaped characters and
// bracketed sections.
bool is_date_format(uint32_t id, std::string_view code);

// The date and time of a serial day number: in the 1900 system day 1 is
// 1900-01-01 and day 60 the 29 February 1900 that spreadsheet applications
// keep for compatibility; in the 1904 system day 0 is 1904-01-01. The time
// of day is the fraction, to the millisecond. Nothing for serials outside
// the years the systems cover (before day 0 of the 1900 system or the year
// 1 in the 1904 one, or past 9999-12-31).
std::optional<DateTime> serial_to_datetime(double serial, bool date1904);

// The serial day number of a date and time (the inverse of the above).
double datetime_to_serial(const DateTime& dt, bool date1904);

// "YYYY-MM-DD", "YYYY-MM-DDTHH:MM:SS" with an optional fraction (the form
// of cells whose type is a date); nothing for any other text.
std::optional<DateTime> parse_iso_datetime(std::string_view text);

// Reads a number as a cell stores it: Integer when it is integral and fits
// 32 bits, Number otherwise. False for a text that is not a number.
bool parse_cell_number(std::string_view text, CellValue& out);

}  // namespace tablomir::xlsx
