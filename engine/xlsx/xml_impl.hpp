/*
 * Splits an XML part, fed in pieces, into tokens for a client. Each piece is appended to buf_, its
 * UTF-8 is checked up to checked_, and run() reads the checked bytes as text runs, tags, end tags,
 * comments, processing instructions and CDATA sections, passing them to the client's text, start
 * and end. A token cut off at checked_ stays in the buffer until a later feed; finish() runs once
 * more with last set, so such a token becomes a fault. Open elements are kept as their names
 * joined in open_names_, with each name's end offset in open_ends_. Reported offsets are consumed_
 * plus a buffer position, which makes them offsets in the whole part.
 */
#pragma once
// The tokenizer's template code; included by xml.hpp.

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace tablomir::xlsx {

namespace xml_detail {

// Checks that bytes [from, to) of `data` are UTF-8 holding only characters
// XML allows (no control characters but tab, line feed and carriage
// return; no U+FFFE or U+FFFF). Returns where checking stopped: `to`, or
// the start of a sequence cut off by `to` when `last` is false. Sets `bad`
// to the offset of a fault, or leaves it at SIZE_MAX.
size_t check_utf8(const char* data, size_t from, size_t to, bool last, size_t& bad) noexcept;

// Byte classes for the scanning loops; bytes from 0x80 are name characters
// (their encoding is checked apart).
enum : uint8_t { kSpace = 1, kNameStart = 2, kNameChar = 4 };
// Built at compile time. For example, 'a' maps to kNameStart|kNameChar (6), '5' to kNameChar (4),
// ' ' to kSpace (1), and 0xC3 to 6.
inline constexpr auto kByteClass = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const bool start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
        t[size_t(c)] = uint8_t((start ? kNameStart | kNameChar : 0) |
                               ((c >= '0' && c <= '9') || c == '-' || c == '.' ? kNameChar : 0) |
                               (c == ' ' || c == '\t' || c == '\n' || c == '\r' ? kSpace : 0));
    }
    return t;
}();

inline bool is_space(char c) noexcept { return kByteClass[static_cast<unsigned char>(c)] & kSpace; }
inline bool is_name_start(unsigned char c) noexcept { return kByteClass[c] & kNameStart; }
inline bool is_name_char(unsigned char c) noexcept { return kByteClass[c] & kNameChar; }

// The length of a valid reference starting at `s` ('&'), or 0.
size_t reference_length(std::string_view s) noexcept;

}  // namespace xml_detail

template <class Client>
void XmlTokenizer<Client>::feed(std::string_view piece) {
    // Drop what was read, unless an element is being captured.
    if (pos_ > 0 && capture_ == kNoCapture && pos_ >= buf_.size() / 2) {
        // Erasing shifts every buffer offset down by pos_, so consumed_ grows and checked_ shrinks
        // by the same amount. With 100 bytes and pos_ 60, consumed_ gains 60 and checked_ drops
        // from 100 to 40. Waiting until pos_ reaches half the buffer keeps the cost of the erase
        // proportional to the bytes read.
        buf_.erase(0, pos_);
        consumed_ += pos_;
        checked_ -= pos_;
        pos_ = 0;
    }
    buf_.append(piece);
    // The tokens before a fault of the encoding are read first: a fault
    // they hold comes first in the part, whatever the piece size.
    const size_t bad = check_bytes(false);
    run(false);
    if (bad != kNoFault) fail(consumed_ + bad, kEncodingFault);
}

template <class Client>
void XmlTokenizer<Client>::finish() {
    // With last set, a multi-byte sequence cut off at the end is a fault, not something to wait
    // for.
    const size_t bad = check_bytes(true);
    // The part does not end at a fault of the encoding: a token cut off
    // there is not complete.
    run(bad == kNoFault);
    if (bad != kNoFault) fail(consumed_ + bad, kEncodingFault);
    if (!seen_root_) fail(offset(), "no root element");
    // Only the deepest open element is named.
    if (!open_ends_.empty())
        fail(offset(), "unexpected end of the part: <" + std::string(innermost()) + "> is not closed");
}

template <class Client>
size_t XmlTokenizer<Client>::check_bytes(bool last) {
    size_t bad = kNoFault;
    // Checking resumes at checked_, so each byte is checked once across feeds. Bytes past the
    // returned position are a cut-off sequence, checked again after the next piece arrives.
    checked_ = xml_detail::check_utf8(buf_.data(), checked_, buf_.size(), last, bad);
    return bad;
}

