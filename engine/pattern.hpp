#pragma once
// User patterns: compiled with UTF and Unicode properties (so a
// case-insensitive flag folds Unicode case), matched anywhere in a text.
// The last few compiled are kept for calls that ask for them again.
//
// Each match attempt (one start position) runs under a limit of 1,000,000
// steps; an attempt that reaches it ends the search of that text, which then
// counts as no match. Any other failure of the pattern engine (memory) is an
// error, never a silent no match: the JIT's stack grows, then the
// interpreter takes over, and if that fails too, PatternRunError is thrown.
//
// A text is searched in windows of start positions, each attempt first under
// a small step limit: most texts are decided by one call to the engine, and
// the rest (long texts, attempts that need many steps) pass a checkpoint
// between windows, so a long search can be stopped within milliseconds.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include <string_view>
#include <variant>

namespace tablomir {

// A pattern that does not compile: the pattern engine's description and
// the offset of the fault in the compiled text.
struct PatternError {
    std::string message;
};

// The pattern engine failed on a text for want of memory.
struct PatternRunError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Pattern {
public:
    // Compiles `text`, preceded by "(?i)" when `caseless`.
    static std::variant<Pattern, PatternError> compile(std::string_view text, bool caseless);
    // The same, shared with the other calls that ask for the same text: the
    // process keeps the last few short patterns it compiled.
    static std::variant<std::shared_ptr<const Pattern>, PatternError> shared(std::string_view text, bool caseless);

    Pattern(Pattern&&) noexcept;
    Pattern& operator=(Pattern&&) noexcept;
    ~Pattern();

    // Whether the pattern matches somewhere in `subject`. Passes
    // checkpoints: not to be called while holding a lock that the call's
    // poll may need.
    bool matches(std::string_view subject) const;

    // The first, bounded step of matches(), which decides most texts: a
    // few milliseconds at most, no checkpoint. Undecided: the text needs
    // matches().
    enum class Quick : uint8_t { NoMatch, Match, Undecided };
    Quick quick_match(std::string_view subject) const;

    // True only when `subject` cannot contain a match: it lacks a run of
    // characters that the pattern's text shows every match must contain.
    // Cheap; matches() and quick_match() ask it first.
    bool rules_out(std::string_view subject) const noexcept;

    // Precomputed answers for the texts of empty and boolean values.
    bool matches_empty() const noexcept { return empty_; }
    bool matches_bool(bool value) const noexcept { return value ? true_ : false_; }

    // False only when no text form of a number can contain a match: such
    // texts hold nothing but digits, '.', '-' and the letters of "NaN" and
    // "inf", and the pattern's first or required code unit rules them out.
    bool may_match_number_text() const noexcept { return numbers_; }

    // The bytes of the compiled pattern and of its JIT code.
    size_t code_bytes() const noexcept;

    struct Code;  // the compiled pattern, opaque outside the pattern engine's wrapper

private:
    explicit Pattern(Code* code) noexcept;
    Code* code_ = nullptr;
    bool empty_ = false, true_ = false, false_ = false, numbers_ = true;
};

// The step limit of one match attempt.
inline constexpr uint32_t kMatchLimit = 1'000'000;

}  // namespace tablomir
