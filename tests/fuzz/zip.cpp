// The zip reader over arbitrary bytes: opening the archive and reading each
// entry either throws FileError or gives content that agrees with itself.
// For every entry, read and stream (in small pieces) succeed or fail
// together, and when they succeed they give the same bytes, of the size and
// CRC-32 the central directory declares (checked here with zlib's CRC). An
// entry that reads is written again with ZipWriter, and the new archive must
// read back to the same content.

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "xlsx/zip.hpp"

using namespace tablomir::xlsx;
using fuzz::show;

namespace {

struct Result {
    bool ok = false;
    std::string content;
    std::string error_part;
};

Result read_entry(const ZipReader& r, const ZipEntry& e) {
    Result out;
    try {
        out.content = r.read(e);
        out.ok = true;
    } catch (const FileError& x) {
        out.error_part = x.part();
    }
    return out;
}

Result stream_entry(const ZipReader& r, const ZipEntry& e, size_t chunk) {
    Result out;
    try {
        r.stream(e, [&](std::string_view piece) {
            FUZZ_CHECK(!piece.empty() && piece.size() <= chunk, "stream piece of " + std::to_string(piece.size()) + " bytes");
            out.content += piece;
        }, chunk);
        out.ok = true;
    } catch (const FileError& x) {
        out.error_part = x.part();
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto archive = std::as_bytes(std::span(data, size));
    std::optional<ZipReader> reader;
    try {
        reader.emplace(archive);
    } catch (const FileError&) {
        return 0;
    }
    const ZipReader& r = *reader;
    ZipWriter writer(size ? data[size - 1] % 4 : 1);
    std::vector<std::string> rewritten;
    for (size_t i = 0; i < r.entries().size(); ++i) {
        const ZipEntry& e = r.entries()[i];
        FUZZ_CHECK(e.data_offset <= size && e.compressed_size <= size - e.data_offset, "entry data outside the input");
        const ZipEntry* found = r.find(e.name);
        FUZZ_CHECK(found && found->name.size() == e.name.size() && found <= &e, "find " + show(e.name));

        const Result read = read_entry(r, e);
        const Result streamed = stream_entry(r, e, 1 + i % 13);
        FUZZ_CHECK(read.ok == streamed.ok, "read and stream disagree on " + show(e.name) + ": read " +
                                               (read.ok ? "succeeds" : "fails") + ", stream the other way");
        if (!read.ok) {
            FUZZ_CHECK(read.error_part == e.name && streamed.error_part == e.name, "an entry's error names it");
            continue;
        }
        FUZZ_CHECK(streamed.content == read.content, "stream gives other bytes than read for " + show(e.name));
        FUZZ_CHECK(read.content.size() == e.uncompressed_size, "size differs from the declared one");
        const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(read.content.data()), uInt(read.content.size())));
        FUZZ_CHECK(crc == e.crc32, "CRC differs from the declared one");

        if (i % 2) {
            writer.add(e.name, read.content);
        } else {
            writer.add_raw(e.name, e, r.raw(e));
        }
        rewritten.push_back(read.content);
    }

    const std::vector<std::byte> again = writer.finish();
    const ZipReader back(again);
    FUZZ_CHECK(back.entries().size() == rewritten.size(), "the rewritten archive has other entries");
    for (size_t i = 0; i < rewritten.size(); ++i)
        FUZZ_CHECK(back.read(back.entries()[i]) == rewritten[i], "a rewritten entry reads back differently");
    return 0;
}