template <class Client>
void XmlTokenizer<Client>::run(bool last) {
    // A byte-order mark, only as the part's first bytes (not again after
    // one, while the first token is still coming in).
    if (at_start_ && offset() == 0) {
        // Fewer than three checked bytes might be the start of a mark split across pieces, so run
        // waits for more.
        if (checked_ - pos_ < 3 && !last) return;
        // Skipping the mark moves offset() past 0, so this test is not repeated; at_start_ stays
        // set, since no token has been read yet.
        if (buf_.compare(pos_, 3, "\xEF\xBB\xBF") == 0) pos_ += 3;
    }
    while (pos_ < checked_) {
        // Only clients with a matching take() can claim raw bytes. While taking() holds, take
        // consumes a prefix of the checked bytes and returns its length, and the tokenizer reads
        // on from there.
        if constexpr (requires(Client& c) { c.take(std::string_view(), uint64_t()); }) {
            if (client_.taking()) {
                pos_ += client_.take(std::string_view(buf_.data() + pos_, checked_ - pos_), consumed_ + pos_);
                if (pos_ == checked_) break;
            }
        }
        if (buf_[pos_] == '<') {
            // A false result means the token is not complete. pos_ is left at its start so the
            // next run reads it again.
            if (!markup(last)) return;
        } else if (!text_run(last)) {
            return;
        }
        // at_start_ marks the first token, the only place an XML declaration is allowed.
        at_start_ = false;
    }
}

template <class Client>
bool XmlTokenizer<Client>::text_run(bool last) {
    const char* const data = buf_.data();
    // Texts between the tags of a large part are mostly short: a plain loop
    // finds their end sooner than a library call would.
    size_t end = pos_;
    // Scans up to 32 bytes inline, noting '&' (references) and '\r' (line ends to normalize) on
    // the way.
    const size_t near = std::min(checked_, pos_ + 32);
    bool reference = false, carriage = false;
    for (; end < near && data[end] != '<'; ++end) {
        reference |= data[end] == '&';
        carriage |= data[end] == '\r';
    }
    // The text is longer than 32 bytes. memchr finds its end, and the flags are recomputed over
    // the whole run.
    if (end == near && end < checked_) {
        const void* lt = std::memchr(data + end, '<', checked_ - end);
        end = lt ? size_t(static_cast<const char*>(lt) - data) : checked_;
        reference = std::memchr(data + pos_, '&', end - pos_) != nullptr;
        carriage = std::memchr(data + pos_, '\r', end - pos_) != nullptr;
    }
    // Text that reaches checked_ may go on in the next piece, so it is read again once more bytes
    // arrive.
    if (end == checked_ && !last) return false;
    const std::string_view raw(data + pos_, end - pos_);
    const uint64_t at = consumed_ + pos_;
    if (open_ends_.empty()) {
        // Outside the root element only white space may stand.
        for (char c : raw)
            if (!xml_detail::is_space(c)) fail(at, seen_root_ ? "text after the root element" : "text before the root element");
    } else {
        if (reference) check_references(raw, at);
        // Escaped tells the client the raw bytes need references or carriage returns resolved;
        // Plain text can be used as is.
        client_.text(raw, reference || carriage ? TextKind::Escaped : TextKind::Plain, at);
    }
    pos_ = end;
    return true;
}

template <class Client>
bool XmlTokenizer<Client>::markup(bool last) {
    const size_t lt = pos_;
    // The byte after '<' decides the kind of markup, so at least two checked bytes are needed.
    if (lt + 1 >= checked_) {
        if (last) fail(consumed_ + lt, "unexpected end of the part inside markup");
        return false;
    }
    const char c = buf_[lt + 1];
    if (c == '/') {
        if (end_tag(lt)) return true;
        if (last) fail(consumed_ + lt, "unexpected end of the part inside a tag");
        return false;
    }
    if (c == '?' || c == '!') return special(lt, last);
    return tag(lt, last);
}

