#include "text.hpp"

#include "upper_table.inc"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace tablomir {

namespace {

constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// The length of the well-formed UTF-8 sequence at `p` (p < end, *p >= 0x80) and
// its code point, or 0 when the bytes there are ill-formed: a byte that
// starts no sequence, a sequence cut short, an overlong form, a surrogate or
// a value past U+10FFFF.
size_t decode_utf8(const unsigned char* p, const unsigned char* end, uint32_t& cp) {
    const unsigned lead = p[0];
    size_t length;
    unsigned low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;        // overlong below U+0800
        else if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;        // overlong below U+10000
        else if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        return 0;
    }
    if (size_t(end - p) < length || p[1] < low || p[1] > high) return 0;
    cp = (cp << 6) | (p[1] & 0x3F);
    for (size_t i = 2; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    return length;
}

// The upper case of a code point as a length byte followed by UTF-8, or
// nullptr when the code point is its own upper case.
const uint8_t* upper_mapping(uint32_t cp) {
    using namespace upper_table;
    if (cp >= kLimit) return nullptr;
    const uint16_t at = kEntries[kBlock[cp >> kShift]][cp & ((1u << kShift) - 1)];
    return at ? kMapped + at : nullptr;
}

// Hands the full upper case of `text` to `sink(data, size)` piece by piece,
// while it returns true; returns false when it stopped. Ill-formed bytes go
// through unchanged, one at a time: the bytes after an ill-formed lead byte
// are continuation bytes, which start no sequence either, so the text after
// them is read as it would be after the whole ill-formed part.
template <class Sink>
bool for_each_upper(std::string_view text, Sink&& sink) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        if (*p < 0x80) {
            const char c = ascii_upper(char(*p++));
            if (!sink(&c, 1)) return false;
            continue;
        }
        uint32_t cp = 0;
        const size_t length = decode_utf8(p, end, cp);
        if (length == 0) {
            if (!sink(reinterpret_cast<const char*>(p++), 1)) return false;
            continue;
        }
        const uint8_t* mapped = upper_mapping(cp);
        const bool more = mapped ? sink(reinterpret_cast<const char*>(mapped + 1), size_t(mapped[0]))
                                 : sink(reinterpret_cast<const char*>(p), length);
        if (!more) return false;
        p += length;
    }
    return true;
}

}  // namespace

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

bool valid_utf8(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // Eight ASCII bytes at a time.
        if (end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if ((word & 0x8080808080808080u) == 0) {
                p += 8;
                continue;
            }
        }
        if (*p < 0x80) {
            ++p;
            continue;
        }
        uint32_t cp;
        const size_t length = decode_utf8(p, end, cp);
        if (length == 0) return false;
        p += length;
    }
    return true;
}

std::string to_upper(std::string_view utf8) {
    if (is_ascii(utf8)) {
        std::string out(utf8);
        for (char& c : out) c = ascii_upper(c);
        return out;
    }
    if (utf8.size() > size_t(std::numeric_limits<int32_t>::max() / 3))
        throw std::length_error("text too long to upper-case");
    // One code point upper-cases to at most three, at no more than three
    // times its bytes; most texts grow by far less.
    std::string out;
    out.reserve(utf8.size() + utf8.size() / 2 + 8);
    for_each_upper(utf8, [&out](const char* data, size_t size) {
        out.append(data, size);
        return true;
    });
    return out;
}

bool upper_case_equals(std::string_view text, std::string_view upper) {
    // Upper-casing never shortens a text in code points, and a code point
    // takes at most four bytes.
    if (text.size() > 4 * upper.size()) return false;
    if (is_ascii(text)) {
        if (text.size() != upper.size()) return false;
        for (size_t i = 0; i < text.size(); ++i)
            if (ascii_upper(text[i]) != upper[i]) return false;
        return true;
    }
    size_t code_points = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++code_points;
    if (code_points > upper.size()) return false;

    // Compared piece by piece, so a text stops at its first difference.
    size_t at = 0;
    const bool same_start = for_each_upper(text, [&at, upper](const char* data, size_t size) {
        if (upper.size() - at < size || std::memcmp(upper.data() + at, data, size) != 0) return false;
        at += size;
        return true;
    });
    return same_start && at == upper.size();
}

