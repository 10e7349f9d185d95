#pragma once
// The differential check of the .xlsx reader that the xlsx targets share.
//
// One package is read several ways: through the builder interface with a
// builder that writes down every event as text, with the usual pieces, with
// pieces of one byte (no element is ever whole in a piece, so the reader's
// fast paths never fire and the general tokenizer reads everything) and
// with pieces of an odd size (the fast paths fire on some elements and not
// on others); and into the sheets of a book and of a Finder. Either every
// read throws FileError with the same message, or every read succeeds and
// they agree: the events do not depend on the piece size, the book and the
// Finder do not either, the book holds the last cell the events gave at
// each coordinate, and the Finder holds what the book holds of names,
// states, merged ranges and cells. A Finder reads less than a book (no row
// and column sizes, no comments), so it may succeed where the book fails,
// never the other way round.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "pool.hpp"
#include "structs/finder.hpp"
#include "structs/sheet.hpp"
#include "xlsx/builders.hpp"
#include "xlsx/reader.hpp"

namespace fuzz::xlsx {

using namespace tablomir;
using tablomir::xlsx::FileError;

inline std::string value_text(const CellValue& v) {
    switch (tag_of(v)) {
        case ValueTag::Empty: return "empty";
        case ValueTag::String: return "s" + show(std::get<std::string_view>(v));
        case ValueTag::Number: return "n" + show(std::get<double>(v));
        case ValueTag::Integer: return "i" + std::to_string(std::get<int32_t>(v));
        case ValueTag::Bool: return std::get<bool>(v) ? "true" : "false";
        case ValueTag::DateTime: {
            const DateTime& d = std::get<DateTime>(v);
            char buf[80];
            std::snprintf(buf, sizeof buf, "d%d-%u-%u %u:%u:%u.%u", d.year, d.month, d.day, d.hour, d.minute, d.second,
                          d.nanosecond);
            return buf;
        }
    }
    return "?";
}

inline std::string at_text(Coordinate at) { return std::to_string(at.row) + "," + std::to_string(at.column); }

inline std::string size_text(std::optional<double> d) { return d ? show(*d) : "none"; }

inline std::string merge_text(const MergeRange& m) {
    return std::to_string(m.start_row) + "," + std::to_string(m.start_col) + ":" + std::to_string(m.end_row) + "," +
           std::to_string(m.end_col);
}

inline std::string comment_text(uint32_t row, uint16_t column, std::string_view author, std::string_view text) {
    return at_text({row, column}) + " " + show(author) + " " + show(text);
}

// A cell as the book shows it: value, data_type, formula, style.
inline std::string cell_text(const CellValue& value, std::string_view data_type, std::optional<std::string_view> formula,
                             std::optional<std::string_view> style) {
    return value_text(value) + " " + std::string(data_type) + " " + (formula ? show(*formula) : "-") + " " +
           (style ? show(*style) : "-");
}

// ---- the builder that writes down every event ----

struct SheetLog final : tablomir::xlsx::SheetBuilder {
    tablomir::xlsx::SheetInfo info;
    std::string events;                      // every call, in order
    std::map<uint64_t, std::string> cells;   // the last cell at each coordinate, as the book shows it
    std::vector<std::string> merges, comments;

