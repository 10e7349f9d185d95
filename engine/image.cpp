/*
 * Turns a held book into one binary image and back, for pickling. Out appends bytes to a string,
 * and In reads them back, checking bounds and throwing ImageError with the offset of the first
 * fault. The fields() lists name each kept structure's members once, so the Writer and Reader
 * archives walk them in the same order. write_book_image writes the magic, then each kept sheet
 * once, the optional package, and the sheets. A comment or cell record shared by several sheets is
 * written in full at its first use and as an index after that. read_book_image reads in exactly
 * that order and keeps vectors of the records it has read, so that every later index resolves. One
 * RecordMaker carries a style cache across all sheets.
 */
#include "image.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstring>
#include <memory>
#include <type_traits>

#include "pool.hpp"
#include "structs/styles.hpp"
#include "text.hpp"
#include "xlsx/package.hpp"

namespace tablomir {

namespace {

// Doubles are copied as raw host bytes, so the image format assumes little-endian byte order on
// both ends.
static_assert(std::endian::native == std::endian::little, "the image is little-endian");

constexpr std::string_view kMagic = "TBI1";

// A record's first byte: its value's tag in the low bits, then which of
// its optional fields follow.
enum RecordFlags : uint8_t {
    // The low three bits hold the ValueTag, so a tag must fit in 0..7; the higher bits each mark
    // one optional field that follows the value.
    kTagBits = 0x07,
    kOwnCoordinate = 0x08,  // the record's coordinate differs from its key
    kFormula = 0x10,
    kStyle = 0x20,
    kHidden = 0x40,
    kDataType = 0x80,  // a data_type other than the value and formula give
};

// Maps signed values to unsigned so that small values of either sign give short varints: 0→0,
// -1→1, 1→2, -2→3.
uint64_t zigzag(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }
// Inverts zigzag; for example 3 → (3>>1)=1 XOR -(1) = -2.
int64_t unzigzag(uint64_t v) { return int64_t(v >> 1) ^ -int64_t(v & 1); }

// ---- writing ----

class Out {
public:
    std::string bytes;

    // Writes LEB128, seven bits per byte with the lowest bits first and the top bit set on every
    // byte but the last. For example 300 becomes 0xAC 0x02. Ten bytes cover any 64-bit value.
    void varint(uint64_t v) {
        char buf[10];
        size_t n = 0;
        while (v >= 0x80) {
            buf[n++] = char(uint8_t(v) | 0x80);
            v >>= 7;
        }
        buf[n++] = char(v);
        bytes.append(buf, n);
    }
    void u8(uint8_t v) { bytes.push_back(char(v)); }
    void f64(double v) { bytes.append(reinterpret_cast<const char*>(&v), sizeof v); }
    // A text is its byte length as a varint followed by the bytes, with no terminator.
    void text(std::string_view s) {
        varint(s.size());
        bytes.append(s);
    }
};

// ---- reading ----

class In {
public:
    explicit In(std::span<const std::byte> image)
        : begin_(reinterpret_cast<const uint8_t*>(image.data())), p_(begin_), end_(begin_ + image.size()) {}

    // The offset reported is the read position at the moment of failure, not the start of the item
    // being read.
    [[noreturn]] void fail(std::string_view what) const {
        throw ImageError("bad book image: " + std::string(what) + " at byte " + std::to_string(p_ - begin_));
    }
    size_t left() const noexcept { return size_t(end_ - p_); }

