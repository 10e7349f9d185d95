#include "pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pool.hpp"

namespace tablomir {

namespace {

// Tells compiled patterns apart for the memory of failed subjects below; an
// address could be reused by a later pattern, a number is not.
uint64_t next_pattern_id() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The steps an attempt may take before the search of a text is split into
// smaller windows under the full limit.
constexpr uint32_t kProbeLimit = 10'000;
// Start positions (in bytes) searched by one call under the probe limit, and
// by one call under the full limit. A probe window costs at most about
// kProbeWindow * kProbeLimit steps (a few milliseconds: the most one cell
// of a search can cost between checkpoints), a full one kFullWindow *
// kMatchLimit (some tens of milliseconds).
constexpr size_t kProbeWindow = 256;
constexpr size_t kFullWindow = 8;

// The JIT's stack: the usual one, and the one an attempt that outgrows it
// gets before the interpreter takes over. Both are reserved address space,
// filled only as far as an attempt goes.
constexpr size_t kJitStack = size_t(1) << 20;
constexpr size_t kLargeJitStack = size_t(256) << 20;
// The interpreter's heap for one attempt, in KiB.
constexpr uint32_t kHeapLimitKiB = 256 * 1024;

}  // namespace

struct Pattern::Code {
    pcre2_code* code = nullptr;
    bool jit = false;
    // Whether a text may be searched in several calls, window by window:
    // not when a match could depend on where the call started (\G) or on
    // what an earlier start position did (backtracking verbs such as
    // (*COMMIT) and (*SKIP)). Such patterns are searched in one call.
    bool windows = true;
    // Match options that the pattern's leading (*NOTEMPTY) or
    // (*NOTEMPTY_ATSTART) asks for: the JIT's direct entry takes them from
    // the caller only.
    uint32_t options = 0;
    uint64_t id = next_pattern_id();
    // Runs of ASCII characters that every match contains, in lower case,
    // longest first; each marks whether it holds a letter that matches a
    // character beyond ASCII when case is ignored ("k" matches the Kelvin
    // sign, "s" the long s).
    struct Literal {
        std::string text;
        bool wide = false;
    };
    std::vector<Literal> literals;
    ~Code() {
        // Freeing JIT code goes through the code allocator's lock.
        std::lock_guard lock(pattern_code_mutex());
        pcre2_code_free(code);
    }
};

namespace {

// Subjects on which the last pattern that failed on this thread reached the
// step limit. The outcome depends on nothing but pattern and subject, so an
// equal text fails the same way: answering it from here spares another
// full-length attempt, which is what makes a catastrophically backtracking
// pattern over repeated texts bearable.
struct FailedSubjects {
    static constexpr size_t kMaxTexts = 4096, kMaxBytes = 1024;
    uint64_t pattern = 0;
    std::deque<std::string> storage;
    std::unordered_set<std::string_view> texts;

    bool contains(uint64_t id, std::string_view subject) const {
        return pattern == id && texts.count(subject) != 0;
    }
    void add(uint64_t id, std::string_view subject) {
        if (pattern != id) {
            texts.clear();
            storage.clear();
            pattern = id;
        }
        if (texts.size() >= kMaxTexts || subject.size() > kMaxBytes) return;
        texts.insert(storage.emplace_back(subject));
    }
};

struct JitStackFree {
    void operator()(pcre2_jit_stack* s) const { pcre2_jit_stack_free(s); }
};

// Per-thread matching state, shared by every pattern the thread runs: match
// data with room for the whole match only (nothing reads groups), and a
// context for each step limit, carrying the thread's own JIT stack.
struct MatchState {
    pcre2_match_data* data = nullptr;
    pcre2_match_context* probe = nullptr;  // kProbeLimit
    pcre2_match_context* full = nullptr;   // kMatchLimit
    pcre2_jit_stack* jit_stack = nullptr;
    std::unique_ptr<pcre2_jit_stack, JitStackFree> large_jit_stack;
    FailedSubjects failed;

