#include "search.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "parallel.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include "text.hpp"
#include "utils.hpp"

namespace tablomir {

std::string_view trim_white_space(std::string_view s) noexcept {
    // The White_Space code points: U+0009..U+000D, U+0020, U+0085, U+00A0,
    // U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
    auto ascii = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
    auto two = [](unsigned char a, unsigned char b) { return a == 0xC2 && (b == 0x85 || b == 0xA0); };
    auto three = [](unsigned char a, unsigned char b, unsigned char c) {
        if (a == 0xE1) return b == 0x9A && c == 0x80;
        if (a == 0xE2 && b == 0x80) return c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF;
        if (a == 0xE2) return b == 0x81 && c == 0x9F;
        return a == 0xE3 && b == 0x80 && c == 0x80;
    };
    auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    for (;;) {
        if (!s.empty() && ascii(at(0))) s.remove_prefix(1);
        else if (s.size() >= 2 && two(at(0), at(1))) s.remove_prefix(2);
        else if (s.size() >= 3 && three(at(0), at(1), at(2))) s.remove_prefix(3);
        else break;
    }
    for (;;) {
        const size_t n = s.size();
        if (n >= 1 && ascii(at(n - 1))) s.remove_suffix(1);
        else if (n >= 2 && two(at(n - 2), at(n - 1))) s.remove_suffix(2);
        else if (n >= 3 && three(at(n - 3), at(n - 2), at(n - 1))) s.remove_suffix(3);
        else break;
    }
    return s;
}

namespace {

// Records are reached in an order the hardware cannot predict (a hash map's,
// or a caller's list); asking for a record this far ahead hides most of the
// memory latency.
constexpr size_t kPrefetchAhead = 32;

// One examination of a record: its reader lock is held while `f` reads it.
template <class F>
auto examine(CellList cells, size_t i, F&& f) {
    if (i + kPrefetchAhead < cells.size()) cells[i + kPrefetchAhead].prefetch();
    auto c = cells[i].read();
    return f(*c);
}

// What a search sees of a draft: the same members as a record, the value
// classified only when a search asks for it.
class DraftView {
public:
    DraftView(const CellDraft& d, std::span<const DraftDetails> details) : d_(d), details_(details) {}
    uint32_t row() const noexcept { return d_.row(); }
    uint16_t column() const noexcept { return d_.column(); }
    CellValue value() const { return described_value(d_.value(), d_.data_type(details_)); }

private:
    const CellDraft& d_;
    std::span<const DraftDetails> details_;
};

template <class F>
auto examine(const DraftList& list, size_t i, F&& f) {
    const CellDraft& d = list.drafts[i];
    if (d.is_record()) {
        const ColumnRef& c = list.records[d.record()];
        return f(ColumnView(*c.columns, c.index));
    }
    return f(DraftView(d, list.details));
}

// Read-only columns need no lock.
template <class F>
auto examine(const ColumnList& cells, size_t i, F&& f) {
    return f(ColumnView(cells.columns(), i));
}

// Indexes a columns scan takes between two checkpoints.
constexpr size_t kScanBlock = 4096;

// The first index from `i` (below `end`) whose value is a String or a
// DateTime, or `end`.
size_t next_text_kind(const ValueTag* tags, size_t i, size_t end) noexcept {
#ifdef __SSE2__
    const __m128i string = _mm_set1_epi8(char(ValueTag::String));
    const __m128i datetime = _mm_set1_epi8(char(ValueTag::DateTime));
    for (; i + 16 <= end; i += 16) {
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tags + i));
        const unsigned mask =
            unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(t, string), _mm_cmpeq_epi8(t, datetime))));
        if (mask) return i + size_t(__builtin_ctz(mask));
    }
#endif
    for (; i < end; ++i)
        if (tags[i] == ValueTag::String || tags[i] == ValueTag::DateTime) return i;
    return end;
}

