/*
 * Checks and decodes the text of XML parts for the tokenizer, and edits start tags that are kept
 * as written. check_utf8 validates bytes piece by piece. It skips eight-byte runs of plain ASCII
 * and pauses at a multibyte sequence cut off by the end of what has arrived. decode_text resolves
 * references only after reference_length accepts them, so its own digit loops skip checks.
 * decode_escapes turns "_xHHHH_" escapes into UTF-8. The tag helpers step over quoted values, so a
 * '>' inside a value does not end the tag.
 */
#include "xml.hpp"

#include <cstring>

#include "text.hpp"

namespace tablomir::xlsx {

namespace xml_detail {

namespace {

// Whether a code point is a character XML allows in a document.
bool xml_char(uint32_t c) noexcept {
    // The gaps left out are the controls below 0x20 other than tab, line feed and carriage return,
    // the surrogates D800 to DFFF, and FFFE and FFFF.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Eight bytes with no byte at or above 0x80 and none below 0x20.
bool plain_ascii(uint64_t w) noexcept {
    constexpr uint64_t kHigh = 0x8080808080808080ull, kSpaceBelow = 0x2020202020202020ull;
    // (w - kSpaceBelow) & ~w sets a byte's high bit when that byte is below 0x20. For example,
    // 0x1F - 0x20 borrows to 0xFF, and 0xFF & ~0x1F = 0xE0. For 0x41 the result is 0x21 & 0xBE =
    // 0x20, with the high bit clear. Or-ing in w catches bytes at or above 0x80. A borrow can
    // spill into the next byte only after a byte that already failed, so a zero result is exact.
    return ((w | ((w - kSpaceBelow) & ~w)) & kHigh) == 0;
}

}  // namespace

// Returns where checking stopped. On a fault it also writes that index to bad. When a sequence is
// cut off and more may come, it returns the sequence's first byte without touching bad, so the
// caller tells a pause from a fault by what it left in bad.
size_t check_utf8(const char* data, size_t from, size_t to, bool last, size_t& bad) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(data);
    size_t i = from;
    while (i < to) {
        if (i + 8 <= to) {
            uint64_t w;
            std::memcpy(&w, s + i, 8);
            if (plain_ascii(w)) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = s[i];
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                bad = i;
                return i;
            }
            ++i;
            continue;
        }
        size_t n;
        uint32_t cp;
        // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and leads from 0xF5
        // up exceed U+10FFFF, so these ranges refuse them at once. Longer overlong forms are
        // caught after decoding.
        if (c >= 0xC2 && c <= 0xDF) {
            n = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4;
            cp = c & 0x07;
        } else {
            bad = i;
            return i;
        }
        if (i + n > to) {
            // A sequence cut off by the end of what arrived so far.
            if (!last) {
                // A fault is named at the sequence's first byte, as when
                // the sequence arrives whole.
                for (size_t k = i + 1; k < to; ++k)
                    if ((s[k] & 0xC0) != 0x80) {
                        bad = i;
                        return i;
                    }
                // Not a fault yet: the caller keeps the bytes from i and checks them again once
                // the rest arrives.
                return i;
            }
            bad = i;
            return i;
        }
        for (size_t k = 1; k < n; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                bad = i;
                return i;
            }
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF, then
        // what XML leaves out (U+FFFE, U+FFFF).
        const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
        // xml_char refuses what the lead byte ranges let through. ED A0 80 decodes to the
        // surrogate D800, and F4 90 80 80 decodes to 0x110000.
        if (overlong || !xml_char(cp)) {
            bad = i;
            return i;
        }
        i += n;
    }
    return i;
}

// Returns the length from '&' through ';', or 0 when the reference is not accepted. For example,
// "&#x41;" gives body "#x41", cp 0x41, and a result of 6. The limit of 12 fits "&#x10FFFF;" with
// room for a few leading zeros.
size_t reference_length(std::string_view s) noexcept {
    // s starts with '&'.
    const size_t semi = s.find(';');
    if (semi == std::string_view::npos || semi > 12) return 0;
    const std::string_view body = s.substr(1, semi - 1);
    if (body == "lt" || body == "gt" || body == "amp" || body == "quot" || body == "apos") return semi + 1;
    if (body.size() < 2 || body[0] != '#') return 0;
    uint32_t cp = 0;
    if (body[1] == 'x') {
        if (body.size() < 3) return 0;
        for (char c : body.substr(2)) {
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return 0;
            cp = cp * 16 + uint32_t(d);
            if (cp > 0x10FFFF) return 0;
        }
    } else {
        for (char c : body.substr(1)) {
            if (c < '0' || c > '9') return 0;
            cp = cp * 10 + uint32_t(c - '0');
            if (cp > 0x10FFFF) return 0;
        }
    }
    // A reference to a character XML leaves out, such as "&#0;", is refused like a malformed one.
    return xml_char(cp) ? semi + 1 : 0;
}

}  // namespace xml_detail

