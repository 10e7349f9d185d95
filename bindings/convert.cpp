#include "convert.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "args.hpp"
#include "types.hpp"

#include "../engine/text.hpp"

namespace tablomir::py::input {
namespace {

// Entry names, interned once: interned keys hash once and compare by
// identity against the interned literals of callers' dicts.
enum Key { kRow, kColumn, kValue, kFormula, kDataType, kStyleId, kName, kSheetState, kMergeCells, kCells, kKeys };

PyObject* key(Key k) {
    static PyObject* keys[kKeys] = {};
    static constexpr const char* names[kKeys] = {"row",  "column",      "value",       "formula", "data_type",
                                                 "style_id", "name", "sheet_state", "merge_cells", "cells"};
    if (!keys[k]) keys[k] = PyUnicode_InternFromString(names[k]);
    return keys[k];
}

// One entry as read: a strong reference, or a value borrowed from an exact
// dict when converting it runs no Python code (None, ints, floats, texts),
// so that nothing can take it away meanwhile.
class Entry {
public:
    Entry() noexcept = default;
    Entry(PyObject* o, bool owned) noexcept : o_(o), owned_(owned) {}
    Entry(Entry&& e) noexcept : o_(std::exchange(e.o_, nullptr)), owned_(e.owned_) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() {
        if (owned_) Py_XDECREF(o_);
    }
    PyObject* get() const noexcept { return o_; }
    explicit operator bool() const noexcept { return o_ != nullptr; }

private:
    PyObject* o_ = nullptr;
    bool owned_ = false;
};

// Converting these runs no Python code.
bool converts_quietly(PyObject* o) {
    return o == Py_None || PyUnicode_Check(o) || PyLong_Check(o) || PyFloat_Check(o);
}

// Reads the entries of one description: by key for a dict (or dict
// subclass), by attribute otherwise; a missing entry raises the access's
// own exception. Each entry is looked up when it is read, after the one
// before it has been converted.
class EntryReader {
public:
    // `cells`, when the description is a cell's, keeps what reading many
    // of them learns (see entry_in_place).
    explicit EntryReader(PyObject* description, DescribedCells* cells = nullptr)
        : description_(description), cells_(cells), exact_dict_(PyDict_CheckExact(description)),
          by_key_(exact_dict_ || PyDict_Check(description)) {}

    // The entry, or an empty one with an exception set.
    Entry read(Key k) {
        PyObject* name = key(k);
        if (!name) return {};
        if (!by_key_) return Entry(PyObject_GetAttr(description_, name), true);
        if (!exact_dict_) return Entry(PyObject_GetItem(description_, name), true);
        bool owned;
        PyObject* value = entry_in_place(k, name);
        if (value) {
            owned = false;
        } else {
            value = dict_item_borrowed(description_, name, owned);
            if (!value) {
                if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name);
                return {};
            }
        }
        if (!owned && !converts_quietly(value)) {
            Py_INCREF(value);
            owned = true;
        }
        return Entry(value, owned);
    }

private:
    // Dicts built alike hold their entries in the order they are read: the
    // entry after the last one found here is tried first, without a lookup
    // by hash. It is taken only when its key is the name itself (a literal's
    // interned str) or the exact str equal to the name that earlier dicts
    // of the same list were found to share (a decoder's keys): it is then
    // the dict's entry for that name, whatever code an earlier entry's
    // conversion ran. Null when it is not; after one such miss the dict is
    // looked up by hash only, and so are the rest of a list whose dicts
    // mostly miss.
    PyObject* entry_in_place(Key key, PyObject* name) {
#ifdef Py_GIL_DISABLED
        (void)key, (void)name;
        return nullptr;  // PyDict_Next lends its entries only under the global lock
#else
        if (next_ < 0) return nullptr;
        DescribedCells::KeyHints* hints = cells_ && key < std::size(cells_->hints.shared) ? &cells_->hints : nullptr;
        if (hints && hints->missed > hints->found + 16) return nullptr;
        Py_ssize_t pos = next_;
        PyObject *k = nullptr, *v = nullptr;
        if (!PyDict_Next(description_, &pos, &k, &v)) k = nullptr;
        bool same = k == name;
        if (!same && hints && k) {
            PyObject*& shared = hints->shared[key];
            same = k == shared;
            if (!same && !shared && PyUnicode_CheckExact(k) && PyUnicode_Compare(k, name) == 0) {
                cells_->kept.push_back(k);  // before the count, so that a failing push holds nothing
                Py_INCREF(k);
                shared = k;
                same = true;
            }
        }
        if (!same) {
            if (hints) ++hints->missed;
            next_ = -1;
            return nullptr;
        }
        if (hints) ++hints->found;
        next_ = pos;
        return v;
#endif
    }

