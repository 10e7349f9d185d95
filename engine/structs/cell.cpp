#include "cell.hpp"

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
    char* p = static_cast<char*>(::operator new(sizeof n + n));
    std::memcpy(p, &n, sizeof n);
    if (n) std::memcpy(p + sizeof n, text.data(), n);
    return p;
}


}  // namespace

OwnedText::OwnedText(std::string_view text) : p_(allocate_text(text)) {}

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
    OwnedText style;
    OwnedText hidden_value;
    OwnedText data_type;  // only for codes other than s, n, b, d, f
};

CellRecord::CellRecord(Coordinate at) noexcept
    : row_(at.row), column_(at.column), tag_(ValueTag::Empty), code_(kS), payload_{} {}

CellRecord::CellRecord(Coordinate at, const CellValue& value) : CellRecord(at) { store_value(value); }

// A new record has no old value and no extension: the value goes straight in.
void CellRecord::store_value(const CellValue& value) {
    payload_ = make_payload(value);
    tag_ = tag_of(value);
    code_ = value_code(tag_);
}

// The payload of a value, its text or date-time allocated.
CellRecord::Payload CellRecord::make_payload(const CellValue& value) {
    Payload p{};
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
        case ValueTag::Integer: return kN;
        case ValueTag::Bool: return kB;
        case ValueTag::DateTime: return kD;
        default: return kS;
    }
}

CellRecord::~CellRecord() {
    free_value();
    if (has_extension()) delete payload_.extension;
}

const CellRecord::Payload& CellRecord::payload() const noexcept {
    return has_extension() ? payload_.extension->payload : payload_;
}
const CellRecord::Payload& CellRecord::extension_payload() const noexcept { return payload_.extension->payload; }
CellRecord::Payload& CellRecord::payload() noexcept {
    return has_extension() ? payload_.extension->payload : payload_;
}

CellRecord::Extension& CellRecord::extension() {
    if (!has_extension()) {
        auto* ext = new Extension;
        ext->payload = payload_;
        payload_.extension = ext;
        code_ |= kHasExtension;
    }
    return *payload_.extension;
}

// Drops the extension once it holds nothing but the payload.
void CellRecord::compact_extension() noexcept {
    if (!has_extension()) return;
    Extension* ext = payload_.extension;
    if (ext->formula || ext->style || ext->hidden_value || ext->data_type) return;
    payload_ = ext->payload;
    code_ &= uint8_t(~kHasExtension);
    delete ext;
}

void CellRecord::free_value() noexcept {
    Payload& p = payload();
    if (tag_ == ValueTag::String) ::operator delete(p.text);
    else if (tag_ == ValueTag::DateTime) delete p.datetime;
    tag_ = ValueTag::Empty;
}

void CellRecord::write_value(const CellValue& value) {
    // Build the new payload first, so a failed allocation leaves the record unchanged.
    const Payload next = make_payload(value);
    free_value();
    payload() = next;
    tag_ = tag_of(value);
    if (has_extension()) {
        payload_.extension->formula.reset();
        payload_.extension->data_type.reset();
    }
    set_code(value_code(tag_));
    compact_extension();
}

std::optional<std::string_view> CellRecord::formula() const noexcept {
    return has_extension() ? payload_.extension->formula.optional() : std::nullopt;
}

void CellRecord::set_formula(std::string_view text) {
    OwnedText owned(text);
    Extension& ext = extension();
    ext.formula = std::move(owned);
    ext.data_type.reset();
    set_code(kF);
}

std::optional<std::string_view> CellRecord::style() const noexcept {
    return has_extension() ? payload_.extension->style.optional() : std::nullopt;
}

void CellRecord::set_style(std::string_view text) {
    OwnedText owned(text);
    extension().style = std::move(owned);
}

std::optional<std::string_view> CellRecord::hidden_value() const noexcept {
    return has_extension() ? payload_.extension->hidden_value.optional() : std::nullopt;
}

void CellRecord::set_hidden_value(std::string_view text) {
    OwnedText owned(text);
    extension().hidden_value = std::move(owned);
}


std::string_view CellRecord::data_type() const noexcept {
    Code c = code();
    if (c == kCustom) return payload_.extension->data_type.view();
    return {&kCodeLetters[c], 1};
}

void CellRecord::set_data_type(std::string_view code) {
    for (uint8_t c = kS; c <= kF; ++c) {
        if (code == std::string_view(&kCodeLetters[c], 1)) {
            if (has_extension()) payload_.extension->data_type.reset();
            set_code(Code(c));
            compact_extension();
            return;
        }
    }
    OwnedText owned(code);
    extension().data_type = std::move(owned);
    set_code(kCustom);
}

bool CellRecord::is_formula() const noexcept { return code() == kF && formula().has_value(); }

}  // namespace tablomir
