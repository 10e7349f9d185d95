#include "pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>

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
        owner = new Code{compiled};
    } catch (...) {
        pcre2_code_free(compiled);
        throw;
    }
    Pattern pattern(owner);
    owner->windows = !needs_one_call(source);
    owner->options = leading_match_options(source);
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
    return pattern;
}

Pattern::Quick Pattern::quick_match(std::string_view subject) const {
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
