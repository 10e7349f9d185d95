#include "writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "../parallel.hpp"
#include "../pool.hpp"
#include "../text.hpp"
#include "../utils.hpp"
#include "error.hpp"
#include "numbers.hpp"
#include "stylesheet.hpp"
#include "zip.hpp"

namespace tablomir::xlsx {

namespace {

constexpr uint32_t kMaxRow = 1048576;
constexpr uint16_t kMaxColumn = 16384;
constexpr uint32_t kMaxLevel = 7;
// Characters (UTF-16 code units) a cell's text may hold.
constexpr size_t kMaxTextUnits = 32767;
// Cells per piece of a worksheet's text, made and deflated as one task.
constexpr size_t kCellsPerPiece = 8192;

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kPackageRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kRelType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
constexpr std::string_view kTypePrefix = "application/vnd.openxmlformats-officedocument.";

[[noreturn]] void refuse(const std::string& message) { throw FileError(message); }

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string sheet_label(std::string_view name) { return "sheet " + quoted(name); }

std::string cell_label(std::string_view sheet, uint32_t row, uint16_t column) {
    std::string out = sheet_label(sheet) + ", ";
    if (row == 0 || column == 0)
        return out + "the cell at row " + std::to_string(row) + ", column " + std::to_string(column);
    return out + "cell " + letter_coordinate(row, column);
}

// ---- text ----

// What each byte of a text needs: nothing, an entity, an escape of its
// own (control characters XML cannot carry), or a look at what follows
// (an underscore that may start an escape's shape, the lead byte of
// U+FFFE and U+FFFF).
enum ByteClass : uint8_t { kPlain, kEntity, kControl, kLook };

constexpr std::array<uint8_t, 256> kTextClass = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = kControl;
    t['\t'] = kPlain;
    t['\n'] = kPlain;
    t['\r'] = kEntity;
    t['&'] = kEntity;
    t['<'] = kEntity;
    t['>'] = kEntity;
    t['_'] = kLook;
    t[0xEF] = kLook;
    return t;
}();

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

void append_escape(std::string& out, uint32_t unit) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const char text[] = {'_', 'x', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15],
                         kHex[unit & 15], '_'};
    out.append(text, sizeof text);
}

// Appends element text: markup characters as entities, a carriage return
// as a reference (which line-end normalisation leaves alone), characters
// XML cannot carry as the format's "_xHHHH_" escapes, and an underscore
// that starts such a shape escaped itself, so that a reader decodes the
// text back to exactly these bytes.
void append_text(std::string& out, std::string_view text) {
    size_t start = 0;
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        const auto c = uint8_t(text[i]);
        const uint8_t cls = kTextClass[c];
        if (cls == kPlain) continue;
        if (cls == kLook) {
            if (c == '_') {
                if (!(i + 6 < n && text[i + 1] == 'x' && is_hex(text[i + 2]) && is_hex(text[i + 3]) &&
                      is_hex(text[i + 4]) && is_hex(text[i + 5]) && text[i + 6] == '_'))
                    continue;
                out.append(text, start, i - start);
                append_escape(out, '_');
                start = i + 1;
                continue;
            }
            // 0xEF: U+FFFE and U+FFFF are not XML characters.
            if (!(i + 2 < n && uint8_t(text[i + 1]) == 0xBF && (uint8_t(text[i + 2]) & 0xFE) == 0xBE)) continue;
            out.append(text, start, i - start);
            append_escape(out, 0xFFFE | (uint8_t(text[i + 2]) & 1));
            start = i + 3;
            i += 2;
            continue;
        }
        out.append(text, start, i - start);
        start = i + 1;
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\r': out += "&#13;"; break;
            default: append_escape(out, c); break;
        }
    }
    out.append(text, start, n - start);
}

// Appends an attribute value (sheet names: no control characters).
void append_attribute(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
}

// Whether a <t> element needs xml:space="preserve" to keep the text's
// white space at its ends.
bool needs_preserve(std::string_view text) {
    if (text.empty()) return false;
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    return space(text.front()) || space(text.back());
}

// UTF-16 code units of UTF-8 text.
size_t utf16_units(std::string_view text) {
    size_t units = 0;
    for (char ch : text) {
        const auto c = uint8_t(ch);
        if ((c & 0xC0) != 0x80) ++units;
        if (c >= 0xF0) ++units;
    }
    return units;
}

template <class Int>
char* put_integer(char* p, Int value) {
    return std::to_chars(p, p + 24, value).ptr;
}

template <size_t N>
char* put(char* p, const char (&literal)[N]) {
    std::memcpy(p, literal, N - 1);
    return p + N - 1;
}

char* put_double(char* p, double value) { return std::to_chars(p, p + 32, value).ptr; }

void append_number(std::string& out, double value) {
    char buf[32];
    out.append(buf, size_t(put_double(buf, value) - buf));
}

void append_uint(std::string& out, uint64_t value) {
    char buf[24];
    out.append(buf, size_t(put_integer(buf, value) - buf));
}