namespace {

// Reads the mantissa digits and exponent of a scientific form "d.ddde+XX".
void read_scientific(const char* p, const char* end, ShortestDigits& sd) {
    for (; p < end && *p != 'e'; ++p)
        if (is_digit(*p)) sd.digits[sd.count++] = *p;
    while (sd.count > 1 && sd.digits[sd.count - 1] == '0') --sd.count;
    ++p;  // 'e'
    const bool negative = *p == '-';
    int e = 0;
    for (++p; p < end; ++p) e = e * 10 + (*p - '0');
    sd.exponent = negative ? -e : e;
}

}  // namespace

ShortestDigits shortest_digits(double finite_nonzero) {
    // std::to_chars picks the shorter of the fixed and scientific forms of
    // the shortest round-trip digits. The fixed form of a number below 1e16
    // carries exactly those digits; a longer fixed form shows the exact
    // integer instead, so such values are asked for in scientific form.
    char buf[48];
    const double magnitude = finite_nonzero < 0 ? -finite_nonzero : finite_nonzero;
    char* end = std::to_chars(buf, buf + sizeof buf, magnitude).ptr;
    ShortestDigits sd{};
    const char* point = nullptr;
    for (const char* p = buf; p < end; ++p) {
        if (*p == 'e') {
            read_scientific(buf, end, sd);
            return sd;
        }
        if (*p == '.') point = p;
    }
    const size_t integer_digits = size_t((point ? point : end) - buf);
    if (!point && integer_digits > 16) {
        end = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific).ptr;
        read_scientific(buf, end, sd);
        return sd;
    }
    // Fixed form: "ddd", "ddd.ddd" or "0.000ddd".
    const char* p = buf;
    int leading_zeros = 0;  // zeros after the point before the first digit
    if (buf[0] == '0') {
        p = point + 1;
        while (*p == '0') {
            ++p;
            ++leading_zeros;
        }
        sd.exponent = -1 - leading_zeros;
    } else {
        sd.exponent = int(integer_digits) - 1;
    }
    for (; p < end; ++p)
        if (*p != '.') sd.digits[sd.count++] = *p;
    while (sd.count > 1 && sd.digits[sd.count - 1] == '0') --sd.count;
    return sd;
}

namespace {

// The shorter form of std::to_chars written straight to `out`, when it
// already is the wanted layout: a fixed form with a point (what both
// layouts show for numbers with a fraction, as the fixed form only wins for
// exponents from -5 up), or a whole number of at most 16 digits. Returns
// nullptr when the layout must be built from the digits instead.
char* direct_fixed(char* out, double magnitude, bool& whole) {
    char* end = std::to_chars(out, out + 40, magnitude).ptr;
    bool point = false;
    for (const char* p = out; p < end; ++p) {
        if (*p == 'e') return nullptr;
        if (*p == '.') point = true;
    }
    if (!point && end - out > 16) return nullptr;
    whole = !point;
    return end;
}

}  // namespace

void append_number_text(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    if (value == 0) {
        out += std::signbit(value) ? "-0" : "0";
        return;
    }
    if (value < 0) out += '-';
    char buf[48];
    bool whole = false;
    if (char* end = direct_fixed(buf, std::fabs(value), whole)) {
        out.append(buf, end);
        return;
    }
    const ShortestDigits sd = shortest_digits(value);
    const int n = sd.count, e = sd.exponent;
    if (e >= n - 1) {  // whole number
        out.append(sd.digits, size_t(n));
        out.append(size_t(e - n + 1), '0');
    } else if (e >= 0) {
        out.append(sd.digits, size_t(e + 1));
        out += '.';
        out.append(sd.digits + e + 1, size_t(n - e - 1));
    } else {
        out += "0.";
        out.append(size_t(-e - 1), '0');
        out.append(sd.digits, size_t(n));
    }
}