// Every index of the columns for which `test(i)` holds, in order. With
// `texts_only` (no other kind of value can pass), only the String and
// DateTime cells are tested, found sixteen tags at a time.
template <class Test>
std::vector<size_t> scan_columns(const CellColumns& c, bool texts_only, Test&& test) {
    const ValueTag* tags = c.tags().data();
    return ordered_scan(c.size(), [&, tags](size_t begin, size_t end, std::vector<size_t>& out) {
        const Checkpoint check;
        for (size_t block = begin; block < end; block += kScanBlock) {
            check();
            const size_t stop = std::min(end, block + kScanBlock);
            if (texts_only) {
                for (size_t i = next_text_kind(tags, block, stop); i < stop; i = next_text_kind(tags, i + 1, stop))
                    if (test(i)) out.push_back(i);
            } else {
                for (size_t i = block; i < stop; ++i)
                    if (test(i)) out.push_back(i);
            }
        }
    });
}

// Every index whose cell passes `test(i)`, in list order: over columns
// block by block (see scan_columns), over other lists index by index.
template <class Cells, class Test>
std::vector<size_t> filter_cells(const Cells& cells, bool texts_only, Test&& test) {
    if constexpr (std::same_as<Cells, ColumnList>) return scan_columns(cells.columns(), texts_only, test);
    else return ordered_filter(cells.size(), test);
}

// Whether only String and DateTime values can match the pattern: the texts
// of empty, boolean and number values cannot.
bool matches_texts_only(const Pattern& p) {
    return !p.may_match_number_text() && !p.matches_empty() && !p.matches_bool(true) && !p.matches_bool(false);
}

// Per-thread buffer for the text forms that must be formatted.
std::string& scratch_text() {
    thread_local std::string text;
    text.clear();
    return text;
}

// A text that the bounded first step of a pattern search left undecided,
// copied out of its record, so that the rest of the search (which may take
// long and pause at checkpoints) runs without the record's lock.
std::string& undecided_text() {
    thread_local std::string text;
    return text;
}

Pattern::Quick decided(bool match) { return match ? Pattern::Quick::Match : Pattern::Quick::NoMatch; }

Pattern::Quick quick_or_copy(const Pattern& p, std::string_view text) {
    const Pattern::Quick q = p.quick_match(text);
    if (q == Pattern::Quick::Undecided) undecided_text().assign(text);
    return q;
}

// The first step of matching the cell's text form, under the record's lock.
// Texts stored in the record are matched in place; empty and boolean values
// have fixed texts whose answers the pattern holds; numbers are formatted
// only when the pattern could match a number's text at all.
template <class Cell>
Pattern::Quick pattern_quick(const Cell& c, const Pattern& p) {
    const CellValue v = c.value();
    switch (tag_of(v)) {
        case ValueTag::Empty: return decided(p.matches_empty());
        case ValueTag::Bool: return decided(p.matches_bool(std::get<bool>(v)));
        case ValueTag::String: return quick_or_copy(p, std::get<std::string_view>(v));
        case ValueTag::Number:
        case ValueTag::Integer:
            if (!p.may_match_number_text()) return Pattern::Quick::NoMatch;
            break;
        case ValueTag::DateTime: break;
    }
    std::string& text = scratch_text();
    append_text_form(text, v);
    return quick_or_copy(p, text);
}

// Whether the pattern matches the text form of the cell at `i`, for cells
// that `admit` (read under the same lock) lets through.
template <class Cells, class Admit>
[[gnu::always_inline]] inline bool pattern_matches_at(const Cells& cells, size_t i, const Pattern& p, Admit&& admit) {
    const Pattern::Quick q = examine(cells, i, [&](const auto& c) {
        return admit(c) ? pattern_quick(c, p) : Pattern::Quick::NoMatch;
    });
    if (q != Pattern::Quick::Undecided) return q == Pattern::Quick::Match;
    return p.matches(undecided_text());
}

// Columns need no lock and no copy: texts are matched where they lie.
template <class Admit>
[[gnu::always_inline]] inline bool pattern_matches_at(const ColumnList& cells, size_t i, const Pattern& p,
                                                      Admit&& admit) {
    const CellColumns& c = cells.columns();
    switch (c.tag(i)) {
        case ValueTag::String:
            return admit(ColumnView(c, i)) && p.matches(c.text(i));
        case ValueTag::Empty: return p.matches_empty() && admit(ColumnView(c, i));
        case ValueTag::Bool: return p.matches_bool(c.boolean(i)) && admit(ColumnView(c, i));
        case ValueTag::Number:
        case ValueTag::Integer:
            if (!p.may_match_number_text()) return false;
            break;
        case ValueTag::DateTime: break;
    }
    if (!admit(ColumnView(c, i))) return false;
    std::string& text = scratch_text();
    append_text_form(text, c.value(i));
    return p.matches(text);
}