// Column letters of every column of the grid, each padded to 4 bytes.
struct ColumnLetters {
    std::array<std::array<char, 4>, kMaxColumn + 1> letters{};
    std::array<uint8_t, kMaxColumn + 1> sizes{};
    ColumnLetters() {
        std::string s;
        for (uint32_t c = 1; c <= kMaxColumn; ++c) {
            s.clear();
            append_column_letters(s, uint16_t(c));
            std::memcpy(letters[c].data(), s.data(), s.size());
            sizes[c] = uint8_t(s.size());
        }
    }
};
const ColumnLetters& column_letters_table() {
    static const ColumnLetters table;
    return table;
}

std::string range_text(uint32_t r1, uint16_t c1, uint32_t r2, uint16_t c2) {
    std::string out = letter_coordinate(r1, c1);
    if (r1 != r2 || c1 != c2) out += ":" + letter_coordinate(r2, c2);
    return out;
}

// ---- the shared strings ----

// The distinct texts of String cells in order of first appearance, with
// their own copies (a cell's text may change while the book is written:
// its cell lock is held only while it is read).
class StringTable {
public:
    // The index of `text`, added when new.
    uint32_t add(std::string_view text) {
        auto it = index_.find(text);
        if (it != index_.end()) return it->second;
        const std::string_view kept = keep(text);
        const auto i = uint32_t(order_.size());
        order_.push_back(kept);
        index_.emplace(kept, i);
        return i;
    }
    // The index of a text added before; nothing for a text never added.
    std::optional<uint32_t> find(std::string_view text) const {
        auto it = index_.find(text);
        if (it == index_.end()) return std::nullopt;
        return it->second;
    }
    size_t size() const noexcept { return order_.size(); }
    std::string_view operator[](size_t i) const { return order_[i]; }
    uint64_t uses = 0;  // String cells written through the table

private:
    std::string_view keep(std::string_view text) {
        if (text.size() > kChunk / 4) {
            big_.push_back(std::make_unique<char[]>(text.size() + 1));
            std::memcpy(big_.back().get(), text.data(), text.size());
            return {big_.back().get(), text.size()};
        }
        if (chunks_.empty() || kChunk - used_ < text.size()) {
            chunks_.push_back(std::make_unique<char[]>(kChunk));
            used_ = 0;
        }
        char* at = chunks_.back().get() + used_;
        std::memcpy(at, text.data(), text.size());
        used_ += text.size();
        return {at, text.size()};
    }
    static constexpr size_t kChunk = size_t(1) << 16;
    std::vector<std::unique_ptr<char[]>> chunks_, big_;
    size_t used_ = 0;
    std::vector<std::string_view> order_;
    boost::unordered_flat_map<std::string_view, uint32_t> index_;
};

// ---- styles ----

// The cell formats of each distinct style text, for a cell holding a date
// and for one holding anything else; resolved before cells are written.
struct StyleFormats {
    uint32_t plain = 0, date = 0;
};

class StyleMap {
public:
    explicit StyleMap(Stylesheet& sheet) : sheet_(sheet) {
        none_ = {sheet_.resolve(std::nullopt, false), sheet_.resolve(std::nullopt, true)};
    }
    // Resolves `style` for cells (both kinds, so that a cell whose value
    // changes kind meanwhile still finds its formats).
    void add(std::string_view style) {
        if (map_.contains(style)) return;
        const std::string_view kept = keep(style);
        map_.emplace(kept, StyleFormats{sheet_.resolve(kept, false), sheet_.resolve(kept, true)});
    }
    StyleFormats none() const noexcept { return none_; }
    // The formats of a style text; those of no style for a text never added.
    StyleFormats find(std::string_view style) const {
        auto it = map_.find(style);
        return it == map_.end() ? none_ : it->second;
    }

private:
    std::string_view keep(std::string_view text) {
        texts_.push_back(std::make_unique<std::string>(text));
        return *texts_.back();
    }
    Stylesheet& sheet_;
    StyleFormats none_;
    std::vector<std::unique_ptr<std::string>> texts_;
    boost::unordered_flat_map<std::string_view, StyleFormats> map_;
};

// ---- one sheet ----

struct SheetPlan {
    const SheetRecord* record = nullptr;
    size_t index = 0;  // 1-based number of the sheet's parts
    // The cells in row-major order: the table's own arrays when its keys
    // ascend, a sorted copy of its references otherwise.
    std::span<const CellRef> cells;
    std::span<const uint64_t> keys;
    CoordinateEntries<CellRef> sorted;
    bool use_sorted = false;
    size_t count = 0;
    uint64_t key(size_t i) const { return use_sorted ? sorted[i].first : keys[i]; }
    CellRef cell(size_t i) const { return use_sorted ? sorted[i].second : cells[i]; }

    std::vector<RowDimension> rows;        // by row number
    std::vector<ColumnDimension> columns;  // by column number
    std::vector<MergeRange> merges;
    struct Comment {
        uint32_t row;
        uint16_t column;
        uint32_t author;
        std::string text;
    };
    std::vector<Comment> comments;  // row-major
    std::vector<std::string> authors;
    uint32_t min_row = 0, max_row = 0;
    uint16_t min_column = 0, max_column = 0;

    std::string part, rels_part, comments_part, vml_part;
};

