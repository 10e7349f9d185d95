// The pure parts of converting values: 32-bit integer and decimal float
// reading (against the C library on the texts the grammar accepts), the
// shortest round-trip text of a double, and the value and record a cell
// description stands for.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.hpp"
#include "structs/cell_draft.hpp"
#include "text.hpp"

using namespace tablomir;
using fuzz::show;

namespace {

// The reader's verdict must match ref_int32 exactly; the value is compared only when both accept,
// so whatever parse_int32 leaves in its output on rejection goes unchecked.
void check_int32(std::string_view text) {
    int32_t got = 12345;
    const bool ok = parse_int32(text, got);
    const std::optional<int32_t> want = fuzz::ref_int32(text);
    FUZZ_CHECK(ok == want.has_value(), show(text) + (ok ? " read as an integer" : " not read as an integer"));
    if (ok) FUZZ_CHECK(got == *want, show(text) + " read as " + std::to_string(got));
}

// Acceptance must match the grammar. An accepted text must give the C library's double bit for
// bit, and the signbit test also holds NaN to the same sign, so "-nan" must come out as a negative
// NaN.
void check_decimal(std::string_view text) {
    double got = 12345;
    const bool ok = parse_decimal_float(text, got);
    const bool want = fuzz::ref_decimal_grammar(text);
    FUZZ_CHECK(ok == want, show(text) + (ok ? " read as a decimal" : " not read as a decimal"));
    if (!ok) return;
    const double expected = fuzz::ref_strtod(text);
    FUZZ_CHECK(fuzz::same_double(got, expected) && std::signbit(got) == std::signbit(expected),
               show(text) + " read as " + fuzz::show(got) + ", the C library reads " + fuzz::show(expected));
}

// Positional notation: -?(0|[1-9][0-9]*)(\.[0-9]*[1-9])?
bool positional(std::string_view s) {
    // An empty text or a lone "-" is rejected by the next line.
    size_t i = s.size() && s[0] == '-' ? 1 : 0;
    if (i == s.size()) return false;
    // A leading zero takes no further digits, so "01" fails below because '1' is not a point.
    if (s[i] == '0') {
        ++i;
    } else {
        if (s[i] < '1' || s[i] > '9') return false;
        while (i < s.size() && fuzz::is_digit(s[i])) ++i;
    }
    if (i == s.size()) return true;
    // A point needs a fraction ending in a non-zero digit, so "1." and "1.50" are rejected.
    if (s[i++] != '.' || i == s.size() || s.back() == '0') return false;
    for (; i < s.size(); ++i)
        if (!fuzz::is_digit(s[i])) return false;
    return true;
}

// The text is appended after an "x" to prove append_number_text keeps what the string held. NaN,
// the infinities and both zeros have fixed texts. Any other double must be positional, read back
// exactly and carry the shortest digits: 0.1 gives "0.1", whose significant digits "1" with
// exponent -1 match the "1e-01" of std::to_chars.
void check_number_text(double d) {
    std::string out = "x";
    append_number_text(out, d);
    FUZZ_CHECK(out[0] == 'x', "the number text overwrote what the string held");
    const std::string_view text = std::string_view(out).substr(1);
    const std::string what = fuzz::show(d) + " has text form " + show(text);
    if (std::isnan(d)) {
        FUZZ_CHECK(text == "NaN", what);
        return;
    }
    if (std::isinf(d)) {
        FUZZ_CHECK(text == (d < 0 ? "-inf" : "inf"), what);
        return;
    }
    if (d == 0) {
        FUZZ_CHECK(text == (std::signbit(d) ? "-0" : "0"), what);
        return;
    }
    FUZZ_CHECK(positional(text), what + ", which is not positional notation");
    FUZZ_CHECK(fuzz::same_double(fuzz::ref_strtod(text), d), what + ", which reads back differently");
    const fuzz::Shortest want = fuzz::ref_shortest(d);
    const fuzz::Shortest got = fuzz::significant(text);
    FUZZ_CHECK(got.digits == want.digits && got.exponent == want.exponent,
               what + ", not the shortest digits " + want.digits + " e" + std::to_string(want.exponent));

    // The count is clamped only for the message, so a bad count cannot make it read past 20
    // characters.
    const ShortestDigits sd = shortest_digits(d);
    FUZZ_CHECK(sd.count >= 1 && sd.count <= 17 && std::string_view(sd.digits, size_t(sd.count)) == want.digits &&
                   sd.exponent == want.exponent,
               fuzz::show(d) + ": shortest_digits gives " +
                   std::string(sd.digits, size_t(std::clamp(sd.count, 0, 20))) + " e" + std::to_string(sd.exponent));
}

// Values must hold the same alternative. Doubles compare by same_double, so two NaNs match, and
// the other alternatives compare with ==.
bool same_value(const CellValue& a, const CellValue& b) {
    if (a.index() != b.index()) return false;
    if (const double* x = std::get_if<double>(&a)) return fuzz::same_double(*x, std::get<double>(b));
    return a == b;
}

constexpr std::string_view kTypes[] = {"s", "n", "b", "d", "f", "", "S", "str", "inlineStr", "e"};

// One description: the value entry (or None), its data_type, maybe a
// formula and a style that move the data_type into the details.
void check_draft(std::string_view text, uint8_t choice) {
    // The low nibble picks the type modulo 10. Bit 0x10 drops the value, 0x20 forces details, 0x40
    // adds a formula and 0x80 a style. For example, 0x27 picks "str", which goes into details
    // anyway because of its length.
    const std::string_view type = kTypes[(choice & 0x0F) % std::size(kTypes)];
    // A data_type longer than one character lives in the details.
    const bool none = choice & 0x10, with_details = (choice & 0x20) || type.size() > 1, formula = choice & 0x40,
               style = choice & 0x80;
    const std::optional<std::string_view> value = none ? std::nullopt : std::optional(text);

    const CellValue v = described_value(value, type);
    if (!value) FUZZ_CHECK(tag_of(v) == ValueTag::Empty, "a missing value is empty");
    else if (type == "s") {
        FUZZ_CHECK(tag_of(v) == ValueTag::String && std::get<std::string_view>(v).data() == text.data() &&
                       std::get<std::string_view>(v).size() == text.size(),
                   show(text) + " with data_type s must be that very text");
    } else {
        // Every other type, "n", "b" and "" included, must yield the same value as classify_text.
        FUZZ_CHECK(same_value(v, classify_text(text)), show(text) + " with data_type " + show(type) +
                                                           " is not its classification");
    }

    // The read-only cell a draft makes holds that value and exactly that data_type.
    std::vector<DraftDetails> details;
    std::string_view given_type = type;
    // The draft then refers to details entry 0 and carries "s" itself. The cell must still report
    // the type kept in the details, not the draft's own.
    if (with_details) {
        details.push_back({formula ? std::optional(std::string_view("=A1")) : std::nullopt,
                           style ? std::optional(std::string_view("7")) : std::nullopt, type});
        given_type = "s";  // with details, theirs counts
    }
    const std::vector<CellDraft> drafts{
        CellDraft(Coordinate{7, 3}, value, given_type, with_details ? 0 : CellDraft::kNone)};
    const DraftList list{drafts, details, {}};
    ColumnsBuilder made;
    add_draft(made, list, 0);
    const ColumnsHandle columns = made.finish_list();
    const CellColumns& c = *columns;
    const std::string where = show(text) + " with data_type " + show(type);
    // Exactly one cell must come out, at the draft's coordinate.
    FUZZ_CHECK(c.size() == 1 && c.coordinate(0) == (Coordinate{7, 3}), where + ": coordinate");
    FUZZ_CHECK(same_value(c.value(0), v), where + ": the cell's value " + show(text_form(c.value(0))));
    FUZZ_CHECK(c.data_type(0) == type, where + ": the cell's data_type is " + show(c.data_type(0)));
    FUZZ_CHECK(c.formula(0) == (with_details && formula ? std::optional(std::string_view("=A1")) : std::nullopt),
               where + ": formula");
    FUZZ_CHECK(c.style(0) == (with_details && style ? std::optional(std::string_view("7")) : std::nullopt),
               where + ": style");
}

}  // namespace

// The whole input goes to both readers, and any decimal it forms has its text form checked. The
// first eight bytes are also tried as a raw double. The first byte shapes a draft whose value is
// the remaining bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_int32(text);
    check_decimal(text);
    double parsed;
    if (parse_decimal_float(text, parsed)) check_number_text(parsed);
    if (size >= 8) {
        double d;
        std::memcpy(&d, data, 8);
        check_number_text(d);
    }
    if (size >= 1) check_draft(text.substr(1), data[0]);
    return 0;
}
