#include "columns.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "../parallel.hpp"
#include "cell.hpp"

namespace tablomir {

namespace {

struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class T>
size_t bytes_of(const std::vector<T>& v) {
    return v.capacity() * sizeof(T);
}

// Puts the elements of `v` in the order `order` gives.
template <class T>
void permute(std::vector<T>& v, const std::vector<uint32_t>& order) {
    std::vector<T> out;
    out.reserve(order.size());
    for (uint32_t i : order) out.push_back(v[i]);
    v = std::move(out);
}

template <class T>
void fit(std::vector<T>& v) {
    if (v.capacity() != v.size()) std::vector<T>(v.begin(), v.end()).swap(v);
}

}  // namespace

// ---- reading ----

uint64_t CellColumns::store_text(std::string& arena, std::string_view text) {
    const uint64_t offset = arena.size();
    if (offset >> 40) throw std::length_error("the texts of one sheet exceed 1 TiB");
    if (text.size() >= kLongText) {
        const uint64_t n = text.size();
        arena.append(reinterpret_cast<const char*>(&n), sizeof n);
    }
    arena.append(text);
    return offset << 24 | std::min<uint64_t>(text.size(), kLongText);
}

std::string_view CellColumns::long_text(const std::string& arena, size_t offset) noexcept {
    uint64_t n;
    std::memcpy(&n, arena.data() + offset, sizeof n);
    return {arena.data() + offset + sizeof n, size_t(n)};
}
std::string_view CellColumns::interned(uint32_t id) const noexcept { return text_in(texts_arena_, texts_[id]); }


std::optional<std::string_view> CellColumns::formula(size_t i) const noexcept {
    if (extras_[i] == kNone) return std::nullopt;
    const uint32_t id = extra_[extras_[i]].formula;
    if (id == kNone) return std::nullopt;
    return interned(id);
}

std::optional<std::string_view> CellColumns::style(size_t i) const noexcept {
    const uint16_t s = styles_[i];
    if (s == 0) return std::nullopt;
    if (s == kStyleInExtra) return interned(extra_[extras_[i]].style);
    return interned(style_texts_[s - 1u]);
}

std::string_view CellColumns::data_type(size_t i) const noexcept {
    const uint8_t t = types_[i];
    if (t < kTypeEmpty) return {reinterpret_cast<const char*>(&types_[i]), 1};
    if (t == kTypeEmpty) return {};
    return interned(extra_[extras_[i]].data_type);
}

bool CellColumns::is_formula(size_t i) const noexcept { return formula(i) && data_type(i) == "f"; }

size_t CellColumns::lower_bound(uint64_t key) const noexcept {
    return size_t(std::lower_bound(keys_.begin(), keys_.end(), key) - keys_.begin());
}

std::optional<size_t> CellColumns::find(uint64_t key) const noexcept {
    if (ascending_) {
        const size_t i = lower_bound(key);
        if (i < size() && keys_[i] == key) return i;
        return std::nullopt;
    }
    const auto it = std::find(keys_.begin(), keys_.end(), key);
    if (it == keys_.end()) return std::nullopt;
    return size_t(it - keys_.begin());
}

size_t CellColumns::memory_bytes() const noexcept {
    return sizeof *this + bytes_of(keys_) + bytes_of(values_) + bytes_of(tags_) + bytes_of(types_) +
           bytes_of(styles_) + bytes_of(extras_) + bytes_of(extra_) + bytes_of(datetimes_) + arena_.capacity() +
           bytes_of(texts_) + texts_arena_.capacity() + bytes_of(style_texts_);
}

// ---- building ----

struct ColumnsBuilder::State {
    std::shared_ptr<CellColumns> c = std::make_shared<CellColumns>();
    boost::unordered_flat_map<std::string, uint32_t, TextHash, std::equal_to<>> texts;
    boost::unordered_flat_map<std::string, uint16_t, TextHash, std::equal_to<>> styles;
    // The place of each shared text met so far, by the address of its bytes.
    boost::unordered_flat_map<const char*, uint64_t> shared;

    uint32_t intern(std::string_view text) {
        if (auto it = texts.find(text); it != texts.end()) return it->second;
        if (c->texts_.size() >= CellColumns::kNone) throw std::length_error("too many distinct texts");
        const auto id = uint32_t(c->texts_.size());
        c->texts_.push_back(CellColumns::store_text(c->texts_arena_, text));
        texts.emplace(std::string(text), id);
        return id;
    }