template <class Cells>
[[gnu::always_inline]] inline bool pattern_matches_at(const Cells& cells, size_t i, const Pattern& p) {
    return pattern_matches_at(cells, i, p, [](const auto&) { return true; });
}

// A trimmed search text, with what it can equal worked out once: a number's
// text form only when the text is the canonical form of that double (and
// then equality of texts is equality of the doubles), an integer's only when
// it is the canonical decimal of that integer.
class TextTarget {
public:
    explicit TextTarget(std::string_view value) : text_(trim_white_space(value)) {
        double d = 0;
        if (parse_decimal_float(text_, d)) {
            std::string canonical;
            append_number_text(canonical, d);
            if (canonical == text_) {
                number_ok_ = true;
                number_ = d;
            }
        }
        int32_t i = 0;
        if (parse_int32(text_, i)) {
            char buf[16];
            const auto end = std::to_chars(buf, buf + sizeof buf, i).ptr;
            if (std::string_view(buf, size_t(end - buf)) == text_) {
                integer_ok_ = true;
                integer_ = i;
            }
        }
    }

    // A cell of columns, read straight from them.
    bool matches(const ColumnView& v) const {
        const CellColumns& c = v.columns();
        const size_t i = v.index();
        switch (c.tag(i)) {
            case ValueTag::String: return equals_trimmed(c.text(i));
            case ValueTag::Number: return number_ok_ && same_number(c.number(i));
            case ValueTag::Integer: return integer_ok_ && c.integer(i) == integer_;
            default: return matches_value(c.value(i));
        }
    }

    template <class Cell>
    bool matches(const Cell& c) const {
        return matches_value(c.value());
    }

    // Whether only String and DateTime values can equal the target.
    bool texts_only() const noexcept {
        return !number_ok_ && !integer_ok_ && !text_.empty() && text_ != "true" && text_ != "false";
    }

private:
    // Whether the text, trimmed, is the target. No white space contains a
    // printable ASCII byte, so a text that begins and ends with one (nearly
    // every text) is its own trimmed form and is compared as it stands.
    bool equals_trimmed(std::string_view t) const {
        if (t.size() < text_.size()) return false;
        auto printable = [](char ch) { return unsigned(static_cast<unsigned char>(ch)) - 0x21u < 0x5Eu; };
        if (!t.empty() && printable(t.front()) && printable(t.back())) return t == text_;
        return trim_white_space(t) == text_;
    }

    bool same_number(double x) const {
        if (std::isnan(number_)) return std::isnan(x);
        return x == number_ && std::signbit(x) == std::signbit(number_);
    }

    bool matches_value(const CellValue& v) const {
        switch (tag_of(v)) {
            case ValueTag::Empty: return text_.empty();
            case ValueTag::Bool: return text_ == (std::get<bool>(v) ? "true" : "false");
            case ValueTag::String: return equals_trimmed(std::get<std::string_view>(v));
            case ValueTag::Number: return number_ok_ && same_number(std::get<double>(v));
            case ValueTag::Integer: return integer_ok_ && std::get<int32_t>(v) == integer_;
            case ValueTag::DateTime: break;
        }
        std::string& text = scratch_text();
        append_text_form(text, v);
        return text == text_;
    }

private:
    std::string_view text_;
    bool number_ok_ = false, integer_ok_ = false;
    double number_ = 0;
    int32_t integer_ = 0;
};

template <class T>
Searched<T> pattern_failure(PatternError& e) {
    Searched<T> out;
    out.error = std::move(e);
    return out;
}

// Runs `search(pattern)` with "(?i)" + regex compiled, or reports the error.
template <class T, class F>
Searched<T> with_pattern(std::string_view regex, F&& search) {
    auto compiled = Pattern::shared(regex, true);
    if (auto* e = std::get_if<PatternError>(&compiled)) return pattern_failure<T>(*e);
    return Searched<T>{search(*std::get<0>(compiled)), std::nullopt};
}