    void size_hint(size_t n) override { events += "hint " + std::to_string(n) + "\n"; }
    void defaults(std::optional<double> h, std::optional<double> w) override {
        events += "defaults " + size_text(h) + " " + size_text(w) + "\n";
    }
    void columns(const tablomir::xlsx::ReadColumns& c) override {
        FUZZ_CHECK(c.first >= 1 && c.first <= c.last && c.last <= 16384 && c.level <= 7, "a column entry outside the sheet");
        events += "columns " + std::to_string(c.first) + ":" + std::to_string(c.last) + " " + size_text(c.width) + " " +
                  std::to_string(c.hidden) + std::to_string(c.level) + std::to_string(c.collapsed) + "\n";
    }
    void row(const tablomir::xlsx::ReadRow& r) override {
        FUZZ_CHECK(r.row >= 1 && r.row <= 1048576 && r.level <= 7, "a row entry outside the sheet");
        events += "row " + std::to_string(r.row) + " " + size_text(r.height) + " " + std::to_string(r.hidden) +
                  std::to_string(r.level) + std::to_string(r.collapsed) + "\n";
    }
    void cell(const tablomir::xlsx::ReadCell& c) override {
        FUZZ_CHECK(c.at.row >= 1 && c.at.row <= 1048576 && c.at.column >= 1 && c.at.column <= 16384,
                   "a cell outside the sheet: " + at_text(c.at));
        FUZZ_CHECK(c.formula.empty() || c.formula[0] == '=', "formula " + show(c.formula));
        FUZZ_CHECK(!c.error || tag_of(c.value) == ValueTag::String, "an error cell whose value is not its text");
        FUZZ_CHECK(!c.shared || (tag_of(c.value) == ValueTag::String && std::get<std::string_view>(c.value) == c.shared->view()),
                   "a shared string cell whose value is not the shared text");
        // The book's data_type: "f" with a formula, "e" for an error, else the value's code.
        const std::string type = !c.formula.empty() ? "f" : c.error ? "e" : std::string(1, type_code(tag_of(c.value)));
        const std::string style = std::to_string(c.style);
        const std::string shown = cell_text(c.value, type, c.formula.empty() ? std::nullopt : std::optional(c.formula),
                                            c.style ? std::optional<std::string_view>(style) : std::nullopt);
        events += "cell " + at_text(c.at) + " " + shown + (c.shared ? " shared" : "") + "\n";
        cells[c.at.packed()] = shown;
    }
    void merge(const MergeRange& m) override {
        events += "merge " + merge_text(m) + "\n";
        merges.push_back(merge_text(m));
    }
    void comment(Coordinate at, std::string_view author, std::string_view text) override {
        const std::string shown = comment_text(at.row, at.column, author, text);
        events += "comment " + shown + "\n";
        comments.push_back(shown);
    }
    void kept(std::string_view name, std::string_view xml) override {
        FUZZ_CHECK(xml.size() >= 3 && xml.front() == '<' && xml.back() == '>', "kept element " + show(xml));
        events += "kept " + show(name) + " " + show(xml) + "\n";
    }
};

struct BookLog final : tablomir::xlsx::WorkbookBuilder {
    std::vector<std::unique_ptr<SheetLog>> sheets;
    bool counted = false;

