/*
 * Reads a workbook package into a WorkbookBuilder: the content types, the package relationships
 * that name the workbook part, the workbook's sheet list and date system, its stylesheet (for
 * which cell formats show dates) and string table, then each worksheet with its comments. Every
 * part streams through an XmlTokenizer into a small reader whose start, end and text callbacks
 * find their place by element depth or a Path of local names; the worksheet and string-table
 * readers also consume common shapes straight from the bytes through take(). Worksheets are read
 * in parallel, all reading one const Workbook of shared state. When a Package is given, what the
 * model does not hold is captured as written and each part not made again is copied as stored.
 * Faults throw FileError naming the part and byte offset.
 */
#include "reader.hpp"

#include <array>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "../pool.hpp"
#include "../text.hpp"
#include "formula.hpp"
#include "numbers.hpp"
#include "package.hpp"
#include "xml.hpp"
#include "zip.hpp"

namespace tablomir::xlsx {

namespace {

// The grid's limits; references, rows and column ranges beyond them are refused.
constexpr uint32_t kMaxRow = 1048576;
constexpr uint16_t kMaxColumn = 16384;

// ---- small readers of attribute values ----

[[noreturn, gnu::cold, gnu::noinline]] void bad(std::string_view part, uint64_t at, std::string_view what) {
    // Every fault of a read leaves through here; being noreturn, callers such as bool_attribute
    // need no value after the call.
    throw FileError(part, at, what);
}

bool read_uint(std::string_view s, uint64_t& out) {
    // Up to 19 decimal digits, so the value always fits 64 bits; an empty text, a sign, a space or
    // a 20th digit is refused.
    if (s.empty() || s.size() > 19) return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + uint64_t(c - '0');
    }
    return true;
}

uint64_t uint_attribute(std::string_view s, std::string_view part, uint64_t at, std::string_view what) {
    uint64_t v;
    if (!read_uint(s, v)) bad(part, at, std::string(what) + " is not a whole number: \"" + std::string(s) + "\"");
    return v;
}

double double_attribute(std::string_view s, std::string_view part, uint64_t at, std::string_view what) {
    double v;
    if (!parse_decimal_float(s, v)) bad(part, at, std::string(what) + " is not a number: \"" + std::string(s) + "\"");
    return v;
}

bool bool_attribute(std::string_view s, std::string_view part, uint64_t at, std::string_view what) {
    // Only the four spellings the format allows; "True" or "yes" throws, naming the attribute.
    if (is(s, "1") || is(s, "true")) return true;
    if (is(s, "0") || is(s, "false")) return false;
    bad(part, at, std::string(what) + " is not a boolean: \"" + std::string(s) + "\"");
}

// A cell reference such as "B7", within the sheet's grid.
std::optional<Coordinate> read_reference(std::string_view s) {
    // Upper-case letters only, then 1 to 8 digits with nothing after: "B7" gives row 7, column 2;
    // "b7", "B" and "B7 " are refused.
    size_t i = 0;
    uint32_t column = 0;
    while (i < s.size() && i < 4 && s[i] >= 'A' && s[i] <= 'Z') column = column * 26 + uint32_t(s[i++] - 'A' + 1);
    // The letter loop stops at 4, so a fourth letter leaves i at 4 and is refused here; "XFD" is
    // column 16384, and "XFE" is refused below.
    if (i == 0 || i > 3) return std::nullopt;
    uint64_t row = 0;
    const size_t digits = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - digits < 8) row = row * 10 + uint64_t(s[i++] - '0');
    // A ninth digit stops the loop short of the end and fails i != s.size(), so row cannot
    // overflow; row 0 is refused.
    if (i == digits || i != s.size() || row < 1 || row > kMaxRow || column > kMaxColumn) return std::nullopt;
    return Coordinate{uint32_t(row), uint16_t(column)};
}

// ---- the structure every small part reader shares ----

// Keeps the local names of the open elements, for readers that act on a
// few paths of a small part.
class Path {
public:
    // Prefixes are dropped, so "x:row" and "row" match alike.
    void push(std::string_view name) { names_.emplace_back(local_name(name)); }
    void pop() { names_.pop_back(); }
    size_t depth() const { return names_.size(); }
    // Whether the open elements end with `tail` (innermost last).
    bool ends_with(std::initializer_list<std::string_view> tail) const {
        if (tail.size() > names_.size()) return false;
        size_t i = names_.size() - tail.size();
        for (std::string_view n : tail)
            if (names_[i++] != n) return false;
        return true;
    }
    // CommentsReader uses this to find a <t> at any depth inside a comment, or inside a phonetic
    // run.
    bool inside(std::string_view name) const {
        return std::find(names_.begin(), names_.end(), name) != names_.end();
    }

private:
    std::vector<std::string> names_;
};

// The value of the attribute whose local name is `name` (and, when
// `namespaced`, with a prefix: the relationship id of an element), decoded.
std::optional<std::string> attribute(std::span<const Attribute> attributes, std::string_view name,
                                     std::string_view part, uint64_t at, bool namespaced = false) {
    // The first attribute of that local name whose prefix presence matches wins: with
    // `namespaced`, "r:id" matches and a plain "id" does not; without it, the other way round. The
    // value is decoded from its raw text.
    for (const Attribute& a : attributes) {
        if (local_name(a.name) != name || namespaced != (a.name.find(':') != std::string_view::npos)) continue;
        std::string out;
        decode_text(a.raw, true, out, part, at);
        return out;
    }
    return std::nullopt;
}

template <class Client>
void parse_whole(const ZipReader& zip, const ZipEntry& entry, Client& client, size_t piece = 0) {
    XmlTokenizer<Client> tokenizer(entry.name, client);
    // The client gets a pointer to this frame's tokenizer so its callbacks can call capture() and
    // captured() while the part streams through.
    client.tokenizer = &tokenizer;
    const auto feed = [&](std::string_view bytes) { tokenizer.feed(bytes); };
    // A nonzero `piece` is passed on to the zip stream; 0 leaves the stream's own default.
    if (piece) zip.stream(entry, feed, piece);
    else zip.stream(entry, feed);
    // After the last bytes, finish() lets the tokenizer end the document.
    tokenizer.finish();
}

// Text runs of the elements a reader collects, joined.
struct TextCollector {
    std::string text;
    void add(std::string_view raw, TextKind kind, std::string_view part, uint64_t at) {
        append_text(text, raw, kind, part, at);
    }
};

// A start tag rebuilt from its name and attributes as written (values
// undecoded), for elements whose start is kept but whose content is not.
std::string start_tag(std::string_view name, std::span<const Attribute> attributes) {
    // Values go back undecoded, as written, so entities stay; a value holding a double quote was
    // written in single quotes and is put back in them.
    std::string out = "<" + std::string(name);
    for (const Attribute& a : attributes) {
        const char quote = a.raw.find('"') == std::string_view::npos ? '"' : '\'';
        out += ' ';
        out.append(a.name);
        out += '=';
        out += quote;
        out.append(a.raw);
        out += quote;
    }
    out += '>';
    return out;
}

// ---- relationships ----

struct Relationship {
    std::string type;    // the last segment of the type's URI ("worksheet", "styles", ...)
    std::string target;  // the part name it resolves to, without a leading "/"
    bool external = false;
    KeptRelationship kept;  // as written
};

