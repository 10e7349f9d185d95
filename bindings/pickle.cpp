// Pickling: the reductions and the functions that rebuild objects from them.

#include "pickle.hpp"

#include "args.hpp"
#include "calls.hpp"

#include <array>
#include <cstring>

#include "../engine/image.hpp"

namespace tablomir::py::pickling {

namespace {

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// Arrays at least this long go out of band from protocol 5 on; smaller
// ones cost less as bytes in the pickle.
constexpr size_t kOutOfBand = 16 * 1024;

// ---- a read-only view of one array of columns, for PickleBuffer ----

struct ArrayView {
    // Holding the handle keeps the memory that bytes points into valid for as long as this view
    // object exists.
    ColumnsHandle columns;  // keeps the bytes alive
    std::span<const std::byte> bytes;
};

// Exports the span as read-only (the 1 argument) with self as the exporter, so every buffer taken
// from it holds a reference to this object and, through it, to the columns. The const_cast exists
// only because Py_buffer takes a non-const pointer.
int array_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    const ArrayView& a = handle_of<ArrayView>(self);
    return PyBuffer_FillInfo(view, self, const_cast<std::byte*>(a.bytes.data()), Py_ssize_t(a.bytes.size()), 1,
                             flags);
}

// Deallocation destroys the ArrayView and so releases its columns handle; the buffer protocol is
// the type's only behaviour.
PyType_Slot array_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<ArrayView>)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(array_getbuffer)},
    {0, nullptr},
};

// Python code cannot instantiate the type; its objects are made only by array_object.
PyType_Spec array_spec = {"tablomir.readable._ColumnArray", sizeof(Object<ArrayView>), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
                          array_slots};

// One array as the pickle carries it: a PickleBuffer over the columns'
// own memory (no copy), or bytes.
PyObject* array_object(const ColumnsHandle& columns, std::span<const std::byte> bytes, bool out_of_band) {
    // Falls back to a bytes copy below protocol 5 or under the threshold. For example, a
    // 20000-byte array at protocol 5 becomes a PickleBuffer, while the same array at protocol 4 is
    // always copied.
    if (!out_of_band || bytes.size() < kOutOfBand)
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), Py_ssize_t(bytes.size()));
    // The heap type is created on first use and cached in this static by cached_type.
    static PyTypeObject* type = nullptr;
    if (!cached_type(type, array_spec)) return nullptr;
    // The view copies the columns handle, so the PickleBuffer keeps the arrays alive after the
    // sheet object that produced them is gone.
    Ref view(wrap(type, ArrayView{columns, bytes}));
    if (!view) return nullptr;
    return PyPickleBuffer_FromObject(view.get());
}

// Gives the Python form of cell i, chosen by its tag. A date-time becomes the seven-item tuple
// (year, month, day, hour, minute, second, nanosecond) that value_from reads back.
PyObject* value_object(const CellColumns& c, size_t i) {
    switch (c.tag(i)) {
        case ValueTag::Empty: Py_RETURN_NONE;
        case ValueTag::String: return str_from(c.text(i));
        case ValueTag::Number: return PyFloat_FromDouble(c.number(i));
        case ValueTag::Integer: return PyLong_FromLong(c.integer(i));
        case ValueTag::Bool: return PyBool_FromLong(c.boolean(i));
        case ValueTag::DateTime: {
            const DateTime dt = std::get<DateTime>(c.value(i));
            return Py_BuildValue("(iIIIIIk)", dt.year, unsigned(dt.month), unsigned(dt.day), unsigned(dt.hour),
                                 unsigned(dt.minute), unsigned(dt.second), (unsigned long)dt.nanosecond);
        }
    }
    // Reached only when the tag holds none of the enumerated values.
    raise_internal_error("a cell has an unknown tag");
    return nullptr;
}

