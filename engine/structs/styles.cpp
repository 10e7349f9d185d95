/*
 * Stores each distinct style text once per process under a 16-bit index with a reference count.
 * acquire finds or files a text under one mutex; retain and release change counts with atomics,
 * and release takes the mutex only when a count reaches zero, to erase the text and put its index
 * on the free list. Entries sit in 256-entry chunks that are allocated on first use and never
 * move, so text() reads without the lock. StyleCache sits in front, holding one count per distinct
 * text it has given out plus the last text asked for, and giving the counts back when it is
 * destroyed.
 */
#include "styles.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../pool.hpp"

namespace tablomir {

namespace {

struct Entry {
    std::atomic<uint32_t> count{0};
    std::string text;
};

// Entries live in chunks that never move, so a text can be read without the
// table's lock while its count is held.
constexpr size_t kChunkSize = 256, kChunks = 256;

// by_text keys are views of the entries' own texts. next starts at 1 because index 0 is kNone; 256
// chunks of 256 cover every index up to kCapacity.
struct Table {
    std::mutex m;
    std::atomic<Entry*> chunks[kChunks] = {};
    boost::unordered_flat_map<std::string_view, uint16_t> by_text;
    std::vector<uint16_t> free;
    uint32_t next = 1;
};

Table& table() {
    // Never destroyed: cells may outlive static destruction at exit.
    static Table* t = [] {
        auto* fresh = new Table;
        register_fork_mutex(fresh->m);
        return fresh;
    }();
    return *t;
}

Entry& entry(uint16_t index) noexcept {
    // Example: index 300 is slot 44 of chunk 1. The acquire load pairs with the release store of a
    // new chunk, so a reader that sees the chunk also sees its entries.
    return table().chunks[index / kChunkSize].load(std::memory_order_acquire)[index % kChunkSize];
}

}  // namespace

uint16_t StyleTable::acquire(std::string_view text) {
    Table& t = table();
    std::lock_guard lock(t.m);
    if (auto it = t.by_text.find(text); it != t.by_text.end()) {
        entry(it->second).count.fetch_add(1, std::memory_order_relaxed);
        return it->second;
    }
    uint16_t index;
    if (!t.free.empty()) {
        index = t.free.back();
    } else if (t.next <= kCapacity) {
        index = uint16_t(t.next);
    } else {
        return kNone;
    }
    std::atomic<Entry*>& chunk = t.chunks[index / kChunkSize];
    if (!chunk.load(std::memory_order_relaxed)) chunk.store(new Entry[kChunkSize], std::memory_order_release);
    Entry& e = entry(index);
    e.text.assign(text);
    t.by_text.emplace(std::string_view(e.text), index);  // may throw: nothing is taken yet
    // The index is taken from the free list, or next is advanced, only after the emplace has
    // succeeded.
    if (!t.free.empty()) t.free.pop_back();
    else ++t.next;
    e.count.store(1, std::memory_order_relaxed);
    return index;
}

void StyleTable::retain(uint16_t index, uint32_t n) noexcept {
    if (index != kNone) entry(index).count.fetch_add(n, std::memory_order_relaxed);
}

void StyleTable::release(uint16_t index, uint32_t n) noexcept {
    if (index == kNone || n == 0) return;
    Entry& e = entry(index);
    // fetch_sub returns the count from before, so a result equal to n means the count reached
    // zero; for example, a count of 3 with release(index, 3).
    if (e.count.fetch_sub(n, std::memory_order_acq_rel) != n) return;
    Table& t = table();
    std::lock_guard lock(t.m);
    // Acquired again meanwhile: it stays.
    if (e.count.load(std::memory_order_relaxed) != 0) return;
    // The key is erased before the text is cleared because the key is a view of that text; the
    // swap frees the string's memory.
    t.by_text.erase(std::string_view(e.text));
    std::string().swap(e.text);
    try {
        t.free.push_back(index);
    } catch (...) {
        // Without room on the free list the index is simply not reused.
    }
}

std::string_view StyleTable::text(uint16_t index) noexcept { return entry(index).text; }

size_t StyleTable::size() {
    Table& t = table();
    std::lock_guard lock(t.m);
    return t.by_text.size();
}

struct StyleCache::Held {
    boost::unordered_flat_map<std::string_view, uint16_t> by_text;  // views of the table's copies
};

StyleCache::StyleCache() : held_(std::make_unique<Held>()) {}
StyleCache::StyleCache(StyleCache&&) noexcept = default;

StyleCache::~StyleCache() {
    if (held_)
        for (const auto& [text, index] : held_->by_text) StyleTable::release(index);
}

uint16_t StyleCache::index(std::string_view text) {
    // The cached views stay valid because this cache holds a count on each of their entries.
    if (last_ != StyleTable::kNone && text == last_text_) return last_;
    if (auto it = held_->by_text.find(text); it != held_->by_text.end()) {
        last_text_ = it->first;
        last_ = it->second;
        return last_;
    }
    const uint16_t index = StyleTable::acquire(text);
    // A full table gives kNone, which is neither held nor remembered.
    if (index == StyleTable::kNone) return index;
    const std::string_view stored = StyleTable::text(index);
    try {
        held_->by_text.emplace(stored, index);
    } catch (...) {
        // The count just taken is given back before the error goes on, so the cache holds only
        // what its map records.
        StyleTable::release(index);
        throw;
    }
    last_text_ = stored;
    last_ = index;
    return index;
}

}  // namespace tablomir
