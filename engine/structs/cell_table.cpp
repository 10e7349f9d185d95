#include "cell_table.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace tablomir {

namespace {

constexpr size_t kMaxCells = std::numeric_limits<uint32_t>::max();

}  // namespace

CellTable::CellTable()
    : keys_(std::make_unique<Keys>()), index_(0, SlotHash{keys_.get(), CoordinateHash{}}, SlotEqual{keys_.get()}) {}

CellTable::~CellTable() {
    for (CellRef cell : cells_) CellHandle::adopt(cell);
}

CellTable::CellTable(CellTable&& o) noexcept
    : keys_(std::move(o.keys_)), cells_(std::move(o.cells_)), index_(std::move(o.index_)) {}

CellTable& CellTable::operator=(CellTable&& o) noexcept {
    if (this != &o) {
        for (CellRef cell : cells_) CellHandle::adopt(cell);
        keys_ = std::move(o.keys_);
        cells_ = std::move(o.cells_);
        index_ = std::move(o.index_);
    }
    return *this;
}

void CellTable::reserve(size_t n) {
    if (n > kMaxCells) throw std::length_error("a sheet holds at most 2^32 - 1 cells");
    keys_->reserve(n);
    cells_.reserve(n);
    index_.reserve(n);
}

std::optional<CellRef> CellTable::find(uint64_t key) const noexcept {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return cells_[it->position];
}

void CellTable::make_room() {
    if (size() >= kMaxCells) throw std::length_error("a sheet holds at most 2^32 - 1 cells");
    const size_t grown = std::max<size_t>(16, size() * 2);
    if (keys_->size() == keys_->capacity()) keys_->reserve(grown);
    if (cells_.size() == cells_.capacity()) cells_.reserve(grown);
    if (index_.size() + 1 > index_.max_load()) index_.reserve(grown);
}

void CellTable::file(uint64_t key, CellHandle cell) {
    make_room();
    const auto position = uint32_t(cells_.size());
    keys_->push_back(key);
    const auto [it, inserted] = index_.insert(Slot{position});
    if (inserted) {
        cells_.push_back(cell.detach());
        return;
    }
    keys_->pop_back();
    CellRef& slot = cells_[it->position];
    CellHandle::adopt(slot);  // drops the replaced cell's count
    slot = cell.detach();
}

void CellTable::append_unique(uint64_t key, CellHandle cell) noexcept {
    const auto position = uint32_t(cells_.size());
    keys_->push_back(key);
    cells_.push_back(cell.detach());
    index_.insert(Slot{position});
}

bool CellTable::keys_ascend() const noexcept {
    return std::adjacent_find(keys_->begin(), keys_->end(), [](uint64_t a, uint64_t b) { return a >= b; }) ==
           keys_->end();
}

}  // namespace tablomir
