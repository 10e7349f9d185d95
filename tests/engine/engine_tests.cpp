// Checks of the engine's value model, text helpers and coordinates.
// A plain program: prints each failure and a final "N passed, N failed" line;
// the exit code is non-zero when anything failed.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>


#include "parallel.hpp"
#include "pattern.hpp"
#include "search.hpp"
#include "shared.hpp"
#include "structs/cell.hpp"
#include "structs/cell_table.hpp"
#include "structs/cell_value.hpp"
#include "structs/coordinate.hpp"
#include "structs/styles.hpp"
#include "text.hpp"
#include "upper_table.inc"
#include "utils.hpp"

using namespace tablomir;

// The zip and workbook suites are run through this function pointer, so every result they report
// lands in the same passed and failed counters and the same final line as the checks in this file.
void run_zip_tests(void (*check)(bool, const std::string&));  // zip_tests.cpp
void run_xlsx_tests(void (*check)(bool, const std::string&));

namespace {

// Only check changes these counters, and main prints them and derives the exit code from them.
// They are plain ints: each test in this file calls check only from the thread running the test,
// after any threads it starts have been joined.
int passed = 0;
int failed = 0;

// Makes control and non-ASCII bytes visible in failure messages.
std::string show(std::string_view s) {
    // Quotes and backslashes are escaped along with control and non-ASCII bytes, so the quoted
    // output cannot be confused with its delimiters. For example, the text a, quote, newline comes
    // out as "a\x22\x0A".
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += char(c);
        } else {
            // Eight bytes are enough: backslash, x, two hex digits and the terminating NUL take
            // five.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out + "\"";
}

// Every assertion in the program comes through here. A pass only counts, and a failure prints its
// message at once, so messages appear in the order the checks ran.
void check(bool ok, const std::string& what) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAIL %s\n", what.c_str());
    }
}

// Compares whole strings by size and bytes, so embedded NULs count. Both sides are shown escaped,
// which makes invisible or ill-formed bytes readable in the failure line.
void check_text(const std::string& actual, std::string_view expected, const std::string& what) {
    check(actual == expected, what + ": got " + show(actual) + ", expected " + show(expected));
}

// Seventeen significant digits tell any two doubles apart. The raw bits are added so that -0 and
// 0, or two NaNs with different payloads, still look different in a message.
std::string show_double(double d) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g (bits %016llx)", d,
                  static_cast<unsigned long long>(std::bit_cast<uint64_t>(d)));
    return buf;
}

// Bit equality, unlike ==, separates -0.0 from 0.0 and makes a NaN equal to itself when the bits
// are identical. The round-trip tests need exactly this.
bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// Each of these wrappers appends to a fresh string, so the append_* helpers can be compared
// against a whole expected text.
std::string number_text(double d) {
    std::string s;
    append_number_text(s, d);
    return s;
}

std::string json_float(double d) {
    std::string s;
    append_json_float(s, d);
    return s;
}

std::string datetime_text(const DateTime& dt, char sep) {
    std::string s;
    append_datetime(s, dt, sep);
    return s;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------

// Runs first so that the pattern and the case maps see their first use from
// several threads at once.
void test_concurrent_first_use() {
    // An empty expected value means the text must not read as a cell reference at all.
    struct Case {
        std::string_view text;
        std::optional<Coordinate> expected;
    };
    // The cases mix a plain reference, a lower-case one, a dollar form, and texts whose reading
    // needs full upper-casing, so each thread touches both the reference pattern and the case
    // tables.
    const std::vector<Case> cases = {
        {"B3", Coordinate{3, 2}}, {"ẞc\u017F7", std::nullopt}, {"xfd1048576", Coordinate{1048576, 16384}},
        {"straße", std::nullopt}, {"$Ab$12", Coordinate{12, 28}},
    };
    // All eight threads start before any is joined, so their first calls overlap. Each thread
    // writes only its own slot of wrong, so no counter is shared between them.
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value and everything else by reference. This works only because every
        // thread is joined before cases and wrong go out of scope.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 2000; ++round) {
                for (const Case& c : cases)
                    if (read_cell_reference(c.text) != c.expected) ++wrong[t];
                // Full upper-casing turns the sharp s into two letters, so the result is longer
                // than the input.
                if (to_upper("straße") != "STRASSE") ++wrong[t];
                // Long s upper-cases to S, so this compares equal only if the case map handles
                // letters beyond ASCII.
                if (!upper_case_equals("falſe", "FALSE")) ++wrong[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    // One check per thread, after the joins, so a message names the thread that saw wrong results
    // and how many.
    for (int t = 0; t < 8; ++t)
        check(wrong[t] == 0, "thread " + std::to_string(t) + " saw " + std::to_string(wrong[t]) +
                                 " wrong results");
}

void test_coordinates() {
    // The debug form prints the row first and then the column, whatever order the constructor
    // takes them in.
    check_text(Coordinate{3, 2}.debug_text(), "Coordinate { row: 3, column: 2 }", "debug_text");
    check_text(Coordinate{4294967295u, 65535}.debug_text(),
               "Coordinate { row: 4294967295, column: 65535 }", "debug_text extremes");

    // Columns are bijective base 26 with no zero digit: 26 is Z and 27 is AA. Column 0 gives no
    // letters. Worked example: 16384 = 24·676 + 6·26 + 4, which is X, F, D. 65535 is the largest
    // uint16_t column.
    const struct {
        uint16_t column;
        std::string_view letters;
    } letters[] = {
        {0, ""},     {1, "A"},      {26, "Z"},     {27, "AA"},     {28, "AB"},     {52, "AZ"},
        {53, "BA"},  {702, "ZZ"},   {703, "AAA"},  {16384, "XFD"}, {18278, "ZZZ"}, {18279, "AAAA"},
        {65535, "CRXO"},
    };
    for (const auto& c : letters) {
        check_text(column_letters(c.column), c.letters, "column_letters(" + std::to_string(c.column) + ")");
        // The leading "x" shows that append_column_letters adds to the end and leaves what is
        // already there.
        std::string appended = "x";
        append_column_letters(appended, c.column);
        std::string expected = "x";
        expected += c.letters;
        check_text(appended, expected, "append_column_letters keeps prefix");
    }

    // letter_coordinate writes whatever it is given. Column 0 writes no letters and row 0 writes
    // "0", so "7" and "0" are valid outputs even though they are not valid references.
    const struct {
        uint32_t row;
        uint16_t column;
        std::string_view text;
    } coords[] = {
        {3, 2, "B3"}, {0, 1, "A0"}, {7, 0, "7"}, {0, 0, "0"}, {4294967295u, 16384, "XFD4294967295"},
    };
    for (const auto& c : coords)
        check_text(letter_coordinate(c.row, c.column), c.text, "letter_coordinate");

    // Every column that fits three letters reads back from its own letters,
    // in upper and lower case.
    int mismatches = 0;
    // 18278 is ZZZ, the last three-letter column. The row col·7+1 varies with the column, so a
    // swap of row and column, or a misread row, shows up as well.
    for (unsigned col = 1; col <= 18278; ++col) {
        std::string ref = letter_coordinate(col * 7 + 1, uint16_t(col));
        std::string lower = ref;
        // std::tolower gets an unsigned char, because a negative char value would be undefined for
        // it. The text here is ASCII letters and digits only.
        for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        const Coordinate want{col * 7 + 1, uint16_t(col)};
        // Both the upper-case and the lower-case spelling must read back to the same coordinate.
        if (read_cell_reference(ref) != want || read_cell_reference(lower) != want) ++mismatches;
    }
    check(mismatches == 0, "letter_coordinate / read_cell_reference round trip: " +
                               std::to_string(mismatches) + " mismatches");
}

// Only a leading reference is read. Trailing text is ignored, as "B3C4" and "B3 total" show. The
// row may have leading zeros, may be 0, and may reach 4294967295. Long s counts as S (19), so two
// of them give column 19·26 + 19 = 513.
void test_read_cell_reference() {
    const struct {
        std::string_view text;
        uint32_t row;
        uint16_t column;
    } found[] = {
        {"A1", 1, 1},
        {"$AB$12", 12, 28},
        {"AB$12", 12, 28},
        {"$AB12", 12, 28},
        {"xfd1048576", 1048576, 16384},
        {"A0", 0, 1},
        {"A007", 7, 1},
        {"B3C4", 3, 2},
        {"B3 total", 3, 2},
        {"zzz4294967295", 4294967295u, 18278},
        {"A00000000000000000004294967295", 4294967295u, 1},
        {"\u017F1", 1, 19},     // long s upper-cases to S
        {"\u017F\u017F1", 1, 19 * 26 + 19},
    };
    for (const auto& c : found) {
        auto got = read_cell_reference(c.text);
        check(got == Coordinate{c.row, c.column},
              "read_cell_reference(" + show(c.text) + ") = " + (got ? got->debug_text() : "nothing"));
    }

    // Rejected: texts without letters or digits, digits before letters, leading space or sign,
    // four letters, and rows past 4294967295, whether by one or by many digits. A dollar sign must
    // be followed by what it marks.
    const std::string_view missing[] = {
        "",     "A",    "12",   "3B",    " A1",         "-B3",  "ÄB3",  "ABCD1",
        "A4294967296", "A99999999999999999999", "$", "$$A1", "A$", "$1",
        "ẞ1",  // capital sharp s stays itself: no letter A-Z
    };
    for (std::string_view text : missing) {
        auto got = read_cell_reference(text);
        check(!got, "read_cell_reference(" + show(text) + ") should find nothing, got " +
                        (got ? got->debug_text() : ""));
    }
    // Upper-casing runs before matching: "ß1" reads as "SS1".
    check(read_cell_reference("ß1") == Coordinate{1, 19 * 26 + 19}, "ß1 reads as SS1");
}

// The table pins ASCII neighbours of the letters, such as @ [ ` {, that must stay as they are, an
// embedded NUL that must survive, expansions to several code points, and bytes that are not
// well-formed UTF-8, which are copied.
void test_to_upper() {
    const struct {
        std::string_view in, out;
    } cases[] = {
        {"", ""},
        {"abc xyz 09 @[`{", "ABC XYZ 09 @[`{"},
        {"Straße", "STRASSE"},
        {"\u017F", "S"},
        {"héllo", "HÉLLO"},
        {"\uFB01x", "FIX"},                  // ligature fi expands
        {"\u0390", "\u0399\u0308\u0301"},    // one code point becomes three
        {std::string_view("a\0b", 3), std::string_view("A\0B", 3)},
        {"a\xFF" "b\xC3", "A\xFF" "B\xC3"},  // ill-formed bytes pass through
        // Overlong forms, a surrogate, past U+10FFFF, cut short: copied, and
        // what follows the ill-formed bytes is read afresh.
        {"\xC0\xAF\xE0\x9F\xBF" "a", "\xC0\xAF\xE0\x9F\xBF" "A"},
        {"\xED\xA0\x80\xF4\x90\x80\x80\xF8\x88\x80\x80\x80\u00E4", "\xED\xA0\x80\xF4\x90\x80\x80\xF8\x88\x80\x80\x80\u00C4"},
        {"\xE2\x82\u00DF\xF0\x9F\x98\u017F", "\xE2\x82SS\xF0\x9F\x98S"},
    };
    for (const auto& c : cases) check_text(to_upper(c.in), c.out, "to_upper(" + show(c.in) + ")");

    // Long non-ASCII text whose upper case is longer than the first guess.
    std::string many;
    std::string many_upper;
    for (int i = 0; i < 1000; ++i) {
        many += "\u0390";
        many_upper += "\u0399\u0308\u0301";
    }
    check(to_upper(many) == many_upper, "to_upper of a long expanding text");

    // The second text is already upper case. The first must upper-case to exactly that text: a
    // ligature that expands to FI counts, while a prefix, an extra letter, a trailing space, an
    // embedded NUL or a full-width letter makes it unequal.
    const struct {
        std::string_view text, upper;
        bool equal;
    } eq[] = {
        {"true", "TRUE", true},     {"True", "TRUE", true},    {"tRuE", "TRUE", true},
        {"TRUE", "TRUE", true},     {"false", "FALSE", true},  {"fal\u017Fe", "FALSE", true},
        {"\uFB01", "FI", true},     {"tru", "TRUE", false},    {"truee", "TRUE", false},
        {"", "TRUE", false},        {"", "", true},            {"tr\u00FCe", "TRUE", false},
        {"\uFF34\uFF32\uFF35\uFF25", "TRUE", false},           // full-width letters stay full width
        {"true ", "TRUE", false},   {"t\0ue", "TRUE", false},  {"fal\u017F\u017F", "FALSE", false},
        {"\u0390\u0390", "FALSE", false},
    };
    for (const auto& c : eq)
        check(upper_case_equals(c.text, c.upper) == c.equal,
              "upper_case_equals(" + show(c.text) + ", " + show(c.upper) + ")");
    // A text of 100 letters cannot upper-case to four letters, so the comparison must fail however
    // it is shortened.
    check(!upper_case_equals(std::string(100, 'a'), "TRUE"), "long text never equals TRUE");
    // An `upper` longer than the stack buffer still compares correctly.
    const std::string long_upper = std::string(70, 'S');
    // 70 letters is longer than the stack buffer named above, both in ASCII and as 70 two-byte
    // long s (140 input bytes against 70 upper-case bytes).
    check(upper_case_equals(std::string(70, 's'), long_upper), "70 ASCII letters");
    std::string long_s;
    for (int i = 0; i < 70; ++i) long_s += "\u017F";
    check(upper_case_equals(long_s, long_upper), "70 long s");
}

// Encodes one code point through the engine's own append_utf8, so this suite and the script below
// both encode through it.
std::string utf8_of(uint32_t cp) {
    std::string s;
    append_utf8(s, cp);
    return s;
}

// The code points of well-formed UTF-8.
std::vector<uint32_t> code_points_of(std::string_view s) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) {
        const unsigned lead = static_cast<unsigned char>(s[i]);
        const size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        uint32_t cp = n == 1 ? lead : lead & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

// Splits a version such as "15.1.0" into {15, 1, 0}; these vectors then compare part by part. A
// part that does not start with a digit adds -1 and ends the list. The separator after each number
// is skipped whatever character it is.
std::vector<int> version_numbers(std::string_view version) {
    std::vector<int> out;
    for (size_t i = 0; i < version.size();) {
        int v = 0;
        auto [end, ec] = std::from_chars(version.data() + i, version.data() + version.size(), v);
        out.push_back(ec == std::errc() ? v : -1);
        i = size_t(end - version.data()) + 1;
        if (ec != std::errc()) break;
    }
    return out;
}

// What a Python interpreter says of every code point: its Unicode version,
// the ranges it leaves unassigned, and str.upper() where that is not the
// code point itself (as hexadecimal UTF-8).
constexpr char kPythonUpperScript[] = R"(
import unicodedata
print(unicodedata.unidata_version)
start = None
for cp in range(0x110001):
    unassigned = cp < 0x110000 and unicodedata.category(chr(cp)) == "Cn"
    if unassigned and start is None:
        start = cp
    elif not unassigned and start is not None:
        print("n", start, cp - 1)
        start = None
    if cp < 0x110000 and not 0xD800 <= cp < 0xE000 and chr(cp).upper() != chr(cp):
        print("m", cp, chr(cp).upper().encode().hex())
)";

// version is the interpreter's Unicode version line. unassigned holds inclusive ranges in
// ascending order, as the script prints them while cp rises; its loop runs one past 0x10FFFF so
// that a range still open at the end is closed. upper maps a code point to its upper case as UTF-8
// bytes.
struct PythonUpper {
    std::string version;
    std::vector<std::pair<uint32_t, uint32_t>> unassigned;
    std::map<uint32_t, std::string> upper;
};

// Runs the interpreter named by TABLOMIR_TEST_PYTHON (default python3).
std::optional<PythonUpper> python_upper(std::string& error) {
    // An unset or empty variable falls back to python3.
    const char* python = std::getenv("TABLOMIR_TEST_PYTHON");
    // The script goes to the shell inside single quotes. This works because the script itself
    // contains only double quotes.
    const std::string command = std::string(python && *python ? python : "python3") + " -c '" +
                                kPythonUpperScript + "'";
    // popen runs the command through the shell and gives its standard output to read.
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        error = "cannot start " + command;
        return std::nullopt;
    }
    PythonUpper out;
    char line[256];
    bool first = true;
    // Lines are read 255 bytes at a time, enough for the "n" and "m" lines. The first line is the
    // version, and every later one is parsed by its leading letter.
    while (std::fgets(line, sizeof line, pipe)) {
        std::string_view l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
        if (first) {
            out.version = l;
            first = false;
            continue;
        }
        unsigned long a = 0, b = 0;
        char hex[64] = {};
        // sscanf reads the unstripped line, which is harmless because its numbers and %s stop at
        // white space. %63s fits hex, so an upper case of up to 31 bytes is kept whole.
        if (std::sscanf(line, "n %lu %lu", &a, &b) == 2) {
            out.unassigned.emplace_back(uint32_t(a), uint32_t(b));
        } else if (std::sscanf(line, "m %lu %63s", &a, hex) == 2) {
            std::string bytes;
            // Hex digits are turned into bytes two at a time. A lone trailing digit is dropped by
            // the hex[i + 1] test.
            for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) bytes += char(std::stoi(std::string(hex + i, 2), nullptr, 16));
            out.upper[uint32_t(a)] = bytes;
        }
    }
    // Both a non-zero exit and an empty mapping count as failure, so an interpreter that runs but
    // prints nothing useful does not pass quietly.
    const int status = pclose(pipe);
    if (status != 0 || out.upper.empty()) {
        // Only the first word of the command, the interpreter, goes into the message, not the
        // whole script.
        error = "the Python interpreter (" + command.substr(0, command.find(' ')) + ") failed or printed nothing; " +
                "TABLOMIR_TEST_PYTHON names another";
        return std::nullopt;
    }
    return out;
}