struct Book {
    std::vector<SheetPlan> sheets;
    StringTable strings;
    bool date1904 = false;
};

void check_sheet_names(const std::vector<SheetPlan>& sheets) {
    std::vector<std::string> upper;
    upper.reserve(sheets.size());
    for (const SheetPlan& plan : sheets) {
        const SheetRecord& s = *plan.record;
        const std::string& name = s.name;
        if (name.empty()) refuse("a sheet has an empty name; a workbook file needs a name for every sheet");
        const size_t units = utf16_units(name);
        if (units > 31)
            refuse(sheet_label(name) + ": the name has " + std::to_string(units) +
                   " characters; sheet names have at most 31");
        for (char c : name) {
            if (std::strchr("[]:*?/\\", c) && c != '\0')
                refuse(sheet_label(name) + ": sheet names cannot hold any of []:*?/\\");
            if (uint8_t(c) < 0x20) refuse(sheet_label(name) + ": sheet names cannot hold control characters");
        }
        if (name.front() == '\'' || name.back() == '\'')
            refuse(sheet_label(name) + ": sheet names cannot begin or end with an apostrophe");
        if (s.sheet_state != "visible" && s.sheet_state != "hidden" && s.sheet_state != "veryHidden")
            refuse(sheet_label(name) + ": the state " + quoted(s.sheet_state) +
                   " is not visible, hidden or veryHidden");
        std::string u = to_upper(name);
        for (size_t i = 0; i < upper.size(); ++i)
            if (upper[i] == u)
                refuse(sheet_label(name) + ": another sheet is named " + quoted(sheets[i].record->name) +
                       "; sheet names must differ ignoring case");
        upper.push_back(std::move(u));
    }
}

void check_merges(SheetPlan& plan) {
    const std::string& name = plan.record->name;
    plan.merges = plan.record->merge_cells;
    for (const MergeRange& m : plan.merges) {
        const std::string label = sheet_label(name) + ", the merged range of rows " + std::to_string(m.start_row) +
                                  " to " + std::to_string(m.end_row) + ", columns " + std::to_string(m.start_col) +
                                  " to " + std::to_string(m.end_col);
        if (m.start_row == 0 || m.start_col == 0) refuse(label + ": rows and columns start at 1");
        if (m.end_row > kMaxRow || m.end_col > kMaxColumn)
            refuse(label + ": past the last row (1048576) or column (16384, XFD)");
        if (m.start_row > m.end_row || m.start_col > m.end_col) refuse(label + ": its start is past its end");
    }
    // Overlaps: by start row, each range against those still open.
    std::vector<size_t> order(plan.merges.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return plan.merges[a].start_row < plan.merges[b].start_row;
    });
    std::vector<size_t> open;
    for (size_t i : order) {
        const MergeRange& m = plan.merges[i];
        std::erase_if(open, [&](size_t j) { return plan.merges[j].end_row < m.start_row; });
        for (size_t j : open) {
            const MergeRange& o = plan.merges[j];
            if (o.start_col <= m.end_col && m.start_col <= o.end_col)
                refuse(sheet_label(name) + ": the merged ranges " +
                       range_text(o.start_row, o.start_col, o.end_row, o.end_col) + " and " +
                       range_text(m.start_row, m.start_col, m.end_row, m.end_col) + " overlap");
        }
        open.push_back(i);
    }
}

void check_dimensions(SheetPlan& plan) {
    const SheetRecord& s = *plan.record;
    const std::string label = sheet_label(s.name);
    const auto size_ok = [](double v) { return std::isfinite(v) && v >= 0; };
    if (!size_ok(s.default_height)) refuse(label + ": the default row height is not a size");
    if (!size_ok(s.default_width)) refuse(label + ": the default column width is not a size");
    for (const auto& [n, row] : s.row_dimensions) {
        const std::string where = label + ", row " + std::to_string(n);
        if (n == 0 || n > kMaxRow) refuse(where + ": rows are numbered 1 to 1048576");
        if (!size_ok(row.height)) refuse(where + ": the height is not a size");
        if (row.level > kMaxLevel) refuse(where + ": outline levels go up to 7");
        plan.rows.push_back(row);
    }
    for (const auto& [n, column] : s.column_dimensions) {
        const std::string where = label + ", column " + std::to_string(n);
        if (n == 0 || n > kMaxColumn) refuse(where + ": columns are numbered 1 to 16384");
        if (!size_ok(column.width)) refuse(where + ": the width is not a size");
        if (column.level > kMaxLevel) refuse(where + ": outline levels go up to 7");
        plan.columns.push_back(column);
    }
    std::sort(plan.rows.begin(), plan.rows.end(),
              [](const RowDimension& a, const RowDimension& b) { return a.row_num < b.row_num; });
    std::sort(plan.columns.begin(), plan.columns.end(),
              [](const ColumnDimension& a, const ColumnDimension& b) { return a.col_num < b.col_num; });
}