// Resolves `target` against the folder of `source` (a part name).
std::string resolve(std::string_view source, std::string_view target, std::string_view rels_part, uint64_t at) {
    // Segments of the source's folder, unless the target is absolute: "xl" for "xl/workbook.xml",
    // none for the package's own relationships (source "").
    std::vector<std::string_view> segments;
    if (!target.starts_with('/')) {
        const size_t slash = source.rfind('/');
        std::string_view folder = slash == std::string_view::npos ? std::string_view() : source.substr(0, slash);
        while (!folder.empty()) {
            const size_t s = folder.find('/');
            segments.push_back(folder.substr(0, s));
            folder = s == std::string_view::npos ? std::string_view() : folder.substr(s + 1);
        }
    }
    std::string_view rest = target;
    while (!rest.empty()) {
        const size_t s = rest.find('/');
        const std::string_view seg = rest.substr(0, s);
        rest = s == std::string_view::npos ? std::string_view() : rest.substr(s + 1);
        // Empty and "." segments are dropped and ".." removes the last one: from
        // "xl/worksheets/sheet1.xml", "../media/a.png" gives "xl/media/a.png". A ".." with nothing
        // left to remove throws.
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            if (segments.empty()) bad(rels_part, at, "a relationship points outside the package: " + std::string(target));
            segments.pop_back();
            continue;
        }
        segments.push_back(seg);
    }
    std::string out;
    for (std::string_view seg : segments) {
        if (!out.empty()) out += '/';
        out.append(seg);
    }
    // A target such as "/" or "." resolves to nothing and is refused.
    if (out.empty()) bad(rels_part, at, "a relationship without a target");
    return out;
}

// The relationships part of `source`, by id; empty when the part has none.
struct RelsReader {
    XmlTokenizer<RelsReader>* tokenizer = nullptr;
    std::string_view part, source;
    std::unordered_map<std::string, Relationship> by_id;
    std::vector<std::string> order;  // ids in document order
    Path path;

    void start(std::string_view name, std::span<const Attribute> attrs, bool, uint64_t at) {
        path.push(name);
        // Only a Relationship directly under the root counts.
        if (!path.ends_with({"Relationships", "Relationship"}) || path.depth() != 2) return;
        auto id = attribute(attrs, "Id", part, at), type = attribute(attrs, "Type", part, at),
             target = attribute(attrs, "Target", part, at), mode = attribute(attrs, "TargetMode", part, at);
        if (!id || !type || !target) bad(part, at, "a relationship without its Id, Type or Target");
        Relationship r;
        // rfind gives npos for a type without a slash, and npos + 1 wraps to 0, keeping the whole
        // text.
        r.type = type->substr(type->rfind('/') + 1);
        r.external = mode && *mode == "External";
        // External targets are kept only as written; only internal ones are resolved to part
        // names.
        if (!r.external) r.target = resolve(source, *target, part, at);
        r.kept = KeptRelationship{*id, *type, *target, r.external, {}};
        // Recording starts at the start tag so end() can keep the element as written.
        tokenizer->capture();
        // Of two with one id the first counts (emplace keeps it).
        order.push_back(*id);
        by_id.emplace(*id, std::move(r));
    }
    void end(std::string_view, uint64_t) {
        if (path.depth() == 2 && path.ends_with({"Relationships", "Relationship"})) {
            // order.back() is the id just started, as no other Relationship opens at depth 2
            // before this one ends. Of duplicate ids only the first keeps its text: a later one
            // finds kept.xml already set.
            auto it = by_id.find(order.back());
            const std::string_view xml = tokenizer->captured();
            if (it != by_id.end() && it->second.kept.xml.empty()) it->second.kept.xml = xml;
        }
        path.pop();
    }
    void text(std::string_view, TextKind, uint64_t) {}
};

std::string rels_name(std::string_view source) {
    // "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels"; "" gives "_rels/.rels", the package's
    // own relationships.
    const size_t slash = source.rfind('/');
    if (slash == std::string_view::npos) return "_rels/" + std::string(source) + ".rels";
    return std::string(source.substr(0, slash)) + "/_rels/" + std::string(source.substr(slash + 1)) + ".rels";
}

struct Rels {
    std::unordered_map<std::string, Relationship> by_id;
    std::vector<std::string> order;  // ids in document order, each once
    const ZipEntry* entry = nullptr;  // the relationships part, if any
};

Rels read_rels_in_order(const ZipReader& zip, std::string_view source) {
    Rels out;
    const std::string name = rels_name(source);
    out.entry = zip.find(name);
    // A source without a relationships part gets an empty Rels with a null entry.
    if (!out.entry) return out;
    RelsReader reader;
    reader.part = out.entry->name;
    reader.source = source;
    parse_whole(zip, *out.entry, reader);
    out.by_id = std::move(reader.by_id);
    // An id seen twice keeps its first place, so order lists each key of by_id once, in document
    // order.
    for (std::string& id : reader.order)
        if (std::find(out.order.begin(), out.order.end(), id) == out.order.end()) out.order.push_back(std::move(id));
    return out;
}

std::unordered_map<std::string, Relationship> read_rels(const ZipReader& zip, std::string_view source) {
    // The Rels is a temporary, so its map is moved out.
    return std::move(read_rels_in_order(zip, source).by_id);
}

const ZipEntry& need_part(const ZipReader& zip, std::string_view name, std::string_view referrer) {
    const ZipEntry* entry = zip.find(name);
    // The fault names the referring part, whose relationship names the missing one, at offset 0.
    if (!entry) bad(referrer, 0, "a part it refers to is missing: " + std::string(name));
    return *entry;
}

// ---- workbook ----

struct SheetEntry {
    std::string name, state, rel_id;
    // The <sheet> tag's offset, for faults found later when its relationship is looked up.
    uint64_t at;
    std::string sheet_id;
    std::string xml;  // the element as written, when the package is kept
};

struct WorkbookReader {
    XmlTokenizer<WorkbookReader>* tokenizer = nullptr;
    std::string_view part;
    bool date1904 = false;
    std::vector<SheetEntry> sheets;
    Path path;
    Package* package = nullptr;  // keeps the root's start tag, its children and the sheet entries
    bool capturing_sheet = false;  // the open <sheet> is being kept as written

    void start(std::string_view name, std::span<const Attribute> attrs, bool, uint64_t at) {
        path.push(name);
        // With a package: the root's start tag; each other child of the root captured whole and
        // pushed at its end; and for <sheets> an empty placeholder at its place among the
        // children, where the writer puts its own list.
        if (package) {
            if (path.depth() == 1) package->workbook_root = start_tag(name, attrs);
            else if (path.depth() == 2 && !path.ends_with({"sheets"})) tokenizer->capture();
            else if (path.depth() == 2) package->workbook_elements.push_back({"sheets", {}});
        }
        // date1904 is read from <workbookPr> only; without it the 1900 system stands.
        if (path.depth() == 2 && path.ends_with({"workbook", "workbookPr"})) {
            if (auto v = attribute(attrs, "date1904", part, at)) date1904 = bool_attribute(*v, part, at, "date1904");
        } else if (path.depth() == 3 && path.ends_with({"workbook", "sheets", "sheet"})) {
            // The relationship id must carry a prefix (r:id), so an unprefixed id attribute is not
            // taken for it.
            auto sheet_name = attribute(attrs, "name", part, at), id = attribute(attrs, "id", part, at, true);
            if (!sheet_name || !id) bad(part, at, "a sheet without its name or relationship id");
            // A sheet without a state is visible; any state other than the three named throws.
            std::string state = attribute(attrs, "state", part, at).value_or("visible");
            if (state != "visible" && state != "hidden" && state != "veryHidden")
                bad(part, at, "sheet \"" + *sheet_name + "\" has the state \"" + state +
                                  "\", not visible, hidden or veryHidden");
            sheets.push_back(SheetEntry{std::move(*sheet_name), std::move(state), std::move(*id), at, {}, {}});
            // sheetId is optional here, "" when absent.
            sheets.back().sheet_id = attribute(attrs, "sheetId", part, at).value_or("");
            // Each <sheet> is captured as written, for the sheets that are not worksheets, which
            // go back into the list unchanged.
            if (package) {
                tokenizer->capture();
                capturing_sheet = true;
            }
        }
    }
    void end(std::string_view name, uint64_t) {
        // At its end the path still holds the closing element, so depth 2 is a child of the root;
        // <sheets> already has its placeholder.
        if (package && path.depth() == 2 && !path.ends_with({"sheets"}))
            package->workbook_elements.push_back({std::string(local_name(name)), std::string(tokenizer->captured())});
        else if (capturing_sheet && path.depth() == 3) {
            // Only the <sheet> itself closes at depth 3 while capturing.
            sheets.back().xml = tokenizer->captured();
            capturing_sheet = false;
        }
        path.pop();
    }
    void text(std::string_view, TextKind, uint64_t) {}
};

