// What pickles carry, read from arbitrary bytes. The first byte picks the
// form:
//   - even: a book image. It is refused with ImageError, or it reads into a
//     book that the JSON and .xlsx writers take, whose own image reads back
//     and gives that same image again;
//   - odd: the flat arrays of read-only columns (the second byte's bit 1
//     asks for a sheet's), their lengths in the 24 bytes that follow (eleven
//     arrays and the date-times, 16 bits each), their bytes after that. They
//     are refused with ImageError, or every cell of the columns reads.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz_support.hpp"
#include "image.hpp"
#include "json_writer.hpp"
#include "text.hpp"
#include "xlsx/error.hpp"
#include "xlsx/writer.hpp"

using namespace tablomir;

namespace {

std::string image_of(const BookHandle& book) {
    const BookHold hold(book);
    return write_book_image(hold);
}

void book_image(std::span<const std::byte> in) {
    BookHandle book;
    try {
        book = BookHandle::make(read_book_image(in));
    } catch (const ImageError&) {
        return;
    }
    const std::string image = image_of(book);
    const BookHandle again = BookHandle::make(read_book_image(std::as_bytes(std::span(image))));
    FUZZ_CHECK(image_of(again) == image, "the image of a read image reads back differently");
    FUZZ_CHECK(write_book_json(book).ok, "the JSON writer failed");
    try {
        const BookHold hold(book);
        xlsx::write_workbook(hold);
    } catch (const xlsx::FileError&) {
        // A book the file format cannot hold.
    }
}

void columns(std::span<const std::byte> in, bool sheet) {
    constexpr size_t kParts = CellColumns::kArrays + 1;
    if (in.size() < 2 * kParts) return;
    std::array<size_t, kParts> lengths;
    for (size_t i = 0; i < kParts; ++i) lengths[i] = size_t(in[2 * i]) | size_t(in[2 * i + 1]) << 8;
    in = in.subspan(2 * kParts);
    std::array<std::span<const std::byte>, CellColumns::kArrays> arrays;
    std::span<const std::byte> datetimes;
    for (size_t i = 0; i < kParts; ++i) {
        const size_t n = std::min(lengths[i], in.size());
        (i < CellColumns::kArrays ? arrays[i] : datetimes) = in.first(n);
        in = in.subspan(n);
    }
    ColumnsHandle c;
    try {
        c = CellColumns::from_arrays(arrays, datetimes, sheet);
    } catch (const ImageError&) {
        return;
    }
    for (size_t i = 0; i < c->size(); ++i) {
        const std::string text = text_form(c->value(i));
        FUZZ_CHECK(valid_utf8(text), "a cell's text is not UTF-8");
        if (auto f = c->formula(i)) FUZZ_CHECK(valid_utf8(*f), "a formula is not UTF-8");
        if (auto s = c->style(i)) FUZZ_CHECK(valid_utf8(*s), "a style is not UTF-8");
        FUZZ_CHECK(valid_utf8(c->data_type(i)), "a data_type is not UTF-8");
        FUZZ_CHECK(c->find(c->key(i)).has_value(), "a cell's own key is not found");
        if (sheet && i > 0) FUZZ_CHECK(c->key(i - 1) < c->key(i), "a sheet's keys do not ascend");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const auto in = std::as_bytes(std::span(data + 1, size - 1));
    if (data[0] % 2 == 0) book_image(in);
    else columns(in.subspan(1), data[1] & 2);
    return 0;
}
