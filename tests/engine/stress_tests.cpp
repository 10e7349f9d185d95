// Concurrency stress of the engine, meant to run under the thread sanitizer
// (scripts/tsan builds and runs it). Reader threads run every search, over
// both cell orders, and the range query on two shared sheets while other
// threads create cells, write values, delete rows and columns (renumbering
// the cells behind the band) and copy the sheets. Readers check what they
// get against a plain sequential answer over the same state; the sanitizer
// checks the locking underneath. Prints each failure and a final
// "N passed, N failed" line; the exit code is non-zero when anything failed.
// Usage: engine_stress [seconds]. Without an argument the readers run a
// fixed number of rounds; with one they keep going until that many seconds
// have passed.
//
// Who changes what, and why the comparisons are exact:
//   - One shaper thread per sheet does everything that changes the sheet's
//     cell table or writes a value under the sheet's lock: get_or_create_cell
//     (new cells, and values into existing ones), delete_rows, delete_columns.
//     All of it holds the sheet's writer lock, so none of it can happen while
//     a reader is inside with_sheet_cells, which holds the reader lock: the
//     list, every coordinate and every value the shaper wrote stay put while
//     the reader runs a search and its sequential answer one after the other.
//   - A padder thread writes values through cell handles it keeps, holding
//     the cell's own lock only, so its writes land in the middle of searches.
//     It only ever puts other White_Space around a text that consists of word
//     characters. Text searches trim both sides, the patterns used here are
//     word characters, classes of them and alternatives, with no anchor, so
//     they match a padded text exactly when they match the bare one, and
//     searches that return texts are compared trimmed. So the padder cannot
//     change an answer, and any difference between a search and its
//     sequential answer is a fault.
//   - Range queries and copies take the sheet's lock themselves, so their
//     answer and the reference come from two lock sections. The shaper counts
//     its operations, before (started) and after (finished) each; a reader
//     that loads `finished` before its first section and `started` after its
//     last, and finds them equal, knows no shaper operation came between
//     them: then the two must agree, and a difference is a fault. Otherwise
//     a difference is excused and counted. Each counter has one writer and
//     the sheet's lock orders the operation against the reader's sections;
//     the counters are relaxed, so that they add no ordering the sanitizer
//     could mistake for the locks doing their job. (That leaves the loads
//     free, in the memory model, to move into a lock section; neither the
//     compilers nor x86 move them across the locks' atomic operations.)
//     Searches over a copy are checked the same way: the copy shares its
//     cell records with the source, whose shaper writes and renumbers them
//     under the source's lock, which the copy's reader does not hold.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <utility>
#include <vector>

#include "parallel.hpp"
#include "pattern.hpp"
#include "search.hpp"
#include "structs/book.hpp"
#include "structs/cell.hpp"
#include "structs/cell_value.hpp"
#include "structs/coordinate.hpp"
#include "structs/sheet.hpp"
#include "utils.hpp"

using namespace tablomir;

namespace {

using Clock = std::chrono::steady_clock;

// Sheet A: a full grid filed column by column (so its keys do not ascend)
// plus sparse cells in a few columns right of it. Sheet B: a full grid
// assembled row by row, whose keys ascend, which only ever grows at the
// bottom. Both are far above kInlineBelow, so every search and the range
// query over a large window take the parallel paths.
constexpr uint32_t kRowsA = 180;
constexpr uint16_t kColsA = 40, kExtraColsA = 5;
constexpr uint32_t kRowsB = 120;
constexpr uint16_t kColsB = 30;
constexpr int kReaders = 2;
constexpr int kReaderRounds = 6;
// The copier starts a new book after this many copies, dropping the old one
// with its copies, so that a long run keeps its memory bounded (and cell
// records lose counts while their sheets' shapers work on them).
constexpr int kCopiesPerBook = 8;
// The pool's workers.
constexpr int kWorkers = 3;

// ---- results ----

std::atomic<long> passed{0}, failed{0}, excused{0}, copies{0}, polls{0}, restarts{0};
std::mutex print_mutex;

void pass() { passed.fetch_add(1, std::memory_order_relaxed); }

void fail(const std::string& what) {
    failed.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(print_mutex);
    std::printf("FAIL %s\n", what.c_str());
    std::fflush(stdout);
}

bool stopping() { return failed.load(std::memory_order_relaxed) > 20; }

template <class T>
std::string show(const std::vector<T>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size() && i < 12; ++i) {
        if (i) out += ", ";
        if constexpr (std::is_same_v<T, std::string>) out += "\"" + v[i] + "\"";
        else out += std::to_string(v[i]);
    }
    if (v.size() > 12) out += ", ... (" + std::to_string(v.size()) + ")";
    return out + "]";
}