    void sheet_count(size_t n) override {
        FUZZ_CHECK(!counted, "sheet_count called twice");
        counted = true;
        sheets.resize(n);
    }
    tablomir::xlsx::SheetBuilder& sheet(const tablomir::xlsx::SheetInfo& info) override {
        FUZZ_CHECK(counted && info.index < sheets.size() && !sheets[info.index], "sheet " + std::to_string(info.index));
        auto& slot = sheets[info.index];
        slot = std::make_unique<SheetLog>();
        slot->info = info;
        return *slot;
    }
    std::string text() const {
        std::string out;
        for (const auto& s : sheets) {
            FUZZ_CHECK(s, "a sheet that was never read");
            out += "sheet " + show(s->info.name) + " " + show(s->info.state) + "\n" + s->events;
        }
        return out;
    }
};

// ---- the models' contents as text ----

// Name, state, merged ranges and cells: what a book and a Finder both hold.
// The cells of a read sheet are filed in row-major order.
inline std::string cells_text(const SheetRecord& s) {
    std::string out = "sheet " + show(s.name) + " " + show(s.sheet_state) + "\n";
    for (const MergeRange& m : s.merge_cells) out += "merge " + merge_text(m) + "\n";
    const auto keys = s.cells.keys();
    const auto cells = s.cells.cells();
    for (size_t i = 0; i < keys.size(); ++i) {
        FUZZ_CHECK(i == 0 || keys[i - 1] < keys[i], "cells not filed in row-major order");
        const auto c = cells[i].read();
        FUZZ_CHECK(c->coordinate().packed() == keys[i], "a cell filed under another key");
        out += "cell " + at_text(c->coordinate()) + " " + cell_text(c->value(), c->data_type(), c->formula(), c->style()) + "\n";
    }
    return out;
}

// The rest of a book's sheet: sizes, and row and column entries by number.
inline std::string dimensions_text(const SheetRecord& s) {
    std::string out = "defaults " + show(s.default_height) + " " + show(s.default_width) + "\n";
    std::vector<std::pair<uint32_t, std::string>> rows, columns;
    for (const auto& [n, d] : s.row_dimensions)
        rows.emplace_back(n, "row " + std::to_string(d.row_num) + " " + show(d.height) + " " + std::to_string(d.hidden) +
                                 std::to_string(d.level) + std::to_string(d.collapsed) + "\n");
    for (const auto& [n, d] : s.column_dimensions)
        columns.emplace_back(n, "column " + std::to_string(d.col_num) + " " + show(d.width) + " " +
                                    std::to_string(d.hidden) + std::to_string(d.level) + std::to_string(d.collapsed) + "\n");
    std::sort(rows.begin(), rows.end());
    std::sort(columns.begin(), columns.end());
    for (const auto& r : rows) out += r.second;
    for (const auto& c : columns) out += c.second;
    return out;
}

inline std::string comments_text(const SheetRecord& s) {
    std::string out;
    for (const CommentHandle& h : s.comments) {
        const auto c = h.read();
        out += "comment " + comment_text(c->row, c->column, c->author, c->text) + "\n";
    }
    return out;
}

// ---- the reads ----

// The events of one read, as text and by sheet.
struct Logged {
    std::string text;
    std::vector<std::unique_ptr<SheetLog>> sheets;
};

inline Logged read_logged(std::span<const std::byte> archive, size_t piece) {
    BookLog log;
    tablomir::xlsx::read_workbook(archive, log, tablomir::xlsx::ReadOptions{true, true, true, piece});
    std::string text = log.text();
    return Logged{std::move(text), std::move(log.sheets)};
}

// The book's sheets as text, and apart for each sheet the share a Finder
// holds too and its comments.
struct BookText {
    std::string all;
    std::vector<std::string> cells, comments;
};

inline BookText read_book(std::span<const std::byte> archive, size_t piece) {
    BookText out;
    for (const SheetHandle& h : tablomir::xlsx::read_book(archive, piece).sheets) {
        const auto s = h.read();
        out.cells.push_back(cells_text(*s));
        out.comments.push_back(comments_text(*s));
        out.all += out.cells.back() + dimensions_text(*s) + out.comments.back();
    }
    return out;
}

// A read-only sheet in the same form.
inline std::string cells_text(const ReadableSheetRecord& s) {
    std::string out = "sheet " + show(s.name) + " " + show(s.sheet_state) + "\n";
    for (const MergeRange& m : s.merge_cells) out += "merge " + merge_text(m) + "\n";
    const CellColumns& c = *s.cells;
    for (size_t i = 0; i < c.size(); ++i) {
        FUZZ_CHECK(i == 0 || c.key(i - 1) < c.key(i), "cells not in row-major order");
        out += "cell " + at_text(c.coordinate(i)) + " " + cell_text(c.value(i), c.data_type(i), c.formula(i), c.style(i)) + "\n";
    }
    return out;
}

inline std::string read_finder_text(std::span<const std::byte> archive, size_t piece) {
    std::string out;
    const FinderHandle finder = tablomir::xlsx::read_finder(archive, piece);
    for (const ReadableSheetHandle& h : finder.read()->sheets) out += cells_text(*h);
    return out;
}

inline const std::string& text_of(const std::string& s) { return s; }
inline const std::string& text_of(const Logged& l) { return l.text; }
inline const std::string& text_of(const BookText& b) { return b.all; }

template <class T>
struct Outcome {
    std::optional<T> value;
    std::string error;  // the FileError's message when the read failed