template <class Client>
bool XmlTokenizer<Client>::tag(size_t lt, bool last) {
    // One pass over the tag: its name, then each attribute, to the closing
    // '>' (a '>' inside a quoted value does not close the tag). Running out
    // of checked bytes means the tag is not complete yet.
    const char* const data = buf_.data();
    const size_t limit = checked_;
    const uint64_t at = consumed_ + lt;
    // Reached whenever the scan hits limit. With last set this is a fault; otherwise the whole tag
    // is read again after the next feed.
    auto more = [&]() -> bool {
        if (last) [[unlikely]]
            fail(at, "unexpected end of the part inside a tag");
        return false;
    };
    size_t i = lt + 1;
    while (i < limit && xml_detail::is_name_char(static_cast<unsigned char>(data[i]))) ++i;
    if (i == limit) return more();
    const std::string_view name(data + lt + 1, i - lt - 1);
    // Catches "<>", "< a" and names starting with a digit or '-', such as "<1a>".
    if (name.empty() || !xml_detail::is_name_start(static_cast<unsigned char>(name[0]))) fail(at, "a malformed name");
    attributes_.clear();
    bool empty = false;
    for (bool first = true;; first = false) {
        const size_t before = i;
        while (i < limit && xml_detail::is_space(data[i])) ++i;
        if (i == limit) return more();
        const char c = data[i];
        if (c == '>') {
            ++i;
            break;
        }
        if (c == '/') {
            if (i + 1 == limit) return more();
            if (data[i + 1] != '>') fail(at, "'/' inside a tag");
            empty = true;
            i += 2;
            break;
        }
        if (c == '<') fail(consumed_ + i, "'<' inside a tag");
        // No white space was skipped. For the first attribute this means the name ended on a byte
        // that is not allowed, as in "<a!". Later it means two attributes touch, as in a="1"b="2".
        if (i == before) fail(at, first ? "a malformed name" : "attributes must be separated by white space");
        const size_t name_start = i;
        while (i < limit && xml_detail::is_name_char(static_cast<unsigned char>(data[i]))) ++i;
        if (i == limit) return more();
        const std::string_view attribute(data + name_start, i - name_start);
        if (attribute.empty() || !xml_detail::is_name_start(static_cast<unsigned char>(attribute[0])))
            fail(at, "a malformed name");
        while (i < limit && xml_detail::is_space(data[i])) ++i;
        if (i == limit) return more();
        if (data[i] != '=') fail(at, "an attribute without a value");
        ++i;
        while (i < limit && xml_detail::is_space(data[i])) ++i;
        if (i == limit) return more();
        const char quote = data[i];
        if (quote != '"' && quote != '\'') fail(at, "an attribute value without quotes");
        const size_t value_start = ++i;
        bool reference = false;
        for (; i < limit && data[i] != quote; ++i) {
            if (data[i] == '<') fail(at, "'<' in an attribute value");
            reference |= data[i] == '&';
        }
        if (i == limit) return more();
        const std::string_view raw(data + value_start, i - value_start);
        ++i;
        if (reference) check_references(raw, at);
        // Duplicates are found by a linear search over the attributes already read.
        for (const Attribute& seen : attributes_)
            if (seen.name == attribute) fail(at, "an attribute written twice: " + std::string(attribute));
        // Attribute names and values are views into buf_, so they stay valid only until buf_ is
        // next appended to or erased.
        attributes_.push_back(Attribute{attribute, raw});
    }
    if (ended_root_) fail(at, "an element after the root element");
    seen_root_ = true;
    // Records this tag's bytes in buf_ as the last token read.
    token_ = lt;
    token_end_ = i;
    pos_ = i;
    if (!empty) {
        open_names_.append(name);
        // Example: opening "a" then "bc" gives open_names_ "abc" and open_ends_ {1, 3}.
        open_ends_.push_back(uint32_t(open_names_.size()));
    }
    client_.start(name, std::span<const Attribute>(attributes_), empty, at);
    // An empty element gets its end right after its start. If it was the root, the root has now
    // ended.
    if (empty) {
        client_.end(name, at);
        if (open_ends_.empty()) ended_root_ = true;
    }
    return true;
}

template <class Client>
std::string_view XmlTokenizer<Client>::innermost() const noexcept {
    // Needs at least one open element. With {1, 3} over "abc", this gives "bc".
    const size_t from = open_ends_.size() > 1 ? open_ends_[open_ends_.size() - 2] : 0;
    return std::string_view(open_names_).substr(from, open_ends_.back() - from);
}

template <class Client>
bool XmlTokenizer<Client>::end_tag(size_t lt) {
    const char* const data = buf_.data();
    const uint64_t at = consumed_ + lt;
    if (open_ends_.empty()) fail(at, "an end tag with no element open");
    const std::string_view open = innermost();
    size_t end;
    // The fast path needs more than open.size() + 2 checked bytes so that the byte after the name
    // can be read. For "row" that means more than 5 bytes from lt, with '>' at lt + 5.
    if (checked_ - lt > open.size() + 2 && std::memcmp(data + lt + 2, open.data(), open.size()) == 0 &&
        data[lt + 2 + open.size()] == '>') {
        end = lt + 2 + open.size();  // the usual "</name>"
    } else {
        const void* gt = std::memchr(data + lt, '>', checked_ - lt);
        // No '>' yet: the end tag waits for more bytes.
        if (!gt) return false;
        end = size_t(static_cast<const char*>(gt) - data);
        std::string_view name(data + lt + 2, end - lt - 2);
        while (!name.empty() && xml_detail::is_space(name.back())) name.remove_suffix(1);
        if (name != open) fail(at, "</" + std::string(name) + "> does not close <" + std::string(open) + ">");
    }
    token_ = lt;
    token_end_ = end + 1;
    pos_ = end + 1;
    // Called before the pop, while `open` still refers to the name being closed.
    client_.end(open, at);
    open_ends_.pop_back();
    open_names_.resize(open_ends_.empty() ? 0 : open_ends_.back());
    if (open_ends_.empty()) ended_root_ = true;
    return true;
}

