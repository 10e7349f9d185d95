#include "builders.hpp"

#include <charconv>

#include "../structs/styles.hpp"

namespace tablomir::xlsx {

namespace {

// Makes cell records of read cells; remembers the style table's index of
// each style index it met.
class CellMaker {
public:
    CellHandle make(const ReadCell& c) {
        CellHandle cell = CellHandle::make(c.at, c.value);
        if (c.formula.empty() && !c.error && c.style == 0) return cell;
        auto w = cell.write();
        if (!c.formula.empty()) w->set_formula(c.formula);
        else if (c.error) w->set_data_type("e");
        if (c.style != 0) {
            const uint16_t index = style_index(c.style);
            if (index != StyleTable::kNone) {
                StyleTable::retain(index);
                w->adopt_style(index);
            } else {
                w->set_style(style_text(c.style));
            }
        }
        return cell;
    }

private:
    static std::string style_text(uint32_t style) {
        char buf[16];
        return std::string(buf, std::to_chars(buf, buf + sizeof buf, style).ptr);
    }
    uint16_t style_index(uint32_t style) {
        if (style < known_.size() && known_[style] != StyleTable::kNone) return known_[style];
        const uint16_t index = cache_.index(style_text(style));
        if (style < (1u << 16)) {
            if (style >= known_.size()) known_.resize(style + 1, StyleTable::kNone);
            known_[style] = index;
        }
        return index;
    }
    StyleCache cache_;
    std::vector<uint16_t> known_;
};

struct SheetContent final : SheetBuilder {
    SheetInfo info;
    std::vector<std::pair<uint64_t, CellHandle>> cells;
    std::vector<MergeRange> merges;
    std::optional<double> default_height, default_width;
    std::vector<ReadColumns> column_entries;
    std::vector<ReadRow> row_entries;
    std::vector<CommentHandle> comments;
    CellMaker maker;

    void defaults(std::optional<double> row_height, std::optional<double> column_width) override {
        default_height = row_height;
        default_width = column_width;
    }
    void columns(const ReadColumns& c) override { column_entries.push_back(c); }
    void row(const ReadRow& r) override { row_entries.push_back(r); }
    void cell(const ReadCell& c) override { cells.emplace_back(c.at.packed(), maker.make(c)); }
    void merge(const MergeRange& range) override { merges.push_back(range); }
    void comment(Coordinate at, std::string_view author, std::string_view text) override {
        comments.push_back(CommentHandle::make(CommentRecord{at.row, at.column, std::string(author), std::string(text)}));
    }
    void kept(std::string_view, std::string_view) override {}

    // The sheet record of a writable book.
    SheetRecord record() {
        SheetRecord s = assemble_sheet(std::move(info.name), std::move(info.state), std::move(merges), std::move(cells));
        if (default_height) s.default_height = *default_height;
        if (default_width) s.default_width = *default_width;
        for (const ReadColumns& c : column_entries)
            for (uint32_t col = c.first; col <= c.last; ++col) {
                ColumnDimension& d =
                    s.column_dimensions.try_emplace(uint16_t(col), ColumnDimension{uint16_t(col)}).first->second;
                d.width = c.width.value_or(s.default_width);
                d.hidden = c.hidden;
                d.level = c.level;
                d.collapsed = c.collapsed;
            }
        for (const ReadRow& r : row_entries) {
            RowDimension& d = s.row_dimensions.try_emplace(r.row, RowDimension{r.row}).first->second;
            d.height = r.height.value_or(s.default_height);
            d.hidden = r.hidden;
            d.level = r.level;
            d.collapsed = r.collapsed;
        }
        s.comments = std::move(comments);
        return s;
    }
};

class Sheets final : public WorkbookBuilder {
public:
    void sheet_count(size_t count) override { sheets_.resize(count); }
    SheetBuilder& sheet(const SheetInfo& info) override {
        auto& slot = sheets_[info.index];
        slot = std::make_unique<SheetContent>();
        slot->info = info;
        return *slot;
    }
    std::vector<std::unique_ptr<SheetContent>>& sheets() { return sheets_; }

private:
    std::vector<std::unique_ptr<SheetContent>> sheets_;
};

}  // namespace

std::vector<SheetHandle> read_book_sheets(std::span<const std::byte> archive) {
    Sheets builder;
    read_workbook(archive, builder, ReadOptions{true, true, false});
    std::vector<SheetHandle> out;
    out.reserve(builder.sheets().size());
    for (auto& s : builder.sheets()) out.push_back(SheetHandle::make(s->record()));
    return out;
}

FinderHandle read_finder(std::span<const std::byte> archive) {
    Sheets builder;
    read_workbook(archive, builder, ReadOptions{false, false, false});
    std::vector<SheetParts> parts;
    parts.reserve(builder.sheets().size());
    for (auto& s : builder.sheets())
        parts.push_back(SheetParts{std::move(s->info.name), std::move(s->info.state), std::move(s->merges),
                                   std::move(s->cells)});
    return assemble_finder(std::move(parts));
}

}  // namespace tablomir::xlsx