    MatchState() {
        data = pcre2_match_data_create(1, nullptr);
        probe = pcre2_match_context_create(nullptr);
        full = pcre2_match_context_create(nullptr);
        jit_stack = pcre2_jit_stack_create(32 * 1024, kJitStack, nullptr);
        if (!data || !probe || !full || !jit_stack) {
            release();
            throw std::bad_alloc();
        }
        for (pcre2_match_context* c : {probe, full}) {
            pcre2_set_heap_limit(c, kHeapLimitKiB);
            pcre2_jit_stack_assign(c, nullptr, jit_stack);
        }
        pcre2_set_match_limit(probe, kProbeLimit);
        pcre2_set_match_limit(full, kMatchLimit);
    }
    ~MatchState() { release(); }
    void release() noexcept {
        pcre2_match_data_free(data);
        pcre2_match_context_free(probe);
        pcre2_match_context_free(full);
        pcre2_jit_stack_free(jit_stack);
        data = nullptr;
        probe = full = nullptr;
        jit_stack = nullptr;
    }
    pcre2_jit_stack* large_stack() {
        if (!large_jit_stack) {
            large_jit_stack.reset(pcre2_jit_stack_create(32 * 1024, kLargeJitStack, nullptr));
            if (!large_jit_stack) throw std::bad_alloc();
        }
        return large_jit_stack.get();
    }
};

// The thread's state: reached through a pointer in the static TLS block (a
// single load, where a thread_local object of a shared library costs a call
// per use), owned by a thread_local that frees it when the thread ends.
thread_local MatchState* t_match_state __attribute__((tls_model("initial-exec"))) = nullptr;

[[gnu::noinline]] MatchState& new_thread_match_state() {
    thread_local std::unique_ptr<MatchState> owner;
    owner = std::make_unique<MatchState>();
    t_match_state = owner.get();
    return *owner;
}

MatchState& thread_match_state() {
    if (MatchState* s = t_match_state) [[likely]]
        return *s;
    return new_thread_match_state();
}

enum class Attempt { NoMatch, Match, Limit };

std::string engine_message(int rc) {
    PCRE2_UCHAR message[256];
    if (pcre2_get_error_message(rc, message, sizeof message) < 0) return "error " + std::to_string(rc);
    return reinterpret_cast<const char*>(message);
}

Attempt outcome(int rc, size_t subject_size) {
    // rc == 0 means the match did not fit the one-pair vector: still a match.
    if (rc >= 0) return Attempt::Match;
    switch (rc) {
        case PCRE2_ERROR_NOMATCH: return Attempt::NoMatch;
        case PCRE2_ERROR_MATCHLIMIT:
        case PCRE2_ERROR_DEPTHLIMIT: return Attempt::Limit;
        case PCRE2_ERROR_NOMEMORY: throw std::bad_alloc();
        default:
            throw PatternRunError("the pattern engine failed on a text of " + std::to_string(subject_size) +
                                  " bytes: " + engine_message(rc));
    }
}

// Sets a context's offset limit for one call and puts it back afterwards.
class OffsetLimit {
public:
    OffsetLimit(pcre2_match_context* context, size_t last, size_t size) : context_(last < size ? context : nullptr) {
        if (context_) pcre2_set_offset_limit(context_, last);
    }
    ~OffsetLimit() {
        if (context_) pcre2_set_offset_limit(context_, PCRE2_UNSET);
    }
    OffsetLimit(const OffsetLimit&) = delete;
    OffsetLimit& operator=(const OffsetLimit&) = delete;

private:
    pcre2_match_context* context_;
};

// One call to the engine: attempts at the start positions from `first`
// (a character boundary) up to `last` (bytes), each under the step limit
// of `context` (the state's probe or full one). The JIT runs when the
// pattern has JIT code; an attempt that outgrows its stack is run again
// with the large stack, and then by the interpreter, whose heap is limited
// instead.
Attempt attempt(MatchState& state, pcre2_match_context* context, const Pattern::Code& code, std::string_view subject,
                size_t first, size_t last) {
    // An empty view may carry no pointer, which the engine refuses.
    const auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject.empty() ? "" : subject.data());
    const OffsetLimit offset_limit(context, last, subject.size());
    if (code.jit) {
        // Every subject is valid UTF-8 (texts come from Python str objects,
        // which are encoded strictly, or from our own formatting), so the
        // JIT's direct entry, which checks nothing, is safe.
        int rc = pcre2_jit_match(code.code, bytes, subject.size(), first, code.options, state.data, context);
        if (rc != PCRE2_ERROR_JIT_STACKLIMIT) [[likely]]
            return outcome(rc, subject.size());
        pcre2_jit_stack_assign(context, nullptr, state.large_stack());
        rc = pcre2_jit_match(code.code, bytes, subject.size(), first, code.options, state.data, context);
        pcre2_jit_stack_assign(context, nullptr, state.jit_stack);
        if (rc != PCRE2_ERROR_JIT_STACKLIMIT) return outcome(rc, subject.size());
    }
    const int rc = pcre2_match(code.code, bytes, subject.size(), first,
                               PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT | code.options, state.data, context);
    return outcome(rc, subject.size());
}

// The first character boundary at or after `i`.
size_t boundary_from(std::string_view s, size_t i) {
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    return i;
}

// The first window: all start positions when the text is short.
Pattern::Quick first_window(MatchState& state, const Pattern::Code& code, std::string_view subject) {
    if (!code.windows) {
        // One call under the full limit decides.
        const Attempt a = attempt(state, state.full, code, subject, 0, subject.size());
        if (a == Attempt::Limit) state.failed.add(code.id, subject);
        return a == Attempt::Match ? Pattern::Quick::Match : Pattern::Quick::NoMatch;
    }
    switch (attempt(state, state.probe, code, subject, 0, kProbeWindow - 1)) {
        case Attempt::Match: return Pattern::Quick::Match;
        case Attempt::NoMatch:
            return subject.size() < kProbeWindow ? Pattern::Quick::NoMatch : Pattern::Quick::Undecided;
        case Attempt::Limit: break;
    }
    return Pattern::Quick::Undecided;
}

// Every window, with a checkpoint before each. A probe window whose
// attempts all end within the probe limit is decided exactly as under the
// full limit; one where an attempt reaches the probe limit is searched
// again in small windows under the full limit. A start position whose
// attempt reaches the full limit ends the search: no match.
bool all_windows(const Pattern::Code& code, std::string_view subject) {
    const size_t n = subject.size();
    for (size_t pos = 0; pos <= n;) {
        checkpoint();
        MatchState& state = thread_match_state();
        const size_t end = pos + kProbeWindow;  // one past the window's last start position
        const Attempt probe = attempt(state, state.probe, code, subject, pos, end - 1);
        if (probe == Attempt::Match) return true;
        if (probe == Attempt::Limit) {
            for (size_t sub = pos; sub < end && sub <= n;) {
                checkpoint();
                const size_t sub_end = std::min(end, sub + kFullWindow);
                const Attempt full = attempt(state, state.full, code, subject, sub, sub_end - 1);
                if (full == Attempt::Match) return true;
                if (full == Attempt::Limit) {
                    state.failed.add(code.id, subject);
                    return false;
                }
                if (sub_end > n) break;
                sub = boundary_from(subject, sub_end);
            }
        }
        if (end > n) break;
        pos = boundary_from(subject, end);
    }
    return false;
}

// The bytes that can occur in the text form of a number or an integer.
bool in_number_alphabet(uint32_t c) {
    return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'N' || c == 'a' || c == 'i' || c == 'n' ||
           c == 'f';
}

uint32_t other_ascii_case(uint32_t c) {
    if (c >= 'a' && c <= 'z') return c - 'a' + 'A';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
    return c;
}

// Whether an ASCII code unit the pattern needs, in either letter case, can
// occur in a number's text. Code units beyond ASCII prove nothing here.
bool unit_may_be_numeric(uint32_t c) {
    return c >= 0x80 || in_number_alphabet(c) || in_number_alphabet(other_ascii_case(c));
}

// Reads the pattern engine's own start-of-match information, which it uses
// to skip subjects itself: a first code unit (or set of them) and a code
// unit that every match must contain.
bool numbers_possible(const pcre2_code* code) {
    uint32_t empty = 1;
    if (pcre2_pattern_info(code, PCRE2_INFO_MATCHEMPTY, &empty) != 0 || empty) return true;
    uint32_t type = 0;
    if (pcre2_pattern_info(code, PCRE2_INFO_FIRSTCODETYPE, &type) == 0 && type == 1) {
        uint32_t unit = 0;
        if (pcre2_pattern_info(code, PCRE2_INFO_FIRSTCODEUNIT, &unit) == 0 && !unit_may_be_numeric(unit))
            return false;
    } else {
        const uint8_t* bitmap = nullptr;
        if (pcre2_pattern_info(code, PCRE2_INFO_FIRSTBITMAP, &bitmap) == 0 && bitmap) {
            bool any = false;
            for (uint32_t c = 0; c < 128 && !any; ++c)
                if (in_number_alphabet(c) && (bitmap[c / 8] >> (c % 8)) & 1) any = true;
            if (!any) return false;
        }
    }
    if (pcre2_pattern_info(code, PCRE2_INFO_LASTCODETYPE, &type) == 0 && type == 1) {
        uint32_t unit = 0;
        if (pcre2_pattern_info(code, PCRE2_INFO_LASTCODEUNIT, &unit) == 0 && !unit_may_be_numeric(unit))
            return false;
    }
    return true;
}

// The match options that the start-of-pattern items (such as "(*NO_JIT)" or
// "(*LIMIT_MATCH=10)") at the beginning of `source` ask for.
uint32_t leading_match_options(std::string_view source) {
    uint32_t options = 0;
    while (source.starts_with("(*")) {
        const size_t close = source.find(')');
        if (close == std::string_view::npos) break;
        const std::string_view name = source.substr(2, close - 2);
        if (name == "NOTEMPTY") options |= PCRE2_NOTEMPTY;
        else if (name == "NOTEMPTY_ATSTART") options |= PCRE2_NOTEMPTY_ATSTART;
        source.remove_prefix(close + 1);
    }
    return options;
}

// Whether the pattern text may use \G or a backtracking verb: "\G" or "(*"
// anywhere. Escaped or bracketed occurrences count too, which only costs
// such patterns their windows.
bool needs_one_call(std::string_view source) {
    return source.find("\\G") != std::string_view::npos || source.find("(*") != std::string_view::npos;
}


// ---- required literals ----

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The ASCII letters that match a character beyond ASCII when case is
// ignored: K (U+212A KELVIN SIGN) and S (U+017F LATIN SMALL LETTER LONG S).
bool folds_beyond_ascii(char lower) { return lower == 'k' || lower == 's'; }

// The end of the bracketed argument that starts at `i` ("{...}", "<...>",
// "'...'"), or `i` when there is none.
size_t skip_argument(std::string_view re, size_t i) {
    if (i >= re.size()) return i;
    const char open = re[i];
    const char close = open == '{' ? '}' : open == '<' ? '>' : open == '\'' ? '\'' : 0;
    if (!close) return i;
    const size_t end = re.find(close, i + 1);
    return end == std::string_view::npos ? re.size() : end + 1;
}

// Past a character class that starts at `i` (at its "[").
size_t skip_class(std::string_view re, size_t i) {
    ++i;
    if (i < re.size() && re[i] == '^') ++i;
    if (i < re.size() && re[i] == ']') ++i;  // a leading "]" is a member
    while (i < re.size()) {
        if (re[i] == '\\') {
            i += 2;
        } else if (re.substr(i, 2) == "[:") {
            const size_t end = re.find(":]", i + 2);
            i = end == std::string_view::npos ? re.size() : end + 2;
        } else if (re[i] == ']') {
            return i + 1;
        } else {
            ++i;
        }
    }
    return i;
}

// Past a group that starts at `i` (at its "("), nested groups, classes and
// escapes included; npos when it never closes.
size_t skip_group(std::string_view re, size_t i) {
    if (re.substr(i, 3) == "(?#") {
        const size_t end = re.find(')', i);
        return end == std::string_view::npos ? std::string_view::npos : end + 1;
    }
    int depth = 0;
    while (i < re.size()) {
        const char c = re[i];
        if (c == '\\') {
            i += 2;
        } else if (c == '[') {
            i = skip_class(re, i);
        } else if (c == '(') {
            ++depth;
            ++i;
        } else if (c == ')') {
            ++i;
            if (--depth == 0) return i;
        } else {
            ++i;
        }
    }
    return std::string_view::npos;
}

// Past an escape that starts at `i` (at its backslash) and stands for
// something other than one literal character: a class (\d), an assertion
// (\b), a code point (\x41, \x{263a}, \o{101}, \101), a back reference
// (\1, \g{-1}, \k<name>) or a property (\p{L}). Anything it cannot tell
// apart is taken to run on over every letter and digit that follows, which
// at worst loses a literal.
size_t skip_escape(std::string_view re, size_t i) {
    const size_t n = re.size();
    const char e = re[i + 1];
    i += 2;
    switch (e) {
        case 'd': case 'D': case 's': case 'S': case 'w': case 'W': case 'b': case 'B': case 'h': case 'H':
        case 'v': case 'V': case 'R': case 'X': case 'A': case 'z': case 'Z': case 'G': case 'K':
        case 'a': case 'e': case 'f': case 'n': case 'r': case 't':
            return i;
        case 'N':
            return skip_argument(re, i);
        case 'p': case 'P':
            return i < n && re[i] == '{' ? skip_argument(re, i) : std::min(n, i + 1);
        case 'c':
            return std::min(n, i + 1);
        case 'x':
            if (i < n && re[i] == '{') return skip_argument(re, i);
            for (int k = 0; k < 2 && i < n && std::isxdigit(static_cast<unsigned char>(re[i])); ++k) ++i;
            return i;
        case 'o': case 'k':
            return skip_argument(re, i);
        case 'g':
            if (i < n && (re[i] == '{' || re[i] == '<' || re[i] == '\'')) return skip_argument(re, i);
            if (i < n && (re[i] == '+' || re[i] == '-')) ++i;
            while (i < n && ascii_digit(re[i])) ++i;
            return i;
        default:
            while (i < n && ascii_alnum(re[i])) ++i;
            return i;
    }
}

// The least count a quantifier "{...}" at `i` allows, and its end; nothing
// when the braces do not form a quantifier (they then stand for themselves).
std::optional<std::pair<uint64_t, size_t>> brace_quantifier(std::string_view re, size_t i) {
    const size_t end = re.find('}', i);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view body = re.substr(i + 1, end - i - 1);
    bool digits = false;
    for (char c : body) {
        if (ascii_digit(c)) digits = true;
        else if (c != ',' && c != ' ') return std::nullopt;
    }
    if (!digits) return std::nullopt;
    uint64_t least = 0;
    for (char c : body) {
        if (c == ',') break;
        if (ascii_digit(c)) least = std::min<uint64_t>(least * 10 + uint64_t(c - '0'), 1u << 20);
    }
    return std::pair{least, end + 1};
}

// The literal runs that every match of `re` must contain, read from its
// items at the top level: an ASCII character that stands for itself adds
// to the current run, any other item (a class, a group, the dot, an
// anchor, an escape for anything but one punctuation character, a
// character beyond ASCII) ends it, and a quantifier ends it too, taking
// back the character before it when it allows zero of it. The reading is
// conservative: top-level alternation, quoting (\Q), verbs and start
// options ("(*"), and option settings that change how the pattern reads
// (x) give no runs at all. Case is ignored in every run, which keeps them
// required whatever the pattern's own case setting.
std::vector<Pattern::Code::Literal> required_literals(std::string_view re) {
    std::vector<Pattern::Code::Literal> runs;
    if (re.find("(*") != std::string_view::npos || re.find("\\Q") != std::string_view::npos) return runs;
    std::string run;
    auto end_run = [&] {
        if (!run.empty()) {
            Pattern::Code::Literal l{std::move(run), false};
            for (char c : l.text) l.wide = l.wide || folds_beyond_ascii(c);
            runs.push_back(std::move(l));
        }
        run.clear();
    };
    bool after_literal = false;  // the item before is the last character of `run`
    auto quantified = [&](bool allows_zero) {
        if (after_literal && allows_zero) run.pop_back();
        end_run();
        after_literal = false;
    };
    // A lazy or possessive mark after a quantifier.
    auto skip_mark = [&](size_t i) { return i < re.size() && (re[i] == '?' || re[i] == '+') ? i + 1 : i; };
    const size_t n = re.size();
    for (size_t i = 0; i < n;) {
        const char c = re[i];
        if (c == '|' || c == ')') return {};
        if (c == '\\') {
            if (i + 1 >= n) return {};
            const char e = re[i + 1];
            if (e == 'E') {
                // Stands for nothing (there is no \Q to end): a quantifier
                // after it applies to the item before it.
                i += 2;
                continue;
            }
            if (static_cast<unsigned char>(e) < 0x80 && !ascii_alnum(e)) {
                run += e;
                after_literal = true;
                i += 2;
                continue;
            }
            end_run();
            after_literal = false;
            i = skip_escape(re, i);
        } else if (c == '[') {
            end_run();
            after_literal = false;
            i = skip_class(re, i);
        } else if (c == '(') {
            if (re.substr(i, 3) == "(?C") return {};  // a callout
            if (re.substr(i, 3) == "(?#") {
                // A comment stands for nothing, like \E.
                i = skip_group(re, i);
                if (i == std::string_view::npos) return {};
                continue;
            }
            if (re.substr(i, 2) == "(?") {
                // Option letters, as in "(?x)", "(?-i)" or "(?s:...)".
                size_t k = i + 2;
                for (; k < n && (ascii_alnum(re[k]) || re[k] == '-' || re[k] == '^'); ++k)
                    if (re[k] == 'x') return {};
                if (k < n && re[k] == ')') {
                    // A setting for what follows, standing for nothing itself.
                    i = k + 1;
                    continue;
                }
            }
            end_run();
            after_literal = false;
            i = skip_group(re, i);
            if (i == std::string_view::npos) return {};
        } else if (c == '*' || c == '?') {
            quantified(true);
            i = skip_mark(i + 1);
        } else if (c == '+') {
            quantified(false);
            i = skip_mark(i + 1);
        } else if (c == '{') {
            if (const auto q = brace_quantifier(re, i)) {
                quantified(q->first == 0);
                i = skip_mark(q->second);
            } else {
                end_run();
                after_literal = false;
                ++i;
            }
        } else if (c == '.' || c == '^' || c == '$' || static_cast<unsigned char>(c) >= 0x80) {
            end_run();
            after_literal = false;
            ++i;
            while (i < n && (static_cast<unsigned char>(re[i]) & 0xC0) == 0x80) ++i;
        } else {
            run += ascii_lower(c);
            after_literal = true;
            ++i;
        }
    }
    end_run();
    std::stable_sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.text.size() > b.text.size(); });
    if (runs.size() > 3) runs.resize(3);
    return runs;
}