// Every code point's full upper case against Python's str.upper(), alone and
// all in one text. The table has one Unicode version; where the
// interpreter's differs, a code point is left out when it, or a code point
// of either upper case, is unassigned in the older version (a newer version
// may give an old letter a new capital). When the interpreter is the newer
// one its unassigned set does not tell, so a code point the table leaves
// unchanged is left out instead.
void test_to_upper_against_python() {
    // Without an interpreter this test fails instead of being skipped.
    std::string error;
    const std::optional<PythonUpper> py = python_upper(error);
    if (!py) {
        check(false, "full upper-casing against Python: " + error);
        return;
    }
    const std::vector<int> table_version = version_numbers(upper_table::kUnicodeVersion);
    const std::vector<int> python_version = version_numbers(py->version);
    // upper_bound with (cp, UINT32_MAX) finds the first range that starts after cp, so the range
    // before it is the only one that can contain cp. With ranges (10,20) and (30,40): cp 35 finds
    // (30,40), and 40 ≥ 35, so it is unassigned. cp 25 finds (10,20), and 20 < 25, so it is not.
    auto unassigned = [&](uint32_t cp) {
        auto it = std::upper_bound(py->unassigned.begin(), py->unassigned.end(), std::pair(cp, UINT32_MAX));
        return it != py->unassigned.begin() && std::prev(it)->second >= cp;
    };
    auto any_unassigned = [&](std::string_view s) {
        for (uint32_t cp : code_points_of(s))
            if (unassigned(cp)) return true;
        return false;
    };
    std::string all, all_upper;
    int wrong = 0, left_out = 0, compared = 0;
    // Surrogates are skipped, as in the script, because they are not characters of their own.
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const std::string text = utf8_of(cp);
        const auto mapped = py->upper.find(cp);
        // A code point missing from Python's mapping is one that str.upper() leaves unchanged.
        const std::string& expected = mapped == py->upper.end() ? text : mapped->second;
        const std::string got = to_upper(text);
        // Both to_upper and upper_case_equals are held to Python's answer. A disagreement of
        // either one counts.
        if (got != expected || !upper_case_equals(text, expected)) {
            // The versions compare part by part, so {14,0,0} < {15,1,0}. With an older
            // interpreter, a difference is excused if the input, Python's answer or ours holds a
            // code point Python lists as unassigned. With a newer one, it is excused only if our
            // table left the code point unchanged. Equal versions excuse nothing.
            const bool excused = python_version < table_version   ? any_unassigned(text + expected + got)
                                 : python_version > table_version ? got == text
                                                                  : false;
            if (excused) {
                ++left_out;
                continue;
            }
            // Only the first ten differences are printed, but wrong counts all of them.
            if (++wrong <= 10) {
                char name[16];
                std::snprintf(name, sizeof name, "U+%04X", unsigned(cp));
                check(false, std::string("to_upper of ") + name + " " + show(text) + " gives " + show(got) +
                                 ", Python " + show(expected));
            }
        }
        // Excused code points never reach all and all_upper, so the combined text holds only
        // compared code points with Python's answers.
        ++compared;
        all += text;
        all_upper += expected;
    }
    check(wrong == 0, std::to_string(wrong) + " code points upper-case otherwise than in Python");
    // One call over every compared code point at once: about 1.1 million characters whose upper
    // case may be longer than the input.
    check(to_upper(all) == all_upper, "the upper case of all code points in one text");
    std::printf("upper-casing: Unicode %s table against Python's Unicode %s: %d code points compared, "
                "%d left out as new in the later version\n",
                upper_table::kUnicodeVersion, py->version.c_str(), compared, left_out);
}

// Digits come as in scientific notation, d.ddd × 10^exponent, without sign or point: 22.5 is "225"
// with exponent 1, and -22.5 is the same. The literal 9007199254740993.0 rounds to 2^53, so it
// gives 9007199254740992.
void test_shortest_digits() {
    const struct {
        double value;
        std::string_view digits;
        int exponent;
    } cases[] = {
        {1.5, "15", 0},     {1e20, "1", 20},           {1e-7, "1", -7},    {22.5, "225", 1},
        {-22.5, "225", 1},  {0.1, "1", -1},            {100, "1", 2},      {5e-324, "5", -324},
        {123456.789, "123456789", 5},                  {1.7976931348623157e308, "17976931348623157", 308},
        {2.2250738585072014e-308, "22250738585072014", -308},          {9007199254740993.0, "9007199254740992", 15},
    };
    for (const auto& c : cases) {
        ShortestDigits sd = shortest_digits(c.value);
        std::string digits(sd.digits, size_t(sd.count));
        check(digits == c.digits && sd.exponent == c.exponent,
              "shortest_digits(" + show_double(c.value) + ") = " + digits + "e" + std::to_string(sd.exponent));
    }
}

