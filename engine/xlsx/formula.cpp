#include "formula.hpp"

#include <optional>

namespace tablomir::xlsx {

namespace {

constexpr int64_t kMaxRow = 1048576, kMaxColumn = 16384;

bool is_run_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '$' || c == ':' || c == '!' || c == '\\' || c == '?' || static_cast<unsigned char>(c) >= 0x80;
}

// One side of a reference: a cell (column and row), a whole column or a
// whole row; each part relative unless it has a "$".
struct Part {
    bool has_column = false, has_row = false;
    bool column_absolute = false, row_absolute = false;
    int64_t column = 0, row = 0;
};

std::optional<Part> read_part(std::string_view s) {
    Part p;
    size_t i = 0;
    if (i < s.size() && s[i] == '$' && i + 1 < s.size() && ((s[i + 1] | 0x20) >= 'a' && (s[i + 1] | 0x20) <= 'z')) {
        p.column_absolute = true;
        ++i;
    }
    size_t letters = 0;
    while (i < s.size() && (((s[i] | 0x20) >= 'a' && (s[i] | 0x20) <= 'z'))) {
        p.column = p.column * 26 + ((s[i] | 0x20) - 'a' + 1);
        ++i;
        ++letters;
    }
    if (letters > 3 || (p.column_absolute && letters == 0)) return std::nullopt;
    p.has_column = letters > 0;
    if (i < s.size() && s[i] == '$') {
        p.row_absolute = true;
        ++i;
    }
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (digits < 8) p.row = p.row * 10 + (s[i] - '0');
        ++i;
        ++digits;
    }
    if (i != s.size() || (p.row_absolute && digits == 0)) return std::nullopt;
    p.has_row = digits > 0;
    if (!p.has_column && !p.has_row) return std::nullopt;
    if ((p.has_column && (p.column < 1 || p.column > kMaxColumn)) || (p.has_row && (p.row < 1 || p.row > kMaxRow)))
        return std::nullopt;
    return p;
}

void append_column(std::string& out, int64_t column) {
    char buf[4];
    int n = 0;
    while (column > 0) {
        const int64_t d = column - 1;
        buf[n++] = char('A' + d % 26);
        column = d / 26;
    }
    while (n > 0) out += buf[--n];
}

// Moves one part; false when it leaves the sheet.
bool move(Part& p, int64_t rows, int64_t columns) {
    if (p.has_column && !p.column_absolute) p.column += columns;
    if (p.has_row && !p.row_absolute) p.row += rows;
    return !(p.has_column && (p.column < 1 || p.column > kMaxColumn)) && !(p.has_row && (p.row < 1 || p.row > kMaxRow));
}

void append_part(std::string& out, const Part& p) {
    if (p.has_column) {
        if (p.column_absolute) out += '$';
        append_column(out, p.column);
    }
    if (p.has_row) {
        if (p.row_absolute) out += '$';
        out += std::to_string(p.row);
    }
}

// The moved text of a reference ("A1", "$B$2:C7", "A:C", "3:4"), or
// nothing when `s` is not one.
std::optional<std::string> move_reference(std::string_view s, int64_t rows, int64_t columns) {
    const size_t colon = s.find(':');
    std::optional<Part> first = read_part(s.substr(0, colon));
    if (!first) return std::nullopt;
    std::optional<Part> second;
    if (colon != std::string_view::npos) {
        second = read_part(s.substr(colon + 1));
        // Both sides of a range are of one kind.
        if (!second || second->has_column != first->has_column || second->has_row != first->has_row)
            return std::nullopt;
    } else if (!(first->has_column && first->has_row)) {
        return std::nullopt;  // a lone column or row number is a name or a number
    }
    std::string out;
    if (!move(*first, rows, columns) || (second && !move(*second, rows, columns))) return std::string("#REF!");
    append_part(out, *first);
    if (second) {
        out += ':';
        append_part(out, *second);
    }
    return out;
}

}  // namespace

std::string translate_formula(std::string_view f, int64_t rows, int64_t columns) {
    std::string out;
    out.reserve(f.size() + 8);
    size_t i = 0;
    while (i < f.size()) {
        const char c = f[i];
        if (c == '"' || c == '\'') {
            // A text or a quoted sheet name: copied up to its closing quote
            // (a doubled quote stands for one).
            size_t j = i + 1;
            for (; j < f.size(); ++j)
                if (f[j] == c) {
                    if (j + 1 < f.size() && f[j + 1] == c) ++j;
                    else break;
                }
            out.append(f.substr(i, j + 1 - i));
            i = j + 1;
            continue;
        }
        if (c == '[') {
            // A table or external reference, brackets nesting.
            size_t j = i, depth = 0;
            for (; j < f.size(); ++j) {
                if (f[j] == '[') ++depth;
                else if (f[j] == ']' && --depth == 0) break;
            }
            out.append(f.substr(i, j + 1 - i));
            i = j + 1;
            continue;
        }
        if (c == '#') {
            // An error value such as #REF! or #N/A.
            size_t j = i + 1;
            while (j < f.size() && (is_run_char(f[j]) || f[j] == '/')) ++j;
            out.append(f.substr(i, j - i));
            i = j;
            continue;
        }
        if (!is_run_char(c)) {
            out += c;
            ++i;
            continue;
        }
        size_t j = i;
        while (j < f.size() && is_run_char(f[j])) ++j;
        const std::string_view run = f.substr(i, j - i);
        i = j;
        if (i < f.size() && f[i] == '(') {  // a function's name
            out.append(run);
            continue;
        }
        // A sheet prefix ("Sheet2!", "Jan:Mar!") stays; what follows it may
        // be a reference.
        const size_t bang = run.rfind('!');
        const std::string_view prefix = bang == std::string_view::npos ? std::string_view() : run.substr(0, bang + 1);
        const std::string_view body = run.substr(prefix.size());
        out.append(prefix);
        if (std::optional<std::string> moved = move_reference(body, rows, columns)) out += *moved;
        else out.append(body);
    }
    return out;
}

}  // namespace tablomir::xlsx