    void expect(std::string_view bytes) {
        if (left() < bytes.size() || std::memcmp(p_, bytes.data(), bytes.size()) != 0) fail("no image header");
        p_ += bytes.size();
    }
    uint8_t u8() {
        if (p_ == end_) fail("the image ends early");
        return *p_++;
    }
    // Only 0 and 1 are accepted, so each bool has exactly one encoding.
    bool flag() {
        const uint8_t b = u8();
        if (b > 1) fail("a flag is neither 0 nor 1");
        return b == 1;
    }
    double f64() {
        double v;
        if (left() < sizeof v) fail("the image ends early");
        std::memcpy(&v, p_, sizeof v);
        p_ += sizeof v;
        return v;
    }
    // Takes at most ten bytes. The tenth byte (shift 63) may carry only bit 0, and a larger byte
    // there, including one with the continuation bit set, means the value needs more than 64 bits
    // and fails.
    uint64_t varint() {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const uint8_t b = u8();
            if (shift == 63 && b > 1) break;
            v |= uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
        fail("a number overflows 64 bits");
    }
    // An unsigned integer of type T.
    template <std::unsigned_integral T>
    T number(const char* what) {
        // The full 64-bit value is decoded first and then checked against T's maximum, so for
        // example 70000 fails as a uint16_t.
        const uint64_t v = varint();
        if (v > std::numeric_limits<T>::max()) fail(std::string(what) + " is out of range");
        return T(v);
    }
    // A count of items that take at least `least` bytes each.
    size_t count(size_t least = 1) {
        // Rejects a count that could not fit in the bytes left at `least` bytes per item. This
        // keeps resize and reserve from a forged count bounded by the image size. With 10 bytes
        // left and least 11, any count above 0 fails.
        const uint64_t n = varint();
        if (n > left() / std::max<size_t>(least, 1)) fail("a count runs past the end");
        return size_t(n);
    }
    std::string_view raw(size_t n) {
        // The returned view points into the image itself, so it is valid only while the image
        // bytes live.
        if (n > left()) fail("a text runs past the end");
        std::string_view out(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return out;
    }
    std::string_view text() {
        // This check repeats the one in raw(), so a too-long length fails with the text message
        // before UTF-8 is checked.
        const uint64_t n = varint();
        if (n > left()) fail("a text runs past the end");
        std::string_view out = raw(size_t(n));
        if (!valid_utf8(out)) fail("a text is not UTF-8");
        return out;
    }
    // An index into a table of `size` entries, written plus one (0: none).
    std::optional<size_t> reference(size_t size, const char* what) {
        // References are written plus one so that 0 means none. With size 3, the values 1..3 give
        // indexes 0..2, and 4 fails.
        const uint64_t v = varint();
        if (v == 0) return std::nullopt;
        if (v > size) fail(std::string(what) + " refers to nothing");
        return size_t(v - 1);
    }

private:
    const uint8_t* begin_;
    const uint8_t* p_;
    const uint8_t* end_;
};

// ---- the kept parts of a workbook file, both ways ----
// `fields(ar, x)` lists a structure's members once for the writer and the
// reader; the archives below take each kind of member.

template <class T, class U>
concept Is = std::same_as<std::remove_const_t<T>, U>;

template <class Ar, Is<xlsx::KeptElement> T>
void fields(Ar& ar, T& e) {
    ar(e.name, e.xml);
}
template <class Ar, Is<xlsx::KeptRelationship> T>
void fields(Ar& ar, T& r) {
    ar(r.id, r.type, r.target, r.external, r.xml);
}
template <class Ar, Is<xlsx::KeptSheet::ColumnStyle> T>
void fields(Ar& ar, T& c) {
    ar(c.first, c.last, c.style);
}
template <class Ar, Is<ColumnDimension> T>
void fields(Ar& ar, T& d) {
    ar(d.col_num, d.width, d.hidden, d.collapsed, d.level);
}
template <class Ar, Is<xlsx::KeptSheet> T>
void fields(Ar& ar, T& k) {
    ar(k.part, k.sheet_id, k.root, k.elements, k.relationships, k.had_comments, k.legacy_drawing, k.row_styles,
       k.column_styles, k.cols, k.read_columns);
}
template <class Ar, Is<xlsx::KeptPart> T>
void fields(Ar& ar, T& p) {
    ar(p.entry.name, p.entry.method, p.entry.flags, p.entry.crc32, p.entry.compressed_size,
       p.entry.uncompressed_size, p.entry.data_offset);
}
// A package's own members; its sheets go by index into the kept sheets.
template <class Ar, Is<xlsx::Package> T>
void fields(Ar& ar, T& p) {
    ar(p.data, p.parts, p.defaults, p.overrides, p.workbook_part, p.workbook_root, p.workbook_elements,
       p.sheet_entries, p.workbook_relationships, p.styles_part, p.styles_xml, p.date1904);
}

// Writes each item in argument order through the put overload for its type. The overloads are:
// strings as texts, bools as one byte, doubles as 8 bytes, unsigned integers as varints, byte
// vectors as a length and raw bytes, other vectors as a count and items, pairs as two items, and
// any other class through its fields() list.
struct Writer {
    Out& out;