void collect_comments(SheetPlan& plan) {
    const SheetRecord& s = *plan.record;
    boost::unordered_flat_map<std::string, uint32_t> authors;
    for (const CommentHandle& handle : s.comments) {
        auto c = handle.read();
        if (c->row == 0 || c->column == 0 || c->row > kMaxRow || c->column > kMaxColumn)
            refuse(cell_label(s.name, c->row, c->column) + ": a comment outside the grid");
        auto [it, added] = authors.try_emplace(c->author, uint32_t(plan.authors.size()));
        if (added) plan.authors.push_back(c->author);
        plan.comments.push_back({c->row, c->column, it->second, c->text});
    }
    std::stable_sort(plan.comments.begin(), plan.comments.end(), [](const auto& a, const auto& b) {
        return a.row != b.row ? a.row < b.row : a.column < b.column;
    });
    for (size_t i = 1; i < plan.comments.size(); ++i)
        if (plan.comments[i].row == plan.comments[i - 1].row && plan.comments[i].column == plan.comments[i - 1].column)
            refuse(cell_label(s.name, plan.comments[i].row, plan.comments[i].column) +
                   ": two comments on one cell; a cell holds one");
}

bool is_error_text(std::string_view text) {
    static constexpr std::string_view kErrors[] = {"#NULL!", "#DIV/0!", "#VALUE!", "#REF!",
                                                   "#NAME?", "#NUM!",   "#N/A",    "#GETTING_DATA"};
    return std::find(std::begin(kErrors), std::end(kErrors), text) != std::end(kErrors);
}

// Whether a date and time has a serial number in the date system.
bool has_serial(const DateTime& dt, bool date1904) {
    if (dt.year > 9999) return false;
    if (date1904) return dt.year >= 1;
    return dt.year >= 1900 || (dt.year == 1899 && dt.month == 12 && dt.day == 31);
}

// The first pass over a sheet's cells: orders them, checks what the format
// cannot hold, adds texts to the shared strings and resolves styles.
void plan_cells(SheetPlan& plan, Book& book, StyleMap& styles) {
    const SheetRecord& s = *plan.record;
    const CellTable& table = s.cells;
    plan.count = table.size();
    if (table.keys_ascend()) {
        plan.cells = table.cells();
        plan.keys = table.keys();
    } else {
        plan.use_sorted = true;
        plan.sorted.reserve(table.size());
        for_each_cell(table, [&](uint64_t key, CellRef cell) { plan.sorted.emplace_back(key, cell); });
        sort_by_coordinate(plan.sorted);
    }
    if (plan.count) {
        const Coordinate first = Coordinate::unpack(plan.key(0)), last = Coordinate::unpack(plan.key(plan.count - 1));
        plan.min_row = first.row;
        plan.max_row = last.row;
        plan.min_column = kMaxColumn;
        plan.max_column = 0;
    }
    Checkpoint checkpoint;
    std::string last_style;
    bool have_last_style = false;
    for (size_t i = 0; i < plan.count; ++i) {
        if ((i & 1023) == 0) checkpoint();
        const Coordinate at = Coordinate::unpack(plan.key(i));
        if (at.row == 0 || at.column == 0 || at.row > kMaxRow || at.column > kMaxColumn)
            refuse(cell_label(s.name, at.row, at.column) +
                   ": outside the grid of a workbook file (rows 1 to 1048576, columns 1 to 16384)");
        plan.min_column = std::min(plan.min_column, at.column);
        plan.max_column = std::max(plan.max_column, at.column);
        auto c = plan.cell(i).read();
        const CellValue v = c->value();
        switch (tag_of(v)) {
            case ValueTag::String: {
                const std::string_view text = std::get<std::string_view>(v);
                if (text.size() > kMaxTextUnits && utf16_units(text) > kMaxTextUnits)
                    refuse(cell_label(s.name, at.row, at.column) + ": the text has " +
                           std::to_string(utf16_units(text)) + " characters; a cell holds at most 32767");
                if (c->plain() || (!c->formula() && !(c->data_type() == "e" && is_error_text(text)))) {
                    book.strings.add(text);
                    ++book.strings.uses;
                }
                break;
            }
            case ValueTag::Number:
                if (!std::isfinite(std::get<double>(v)))
                    refuse(cell_label(s.name, at.row, at.column) + ": the number " + text_form(v) +
                           " is not one a workbook file can hold");
                break;
            case ValueTag::DateTime:
                if (!has_serial(std::get<DateTime>(v), book.date1904))
                    refuse(cell_label(s.name, at.row, at.column) + ": the date " + text_form(v) +
                           " is outside the years a workbook file holds");
                break;
            default: break;
        }
        if (!c->plain()) {
            if (auto style = c->style(); style && !(have_last_style && *style == last_style)) {
                styles.add(*style);
                last_style.assign(*style);
                have_last_style = true;
            }
        }
    }
}

// ---- writing a worksheet ----

class SheetWriter {
public:
    SheetWriter(const SheetPlan& plan, const Book& book, const StyleMap& styles)
        : plan_(plan), book_(book), styles_(styles), letters_(column_letters_table()) {}

    size_t pieces() const { return std::max<size_t>(1, (plan_.count + kCellsPerPiece - 1) / kCellsPerPiece); }