// ---- styles: which cell formats show dates ----

struct StylesReader {
    XmlTokenizer<StylesReader>* tokenizer = nullptr;
    std::string_view part;
    std::unordered_map<uint64_t, std::string> formats;  // custom number formats by id
    std::vector<uint64_t> xf_formats;                   // the number format of each cell format
    Path path;

    void start(std::string_view name, std::span<const Attribute> attrs, bool, uint64_t at) {
        path.push(name);
        // A numFmt lacking its id or code is skipped; a repeated id keeps the last code.
        if (path.depth() == 3 && path.ends_with({"styleSheet", "numFmts", "numFmt"})) {
            auto id = attribute(attrs, "numFmtId", part, at), code = attribute(attrs, "formatCode", part, at);
            if (id && code) formats[uint_attribute(*id, part, at, "numFmtId")] = std::move(*code);
        } else if (path.depth() == 3 && path.ends_with({"styleSheet", "cellXfs", "xf"})) {
            auto id = attribute(attrs, "numFmtId", part, at);
            xf_formats.push_back(id ? uint_attribute(*id, part, at, "numFmtId") : 0);
        }
    }
    void end(std::string_view, uint64_t) { path.pop(); }
    void text(std::string_view, TextKind, uint64_t) {}

    // One flag per cell format; an id past 32 bits is clamped before judging. An xf with numFmtId
    // 14 gives true, one with 164 and code "0.00%" false.
    std::vector<bool> date_styles() const {
        std::vector<bool> out(xf_formats.size());
        for (size_t i = 0; i < xf_formats.size(); ++i) {
            auto it = formats.find(xf_formats[i]);
            out[i] = is_date_format(uint32_t(std::min<uint64_t>(xf_formats[i], UINT32_MAX)),
                                    it == formats.end() ? std::string_view() : std::string_view(it->second));
        }
        return out;
    }
};

// ---- shared strings ----

// The texts of a workbook's string table. Cells hold them shared rather
// than each a copy: a text that many cells repeat is stored once.
struct SharedStrings {
    // Indexed by a cell's shared-string number, in the part's <si> order.
    std::vector<SharedText> items;
    size_t size() const { return items.size(); }
    const SharedText& operator[](size_t i) const { return items[i]; }
};

// Reads <si> items: the text of their <t> elements (direct, or in <r> runs)
// joined; phonetic runs (<rPh>) left out.
struct SharedStringsReader {
    XmlTokenizer<SharedStringsReader>* tokenizer = nullptr;
    std::string_view part;
    SharedStrings& out;
    int depth = 0;          // elements open
    int in_si = 0;          // depth of the open <si>, 0 when none
    int in_t = 0;           // depth of an open <t> that counts
    int in_phonetic = 0;    // depth of an open <rPh>
    TextCollector collector;

    // The part's inflated size, which caps the reserve below.
    uint64_t part_size = 0;

    void start(std::string_view name, std::span<const Attribute> attrs, bool, uint64_t at) {
        ++depth;
        const std::string_view n = local_name(name);
        // A uniqueCount of 1000000000 in a 1600-byte part reserves 100 items; a uniqueCount that
        // is not a whole number throws.
        if (depth == 1) {
            // Room for the declared number of strings (each takes at least
            // 16 bytes of the part: a count that the part cannot hold is
            // not believed).
            for (const Attribute& a : attrs) {
                if (!is(local_name(a.name), "uniqueCount")) continue;
                const uint64_t count = std::min(uint_attribute(a.raw, part, at, "uniqueCount"), part_size / 16);
                out.items.reserve(size_t(count));
            }
        } else if (depth == 2 && is(n, "si")) {
            // Only an <si> directly under the root starts an item, its text empty.
            in_si = depth;
            collector.text.clear();
        } else if (in_si && is(n, "rPh") && !in_phonetic) {
            in_phonetic = depth;
        } else if (in_si && !in_phonetic && is(n, "t") && !in_t) {
            in_t = depth;
        }
    }
    void end(std::string_view, uint64_t) {
        // Each tracked element is matched by the depth it opened at, so a nested element of the
        // same name closing clears nothing.
        if (depth == in_t) in_t = 0;
        else if (depth == in_phonetic) in_phonetic = 0;
        else if (depth == in_si) {
            // The item is added when its <si> closes, so an <si> without a <t> still takes an
            // index, as an empty text.
            in_si = 0;
            decode_escapes(collector.text);
            out.items.emplace_back(collector.text);
        }
        --depth;
    }
    void text(std::string_view raw, TextKind kind, uint64_t at) {
        if (in_t) collector.add(raw, kind, part, at);
    }

    // Items of the usual shape come straight from the tokenizer's bytes
    // (see XmlTokenizer): <si><t>text</t></si>, the <t> perhaps with
    // xml:space="preserve", the text without references or carriage returns.
    bool taking() const noexcept { return depth == 1; }
    // Consumes whole items for as long as they come: from "<si><t>abc</t></si><si><r>" it adds
    // "abc" and returns 19, the tokenizer reading on from the second <si>.
    size_t take(std::string_view data, uint64_t) {
        static constexpr std::string_view kOpen = "<si><t>", kPreserve = "<si><t xml:space=\"preserve\">",
                                          kClose = "</t></si>";
        size_t done = 0;
        for (;;) {
            std::string_view rest = data.substr(done);
            size_t i;
            if (rest.starts_with(kOpen)) i = kOpen.size();
            else if (rest.starts_with(kPreserve)) i = kPreserve.size();
            else break;
            const size_t begin = i;
            while (i < rest.size() && rest[i] != '<' && rest[i] != '&' && rest[i] != '\r') ++i;
            // The text ended at the first "<", "&" or carriage return; unless the closing tags
            // follow, as with "a&amp;b" or a run, the item is left to the tokenizer, done not
            // counting it.
            if (rest.substr(i, kClose.size()) != kClose) break;
            const std::string_view text = rest.substr(begin, i - begin);
            // Only texts containing "_x" go through decode_escapes.
            if (text.find("_x") == std::string_view::npos) {
                out.items.emplace_back(text);
            } else {
                std::string item(text);
                decode_escapes(item);
                out.items.emplace_back(item);
            }
            done += i + kClose.size();
        }
        return done;
    }
};

// ---- comments ----

struct CommentsReader {
    XmlTokenizer<CommentsReader>* tokenizer = nullptr;
    std::string_view part;
    SheetBuilder& sheet;
    Path path;
    std::vector<std::string> authors;
    TextCollector collector;
    bool collecting = false;
    // The open comment's cell and author index, set at its start tag and used at its end.
    Coordinate at_cell{};
    uint64_t author = 0;