    template <class... T>
    void operator()(const T&... items) {
        (put(items), ...);
    }

private:
    void put(const std::string& s) { out.text(s); }
    void put(bool b) { out.u8(b ? 1 : 0); }
    void put(double d) { out.f64(d); }
    template <std::unsigned_integral T>
    void put(T v) {
        out.varint(v);
    }
    void put(const std::vector<std::byte>& data) {
        out.varint(data.size());
        out.bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
    }
    template <class A, class B>
    void put(const std::pair<A, B>& p) {
        put(p.first);
        put(p.second);
    }
    template <class T>
    void put(const std::vector<T>& v) {
        out.varint(v.size());
        for (const T& item : v) put(item);
    }
    template <class T>
        requires std::is_class_v<T>
    void put(const T& item) {
        fields(*this, item);
    }
};

// The mirror of Writer. Each get must consume exactly what the matching put produced, or every
// later field is read at the wrong offset.
struct Reader {
    In& in;

    template <class... T>
    void operator()(T&... items) {
        (get(items), ...);
    }

private:
    void get(std::string& s) { s = in.text(); }
    void get(bool& b) { b = in.flag(); }
    void get(double& d) { d = in.f64(); }
    template <std::unsigned_integral T>
    void get(T& v) {
        // The range check uses the member's own unsigned type, so a value too large for it fails
        // instead of being truncated.
        v = in.number<T>("a number");
    }
    void get(std::vector<std::byte>& data) {
        const std::string_view raw = in.raw(in.count());
        data.resize(raw.size());
        if (!raw.empty()) std::memcpy(data.data(), raw.data(), raw.size());
    }
    template <class A, class B>
    void get(std::pair<A, B>& p) {
        get(p.first);
        get(p.second);
    }
    template <class T>
    void get(std::vector<T>& v) {
        const size_t n = in.count();
        v.clear();
        // count() only bounds n by one byte per item, while items may be far larger. Capping the
        // reservation at 1024 limits what a forged count can allocate up front, and the vector
        // grows further only as items are actually read.
        v.reserve(std::min<size_t>(n, 1024));
        for (size_t i = 0; i < n; ++i) get(v.emplace_back());
    }
    template <class T>
        requires std::is_class_v<T>
    void get(T& item) {
        fields(*this, item);
    }
};

// ---- cells ----

std::string_view data_type_given(ValueTag tag, bool formula) {
    // Gives the data_type letter a cell would have anyway: "f" when it has a formula, otherwise
    // its tag's type_code letter found in kCodes. The view points into static storage.
    // write_record stores data_type only when it differs from this, so most cells spend no bytes
    // on it.
    static constexpr char kCodes[] = "snbdf";
    if (formula) return {kCodes + 4, 1};
    const char code = type_code(tag);
    return {std::strchr(kCodes, code), 1};
}

// The record layout is the head byte, then row and column when flagged, the value by tag, then the
// formula, style, hidden and data_type texts in that order. RecordMaker::make reads them back in
// the same order.
void write_record(Out& out, const CellRecord& c, uint64_t key) {
    const CellValue value = c.value();
    const ValueTag tag = c.value_tag();
    const auto formula = c.formula();
    const auto style = c.style();
    const auto hidden = c.hidden_value();
    const std::string_view data_type = c.data_type();
    const bool own_data_type = data_type != data_type_given(tag, bool(formula));
    // The coordinate is written only when the record's packed coordinate differs from the key it
    // is filed under; otherwise the reader takes it from the key.
    const bool own_coordinate = c.coordinate().packed() != key;
    out.u8(uint8_t(uint8_t(tag) | (own_coordinate ? kOwnCoordinate : 0) | (formula ? kFormula : 0) |
                   (style ? kStyle : 0) | (hidden ? kHidden : 0) | (own_data_type ? kDataType : 0)));
    if (own_coordinate) {
        out.varint(c.row());
        out.varint(c.column());
    }
    switch (tag) {
        case ValueTag::Empty: break;
        case ValueTag::String: out.text(std::get<std::string_view>(value)); break;
        case ValueTag::Number: out.f64(std::get<double>(value)); break;
        case ValueTag::Integer: out.varint(zigzag(std::get<int32_t>(value))); break;
        case ValueTag::Bool: out.u8(std::get<bool>(value) ? 1 : 0); break;
        case ValueTag::DateTime: {
            const DateTime& dt = std::get<DateTime>(value);
            // The year is zigzag-encoded because it may be negative. The five small fields take
            // one byte each, and the nanosecond is a varint.
            out.varint(zigzag(dt.year));
            for (uint8_t f : {dt.month, dt.day, dt.hour, dt.minute, dt.second}) out.u8(f);
            out.varint(dt.nanosecond);
            break;
        }
    }
    if (formula) out.text(*formula);
    if (style) out.text(*style);
    if (hidden) out.text(*hidden);
    if (own_data_type) out.text(data_type);
}

// Makes the records of an image's cells; styles go through one cache, so a
// million styled cells take the style table's lock once per distinct text.
class RecordMaker {
public:
    // Decodes one record written by write_record. `key` supplies the coordinate unless the head
    // byte says the record has its own.
    CellHandle make(In& in, uint64_t key) {
        const uint8_t head = in.u8();
        const auto tag = ValueTag(head & kTagBits);
        Coordinate at = Coordinate::unpack(key);
        if (head & kOwnCoordinate) {
            at.row = in.number<uint32_t>("a row");
            at.column = in.number<uint16_t>("a column");
        }
        CellValue value;
        switch (tag) {
            case ValueTag::Empty: value = Empty{}; break;
            case ValueTag::String: value = in.text(); break;
            case ValueTag::Number: value = in.f64(); break;
            case ValueTag::Integer: {
                const int64_t v = unzigzag(in.varint());
                // The varint decodes to 64 bits, so values outside int32_t are rejected here
                // rather than being narrowed.
                if (v < INT32_MIN || v > INT32_MAX) in.fail("an integer is out of range");
                value = int32_t(v);
                break;
            }
            case ValueTag::Bool: value = in.flag(); break;
            case ValueTag::DateTime: {
                DateTime dt;
                const int64_t year = unzigzag(in.varint());
                if (year < INT32_MIN || year > INT32_MAX) in.fail("a year is out of range");
                dt.year = int32_t(year);
                dt.month = in.u8(), dt.day = in.u8(), dt.hour = in.u8(), dt.minute = in.u8(), dt.second = in.u8();
                dt.nanosecond = in.number<uint32_t>("a nanosecond");
                if (!valid_datetime(dt)) in.fail("a date-time is out of range");
                value = dt;
                break;
            }
            // Tags 6 and 7 fit in kTagBits but name no value and fail here.
            default: in.fail("a value has an unknown tag");
        }
        const std::optional<std::string_view> formula = (head & kFormula) ? std::optional(in.text()) : std::nullopt;
        const std::optional<std::string_view> style = (head & kStyle) ? std::optional(in.text()) : std::nullopt;
        const std::optional<std::string_view> hidden = (head & kHidden) ? std::optional(in.text()) : std::nullopt;
        const std::optional<std::string_view> data_type = (head & kDataType) ? std::optional(in.text()) : std::nullopt;

        uint16_t index = StyleTable::kNone;
        // A style text found in the shared table becomes an index, which is retained before the
        // cell is made with it. A text that gets no index (kNone) is set as text through the write
        // below instead.
        if (style && (index = styles_.index(*style)) != StyleTable::kNone) StyleTable::retain(index);
        CellHandle cell = CellHandle::make(at, value, index);
        // A write is opened only when some field is left to set, so plain cells skip it.
        if (formula || (style && index == StyleTable::kNone) || hidden || data_type) {
            auto w = cell.write();
            if (formula) w->set_formula(*formula);
            if (style && index == StyleTable::kNone) w->set_style(*style);
            if (hidden) w->set_hidden_value(*hidden);
            if (data_type) w->set_data_type(*data_type);
        }
        return cell;
    }

private:
    StyleCache styles_;
};

// A sheet's row or column entries, in number order, so that one sheet
// gives one image whatever its map's seed.
template <class Map, class Dimension = typename Map::mapped_type, class Number>
void write_dimensions(Out& out, const Map& map, Number Dimension::*number, double Dimension::*size) {
    std::vector<Dimension> entries;
    entries.reserve(map.size());
    for (const auto& [_, d] : map) entries.push_back(d);
    std::sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) { return a.*number < b.*number; });
    out.varint(entries.size());
    for (const Dimension& d : entries) {
        out.varint(d.*number);
        out.f64(d.*size);
        out.u8(uint8_t((d.hidden ? 1 : 0) | (d.collapsed ? 2 : 0)));
        out.varint(d.level);
    }
}

template <class Map, class Dimension = typename Map::mapped_type, class Number>
void read_dimensions(In& in, Map& map, Number Dimension::*number, double Dimension::*size, const char* what) {
    // Each entry takes at least 11 bytes: one for the number, eight for the size, one for the
    // flags and one for the level.
    for (size_t n = in.count(11); n > 0; --n) {
        Dimension d;
        d.*number = in.number<Number>(what);
        d.*size = in.f64();
        const uint8_t flags = in.u8();
        if (flags > 3) in.fail("a dimension has unknown flags");
        d.hidden = flags & 1;
        d.collapsed = flags & 2;
        d.level = in.number<uint32_t>("an outline level");
        // A number that appears twice is rejected, since emplace would otherwise drop the second
        // entry silently.
        if (!map.emplace(d.*number, d).second) in.fail(std::string(what) + " has two entries");
    }
}

// Writes a sheet in the order read_sheet reads it: name, state, kept reference, default sizes,
// merged ranges, dimensions, comments and cells. The comment and record maps persist across the
// book's sheets and number items by their first full write, matching the vectors the reader
// appends to.
void write_sheet(Out& out, const SheetRecord& s, const boost::unordered_flat_map<const void*, size_t>& kept_ids,
                 boost::unordered_flat_map<const void*, size_t>& records,
                 boost::unordered_flat_map<const void*, size_t>& comments, bool share, size_t& made) {
    out.text(s.name);
    out.text(s.sheet_state);
    out.varint(s.kept ? kept_ids.at(s.kept.get()) + 1 : 0);
    out.f64(s.default_height);
    out.f64(s.default_width);
    out.varint(s.merge_cells.size());
    for (const MergeRange& m : s.merge_cells)
        for (uint32_t v : {m.start_row, m.end_row, uint32_t(m.start_col), uint32_t(m.end_col)}) out.varint(v);
    write_dimensions(out, s.row_dimensions, &RowDimension::row_num, &RowDimension::height);
    write_dimensions(out, s.column_dimensions, &ColumnDimension::col_num, &ColumnDimension::width);
    out.varint(s.comments.size());
    for (const CommentHandle& handle : s.comments) {
        // 0 marks a comment written in full here, and n+1 marks the comment that was the n-th
        // written in full earlier in the book.
        auto [it, fresh] = comments.try_emplace(handle.identity(), comments.size());
        if (!fresh) {
            out.varint(it->second + 1);
            continue;
        }
        out.varint(0);
        auto c = handle.read();
        out.varint(c->row);
        out.varint(c->column);
        out.text(c->author);
        out.text(c->text);
    }
    out.varint(s.cells.size());
    uint64_t previous = 0;
    const Checkpoint check;
    size_t i = 0;
    for_each_cell(s.cells, [&](uint64_t key, CellRef cell) {
        if (++i % 4096 == 0) check();
        // Keys are written in filing order, which may go down, so each key is a zigzag delta from
        // the one before. For keys 5, 9, 7 the deltas are 5, 4, -2, written as 10, 8, 3.
        out.varint(zigzag(int64_t(key - previous)));
        previous = key;
        // Every record gets the next number where it is first written; one
        // held by one handle alone (its table's) is in no other sheet and
        // need not be looked for again.
        if (share && cell.holders() > 1) {
            auto [it, fresh] = records.try_emplace(cell.identity(), made);
            if (!fresh) {
                out.varint(it->second + 1);
                return;
            }
        }
        // made rises for every record written in full, shared or not, because the reader appends
        // each of them to its records vector and indexes must line up.
        ++made;
        out.varint(0);
        write_record(out, *cell.read(), key);
    });
}

// Mirrors write_sheet. `records` and `comments` hold everything read so far in the book, so a
// reference here can point into an earlier sheet.
SheetHandle read_sheet(In& in, const std::vector<std::shared_ptr<xlsx::KeptSheet>>& kept,
                       std::vector<CellHandle>& records, std::vector<CommentHandle>& comments, RecordMaker& maker) {
    const std::string_view name = in.text();
    const std::string_view state = in.text();
    SheetHandle sheet = SheetHandle::make(std::string(name), std::string(state));
    auto w = sheet.write();
    if (auto k = in.reference(kept.size(), "a sheet's kept elements")) w->kept = kept[*k];
    w->default_height = in.f64();
    w->default_width = in.f64();
    // Each merged range takes at least four bytes, one varint per bound.
    w->merge_cells.resize(in.count(4));
    for (MergeRange& m : w->merge_cells) {
        m.start_row = in.number<uint32_t>("a merged range's row");
        m.end_row = in.number<uint32_t>("a merged range's row");
        m.start_col = in.number<uint16_t>("a merged range's column");
        m.end_col = in.number<uint16_t>("a merged range's column");
    }
    read_dimensions(in, w->row_dimensions, &RowDimension::row_num, &RowDimension::height, "a row");
    read_dimensions(in, w->column_dimensions, &ColumnDimension::col_num, &ColumnDimension::width, "a column");
    const size_t comment_count = in.count();
    w->comments.reserve(comment_count);
    for (size_t n = comment_count; n > 0; --n) {
        if (auto known = in.reference(comments.size(), "a comment")) {
            w->comments.push_back(comments[*known]);
            continue;
        }
        CommentRecord c;
        c.row = in.number<uint32_t>("a comment's row");
        c.column = in.number<uint16_t>("a comment's column");
        c.author = in.text();
        c.text = in.text();
        comments.push_back(CommentHandle::make(std::move(c)));
        w->comments.push_back(comments.back());
    }
    // Each cell takes at least two bytes: a key delta and a reference or record marker.
    const size_t cell_count = in.count(2);
    w->cells.reserve(cell_count);
    uint64_t key = 0;
    const Checkpoint check;
    for (size_t i = 0; i < cell_count; ++i) {
        if (i % 4096 == 0) check();
        // The delta is added in unsigned arithmetic, so a negative delta wraps around and
        // subtracts.
        key += uint64_t(unzigzag(in.varint()));
        // A key must fit in 48 bits; anything higher lies past the grid.
        if (key >> 48) in.fail("a cell's key is past the grid");
        if (w->cells.find(key)) in.fail("two cells are filed at one key");
        if (auto known = in.reference(records.size(), "a cell")) {
            w->cells.file(key, records[*known]);
            continue;
        }
        // A fresh record is appended before it is filed, so later references, in this sheet or
        // later ones, can index it.
        records.push_back(maker.make(in, key));
        w->cells.file(key, records.back());
    }
    return sheet;
}

}  // namespace

