#pragma once
// What a book read from a workbook file keeps of the file to write it back:
// the parts the model does not hold (stylesheet, theme, drawings, charts,
// images, printer settings, document properties, ...) as they are stored,
// the workbook's elements around its list of sheets, and for each sheet the
// elements and relationships the model does not hold (views, conditional
// formatting, data validation, hyperlinks, page setup, drawings, ...).
//
// It is immutable once read and shared: by the book, and by each sheet
// through its KeptSheet, which copy_sheet carries to the copy.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../structs/sheet.hpp"
#include "zip.hpp"

namespace tablomir::xlsx {

// An element as written in its part: its local name and its text.
struct KeptElement {
    std::string name;
    std::string xml;
};

// A relationship as written: its id, type (the full URI), target (as
// written, relative to the source part's folder unless external).
struct KeptRelationship {
    std::string id, type, target;
    bool external = false;
    std::string xml;  // the element as written
};

struct KeptSheet {
    std::string part;         // the worksheet's part name in the file
    std::string sheet_id;     // its sheetId in the workbook
    std::string root;         // the worksheet's start tag (namespace declarations)
    std::vector<KeptElement> elements;          // children the model does not hold, in order
    std::vector<KeptRelationship> relationships;  // but those of comments and their drawing
    bool had_comments = false;  // its comments' drawing is not kept: the writer makes one
    // The relationship of its <legacyDrawing> (the shapes of comments and
    // form controls), when that is kept: a sheet given comments gets one of
    // its own in its place. A header's or footer's drawing is another.
    std::string legacy_drawing;
    // The row and column formats (style indexes as written) of the file:
    // rows, and ranges of columns, with a format of their own.
    std::vector<std::pair<uint32_t, std::string>> row_styles;
    struct ColumnStyle {
        uint16_t first, last;
        std::string style;
    };
    std::vector<ColumnStyle> column_styles;
    // The file's column list as written, and the column entries the book
    // got from it: while the book's entries are those, the list is written
    // back as it was.
    std::string cols;
    std::vector<ColumnDimension> read_columns;
};

// A part copied as it is stored.
struct KeptPart {
    ZipEntry entry;     // name, method, CRC and sizes; data_offset indexes Package::data
};

struct Package {
    std::vector<std::byte> data;  // the stored data of the kept parts
    std::vector<KeptPart> parts;  // in the file's order
    std::span<const std::byte> raw(const KeptPart& p) const {
        return std::span<const std::byte>(data).subspan(size_t(p.entry.data_offset), size_t(p.entry.compressed_size));
    }

    // [Content_Types].xml: its Default elements as written, and the content
    // type of each part named in an Override (names without the leading "/").
    std::string defaults;
    std::vector<std::pair<std::string, std::string>> overrides;

    std::string workbook_part;   // "xl/workbook.xml" as the file names it
    std::string workbook_root;   // its start tag
    // Its children in order; the one named "sheets" stands for the list of
    // sheets, which the writer makes.
    std::vector<KeptElement> workbook_elements;
    // The list of sheets of the file: for each, the element of a sheet that
    // is not a worksheet (a chart sheet, kept as written), or empty where a
    // worksheet of the book goes.
    std::vector<std::string> sheet_entries;
    std::vector<KeptRelationship> workbook_relationships;  // but worksheets', shared strings' and the calc chain's
    std::string styles_part;  // "" when the file has no stylesheet
    std::string styles_xml;
    bool date1904 = false;
    // The kept elements of each worksheet, in workbook order (the book's
    // sheets hold them).
    std::vector<std::shared_ptr<KeptSheet>> sheets;
};

}  // namespace tablomir::xlsx
