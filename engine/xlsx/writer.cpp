#include "writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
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
#include "package.hpp"
#include "stylesheet.hpp"
#include "xml.hpp"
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
    // Frees the index once no text is looked up any more.
    void drop_index() { boost::unordered_flat_map<std::string_view, uint32_t>().swap(index_); }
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
// and for one holding anything else; resolved before cells are written,
// the date's only where a date has the style (a stylesheet gains a format
// only where a cell needs it).
struct StyleFormats {
    static constexpr uint32_t kUnresolved = UINT32_MAX;
    uint32_t plain = 0, date = kUnresolved;
};

class StyleMap {
public:
    explicit StyleMap(Stylesheet& sheet) : sheet_(sheet) { none_.plain = sheet_.resolve(std::nullopt, false); }
    // Resolves the formats of a style text (nothing: no style) for a cell
    // holding a date or not.
    void need(std::optional<std::string_view> style, bool date) {
        StyleFormats* formats = &none_;
        if (style) {
            auto it = map_.find(*style);
            if (it == map_.end()) {
                const std::string_view kept = keep(*style);
                it = map_.emplace(kept, StyleFormats{sheet_.resolve(kept, false), StyleFormats::kUnresolved}).first;
            }
            formats = &it->second;
        }
        if (date && formats->date == StyleFormats::kUnresolved) formats->date = sheet_.resolve(style, true);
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

// ---- the children of a worksheet, in the order the format gives them ----

constexpr std::string_view kWorksheetChildren[] = {
    "sheetPr", "dimension", "sheetViews", "sheetFormatPr", "cols", "sheetData", "sheetCalcPr", "sheetProtection",
    "protectedRanges", "scenarios", "autoFilter", "sortState", "dataConsolidate", "customSheetViews", "mergeCells",
    "phoneticPr", "conditionalFormatting", "dataValidations", "hyperlinks", "printOptions", "pageMargins",
    "pageSetup", "headerFooter", "rowBreaks", "colBreaks", "customProperties", "cellWatches", "ignoredErrors",
    "smartTags", "drawing", "legacyDrawing", "legacyDrawingHF", "drawingHF", "picture", "oleObjects", "controls",
    "webPublishItems", "tableParts", "extLst"};

constexpr int slot_of(std::string_view name) {
    for (size_t i = 0; i < std::size(kWorksheetChildren); ++i)
        if (kWorksheetChildren[i] == name) return int(i);
    return -1;
}
constexpr int kSlotDimension = slot_of("dimension");
constexpr int kSlotFormat = slot_of("sheetFormatPr");
constexpr int kSlotColumns = slot_of("cols");
constexpr int kSlotSheetData = slot_of("sheetData");
constexpr int kSlotMergeCells = slot_of("mergeCells");
constexpr int kSlotLegacyDrawing = slot_of("legacyDrawing");
constexpr int kSlotEnd = int(std::size(kWorksheetChildren));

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
    // The rows written with attributes: those with sizes or flags, and
    // those a sheet read from a file gave a format of their own.
    struct Row {
        uint32_t row;
        const RowDimension* size;  // null: none
        std::string_view style;    // "": none
    };
    std::vector<Row> row_info;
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

    // How the worksheet's text is put together: its start tag, the kept
    // elements with the slot each takes among the worksheet's children, and
    // the relationship id of the comments' drawing ("" without comments).
    std::string root;
    std::vector<std::pair<int, const KeptElement*>> elements;
    std::string drawing_id;
    std::vector<std::string> relationships;  // of the sheet's relationships part
    std::deque<KeptElement> edited;          // kept elements changed for this sheet
    std::vector<struct PartCopy> part_copies;  // kept parts a copy of a sheet copies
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
        if (name.find("\xEF\xBF\xBE") != std::string::npos || name.find("\xEF\xBF\xBF") != std::string::npos)
            refuse(sheet_label(name) + ": sheet names cannot hold U+FFFE or U+FFFF, which XML cannot carry");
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

// The serial number of a date and time in the date system, when it has one
// that reads back as a date: within the system's years once rounded to the
// millisecond, as readers take it. (The last half millisecond of 9999,
// which would round past the end, is written as its last millisecond.)
std::optional<double> date_serial(const DateTime& dt, bool date1904) {
    if (dt.year > 9999 || dt.year < (date1904 ? 1 : 1899)) return std::nullopt;
    const double serial = datetime_to_serial(dt, date1904);
    if (serial_to_datetime(serial, date1904)) return serial;
    if (dt.year == 9999) {
        DateTime last = dt;
        last.nanosecond = last.nanosecond / 1000000 * 1000000;
        const double truncated = datetime_to_serial(last, date1904);
        if (serial_to_datetime(truncated, date1904)) return truncated;
    }
    return std::nullopt;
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
                if (!date_serial(std::get<DateTime>(v), book.date1904))
                    refuse(cell_label(s.name, at.row, at.column) + ": the date " + text_form(v) +
                           " is outside the years a workbook file holds");
                break;
            default: break;
        }
        const bool date = tag_of(v) == ValueTag::DateTime;
        if (!c->plain()) {
            const std::optional<std::string_view> style = c->style();
            if (date) {
                styles.need(style, true);
            } else if (style && !(have_last_style && *style == last_style)) {
                styles.need(style, false);
                last_style.assign(*style);
                have_last_style = true;
            }
        } else if (date) {
            styles.need(std::nullopt, true);
        }
    }
}