    PyObject* description_;
    DescribedCells* cells_;
    bool exact_dict_;
    bool by_key_;
    Py_ssize_t next_ = 0;  // where entry_in_place looks, or -1
};

bool utf8_of(PyObject* str, std::string_view& out) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(str, &n);
    if (!p) return false;
    out = std::string_view(p, size_t(n));
    return true;
}

bool int64_of(PyObject* o, long long& out) {
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow) {
        PyErr_SetString(PyExc_OverflowError, "int outside the signed 64-bit range");
        return false;
    }
    return !(out == -1 && PyErr_Occurred());
}

// Runs the signal handlers once every so many items of the loops over
// Python data (descriptions, the items of lists read as text): false with a
// handler's exception set when one raises, which ends the conversion.
bool signals_allow() {
    static unsigned countdown = 1024;  // the interpreter's lock guards it
    if (--countdown != 0) return true;
    countdown = 1024;
    return PyErr_CheckSignals() == 0;
}

// Calls `f(item)` for each item of a list, in order, until the smaller of
// its starting and its current length.
template <class F>
bool for_each_item(PyObject* list, F&& f) {
    const Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!signals_allow()) return false;
        Ref item(list_item_ref(list, i));
        if (!item) break;
        if (!f(item.get())) return false;
    }
    return true;
}

// Descriptions are visited one after another, each a handful of objects
// spread over several cache lines; asking for those of later items hides
// most of the memory latency. An exact dict's key table sits behind a
// pointer in the dict itself, so it is asked for once the dict has arrived.
void prefetch_descriptions(PyObject* list, Py_ssize_t i) {
    constexpr Py_ssize_t kObjectsAhead = 16, kTablesAhead = 8;
    const Py_ssize_t n = PyList_GET_SIZE(list);
    if (i + kObjectsAhead < n) __builtin_prefetch(PyList_GET_ITEM(list, i + kObjectsAhead));
    if (i + kTablesAhead < n) {
        PyObject* o = PyList_GET_ITEM(list, i + kTablesAhead);
        if (PyDict_CheckExact(o)) {
            const char* keys = reinterpret_cast<const char*>(reinterpret_cast<PyDictObject*>(o)->ma_keys);
            for (int line = 0; line < 4; ++line) __builtin_prefetch(keys + 64 * line);
        }
    }
}

// Calls `f(item)` for each cell description of a list, as for_each_item
// does, asking for later items' memory ahead and running the signal
// handlers now and then (false with a handler's exception set).
template <class F>
bool for_each_description(PyObject* list, F&& f) {
    const Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i >= PyList_GET_SIZE(list)) break;
        if (!signals_allow()) return false;
        prefetch_descriptions(list, i);
        Ref item(list_item_ref(list, i));
        if (!item) break;
        if (!f(item.get())) return false;
    }
    return true;
}

// The value of an optional "+" followed by ASCII digits, when it is at most
// `max`; 0 for any other text.
uint64_t digits_value(std::string_view text, uint64_t max) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + uint64_t(c - '0');
        if (value > max) return 0;
    }
    return value;
}

// The number rules: the low bits of an int, a float truncated and clamped,
// "+digits" texts up to the bound, 1 and 0 for booleans, 0 otherwise.
template <class U>
bool number_rule(PyObject* o, U& out) {
    constexpr uint64_t max = std::numeric_limits<U>::max();
    out = 0;
    if (o == Py_None) return true;
    if (PyBool_Check(o)) {
        out = o == Py_True ? 1 : 0;
        return true;
    }
    if (PyLong_Check(o)) {
        long long v;
        if (!int64_of(o, v)) return false;
        out = U(uint64_t(v));
        return true;
    }
    if (PyFloat_Check(o)) {
        const double d = PyFloat_AS_DOUBLE(o);
        if (std::isnan(d) || d <= 0) return true;
        out = d >= double(max) ? U(max) : U(d);
        return true;
    }
    if (PyUnicode_Check(o)) {
        std::string_view text;
        if (!utf8_of(o, text)) return false;
        out = U(digits_value(text, max));
        return true;
    }
    // A list gives 0, and anything else is read through its text; both are
    // converted to text first so that their failures surface as they do
    // under the text rule.
    std::string text;
    if (!append_text(o, text)) return false;
    if (!PyList_Check(o)) out = U(digits_value(text, max));
    return true;
}