template <class T, class F>
Searched<T> with_two_patterns(std::string_view first, std::string_view second, F&& search) {
    auto a = Pattern::shared(first, true);
    if (auto* e = std::get_if<PatternError>(&a)) return pattern_failure<T>(*e);
    auto b = Pattern::shared(second, true);
    if (auto* e = std::get_if<PatternError>(&b)) return pattern_failure<T>(*e);
    return Searched<T>{search(*std::get<0>(a), *std::get<0>(b)), std::nullopt};
}

// The anchors in list order, stopping after `limit` of them.
template <class Cells>
std::vector<size_t> detect_anchors(const Cells& cells, const Pattern& before, const Pattern& after, size_t limit) {
    std::vector<size_t> anchors;
    bool open = false;
    const Checkpoint check;
    // Over columns, cells that neither pattern could match are passed over
    // sixteen tags at a time.
    [[maybe_unused]] const bool skip_before = matches_texts_only(before), skip_after = matches_texts_only(after);
    for (size_t i = 0; i < cells.size() && anchors.size() < limit; ++i) {
        if constexpr (std::same_as<Cells, ColumnList>) {
            if (open ? skip_after : skip_before) {
                const size_t end = std::min(cells.size(), i + kScanBlock);
                i = next_text_kind(cells.columns().tags().data(), i, end);
                if (i == end) {
                    --i;  // the next block starts at `end`, after a checkpoint
                    check();
                    continue;
                }
            }
        }
        check();
        const bool anchor = pattern_matches_at(cells, i, open ? after : before);
        if (anchor) {
            open = !open;
            anchors.push_back(i);
        }
    }
    return anchors;
}

template <class Number>
bool contains(std::span<const Number> numbers, Number n) {
    return std::find(numbers.begin(), numbers.end(), n) != numbers.end();
}

template <class Cell>
std::string text_of(const Cell& c) {
    std::string text;
    append_text_form(text, c.value());
    return text;
}

template <class Cells>
uint32_t row_of(const Cells& cells, size_t i) {
    return examine(cells, i, [](const auto& c) { return c.row(); });
}

}  // namespace

template <CellSource Cells>
std::optional<size_t> find_cell_by_str(const Cells& cells, std::string_view value) {
    const TextTarget target(value);
    return first_match(cells.size(), [&](size_t i) { return examine(cells, i, [&](const auto& c) {
                                                          return target.matches(c);
                                                      }); });
}

template <CellSource Cells>
std::vector<size_t> find_cells_by_str(const Cells& cells, std::string_view value) {
    const TextTarget target(value);
    return filter_cells(cells, target.texts_only(), [&](size_t i) {
        return examine(cells, i, [&](const auto& c) { return target.matches(c); });
    });
}

template <CellSource Cells>
Searched<std::optional<size_t>> find_cell_by_regex(const Cells& cells, std::string_view regex) {
    return with_pattern<std::optional<size_t>>(regex, [&](const Pattern& p) {
        return first_match(cells.size(), [&](size_t i) { return pattern_matches_at(cells, i, p); });
    });
}

template <CellSource Cells>
Searched<std::vector<size_t>> find_cells_by_regex(const Cells& cells, std::string_view regex) {
    return with_pattern<std::vector<size_t>>(regex, [&](const Pattern& p) {
        return filter_cells(cells, matches_texts_only(p), [&](size_t i) { return pattern_matches_at(cells, i, p); });
    });
}

template <CellSource Cells>
std::optional<size_t> find_cell_by_coords(const Cells& cells, uint32_t row, uint16_t col) {
    return first_match(cells.size(), [&](size_t i) {
        return examine(cells, i, [&](const auto& c) { return c.row() == row && c.column() == col; });
    });
}

template <CellSource Cells>
std::optional<std::string> find_value_by_coords(const Cells& cells, uint32_t row, uint16_t col) {
    const std::optional<size_t> found = find_cell_by_coords(cells, row, col);
    if (!found) return std::nullopt;
    return examine(cells, *found, [](const auto& c) { return text_of(c); });
}

template <CellSource Cells>
std::optional<size_t> find_cell_by_letter(const Cells& cells, std::string_view letter) {
    const std::optional<Coordinate> at = read_cell_reference(letter);
    if (!at) return std::nullopt;
    return find_cell_by_coords(cells, at->row, at->column);
}

