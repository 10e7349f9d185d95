#pragma once
// The cells of the read-only model, held as columns. Nothing changes them
// once they are built, so they are read without any lock, by any number of
// threads, and a read-only cell is a position in them, not an object of
// its own.
//
// Per cell, 24 bytes:
//   - key     8  the packed coordinate (row << 16 | column);
//   - value   8  read by the tag: a double, an int32, a flag, a date's index,
//                or a text's place in the arena;
//   - tag     1  the value's kind;
//   - type    1  the data_type: the character itself when it is one ASCII
//                character, else a mark (empty, or kept in the cell's extra);
//   - style   2  an index into the columns' own distinct style texts;
//   - extra   4  for the rare cells with a formula, a longer data_type or a
//                style past 65,534 distinct ones: an index into their list.
// Texts sit in one arena, each cell's value pointing at its bytes; cells
// that share a text (a workbook's shared strings) point at one copy.
// Formulas, styles and longer data_types are interned: one copy per
// distinct text.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cell_value.hpp"
#include "coordinate.hpp"

namespace tablomir {

class SharedText;
class CellColumns;
using ColumnsHandle = std::shared_ptr<const CellColumns>;

class CellColumns {
public:
    static constexpr uint32_t kNone = UINT32_MAX;

    size_t size() const noexcept { return keys_.size(); }
    std::span<const uint64_t> keys() const noexcept { return keys_; }
    std::span<const ValueTag> tags() const noexcept { return tags_; }

    uint64_t key(size_t i) const noexcept { return keys_[i]; }
    uint32_t row(size_t i) const noexcept { return uint32_t(keys_[i] >> 16); }
    uint16_t column(size_t i) const noexcept { return uint16_t(keys_[i]); }
    Coordinate coordinate(size_t i) const noexcept { return {row(i), column(i)}; }
    ValueTag tag(size_t i) const noexcept { return tags_[i]; }

    // A String cell's text.
    std::string_view text(size_t i) const noexcept { return arena_text(values_[i]); }
    double number(size_t i) const noexcept { return std::bit_cast<double>(values_[i]); }
    int32_t integer(size_t i) const noexcept { return int32_t(uint32_t(values_[i])); }
    bool boolean(size_t i) const noexcept { return values_[i] != 0; }
    // The value as a view; a String borrows the arena.
    CellValue value(size_t i) const noexcept {
        switch (tags_[i]) {
            case ValueTag::Empty: return Empty{};
            case ValueTag::String: return text(i);
            case ValueTag::Number: return number(i);
            case ValueTag::Integer: return integer(i);
            case ValueTag::Bool: return boolean(i);
            case ValueTag::DateTime: return datetimes_[size_t(values_[i])];
        }
        return Empty{};
    }

    std::optional<std::string_view> formula(size_t i) const noexcept;
    std::optional<std::string_view> style(size_t i) const noexcept;
    std::string_view data_type(size_t i) const noexcept;
    // A formula is present and the data_type is exactly "f".
    bool is_formula(size_t i) const noexcept;

    // Whether every key is larger than the one before (a sheet's columns:
    // row-major order, one cell per coordinate).
    bool keys_ascend() const noexcept { return ascending_; }
    // The first position whose key is at least `key`; for ascending keys.
    size_t lower_bound(uint64_t key) const noexcept;
    // The first position holding `key`.
    std::optional<size_t> find(uint64_t key) const noexcept;

    // Bytes held, texts included.
    size_t memory_bytes() const noexcept;

    // ---- the flat form, which pickling carries ----
    // The arrays as they are held, in this order: keys, values, tags,
    // types, styles, extras (one element per cell each), the extra entries,
    // the interned texts' places, the style texts, the arena and the
    // interned texts' arena.
    static constexpr size_t kArrays = 11;
    std::array<std::span<const std::byte>, kArrays> arrays() const noexcept;
    // The date-times, 16 bytes each: year, month, day, hour, minute,
    // second, three zero bytes, nanosecond (little-endian).
    std::string packed_datetimes() const;
    // Columns made of such arrays and date-times, every element checked:
    // tags, indexes into the lists, texts' places inside their arena and
    // their UTF-8, date-time fields; with `sheet`, keys that ascend. Throws
    // ImageError naming the first fault.
    static ColumnsHandle from_arrays(const std::array<std::span<const std::byte>, kArrays>& arrays,
                                     std::span<const std::byte> datetimes, bool sheet);

private:
    friend class ColumnsBuilder;
    struct Extra {
        uint32_t formula = kNone, data_type = kNone, style = kNone;  // interned texts
    };
    // The type byte beyond one ASCII character.
    static constexpr uint8_t kTypeEmpty = 0x80, kTypeInExtra = 0x81;
    // The style index of a style kept in the cell's extra.
    static constexpr uint16_t kStyleInExtra = 0xFFFF;

