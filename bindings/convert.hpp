#pragma once
// Python data into records: the coercing conversion rules of descriptions.
// Unlike method arguments, entries read from a description are never
// rejected for their type. Every Python value is one of six kinds (none,
// boolean, integer, float, text, list) or is read through its str().

#include "py.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "../engine/memory.hpp"
#include "../engine/structs/cell_draft.hpp"
#include "../engine/structs/finder.hpp"

namespace tablomir::py::input {

// Text rule: appends the value's text to `out` (None gives nothing).
// Returns false with an exception set: an int beyond 64 bits
// (OverflowError), a failing str(), a list that contains itself
// (RecursionError), a str that cannot be encoded as UTF-8.
bool append_text(PyObject* o, std::string& out);

// The 32-bit and 16-bit number rules.
bool number32(PyObject* o, uint32_t& out);
bool number16(PyObject* o, uint16_t& out);

// Cell descriptions read into drafts, with everything the drafts borrow:
// copies of short texts, references to long str objects, and the records
// of ReadableCell items given in place of descriptions. Nothing in it
// refers to the Python objects it was read from, so the drafts can be
// used with the interpreter released. Destroy it with the interpreter
// attached: it drops references.
struct DescribedCells {
    DescribedCells() = default;
    DescribedCells(DescribedCells&&) noexcept = default;
    DescribedCells& operator=(DescribedCells&&) = delete;
    ~DescribedCells();

    DraftList list() const noexcept { return {drafts, details, records}; }

    std::vector<CellDraft> drafts;
    std::vector<DraftDetails> details;
    std::vector<ColumnRef> records;  // ReadableCell items, shared
    std::vector<PyObject*> record_keepers;  // what keeps each record's columns alive (held in `kept`)
    TextArena arena;
    StyleCache styles;            // holds the styles the drafts name
    std::vector<PyObject*> kept;  // strong references

    // What reading the descriptions has learnt about their keys, so that
    // dicts built alike are read without lookups by hash: for each cell
    // entry, a str equal to its name that the dicts share (a decoder's keys
    // are equal to the names but not the interned objects; held in `kept`),
    // and how often an entry was found, or not, where the last one ended.
    struct KeyHints {
        PyObject* shared[6] = {};
        uint32_t found = 0, missed = 0;
    } hints;
};

// A cell description (a dict, read by key, or any object, read by
// attribute) appended to `out` as a draft.
bool read_cell(PyObject* description, DescribedCells& out);

// The `cells` argument of the module-level searches: a list whose
// ReadableCell items contribute their own records and whose other items
// are cell descriptions.
bool cells_argument(PyObject* cells, DescribedCells& out);

// A sheet description: the pieces of a read-only sheet, its cells as
// drafts (`parts.cells` stays empty until records are made of them).
struct SheetDescription {
    SheetParts parts;
    DescribedCells cells;
};
bool sheet_from_description(PyObject* description, SheetDescription& out);

// The `sheets` argument of the Finder: a list of sheet descriptions.
bool sheets_argument(PyObject* sheets, std::vector<SheetDescription>& out);

}  // namespace tablomir::py::input