template <CellSource Cells>
std::vector<size_t> find_cells_range_rows(const Cells& cells, uint32_t start_row, uint32_t end_row) {
    if constexpr (std::same_as<Cells, ColumnList>) {
        const uint64_t* keys = cells.columns().keys().data();
        const uint64_t low = uint64_t(start_row) << 16, high = uint64_t(end_row) << 16 | 0xFFFF;
        return scan_columns(cells.columns(), false, [keys, low, high](size_t i) {
            return keys[i] >= low && keys[i] <= high;
        });
    }
    return ordered_filter(cells.size(), [&](size_t i) {
        return examine(cells, i, [&](const auto& c) { return start_row <= c.row() && c.row() <= end_row; });
    });
}

template <CellSource Cells>
std::vector<size_t> find_cells_range_cols(const Cells& cells, uint16_t start_col, uint16_t end_col) {
    if constexpr (std::same_as<Cells, ColumnList>) {
        const uint64_t* keys = cells.columns().keys().data();
        return scan_columns(cells.columns(), false, [keys, start_col, end_col](size_t i) {
            const auto col = uint16_t(keys[i]);
            return start_col <= col && col <= end_col;
        });
    }
    return ordered_filter(cells.size(), [&](size_t i) {
        return examine(cells, i,
                       [&](const auto& c) { return start_col <= c.column() && c.column() <= end_col; });
    });
}

template <CellSource Cells>
Searched<std::vector<size_t>> find_cells_multi_regex(const Cells& cells, std::string_view before_regex,
                                                     std::string_view after_regex) {
    return with_two_patterns<std::vector<size_t>>(before_regex, after_regex,
                                                  [&](const Pattern& before, const Pattern& after) {
                                                      return detect_anchors(cells, before, after, cells.size());
                                                  });
}

template <CellSource Cells>
Searched<std::vector<size_t>> find_cells_between_regex(const Cells& cells, std::string_view before_regex,
                                                       std::string_view after_regex) {
    return with_two_patterns<std::vector<size_t>>(
        before_regex, after_regex, [&](const Pattern& before, const Pattern& after) -> std::vector<size_t> {
            // Only the first section counts, so detection stops at its end.
            const std::vector<size_t> anchors = detect_anchors(cells, before, after, 2);
            if (anchors.empty()) return {};
            const uint32_t first = row_of(cells, anchors[0]);
            const uint32_t last = anchors.size() > 1 ? row_of(cells, anchors[1]) : UINT32_MAX;
            return find_cells_range_rows(cells, first, last);
        });
}

template <CellSource Cells>
Searched<std::vector<size_t>> find_cells_for_cols_by_regex(const Cells& cells, std::string_view regex,
                                                           uint32_t row_stop) {
    return with_pattern<std::vector<size_t>>(regex, [&](const Pattern& p) {
        return filter_cells(cells, matches_texts_only(p), [&](size_t i) {
            return pattern_matches_at(cells, i, p, [&](const auto& c) { return c.row() <= row_stop; });
        });
    });
}

template <CellSource Cells>
Searched<std::vector<size_t>> find_cells_for_rows_by_regex(const Cells& cells, std::string_view regex,
                                                           uint16_t col_stop) {
    return with_pattern<std::vector<size_t>>(regex, [&](const Pattern& p) {
        return filter_cells(cells, matches_texts_only(p), [&](size_t i) {
            return pattern_matches_at(cells, i, p, [&](const auto& c) { return c.column() <= col_stop; });
        });
    });
}

template <CellSource Cells>
std::vector<std::string> find_values_by_col_rows(const Cells& cells, uint16_t col, std::span<const uint32_t> rows) {
    return ordered_filter_map<std::string>(cells.size(), [&](size_t i) {
        return examine(cells, i, [&](const auto& c) -> std::optional<std::string> {
            if (c.column() != col || !contains(rows, c.row())) return std::nullopt;
            return text_of(c);
        });
    });
}

template <CellSource Cells>
std::vector<std::string> find_values_by_row_cols(const Cells& cells, uint32_t row, std::span<const uint16_t> cols) {
    return ordered_filter_map<std::string>(cells.size(), [&](size_t i) {
        return examine(cells, i, [&](const auto& c) -> std::optional<std::string> {
            if (c.row() != row || !contains(cols, c.column())) return std::nullopt;
            return text_of(c);
        });
    });
}


