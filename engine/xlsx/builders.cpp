#include "builders.hpp"

#include <algorithm>
#include <charconv>

#include "../structs/styles.hpp"
#include "package.hpp"

namespace tablomir::xlsx {

namespace {

// A cell's style as the models hold it: its style index as text.
std::string style_text(uint32_t style) {
    char buf[16];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, style).ptr);
}

// Makes cell records of read cells. Each style index of the file maps to
// an entry of the style table, on which the maker holds counts in advance
// and hands one to each cell it makes: a million styled cells take a few
// hundred updates of the shared count, not a million.
class CellMaker {
public:
    CellMaker() = default;
    CellMaker(const CellMaker&) = delete;
    CellMaker& operator=(const CellMaker&) = delete;
    ~CellMaker() {
        for (const Known& k : known_) StyleTable::release(k.index, k.credit);
    }

    CellHandle make(const ReadCell& c) {
        if (c.style == 0) {
            CellHandle cell = c.shared ? CellHandle::make(c.at, *c.shared, StyleTable::kNone) : CellHandle::make(c.at, c.value);
            if (!c.formula.empty() || c.error) finish(cell, c);
            return cell;
        }
        Known& style = known(c.style);
        if (style.index == StyleTable::kNone) {
            // The table is full: the cell keeps the text itself.
            CellHandle cell = CellHandle::make(c.at, c.value);
            cell.write()->set_style(style_text(c.style));
            finish(cell, c);
            return cell;
        }
        if (style.credit == 0) {
            StyleTable::retain(style.index, kCredit);
            style.credit = kCredit;
        }
        CellHandle cell = c.shared ? CellHandle::make(c.at, *c.shared, style.index) : CellHandle::make(c.at, c.value, style.index);
        --style.credit;
        if (!c.formula.empty() || c.error) finish(cell, c);
        return cell;
    }

private:
    static constexpr uint32_t kCredit = 4096;
    struct Known {
        uint16_t index = StyleTable::kNone;
        uint32_t credit = 0;
        bool met = false;
    };

    static void finish(CellHandle& cell, const ReadCell& c) {
        if (!c.formula.empty()) cell.write()->set_formula(c.formula);
        else if (c.error) cell.write()->set_data_type("e");
    }
    Known& known(uint32_t style) {
        if (style < known_.size() && known_[style].met) return known_[style];
        // Style indexes past 65535 are out of any real workbook; they share one slot.
        const size_t slot = std::min<size_t>(style, 1 << 16);
        if (slot >= known_.size()) known_.resize(slot + 1);
        Known& k = known_[slot];
        if (!k.met || slot != style) {
            StyleTable::release(k.index, k.credit);
            k = Known{cache_.index(style_text(style)), 0, true};
        }
        return k;
    }
    StyleCache cache_;
    std::vector<Known> known_;
};

struct SheetContent final : SheetBuilder {
    SheetInfo info;
    // Cells go straight into the sheet's table while their keys ascend (the
    // usual row-major order); from the first that does not, into `stray`,
    // and the whole is sorted at the end, the later of two at one
    // reference winning.
    CellTable table;
    std::vector<std::pair<uint64_t, CellHandle>> stray;
    std::vector<MergeRange> merges;
    std::optional<double> default_height, default_width;
    std::vector<ReadColumns> column_entries;
    std::vector<ReadRow> row_entries;
    std::vector<CommentHandle> comments;
    CellMaker maker;

    void size_hint(size_t cells) override {
        if (table.size() == 0) table.reserve(cells);
    }
    void defaults(std::optional<double> row_height, std::optional<double> column_width) override {
        default_height = row_height;
        default_width = column_width;
    }
    void columns(const ReadColumns& c) override { column_entries.push_back(c); }
    void row(const ReadRow& r) override { row_entries.push_back(r); }
    void cell(const ReadCell& c) override {
        const uint64_t key = c.at.packed();
        if (stray.empty() && (table.size() == 0 || key > table.keys().back())) table.file(key, maker.make(c));
        else stray.emplace_back(key, maker.make(c));
    }
    // The sheet's cells, sorted when they came out of order.
    SheetRecord cells_record(std::vector<MergeRange> merge_cells) {
        if (stray.empty()) {
            SheetRecord s(std::move(info.name), std::move(info.state));
            s.merge_cells = std::move(merge_cells);
            s.cells = std::move(table);
            return s;
        }
        std::vector<std::pair<uint64_t, CellHandle>> all = table.take_entries();
        all.reserve(all.size() + stray.size());
        for (auto& entry : stray) all.push_back(std::move(entry));
        stray.clear();
        return assemble_sheet(std::move(info.name), std::move(info.state), std::move(merge_cells), std::move(all));
    }
    void merge(const MergeRange& range) override { merges.push_back(range); }
    void comment(Coordinate at, std::string_view author, std::string_view text) override {
        comments.push_back(CommentHandle::make(CommentRecord{at.row, at.column, std::string(author), std::string(text)}));
    }
    void kept(std::string_view, std::string_view) override {}

