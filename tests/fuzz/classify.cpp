// Text classification: the tag classify_text picks must be the one the
// rules give (bool words, empty, 32-bit integer, decimal float, canonical
// date and time, string, in that order of precedence), and the text form of
// every value must classify back to the same value.

#include <cstdint>
#include <cstring>

#include "fuzz_support.hpp"
#include "structs/cell_value.hpp"

using namespace tablomir;
using fuzz::show;

namespace {

const char* tag_name(ValueTag t) {
    static const char* const names[] = {"Empty", "String", "Number", "Integer", "Bool", "DateTime"};
    return names[int(t)];
}

std::string describe(std::string_view text, const CellValue& v) {
    return show(text) + " classified as " + tag_name(tag_of(v)) + " with text form " + show(text_form(v));
}

// What the text form of a double reads back as: NaN and the infinities as
// such, whole numbers in the 32-bit range (and -0) as integers, everything
// else as the same double.
void check_number_round_trip(double d) {
    const std::string text = text_form(CellValue(d));
    const CellValue back = classify_text(text);
    const std::string what = fuzz::show(d) + " has text form " + show(text);
    if (!std::isnan(d) && std::trunc(d) == d && d >= -2147483648.0 && d <= 2147483647.0) {
        FUZZ_CHECK(tag_of(back) == ValueTag::Integer && double(std::get<int32_t>(back)) == d,
                   what + ", which should read as the integer");
        return;
    }
    FUZZ_CHECK(tag_of(back) == ValueTag::Number && fuzz::same_double(std::get<double>(back), d),
               what + ", which does not read back as the same double");
}

void check_text(std::string_view text) {
    const CellValue v = classify_text(text);

    // The class the rules give.
    ValueTag expected = ValueTag::String;
    const std::string upper = fuzz::reference_upper(text);
    if (upper == "TRUE" || upper == "FALSE") expected = ValueTag::Bool;
    else if (text.empty()) expected = ValueTag::Empty;
    else if (fuzz::ref_int32(text)) expected = ValueTag::Integer;
    else if (fuzz::ref_decimal_grammar(text)) expected = ValueTag::Number;
    else if (fuzz::ref_datetime(text)) expected = ValueTag::DateTime;
    FUZZ_CHECK(tag_of(v) == expected, describe(text, v) + ", expected " + tag_name(expected));

    const std::string form = text_form(v);
    switch (tag_of(v)) {
        case ValueTag::Empty:
            FUZZ_CHECK(form.empty(), describe(text, v));
            break;
        case ValueTag::String: {
            const auto s = std::get<std::string_view>(v);
            FUZZ_CHECK(s.data() == text.data() && s.size() == text.size(), "a string must borrow the text itself");
            FUZZ_CHECK(form == text, describe(text, v));
            break;
        }
        case ValueTag::Integer: {
            const int32_t i = std::get<int32_t>(v);
            FUZZ_CHECK(i == *fuzz::ref_int32(text), describe(text, v));
            const CellValue back = classify_text(form);
            FUZZ_CHECK(tag_of(back) == ValueTag::Integer && std::get<int32_t>(back) == i, describe(text, v));
            break;
        }
        case ValueTag::Number:
            check_number_round_trip(std::get<double>(v));
            break;
        case ValueTag::Bool: {
            const bool b = std::get<bool>(v);
            FUZZ_CHECK(upper == (b ? "TRUE" : "FALSE"), describe(text, v));
            FUZZ_CHECK(form == (b ? "true" : "false"), describe(text, v));
            const CellValue back = classify_text(form);
            FUZZ_CHECK(tag_of(back) == ValueTag::Bool && std::get<bool>(back) == b, describe(text, v));
            break;
        }
        case ValueTag::DateTime: {
            const DateTime dt = std::get<DateTime>(v);
            FUZZ_CHECK(dt == *fuzz::ref_datetime(text), describe(text, v));
            FUZZ_CHECK(form == text, describe(text, v) + ": the canonical text is its own text form");
            break;
        }
    }
}

// Reads a text form of a date and time: [+-]?YYYY+-MM-DD HH:MM:SS with an
// optional fraction of 3, 6 or 9 digits. Returns the fields and the
// fraction in nanoseconds, and the fraction's width.
struct ReadDateTime {
    int64_t year;
    unsigned month, day, hour, minute, second;
    uint32_t fraction = 0;
    size_t width = 0;
};
std::optional<ReadDateTime> read_datetime_form(std::string_view s) {
    ReadDateTime r{};
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    auto number = [&](size_t min_width, size_t max_width, int64_t& out) {
        const size_t start = i;
        out = 0;
        while (i < s.size() && fuzz::is_digit(s[i]) && i - start < max_width) out = out * 10 + (s[i++] - '0');
        return i - start >= min_width;
    };
    auto sep = [&](char c) { return i < s.size() && s[i++] == c; };
    int64_t y, mo, d, h, mi, se;
    if (!number(4, 10, y) || !sep('-') || !number(2, 2, mo) || !sep('-') || !number(2, 2, d) || !sep(' ') ||
        !number(2, 2, h) || !sep(':') || !number(2, 2, mi) || !sep(':') || !number(2, 2, se))
        return std::nullopt;
    r = {negative ? -y : y, unsigned(mo), unsigned(d), unsigned(h), unsigned(mi), unsigned(se)};
    if (i < s.size()) {
        if (!sep('.')) return std::nullopt;
        int64_t f;
        const size_t start = i;
        if (!number(1, 9, f)) return std::nullopt;
        r.width = i - start;
        for (size_t k = r.width; k < 9; ++k) f *= 10;
        r.fraction = uint32_t(f);
    }
    if (i != s.size()) return std::nullopt;
    return r;
}

void check_datetime(const uint8_t* p) {
    DateTime raw;
    std::memcpy(&raw.year, p, 4);
    raw.month = p[4], raw.day = p[5], raw.hour = p[6], raw.minute = p[7], raw.second = p[8];
    std::memcpy(&raw.nanosecond, p + 9, 4);
    (void)text_form(CellValue(raw));  // whatever the fields, formatting must hold up

    // The same in the documented ranges: the text form must show each field.
    DateTime dt = raw;
    dt.month = uint8_t(1 + raw.month % 12), dt.day = uint8_t(1 + raw.day % 31), dt.hour = raw.hour % 24;
    dt.minute = raw.minute % 60, dt.second = raw.second % 60;
    // Whole seconds, milliseconds and microseconds should be common.
    uint32_t ns = raw.nanosecond % 2'000'000'000;
    switch (p[13] & 3) {
        case 0: ns = 0; break;
        case 1: ns -= ns % 1'000'000; break;
        case 2: ns -= ns % 1000; break;
        default: break;
    }
    dt.nanosecond = ns;
    const std::string form = text_form(CellValue(dt));
    const auto read = read_datetime_form(form);
    FUZZ_CHECK(read.has_value(), "unreadable date and time text " + show(form));
    const bool leap = dt.nanosecond >= 1'000'000'000;
    const uint32_t fraction = leap ? dt.nanosecond - 1'000'000'000 : dt.nanosecond;
    FUZZ_CHECK(read->year == dt.year && read->month == dt.month && read->day == dt.day && read->hour == dt.hour &&
                   read->minute == dt.minute && read->second == (leap ? 60u : dt.second) &&
                   read->fraction == fraction,
               "date and time text " + show(form) + " does not show the fields");
    // Four digits of year at least, and the shortest of 3, 6 or 9 fraction digits.
    const size_t width = fraction == 0 ? 0 : fraction % 1'000'000 == 0 ? 3 : fraction % 1000 == 0 ? 6 : 9;
    FUZZ_CHECK(read->width == width, "fraction width in " + show(form));
    FUZZ_CHECK((dt.year >= 0 && dt.year <= 9999) == fuzz::is_digit(form[0]), "year sign in " + show(form));

    const CellValue back = classify_text(form);
    if (dt.year >= 0 && dt.year <= 9999 && dt.nanosecond == 0 && fuzz::valid_date(dt.year, dt.month, dt.day)) {
        FUZZ_CHECK(tag_of(back) == ValueTag::DateTime && std::get<DateTime>(back) == dt,
                   show(form) + " does not read back as the same date and time");
    } else {
        FUZZ_CHECK(tag_of(back) == ValueTag::String, show(form) + " is no canonical date and time");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_text(text);
    if (size >= 8) {
        double d;
        std::memcpy(&d, data, 8);
        check_number_round_trip(d);
    }
    if (size >= 14) check_datetime(data);
    return 0;
}