    void start(std::string_view name, std::span<const Attribute> attrs, bool, uint64_t at) {
        path.push(name);
        // An author's text is collected from the start of <author> to its end.
        if (path.depth() == 3 && path.ends_with({"comments", "authors", "author"})) {
            collector.text.clear();
            collecting = true;
        } else if (path.depth() == 3 && path.ends_with({"comments", "commentList", "comment"})) {
            // A comment needs a valid ref; a missing authorId gives author 0, the first listed.
            auto ref = attribute(attrs, "ref", part, at);
            std::optional<Coordinate> c = ref ? read_reference(*ref) : std::nullopt;
            if (!c) bad(part, at, "a comment without a valid cell reference");
            at_cell = *c;
            auto id = attribute(attrs, "authorId", part, at);
            author = id ? uint_attribute(*id, part, at, "authorId") : 0;
            collector.text.clear();
        } else if (path.inside("comment") && !path.inside("rPh") && local_name(name) == "t") {
            collecting = true;
        }
    }
    void end(std::string_view name, uint64_t at) {
        if (path.depth() == 3 && path.ends_with({"comments", "authors", "author"})) {
            decode_escapes(collector.text);
            authors.push_back(collector.text);
            collecting = false;
        } else if (path.depth() == 3 && path.ends_with({"comments", "commentList", "comment"})) {
            // With authors listed, the index must name one; with none listed, every comment gets
            // an empty author whatever its authorId.
            if (author >= authors.size() && !authors.empty()) bad(part, at, "a comment's author is not listed");
            decode_escapes(collector.text);
            // The comment reaches the sheet builder when its element closes, its text decoded.
            sheet.comment(at_cell, authors.empty() ? std::string_view() : std::string_view(authors[author]),
                          collector.text);
        } else if (local_name(name) == "t") {
            collecting = path.ends_with({"author"});
        }
        path.pop();
    }
    void text(std::string_view raw, TextKind kind, uint64_t at) {
        if (collecting) collector.add(raw, kind, part, at);
    }
};

// ---- worksheets ----

struct Workbook {
    // Filled before any worksheet is read, then held const by every sheet reader.
    const ZipReader& zip;
    bool date1904 = false;
    // One flag per cell format; empty when the workbook has no stylesheet, and then no number is
    // read as a date.
    std::vector<bool> date_styles;
    SharedStrings strings;
    ReadOptions options;
};

// The streaming reader of one worksheet. Elements are told apart by their
// local name and depth: worksheet (1), its children (2), rows (3), cells
// (4) and what cells hold (5 and deeper).
class SheetReader {
public:
    XmlTokenizer<SheetReader>* tokenizer = nullptr;

    // The part's inflated size caps the size hint taken from <dimension>.
    SheetReader(const ZipEntry& part, const Workbook& book, SheetBuilder& sheet, KeptSheet* kept)
        : part_(part.name), part_size_(part.uncompressed_size), book_(book), sheet_(sheet), kept_(kept) {}

    void start(std::string_view name, std::span<const Attribute> attrs, bool, uint64_t at) {
        ++depth_;
        const std::string_view n = local_name(name);
        switch (depth_) {
            case 1:
                // The root must be <worksheet>, whatever the relationship's type said.
                if (n != "worksheet") bad(part_, at, "the part is not a worksheet");
                if (kept_) kept_->root = start_tag(name, attrs);
                return;
            case 2: child_start(n, attrs, at); return;
            case 3:
                // Rows, columns and merged ranges are told apart by the root's child they are in
                // (in_, set at depth 2); column entries are read only with options.dimensions.
                if (in_ == In::SheetData && is(n, "row")) row_start(attrs, at);
                else if (in_ == In::Cols && is(n, "col") && book_.options.dimensions) column(attrs, at);
                else if (in_ == In::MergeCells && is(n, "mergeCell")) merge(attrs, at);
                return;
            case 4:
                if (in_ == In::SheetData && is(n, "c")) cell_start(attrs, at);
                return;
            default:
                // Below a cell, only <v>, <f> and <is> at depth 5 matter; inside <is>, a <t>
                // counts unless inside a phonetic run, phonetic_ counting open <rPh> elements for
                // nesting.
                if (!in_cell_) return;
                if (depth_ == 5) {
                    if (is(n, "v")) text_ = Text::Value;
                    else if (is(n, "f")) formula_start(attrs, at);
                    else if (is(n, "is")) in_inline_ = true;
                } else if (in_inline_) {
                    if (is(n, "rPh")) ++phonetic_;
                    else if (is(n, "t") && !phonetic_) text_ = Text::Inline;
                }
                return;
        }
    }

    void end(std::string_view name, uint64_t) {
        switch (depth_) {
            case 2:
                // The <cols> list, captured from its start when a kept sheet is given, is appended
                // whole.
                if (in_ == In::Cols && kept_) kept_->cols += tokenizer->captured();
                if (in_ == In::Kept) {
                    const std::string_view xml = tokenizer->captured();
                    // A kept child goes both to the sheet builder and, with a kept sheet, to its
                    // elements in order.
                    sheet_.kept(local_name(name), xml);
                    if (kept_) kept_->elements.push_back({std::string(local_name(name)), std::string(xml)});
                }
                in_ = In::None;
                break;
            case 3:
                // Closing a row ends the fast path until the next row opens.
                in_row_ = false;
                break;
            case 4:
                // Faults of the cell's value are named at its start tag, as
                // the fast path names them.
                if (in_cell_) finish_cell(value_, cell_at_);
                break;
            case 5:
                // Closing <v>, <f> or <is> stops text collection; the text stays in its buffer for
                // finish_cell.
                text_ = Text::None;
                in_inline_ = false;
                break;
            default:
                // Inside an inline string only a nested <rPh> or <t> closing changes state.
                if (depth_ > 5 && in_inline_) {
                    const std::string_view n = local_name(name);
                    if (is(n, "rPh")) --phonetic_;
                    else if (is(n, "t")) text_ = Text::None;
                }
                break;
        }
        --depth_;
    }

    // Inside a row, the cells come straight from the tokenizer's bytes.
    bool taking() const noexcept { return in_row_ && depth_ == 3; }

    // Reads the cells of the usual shape at the front of `data`, complete
    // and well formed:
    //   <c r="B7" s="3" t="s"><v>text</v></c>, <c r="B7"></c>, <c r="B7"/>
    // with any of the attributes r, s and t, once each, in any order, in
    // double quotes, one space before each, their values without a
    // reference, tab or line end (which a value's decoding would change),
    // and no reference, carriage return or white space between the tags.
    // They give the same calls as the tokenizer would. Returns the bytes
    // read; the tokenizer reads on from there (anything else, such as a
    // formula, an inline string or a prefixed name, and a cell cut off by
    // the end of `data`).
    // The bytes that end an attribute value on the fast path: its quote,
    // and what the value's decoding would have to see.
    static constexpr auto kAttributeStop = [] {
        // Every other byte, including those past 0x7f, may be part of a value on the fast path.
        std::array<bool, 256> stop{};
        for (const char c : {'"', '<', '&', '\t', '\n', '\r'}) stop[uint8_t(c)] = true;
        return stop;
    }();