template <class Client>
bool XmlTokenizer<Client>::special(size_t lt, bool last) {
    const std::string_view rest(buf_.data() + lt, checked_ - lt);
    const uint64_t at = consumed_ + lt;
    auto need = [&](std::string_view terminator, size_t from) -> size_t {
        const size_t found = rest.find(terminator, from);
        if (found == std::string_view::npos && last) fail(at, "unexpected end of the part inside markup");
        return found;
    };
    // A prefix of "<![CDATA[" shorter than 9 bytes may still become CDATA, so it waits rather than
    // being judged malformed.
    if (rest.size() < 9 && !last && std::string_view("<![CDATA[").starts_with(rest)) return false;
    if (rest.starts_with("<?")) {
        const size_t end = need("?>", 2);
        if (end == std::string_view::npos) return false;
        const std::string_view body = rest.substr(2, end - 2);
        size_t n = 0;
        while (n < body.size() && !xml_detail::is_space(body[n])) ++n;
        const std::string_view target = body.substr(0, n);
        // Targets matching "xml" in any case are reserved. Only a lowercase "xml" as the first
        // token is accepted, as the declaration.
        if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l') {
            if (target != "xml" || !at_start_) fail(at, "a misplaced XML declaration");
            check_declaration(body.substr(n), at);
        } else {
            check_name(target, at);
        }
        pos_ = lt + end + 2;
        return true;
    }
    if (rest.starts_with("<!--")) {
        const size_t end = need("-->", 4);
        if (end == std::string_view::npos) return false;
        // A comment may not hold "--", nor end in '-' just before "-->", as in "<!-- a --->".
        if (rest.substr(4, end - 4).find("--") != std::string_view::npos || rest[end - 1] == '-')
            fail(at, "'--' inside a comment");
        pos_ = lt + end + 3;
        return true;
    }
    if (rest.starts_with("<![CDATA[")) {
        const size_t end = need("]]>", 9);
        if (end == std::string_view::npos) return false;
        if (open_ends_.empty()) fail(at, "a CDATA section outside the root element");
        pos_ = lt + end + 3;
        // CDATA content goes to the client unchanged, with no reference check.
        client_.text(rest.substr(9, end - 9), TextKind::CData, at);
        return true;
    }
    if (rest.size() < 9 && !last && std::string_view("<!DOCTYPE").starts_with(rest)) return false;
    if (rest.starts_with("<!DOCTYPE")) fail(at, "a document type declaration (not allowed in a workbook part)");
    // Fewer than 4 bytes may still turn into "<!--", so it waits.
    if (rest.size() < 4 && !last) return false;
    fail(at, "malformed markup");
}

template <class Client>
void XmlTokenizer<Client>::check_name(std::string_view name, uint64_t at) const {
    if (name.empty() || !xml_detail::is_name_start(static_cast<unsigned char>(name[0])))
        fail(at, "a malformed name");
    // Bytes from 0x80 pass here; their encoding is checked apart.
    for (char c : name)
        if (!xml_detail::is_name_char(static_cast<unsigned char>(c))) fail(at, "a malformed name");
}

template <class Client>
void XmlTokenizer<Client>::check_references(std::string_view raw, uint64_t at) const {
    for (size_t i = raw.find('&'); i != std::string_view::npos; i = raw.find('&', i + 1)) {
        const size_t n = xml_detail::reference_length(raw.substr(i));
        if (n == 0) fail(at + i, "an undefined entity or a malformed character reference");
        // Moves i to the reference's last byte, so the next search starts after it. For "&amp;x",
        // n is 5, i becomes 4, and the search resumes at 5.
        i += n - 1;
    }
}

template <class Client>
void XmlTokenizer<Client>::check_declaration(std::string_view rest, uint64_t at) const {
    // Only the encoding matters: a part is read as UTF-8.
    const size_t e = rest.find("encoding");
    // With no encoding given, the part is read as UTF-8.
    if (e == std::string_view::npos) return;
    // Takes the first quote after the word "encoding" and reads up to the next quote of the same
    // kind.
    size_t i = rest.find_first_of("\"'", e);
    if (i == std::string_view::npos) fail(at, "a malformed XML declaration");
    const size_t close = rest.find(rest[i], i + 1);
    if (close == std::string_view::npos) fail(at, "a malformed XML declaration");
    std::string name(rest.substr(i + 1, close - i - 1));
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    // Compared after lowercasing, so "UTF-8" is accepted, while "windows-1252" is a fault.
    if (name != "utf-8" && name != "utf8") fail(at, "unsupported encoding " + name + " (parts must be UTF-8)");
}

}  // namespace tablomir::xlsx