// A value from what value_object gives: the exact type tells the kind.
bool value_from(PyObject* o, CellValue& out) {
    // The order of the checks matters: bool is tested before int because bool subclasses int. The
    // exact checks make subclasses of int, float, str or tuple fall through to the type error.
    if (o == Py_None) {
        out = Empty{};
    } else if (PyBool_Check(o)) {
        out = o == Py_True;
    } else if (PyLong_CheckExact(o)) {
        // Integers are converted into int32_t; if convert fails, its exception is left set.
        int32_t v;
        if (!convert(o, "value", v)) return false;
        out = v;
    } else if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
    } else if (PyUnicode_CheckExact(o)) {
        Text text;
        if (!convert(o, "value", text)) return false;
        out = text.view;
    } else if (PyTuple_CheckExact(o) && PyTuple_GET_SIZE(o) == 7) {
        DateTime dt;
        int32_t year;
        // The six trailing fields are read as uint32_t so that values above 255 can be detected
        // before they are narrowed to uint8_t.
        uint32_t f[6];
        if (!convert(PyTuple_GET_ITEM(o, 0), "value", year)) return false;
        for (Py_ssize_t k = 0; k < 6; ++k)
            if (!convert(PyTuple_GET_ITEM(o, k + 1), "value", f[k])) return false;
        dt.year = year;
        dt.month = uint8_t(f[0]), dt.day = uint8_t(f[1]), dt.hour = uint8_t(f[2]), dt.minute = uint8_t(f[3]);
        dt.second = uint8_t(f[4]), dt.nanosecond = f[5];
        // This check looks at the unnarrowed values. For example, a month of 257 narrows to 1, but
        // f[0] is 257, so the value is rejected rather than read as January; nanosecond stays a
        // full 32 bits and is left to valid_datetime.
        const bool fit = f[0] <= UINT8_MAX && f[1] <= UINT8_MAX && f[2] <= UINT8_MAX && f[3] <= UINT8_MAX &&
                         f[4] <= UINT8_MAX;
        if (!fit || !valid_datetime(dt)) {
            PyErr_SetString(PyExc_ValueError, "bad cell payload: the date-time is out of range");
            return false;
        }
        out = dt;
    } else {
        raise_wrong_type("value", "None, bool, int, float, str or a date-time tuple", o);
        return false;
    }
    return true;
}

// ---- rebuilding ----

PyObject* restore_book(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<1> sig{"_restore_book", {"image"}, 1};
    AnyObject image;
    if (!parse(sig, args, nargs, kwnames, image)) return nullptr;
    // The Book type is fetched before the image is decoded, so a missing type fails without doing
    // any decoding.
    PyTypeObject* type = book_type();
    if (!type) return nullptr;
    BookHandle book;
    if (!book_from_image(image.object, book)) return nullptr;
    return wrap(type, std::move(book));
}

