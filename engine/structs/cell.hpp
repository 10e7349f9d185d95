#pragma once
// The cell record: row, column, value, formula, data_type, style and hidden
// value, packed into 18 bytes so that a cell block (reference count, 16-bit
// lock, record) is 24 bytes. The value payload and the style's index (into
// the process's style table) live inline; the rare fields (formula, hidden
// value, a data_type text outside the five codes) move the payload into a
// separately allocated extension that only such cells pay.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "../shared.hpp"
#include "cell_value.hpp"
#include "coordinate.hpp"
#include "styles.hpp"

namespace tablomir {

// An owned, immutable text: one allocation holding the length and the bytes.
// A null OwnedText is an absent text.
// A stored text: its length, then its bytes.
inline std::string_view stored_text(const char* p) noexcept {
    size_t n;
    std::memcpy(&n, p, sizeof n);
    return {p + sizeof n, n};
}

class OwnedText {
public:
    OwnedText() noexcept = default;
    explicit OwnedText(std::string_view text);
    OwnedText(OwnedText&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    OwnedText& operator=(OwnedText&& o) noexcept;
    OwnedText(const OwnedText&) = delete;
    OwnedText& operator=(const OwnedText&) = delete;
    ~OwnedText() { reset(); }

    explicit operator bool() const noexcept { return p_ != nullptr; }
    std::string_view view() const noexcept;
    std::optional<std::string_view> optional() const noexcept {
        if (!p_) return std::nullopt;
        return view();
    }
    void reset() noexcept;

private:
    char* p_ = nullptr;
};

// A text that many cells hold at once (a workbook's shared strings): one
// allocation [count][length][bytes], freed with its last holder. A cell
// holding it reads it as it reads a text of its own.
class SharedText {
public:
    SharedText() noexcept = default;
    explicit SharedText(std::string_view text);
    SharedText(const SharedText& o) noexcept : p_(o.p_ ? o.retain() : nullptr) {}
    SharedText(SharedText&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    SharedText& operator=(SharedText o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~SharedText() {
        if (p_) release(p_);
    }

    std::string_view view() const noexcept { return stored_text(p_); }
    // One more count, for a holder that keeps the storage pointer itself.
    char* retain() const noexcept;
    // Gives back the count of a holder of `storage`.
    static void release(char* storage) noexcept;

private:
    char* p_ = nullptr;  // at the length, past the count
};

class CellRecord {
public:
    // A new cell: value Empty, data_type "s", no formula, style or hidden value.
    explicit CellRecord(Coordinate at) noexcept;
    // A new cell holding `value` with the data_type code of its variant.
    CellRecord(Coordinate at, const CellValue& value);
    // The same with the style table's entry `style`, whose count the caller
    // gives to the cell once it is made.
    CellRecord(Coordinate at, const CellValue& value, uint16_t style) : CellRecord(at, value) { style_ = style; }
    // A String cell holding a shared text (with one more count), with the
    // style table's entry `style` as above (kNone for none).
    CellRecord(Coordinate at, const SharedText& text, uint16_t style) noexcept;
    CellRecord(const CellRecord&) = delete;
    CellRecord& operator=(const CellRecord&) = delete;
    ~CellRecord();

    uint32_t row() const noexcept {
        uint32_t r;
        std::memcpy(&r, row_, sizeof r);
        return r;
    }
    uint16_t column() const noexcept { return column_; }
    Coordinate coordinate() const noexcept { return {row(), column_}; }
    void set_row(uint32_t row) noexcept { std::memcpy(row_, &row, sizeof row); }
    void set_column(uint16_t column) noexcept { column_ = column; }

    // The value as a view; a String borrows this record's text.
    // Inline: the searches call it once per examined cell.
    CellValue value() const noexcept {
        const Payload p = has_extension() ? extension_payload() : payload();
        switch (tag_) {
            case ValueTag::Empty: return Empty{};
            case ValueTag::String: return stored_text(p.text);
            case ValueTag::Number: return p.number;
            case ValueTag::Integer: return p.integer;
            case ValueTag::Bool: return p.boolean;
            case ValueTag::DateTime: return *p.datetime;
        }
        return Empty{};
    }
    ValueTag value_tag() const noexcept { return tag_; }

    // value := `value`; formula removed; data_type := the variant's code.
    void write_value(const CellValue& value);

    std::optional<std::string_view> formula() const noexcept;
    // formula := text; data_type := "f"; the value is kept.
    void set_formula(std::string_view text);

    std::optional<std::string_view> style() const noexcept;
    void set_style(std::string_view text);
    // style := the style table's entry `index`, whose count the caller
    // gives to the cell.
    void adopt_style(uint16_t index) noexcept;

    std::optional<std::string_view> hidden_value() const noexcept;
    void set_hidden_value(std::string_view text);

    std::string_view data_type() const noexcept;
    // Any text; stored exactly as given.
    void set_data_type(std::string_view code);

    // A formula is present and data_type is exactly "f".
    bool is_formula() const noexcept;

    // No formula, style, hidden value or data_type text outside the five
    // codes: the cell is its coordinate, its value and a one-letter code.
    bool plain() const noexcept { return !has_extension() && style_ == StyleTable::kNone; }
    // The data_type of a cell without a custom code: 's', 'n', 'b', 'd' or 'f'.
    char code_letter() const noexcept { return kCodeLetters[code()]; }

private:
    struct Extension;
    union Payload {
        double number;
        int32_t integer;
        bool boolean;
        char* text;  // an OwnedText's storage
        DateTime* datetime;
        Extension* extension;
    };
    // The low bits: the data_type's code; the flags: where the payload is,
    // and whether a String's text is shared (SharedText) or the cell's own.
    enum Code : uint8_t { kS, kN, kB, kD, kF, kCustom, kSharedText = 0x40, kHasExtension = 0x80 };
    static constexpr uint8_t kFlags = kSharedText | kHasExtension;
    // The data_type text of each code up to kF.
    static constexpr char kCodeLetters[] = "snbdf";
    // style_ value of a style whose text the extension holds (the table was full).
    static constexpr uint16_t kStyleInExtension = 0xFFFF;

    bool has_extension() const noexcept { return code_ & kHasExtension; }
    Code code() const noexcept { return Code(code_ & ~kFlags); }
    void set_code(Code c) noexcept { code_ = uint8_t(c | (code_ & kFlags)); }
    Payload payload() const noexcept {
        Payload p;
        std::memcpy(&p, payload_, sizeof p);
        return p;
    }
    void set_payload(const Payload& p) noexcept { std::memcpy(payload_, &p, sizeof p); }
    Extension* extension_ptr() const noexcept { return payload().extension; }
    // The value's payload, wherever it is.
    Payload value_payload() const noexcept;
    void set_value_payload(const Payload& p) noexcept;
    Payload extension_payload() const noexcept;

    Extension& extension();
    void compact_extension() noexcept;
    void store_value(const CellValue& value);
    static Payload make_payload(const CellValue& value);
    static Code value_code(ValueTag tag) noexcept;
    void free_value() noexcept;
    void drop_style() noexcept;

    // Two-byte aligned, so that the record follows its block's 32-bit count
    // and 16-bit lock directly: a cell block stays 24 bytes. The row and the
    // payload are read and written through memcpy.
    uint16_t style_ = StyleTable::kNone;
    uint16_t column_;
    unsigned char row_[4];
    ValueTag tag_;
    uint8_t code_;
    unsigned char payload_[8];
};

static_assert(sizeof(CellRecord) == 18 && alignof(CellRecord) == 2 && sizeof(SmallRwLock) == 2,
              "a cell block (count, lock, record) must stay 24 bytes");

// Cells exist by the million: their blocks come from a pool of 24-byte
// blocks rather than the heap.
inline constexpr size_t kCellBlockBytes = 24;
FixedPool& cell_pool() noexcept;
template <>
struct RecordMemory<CellRecord> {
    static void* allocate(size_t bytes) {
        if (bytes > kCellBlockBytes) throw std::logic_error("cell block larger than its pool's blocks");
        return cell_pool().allocate();
    }
    static void release(void* p) noexcept { cell_pool().release(p); }
};

// Counts the writes to cell records, twice each: when the write guard takes
// the lock and before it lets go. A reader that copied cells under their
// locks and finds the count as it was before it began knows its copy is
// what the cells hold: no write came in between, none was under way.
inline std::atomic<uint64_t> cell_writes{0};
template <>
struct WriteNotice<CellRecord> {
    static void begin() noexcept { cell_writes.fetch_add(1, std::memory_order_seq_cst); }
    static void end() noexcept { cell_writes.fetch_add(1, std::memory_order_seq_cst); }
};

using CellHandle = Shared<CellRecord, SmallRwLock>;

}  // namespace tablomir