    // A text's place: its offset (40 bits) and length (24 bits); a length
    // field of kLongText means the 8 bytes at the offset hold the length
    // and the text follows them.
    static constexpr uint64_t kLongText = 0xFFFFFF;
    static std::string_view text_in(const std::string& arena, uint64_t place) noexcept {
        const size_t offset = size_t(place >> 24), length = size_t(place & kLongText);
        if (length < kLongText) [[likely]]
            return {arena.data() + offset, length};
        return long_text(arena, offset);
    }
    static std::string_view long_text(const std::string& arena, size_t offset) noexcept;
    // Appends a text to an arena; returns its place.
    static uint64_t store_text(std::string& arena, std::string_view text);
    std::string_view arena_text(uint64_t place) const noexcept { return text_in(arena_, place); }
    // Calls f on each column that holds one entry per cell.
    template <class F>
    void each_cell_column(F&& f) {
        f(keys_);
        f(values_);
        f(tags_);
        f(types_);
        f(styles_);
        f(extras_);
    }
    std::string_view interned(uint32_t id) const noexcept;

    std::vector<uint64_t> keys_;
    std::vector<uint64_t> values_;
    std::vector<ValueTag> tags_;
    std::vector<uint8_t> types_;
    std::vector<uint16_t> styles_;  // 0: none; k: interned_styles_[k - 1]
    std::vector<uint32_t> extras_;  // kNone, or an index into extra_
    std::vector<Extra> extra_;
    std::vector<DateTime> datetimes_;
    std::string arena_;
    // Interned texts: places in texts_arena_.
    std::vector<uint64_t> texts_;
    std::string texts_arena_;
    std::vector<uint32_t> style_texts_;  // style index - 1 -> interned text
    bool ascending_ = true;
};

// A read-only cell: its columns (kept alive by whoever holds the
// reference) and its position in them.
struct ColumnRef {
    const CellColumns* columns = nullptr;
    uint32_t index = 0;
};

// What a search sees of one cell of the columns: the members a record
// offers, read from the columns.
class ColumnView {
public:
    ColumnView(const CellColumns& c, size_t i) noexcept : c_(c), i_(i) {}
    uint32_t row() const noexcept { return c_.row(i_); }
    uint16_t column() const noexcept { return c_.column(i_); }
    CellValue value() const noexcept { return c_.value(i_); }
    const CellColumns& columns() const noexcept { return c_; }
    size_t index() const noexcept { return i_; }

private:
    const CellColumns& c_;
    size_t i_;
};

// Builds columns cell by cell. Should any step throw, nothing is built.
class ColumnsBuilder {
public:
    ColumnsBuilder();
    ~ColumnsBuilder();
    ColumnsBuilder(const ColumnsBuilder&) = delete;
    ColumnsBuilder& operator=(const ColumnsBuilder&) = delete;

    void reserve(size_t cells);
    size_t size() const noexcept;

    // A cell holding `value` (a String's text is copied).
    void add(Coordinate at, const CellValue& value, std::optional<std::string_view> formula,
             std::string_view data_type, std::optional<std::string_view> style);
    // A String cell whose text many cells share: its bytes are stored once
    // for all of them.
    void add_shared(Coordinate at, const SharedText& text, std::optional<std::string_view> formula,
                    std::string_view data_type, std::optional<std::string_view> style);

    // The columns of a sheet: one cell per coordinate (of two at one, the
    // later added), in row-major order.
    ColumnsHandle finish_sheet();
    // The columns in the order the cells were added, as they are.
    ColumnsHandle finish_list();

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace tablomir
