/*
 * Converts between cell values and text. type_code maps a value's variant to its one-letter
 * data_type. classify_text reads a text as a bool, an integer, a number or a datetime, and
 * otherwise as a string. The append functions write values back as text. The date helpers check
 * days against the Gregorian leap rule, and datetimes print as year-month-day, hour:minute:second,
 * with an optional fraction.
 */
#include "structs/cell_value.hpp"

#include <charconv>

#include "text.hpp"

namespace tablomir {

// Integer and Number share 'n'; Empty and String both fall through to 's'.
char type_code(ValueTag tag) {
    switch (tag) {
        case ValueTag::Number:
        case ValueTag::Integer:
            return 'n';
        case ValueTag::Bool:
            return 'b';
        case ValueTag::DateTime:
            return 'd';
        case ValueTag::Empty:
        case ValueTag::String:
            break;
    }
    return 's';
}

CellValue classify_text(std::string_view text) {
    // Only a text starting with a letter that upper-cases to T or F, or with
    // a non-ASCII character (which may upper-case to one), can read as a bool.
    const unsigned char first = text.empty() ? 0 : static_cast<unsigned char>(text[0]);
    if (first >= 0x80 || first == 't' || first == 'T' || first == 'f' || first == 'F') {
        if (upper_case_equals(text, "TRUE")) return CellValue(std::in_place_type<bool>, true);
        if (upper_case_equals(text, "FALSE")) return CellValue(std::in_place_type<bool>, false);
    }
    // An empty text gets here past the bool test, since its first byte counts as 0.
    if (text.empty()) return Empty{};
    int32_t integer = 0;
    double number = 0;
    // The readers are tried in order and the first that accepts decides the type; parse_int32
    // comes before parse_decimal_float, so a text both accept becomes an Integer.
    switch (read_plain_number(text, integer, number)) {
        case PlainNumber::Integer: return CellValue(std::in_place_type<int32_t>, integer);
        case PlainNumber::Number: return CellValue(std::in_place_type<double>, number);
        case PlainNumber::None: break;
    }
    if (parse_int32(text, integer)) return CellValue(std::in_place_type<int32_t>, integer);
    if (parse_decimal_float(text, number)) return CellValue(std::in_place_type<double>, number);
    // Only the exact "YYYY-MM-DD HH:MM:SS" layout reads as a datetime.
    DateTime dt;
    if (parse_datetime(text, dt)) return dt;
    // The fallback String borrows the caller's text.
    return CellValue(std::in_place_type<std::string_view>, text);
}

namespace {

bool is_leap_year(int64_t year) {
    // 2024 and 2000 are leap years; 1900 is not, being divisible by 100 but not 400.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int64_t year, unsigned month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, as it indexes kDays[month - 1]; February 2024 gives 29.
    return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Reads `width` ASCII digits at `pos`.
bool read_digits(std::string_view text, size_t pos, size_t width, unsigned& value) {
    // There is no bounds check; the caller must keep pos + width within text, as parse_datetime
    // does by checking for length 19 first. The digits "2024" give 2024.
    value = 0;
    for (size_t i = pos; i < pos + width; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + unsigned(c - '0');
    }
    return true;
}

void append_padded(std::string& out, uint64_t value, int width) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    // Leading zeros pad to width without truncating: 7 at width 2 gives "07", and 12345 at width 4
    // gives "12345".
    for (int pad = width - int(res.ptr - buf); pad > 0; --pad) out += '0';
    out.append(buf, res.ptr);
}

}  // namespace

bool parse_datetime(std::string_view text, DateTime& out) {
    // "YYYY-MM-DD HH:MM:SS"
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' ||
        text[13] != ':' || text[16] != ':')
        return false;
    unsigned year, month, day, hour, minute, second;
    if (!read_digits(text, 0, 4, year) || !read_digits(text, 5, 2, month) ||
        !read_digits(text, 8, 2, day) || !read_digits(text, 11, 2, hour) ||
        !read_digits(text, 14, 2, minute) || !read_digits(text, 17, 2, second))
        return false;
    // The day is checked against its own month: "2023-02-29 00:00:00" fails and "2024-02-29
    // 00:00:00" passes.
    if (month < 1 || month > 12 || day < 1 || int(day) > days_in_month(year, month) ||
        hour > 23 || minute > 59 || second > 59)
        return false;
    // Text in this layout has no fraction, so the nanosecond count is 0.
    out = DateTime{int32_t(year), uint8_t(month), uint8_t(day), uint8_t(hour),
                   uint8_t(minute), uint8_t(second), 0};
    return true;
}

