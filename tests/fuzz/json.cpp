// The JSON writer's pieces: the string escaper and the float layout. Their
// output is read back with a strict reader of JSON strings and numbers
// written here: the string must decode to the input bytes, escaping only
// what must be escaped, and the number must read as the same double, with
// the shortest digits and the documented layout.

#include <cstdint>
#include <cstring>

#include "fuzz_support.hpp"
#include "json_writer.hpp"
#include "text.hpp"

using namespace tablomir;
using fuzz::show;

namespace {

// Maps one hex digit of either case to 0 to 15, and anything else to -1, which read_hex4 takes as
// a rejection.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Needs exactly four hex digits from i and moves i past them only on success. For example, "00e9"
// gives ((0*16+0)*16+14)*16+9 = 233.
bool read_hex4(std::string_view s, size_t& i, uint32_t& out) {
    if (i + 4 > s.size()) return false;
    out = 0;
    for (size_t k = 0; k < 4; ++k) {
        const int h = hex_value(s[i + k]);
        if (h < 0) return false;
        out = out * 16 + uint32_t(h);
    }
    i += 4;
    return true;
}

// A strict reader of one JSON string that must span the whole text. Sets
// `needless` when an escape stands for a character that needs none.
std::optional<std::string> read_json_string(std::string_view s, bool& needless) {
    needless = false;
    if (s.size() < 2 || s[0] != '"') return std::nullopt;
    std::string out;
    size_t i = 1;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // JSON forbids raw control characters inside a string, so an unescaped byte below 0x20
        // fails the read.
        if (c < 0x20) return std::nullopt;
        if (c == '"') return i + 1 == s.size() ? std::optional(out) : std::nullopt;
        ++i;
        // Every other byte, including bytes that are not valid UTF-8, is copied as it is, so
        // check_string can compare raw bytes with the input.
        if (c != '\\') {
            out += char(c);
            continue;
        }
        // A backslash as the last byte is an unfinished escape.
        if (i == s.size()) return std::nullopt;
        const char e = s[i++];
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            // JSON allows an escaped solidus but never requires one, so the writer using it counts
            // as needless.
            case '/': out += '/'; needless = true; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t cp;
                if (!read_hex4(s, i, cp)) return std::nullopt;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    uint32_t low;
                    if (i + 2 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
                    i += 2;
                    if (!read_hex4(s, i, low) || low < 0xDC00 || low > 0xDFFF) return std::nullopt;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                if (cp >= 0x20 && cp != '"' && cp != '\\') needless = true;
                tablomir::append_utf8(out, cp);
                break;
            }
            default: return std::nullopt;
        }
    }
    // The text ran out before any closing quote.
    return std::nullopt;  // unterminated
}

void check_string(std::string_view text) {
    TextBuffer buffer;
    buffer.append("[");
    append_json_string(buffer, text);
    const std::string_view all = buffer.view();
    FUZZ_CHECK(all.substr(0, 1) == "[", "the escaper overwrote what the buffer held");
    const std::string_view json = all.substr(1);
    bool needless = false;
    const std::optional<std::string> decoded = read_json_string(json, needless);
    FUZZ_CHECK(decoded.has_value(), show(text) + " escapes to invalid JSON " + show(json));
    FUZZ_CHECK(*decoded == text, show(text) + " escapes to " + show(json) + ", which decodes to " + show(*decoded));
    FUZZ_CHECK(!needless, show(text) + " escapes to " + show(json) + ", which escapes more than it must");
    // UTF-8 goes through as it is: valid in, valid out.
    FUZZ_CHECK(fuzz::valid_utf8(json) == fuzz::valid_utf8(text), "UTF-8 validity changed in " + show(json));
    // The expected flag is true only when every byte is below 0x80, so empty text expects true.
    bool ascii = true;
    for (unsigned char c : text) ascii = ascii && c < 0x80;
    FUZZ_CHECK(buffer.ascii() == ascii, show(text) + ": the buffer's ASCII flag is wrong");
}

