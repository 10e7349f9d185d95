#include "zip.hpp"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>  // deflate, crc32_combine

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

namespace tablomir::xlsx {

namespace {

// Record signatures and the fixed sizes of the records.
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kLocator64Sig = 0x07064b50;
constexpr uint64_t kLocalSize = 30;
constexpr uint64_t kCentralSize = 46;
constexpr uint64_t kEndSize = 22;
constexpr uint64_t kEnd64Size = 56;
constexpr uint64_t kLocator64Size = 20;
constexpr uint64_t kMaxComment = 0xFFFF;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint32_t kMax32 = 0xFFFFFFFF;
constexpr uint16_t kMax16 = 0xFFFF;

constexpr uint16_t kFlagEncrypted = 1 << 0;
constexpr uint16_t kFlagUtf8 = 1 << 11;

[[noreturn]] void fail(std::string_view part, uint64_t position, std::string_view what) {
    throw FileError(part, position, what);
}

std::string number(uint64_t n) { return std::to_string(n); }

uint32_t crc32_of(uint32_t crc, const void* data, uint64_t size) {
    return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), size);
}

// Little-endian reads from the archive; callers check the range first.
class Bytes {
public:
    explicit Bytes(std::span<const std::byte> s) : p_(reinterpret_cast<const unsigned char*>(s.data())), size_(s.size()) {}
    uint64_t size() const { return size_; }
    const unsigned char* at(uint64_t i) const { return p_ + i; }
    uint16_t u16(uint64_t i) const { return uint16_t(p_[i] | p_[i + 1] << 8); }
    uint32_t u32(uint64_t i) const { return uint32_t(u16(i)) | uint32_t(u16(i + 2)) << 16; }
    uint64_t u64(uint64_t i) const { return uint64_t(u32(i)) | uint64_t(u32(i + 4)) << 32; }
    // Whether [i, i + n) lies in [0, end).
    static bool fits(uint64_t i, uint64_t n, uint64_t end) { return i <= end && n <= end - i; }

private:
    const unsigned char* p_;
    uint64_t size_;
};

// The end of central directory record nearest the end of the buffer whose
// comment fits in what follows it, or the buffer's size when there is none.
uint64_t find_end_record(const Bytes& b) {
    if (b.size() < kEndSize) return b.size();
    const uint64_t last = b.size() - kEndSize;
    const uint64_t first = last > kMaxComment ? last - kMaxComment : 0;
    for (uint64_t i = last + 1; i-- > first;) {
        if (b.u32(i) == kEndSig && b.u16(i + 20) <= b.size() - kEndSize - i) return i;
    }
    return b.size();
}

// The zip64 extended information of a central directory entry: the 64-bit
// values of the fields whose 32-bit (or 16-bit) form is saturated, in the
// fixed order uncompressed size, compressed size, local header offset, disk.
void read_zip64_extra(const Bytes& b, uint64_t extra, uint64_t extra_end, const std::string& name,
                      uint64_t& uncompressed, uint64_t& compressed, uint64_t& offset) {
    uint64_t* wanted[3];
    size_t count = 0;
    if (uncompressed == kMax32) wanted[count++] = &uncompressed;
    if (compressed == kMax32) wanted[count++] = &compressed;
    if (offset == kMax32) wanted[count++] = &offset;
    if (count == 0) return;
    for (uint64_t p = extra; Bytes::fits(p, 4, extra_end);) {
        const uint16_t id = b.u16(p), size = b.u16(p + 2);
        if (!Bytes::fits(p + 4, size, extra_end)) break;
        if (id == kZip64ExtraId) {
            if (size < 8 * count) fail(name, p, "truncated zip64 extra field");
            for (size_t k = 0; k < count; ++k) *wanted[k] = b.u64(p + 4 + 8 * k);
            return;
        }
        p += 4 + size;
    }
    fail(name, extra, "missing zip64 extra field");
}

struct Span {
    uint64_t begin, end;  // an entry's local header and data
    size_t index;
};

}  // namespace

// ---- reading ----

