/*
 * Keeps a workbook's stylesheet part as its text and reads from it the number formats, both lists
 * of cell formats and the named cell styles, so that cells can be given style indices and asked
 * whether they show dates. The Reader below collects these while the tokenizer walks the text, and
 * parse() turns each captured xf into an Xf. resolve(), dated() and named() reuse a matching cell
 * format where one exists and otherwise append a copy through add(), caching answers by index or
 * name. text() then splices the added number format and cell formats into the original text,
 * rewriting only the lists' start tags.
 */
#include "stylesheet.hpp"

#include <algorithm>
#include <charconv>

#include "error.hpp"
#include "numbers.hpp"
#include "xml.hpp"

namespace tablomir::xlsx {

namespace {

// The stylesheet used when none is given: cell format 0 plain and cell format 1 showing custom
// format 164, so a date cell has a format from the start.
constexpr std::string_view kMinimal =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd hh:mm:ss\"/></numFmts>"
    "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font></fonts>"
    "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
    "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
    "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
    "<cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
    "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/></cellXfs>"
    "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
    "</styleSheet>";

std::string number(uint64_t n) { return std::to_string(n); }

// The attribute's value as a number; nothing when the tag has no such
// attribute, 0 when it is not a number.
std::optional<uint64_t> number_attribute(std::string_view element, std::string_view name) {
    auto span = find_attribute(element, name);
    if (!span) return std::nullopt;
    uint64_t v = 0;
    // from_chars leaves v at 0 when no digit starts the value, and stops at the first non-digit,
    // so "12x" reads as 12.
    std::from_chars(element.data() + span->first, element.data() + span->second, v);
    return v;
}

// The tokenizer's client: the number formats, the cell formats of both
// lists, the cell styles, and where the lists are.
struct Reader {
    // Set by parse() once the tokenizer exists, since the tokenizer needs this reader first;
    // start() and end() use it to capture each xf's text.
    XmlTokenizer<Reader>* tokenizer = nullptr;
    std::string_view part;
    // The Stylesheet's formats_, filled in place: a later numFmt with the same id replaces the
    // earlier one.
    std::unordered_map<uint64_t, std::string>& formats;
    std::vector<std::pair<std::string, uint64_t>> styles;  // cellStyles: name, xfId
    // One entry per open element, so its size is the depth: 1 inside the root, 2 inside a list
    // such as cellXfs.
    std::vector<std::string_view> open;                    // local names of open elements
    std::vector<std::pair<int, std::string>> xfs;          // list (0 style, 1 cell), raw
    // Offsets in the part of the first numFmts and cellXfs lists' start and end tags; npos while a
    // list is absent. text() edits the part at these offsets.
    size_t num_fmts_start = std::string::npos, num_fmts_end = std::string::npos;
    size_t cell_xfs_start = std::string::npos, cell_xfs_end = std::string::npos;
    size_t root_at = 0;
    std::string root;

    std::optional<std::string> attr(std::span<const Attribute> attrs, std::string_view name, uint64_t at) {
        for (const Attribute& a : attrs)
            if (a.name == name) {
                std::string out;
                decode_text(a.raw, true, out, part, at);
                return out;
            }
        return std::nullopt;
    }