void test_number_text() {
    // The text form never uses an exponent. The largest double is written out as 17 digits and 292
    // zeros (309 digits), and the smallest subnormal as "0.", 323 zeros and a 5.
    const std::string max_text = "17976931348623157" + std::string(292, '0');
    const std::string min_text = "0." + std::string(323, '0') + "5";
    const struct {
        double value;
        std::string_view text;
    } cases[] = {
        {2.0, "2"},
        {1e20, "100000000000000000000"},
        {1e-7, "0.0000001"},
        {1.5, "1.5"},
        {-2.5, "-2.5"},
        {123456.789, "123456.789"},
        {0.1, "0.1"},
        {-0.001, "-0.001"},
        {1e21, "1000000000000000000000"},
        {2147483648.0, "2147483648"},
        {5e-324, min_text},
        {1.7976931348623157e308, max_text},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {kInf, "inf"},
        {-kInf, "-inf"},
        {-0.0, "-0"},
        {0.0, "0"},
    };
    // NaN, infinities and signed zero have fixed spellings of their own: "NaN", "inf", "-inf" and
    // "-0".
    for (const auto& c : cases) check_text(number_text(c.value), c.text, "number text of " + show_double(c.value));
    std::string appended = "x=";
    append_number_text(appended, 1.5);
    check_text(appended, "x=1.5", "append_number_text appends");
}

// JSON gives non-finite values as null, adds ".0" to whole numbers, and switches to an exponent
// when the decimal exponent is below -5 or above 15. So 1e15 stays fixed and 1e16 becomes "1e+16";
// 0.00001 stays fixed and 0.0000015 becomes "1.5e-6".
void test_json_float() {
    const struct {
        double value;
        std::string_view text;
    } cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {kInf, "null"},
        {-kInf, "null"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {20, "20.0"},
        {100, "100.0"},
        {1, "1.0"},
        {-7, "-7.0"},
        {1e15, "1000000000000000.0"},
        {123456789012.375, "123456789012.375"},
        {22.5, "22.5"},
        {1.25, "1.25"},
        {0.5, "0.5"},
        {0.00001, "0.00001"},
        {0.000012345, "0.000012345"},
        {-0.000015, "-0.000015"},
        {1e16, "1e+16"},
        {1.2345e16, "1.2345e+16"},
        {0.0000015, "1.5e-6"},
        {0.000001, "1e-6"},
        {1.5e100, "1.5e+100"},
        {-1.5e100, "-1.5e+100"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {123456789012345680000.0, "1.2345678901234568e+20"},
    };
    for (const auto& c : cases) check_text(json_float(c.value), c.text, "JSON float of " + show_double(c.value));
}

// Both text forms must read back to the identical double, through the
// standard parsers and through parse_decimal_float.
void test_float_round_trips() {
    // Random bit patterns cover every exponent, subnormals included. NaNs and infinities are
    // dropped because the checks below need finite values.
    std::mt19937_64 rng(20240131);
    std::vector<double> values;
    for (int i = 0; i < 200000; ++i) {
        double d = std::bit_cast<double>(rng());
        if (std::isfinite(d)) values.push_back(d);
    }
    // Values near the layout boundaries, whole numbers and tiny subnormals.
    for (int e = -323; e <= 308; ++e) {
        double p = std::pow(10.0, e);
        values.push_back(p);
        values.push_back(std::nextafter(p, 0.0));
        if (e < 308) values.push_back(std::nextafter(p, kInf));
        values.push_back(-p * 1.5);
    }
    // A random shift of 0 to 63 spreads the integers over every magnitude. The conversion to
    // int64_t makes the unshifted ones with the top bit set negative.
    for (int i = 0; i < 20000; ++i) values.push_back(double(int64_t(rng() >> (rng() % 64))));
    // The smallest 1999 positive subnormals, taken straight from their bit patterns.
    for (uint64_t bits = 1; bits < 2000; ++bits) values.push_back(std::bit_cast<double>(bits));
    // Magnitudes where the fixed and the scientific form compete in length.
    std::uniform_real_distribution<double> exponent(-7.0, 22.0);
    for (int i = 0; i < 100000; ++i) {
        double d = std::pow(10.0, exponent(rng));
        values.push_back(d);
        values.push_back(std::round(d));
        values.push_back(std::round(d * 100) / 100);
    }
    // Decimals with few fraction digits, as spreadsheets hold them, across
    // magnitudes, and their neighbours; whole numbers and neighbours around
    // 2^49 and 2^53.
    for (int i = 0; i < 200000; ++i) {
        const int k = int(rng() % 19);
        // k from 0 to 18 fraction digits, with numerators of random magnitude.
        const double d = double(rng() >> (rng() % 64)) / std::pow(10.0, k);
        values.push_back(d);
        values.push_back(std::nextafter(d, kInf));
        values.push_back(std::nextafter(d, 0.0));
    }
    // 562949953421312 is 2^49 and 9007199254740992 is 2^53. Sixty-four steps go down and up from
    // each edge, with quarter and half offsets and negatives. The counter i is a double only
    // because it shares the declaration.
    for (double edge : {562949953421312.0, 9007199254740992.0, 1e-5, 0.1, 1.0})
        for (double d = edge, up = edge, i = 0; i < 64; ++i) {
            d = std::nextafter(d, 0.0);
            up = std::nextafter(up, kInf);
            values.insert(values.end(), {d, up, d + 0.25, up - 0.5, -d});
        }

    // shortest_digits reads the fixed form where it can; the scientific form
    // of std::to_chars is the reference for the digits and the exponent.
    int bad_digits = 0;
    for (double d : values) {
        if (d == 0) continue;
        char buf[48];
        // Scientific to_chars with no precision gives the shortest text that reads back to the
        // same double. The reference digits are that mantissa without its point, and its exponent
        // is parsed separately.
        char* end = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific).ptr;
        std::string mantissa;
        const char* p = buf;
        for (; *p != 'e'; ++p)
            if (*p != '.') mantissa += *p;
        while (mantissa.size() > 1 && mantissa.back() == '0') mantissa.pop_back();
        // atoi reads exponents such as "+20" or "-07" and takes their signs.
        const int e = std::atoi(std::string(p + 1, size_t(end - p - 1)).c_str());
        ShortestDigits sd = shortest_digits(d);
        // bad_digits++ == 0 prints only the first mismatch but counts every one.
        if ((std::string(sd.digits, size_t(sd.count)) != mantissa || sd.exponent != e) && bad_digits++ == 0)
            check(false, "shortest_digits(" + show_double(d) + ") = " + std::string(sd.digits, size_t(sd.count)) +
                             "e" + std::to_string(sd.exponent) + ", expected " + mantissa + "e" + std::to_string(e));
    }
    check(bad_digits == 0, "shortest_digits agrees with the scientific form: " + std::to_string(bad_digits) +
                               " differences");

    // The JSON layout, built here from the scientific form's digits by the
    // rules of the table, against the writer, whatever path it takes.
    auto layout = [](double d) -> std::string {
        if (!std::isfinite(d)) return "null";
        if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
        char buf[48];
        char* end = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific).ptr;
        std::string digits;
        const char* p = buf;
        for (; *p != 'e'; ++p)
            if (*p != '.') digits += *p;
        while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
        const int e = std::atoi(std::string(p + 1, size_t(end - p - 1)).c_str());
        const int n = int(digits.size());
        std::string out = d < 0 ? "-" : "";
        if (e < -5 || e > 15) {
            out += digits[0];
            if (n > 1) out += "." + digits.substr(1);
            return out + (e > 0 ? "e+" : "e-") + std::to_string(std::abs(e));
        }
        if (e >= n - 1) return out + digits + std::string(size_t(e - n + 1), '0') + ".0";
        if (e >= 0) return out + digits.substr(0, size_t(e + 1)) + "." + digits.substr(size_t(e + 1));
        return out + "0." + std::string(size_t(-e - 1), '0') + digits;
    };
    int bad_layout = 0;
    std::string first_layout;
    for (double d : values) {
        const std::string got = json_float(d), want = layout(d);
        if (got != want && bad_layout++ == 0) first_layout = got + " for " + show_double(d) + ", expected " + want;
    }
    check(bad_layout == 0, "JSON float layout: " + std::to_string(bad_layout) + " differences; first: " + first_layout);

    int bad_json = 0, bad_text = 0, bad_parse = 0;
    std::string first_bad;
    for (double d : values) {
        const std::string json = json_float(d);
        char* end = nullptr;
        const double by_strtod = std::strtod(json.c_str(), &end);
        double by_from_chars = 0;
        auto res = std::from_chars(json.data(), json.data() + json.size(), by_from_chars);
        // JSON text must be read whole by strtod and by from_chars, back to the same bits. It must
        // hold a point or an exponent so that a reader keeps it a float. Every value here is
        // finite, so "null" never occurs.
        const bool json_ok = end == json.c_str() + json.size() && same_bits(by_strtod, d) &&
                             res.ec == std::errc() && same_bits(by_from_chars, d) &&
                             json.find_first_of(".e") != std::string::npos;  // never a bare integer
        if (!json_ok && bad_json++ == 0) first_bad += "JSON " + json + " for " + show_double(d) + "; ";

        const std::string text = number_text(d);
        double from_text = 0;
        res = std::from_chars(text.data(), text.data() + text.size(), from_text);
        // The plain text form must be read whole by from_chars, must give the same bits, and must
        // never use an exponent, for any magnitude.
        const bool text_ok = res.ec == std::errc() && res.ptr == text.data() + text.size() &&
                             same_bits(from_text, d) && text.find_first_of("eE") == std::string::npos;
        if (!text_ok && bad_text++ == 0) first_bad += "text " + text + " for " + show_double(d) + "; ";

        double parsed_json = 0, parsed_text = 0;
        // parse_decimal_float must read both of the engine's own spellings back to the original
        // double.
        const bool parse_ok = parse_decimal_float(json, parsed_json) && same_bits(parsed_json, d) &&
                              parse_decimal_float(text, parsed_text) && same_bits(parsed_text, d);
        if (!parse_ok && bad_parse++ == 0) first_bad += "parse_decimal_float of " + json + " / " + text + "; ";
    }
    check(bad_json == 0 && bad_text == 0 && bad_parse == 0,
          "float round trips: " + std::to_string(bad_json) + " JSON, " + std::to_string(bad_text) +
              " text, " + std::to_string(bad_parse) + " parse failures; first: " + first_bad);
}