// Both kinds of list get every search.
#define TABLOMIR_SEARCHES(Cells)                                                                              \
    template std::optional<size_t> find_cell_by_str(const Cells&, std::string_view);                          \
    template std::vector<size_t> find_cells_by_str(const Cells&, std::string_view);                           \
    template Searched<std::optional<size_t>> find_cell_by_regex(const Cells&, std::string_view);              \
    template Searched<std::vector<size_t>> find_cells_by_regex(const Cells&, std::string_view);               \
    template std::optional<size_t> find_cell_by_coords(const Cells&, uint32_t, uint16_t);                     \
    template std::optional<std::string> find_value_by_coords(const Cells&, uint32_t, uint16_t);               \
    template std::optional<size_t> find_cell_by_letter(const Cells&, std::string_view);                       \
    template std::vector<size_t> find_cells_range_rows(const Cells&, uint32_t, uint32_t);                     \
    template std::vector<size_t> find_cells_range_cols(const Cells&, uint16_t, uint16_t);                     \
    template Searched<std::vector<size_t>> find_cells_multi_regex(const Cells&, std::string_view,             \
                                                                  std::string_view);                          \
    template Searched<std::vector<size_t>> find_cells_between_regex(const Cells&, std::string_view,           \
                                                                    std::string_view);                        \
    template Searched<std::vector<size_t>> find_cells_for_cols_by_regex(const Cells&, std::string_view,       \
                                                                        uint32_t);                            \
    template Searched<std::vector<size_t>> find_cells_for_rows_by_regex(const Cells&, std::string_view,       \
                                                                        uint16_t);                            \
    template std::vector<std::string> find_values_by_col_rows(const Cells&, uint16_t, std::span<const uint32_t>); \
    template std::vector<std::string> find_values_by_row_cols(const Cells&, uint32_t, std::span<const uint16_t>);
TABLOMIR_SEARCHES(CellList)
TABLOMIR_SEARCHES(ColumnList)
TABLOMIR_SEARCHES(DraftList)
#undef TABLOMIR_SEARCHES

std::vector<CellRef> row_major_cells(const SheetRecord& sheet) {
    CoordinateEntries<CellRef> entries;
    entries.reserve(sheet.cells.size());
    for_each_cell(sheet.cells, [&](uint64_t key, CellRef cell) { entries.emplace_back(key, cell); });
    sort_by_coordinate(entries);
    std::vector<CellRef> list;
    list.reserve(entries.size());
    for (const auto& entry : entries) list.push_back(entry.second);
    return list;
}

ColumnsHandle sheet_snapshot(const SheetRecord& sheet) {
    SheetSnapshot& slot = *sheet.snapshot;
    const uint64_t writes = cell_writes.load(std::memory_order_seq_cst);
    {
        const std::lock_guard lock(slot.mutex);
        if (slot.columns && slot.writes == writes && slot.revision == sheet.revision) return slot.columns;
        slot.columns.reset();
        if (slot.seen_writes != writes || slot.seen_revision != sheet.revision) {
            // Written since the last search: copying now may well be wasted.
            slot.seen_writes = writes;
            slot.seen_revision = sheet.revision;
            return nullptr;
        }
    }
    // Made without the slot's lock: a checkpoint may run code that searches
    // this sheet again.
    ColumnsBuilder copy;
    copy.reserve(sheet.cells.size());
    const Checkpoint check;
    size_t i = 0;
    for (const CellRef cell : sheet.cells.cells()) {
        if (i++ % 1024 == 0) check();
        const auto c = cell.read();
        copy.add(c->coordinate(), c->value(), std::nullopt, {}, std::nullopt);
    }
    ColumnsHandle made = copy.finish_list();
    if (cell_writes.load(std::memory_order_seq_cst) != writes) return nullptr;
    const std::lock_guard lock(slot.mutex);
    slot.columns = made;
    slot.writes = writes;
    slot.revision = sheet.revision;
    return made;
}

CellHandle cell_at(const SheetRecord& sheet, Coordinate at) { return sheet.cells.get(at.packed()); }

std::optional<std::string> value_text_if_any(const SheetRecord& sheet, Coordinate at) {
    const std::optional<CellRef> cell = sheet.cells.find(at.packed());
    if (!cell) return std::nullopt;
    return text_of(*cell->read());
}

}  // namespace tablomir