ZipReader::ZipReader(std::span<const std::byte> archive) : archive_(archive) {
    const Bytes b(archive);
    const uint64_t end = find_end_record(b);
    if (end == b.size()) {
        const bool starts_like_zip = b.size() >= 4 && b.u32(0) == kLocalSig;
        fail("", b.size(), starts_like_zip ? "truncated archive: no end of central directory record"
                                           : "not a zip archive");
    }

    uint64_t disk = b.u16(end + 4), cd_disk = b.u16(end + 6);
    uint64_t entries_here = b.u16(end + 8), count = b.u16(end + 10);
    uint64_t cd_size = b.u32(end + 12), cd_offset = b.u32(end + 16);
    uint64_t disks = 1;
    uint64_t cd_end = end;  // where the central directory ends in the buffer

    if (end >= kLocator64Size && b.u32(end - kLocator64Size) == kLocator64Sig) {
        const uint64_t locator = end - kLocator64Size;
        disks = b.u32(locator + 16);
        // The record is where the locator says, or right before the locator
        // when bytes were put in front of the archive.
        uint64_t record = b.u64(locator + 8);
        if (!Bytes::fits(record, kEnd64Size, locator) || b.u32(record) != kEnd64Sig) {
            record = locator >= kEnd64Size ? locator - kEnd64Size : locator;
            if (record == locator || b.u32(record) != kEnd64Sig) fail("", locator, "missing zip64 end of central directory record");
        }
        const uint64_t record_size = b.u64(record + 4);
        if (record_size < kEnd64Size - 12 || record_size > locator - record - 12)
            fail("", record, "bad zip64 end of central directory record");
        disk = b.u32(record + 16);
        cd_disk = b.u32(record + 20);
        entries_here = b.u64(record + 24);
        count = b.u64(record + 32);
        cd_size = b.u64(record + 40);
        cd_offset = b.u64(record + 48);
        cd_end = record;
    }
    if (disk != 0 || cd_disk != 0 || disks > 1 || entries_here != count) fail("", end, "multi-disk archive");
    if (cd_size > cd_end) fail("", end, "truncated central directory");
    const uint64_t cd_start = cd_end - cd_size;
    // Offsets count from the start of the archive, which bytes put in front
    // of it (a self-extracting stub) move.
    if (cd_offset > cd_start) fail("", end, "truncated archive: central directory offset past its position");
    const uint64_t shift = cd_start - cd_offset;
    if (count > cd_size / kCentralSize) fail("", cd_start, "truncated central directory: " + number(count) + " entries declared");

    entries_.reserve(size_t(count));
    std::vector<Span> spans;
    spans.reserve(size_t(count));
    uint64_t p = cd_start;
    for (uint64_t i = 0; i < count; ++i) {
        if (!Bytes::fits(p, kCentralSize, cd_end)) fail("", p, "truncated central directory");
        if (b.u32(p) != kCentralSig) fail("", p, "bad central directory entry");
        const uint64_t name_size = b.u16(p + 28), extra_size = b.u16(p + 30), comment_size = b.u16(p + 32);
        const uint64_t record_end = p + kCentralSize + name_size + extra_size + comment_size;
        if (record_end > cd_end) fail("", p, "truncated central directory");

        ZipEntry e;
        e.name.assign(reinterpret_cast<const char*>(b.at(p + kCentralSize)), size_t(name_size));
        e.flags = b.u16(p + 8);
        e.method = b.u16(p + 10);
        e.crc32 = b.u32(p + 16);
        e.compressed_size = b.u32(p + 20);
        e.uncompressed_size = b.u32(p + 24);
        uint64_t offset = b.u32(p + 42);
        const uint64_t extra = p + kCentralSize + name_size;
        read_zip64_extra(b, extra, extra + extra_size, e.name, e.uncompressed_size, e.compressed_size, offset);

        // The local header: its own name and extra lengths place the data;
        // CRC and sizes come from the central directory, since entries
        // written with a data descriptor have zeros there.
        if (offset > cd_start - shift) fail(e.name, p + 42, "local header offset past the central directory");
        const uint64_t local = shift + offset;
        if (!Bytes::fits(local, kLocalSize, cd_start)) fail(e.name, local, "truncated local header");
        if (b.u32(local) != kLocalSig) fail(e.name, local, "bad local header");
        const uint64_t data = local + kLocalSize + b.u16(local + 26) + b.u16(local + 28);
        if (!Bytes::fits(data, e.compressed_size, cd_start)) fail(e.name, local, "entry data outside the archive");
        e.data_offset = data;
        spans.push_back({local, data + e.compressed_size, entries_.size()});
        entries_.push_back(std::move(e));
        p = record_end;
    }
    if (p != cd_end) fail("", p, "central directory size does not match its entries");

    // Entries that share bytes would let a small archive inflate many times
    // over; none of a sound archive do.
    std::sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) { return x.begin < y.begin; });
    for (size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].begin < spans[i - 1].end) fail(entries_[spans[i].index].name, spans[i].begin, "entries overlap");
    }
}

