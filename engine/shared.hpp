#pragma once
// Shared<T, Lock>: the one shared handle type of the engine. It owns a
// reference-counted block that holds a record together with the record's own
// reader-writer lock. The record is reachable only through guards:
//     auto r = handle.read();   // shared lock held while `r` lives
//     auto w = handle.write();  // exclusive lock held while `w` lives
// Locks are not re-entrant; the lock order is book, then sheet, then cell or
// comment.

#include <atomic>
#include <cstdint>
#include <utility>

#include "memory.hpp"

namespace tablomir {

// The reader-writer lock of every record: one word. Its top bit marks a
// writer (holding the lock, or waiting for readers to drain: a stream of
// readers cannot starve it), the next one threads asleep on the word, the
// low bits count readers. Uncontended, locking and unlocking are one atomic
// operation each; a contended thread spins briefly, then sleeps on the word
// (a futex) so that long holders, such as an export of a large sheet, do not
// keep waiters busy. Cells, which exist by the million, take the 16-bit
// word (room for 16,383 readers at once, far more than threads); other
// records the 32-bit one.
//
// The fast paths are forced inline: a search takes one of these locks per
// cell, and a call per cell costs more than the lock itself.
template <class Word>
class BasicRwLock {
public:
    [[gnu::always_inline]] void lock() noexcept {
        Word expected = 0;
        if (!state_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire,
                                            std::memory_order_relaxed))
            lock_slow();
    }
    [[gnu::always_inline]] void unlock() noexcept {
        if (state_.exchange(0, std::memory_order_release) & kSleeper) state_.notify_all();
    }
    [[gnu::always_inline]] void lock_shared() noexcept {
        Word expected = state_.load(std::memory_order_relaxed);
        if ((expected & kWriter) || (expected & kReaders) == kReaders ||
            !state_.compare_exchange_weak(expected, Word(expected + 1), std::memory_order_acquire,
                                          std::memory_order_relaxed))
            lock_shared_slow();
    }
    [[gnu::always_inline]] void unlock_shared() noexcept {
        const Word before = state_.fetch_sub(1, std::memory_order_release);
        // The last reader out wakes a writer waiting for the drain.
        if ((before & kReaders) == 1 && (before & kSleeper)) state_.notify_all();
    }

private:
    static constexpr Word kWriter = Word(Word(1) << (sizeof(Word) * 8 - 1));
    static constexpr Word kSleeper = Word(kWriter >> 1);
    static constexpr Word kReaders = Word(kSleeper - 1);
    static constexpr unsigned kSpins = 100;

    // Waits until `busy(state)` is false, spinning first, then sleeping.
    template <class Busy>
    Word wait_while(Busy busy) noexcept {
        Word s = state_.load(std::memory_order_relaxed);
        for (unsigned spins = 0; busy(s); s = state_.load(std::memory_order_relaxed)) {
            if (++spins < kSpins) continue;
            if (!(s & kSleeper) &&
                !state_.compare_exchange_weak(s, Word(s | kSleeper), std::memory_order_relaxed))
                continue;
            state_.wait(Word(s | kSleeper), std::memory_order_relaxed);
        }
        return s;
    }

    [[gnu::noinline]] void lock_slow() noexcept {
        // Claim the writer bit, then wait for the readers to leave.
        for (;;) {
            Word s = wait_while([](Word v) { return (v & kWriter) != 0; });
            if (state_.compare_exchange_weak(s, Word(s | kWriter), std::memory_order_acquire,
                                             std::memory_order_relaxed))
                break;
        }
        wait_while([](Word v) { return (v & kReaders) != 0; });
        // Acquire what the readers wrote before leaving. Every change to the
        // word after their releasing decrements is a read-modify-write, so
        // this load synchronises with all of them; a fence after the relaxed
        // load would too, but the thread sanitizer does not model fences.
        (void)state_.load(std::memory_order_acquire);
    }