void test_parse_decimal_float() {
    // Accepted numeric texts read exactly as strtod reads them.
    const std::string long_zeros = "0." + std::string(400, '0') + "1";
    const std::string long_digits = "1" + std::string(400, '0');
    const std::string long_scaled = "1" + std::string(400, '0') + "e-400";
    const std::string long_fraction = "0." + std::string(400, '0') + "1e401";
    // Besides ordinary forms, the list holds texts just around the rounding boundaries at both
    // ends of the range, exponents far too large for any integer, and a zero with such an
    // exponent. All are compared with whatever strtod gives.
    const std::string numeric[] = {
        "1.5", ".5", "5.", "1e3", "-2.5E-3", "+2.5e+3", "99999999999", "0", "-0", "+0", "-0.0",
        "007.50", "1e400", "-1e400", "1e-400", "-1e-400", "4e-320", "-4e-320", "2.4703282292062328e-324",
        "2.4703282292062327e-324", "1.7976931348623158e308", "1.7976931348623159e308",
        "0.001e-320", "0.0001e310", "100e-326", "1e99999999999999999999999", "-1e-99999999999999999999",
        "0e99999999999999999999", "123456789012345678901234567890", long_zeros, long_digits,
        long_scaled, long_fraction, "9007199254740993", "0.1e1", "1E0",
    };
    for (const std::string& text : numeric) {
        // Presetting got catches a parse that reports success without writing a value.
        double got = -12345;
        const double want = std::strtod(text.c_str(), nullptr);
        const bool ok = parse_decimal_float(text, got);
        check(ok && same_bits(got, want), "parse_decimal_float(" + show(text.substr(0, 60)) + ") = " +
                                               (ok ? show_double(got) : "rejected") + ", expected " + show_double(want));
    }

    const struct {
        std::string_view text;
        double value;
    } words[] = {
        {"inf", kInf}, {"INF", kInf}, {"-Infinity", -kInf}, {"+infinity", kInf}, {"iNfInItY", kInf},
    };
    // The words inf and infinity are read in any letter case and with an optional sign.
    for (const auto& c : words) {
        double got = 0;
        check(parse_decimal_float(c.text, got) && got == c.value, "parse_decimal_float(" + show(c.text) + ")");
    }
    for (std::string_view text : {"NaN", "nan", "-nan", "+NAN"}) {
        double got = 0;
        check(parse_decimal_float(text, got) && std::isnan(got), "parse_decimal_float(" + show(text) + ") is NaN");
    }

    // Rejected: white space at either end, digit separators, hex, partial or overlong words, the
    // NaN payload form that strtod accepts, digits beyond ASCII, doubled signs or exponents, and
    // an embedded NUL.
    const std::string_view rejected[] = {
        "",       "+",     "-",       ".",      "e5",      "1e",    "1e+",      " 1",     "1 ",
        "1,5",    "1_0",   "0x10",    "in",     "nan(1)",  "infinit", "infinityy", "+-1",  "--1",
        "1.2.3",  "1e5.0", ".e1",     "-.e1",   "1e--5",   "1ee5",  "+.",       "inff",   "na",
        "1d",     "1f",    "١",       "\xEF\xBC\x91", "1\n", "\t1",  "nan()",    "+ 1",    "1e 5",
        std::string_view("1\0", 2),
    };
    for (std::string_view text : rejected) {
        // Only the return value is checked; what a rejection leaves in got is not.
        double got = 42;
        check(!parse_decimal_float(text, got), "parse_decimal_float(" + show(text) + ") should reject");
    }
}

void test_parse_int32() {
    // A thousand leading zeros still read as 1, and a thousand nines must be reported as overflow,
    // not wrap around.
    const std::string many_zeros = std::string(1000, '0') + "1";
    const std::string many_nines(1000, '9');
    const struct {
        std::string_view text;
        bool ok;
        int32_t value;
    } cases[] = {
        {"0", true, 0},
        {"-0", true, 0},
        {"+0", true, 0},
        {"007", true, 7},
        {"+5", true, 5},
        {"-17", true, -17},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, std::numeric_limits<int32_t>::min()},
        {"+2147483647", true, 2147483647},
        {many_zeros, true, 1},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"4294967296", false, 0},
        {"99999999999999999999", false, 0},
        {many_nines, false, 0},
        {"", false, 0},
        {"+", false, 0},
        {"-", false, 0},
        {"1.0", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"1e3", false, 0},
        {"+-1", false, 0},
        {"0x1", false, 0},
        {"1_000", false, 0},
        {"\xEF\xBC\x91", false, 0},
    };
    for (const auto& c : cases) {
        int32_t got = 99;
        const bool ok = parse_int32(c.text, got);
        // The value is compared only when the text was accepted.
        check(ok == c.ok && (!ok || got == c.value),
              "parse_int32(" + show(c.text.substr(0, 40)) + ") = " + (ok ? std::to_string(got) : "rejected"));
    }
}

// Only the exact layout "YYYY-MM-DD HH:MM:SS" is read, with no T, fraction, short fields or
// trailing space. The leap rules apply: 2000 and year 0 are divisible by 400 and have 29 February,
// while 1900 does not.
void test_parse_datetime() {
    const struct {
        std::string_view text;
        bool ok;
        DateTime value;
    } cases[] = {
        {"2024-01-31 13:45:00", true, {2024, 1, 31, 13, 45, 0, 0}},
        {"2024-02-29 23:59:59", true, {2024, 2, 29, 23, 59, 59, 0}},
        {"2000-02-29 00:00:00", true, {2000, 2, 29, 0, 0, 0, 0}},
        {"0000-02-29 00:00:00", true, {0, 2, 29, 0, 0, 0, 0}},
        {"0001-01-01 00:00:00", true, {1, 1, 1, 0, 0, 0, 0}},
        {"9999-12-31 23:59:59", true, {9999, 12, 31, 23, 59, 59, 0}},
        {"2023-04-30 00:00:00", true, {2023, 4, 30, 0, 0, 0, 0}},
        {"2024-02-30 00:00:00", false, {}},
        {"2023-02-29 00:00:00", false, {}},
        {"1900-02-29 00:00:00", false, {}},
        {"2023-04-31 00:00:00", false, {}},
        {"2023-00-10 00:00:00", false, {}},
        {"2023-13-10 00:00:00", false, {}},
        {"2023-01-00 00:00:00", false, {}},
        {"2023-01-32 00:00:00", false, {}},
        {"2023-01-01 24:00:00", false, {}},
        {"2023-01-01 00:60:00", false, {}},
        {"2023-01-01 00:00:60", false, {}},
        {"2024-01-31T13:45:00", false, {}},
        {"2024-01-31", false, {}},
        {"2024-01-31 13:45", false, {}},
        {"2024-01-31 13:45:00.5", false, {}},
        {"2024-01-31 13:45:00 ", false, {}},
        {"2024-1-31 13:45:000", false, {}},
        {"2024/01/31 13:45:00", false, {}},
        {"2024-01-31 13-45-00", false, {}},
        {"+024-01-31 13:45:00", false, {}},
        {"2024-01-3a 13:45:00", false, {}},
        {"2024-01- 1 13:45:00", false, {}},
    };
    for (const auto& c : cases) {
        DateTime got;
        const bool ok = parse_datetime(c.text, got);
        check(ok == c.ok && (!ok || got == c.value), "parse_datetime(" + show(c.text) + ")");
    }
}

// The fraction of a second is shown in groups of three digits, as few as needed: 500000000 ns
// gives .500, 250000 gives .000250, and 1 gives .000000001. Years are padded to four digits, get
// '+' above 9999 and '-' below zero.
void test_append_datetime() {
    const struct {
        DateTime dt;
        char sep;
        std::string_view text;
    } cases[] = {
        {{2024, 1, 31, 13, 45, 0, 0}, ' ', "2024-01-31 13:45:00"},
        {{2024, 1, 31, 13, 45, 0, 500000000}, ' ', "2024-01-31 13:45:00.500"},
        {{2024, 1, 31, 13, 45, 0, 250000}, ' ', "2024-01-31 13:45:00.000250"},
        {{2024, 1, 31, 13, 45, 0, 1}, ' ', "2024-01-31 13:45:00.000000001"},
        {{2024, 1, 31, 13, 45, 0, 123456789}, ' ', "2024-01-31 13:45:00.123456789"},
        {{2024, 1, 31, 13, 45, 0, 1000}, ' ', "2024-01-31 13:45:00.000001"},
        {{2024, 3, 1, 8, 30, 0, 250000000}, 'T', "2024-03-01T08:30:00.250"},
        {{999, 1, 2, 3, 4, 5, 0}, ' ', "0999-01-02 03:04:05"},
        {{0, 1, 1, 0, 0, 0, 0}, ' ', "0000-01-01 00:00:00"},
        {{9999, 12, 31, 23, 59, 59, 0}, ' ', "9999-12-31 23:59:59"},
        {{10000, 1, 1, 0, 0, 0, 0}, ' ', "+10000-01-01 00:00:00"},
        {{-1, 1, 1, 0, 0, 0, 0}, ' ', "-0001-01-01 00:00:00"},
        {{-12345, 1, 1, 0, 0, 0, 0}, ' ', "-12345-01-01 00:00:00"},
        {{std::numeric_limits<int32_t>::min(), 1, 1, 0, 0, 0, 0}, ' ', "-2147483648-01-01 00:00:00"},
        {{2016, 12, 31, 23, 59, 59, 1000000000}, 'T', "2016-12-31T23:59:60"},
        {{2016, 12, 31, 23, 59, 59, 1500000000}, ' ', "2016-12-31 23:59:60.500"},
        {{2016, 12, 31, 23, 59, 59, 1000000007}, ' ', "2016-12-31 23:59:60.000000007"},
    };
    for (const auto& c : cases) check_text(datetime_text(c.dt, c.sep), c.text, "append_datetime");
}

// Empty and String share 's', and Integer and Number share 'n', so the type code cannot tell those
// pairs apart.
void test_cell_values() {
    const struct {
        ValueTag tag;
        char code;
    } codes[] = {
        {ValueTag::Empty, 's'}, {ValueTag::String, 's'}, {ValueTag::Number, 'n'},
        {ValueTag::Integer, 'n'}, {ValueTag::Bool, 'b'}, {ValueTag::DateTime, 'd'},
    };
    for (const auto& c : codes) check(type_code(c.tag) == c.code, std::string("type_code ") + c.code);

    // Classification and the text form of the result.
    const struct {
        std::string_view text;
        ValueTag tag;
        std::string_view text_form;
    } cases[] = {
        {"true", ValueTag::Bool, "true"},
        {"True", ValueTag::Bool, "true"},
        {"tRuE", ValueTag::Bool, "true"},
        {"FALSE", ValueTag::Bool, "false"},
        {"fal\u017Fe", ValueTag::Bool, "false"},
        {"", ValueTag::Empty, ""},
        {"007", ValueTag::Integer, "7"},
        {"-0", ValueTag::Integer, "0"},
        {"+12", ValueTag::Integer, "12"},
        {"-2147483648", ValueTag::Integer, "-2147483648"},
        {"2147483648", ValueTag::Number, "2147483648"},
        {"12.0", ValueTag::Number, "12"},
        {"-0.0", ValueTag::Number, "-0"},
        {"1.5e3", ValueTag::Number, "1500"},
        {"1e400", ValueTag::Number, "inf"},
        {"-Infinity", ValueTag::Number, "-inf"},
        {"nan", ValueTag::Number, "NaN"},
        {".5", ValueTag::Number, "0.5"},
        {"2024-01-31 13:45:00", ValueTag::DateTime, "2024-01-31 13:45:00"},
        {"0000-02-29 00:00:00", ValueTag::DateTime, "0000-02-29 00:00:00"},
        {"2024-02-30 00:00:00", ValueTag::String, "2024-02-30 00:00:00"},
        {"2024-01-31T13:45:00", ValueTag::String, "2024-01-31T13:45:00"},
        {"2024-01-31", ValueTag::String, "2024-01-31"},
        {" 12", ValueTag::String, " 12"},
        {"1,5", ValueTag::String, "1,5"},
        {"yes", ValueTag::String, "yes"},
        {"truth", ValueTag::String, "truth"},
        {"Straße", ValueTag::String, "Straße"},
    };
    for (const auto& c : cases) {
        const CellValue v = classify_text(c.text);
        check(tag_of(v) == c.tag, "classify_text(" + show(c.text) + ") tag " + std::to_string(int(tag_of(v))));
        check_text(text_form(v), c.text_form, "text form of classify_text(" + show(c.text) + ")");
    }

    // Values keep what was read, and a String borrows the input.
    check(std::get<bool>(classify_text("TRUE")) && !std::get<bool>(classify_text("false")), "bool values");
    check(std::get<int32_t>(classify_text("-42")) == -42, "integer value");
    check(std::get<double>(classify_text("2.5")) == 2.5, "number value");
    check(std::get<DateTime>(classify_text("2024-02-29 23:59:59")) == DateTime{2024, 2, 29, 23, 59, 59, 0},
          "datetime value");
    const std::string input = "some text";
    const CellValue s = classify_text(input);
    // A String keeps a view into the classified text (same data pointer), so that text must
    // outlive the value.
    check(std::get<std::string_view>(s).data() == input.data() && std::get<std::string_view>(s).size() == input.size(),
          "a String borrows the classified text");

    // These values are built directly rather than classified, so each text form is checked apart
    // from classification.
    const struct {
        CellValue value;
        std::string_view text;
    } forms[] = {
        {CellValue(Empty{}), ""},
        {CellValue(std::in_place_type<std::string_view>, "abc"), "abc"},
        {CellValue(std::in_place_type<double>, 1e20), "100000000000000000000"},
        {CellValue(std::in_place_type<int32_t>, std::numeric_limits<int32_t>::min()), "-2147483648"},
        {CellValue(std::in_place_type<bool>, false), "false"},
        {CellValue(DateTime{2024, 1, 31, 13, 45, 0, 500000000}), "2024-01-31 13:45:00.500"},
    };
    for (const auto& f : forms) {
        std::string out = ">";
        // The ">" prefix shows that append_text_form adds to what the string already holds.
        append_text_form(out, f.value);
        check_text(out, ">" + std::string(f.text), "append_text_form");
    }
}

}  // namespace