// The sheets come from the hold, and every record is read while it is held.
std::string write_book_image(const BookHold& hold) {
    Out out;
    out.bytes.append(kMagic);
    const BookRecord& book = hold.record();

    // The kept elements of the sheets, each once, by first use: the
    // package's list, then the sheets (a copied sheet shares its source's).
    boost::unordered_flat_map<const void*, size_t> kept_ids;
    std::vector<const xlsx::KeptSheet*> kept;
    // Numbers each distinct kept sheet by the order of its first appearance and skips nulls, so a
    // kept sheet shared by the package and a copied sheet is written once.
    auto note = [&](const xlsx::KeptSheet* k) {
        if (k && kept_ids.try_emplace(k, kept.size()).second) kept.push_back(k);
    };
    if (book.package)
        for (const auto& k : book.package->sheets) note(k.get());
    for (const SheetRecord* s : hold.sheets()) note(s->kept.get());
    Writer writer{out};
    out.varint(kept.size());
    for (const xlsx::KeptSheet* k : kept) writer(*k);
    out.u8(book.package ? 1 : 0);
    if (book.package) {
        writer(*book.package);
        out.varint(book.package->sheets.size());
        // Each package sheet is written as its kept index plus one, and a null one as 0.
        for (const auto& k : book.package->sheets) out.varint(k ? kept_ids.at(k.get()) + 1 : 0);
    }

    // Records are shared only by the sheets of one book, so a book of one
    // sheet needs no table of those met.
    boost::unordered_flat_map<const void*, size_t> records, comments;
    const bool share = hold.sheets().size() > 1;
    size_t made = 0;
    out.varint(hold.sheets().size());
    for (const SheetRecord* s : hold.sheets()) write_sheet(out, *s, kept_ids, records, comments, share, made);
    return std::move(out.bytes);
}

