// Checks of the zip container: archives written by ZipWriter read back by
// ZipReader, zip64 records in archives built by hand, and damaged archives
// that must each fail with FileError saying what is wrong.

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pool.hpp"
#include "xlsx/zip.hpp"

using namespace tablomir;
using namespace tablomir::xlsx;

namespace {

using Check = void (*)(bool, const std::string&);
Check check;

// Views the string's own characters as bytes without copying, so the string must outlive the span;
// read_all and the tests pass archive strings that stay alive while their readers are used.
std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }
std::string text(const std::vector<std::byte>& v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); }

uint32_t crc_of(std::string_view s) { return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(s.data()), uInt(s.size()))); }

// Window bits of -15 make zlib write a raw deflate stream, with no zlib header or Adler trailer,
// which is the form a zip entry holds; level 6 and memory level 8 are fixed.
std::string raw_deflate(std::string_view s) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // The buffer is sized by deflateBound, so the single deflate call with Z_FINISH can write the
    // whole stream at once.
    std::string out(deflateBound(&z, uLong(s.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
    z.avail_in = uInt(s.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    // The buffer is trimmed to the bytes actually written.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Rows of a worksheet, as the sheet writer will make them.
std::string sheet_rows(size_t first, size_t count) {
    std::string out;
    // Row numbers run from first + 1 to first + count, so consecutive calls such as sheet_rows(0,
    // 300) and sheet_rows(300, 300) give rows 1 to 300 and 301 to 600 with no gap.
    for (size_t r = first + 1; r <= first + count; ++r) {
        out += "<row r=\"" + std::to_string(r) + "\">";
        for (int c = 0; c < 8; ++c) {
            // Eight cells A to H per row, each worth r * 0.25 + c as std::to_string prints it; row
            // 1, column C gives <c r="C1"><v>2.250000</v></c>.
            out += "<c r=\"" + std::string(1, char('A' + c)) + std::to_string(r) + "\"><v>" +
                   std::to_string(double(r) * 0.25 + c) + "</v></c>";
        }
        out += "</row>";
    }
    return out;
}

// What a reader makes of an archive: the error's part and text, or "" for
// an archive whose every entry reads and streams with equal results.
struct Outcome {
    bool failed = false;
    std::string part, what;
};
// Only FileError becomes a failed Outcome; any other exception leaves this function and reaches
// the catch in run_zip_tests.
Outcome read_all(std::string_view archive) {
    try {
        const ZipReader reader(bytes(archive));
        for (const ZipEntry& e : reader.entries()) {
            const std::string content = reader.read(e);
            std::string streamed;
            // Streaming in chunks of 1000 runs the chunked path as well as the whole read, so
            // damage can be caught on either path.
            reader.stream(e, [&](std::string_view s) { streamed += s; }, 1000);
            if (streamed != content) return {true, e.name, "stream differs from read"};
        }
        return {};
    } catch (const FileError& e) {
        return {true, e.part(), e.what()};
    }
}

// ---- archives built by hand ----

void put(std::string& out, uint64_t v, int size) {
    // Appends the low `size` bytes of v, least significant first; put(out, 0x04034b50, 4) appends
    // the bytes 50 4B 03 04, which is "PK\3\4".
    for (int i = 0; i < size; ++i) out += char((v >> (8 * i)) & 0xFF);
}
// Overwrites a little-endian field.
void set(std::string& out, size_t at, uint64_t v, int size) {
    // The bytes from at to at + size must already exist in out; nothing is appended.
    for (int i = 0; i < size; ++i) out[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
}

struct HandEntry {
    std::string name;
    std::string content;
    // Only 8 makes hand_archive deflate the content; any other value stores the content bytes as
    // they are.
    uint16_t method = 8;
    uint16_t flags = 0;
    bool zip64 = false;       // saturated 32-bit fields, the values in a zip64 extra field
    bool descriptor = false;  // zeros in the local header, a data descriptor after the data
};

// An archive of the entries; with `zip64_end` its end records are the zip64
// ones, with `prefix` bytes come before it that its offsets do not count.
std::string hand_archive(const std::vector<HandEntry>& entries, bool zip64_end, std::string_view prefix = "") {
    // Local headers and data build up in out, and central headers build up in central, which is
    // appended once every entry's data is written.
    std::string out, central;
    for (const HandEntry& e : entries) {
        const std::string data = e.method == 8 ? raw_deflate(e.content) : e.content;
        // Offsets count from the start of out, so a prefix added at the end shifts every real
        // position away from the recorded one.
        const uint64_t offset = out.size();
        const uint32_t crc = crc_of(e.content);
        std::string local_extra, central_extra;
        if (e.zip64) {
            // Local zip64 extra field: ID 1 and length 16, then the uncompressed size and the
            // compressed size, 8 bytes each.
            put(local_extra, 1, 2), put(local_extra, 16, 2), put(local_extra, e.content.size(), 8), put(local_extra, data.size(), 8);
            // An unrelated 5-byte field (ID 0x7075, length 1) comes before the zip64 field, so a
            // reader has to step over fields by their lengths to find ID 1.
            put(central_extra, 0x7075, 2), put(central_extra, 1, 2), put(central_extra, 0, 1);  // another field first
            put(central_extra, 1, 2), put(central_extra, 24, 2);
            // The central zip64 field holds 24 bytes, the two sizes and the local header offset,
            // because all three 32-bit fields are saturated below.
            put(central_extra, e.content.size(), 8), put(central_extra, data.size(), 8), put(central_extra, offset, 8);
        }
        // Bit 3 tells a reader that the CRC and sizes follow the data, in a descriptor.
        const uint16_t flags = uint16_t(e.flags | (e.descriptor ? 8 : 0));
        put(out, 0x04034b50, 4), put(out, e.zip64 ? 45 : 20, 2), put(out, flags, 2), put(out, e.method, 2);
        put(out, 0, 4);
        put(out, e.descriptor ? 0 : crc, 4);
        // A descriptor outranks zip64: the stored64 entry has both flags, so its local header gets
        // zeros rather than 0xFFFFFFFF.
        put(out, e.descriptor ? 0 : e.zip64 ? 0xFFFFFFFF : data.size(), 4);
        put(out, e.descriptor ? 0 : e.zip64 ? 0xFFFFFFFF : e.content.size(), 4);
        put(out, e.name.size(), 2), put(out, local_extra.size(), 2);
        out += e.name + local_extra + data;
        // The descriptor always uses 4-byte sizes, even for an entry flagged zip64.
        if (e.descriptor) put(out, 0x08074b50, 4), put(out, crc, 4), put(out, data.size(), 4), put(out, e.content.size(), 4);

        // Version made by is always 45; version needed is 45 only for zip64 entries, as in the
        // local header.
        put(central, 0x02014b50, 4), put(central, 45, 2), put(central, e.zip64 ? 45 : 20, 2), put(central, flags, 2);
        put(central, e.method, 2), put(central, 0, 4), put(central, crc, 4);
        put(central, e.zip64 ? 0xFFFFFFFF : data.size(), 4), put(central, e.zip64 ? 0xFFFFFFFF : e.content.size(), 4);
        put(central, e.name.size(), 2), put(central, central_extra.size(), 2), put(central, 0, 2);
        // Disk number, internal and external attributes are zero; the local header offset is
        // saturated for zip64 entries and read from the extra field instead.
        put(central, 0, 2), put(central, 0, 2), put(central, 0, 4), put(central, e.zip64 ? 0xFFFFFFFF : offset, 4);
        central += e.name + central_extra;
    }
    const uint64_t cd_offset = out.size();
    out += central;
    if (zip64_end) {
        const uint64_t record = out.size();
        // Zip64 end record: signature, then 44 as the size of what follows the first 12 bytes (56
        // in all), versions and disk numbers.
        put(out, 0x06064b50, 4), put(out, 44, 8), put(out, 45, 2), put(out, 45, 2), put(out, 0, 4), put(out, 0, 4);
        put(out, entries.size(), 8), put(out, entries.size(), 8), put(out, central.size(), 8), put(out, cd_offset, 8);
        // Zip64 locator, 20 bytes: disk 0, the end record's offset without the prefix, and one
        // disk in all.
        put(out, 0x07064b50, 4), put(out, 0, 4), put(out, record, 8), put(out, 1, 4);
    }
    put(out, 0x06054b50, 4), put(out, 0, 2), put(out, 0, 2);
    // With zip64 end records the 16-bit counts and 32-bit size and offset are saturated, so a
    // reader has to follow the locator to get them.
    put(out, zip64_end ? 0xFFFF : entries.size(), 2), put(out, zip64_end ? 0xFFFF : entries.size(), 2);
    put(out, zip64_end ? 0xFFFFFFFF : central.size(), 4), put(out, zip64_end ? 0xFFFFFFFF : cd_offset, 4);
    // A zero-length comment makes the end record the final 22 bytes; test_damaged finds its
    // records by counting back from the end on that basis.
    put(out, 0, 2);
    return std::string(prefix) + out;
}

// ---------------------------------------------------------------------------

void test_round_trip() {
    const std::string big = sheet_rows(0, 40000);  // several slices of the deflater
    std::vector<std::string> pieces;
    // Five of the 37 pieces are empty (i = 3, 10, 17, 24, 31), so add_pieces has to cope with
    // pieces that contribute nothing.
    for (size_t i = 0; i < 37; ++i) pieces.push_back(i % 7 == 3 ? "" : sheet_rows(i * 300, 300));
    std::string joined;
    for (const auto& p : pieces) joined += p;
    const std::string stored = "stored as it is";
    // add_raw takes the entry's metadata from the caller, so the CRC and both sizes are filled in
    // for the stored bytes ahead of time.
    ZipEntry stored_entry;
    stored_entry.method = 0;
    stored_entry.crc32 = crc_of(stored);
    stored_entry.compressed_size = stored_entry.uncompressed_size = stored.size();

    struct Expected {
        std::string name, content;
        uint16_t method;
    };
    // The order follows the add calls below, so expected[i] pairs with r.entries()[i].
    const std::vector<Expected> expected = {
        {"[Content_Types].xml", "<Types/>", 8}, {"empty.xml", "", 8},           {"xl/worksheets/sheet1.xml", big, 8},
        {"xl/worksheets/sheet2.xml", joined, 8}, {"no pieces.xml", "", 8},     {"stored.bin", stored, 0},
        {"名前/Ünïcode.xml", "ä", 8},
    };
    for (int level = 0; level <= 3; ++level) {
        ZipWriter w(level);
        w.add(expected[0].name, expected[0].content);
        w.add(expected[1].name, expected[1].content);
        w.add(expected[2].name, expected[2].content);
        w.add_pieces(expected[3].name, pieces.size(), [&](size_t i, std::string& out) { out += pieces[i]; });
        // Zero pieces must still give an entry, with empty content, matching expected[4].
        w.add_pieces(expected[4].name, 0, [](size_t, std::string&) {});
        w.add_raw(expected[5].name, stored_entry, bytes(stored));
        w.add(expected[6].name, expected[6].content);
        const std::string archive = text(w.finish());
        const std::string where = "level " + std::to_string(level) + ": ";

        const ZipReader r(bytes(archive));
        check(r.entries().size() == expected.size(), where + "entry count");
        // The per-entry checks index entries by expected's positions, so they are skipped when the
        // count is wrong.
        if (r.entries().size() != expected.size()) continue;
        for (size_t i = 0; i < expected.size(); ++i) {
            const ZipEntry& e = r.entries()[i];
            check(e.name == expected[i].name && e.method == expected[i].method, where + "entry " + expected[i].name);
            check(r.read(e) == expected[i].content, where + "read " + e.name);
            std::string streamed;
            bool small = true;
            // The sink records whether every chunk was non-empty and no longer than the 4097-byte
            // limit.
            r.stream(e, [&](std::string_view s) { streamed += s, small = small && !s.empty() && s.size() <= 4097; }, 4097);
            check(streamed == expected[i].content && small, where + "stream " + e.name + " in pieces of 4097");
        }
        // An all-uppercase spelling of sheet1's path must find it, and a mere prefix of a name
        // must find nothing.
        check(r.find("XL/WORKSHEETS/Sheet1.XML") == &r.entries()[2] && !r.find("xl/worksheets/sheet") &&
                  r.find("名前/Ünïcode.xml") == &r.entries()[6],
              where + "find ignores ASCII case only");
        // Bit 11 of the general purpose flags is the zip flag for UTF-8 names.
        check(r.entries()[6].flags & (1 << 11), where + "a UTF-8 name is flagged");
        const std::span<const std::byte> copied = r.raw(r.entries()[5]);
        check(std::equal(copied.begin(), copied.end(), bytes(stored).begin(), bytes(stored).end()),
              where + "a copied entry keeps its bytes");
        // The size check is made at level 1 only: the sheet must shrink to under a fifth of its
        // length.
        if (level == 1) {
            const size_t size = r.entries()[2].compressed_size;
            check(size * 5 < big.size(), where + "the sheet deflates (" + std::to_string(size) + " bytes)");
        }
    }

    // A deflated entry copied into another archive comes out byte for byte.
    ZipWriter first(1);
    first.add("a.xml", big);
    const std::string a = text(first.finish());
    const ZipReader ra(bytes(a));
    ZipWriter second(3);
    // add_raw at level 3 receives bytes deflated at level 1; identical raw bytes show they were
    // copied rather than deflated again.
    second.add_raw("copy.xml", ra.entries()[0], ra.raw(ra.entries()[0]));
    const std::string b = text(second.finish());
    const ZipReader rb(bytes(b));
    const auto from = ra.raw(ra.entries()[0]), to = rb.raw(rb.entries()[0]);
    check(std::equal(from.begin(), from.end(), to.begin(), to.end()) && rb.read(rb.entries()[0]) == big,
          "add_raw of a deflated entry");
}

// The bytes depend on the content alone, not on how many threads deflate it.
void test_deterministic() {
    const auto write = [](unsigned threads) {
        set_worker_limit(threads);
        ZipWriter w(1);
        w.add("a.xml", sheet_rows(0, 30000));
        w.add_pieces("b.xml", 50, [](size_t i, std::string& out) { out += sheet_rows(i * 500, 500 + i % 3); });
        w.add("c.xml", "short");
        return w.finish();
    };
    const std::vector<std::byte> one = write(1), several = write(5), again = write(2);
    set_worker_limit(0);
    check(one == several && one == again, "the same archive with 1, 2 and 5 threads");
    const std::string s = text(one);
    const ZipReader r(bytes(s));
    // Reads a little-endian 32-bit field at a byte offset in the archive.
    const auto u32 = [&](size_t at) { return uint32_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8 | uint8_t(s[at + 2]) << 16 | uint32_t(uint8_t(s[at + 3])) << 24); };
    // Local header bytes 6 to 13 hold flags 0, method 8, time 0 and date 0x0021 (day 1, month 1,
    // year offset 0); CRC and compressed size at 14 and 18 must match the central directory.
    check(r.entries()[0].flags == 0 && s.compare(6, 8, std::string("\0\0\x08\0\0\0\x21\0", 8)) == 0 &&
              u32(14) == r.entries()[0].crc32 && u32(18) == r.entries()[0].compressed_size,
          "no data descriptor: the local header has CRC and sizes; the date is 1980-01-01 00:00");
}

// 70,000 entries need the zip64 end records; fewer than 65,535 do not.
void test_many_entries() {
    for (size_t count : {size_t(65534), size_t(70000)}) {
        ZipWriter w(0);
        // Every thousandth entry, such as 0 and 65000, holds "x"; the rest are empty, which keeps
        // 70,000 entries small.
        for (size_t i = 0; i < count; ++i) w.add(std::to_string(i) + ".xml", i % 1000 == 0 ? "x" : "");
        const std::string archive = text(w.finish());
        // "PK\x06\x06" is the zip64 end record's signature; 65534 entries fit the 16-bit count,
        // and 65535 or more need the zip64 records.
        const bool zip64 = archive.find("PK\x06\x06") != std::string::npos;
        const ZipReader r(bytes(archive));
        check(zip64 == (count >= 65535) && r.entries().size() == count && r.entries().back().name == std::to_string(count - 1) + ".xml" &&
                  r.read(r.entries()[65000]) == "x" && r.read(r.entries()[1]).empty(),
              std::to_string(count) + " entries");
    }
}

// Zip64 extra fields, zip64 end records, data descriptors and bytes in
// front of the archive, in archives built by hand.
void test_hand_built() {
    const std::string content = sheet_rows(0, 50);
    // The three entries cover a zip64 extra field alone, a data descriptor alone, and both on a
    // stored entry.
    const std::vector<HandEntry> entries = {
        {"big.xml", content, 8, 0, true, false},
        {"descriptor.xml", content + "!", 8, 0, false, true},
        {"stored64", "plain", 0, 0, true, true},
    };
    for (bool zip64_end : {false, true}) {
        // The prefix is a shell script line, so each layout is also tried with bytes in front that
        // no offset accounts for.
        for (std::string_view prefix : {"", "#!/bin/sh\nexec unzip \"$0\"\n"}) {
            const std::string archive = hand_archive(entries, zip64_end, prefix);
            const std::string where = std::string(zip64_end ? "zip64 end records" : "plain end record") +
                                      (prefix.empty() ? "" : ", bytes in front");
            try {
                const ZipReader r(bytes(archive));
                bool ok = r.entries().size() == entries.size();
                for (size_t i = 0; ok && i < entries.size(); ++i) {
                    const ZipEntry& e = r.entries()[i];
                    ok = e.uncompressed_size == entries[i].content.size() && r.read(e) == entries[i].content &&
                         e.crc32 == crc_of(entries[i].content);
                }
                check(ok, where + ": entries read back");
            } catch (const FileError& e) {
                // A FileError is turned into a failed check carrying its message, so the remaining
                // layouts still run.
                check(false, where + ": " + e.what());
            }
        }
    }
}

// Each damage must give FileError naming the container ("") or the entry,
// with the expected words in its text.
void test_damaged() {
    const std::string sheet = sheet_rows(0, 200);
    ZipWriter w(1);
    w.add("sheet.xml", sheet);
    const std::string good = text(w.finish());
    // The writer's end record is taken to carry no comment, which puts it in the last 22 bytes.
    const size_t eocd = good.size() - 22;
    // The central directory offset is read from end record bytes 16 to 18 only; three bytes are
    // enough for this small archive.
    const size_t cd = uint8_t(good[eocd + 16]) | uint8_t(good[eocd + 17]) << 8 | uint8_t(good[eocd + 18]) << 16;
    // The data begins after the 30-byte local header and the 9-byte name "sheet.xml", assuming no
    // local extra field.
    const size_t data = 30 + 9;
    const auto patched = [&](size_t at, uint64_t v, int size) {
        std::string s = good;
        set(s, at, v, size);
        return s;
    };
    const auto flipped = [&](size_t at) {
        std::string s = good;
        // XOR with 0x20 changes exactly one byte, for example 'K' to 'k' at offset 1 of the local
        // signature.
        s[at] = char(s[at] ^ 0x20);
        return s;
    };
    // 4 MiB of zeros deflates to very few bytes, so an entry declaring 1 MiB can inflate past its
    // declared size.
    const std::string zeros(4 << 20, '\0');
    const std::string four_mb_of_zeros = raw_deflate(zeros);
    std::string with_junk = raw_deflate("<x/>") + "junk";
    std::string cut_stream = raw_deflate(sheet);
    cut_stream.resize(cut_stream.size() / 2);
    const auto one_entry = [](std::string name, std::string stored_data, uint16_t method, std::string content) {
        // An entry whose stored bytes are given as they are, with the CRC and
        // size of `content`.
        std::string a = hand_archive({{name, stored_data, 0, 0, false, false}}, false);
        // With no extra field and no comment, the only central header starts 22 + 46 + name length
        // bytes before the end.
        const size_t cd_at = a.size() - 22 - 46 - name.size();
        // Offset 8 is the method in the local header and cd_at + 10 the method in the central
        // header; +6, +10 and +14 then reach the CRC, compressed size and uncompressed size in
        // both.
        for (size_t at : {size_t(8), cd_at + 10}) {
            set(a, at, method, 2);
            set(a, at + 6, crc_of(content), 4), set(a, at + 10, stored_data.size(), 4), set(a, at + 14, content.size(), 4);
        }
        return a;
    };
    const std::string overlapping = [&] {
        // Two central directory entries for one local header.
        std::string a = good;
        const std::string record = good.substr(cd, eocd - cd);
        a.insert(eocd, record);
        const size_t end = eocd + record.size();
        set(a, end + 8, 2, 2), set(a, end + 10, 2, 2), set(a, end + 12, record.size() * 2, 4);
        return a;
    }();

    std::string absurd_count = hand_archive({{"a", "x", 0, 0, false, false}}, true);
    // The zip64 end record is 56 bytes and sits before the 20-byte locator and the 22-byte end
    // record; its two 8-byte counts are at +24 and +32.
    const size_t record = absurd_count.size() - 22 - 20 - 56;
    set(absurd_count, record + 24, uint64_t(1) << 40, 8), set(absurd_count, record + 32, uint64_t(1) << 40, 8);

    struct Case {
        const char* what;
        std::string archive;
        std::string part;  // "?" for any
        std::string words;
    };
    // Offsets into the central header used below: +8 flags, +10 method, +16 CRC, +20 compressed
    // size, +24 uncompressed size, +42 local header offset; offset 26 of the local header is its
    // name length.
    const std::vector<Case> cases = {
        {"empty", "", "", "not a zip archive"},
        {"text", std::string(200, 'x'), "", "not a zip archive"},
        {"cut in the local header", good.substr(0, 20), "", "truncated archive"},
        {"cut in the data", good.substr(0, data + 50), "", "truncated archive"},
        {"cut in the central directory", good.substr(0, cd + 20), "", "truncated archive"},
        {"cut in the end record", good.substr(0, good.size() - 1), "", "truncated archive"},
        {"end record alone, the rest cut", good.substr(cd + 10), "", "truncated"},
        {"count beyond the entries", patched(eocd + 8, 0x00020002, 4), "", "truncated central directory"},
        {"zip64 count of 2^40", absurd_count, "", "truncated central directory"},
        {"central directory size beyond its offset", patched(eocd + 12, cd + 1000, 4), "", "truncated central directory"},
        {"central directory offset past the end", patched(eocd + 16, good.size() + 10, 4), "", "truncated archive"},
        {"local header offset past the end", patched(cd + 42, good.size() + 10, 4), "sheet.xml", "offset past"},
        {"local header signature", flipped(1), "sheet.xml", "bad local header"},
        {"local name length past the data", patched(26, 0xFFFF, 2), "sheet.xml", "outside the archive"},
        {"compressed size past the end", patched(cd + 20, good.size(), 4), "sheet.xml", "outside the archive"},
        {"CRC", flipped(cd + 17), "sheet.xml", "CRC mismatch"},
        {"a compressed byte", flipped(data + 200), "sheet.xml", ""},
        {"declared size too small", patched(cd + 24, sheet.size() - 1, 4), "sheet.xml", "inflates to more than"},
        {"declared size too large", patched(cd + 24, sheet.size() + 1, 4), "sheet.xml", "fewer than"},
        {"encrypted", patched(cd + 8, 1, 2), "sheet.xml", "encrypted entry"},
        {"method 12", patched(cd + 10, 12, 2), "sheet.xml", "unsupported compression method 12"},
        {"two entries on the same bytes", overlapping, "sheet.xml", "entries overlap"},
        {"declares more than the ratio allows", one_entry("bomb", std::string(2000, '\0'), 8, std::string(3 << 20, '\0')),
         "bomb", "more than the limit"},
        {"inflates to more than it declares", one_entry("bomb", four_mb_of_zeros, 8, std::string(1 << 20, '\0')), "bomb",
         "inflates to more than 1048576 bytes"},
        {"data after the deflate stream", one_entry("junk", with_junk, 8, "<x/>"), "junk", "after the end of the deflate stream"},
        {"deflate stream cut short", one_entry("cut", cut_stream, 8, sheet), "cut", "ends early"},
        {"not deflate data", one_entry("bad", std::string(100, '\xFF'), 8, "x"), "bad", "invalid deflate data"},
        {"stored sizes differ", one_entry("stored", "abc", 0, "abcd"), "stored", "stored entry declares 4 bytes"},
        {"stored data changed", one_entry("stored", "abc", 0, "abd"), "stored", "CRC mismatch"},
    };
    // Checking the undamaged archive first shows that every failure below comes from its own
    // damage.
    check(!read_all(good).failed, "the undamaged archive reads");
    for (const Case& c : cases) {
        const Outcome o = read_all(c.archive);
        // The message must begin with "zip container" when the case expects the container, or with
        // the entry name otherwise, and it must contain the expected words; empty words accept any
        // text.
        check(o.failed && (c.part == "?" || o.part == c.part) && o.what.find(c.words) != std::string::npos &&
                  o.what.find(c.part.empty() ? "zip container" : c.part) == 0,
              std::string("damaged archive, ") + c.what + ": " + (o.failed ? o.what : "no error"));
    }
}

// A stream that fails partway still hands over what it read, in order, and
// the sink's own exception comes out unchanged.
void test_stream_errors() {
    const std::string sheet = sheet_rows(0, 100);
    ZipWriter w(2);
    w.add("s.xml", sheet);
    std::string archive = text(w.finish());
    const ZipReader r(bytes(archive));
    ZipEntry lying = r.entries()[0];
    // Only this copy claims 10 bytes fewer; the archive itself is unchanged.
    lying.uncompressed_size -= 10;
    std::string seen;
    std::string error;
    try {
        r.stream(lying, [&](std::string_view s) { seen += s; }, 333);
    } catch (const FileError& e) {
        error = e.what();
    }
    // The sink must have received exactly the declared bytes, in order, before the error.
    check(seen == sheet.substr(0, sheet.size() - 10) && error.find("inflates to more than") != std::string::npos,
          "a stream longer than declared stops at the declared size");
    bool sink_error = false;
    try {
        // The chunk size is left at its default here, and the sink throws on its first call.
        r.stream(r.entries()[0], [&](std::string_view) { throw std::runtime_error("sink"); });
    } catch (const std::runtime_error& e) {
        sink_error = std::string_view(e.what()) == "sink";
    }
    check(sink_error, "the sink's exception passes through");
}

}  // namespace

void run_zip_tests(void (*check_fn)(bool, const std::string&)) {
    check = check_fn;
    // Each test runs in its own try, so an exception ends that test alone and becomes a failed
    // check.
    for (auto test : {test_round_trip, test_deterministic, test_many_entries, test_hand_built, test_damaged,
                      test_stream_errors}) {
        try {
            test();
        } catch (const std::exception& e) {
            check(false, std::string("zip test stopped: ") + e.what());
        }
    }
    // Setting the limit back covers test_deterministic throwing before it could restore it itself.
    set_worker_limit(0);
}
