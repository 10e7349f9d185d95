/*
 * Files and looks up cells in parallel key and cell arrays. A hash index over positions is built
 * only once a key arrives out of ascending order; until then, lookups binary-search the keys. Each
 * cells_ entry holds one count of its record: detach moves a handle's count into the array, and
 * adopt turns it back into a handle whose destruction gives the count back. Methods that add a
 * cell reserve room first, so the pushes and inserts after that step do not allocate.
 */
#include "cell_table.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace tablomir {

// The index's hash and equality take keys_.get(), so keys_ must exist first; declaring it before
// index_ guarantees this.
CellTable::CellTable()
    : keys_(std::make_unique<Keys>()), index_(0, SlotHash{keys_.get(), CoordinateHash{}}, SlotEqual{keys_.get()}) {}

CellTable::~CellTable() {
    // Each adopted handle dies at once, giving back the count the array held.
    for (CellRef cell : cells_) CellHandle::adopt(cell);
}

// Keys moves as a pointer, so the moved index's functors still point at the right array.
CellTable::CellTable(CellTable&& o) noexcept
    : keys_(std::move(o.keys_)),
      cells_(std::move(o.cells_)),
      index_(std::move(o.index_)),
      indexed_(o.indexed_),
      ascending_(o.ascending_) {}

CellTable& CellTable::operator=(CellTable&& o) noexcept {
    if (this != &o) {
        // The counts this table holds are given back before it takes o's cells.
        for (CellRef cell : cells_) CellHandle::adopt(cell);
        keys_ = std::move(o.keys_);
        cells_ = std::move(o.cells_);
        index_ = std::move(o.index_);
        indexed_ = o.indexed_;
        ascending_ = o.ascending_;
    }
    return *this;
}

void CellTable::reserve(size_t n) {
    // The limit comes from positions being 32-bit.
    if (n > kMaxCells) throw std::length_error("a sheet holds at most 2^32 - 1 cells");
    keys_->reserve(n);
    cells_.reserve(n);
    if (indexed_) index_.reserve(n);
}

void CellTable::file_ascending(std::span<std::pair<uint64_t, CellHandle>> entries) {
    if (size() != 0) throw std::logic_error("file_ascending needs an empty table");
    if (entries.size() > kMaxCells) throw std::length_error("a sheet holds at most 2^32 - 1 cells");
    keys_->reserve(entries.size());
    cells_.reserve(entries.size());
    // The index stays empty; it is built only if the order breaks.
    drop_index();
    for (auto& [key, cell] : entries) {
        // An equal key also breaks the order: with keys 5, 7, 7, the second 7 clears ascending_.
        if (!keys_->empty() && key <= keys_->back()) ascending_ = false;
        keys_->push_back(key);
        cells_.push_back(cell.detach());
    }
    // A caller's mistake costs lookups their speed, never their answers.
    if (!ascending_) make_room();
}

size_t CellTable::lower_bound(uint64_t key) const noexcept {
    // Binary search, so it is meaningful only while the keys ascend.
    return size_t(std::lower_bound(keys_->begin(), keys_->end(), key) - keys_->begin());
}

std::optional<CellRef> CellTable::find(uint64_t key) const noexcept {
    // Without an index the keys ascend. With keys 3, 8, 12, key 8 gives i = 1, a match; key 9
    // gives i = 2, where 12 ≠ 9, so there is no cell.
    if (!indexed_) {
        const size_t i = lower_bound(key);
        if (i == size() || (*keys_)[i] != key) return std::nullopt;
        return cells_[i];
    }
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return cells_[it->position];
}

void CellTable::make_room() {
    if (size() >= kMaxCells) throw std::length_error("a sheet holds at most 2^32 - 1 cells");
    if (!indexed_) {
        // Room for the existing positions plus the new one, before they are inserted.
        index_.reserve(size() + 1);
        build_index();
    }
    make_array_room();
    // Doubling the index (at least 16 slots) ahead of the insert that would pass max_load keeps
    // that insert from allocating.
    if (index_.size() + 1 > index_.max_load()) index_.reserve(std::max<size_t>(16, size() * 2));
}

void CellTable::grow_arrays() {
    if (size() >= kMaxCells) throw std::length_error("a sheet holds at most 2^32 - 1 cells");
    // With 0 cells this grows to 16; with 100 cells, to 200.
    const size_t grown = std::max<size_t>(16, size() * 2);
    if (keys_->size() == keys_->capacity()) keys_->reserve(grown);
    if (cells_.size() == cells_.capacity()) cells_.reserve(grown);
}

void CellTable::file(uint64_t key, CellHandle cell) {
    // No index and a key above the last: appending keeps the keys ascending.
    if (!indexed_ && (cells_.empty() || key > keys_->back())) {
        make_array_room();
        keys_->push_back(key);
        cells_.push_back(cell.detach());
        return;
    }
    make_room();
    const auto position = uint32_t(cells_.size());
    // The previous last key, which tells whether this key breaks the order.
    const uint64_t before = position ? keys_->back() : 0;
    // The key is pushed first because the index's hash reads it at its position.
    keys_->push_back(key);
    const auto [it, inserted] = index_.insert(Slot{position});
    if (inserted) {
        cells_.push_back(cell.detach());
        if (position > 0 && key <= before) ascending_ = false;
        return;
    }
    // The key is already filed: the tentative key is taken back, and the cell is replaced at its
    // old filing position.
    keys_->pop_back();
    CellRef& slot = cells_[it->position];
    CellHandle::adopt(slot);  // drops the replaced cell's count
    slot = cell.detach();
}

std::vector<std::pair<uint64_t, CellHandle>> CellTable::take_entries() {
    std::vector<std::pair<uint64_t, CellHandle>> out;
    out.reserve(size());
    // Each handle adopts the count its array element held, so clearing the arrays afterwards
    // releases nothing.
    for (size_t i = 0; i < cells_.size(); ++i) out.emplace_back((*keys_)[i], CellHandle::adopt(cells_[i]));
    cells_.clear();
    keys_->clear();
    drop_index();
    // An empty table ascends trivially.
    ascending_ = true;
    return out;
}

void CellTable::append_unique(uint64_t key, CellHandle cell) noexcept {
    const auto position = uint32_t(cells_.size());
    // A key at or below the last breaks the order. The index is built over the earlier positions
    // before this key is pushed; refile reserved room for it.
    if (position > 0 && key <= keys_->back()) {
        ascending_ = false;
        if (!indexed_) build_index();
    }
    keys_->push_back(key);
    cells_.push_back(cell.detach());
    // This adds the new position, whether the index was already there or was just built.
    if (indexed_) index_.insert(Slot{position});
}

void CellTable::build_index() noexcept {
    // Positions 0 to size() - 1; each hash reads its key through keys_.
    for (size_t i = 0; i < size(); ++i) index_.insert(Slot{uint32_t(i)});
    indexed_ = true;
}

void CellTable::drop_index() noexcept {
    // A fresh set with no buckets frees the old storage, and its functors point at the current
    // keys array.
    index_ = Index(0, SlotHash{keys_.get(), CoordinateHash{}}, SlotEqual{keys_.get()});
    indexed_ = false;
}


}  // namespace tablomir
