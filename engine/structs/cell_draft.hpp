#pragma once
// A cell as a description gives it, before it becomes a record: its
// coordinate and its texts, borrowed from storage its owner keeps alive.
// Reading descriptions into drafts is the only part of a conversion that
// needs the interpreter; making records of drafts, and examining drafts as
// the searches over description lists do, needs nothing else.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "cell.hpp"
#include "columns.hpp"
#include "styles.hpp"

namespace tablomir {

// The entries beyond row, column and value, for the drafts that need them:
// a formula, a style, or a data_type longer than one character.
struct DraftDetails {
    std::optional<std::string_view> formula;
    std::optional<std::string_view> style;
    std::string_view data_type;
};

class CellDraft {
public:
    // A description's cell. `type` is the data_type text when `details` is
    // null; with details, theirs counts. `style`: an index into the style
    // table that the draft's owner holds, or none (a style the table could
    // not take is among the details).
    CellDraft(Coordinate at, std::optional<std::string_view> value, std::string_view type, uint32_t details,
              uint16_t style = StyleTable::kNone)
        : value_data_(value ? value->data() : nullptr),
          value_size_(value ? value->size() : 0),
          row_(at.row),
          column_(at.column),
          style_(style),
          has_value_(value.has_value()) {
        if (details != kNone) {
            kind_ = kWithDetails;
            index_ = details;
        } else if (type.size() == 1) {
            kind_ = kOneCharType;
            type_char_ = type[0];
        }
    }
    // A record given in place of a description: `record` indexes the
    // owner's records.
    static CellDraft of_record(uint32_t record) {
        CellDraft d(Coordinate{0, 0}, std::nullopt, {}, kNone);
        d.kind_ = kRecord;
        d.index_ = record;
        return d;
    }

    static constexpr uint32_t kNone = UINT32_MAX;

    bool is_record() const noexcept { return kind_ == kRecord; }
    uint32_t record() const noexcept { return index_; }
    const DraftDetails* details(std::span<const DraftDetails> all) const noexcept {
        return kind_ == kWithDetails ? &all[index_] : nullptr;
    }

    Coordinate at() const noexcept { return {row_, column_}; }
    uint16_t style() const noexcept { return style_; }
    uint32_t row() const noexcept { return row_; }
    uint16_t column() const noexcept { return column_; }
    std::optional<std::string_view> value() const noexcept {
        if (!has_value_) return std::nullopt;
        return std::string_view(value_data_, value_size_);
    }
    std::string_view data_type(std::span<const DraftDetails> all) const noexcept {
        if (kind_ == kWithDetails) return all[index_].data_type;
        if (kind_ == kOneCharType) return std::string_view(&type_char_, 1);
        return {};
    }

private:
    enum Kind : uint8_t { kPlain, kOneCharType, kWithDetails, kRecord };
    const char* value_data_;
    size_t value_size_;
    uint32_t row_;
    uint16_t column_;
    uint16_t style_;
    Kind kind_ = kPlain;
    char type_char_ = 0;
    bool has_value_;  // false: the value entry was None
    uint32_t index_ = kNone;
};

// A million descriptions make a million drafts: a draft stays 32 bytes.
static_assert(sizeof(CellDraft) == 32, "a draft grew");

// A list of drafts with what they refer to.
struct DraftList {
    std::span<const CellDraft> drafts;
    std::span<const DraftDetails> details;
    std::span<const ColumnRef> records;  // read-only cells given in place of descriptions
    size_t size() const noexcept { return drafts.size(); }
};

// The value a description stands for: Empty without a value text, the text
// itself as a String for data_type "s", the text classified otherwise.
CellValue described_value(std::optional<std::string_view> value, std::string_view data_type);

// Adds the cell the draft at `i` describes (not a draft standing for a
// read-only cell: that cell is shared, never copied).
void add_draft(ColumnsBuilder& out, const DraftList& list, size_t i);

// The columns of a sheet whose cells the drafts describe: one per
// coordinate (the later of two), in row-major order.
ColumnsHandle sheet_columns(const DraftList& list);

}  // namespace tablomir