// JSON's number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool json_number(std::string_view s) {
    size_t i = 0;
    // Consumes a run of digits from i and returns its length, so callers can reject an empty run.
    auto digits = [&] {
        const size_t start = i;
        while (i < s.size() && fuzz::is_digit(s[i])) ++i;
        return i - start;
    };
    if (i < s.size() && s[i] == '-') ++i;
    // A leading zero ends the integer part, so "01" stops after the 0 and then fails the final end
    // check.
    if (i < s.size() && s[i] == '0') ++i;
    else if (i < s.size() && s[i] >= '1' && s[i] <= '9') digits();
    else return false;
    if (i < s.size() && s[i] == '.') {
        ++i;
        // A fraction or an exponent with no digits, as in "1." or "1e", is not a JSON number.
        if (digits() == 0) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == s.size();
}

void check_float(double d) {
    // The 16 bytes of slack are filled with '#'. A write that runs past kJsonFloatMax stays inside
    // buf and is caught by the length check.
    char buf[kJsonFloatMax + 16];
    std::memset(buf, '#', sizeof buf);
    char* end = write_json_float(buf, d);
    FUZZ_CHECK(end > buf && size_t(end - buf) <= kJsonFloatMax, fuzz::show(d) + ": layout too long");
    const std::string_view text(buf, size_t(end - buf));
    // The "x" prefix shows that append_json_float appends; substr(1) then has to equal what
    // write_json_float produced.
    std::string appended = "x";
    append_json_float(appended, d);
    FUZZ_CHECK(appended.substr(1) == text, fuzz::show(d) + ": the two writers differ");
    const std::string what = fuzz::show(d) + " laid out as " + show(text);

    // NaN and the infinities have no JSON number form, so they must come out as null.
    if (!std::isfinite(d)) {
        FUZZ_CHECK(text == "null", what);
        return;
    }
    FUZZ_CHECK(json_number(text), what + ", which is no JSON number");
    FUZZ_CHECK(fuzz::same_double(fuzz::ref_strtod(text), d), what + ", which reads back differently");
    // Zero keeps its sign and always carries ".0".
    if (d == 0) {
        FUZZ_CHECK(text == (std::signbit(d) ? "-0.0" : "0.0"), what);
        return;
    }
    // The reference shortest round-trip digits and exponent must match what the layout shows.
    const fuzz::Shortest want = fuzz::ref_shortest(d);
    const fuzz::Shortest got = fuzz::significant(text);
    FUZZ_CHECK(got.digits == want.digits && got.exponent == want.exponent,
               what + ", not the shortest digits " + want.digits + " e" + std::to_string(want.exponent));
    const size_t e = text.find('e'), point = text.find('.');
    // Outside exponents -5 to 15, the exponent form is used. Its sign is always written, and its
    // digits have no leading zero. A single digit has no point; otherwise the point follows the
    // first digit, after any minus sign.
    if (want.exponent < -5 || want.exponent > 15) {
        // d1.d2...dn e+X / e-X, no zeros padding the exponent.
        FUZZ_CHECK(e != std::string_view::npos && text[e + 1] == (want.exponent > 0 ? '+' : '-') &&
                       text[e + 2] != '0',
                   what + ", expected an exponent form");
        const size_t lead = text[0] == '-' ? 1 : 0;
        FUZZ_CHECK(point == (want.digits.size() > 1 ? lead + 1 : std::string_view::npos), what);
    } else {
        // Inside that range, the number is always positional with a point. A whole number ends in
        // exactly ".0", and any other fraction has no trailing zero.
        FUZZ_CHECK(e == std::string_view::npos && point != std::string_view::npos, what + ", expected positional");
        // Trailing zeros only in the ".0" of whole numbers.
        const std::string_view fraction = text.substr(point + 1);
        FUZZ_CHECK(fraction == "0" || fraction.back() != '0', what + ", trailing zeros");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_string(text);
    // Each whole 8-byte group is taken as a double's bits, so NaNs, infinities and subnormals all
    // get laid out. A tail shorter than 8 bytes is skipped.
    for (size_t i = 0; i + 8 <= size; i += 8) {
        double d;
        std::memcpy(&d, data + i, 8);
        check_float(d);
    }
    // Numbers written as text reach the float layout through the decimal
    // values people write.
    if (size < 64 && fuzz::ref_decimal_grammar(text)) check_float(fuzz::ref_strtod(text));
    return 0;
}