// Writers keep two counters equal under the write lock; readers must never
// see them differ, and no increment may be lost.
void test_rw_lock() {
    // Writers bump a and b in two separate steps under one write guard. A reader can see them
    // differ only if a read guard overlaps a write guard.
    struct Pair {
        long a = 0, b = 0;
    };
    // Every thread below works on this one shared value through its read and write guards.
    Shared<Pair> shared = Shared<Pair>::make();
    constexpr int kWriters = 3, kReaders = 3, kRounds = 20000;
    std::atomic<long> torn{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // The guard lives for the whole loop body, so both increments happen under the
                // same hold.
                auto g = shared.write();
                ++g->a;
                if (i % 97 == 0) std::this_thread::yield();  // hold it long enough to make others sleep
                ++g->b;
            }
        });
    for (int r = 0; r < kReaders; ++r)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                auto g = shared.read();
                // torn is atomic because all three readers add to it at the same time.
                if (g->a != g->b) ++torn;
            }
        });
    for (auto& t : threads) t.join();
    // After the joins, each counter must be 3 × 20000 = 60000, so no increment was lost.
    auto g = shared.read();
    check(torn == 0 && g->a == long(kWriters) * kRounds && g->b == g->a,
          "reader-writer lock: " + std::to_string(torn.load()) + " torn reads, " + std::to_string(g->a) +
              " increments");
}

// The cell table against a std::map: random filings, replacements, lookups
// and refilings (dropping and renumbering), with the dense arrays in filing
// order.
void test_cell_table() {
    // Keys come from 300 rows and 40 columns, so repeats of a key are frequent and every path
    // below is taken many times.
    std::mt19937_64 rng(11);
    std::vector<CellHandle> probes;  // keeps every record alive, so identities stay unique
    CellTable table;
    // The model maps each key to the identity of the cell filed there, and order holds the keys in
    // the order they were first filed.
    std::map<uint64_t, const void*> expected;
    std::vector<uint64_t> order;  // keys in filing order
    // Keys are packed coordinates, so a row-based refile can unpack, change and repack them.
    auto key_of = [&] { return Coordinate{uint32_t(rng() % 300), uint16_t(rng() % 40)}.packed(); };
    for (int round = 0; round < 20000; ++round) {
        const uint64_t key = key_of();
        // op 0–4 finds or files, 5–6 files a replacement, 7–8 looks up. op 9 refiles only on
        // rounds where round % 50 == 9, so refiles are rare.
        const unsigned op = unsigned(rng() % 10);
        if (op < 5) {
            // The cell from the factory is what gets filed when the key is new. created must match
            // the model.
            auto [cell, created] = table.find_or_file(key, [&] { return CellHandle::make(Coordinate::unpack(key)); });
            check(created == !expected.count(key), "find_or_file reports a new cell exactly when none was filed");
            if (created) {
                expected[key] = cell.identity();
                order.push_back(key);
                probes.push_back(cell);
            }
            check(cell.identity() == expected[key], "find_or_file gives the filed cell");
        } else if (op < 7) {
            CellHandle cell = CellHandle::make(Coordinate::unpack(key));
            // Filing over an existing key replaces the cell but keeps the key's place in filing
            // order, so order grows only for new keys.
            if (!expected.count(key)) order.push_back(key);
            expected[key] = cell.identity();
            probes.push_back(cell);
            table.file(key, std::move(cell));
        } else if (op < 9) {
            const auto found = table.find(key);
            check(found.has_value() == (expected.count(key) == 1), "find answers for filed keys only");
            if (found) check(found->share().identity() == expected[key], "find gives the filed cell");
        } else if (round % 50 == 9) {
            // Drop one row, move the rows behind it back by one.
            const uint32_t row = uint32_t(rng() % 300);
            // The callback gives each key its new key, or nullopt to drop it. This one drops a row
            // and moves every later row up by one.
            table.refile([&](uint64_t k, CellRef) -> std::optional<uint64_t> {
                Coordinate at = Coordinate::unpack(k);
                if (at.row == row) return std::nullopt;
                if (at.row > row) --at.row;
                return at.packed();
            });
            std::map<uint64_t, const void*> moved;
            std::vector<uint64_t> moved_order;
            // The model replays the same renumbering over order, so the table is expected to keep
            // the relative filing order of the cells that remain.
            for (uint64_t k : order) {
                Coordinate at = Coordinate::unpack(k);
                if (at.row == row) continue;
                if (at.row > row) --at.row;
                moved[at.packed()] = expected[k];
                moved_order.push_back(at.packed());
            }
            expected = std::move(moved);
            order = std::move(moved_order);
        }
    }
    check(table.size() == expected.size(), "table size");
    // keys() and cells() are parallel arrays in filing order, checked entry by entry against the
    // model.
    check(std::vector<uint64_t>(table.keys().begin(), table.keys().end()) == order, "keys in filing order");
    bool same = true;
    for (size_t i = 0; i < order.size(); ++i) same &= table.cells()[i].share().identity() == expected[order[i]];
    check(same, "cells beside their keys");
    // A moved table keeps working: its index still reads its keys.
    CellTable moved = std::move(table);
    bool found_all = true;
    for (const auto& [k, id] : expected) found_all &= moved.find(k) && moved.find(k)->share().identity() == id;
    check(found_all, "lookups after a move");
    moved.file(Coordinate{999, 1}.packed(), CellHandle::make(Coordinate{999, 1}));
    check(moved.find(Coordinate{999, 1}.packed()).has_value() && moved.size() == expected.size() + 1,
          "filing after a move");
    moved = CellTable();

    // Filed all at once in ascending order: no index, lookups search the
    // keys, until a later filing builds the index.
    std::vector<std::pair<uint64_t, CellHandle>> ascending;
    // Rows 1, 4, …, 2998 in column 2: 1000 keys, already ascending.
    for (uint32_t r = 1; r <= 3000; r += 3)
        ascending.emplace_back(Coordinate{r, 2}.packed(), CellHandle::make(Coordinate{r, 2}));
    CellTable sorted;
    sorted.file_ascending(ascending);
    bool lookups = sorted.keys_ascend() && sorted.size() == 1000;
    // From row 0 to 3001 the lookup must succeed exactly for rows with r % 3 == 1 below 3000, so
    // misses on both sides of the range are covered.
    for (uint32_t r = 0; r <= 3001; ++r)
        lookups &= sorted.find(Coordinate{r, 2}.packed()).has_value() == (r % 3 == 1 && r < 3000);
    check(lookups, "lookups in a table filed in ascending order");
    // Row 2 falls between rows 1 and 4, so the keys stop ascending. Row 4 is already filed and is
    // replaced, so the size becomes 1001, not 1002.
    sorted.file(Coordinate{2, 2}.packed(), CellHandle::make(Coordinate{2, 2}));
    sorted.file(Coordinate{4, 2}.packed(), CellHandle::make(Coordinate{4, 2}));  // replaces
    lookups = !sorted.keys_ascend() && sorted.size() == 1001;
    for (uint32_t r = 0; r <= 3001; ++r)
        lookups &= sorted.find(Coordinate{r, 2}.packed()).has_value() == ((r % 3 == 1 && r < 3000) || r == 2);
    check(lookups, "lookups once filing out of order has built the index");
    check(moved.size() == 0 && !moved.find(Coordinate{999, 1}.packed()), "an assigned empty table is empty");

    // Filed one by one in row-major order, as a sheet written row by row:
    // appends without an index, lookups in the keys (a cell asked for again
    // too); the first new key below the last one builds the index without
    // losing a cell.
    CellTable rows;
    std::vector<const void*> ids;
    // 40 rows × 15 odd columns = 600 cells, each filed after the previous one in row-major order.
    for (uint32_t r = 1; r <= 40; ++r)
        for (uint16_t c = 1; c <= 30; c += 2) {
            auto [cell, created] = rows.find_or_file(Coordinate{r, c}.packed(), [&] {
                return CellHandle::make(Coordinate{r, c});
            });
            // lookups still carries the result of the checks above, so this check passes only if
            // those passed too.
            lookups = lookups && created;
            ids.push_back(cell.identity());
        }
    // ids[i] is the cell at row i / 15 + 1 and column i % 15 · 2 + 1. The even column beside each
    // cell must stay empty, which catches a lookup that returns a neighbour.
    auto same_cells = [&](const CellTable& t) {
        bool ok = t.size() >= ids.size();
        for (size_t i = 0; ok && i < ids.size(); ++i) {
            const Coordinate at{uint32_t(i / 15 + 1), uint16_t(i % 15 * 2 + 1)};
            const auto found = t.find(at.packed());
            ok = found && found->share().identity() == ids[i] && !t.find(Coordinate{at.row, uint16_t(at.column + 1)}.packed());
        }
        return ok;
    };
    check(lookups && rows.keys_ascend() && rows.size() == 600 && same_cells(rows), "a table filed row by row");
    // Row 7, column 5 is index 6·15 + 2 = 92. Its factory returns an empty handle, which must
    // never be filed, because the cell already exists.
    auto [again, created_again] = rows.find_or_file(Coordinate{7, 5}.packed(), [] { return CellHandle(); });
    check(!created_again && again.identity() == ids[6 * 15 + 2] && rows.keys_ascend() && same_cells(rows),
          "a filed cell asked for again");
    // Row 3, column 2 sorts before the last key filed (row 40), so this filing leaves row-major
    // order.
    auto [early, created_early] = rows.find_or_file(Coordinate{3, 2}.packed(), [] {
        return CellHandle::make(Coordinate{3, 2});
    });
    check(created_early && !rows.keys_ascend() && rows.size() == 601 &&
              rows.find(Coordinate{3, 2}.packed())->share().identity() == early.identity(),
          "a cell filed out of order");
    // Refiling keeps row-major keys without an index and finds them all.
    rows.refile([](uint64_t k, CellRef) -> std::optional<uint64_t> {
        return k == Coordinate{3, 2}.packed() ? std::nullopt : std::optional<uint64_t>(k);
    });
    check(rows.keys_ascend() && rows.size() == 600 && same_cells(rows), "a refiled table back in row-major order");
}