void decode_text(std::string_view raw, bool attribute, std::string& out, std::string_view part, uint64_t position) {
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '&') {
            const size_t n = xml_detail::reference_length(raw.substr(i));
            if (n == 0) throw FileError(part, position + i, "an undefined entity or a malformed character reference");
            const std::string_view body = raw.substr(i + 1, n - 2);
            if (body == "lt") out += '<';
            else if (body == "gt") out += '>';
            else if (body == "amp") out += '&';
            else if (body == "quot") out += '"';
            else if (body == "apos") out += '\'';
            else {
                uint32_t cp = 0;
                // The digits were already checked by reference_length. (d | 0x20) folds 'A' to 'F'
                // into lower case, and body[1] exists because a numeric body has at least two
                // characters.
                if (body[1] == 'x')
                    for (char d : body.substr(2))
                        cp = cp * 16 + uint32_t(d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10);
                else
                    for (char d : body.substr(1)) cp = cp * 10 + uint32_t(d - '0');
                append_utf8(out, cp);
            }
            // One less than the reference's length, because the loop's ++i steps past the ';'.
            i += n - 1;
        } else if (c == '\r') {
            // A line end is one line feed, whatever wrote it.
            if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
            // "a\r\nb" becomes "a\nb" in content and "a b" in an attribute value.
            out += attribute ? ' ' : '\n';
        } else if (attribute && (c == '\n' || c == '\t')) {
            out += ' ';
        } else {
            out += c;
        }
    }
}

void append_text(std::string& out, std::string_view raw, TextKind kind, std::string_view part, uint64_t position) {
    switch (kind) {
        // Plain text holds no reference and no carriage return, so it is appended unchanged. CDATA
        // below resolves no references and only normalises line ends.
        case TextKind::Plain: out.append(raw); return;
        case TextKind::Escaped: decode_text(raw, false, out, part, position); return;
        case TextKind::CData:
            for (size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] == '\r') {
                    if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
                    out += '\n';
                } else {
                    out += raw[i];
                }
            }
            return;
    }
}

namespace {

// The code unit of "_xHHHH_" at `s` (checked to hold 7 bytes), or -1.
int32_t escaped_unit(const char* s) noexcept {
    // For example, "_x0041_" gives 0x41. Hex digits may be of either case, and a negative result
    // means the bytes are no escape.
    if (s[0] != '_' || s[1] != 'x' || s[6] != '_') return -1;
    int32_t unit = 0;
    for (int k = 2; k < 6; ++k) {
        const char d = s[k];
        int v;
        if (d >= '0' && d <= '9') v = d - '0';
        else if ((d | 0x20) >= 'a' && (d | 0x20) <= 'f') v = (d | 0x20) - 'a' + 10;
        else return -1;
        unit = unit * 16 + v;
    }
    return unit;
}

}  // namespace

