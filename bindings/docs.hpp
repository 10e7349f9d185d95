/*
 * Holds the docstrings of the module's classes as null-terminated constants, one namespace per
 * class, with the searches' texts split into a description and a raises part. A method text opens
 * with a signature line ending in "\n--\n\n"; Python turns that line into __text_signature__ only
 * when it starts with the exact name the method is registered under, followed by "(". If a method
 * is renamed, its text must be renamed too. Property texts carry no signature and open with the
 * value's type and a colon. Being inline constexpr, each constant has a single definition however
 * many sources include the header.
 */
#pragma once
// The docstrings of the classes' methods and properties, gathered here so
// that `help()` reads as one reference page and the method tables stay
// short. A method's docstring starts with its text signature ("name($self,
// /, ...)\n--\n\n"), which Python turns into `__text_signature__`; the
// signatures of the searches are generated in search.cpp, which appends the
// texts of `docs::search` to them.
//
// Shared vocabulary: the "display text" of a value is what the `value`
// property returns; "shares the record" means the object is a live handle on
// the same data as the sheet (or list) it came from.

namespace tablomir::py::docs {

// ---- Book and Service ----

namespace book {

// A property text, so there is no signature line; the leading "list of Sheet:" tells help()
// readers the type instead.
inline constexpr char sheets[] =
    "list of Sheet: every sheet of the book, in the order added. Read-only;\n"
    "each read makes new Sheet objects that share the book's sheets.";

// "$self" stands for the bound instance and "/" closes the positional-only part. Since nothing but
// $self precedes it, inspect shows name and sheet_state as ordinary parameters, with the default
// written as Python source, 'visible'.
inline constexpr char add_sheet[] =
    "add_sheet($self, /, name, sheet_state='visible')\n--\n\n"
    "Append a new empty sheet and return it.\n\n"
    "Neither text is checked: names may repeat or be empty, and any state text\n"
    "is stored as given.\n\n"
    "Raises TypeError for a non-str name or sheet_state; nothing is added then.";

// By the naming rule stated here, copying into a book that already holds two sheets gives "Sheet
// 3", whatever the source sheet was called.
inline constexpr char copy_sheet[] =
    "copy_sheet($self, /, sheet)\n--\n\n"
    "Append a copy of `sheet` (from this or any other book or service) and return it.\n\n"
    "The copy is named \"Sheet N\", N being its 1-based position in this book. State,\n"
    "merged ranges and row and column sizes are copied; the cells and comments\n"
    "present now are shared, so an edit to one of them shows in both sheets, while\n"
    "cells, comments and sizes added later belong to one sheet only.\n\n"
    "Raises TypeError when `sheet` is not a Sheet.";

// The OverflowError bounds are the signed 32-bit range. By the stated rule, idx -1 gives None
// rather than the last sheet, unlike Python list indexing. The same wording recurs for the service
// and the Finder, so keep the three in step.
inline constexpr char get_sheet_index[] =
    "get_sheet_index($self, /, idx)\n--\n\n"
    "Return the sheet at 0-based position `idx`, or None when idx is negative or\n"
    "past the end (there is no counting from the end).\n\n"
    "Raises TypeError for a non-int, OverflowError outside -2147483648..2147483647.";

// The first match is what is returned, and add_sheet's text allows repeated names, so a later
// sheet with the same name is never reached through this call.
inline constexpr char get_sheet_name[] =
    "get_sheet_name($self, /, name)\n--\n\n"
    "Return the first sheet whose name equals `name` exactly (case-sensitive), or None.\n\n"
    "Raises TypeError for a non-str name.";

// NaN and infinities become null because JSON has no literal for them. to_dict is described as
// json.loads of this output, so a change to the document shape here also changes what to_dict is
// said to return.
inline constexpr char to_json[] =
    "to_json($self, /)\n--\n\n"
    "Return the workbook as one compact JSON document (a str).\n\n"
    "The document is {\"sheets\": [...]}, in book order; each sheet holds its name,\n"
    "state, merged ranges, cells sorted by row, then column, row and column sizes\n"
    "and comments. Numbers that are NaN or infinite are written as null.\n\n"
    "Raises RuntimeError when the writer fails.";

// The row and column limits named here, 1048576 and 16384, are also the defaults of
// get_cells_by_range. The accepted states are a subset of what set_sheet_state and add_sheet store
// unchecked, so a book can hold a state that this export refuses.
inline constexpr char to_xlsx[] =
    "to_xlsx($self, /)\n--\n\n"
    "Return the workbook as an .xlsx file (bytes), with the interpreter lock released.\n\n"
    "Every sheet in book order with its name and state; texts through the shared\n"
    "strings, numbers, booleans, dates (as serial numbers in a date format), formulas\n"
    "(with the cell's value cached), styles (a number indexes the stylesheet's cell\n"
    "formats, any other text names one of its cell styles), merged ranges, comments,\n"
    "row and column sizes, hidden flags and outline levels. Hidden values are not\n"
    "written. A book read from a file keeps the parts of the file the model does not\n"
    "hold. The same book gives the same bytes.\n\n"
    "Raises tablomir.XlsxError, naming the sheet or cell, for what the format cannot\n"
    "hold: cells, sizes or comments outside rows 1 to 1048576 and columns 1 to 16384,\n"
    "a sheet name the format refuses or used twice ignoring case, a state outside\n"
    "visible, hidden and veryHidden, overlapping merged ranges, and the like.";

// Defined by reference to to_json, so its raises sentence adds only what json.loads itself may
// raise.
inline constexpr char to_dict[] =
    "to_dict($self, /)\n--\n\n"
    "Return the workbook document as Python objects, as json.loads(self.to_json()).\n\n"
    "Raises RuntimeError as to_json() does; errors of the json module pass through.";

// There is no "$self" in the signature, because the method is called through the class and takes
// only `data`. XlsxError is presented as a ValueError, so callers catching ValueError also catch
// it.
inline constexpr char from_xlsx[] =
    "from_xlsx(data)\n--\n\n"
    "Return a new Book with every worksheet of the .xlsx workbook in `data`, in\n"
    "workbook order.\n\n"
    "`data` is any object with the buffer protocol (bytes, bytearray, memoryview,\n"
    "mmap); it is read with the interpreter lock released. Each sheet gets its name\n"
    "and state, its cells (values, formulas with a leading \"=\", data types and\n"
    "style indexes as text), merged ranges, row heights, column widths, hidden\n"
    "rows and columns, outline levels, its default sizes and its comments.\n\n"
    "Raises XlsxError (a ValueError) for anything that is not a readable workbook,\n"
    "naming the part of the file and the position; TypeError when `data` has no\n"
    "buffer.";

}  // namespace book

namespace service {

// The text says the object is returned unchanged and never used, so it describes identity ("the
// very same object"), not a copy.
inline constexpr char conn_db[] =
    "object: the `conn_db` given to the constructor, the very same object; the\n"
    "module never uses it. Read-only.";

// The service texts mirror the book ones and point to Book.* for the details. A change to a Book
// text may need the matching service text changed too.
inline constexpr char sheets[] =
    "list of Sheet: every sheet of the service's book, in the order added.\n"
    "Read-only; each read makes new Sheet objects that share the book's sheets.";

// The registered name begins with an underscore, so the signature must too. A signature reading
// "add_sheet(" here would not be recognised as a signature and would show up as plain docstring
// text.
inline constexpr char add_sheet[] =
    "_add_sheet($self, /, name, sheet_state='visible')\n--\n\n"
    "Append a new empty sheet to the service's book and return it, as Book.add_sheet.\n\n"
    "Raises TypeError for a non-str name or sheet_state; nothing is added then.";

inline constexpr char copy_sheet[] =
    "_copy_sheet($self, /, sheet)\n--\n\n"
    "Append a copy of `sheet` to the service's book and return it, as Book.copy_sheet:\n"
    "named \"Sheet N\" after its 1-based position, sharing the source's cells and comments.\n\n"
    "Raises TypeError when `sheet` is not a Sheet.";

inline constexpr char get_sheet_name[] =
    "_get_sheet_name($self, /, name)\n--\n\n"
    "Return the first sheet of the service's book whose name equals `name` exactly,\n"
    "or None, as Book.get_sheet_name.\n\n"
    "Raises TypeError for a non-str name.";

inline constexpr char get_sheet_index[] =
    "_get_sheet_index($self, /, idx)\n--\n\n"
    "Return the sheet of the service's book at 0-based position `idx`, or None when\n"
    "idx is negative or past the end, as Book.get_sheet_index.\n\n"
    "Raises TypeError for a non-int, OverflowError outside -2147483648..2147483647.";

inline constexpr char to_json[] =
    "to_json($self, /)\n--\n\n"
    "Return the service's book as one compact JSON document (a str), as Book.to_json.\n\n"
    "Raises RuntimeError when the writer fails.";

inline constexpr char to_xlsx[] =
    "to_xlsx($self, /)\n--\n\n"
    "Return the service's book as an .xlsx file (bytes), as Book.to_xlsx.\n\n"
    "Raises tablomir.XlsxError, naming the sheet or cell, for what the format cannot hold.";

inline constexpr char to_dict[] =
    "to_dict($self, /)\n--\n\n"
    "Return the service's book document as Python objects, as json.loads(self.to_json()).\n\n"
    "Raises RuntimeError as to_json() does; errors of the json module pass through.";

// Unlike the other service methods, `sheets` sits before the "/", so it is positional-only, and
// **kwargs collects any keywords. This name has no leading underscore, unlike _fmt_0 below.
inline constexpr char summary_0[] =
    "summary_0($self, sheets, /, **kwargs)\n--\n\n"
    "Hook for a subclass to implement, given a list of sheets and any keywords.\n\n"
    "The base version checks that `sheets` is a list and does nothing else.\n\n"
    "Raises TypeError when `sheets` is not a list, NotImplementedError otherwise.";

// Only $self precedes "/", and everything else must arrive through **kwargs. That is why a
// positional argument is described as a TypeError rather than reaching the hook.
inline constexpr char fmt_0[] =
    "_fmt_0($self, /, **kwargs)\n--\n\n"
    "Hook for a subclass to implement, given keyword arguments only.\n\n"
    "Raises NotImplementedError in the base version (TypeError for a positional argument).";

}  // namespace service

// ---- Sheet and ReadableSheet ----

namespace sheet {

// Settable, unlike sheet_state below, which changes only through set_sheet_state.
inline constexpr char name[] =
    "str: the sheet's name. Settable to any str (names may repeat or be empty);\n"
    "TypeError for a non-str.";

inline constexpr char sheet_state[] =
    "str: the state text, \"visible\" unless changed. Read-only; see set_sheet_state().";

// For example, cells at rows 2 and 7 give 7, whatever the order in which they were added.
inline constexpr char max_row[] = "int: the largest row holding a cell, 0 for a sheet without cells. Read-only.";

inline constexpr char max_column[] =
    "int: the largest column holding a cell, 0 for a sheet without cells. Read-only.";

// Each read builds new objects, so two reads never give the identical Cell, while an edit through
// either one shows in the sheet.
inline constexpr char cells[] =
    "list of Cell: every cell of the sheet, sorted by row, then column. Read-only;\n"
    "each read makes new Cell objects that share the sheet's records.";

// The tuple order is rows first and then columns, as bounds pairs (start_row, end_row, start_col,
// end_col), not two (row, col) corners. It matches the argument order of add_merge_cells.
inline constexpr char merge_cells[] =
    "list of (start_row, end_row, start_col, end_col) tuples: the merged ranges in\n"
    "the order added. Read-only; a copy.";

inline constexpr char comments[] =
    "list of Comment: the comments in the order added. Read-only; each read makes\n"
    "new Comment objects that share the sheet's comments.";

inline constexpr char set_sheet_state[] =
    "set_sheet_state($self, /, state)\n--\n\n"
    "Replace the sheet's state text (for example \"visible\" or \"hidden\"); any str is\n"
    "stored as given.\n\n"
    "Raises TypeError for a non-str state.";

inline constexpr char cell[] =
    "cell($self, /, row, col, value=None)\n--\n\n"
    "Return the cell at (row, col), creating it when missing.\n\n"
    "With `value`, the text is classified (\"12\" integer, \"12.5\" number, \"true\" or\n"
    "\"FALSE\" bool, \"2024-01-31 13:45:00\" date-time, \"\" empty, anything else text)\n"
    "and stored; the formula is removed and data_type follows the value. Without\n"
    "`value` (or with None) the value is kept and a cell without a formula gets\n"
    "data_type \"s\". The Cell returned shares the sheet's record.\n\n"
    "Raises OverflowError for a row outside 0..4294967295 or a column outside\n"
    "0..65535, TypeError for a non-int coordinate or a value neither str nor None.";

// An absent cell gives "" here, whereas find_value_by_coords gives None for the same case. Both
// texts state this difference, so keep them consistent.
inline constexpr char get_value_cell[] =
    "get_value_cell($self, /, row, col)\n--\n\n"
    "Return the display text of the value at (row, col); \"\" when no cell is there.\n"
    "Creates nothing.\n\n"
    "Raises OverflowError for a row outside 0..4294967295 or a column outside\n"
    "0..65535, TypeError for a non-int coordinate.";

// The argument order, rows before columns, is the same as the tuple order read back from
// merge_cells.
inline constexpr char add_merge_cells[] =
    "add_merge_cells($self, /, start_row, end_row, start_col, end_col)\n--\n\n"
    "Append the merged range (start_row, end_row, start_col, end_col) to merge_cells.\n\n"
    "Stored as given: nothing checks the order of the bounds, overlaps, repeats or\n"
    "the cells. The sheet object is claimed exclusively for the call.\n\n"
    "Raises OverflowError for a row outside 0..4294967295 or a column outside\n"
    "0..65535, TypeError for a non-int; nothing is stored then.";

// The order is text first, then author, while the Comment properties list author before text.
// Hence the explicit warning in the text.
inline constexpr char add_comment[] =
    "add_comment($self, /, row, col, text, author)\n--\n\n"
    "Append a comment with body `text` by `author` for the cell at (row, col).\n\n"
    "The cell need not exist; a cell may have several comments. Note that text\n"
    "comes before author. The sheet object is claimed exclusively for the call.\n\n"
    "Raises OverflowError for a row outside 0..4294967295 or a column outside\n"
    "0..65535, TypeError for a non-int coordinate or a non-str text or author.";

// The entry created here is not hidden, mirroring set_hidden_row below, which creates an entry
// with a height.
inline constexpr char set_height_row[] =
    "set_height_row($self, /, row_num, val)\n--\n\n"
    "Set the height of row `row_num` to the float `val` (any value, NaN included),\n"
    "creating the row's entry (not hidden) when missing.\n\n"
    "Raises OverflowError for a row outside 0..4294967295, TypeError for a non-int\n"
    "row or a val without a float conversion.";

// A new entry gets height 20.0, the same as DEFAULT_ROW_HEIGHT named in get_height_by_row, so
// hiding a row never sized leaves its reported height unchanged.
inline constexpr char set_hidden_row[] =
    "set_hidden_row($self, /, row_num, val)\n--\n\n"
    "Set whether row `row_num` is hidden, creating the row's entry (height 20.0)\n"
    "when missing.\n\n"
    "Raises OverflowError for a row outside 0..4294967295, TypeError for a non-int\n"
    "row or a val other than True or False (a numpy bool is accepted, 0 and 1 not).";

inline constexpr char set_width_column[] =
    "set_width_column($self, /, col_num, val)\n--\n\n"
    "Set the width of column `col_num` to the float `val` (any value, NaN included),\n"
    "creating the column's entry (not hidden) when missing.\n\n"
    "Raises OverflowError for a column outside 0..65535, TypeError for a non-int\n"
    "column or a val without a float conversion.";

// A new entry gets width 22.5, equal to DEFAULT_COLUMN_WIDTH in get_width_by_column; keep the two
// numbers together if either changes.
inline constexpr char set_hidden_column[] =
    "set_hidden_column($self, /, col_num, val)\n--\n\n"
    "Set whether column `col_num` is hidden, creating the column's entry (width\n"
    "22.5) when missing.\n\n"
    "Raises OverflowError for a column outside 0..65535, TypeError for a non-int\n"
    "column or a val other than True or False (a numpy bool is accepted, 0 and 1 not).";

inline constexpr char get_height_by_row[] =
    "get_height_by_row($self, /, row_num)\n--\n\n"
    "Return the height of row `row_num` (a float); DEFAULT_ROW_HEIGHT (20.0) for a\n"
    "row whose height was never set.\n\n"
    "Raises OverflowError for a row outside 0..4294967295, TypeError for a non-int.";

inline constexpr char get_hidden_by_row[] =
    "get_hidden_by_row($self, /, row_num)\n--\n\n"
    "Return whether row `row_num` is hidden; False for a row never set.\n\n"
    "Raises OverflowError for a row outside 0..4294967295, TypeError for a non-int.";

inline constexpr char get_width_by_column[] =
    "get_width_by_column($self, /, col_num)\n--\n\n"
    "Return the width of column `col_num` (a float); DEFAULT_COLUMN_WIDTH (22.5) for\n"
    "a column whose width was never set.\n\n"
    "Raises OverflowError for a column outside 0..65535, TypeError for a non-int.";

inline constexpr char get_hidden_by_column[] =
    "get_hidden_by_column($self, /, col_num)\n--\n\n"
    "Return whether column `col_num` is hidden; False for a column never set.\n\n"
    "Raises OverflowError for a column outside 0..65535, TypeError for a non-int.";

// Worked from the stated rule: idx 2 with amount 3 removes rows 2, 3 and 4, and a cell at row 7
// moves to row 4. A comment on row 7 stays at row 7, because comments keep their numbers.
inline constexpr char delete_rows[] =
    "delete_rows($self, /, idx, amount)\n--\n\n"
    "Delete the cells of rows idx to idx + amount - 1 and move the cells below the\n"
    "band up by `amount`.\n\n"
    "Moved cells get their new row, also in existing Cell objects; deleted cells\n"
    "leave the sheet (their Cell objects no longer reach it). A band running past\n"
    "the last row ends there. Merged ranges, comments and row sizes keep their numbers.\n\n"
    "Raises OverflowError for an argument outside 0..4294967295, TypeError for a\n"
    "non-int; the sheet is unchanged then.";

// Both idx and amount are column numbers here, so each is bounded by 0..65535. In delete_rows, by
// contrast, both use the 32-bit row range.
inline constexpr char delete_cols[] =
    "delete_cols($self, /, idx, amount)\n--\n\n"
    "Delete the cells of columns idx to idx + amount - 1 and move the cells right of\n"
    "the band left by `amount`.\n\n"
    "Moved cells get their new column, also in existing Cell objects; deleted cells\n"
    "leave the sheet (their Cell objects no longer reach it). A band running past\n"
    "the last column ends there. Merged ranges, comments and column sizes keep their\n"
    "numbers.\n\n"
    "Raises OverflowError for an argument outside 0..65535, TypeError for a non-int;\n"
    "the sheet is unchanged then.";

// The defaults are the .xlsx sheet limits, so a call without arguments leaves out cells at row 0
// or column 0, and any beyond those limits, even though cell() accepts such coordinates.
inline constexpr char get_cells_by_range[] =
    "get_cells_by_range($self, /, start_row=None, end_row=None, start_col=None, end_col=None)\n--\n\n"
    "Return the cells inside a rectangle, sorted by row, then column.\n\n"
    "Both ends are inclusive. A bound omitted or None takes its default: start_row 1,\n"
    "end_row 1048576, start_col 1, end_col 16384 (so row 0 and column 0 lie outside).\n"
    "A start after its end gives []. The Cell objects share the sheet's records;\n"
    "the interpreter lock is held throughout.\n\n"
    "Raises OverflowError for a row outside 0..4294967295 or a column outside\n"
    "0..65535, TypeError for a bound neither int nor None.";

}  // namespace sheet

namespace readable_sheet {

// Read-only, unlike Sheet.name: a ReadableSheet keeps its name as described.
inline constexpr char name[] = "str: the sheet's name, as described. Read-only.";

inline constexpr char sheet_state[] = "str: the state text, as described. Read-only.";

inline constexpr char cells[] =
    "list of ReadableCell: every cell of the sheet, sorted by row, then column.\n"
    "Read-only; each read makes new objects that share the sheet's records.";

inline constexpr char merge_cells[] =
    "list of (start_row, end_row, start_col, end_col) tuples: the merged ranges in\n"
    "the order described. Read-only; a copy.";

// Unlike Sheet.get_value_cell, the text does not say "Creates nothing", since a ReadableSheet
// offers no way to create cells.
inline constexpr char get_value_cell[] =
    "get_value_cell($self, /, row, col)\n--\n\n"
    "Return the display text of the value at (row, col); \"\" when no cell is there.\n\n"
    "Raises OverflowError for a row outside 0..4294967295 or a column outside\n"
    "0..65535, TypeError for a non-int coordinate.";

// This differs from Sheet.get_cells_by_range only in its last sentence: here the interpreter lock
// is released while the cells are gathered.
inline constexpr char get_cells_by_range[] =
    "get_cells_by_range($self, /, start_row=None, end_row=None, start_col=None, end_col=None)\n--\n\n"
    "Return the cells inside a rectangle, sorted by row, then column.\n\n"
    "Both ends are inclusive. A bound omitted or None takes its default: start_row 1,\n"
    "end_row 1048576, start_col 1, end_col 16384 (so row 0 and column 0 lie outside).\n"
    "A start after its end gives []. The ReadableCell objects share the sheet's\n"
    "records; the interpreter lock is released while the cells are gathered.\n\n"
    "Raises OverflowError for a row outside 0..4294967295 or a column outside\n"
    "0..65535, TypeError for a bound neither int nor None.";

}  // namespace readable_sheet

// ---- the searches of Sheet and ReadableSheet ----
// Each text describes the search; search.cpp adds, per class, how the cells
// are visited, the interpreter lock and the class of the cells returned,
// then `raises`.

namespace search {

// A search text in two parts. Plain pointers to literals keep this aggregate usable for the
// constexpr constants below.
struct Text {
    // The description only: no signature line and no raises sentence.
    const char* help;
    // The closing sentence, beginning "Raises". Three pairs of searches share the constants below
    // instead of repeating the wording.
    const char* raises;
};

// Shared by find_cell_by_coords and find_value_by_coords, which take the same row and col
// arguments.
inline constexpr const char* kCoordinateRaises =
    "Raises OverflowError for a row outside 0..4294967295 or a column outside\n"
    "0..65535, TypeError for a non-int.";

inline constexpr const char* kRegexRaises =
    "Raises TypeError for a non-str regex, RuntimeError (with the pattern engine's\n"
    "message) for a pattern that does not compile.";

// Names before_regex first, so when both patterns are bad, it is before_regex's error that the
// text promises.
inline constexpr const char* kAnchorRaises =
    "Raises TypeError for a non-str pattern, RuntimeError (with the pattern engine's\n"
    "message) when before_regex, then after_regex, does not compile.";

inline constexpr Text find_cell_by_coords{
    "Return the cell at (row, col), or None when there is none.",
    kCoordinateRaises,
};

inline constexpr Text find_value_by_coords{
    "Return the display text of the value of the cell at (row, col), or None when\n"
    "no cell is there (where get_value_cell gives \"\").",
    kCoordinateRaises,
};

// With "(?i)" placed before the user's pattern, "total" matches a cell shown "TOTAL 12" as well as
// "subtotal", since matching is unanchored.
inline constexpr Text find_cell_by_regex{
    "Return the first cell whose display text contains a match of `regex`, or None.\n\n"
    "The pattern is compiled as \"(?i)\" + regex: matching is case-insensitive unless\n"
    "the pattern turns the flag off, and unanchored. A match attempt exceeding the\n"
    "backtracking limit counts as no match.",
    kRegexRaises,
};

// The stripping applies to both sides, so a value of " 42 " finds a cell shown "42".
inline constexpr Text find_cell_by_str{
    "Return the first cell whose display text, stripped of surrounding white space,\n"
    "equals `value` stripped the same way, or None.\n\n"
    "The comparison is exact and case-sensitive: \"True\" does not find a bool cell\n"
    "(shown \"true\"), while \"42\" finds both the integer 42 and the number 42.0.",
    "Raises TypeError for a non-str value.",
};

// Column letters count from A as 1, so "AA10" names row 10, column 27, just as "B3" names column
// 2.
inline constexpr Text find_cell_by_letter{
    "Return the cell at the cell reference `letter`, or None.\n\n"
    "\"B3\", \"b3\" and \"$B$3\" all name row 3, column 2: one to three column letters\n"
    "and the row digits, each optionally after \"$\". A text naming no coordinate\n"
    "finds nothing.",
    "Raises TypeError for a non-str letter.",
};

inline constexpr Text find_cells_by_regex{
    "Return every cell whose display text contains a match of `regex` ([] for none).\n\n"
    "The pattern is compiled as \"(?i)\" + regex: matching is case-insensitive unless\n"
    "the pattern turns the flag off, and unanchored. A match attempt exceeding the\n"
    "backtracking limit counts as no match.",
    kRegexRaises,
};

// There is no example here; find_cell_by_str above gives the "True" and "42" cases, which apply
// equally to this list form.
inline constexpr Text find_cells_by_str{
    "Return every cell whose display text, stripped of surrounding white space,\n"
    "equals `value` stripped the same way ([] for none). The comparison is exact and\n"
    "case-sensitive.",
    "Raises TypeError for a non-str value.",
};

// col_stop is inclusive, so col_stop 3 keeps a match in column 3 but drops one in column 4.
inline constexpr Text find_cells_for_rows_by_regex{
    "Return every cell in a column up to `col_stop` (inclusive) whose display text\n"
    "contains a match of `regex` ([] for none).\n\n"
    "Patterns as in find_cells_by_regex: \"(?i)\" + regex, unanchored; a match attempt\n"
    "exceeding the backtracking limit counts as no match.",
    "Raises TypeError for a non-str regex or a non-int col_stop, OverflowError for a\n"
    "col_stop outside 0..65535, RuntimeError for a pattern that does not compile.",
};

// The mirror of find_cells_for_rows_by_regex with rows and columns swapped, hence the 32-bit range
// for row_stop.
inline constexpr Text find_cells_for_cols_by_regex{
    "Return every cell in a row up to `row_stop` (inclusive) whose display text\n"
    "contains a match of `regex` ([] for none).\n\n"
    "Patterns as in find_cells_by_regex: \"(?i)\" + regex, unanchored; a match attempt\n"
    "exceeding the backtracking limit counts as no match.",
    "Raises TypeError for a non-str regex or a non-int row_stop, OverflowError for a\n"
    "row_stop outside 0..4294967295, RuntimeError for a pattern that does not compile.",
};

// Traced by the stated rule: cells shown "begin", "begin", "end", "begin" give [first begin, end,
// last begin]. The second "begin" is skipped because a section is already open, and the list ends
// with an opening anchor.
inline constexpr Text find_cells_multi_regex{
    "Return the anchor cells of the sections that `before_regex` opens and\n"
    "`after_regex` closes ([] for none).\n\n"
    "A cell matching before_regex opens a section when none is open; else a cell\n"
    "matching after_regex closes the open one. Sections do not nest. The list\n"
    "alternates opening and closing anchors and ends with an opening one when the\n"
    "last section stays open. Patterns as in find_cells_by_regex.",
    kAnchorRaises,
};

// For example, anchors at rows 4 and 9 give every cell of rows 4 through 9 in all columns. An open
// anchor at row 4 with no closing one gives rows 4 to the last row.
inline constexpr Text find_cells_between_regex{
    "Return every cell, all columns, in the rows of the first section that\n"
    "`before_regex` opens and `after_regex` closes, anchor rows included.\n\n"
    "Sections are found as in find_cells_multi_regex; later sections are ignored.\n"
    "Without an opening anchor the result is []; a section never closed runs to\n"
    "the last row.",
    kAnchorRaises,
};

// Rows only; columns are not limited, so this is get_cells_by_range with its column bounds left
// open, minus that method's default row limits.
inline constexpr Text find_cells_range_rows{
    "Return every cell whose row lies in start_row..end_row, both inclusive\n"
    "([] when start_row > end_row).",
    "Raises OverflowError for a row outside 0..4294967295, TypeError for a non-int.",
};

inline constexpr Text find_cells_range_cols{
    "Return every cell whose column lies in start_col..end_col, both inclusive\n"
    "([] when start_col > end_col).",
    "Raises OverflowError for a column outside 0..65535, TypeError for a non-int.",
};

// Worked from the stated rule: rows [5, 5, 9] with a cell only at row 5 give one text, not two and
// not three.
inline constexpr Text find_values_by_col_rows{
    "Return the display texts of the cells in column `col` whose row occurs in\n"
    "`rows`, in the order the cells are visited, not that of `rows`.\n\n"
    "A row without a cell contributes nothing and a repeated row nothing more, so\n"
    "the list does not tell which text came from which row.",
    "Raises TypeError for a non-int col, for rows given as a str or a non-sequence\n"
    "or holding a non-int; OverflowError for a number out of range.",
};

inline constexpr Text find_values_by_row_cols{
    "Return the display texts of the cells in row `row` whose column occurs in\n"
    "`cols`, in the order the cells are visited, not that of `cols`.\n\n"
    "A column without a cell contributes nothing and a repeated column nothing more,\n"
    "so the list does not tell which text came from which column.",
    "Raises TypeError for a non-int row, for cols given as a str or a non-sequence\n"
    "or holding a non-int; OverflowError for a number out of range.",
};

}  // namespace search

// ---- Cell and ReadableCell ----

namespace cell {

// Read-only here, yet it changes when delete_rows moves the cell, so a stored value can go stale.
inline constexpr char row[] = "int: the cell's row. Read-only; delete_rows renumbers it.";

inline constexpr char column[] = "int: the cell's column. Read-only; delete_cols renumbers it.";

// Column 0 has no letters, so row 3 column 0 reads "3".
inline constexpr char letter[] =
    "str: the cell reference, column letters then row, such as \"B3\" (column 0 gives\n"
    "the row digits alone). Read-only.";

// Setting a value goes through the same classification as Sheet.cell; set_value_string below is
// the way to store text such as "007" unclassified.
inline constexpr char value[] =
    "str: the display text of the value, such as \"\", \"true\", \"42\", \"1.5\" or\n"
    "\"2024-01-31 13:45:00\". Setting a str classifies it as Sheet.cell does, removes\n"
    "the formula and sets data_type; TypeError for a non-str.";

// None is rejected, so this setter cannot clear a formula. By the value text above, setting value
// removes it.
inline constexpr char formula[] =
    "str or None: the formula text. Setting a str stores it and sets data_type \"f\",\n"
    "leaving the value; TypeError for a non-str (None included).";

// The export key "style_id" is the same key ReadableCell.style reads from a description, so an
// exported cell's style is read back by that name.
inline constexpr char style[] =
    "str or None: the style identifier, exported as \"style_id\". Setting a str\n"
    "replaces it and nothing else; TypeError for a non-str (None included).";

// "n" covers both numbers and integers; is_value_numeric and is_value_integer tell them apart.
inline constexpr char data_type[] =
    "str: \"s\" text or empty, \"n\" number or integer, \"b\" bool, \"d\" date-time, \"f\"\n"
    "formula. Read-only; value writes and the formula setter set it.";

// "Exported" refers to the JSON document: the to_xlsx text says hidden values are not written to
// the file.
inline constexpr char hidden_value[] =
    "str or None: a free text exported with the cell; nothing interprets it.\n"
    "Setting a str replaces it; TypeError for a non-str (None included).";

// Both conditions are required, so a cell whose data_type was changed by a later value write
// reports False even if a formula is still present.
inline constexpr char is_formula[] = "bool: a formula is present and data_type is \"f\". Read-only.";
inline constexpr char is_value_bool[] = "bool: the value is a bool. Read-only.";
// An integer value gives False here even though its data_type is "n", the same as for a number.
inline constexpr char is_value_numeric[] =
    "bool: the value is a number (a float); an integer gives False. Read-only.";
inline constexpr char is_value_integer[] = "bool: the value is a 32-bit integer. Read-only.";
inline constexpr char is_value_datetime[] = "bool: the value is a date-time. Read-only.";
inline constexpr char is_value_empty[] = "bool: the value is empty. Read-only.";

inline constexpr char set_value_number[] =
    "set_value_number($self, /, value)\n--\n\n"
    "Store `value` as a number (a float): data_type \"n\", formula removed.\n\n"
    "Accepts a float, an int or an object with __float__ or __index__.\n\n"
    "Raises TypeError for anything else (a str included), OverflowError for an int\n"
    "too large for a float.";

// The range is the signed 32-bit range, the same as is_value_integer's "32-bit integer".
inline constexpr char set_value_integer[] =
    "set_value_integer($self, /, value)\n--\n\n"
    "Store `value` as a 32-bit integer: data_type \"n\", formula removed.\n\n"
    "Raises TypeError for a non-int, OverflowError outside -2147483648..2147483647.";

inline constexpr char set_value_bool[] =
    "set_value_bool($self, /, value)\n--\n\n"
    "Store `value` as a bool: data_type \"b\", formula removed.\n\n"
    "Raises TypeError for anything but True or False (a numpy bool is accepted, 0\n"
    "and 1 are not).";

// An aware datetime is rejected rather than converted, so callers must drop or apply tzinfo
// themselves.
inline constexpr char set_value_datetime[] =
    "set_value_datetime($self, /, value)\n--\n\n"
    "Store a naive datetime.datetime as a date-time, microseconds included:\n"
    "data_type \"d\", formula removed.\n\n"
    "Raises TypeError for anything but a datetime.datetime (a date included), and\n"
    "for one with tzinfo.";

// By the stated rule, "007" keeps its zeros here, whereas through Cell.value or Sheet.cell it
// would be classified as the integer 7.
inline constexpr char set_value_string[] =
    "set_value_string($self, /, value)\n--\n\n"
    "Store the str `value` as text without classifying it (\"007\" stays \"007\"):\n"
    "data_type \"s\", formula removed.\n\n"
    "Raises TypeError for a non-str.";

}  // namespace cell

namespace readable_cell {

inline constexpr char row[] = "int: the cell's row. Read-only.";
inline constexpr char column[] = "int: the cell's column. Read-only.";

inline constexpr char value[] =
    "str: the display text of the value, such as \"\", \"true\", \"42\", \"1.5\" or\n"
    "\"2024-01-31 13:45:00\". Read-only.";

inline constexpr char formula[] = "str or None: the formula, as described. Read-only.";

inline constexpr char style[] = "str or None: the style, read from the description's \"style_id\". Read-only.";

// The type is taken as described rather than derived from the value, so a description may give a
// data_type that disagrees with its value.
inline constexpr char data_type[] =
    "str: the data type exactly as described; it is not derived from the value.\n"
    "Read-only.";

}  // namespace readable_cell

// ---- Comment ----

namespace comment {

// Comment objects share the sheet's comments, which is why a change here shows in the sheet and
// its export.
inline constexpr char author[] =
    "str: the author's name. Settable to a str; the change shows in the sheet and\n"
    "its export. TypeError for a non-str.";

inline constexpr char text[] =
    "str: the comment's body. Settable to a str; the change shows in the sheet and\n"
    "its export. TypeError for a non-str.";

// The order is (row, column), the same as the argument order of Sheet.add_comment.
inline constexpr char coordinate[] = "(int, int): the commented cell as (row, column). Read-only.";
inline constexpr char row[] = "int: the commented cell's row. Read-only.";
inline constexpr char column[] = "int: the commented cell's column. Read-only.";

}  // namespace comment

// ---- Finder ----

namespace finder {

// Read-only, and there is no adding method, so a Finder's sheets are fixed once it is built.
inline constexpr char sheets[] =
    "list of ReadableSheet: every sheet, in the order described. Read-only; each\n"
    "read makes new objects that share the finder's sheets.";

inline constexpr char get_sheet_index[] =
    "get_sheet_index($self, /, idx)\n--\n\n"
    "Return the sheet at 0-based position `idx`, or None when idx is negative or\n"
    "past the end (there is no counting from the end).\n\n"
    "Raises TypeError for a non-int, OverflowError outside -2147483648..2147483647.";

inline constexpr char find_sheet_by_name[] =
    "find_sheet_by_name($self, /, name)\n--\n\n"
    "Return the first sheet whose name equals `name` exactly (case-sensitive), or None.\n\n"
    "Raises TypeError for a non-str name.";

// Unlike the cell searches, no "(?i)" prefix is added, so "sales" does not find a sheet named
// "Sales Q1" unless the pattern adds the flag.
inline constexpr char find_sheet_by_regex[] =
    "find_sheet_by_regex($self, /, pattern)\n--\n\n"
    "Return the first sheet whose name contains a match of `pattern`, or None.\n\n"
    "Unlike the cell searches, the pattern is used as written: matching is\n"
    "case-sensitive unless it says \"(?i)\". A match attempt exceeding the\n"
    "backtracking limit counts as no match.\n\n"
    "Raises TypeError for a non-str pattern, RuntimeError (with the pattern engine's\n"
    "message) for a pattern that does not compile.";

// Order and repeats do not matter: ["A", "A", "C"] selects the same sheets as ["C", "A"].
inline constexpr char get_sheets_with_names[] =
    "get_sheets_with_names($self, /, name_list)\n--\n\n"
    "Return the sheets whose name equals one of the texts of `name_list`, in finder\n"
    "order; the order and repeats of name_list do not matter.\n\n"
    "Raises TypeError when name_list is a str, not a sequence, or holds a non-str.";

// The complement of get_sheets_with_names for the same list; the two results together give every
// sheet once.
inline constexpr char get_sheets_without_names[] =
    "get_sheets_without_names($self, /, name_list)\n--\n\n"
    "Return the sheets whose name equals none of the texts of `name_list`, in finder\n"
    "order; an empty name_list gives every sheet.\n\n"
    "Raises TypeError when name_list is a str, not a sequence, or holds a non-str.";

// A ReadableSheet gets fewer pieces than a Book sheet from Book.from_xlsx: no sizes, hidden flags
// or comments are listed here.
inline constexpr char from_xlsx[] =
    "from_xlsx(data)\n--\n\n"
    "Return a new Finder of the worksheets of the .xlsx workbook in `data`, in\n"
    "workbook order, read with the interpreter lock released.\n\n"
    "`data` is any object with the buffer protocol (bytes, bytearray, memoryview,\n"
    "mmap). Each ReadableSheet holds its sheet's name, state, merged ranges and\n"
    "cells (values, formulas, data types and style indexes as text).\n\n"
    "Raises XlsxError (a ValueError) for anything that is not a readable workbook,\n"
    "naming the part of the file and the position; TypeError when `data` has no\n"
    "buffer.";

}  // namespace finder

namespace pickle {

inline constexpr const char* reduce =
    "__reduce__($self, /)\n--\n\n"
    "Support for pickle and copy: the function that rebuilds this object and its arguments.";
// Protocol 5 is the first that supports out-of-band buffers through pickle.PickleBuffer; with
// lower protocols, this text leaves the arrays in the usual arguments.
inline constexpr const char* reduce_ex =
    "__reduce_ex__($self, protocol, /)\n--\n\n"
    "Support for pickle and copy: the function that rebuilds this object and its arguments; from\n"
    "protocol 5 on, the large arrays of cells as out-of-band buffers (pickle.PickleBuffer).";
// Carries the __reduce_ex__ signature line, so it is recognised only when registered under that
// name. It points to Book as the object to pickle.
inline constexpr const char* refuse =
    "__reduce_ex__($self, protocol, /)\n--\n\n"
    "Raises TypeError: this object is a live handle into its book; pickle the Book instead.";

}  // namespace pickle

}  // namespace tablomir::py::docs