    [[gnu::noinline]] void lock_shared_slow() noexcept {
        for (;;) {
            Word s = wait_while([](Word v) { return (v & kWriter) != 0 || (v & kReaders) == kReaders; });
            if (state_.compare_exchange_weak(s, Word(s + 1), std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return;
        }
    }

    std::atomic<Word> state_{0};
};

using RwLock = BasicRwLock<uint32_t>;
using SmallRwLock = BasicRwLock<uint16_t>;

template <class T, class Lock>
class Shared;

// Read access to a record: holds its lock shared for the guard's lifetime.
template <class T, class Lock>
class ReadGuard {
public:
    ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), value_(o.value_) {}
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() {
        if (lock_) lock_->unlock_shared();
    }
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

private:
    friend class Shared<T, Lock>;
    ReadGuard(Lock& lock, const T& value) : lock_(&lock), value_(&value) { lock_->lock_shared(); }
    Lock* lock_;
    const T* value_;
};

// What a record's writes tell readers that keep copies of it: `begin` runs
// once a write guard holds the lock, `end` before it lets go. Nothing,
// unless a record kind says otherwise.
template <class T>
struct WriteNotice {
    static void begin() noexcept {}
    static void end() noexcept {}
};

// Write access to a record: holds its lock exclusively for the guard's lifetime.
template <class T, class Lock>
class WriteGuard {
public:
    WriteGuard(WriteGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), value_(o.value_) {}
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() {
        if (lock_) {
            WriteNotice<T>::end();
            lock_->unlock();
        }
    }
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

private:
    friend class Shared<T, Lock>;
    // A record with a `revision` counts its writers, so that a reader that
    // let go of its lock can tell whether anything changed meanwhile.
    WriteGuard(Lock& lock, T& value) : lock_(&lock), value_(&value) {
        lock_->lock();
        WriteNotice<T>::begin();
        if constexpr (requires { value.revision; }) ++value.revision;
    }
    Lock* lock_;
    T* value_;
};

template <class T, class Lock = RwLock>
class Shared {
    struct Block {
        template <class... A>
        explicit Block(A&&... args) : value(std::forward<A>(args)...) {}
        static void* operator new(size_t bytes) { return RecordMemory<T>::allocate(bytes); }
        static void operator delete(void* p) noexcept { RecordMemory<T>::release(p); }
        std::atomic<uint32_t> refs{1};
        Lock lock;
        T value;
    };

public:
    using Read = ReadGuard<T, Lock>;
    using Write = WriteGuard<T, Lock>;

    Shared() noexcept = default;
    template <class... A>
    static Shared make(A&&... args) {
        return Shared(new Block(std::forward<A>(args)...));
    }

    Shared(const Shared& o) noexcept : block_(o.block_) { retain(); }
    Shared(Shared&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
    Shared& operator=(Shared o) noexcept {
        std::swap(block_, o.block_);
        return *this;
    }
    ~Shared() { release(); }

    // A non-owning reference to the record, for walks that hold the lock of
    // the container that owns the handle (so the record cannot go away);
    // it carries no count, so taking one never touches the record's memory.
    class Borrowed {
    public:
        Read read() const { return Read(block_->lock, block_->value); }
        Write write() const { return Write(block_->lock, block_->value); }
        // Asks for the record's memory ahead of a read, for scans that
        // visit records in an order the hardware cannot predict.
        void prefetch() const noexcept { __builtin_prefetch(block_); }
        // Identity of the shared record, for comparisons only.
        const void* identity() const noexcept { return block_; }
        // The handles that hold the record now (a hint: others may come
        // and go, but a record filed in several locked tables keeps a
        // count for each).
        uint32_t holders() const noexcept { return block_->refs.load(std::memory_order_relaxed); }
        // A counted handle to the same record.
        Shared share() const noexcept {
            block_->refs.fetch_add(1, std::memory_order_relaxed);
            return Shared(block_);
        }

    private:
        friend class Shared;
        explicit Borrowed(Block* b) noexcept : block_(b) {}
        Block* block_;
    };
    Borrowed borrow() const noexcept { return Borrowed(block_); }

    // For containers that keep counts in Borrowed form: `detach` gives up
    // this handle's count into a Borrowed, `adopt` takes such a count back.
    Borrowed detach() noexcept { return Borrowed(std::exchange(block_, nullptr)); }
    static Shared adopt(Borrowed b) noexcept { return Shared(b.block_); }

    explicit operator bool() const noexcept { return block_ != nullptr; }
    // Identity of the shared record, for comparisons only.
    const void* identity() const noexcept { return block_; }

    Read read() const { return Read(block_->lock, block_->value); }
    Write write() const { return Write(block_->lock, block_->value); }

private:
    explicit Shared(Block* b) noexcept : block_(b) {}
    void retain() const noexcept {
        if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    void release() noexcept {
        if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
    }
    Block* block_ = nullptr;
};

}  // namespace tablomir