// The one-pass reading of plain numbers gives what the two full parsers
// give, over random texts of digits, signs, points and exponents.
void test_plain_numbers() {
    std::mt19937_64 rng(7);
    // The first 38 characters of the alphabet are all digits. Only a text's first character can
    // therefore be a sign, point, e or space.
    const std::string_view alphabet = "0123456789012345678901234567890123456789+-.e ";
    std::vector<std::string> texts = {"0", "-0", "+5", "007", "2147483647", "-2147483648", "2147483648",
                                      "0000000000007", "1.", ".5", "-.5", ".", "+.", "123456789012345",
                                      "1234567890.12345", "1234567890.123456", "0.000000000000001"};
    for (int i = 0; i < 300000; ++i) {
        std::string t;
        const size_t n = rng() % 19;
        for (size_t j = 0; j < n; ++j) t += alphabet[rng() % (j == 0 ? alphabet.size() : 38)];
        texts.push_back(std::move(t));
    }
    int plain = 0, wrong = 0;
    std::string first;
    for (const std::string& t : texts) {
        int32_t integer = 0, by_int = 0;
        double number = 0, by_float = 0;
        // The one-pass reader may decline (None) without error, but whatever it does read must
        // equal what parse_int32 gives or, failing that, parse_decimal_float.
        const PlainNumber kind = read_plain_number(t, integer, number);
        const bool is_int = parse_int32(t, by_int);
        const bool is_float = !is_int && parse_decimal_float(t, by_float);
        bool ok = true;
        if (kind == PlainNumber::Integer) ok = is_int && integer == by_int;
        if (kind == PlainNumber::Number) ok = is_float && same_bits(number, by_float);
        plain += kind != PlainNumber::None;
        if (!ok && wrong++ == 0) first = show(t);
    }
    // At least 50000 of the texts must be read, so a reader that always declines cannot pass.
    check(wrong == 0 && plain > 50000, "plain numbers: " + std::to_string(wrong) + " differ from the full parsers (first " +
                                            first + "), " + std::to_string(plain) + " read");
}

// A match attempt that fails at run time counts as no match, also when the
// same subject comes again (answered from memory), and never for another
// pattern over that subject.
void test_failed_match_memory() {
    // Forty a's and a '!' against a nested repetition make the engine backtrack until it gives up
    // instead of answering. That failure must read as no match.
    const std::string hostile = std::string(40, 'a') + "!";
    auto compiled = Pattern::compile("^(a+)+$", false);
    const Pattern& p = std::get<Pattern>(compiled);
    bool same = true;
    // Three rounds: the later ones are answered from the remembered failure, while a different
    // subject still gets a real match.
    for (int round = 0; round < 3; ++round) same &= !p.matches(hostile) && p.matches("aaa");
    check(same, "a failing subject stays unmatched, other subjects still match");
    // The remembered failure belongs to a pattern and a subject together, so another pattern over
    // the same subject must still be run.
    auto other = Pattern::compile("!$", false);
    check(std::get<Pattern>(other).matches(hostile), "another pattern over a remembered subject matches");
    check(!p.matches(hostile), "the first pattern still fails on it");
}

// Patterns are kept by text and case rule, the least recently used giving
// way; texts over 1 KiB and patterns whose code is large are not kept.
void test_kept_patterns() {
    // std::get throws if compiling failed, which main reports as the test stopping.
    auto shared = [](std::string_view text, bool caseless) {
        return std::get<std::shared_ptr<const Pattern>>(Pattern::shared(text, caseless));
    };
    const auto first = shared("kept-0$", true);
    check(shared("kept-0$", true) == first, "the same text and case rule give the kept pattern");
    check(shared("kept-0$", false) != first, "the other case rule compiles its own");
    check(shared("kept-0$", false)->matches("KEPT-0") == false && first->matches("KEPT-0"),
          "each answers by its own case rule");
    const std::string long_text = std::string(1025, 'x');
    // A text of 1025 bytes is not kept, so two requests compile two separate patterns.
    check(shared(long_text, true) != shared(long_text, true), "a text over 1 KiB is not kept");
    // Group repeats are compiled out, so the code grows with the count: from
    // about 140 KiB to about 300 KiB here (the pattern engine's version and
    // JIT decide), and a pattern is kept exactly when it is within 256 KiB.
    bool kept_rule = true;
    // n runs from 90 to 190 in steps of 20. Whichever side of 256 KiB each pattern's code lands
    // on, the second request must return the same object exactly when the code is within the
    // limit.
    for (int n = 90; n <= 190; n += 20) {
        const std::string text = "(?:[a-z]+\\d*(?:x|y|z)*\\w{2,5}){1," + std::to_string(n) + "}";
        const auto p = shared(text, true);
        kept_rule &= (shared(text, true) == p) == (p->code_bytes() <= 256 * 1024);
    }
    check(kept_rule, "a pattern is kept when its code is at most 256 KiB");
    // After sixteen more patterns, "kept-0$" has given way, and a new request compiles it again.
    for (int i = 1; i <= 16; ++i) shared("kept-" + std::to_string(i) + "$", true);
    check(shared("kept-0$", true) != first, "sixteen newer patterns push the oldest out");
}

// Cell blocks come from a shared pool: blocks handed out at the same time
// never overlap, also while other threads release theirs.
void test_cell_pool() {
    // Each thread tags its cells with its own index as the column. A block handed to two threads
    // at once would end up with another thread's column.
    constexpr int kThreads = 4, kRounds = 20000;
    std::atomic<long> clobbered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::vector<CellHandle> held;
            for (int i = 0; i < kRounds; ++i) {
                held.push_back(CellHandle::make(Coordinate{uint32_t(i), uint16_t(t)}));
                // Every third round drops one held cell, so blocks go back to the pool while other
                // threads are still asking for new ones.
                if (i % 3 == 0) held.erase(held.begin() + (i % held.size()));
            }
            for (const CellHandle& c : held)
                if (c.read()->column() != t) ++clobbered;
        });
    for (auto& t : threads) t.join();
    check(clobbered == 0, "cell pool: " + std::to_string(clobbered.load()) + " blocks shared between threads");
}

// Styles: one entry per distinct text, shared by the cells that carry it and
// freed with the last of them; a text that finds the table full stays with
// its cell; counts from several threads add up.
void test_style_table() {
    // The style table is shared by the whole process and may already hold entries, so every count
    // here is relative to base.
    const size_t base = StyleTable::size();
    auto style_of = [](const CellHandle& c) { return c.read()->style().value_or("<none>"); };
    {
        CellHandle a = CellHandle::make(Coordinate{1, 1}), b = CellHandle::make(Coordinate{1, 2});
        a.write()->set_style("header");
        b.write()->set_style("header");
        check(StyleTable::size() == base + 1 && style_of(a) == "header" && style_of(b) == "header",
              "style table: one entry for a text two cells carry");
        // "header" is still held by a, so the size rises by one for "label".
        b.write()->set_style("label");
        check(StyleTable::size() == base + 2 && style_of(a) == "header" && style_of(b) == "label",
              "style table: a new style replaces the old one");
        CellHandle c = CellHandle::make(Coordinate{1, 3});
        c.write()->set_style("");
        // Setting a style leaves the cell's data type alone: an empty cell still reports "s".
        check(style_of(c) == "" && c.read()->data_type() == "s", "style table: the empty text is a style");
        check(!a.read()->plain(), "a styled cell is not plain");
    }
    // Leaving the block destroys a, b and c, which must release every entry they held.
    check(StyleTable::size() == base, "style table: entries go with their last cell");

    // Fill the table: the cell that comes then keeps its text itself.
    std::vector<uint16_t> held;
    // Calling acquire directly fills every index still free, each under a distinct text, and keeps
    // the indices so they can be released later.
    for (size_t i = base; i < StyleTable::kCapacity; ++i) held.push_back(StyleTable::acquire("fill " + std::to_string(i)));
    check(std::count(held.begin(), held.end(), StyleTable::kNone) == 0, "style table: room for every index");
    check(StyleTable::acquire("one too many") == StyleTable::kNone, "style table: a full table takes no more");
    {
        CellHandle overflow = CellHandle::make(Coordinate{2, 1}, CellValue(int32_t(5)));
        // With no free index, the cell keeps its style text itself, and its value is untouched.
        overflow.write()->set_style("one too many");
        check(style_of(overflow) == "one too many" && overflow.read()->value() == CellValue(int32_t(5)),
              "style table full: the cell keeps its style text");
        StyleTable::release(held.back());
        held.pop_back();
        overflow.write()->set_style("fits again");
        check(style_of(overflow) == "fits again", "style table: a freed index is used again");
    }
    for (uint16_t index : held) StyleTable::release(index);
    check(StyleTable::size() == base, "style table: empty again");

    std::vector<std::thread> threads;
    std::vector<std::vector<CellHandle>> cells(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each thread has its own cache. retain takes a count that adopt_style hands to the
            // cell, so clearing the cells must bring the table back to base.
            StyleCache cache;
            for (int i = 0; i < 5000; ++i) {
                CellHandle c = CellHandle::make(Coordinate{uint32_t(i), uint16_t(t)});
                const uint16_t index = cache.index(i % 2 ? "odd" : "even");
                StyleTable::retain(index);
                c.write()->adopt_style(index);
                cells[size_t(t)].push_back(std::move(c));
            }
        });
    for (auto& th : threads) th.join();
    // Index 7 is odd, so that cell carries "odd"; only the two texts were added to the table.
    check(StyleTable::size() == base + 2 && style_of(cells[3][7]) == "odd", "style table: shared by threads");
    cells.clear();
    check(StyleTable::size() == base, "style table: counts from several threads add up");
}