    void start(std::string_view name, std::span<const Attribute> attrs, bool, uint64_t at) {
        const std::string_view n = local_name(name);
        const size_t depth = open.size();
        open.push_back(n);
        // The root may carry any namespace prefix; its qualified name is kept so parse() can take
        // that prefix.
        if (depth == 0) {
            if (n != "styleSheet") throw FileError(part, at, "the part is not a stylesheet");
            root = std::string(name);
            root_at = at;
            return;
        }
        if (depth == 1) {
            // Only the first list of each kind is placed; entries of a repeated list are still
            // read but that list is never edited.
            if (n == "numFmts" && num_fmts_start == std::string::npos) num_fmts_start = at;
            if (n == "cellXfs" && cell_xfs_start == std::string::npos) cell_xfs_start = at;
            return;
        }
        if (depth != 2) return;
        const std::string_view list = open[1];
        if (list == "numFmts" && n == "numFmt") {
            auto id = attr(attrs, "numFmtId", at), code = attr(attrs, "formatCode", at);
            uint64_t v = 0;
            // A numFmt lacking either attribute, or with an id that does not parse, is skipped.
            if (id && code && std::from_chars(id->data(), id->data() + id->size(), v).ec == std::errc())
                formats[v] = std::move(*code);
        } else if ((list == "cellXfs" || list == "cellStyleXfs") && n == "xf") {
            // The whole xf, children included, is captured so it can be written back as it was;
            // end() collects it.
            tokenizer->capture();
        } else if (list == "cellStyles" && n == "cellStyle") {
            auto style_name = attr(attrs, "name", at), xf = attr(attrs, "xfId", at);
            uint64_t v = 0;
            if (style_name && xf && std::from_chars(xf->data(), xf->data() + xf->size(), v).ec == std::errc())
                styles.emplace_back(std::move(*style_name), v);
        }
    }
    void end(std::string_view, uint64_t at) {
        // The depth of the element now closing, counted as in start().
        const size_t depth = open.size() - 1;
        // The first close of each list marks where text() inserts new entries.
        if (depth == 1 && open[1] == "numFmts" && num_fmts_end == std::string::npos) num_fmts_end = at;
        if (depth == 1 && open[1] == "cellXfs" && cell_xfs_end == std::string::npos) cell_xfs_end = at;
        if (depth == 2 && open[2] == "xf" && (open[1] == "cellXfs" || open[1] == "cellStyleXfs"))
            xfs.emplace_back(open[1] == "cellXfs" ? 1 : 0, std::string(tokenizer->captured()));
        open.pop_back();
    }
    void text(std::string_view, TextKind, uint64_t) {}
};

}  // namespace

Stylesheet::Stylesheet() : Stylesheet(std::string(kMinimal), "xl/styles.xml") {}

Stylesheet::Stylesheet(std::string xml, std::string_view part) : xml_(std::move(xml)) { parse(part); }

void Stylesheet::parse(std::string_view part) {
    Reader reader{nullptr, part, formats_, {}, {}, {}, std::string::npos, std::string::npos,
                  std::string::npos, std::string::npos, 0, {}};
    XmlTokenizer<Reader> tokenizer(part, reader);
    reader.tokenizer = &tokenizer;
    tokenizer.feed(xml_);
    tokenizer.finish();
    for (auto& [list, raw] : reader.xfs) {
        Xf xf;
        // Missing ids read as 0, but xfId stays absent, so a format without one differs from one
        // pointing at style format 0.
        xf.num_fmt = number_attribute(raw, "numFmtId").value_or(0);
        xf.font = number_attribute(raw, "fontId").value_or(0);
        xf.fill = number_attribute(raw, "fillId").value_or(0);
        xf.border = number_attribute(raw, "borderId").value_or(0);
        xf.style_xf = number_attribute(raw, "xfId");
        xf.raw = std::move(raw);
        (list ? cell_xfs_ : style_xfs_).push_back(std::move(xf));
    }
    // Indices at or above this count are those add() appended; resolve() never takes them from a
    // numeric style.
    original_xfs_ = cell_xfs_.size();
    for (auto& [name, xf] : reader.styles) cell_styles_.emplace(std::move(name), xf);
    num_fmts_start_ = reader.num_fmts_start;
    num_fmts_end_ = reader.num_fmts_end;
    cell_xfs_start_ = reader.cell_xfs_start;
    cell_xfs_end_ = reader.cell_xfs_end;
    // Just past the root's start tag: where text() puts a new numFmts list when the part has none.
    root_start_end_ = tag_end(xml_, reader.root_at);
    const size_t colon = reader.root.find(':');
    // For "x:styleSheet" the prefix is "x:", written on every element text() adds; an unprefixed
    // root gives an empty prefix.
    if (colon != std::string::npos) prefix_ = reader.root.substr(0, colon + 1);
}

// index must be below cell_xfs_.size(); it is not checked. The id is clamped to 32 bits and passed
// with its custom code, or an empty view when no numFmt defines it.
bool Stylesheet::shows_date(uint32_t index) const {
    const uint64_t id = cell_xfs_[index].num_fmt;
    auto it = formats_.find(id);
    return is_date_format(uint32_t(std::min<uint64_t>(id, UINT32_MAX)),
                          it == formats_.end() ? std::string_view() : std::string_view(it->second));
}

// Appends a cell format and records its index in added_ so text() writes it; with 2 formats read,
// the first add() returns 2.
uint32_t Stylesheet::add(Xf xf) {
    cell_xfs_.push_back(std::move(xf));
    const auto index = uint32_t(cell_xfs_.size() - 1);
    added_.push_back(index);
    return index;
}

// Computed once: an existing numFmt with kDateCode is reused; otherwise the id is one past the
// largest known and never below 164. With formats 164 and 170, the new id is 171; with none, 164.
uint32_t Stylesheet::date_format_id() {
    if (date_format_) return *date_format_;
    uint64_t largest = 163;  // custom formats start at 164
    for (const auto& [id, code] : formats_) {
        if (code == kDateCode) return *(date_format_ = uint32_t(id));
        largest = std::max(largest, id);
    }
    date_format_ = uint32_t(largest + 1);
    formats_.emplace(*date_format_, std::string(kDateCode));
    date_format_added_ = true;
    return *date_format_;
}

// The format like index but showing a date: index itself when it already does, else a cached
// answer, else an existing format with the date id and the same font, fill, border and parent
// style, else a copy of index with its number format changed.
uint32_t Stylesheet::dated(uint32_t index) {
    if (shows_date(index)) return index;
    if (auto it = dated_.find(index); it != dated_.end()) return it->second;
    const uint32_t id = date_format_id();
    // An existing format that differs only in showing the date serves.
    const Xf& base = cell_xfs_[index];
    for (uint32_t i = 0; i < cell_xfs_.size(); ++i) {
        const Xf& x = cell_xfs_[i];
        // Only a format without child elements counts (its first '>' ends its text), since
        // children are not compared.
        if (x.num_fmt == id && x.font == base.font && x.fill == base.fill && x.border == base.border &&
            x.style_xf == base.style_xf && x.raw.find('>') == x.raw.size() - 1)
            return dated_[index] = i;
    }
    Xf copy = base;
    set_attribute(copy.raw, "numFmtId", number(id));
    set_attribute(copy.raw, "applyNumberFormat", "1");
    copy.num_fmt = id;
    // Cached by the starting index, so later calls for it add nothing.
    return dated_[index] = add(std::move(copy));
}

// A cell format for the named cell style: an unknown name, or one whose xfId lies past the style
// formats, gives 0, cached too. A cell format with that parent and the same ids is reused;
// otherwise the style format is copied and given an xfId pointing back to it.
uint32_t Stylesheet::named(std::string_view name) {
    const std::string key(name);
    if (auto it = named_.find(key); it != named_.end()) return it->second;
    auto style = cell_styles_.find(key);
    if (style == cell_styles_.end() || style->second >= style_xfs_.size()) return named_[key] = 0;
    const uint64_t n = style->second;
    const Xf& base = style_xfs_[n];
    for (uint32_t i = 0; i < cell_xfs_.size(); ++i) {
        const Xf& x = cell_xfs_[i];
        if (x.style_xf == n && x.num_fmt == base.num_fmt && x.font == base.font && x.fill == base.fill &&
            x.border == base.border)
            return named_[key] = i;
    }
    Xf copy = base;
    set_attribute(copy.raw, "xfId", number(n));
    copy.style_xf = n;
    return named_[key] = add(std::move(copy));
}

// With 3 formats read, "2" gives 2, while "5" or "Good" go to named(); an absent or empty style
// gives 0. With date, the result then goes through dated().
uint32_t Stylesheet::resolve(std::optional<std::string_view> style, bool date) {
    // With no cell formats there is nothing to index or copy from.
    if (cell_xfs_.empty()) return 0;
    uint32_t index = 0;
    if (style && !style->empty()) {
        uint64_t n = 0;
        const char* end = style->data() + style->size();
        const auto [p, ec] = std::from_chars(style->data(), end, n);
        const bool numeric = ec == std::errc() && p == end && (*style)[0] != '+';
        if (numeric && n < original_xfs_) index = uint32_t(n);
        else index = named(*style);
    }
    return date ? dated(index) : index;
}

std::string Stylesheet::text() const {
    // Nothing added: the part exactly as read.
    if (!changed()) return xml_;
    // Edits at ascending positions: the new number format, then the cell
    // formats and the lists' counts.
    struct Edit {
        size_t from, to;
        std::string text;
    };
    std::vector<Edit> edits;
    if (date_format_added_) {
        const std::string element = "<" + prefix_ + "numFmt numFmtId=\"" + number(*date_format_) +
                                    "\" formatCode=\"" + std::string(kDateCode) + "\"/>";
        // The count is every numFmt known, the added one included.
        const size_t custom = formats_.size();
        if (num_fmts_start_ == std::string::npos) {
            edits.push_back({root_start_end_, root_start_end_,
                             "<" + prefix_ + "numFmts count=\"1\">" + element + "</" + prefix_ + "numFmts>"});
        } else {
            const size_t start_end = tag_end(xml_, num_fmts_start_);
            std::string start = xml_.substr(num_fmts_start_, start_end - num_fmts_start_);
            // A self-closing start tag such as <numFmts count="0"/> loses its '/' and takes the
            // new entry and an end tag in its place; otherwise the start tag is replaced and the
            // entry inserted where the list ends.
            const bool empty = start.size() >= 2 && start[start.size() - 2] == '/';
            if (empty) start.erase(start.size() - 2, 1);
            set_attribute(start, "count", number(custom));
            if (empty) {
                edits.push_back({num_fmts_start_, start_end, start + element + "</" + prefix_ + "numFmts>"});
            } else {
                edits.push_back({num_fmts_start_, start_end, start});
                edits.push_back({num_fmts_end_, num_fmts_end_, element});
            }
        }
    }
    if (!added_.empty() && cell_xfs_start_ != std::string::npos) {
        const size_t start_end = tag_end(xml_, cell_xfs_start_);
        std::string start = xml_.substr(cell_xfs_start_, start_end - cell_xfs_start_);
        const bool empty = start.size() >= 2 && start[start.size() - 2] == '/';
        if (empty) start.erase(start.size() - 2, 1);
        set_attribute(start, "count", number(cell_xfs_.size()));
        std::string added;
        // Added cell formats are written in the order add() made them.
        for (uint32_t i : added_) added += cell_xfs_[i].raw;
        if (empty) {
            edits.push_back({cell_xfs_start_, start_end, start + added + "</" + prefix_ + "cellXfs>"});
        } else {
            edits.push_back({cell_xfs_start_, start_end, start});
            edits.push_back({cell_xfs_end_, cell_xfs_end_, added});
        }
    }
    // Each edit replaces [from, to) of the part with its text; sorted by from, they are copied in
    // one forward pass, and stability keeps inserts at one offset in order. A start tag at
    // 100..120 with the list ending at 200 gives part[0,100), the new start tag, part[120,200),
    // the new entries, then the rest.
    std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.from < b.from; });
    std::string out;
    size_t at = 0;
    for (const Edit& e : edits) {
        out.append(xml_, at, e.from - at);
        out += e.text;
        at = e.to;
    }
    out.append(xml_, at);
    return out;
}

}  // namespace tablomir::xlsx