namespace {
char* put(char* out, const char* text, size_t n) {
    std::memcpy(out, text, n);
    return out + n;
}
char* put_zeros(char* out, int n) {
    std::memset(out, '0', size_t(n));
    return out + n;
}
}  // namespace

namespace {

constexpr double kTwo49 = 562949953421312.0;  // 2^49
constexpr double kTwo53 = 9007199254740992.0;  // 2^53
constexpr int kMaxFraction = 17;
// Powers of ten; every one is an exact double.
constexpr double kPow10[kMaxFraction + 1] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                                             1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};
constexpr uint64_t kPow10Int[kMaxFraction + 1] = {1,
                                                  10,
                                                  100,
                                                  1000,
                                                  10000,
                                                  100000,
                                                  1000000,
                                                  10000000,
                                                  100000000,
                                                  1000000000,
                                                  10000000000,
                                                  100000000000,
                                                  1000000000000,
                                                  10000000000000,
                                                  100000000000000,
                                                  1000000000000000,
                                                  10000000000000000,
                                                  100000000000000000};

// A number with few decimals, such as 2500.25: its shortest digits are an
// integer m below 2^49 and k fraction digits, found without digit
// generation. The scale K keeps S = magnitude * 10^K below 2^49 (it is the
// largest that does, or one less); the interval of reals that round to
// `magnitude`, scaled by 10^K, is then narrower than S / 2^52 < 1/8, so it
// holds at most one integer, and S's rounding error (at most 1/32) cannot
// move the nearest integer off it. That integer, if it reads back as
// `magnitude` (m and 10^K are exact and the division is correctly rounded,
// as in reading the text), is every decimal of at most K fraction digits
// that does, so its digits without trailing zeros are the shortest. Returns
// false when there is no such integer, or the magnitude is outside
// [1e-5, 2^49). For values that are not whole.
bool short_decimal(double magnitude, uint64_t& m, int& k) {
    if (!(magnitude >= 1e-5 && magnitude < kTwo49)) return false;
    // With 2^(b - 1) <= magnitude < 2^b (b read from the exponent bits of a
    // normal double), 10^K <= 2^(49 - b) for K = floor((49 - b) log10 2), so
    // S < 2^49; the product's rounding is checked all the same.
    const int b = int((std::bit_cast<uint64_t>(magnitude) >> 52) & 0x7FF) - 1022;
    int scale = std::clamp(((49 - b) * 78913) >> 18, 0, kMaxFraction);
    double scaled = magnitude * kPow10[scale];
    while (scaled >= kTwo49) scaled = magnitude * kPow10[--scale];
    const uint64_t integer = uint64_t(scaled + 0.5);  // scaled + 0.5 is exact below 2^49
    if (double(integer) / kPow10[scale] != magnitude) return false;
    m = integer;
    k = scale;
    // The value is not whole, so fewer than k zeros end m; m has at most 15
    // digits, so steps of 8, 4, 2 and 1 strip them all.
    for (int step : {8, 4, 2, 1})
        if (k > step && m % kPow10Int[step] == 0) {
            m /= kPow10Int[step];
            k -= step;
        }
    return true;
}

// Writes m * 10^-k, k > 0, positionally: the whole part ("0" when there is
// none), the point, then the k fraction digits with their leading zeros:
// "25.25", "0.0025".
char* put_short_decimal(char* out, uint64_t m, int k) {
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    const uint64_t unit = kPow10Int[k];
    out = std::to_chars(out, out + 20, m / unit).ptr;
    *out++ = '.';
    uint64_t fraction = m % unit;
    char* p = out + k;
    for (; p - out >= 2; fraction /= 100) {
        p -= 2;
        std::memcpy(p, kPairs + 2 * (fraction % 100), 2);
    }
    if (p > out) *out = char('0' + fraction);
    return out + k;
}

}  // namespace

