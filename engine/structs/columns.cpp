/*
 * Stores, serialises and builds the columnar cell store. ColumnsBuilder's State fills one shared
 * CellColumns: cell texts are appended to arena_, while formulas, styles and longer data_types are
 * interned once each into texts_arena_. finish_sheet sorts the cells and drops duplicate
 * coordinates, then finish_list trims spare capacity, hands the columns off and resets the
 * builder. arrays and packed_datetimes expose the columns as raw bytes. from_arrays rebuilds them
 * from such bytes, checking every index, text place and date-time before returning. The read
 * accessors resolve each cell's type and style codes through extra_ and the interned texts.
 */
#include "columns.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "../image.hpp"
#include "../parallel.hpp"
#include "../text.hpp"
#include "cell.hpp"

namespace tablomir {

namespace {

// Transparent hashing, together with std::equal_to<>, lets the maps keyed by std::string be
// searched with a string_view without building a string.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class T>
size_t bytes_of(const std::vector<T>& v) {
    // Counts capacity rather than size, so memory_bytes includes reserved space that holds no
    // elements.
    return v.capacity() * sizeof(T);
}

// Puts the elements of `v` in the order `order` gives.
template <class T>
void permute(std::vector<T>& v, const std::vector<uint32_t>& order) {
    // Builds a new vector, and `order` may be shorter than `v`: finish_sheet passes only the kept
    // positions, so the rest are dropped. For example, v = {a, b, c} and order = {2, 0} give {c,
    // a}.
    std::vector<T> out;
    out.reserve(order.size());
    for (uint32_t i : order) out.push_back(v[i]);
    v = std::move(out);
}

template <class T>
void fit(std::vector<T>& v) {
    // Rebuilding from a copy of the elements drops the spare capacity left by growth or by
    // reserve.
    if (v.capacity() != v.size()) std::vector<T>(v.begin(), v.end()).swap(v);
}

}  // namespace

// ---- reading ----

uint64_t CellColumns::store_text(std::string& arena, std::string_view text) {
    // The offset fills the top 40 bits of a place, so an arena already at 2^40 bytes cannot
    // address a new text.
    const uint64_t offset = arena.size();
    if (offset >> 40) throw std::length_error("the texts of one sheet exceed 1 TiB");
    // A text of 0xFFFFFF bytes or more gets an 8-byte native-endian length prefix. For example, a
    // 20-byte text at offset 100 gives place 100 << 24 | 20, while a 16 MiB text at offset 100
    // stores its length at bytes 100..107 and its text from 108, with place 100 << 24 | 0xFFFFFF.
    if (text.size() >= kLongText) {
        const uint64_t n = text.size();
        arena.append(reinterpret_cast<const char*>(&n), sizeof n);
    }
    arena.append(text);
    return offset << 24 | std::min<uint64_t>(text.size(), kLongText);
}

std::string_view CellColumns::long_text(const std::string& arena, size_t offset) noexcept {
    // memcpy, because the length prefix can sit at any byte offset in the arena, aligned or not.
    uint64_t n;
    std::memcpy(&n, arena.data() + offset, sizeof n);
    return {arena.data() + offset + sizeof n, size_t(n)};
}
std::string_view CellColumns::interned(uint32_t id) const noexcept { return text_in(texts_arena_, texts_[id]); }


std::optional<std::string_view> CellColumns::formula(size_t i) const noexcept {
    // A cell may have an extra entry that holds only a style or a data_type, so the formula id is
    // checked as well.
    if (extras_[i] == kNone) return std::nullopt;
    const uint32_t id = extra_[extras_[i]].formula;
    if (id == kNone) return std::nullopt;
    return interned(id);
}

std::optional<std::string_view> CellColumns::style(size_t i) const noexcept {
    // 0 means no style; kStyleInExtra means the style went past the 65,534-entry table and sits in
    // the extra entry; any other value is a 1-based index into style_texts_.
    const uint16_t s = styles_[i];
    if (s == 0) return std::nullopt;
    if (s == kStyleInExtra) return interned(extra_[extras_[i]].style);
    return interned(style_texts_[s - 1u]);
}

std::string_view CellColumns::data_type(size_t i) const noexcept {
    const uint8_t t = types_[i];
    // A one-character ASCII data_type is the type byte itself, so the view points into types_ and
    // lives as long as the columns. For example, "n" is stored as 0x6E and returned as a one-byte
    // view over it.
    if (t < kTypeEmpty) return {reinterpret_cast<const char*>(&types_[i]), 1};
    if (t == kTypeEmpty) return {};
    return interned(extra_[extras_[i]].data_type);
}

bool CellColumns::is_formula(size_t i) const noexcept { return formula(i) && data_type(i) == "f"; }

size_t CellColumns::lower_bound(uint64_t key) const noexcept {
    return size_t(std::lower_bound(keys_.begin(), keys_.end(), key) - keys_.begin());
}

std::optional<size_t> CellColumns::find(uint64_t key) const noexcept {
    // Binary search is only correct when keys strictly ascend; otherwise a linear scan returns the
    // first position holding the key.
    if (ascending_) {
        const size_t i = lower_bound(key);
        if (i < size() && keys_[i] == key) return i;
        return std::nullopt;
    }
    const auto it = std::find(keys_.begin(), keys_.end(), key);
    if (it == keys_.end()) return std::nullopt;
    return size_t(it - keys_.begin());
}

size_t CellColumns::memory_bytes() const noexcept {
    // sizeof *this counts the vector and string headers themselves; the capacities add their heap
    // blocks.
    return sizeof *this + bytes_of(keys_) + bytes_of(values_) + bytes_of(tags_) + bytes_of(types_) +
           bytes_of(styles_) + bytes_of(extras_) + bytes_of(extra_) + bytes_of(datetimes_) + arena_.capacity() +
           bytes_of(texts_) + texts_arena_.capacity() + bytes_of(style_texts_);
}

// ---- the flat form ----

namespace {

template <class T>
std::span<const std::byte> bytes_view(const std::vector<T>& v) {
    return std::as_bytes(std::span<const T>(v));
}

std::span<const std::byte> bytes_view(const std::string& s) { return std::as_bytes(std::span<const char>(s)); }

// Copies an array of `T` from its bytes; their count must be a whole number of elements.
template <class T>
void take(std::vector<T>& out, std::span<const std::byte> in, const char* name) {
    // A trailing partial element means the byte span was not produced by arrays(), so it is
    // rejected rather than truncated.
    if (in.size() % sizeof(T) != 0)
        throw ImageError(std::string("the ") + name + " array is not a whole number of elements");
    out.resize(in.size() / sizeof(T));
    // The copy is skipped for an empty span, whose data pointer may be null.
    if (!in.empty()) std::memcpy(out.data(), in.data(), in.size());
}

void take(std::string& out, std::span<const std::byte> in) {
    out.assign(reinterpret_cast<const char*>(in.data()), in.size());
}

// Record layout: year at bytes 0..3, month to second at bytes 4..8, bytes 9..11 zero, nanosecond
// at bytes 12..15.
constexpr size_t kPackedDateTime = 16;

}  // namespace

std::array<std::span<const std::byte>, CellColumns::kArrays> CellColumns::arrays() const noexcept {
    return {bytes_view(keys_),   bytes_view(values_), bytes_view(tags_),        bytes_view(types_),
            bytes_view(styles_), bytes_view(extras_), bytes_view(extra_),       bytes_view(texts_),
            bytes_view(style_texts_), bytes_view(arena_), bytes_view(texts_arena_)};
}

std::string CellColumns::packed_datetimes() const {
    // The string starts zero-filled, so the three padding bytes of each record stay zero.
    std::string out(datetimes_.size() * kPackedDateTime, '\0');
    char* p = out.data();
    for (const DateTime& dt : datetimes_) {
        std::memcpy(p, &dt.year, 4);
        const uint8_t fields[5] = {dt.month, dt.day, dt.hour, dt.minute, dt.second};
        std::memcpy(p + 4, fields, 5);
        std::memcpy(p + 12, &dt.nanosecond, 4);
        p += kPackedDateTime;
    }
    return out;
}

ColumnsHandle CellColumns::from_arrays(const std::array<std::span<const std::byte>, kArrays>& a,
                                       std::span<const std::byte> datetimes, bool sheet) {
    // Fields are copied as raw host bytes, so the flat form only matches a little-endian host.
    static_assert(std::endian::native == std::endian::little, "the flat form is little-endian");
    auto c = std::make_shared<CellColumns>();
    take(c->keys_, a[0], "keys");
    take(c->values_, a[1], "values");
    take(c->tags_, a[2], "tags");
    take(c->types_, a[3], "types");
    take(c->styles_, a[4], "styles");
    take(c->extras_, a[5], "extras");
    take(c->extra_, a[6], "extra");
    take(c->texts_, a[7], "texts");
    take(c->style_texts_, a[8], "style texts");
    take(c->arena_, a[9]);
    take(c->texts_arena_, a[10]);
    // The key count defines the cell count. kNone is reserved to mean "no index", so a cell's
    // index must stay below it.
    const size_t n = c->keys_.size();
    if (n >= kNone) throw ImageError("too many cells for one sheet");
    bool same = true;
    c->each_cell_column([&](const auto& column) { same &= column.size() == n; });
    if (!same) throw ImageError("the per-cell arrays differ in length");
    if (datetimes.size() % kPackedDateTime != 0) throw ImageError("the date-times are not whole records");
    c->datetimes_.resize(datetimes.size() / kPackedDateTime);
    for (size_t i = 0; i < c->datetimes_.size(); ++i) {
        const std::byte* p = datetimes.data() + i * kPackedDateTime;
        DateTime& dt = c->datetimes_[i];
        uint8_t fields[5];
        std::memcpy(&dt.year, p, 4);
        std::memcpy(fields, p + 4, 5);
        std::memcpy(&dt.nanosecond, p + 12, 4);
        dt.month = fields[0], dt.day = fields[1], dt.hour = fields[2], dt.minute = fields[3], dt.second = fields[4];
        if (!valid_datetime(dt)) throw ImageError("date-time " + std::to_string(i) + " is out of range");
    }

    // Every place must lie inside its arena, and its text be UTF-8.
    auto check_place = [](const std::string& arena, uint64_t place, const char* what) {
        // For a short text, the offset and length must both fit in the arena; this is written as a
        // subtraction so that a huge offset cannot wrap. For a long text, the 8 length bytes must
        // fit, then the stored length must fit in what follows. For example, in a 10-byte arena, 4
        // << 24 | 6 passes and 4 << 24 | 7 fails.
        const uint64_t offset = place >> 24, length = place & kLongText;
        const bool inside = length < kLongText
                                ? offset <= arena.size() && length <= arena.size() - offset
                                : offset <= arena.size() && arena.size() - offset >= 8 &&
                                      long_text(arena, size_t(offset)).size() <= arena.size() - offset - 8;
        if (!inside) throw ImageError(std::string(what) + " lies outside its arena");
        // UTF-8 is checked only after the bounds are known, so text_in never reads past the arena.
        if (!valid_utf8(text_in(arena, place))) throw ImageError(std::string(what) + " is not UTF-8");
    };
    for (uint64_t place : c->texts_) check_place(c->texts_arena_, place, "an interned text");
    const auto texts = uint32_t(c->texts_.size());
    // `optional` allows kNone, which is an absent field of an extra entry; any other id must be
    // below the interned count.
    auto check_text = [&](uint32_t id, bool optional, const char* what) {
        if ((id == kNone && !optional) || (id != kNone && id >= texts))
            throw ImageError(std::string(what) + " names no interned text");
    };
    for (uint32_t id : c->style_texts_) check_text(id, false, "a style");
    // Style indexes are 1-based in a uint16 with 0xFFFF reserved, so at most 65,534 table entries
    // can be told apart.
    if (c->style_texts_.size() >= kStyleInExtra) throw ImageError("too many distinct styles");
    for (const Extra& e : c->extra_) {
        check_text(e.formula, true, "a formula");
        check_text(e.data_type, true, "a data_type");
        check_text(e.style, true, "a style");
    }

    const Checkpoint check;
    for (size_t i = 0; i < n; ++i) {
        if (i % 4096 == 0) check();
        // A key is row << 16 | column with a 32-bit row, so any bit at 48 or above lies past the
        // grid.
        if (c->keys_[i] >> 48) throw ImageError("cell " + std::to_string(i) + " has a key past the grid");
        // Any non-increasing pair, duplicates included, clears ascending_; find then falls back to
        // a linear scan.
        if (i > 0 && c->keys_[i] <= c->keys_[i - 1]) c->ascending_ = false;
        const uint32_t e = c->extras_[i];
        if (e != kNone && e >= c->extra_.size()) throw ImageError("cell " + std::to_string(i) + " names no extra");
        const Extra* extra = e == kNone ? nullptr : &c->extra_[e];
        // Tags come straight from bytes, so a value past DateTime reaches the default branch.
        switch (c->tags_[i]) {
            case ValueTag::Empty:
            case ValueTag::Number:
            case ValueTag::Integer:
            case ValueTag::Bool: break;
            // A String cell's value is a place in arena_.
            case ValueTag::String: check_place(c->arena_, c->values_[i], "a text"); break;
            case ValueTag::DateTime:
                // A DateTime cell's value is an index into datetimes_.
                if (c->values_[i] >= c->datetimes_.size())
                    throw ImageError("cell " + std::to_string(i) + " names no date-time");
                break;
            default: throw ImageError("cell " + std::to_string(i) + " has an unknown tag");
        }
        const uint8_t type = c->types_[i];
        // Type bytes 0x00..0x7F are an inline ASCII data_type and 0x80 means empty; 0x81 requires
        // an extra entry holding a data_type.
        if (type > kTypeInExtra || (type == kTypeInExtra && (!extra || extra->data_type == kNone)))
            throw ImageError("cell " + std::to_string(i) + " has an unknown data_type");
        const uint16_t style = c->styles_[i];
        // Table styles are 1-based, so an index equal to the table size is still valid.
        if ((style == kStyleInExtra && (!extra || extra->style == kNone)) ||
            (style != kStyleInExtra && style > c->style_texts_.size()))
            throw ImageError("cell " + std::to_string(i) + " names no style");
    }
    // Lists (sheet false) may hold keys in any order, with repeats.
    if (sheet && !c->ascending_) throw ImageError("a sheet's cells are not in row-major order, one per coordinate");
    return c;
}

// ---- building ----

struct ColumnsBuilder::State {
    std::shared_ptr<CellColumns> c = std::make_shared<CellColumns>();
    // texts maps each interned text to its id, so equal formulas, styles and data_types share one
    // copy; styles maps a style text to its 1-based table index.
    boost::unordered_flat_map<std::string, uint32_t, TextHash, std::equal_to<>> texts;
    boost::unordered_flat_map<std::string, uint16_t, TextHash, std::equal_to<>> styles;
    // The place of each shared text met so far, by the address of its bytes.
    boost::unordered_flat_map<const char*, uint64_t> shared;