const ZipEntry* ZipReader::find(std::string_view name) const noexcept {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c == '\\' ? '/' : c; };
    for (const ZipEntry& e : entries_) {
        if (e.name.size() == name.size() &&
            std::equal(name.begin(), name.end(), e.name.begin(), [&](char x, char y) { return fold(x) == fold(y); }))
            return &e;
    }
    return nullptr;
}

std::span<const std::byte> ZipReader::raw(const ZipEntry& entry) const noexcept {
    return archive_.subspan(size_t(entry.data_offset), size_t(entry.compressed_size));
}

namespace {

// What an entry may be read as: refuses what cannot be read and sizes
// beyond the limits before any byte is inflated.
void check_readable(const ZipEntry& e) {
    if (e.flags & kFlagEncrypted) fail(e.name, e.data_offset, "encrypted entry");
    if (e.method != 0 && e.method != 8) fail(e.name, e.data_offset, "unsupported compression method " + number(e.method));
    if (e.method == 0 && e.compressed_size != e.uncompressed_size)
        fail(e.name, e.data_offset, "stored entry declares " + number(e.uncompressed_size) + " bytes but holds " +
                                        number(e.compressed_size));
    const uint64_t by_ratio = e.compressed_size > (kMaxEntryBytes - kRatioAllowance) / kMaxRatio
                                  ? kMaxEntryBytes
                                  : e.compressed_size * kMaxRatio + kRatioAllowance;
    const uint64_t limit = std::min(kMaxEntryBytes, by_ratio);
    if (e.uncompressed_size > limit)
        fail(e.name, e.data_offset, "entry declares " + number(e.uncompressed_size) + " bytes, more than the limit of " +
                                        number(limit));
}

// Raw inflate of one entry's data, never past the size it declares.
// ISA-L's inflater, several times faster than zlib's on workbook text.
class Inflater {
public:
    Inflater(const ZipEntry& e, std::span<const std::byte> in) : e_(e), in_(in), s_(std::make_unique<inflate_state>()) {
        isal_inflate_init(s_.get());
        s_->crc_flag = ISAL_DEFLATE;
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    bool ended() const { return ended_; }
    uint64_t total() const { return total_; }

    // Fills [dst, dst + room) unless the stream ends first; returns the
    // number of bytes written.
    uint64_t fill(char* dst, uint64_t room) {
        uint64_t written = 0;
        while (written < room && !ended_) {
            if (s_->avail_in == 0 && fed_ < in_.size()) {
                const uint64_t n = std::min<uint64_t>(in_.size() - fed_, kSlice);
                s_->next_in = reinterpret_cast<uint8_t*>(const_cast<std::byte*>(in_.data() + fed_));
                s_->avail_in = uint32_t(n);
                fed_ += n;
            }
            const uint64_t space = std::min(room - written, kSlice);
            s_->next_out = reinterpret_cast<uint8_t*>(dst + written);
            s_->avail_out = uint32_t(space);
            const int rc = isal_inflate(s_.get());
            const uint64_t produced = space - s_->avail_out;
            written += produced;
            total_ += produced;
            if (rc < 0 || rc == ISAL_NEED_DICT) {
                fail(e_.name, total_, "invalid deflate data (" + std::string(rc == ISAL_INVALID_BLOCK    ? "a bad block"
                                                                              : rc == ISAL_INVALID_SYMBOL ? "a bad code"
                                                                              : rc == ISAL_INVALID_LOOKBACK
                                                                                  ? "a distance too far back"
                                                                                  : "error " + number(uint64_t(-rc))) +
                                          ")");
            } else if (s_->block_state == ISAL_BLOCK_FINISH) {
                ended_ = true;
            } else if (s_->avail_in == 0 && fed_ == in_.size() && s_->avail_out > 0) {
                // All input read, room left, and no end of stream.
                fail(e_.name, total_, "deflate stream ends early");
            }
        }
        return written;
    }

    // After the declared size has been filled: the stream must end there,
    // on the last byte of the entry's data.
    void finish() {
        const uint64_t declared = e_.uncompressed_size;
        if (!ended_) {
            char extra;
            if (fill(&extra, 1) != 0) fail(e_.name, declared, "entry inflates to more than " + number(declared) + " bytes");
        }
        if (total_ < declared)
            fail(e_.name, total_, "entry inflates to " + number(total_) + " bytes, fewer than the " + number(declared) +
                                      " declared");
        // Whole bytes still in the bit buffer were read ahead, past the end.
        if (s_->avail_in != 0 || s_->read_in_length >= 8 || fed_ != in_.size())
            fail(e_.name, total_, "data after the end of the deflate stream");
    }

private:
    // The inflater counts in 32 bits.
    static constexpr uint64_t kSlice = uint64_t(1) << 30;
    const ZipEntry& e_;
    std::span<const std::byte> in_;
    std::unique_ptr<inflate_state> s_;
    uint64_t fed_ = 0;
    uint64_t total_ = 0;
    bool ended_ = false;
};

// The entry's data, once it is known to be readable.
std::span<const std::byte> checked_data(std::span<const std::byte> archive, const ZipEntry& e) {
    if (!Bytes::fits(e.data_offset, e.compressed_size, archive.size())) fail(e.name, e.data_offset, "entry data outside the archive");
    check_readable(e);
    return archive.subspan(size_t(e.data_offset), size_t(e.compressed_size));
}

void check_crc(const ZipEntry& e, uint32_t crc) {
    if (crc != e.crc32) fail(e.name, e.uncompressed_size, "CRC mismatch");
}

}  // namespace

std::string ZipReader::read(const ZipEntry& entry) const {
    const std::span<const std::byte> data = checked_data(archive_, entry);
    std::string out;
    if (entry.method == 0) {
        out.assign(reinterpret_cast<const char*>(data.data()), data.size());
    } else {
        out.resize(size_t(entry.uncompressed_size));
        Inflater inflater(entry, data);
        inflater.fill(out.data(), out.size());
        inflater.finish();
    }
    check_crc(entry, crc32_of(0, out.data(), out.size()));
    return out;
}

void ZipReader::stream(const ZipEntry& entry, FunctionRef<void(std::string_view)> sink, size_t chunk) const {
    const std::span<const std::byte> data = checked_data(archive_, entry);
    const uint64_t declared = entry.uncompressed_size;
    chunk = std::max<size_t>(chunk, 1);
    Checkpoint checkpoint;
    uint32_t crc = 0;
    if (entry.method == 0) {
        const char* p = reinterpret_cast<const char*>(data.data());
        for (uint64_t done = 0; done < declared;) {
            const size_t n = size_t(std::min<uint64_t>(chunk, declared - done));
            crc = crc32_of(crc, p + done, n);
            sink(std::string_view(p + done, n));
            done += n;
            checkpoint();
        }
    } else {
        // The inflater fills blocks of one size whatever the chunk, which
        // the sink gets in pieces: where it finds a fault in the data, and
        // so the fault a read reports first, does not depend on the chunk.
        constexpr uint64_t kBlock = uint64_t(1) << 18;
        Inflater inflater(entry, data);
        std::string buffer(size_t(std::min(kBlock, std::max<uint64_t>(declared, 1))), '\0');
        while (inflater.total() < declared && !inflater.ended()) {
            const uint64_t n = inflater.fill(buffer.data(), std::min<uint64_t>(buffer.size(), declared - inflater.total()));
            if (n == 0) continue;
            crc = crc32_of(crc, buffer.data(), n);
            for (uint64_t done = 0; done < n;) {
                const size_t piece = size_t(std::min<uint64_t>(chunk, n - done));
                sink(std::string_view(buffer.data() + done, piece));
                done += piece;
                checkpoint();
            }
        }
        inflater.finish();
    }
    check_crc(entry, crc);
}

// ---- writing ----

namespace {

// Text is deflated in slices of at most this size, each a run of blocks
// that ends with a full flush: independent of its neighbours, so pieces can
// be deflated on any thread, and small enough to keep the compressor's
// working set in cache.
constexpr size_t kSlice = size_t(1) << 20;

// A final empty block with fixed codes: what ends every deflated entry.
constexpr unsigned char kFinalBlock[] = {0x03, 0x00};

constexpr uint16_t kVersionMadeBy = 45;  // 4.5, MS-DOS attributes
constexpr uint16_t kVersionNeeded = 20;
constexpr uint16_t kVersionNeededZip64 = 45;
constexpr uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr uint16_t kDosTime = 0;

void put16(std::vector<std::byte>& out, uint64_t v) {
    out.push_back(std::byte(v & 0xFF));
    out.push_back(std::byte((v >> 8) & 0xFF));
}
void put32(std::vector<std::byte>& out, uint64_t v) {
    put16(out, v & 0xFFFF);
    put16(out, (v >> 16) & 0xFFFF);
}
void put64(std::vector<std::byte>& out, uint64_t v) {
    put32(out, v & kMax32);
    put32(out, v >> 32);
}
void put_bytes(std::vector<std::byte>& out, const void* p, size_t n) {
    const auto* b = static_cast<const std::byte*>(p);
    out.insert(out.end(), b, b + n);
}
void patch32(std::vector<std::byte>& out, size_t at, uint64_t v) {
    for (int i = 0; i < 4; ++i) out[at + size_t(i)] = std::byte((v >> (8 * i)) & 0xFF);
}
void patch16(std::vector<std::byte>& out, size_t at, uint64_t v) {
    out[at] = std::byte(v & 0xFF);
    out[at + 1] = std::byte((v >> 8) & 0xFF);
}

uint16_t name_flags(std::string_view name) {
    const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii ? 0 : kFlagUtf8;
}

// The zlib level of each of the writer's levels.
constexpr int kZlibLevel[] = {1, 2, 4, 6};

// What one task deflates with: the compressor's state and the text of the
// piece being made. Kept between tasks so their memory is reused.
struct Scratch {
    explicit Scratch(int level) {
        // Raw deflate (no zlib header), a full window, the usual memory.
        if (deflateInit2(&stream, kZlibLevel[level], Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::bad_alloc();
    }
    ~Scratch() { deflateEnd(&stream); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    z_stream stream{};
    std::string text;
};

// A deflated piece: its blocks (ending with a full flush, never final),
// and the CRC and size of its text.
struct Deflated {
    std::vector<std::byte> data;
    uint32_t crc = 0;
    uint64_t size = 0;
};

// Deflates `text` into blocks that end with a full flush: a stream of its
// own, with no reference to data before it, that joins any other such
// stream into one. zlib gives the same bytes for the same text and level,
// whatever ran on its state before (deflateReset), on any processor.
void deflate_text(Scratch& s, int, std::string_view text, Deflated& out) {
    out.size = text.size();
    out.crc = crc32_of(0, text.data(), text.size());
    out.data.clear();
    for (size_t at = 0; at < text.size(); at += kSlice) {
        const size_t n = std::min(kSlice, text.size() - at);
        if (deflateReset(&s.stream) != Z_OK) throw std::runtime_error("deflate could not start a piece");
        s.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + at));
        s.stream.avail_in = uInt(n);
        for (;;) {
            const size_t start = out.data.size();
            const size_t room = deflateBound(&s.stream, uLong(n)) + 16;
            out.data.resize(start + room);
            s.stream.next_out = reinterpret_cast<Bytef*>(out.data.data() + start);
            s.stream.avail_out = uInt(room);
            const int rc = deflate(&s.stream, Z_FULL_FLUSH);
            out.data.resize(start + room - s.stream.avail_out);
            if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error("deflate failed with code " + std::to_string(rc));
            if (s.stream.avail_in == 0 && s.stream.avail_out != 0) break;
        }
    }
}

struct CentralRecord {
    std::string name;
    uint16_t method, flags;
    uint32_t crc;
    uint64_t compressed_size, uncompressed_size, offset;
};

}  // namespace

struct ZipWriter::State {
    int level;
    bool finished = false;
    std::vector<std::byte> out;
    std::vector<CentralRecord> central;
    std::mutex spare_mutex;
    std::vector<std::unique_ptr<Scratch>> spare;

