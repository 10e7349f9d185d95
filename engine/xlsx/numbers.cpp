/*
 * Tells which number formats show dates, converts serial day numbers to and from calendar dates in
 * the 1900 and 1904 systems, parses ISO date texts, and reads cell numbers. Both serial
 * conversions, and the check that a parsed date exists, go through one pair of functions that
 * count days from 1970-01-01 and back. The two systems' day 0s are worked out with that pair once,
 * when the program starts. is_date_format and parse_cell_number stand alone.
 */
#include "numbers.hpp"

#include <cmath>
#include <limits>

#include "../text.hpp"

namespace tablomir::xlsx {

// Built-in ids in these ranges are dates whatever code is given; otherwise the code is scanned
// left to right until a token decides, so "mm:ss" is a date at its first "m" and "#,##0.00" is
// not.
bool is_date_format(uint32_t id, std::string_view code) {
    if ((id >= 14 && id <= 22) || (id >= 45 && id <= 47)) return true;
    // An id of 164 or more with an empty code also ends false, as the loop below has nothing to
    // scan.
    if (id < 164 && code.empty()) return false;  // other built-in formats
    bool quoted = false;
    for (size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        // Inside double quotes every character is literal text, so the "d" of a quoted "days" is
        // no date token.
        if (quoted) {
            if (c == '"') quoted = false;
            continue;
        }
        switch (c) {
            case '"': quoted = true; break;
            case '\\':
            case '_':
            // This increment and the loop's together step over the next character, so `\d` or `_m`
            // shows no date.
            case '*': ++i; break;  // an escaped character, a space as wide as one, a fill character
            case '[': {
                // Brackets hold colors, conditions and elapsed-time codes; the scan jumps past
                // them, so "[Red]0" is no date while "[h]:mm" is one by its "m". An unclosed
                // bracket ends the scan as no date.
                const size_t close = code.find(']', i);
                if (close == std::string_view::npos) return false;
                i = close;
                break;
            }
            case 'd': case 'D': case 'm': case 'M': case 'y': case 'Y':
            case 'h': case 'H': case 's': case 'S':
                return true;
            case 'A': case 'a':
                // AM/PM and A/P mark a clock time.
                if (code.substr(i, 5) == "AM/PM" || code.substr(i, 5) == "am/pm" || code.substr(i, 3) == "A/P" ||
                    code.substr(i, 3) == "a/p")
                    return true;
                break;
            default: break;
        }
    }
    return false;
}

namespace {

// Days from 1970-01-01 to a civil date, and back (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March so a leap day falls at a year's end, in 400-year eras of 146097
    // days. Traced for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 *
    // 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // Months are counted from March: mp 10 and 11 are January and February, which belong to the
    // next civil year, hence the increment below.
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// Serial 1 is 1900-01-01 and serial 59 is 1900-02-28; serials past 60 subtract one from this base,
// so serial 61 gives kDay1900 + 60, which is 1900-03-01.
const int64_t kDay1900 = days_from_civil(1899, 12, 31);  // serial 0 of the 1900 system, for days 1 to 59
const int64_t kDay1904 = days_from_civil(1904, 1, 1);
constexpr double kMaxSerial = 2958465.99999999;          // 9999-12-31 23:59:59.999999 in the 1900 system

}  // namespace

std::optional<DateTime> serial_to_datetime(double serial, bool date1904) {
    // The 1900 system starts at its day 0; the 1904 system counts days before
    // its start too, back to the year 1.
    const double first = date1904 ? double(days_from_civil(1, 1, 1) - kDay1904) : 0.0;
    // NaN fails the first comparison and gives nothing. The upper bound drops by 1462, the
    // 1900-system serial of 1904-01-01, so both systems stop at the same last day.
    if (!(serial >= first) || serial > kMaxSerial - (date1904 ? 1462 : 0)) return std::nullopt;
    // The day, then the time rounded to the millisecond: the serials that
    // files hold (15 to 17 digits) carry no more, and spreadsheet
    // applications show no more (0.99999999999 of a day is the next
    // midnight). The fraction is taken apart from the day, whose digits
    // would take its precision.
    const double whole = std::floor(serial);
    int64_t days = int64_t(whole);
    // time is in microseconds: for a fraction of 0.5, 43200000 ms times 1000, which the lines
    // below read as 12:00.
    int64_t time = int64_t(std::llround((serial - whole) * 86400e3)) * 1000;
    // Rounding can reach a whole day (0.9999999999 rounds to 86400000 ms); it is carried into the
    // next day so the hour stays below 24.
    if (time >= 86400000000) {
        ++days;
        time -= 86400000000;
    }
    DateTime out;
    if (date1904) {
        int64_t y;
        unsigned m, d;
        civil_from_days(kDay1904 + days, y, m, d);
        out.year = int32_t(y);
        out.month = uint8_t(m);
        out.day = uint8_t(d);
    } else if (days == 60) {
        // The day after 1900-02-28 in this system: 29 February 1900, which
        // the calendar does not have.
        out.year = 1900;
        out.month = 2;
        out.day = 29;
    } else {
        int64_t y;
        unsigned m, d;
        civil_from_days(kDay1900 + days - (days > 60 ? 1 : 0), y, m, d);
        out.year = int32_t(y);
        out.month = uint8_t(m);
        out.day = uint8_t(d);
    }
    out.hour = uint8_t(time / 3600000000);
    out.minute = uint8_t(time / 60000000 % 60);
    out.second = uint8_t(time / 1000000 % 60);
    // time holds whole milliseconds, so the nanoseconds are always a multiple of 1000000.
    out.nanosecond = uint32_t(time % 1000000) * 1000;
    return out;
}

double datetime_to_serial(const DateTime& dt, bool date1904) {
    double days;
    if (date1904) {
        days = double(days_from_civil(dt.year, dt.month, dt.day) - kDay1904);
    } else if (dt.year == 1900 && dt.month == 2 && dt.day == 29) {
        days = 60;
    } else {
        const int64_t n = days_from_civil(dt.year, dt.month, dt.day) - kDay1900;
        // Dates from 1900-03-01 on (n of 60 or more) gain the skipped day: 1900-03-01 is n 60 and
        // serial 61, the inverse of the subtraction in serial_to_datetime.
        days = double(n >= 60 ? n + 1 : n);
    }
    const double seconds = dt.hour * 3600.0 + dt.minute * 60.0 + dt.second + dt.nanosecond / 1e9;
    return days + seconds / 86400.0;
}

std::optional<DateTime> parse_iso_datetime(std::string_view s) {
    auto digits = [&](size_t at, size_t n, int& out) {
        if (at + n > s.size()) return false;
        out = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + (s[i] - '0');
        }
        return true;
    };
    int y, mo, d, h = 0, mi = 0, se = 0;
    // The four-digit year is tried first, then the length, so s[4] to s[9] are read only once the
    // text has at least 10 characters.
    if (!digits(0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d))
        return std::nullopt;
    uint32_t nanos = 0;
    if (s.size() > 10) {
        if (s[10] != 'T' || s.size() < 19 || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) ||
            s[16] != ':' || !digits(17, 2, se))
            return std::nullopt;
        size_t i = 19;
        if (i < s.size() && s[i] == '.') {
            // Digits are weighted from a tenth of a second down: ".5" gives 500000000 ns; past the
            // ninth digit the scale is 0, so more digits are read but add nothing.
            uint32_t scale = 100000000;
            for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
                nanos += uint32_t(s[i] - '0') * scale;
                scale /= 10;
            }
        }
        // Only a trailing "Z" may follow; an offset such as "+02:00" leaves characters and fails
        // below.
        if (i < s.size() && s[i] == 'Z') ++i;
        if (i != s.size()) return std::nullopt;
    }
    DateTime out;
    out.year = y;
    out.month = uint8_t(mo);
    out.day = uint8_t(d);
    out.hour = uint8_t(h);
    out.minute = uint8_t(mi);
    out.second = uint8_t(se);
    out.nanosecond = nanos;
    // Only real dates and times.
    int64_t cy;
    unsigned cm, cd;
    // A date that does not exist comes back changed from the round trip (February 30 of a common
    // year as March 2) and is refused, as are hour 24, minute 60 and second 60.
    civil_from_days(days_from_civil(y, unsigned(mo), unsigned(d)), cy, cm, cd);
    if (mo < 1 || mo > 12 || cy != y || int(cm) != mo || int(cd) != d || h > 23 || mi > 59 || se > 59)
        return std::nullopt;
    return out;
}

bool parse_cell_number(std::string_view text, CellValue& out) {
    int32_t integer;
    double number;
    switch (read_plain_number(text, integer, number)) {
        case PlainNumber::Integer: out = integer; return true;
        case PlainNumber::Number: break;
        case PlainNumber::None:
            if (!parse_decimal_float(text, number)) return false;
            break;
    }
    // A whole double within int32 range is stored as Integer however it was read, so 1000.0
    // becomes 1000; 2.5 and 3000000000 stay doubles, as do infinities and NaN.
    if (std::isfinite(number) && number == std::trunc(number) && number >= -2147483648.0 && number <= 2147483647.0)
        out = int32_t(number);
    else
        out = number;
    return true;
}

}  // namespace tablomir::xlsx