void decode_escapes(std::string& text) {
    // Text without "_x" is left as it is, with no copy.
    size_t i = text.find("_x");
    if (i == std::string::npos) return;
    std::string out(text, 0, i);
    while (i < text.size()) {
        // An escape needs seven bytes, so a shorter tail is copied byte by byte.
        const int32_t unit = i + 7 <= text.size() ? escaped_unit(text.data() + i) : -1;
        if (unit < 0) {
            out += text[i++];
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const int32_t low = i + 14 <= text.size() ? escaped_unit(text.data() + i + 7) : -1;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // For example, "_xD83D__xDE00_" gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600,
                // taking all 14 bytes.
                append_utf8(out, 0x10000 + ((uint32_t(unit) - 0xD800) << 10) + (uint32_t(low) - 0xDC00));
                i += 14;
                continue;
            }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            // Only the '_' is copied, and scanning resumes at the next byte.
            out += text[i++];  // half a pair: no character, kept as written
            continue;
        }
        append_utf8(out, uint32_t(unit));
        i += 7;
    }
    text = std::move(out);
}

std::string_view decoded(std::string_view raw, bool attribute, std::string& scratch, std::string_view part,
                         uint64_t position) {
    // The fast path: text with nothing to decode is returned without a copy. Otherwise the view
    // points into scratch and lasts until scratch changes.
    bool plain = true;
    for (char c : raw)
        if (c == '&' || c == '\r' || (attribute && (c == '\n' || c == '\t'))) {
            plain = false;
            break;
        }
    if (plain) return raw;
    scratch.clear();
    decode_text(raw, attribute, scratch, part, position);
    return scratch;
}

size_t tag_end(std::string_view xml, size_t at) {
    char quote = 0;
    for (size_t i = at; i < xml.size(); ++i) {
        const char c = xml[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i + 1;
        }
    }
    // With no closing '>', the end of the input is returned.
    return xml.size();
}

std::vector<TagAttribute> tag_attributes(std::string_view element) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::vector<TagAttribute> out;
    const size_t end = tag_end(element, 0);
    // Index 0 is the '<'.
    size_t i = 1;  // past the element's name, then attribute by attribute
    while (i < end && !space(element[i]) && element[i] != '>' && element[i] != '/') ++i;
    for (;;) {
        while (i < end && space(element[i])) ++i;
        if (i >= end || element[i] == '>' || element[i] == '/') return out;
        const size_t name_start = i;
        while (i < end && element[i] != '=' && !space(element[i])) ++i;
        const std::string_view name = element.substr(name_start, i - name_start);
        while (i < end && element[i] != '"' && element[i] != '\'') ++i;
        // A name with no quoted value after it ends the list.
        if (i >= end) return out;
        const char quote = element[i];
        const size_t value_start = ++i;
        while (i < end && element[i] != quote) ++i;
        out.push_back({name, value_start, i});
        ++i;
    }
}

std::optional<std::pair<size_t, size_t>> find_attribute(std::string_view element, std::string_view name) {
    for (const TagAttribute& a : tag_attributes(element))
        if (a.name == name) return std::pair{a.first, a.second};
    return std::nullopt;
}

void set_attribute(std::string& element, std::string_view name, std::string_view value) {
    if (auto span = find_attribute(element, name)) {
        // The value replaces the old one between its quotes, so the quote character stays as
        // written.
        element.replace(span->first, span->second - span->first, value);
        return;
    }
    size_t at = tag_end(element, 0) - 1;  // at the '>'
    // An empty element keeps its "/>" at the end. For example, setting s to 3 on <c r="A1"/> gives
    // <c r="A1" s="3"/>.
    if (at > 0 && element[at - 1] == '/') --at;
    std::string attribute(" ");
    attribute.append(name).append("=\"").append(value).append("\"");
    element.insert(at, attribute);
}

}  // namespace tablomir::xlsx