    std::unique_ptr<Scratch> take_scratch() {
        {
            std::lock_guard lock(spare_mutex);
            if (!spare.empty()) {
                auto s = std::move(spare.back());
                spare.pop_back();
                return s;
            }
        }
        return std::make_unique<Scratch>(level);
    }
    void give_back(std::unique_ptr<Scratch> s) {
        std::lock_guard lock(spare_mutex);
        spare.push_back(std::move(s));
    }

    void check_open() const {
        if (finished) throw std::logic_error("zip writer used after finish");
    }

    // Writes the local header with its CRC and sizes still to come; returns
    // the header's offset.
    size_t begin(std::string_view name, uint16_t method) {
        check_open();
        if (name.size() > kMax16) throw std::length_error("zip entry name longer than 65535 bytes");
        const size_t at = out.size();
        put32(out, kLocalSig);
        put16(out, kVersionNeeded);
        put16(out, name_flags(name));
        put16(out, method);
        put16(out, kDosTime);
        put16(out, kDosDate);
        put32(out, 0);  // CRC
        put32(out, 0);  // compressed size
        put32(out, 0);  // uncompressed size
        put16(out, name.size());
        put16(out, 0);  // extra field length
        put_bytes(out, name.data(), name.size());
        return at;
    }

    // Completes the local header of the entry that starts at `at` once its
    // data is written, and records the entry for the central directory.
    void end(size_t at, std::string_view name, uint16_t method, uint32_t crc, uint64_t compressed, uint64_t uncompressed) {
        patch32(out, at + 14, crc);
        if (compressed >= kMax32 || uncompressed >= kMax32) {
            // The local header of a zip64 entry carries both sizes in its
            // extra field.
            std::vector<std::byte> extra;
            put16(extra, kZip64ExtraId);
            put16(extra, 16);
            put64(extra, uncompressed);
            put64(extra, compressed);
            out.insert(out.begin() + ptrdiff_t(at + kLocalSize + name.size()), extra.begin(), extra.end());
            patch16(out, at + 4, kVersionNeededZip64);
            patch32(out, at + 18, kMax32);
            patch32(out, at + 22, kMax32);
            patch16(out, at + 28, extra.size());
        } else {
            patch32(out, at + 18, compressed);
            patch32(out, at + 22, uncompressed);
        }
        central.push_back({std::string(name), method, name_flags(name), crc, compressed, uncompressed, at});
    }

