#pragma once
// The zip container of a workbook package: reading entries out of an archive
// held in memory (a buffer or a memory map), and writing an archive whose
// bytes depend on its contents alone.
//
// Reading treats the archive as untrusted input. Every failure throws
// FileError naming the entry (or the container) and the byte offset:
// not a zip, truncated, an entry's data outside the archive, an encrypted
// entry, a compression method other than stored (0) and deflate (8), a CRC or
// size that does not match what the central directory declares. An entry
// may inflate to at most kMaxRatio times its compressed size plus
// kRatioAllowance bytes, and never to more than kMaxEntryBytes, whatever it
// declares (zip bombs).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../pool.hpp"
#include "error.hpp"

namespace tablomir::xlsx {

// Limits on what one entry may inflate to.
inline constexpr uint64_t kMaxRatio = 1024;             // deflate itself cannot exceed about 1,032
inline constexpr uint64_t kRatioAllowance = 1 << 20;    // small parts may exceed the ratio
inline constexpr uint64_t kMaxEntryBytes = uint64_t(4) << 30;

// One entry of the central directory.
struct ZipEntry {
    std::string name;             // as stored (UTF-8 or ASCII)
    uint16_t method = 0;          // 0 stored, 8 deflate
    uint16_t flags = 0;           // general purpose bits
    uint32_t crc32 = 0;
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
    uint64_t data_offset = 0;     // where the compressed data starts in the archive
};

class ZipReader {
public:
    // Reads the central directory (zip64 included) and checks every entry's
    // local header and data range. The archive must outlive the reader.
    explicit ZipReader(std::span<const std::byte> archive);

    // Entries in central-directory order.
    const std::vector<ZipEntry>& entries() const noexcept { return entries_; }

    // The entry whose name equals `name` ignoring ASCII letter case (part
    // names of a package are case-insensitive) and taking a backslash for a
    // slash (some writers separate folders so), or null.
    const ZipEntry* find(std::string_view name) const noexcept;

    // The entry's data as stored (compressed for method 8).
    std::span<const std::byte> raw(const ZipEntry& entry) const noexcept;

    // The whole inflated content, checked (CRC, size, limits).
    std::string read(const ZipEntry& entry) const;

    // Inflates the entry in pieces of at most `chunk` bytes and hands each
    // to `sink`, in order; checks the CRC and the size once the data ends
    // (FileError then, after the sink has seen all of it). Passes a
    // checkpoint between pieces.
    void stream(const ZipEntry& entry, FunctionRef<void(std::string_view)> sink, size_t chunk = size_t(1) << 18) const;

private:
    std::span<const std::byte> archive_;
    std::vector<ZipEntry> entries_;
};

// Writes an archive. The bytes depend on the entries and the level alone:
// fixed timestamps (1980-01-01 00:00), fixed "version made by" and
// attributes, no extra fields but zip64 ones where sizes or offsets need
// them, and compressed data that does not depend on the number of threads
// (but see the constructor on processors).
class ZipWriter {
public:
    // `level`: the deflate level for entries compressed here, 0 (fastest)
    // to 3 (smallest): zlib's levels 1, 2, 4 and 6, whose bytes depend on
    // the text and the level alone.
    explicit ZipWriter(int level);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Room for an archive of about `bytes`, asked for up front: the archive
    // then grows without being copied. (Memory not yet written costs no
    // pages, so a generous guess is cheap.)
    void reserve(size_t bytes);

    // An entry with the given content, deflated here.
    void add(std::string_view name, std::string_view content);

    // An entry copied from another archive as it is stored there (method,
    // CRC and sizes from `entry`, data from `raw`): its bytes come out
    // unchanged.
    void add_raw(std::string_view name, const ZipEntry& entry, std::span<const std::byte> raw);

    // An entry whose content is the concatenation of `count` pieces, each
    // made by `piece(i, out)` (appending to `out`, which arrives empty).
    // Pieces are made and deflated on the worker pool, a bounded number at
    // a time, each into a deflate stream of its own that ends with a full
    // flush, so that the joined streams are one valid stream and the result
    // does not depend on the number of threads. Memory beyond the output is
    // a few pieces per thread. Checkpoints are passed between pieces.
    void add_pieces(std::string_view name, size_t count, FunctionRef<void(size_t, std::string&)> piece);

    // The central directory and its end records; returns the archive. The
    // writer is spent afterwards.
    std::vector<std::byte> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tablomir::xlsx