    // Traced for <c r="B7" s="3" t="s"><v>12</v></c>: r, style and type take "B7", "3" and "s",
    // text takes "12", and 35 bytes are consumed for the cell.
    size_t take(std::string_view data, uint64_t offset) {
        const char* const base = data.data();
        const char* const end = base + data.size();
        const char* p = base;
        for (;;) {
            const char* q = p;
            // At least four bytes, the shortest cell being "<c/>"; anything not starting with "<c"
            // ends the fast path.
            if (end - q < 4 || q[0] != '<' || q[1] != 'c') break;
            q += 2;
            std::optional<std::string_view> r, style, type;
            bool shaped = true;
            while (q < end && *q == ' ') {
                // Each attribute is a space, one letter, "=" and a double quote; a longer name
                // such as "cm" has no "=" at q[2] and falls back to the tokenizer.
                if (end - q < 5 || q[2] != '=' || q[3] != '"') {
                    shaped = false;
                    break;
                }
                std::optional<std::string_view>* slot = q[1] == 'r' ? &r : q[1] == 's' ? &style : q[1] == 't' ? &type : nullptr;
                // Only r, s and t, each at most once; an unknown or repeated attribute hands the
                // cell to the tokenizer.
                if (!slot || *slot) {
                    shaped = false;
                    break;
                }
                q += 4;
                const char* value = q;
                while (q < end && !kAttributeStop[uint8_t(*q)]) ++q;
                // A value cut off by the end of `data`, or holding a byte its decoding would
                // change, falls back.
                if (q == end || *q != '"') {
                    shaped = false;
                    break;
                }
                *slot = std::string_view(value, size_t(q - value));
                ++q;
            }
            // A start tag cut off by the end of `data` is left whole for the tokenizer.
            if (!shaped || q == end) break;
            std::string_view text;
            if (*q == '/') {
                if (end - q < 2 || q[1] != '>') break;
                q += 2;
            } else if (*q == '>') {
                ++q;
                // An empty cell, <c ...></c>, gives an empty text.
                if (end - q >= 4 && std::memcmp(q, "</c>", 4) == 0) {
                    q += 4;
                } else {
                    // Otherwise exactly one <v> of plain text, then "</v></c>" with nothing
                    // between.
                    if (end - q < 3 || std::memcmp(q, "<v>", 3) != 0) break;
                    q += 3;
                    const char* value = q;
                    while (q < end && *q != '<' && *q != '&' && *q != '\r') ++q;
                    // A cell whose closing tags run past the end of `data` is left to the
                    // tokenizer.
                    if (end - q < 8 || std::memcmp(q, "</v></c>", 8) != 0) break;
                    text = std::string_view(value, size_t(q - value));
                    q += 8;
                }
            } else {
                break;
            }
            // Faults name the offset of the cell's "<" in the part.
            const uint64_t at = offset + uint64_t(p - base);
            // The same two calls the tokenizer road makes; here the texts are views into `data`,
            // and the attribute values need no decoding, as none holds a reference.
            begin_cell(r, style, type, at);
            finish_cell(text, at);
            // Only whole cells move p, so the count returned never ends inside a cell.
            p = q;
        }
        return size_t(p - base);
    }

    void text(std::string_view raw, TextKind kind, uint64_t at) {
        // Character data goes to the buffer the open element chose; outside <v>, <f> and an inline
        // <t> it is dropped.
        switch (text_) {
            case Text::None: return;
            case Text::Value: append_text(value_, raw, kind, part_, at); return;
            case Text::Formula: append_text(formula_, raw, kind, part_, at); return;
            case Text::Inline: append_text(inline_, raw, kind, part_, at); return;
        }
    }

private:
    enum class In { None, SheetData, Cols, MergeCells, Kept };
    enum class Text { None, Value, Formula, Inline };

    void child_start(std::string_view n, std::span<const Attribute> attrs, uint64_t at) {
        // sheetData, cols and mergeCells are read; any other child may give a size hint or
        // defaults and, with options.kept, is captured whole.
        if (is(n, "sheetData")) {
            in_ = In::SheetData;
        } else if (is(n, "cols")) {
            in_ = In::Cols;
            // cols is captured only when a kept sheet will take it.
            if (kept_) tokenizer->capture();
        } else if (is(n, "mergeCells")) {
            in_ = In::MergeCells;
        } else {
            if (is(n, "dimension")) size_hint(attrs);
            // Default row height and column width; either may be absent.
            if (is(n, "sheetFormatPr") && book_.options.dimensions) {
                std::optional<double> height, width;
                for (const Attribute& a : attrs) {
                    const std::string_view an = local_name(a.name);
                    if (is(an, "defaultRowHeight")) height = double_attribute(a.raw, part_, at, "defaultRowHeight");
                    else if (is(an, "defaultColWidth")) width = double_attribute(a.raw, part_, at, "defaultColWidth");
                }
                sheet_.defaults(height, width);
            }
            // The used range is the writer's to work out again.
            if (book_.options.kept && !is(n, "dimension")) {
                // Captured children, <sheetFormatPr> among them, are handed out whole at their
                // end.
                in_ = In::Kept;
                tokenizer->capture();
            }
        }
    }

    // The declared used range, as a hint of the number of cells. A cell
    // takes at least 4 bytes of the part ("<c/>"), which bounds a hint that
    // declares more than the part can hold.
    void size_hint(std::span<const Attribute> attrs) {
        // "A1:C10" hints 10 * 3 = 30 cells, capped at a quarter of the part's size; a single cell
        // hints 1, and an unreadable or reversed range gives no hint.
        for (const Attribute& a : attrs) {
            if (local_name(a.name) != "ref") continue;
            const size_t colon = a.raw.find(':');
            const auto first = read_reference(a.raw.substr(0, colon));
            const auto last = colon == std::string_view::npos ? first : read_reference(a.raw.substr(colon + 1));
            if (!first || !last || last->row < first->row || last->column < first->column) return;
            const uint64_t cells = uint64_t(last->row - first->row + 1) * uint64_t(last->column - first->column + 1);
            sheet_.size_hint(size_t(std::min<uint64_t>(cells, part_size_ / 4)));
            return;
        }
    }

    void column(std::span<const Attribute> attrs, uint64_t at) {
        // Width stays absent unless given; hidden, level and collapsed default to false and 0, and
        // outlineLevel is capped at 7.
        ReadColumns c{0, 0, std::nullopt, false, 0, false};
        uint64_t first = 0, last = 0;
        for (const Attribute& a : attrs) {
            const std::string_view an = local_name(a.name);
            if (is(an, "min")) first = uint_attribute(a.raw, part_, at, "min");
            else if (is(an, "max")) last = uint_attribute(a.raw, part_, at, "max");
            else if (is(an, "width")) c.width = double_attribute(a.raw, part_, at, "width");
            else if (is(an, "hidden")) c.hidden = bool_attribute(a.raw, part_, at, "hidden");
            else if (is(an, "outlineLevel")) c.level = uint8_t(std::min<uint64_t>(7, uint_attribute(a.raw, part_, at, "outlineLevel")));
            else if (is(an, "collapsed")) c.collapsed = bool_attribute(a.raw, part_, at, "collapsed");
        }
        // min and max must both be given, as a missing one stays 0, and lie within 1 to 16384 with
        // min first.
        if (first < 1 || last < first || last > kMaxColumn) bad(part_, at, "a column range outside the sheet");
        c.first = uint16_t(first);
        c.last = uint16_t(last);
        sheet_.columns(c);
        // A column style is kept as written, except "0", the default format.
        if (kept_)
            for (const Attribute& a : attrs)
                if (local_name(a.name) == "style" && a.raw != "0")
                    kept_->column_styles.push_back({c.first, c.last, std::string(a.raw)});
    }

    void merge(std::span<const Attribute> attrs, uint64_t at) {
        for (const Attribute& a : attrs) {
            if (local_name(a.name) != "ref") continue;
            const std::string_view ref = a.raw;
            const size_t colon = ref.find(':');
            const auto first = read_reference(ref.substr(0, colon));
            const auto last = colon == std::string_view::npos ? first : read_reference(ref.substr(colon + 1));
            if (!first || !last) bad(part_, at, "a merged range that is not a range of cells: \"" + std::string(ref) + "\"");
            // "A1:B2" gives rows 1 to 2 and columns 1 to 2; a single cell "C3" gives a range of
            // one cell.
            sheet_.merge(MergeRange{first->row, last->row, first->column, last->column});
            return;
        }
        // Only the first ref attribute is read; a mergeCell without one throws.
        bad(part_, at, "a merged range without its reference");
    }