    void add(Coordinate at, ValueTag tag, uint64_t value, std::optional<std::string_view> formula,
             std::string_view data_type, std::optional<std::string_view> style) {
        CellColumns& k = *c;
        CellColumns::Extra extra;
        bool has_extra = false;
        uint8_t type;
        if (data_type.size() == 1 && static_cast<unsigned char>(data_type[0]) < CellColumns::kTypeEmpty) {
            type = static_cast<uint8_t>(data_type[0]);
        } else if (data_type.empty()) {
            type = CellColumns::kTypeEmpty;
        } else {
            type = CellColumns::kTypeInExtra;
            extra.data_type = intern(data_type);
            has_extra = true;
        }
        uint16_t style_index = 0;
        if (style) {
            if (auto it = styles.find(*style); it != styles.end()) {
                style_index = it->second;
            } else if (k.style_texts_.size() < CellColumns::kStyleInExtra - 1u) {
                k.style_texts_.push_back(intern(*style));
                style_index = uint16_t(k.style_texts_.size());
                styles.emplace(std::string(*style), style_index);
            } else {
                style_index = CellColumns::kStyleInExtra;
                extra.style = intern(*style);
                has_extra = true;
            }
        }
        if (formula) {
            extra.formula = intern(*formula);
            has_extra = true;
        }
        if (k.keys_.size() >= CellColumns::kNone) throw std::length_error("too many cells for one sheet");
        const uint64_t key = at.packed();
        if (!k.keys_.empty() && key <= k.keys_.back()) k.ascending_ = false;
        uint32_t extra_index = CellColumns::kNone;
        if (has_extra) {
            extra_index = uint32_t(k.extra_.size());
            k.extra_.push_back(extra);
        }
        k.keys_.push_back(key);
        k.values_.push_back(value);
        k.tags_.push_back(tag);
        k.types_.push_back(type);
        k.styles_.push_back(style_index);
        k.extras_.push_back(extra_index);
    }
};

ColumnsBuilder::ColumnsBuilder() : s_(std::make_unique<State>()) {}
ColumnsBuilder::~ColumnsBuilder() = default;

void ColumnsBuilder::reserve(size_t cells) {
    s_->c->each_cell_column([&](auto& column) { column.reserve(cells); });
}

size_t ColumnsBuilder::size() const noexcept { return s_->c->size(); }

void ColumnsBuilder::add(Coordinate at, const CellValue& value, std::optional<std::string_view> formula,
                         std::string_view data_type, std::optional<std::string_view> style) {
    CellColumns& k = *s_->c;
    uint64_t word = 0;
    switch (tag_of(value)) {
        case ValueTag::Empty: break;
        case ValueTag::String: word = CellColumns::store_text(k.arena_, std::get<std::string_view>(value)); break;
        case ValueTag::Number: word = std::bit_cast<uint64_t>(std::get<double>(value)); break;
        case ValueTag::Integer: word = uint32_t(std::get<int32_t>(value)); break;
        case ValueTag::Bool: word = std::get<bool>(value) ? 1 : 0; break;
        case ValueTag::DateTime:
            word = k.datetimes_.size();
            k.datetimes_.push_back(std::get<DateTime>(value));
            break;
    }
    s_->add(at, tag_of(value), word, formula, data_type, style);
}

void ColumnsBuilder::add_shared(Coordinate at, const SharedText& text, std::optional<std::string_view> formula,
                                std::string_view data_type, std::optional<std::string_view> style) {
    const std::string_view view = text.view();
    auto [it, fresh] = s_->shared.try_emplace(view.data(), 0);
    if (fresh) {
        try {
            it->second = CellColumns::store_text(s_->c->arena_, view);
        } catch (...) {
            s_->shared.erase(it);
            throw;
        }
    }
    s_->add(at, ValueTag::String, it->second, formula, data_type, style);
}

ColumnsHandle ColumnsBuilder::finish_sheet() {
    CellColumns& k = *s_->c;
    if (!k.ascending_) {
        // Stably sorted by key, so that of equal keys the later cell comes
        // last; it alone is kept.
        CoordinateEntries<uint32_t> order;
        order.reserve(k.size());
        for (size_t i = 0; i < k.size(); ++i) order.emplace_back(k.keys_[i], uint32_t(i));
        sort_by_coordinate(order);
        std::vector<uint32_t> kept;
        kept.reserve(order.size());
        for (size_t j = 0; j < order.size(); ++j)
            if (j + 1 == order.size() || order[j + 1].first != order[j].first) kept.push_back(order[j].second);
        k.each_cell_column([&](auto& column) { permute(column, kept); });
        k.ascending_ = true;
    }
    return finish_list();
}

ColumnsHandle ColumnsBuilder::finish_list() {
    CellColumns& k = *s_->c;
    k.each_cell_column([](auto& column) { fit(column); });
    fit(k.extra_);
    fit(k.datetimes_);
    fit(k.texts_);
    fit(k.style_texts_);
    k.arena_.shrink_to_fit();
    k.texts_arena_.shrink_to_fit();
    ColumnsHandle out = std::move(s_->c);
    s_ = std::make_unique<State>();
    return out;
}

}  // namespace tablomir