// ---- writing a worksheet ----

class SheetWriter {
public:
    SheetWriter(const SheetPlan& plan, const Book& book, const StyleMap& styles)
        : plan_(plan), book_(book), styles_(styles), letters_(column_letters_table()) {}

    size_t pieces() const { return std::max<size_t>(1, (plan_.count + kCellsPerPiece - 1) / kCellsPerPiece); }

    // The worksheet text from its start to its first cell: the children
    // before the cells, the kept ones among those made here in the order a
    // worksheet takes.
    void head(std::string& out) const {
        const SheetRecord& s = *plan_.record;
        out += kDeclaration;
        out += plan_.root;
        kept_between(0, kSlotDimension, out);
        out += "<dimension ref=\"";
        if (plan_.count)
            out += range_text(plan_.min_row, plan_.min_column, plan_.max_row, plan_.max_column);
        else
            out += "A1";
        out += "\"/>";
        kept_between(kSlotDimension, kSlotFormat, out);
        // The sheet's defaults: in the kept element, when there is one.
        std::string height, width;
        append_number(height, s.default_height);
        append_number(width, s.default_width);
        const KeptElement* format = nullptr;
        for (const auto& [slot, e] : plan_.elements)
            if (e->name == "sheetFormatPr") format = e;
        if (format) {
            // The file's element, changed only where the sheet's defaults
            // differ from what it says (a width it leaves out reads as the
            // model's default), so that an unchanged sheet keeps its text.
            std::string element = format->xml;
            const auto differs = [&](std::string_view name, double value, bool absent_is_default) {
                auto span = find_attribute(element, name);
                if (!span) return !absent_is_default;
                double current;
                return !parse_decimal_float(std::string_view(element).substr(span->first, span->second - span->first),
                                            current) ||
                       current != value;
            };
            if (differs("defaultRowHeight", s.default_height, false)) set_attribute(element, "defaultRowHeight", height);
            if (differs("defaultColWidth", s.default_width, s.default_width == kDefaultColumnWidth))
                set_attribute(element, "defaultColWidth", width);
            out += element;
        } else {
            out += "<sheetFormatPr defaultRowHeight=\"" + height + "\" customHeight=\"1\" defaultColWidth=\"" + width + "\"/>";
        }
        kept_between(kSlotFormat, kSlotColumns, out, true);
        columns(out);
        kept_between(kSlotColumns, kSlotSheetData, out);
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
    void tail(std::string& out) const {
        out += "</sheetData>";
        kept_between(kSlotSheetData, kSlotMergeCells, out);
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
        kept_between(kSlotMergeCells, kSlotLegacyDrawing, out);
        // Where the shapes that show the comments are.
        if (!plan_.drawing_id.empty()) out += "<legacyDrawing r:id=\"" + plan_.drawing_id + "\"/>";
        kept_between(kSlotLegacyDrawing, kSlotEnd, out);
        out += "</worksheet>";
    }

private:
    // Writes the kept elements whose slot is in [from, to), but the kept
    // sheetFormatPr when `skip_format`. (An element of an unknown name takes
    // the slot of the known one before it.)
    void kept_between(int from, int to, std::string& out, bool skip_format = false) const {
        for (const auto& [slot, e] : plan_.elements)
            if (slot >= from && slot < to && !(skip_format && e->name == "sheetFormatPr")) out += e->xml;
    }

    // The column list: the file's as it was while the book's column
    // entries are those it gave; otherwise made from the entries, with the
    // formats the file gave columns.
    void columns(std::string& out) const {
        const KeptSheet* kept = plan_.record->kept.get();
        if (kept && !kept->cols.empty() && same_columns(plan_.columns, kept->read_columns)) {
            out += kept->cols;
            return;
        }
        struct Column {
            uint32_t number;
            const ColumnDimension* size;
            std::string_view style;
            bool alike(const Column& o) const {
                if (style != o.style || !size != !o.size) return false;
                return !size || (size->width == o.size->width && size->hidden == o.size->hidden &&
                                 size->level == o.size->level && size->collapsed == o.size->collapsed);
            }
        };
        std::vector<Column> cols;
        for (const ColumnDimension& c : plan_.columns) cols.push_back({c.col_num, &c, {}});
        if (kept && !kept->column_styles.empty()) {
            std::vector<std::string_view> styles(size_t(kMaxColumn) + 1);
            for (const auto& range : kept->column_styles)
                for (uint32_t c = range.first; c <= range.last && c <= kMaxColumn; ++c) styles[c] = range.style;
            std::vector<Column> all;
            size_t i = 0;
            for (uint32_t c = 1; c <= kMaxColumn; ++c) {
                const ColumnDimension* size = i < cols.size() && cols[i].number == c ? cols[i++].size : nullptr;
                if (size || !styles[c].empty()) all.push_back({c, size, styles[c]});
            }
            cols = std::move(all);
        }
        if (cols.empty()) return;
        out += "<cols>";
        // Neighbouring columns alike share one element.
        for (size_t i = 0; i < cols.size();) {
            size_t j = i + 1;
            while (j < cols.size() && cols[j].number == cols[j - 1].number + 1 && cols[j].alike(cols[i])) ++j;
            const Column& c = cols[i];
            out += "<col min=\"";
            append_uint(out, c.number);
            out += "\" max=\"";
            append_uint(out, cols[j - 1].number);
            out += "\" width=\"";
            append_number(out, c.size ? c.size->width : plan_.record->default_width);
            out += "\"";
            if (!c.style.empty()) {
                out += " style=\"";
                out += c.style;
                out += "\"";
            }
            if (c.size) {
                out += " customWidth=\"1\"";
                outline_attributes(c.size->hidden, c.size->level, c.size->collapsed, out);
            }
            out += "/>";
            i = j;
        }
        out += "</cols>";
    }

    static bool same_columns(const std::vector<ColumnDimension>& a, const std::vector<ColumnDimension>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const ColumnDimension& x, const ColumnDimension& y) {
            return x.col_num == y.col_num && x.width == y.width && x.hidden == y.hidden && x.level == y.level &&
                   x.collapsed == y.collapsed;
        });
    }

    const SheetPlan::Row* row_info(uint32_t row) const {
        auto it = std::lower_bound(plan_.row_info.begin(), plan_.row_info.end(), row,
                                   [](const SheetPlan::Row& d, uint32_t r) { return d.row < r; });
        return it != plan_.row_info.end() && it->row == row ? &*it : nullptr;
    }

    void row_attributes(const SheetPlan::Row& row, std::string& out) const {
        if (!row.style.empty()) {
            out += " s=\"";
            out += row.style;
            out += "\" customFormat=\"1\"";
        }
        if (const RowDimension* d = row.size) {
            out += " ht=\"";
            append_number(out, d->height);
            out += "\" customHeight=\"1\"";
            outline_attributes(d->hidden, d->level, d->collapsed, out);
        }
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
        if (const SheetPlan::Row* info = row_info(row)) row_attributes(*info, out);
        out += ">";
    }

    // The rows after `after` and before `before` that have attributes but
    // no cells.
    void rows_between(uint32_t after, uint32_t before, std::string& out) const {
        auto it = std::upper_bound(plan_.row_info.begin(), plan_.row_info.end(), after,
                                   [](uint32_t r, const SheetPlan::Row& d) { return r < d.row; });
        for (; it != plan_.row_info.end() && it->row < before; ++it) {
            out += "<row r=\"";
            append_uint(out, it->row);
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
        if (s && s != StyleFormats::kUnresolved) {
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
                if (!date_serial(std::get<DateTime>(v), book_.date1904) || s == StyleFormats::kUnresolved) {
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
                out.append(buf, size_t(put_double(buf, *date_serial(std::get<DateTime>(v), book_.date1904)) - buf));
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

// The shared-strings part, piece by piece (so that it is never held whole):
// piece 0 its start, then `kStringsPerPiece` texts a piece, then its end.
constexpr size_t kStringsPerPiece = 16384;

size_t shared_strings_pieces(const StringTable& strings) {
    return (strings.size() + kStringsPerPiece - 1) / kStringsPerPiece + 2;
}

void shared_strings_piece(const StringTable& strings, size_t piece, std::string& out) {
    const size_t last = shared_strings_pieces(strings) - 1;
    if (piece == 0) {
        out += kDeclaration;
        out += "<sst xmlns=\"";
        out += kMainNs;
        out += "\" count=\"";
        append_uint(out, strings.uses);
        out += "\" uniqueCount=\"";
        append_uint(out, strings.size());
        out += "\">";
        return;
    }
    if (piece == last) {
        out += "</sst>";
        return;
    }
    const size_t begin = (piece - 1) * kStringsPerPiece, end = std::min(strings.size(), begin + kStringsPerPiece);
    for (size_t i = begin; i < end; ++i) {
        const std::string_view text = strings[i];
        out += needs_preserve(text) ? "<si><t xml:space=\"preserve\">" : "<si><t>";
        append_text(out, text);
        out += "</t></si>";
    }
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

// ---- names and relationships of parts ----

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

std::string_view folder_of(std::string_view part) {
    const size_t slash = part.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : part.substr(0, slash + 1);
}

// The relationships part of `part`.
std::string rels_name(std::string_view part) {
    const std::string_view folder = folder_of(part);
    return std::string(folder) + "_rels/" + std::string(part.substr(folder.size())) + ".rels";
}

// The target of `part` from a part in `from_folder` (both from the
// package's root; the folder ends with '/' or is empty).
std::string relative_target(std::string_view from_folder, std::string_view part) {
    size_t common = 0;
    for (size_t i = 0; i < from_folder.size() && i < part.size() && from_folder[i] == part[i]; ++i)
        if (from_folder[i] == '/') common = i + 1;
    std::string out;
    for (size_t i = common; i < from_folder.size(); ++i)
        if (from_folder[i] == '/') out += "../";
    out.append(part.substr(common));
    return out;
}

// Part names in use (package names are compared ignoring case), and new
// ones made from a pattern.
class PartNames {
public:
    bool taken(std::string_view name) const { return used_.contains(lower(name)); }
    // Takes `name`; false when it is in use.
    bool take(std::string_view name) { return used_.insert(lower(name)).second; }
    // The first free name folder + stem + N + extension, N = 1, 2, ...
    std::string make(std::string_view folder, std::string_view stem, std::string_view extension) {
        for (size_t n = 1;; ++n) {
            std::string name = std::string(folder) + std::string(stem) + std::to_string(n) + std::string(extension);
            if (take(name)) return name;
        }
    }

private:
    boost::unordered_flat_set<std::string> used_;
};

// Relationship ids "rIdN" that no kept relationship of the part uses.
class RelationshipIds {
public:
    void keep(std::string_view id) { used_.insert(std::string(id)); }
    std::string make() {
        for (;;) {
            std::string id = "rId" + std::to_string(++next_);
            if (used_.insert(id).second) return id;
        }
    }

private:
    boost::unordered_flat_set<std::string> used_;
    size_t next_ = 0;
};

// A root start tag written as the writer needs it: the element's name
// unprefixed with the format's namespace as the default one (so that the
// elements made here need no prefix), and the relationships namespace
// bound to "r"; every other declaration and attribute as kept.
std::string root_tag(std::string_view kept, std::string_view name) {
    if (kept.empty())
        return "<" + std::string(name) + " xmlns=\"" + std::string(kMainNs) + "\" xmlns:r=\"" + std::string(kRelNs) + "\">";
    size_t name_end = 1;
    while (name_end < kept.size() && kept[name_end] != ' ' && kept[name_end] != '\t' && kept[name_end] != '\n' &&
           kept[name_end] != '\r' && kept[name_end] != '>' && kept[name_end] != '/')
        ++name_end;
    std::string out = "<" + std::string(name) + std::string(kept.substr(name_end));
    if (out.ends_with("/>")) out.erase(out.size() - 2, 1);
    set_attribute(out, "xmlns", kMainNs);
    set_attribute(out, "xmlns:r", kRelNs);
    return out;
}

// `xml` without any attribute named `name` (in any of its start tags).
std::string without_attribute(std::string_view xml, std::string_view name) {
    std::string out;
    size_t at = 0;
    for (;;) {
        const size_t found = xml.find(name, at);
        if (found == std::string_view::npos) break;
        // An attribute: after white space, before '=' and a quoted value.
        size_t eq = found + name.size();
        while (eq < xml.size() && (xml[eq] == ' ' || xml[eq] == '\t' || xml[eq] == '\n' || xml[eq] == '\r')) ++eq;
        const bool attribute = found > 0 && (xml[found - 1] == ' ' || xml[found - 1] == '\t' || xml[found - 1] == '\n' ||
                                             xml[found - 1] == '\r') && eq < xml.size() && xml[eq] == '=';
        if (!attribute) {
            out.append(xml.substr(at, found + name.size() - at));
            at = found + name.size();
            continue;
        }
        size_t q = eq + 1;
        while (q < xml.size() && xml[q] != '"' && xml[q] != '\'') ++q;
        const size_t close = q < xml.size() ? xml.find(xml[q], q + 1) : std::string_view::npos;
        if (close == std::string_view::npos) break;
        out.append(xml.substr(at, found - 1 - at));
        at = close + 1;
    }
    out.append(xml.substr(at));
    return out;
}

// Whether a kept element refers to one of `ids` (as an attribute value).
bool refers_to(std::string_view xml, const std::vector<std::string>& ids) {
    for (const std::string& id : ids)
        if (xml.find("\"" + id + "\"") != std::string_view::npos || xml.find("'" + id + "'") != std::string_view::npos)
            return true;
    return false;
}

// Lays out a sheet's parts and text: its part names, its kept elements and
// relationships (a copy of a sheet keeps those that refer to no part of
// the file, as two sheets cannot share a drawing or a table), and the
// relationships of its comments.
// The part a relationship's target names, from a part in `folder`.
std::string resolve_target(std::string_view folder, std::string_view target) {
    std::vector<std::string_view> segments;
    std::string_view rest = target;
    if (rest.starts_with('/')) {
        rest.remove_prefix(1);
    } else {
        std::string_view f = folder;
        while (!f.empty()) {
            const size_t slash = f.find('/');
            if (slash != 0) segments.push_back(f.substr(0, slash));
            f = slash == std::string_view::npos ? std::string_view() : f.substr(slash + 1);
        }
    }
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view seg = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (seg == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segments.push_back(seg);
        }
    }
    std::string out;
    for (std::string_view seg : segments) {
        if (!out.empty()) out += '/';
        out.append(seg);
    }
    return out;
}

// A kept part a copy of a sheet gets a copy of its own: its name, and the
// kept part (and the part's own relationships part, if any) it copies.
struct PartCopy {
    std::string name;
    const KeptPart* source;
};

// Whether a copy of a sheet may copy the part of a relationship of this
// type: parts that stand alone (a header's or footer's picture drawing, its
// printer settings). Drawings with charts and tables have names and links
// of their own across the workbook and are left to the original.
bool copyable_part(std::string_view type) {
    return type.ends_with("/vmlDrawing") || type.ends_with("/printerSettings");
}

const KeptPart* kept_part(const Package* package, std::string_view name) {
    if (!package) return nullptr;
    for (const KeptPart& p : package->parts)
        if (lower(p.entry.name) == lower(name)) return &p;
    return nullptr;
}

void arrange_sheet(SheetPlan& plan, bool copy, PartNames& names, const Package* package) {
    const KeptSheet* kept = plan.record->kept.get();
    if (kept && !copy && names.take(kept->part)) plan.part = kept->part;
    else plan.part = names.make(kept ? folder_of(kept->part) : "xl/worksheets/", "sheet", ".xml");
    plan.rels_part = rels_name(plan.part);
    names.take(plan.rels_part);
    plan.root = root_tag(kept ? std::string_view(kept->root) : std::string_view(), "worksheet");
    RelationshipIds ids;
    std::vector<std::string> dropped;
    if (kept) {
        for (const KeptRelationship& r : kept->relationships) {
            // The shapes of a <legacyDrawing> kept without comments give
            // way to those made for the comments the sheet has now.
            const bool displaced = !plan.comments.empty() && r.id == kept->legacy_drawing;
            if (displaced) {
                dropped.push_back(r.id);
                continue;
            }
            if (copy && !r.external) {
                // A part that stands alone is copied for the copy; any other
                // is left to the original, with what refers to it.
                const std::string source = resolve_target(folder_of(kept->part), r.target);
                const KeptPart* part = copyable_part(r.type) ? kept_part(package, source) : nullptr;
                if (!part) {
                    dropped.push_back(r.id);
                    continue;
                }
                const std::string_view file = std::string_view(source).substr(folder_of(source).size());
                const size_t dot = file.rfind('.');
                std::string_view stem = file.substr(0, dot == std::string_view::npos ? file.size() : dot);
                while (!stem.empty() && stem.back() >= '0' && stem.back() <= '9') stem.remove_suffix(1);
                PartCopy part_copy{names.make(folder_of(source), stem, dot == std::string_view::npos ? "" : file.substr(dot)), part};
                std::string xml = r.xml;
                set_attribute(xml, "Target", relative_target(folder_of(plan.part), part_copy.name));
                plan.part_copies.push_back(std::move(part_copy));
                ids.keep(r.id);
                plan.relationships.push_back(std::move(xml));
                continue;
            }
            ids.keep(r.id);
            plan.relationships.push_back(r.xml);
        }
        for (const KeptElement& e : kept->elements) {
            if (refers_to(e.xml, dropped)) continue;
            if (!plan.comments.empty() && e.name == "legacyDrawing") continue;
            int slot = slot_of(e.name);
            if (slot < 0) slot = plan.elements.empty() ? 0 : plan.elements.back().first;
            const KeptElement* element = &e;
            if (copy && e.name == "sheetViews") {
                // A copy is not selected as well: two selected sheets open
                // grouped, and an edit of one goes to both.
                plan.edited.push_back(KeptElement{e.name, without_attribute(e.xml, "tabSelected")});
                element = &plan.edited.back();
            }
            plan.elements.emplace_back(slot, element);
        }
        std::stable_sort(plan.elements.begin(), plan.elements.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    // Rows with attributes: sizes and flags, and the file's row formats.
    std::vector<std::pair<uint32_t, std::string_view>> row_styles;
    if (kept)
        for (const auto& [row, style] : kept->row_styles)
            if (!style.empty() && style.find_first_not_of("0123456789") == std::string::npos)
                row_styles.emplace_back(row, style);
    std::stable_sort(row_styles.begin(), row_styles.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t r = 0;
    for (const RowDimension& d : plan.rows) {
        for (; r < row_styles.size() && row_styles[r].first < d.row_num; ++r)
            if (plan.row_info.empty() || plan.row_info.back().row != row_styles[r].first)
                plan.row_info.push_back({row_styles[r].first, nullptr, row_styles[r].second});
        std::string_view style;
        for (; r < row_styles.size() && row_styles[r].first == d.row_num; ++r) style = row_styles[r].second;
        plan.row_info.push_back({d.row_num, &d, style});
    }
    for (; r < row_styles.size(); ++r)
        if (plan.row_info.empty() || plan.row_info.back().row != row_styles[r].first)
            plan.row_info.push_back({row_styles[r].first, nullptr, row_styles[r].second});
    if (!plan.comments.empty()) {
        plan.comments_part = names.make("xl/", "comments", ".xml");
        plan.vml_part = names.make("xl/drawings/", "vmlDrawing", ".vml");
        const std::string_view folder = folder_of(plan.part);
        plan.relationships.push_back(relationship(ids.make(), "comments", relative_target(folder, plan.comments_part)));
        plan.drawing_id = ids.make();
        plan.relationships.push_back(relationship(plan.drawing_id, "vmlDrawing", relative_target(folder, plan.vml_part)));
    }
}

// The content type of a part made here, by its role.
struct PartType {
    std::string part, type;
};

std::string content_types_part(const Package* package, const std::vector<PartType>& parts, bool vml) {
    std::string out(kDeclaration);
    out += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">";
    const std::string defaults = package ? package->defaults : std::string();
    out += defaults;
    const auto has_default = [&](std::string_view extension) {
        const std::string lower_defaults = lower(defaults);
        return lower_defaults.find("extension=\"" + std::string(extension) + "\"") != std::string::npos ||
               lower_defaults.find("extension='" + std::string(extension) + "'") != std::string::npos;
    };
    if (!has_default("rels"))
        out += "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>";
    if (!has_default("xml")) out += "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
    if (vml && !has_default("vml"))
        out += "<Default Extension=\"vml\" ContentType=\"" + std::string(kTypePrefix) + "vmlDrawing\"/>";
    for (const PartType& p : parts) {
        out += "<Override PartName=\"/";
        append_attribute(out, p.part);
        out += "\" ContentType=\"";
        append_attribute(out, p.type);
        out += "\"/>";
    }
    out += "</Types>";
    return out;
}

}  // namespace

std::vector<std::byte> write_workbook(const BookHold& hold, const WriteOptions& options) {
    const Package* package = hold.record().package.get();
    Book book;
    book.date1904 = package && package->date1904;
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

    const bool kept_styles = package && !package->styles_part.empty();
    Stylesheet stylesheet = kept_styles ? Stylesheet(package->styles_xml, package->styles_part) : Stylesheet();
    StyleMap styles(stylesheet);
    for (SheetPlan& plan : book.sheets) {
        check_dimensions(plan);
        check_merges(plan);
        collect_comments(plan);
        plan_cells(plan, book, styles);
    }

    // Part names: the kept parts' and the workbook's first, then the
    // sheets' (a sheet read from the file keeps its name; a copy of it, a
    // new sheet and the parts of comments get free ones).
    PartNames names;
    const std::string workbook_part = package ? package->workbook_part : std::string("xl/workbook.xml");
    names.take("[Content_Types].xml");
    names.take(workbook_part);
    names.take(rels_name(workbook_part));
    if (package)
        for (const KeptPart& p : package->parts) names.take(p.entry.name);
    const std::string styles_part = kept_styles ? package->styles_part : std::string("xl/styles.xml");
    names.take(styles_part);
    const std::string strings_part = names.taken("xl/sharedStrings.xml") ? names.make("xl/", "sharedStrings", ".xml")
                                                                         : std::string("xl/sharedStrings.xml");
    names.take(strings_part);
    {
        boost::unordered_flat_set<const KeptSheet*> seen;
        for (SheetPlan& plan : book.sheets) {
            const KeptSheet* kept = plan.record->kept.get();
            arrange_sheet(plan, kept && !seen.insert(kept).second, names, package);
        }
    }

    ZipWriter zip(options.level);
    {
        // A sheet's cells compress to about 3 bytes each; texts of their own
        // add more. Twice that, and the kept parts, as they are stored.
        size_t guess = size_t(1) << 16;
        for (const SheetPlan& plan : book.sheets) guess += plan.count * 6;
        for (size_t i = 0; i < book.strings.size(); ++i) guess += book.strings[i].size() / 2;
        if (package) guess += package->data.size();
        zip.reserve(guess);
    }

    // The content types: of a kept part as the file gave it, of a part
    // made here by its role.
    {
        std::vector<PartType> types;
        const auto type_of = [&](std::string_view part, std::string_view role) {
            if (package)
                for (const auto& [name, type] : package->overrides)
                    if (lower(name) == lower(part)) return PartType{std::string(part), type};
            return PartType{std::string(part), std::string(kTypePrefix) + std::string(role)};
        };
        types.push_back(type_of(workbook_part, "spreadsheetml.sheet.main+xml"));
        types.push_back(type_of(styles_part, "spreadsheetml.styles+xml"));
        types.push_back(type_of(strings_part, "spreadsheetml.sharedStrings+xml"));
        bool vml = false;
        for (const SheetPlan& plan : book.sheets) {
            types.push_back(PartType{plan.part, std::string(kTypePrefix) + "spreadsheetml.worksheet+xml"});
            if (!plan.comments.empty()) {
                types.push_back(PartType{plan.comments_part, std::string(kTypePrefix) + "spreadsheetml.comments+xml"});
                vml = true;
            }
        }
        if (package) {
            for (const KeptPart& p : package->parts)
                for (const auto& [name, type] : package->overrides)
                    if (lower(name) == lower(p.entry.name) && lower(name) != lower(styles_part))
                        types.push_back(PartType{p.entry.name, type});
            for (const SheetPlan& plan : book.sheets)
                for (const PartCopy& c : plan.part_copies)
                    for (const auto& [name, type] : package->overrides)
                        if (lower(name) == lower(c.source->entry.name)) types.push_back(PartType{c.name, type});
        }
        zip.add("[Content_Types].xml", content_types_part(package, types, vml));
    }
    bool package_rels_kept = false;
    if (package)
        for (const KeptPart& p : package->parts) package_rels_kept |= lower(p.entry.name) == "_rels/.rels";
    if (!package_rels_kept) zip.add("_rels/.rels", rels_part({relationship("rId1", "officeDocument", workbook_part)}));

    // The workbook: its kept elements around the list of sheets made here,
    // and its relationships: the kept ones, then the sheets', the
    // stylesheet's (when the file had none) and the shared strings'.
    {
        const std::string_view folder = folder_of(workbook_part);
        RelationshipIds ids;
        std::vector<std::string> rels;
        if (package)
            for (const KeptRelationship& r : package->workbook_relationships) {
                ids.keep(r.id);
                rels.push_back(r.xml);
            }
        std::string sheets = "<sheets>";
        boost::unordered_flat_set<std::string> sheet_ids;
        if (package)
            for (const SheetPlan& plan : book.sheets)
                if (plan.record->kept) sheet_ids.insert(plan.record->kept->sheet_id);
        if (package)
            for (const std::string& entry : package->sheet_entries)
                if (!entry.empty()) {
                    auto id = find_attribute(entry, "sheetId");
                    if (id) sheet_ids.insert(entry.substr(id->first, id->second - id->first));
                }
        uint64_t next_sheet_id = 0;
        boost::unordered_flat_set<std::string> given;
        const auto sheet_entry = [&](const SheetPlan& plan) {
            std::string id;
            const KeptSheet* kept = plan.record->kept.get();
            if (kept && !kept->sheet_id.empty() && given.insert(kept->sheet_id).second) {
                id = kept->sheet_id;
            } else {
                do id = std::to_string(++next_sheet_id);
                while (sheet_ids.contains(id) || !given.insert(id).second);
            }
            std::string rel_id = ids.make();
            rels.push_back(relationship(rel_id, "worksheet", relative_target(folder, plan.part)));
            sheets += "<sheet name=\"";
            append_attribute(sheets, plan.record->name);
            sheets += "\" sheetId=\"" + id + "\"";
            if (plan.record->sheet_state != "visible") sheets += " state=\"" + plan.record->sheet_state + "\"";
            sheets += " r:id=\"" + rel_id + "\"/>";
        };
        size_t next = 0;
        if (package)
            for (const std::string& entry : package->sheet_entries) {
                if (!entry.empty()) sheets += entry;
                else if (next < book.sheets.size()) sheet_entry(book.sheets[next++]);
            }
        for (; next < book.sheets.size(); ++next) sheet_entry(book.sheets[next]);
        sheets += "</sheets>";
        if (!kept_styles) rels.push_back(relationship(ids.make(), "styles", relative_target(folder, styles_part)));
        rels.push_back(relationship(ids.make(), "sharedStrings", relative_target(folder, strings_part)));

        std::string out(kDeclaration);
        out += root_tag(package ? std::string_view(package->workbook_root) : std::string_view(), "workbook");
        if (package) {
            for (const KeptElement& e : package->workbook_elements) out += e.name == "sheets" ? sheets : e.xml;
        } else {
            out += "<bookViews><workbookView";
            if (first_visible)
                out += " firstSheet=\"" + std::to_string(first_visible) + "\" activeTab=\"" + std::to_string(first_visible) + "\"";
            out += "/></bookViews>" + sheets;
        }
        out += "</workbook>";
        zip.add(workbook_part, out);
        zip.add(rels_name(workbook_part), rels_part(rels));
    }
    if (!kept_styles || stylesheet.changed()) zip.add(styles_part, stylesheet.text());

    for (const SheetPlan& plan : book.sheets) {
        SheetWriter writer(plan, book, styles);
        const size_t pieces = writer.pieces();
        zip.add_pieces(plan.part, pieces + 2, [&](size_t i, std::string& out) {
            if (i == 0) writer.head(out);
            else if (i == pieces + 1) writer.tail(out);
            else writer.piece(i - 1, out);
        });
        if (!plan.relationships.empty()) zip.add(plan.rels_part, rels_part(plan.relationships));
        for (const PartCopy& c : plan.part_copies) {
            zip.add_raw(c.name, c.source->entry, package->raw(*c.source));
            // Its own relationships name parts from the same folder: copied as they are.
            if (const KeptPart* rels = kept_part(package, rels_name(c.source->entry.name)))
                zip.add_raw(rels_name(c.name), rels->entry, package->raw(*rels));
        }
        if (!plan.comments.empty()) {
            zip.add(plan.comments_part, comments_part(plan));
            zip.add(plan.vml_part, vml_part(plan));
        }
    }
    // The texts' index is done with: its memory goes before the last parts.
    book.strings.drop_index();
    zip.add_pieces(strings_part, shared_strings_pieces(book.strings),
                   [&](size_t i, std::string& out) { shared_strings_piece(book.strings, i, out); });
    // The kept parts as they are stored (the stylesheet made again when
    // cell formats were added to it).
    if (package)
        for (const KeptPart& p : package->parts) {
            if (kept_styles && stylesheet.changed() && lower(p.entry.name) == lower(styles_part)) continue;
            zip.add_raw(p.entry.name, p.entry, package->raw(p));
        }
    return zip.finish();
}

}  // namespace tablomir::xlsx