PyObject* restore_readable_sheet(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<5> sig{"_restore_readable_sheet", {"name", "sheet_state", "merge_cells", "datetimes", "arrays"}, 5};
    Text name, state;
    SequenceOf<uint32_t> merges;
    BytesLike datetimes;
    AnyObject arrays;
    if (!parse(sig, args, nargs, kwnames, name, state, merges, datetimes, arrays)) return nullptr;
    // The tuple must hold exactly kArrays items, one for each buffer in the order that
    // CellColumns::arrays produced them.
    if (!PyTuple_Check(arrays.object) || PyTuple_GET_SIZE(arrays.object) != Py_ssize_t(CellColumns::kArrays)) {
        PyErr_Format(PyExc_ValueError, "bad sheet payload: 'arrays' must be a tuple of %d buffers",
                     int(CellColumns::kArrays));
        return nullptr;
    }
    // held keeps each buffer acquired until from_arrays has finished, because the spans point into
    // those buffers.
    std::array<BytesLike, CellColumns::kArrays> held;
    std::array<std::span<const std::byte>, CellColumns::kArrays> spans;
    for (size_t i = 0; i < held.size(); ++i) {
        if (!held[i].get(PyTuple_GET_ITEM(arrays.object, Py_ssize_t(i)), "arrays")) return nullptr;
        spans[i] = held[i].bytes();
    }
    const std::vector<uint32_t>& m = merges.items;
    // Ranges arrive flattened as start_row, end_row, start_col, end_col, in the order
    // readable_sheet_reduce_ex writes them: 8 numbers give two ranges, while 6 numbers are
    // rejected.
    if (m.size() % 4 != 0) {
        PyErr_SetString(PyExc_ValueError, "bad sheet payload: merged ranges are not groups of four numbers");
        return nullptr;
    }
    SheetParts parts{std::string(name.view), std::string(state.view), {}, nullptr};
    for (size_t i = 0; i < m.size(); i += 4) {
        // Only the column entries are bounded, because MergeRange stores columns as uint16_t and
        // rows as uint32_t.
        if (m[i + 2] > UINT16_MAX || m[i + 3] > UINT16_MAX) {
            PyErr_SetString(PyExc_ValueError, "bad sheet payload: a merged range's column is out of range");
            return nullptr;
        }
        parts.merge_cells.push_back(MergeRange{m[i], m[i + 1], uint16_t(m[i + 2]), uint16_t(m[i + 3])});
    }
    const std::span<const std::byte> dts = datetimes.bytes();
    auto columns = detached([&] { return CellColumns::from_arrays(spans, dts, true); });
    // An empty result ends the call with nullptr.
    if (!columns) return nullptr;
    parts.cells = std::move(*columns);
    std::vector<SheetParts> one;
    one.push_back(std::move(parts));
    // The single sheet goes through assemble_finder as a list of one, and the first sheet of the
    // result is wrapped.
    const FinderHandle finder = assemble_finder(std::move(one));
    return new_readable_sheet(finder_sheets(finder).front());
}

PyObject* restore_finder(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<1> sig{"_restore_finder", {"sheets"}, 1};
    AnyObject sheets;
    if (!parse(sig, args, nargs, kwnames, sheets)) return nullptr;
    PyTypeObject* sheet_type = readable_sheet_type();
    PyTypeObject* type = finder_type();
    if (!sheet_type || !type) return nullptr;
    // Only an exact list is accepted, matching the list that finder_reduce builds.
    if (!PyList_CheckExact(sheets.object)) {
        raise_wrong_type("sheets", "list", sheets.object);
        return nullptr;
    }
    FinderRecord record;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sheets.object); ++i) {
        PyObject* item = PyList_GET_ITEM(sheets.object, i);
        // The check is on type identity, so subclasses of ReadableSheet are rejected.
        if (Py_TYPE(item) != sheet_type) {
            raise_wrong_type("sheets", "a list of ReadableSheet", item);
            return nullptr;
        }
        // The finder shares the handles of the given sheet objects rather than rebuilding the
        // sheets.
        record.sheets.push_back(handle_of<ReadableSheetHandle>(item));
    }
    return wrap(type, FinderHandle::make(std::move(record)));
}

PyObject* restore_readable_cell(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<6> sig{"_restore_readable_cell", {"row", "column", "value", "formula", "data_type", "style"}, 6};
    uint32_t row;
    uint16_t column;
    AnyObject value_arg;
    OptionalText formula, style;
    Text data_type;
    if (!parse(sig, args, nargs, kwnames, row, column, value_arg, formula, data_type, style)) return nullptr;
    CellValue value;
    if (!value_from(value_arg.object, value)) return nullptr;
    // The builder holds exactly this one cell, so it sits at index 0 of the finished columns.
    ColumnsBuilder builder;
    builder.add(Coordinate{row, column}, value, formula.view, data_type.view, style.view);
    ColumnsHandle columns = builder.finish_list();
    // keeper owns a reference to the columns, which is handed to new_readable_cell together with
    // the columns and index 0.
    Ref keeper(new_columns_keeper(columns));
    if (!keeper) return nullptr;
    return new_readable_cell(keeper.get(), *columns, 0);
}