    // Deflates `count` pieces into one entry, a window of them at a time.
    void deflate_pieces(std::string_view name, size_t count, FunctionRef<void(size_t, std::string&)> piece) {
        const size_t at = begin(name, 8);
        try {
            Checkpoint checkpoint;
            const size_t window = (size_t(worker_limit()) + 1) * 4;  // the workers and the caller
            std::vector<Deflated> done(std::min(window, count));
            uint32_t crc = 0;
            uint64_t size = 0;
            const size_t data_start = out.size();
            for (size_t base = 0; base < count; base += window) {
                const size_t n = std::min(window, count - base);
                run_tasks(n, [&](size_t i) {
                    tablomir::checkpoint();
                    std::unique_ptr<Scratch> s = take_scratch();
                    s->text.clear();
                    try {
                        piece(base + i, s->text);
                        deflate_text(*s, level, s->text, done[i]);
                    } catch (...) {
                        give_back(std::move(s));
                        throw;
                    }
                    give_back(std::move(s));
                });
                for (size_t i = 0; i < n; ++i) {
                    out.insert(out.end(), done[i].data.begin(), done[i].data.end());
                    crc = uint32_t(crc32_combine(crc, done[i].crc, z_off_t(done[i].size)));
                    size += done[i].size;
                }
                checkpoint();
            }
            put_bytes(out, kFinalBlock, sizeof kFinalBlock);
            end(at, name, 8, crc, out.size() - data_start, size);
        } catch (...) {
            out.resize(at);
            throw;
        }
    }
};

ZipWriter::ZipWriter(int level) : state_(std::make_unique<State>()) {
    if (level < 0 || level > 3) throw std::invalid_argument("deflate level " + std::to_string(level) + " is not between 0 and 3");
    state_->level = level;
}

ZipWriter::~ZipWriter() = default;

void ZipWriter::reserve(size_t bytes) {
    state_->check_open();
    state_->out.reserve(bytes);
}

void ZipWriter::add(std::string_view name, std::string_view content) {
    const size_t pieces = (content.size() + kSlice - 1) / kSlice;
    state_->deflate_pieces(name, pieces, [&](size_t i, std::string& out) {
        out.append(content.substr(i * kSlice, kSlice));
    });
}

void ZipWriter::add_pieces(std::string_view name, size_t count, FunctionRef<void(size_t, std::string&)> piece) {
    state_->deflate_pieces(name, count, piece);
}

void ZipWriter::add_raw(std::string_view name, const ZipEntry& entry, std::span<const std::byte> raw) {
    if (entry.method != 0 && entry.method != 8) throw std::invalid_argument("zip entry copied with an unknown method");
    if (raw.size() != entry.compressed_size || (entry.method == 0 && entry.uncompressed_size != entry.compressed_size))
        throw std::invalid_argument("zip entry copied with sizes that do not match its data");
    State& s = *state_;
    const size_t at = s.begin(name, entry.method);
    s.out.insert(s.out.end(), raw.begin(), raw.end());
    s.end(at, name, entry.method, entry.crc32, raw.size(), entry.uncompressed_size);
}

std::vector<std::byte> ZipWriter::finish() {
    State& s = *state_;
    s.check_open();
    s.finished = true;
    std::vector<std::byte>& out = s.out;
    const uint64_t cd_start = out.size();
    for (const CentralRecord& e : s.central) {
        const bool big_u = e.uncompressed_size >= kMax32, big_c = e.compressed_size >= kMax32, big_o = e.offset >= kMax32;
        const uint16_t extra = uint16_t((big_u + big_c + big_o) * 8);
        put32(out, kCentralSig);
        put16(out, kVersionMadeBy);
        put16(out, extra ? kVersionNeededZip64 : kVersionNeeded);
        put16(out, e.flags);
        put16(out, e.method);
        put16(out, kDosTime);
        put16(out, kDosDate);
        put32(out, e.crc);
        put32(out, big_c ? kMax32 : e.compressed_size);
        put32(out, big_u ? kMax32 : e.uncompressed_size);
        put16(out, e.name.size());
        put16(out, extra ? extra + 4 : 0);
        put16(out, 0);  // comment length
        put16(out, 0);  // disk number
        put16(out, 0);  // internal attributes
        put32(out, 0);  // external attributes
        put32(out, big_o ? kMax32 : e.offset);
        put_bytes(out, e.name.data(), e.name.size());
        if (extra) {
            put16(out, kZip64ExtraId);
            put16(out, extra);
            if (big_u) put64(out, e.uncompressed_size);
            if (big_c) put64(out, e.compressed_size);
            if (big_o) put64(out, e.offset);
        }
    }
    const uint64_t cd_size = out.size() - cd_start, count = s.central.size();
    if (count >= kMax16 || cd_size >= kMax32 || cd_start >= kMax32) {
        const uint64_t record = out.size();
        put32(out, kEnd64Sig);
        put64(out, kEnd64Size - 12);
        put16(out, kVersionMadeBy);
        put16(out, kVersionNeededZip64);
        put32(out, 0);  // this disk
        put32(out, 0);  // disk of the central directory
        put64(out, count);
        put64(out, count);
        put64(out, cd_size);
        put64(out, cd_start);
        put32(out, kLocator64Sig);
        put32(out, 0);  // disk of the zip64 record
        put64(out, record);
        put32(out, 1);  // disks
    }
    put32(out, kEndSig);
    put16(out, 0);
    put16(out, 0);
    put16(out, std::min<uint64_t>(count, kMax16));
    put16(out, std::min<uint64_t>(count, kMax16));
    put32(out, std::min<uint64_t>(cd_size, kMax32));
    put32(out, std::min<uint64_t>(cd_start, kMax32));
    put16(out, 0);  // comment length
    std::vector<std::byte> result = std::move(out);
    s.central.clear();
    s.spare.clear();
    return result;
}

}  // namespace tablomir::xlsx
