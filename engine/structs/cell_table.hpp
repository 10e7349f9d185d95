#pragma once
// The cells of a sheet. Cells sit in a dense array in filing order (the
// order they were first filed), their keys in a second array beside them,
// and a hash index maps keys to positions:
//   - a search walks the dense array as it stands, with no copy, and visits
//     records in filing order, which is usually the order they were
//     allocated in, so the hardware can stream them;
//   - results that depend on list order are the same in every run (the
//     index is seeded per table, the arrays are not);
//   - the index holds 4-byte positions only (its hash and equality read the
//     keys array), so a table costs about 16 bytes per cell plus a few for
//     the index, less than a map holding keys and handles;
//   - a table whose keys ascend in filing order (a sheet written row by
//     row, a read-only sheet) has no index: filing a key above the last one
//     only appends, and lookups (a cell asked for again included) search
//     the sorted keys. The index is built the first time a key below the
//     last one and not filed yet comes in, and kept from then on.
// A table is not synchronised: its sheet's lock guards it.

#include <boost/unordered/unordered_flat_set.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "../hashing.hpp"
#include "../memory.hpp"
#include "cell.hpp"

namespace tablomir {

// A reference to a cell record that carries no count of its own.
using CellRef = CellHandle::Borrowed;

class CellTable {
public:
    CellTable();
    ~CellTable();
    CellTable(CellTable&& o) noexcept;
    CellTable& operator=(CellTable&& o) noexcept;
    CellTable(const CellTable&) = delete;
    CellTable& operator=(const CellTable&) = delete;

    size_t size() const noexcept { return cells_.size(); }
    void reserve(size_t n);

    // Files cells of strictly ascending keys into an empty table, without
    // an index.
    void file_ascending(std::span<std::pair<uint64_t, CellHandle>> entries);

    // The cell filed at `key`, if any.
    std::optional<CellRef> find(uint64_t key) const noexcept;
    CellHandle get(uint64_t key) const noexcept {
        const std::optional<CellRef> found = find(key);
        return found ? found->share() : CellHandle();
    }

    // The cell filed at `key`; when there is none, `make()` gives one, which
    // is filed at the end. Returns the cell and whether it is new. Should
    // `make` throw, the table is as it was.
    template <class Make>
    std::pair<CellHandle, bool> find_or_file(uint64_t key, Make&& make) {
        if (!indexed_ && (cells_.empty() || key > keys_->back())) {
            // Above every filed key: new, and the keys still ascend.
            make_array_room();
            CellHandle cell = make();
            CellHandle out = cell;
            keys_->push_back(key);
            cells_.push_back(cell.detach());
            return {std::move(out), true};
        }
        if (!indexed_) {
            // A cell asked for again is found in the sorted keys; only a
            // key out of order builds the index.
            const size_t i = lower_bound(key);
            if (i < size() && (*keys_)[i] == key) return {cells_[i].share(), false};
        }
        // One probe for both cases: the key is filed tentatively and taken
        // back when it is there already or `make` fails.
        make_room();
        const uint64_t before = keys_->empty() ? 0 : keys_->back();
        const auto position = uint32_t(cells_.size());
        keys_->push_back(key);
        const auto [it, inserted] = index_.insert(Slot{position});
        if (!inserted) {
            keys_->pop_back();
            return {cells_[it->position].share(), false};
        }
        CellHandle cell;
        try {
            cell = make();
        } catch (...) {
            index_.erase(it);
            keys_->pop_back();
            throw;
        }
        CellHandle out = cell;
        cells_.push_back(cell.detach());
        if (position > 0 && key <= before) ascending_ = false;
        return {std::move(out), true};
    }

    // Files `cell` at `key`; a cell already filed there is replaced in place.
    void file(uint64_t key, CellHandle cell);

    // Empties the table: its (key, cell) pairs, in filing order.
    std::vector<std::pair<uint64_t, CellHandle>> take_entries();

