// The .xlsx reader over parts put into a fixed, valid package, so that the
// input explores the XML of the parts rather than the zip container. The
// input is up to six parts joined by a zero byte (a byte no part can hold:
// XML does not allow it):
//
//   xl/worksheets/sheet1.xml, xl/sharedStrings.xml, xl/styles.xml,
//   xl/comments1.xml (the first sheet's comments), xl/workbook.xml,
//   xl/worksheets/sheet2.xml
//
// A part that is empty or missing is left out of the package, with its
// relationship; the first sheet is always there, and without a workbook
// part of its own the package has one naming the sheets it holds. The
// package is read every way and the reads must agree (xlsx_reading.hpp).

#include <zlib.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "xlsx/zip.hpp"
#include "xlsx_reading.hpp"

using namespace tablomir::xlsx;

namespace {

enum Slot { kSheet1, kStrings, kStyles, kComments, kWorkbook, kSheet2, kSlots };

constexpr std::string_view kRelType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

std::string relationships(std::string_view body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
           std::string(body) + "</Relationships>";
}

std::string relationship(std::string_view id, std::string_view type, std::string_view target) {
    return "<Relationship Id=\"" + std::string(id) + "\" Type=\"" + std::string(kRelType) + std::string(type) +
           "\" Target=\"" + std::string(target) + "\"/>";
}

// Stored, not deflated: the parts are what the input is about.
void add_stored(ZipWriter& zip, std::string_view name, std::string_view content) {
    ZipEntry e;
    e.name = std::string(name);
    e.crc32 = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(content.data()), uInt(content.size())));
    e.compressed_size = e.uncompressed_size = content.size();
    zip.add_raw(name, e, std::as_bytes(std::span(content.data(), content.size())));
}

std::vector<std::byte> package(std::string_view input) {
    std::array<std::string_view, kSlots> part{};
    for (size_t i = 0; i < kSlots; ++i) {
        const size_t zero = input.find('\0');
        part[i] = input.substr(0, zero);
        if (zero == std::string_view::npos) break;
        input.remove_prefix(zero + 1);
    }
    ZipWriter zip(0);
    add_stored(zip, "_rels/.rels", relationships(relationship("rId1", "officeDocument", "xl/workbook.xml")));
    std::string book_rels = relationship("rId1", "worksheet", "worksheets/sheet1.xml");
    if (!part[kSheet2].empty()) book_rels += relationship("rId2", "worksheet", "worksheets/sheet2.xml");
    if (!part[kStyles].empty()) book_rels += relationship("rId3", "styles", "styles.xml");
    if (!part[kStrings].empty()) book_rels += relationship("rId4", "sharedStrings", "sharedStrings.xml");
    add_stored(zip, "xl/_rels/workbook.xml.rels", relationships(book_rels));
    if (part[kWorkbook].empty()) {
        add_stored(zip, "xl/workbook.xml",
                   "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                   "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
                   "<sheet name=\"One\" sheetId=\"1\" r:id=\"rId1\"/>" +
                       std::string(part[kSheet2].empty() ? "" : "<sheet name=\"Two\" sheetId=\"2\" state=\"hidden\" r:id=\"rId2\"/>") +
                       "</sheets></workbook>");
    } else {
        add_stored(zip, "xl/workbook.xml", part[kWorkbook]);
    }
    add_stored(zip, "xl/worksheets/sheet1.xml", part[kSheet1]);
    if (!part[kSheet2].empty()) add_stored(zip, "xl/worksheets/sheet2.xml", part[kSheet2]);
    if (!part[kStyles].empty()) add_stored(zip, "xl/styles.xml", part[kStyles]);
    if (!part[kStrings].empty()) add_stored(zip, "xl/sharedStrings.xml", part[kStrings]);
    if (!part[kComments].empty()) {
        add_stored(zip, "xl/worksheets/_rels/sheet1.xml.rels", relationships(relationship("rId1", "comments", "../comments1.xml")));
        add_stored(zip, "xl/comments1.xml", part[kComments]);
    }
    return zip.finish();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::xlsx::one_worker();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::byte> archive = package(std::string_view(reinterpret_cast<const char*>(data), size));
    fuzz::xlsx::check_package(archive, 2 + size % 13);
    return 0;
}
