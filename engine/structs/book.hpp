#pragma once
// The book record: the ordered list of sheets, which only grows.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../shared.hpp"
#include "sheet.hpp"

namespace tablomir {

namespace xlsx {
struct Package;
}

struct BookRecord {
    std::vector<SheetHandle> sheets;
    // The parts of the workbook file the book was read from that the model
    // does not hold, written back with it; null for a book made here.
    std::shared_ptr<const xlsx::Package> package;
    // Counts the writers of the record (every write guard adds one).
    uint64_t revision = 0;
};
using BookHandle = Shared<BookRecord>;

// A long reader's hold on a book and every one of its sheets: their reader
// locks, which the reader may let go of and take again between checkpoints
// while every thread working for it waits. Taking them again tells whether
// a writer came in between.
class BookHold {
public:
    explicit BookHold(const BookHandle& book);
    const BookRecord& record() const { return **book_guard_; }
    // The sheets' records, in book order.
    const std::vector<const SheetRecord*>& sheets() const noexcept { return records_; }
    void let_go() noexcept;
    // Takes the locks again; false when the book or a sheet was written
    // meanwhile (the hold then holds the book's lock only).
    bool take_again();

private:
    const BookHandle& book_;
    std::optional<BookHandle::Read> book_guard_;
    uint64_t revision_;
    std::vector<SheetHandle> sheets_;
    std::vector<SheetHandle::Read> sheet_guards_;
    std::vector<uint64_t> sheet_revisions_;
    std::vector<const SheetRecord*> records_;
};

std::vector<SheetHandle> book_sheets(const BookHandle& book);
size_t sheet_count(const BookHandle& book);

// Appends a new empty sheet and returns it.
SheetHandle add_sheet(const BookHandle& book, std::string_view name, std::string_view state);

// Appends a copy of `source` named "Sheet N" (N = its 1-based position). Cell
// and comment records are shared with the source; everything else is copied.
SheetHandle copy_sheet(const BookHandle& book, const SheetHandle& source);

// The sheet at a 0-based position; empty for a negative or too large index.
SheetHandle sheet_at(const BookHandle& book, int32_t index);

// The first sheet whose name equals `name` exactly; empty when none does.
SheetHandle sheet_named(const BookHandle& book, std::string_view name);

}  // namespace tablomir
