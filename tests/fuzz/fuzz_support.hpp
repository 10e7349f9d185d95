#pragma once
// Helpers shared by the fuzz targets: a check that stops the run with a
// message, and plain re-implementations of the text rules the targets hold
// the engine to. They favour obviousness over speed.

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "structs/cell_value.hpp"
#include "upper_reference.inc"

namespace fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* what, const std::string& detail) {
    std::fprintf(stderr, "\n%s:%d: check failed: %s\n  %s\n", file, line, what, detail.c_str());
    std::abort();
}

#define FUZZ_CHECK(cond, detail)                                           \
    do {                                                                   \
        if (!(cond)) ::fuzz::fail(__FILE__, __LINE__, #cond, (detail));    \
    } while (0)

// The bytes of a text with everything outside printable ASCII as \xNN.
inline std::string show(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += char(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out + "\"";
}

inline std::string show(double d) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g (bits %016llx)", d,
                  static_cast<unsigned long long>(std::bit_cast<uint64_t>(d)));
    return buf;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
inline bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        const unsigned c = p[i];
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// Full upper-casing by the plain list of upper_reference.inc, written apart
// from the engine's table and decoder: at each position, the shortest prefix
// that is well-formed UTF-8 by valid_utf8 is one code point, mapped by a
// binary search of the list; a byte that starts no well-formed sequence of
// at most four bytes is copied unchanged.
inline std::string reference_upper(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t length = 0;
        for (size_t n = 1; length == 0 && n <= 4 && i + n <= text.size(); ++n)
            if (valid_utf8(text.substr(i, n))) length = n;
        if (length == 0) {
            out += text[i++];
            continue;
        }
        uint32_t cp = static_cast<unsigned char>(text[i]);
        if (length > 1) cp &= 0x7F >> length;
        for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        const auto* end = std::end(kUpperPairs);
        const auto* at = std::lower_bound(std::begin(kUpperPairs), end, cp,
                                          [](const UpperPair& p, uint32_t c) { return p.code_point < c; });
        if (at != end && at->code_point == cp) out += at->upper;
        else out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

// Doubles the same bit for bit, or both NaN.
inline bool same_double(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "[+-]?[0-9]+" within the signed 32-bit range.
inline std::optional<int32_t> ref_int32(std::string_view s) {
    size_t i = 0;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    for (size_t k = i; k < s.size(); ++k)
        if (!is_digit(s[k])) return std::nullopt;
    while (i + 1 < s.size() && s[i] == '0') ++i;  // leading zeros
    if (s.size() - i > 10) return std::nullopt;
    int64_t v = 0;
    for (; i < s.size(); ++i) v = v * 10 + (s[i] - '0');
    if (negative) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return int32_t(v);
}

inline bool ieq(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// The decimal float grammar: [+-]? then either one of the words inf,
// infinity, nan (any letter case), or digits with an optional point and
// fraction, one digit at least, and an optional exponent e[+-]?digits.
inline bool ref_decimal_grammar(std::string_view s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::string_view rest = s.substr(i);
    if (ieq(rest, "inf") || ieq(rest, "infinity") || ieq(rest, "nan")) return true;
    size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

// The C library's reading of a text the grammar accepts.
inline double ref_strtod(std::string_view s) {
    const std::string copy(s);
    char* end = nullptr;
    const double d = std::strtod(copy.c_str(), &end);
    FUZZ_CHECK(end == copy.c_str() + copy.size(), "strtod stops early on " + show(s));
    return d;
}

inline bool valid_date(int64_t year, unsigned month, unsigned day) {
    if (year < -32767 || year > 32767) return false;  // beyond std::chrono::year
    using namespace std::chrono;
    return year_month_day(std::chrono::year(int(year)), std::chrono::month(month), std::chrono::day(day)).ok();
}

// Exactly "YYYY-MM-DD HH:MM:SS" naming a real date and time of day.
inline std::optional<tablomir::DateTime> ref_datetime(std::string_view s) {
    if (s.size() != 19) return std::nullopt;
    static constexpr char kShape[] = "dddd-dd-dd dd:dd:dd";
    for (size_t i = 0; i < 19; ++i) {
        if (kShape[i] == 'd' ? !is_digit(s[i]) : s[i] != kShape[i]) return std::nullopt;
    }
    auto num = [&](size_t at, size_t n) {
        unsigned v = 0;
        for (size_t i = at; i < at + n; ++i) v = v * 10 + unsigned(s[i] - '0');
        return v;
    };
    const unsigned y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
    if (!valid_date(y, mo, d) || h > 23 || mi > 59 || se > 59) return std::nullopt;
    return tablomir::DateTime{int32_t(y), uint8_t(mo), uint8_t(d), uint8_t(h), uint8_t(mi), uint8_t(se), 0};
}

// The shortest round-trip digits of a finite non-zero double, from the
// standard library's scientific form: digits without trailing zeros and
// the decimal exponent of the first.
struct Shortest {
    std::string digits;
    int exponent = 0;
};
inline Shortest ref_shortest(double d) {
    char buf[64];
    const char* end = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific).ptr;
    Shortest out;
    const char* p = buf;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') out.digits += *p;
    while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
    out.exponent = std::atoi(std::string(p + 1, end).c_str());
    return out;
}

// The significant digits of a positional or exponent number text (sign,
// point and leading zeros dropped, trailing zeros of the mantissa dropped)
// and the decimal exponent of the first of them.
inline Shortest significant(std::string_view text) {
    Shortest out;
    size_t i = text.size() && text[0] == '-' ? 1 : 0;
    int point_at = -1, count = 0, first = -1;
    for (; i < text.size() && text[i] != 'e'; ++i) {
        if (text[i] == '.') {
            point_at = count;
            continue;
        }
        if (first < 0 && text[i] == '0') {
            ++count;
            continue;
        }
        if (first < 0) first = count;
        out.digits += text[i];
        ++count;
    }
    if (point_at < 0) point_at = count;
    while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
    out.exponent = point_at - first - 1;
    if (i < text.size()) out.exponent += std::atoi(std::string(text.substr(i + 1)).c_str());
    return out;
}

}  // namespace fuzz