    void row_start(std::span<const Attribute> attrs, uint64_t at) {
        // Without an r, a row follows the one before it: row_ + 1, which is 1 for the first row.
        ReadRow r{row_ + 1, std::nullopt, false, 0, false};
        std::optional<double> height;
        std::optional<std::string_view> style;
        bool custom = false, custom_format = false;
        // A row number is clamped to 32 bits before the check below, so a huge r throws rather
        // than wrapping round. Without options.dimensions only r and s are read.
        for (const Attribute& a : attrs) {
            const std::string_view an = local_name(a.name);
            if (is(an, "r")) r.row = uint32_t(std::min<uint64_t>(UINT32_MAX, uint_attribute(a.raw, part_, at, "a row number")));
            else if (is(an, "s")) style = a.raw;
            else if (!book_.options.dimensions) continue;
            else if (is(an, "ht")) height = double_attribute(a.raw, part_, at, "ht");
            else if (is(an, "customHeight")) custom = bool_attribute(a.raw, part_, at, "customHeight");
            else if (is(an, "hidden")) r.hidden = bool_attribute(a.raw, part_, at, "hidden");
            else if (is(an, "outlineLevel")) r.level = uint8_t(std::min<uint64_t>(7, uint_attribute(a.raw, part_, at, "outlineLevel")));
            else if (is(an, "collapsed")) r.collapsed = bool_attribute(a.raw, part_, at, "collapsed");
            // Read with the row's other flags, so that keeping the package
            // for a later write never changes whether a file reads.
            else if (is(an, "customFormat")) custom_format = bool_attribute(a.raw, part_, at, "customFormat");
        }
        if (r.row < 1 || r.row > kMaxRow) bad(part_, at, "a row number outside the sheet: " + std::to_string(r.row));
        row_ = r.row;
        in_row_ = true;
        // Reset so that a first cell without a reference lands in column 1.
        column_ = 0;
        // A height counts only with customHeight set.
        if (custom) r.height = height;
        // A row style is kept, as written, only with customFormat set.
        if (kept_ && style && custom_format) kept_->row_styles.emplace_back(r.row, std::string(*style));
        // Only rows that differ from the default reach the builder.
        if (book_.options.dimensions && (r.height || r.hidden || r.level || r.collapsed)) sheet_.row(r);
    }

    void cell_start(std::span<const Attribute> attrs, uint64_t at) {
        std::optional<std::string_view> r, style, type;
        for (const Attribute& a : attrs) {
            const std::string_view an = local_name(a.name);
            // Values are decoded into scratch buffers that outlive begin_cell's views of them.
            if (is(an, "r")) r = decoded(a.raw, true, scratch_[0], part_, at);
            else if (is(an, "s")) style = decoded(a.raw, true, scratch_[1], part_, at);
            else if (is(an, "t")) type = decoded(a.raw, true, scratch_[2], part_, at);
        }
        begin_cell(r, style, type, at);
    }

    // A cell's start tag, from either road: its reference, style index and
    // type as written.
    void begin_cell(std::optional<std::string_view> r, std::optional<std::string_view> style,
                    std::optional<std::string_view> type, uint64_t at) {
        // A cell outside a row, such as one directly under sheetData, throws.
        if (!in_row_) bad(part_, at, "a cell outside a row");
        in_cell_ = true;
        cell_at_ = at;
        // No t means a number; no s means style 0, and an index past 32 bits is clamped.
        type_ = type ? cell_type(*type, at) : Type::Number;
        style_ = style ? uint32_t(std::min<uint64_t>(UINT32_MAX, uint_attribute(*style, part_, at, "a style index"))) : 0;
        // Buffers are reused from cell to cell; each cell starts them empty.
        value_.clear();
        formula_.clear();
        inline_.clear();
        has_formula_ = false;
        shared_ = false;
        shared_index_ = 0;
        shared_anchor_ = false;
        if (r) {
            // A reference sets column_ too, so a following cell without one takes the next column.
            const std::optional<Coordinate> where = read_reference(*r);
            if (!where) bad(part_, at, "a cell reference outside the sheet: \"" + std::string(*r) + "\"");
            // A reference outside the row is taken at its word, as other readers do.
            cell_row_ = where->row;
            column_ = where->column;
        } else {
            // A cell without its reference follows the one before it.
            cell_row_ = row_;
            // After column 16384, a cell without a reference has nowhere to go and throws.
            if (column_ >= kMaxColumn) bad(part_, at, "a cell past the last column");
            ++column_;
        }
    }

    enum class Type { Number, SharedString, InlineString, FormulaString, Bool, Error, Date };
    // "str" is a formula's text result; any t other than these seven throws.
    Type cell_type(std::string_view t, uint64_t at) {
        if (is(t, "n")) return Type::Number;
        if (is(t, "s")) return Type::SharedString;
        if (is(t, "inlineStr")) return Type::InlineString;
        if (is(t, "str")) return Type::FormulaString;
        if (is(t, "b")) return Type::Bool;
        if (is(t, "e")) return Type::Error;
        if (is(t, "d")) return Type::Date;
        bad(part_, at, "an unknown cell type \"" + std::string(t) + "\"");
    }

    void formula_start(std::span<const Attribute> attrs, uint64_t at) {
        // t defaults to normal; si is the shared formula's index, and a ref marks the anchor cell
        // that holds the text.
        has_formula_ = true;
        text_ = Text::Formula;
        std::string_view kind = "normal";
        for (const Attribute& a : attrs) {
            const std::string_view an = local_name(a.name);
            if (is(an, "t")) kind = a.raw;
            else if (is(an, "si")) shared_index_ = uint_attribute(a.raw, part_, at, "a shared formula index");
            else if (is(an, "ref")) shared_anchor_ = true;
        }
        shared_ = is(kind, "shared");
        // A ref on a formula that is not shared, such as an array formula, makes no anchor.
        if (!shared_) shared_anchor_ = false;
    }

    // A cell's end, from either road: `value` is the text of its <v>.
    void finish_cell(std::string_view value, uint64_t at) {
        in_cell_ = false;
        ReadCell c;
        c.at = Coordinate{cell_row_, column_};
        c.style = style_;
        switch (type_) {
            case Type::SharedString: {
                uint64_t index;
                // The index may be padded with white space; an empty value makes an empty cell,
                // any other non-number throws.
                if (!read_uint(trimmed(value), index)) {
                    if (value.empty()) break;  // a shared-string cell without its index: empty
                    bad(part_, at, "a shared string index that is not a number: \"" + std::string(value) + "\"");
                }
                // An index past the string table throws, naming the table's size.
                if (index >= book_.strings.size())
                    bad(part_, at, "shared string index " + std::to_string(index) + " out of range (the workbook has " +
                                       std::to_string(book_.strings.size()) + ")");
                // The cell points at the table's item rather than copying it.
                c.shared = &book_.strings[index];
                c.value = c.shared->view();
                break;
            }
            case Type::InlineString:
                decode_escapes(inline_);
                c.value = std::string_view(inline_);
                break;
            case Type::FormulaString:
                // From the fast path the value is a view of the tokenizer's bytes; it is copied
                // into value_ so the decoding works on the reader's own buffer.
                if (value.data() != value_.data()) value_.assign(value);
                decode_escapes(value_);
                c.value = std::string_view(value_);
                break;
            case Type::Error:
                // The error text, such as #N/A, is kept untrimmed, as written.
                if (value.empty()) break;  // an error cell without its text: empty
                c.value = std::string_view(value);
                c.error = true;
                break;
            case Type::Bool: {
                const std::string_view v = trimmed(value);
                if (v.empty()) break;
                // Only 1, 0, true or false after trimming; anything else throws.
                c.value = bool_attribute(v, part_, at, "a boolean cell");
                break;
            }
            case Type::Date: {
                if (value.empty()) break;
                // A date cell holds an ISO text; one that is not a date throws.
                std::optional<DateTime> d = parse_iso_datetime(trimmed(value));
                if (!d) bad(part_, at, "a date cell that is not a date: \"" + std::string(value) + "\"");
                c.value = *d;
                break;
            }
            case Type::Number: {
                const std::string_view v = trimmed(value);
                if (v.empty()) break;
                CellValue number;
                if (!parse_cell_number(v, number)) bad(part_, at, "a number cell that is not a number: \"" + std::string(value) + "\"");
                c.value = number;
                // A number in a date format becomes a date when its serial is in range; out of
                // range, or with a style past the stylesheet's formats, it stays a number.
                if (style_ < book_.date_styles.size() && book_.date_styles[style_]) {
                    const double serial = tag_of(number) == ValueTag::Integer ? double(std::get<int32_t>(number))
                                                                               : std::get<double>(number);
                    if (std::optional<DateTime> d = serial_to_datetime(serial, book_.date1904)) c.value = *d;
                }
                break;
            }
        }
        std::string moved;
        if (has_formula_) {
            // A shared formula's other cells hold no text: theirs is the anchor's, moved by their
            // distance from it. An anchor at B2 holding "A1*2" gives a cell at B5 rows 3 and
            // columns 0, so "=A4*2".
            if (shared_ && !shared_anchor_) {
                auto it = shared_formulas_.find(shared_index_);
                // The anchor must come before its cells in the part; the table is per worksheet.
                if (it == shared_formulas_.end())
                    bad(part_, at, "shared formula " + std::to_string(shared_index_) + " used before it is defined");
                const Coordinate& anchor = it->second.first;
                moved = "=" + translate_formula(it->second.second, int64_t(cell_row_) - anchor.row,
                                                int64_t(column_) - anchor.column);
                c.formula = moved;
            } else {
                decode_escapes(formula_);
                // The anchor's text is stored before the "=" is added, as translate_formula
                // expects it without one.
                if (shared_) shared_formulas_[shared_index_] = {c.at, formula_};
                formula_.insert(0, 1, '=');
                c.formula = formula_;
            }
        }
        // Every cell reaches the builder, whether it has a value or not.
        sheet_.cell(c);
    }