// The radix sort against std::sort, on keys spread over all 48 bits and on
// keys that vary in a few bytes only (passes are skipped).
void test_sort_by_coordinate() {
    std::mt19937_64 rng(7);
    // The masks spread keys over all 48 bits, over two separate fields, and over one byte only.
    // The last two leave most byte positions constant, so passes over them are skipped.
    for (uint64_t mask : {0xFFFFFFFFFFFFull, 0x0000FFFF00FFull, 0xFF000000ull}) {
        for (size_t n : {size_t(10), size_t(5000), size_t(200000)}) {
            CoordinateEntries<uint32_t> entries;
            std::vector<uint64_t> seen;
            for (size_t i = 0; i < n; ++i) {
                uint64_t key = rng() & mask;
                // The value is the position in the input, so comparing with std::stable_sort also
                // proves that equal keys keep their input order.
                entries.emplace_back(key, uint32_t(i));
                seen.push_back(key);
            }
            auto reference = entries;
            std::stable_sort(reference.begin(), reference.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            sort_by_coordinate(entries);
            check(entries == reference, "sort_by_coordinate of " + std::to_string(n) + " keys under mask " +
                                            std::to_string(mask) + " matches a stable sort");
        }
    }
}


// first_match and ordered_filter against a sequential loop, on random
// inputs of every size class, with one thread and with many: the results
// depend on positions only.
void test_parallel_primitives() {
    std::mt19937_64 rng(3);
    for (unsigned threads : {1u, 2u, 8u}) {
        // The worker limit changes for each thread count and is set back to 0 at the end, the
        // value the later tests run with.
        set_worker_limit(threads);
        for (size_t n : {size_t(0), size_t(1), size_t(2047), size_t(2048), size_t(5000), size_t(300000)}) {
            // Density 0 has no hit, -1 exactly one hit at a random place, 0.001 has sparse hits
            // and 0.5 dense ones.
            for (double density : {0.0, -1.0, 0.001, 0.5}) {
                std::vector<char> hit(n, 0);
                // The n > 0 guard avoids a modulo by zero when the input is empty.
                if (density < 0 && n > 0) hit[rng() % n] = 1;  // a single match somewhere
                else
                    for (auto& h : hit) h = std::uniform_real_distribution<double>(0, 1)(rng) < density;
                std::optional<size_t> first;
                std::vector<size_t> all;
                for (size_t i = 0; i < n; ++i)
                    if (hit[i]) {
                        if (!first) first = i;
                        all.push_back(i);
                    }
                const std::string what = " of " + std::to_string(n) + " with density " + std::to_string(density) +
                                         " on " + std::to_string(threads) + " threads";
                // The predicate must run exactly *first times below the match, so a hit found on
                // another thread cannot be returned before every earlier index has been cleared.
                std::atomic<size_t> examined_before_first{0};
                auto found = first_match(n, [&](size_t i) {
                    if (first && i < *first) ++examined_before_first;
                    return hit[i] != 0;
                });
                check(found == first, "first_match" + what);
                if (first)
                    check(examined_before_first == *first, "first_match examines everything before the match" + what);
                check(ordered_filter(n, [&](size_t i) { return hit[i] != 0; }) == all, "ordered_filter" + what);
                // Must return the mapped values in index order, exactly as the sequential loop
                // collected them.
                auto texts = ordered_filter_map<std::string>(n, [&](size_t i) -> std::optional<std::string> {
                    if (!hit[i]) return std::nullopt;
                    return std::to_string(i);
                });
                bool same = texts.size() == all.size();
                for (size_t k = 0; same && k < all.size(); ++k) same = texts[k] == std::to_string(all[k]);
                check(same, "ordered_filter_map" + what);
            }
        }
    }
    set_worker_limit(0);
}

// Every task of a job runs exactly once, whichever thread claims it, with
// ranges taken over from threads slowed by long tasks at the front, the
// back or every few tasks; a failing task's exception comes back and no
// task runs twice.
void test_task_claims() {
    // Writing the sum to a volatile keeps the busy loop from being removed, so long tasks really
    // take time.
    auto spin = [](unsigned rounds) {
        volatile unsigned sink = 0;
        for (unsigned r = 0; r < rounds; ++r) sink = sink + r;
    };
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
        set_worker_limit(threads);
        for (Claims claims : {Claims::Stretches, Claims::InOrder}) {
            for (size_t count : {size_t(1), size_t(2), size_t(3), size_t(9), size_t(64), size_t(257), size_t(3000)}) {
                for (int slow : {0, 1, 2, 3}) {  // none, the front quarter, the back quarter, every fifth
                    // One atomic counter per task, because tasks run on several threads at once.
                    std::vector<std::atomic<int>> runs(count);
                    run_tasks(
                        count,
                        [&](size_t i) {
                            runs[i].fetch_add(1);
                            // With fewer than four tasks, count / 4 is 0, so the front and back
                            // quarters contain no slow task.
                            const bool long_task = (slow == 1 && i < count / 4) ||
                                                   (slow == 2 && i >= count - count / 4) || (slow == 3 && i % 5 == 0);
                            spin(long_task ? 20000 : 50);
                        },
                        claims);
                    size_t wrong = 0;
                    for (auto& r : runs) wrong += r.load() != 1;
                    check(wrong == 0, "every task once: " + std::to_string(count) + " tasks, " +
                                          std::to_string(threads) + " workers, slow " + std::to_string(slow) +
                                          (claims == Claims::InOrder ? ", in order" : ", stretches"));
                }
            }
            // Task 300 throws. Its exception must reach the caller, it must have run once, and no
            // task may run twice. Tasks after it may or may not run.
            const size_t count = 500;
            std::vector<std::atomic<int>> runs(count);
            bool thrown = false;
            try {
                run_tasks(
                    count,
                    [&](size_t i) {
                        runs[i].fetch_add(1);
                        spin(2000);
                        if (i == 300) throw std::runtime_error("task 300");
                    },
                    claims);
            } catch (const std::runtime_error& e) {
                thrown = std::string(e.what()) == "task 300";
            }
            size_t twice = 0;
            for (auto& r : runs) twice += r.load() > 1;
            check(thrown && runs[300].load() == 1 && twice == 0,
                  "a failing task's exception comes back, no task runs twice, on " + std::to_string(threads));
        }
    }
    set_worker_limit(0);
}

void test_trim_white_space() {
    // ASCII white space plus every listed Unicode White_Space character. Two copies go before the
    // text and one after, and the space inside must stay.
    const char* spaces[] = {"\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680", "\u2000", "\u2005",
                            "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
    for (const char* sp : spaces) {
        const std::string padded = std::string(sp) + sp + "a b" + sp;
        check_text(std::string(trim_white_space(padded)), "a b", "trim " + show(sp));
    }
    // Neither zero-width space, U+180E nor U+200B is White_Space; a lone
    // continuation byte is not half of a space.
    for (const char* kept : {"\u200B", "\u180E", "\uFEFF", "\xA0", "\xE2\x80"})
        check_text(std::string(trim_white_space(kept)), kept, "trim keeps " + show(kept));
    // Text made only of white space trims to nothing.
    check_text(std::string(trim_white_space(" \u3000 ")), "", "trim of white space only");
}

// Despite its name, this gives the text form of any cell value, not only of numbers.
std::string number_text_of(const CellValue& v) {
    std::string s;
    append_text_form(s, v);
    return s;
}

// Patterns that claim they cannot match a number's text never match one,
// over a wide sample of number texts; the claim is made where it should be.
void test_number_skip() {
    std::mt19937_64 rng(11);
    // The samples are random bit patterns (NaNs, infinities, subnormals), multiples of 1/64
    // between -15625 and about 15625, and random int32 values, all in their text forms.
    std::vector<std::string> numbers = {"NaN", "inf", "-inf", "-0", "0", "100000000000000000000", "0.0000001"};
    for (int i = 0; i < 20000; ++i) {
        numbers.push_back(number_text_of(std::bit_cast<double>(rng())));
        numbers.push_back(number_text_of(double(int64_t(rng() % 2000000) - 1000000) / 64));
        numbers.push_back(number_text_of(int32_t(rng())));
    }
    struct Case {
        const char* pattern;
        bool caseless;
        // -1 cases are checked only for soundness: if such a pattern skips, it must still match no
        // number text.
        int expect;  // 1 skips, 0 must not skip, -1 either way
    };
    // Number texts never hold an exponent, so "e" and "E" may skip. "n" must not skip, because
    // "NaN" and "inf" contain n. Caseless "A" must not skip, because of NaN.
    const Case cases[] = {
        {"row 1[0-9]* col 20$", true, 1}, {"abc", true, 1}, {"[x-z]+", false, 1}, {"x|y", true, 1},
        {"1", true, 0}, {"\\d", true, 0}, {"n", false, 0}, {"N", true, 0}, {"INF", true, 0}, {"A", true, 0},
        {"", true, 0}, {"a*", true, 0}, {".", true, 0}, {"[^x]", true, 0}, {"(?=1)", true, 0},
        {"x|1", true, 0}, {"\\x{2D}", true, 0}, {"\\Q.\\E", true, 0}, {"(?<=1)x", true, -1},
        {"\u0130", true, -1}, {"\u0131", true, -1}, {"\u212A", true, -1}, {"(?-i)NAN", true, 0},
        {"e", true, 1}, {"E", true, 1}, {"^-?[0-9]+$", true, 0}, {"(?i:F)oo", false, -1}, {"[Ff]", false, 0},
    };
    for (const Case& c : cases) {
        auto compiled = Pattern::compile(c.pattern, c.caseless);
        const Pattern& p = std::get<Pattern>(compiled);
        const bool skips = !p.may_match_number_text();
        if (c.expect >= 0) check(skips == (c.expect == 1), std::string("number skip claimed for ") + show(c.pattern));
        if (!skips) continue;
        size_t wrong = 0;
        // Adds 1 for each number text the skipping pattern matches; any match proves the skip
        // wrong.
        for (const std::string& text : numbers) wrong += p.matches(text);
        check(wrong == 0, std::string("a skipping pattern matches no number text: ") + show(c.pattern));
    }
}

// Short decimals take a fast path; it must give the correctly rounded
// double, bit for bit the one the full conversion gives.
void test_short_decimals() {
    std::mt19937_64 rng(17);
    size_t wrong = 0;
    for (int i = 0; i < 200000; ++i) {
        std::string text = rng() % 2 ? "-" : "";
        // One to fifteen digits. point = 0 or point = digits gives no point at all, so whole
        // numbers are included.
        const int digits = 1 + int(rng() % 15), point = int(rng() % (digits + 1));
        for (int d = 0; d < digits; ++d) {
            if (d == point && d > 0) text += '.';
            text += char('0' + rng() % 10);
        }
        double fast = 0, full = 0;
        const bool ok = parse_decimal_float(text, fast);
        // from_chars gives the correctly rounded double, which the fast path must match bit for
        // bit.
        std::from_chars(text.data(), text.data() + text.size(), full);
        if (!ok || !same_bits(fast, full)) {
            if (++wrong < 5) std::printf("  %s: %s against %s\n", text.c_str(), show_double(fast).c_str(), show_double(full).c_str());
        }
    }
    check(wrong == 0, "short decimals convert to the correctly rounded double");
}

// Searches over random cells give what a plain loop over the formatted text
// forms gives, so skipping numbers and comparing them as doubles changes
// nothing.
void test_searches_against_formatted_texts() {
    std::mt19937_64 rng(5);
    std::vector<CellHandle> owned;
    // The words include padded text, a no-break space before a letter, and texts that look like
    // numbers or booleans but are Strings.
    const char* words[] = {"Row 1", " row 1 ", "ROW", "", "\u00A0x", "1.5", "42", "true", "NaN", "-0", "inf"};
    for (int i = 0; i < 20000; ++i) {
        const Coordinate at{uint32_t(rng() % 50), uint16_t(rng() % 8)};
        // Seven kinds: quarters from -25 to 24.75, int32 from -50 to 49, booleans, empty cells,
        // doubles with every exponent bit set (infinities or NaNs with random sign and payload),
        // and, for the last two kinds, words.
        switch (rng() % 7) {
            case 0: owned.push_back(CellHandle::make(at, CellValue(double(int64_t(rng() % 200) - 100) / 4))); break;
            case 1: owned.push_back(CellHandle::make(at, CellValue(int32_t(rng() % 100) - 50))); break;
            case 2: owned.push_back(CellHandle::make(at, CellValue(bool(rng() % 2)))); break;
            case 3: owned.push_back(CellHandle::make(at)); break;
            case 4: owned.push_back(CellHandle::make(at, CellValue(std::bit_cast<double>(rng() | 0x7FF0000000000000ull)))); break;
            default: owned.push_back(CellHandle::make(at, CellValue(std::string_view(words[rng() % 11])))); break;
        }
    }
    std::vector<CellRef> cells;
    std::vector<std::string> texts;
    for (const CellHandle& c : owned) {
        cells.push_back(c.borrow());
        // The reference is the text form of each cell's value, so expected results come from text
        // comparison alone.
        texts.push_back(number_text_of(c.read()->value()));
    }
    // The same searches over drafts: value texts with data_type "s" stay as
    // written, with "n" they are classified, and either way a search sees
    // the text form of what the draft stands for.
    std::vector<CellDraft> drafts;
    std::vector<std::string> draft_texts;
    for (size_t i = 0; i < texts.size(); ++i) {
        // Every third draft has type "s" and keeps its text as written. The others have "n", so
        // their texts are classified.
        const std::string_view type = i % 3 ? "n" : "s";
        // Drafts hold views into texts, which is not changed after this point.
        drafts.emplace_back(Coordinate{uint32_t(i), 1}, std::string_view(texts[i]), type, CellDraft::kNone);
        draft_texts.push_back(text_form(described_value(std::string_view(texts[i]), type)));
    }
    const DraftList draft_list{drafts, {}, {}};
    const CellList list(cells);
    // Since the expected lists come from exact comparison of trimmed texts, "42.0", "+25", "nan"
    // or "True" may find only cells whose text form is exactly that. Searching by number must not
    // widen the results.
    for (const char* needle : {"42", "42.0", "-12.5", "-0", "0", "NaN", "nan", "inf", "true", "True", "", " row 1",
                               "x", "1.5", "-inf", "25", "+25"}) {
        std::vector<size_t> expected, expected_drafts;
        for (size_t i = 0; i < texts.size(); ++i) {
            if (trim_white_space(texts[i]) == trim_white_space(needle)) expected.push_back(i);
            if (trim_white_space(draft_texts[i]) == trim_white_space(needle)) expected_drafts.push_back(i);
        }
        check(find_cells_by_str(list, needle) == expected, std::string("find_cells_by_str ") + show(needle));
        check(find_cells_by_str(draft_list, needle) == expected_drafts,
              std::string("find_cells_by_str over drafts ") + show(needle));
        const auto first = find_cell_by_str(list, needle);
        check(first == (expected.empty() ? std::nullopt : std::optional<size_t>(expected[0])),
              std::string("find_cell_by_str ") + show(needle));
    }
    // Every pattern is compiled caseless, the same way the searches are expected to use it.
    for (const char* regex : {"row", "^1", "5$", "n", "^$", "(?-i)ROW", "i", "-", "^-?\\d+$", "zzz"}) {
        auto compiled = Pattern::compile(regex, true);
        const Pattern& p = std::get<Pattern>(compiled);
        std::vector<size_t> expected, expected_drafts;
        for (size_t i = 0; i < texts.size(); ++i) {
            if (p.matches(texts[i])) expected.push_back(i);
            if (p.matches(draft_texts[i])) expected_drafts.push_back(i);
        }
        check(find_cells_by_regex(list, regex).value == expected, std::string("find_cells_by_regex ") + show(regex));
        check(find_cells_by_regex(draft_list, regex).value == expected_drafts,
              std::string("find_cells_by_regex over drafts ") + show(regex));
    }
    // A pattern that does not compile is reported through error, not by throwing.
    check(find_cells_by_regex(list, "(").error.has_value(), "a broken pattern is reported");
    // The offset refers to the text the two patterns are compiled into together, not to "(" on its
    // own.
    check(find_cells_multi_regex(list, "row", "(").error->message.find("offset 5") != std::string::npos,
          "pattern errors give the offset in the compiled text");
}


// ---------------------------------------------------------------------------

// Whether the pattern engine itself, called directly, finds `regex` (with
// "(?i)" before it) in `text`: the reference for the searches' own reading
// of the literals every match must contain.
bool engine_matches(std::string_view regex, std::string_view text) {
    // UTF and UCP make case-folding and classes work on Unicode characters, the reading the filter
    // has to agree with.
    const std::string source = "(?i)" + std::string(regex);
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), PCRE2_UTF | PCRE2_UCP,
                                  &code, &offset, nullptr);
    // A pattern that does not compile counts as not matching. Such patterns are skipped below
    // anyway.
    if (!c) return false;
    // One pair of offsets is enough, since only whether a match exists is wanted. A return of 0,
    // meaning too few offsets, still counts as a match.
    pcre2_match_data* d = pcre2_match_data_create(1, nullptr);
    const int rc = pcre2_match(c, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, d, nullptr);
    pcre2_match_data_free(d);
    pcre2_code_free(c);
    return rc >= 0;
}

