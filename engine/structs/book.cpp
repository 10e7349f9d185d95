/*
 * Reads and grows a book's list of sheets, taking a sheet's lock only inside the book's, as the
 * lock order requires. BookHold takes the reader locks of the book and every sheet, can let them
 * go, and on taking them again compares revisions to tell whether anything was written in between.
 */
#include "book.hpp"

namespace tablomir {

std::vector<SheetHandle> book_sheets(const BookHandle& book) { return book.read()->sheets; }

size_t sheet_count(const BookHandle& book) { return book.read()->sheets.size(); }

SheetHandle add_sheet(const BookHandle& book, std::string_view name, std::string_view state) {
    // The sheet is made before the book's writer lock is taken, so that lock covers only the
    // append.
    SheetHandle sheet = SheetHandle::make(std::string(name), std::string(state));
    book.write()->sheets.push_back(sheet);
    return sheet;
}

SheetHandle copy_sheet(const BookHandle& book, const SheetHandle& source) {
    // The book's writer lock is held throughout, so the sheet locks nest inside it and the name's
    // position agrees with the append.
    auto b = book.write();
    SheetHandle copy;
    {
        auto src = source.read();
        copy = SheetHandle::make(src->name, src->sheet_state);
        auto w = copy.write();
        w->merge_cells = src->merge_cells;
        // New tables with fresh seeds; entries are copied, cell records shared.
        w->cells.reserve(src->cells.size());
        // share() adds a count for the new table, so a shared cell record holds one count per
        // table that files it.
        for_each_cell(src->cells, [&](uint64_t key, CellRef cell) { w->cells.file(key, cell.share()); });
        for (const auto& entry : src->row_dimensions) w->row_dimensions.emplace(entry);
        for (const auto& entry : src->column_dimensions) w->column_dimensions.emplace(entry);
        w->default_height = src->default_height;
        w->default_width = src->default_width;
        w->comments = src->comments;
        w->kept = src->kept;
    }
    // The first write guard of the copy ended with the block above; locks are not re-entrant, so
    // it must end before this one is taken. With two sheets already in the book, the copy becomes
    // "Sheet 3".
    copy.write()->name = "Sheet " + std::to_string(b->sheets.size() + 1);
    b->sheets.push_back(copy);
    return copy;
}

SheetHandle sheet_at(const BookHandle& book, int32_t index) {
    auto r = book.read();
    if (index < 0 || size_t(index) >= r->sheets.size()) return {};
    return r->sheets[size_t(index)];
}

SheetHandle sheet_named(const BookHandle& book, std::string_view name) {
    auto r = book.read();
    for (const auto& sheet : r->sheets)
        if (sheet.read()->name == name) return sheet;
    return {};
}

BookHold::BookHold(const BookHandle& book) : book_(book), book_guard_(book.read()), revision_((*book_guard_)->revision) {
    // The handles keep the sheet records alive, so the pointers in records_ stay valid across
    // let_go and take_again.
    sheets_ = (*book_guard_)->sheets;
    sheet_guards_.reserve(sheets_.size());
    for (const SheetHandle& sheet : sheets_) {
        sheet_guards_.push_back(sheet.read());
        sheet_revisions_.push_back(sheet_guards_.back()->revision);
        records_.push_back(&*sheet_guards_.back());
    }
}

void BookHold::let_go() noexcept {
    sheet_guards_.clear();
    book_guard_.reset();
}

bool BookHold::take_again() {
    book_guard_.emplace(book_.read());
    // On a book write the sheets are not taken again, leaving only the book's lock held.
    if ((*book_guard_)->revision != revision_) return false;
    bool unchanged = true;
    // Every sheet lock is taken even after a change is seen, so the hold ends with all of them;
    // the saved revisions stay those of the constructor.
    for (size_t i = 0; i < sheets_.size(); ++i) {
        sheet_guards_.push_back(sheets_[i].read());
        unchanged &= sheet_guards_.back()->revision == sheet_revisions_[i];
    }
    return unchanged;
}

}  // namespace tablomir