    // Strips XML white space from both ends; used on numbers, booleans, dates and string indexes,
    // not on error texts.
    static std::string_view trimmed(std::string_view s) {
        while (!s.empty() && xml_detail::is_space(s.front())) s.remove_prefix(1);
        while (!s.empty() && xml_detail::is_space(s.back())) s.remove_suffix(1);
        return s;
    }

    std::string_view part_;
    uint64_t part_size_;
    const Workbook& book_;
    SheetBuilder& sheet_;
    KeptSheet* kept_;  // what the model does not hold, when the package is kept
    int depth_ = 0;
    In in_ = In::None;
    Text text_ = Text::None;
    uint32_t row_ = 0;       // the open row's number
    uint32_t cell_row_ = 0;  // the current cell's row
    // The last cell's column, which a cell without a reference follows.
    uint16_t column_ = 0;
    bool in_row_ = false, in_cell_ = false, in_inline_ = false, has_formula_ = false, shared_ = false,
         shared_anchor_ = false;
    std::string scratch_[3];  // decoded attribute values of a cell
    int phonetic_ = 0;
    Type type_ = Type::Number;
    uint32_t style_ = 0;
    uint64_t shared_index_ = 0;
    uint64_t cell_at_ = 0;  // where the open cell's start tag is
    std::string value_, formula_, inline_;
    // Shared formulas by their si: the anchor's coordinate and text.
    std::unordered_map<uint64_t, std::pair<Coordinate, std::string>> shared_formulas_;
};

// Reads a worksheet, its comments, and when `kept` is given what the model
// does not hold of it; the parts the writer makes again (the sheet's
// relationships, its comments and their drawing) go to `remade`.
void read_sheet(const Workbook& book, const ZipEntry& entry, SheetBuilder& sheet, KeptSheet* kept,
                std::vector<const ZipEntry*>& remade) {
    const ZipReader& zip = book.zip;
    SheetReader reader(entry, book, sheet, kept);
    // The worksheet is parsed first; its relationships and comments after.
    parse_whole(zip, entry, reader, book.options.piece);
    // Relationships matter only for comments or a kept package.
    if (!book.options.comments && !kept) return;
    const Rels rels = read_rels_in_order(zip, entry.name);
    bool has_comments = false;
    // Any internal comments relationship marks the sheet as one with comments, whether or not its
    // comments are read.
    for (const auto& [id, rel] : rels.by_id) has_comments |= !rel.external && rel.type == "comments";
    // The relationship of the sheet's <legacyDrawing>, which shows its
    // comments (a header's or footer's drawing is <legacyDrawingHF>).
    std::string legacy_drawing;
    // The <legacyDrawing>'s relationship id, cut from the kept element's text by the offsets of
    // its prefixed id attribute.
    if (kept)
        for (const KeptElement& e : kept->elements)
            if (e.name == "legacyDrawing")
                for (const TagAttribute& a : tag_attributes(e.xml))
                    if (local_name(a.name) == "id" && a.name.find(':') != std::string_view::npos)
                        legacy_drawing = e.xml.substr(a.first, a.second - a.first);
    // In the relationships' document order: comments parts are read when asked for and listed as
    // made again; with a kept sheet, the rest are kept, except the drawing that shows the
    // comments.
    for (const std::string& id : rels.order) {
        const Relationship& rel = rels.by_id.at(id);
        if (!rel.external && rel.type == "comments") {
            // A comments part that is named but missing throws, naming the relationships part.
            const ZipEntry& comments = need_part(zip, rel.target, rels_name(entry.name));
            if (book.options.comments) {
                CommentsReader c{nullptr, comments.name, sheet, {}, {}, {}, false, {}, 0};
                parse_whole(zip, comments, c, book.options.piece);
            }
            remade.push_back(&comments);
            continue;
        }
        if (!kept) continue;
        // A VML drawing counts as the comments' only when it is the one <legacyDrawing> names; any
        // other is kept.
        if (has_comments && !rel.external && rel.type == "vmlDrawing" && id == legacy_drawing) {
            // The drawing that shows the comments is made again with them.
            if (const ZipEntry* vml = zip.find(rel.target)) remade.push_back(vml);
            continue;
        }
        kept->relationships.push_back(rel.kept);
    }
    if (!kept) return;
    // The sheet's relationships part is written anew.
    if (rels.entry) remade.push_back(rels.entry);
    kept->part = entry.name;
    kept->had_comments = has_comments;
    // With comments, the <legacyDrawing> element goes, as the writer makes one with them; without,
    // its relationship id is kept with the element.
    if (has_comments) std::erase_if(kept->elements, [](const KeptElement& e) { return e.name == "legacyDrawing"; });
    else kept->legacy_drawing = legacy_drawing;
}

// [Content_Types].xml: its Default elements as written and its Overrides.
struct ContentTypesReader {
    XmlTokenizer<ContentTypesReader>* tokenizer = nullptr;
    std::string_view part;
    Package& package;
    Path path;

    void start(std::string_view name, std::span<const Attribute> attrs, bool, uint64_t at) {
        path.push(name);
        // Only children of the root are read.
        if (path.depth() != 2) return;
        if (path.ends_with({"Default"})) {
            // Default elements are kept as written, their text appended at their end.
            tokenizer->capture();
        } else if (path.ends_with({"Override"})) {
            auto part_name = attribute(attrs, "PartName", part, at), type = attribute(attrs, "ContentType", part, at);
            // An Override lacking either attribute is skipped; part names lose their leading "/"
            // to match zip entry names.
            if (part_name && type) {
                std::string_view n = *part_name;
                if (n.starts_with('/')) n.remove_prefix(1);
                package.overrides.emplace_back(std::string(n), std::move(*type));
            }
        }
    }
    void end(std::string_view, uint64_t) {
        if (path.depth() == 2 && path.ends_with({"Default"})) package.defaults += tokenizer->captured();
        path.pop();
    }
    void text(std::string_view, TextKind, uint64_t) {}
};

}  // namespace

