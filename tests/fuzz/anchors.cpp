// Anchor detection over a short cell list made from the input, against a
// sequential version of the rule written here with the pattern engine's
// interpreter: walking the list in order, a cell whose text form matches
// the before pattern opens a section when none is open, a cell matching the
// after pattern closes the open one; sections do not nest. The between
// search keeps every cell whose row lies within the first section's rows
// (to the last row when that section stays open). A pattern that does not
// compile gives its error, the before pattern's first.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "pattern.hpp"
#include "search.hpp"

using namespace tablomir;
using fuzz::show;

namespace {

// Pieces of patterns and texts: a small alphabet that still reaches the
// interesting cases (case folding, numbers, bools, broken syntax).
constexpr std::string_view kPatternAtoms[] = {
    "a", "b", "A", "1", "0", ".", "|", "^", "$", "(", ")", "*", "+", "?", "\\", "[",
    "]", "-", "t", "e", "n", "ä", "Ä", "(?-i)", "\\d", "{2}", "r", "u", "f", "i", "N", "^$",
    // Items the search's reading of required literals must get right.
    "k", "S", "\u212A", "\u017F", "{0}", "{,2}", "{1,}", "(?x)", " ", "#", "\\Q", "\\E", "(?:", "(*ACCEPT)",
    "\\x41", "\\b", "[^", "\\1", "\\.", "ab", "?", "(?#", "}"};
constexpr std::string_view kTextAtoms[] = {"a", "b", "A", "1", "0", ".", "-", "e", "t", "true", "FALSE",
                                           "nan", "inf", "ä", "Ä", "ß", " ", "2", "5", "E", "x", "-0",
                                           "k", "K", "s", "\u212A", "\u017F", "ab", "AB", "{", "#", "}"};
constexpr std::string_view kDateTime = "2024-01-31 13:45:00";

class Input {
public:
    Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    template <size_t N>
    std::string text(const std::string_view (&atoms)[N], size_t max_atoms) {
        std::string out;
        for (size_t n = byte() % (max_atoms + 1); n > 0; --n) out += atoms[byte() % N];
        return out;
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

struct CodeFree {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;

// Compiled as the searches compile: case-insensitive, UTF, Unicode properties.
Code compile(const std::string& pattern, std::string& error) {
    const std::string source = "(?i)" + pattern;
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), PCRE2_UTF | PCRE2_UCP,
                                  &code, &offset, nullptr);
    if (!c) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(code, message, sizeof message);
        error = reinterpret_cast<const char*>(message) + std::string(" at offset ") + std::to_string(offset);
    }
    return Code(c);
}

struct Skip {};  // the interpreter hit its limit: no verdict on this input

bool matches(const pcre2_code* code, const std::string& subject) {
    pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
    pcre2_match_context* mc = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(mc, kMatchLimit);
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, mc);
    pcre2_match_context_free(mc);
    pcre2_match_data_free(md);
    if (rc == PCRE2_ERROR_MATCHLIMIT) throw Skip{};
    return rc >= 0;
}

struct Cell {
    uint32_t row;
    std::string text;  // the text form of what the cell holds
};

std::vector<size_t> reference_anchors(const std::vector<Cell>& cells, const pcre2_code* before,
                                      const pcre2_code* after) {
    std::vector<size_t> anchors;
    bool open = false;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (matches(open ? after : before, cells[i].text)) {
            anchors.push_back(i);
            open = !open;
        }
    }
    return anchors;
}

std::vector<size_t> reference_between(const std::vector<Cell>& cells, const std::vector<size_t>& anchors) {
    std::vector<size_t> out;
    if (anchors.empty()) return out;
    const uint32_t first = cells[anchors[0]].row;
    const uint32_t last = anchors.size() > 1 ? cells[anchors[1]].row : UINT32_MAX;
    for (size_t i = 0; i < cells.size(); ++i)
        if (first <= cells[i].row && cells[i].row <= last) out.push_back(i);
    return out;
}

std::string show(const std::vector<size_t>& v) {
    std::string out = "[";
    for (size_t i : v) out += (out.size() > 1 ? "," : "") + std::to_string(i);
    return out + "]";
}

std::string describe(const std::vector<Cell>& cells, const std::string& before, const std::string& after) {
    std::string out = "before " + fuzz::show(before) + ", after " + fuzz::show(after) + ", cells:";
    for (size_t i = 0; i < cells.size(); ++i)
        out += "\n    " + std::to_string(i) + ": row " + std::to_string(cells[i].row) + " " + fuzz::show(cells[i].text);
    return out;
}