    // The sheet record of a writable book.
    SheetRecord record() {
        SheetRecord s = cells_record(std::move(merges));
        if (default_height) s.default_height = *default_height;
        if (default_width) s.default_width = *default_width;
        for (const ReadColumns& c : column_entries) {
            // A range that holds nothing but the defaults (writers often cover every
            // column up to the last with one) makes no entries.
            if ((!c.width || *c.width == s.default_width) && !c.hidden && !c.level && !c.collapsed) continue;
            for (uint32_t col = c.first; col <= c.last; ++col) {
                ColumnDimension& d =
                    s.column_dimensions.try_emplace(uint16_t(col), ColumnDimension{uint16_t(col)}).first->second;
                d.width = c.width.value_or(s.default_width);
                d.hidden = c.hidden;
                d.level = c.level;
                d.collapsed = c.collapsed;
            }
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

// A read-only sheet: its cells straight into columns.
struct ReadableContent final : SheetBuilder {
    SheetInfo info;
    ColumnsBuilder cells;
    std::vector<MergeRange> merges;
    std::vector<std::string> style_texts;  // by style index, made once each

    void size_hint(size_t n) override {
        if (cells.size() == 0) cells.reserve(n);
    }
    void defaults(std::optional<double>, std::optional<double>) override {}
    void columns(const ReadColumns&) override {}
    void row(const ReadRow&) override {}
    void cell(const ReadCell& c) override {
        std::optional<std::string_view> style;
        if (c.style != 0) style = style_of(c.style);
        std::optional<std::string_view> formula;
        char code = type_code(tag_of(c.value));
        if (!c.formula.empty()) {
            formula = c.formula;
            code = 'f';
        } else if (c.error) {
            code = 'e';
        }
        const std::string_view type(&code, 1);
        if (c.shared) cells.add_shared(c.at, *c.shared, formula, type, style);
        else cells.add(c.at, c.value, formula, type, style);
    }
    void merge(const MergeRange& range) override { merges.push_back(range); }
    void comment(Coordinate, std::string_view, std::string_view) override {}
    void kept(std::string_view, std::string_view) override {}

    std::string_view style_of(uint32_t style) {
        // Style indexes past 65535 are out of any real workbook; they are
        // formatted each time.
        if (style > 0xFFFF) return scratch = style_text(style);
        if (style >= style_texts.size()) style_texts.resize(style + 1);
        std::string& text = style_texts[style];
        if (text.empty()) text = style_text(style);
        return text;
    }
    std::string scratch;

    ReadableSheetHandle record() {
        return std::make_shared<const ReadableSheetRecord>(ReadableSheetRecord{
            std::move(info.name), std::move(info.state), std::move(merges), cells.finish_sheet()});
    }
};

template <class Content>
class Sheets final : public WorkbookBuilder {
public:
    void sheet_count(size_t count) override { sheets_.resize(count); }
    SheetBuilder& sheet(const SheetInfo& info) override {
        auto& slot = sheets_[info.index];
        slot = std::make_unique<Content>();
        slot->info = info;
        return *slot;
    }
    std::vector<std::unique_ptr<Content>>& sheets() { return sheets_; }

private:
    std::vector<std::unique_ptr<Content>> sheets_;
};

}  // namespace

BookRecord read_book(std::span<const std::byte> archive, size_t piece) {
    Sheets<SheetContent> builder;
    auto package = std::make_shared<Package>();
    read_workbook(archive, builder, ReadOptions{true, true, true, piece}, package.get());
    BookRecord book;
    book.sheets.reserve(builder.sheets().size());
    for (size_t i = 0; i < builder.sheets().size(); ++i) {
        SheetRecord record = builder.sheets()[i]->record();
        KeptSheet& kept = *package->sheets[i];
        for (const auto& [n, d] : record.column_dimensions) kept.read_columns.push_back(d);
        std::sort(kept.read_columns.begin(), kept.read_columns.end(),
                  [](const ColumnDimension& a, const ColumnDimension& b) { return a.col_num < b.col_num; });
        record.kept = package->sheets[i];
        book.sheets.push_back(SheetHandle::make(std::move(record)));
    }
    book.package = std::move(package);
    return book;
}

FinderHandle read_finder(std::span<const std::byte> archive, size_t piece) {
    Sheets<ReadableContent> builder;
    read_workbook(archive, builder, ReadOptions{false, false, false, piece});
    FinderRecord finder;
    finder.sheets.reserve(builder.sheets().size());
    for (auto& s : builder.sheets()) finder.sheets.push_back(s->record());
    return FinderHandle::make(std::move(finder));
}

}  // namespace tablomir::xlsx