// Whether `text` contains `lower` (ASCII, lower case) with ASCII case ignored.
bool contains_ignoring_case(std::string_view text, std::string_view lower) {
    const size_t m = lower.size();
    if (m > text.size()) return false;
    const char* h = text.data();
    const size_t last = text.size() - m;  // the last start position
    auto matches_at = [&](size_t p) {
        for (size_t j = 0; j < m; ++j)
            if (ascii_lower(h[p + j]) != lower[j]) return false;
        return true;
    };
    size_t p = 0;
#ifdef __SSE2__
    // Long texts, sixteen start positions at a time: where the first and the
    // last character both fit (a letter's case folded by setting bit 5), the
    // whole run is compared.
    auto letter = [](char c) { return c >= 'a' && c <= 'z'; };
    const __m128i first = _mm_set1_epi8(lower[0]), first_fold = _mm_set1_epi8(letter(lower[0]) ? 0x20 : 0);
    const __m128i end = _mm_set1_epi8(lower[m - 1]), end_fold = _mm_set1_epi8(letter(lower[m - 1]) ? 0x20 : 0);
    for (; p + 16 <= last + 1; p += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + p + m - 1));
        const __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, first_fold), first),
                                          _mm_cmpeq_epi8(_mm_or_si128(b, end_fold), end));
        for (unsigned mask = unsigned(_mm_movemask_epi8(hit)); mask != 0; mask &= mask - 1)
            if (matches_at(p + size_t(__builtin_ctz(mask)))) return true;
    }