    uint32_t intern(std::string_view text) {
        if (auto it = texts.find(text); it != texts.end()) return it->second;
        if (c->texts_.size() >= CellColumns::kNone) throw std::length_error("too many distinct texts");
        const auto id = uint32_t(c->texts_.size());
        c->texts_.push_back(CellColumns::store_text(c->texts_arena_, text));
        texts.emplace(std::string(text), id);
        return id;
    }

    void add(Coordinate at, ValueTag tag, uint64_t value, std::optional<std::string_view> formula,
             std::string_view data_type, std::optional<std::string_view> style) {
        CellColumns& k = *c;
        CellColumns::Extra extra;
        bool has_extra = false;
        uint8_t type;
        // A single byte below 0x80 is stored inline; for example, "s" becomes 0x73. An empty
        // data_type becomes kTypeEmpty, and anything longer or non-ASCII is interned into the
        // extra entry.
        if (data_type.size() == 1 && static_cast<unsigned char>(data_type[0]) < CellColumns::kTypeEmpty) {
            type = static_cast<uint8_t>(data_type[0]);
        } else if (data_type.empty()) {
            type = CellColumns::kTypeEmpty;
        } else {
            type = CellColumns::kTypeInExtra;
            extra.data_type = intern(data_type);
            has_extra = true;
        }
        uint16_t style_index = 0;
        if (style) {
            if (auto it = styles.find(*style); it != styles.end()) {
                style_index = it->second;
            } else if (k.style_texts_.size() < CellColumns::kStyleInExtra - 1u) {
                k.style_texts_.push_back(intern(*style));
                style_index = uint16_t(k.style_texts_.size());
                styles.emplace(std::string(*style), style_index);
            } else {
                style_index = CellColumns::kStyleInExtra;
                extra.style = intern(*style);
                has_extra = true;
            }
        }
        if (formula) {
            extra.formula = intern(*formula);
            has_extra = true;
        }
        // Checked before any per-cell column grows, so a throw here leaves them all the same
        // length.
        if (k.keys_.size() >= CellColumns::kNone) throw std::length_error("too many cells for one sheet");
        const uint64_t key = at.packed();
        // Records disorder or a repeated coordinate, which finish_sheet then sorts out.
        if (!k.keys_.empty() && key <= k.keys_.back()) k.ascending_ = false;
        uint32_t extra_index = CellColumns::kNone;
        // Only cells with a formula, a longer data_type or an overflow style take an extra entry.
        if (has_extra) {
            extra_index = uint32_t(k.extra_.size());
            k.extra_.push_back(extra);
        }
        k.keys_.push_back(key);
        k.values_.push_back(value);
        k.tags_.push_back(tag);
        k.types_.push_back(type);
        k.styles_.push_back(style_index);
        k.extras_.push_back(extra_index);
    }
};

ColumnsBuilder::ColumnsBuilder() : s_(std::make_unique<State>()) {}
ColumnsBuilder::~ColumnsBuilder() = default;

void ColumnsBuilder::reserve(size_t cells) {
    s_->c->each_cell_column([&](auto& column) { column.reserve(cells); });
}

size_t ColumnsBuilder::size() const noexcept { return s_->c->size(); }

void ColumnsBuilder::add(Coordinate at, const CellValue& value, std::optional<std::string_view> formula,
                         std::string_view data_type, std::optional<std::string_view> style) {
    CellColumns& k = *s_->c;
    // Number keeps its bit pattern, and Integer is zero-extended through uint32_t so that
    // integer() recovers negatives; for example, -1 becomes 0xFFFFFFFF. DateTime stores the index
    // of the pushed record.
    uint64_t word = 0;
    switch (tag_of(value)) {
        case ValueTag::Empty: break;
        case ValueTag::String: word = CellColumns::store_text(k.arena_, std::get<std::string_view>(value)); break;
        case ValueTag::Number: word = std::bit_cast<uint64_t>(std::get<double>(value)); break;
        case ValueTag::Integer: word = uint32_t(std::get<int32_t>(value)); break;
        case ValueTag::Bool: word = std::get<bool>(value) ? 1 : 0; break;
        case ValueTag::DateTime:
            word = k.datetimes_.size();
            k.datetimes_.push_back(std::get<DateTime>(value));
            break;
    }
    s_->add(at, tag_of(value), word, formula, data_type, style);
}

void ColumnsBuilder::add_shared(Coordinate at, const SharedText& text, std::optional<std::string_view> formula,
                                std::string_view data_type, std::optional<std::string_view> style) {
    const std::string_view view = text.view();
    // Keyed by the address of the shared bytes, so cells reusing one SharedText store its text
    // once; a separate object with equal content gets its own copy.
    auto [it, fresh] = s_->shared.try_emplace(view.data(), 0);
    if (fresh) {
        try {
            it->second = CellColumns::store_text(s_->c->arena_, view);
        } catch (...) {
            s_->shared.erase(it);
            throw;
        }
    }
    s_->add(at, ValueTag::String, it->second, formula, data_type, style);
}

ColumnsHandle ColumnsBuilder::finish_sheet() {
    CellColumns& k = *s_->c;
    if (!k.ascending_) {
        // Stably sorted by key, so that of equal keys the later cell comes
        // last; it alone is kept.
        CoordinateEntries<uint32_t> order;
        order.reserve(k.size());
        for (size_t i = 0; i < k.size(); ++i) order.emplace_back(k.keys_[i], uint32_t(i));
        sort_by_coordinate(order);
        std::vector<uint32_t> kept;
        kept.reserve(order.size());
        for (size_t j = 0; j < order.size(); ++j)
            if (j + 1 == order.size() || order[j + 1].first != order[j].first) kept.push_back(order[j].second);
        // Every per-cell column is reordered by the same positions, so each cell's entries stay
        // aligned; extra_, datetimes_ and the arenas are not reordered, so the indexes and places
        // still point at the same entries.
        k.each_cell_column([&](auto& column) { permute(column, kept); });
        k.ascending_ = true;
    }
    return finish_list();
}

ColumnsHandle ColumnsBuilder::finish_list() {
    CellColumns& k = *s_->c;
    // Trimming happens before hand-off, because the columns are never changed afterwards.
    k.each_cell_column([](auto& column) { fit(column); });
    fit(k.extra_);
    fit(k.datetimes_);
    fit(k.texts_);
    fit(k.style_texts_);
    k.arena_.shrink_to_fit();
    k.texts_arena_.shrink_to_fit();
    // Moving the columns out and replacing the state clears the maps too, so the builder can start
    // another set of columns.
    ColumnsHandle out = std::move(s_->c);
    s_ = std::make_unique<State>();
    return out;
}

}  // namespace tablomir
