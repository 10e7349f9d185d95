// Checks of the workbook file layer below the zip container: the XML
// tokenizer, numbers and dates as workbooks store them, and moving
// formulas. Run from engine_tests' main with its check function.

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx/formula.hpp"
#include "xlsx/numbers.hpp"
#include "xlsx/xml.hpp"

using namespace tablomir;
using namespace tablomir::xlsx;

namespace {

using Check = void (*)(bool, const std::string&);

// Records the tokenizer's events as text: "<name a=v>", "</name>", "'text'".
struct Recorder {
    // Never set or read by any of the shown code.
    XmlTokenizer<Recorder>* tokenizer = nullptr;
    // Every event is appended here in arrival order, so one string comparison checks both the
    // events and their sequence.
    std::string events;
    // Each attribute value is decoded straight into the event text. The good cases show the
    // effect: "x&#9;y\r\nz" records as x, tab, y, space, z, because a referenced tab survives
    // while a written line break becomes a space.
    void start(std::string_view name, std::span<const Attribute> attrs, bool, uint64_t at) {
        events.append("<").append(name);
        for (const Attribute& a : attrs) {
            events.append(" ").append(a.name).append("=");
            decode_text(a.raw, true, events, "test", at);
        }
        events.append(">");
    }
    // A self-closing tag still reaches this handler, which is why "<a/>" records as "<a></a>".
    void end(std::string_view name, uint64_t) { events.append("</").append(name).append(">"); }
    // Each text event gets its own quotes. A CDATA section followed by "&amp;" therefore shows as
    // two adjacent pieces, "'<&>''&'", rather than one.
    void text(std::string_view raw, TextKind kind, uint64_t at) {
        events.append("'");
        append_text(events, raw, kind, "test", at);
        events.append("'");
    }
};

// The events of `doc` fed in pieces of `piece` bytes, or "error: ..." .
std::string tokenize(std::string_view doc, size_t piece) {
    Recorder r;
    XmlTokenizer<Recorder> t("part.xml", r);
    try {
        for (size_t i = 0; i < doc.size(); i += piece) t.feed(doc.substr(i, piece));
        t.finish();
    } catch (const FileError& e) {
        return std::string("error: ") + e.what();
    }
    return r.events;
}

void test_tokenizer(Check check) {
    struct Case {
        std::string_view doc, events;
    };
    const Case good[] = {
        {"<a/>", "<a></a>"},
        {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<a x='1' y=\"&lt;&#65;&#x42;\">t</a>",
         "<a x=1 y=<AB>'t'</a>"},
        {"<x:c r=\"A1\" s='2'><x:v>1.5</x:v></x:c>", "<x:c r=A1 s=2><x:v>'1.5'</x:v></x:c>"},
        // A character reference stays what it names; white space written as such becomes a space.
        {"<a b=\"x&#9;y\r\nz\">l1\r\nl2\rl3</a>", "<a b=x\ty z>'l1\nl2\nl3'</a>"},
        {"<a><!-- c --><?pi x?><![CDATA[<&>]]>&amp;</a>", "<a>'<&>''&'</a>"},
        {"<a>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80</a>", "<a>'\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80'</a>"},
        {"<a b=\">\" c = 'd' />", "<a b=> c=d></a>"},
        {"  <a/>  <!--after-->\n", "<a></a>"},
    };
    // Piece sizes 1 and 3 split names, references and UTF-8 sequences across feed calls. Size 1000
    // feeds each document whole. Every size must give the same events.
    for (const Case& c : good)
        for (size_t piece : {size_t(1), size_t(3), size_t(1000)}) {
            const std::string got = tokenize(c.doc, piece);
            check(got == c.events, "tokenizer, pieces of " + std::to_string(piece) + ": " + std::string(c.doc) +
                                       " gave " + got);
        }
    const std::string_view bad[] = {
        "",
        "<a>",
        "<a></b>",
        "<a><b></a></b>",
        "</a>",
        "<a/><b/>",
        "text<a/>",
        "<a/>text",
        "<a b=c/>",
        "<a b=\"1\" b=\"2\"/>",
        "<a b=\"<\"/>",
        "<a>&unknown;</a>",
        "<a>&#0;</a>",
        "<a>&#xD800;</a>",
        "<a>&amp</a>",
        "<a>\x01</a>",
        "<a>\xC0\xAF</a>",
        "<a>\xED\xA0\x80</a>",
        "<a>\xEF\xBF\xBE</a>",
        "<a>\xE2\x82</a>",
        "<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>",
        "<a><!DOCTYPE b></a>",
        "<a><!-- a -- b --></a>",
        "<a><![CDATA[x</a>",
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>",
        "<a/><?xml version=\"1.0\"?>",
        "<1a/>",
        "<a b/>",
    };
    // Each bad document must fail with a message naming the part and a byte offset. In the
    // separate offset check, the '&' of "&bad;" sits at byte 7 of "<a>\n<b>&bad;", counting from 0
    // at the start of the part, even though it arrives in the second 4-byte piece.
    for (std::string_view doc : bad) {
        const std::string got = tokenize(doc, 2);
        check(got.starts_with("error: part.xml, byte "), "tokenizer refuses " + std::string(doc) + " (" + got + ")");
    }
    // The byte offset of a fault counts from the start of the part.
    check(tokenize("<a>\n<b>&bad;</b></a>", 4) == "error: part.xml, byte 7: an undefined entity or a malformed character reference",
          "tokenizer: the fault's offset");
}

void test_numbers(Check check) {
    struct Format {
        uint32_t id;
        std::string_view code;
        bool date;
    };
    // For the built-in ids the code is empty, so the id alone decides. Under id 164 the code
    // decides. Quoted text, backslash escapes, colour tags and exponents do not make a date,
    // whereas date or time letters, [h] and AM/PM do.
    const Format formats[] = {
        {14, "", true}, {22, "", true}, {45, "", true}, {47, "", true}, {0, "", false}, {2, "", false},
        {49, "", false}, {164, "yyyy-mm-dd", true}, {164, "0.00", false}, {164, "[h]:mm:ss", true},
        {164, "\"day\" 0", false}, {164, "0\\d", false}, {164, "[Red]0.00", false}, {164, "h:mm AM/PM", true},
        {164, "General", false}, {164, "0.00E+00", false}, {164, "[$-409]d-mmm", true}, {164, "#,##0_);(#,##0)", false},
        {164, "@", false}, {164, "_-* #,##0_-", false},
    };
    for (const Format& f : formats)
        check(is_date_format(f.id, f.code) == f.date,
              "is_date_format(" + std::to_string(f.id) + ", " + std::string(f.code) + ")");

    auto text = [](std::optional<DateTime> d) {
        if (!d) return std::string("none");
        std::string out;
        append_datetime(out, *d, ' ');
        return out;
    };
    struct Serial {
        double serial;
        bool date1904;
        std::string_view shown;
    };
    // In the 1900 system serial 60 is shown as 1900-02-29, and 61 follows as March 1. In the 1904
    // system serial 0 is 1904-01-01. The fraction is the time of day: 0.25 gives 06:00. 2958465.5
    // is accepted, while 2958466 and negative serials give no date.
    const Serial serials[] = {
        {1, false, "1900-01-01 00:00:00"},     {59, false, "1900-02-28 00:00:00"},
        {60, false, "1900-02-29 00:00:00"},    {61, false, "1900-03-01 00:00:00"},
        {45000.5, false, "2023-03-15 12:00:00"}, {0, true, "1904-01-01 00:00:00"},
        {1, true, "1904-01-02 00:00:00"},       {43584.572916666664, false, "2019-04-29 13:45:00"},
        {2958465.5, false, "9999-12-31 12:00:00"}, {2958466, false, "none"},
        {-1, false, "none"},                    {0.25, false, "1899-12-31 06:00:00"},
    };
    for (const Serial& s : serials) {
        const std::string got = text(serial_to_datetime(s.serial, s.date1904));
        check(got == s.shown, "serial " + std::to_string(s.serial) + (s.date1904 ? " (1904)" : "") + " gave " + got);
        // The round trip is tried only for whole serials that produced a date.
        if (auto d = serial_to_datetime(s.serial, s.date1904); d && s.serial == double(int64_t(s.serial)))
            check(datetime_to_serial(*d, s.date1904) == s.serial, "serial round trip " + std::to_string(s.serial));
    }
    // Fractional seconds print to milliseconds, and a bare date means midnight. A space in place
    // of 'T', 29 February of a non-leap year and month 13 are all rejected.
    check(text(parse_iso_datetime("2024-02-29T13:45:30.25")) == "2024-02-29 13:45:30.250" &&
              text(parse_iso_datetime("2024-01-31")) == "2024-01-31 00:00:00" && !parse_iso_datetime("2023-02-29") &&
              !parse_iso_datetime("2024-01-31 13:45:00") && !parse_iso_datetime("2024-13-01"),
          "ISO dates");
    CellValue v;
    // A whole value that fits int32 is stored as int32, even when written "1.0" or "1E3".
    // 2147483648, one above the int32 maximum, stays a double. A comma decimal and the empty
    // string are refused.
    check(parse_cell_number("42", v) && v == CellValue(int32_t(42)) && parse_cell_number("1.0", v) &&
              v == CellValue(int32_t(1)) && parse_cell_number("2147483648", v) && v == CellValue(2147483648.0) &&
              parse_cell_number("1.5", v) && v == CellValue(1.5) && parse_cell_number("1E3", v) &&
              v == CellValue(int32_t(1000)) && !parse_cell_number("1,5", v) && !parse_cell_number("", v),
          "cell numbers");
}

void test_formulas(Check check) {
    struct Case {
        std::string_view formula;
        int rows, columns;
        std::string_view moved;
    };
    // Relative references shift by the given rows and columns, while $-anchored parts stay. Text
    // in quotes, function names such as LOG10, defined names, TRUE and table references are left
    // alone. Lower-case "a1" comes out upper case as "B2". A reference pushed above row 1, or
    // right of XFD, becomes #REF!.
    const Case cases[] = {
        {"A1*2", 1, 0, "A2*2"},
        {"$A$1+A$1+$A1", 2, 3, "$A$1+D$1+$A3"},
        {"SUM(B2:C3)", 1, 1, "SUM(C3:D4)"},
        {"Sheet2!A1+'My Sheet'!B2", 1, 0, "Sheet2!A2+'My Sheet'!B3"},
        {"\"A1\"&A1", 1, 0, "\"A1\"&A2"},
        {"LOG10(A1)", 0, 1, "LOG10(B1)"},
        {"A:A", 0, 2, "C:C"},
        {"1:1", 3, 0, "4:4"},
        {"A1", -1, 0, "#REF!"},
        {"XFD1", 0, 1, "#REF!"},
        {"TRUE+my_name+Table1[Col]", 5, 5, "TRUE+my_name+Table1[Col]"},
        {"1.5E+3+A1", 1, 0, "1.5E+3+A2"},
        {"#N/A", 1, 1, "#N/A"},
        {"a1", 1, 1, "B2"},
        {"IF(B7>0,\"x\"\"y\",C7)", 1, 0, "IF(B8>0,\"x\"\"y\",C8)"},
    };
    for (const Case& c : cases) {
        const std::string got = translate_formula(c.formula, c.rows, c.columns);
        check(got == c.moved, "formula " + std::string(c.formula) + " moved by (" + std::to_string(c.rows) + ", " +
                                  std::to_string(c.columns) + ") gave " + got);
    }
}

}  // namespace

// All three groups report through the one check function passed in by the caller.
void run_xlsx_tests(Check check) {
    test_tokenizer(check);
    test_numbers(check);
    test_formulas(check);
}