#endif
    const char first_lower = lower[0];
    for (; p <= last; ++p)
        if (ascii_lower(h[p]) == first_lower && matches_at(p)) return true;
    return false;
}

bool all_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Whether a literal can occur in a number's text form.
bool literal_in_number_alphabet(std::string_view lower) {
    for (char c : lower)
        if (!in_number_alphabet(uint32_t(c)) && !in_number_alphabet(other_ascii_case(uint32_t(c)))) return false;
    return true;
}

}  // namespace

Pattern::Pattern(Code* code) noexcept : code_(code) {}
Pattern::Pattern(Pattern&& o) noexcept
    : code_(std::exchange(o.code_, nullptr)), empty_(o.empty_), true_(o.true_), false_(o.false_),
      numbers_(o.numbers_) {}
Pattern& Pattern::operator=(Pattern&& o) noexcept {
    std::swap(code_, o.code_);
    empty_ = o.empty_;
    true_ = o.true_;
    false_ = o.false_;
    numbers_ = o.numbers_;
    return *this;
}
Pattern::~Pattern() { delete code_; }

std::variant<Pattern, PatternError> Pattern::compile(std::string_view text, bool caseless) {
    std::string source;
    if (caseless) source = "(?i)";
    source.append(text);
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* compiled =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                      PCRE2_UTF | PCRE2_UCP | PCRE2_USE_OFFSET_LIMIT, &error_code, &error_offset, nullptr);
    if (!compiled) {
        if (error_code == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
        PCRE2_UCHAR message[256];
        if (pcre2_get_error_message(error_code, message, sizeof message) < 0) message[0] = 0;
        return PatternError{std::string(reinterpret_cast<const char*>(message)) + " at offset " +
                            std::to_string(error_offset)};
    }
    Code* owner;
    try {
        owner = new Code;
        owner->code = compiled;
    } catch (...) {
        pcre2_code_free(compiled);
        throw;
    }
    Pattern pattern(owner);
    owner->windows = !needs_one_call(source);
    owner->options = leading_match_options(source);
    owner->literals = required_literals(text);
    {
        std::lock_guard lock(pattern_code_mutex());
        pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
    }
    // A pattern may have no JIT code although its compilation succeeded
    // ((*NO_JIT), or no JIT support): the interpreter runs it.
    size_t jit_size = 0;
    owner->jit = pcre2_pattern_info(compiled, PCRE2_INFO_JITSIZE, &jit_size) == 0 && jit_size > 0;
    pattern.empty_ = pattern.matches("");
    pattern.true_ = pattern.matches("true");
    pattern.false_ = pattern.matches("false");
    pattern.numbers_ = numbers_possible(compiled);
    for (const Code::Literal& l : owner->literals)
        if (!literal_in_number_alphabet(l.text)) pattern.numbers_ = false;
    return pattern;
}