template <class Cells>
void check_searches(const Cells& list, const std::vector<Cell>& cells, const std::string& before,
                    const std::string& after, const std::optional<std::string>& error,
                    const std::vector<size_t>& anchors, const std::vector<size_t>& between, const char* kind) {
    const auto multi = find_cells_multi_regex(list, before, after);
    const auto within = find_cells_between_regex(list, before, after);
    const std::string what = std::string(kind) + ", " + describe(cells, before, after);
    if (error) {
        FUZZ_CHECK(multi.error && multi.error->message == *error,
                   what + "\n  multi: expected the error " + *error + ", got " + (multi.error ? multi.error->message : "none"));
        FUZZ_CHECK(within.error && within.error->message == *error,
                   what + "\n  between: expected the error " + *error + ", got " +
                       (within.error ? within.error->message : "none"));
        FUZZ_CHECK(multi.value.empty() && within.value.empty(), what + "\n  a failed search returns nothing");
        return;
    }
    FUZZ_CHECK(!multi.error && !within.error, what + "\n  unexpected pattern error");
    FUZZ_CHECK(multi.value == anchors, what + "\n  anchors " + show(multi.value) + ", expected " + show(anchors));
    FUZZ_CHECK(within.value == between, what + "\n  between " + show(within.value) + ", expected " + show(between));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const std::string before = in.text(kPatternAtoms, 6);
    const std::string after = in.text(kPatternAtoms, 6);
    const size_t n = 1 + in.byte() % 8;

    // Descriptions with data_type "s" or "n" or without a value, and
    // read-only cells given in their place.
    std::vector<std::string> texts(n);
    std::vector<ColumnsHandle> owners;
    std::vector<ColumnRef> records;
    std::vector<CellDraft> drafts;
    std::vector<Cell> cells;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t how = in.byte();
        const Coordinate at{uint32_t(in.byte() % 5), uint16_t(in.byte() % 3)};
        texts[i] = (how & 0x80) ? std::string(kDateTime) : in.text(kTextAtoms, 3);
        const std::string_view text = texts[i];
        switch (how & 3) {
            case 0:
            case 1: {
                const std::string_view type = (how & 3) == 0 ? "s" : "n";
                drafts.emplace_back(at, text, type, CellDraft::kNone);
                cells.push_back({at.row, text_form(described_value(text, type))});
                break;
            }
            case 2:
                drafts.emplace_back(at, std::nullopt, "n", CellDraft::kNone);
                cells.push_back({at.row, ""});
                break;
            default: {
                ColumnsBuilder one;
                one.add(at, classify_text(text), std::nullopt, "s", std::nullopt);
                owners.push_back(one.finish_list());
                records.push_back(ColumnRef{owners.back().get(), 0});
                drafts.push_back(CellDraft::of_record(uint32_t(records.size() - 1)));
                cells.push_back({at.row, text_form(records.back().columns->value(0))});
                break;
            }
        }
    }
    const DraftList draft_list{drafts, {}, records};

    std::optional<std::string> error;
    std::string message;
    const Code b = compile(before, message);
    if (!b) error = message;
    const Code a = b ? compile(after, message) : Code();
    if (b && !a) error = message;

    std::vector<size_t> anchors, between;
    if (!error) {
        try {
            anchors = reference_anchors(cells, b.get(), a.get());
        } catch (Skip) {
            return 0;
        }
        between = reference_between(cells, anchors);
    }
    check_searches(draft_list, cells, before, after, error, anchors, between, "drafts");

    // The same cells in columns, as a read-only sheet holds them, and as
    // records, as a writable sheet's list holds them.
    ColumnsBuilder columns;
    std::vector<CellHandle> made;
    for (size_t i = 0; i < drafts.size(); ++i) {
        const CellDraft& d = drafts[i];
        if (d.is_record()) {
            const ColumnRef& r = records[d.record()];
            const Coordinate at = r.columns->coordinate(r.index);
            columns.add(at, r.columns->value(r.index), std::nullopt, "s", std::nullopt);
            made.push_back(CellHandle::make(at, r.columns->value(r.index)));
        } else {
            add_draft(columns, draft_list, i);
            made.push_back(CellHandle::make(d.at(), described_value(d.value(), d.data_type({}))));
        }
    }
    const ColumnsHandle in_columns = columns.finish_list();
    check_searches(ColumnList{&in_columns}, cells, before, after, error, anchors, between, "columns");
    std::vector<CellRef> list;
    for (const CellHandle& c : made) list.push_back(c.borrow());
    check_searches(CellList(list), cells, before, after, error, anchors, between, "records");
    return 0;
}