template <class T>
std::string show(const std::optional<T>& v) {
    if (!v) return "none";
    if constexpr (std::is_same_v<T, std::string>) return "\"" + *v + "\"";
    else return std::to_string(*v);
}

// ---- values ----

// Texts the shapers write: strings of word characters only (what the padder
// pads), and texts that classify as integers, numbers, booleans, dates and
// the empty value.
std::string random_text(std::mt19937_64& rng) {
    const unsigned pick = unsigned(rng() % 20);
    const std::string n = std::to_string(rng() % 60);
    if (pick < 10) return "w" + n;
    if (pick < 12) return "W" + n + "x";
    if (pick < 14) return n;
    if (pick < 16) return n + ".5";
    if (pick == 16) return rng() % 2 ? "TRUE" : "false";
    if (pick == 17) return "";
    return "2024-01-" + std::to_string(10 + rng() % 18) + " 13:45:00";
}

// The patterns of the pattern searches: none can match White_Space or
// depends on what lies around its match.
constexpr std::string_view kPatterns[] = {"w1[0-9]", "W7", "w(3|4)2", "x", "2024", "tru", "5", "zz"};

std::string padded(std::string_view core, unsigned how) {
    switch (how % 4) {
        case 0: return std::string(core);
        case 1: return " " + std::string(core);
        case 2: return std::string(core) + "\u00A0";
        default: return "\t \u3000" + std::string(core) + " \u2028";
    }
}

// ---- the counted operations of a shaper ----

struct Churn {
    std::atomic<uint64_t> started{0}, finished{0};
};