// Texts up to this size are copied; a longer str is kept by reference.
constexpr size_t kCopyLimit = 256;

// An entry's text under the text rule, as a view that lives as long as `out`.
bool entry_text(PyObject* o, DescribedCells& out, std::string_view& view) {
    if (PyUnicode_Check(o)) {
        std::string_view text;
        if (!utf8_of(o, text)) return false;
        if (text.size() <= kCopyLimit) {
            view = out.arena.copy(text);
        } else {
            out.kept.push_back(o);  // before the count, so a failed push leaks nothing
            Py_INCREF(o);
            view = text;
        }
        return true;
    }
    std::string buffer;
    if (!append_text(o, buffer)) return false;
    view = out.arena.copy(buffer);
    return true;
}

// The optional text rule: None gives no text.
bool optional_entry_text(PyObject* o, DescribedCells& out, std::optional<std::string_view>& view) {
    if (o == Py_None) return true;
    std::string_view text;
    if (!entry_text(o, out, text)) return false;
    view = text;
    return true;
}

}  // namespace

bool append_text(PyObject* o, std::string& out) {
    if (o == Py_None) return true;
    if (PyBool_Check(o)) {
        out += o == Py_True ? "true" : "false";
        return true;
    }
    if (PyLong_Check(o)) {
        long long v;
        if (!int64_of(o, v)) return false;
        char buf[24];
        out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
        return true;
    }
    if (PyFloat_Check(o)) {
        append_number_text(out, PyFloat_AS_DOUBLE(o));
        return true;
    }
    std::string_view text;
    if (PyUnicode_Check(o)) {
        if (!utf8_of(o, text)) return false;
        out += text;
        return true;
    }
    if (PyList_Check(o)) {
        if (Py_EnterRecursiveCall(" while converting a list to text")) return false;
        out += '[';
        bool first = true;
        const bool ok = for_each_item(o, [&](PyObject* item) {
            if (!first) out += ", ";
            first = false;
            return append_text(item, out);
        });
        Py_LeaveRecursiveCall();
        if (!ok) return false;
        out += ']';
        return true;
    }
    Ref str(PyObject_Str(o));
    if (!str || !utf8_of(str.get(), text)) return false;
    out += text;
    return true;
}

bool number32(PyObject* o, uint32_t& out) { return number_rule(o, out); }
bool number16(PyObject* o, uint16_t& out) { return number_rule(o, out); }

DescribedCells::~DescribedCells() {
    if (thread_exiting()) return;
    for (PyObject* o : kept) Py_DECREF(o);
}

bool read_cell(PyObject* description, DescribedCells& out) {
    EntryReader entries(description, &out);
    // Each entry is read and converted before the next is read.
    uint32_t row;
    uint16_t column;
    {
        Entry v = entries.read(kRow);
        if (!v || !number32(v.get(), row)) return false;
    }
    {
        Entry v = entries.read(kColumn);
        if (!v || !number16(v.get(), column)) return false;
    }
    std::optional<std::string_view> value, formula, style;
    // Every text is copied (or its str kept) before the next entry is read:
    // reading it may run Python code (a __str__, __index__ or __float__, or
    // another thread) that drops the last reference to an earlier entry.
    std::string_view data_type;
    char type_char = 0;
    {
        Entry v = entries.read(kValue);
        if (!v || !optional_entry_text(v.get(), out, value)) return false;
    }
    {
        Entry v = entries.read(kFormula);
        if (!v || !optional_entry_text(v.get(), out, formula)) return false;
    }
    {
        // Usually one character, copied here and then held by the draft.
        Entry v = entries.read(kDataType);
        if (!v) return false;
        if (PyUnicode_Check(v.get())) {
            std::string_view text;
            if (!utf8_of(v.get(), text)) return false;
            if (text.size() == 1) {
                type_char = text[0];
                data_type = std::string_view(&type_char, 1);
            } else {
                data_type = out.arena.copy(text);
            }
        } else if (!entry_text(v.get(), out, data_type)) {
            return false;
        }
    }
    {
        Entry v = entries.read(kStyleId);
        if (!v || !optional_entry_text(v.get(), out, style)) return false;
    }
    // A style goes into the style table now; only a text the table cannot
    // take needs the details.
    uint16_t style_index = StyleTable::kNone;
    if (style) {
        style_index = out.styles.index(*style);
        if (style_index != StyleTable::kNone) style.reset();
    }
    uint32_t details = CellDraft::kNone;
    if (formula || style || data_type.size() > 1) {
        details = uint32_t(out.details.size());
        out.details.push_back(DraftDetails{formula, style, out.arena.copy(data_type)});
    }
    out.drafts.emplace_back(Coordinate{row, column}, value, data_type, details, style_index);
    return true;
}