    // The worksheet text from its start to its first cell.
    void head(std::string& out) const {
        const SheetRecord& s = *plan_.record;
        out += kDeclaration;
        out += "<worksheet xmlns=\"";
        out += kMainNs;
        out += "\" xmlns:r=\"";
        out += kRelNs;
        out += "\"><dimension ref=\"";
        if (plan_.count)
            out += range_text(plan_.min_row, plan_.min_column, plan_.max_row, plan_.max_column);
        else
            out += "A1";
        out += "\"/><sheetFormatPr defaultRowHeight=\"";
        append_number(out, s.default_height);
        out += "\" customHeight=\"1\" defaultColWidth=\"";
        append_number(out, s.default_width);
        out += "\"/>";
        columns(out);
        out += "<sheetData>";
    }

    // The cells of piece `p`, with the rows they open and close.
    void piece(size_t p, std::string& out) const {
        const size_t begin = p * kCellsPerPiece, end = std::min(plan_.count, begin + kCellsPerPiece);
        out.reserve(out.size() + (end - begin) * 48 + 256);
        uint32_t open_row = begin > 0 ? Coordinate::unpack(plan_.key(begin - 1)).row : 0;
        Checkpoint checkpoint;
        std::string last_style;
        StyleFormats last_formats = styles_.none();
        bool have_last_style = false;
        for (size_t i = begin; i < end; ++i) {
            if ((i & 1023) == 0) checkpoint();
            const Coordinate at = Coordinate::unpack(plan_.key(i));
            if (at.row != open_row) {
                // A row left open by the piece before was closed there.
                if (i > begin) out += "</row>";
                rows_between(open_row, at.row, out);
                open_row_tag(at.row, out);
                open_row = at.row;
            }
            // A cell right after the one before it in its row (or first in
            // its row, in column A) goes without its reference, as readers
            // take it to be there: a smaller text to make and compress.
            const bool follows = i > 0 && Coordinate::unpack(plan_.key(i - 1)).row == at.row
                                     ? Coordinate::unpack(plan_.key(i - 1)).column + 1 == at.column
                                     : at.column == 1;
            auto c = plan_.cell(i).read();
            StyleFormats formats = styles_.none();
            if (!c->plain()) {
                if (auto style = c->style()) {
                    if (!(have_last_style && *style == last_style)) {
                        last_formats = styles_.find(*style);
                        last_style.assign(*style);
                        have_last_style = true;
                    }
                    formats = last_formats;
                }
            }
            cell(*c, at, follows, formats, out);
        }
        // The row ends here unless the next piece goes on with it.
        const bool last_piece = end == plan_.count;
        if (end > begin && (last_piece || Coordinate::unpack(plan_.key(end)).row != open_row)) out += "</row>";
        if (last_piece) rows_between(open_row, kMaxRow + 1, out);
    }

    // The worksheet text after its last cell.
    void tail(std::string& out, bool comments) const {
        out += "</sheetData>";
        if (!plan_.merges.empty()) {
            out += "<mergeCells count=\"";
            append_uint(out, plan_.merges.size());
            out += "\">";
            for (const MergeRange& m : plan_.merges) {
                out += "<mergeCell ref=\"";
                out += range_text(m.start_row, m.start_col, m.end_row, m.end_col);
                out += "\"/>";
            }
            out += "</mergeCells>";
        }
        // Where a sheet made here says where its comments' shapes are.
        if (comments) out += "<legacyDrawing r:id=\"rId2\"/>";
        out += "</worksheet>";
    }

private:
    void columns(std::string& out) const {
        const std::vector<ColumnDimension>& cols = plan_.columns;
        if (cols.empty()) return;
        out += "<cols>";
        // Neighbouring columns alike share one element.
        for (size_t i = 0; i < cols.size();) {
            size_t j = i + 1;
            while (j < cols.size() && cols[j].col_num == cols[j - 1].col_num + 1 && cols[j].width == cols[i].width &&
                   cols[j].hidden == cols[i].hidden && cols[j].level == cols[i].level &&
                   cols[j].collapsed == cols[i].collapsed)
                ++j;
            const ColumnDimension& c = cols[i];
            out += "<col min=\"";
            append_uint(out, c.col_num);
            out += "\" max=\"";
            append_uint(out, cols[j - 1].col_num);
            out += "\" width=\"";
            append_number(out, c.width);
            out += "\" customWidth=\"1\"";
            outline_attributes(c.hidden, c.level, c.collapsed, out);
            out += "/>";
            i = j;
        }
        out += "</cols>";
    }

    const RowDimension* row_dimension(uint32_t row) const {
        auto it = std::lower_bound(plan_.rows.begin(), plan_.rows.end(), row,
                                   [](const RowDimension& d, uint32_t r) { return d.row_num < r; });
        return it != plan_.rows.end() && it->row_num == row ? &*it : nullptr;
    }

    void row_attributes(const RowDimension& d, std::string& out) const {
        out += " ht=\"";
        append_number(out, d.height);
        out += "\" customHeight=\"1\"";
        outline_attributes(d.hidden, d.level, d.collapsed, out);
    }

