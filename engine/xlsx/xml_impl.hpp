#pragma once
// The tokenizer's template code; included by xml.hpp.

#include <algorithm>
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

inline bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline bool is_name_start(unsigned char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}
inline bool is_name_char(unsigned char c) noexcept {
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The length of a valid reference starting at `s` ('&'), or 0.
size_t reference_length(std::string_view s) noexcept;

}  // namespace xml_detail

template <class Client>
void XmlTokenizer<Client>::feed(std::string_view piece) {
    // Drop what was read, unless an element is being captured.
    if (pos_ > 0 && capture_ == kNoCapture && pos_ >= buf_.size() / 2) {
        buf_.erase(0, pos_);
        consumed_ += pos_;
        checked_ -= pos_;
        pos_ = 0;
    }
    buf_.append(piece);
    check_bytes(false);
    run(false);
}

template <class Client>
void XmlTokenizer<Client>::finish() {
    check_bytes(true);
    run(true);
    if (!seen_root_) fail(offset(), "no root element");
    if (!open_.empty()) fail(offset(), "unexpected end of the part: <" + open_.back() + "> is not closed");
}

template <class Client>
void XmlTokenizer<Client>::check_bytes(bool last) {
    size_t bad = ~size_t(0);
    checked_ = xml_detail::check_utf8(buf_.data(), checked_, buf_.size(), last, bad);
    if (bad != ~size_t(0)) fail(consumed_ + bad, "invalid UTF-8 or a character XML does not allow");
}

template <class Client>
void XmlTokenizer<Client>::run(bool last) {
    if (at_start_) {
        if (checked_ - pos_ < 3 && !last) return;
        if (buf_.compare(pos_, 3, "\xEF\xBB\xBF") == 0) pos_ += 3;
    }
    while (pos_ < checked_) {
        if (buf_[pos_] == '<') {
            if (!markup(last)) return;
        } else if (!text_run(last)) {
            return;
        }
        at_start_ = false;
    }
}

template <class Client>
bool XmlTokenizer<Client>::text_run(bool last) {
    const char* begin = buf_.data() + pos_;
    const void* lt = std::memchr(begin, '<', checked_ - pos_);
    if (!lt && !last) return false;
    const size_t end = lt ? size_t(static_cast<const char*>(lt) - buf_.data()) : checked_;
    const std::string_view raw(begin, end - pos_);
    const uint64_t at = consumed_ + pos_;
    if (open_.empty()) {
        // Outside the root element only white space may stand.
        for (char c : raw)
            if (!xml_detail::is_space(c)) fail(at, seen_root_ ? "text after the root element" : "text before the root element");
    } else {
        check_references(raw, at);
        client_.text(raw, false, at);
    }
    pos_ = end;
    return true;
}

template <class Client>
bool XmlTokenizer<Client>::markup(bool last) {
    const size_t lt = pos_;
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
    // The closing '>' outside quoted attribute values.
    size_t i = lt + 1;
    char quote = 0;
    for (; i < checked_; ++i) {
        const char c = buf_[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            break;
        } else if (c == '<') {
            fail(consumed_ + i, "'<' inside a tag");
        }
    }
    if (i >= checked_) {
        if (last) fail(consumed_ + lt, "unexpected end of the part inside a tag");
        return false;
    }
    const uint64_t at = consumed_ + lt;
    if (ended_root_) fail(at, "an element after the root element");
    std::string_view body(buf_.data() + lt + 1, i - lt - 1);
    const bool empty = !body.empty() && body.back() == '/';
    if (empty) body.remove_suffix(1);
    size_t n = 0;
    while (n < body.size() && !xml_detail::is_space(body[n])) ++n;
    const std::string_view name = body.substr(0, n);
    check_name(name, at);
    parse_attributes(body.substr(n), at);
    seen_root_ = true;
    token_ = lt;
    token_end_ = i + 1;
    pos_ = i + 1;
    if (!empty) open_.emplace_back(name);
    client_.start(name, std::span<const Attribute>(attributes_), empty, at);
    if (empty) {
        client_.end(name, at);
        if (open_.empty()) ended_root_ = true;
    }
    return true;
}