    std::string describe() const { return value ? "success" : "FileError: " + error; }
    bool same_outcome(const Outcome& o) const { return value.has_value() == o.value.has_value() && error == o.error; }
};

template <class Read>
auto attempt(Read read) -> Outcome<decltype(read())> {
    Outcome<decltype(read())> out;
    try {
        out.value.emplace(read());
    } catch (const FileError& e) {
        out.error = e.what();
    }
    return out;
}

// Two reads of one package that must give the same outcome.
template <class T>
void check_same(const Outcome<T>& a, const Outcome<T>& b, const std::string& what) {
    FUZZ_CHECK(a.same_outcome(b), what + ": " + a.describe() + " against " + b.describe());
    if (a.value)
        FUZZ_CHECK(text_of(*a.value) == text_of(*b.value),
                   what + ": different results\n---\n" + text_of(*a.value) + "---\n" + text_of(*b.value));
}

// Reads `archive` every way and checks that the reads agree. `odd_piece`
// is a small piece size other than 1; `small_pieces` false leaves out the
// reads in small pieces (for packages whose parts are too large to read a
// byte at a time within the time a run allows).
inline void check_package(std::span<const std::byte> archive, size_t odd_piece, bool small_pieces = true) {
    std::vector<size_t> pieces{0};
    if (small_pieces) pieces.insert(pieces.end(), {1, odd_piece});
    auto piece_name = [](size_t p) { return p ? "pieces of " + std::to_string(p) : std::string("the usual pieces"); };

    // Every event, whatever the piece size.
    const auto logged = attempt([&] { return read_logged(archive, pieces[0]); });
    for (size_t i = 1; i < pieces.size(); ++i)
        check_same(logged, attempt([&] { return read_logged(archive, pieces[i]); }),
                   "events with " + piece_name(pieces[0]) + " and with " + piece_name(pieces[i]));

    // The book: the same outcome as the events, its cells the last the
    // events gave at each coordinate.
    const size_t book_piece = pieces.back();
    const auto book = attempt([&] { return read_book(archive, book_piece); });
    FUZZ_CHECK(book.value.has_value() == logged.value.has_value() && book.error == logged.error,
               "the book: " + book.describe() + ", the events: " + logged.describe());
    if (small_pieces)
        check_same(book, attempt([&] { return read_book(archive, 0); }),
                   "the book with " + piece_name(book_piece) + " and with " + piece_name(0));
    if (book.value) {
        const auto& sheets = logged.value->sheets;
        FUZZ_CHECK(sheets.size() == book.value->cells.size(), "the book has another number of sheets than the events");
        for (size_t i = 0; i < sheets.size(); ++i) {
            const SheetLog& s = *sheets[i];
            std::string expected = "sheet " + show(s.info.name) + " " + show(s.info.state) + "\n";
            for (const std::string& m : s.merges) expected += "merge " + m + "\n";
            for (const auto& [key, shown] : s.cells) expected += "cell " + at_text(Coordinate::unpack(key)) + " " + shown + "\n";
            FUZZ_CHECK(book.value->cells[i] == expected, "sheet " + std::to_string(i) + " of the book against its events\n---\n" +
                                                             book.value->cells[i] + "---\n" + expected);
            std::string comments;
            for (const std::string& c : s.comments) comments += "comment " + c + "\n";
            FUZZ_CHECK(book.value->comments[i] == comments, "the comments of sheet " + std::to_string(i) +
                                                                 " of the book against its events\n---\n" +
                                                                 book.value->comments[i] + "---\n" + comments);
        }
    }

    // The Finder: wherever the book reads, the Finder reads the same.
    const auto finder = attempt([&] { return read_finder_text(archive, pieces[0]); });
    if (small_pieces)
        check_same(finder, attempt([&] { return read_finder_text(archive, 1); }),
                   "the Finder with " + piece_name(0) + " and with " + piece_name(1));
    if (book.value) {
        FUZZ_CHECK(finder.value, "the book reads but the Finder fails: " + finder.error);
        std::string expected;
        for (const std::string& s : book.value->cells) expected += s;
        FUZZ_CHECK(*finder.value == expected, "the Finder against the book\n---\n" + *finder.value + "---\n" + expected);
    }
}

// The first failing sheet's error is the one thrown; with several workers,
// which of two failing sheets fails first depends on timing. One worker
// takes the sheets in order, so that every read names the same error.
inline void one_worker() { tablomir::set_worker_limit(1); }

}  // namespace fuzz::xlsx
