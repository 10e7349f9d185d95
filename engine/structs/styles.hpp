#pragma once
// Cell styles are texts that callers choose ("7", "header"); a workbook puts
// few distinct ones on many cells. Each distinct text is stored once per
// process, with a count of the cells (and callers) holding it, and a cell
// keeps a 16-bit index: a styled cell costs no more memory than an unstyled
// one. An entry whose count drops to zero is freed and its index reused.
// The table is shared by every book and sheet, since copied sheets share
// their cell records across books.

#include <cstdint>
#include <memory>
#include <string_view>

namespace tablomir {

class StyleTable {
public:
    // No style.
    static constexpr uint16_t kNone = 0;
    // The largest index; a text that finds the table full is kept by its
    // cell instead.
    static constexpr uint32_t kCapacity = 0xFFFE;

    // The index of `text` with one more count; kNone when the table is full.
    static uint16_t acquire(std::string_view text);
    // One more count (`n` more) on an index that the caller holds already.
    static void retain(uint16_t index, uint32_t n = 1) noexcept;
    // One count less (`n` less); the entry goes once none is left.
    static void release(uint16_t index, uint32_t n = 1) noexcept;
    // The text of an index whose count the caller (or a cell it reads under
    // its lock) holds.
    static std::string_view text(uint16_t index) noexcept;
    // Distinct texts held now (for tests and measurements).
    static size_t size();
};

// Holds one count on each style a caller acquires through it, until it is
// destroyed: a loop over many cells with few styles takes the table's lock
// once per distinct text, and an index it gave out stays valid while it
// lives (a cell made meanwhile takes a count of its own).
class StyleCache {
public:
    StyleCache();
    StyleCache(StyleCache&&) noexcept;
    StyleCache& operator=(StyleCache&&) = delete;
    ~StyleCache();

    // The index of `text`, kNone when the table is full.
    uint16_t index(std::string_view text);

private:
    struct Held;
    std::unique_ptr<Held> held_;
    std::string_view last_text_;  // the table's copy of the text asked for last
    uint16_t last_ = StyleTable::kNone;
};

}  // namespace tablomir