// Unlike the module's table, this one has no null end entry; it is walked with std::size, and
// restorer looks entries up by name.
PyMethodDef functions[] = {
    {"_restore_book", as_cfunction<function<restore_book>>(), kFast, "_restore_book(image)\n--\n\n"},
    {"_restore_service", as_cfunction<function<restore_service>>(), kFast,
     "_restore_service(cls, conn_db, image)\n--\n\n"},
    {"_restore_readable_sheet", as_cfunction<function<restore_readable_sheet>>(), kFast,
     "_restore_readable_sheet(name, sheet_state, merge_cells, datetimes, arrays)\n--\n\n"},
    {"_restore_finder", as_cfunction<function<restore_finder>>(), kFast, "_restore_finder(sheets)\n--\n\n"},
    {"_restore_readable_cell", as_cfunction<function<restore_readable_cell>>(), kFast,
     "_restore_readable_cell(row, column, value, formula, data_type, style)\n--\n\n"},
};

// The function objects, made once with the module.
std::array<PyObject*, std::size(functions)> function_objects{};

}  // namespace

// Each function gets no self and the module's name as its __module__. Every object is also stored
// in function_objects, which is what restorer hands out.
bool add_functions(PyObject* module) {
    Ref name(PyModule_GetNameObject(module));
    if (!name) return false;
    for (size_t i = 0; i < std::size(functions); ++i) {
        Ref f(PyCFunction_NewEx(&functions[i], nullptr, name.get()));
        if (!f || PyModule_AddObjectRef(module, functions[i].ml_name, f.get()) < 0) return false;
        function_objects[i] = f.release();  // kept for the life of the process, like the module
    }
    return true;
}

// Returns a borrowed pointer. Before add_functions has stored an entry, or for an unknown name, it
// raises an internal error instead.
PyObject* restorer(const char* name) {
    for (size_t i = 0; i < std::size(functions); ++i)
        if (std::strcmp(functions[i].ml_name, name) == 0 && function_objects[i]) return function_objects[i];
    raise_internal_error("a rebuilding function is missing");
    return nullptr;
}

PyObject* book_image(const BookHandle& book) {
    // The image is written from the book while its hold is in effect, and an empty result returns
    // nullptr.
    auto image = on_book_detached(book, [](const BookHold& hold) { return write_book_image(hold); });
    if (!image) return nullptr;
    return PyBytes_FromStringAndSize(image->data(), Py_ssize_t(image->size()));
}

bool book_from_image(PyObject* image, BookHandle& out) {
    BytesLike data;
    if (!data.get(image, "image")) return false;
    const std::span<const std::byte> bytes = data.bytes();
    // bytes stays valid while data holds the buffer, which lasts through read_book_image.
    auto book = detached([&] { return BookHandle::make(read_book_image(bytes)); });
    if (!book) return false;
    out = std::move(*book);
    return true;
}

PyObject* book_reduce(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!parse_none("__reduce__", nargs, kwnames)) return nullptr;
    PyObject* restore = restorer("_restore_book");
    if (!restore) return nullptr;
    Ref image(book_image(handle_of<BookHandle>(self)));
    if (!image) return nullptr;
    // Pickle then calls _restore_book(image); the "O" format adds a reference to the borrowed
    // restore.
    return Py_BuildValue("O(O)", restore, image.get());
}