template <class Client>
bool XmlTokenizer<Client>::end_tag(size_t lt) {
    const void* gt = std::memchr(buf_.data() + lt, '>', checked_ - lt);
    if (!gt) return false;
    const size_t end = size_t(static_cast<const char*>(gt) - buf_.data());
    const uint64_t at = consumed_ + lt;
    std::string_view name(buf_.data() + lt + 2, end - lt - 2);
    while (!name.empty() && xml_detail::is_space(name.back())) name.remove_suffix(1);
    if (open_.empty()) fail(at, "an end tag with no element open");
    if (name != open_.back()) fail(at, "</" + std::string(name) + "> does not close <" + open_.back() + ">");
    token_ = lt;
    token_end_ = end + 1;
    pos_ = end + 1;
    client_.end(name, at);
    open_.pop_back();
    if (open_.empty()) ended_root_ = true;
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
    if (rest.size() < 9 && !last && std::string_view("<![CDATA[").starts_with(rest)) return false;
    if (rest.starts_with("<?")) {
        const size_t end = need("?>", 2);
        if (end == std::string_view::npos) return false;
        const std::string_view body = rest.substr(2, end - 2);
        size_t n = 0;
        while (n < body.size() && !xml_detail::is_space(body[n])) ++n;
        const std::string_view target = body.substr(0, n);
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
        if (rest.substr(4, end - 4).find("--") != std::string_view::npos || rest[end - 1] == '-')
            fail(at, "'--' inside a comment");
        pos_ = lt + end + 3;
        return true;
    }
    if (rest.starts_with("<![CDATA[")) {
        const size_t end = need("]]>", 9);
        if (end == std::string_view::npos) return false;
        if (open_.empty()) fail(at, "a CDATA section outside the root element");
        pos_ = lt + end + 3;
        client_.text(rest.substr(9, end - 9), true, at);
        return true;
    }
    if (rest.size() < 9 && !last && std::string_view("<!DOCTYPE").starts_with(rest)) return false;
    if (rest.starts_with("<!DOCTYPE")) fail(at, "a document type declaration (not allowed in a workbook part)");
    if (rest.size() < 4 && !last) return false;
    fail(at, "malformed markup");
}

template <class Client>
void XmlTokenizer<Client>::check_name(std::string_view name, uint64_t at) const {
    if (name.empty() || !xml_detail::is_name_start(static_cast<unsigned char>(name[0])))
        fail(at, "a malformed name");
    for (char c : name)
        if (!xml_detail::is_name_char(static_cast<unsigned char>(c))) fail(at, "a malformed name");
}

template <class Client>
void XmlTokenizer<Client>::parse_attributes(std::string_view s, uint64_t at) {
    attributes_.clear();
    size_t i = 0;
    for (;;) {
        const size_t before = i;
        while (i < s.size() && xml_detail::is_space(s[i])) ++i;
        if (i == s.size()) return;
        if (i == before) fail(at, "attributes must be separated by white space");
        const size_t name_start = i;
        while (i < s.size() && s[i] != '=' && !xml_detail::is_space(s[i])) ++i;
        const std::string_view name = s.substr(name_start, i - name_start);
        check_name(name, at);
        while (i < s.size() && xml_detail::is_space(s[i])) ++i;
        if (i == s.size() || s[i] != '=') fail(at, "an attribute without a value");
        ++i;
        while (i < s.size() && xml_detail::is_space(s[i])) ++i;
        if (i == s.size() || (s[i] != '"' && s[i] != '\'')) fail(at, "an attribute value without quotes");
        const char quote = s[i++];
        const size_t value_start = i;
        while (i < s.size() && s[i] != quote) {
            if (s[i] == '<') fail(at, "'<' in an attribute value");
            ++i;
        }
        if (i == s.size()) fail(at, "an unterminated attribute value");
        const std::string_view raw = s.substr(value_start, i - value_start);
        ++i;
        check_references(raw, at);
        for (const Attribute& seen : attributes_)
            if (seen.name == name) fail(at, "an attribute written twice: " + std::string(name));
        attributes_.push_back(Attribute{name, raw});
    }
}

template <class Client>
void XmlTokenizer<Client>::check_references(std::string_view raw, uint64_t at) const {
    for (size_t i = raw.find('&'); i != std::string_view::npos; i = raw.find('&', i + 1)) {
        const size_t n = xml_detail::reference_length(raw.substr(i));
        if (n == 0) fail(at + i, "an undefined entity or a malformed character reference");
        i += n - 1;
    }
}

template <class Client>
void XmlTokenizer<Client>::check_declaration(std::string_view rest, uint64_t at) const {
    // Only the encoding matters: a part is read as UTF-8.
    const size_t e = rest.find("encoding");
    if (e == std::string_view::npos) return;
    size_t i = rest.find_first_of("\"'", e);
    if (i == std::string_view::npos) fail(at, "a malformed XML declaration");
    const size_t close = rest.find(rest[i], i + 1);
    if (close == std::string_view::npos) fail(at, "a malformed XML declaration");
    std::string name(rest.substr(i + 1, close - i - 1));
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (name != "utf-8" && name != "utf8") fail(at, "unsupported encoding " + name + " (parts must be UTF-8)");
}

}  // namespace tablomir::xlsx
