/*
 * Stores a cell's value, style, formula and type code compactly, moving the rare fields into a
 * heap extension only while one of them is set. Texts live in single allocations that carry their
 * own length, and shared texts also carry an atomic count so many cells can point at one string.
 * Setters that allocate build the new text before changing the record, then free the old value,
 * and several then call compact_extension to drop an extension left holding only the payload.
 */
#include "cell.hpp"

#include <atomic>
#include <cstring>
#include <new>

namespace tablomir {

FixedPool& cell_pool() noexcept {
    // Never destroyed: cells may outlive static destruction at exit.
    static FixedPool* pool = new FixedPool(kCellBlockBytes);
    return *pool;
}

namespace {

// Text storage: [size_t length][bytes] in one allocation.
char* allocate_text(std::string_view text) {
    size_t n = text.size();
    // For "abc" this allocates sizeof(size_t) + 3 bytes, with no terminator.
    char* p = static_cast<char*>(::operator new(sizeof n + n));
    std::memcpy(p, &n, sizeof n);
    // An empty view may have a null data pointer, which memcpy must not be given.
    if (n) std::memcpy(p + sizeof n, text.data(), n);
    return p;
}


}  // namespace

OwnedText::OwnedText(std::string_view text) : p_(allocate_text(text)) {}

// Shared text storage: [atomic count][length][bytes]; the pointer handed
// around is the length's.
namespace {
std::atomic<uint64_t>& shared_count(char* storage) noexcept {
    // The count sits in the 8 bytes just before the length that the pointer addresses.
    return *reinterpret_cast<std::atomic<uint64_t>*>(storage - sizeof(std::atomic<uint64_t>));
}
}  // namespace

SharedText::SharedText(std::string_view text) {
    // The layout relies on the count taking exactly 8 bytes and needing no hidden lock.
    static_assert(sizeof(std::atomic<uint64_t>) == 8 && std::atomic<uint64_t>::is_always_lock_free);
    const size_t n = text.size();
    char* block = static_cast<char*>(::operator new(8 + sizeof n + n));
    new (block) std::atomic<uint64_t>(1);
    // The count starts at 1 for this object; p_ skips past it, so the length and bytes are laid
    // out as in OwnedText.
    p_ = block + 8;
    std::memcpy(p_, &n, sizeof n);
    if (n) std::memcpy(p_ + sizeof n, text.data(), n);
}

char* SharedText::retain() const noexcept {
    shared_count(p_).fetch_add(1, std::memory_order_relaxed);
    return p_;
}

void SharedText::release(char* storage) noexcept {
    // Only the holder that takes the count from 1 to 0 frees the block; acq_rel orders the other
    // holders' reads before the free.
    if (shared_count(storage).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    shared_count(storage).~atomic();
    ::operator delete(storage - 8);
}

OwnedText& OwnedText::operator=(OwnedText&& o) noexcept {
    if (this != &o) {
        reset();
        p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
}

std::string_view OwnedText::view() const noexcept { return stored_text(p_); }

void OwnedText::reset() noexcept {
    ::operator delete(p_);
    p_ = nullptr;
}

// The rare fields of a cell; the value payload moves here while it exists.
struct CellRecord::Extension {
    CellRecord::Payload payload{};
    OwnedText formula;
    OwnedText style;  // only when the style table was full
    OwnedText hidden_value;
    OwnedText data_type;  // only for codes other than s, n, b, d, f
};

CellRecord::CellRecord(Coordinate at) noexcept : column_(at.column), tag_(ValueTag::Empty), code_(kS), payload_{} {
    set_row(at.row);
}

CellRecord::CellRecord(Coordinate at, const CellValue& value) : CellRecord(at) { store_value(value); }

CellRecord::CellRecord(Coordinate at, const SharedText& text, uint16_t style) noexcept : CellRecord(at) {
    Payload p{};
    // The record takes its own count, and kSharedText makes free_value release that count instead
    // of deleting the storage.
    p.text = text.retain();
    set_payload(p);
    tag_ = ValueTag::String;
    code_ = kS | kSharedText;
    style_ = style;
}

// A new record has no old value and no extension: the value goes straight in.
void CellRecord::store_value(const CellValue& value) {
    set_payload(make_payload(value));
    tag_ = tag_of(value);
    code_ = value_code(tag_);
}

// The payload of a value, its text or date-time allocated.
CellRecord::Payload CellRecord::make_payload(const CellValue& value) {
    Payload p{};
    // Only String and DateTime allocate, and these are the two tags free_value frees.
    switch (tag_of(value)) {
        case ValueTag::Empty: break;
        case ValueTag::String: p.text = allocate_text(std::get<std::string_view>(value)); break;
        case ValueTag::Number: p.number = std::get<double>(value); break;
        case ValueTag::Integer: p.integer = std::get<int32_t>(value); break;
        case ValueTag::Bool: p.boolean = std::get<bool>(value); break;
        case ValueTag::DateTime: p.datetime = new DateTime(std::get<DateTime>(value)); break;
    }
    return p;
}

CellRecord::Code CellRecord::value_code(ValueTag tag) noexcept {
    switch (tag) {
        case ValueTag::Number:
        // Number and Integer share kN; Empty falls to kS together with String.
        case ValueTag::Integer: return kN;
        case ValueTag::Bool: return kB;
        case ValueTag::DateTime: return kD;
        default: return kS;
    }
}

CellRecord::~CellRecord() {
    // Value and style go before the extension, since either may be read from it: value_payload
    // takes the payload from there, and a style marked kStyleInExtension is its text.
    free_value();
    drop_style();
    if (has_extension()) delete extension_ptr();
}

CellRecord::Payload CellRecord::extension_payload() const noexcept { return extension_ptr()->payload; }

CellRecord::Payload CellRecord::value_payload() const noexcept {
    // While an extension exists, the inline slot holds its pointer, so the value is read from the
    // extension.
    return has_extension() ? extension_payload() : payload();
}

void CellRecord::set_value_payload(const Payload& p) noexcept {
    if (has_extension()) extension_ptr()->payload = p;
    else set_payload(p);
}

CellRecord::Extension& CellRecord::extension() {
    if (!has_extension()) {
        // Allocated before anything changes, so a failed new leaves the record as it was; then the
        // payload moves in and the slot takes the pointer, flagged by kHasExtension.
        auto* ext = new Extension;
        ext->payload = payload();
        Payload p{};
        p.extension = ext;
        set_payload(p);
        code_ |= kHasExtension;
    }
    return *extension_ptr();
}

// Drops the extension once it holds nothing but the payload.
void CellRecord::compact_extension() noexcept {
    if (!has_extension()) return;
    Extension* ext = extension_ptr();
    // A formula, style text, hidden value or custom type code keeps the extension alive.
    if (ext->formula || ext->style || ext->hidden_value || ext->data_type) return;
    set_payload(ext->payload);
    code_ &= uint8_t(~kHasExtension);
    delete ext;
}

void CellRecord::free_value() noexcept {
    const Payload p = value_payload();
    if (tag_ == ValueTag::String) {
        if (code_ & kSharedText) SharedText::release(p.text);
        else ::operator delete(p.text);
    } else if (tag_ == ValueTag::DateTime) {
        delete p.datetime;
    }
    tag_ = ValueTag::Empty;
    code_ &= uint8_t(~kSharedText);
}

void CellRecord::write_value(const CellValue& value) {
    // Build the new payload first, so a failed allocation leaves the record unchanged.
    const Payload next = make_payload(value);
    free_value();
    set_value_payload(next);
    tag_ = tag_of(value);
    // A plain value replaces any formula and custom type; writing "x" to a cell with a formula
    // sets kS and frees the extension if it holds no style text or hidden value.
    if (has_extension()) {
        extension_ptr()->formula.reset();
        extension_ptr()->data_type.reset();
    }
    set_code(value_code(tag_));
    compact_extension();
}

std::optional<std::string_view> CellRecord::formula() const noexcept {
    return has_extension() ? extension_ptr()->formula.optional() : std::nullopt;
}

void CellRecord::set_formula(std::string_view text) {
    // Copied before extension() so a failed allocation leaves the record as it was; a custom type
    // is dropped because the code becomes kF.
    OwnedText owned(text);
    Extension& ext = extension();
    ext.formula = std::move(owned);
    ext.data_type.reset();
    set_code(kF);
}

std::optional<std::string_view> CellRecord::style() const noexcept {
    if (style_ == StyleTable::kNone) return std::nullopt;
    if (style_ == kStyleInExtension) return extension_ptr()->style.view();
    return StyleTable::text(style_);
}

// Gives up the style: the table's count, or the extension's text.
void CellRecord::drop_style() noexcept {
    if (style_ == kStyleInExtension) extension_ptr()->style.reset();
    else StyleTable::release(style_);
    style_ = StyleTable::kNone;
}

void CellRecord::set_style(std::string_view text) {
    // kNone back from the table means it is full.
    const uint16_t index = StyleTable::acquire(text);
    if (index != StyleTable::kNone) {
        adopt_style(index);
        return;
    }
    // The table is full: the cell keeps the text itself.
    OwnedText owned(text);
    Extension& ext = extension();
    drop_style();
    ext.style = std::move(owned);
    style_ = kStyleInExtension;
}

void CellRecord::adopt_style(uint16_t index) noexcept {
    drop_style();
    style_ = index;
    // The old style may have been the extension's last text; a cell whose extension held only a
    // style text loses the extension here.
    compact_extension();
}

std::optional<std::string_view> CellRecord::hidden_value() const noexcept {
    return has_extension() ? extension_ptr()->hidden_value.optional() : std::nullopt;
}

void CellRecord::set_hidden_value(std::string_view text) {
    OwnedText owned(text);
    extension().hidden_value = std::move(owned);
}


std::string_view CellRecord::data_type() const noexcept {
    Code c = code();
    // Any code other than kCustom picks its one-letter string out of kCodeLetters.
    if (c == kCustom) return extension_ptr()->data_type.view();
    return {&kCodeLetters[c], 1};
}

void CellRecord::set_data_type(std::string_view code) {
    // Only a one-letter code can match; a longer code goes to the extension as kCustom.
    for (uint8_t c = kS; c <= kF; ++c) {
        if (code == std::string_view(&kCodeLetters[c], 1)) {
            if (has_extension()) extension_ptr()->data_type.reset();
            set_code(Code(c));
            compact_extension();
            return;
        }
    }
    OwnedText owned(code);
    extension().data_type = std::move(owned);
    set_code(kCustom);
}

// Both are checked because set_data_type can set kF with no formula text.
bool CellRecord::is_formula() const noexcept { return code() == kF && formula().has_value(); }

}  // namespace tablomir