PyObject* readable_sheet_reduce_ex(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature<1> sig{"__reduce_ex__", {"protocol"}, 1};
    int32_t protocol;
    // The protocol is used only to decide whether large arrays may go out of band.
    if (!parse(sig, args, nargs, kwnames, protocol)) return nullptr;
    PyObject* restore = restorer("_restore_readable_sheet");
    if (!restore) return nullptr;
    const ReadableSheetRecord& sheet = *handle_of<ReadableSheetHandle>(self);
    const ColumnsHandle& columns = sheet.cells;
    // Four numbers per range: a sheet with three merged ranges gives a tuple of 12.
    Ref merges(PyTuple_New(Py_ssize_t(sheet.merge_cells.size() * 4)));
    if (!merges) return nullptr;
    Py_ssize_t k = 0;
    for (const MergeRange& m : sheet.merge_cells)
        for (uint32_t v : {m.start_row, m.end_row, uint32_t(m.start_col), uint32_t(m.end_col)}) {
            PyObject* n = PyLong_FromUnsignedLong(v);
            if (!n) return nullptr;
            // PyTuple_SET_ITEM steals n; if a later item fails, merges frees the partly filled
            // tuple when it is released.
            PyTuple_SET_ITEM(merges.get(), k++, n);
        }
    const std::string datetimes = columns->packed_datetimes();
    const auto spans = columns->arrays();
    Ref arrays(PyTuple_New(Py_ssize_t(spans.size())));
    if (!arrays) return nullptr;
    for (size_t i = 0; i < spans.size(); ++i) {
        // Out-of-band buffers are allowed only from protocol 5 on; array_object still copies small
        // arrays.
        PyObject* a = array_object(columns, spans[i], protocol >= 5);
        if (!a) return nullptr;
        PyTuple_SET_ITEM(arrays.get(), Py_ssize_t(i), a);
    }
    // The argument order matches _restore_readable_sheet: name and state as str (s#), the merges
    // tuple, the packed date-times as bytes (y#), and the arrays tuple.
    return Py_BuildValue("O(s#s#Oy#O)", restore, sheet.name.data(), Py_ssize_t(sheet.name.size()),
                         sheet.sheet_state.data(), Py_ssize_t(sheet.sheet_state.size()), merges.get(),
                         datetimes.data(), Py_ssize_t(datetimes.size()), arrays.get());
}

PyObject* finder_reduce(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!parse_none("__reduce__", nargs, kwnames)) return nullptr;
    PyObject* restore = restorer("_restore_finder");
    if (!restore) return nullptr;
    // The finder is reduced to a list of new ReadableSheet objects, and each one pickles itself
    // through readable_sheet_reduce_ex.
    Ref sheets(list_of(finder_sheets(handle_of<FinderHandle>(self)),
                       [](const ReadableSheetHandle& s) { return new_readable_sheet(s); }));
    if (!sheets) return nullptr;
    return Py_BuildValue("O(O)", restore, sheets.get());
}

PyObject* readable_cell_reduce(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!parse_none("__reduce__", nargs, kwnames)) return nullptr;
    PyObject* restore = restorer("_restore_readable_cell");
    if (!restore) return nullptr;
    const ReadableCellRef& cell = handle_of<ReadableCellRef>(self);
    const CellColumns& c = cell.columns();
    const size_t i = cell.index();
    Ref value(value_object(c, i));
    if (!value) return nullptr;
    Ref formula(optional_str(c.formula(i)));
    Ref data_type(str_from(c.data_type(i)));
    Ref style(optional_str(c.style(i)));
    if (!formula || !data_type || !style) return nullptr;
    // The row goes out as an unsigned long (k) and the column as unsigned (I), in the parameter
    // order of _restore_readable_cell.
    return Py_BuildValue("O(kIOOOO)", restore, (unsigned long)c.row(i), unsigned(c.column(i)), value.get(),
                         formula.get(), data_type.get(), style.get());
}

// Always raises TypeError naming the type's qualified name, and returns nullptr.
PyObject* refuse(PyObject* self, PyObject* const*, Py_ssize_t, PyObject*) {
    Ref name(PyType_GetQualName(Py_TYPE(self)));
    if (!name) return nullptr;
    PyErr_Format(PyExc_TypeError,
                 "cannot pickle 'tablomir.%U' object: it is a live handle into its book; pickle the Book instead",
                 name.get());
    return nullptr;
}

}  // namespace tablomir::py::pickling