char* write_json_float(char* out, double value) {
    if (!std::isfinite(value)) return put(out, "null", 4);
    if (value == 0) return std::signbit(value) ? put(out, "-0.0", 4) : put(out, "0.0", 3);
    if (value < 0) *out++ = '-';
    const double magnitude = std::fabs(value);
    // A whole number below 2^53 is its own shortest digits, at most 16 of
    // them, so its layout is the integer followed by ".0".
    if (magnitude < kTwo53 && magnitude == double(uint64_t(magnitude)))
        return put(std::to_chars(out, out + 20, uint64_t(magnitude)).ptr, ".0", 2);
    uint64_t m;
    int k;
    if (short_decimal(magnitude, m, k)) {
        // k > 0: whole numbers took the branch above. With at least 1e-5
        // the decimal exponent is -5 or more, so the layout is positional.
        return put_short_decimal(out, m, k);
    }
    bool whole = false;
    if (char* end = direct_fixed(out, std::fabs(value), whole)) return whole ? put(end, ".0", 2) : end;
    const ShortestDigits sd = shortest_digits(value);
    const int n = sd.count, e = sd.exponent;
    if (e < -5 || e > 15) {
        *out++ = sd.digits[0];
        if (n > 1) {
            *out++ = '.';
            out = put(out, sd.digits + 1, size_t(n - 1));
        }
        out = put(out, e > 0 ? "e+" : "e-", 2);
        return std::to_chars(out, out + 4, e > 0 ? e : -e).ptr;
    }
    if (e >= n - 1) {  // whole number
        out = put(out, sd.digits, size_t(n));
        out = put_zeros(out, e - n + 1);
        return put(out, ".0", 2);
    }
    if (e >= 0) {
        out = put(out, sd.digits, size_t(e + 1));
        *out++ = '.';
        return put(out, sd.digits + e + 1, size_t(n - e - 1));
    }
    out = put(out, "0.", 2);
    out = put_zeros(out, -e - 1);
    return put(out, sd.digits, size_t(n));
}

void append_json_float(std::string& out, double value) {
    char buf[kJsonFloatMax];
    out.append(buf, write_json_float(buf, value));
}

