#pragma once
// The one error of the workbook file layer: what is wrong in a file read,
// in which part of the package and where in it; or what a workbook being
// written holds that the format cannot, naming the sheet or cell.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tablomir::xlsx {

class FileError : public std::runtime_error {
public:
    // `part`: the package part (a zip entry's name), or "" for the zip
    // container itself. `position`: a byte offset, in the file for the
    // container, in the part's inflated text for a part.
    FileError(std::string_view part, uint64_t position, std::string_view what)
        : std::runtime_error(describe(part, position, what)), part_(part), position_(position) {}
    // A fault of a workbook being written, described whole.
    explicit FileError(const std::string& message) : std::runtime_error(message), position_(0) {}

    const std::string& part() const noexcept { return part_; }
    uint64_t position() const noexcept { return position_; }

private:
    static std::string describe(std::string_view part, uint64_t position, std::string_view what) {
        std::string out(part.empty() ? std::string_view("zip container") : part);
        out += ", byte " + std::to_string(position) + ": ";
        out += what;
        return out;
    }
    std::string part_;
    uint64_t position_;
};

}  // namespace tablomir::xlsx