// Reads in exactly the order write_book_image writes, and throws ImageError at the first
// inconsistency.
BookRecord read_book_image(std::span<const std::byte> image) {
    In in(image);
    in.expect(kMagic);
    Reader reader{in};
    // Each kept sheet has eleven listed fields, and each takes at least one byte.
    std::vector<std::shared_ptr<xlsx::KeptSheet>> kept(in.count(11));
    for (auto& k : kept) {
        k = std::make_shared<xlsx::KeptSheet>();
        reader(*k);
    }
    BookRecord book;
    if (in.flag()) {
        auto package = std::make_shared<xlsx::Package>();
        reader(*package);
        // What the zip writer asks of a part it copies: a name a zip entry
        // can have, stored or deflated data, inside the kept data.
        for (const xlsx::KeptPart& p : package->parts) {
            const xlsx::ZipEntry& e = p.entry;
            if (e.data_offset > package->data.size() || e.compressed_size > package->data.size() - e.data_offset)
                in.fail("a kept part lies outside the kept data");
            if (e.name.size() > UINT16_MAX) in.fail("a kept part's name is too long");
            if (e.method != 0 && e.method != 8) in.fail("a kept part is neither stored nor deflated");
            if (e.method == 0 && e.uncompressed_size != e.compressed_size) in.fail("a stored kept part changes size");
        }
        package->sheets.resize(in.count());
        for (auto& k : package->sheets)
            if (auto id = in.reference(kept.size(), "a package's sheet")) k = kept[*id];
        book.package = std::move(package);
    }
    std::vector<CellHandle> records;
    std::vector<CommentHandle> comments;
    RecordMaker maker;
    // A sheet takes at least 24 bytes: two texts, a reference, two doubles and five counts.
    const size_t sheet_count = in.count(24);
    book.sheets.reserve(sheet_count);
    for (size_t i = 0; i < sheet_count; ++i) book.sheets.push_back(read_sheet(in, kept, records, comments, maker));
    // Trailing bytes are rejected, so only an image read to its exact end is accepted.
    if (in.left() != 0) in.fail("bytes follow the image's end");
    return book;
}

}  // namespace tablomir