namespace {

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace

namespace {

// For a number too large or too small for a double: whether its magnitude is
// above one, judged from the decimal exponent of its first non-zero digit
// (relative to the point) plus its exponent. `number` is unsigned and valid.
bool above_one(std::string_view number) {
    size_t i = 0;
    int64_t lead = 0;
    bool seen_nonzero = false;
    for (; i < number.size() && is_digit(number[i]); ++i) {
        if (seen_nonzero) ++lead;
        else if (number[i] != '0') seen_nonzero = true;
    }
    if (i < number.size() && number[i] == '.') {
        int64_t position = 0;
        for (++i; i < number.size() && is_digit(number[i]); ++i) {
            --position;
            if (!seen_nonzero && number[i] != '0') {
                seen_nonzero = true;
                lead = position;
            }
        }
    }
    int64_t exponent = 0;
    if (i < number.size()) {  // at 'e' or 'E'
        ++i;
        const bool negative = number[i] == '-';
        if (number[i] == '+' || number[i] == '-') ++i;
        for (; i < number.size(); ++i)
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (number[i] - '0');
        if (negative) exponent = -exponent;
    }
    return lead + exponent > 0;
}

}  // namespace

PlainNumber read_plain_number(std::string_view text, int32_t& integer, double& number) {
    const size_t size = text.size();
    size_t i = 0;
    bool negative = false;
    if (i < size && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // At most 16 digits are read: more are never a plain number.
    uint64_t mantissa = 0;
    size_t digits = 0;
    for (; i < size && is_digit(text[i]) && digits < 16; ++i, ++digits)
        mantissa = mantissa * 10 + uint64_t(text[i] - '0');
    if (i == size) {
        if (digits == 0 || digits > 10) return PlainNumber::None;
        if (mantissa > (negative ? 2147483648ULL : 2147483647ULL)) return PlainNumber::None;
        integer = int32_t(negative ? -int64_t(mantissa) : int64_t(mantissa));
        return PlainNumber::Integer;
    }
    if (text[i] != '.') return PlainNumber::None;
    size_t fraction_digits = 0;
    for (++i; i < size && is_digit(text[i]) && digits < 16; ++i, ++digits, ++fraction_digits)
        mantissa = mantissa * 10 + uint64_t(text[i] - '0');
    if (i != size || digits == 0 || digits > 15) return PlainNumber::None;
    // As parse_decimal_float: an exact integer over an exact power of ten.
    const double value = double(mantissa) / kPow10[fraction_digits];
    number = negative ? -value : value;
    return PlainNumber::Number;
}

bool parse_decimal_float(std::string_view text, double& out) {
    size_t i = 0;
    const size_t size = text.size();
    bool negative = false;
    if (i < size && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const size_t number_start = i;
    if (i < size && !is_digit(text[i]) && text[i] != '.') {
        std::string_view word = text.substr(i);
        if (equals_ignoring_ascii_case(word, "inf") || equals_ignoring_ascii_case(word, "infinity")) {
            out = negative ? -std::numeric_limits<double>::infinity()
                           : std::numeric_limits<double>::infinity();
            return true;
        }
        if (equals_ignoring_ascii_case(word, "nan")) {
            out = negative ? -std::numeric_limits<double>::quiet_NaN()
                           : std::numeric_limits<double>::quiet_NaN();
            return true;
        }
        return false;
    }

    // Digits, optional point and fraction (one digit at least), optional
    // exponent; nothing else.
    size_t digits = 0, fraction_digits = 0;
    uint64_t mantissa = 0;  // exact while digits <= 19
    for (; i < size && is_digit(text[i]); ++i, ++digits) mantissa = mantissa * 10 + uint64_t(text[i] - '0');
    if (i < size && text[i] == '.')
        for (++i; i < size && is_digit(text[i]); ++i, ++digits, ++fraction_digits)
            mantissa = mantissa * 10 + uint64_t(text[i] - '0');
    if (digits == 0) return false;
    bool exponent = false;
    if (i < size && (text[i] == 'e' || text[i] == 'E')) {
        exponent = true;
        ++i;
        if (i < size && (text[i] == '+' || text[i] == '-')) ++i;
        if (i == size || !is_digit(text[i])) return false;
        while (i < size && is_digit(text[i])) ++i;
    }
    if (i != size) return false;

    // At most 15 digits make an integer below 2^53, exact as a double, and
    // a power of ten up to 1e22 is exact too; one IEEE division of the two
    // is then correctly rounded, the same double the full conversion gives.
    if (!exponent && digits <= 15) {
        const double value = double(mantissa) / kPow10[fraction_digits];
        out = negative ? -value : value;
        return true;
    }

    // from_chars takes no '+', and takes '-' itself; the grammar is checked.
    const char* first = text.data() + (negative ? number_start - 1 : number_start);
    const char* last = text.data() + size;
    double value = 0;
    auto res = std::from_chars(first, last, value, std::chars_format::general);
    if (res.ec == std::errc::result_out_of_range) {
        const double magnitude = above_one(text.substr(number_start)) ? std::numeric_limits<double>::infinity() : 0.0;
        out = negative ? -magnitude : magnitude;
        return true;
    }
    if (res.ec != std::errc() || res.ptr != last) return false;
    out = value;
    return true;
}

bool parse_int32(std::string_view text, int32_t& out) {
    size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return false;
    const int64_t limit = negative ? 2147483648LL : 2147483647LL;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (!is_digit(c)) return false;
        value = value * 10 + (c - '0');
        if (value > limit) return false;
    }
    out = int32_t(negative ? -value : value);
    return true;
}

}  // namespace tablomir
