// The .xlsx reader over arbitrary bytes taken as a whole package: every
// read of it either throws FileError with the same message, or they all
// succeed and agree (see xlsx_reading.hpp): the events through the builder
// interface, the book and the Finder, in the usual pieces, in pieces of one
// byte and in pieces of a small odd size.

#include <cstdint>
#include <span>

#include "xlsx/zip.hpp"
#include "xlsx_reading.hpp"

namespace {

// Reading a byte at a time costs a call per byte, and a token cut into
// many pieces is scanned again from its start as each arrives: packages
// whose parts declare more than this in all are read in the usual pieces
// only, so that a run stays well within its time.
constexpr uint64_t kSmallPiecesUpTo = uint64_t(32) << 10;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::xlsx::one_worker();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto archive = std::as_bytes(std::span(data, size));
    // An entry never inflates past the size it declares, so the declared
    // sizes bound what a read of every part once is handed.
    uint64_t declared = 0;
    try {
        const tablomir::xlsx::ZipReader zip(archive);
        for (const auto& e : zip.entries()) declared += e.uncompressed_size;
    } catch (const tablomir::xlsx::FileError&) {
    }
    fuzz::xlsx::check_package(archive, 2 + size % 13, declared <= kSmallPiecesUpTo);
    return 0;
}