bool valid_datetime(const DateTime& dt) noexcept {
    // The nanosecond count may reach just under two seconds, since a count of a second or more
    // carries a leap second; the second field itself stays at most 59.
    if (dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.hour > 23 || dt.minute > 59 || dt.second > 59 ||
        dt.nanosecond >= 2'000'000'000u)
        return false;
    static constexpr uint8_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int64_t y = dt.year;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // February in a leap year allows 28 + 1 = 29 days.
    return dt.day <= kDays[dt.month - 1] + (dt.month == 2 && leap ? 1 : 0);
}

void append_datetime(std::string& out, const DateTime& dt, char separator) {
    // Years 0 to 9999 print as four digits. Others get a sign: -44 prints as "-0044" and 12000 as
    // "+12000".
    if (dt.year >= 0 && dt.year <= 9999) {
        append_padded(out, uint64_t(dt.year), 4);
    } else {
        out += dt.year < 0 ? '-' : '+';
        const int64_t year = dt.year;
        // The year is widened to 64 bits before negation, so the most negative int32 year negates
        // without overflow.
        append_padded(out, uint64_t(year < 0 ? -year : year), 4);
    }
    out += '-';
    append_padded(out, dt.month, 2);
    out += '-';
    append_padded(out, dt.day, 2);
    out += separator;
    append_padded(out, dt.hour, 2);
    out += ':';
    append_padded(out, dt.minute, 2);
    out += ':';
    // A nanosecond count of a second or more marks a leap second, shown as
    // second 60 with the remainder as its fraction.
    uint32_t fraction = dt.nanosecond;
    if (fraction >= 1'000'000'000) {
        out += "60";
        fraction -= 1'000'000'000;
    } else {
        append_padded(out, dt.second, 2);
    }
    if (fraction == 0) return;
    out += '.';
    // The fraction takes the shortest of 3, 6 or 9 digits: 500000000 prints as ".500", 250000 as
    // ".000250" and 1500 as ".000001500".
    if (fraction % 1'000'000 == 0)
        append_padded(out, fraction / 1'000'000, 3);
    else if (fraction % 1'000 == 0)
        append_padded(out, fraction / 1'000, 6);
    else
        append_padded(out, fraction, 9);
}

void append_text_form(std::string& out, const CellValue& value) {
    switch (tag_of(value)) {
        // An Empty value appends nothing.
        case ValueTag::Empty:
            break;
        case ValueTag::String:
            out += std::get<std::string_view>(value);
            break;
        case ValueTag::Number:
            append_number_text(out, std::get<double>(value));
            break;
        case ValueTag::Integer: {
            // Sixteen bytes hold any int32, sign included.
            char buf[16];
            auto res = std::to_chars(buf, buf + sizeof buf, std::get<int32_t>(value));
            out.append(buf, res.ptr);
            break;
        }
        case ValueTag::Bool:
            // classify_text reads these back as Bool, since it compares them upper-cased.
            out += std::get<bool>(value) ? "true" : "false";
            break;
        case ValueTag::DateTime:
            // A space separator gives the layout parse_datetime reads. A value with year 0 to 9999
            // and no fraction reads back as the same datetime.
            append_datetime(out, std::get<DateTime>(value), ' ');
            break;
    }
}

// Builds a new string through append_text_form.
std::string text_form(const CellValue& value) {
    std::string out;
    append_text_form(out, value);
    return out;
}

}  // namespace tablomir