// A text is ruled out only when it cannot match: over patterns whose
// literals sit among quantifiers, classes, groups, escapes, option settings
// and letters that match beyond ASCII, every answer equals the engine's.
void test_required_literals() {
    const char* patterns[] = {
        "row 1[0-9]* col 20$", "ab*c", "ab?c", "ab+c", "ab{0}c", "ab{0,1}c", "ab{2}c", "ab{,2}c", "a{b}c",
        "a{ 1 }c", "ab|cd", "(ab|cd)ef", "(?:x)yz", "(?x) a b c", "a(?x) b c", "(?-i)ABC", "(?i:A)BC",
        "\\Qa.b\\E", "a\\.b", "a\\x41c", "a\\101c", "\\bword\\b", "(*ACCEPT)abc", "a(*ACCEPT)bc", "[abc]de",
        "[]x]yz", "[^]]q", "a\\d+b", "sk", "KS", "mask", "(?<=ab)cd", "(?=ab)ab", "x(?#note)yz", "ab\\Kcd",
        "\\x{41}bc", "a\\N{U+42}c", "\\p{Lu}bc", "a.c", "^abc$", "ab\\", "a#b", "a b", "\u00e4bc", "a\u00c4c",
        "(a)\\1x", "ab*?c", "ab++c", "a{1,}?b", "ab)c", "((a)", "[[:alpha:]]bc", "\\cAbc", "\\g{1}ab",
        "1\\E?", "a\\Eb", "ab\\E*c", "a(?#c)?b", "a(?#c)b", "a(?i)?b", "a(?-i)b*", "a(?C)?b", "a(?s)b",
    };
    // The texts include long s and the Kelvin sign, which case-fold to s and k. They match ASCII
    // letters although they are not ASCII.
    const char* texts[] = {
        "Row 12 Col 20", "row 5 col 20", "ROW 1 COL 20", "ac", "abc", "abbc", "aBBc", "abcd", "cdef", "abef", "xyz",
        "XYZ", "abc d", "a b c", "ABC", "abc ", "a.b", "aXb", "aAc", "word", "a word!", "ab", "de", "]xyz", "q",
        "a1b", "a12b", "sk", "SK", "\u017Fk", "s\u212A", "ma\u017Fk", "MA\u017F\u212A", "abcd", "yz", "x yz",
        "cd", "A BC", "aBc", "ABc", "a#b", "a b", "\u00c4BC", "a\u00e4c", "aax", "a{b}c", "a{ 1 }c", "ab{,2}c",
        "", "\u212A", "ab\\", "\u0001bc", "AAbc", "1", "b", "c", "abc", "aab",
    };
    size_t checked = 0, ruled_out = 0;
    for (const char* regex : patterns) {
        auto compiled = Pattern::compile(regex, true);
        // Patterns the engine's own compiler rejects are skipped; every other pattern is tried on
        // every text.
        if (std::holds_alternative<PatternError>(compiled)) continue;
        const Pattern& p = std::get<Pattern>(compiled);
        for (const char* text : texts) {
            const bool expected = engine_matches(regex, text);
            ++checked;
            // rules_out may only say no where the engine finds no match, while matches must always
            // agree with the engine, ruled out or not.
            if (p.rules_out(text)) {
                ++ruled_out;
                check(!expected, "the literal filter rules out a match: " + show(regex) + " on " + show(text));
            }
            check(p.matches(text) == expected, "match of " + show(regex) + " on " + show(text));
        }
    }
    // More than a third of the pairs must be decided by the filter alone, so a filter that never
    // rules anything out cannot pass.
    check(checked > 2000 && ruled_out > checked / 3, "the literal filter decides most texts of the table");
    auto compiled = Pattern::compile("row 1[0-9]* col 20$", true);
    const Pattern& p = std::get<Pattern>(compiled);
    // "ROW 19 COL 205" holds both required literals but does not match. The filter only rules
    // texts out and is not a full match.
    check(p.rules_out("Row 12 Col 10") && p.rules_out("Row 2 Col 20") && !p.rules_out("ROW 19 COL 205"),
          "both runs of a pattern are required");

    // The letters the filter treats as matching beyond ASCII are all there
    // are: no other ASCII letter matches any character beyond ASCII.
    std::string beyond;
    // One text of every non-ASCII scalar value, over a million characters, searched once for each
    // ASCII letter.
    for (uint32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        append_utf8(beyond, cp);
    }
    std::string letters;
    for (char c = 'a'; c <= 'z'; ++c)
        if (engine_matches(std::string(1, c), beyond)) letters += c;
    // Only k and s may match any character beyond ASCII; the filter relies on that list being
    // complete.
    check_text(letters, "ks", "ASCII letters that match beyond ASCII when case is ignored");
}

namespace {

// Every test by name, in the order of a whole run. The first sees the
// pattern and case maps' first use; in a run of one test (`engine_tests
// NAME`, as CTest runs them) every test sees a fresh process.
struct NamedTest {
    const char* name;
    void (*run)();
};
// Lambdas without captures convert to plain function pointers. The zip and workbook entries pass
// check along to their suites.
const NamedTest kTests[] = {
    {"concurrent_first_use", [] { test_concurrent_first_use(); }},
    {"parallel_primitives", [] { test_parallel_primitives(); }},
    {"task_claims", [] { test_task_claims(); }},
    {"trim_white_space", [] { test_trim_white_space(); }},
    {"number_skip", [] { test_number_skip(); }},
    {"required_literals", [] { test_required_literals(); }},
    {"short_decimals", [] { test_short_decimals(); }},
    {"searches_against_formatted_texts", [] { test_searches_against_formatted_texts(); }},
    {"rw_lock", [] { test_rw_lock(); }},
    {"cell_pool", [] { test_cell_pool(); }},
    {"style_table", [] { test_style_table(); }},
    {"failed_match_memory", [] { test_failed_match_memory(); }},
    {"kept_patterns", [] { test_kept_patterns(); }},
    {"cell_table", [] { test_cell_table(); }},
    {"plain_numbers", [] { test_plain_numbers(); }},
    {"sort_by_coordinate", [] { test_sort_by_coordinate(); }},
    {"coordinates", [] { test_coordinates(); }},
    {"read_cell_reference", [] { test_read_cell_reference(); }},
    {"to_upper", [] { test_to_upper(); }},
    {"to_upper_against_python", [] { test_to_upper_against_python(); }},
    {"shortest_digits", [] { test_shortest_digits(); }},
    {"number_text", [] { test_number_text(); }},
    {"json_float", [] { test_json_float(); }},
    {"float_round_trips", [] { test_float_round_trips(); }},
    {"parse_decimal_float", [] { test_parse_decimal_float(); }},
    {"parse_int32", [] { test_parse_int32(); }},
    {"parse_datetime", [] { test_parse_datetime(); }},
    {"append_datetime", [] { test_append_datetime(); }},
    {"cell_values", [] { test_cell_values(); }},
    {"zip", [] { run_zip_tests(check); }},
    {"xlsx", [] { run_xlsx_tests(check); }},
};

}  // namespace

// engine_tests [NAME...] runs the named tests, or all of them;
// engine_tests --list prints the names, one a line.
int main(int argc, char** argv) {
    std::vector<const NamedTest*> chosen;
    // --list is honoured only as the sole argument. Given together with names, it is looked up as
    // a test name and ends with exit code 2.
    if (argc == 2 && std::string_view(argv[1]) == "--list") {
        for (const NamedTest& t : kTests) std::printf("%s\n", t.name);
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        auto it = std::find_if(std::begin(kTests), std::end(kTests),
                               [&](const NamedTest& t) { return std::string_view(argv[i]) == t.name; });
        // An unknown name stops the run before any test starts, with exit code 2 rather than the 1
        // used for failures.
        if (it == std::end(kTests)) {
            std::fprintf(stderr, "engine_tests: no test named %s (engine_tests --list names them)\n", argv[i]);
            return 2;
        }
        chosen.push_back(&*it);
    }
    // With no names given, every test runs in table order, concurrent_first_use first.
    if (chosen.empty())
        for (const NamedTest& t : kTests) chosen.push_back(&t);
    // Names run in the order given, and a name given twice runs twice.
    for (const NamedTest* t : chosen) {
        try {
            t->run();
        } catch (const std::exception& e) {
            check(false, std::string(t->name) + " stopped: " + e.what());
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    // The exit code is 0 only when no check failed, including checks made by the zip and workbook
    // suites.
    return failed == 0 ? 0 : 1;
}
