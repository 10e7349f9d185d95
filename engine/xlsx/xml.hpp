#pragma once
// A streaming XML tokenizer for the parts of a workbook package.
//
// Parts are untrusted input and the largest of them (worksheets) hold
// millions of elements, so this reads them incrementally, in the pieces the
// inflater hands over, and checks what a well-formed document needs while
// it goes: UTF-8 and the characters XML allows, one root element, tags that
// close in order, attributes written once each and quoted, known entity
// and character references only. A document type declaration is refused
// outright (so no entity can ever be declared or expanded). Every fault
// throws FileError with the part's name and the byte offset in the part.
//
// It hands its client start tags (with their attributes, values undecoded),
// end tags and runs of text (undecoded: see decode_text); comments,
// processing instructions and the XML declaration are checked and skipped.
// Names keep their namespace prefix; clients match local names (prefixes
// vary between writers).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace tablomir::xlsx {

// Whether `name` is the literal `word` (a comparison the compiler inlines).
template <size_t N>
inline bool is(std::string_view name, const char (&word)[N]) noexcept {
    return name.size() == N - 1 && std::memcmp(name.data(), word, N - 1) == 0;
}

// The part of a qualified name after its prefix.
inline std::string_view local_name(std::string_view name) noexcept {
    // Names are short: a loop, not a library call.
    for (size_t i = 0; i < name.size(); ++i)
        if (name[i] == ':') return name.substr(i + 1);
    return name;
}

// Appends `raw` text (of an element's content or an attribute's value) with
// its references resolved and its line ends normalised; in an attribute
// value, tabs and line ends become spaces too, as for any attribute of
// unknown type. The text was checked by the tokenizer. Throws FileError at
// `position` for a reference the tokenizer would have refused.
void decode_text(std::string_view raw, bool attribute, std::string& out, std::string_view part, uint64_t position);

// How a run of text is written, as the tokenizer found it.
enum class TextKind : uint8_t {
    Plain,    // as it stands: no reference, no carriage return
    Escaped,  // references or carriage returns to decode (decode_text)
    CData,    // a CDATA section: only its line ends to normalise
};

// Appends a run of element text, decoded as its kind says.
void append_text(std::string& out, std::string_view raw, TextKind kind, std::string_view part, uint64_t position);

// Decodes, in place, the escapes a workbook writes for characters that XML
// cannot carry or that it wants kept literally: "_xHHHH_" is the UTF-16 code
// unit HHHH ("_x000D_" a carriage return, "_x005F_" an underscore, two in a
// row a surrogate pair). An escape that names no character stays as written.
void decode_escapes(std::string& text);

// The decoded text; returns `raw` itself when it needs no decoding.
std::string_view decoded(std::string_view raw, bool attribute, std::string& scratch, std::string_view part,
                         uint64_t position);

// ---- editing elements kept as written (checked by the tokenizer) ----

// Where the start tag beginning at `at` ends (past its '>'); quoted
// attribute values may hold '>'.
size_t tag_end(std::string_view xml, size_t at);

// The attributes of the start tag at the front of `element`: each name and
// value span [first, second) in `element`, as written.
struct TagAttribute {
    std::string_view name;
    size_t first, second;
};
std::vector<TagAttribute> tag_attributes(std::string_view element);

// The value span of the attribute `name` (as written, prefix included) of
// the start tag at the front of `element`; nothing when it has none.
std::optional<std::pair<size_t, size_t>> find_attribute(std::string_view element, std::string_view name);

// Sets the attribute `name` of the start tag at the front of `element` to
// `value` (which needs no escaping): in place when the tag has it, added at
// the tag's end otherwise.
void set_attribute(std::string& element, std::string_view name, std::string_view value);

// An attribute of a start tag: its qualified name and its value as written.
struct Attribute {
    std::string_view name;
    std::string_view raw;
};

// What a client of the tokenizer implements (a template parameter, so that
// the calls inline):
//
//   void start(std::string_view name, std::span<const Attribute> attributes, bool empty, uint64_t at);
//   void end(std::string_view name, uint64_t at);          // also after an empty element's start
//   void text(std::string_view raw, TextKind kind, uint64_t at);
//
// A client may also read some elements itself, straight from the checked
// bytes, where it knows their usual shape better than a general tokenizer:
//
//   bool taking();                                          // before each token
//   size_t take(std::string_view checked, uint64_t at);     // while taking()
//
// take() is handed the bytes ahead (their encoding checked, `at` the offset
// of the first) and returns how many it read: whole elements only, each
// well formed and balanced, for which it made the calls of start(), text()
// and end() itself. The tokenizer reads on from there.
//
// `at` is the byte offset of the token in the part. The views are valid
// during the call only. A run of text comes whole in one call. A client that
// keeps some elements as they are written calls capture() from start() and
// captured() from the matching end().
template <class Client>
class XmlTokenizer {
public:
    XmlTokenizer(std::string_view part, Client& client) : part_(part), client_(client) {}

    // The next piece of the part.
    void feed(std::string_view piece);
    // The part has ended: checks that the document is complete.
    void finish();

    // The byte offset of the next byte to read, for the client's errors.
    uint64_t offset() const noexcept { return consumed_ + pos_; }

    // From start(): keep the bytes of this element from its start tag on.
    void capture() noexcept { capture_ = token_; }
    // From the matching end(): the element as written, start to end tag.
    std::string_view captured() noexcept {
        const std::string_view out(buf_.data() + capture_, token_end_ - capture_);
        capture_ = kNoCapture;
        return out;
    }
    [[noreturn, gnu::cold, gnu::noinline]] void fail(uint64_t at, std::string_view what) const {
        throw FileError(part_, at, what);
    }

private:
    // Tokenizes buf_ from pos_ as far as complete tokens go.
    void run(bool last);
    // Each returns false when the token is not complete in the buffer yet.
    bool markup(bool last);
    bool tag(size_t lt, bool last);
    bool end_tag(size_t lt);
    bool special(size_t lt, bool last);
    bool text_run(bool last);
    // Checks the encoding of what arrived; checked_ stops at a fault, whose
    // place in buf_ it returns (kNoFault when there is none).
    size_t check_bytes(bool last);
    static constexpr size_t kNoFault = ~size_t(0);
    static constexpr std::string_view kEncodingFault = "invalid UTF-8 or a character XML does not allow";
    void check_name(std::string_view name, uint64_t at) const;
    std::string_view innermost() const noexcept;
    void check_references(std::string_view raw, uint64_t at) const;
    void check_declaration(std::string_view body, uint64_t at) const;

    std::string_view part_;
    Client& client_;
    std::string buf_;
    size_t pos_ = 0;            // the next unread byte of buf_
    size_t checked_ = 0;        // bytes of buf_ whose encoding was checked
    uint64_t consumed_ = 0;     // bytes dropped from the front of buf_
    std::string open_names_;          // the names of the open elements, outermost first, joined
    std::vector<uint32_t> open_ends_;  // where each ends in open_names_
    bool seen_root_ = false;
    bool ended_root_ = false;
    bool at_start_ = true;      // nothing but a byte-order mark read yet
    std::vector<Attribute> attributes_;  // of the tag being read
    static constexpr size_t kNoCapture = ~size_t(0);
    size_t token_ = 0, token_end_ = 0;  // the current token in buf_
    size_t capture_ = kNoCapture;       // where a captured element starts in buf_
};

}  // namespace tablomir::xlsx

#include "xml_impl.hpp"