template <class F>
void counted(Churn& churn, F&& f) {
    churn.started.store(churn.started.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    f();
    churn.finished.store(churn.finished.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// A window over which a reader checks that no shaper operation ran.
class Window {
public:
    explicit Window(const Churn& churn) : churn_(churn), finished_(churn.finished.load(std::memory_order_relaxed)) {}
    bool quiet() const { return churn_.started.load(std::memory_order_relaxed) == finished_; }

private:
    const Churn& churn_;
    uint64_t finished_;
};

struct SharedSheet {
    std::string name;
    SheetHandle sheet;
    Churn churn;
};

// ---- the searches against a sequential answer ----

struct Seen {
    uint32_t row;
    uint16_t col;
    std::string text;  // the text form as read
};

// Runs all fifteen searches over `cells` with parameters drawn from the
// cells themselves, and returns a description of every answer that differs
// from the plain sequential one over `seen`, read from the same list. A list
// that should be in row-major order (sorted on the pool) is checked for it.
template <class Searched>
std::vector<std::string> check_searches(const Searched& searched, CellList cells, std::mt19937_64& rng, bool row_major) {
    std::vector<std::string> wrong;
    std::vector<Seen> seen;
    seen.reserve(cells.size());
    for (CellRef ref : cells) {
        auto c = ref.read();
        seen.push_back({c->row(), c->column(), text_form(c->value())});
    }
    if (seen.empty()) return {"an empty list"};
    const size_t n = seen.size();
    if (row_major)
        for (size_t i = 1; i < n; ++i)
            if (std::pair(seen[i - 1].row, seen[i - 1].col) >= std::pair(seen[i].row, seen[i].col)) {
                wrong.push_back("the row-major list is out of order at position " + std::to_string(i));
                break;
            }
    auto expect = [&](bool same, const std::string& what) {
        if (!same) wrong.push_back(what);
    };
    auto all = [&](auto&& pred) {
        std::vector<size_t> out;
        for (size_t i = 0; i < n; ++i)
            if (pred(seen[i])) out.push_back(i);
        return out;
    };
    auto first = [&](auto&& pred) -> std::optional<size_t> {
        for (size_t i = 0; i < n; ++i)
            if (pred(seen[i])) return i;
        return std::nullopt;
    };
    auto trimmed = [](const std::string& s) { return std::string(trim_white_space(s)); };
    auto compile = [](std::string_view regex) { return std::get<Pattern>(Pattern::compile(regex, true)); };

    const Seen& at = seen[rng() % n];
    const uint32_t row = at.row;
    const uint16_t col = at.col;

    // Text: a needle taken from a cell, padded, and one drawn afresh.
    for (const std::string& needle : {padded(trim_white_space(at.text), unsigned(rng())), random_text(rng)}) {
        const std::string_view target = trim_white_space(needle);
        auto equal = [&](const Seen& s) { return trim_white_space(s.text) == target; };
        const auto one = find_cell_by_str(searched, needle);
        expect(one == first(equal), "find_cell_by_str \"" + needle + "\": " + show(one) + ", expected " + show(first(equal)));
        const auto every = find_cells_by_str(searched, needle);
        expect(every == all(equal), "find_cells_by_str \"" + needle + "\": " + show(every) + ", expected " + show(all(equal)));
    }

    // Patterns.
    const std::string_view regex = kPatterns[rng() % std::size(kPatterns)];
    const std::string_view other = kPatterns[rng() % std::size(kPatterns)];
    const Pattern p = compile(regex), q = compile(other);
    auto matches = [&](const Seen& s) { return p.matches(s.text); };
    {
        const auto one = find_cell_by_regex(searched, regex);
        expect(!one.error && one.value == first(matches),
               "find_cell_by_regex " + std::string(regex) + ": " + show(one.value) + ", expected " + show(first(matches)));
        const auto every = find_cells_by_regex(searched, regex);
        expect(!every.error && every.value == all(matches),
               "find_cells_by_regex " + std::string(regex) + ": " + show(every.value) + ", expected " + show(all(matches)));
    }

    // Coordinates: the drawn cell, and a column of that row that has none.
    for (const uint16_t c : {col, uint16_t(0)}) {
        auto here = [&](const Seen& s) { return s.row == row && s.col == c; };
        const auto expected = first(here);
        const std::string where = "(" + std::to_string(row) + ", " + std::to_string(c) + ")";
        const auto one = find_cell_by_coords(searched, row, c);
        expect(one == expected, "find_cell_by_coords " + where + ": " + show(one) + ", expected " + show(expected));
        auto value = find_value_by_coords(searched, row, c);
        if (value) value = trimmed(*value);
        const std::optional<std::string> expected_value =
            expected ? std::optional<std::string>(trimmed(seen[*expected].text)) : std::nullopt;
        expect(value == expected_value,
               "find_value_by_coords " + where + ": " + show(value) + ", expected " + show(expected_value));
        if (c == 0) continue;
        std::string letters = column_letters(c);
        std::transform(letters.begin(), letters.end(), letters.begin(), [](char ch) { return char(ch | 0x20); });
        const std::string letter = "$" + letters + "$" + std::to_string(row);
        const auto by_letter = find_cell_by_letter(searched, letter);
        expect(by_letter == expected, "find_cell_by_letter " + letter + ": " + show(by_letter) + ", expected " + show(expected));
    }

    // Row and column ranges.
    {
        const uint32_t end_row = row + uint32_t(rng() % 6);
        const auto rows = find_cells_range_rows(searched, row, end_row);
        const auto expected = all([&](const Seen& s) { return s.row >= row && s.row <= end_row; });
        expect(rows == expected, "find_cells_range_rows " + std::to_string(row) + ".." + std::to_string(end_row) + ": " +
                                     show(rows) + ", expected " + show(expected));
        const uint16_t end_col = uint16_t(col + rng() % 3);
        const auto cols = find_cells_range_cols(searched, col, end_col);
        const auto expected_cols = all([&](const Seen& s) { return s.col >= col && s.col <= end_col; });
        expect(cols == expected_cols, "find_cells_range_cols " + std::to_string(col) + ".." + std::to_string(end_col) +
                                          ": " + show(cols) + ", expected " + show(expected_cols));
    }

    // Anchors and the first section between them.
    {
        std::vector<size_t> anchors;
        bool open = false;
        for (size_t i = 0; i < n; ++i)
            if (open ? q.matches(seen[i].text) : p.matches(seen[i].text)) {
                open = !open;
                anchors.push_back(i);
            }
        const std::string pair = std::string(regex) + " / " + std::string(other);
        const auto multi = find_cells_multi_regex(searched, regex, other);
        expect(!multi.error && multi.value == anchors,
               "find_cells_multi_regex " + pair + ": " + show(multi.value) + ", expected " + show(anchors));
        std::vector<size_t> between;
        if (!anchors.empty()) {
            const uint32_t lo = seen[anchors[0]].row;
            const uint32_t hi = anchors.size() > 1 ? seen[anchors[1]].row : UINT32_MAX;
            between = all([&](const Seen& s) { return s.row >= lo && s.row <= hi; });
        }
        const auto got = find_cells_between_regex(searched, regex, other);
        expect(!got.error && got.value == between,
               "find_cells_between_regex " + pair + ": " + show(got.value) + ", expected " + show(between));
    }

    // Bounded patterns.
    {
        const auto for_cols = find_cells_for_cols_by_regex(searched, regex, row);
        const auto expected = all([&](const Seen& s) { return s.row <= row && p.matches(s.text); });
        expect(!for_cols.error && for_cols.value == expected, "find_cells_for_cols_by_regex " + std::string(regex) +
                                                                  " to row " + std::to_string(row) + ": " +
                                                                  show(for_cols.value) + ", expected " + show(expected));
        const auto for_rows = find_cells_for_rows_by_regex(searched, regex, col);
        const auto expected_rows = all([&](const Seen& s) { return s.col <= col && p.matches(s.text); });
        expect(!for_rows.error && for_rows.value == expected_rows,
               "find_cells_for_rows_by_regex " + std::string(regex) + " to column " + std::to_string(col) + ": " +
                   show(for_rows.value) + ", expected " + show(expected_rows));
    }

    // Value lookups.
    {
        const std::vector<uint32_t> rows = {row, row + 3, row + 11, 0};
        std::vector<std::string> got = find_values_by_col_rows(searched, col, rows);
        for (auto& t : got) t = trimmed(t);
        std::vector<std::string> expected;
        for (const Seen& s : seen)
            if (s.col == col && std::find(rows.begin(), rows.end(), s.row) != rows.end()) expected.push_back(trimmed(s.text));
        expect(got == expected, "find_values_by_col_rows column " + std::to_string(col) + ": " + show(got) +
                                    ", expected " + show(expected));
        const std::vector<uint16_t> cols = {col, 1, uint16_t(col + 2)};
        got = find_values_by_row_cols(searched, row, cols);
        for (auto& t : got) t = trimmed(t);
        expected.clear();
        for (const Seen& s : seen)
            if (s.row == row && std::find(cols.begin(), cols.end(), s.col) != cols.end()) expected.push_back(trimmed(s.text));
        expect(got == expected,
               "find_values_by_row_cols row " + std::to_string(row) + ": " + show(got) + ", expected " + show(expected));
    }
    return wrong;
}

// ---- the range query against the row-major list ----

enum class Outcome { Same, Excused, Different };

// The identities of the cells cells_in_range gives, against those of the
// cells of the row-major list inside the range; their coordinates must lie
// inside it and ascend.
Outcome check_range(SharedSheet& s, const CellRange& range, std::string& why) {
    const Window window(s.churn);
    const std::vector<CellHandle> got = cells_in_range(s.sheet, range);
    std::vector<const void*> got_ids;
    bool ordered = true;
    uint64_t last = 0;
    for (const CellHandle& cell : got) {
        got_ids.push_back(cell.identity());
        auto c = cell.read();
        const uint64_t key = c->coordinate().packed();
        ordered &= (got_ids.size() == 1 || key > last) && c->row() >= range.start_row && c->row() <= range.end_row &&
                   c->column() >= range.start_col && c->column() <= range.end_col;
        last = key;
    }
    const std::vector<const void*> expected = with_sheet_cells(s.sheet, CellOrder::RowMajor, [&](CellList cells, const SheetRecord&) {
        std::vector<const void*> ids;
        for (CellRef ref : cells) {
            bool inside;
            {
                auto c = ref.read();
                inside = c->row() >= range.start_row && c->row() <= range.end_row && c->column() >= range.start_col &&
                         c->column() <= range.end_col;
            }
            if (inside) ids.push_back(ref.share().identity());
        }
        return ids;
    });
    if (ordered && got_ids == expected) return Outcome::Same;
    if (!window.quiet()) return Outcome::Excused;
    why = s.name + ": cells_in_range rows " + std::to_string(range.start_row) + ".." + std::to_string(range.end_row) +
          ", columns " + std::to_string(range.start_col) + ".." + std::to_string(range.end_col) + " gave " +
          std::to_string(got_ids.size()) + " cells" + (ordered ? "" : " (not all inside, ascending)") + ", the list " +
          std::to_string(expected.size());
    return Outcome::Different;
}

void tally(Outcome outcome, const std::string& why) {
    if (outcome == Outcome::Same) pass();
    else if (outcome == Outcome::Excused) excused.fetch_add(1, std::memory_order_relaxed);
    else fail(why);
}

// ---- the threads ----

const char* order_name(CellOrder order) { return order == CellOrder::Filing ? "filing order" : "row-major order"; }

// Runs f over a sheet's cell list as a caller that polls does: at the poll
// interval the workers stop at a checkpoint, the sheet's lock is let go of
// (so that shapers get in) and taken again, and the call goes on where it
// was, or starts over when the sheet was written meanwhile. The shapers
// never pause, so after a few restarts the polls keep the lock: a call
// that is always overtaken would never end.
template <class F>
auto polled(const SheetHandle& sheet, CellOrder order, F&& f) {
    constexpr int kMaxRestarts = 3;
    for (int restarted = 0;; ++restarted) {
        SheetHold hold(sheet);
        auto poll = [&] {
            polls.fetch_add(1, std::memory_order_relaxed);
            if (restarted == kMaxRestarts) return Controller::Verdict::Continue;
            hold.let_go();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return hold.take_again() ? Controller::Verdict::Continue : Controller::Verdict::Restart;
        };
        try {
            Controller control(poll, true);
            return with_sheet_cells(hold, order, f);
        } catch (const Interrupted&) {
            restarts.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

void reader(std::vector<SharedSheet*> sheets, Clock::time_point until, unsigned seed) {
    std::mt19937_64 rng(seed);
    {
        for (int round = 0; (round < kReaderRounds || Clock::now() < until) && !stopping(); ++round) {
            for (SharedSheet* s : sheets) {
                for (const CellOrder order : {CellOrder::Filing, CellOrder::RowMajor}) {
                    auto check = [&](CellList cells, const SheetRecord&) {
                        return check_searches(cells, cells, rng, order == CellOrder::RowMajor);
                    };
                    // As the module's sheet searches run: over the sheet's
                    // copy in columns when it has a current one, checked
                    // against the records themselves.
                    auto check_copy = [&](const auto& searched, CellList cells, const SheetRecord&) {
                        return check_searches(searched, cells, rng, order == CellOrder::RowMajor);
                    };
                    std::vector<std::string> wrong;
                    if (round % 3 == 0) {
                        wrong = polled(s->sheet, order, check);
                    } else if (round % 3 == 1) {
                        wrong = with_sheet_cells(s->sheet, order, check);
                    } else {
                        const SheetHold hold(s->sheet);
                        wrong = with_sheet_search_cells(hold, order, check_copy);
                    }
                    for (const std::string& w : wrong) fail(s->name + ", " + order_name(order) + ": " + w);
                    if (wrong.empty()) pass();
                }
                const uint32_t rows = max_row(s->sheet);
                const uint16_t cols = max_column(s->sheet);
                const uint32_t r = 1 + uint32_t(rng() % std::max<uint32_t>(rows, 1));
                const uint16_t c = uint16_t(1 + rng() % std::max<uint16_t>(cols, 1));
                std::string why;
                // A small window (probed cell by cell), half the sheet
                // (filtered on the pool and sorted), and the whole grid.
                for (const CellRange& range : {CellRange{r, r + 2, c, uint16_t(c + 2)}, CellRange{1, rows / 2 + 1, 1, cols},
                                               CellRange{}}) {
                    tally(check_range(*s, range, why), why);
                }
            }
        }
    }
}

// Creates, writes and deletes on sheet A: values anywhere in the grid and in
// the sparse columns beside it, bands of rows and single columns deleted
// and the grid filled up again behind them.
void shape_a(SharedSheet& s, const std::atomic<bool>& done, unsigned seed) {
    std::mt19937_64 rng(seed);
    for (unsigned op = 0; !done.load(std::memory_order_relaxed); ++op) {
        const unsigned pick = unsigned(rng() % 20);
        counted(s.churn, [&] {
            if (pick < 9) {
                const Coordinate at{1 + uint32_t(rng() % kRowsA), uint16_t(1 + rng() % (kColsA + kExtraColsA))};
                get_or_create_cell(s.sheet, at, random_text(rng));
            } else if (pick < 12) {
                const Coordinate at{1 + uint32_t(rng() % kRowsA), uint16_t(1 + rng() % (kColsA + kExtraColsA))};
                get_or_create_cell(s.sheet, at, std::nullopt);
            } else if (pick < 16) {
                delete_rows(s.sheet, 1 + uint32_t(rng() % kRowsA), 1 + uint32_t(rng() % 3));
                for (uint32_t row = max_row(s.sheet) + 1; row <= kRowsA; ++row)
                    for (uint16_t col = 1; col <= kColsA; ++col) get_or_create_cell(s.sheet, {row, col}, random_text(rng));
            } else {
                delete_columns(s.sheet, uint16_t(1 + rng() % kColsA), 1);
                for (uint32_t row = 1; row <= kRowsA; ++row) get_or_create_cell(s.sheet, {row, kColsA}, random_text(rng));
            }
        });
        // Pauses, and now and then a longer one, so that some windows of
        // the readers see no operation at all.
        std::this_thread::sleep_for(std::chrono::microseconds(op % 16 == 15 ? 30000 : 500));
    }
}

// Writes values into sheet B's grid and deletes bands of rows, adding rows
// only at the bottom, so that its keys keep ascending.
void shape_b(SharedSheet& s, const std::atomic<bool>& done, unsigned seed) {
    std::mt19937_64 rng(seed);
    for (unsigned op = 0; !done.load(std::memory_order_relaxed); ++op) {
        const unsigned pick = unsigned(rng() % 10);
        counted(s.churn, [&] {
            const Coordinate at{1 + uint32_t(rng() % kRowsB), uint16_t(1 + rng() % kColsB)};
            if (pick < 5) {
                get_or_create_cell(s.sheet, at, random_text(rng));
            } else if (pick < 6) {
                get_or_create_cell(s.sheet, at, std::nullopt);
            } else {
                delete_rows(s.sheet, at.row, 1 + uint32_t(rng() % 3));
                for (uint32_t row = max_row(s.sheet) + 1; row <= kRowsB; ++row)
                    for (uint16_t col = 1; col <= kColsB; ++col) get_or_create_cell(s.sheet, {row, col}, random_text(rng));
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(op % 16 == 15 ? 30000 : 500));
    }
}

// Pads texts through handles it keeps (some outliving their place in the
// sheet), holding the cell's lock only; now and then gives a cell a style,
// which moves its value out of the record into an extension.
void pad(std::vector<SharedSheet*> sheets, const std::atomic<bool>& done, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<CellHandle> held(64);
    while (!done.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 64; ++i) {
            CellHandle& slot = held[rng() % held.size()];
            if (!slot || rng() % 4 == 0) {
                const SharedSheet& s = *sheets[rng() % sheets.size()];
                const Coordinate at{1 + uint32_t(rng() % kRowsA), uint16_t(1 + rng() % kColsA)};
                CellHandle found = with_sheet_record(s.sheet, [&](const SheetRecord& r) { return cell_at(r, at); });
                if (found) slot = std::move(found);
            }
            if (!slot) continue;
            auto w = slot.write();
            if (rng() % 32 == 0) w->set_style("bold");
            const CellValue v = w->value();
            if (tag_of(v) != ValueTag::String) continue;
            const std::string text = padded(trim_white_space(std::get<std::string_view>(v)), unsigned(rng()));
            w->write_value(CellValue(std::string_view(text)));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Copies the sheets into books of its own; checks each copy against its
// source and runs the searches over it.
void copier(std::vector<SharedSheet*> sheets, const std::atomic<bool>& done, unsigned seed) {
    std::mt19937_64 rng(seed);
    auto identities = [](const SheetHandle& sheet) {
        return with_sheet_cells(sheet, CellOrder::Filing, [](CellList cells, const SheetRecord&) {
            std::vector<const void*> ids;
            for (CellRef ref : cells) ids.push_back(ref.share().identity());
            return ids;
        });
    };
    {
        BookHandle book;
        for (int made = 0; !done.load(std::memory_order_relaxed); ++made) {
            if (made % kCopiesPerBook == 0) book = BookHandle::make();
            SharedSheet& s = *sheets[size_t(made) % sheets.size()];
            copies.fetch_add(1, std::memory_order_relaxed);
            {
                const Window window(s.churn);
                const SheetHandle copied = copy_sheet(book, s.sheet);
                const auto got = identities(copied);
                const auto expected = identities(s.sheet);
                tally(got == expected ? Outcome::Same : window.quiet() ? Outcome::Different : Outcome::Excused,
                      s.name + ": a copy holds " + std::to_string(got.size()) + " cells, the source " +
                          std::to_string(expected.size()) + (got.size() == expected.size() ? " (others)" : ""));
                const Window searching(s.churn);
                const CellOrder order = made % 4 < 2 ? CellOrder::Filing : CellOrder::RowMajor;
                const std::vector<std::string> wrong = with_sheet_cells(
                    copied, order, [&](CellList cells, const SheetRecord&) { return check_searches(cells, cells, rng, false); });
                if (wrong.empty()) pass();
                else if (!searching.quiet()) excused.fetch_add(1, std::memory_order_relaxed);
                else
                    for (const std::string& w : wrong) fail("a copy of " + s.name + ", " + order_name(order) + ": " + w);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

// Starts the pool's workers before the stress begins: kWorkers tasks each
// wait until all of them run at once (or ten seconds passed). Returns how
// many workers ran the tasks at once.
int start_workers() {
    set_worker_limit(kWorkers);
    std::atomic<int> running{0};
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(10);
    run_tasks(kWorkers, [&](size_t) {
        running.fetch_add(1);
        while (running.load() < kWorkers && Clock::now() < give_up) std::this_thread::yield();
    });
    return running.load();
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 0;
    if (argc > 2 || (argc == 2 && (std::sscanf(argv[1], "%lf", &seconds) != 1 || !(seconds >= 0)))) {
        std::fprintf(stderr, "usage: %s [seconds]\n", argv[0]);
        return 2;
    }
    const Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const int started = start_workers();
    // With no worker every loop body would run on its caller, and nothing
    // of the pool would be exercised.
    if (started < 1) fail("the pool started no worker thread");

    std::mt19937_64 rng(1);
    BookHandle book = BookHandle::make();
    SharedSheet a{"sheet A", add_sheet(book, "A", "visible"), {}};
    for (uint16_t col = 1; col <= kColsA; ++col)
        for (uint32_t row = 1; row <= kRowsA; ++row) get_or_create_cell(a.sheet, {row, col}, random_text(rng));
    std::vector<std::pair<uint64_t, CellHandle>> grid;
    for (uint32_t row = 1; row <= kRowsB; ++row)
        for (uint16_t col = 1; col <= kColsB; ++col) {
            const std::string text = random_text(rng);
            const Coordinate at{row, col};
            grid.emplace_back(at.packed(), CellHandle::make(at, classify_text(text)));
        }
    SharedSheet b{"sheet B", SheetHandle::make(assemble_sheet("B", "visible", {}, std::move(grid))), {}};
    const bool shapes = with_sheet_record(a.sheet, [](const SheetRecord& r) { return !r.cells.keys_ascend(); }) &&
                        with_sheet_record(b.sheet, [](const SheetRecord& r) { return r.cells.keys_ascend(); });
    if (!shapes) fail("sheet A should start with keys out of order, sheet B with ascending keys");

    const std::vector<SharedSheet*> both = {&a, &b};
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    writers.emplace_back(shape_a, std::ref(a), std::cref(done), 11u);
    writers.emplace_back(shape_b, std::ref(b), std::cref(done), 12u);
    writers.emplace_back(pad, both, std::cref(done), 13u);
    writers.emplace_back(copier, both, std::cref(done), 14u);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) readers.emplace_back(reader, both, until, 100u + unsigned(i));
    for (auto& t : readers) t.join();
    done.store(true, std::memory_order_relaxed);
    for (auto& t : writers) t.join();

    if (with_sheet_record(b.sheet, [](const SheetRecord& r) { return !r.cells.keys_ascend(); }))
        fail("sheet B's keys stopped ascending: its range queries no longer took the sorted walk");
    std::printf("%ld checks passed, %ld excused (a change came between the two lock sections); %d pool workers, %ld copies, "
                "%ld polls, %ld restarts\n",
                passed.load(), excused.load(), started, copies.load(), polls.load(), restarts.load());
    std::printf("engine_stress: %ld passed, %ld failed\n", passed.load(), failed.load());
    return failed.load() == 0 ? 0 : 1;
}