    // The dense arrays, in filing order; valid until the table changes.
    std::span<const CellRef> cells() const noexcept { return {cells_.data(), cells_.size()}; }
    std::span<const uint64_t> keys() const noexcept { return {keys_->data(), keys_->size()}; }

    // Whether the keys ascend, i.e. filing order is row-major order.
    bool keys_ascend() const noexcept { return ascending_; }
    // The first position whose key is at least `key`; for ascending keys.
    size_t lower_bound(uint64_t key) const noexcept;

    // Rebuilds the table: `f(key, cell)` gives each cell's new key, or
    // nothing to drop it; filing order is kept. Everything `f` may need is
    // allocated first, so an allocation failure leaves the table as it was;
    // `f` itself must not throw, and new keys must stay distinct.
    template <class F>
    void refile(F&& f) {
        CellTable fresh;
        fresh.reserve(size());
        // Whether the new keys ascend is known only at the end: room for an
        // index is taken now and given back if it stays unused.
        fresh.index_.reserve(size());
        for (size_t i = 0; i < cells_.size(); ++i) {
            CellHandle cell = CellHandle::adopt(cells_[i]);
            if (const std::optional<uint64_t> key = f((*keys_)[i], cells_[i])) fresh.append_unique(*key, std::move(cell));
        }
        if (!fresh.indexed_) fresh.drop_index();
        cells_.clear();
        keys_->clear();
        *this = std::move(fresh);
    }

private:
    struct Slot {
        uint32_t position;
    };
    using Keys = std::vector<uint64_t, LargeTableAllocator<uint64_t>>;
    // Hash and equality of positions go through the keys array; lookups pass
    // a key itself.
    struct SlotHash {
        using is_transparent = void;
        using is_avalanching = void;
        const Keys* keys;
        CoordinateHash hash;
        size_t operator()(Slot s) const noexcept { return hash((*keys)[s.position]); }
        size_t operator()(uint64_t key) const noexcept { return hash(key); }
    };
    struct SlotEqual {
        using is_transparent = void;
        const Keys* keys;
        bool operator()(Slot a, Slot b) const noexcept { return (*keys)[a.position] == (*keys)[b.position]; }
        bool operator()(uint64_t key, Slot s) const noexcept { return key == (*keys)[s.position]; }
        bool operator()(Slot s, uint64_t key) const noexcept { return key == (*keys)[s.position]; }
    };
    using Index = boost::unordered_flat_set<Slot, SlotHash, SlotEqual, LargeTableAllocator<Slot>>;

    // Files a cell at a key that is not filed yet; room must be reserved in
    // the arrays and in the index.
    void append_unique(uint64_t key, CellHandle cell) noexcept;
    // Fills the index from the keys; room for them must be reserved.
    void build_index() noexcept;
    // An empty index without storage.
    void drop_index() noexcept;
    // Room for one more cell in every array and in the index, so that
    // filing it cannot fail halfway; builds the index where there is none.
    void make_room();
    // Room for one more cell in the dense arrays only.
    void make_array_room() {
        if (size() >= kMaxCells || keys_->size() == keys_->capacity() || cells_.size() == cells_.capacity())
            grow_arrays();
    }
    void grow_arrays();
    static constexpr size_t kMaxCells = 0xFFFFFFFFu;  // positions are 32-bit

    // On the heap, so that the index's functors keep pointing at it when
    // the table moves.
    std::unique_ptr<Keys> keys_;
    // Each element holds one count of its record.
    std::vector<CellRef, LargeTableAllocator<CellRef>> cells_;
    Index index_;
    bool indexed_ = false;   // false: the keys ascend and lookups search them
    bool ascending_ = true;  // every key larger than the one before
};

// Calls f(key, cell) for every cell of a table, in filing order.
template <class F>
void for_each_cell(const CellTable& table, F&& f) {
    const std::span<const uint64_t> keys = table.keys();
    const std::span<const CellRef> cells = table.cells();
    for (size_t i = 0; i < cells.size(); ++i) f(keys[i], cells[i]);
}

}  // namespace tablomir