    // The flags rows and columns share; each only when set.
    static void outline_attributes(bool hidden, uint32_t level, bool collapsed, std::string& out) {
        if (hidden) out += " hidden=\"1\"";
        if (level) {
            out += " outlineLevel=\"";
            append_uint(out, level);
            out += "\"";
        }
        if (collapsed) out += " collapsed=\"1\"";
    }

    void open_row_tag(uint32_t row, std::string& out) const {
        out += "<row r=\"";
        append_uint(out, row);
        out += "\"";
        if (const RowDimension* d = row_dimension(row)) row_attributes(*d, out);
        out += ">";
    }

    // The rows after `after` and before `before` that have sizes or flags
    // but no cells.
    void rows_between(uint32_t after, uint32_t before, std::string& out) const {
        auto it = std::upper_bound(plan_.rows.begin(), plan_.rows.end(), after,
                                   [](uint32_t r, const RowDimension& d) { return r < d.row_num; });
        for (; it != plan_.rows.end() && it->row_num < before; ++it) {
            out += "<row r=\"";
            append_uint(out, it->row_num);
            out += "\"";
            row_attributes(*it, out);
            out += "/>";
        }
    }

    char* reference(char* p, const Coordinate& at) const {
        std::memcpy(p, letters_.letters[at.column].data(), 4);
        p += letters_.sizes[at.column];
        return put_integer(p, at.row);
    }

    void cell(const CellRecord& c, const Coordinate& at, bool follows, StyleFormats formats, std::string& out) const {
        const CellValue v = c.value();
        const ValueTag tag = tag_of(v);
        const std::optional<std::string_view> formula = c.plain() ? std::nullopt : c.formula();
        const uint32_t s = tag == ValueTag::DateTime ? formats.date : formats.plain;
        // The fixed part: reference, format and type.
        const size_t start = out.size();
        out.resize(start + 96);
        char* p = out.data() + start;
        if (follows) {
            p = put(p, "<c");
        } else {
            p = put(p, "<c r=\"");
            p = reference(p, at);
            p = put(p, "\"");
        }
        if (s) {
            p = put(p, " s=\"");
            p = put_integer(p, s);
            p = put(p, "\"");
        }
        const auto finish = [&](char* q) { out.resize(size_t(q - out.data())); };
        // A value that changed since the cells were checked (another
        // thread wrote it meanwhile) goes as an inline text.
        const auto inline_string = [&](std::string_view text) {
            finish(put(p, " t=\"inlineStr\"><is><t"));
            out += needs_preserve(text) ? " xml:space=\"preserve\">" : ">";
            append_text(out, text);
            out += "</t></is></c>";
        };
        std::string_view text;
        switch (tag) {
            case ValueTag::Empty:
                if (!formula) {
                    finish(put(p, "/>"));
                    return;
                }
                finish(put(p, ">"));
                break;
            case ValueTag::String:
                text = std::get<std::string_view>(v);
                if (formula) {
                    finish(put(p, " t=\"str\">"));
                } else if (!c.plain() && c.data_type() == "e" && is_error_text(text)) {
                    finish(put(p, " t=\"e\"><v>"));
                    out += text;
                    out += "</v></c>";
                    return;
                } else if (const std::optional<uint32_t> index = book_.strings.find(text)) {
                    p = put(p, " t=\"s\"><v>");
                    p = put_integer(p, *index);
                    finish(put(p, "</v></c>"));
                    return;
                } else {
                    inline_string(text);
                    return;
                }
                break;
            case ValueTag::Bool: finish(put(p, " t=\"b\">")); break;
            case ValueTag::Number:
                if (!std::isfinite(std::get<double>(v))) {
                    inline_string(text_form(v));
                    return;
                }
                finish(put(p, ">"));
                break;
            case ValueTag::DateTime:
                if (!has_serial(std::get<DateTime>(v), book_.date1904)) {
                    inline_string(text_form(v));
                    return;
                }
                finish(put(p, ">"));
                break;
            default: finish(put(p, ">")); break;
        }
        if (formula) {
            std::string_view f = *formula;
            if (!f.empty() && f.front() == '=') f.remove_prefix(1);
            out += "<f>";
            append_text(out, f);
            out += "</f>";
        }
        char buf[40];
        switch (tag) {
            case ValueTag::Empty: break;
            case ValueTag::String:
                out += "<v>";
                append_text(out, text);
                out += "</v>";
                break;
            case ValueTag::Number:
                out += "<v>";
                out.append(buf, size_t(put_double(buf, std::get<double>(v)) - buf));
                out += "</v>";
                break;
            case ValueTag::Integer:
                out += "<v>";
                out.append(buf, size_t(put_integer(buf, std::get<int32_t>(v)) - buf));
                out += "</v>";
                break;
            case ValueTag::Bool: out += std::get<bool>(v) ? "<v>1</v>" : "<v>0</v>"; break;
            case ValueTag::DateTime:
                out += "<v>";
                out.append(buf, size_t(put_double(buf, datetime_to_serial(std::get<DateTime>(v), book_.date1904)) - buf));
                out += "</v>";
                break;
        }
        out += "</c>";
    }

    const SheetPlan& plan_;
    const Book& book_;
    const StyleMap& styles_;
    const ColumnLetters& letters_;
};