namespace {

// Patterns compiled lately, for calls that ask for the same text again:
// compiling a pattern and its JIT code takes microseconds, as long as
// searching thousands of cells. A few short texts, the least recently used
// giving way. A compiled pattern is never changed, so calls on any thread
// share it.
struct RecentPatterns {
    // A kept pattern's compiled form and JIT code are at most kMaxBytes: a
    // short text can still compile to a large program.
    static constexpr size_t kEntries = 16, kMaxText = 1024, kMaxBytes = 256 * 1024;
    struct Entry {
        std::string text;
        bool caseless = false;
        std::shared_ptr<const Pattern> pattern;
        uint64_t used = 0;
    };
    std::mutex m;
    Entry entries[kEntries];
    uint64_t clock = 0;
};

RecentPatterns& recent_patterns() {
    // Never destroyed: a thread may still search while the process exits.
    static RecentPatterns* recent = [] {
        auto* fresh = new RecentPatterns;
        register_fork_mutex(fresh->m);
        return fresh;
    }();
    return *recent;
}

}  // namespace

std::variant<std::shared_ptr<const Pattern>, PatternError> Pattern::shared(std::string_view text, bool caseless) {
    RecentPatterns& recent = recent_patterns();
    const bool keep = text.size() <= RecentPatterns::kMaxText;
    if (keep) {
        std::lock_guard lock(recent.m);
        for (RecentPatterns::Entry& e : recent.entries)
            if (e.pattern && e.caseless == caseless && e.text == text) {
                e.used = ++recent.clock;
                return e.pattern;
            }
    }
    auto compiled = compile(text, caseless);
    if (auto* e = std::get_if<PatternError>(&compiled)) return std::move(*e);
    auto pattern = std::make_shared<const Pattern>(std::move(std::get<Pattern>(compiled)));
    if (keep && pattern->code_bytes() <= RecentPatterns::kMaxBytes) {
        std::string copy(text);
        // Let go of after the lock: freeing JIT code takes the code allocator's lock.
        std::shared_ptr<const Pattern> evicted;
        std::lock_guard lock(recent.m);
        RecentPatterns::Entry* slot = std::min_element(std::begin(recent.entries), std::end(recent.entries),
                                                       [](const auto& a, const auto& b) { return a.used < b.used; });
        evicted = std::exchange(slot->pattern, pattern);
        slot->text.swap(copy);
        slot->caseless = caseless;
        slot->used = ++recent.clock;
    }
    return pattern;
}

size_t Pattern::code_bytes() const noexcept {
    size_t size = 0, jit_size = 0;
    if (pcre2_pattern_info(code_->code, PCRE2_INFO_SIZE, &size) != 0) size = 0;
    if (pcre2_pattern_info(code_->code, PCRE2_INFO_JITSIZE, &jit_size) != 0) jit_size = 0;
    return size + jit_size;
}

bool Pattern::rules_out(std::string_view subject) const noexcept {
    for (const Code::Literal& l : code_->literals) {
        if (contains_ignoring_case(subject, l.text)) continue;
        if (l.wide && !all_ascii(subject)) continue;
        return true;
    }
    return false;
}

Pattern::Quick Pattern::quick_match(std::string_view subject) const {
    if (rules_out(subject)) return Quick::NoMatch;
    MatchState& state = thread_match_state();
    if (state.failed.contains(code_->id, subject)) return Quick::NoMatch;
    return first_window(state, *code_, subject);
}

bool Pattern::matches(std::string_view subject) const {
    const Quick quick = quick_match(subject);
    if (quick != Quick::Undecided) return quick == Quick::Match;
    return all_windows(*code_, subject);
}

}  // namespace tablomir
