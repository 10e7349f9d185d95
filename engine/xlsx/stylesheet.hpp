#pragma once
// The stylesheet of a workbook being written: which cell format (`s` index)
// each cell gets, and the stylesheet's text with any cell formats the cells
// needed added.
//
// A book loaded from a file writes its own stylesheet; a new book writes a
// minimal one (the default format and a date-and-time format). A style text
// that is a number indexes the cell formats when it is within them; any other
// text names a cell style ("Good", or a service's "header") of the
// stylesheet, whose format a cell takes. A date needs a format that shows a
// date: a date cell whose format does not gets a copy of it with the date
// number format. Formats are added only for those two needs, so that the
// stylesheet of a file comes out as it went in otherwise; no index ever
// points outside the cell formats.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tablomir::xlsx {

class Stylesheet {
public:
    // The minimal stylesheet.
    Stylesheet();
    // The stylesheet part `xml` of a file (checked as the reader checks parts;
    // throws FileError naming `part`).
    Stylesheet(std::string xml, std::string_view part);

    // The cell format of a cell with the style text `style` (nothing: no
    // style) holding a date (`date`) or another value. Not thread-safe: the
    // writer resolves every distinct style before it writes cells.
    uint32_t resolve(std::optional<std::string_view> style, bool date);

    // Whether cell formats were added since construction.
    bool changed() const noexcept { return !added_.empty() || date_format_added_; }
    // The stylesheet's text, with what was added.
    std::string text() const;

    // The number format code dates are written with.
    static constexpr std::string_view kDateCode = "yyyy-mm-dd hh:mm:ss";

private:
    struct Xf {
        std::string raw;  // the element as written
        uint64_t num_fmt = 0, font = 0, fill = 0, border = 0;
        std::optional<uint64_t> style_xf;  // xfId
    };
    void parse(std::string_view part);
    uint32_t named(std::string_view name);
    uint32_t dated(uint32_t index);
    uint32_t date_format_id();
    bool shows_date(uint32_t index) const;
    uint32_t add(Xf xf);

    std::string xml_;
    std::unordered_map<uint64_t, std::string> formats_;  // custom number formats by id
    std::vector<Xf> style_xfs_;                          // cellStyleXfs
    std::vector<Xf> cell_xfs_;                           // cellXfs, then those added
    size_t original_xfs_ = 0;
    std::unordered_map<std::string, uint64_t> cell_styles_;  // name -> cellStyleXfs index
    // Where things are in xml_: the start tags of numFmts and cellXfs (npos
    // when there is none), the end tag of cellXfs, and the end of the root's
    // start tag.
    size_t num_fmts_start_ = std::string::npos, num_fmts_end_ = std::string::npos;
    size_t cell_xfs_start_ = std::string::npos, cell_xfs_end_ = std::string::npos;
    size_t root_start_end_ = 0;
    std::string prefix_;  // the namespace prefix of the root's name, with its colon
    std::vector<uint32_t> added_;                        // indices of added formats
    std::unordered_map<uint32_t, uint32_t> dated_;       // format -> its date copy
    std::unordered_map<std::string, uint32_t> named_;    // style name -> format
    std::optional<uint32_t> date_format_;
    bool date_format_added_ = false;
};

}  // namespace tablomir::xlsx