// ---- the other parts ----

std::string shared_strings_part(const StringTable& strings) {
    std::string out;
    out += kDeclaration;
    out += "<sst xmlns=\"";
    out += kMainNs;
    out += "\" count=\"";
    append_uint(out, strings.uses);
    out += "\" uniqueCount=\"";
    append_uint(out, strings.size());
    out += "\">";
    for (size_t i = 0; i < strings.size(); ++i) {
        const std::string_view text = strings[i];
        out += needs_preserve(text) ? "<si><t xml:space=\"preserve\">" : "<si><t>";
        append_text(out, text);
        out += "</t></si>";
    }
    out += "</sst>";
    return out;
}

std::string comments_part(const SheetPlan& plan) {
    std::string out;
    out += kDeclaration;
    out += "<comments xmlns=\"";
    out += kMainNs;
    out += "\"><authors>";
    for (const std::string& author : plan.authors) {
        out += "<author>";
        append_text(out, author);
        out += "</author>";
    }
    out += "</authors><commentList>";
    for (const auto& c : plan.comments) {
        out += "<comment ref=\"";
        out += letter_coordinate(c.row, c.column);
        out += "\" authorId=\"";
        append_uint(out, c.author);
        out += needs_preserve(c.text) ? "\"><text><t xml:space=\"preserve\">" : "\"><text><t>";
        append_text(out, c.text);
        out += "</t></text></comment>";
    }
    out += "</commentList></comments>";
    return out;
}

// The drawing that shows a sheet's comments: one hidden note shape per
// comment, anchored beside its cell.
std::string vml_part(const SheetPlan& plan) {
    std::string out;
    out +=
        "<xml xmlns:v=\"urn:schemas-microsoft-com:vml\" xmlns:o=\"urn:schemas-microsoft-com:office:office\" "
        "xmlns:x=\"urn:schemas-microsoft-com:office:excel\">"
        "<o:shapelayout v:ext=\"edit\"><o:idmap v:ext=\"edit\" data=\"";
    append_uint(out, plan.index);
    out +=
        "\"/></o:shapelayout>"
        "<v:shapetype id=\"_x0000_t202\" coordsize=\"21600,21600\" o:spt=\"202\" path=\"m,l,21600r21600,l21600,xe\">"
        "<v:stroke joinstyle=\"miter\"/><v:path gradientshapeok=\"t\" o:connecttype=\"rect\"/></v:shapetype>";
    uint64_t id = uint64_t(plan.index) * 1024;
    for (const auto& c : plan.comments) {
        out += "<v:shape id=\"_x0000_s";
        append_uint(out, ++id);
        out +=
            "\" type=\"#_x0000_t202\" style=\"position:absolute;margin-left:59.25pt;margin-top:1.5pt;"
            "width:108pt;height:59.25pt;z-index:1;visibility:hidden\" fillcolor=\"#ffffe1\" o:insetmode=\"auto\">"
            "<v:fill color2=\"#ffffe1\"/><v:shadow on=\"t\" color=\"black\" obscured=\"t\"/>"
            "<v:path o:connecttype=\"none\"/><v:textbox style=\"mso-direction-alt:auto\"><div style=\"text-align:left\"/>"
            "</v:textbox><x:ClientData ObjectType=\"Note\"><x:MoveWithCells/><x:SizeWithCells/><x:Anchor>";
        // Columns and rows of the note's corners, zero-based, with offsets.
        const uint32_t col = c.column, row = c.row - 1;
        out += std::to_string(col) + ", 15, " + std::to_string(row == 0 ? 0 : row - 1) + ", 10, " +
               std::to_string(col + 2) + ", 15, " + std::to_string(row + 3) + ", 4";
        out += "</x:Anchor><x:AutoFill>False</x:AutoFill><x:Row>";
        append_uint(out, row);
        out += "</x:Row><x:Column>";
        append_uint(out, c.column - 1u);
        out += "</x:Column></x:ClientData></v:shape>";
    }
    out += "</xml>";
    return out;
}

std::string relationship(std::string_view id, std::string_view type, std::string_view target) {
    return "<Relationship Id=\"" + std::string(id) + "\" Type=\"" + std::string(kRelType) + std::string(type) +
           "\" Target=\"" + std::string(target) + "\"/>";
}

std::string rels_part(const std::vector<std::string>& relationships) {
    std::string out(kDeclaration);
    out += "<Relationships xmlns=\"";
    out += kPackageRelNs;
    out += "\">";
    for (const std::string& r : relationships) out += r;
    out += "</Relationships>";
    return out;
}

// The target of `part` from a part in the folder "xl/".
std::string from_xl(std::string_view part) { return std::string(part.substr(3)); }

}  // namespace