bool cells_argument(PyObject* cells, DescribedCells& out) {
    if (!PyList_Check(cells)) {
        raise_wrong_type("cells", "list", cells);
        return false;
    }
    PyTypeObject* readable = readable_cell_type();
    if (!readable) return false;
    out.drafts.reserve(size_t(PyList_GET_SIZE(cells)));
    return for_each_description(cells, [&](PyObject* item) {
        if (Py_IS_TYPE(item, readable)) {
            Claim claim(item, ClaimKind::Shared);
            if (!claim) return false;
            const ReadableCellRef& cell = handle_of<ReadableCellRef>(item);
            // Held before the count is taken, so that a failing push leaves no count behind.
            out.kept.push_back(cell.keeper());
            Py_INCREF(cell.keeper());
            out.records.push_back(cell.ref());
            out.record_keepers.push_back(cell.keeper());
            out.drafts.push_back(CellDraft::of_record(uint32_t(out.records.size() - 1)));
            return true;
        }
        return read_cell(item, out);
    });
}

namespace {

// Merged ranges: only a list gives any. A list item gives its first four
// items as start_row, end_row, start_col, end_col (missing ones 0); any
// other item gives start_row alone.
bool merge_ranges_from(PyObject* entry, std::vector<MergeRange>& out) {
    if (!PyList_Check(entry)) return true;
    return for_each_item(entry, [&](PyObject* item) {
        uint32_t numbers[4] = {0, 0, 0, 0};
        if (PyList_Check(item)) {
            for (Py_ssize_t i = 0; i < 4; ++i) {
                Ref part(list_item_ref(item, i));
                if (!part) break;
                if (!number32(part.get(), numbers[i])) return false;
            }
        } else if (!number32(item, numbers[0])) {
            return false;
        }
        out.push_back(MergeRange{numbers[0], numbers[1], uint16_t(numbers[2]), uint16_t(numbers[3])});
        return true;
    });
}

}  // namespace

bool sheet_from_description(PyObject* description, SheetDescription& out) {
    EntryReader entries(description);
    {
        Entry v = entries.read(kName);
        if (!v || !append_text(v.get(), out.parts.name)) return false;
    }
    {
        Entry v = entries.read(kSheetState);
        if (!v || !append_text(v.get(), out.parts.sheet_state)) return false;
    }
    {
        Entry v = entries.read(kMergeCells);
        if (!v || !merge_ranges_from(v.get(), out.parts.merge_cells)) return false;
    }
    Entry cells = entries.read(kCells);
    if (!cells) return false;
    if (!PyList_Check(cells.get())) {
        PyErr_Format(PyExc_TypeError, "cells must be a list, not %.200s", Py_TYPE(cells.get())->tp_name);
        return false;
    }
    out.cells.drafts.reserve(size_t(PyList_GET_SIZE(cells.get())));
    return for_each_description(cells.get(), [&](PyObject* item) { return read_cell(item, out.cells); });
}

bool sheets_argument(PyObject* sheets, std::vector<SheetDescription>& out) {
    if (!PyList_Check(sheets)) {
        raise_wrong_type("sheets", "list", sheets);
        return false;
    }
    return for_each_item(sheets, [&](PyObject* item) {
        SheetDescription sheet;
        if (!sheet_from_description(item, sheet)) return false;
        out.push_back(std::move(sheet));
        return true;
    });
}

}  // namespace tablomir::py::input