void read_workbook(std::span<const std::byte> archive, WorkbookBuilder& builder, const ReadOptions& options,
                   Package* package) {
    const ZipReader zip(archive);
    // The parts the writer makes again rather than copies.
    std::vector<const ZipEntry*> remade;
    // The content types, read by every read so that a book and a Finder
    // take and refuse the same files (a book keeps them to write back).
    {
        // A throwaway Package stands in when none is kept, so the content types are parsed, and
        // can fail, either way.
        Package types;
        if (const ZipEntry* entry = zip.find("[Content_Types].xml")) {
            ContentTypesReader reader{nullptr, entry->name, package ? *package : types, {}};
            parse_whole(zip, *entry, reader);
            remade.push_back(entry);
        }
    }
    // The package's relationships name the workbook part.
    std::string workbook_part = "xl/workbook.xml";
    for (const auto& [id, rel] : read_rels(zip, ""))
        if (!rel.external && rel.type == "officeDocument") workbook_part = rel.target;
    const ZipEntry& workbook_entry = need_part(zip, workbook_part, "_rels/.rels");
    WorkbookReader workbook;
    workbook.part = workbook_entry.name;
    workbook.package = package;
    parse_whole(zip, workbook_entry, workbook);
    // The workbook's relationships are walked in document order below.
    const Rels workbook_rels = read_rels_in_order(zip, workbook_entry.name);
    const auto& rels = workbook_rels.by_id;

    // Strings and date styles are filled below, before any sheet is read.
    Workbook book{zip, workbook.date1904, {}, {}, options};
    for (const std::string& id : workbook_rels.order) {
        const Relationship& rel = rels.at(id);
        if (rel.external) continue;
        // Each styles relationship sets the date flags, a later one replacing an earlier; the
        // package keeps the first stylesheet's text.
        if (rel.type == "styles") {
            StylesReader styles;
            const ZipEntry& entry = need_part(zip, rel.target, rels_name(workbook_entry.name));
            styles.part = entry.name;
            parse_whole(zip, entry, styles);
            book.date_styles = styles.date_styles();
            if (package && package->styles_part.empty()) {
                package->styles_part = entry.name;
                package->styles_xml = zip.read(entry);
            }
        } else if (rel.type == "sharedStrings") {
            const ZipEntry& entry = need_part(zip, rel.target, rels_name(workbook_entry.name));
            // The part's inflated size caps the reserve for its declared count.
            SharedStringsReader strings{nullptr, entry.name, book.strings, 0, 0, 0, 0, {}, entry.uncompressed_size};
            parse_whole(zip, entry, strings, options.piece);
            // The string table is made again by the writer, not copied.
            remade.push_back(&entry);
        } else if (rel.type == "calcChain") {
            // The order of calculation of the file's formulas; stale once
            // cells change, and optional: left out.
            if (const ZipEntry* entry = zip.find(rel.target)) remade.push_back(entry);
        }
    }

    // The worksheets, in workbook order (chart and dialog sheets are not read).
    std::vector<std::pair<SheetInfo, const ZipEntry*>> sheets;
    std::vector<std::string> worksheet_ids;
    // Each entry of the sheet list needs an internal relationship; sheets of other types keep
    // their <sheet> element and are not read, and each worksheet leaves an empty entry at its
    // place.
    for (const SheetEntry& s : workbook.sheets) {
        auto it = rels.find(s.rel_id);
        if (it == rels.end() || it->second.external)
            bad(workbook_entry.name, s.at, "sheet \"" + s.name + "\" has no relationship " + s.rel_id);
        if (it->second.type != "worksheet") {
            if (package) package->sheet_entries.push_back(s.xml);
            continue;
        }
        const ZipEntry* part = zip.find(it->second.target);
        if (!part) bad(workbook_entry.name, s.at, "the part of sheet \"" + s.name + "\" is missing: " + it->second.target);
        // SheetInfo's index is the worksheet's place among worksheets only.
        sheets.push_back({SheetInfo{sheets.size(), s.name, s.state}, part});
        worksheet_ids.push_back(s.rel_id);
        if (package) package->sheet_entries.emplace_back();
    }
    // One kept sheet per worksheet, filled by its task.
    std::vector<KeptSheet> kept(package ? sheets.size() : 0);
    std::vector<std::vector<const ZipEntry*>> sheet_remade(sheets.size());
    // The builder learns the count before any sheet is read.
    builder.sheet_count(sheets.size());
    // Sheets are read in parallel; of several faulty ones, the first in
    // workbook order is the one reported, whichever thread met its fault
    // first.
    std::vector<std::exception_ptr> faults(sheets.size());
    // Each task writes only its own slot of kept, sheet_remade and faults; only FileError is
    // caught and held.
    run_tasks(sheets.size(), [&](size_t i) {
        const auto& [info, part] = sheets[i];
        try {
            read_sheet(book, *part, builder.sheet(info), package ? &kept[i] : nullptr, sheet_remade[i]);
        } catch (const FileError&) {
            faults[i] = std::current_exception();
        }
    });
    // The first held fault in workbook order is rethrown.
    for (const std::exception_ptr& fault : faults)
        if (fault) std::rethrow_exception(fault);
    if (!package) return;

    for (size_t i = 0; i < sheets.size(); ++i) {
        // Each worksheet part, then the parts its reading listed as made again.
        remade.push_back(sheets[i].second);
        remade.insert(remade.end(), sheet_remade[i].begin(), sheet_remade[i].end());
    }
    size_t worksheet = 0;
    // sheetIds go to the kept sheets in workbook order, worksheets only, the order the sheets were
    // read in; every relationship was found above.
    for (const SheetEntry& s : workbook.sheets) {
        auto it = rels.find(s.rel_id);
        if (it->second.type == "worksheet") kept[worksheet++].sheet_id = s.sheet_id;
    }
    // Each kept sheet is moved into a shared pointer, which the book's sheets hold.
    for (KeptSheet& k : kept) package->sheets.push_back(std::make_shared<KeptSheet>(std::move(k)));
    for (const std::string& id : workbook_rels.order) {
        const Relationship& rel = rels.at(id);
        // Relationships to parts the writer makes (string table, calc chain, worksheets) are
        // dropped; the styles relationship and all others are kept.
        const bool dropped = !rel.external && (rel.type == "sharedStrings" || rel.type == "calcChain" ||
                                               std::find(worksheet_ids.begin(), worksheet_ids.end(), id) != worksheet_ids.end());
        if (!dropped) package->workbook_relationships.push_back(rel.kept);
    }
    package->workbook_part = workbook_entry.name;
    package->date1904 = workbook.date1904;
    // The workbook part and its relationships part are written anew too.
    remade.push_back(&workbook_entry);
    if (workbook_rels.entry) remade.push_back(workbook_rels.entry);
    // Every other part as it is stored.
    std::sort(remade.begin(), remade.end());
    // remade is sorted by address for the binary_search below, which compares zip entries by
    // pointer.
    for (const ZipEntry& entry : zip.entries()) {
        // Folders (names ending in "/") and nameless entries are skipped.
        if (entry.name.empty() || entry.name.back() == '/' || std::binary_search(remade.begin(), remade.end(), &entry))
            continue;
        // The stored bytes are copied as they are, compressed or not; data_offset is moved to
        // their place in package->data.
        const std::span<const std::byte> raw = zip.raw(entry);
        KeptPart part{entry};
        part.entry.data_offset = package->data.size();
        package->data.insert(package->data.end(), raw.begin(), raw.end());
        package->parts.push_back(std::move(part));
    }
}

}  // namespace tablomir::xlsx