std::vector<std::byte> write_workbook(const BookHold& hold, const WriteOptions& options) {
    Book book;
    book.sheets.resize(hold.sheets().size());
    for (size_t i = 0; i < book.sheets.size(); ++i) {
        book.sheets[i].record = hold.sheets()[i];
        book.sheets[i].index = i + 1;
    }
    if (book.sheets.empty()) refuse("the book has no sheet; a workbook file needs at least one");
    check_sheet_names(book.sheets);
    size_t first_visible = book.sheets.size();
    for (size_t i = 0; i < book.sheets.size() && first_visible == book.sheets.size(); ++i)
        if (book.sheets[i].record->sheet_state == "visible") first_visible = i;
    if (first_visible == book.sheets.size())
        refuse("every sheet is hidden; a workbook file needs at least one visible sheet");

    Stylesheet stylesheet;
    StyleMap styles(stylesheet);
    for (SheetPlan& plan : book.sheets) {
        check_dimensions(plan);
        check_merges(plan);
        collect_comments(plan);
        plan_cells(plan, book, styles);
        const std::string n = std::to_string(plan.index);
        plan.part = "xl/worksheets/sheet" + n + ".xml";
        plan.rels_part = "xl/worksheets/_rels/sheet" + n + ".xml.rels";
        if (!plan.comments.empty()) {
            plan.comments_part = "xl/comments" + n + ".xml";
            plan.vml_part = "xl/drawings/vmlDrawing" + n + ".vml";
        }
    }

    ZipWriter zip(options.level);

    // [Content_Types].xml
    {
        std::string out(kDeclaration);
        out +=
            "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
            "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
            "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
        bool any_comments = false;
        for (const SheetPlan& plan : book.sheets) any_comments |= !plan.comments.empty();
        if (any_comments)
            out += "<Default Extension=\"vml\" ContentType=\"" + std::string(kTypePrefix) + "vmlDrawing\"/>";
        const auto override_part = [&](std::string_view part, std::string_view type) {
            out += "<Override PartName=\"/" + std::string(part) + "\" ContentType=\"" + std::string(kTypePrefix) +
                   std::string(type) + "\"/>";
        };
        override_part("xl/workbook.xml", "spreadsheetml.sheet.main+xml");
        override_part("xl/styles.xml", "spreadsheetml.styles+xml");
        override_part("xl/sharedStrings.xml", "spreadsheetml.sharedStrings+xml");
        for (const SheetPlan& plan : book.sheets) {
            override_part(plan.part, "spreadsheetml.worksheet+xml");
            if (!plan.comments.empty()) override_part(plan.comments_part, "spreadsheetml.comments+xml");
        }
        out += "</Types>";
        zip.add("[Content_Types].xml", out);
    }
    zip.add("_rels/.rels", rels_part({relationship("rId1", "officeDocument", "xl/workbook.xml")}));

    // The workbook and its relationships: sheets rId1..rIdN, then the
    // stylesheet and the shared strings.
    {
        std::string out(kDeclaration);
        out += "<workbook xmlns=\"";
        out += kMainNs;
        out += "\" xmlns:r=\"";
        out += kRelNs;
        out += "\"><bookViews><workbookView";
        if (first_visible) out += " firstSheet=\"" + std::to_string(first_visible) + "\" activeTab=\"" +
                                  std::to_string(first_visible) + "\"";
        out += "/></bookViews><sheets>";
        for (const SheetPlan& plan : book.sheets) {
            out += "<sheet name=\"";
            append_attribute(out, plan.record->name);
            out += "\" sheetId=\"" + std::to_string(plan.index) + "\"";
            if (plan.record->sheet_state != "visible") out += " state=\"" + plan.record->sheet_state + "\"";
            out += " r:id=\"rId" + std::to_string(plan.index) + "\"/>";
        }
        out += "</sheets></workbook>";
        zip.add("xl/workbook.xml", out);
        std::vector<std::string> rels;
        for (const SheetPlan& plan : book.sheets)
            rels.push_back(relationship("rId" + std::to_string(plan.index), "worksheet", from_xl(plan.part)));
        const size_t n = book.sheets.size();
        rels.push_back(relationship("rId" + std::to_string(n + 1), "styles", "styles.xml"));
        rels.push_back(relationship("rId" + std::to_string(n + 2), "sharedStrings", "sharedStrings.xml"));
        zip.add("xl/_rels/workbook.xml.rels", rels_part(rels));
    }
    zip.add("xl/styles.xml", stylesheet.text());

    for (const SheetPlan& plan : book.sheets) {
        SheetWriter writer(plan, book, styles);
        const bool comments = !plan.comments.empty();
        const size_t pieces = writer.pieces();
        zip.add_pieces(plan.part, pieces + 2, [&](size_t i, std::string& out) {
            if (i == 0) writer.head(out);
            else if (i == pieces + 1) writer.tail(out, comments);
            else writer.piece(i - 1, out);
        });
        if (comments) {
            zip.add(plan.rels_part,
                    rels_part({relationship("rId1", "comments", "../comments" + std::to_string(plan.index) + ".xml"),
                               relationship("rId2", "vmlDrawing",
                                            "../drawings/vmlDrawing" + std::to_string(plan.index) + ".vml")}));
            zip.add(plan.comments_part, comments_part(plan));
            zip.add(plan.vml_part, vml_part(plan));
        }
    }
    zip.add("xl/sharedStrings.xml", shared_strings_part(book.strings));
    return zip.finish();
}

}  // namespace tablomir::xlsx
