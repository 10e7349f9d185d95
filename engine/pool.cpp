#include "pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

namespace tablomir {

namespace {

// ---- locks held across a fork ----

struct ForkLocks {
    static constexpr size_t kMax = 16;
    std::mutex m;  // guards the table; held from before a fork until after it
    ForkLock locks[kMax];
    size_t count = 0;
};

std::atomic<uint64_t> g_fork_generation{0};

ForkLocks& fork_locks() {
    // Never destroyed: handlers may run while the process exits.
    static ForkLocks* locks = new ForkLocks;
    return *locks;
}

void before_fork() {
    ForkLocks& f = fork_locks();
    f.m.lock();
    for (size_t i = 0; i < f.count; ++i) f.locks[i].acquire(f.locks[i].object);
}

void after_fork_in_parent() {
    ForkLocks& f = fork_locks();
    for (size_t i = f.count; i-- > 0;) f.locks[i].release_parent(f.locks[i].object);
    f.m.unlock();
}

void after_fork_in_child() {
    g_fork_generation.fetch_add(1, std::memory_order_relaxed);
    ForkLocks& f = fork_locks();
    for (size_t i = f.count; i-- > 0;) f.locks[i].release_child(f.locks[i].object);
    f.m.unlock();
}

// Registered when the library is loaded, before any thread of ours exists.
[[maybe_unused]] const int g_fork_handlers = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

// ---- the poll interval ----

constexpr auto kPollInterval = std::chrono::milliseconds(20);

thread_local Controller* t_current = nullptr;  // the call this thread works for
thread_local Controller* t_owned = nullptr;    // the call this thread made
thread_local bool t_in_task = false;

// Marks the controllers that have a poll function as due, every interval,
// while there are any. One thread for the process, started at first need;
// a forked child starts its own.
struct Ticker {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Controller*> active;
    bool running = false;

    void add(Controller* c) {
        std::lock_guard lock(m);
        active.push_back(c);
        if (!running) {
            try {
                std::thread([this] { run(); }).detach();
                running = true;
            } catch (const std::system_error&) {
                // Without the ticker a call is never polled; it still runs.
            }
        }
        cv.notify_one();
    }
    void remove(Controller* c) noexcept {
        std::lock_guard lock(m);
        active.erase(std::find(active.begin(), active.end(), c));
    }
    [[noreturn]] void run() {
        std::unique_lock lock(m);
        for (;;) {
            if (active.empty()) {
                cv.wait(lock);
                continue;
            }
            cv.wait_for(lock, kPollInterval);
            for (Controller* c : active) c->mark_poll_due();
        }
    }
};

std::atomic<Ticker*> g_ticker{nullptr};

Ticker& ticker() {
    Ticker* t = g_ticker.load(std::memory_order_acquire);
    if (t) return *t;
    static std::once_flag once;
    std::call_once(once, [] {
        auto* fresh = new Ticker;
        g_ticker.store(fresh, std::memory_order_release);
        register_fork_lock({[](void*) { g_ticker.load()->m.lock(); },
                            [](void*) { g_ticker.load()->m.unlock(); },
                            // The child has no ticker thread: it starts a new one with a new state.
                            [](void*) { g_ticker.store(new Ticker, std::memory_order_release); },
                            nullptr});
    });
    return *g_ticker.load(std::memory_order_acquire);
}

// ---- the pool ----

// A hint to the processor inside a loop that waits for another thread.
inline void pause_briefly() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Unclaimed tasks of a job, [front, end), packed in one word so that a
// claim from the front and a take-over of the back are each one atomic
// compare-exchange. A range's front task leaves it only claimed (a
// take-over moves the back half, or claims the front at once when it is
// the only task left), and a range is refilled only once empty. So a range
// shows a pair again only if its front task stayed unclaimed and its front
// in between, with no refill and an end that can only have fallen, that
// is, only if it did not change: a compare-exchange that saw a pair cannot
// succeed on a range that changed in between.
struct alignas(64) TaskRange {
    std::atomic<uint64_t> span{0};

    static constexpr uint64_t pack(uint64_t front, uint64_t end) noexcept { return end << 32 | front; }
    static constexpr uint64_t front_of(uint64_t s) noexcept { return s & 0xFFFFFFFFu; }
    static constexpr uint64_t end_of(uint64_t s) noexcept { return s >> 32; }
    static constexpr uint64_t left_in(uint64_t s) noexcept { return end_of(s) - std::min(front_of(s), end_of(s)); }

    bool claim_front(size_t& i) noexcept {
        uint64_t s = span.load(std::memory_order_relaxed);
        while (front_of(s) < end_of(s))
            if (span.compare_exchange_weak(s, s + 1, std::memory_order_relaxed)) {
                i = size_t(front_of(s));
                return true;
            }
        return false;
    }
    // Empties the range; returns how many tasks it held.
    size_t drop() noexcept {
        uint64_t s = span.load(std::memory_order_relaxed);
        while (left_in(s) > 0)
            if (span.compare_exchange_weak(s, pack(end_of(s), end_of(s)), std::memory_order_relaxed))
                return size_t(left_in(s));
        return 0;
    }
};

// A job's tasks are shared out as ranges, one for each thread that may
// work on it (the caller's first), so that each thread runs neighbouring
// tasks and reads its part of the data front to back, the way the
// processor's prefetching expects. When each thread claimed the next task
// of one shared count, neighbouring tasks went to different threads, and a
// scan on two threads ran each about a tenth slower than one thread alone.
// A thread whose range runs out takes over the back half of the longest
// range left. A job that runs in order has one range that all claim from.
struct Job {
    Job(size_t n, FunctionRef<void(size_t)> t, Controller* c, size_t threads)
        : task(t), count(n), control(c), range_count(threads), ranges(new TaskRange[threads]) {
        for (size_t k = 0; k < threads; ++k)
            ranges[k].span.store(TaskRange::pack(n * k / threads, n * (k + 1) / threads), std::memory_order_relaxed);
    }
    FunctionRef<void(size_t)> task;
    const size_t count;
    Controller* const control;
    const size_t range_count;
    const std::unique_ptr<TaskRange[]> ranges;
    std::atomic<size_t> joined{1};  // threads that took a range: the caller, then workers as they join
    // Tasks that have returned or were skipped, added by each thread once
    // it has none left to claim.
    alignas(64) std::atomic<size_t> finished{0};
    std::atomic<bool> failed{false};
    std::mutex error_m;
    std::exception_ptr error;    // the first task's exception; under error_m
    // Workers working on the job: changed under the pool's mutex, read
    // without it only by the caller's wait for the job's last tasks.
    std::atomic<int> inside{0};
    std::condition_variable done;
};

unsigned processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

// The calling thread runs tasks of its own job, so one worker fewer than
// the processors keeps every processor busy without a thread more than
// there are processors: a worker that shared the caller's processor would
// take turns with it, and on one processor a job runs on the caller alone.
unsigned default_workers() { return processors() - 1; }

struct PoolState {
    std::mutex m;
    std::condition_variable work;
    std::vector<Job*> jobs;  // jobs with tasks left to claim
    unsigned started = 0;    // worker threads started
    unsigned limit = default_workers();
    std::atomic<uint64_t> posted{0};  // jobs posted so far, for workers that watch for the next
};

std::atomic<PoolState*> g_pool{nullptr};
std::atomic<unsigned> g_limit_override{0};

// Runs task `i`, recording the job's first failure: the caller rethrows
// it, and every other task of the job stops at its next checkpoint.
void run_task(Job& job, size_t i) {
    try {
        job.task(i);
    } catch (const Stopped&) {
    } catch (...) {
        if (!job.failed.exchange(true)) {
            std::lock_guard lock(job.error_m);
            job.error = std::current_exception();
        }
        job.control->stop();
    }
}

bool has_unclaimed(const Job& job) noexcept {
    for (size_t k = 0; k < job.range_count; ++k)
        if (TaskRange::left_in(job.ranges[k].span.load(std::memory_order_relaxed)) > 0) return true;
    return false;
}

// Claims a task for a thread whose own range (if it has one) is empty:
// moves the back half of the longest other range into its own and claims
// the first task of that; a thread without a range claims the last task of
// the longest. False once no range holds a task.
bool take_over(Job& job, TaskRange* own, size_t& i) noexcept {
    for (;;) {
        TaskRange* longest = nullptr;
        uint64_t seen = 0;
        for (size_t k = 0; k < job.range_count; ++k) {
            TaskRange& r = job.ranges[k];
            const uint64_t s = r.span.load(std::memory_order_relaxed);
            if (&r != own && TaskRange::left_in(s) > TaskRange::left_in(seen)) {
                longest = &r;
                seen = s;
            }
        }
        if (!longest) return false;
        const uint64_t front = TaskRange::front_of(seen), end = TaskRange::end_of(seen);
        const uint64_t taken = own ? (end - front + 1) / 2 : 1;
        const uint64_t cut = end - taken;
        if (!longest->span.compare_exchange_strong(seen, TaskRange::pack(front, cut), std::memory_order_relaxed))
            continue;
        i = size_t(cut);
        if (taken > 1) own->span.store(TaskRange::pack(cut + 1, end), std::memory_order_relaxed);
        return true;
    }
}

bool claim(Job& job, TaskRange* own, size_t& i) noexcept {
    return (own && own->claim_front(i)) || take_over(job, own, i);
}

// A worker's share of a job: tasks claimed until none is left, each run
// for the job's call unless the call has stopped or a task has failed.
void work_on(Job& job) {
    const size_t k = job.joined.fetch_add(1, std::memory_order_relaxed);
    TaskRange* own = job.range_count == 1 ? &job.ranges[0] : k < job.range_count ? &job.ranges[k] : nullptr;
    Controller* c = job.control;
    size_t claimed = 0;
    for (size_t i; claim(job, own, i); ++claimed) {
        if (job.failed.load(std::memory_order_relaxed) || !c->enter()) continue;
        t_current = c;
        t_in_task = true;
        run_task(job, i);
        t_in_task = false;
        t_current = nullptr;
        c->leave();
    }
    job.finished.fetch_add(claimed, std::memory_order_acq_rel);
}

// Runs task `i` of a job on the thread that called run_tasks. Its
// checkpoints poll the caller's controller as the caller's own loops do (a
// poll that asks for a restart or an end throws out of the task, and that
// is the job's error); it is not counted among the workers that a poll
// waits to pause.
void run_on_caller(Job& job, size_t i) {
    if (!job.failed.load(std::memory_order_relaxed)) run_task(job, i);
}

// The first job with a task left to claim; fully claimed jobs leave the list.
Job* pick(PoolState& s) {
    while (!s.jobs.empty()) {
        Job* job = s.jobs.front();
        if (has_unclaimed(*job)) return job;
        s.jobs.erase(s.jobs.begin());
    }
    return nullptr;
}

// A worker that has just finished a job watches for the next one awake
// for a bounded time before it sleeps. Searches often come back to back,
// and a sleeping worker joins a new job tens of microseconds after it is
// posted (longer when its processor has gone idle under a hypervisor), a
// tenth of a short search that the caller spends alone. Called and
// returning with the pool's mutex held.
void watch_for_work(PoolState& s, std::unique_lock<std::mutex>& lock) {
    constexpr auto kWatch = std::chrono::microseconds(200);
    const uint64_t seen = s.posted.load(std::memory_order_relaxed);
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kWatch;
    for (unsigned n = 1; s.posted.load(std::memory_order_relaxed) == seen; ++n) {
        if (n % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
        pause_briefly();
    }
    lock.lock();
}

[[noreturn]] void worker_main(PoolState* s, unsigned index) {
    std::unique_lock lock(s->m);
    bool watch = false;  // whether to watch for work before sleeping: once after each job
    for (;;) {
        Job* job = index < s->limit ? pick(*s) : nullptr;
        if (!job) {
            if (watch) {
                watch = false;
                watch_for_work(*s, lock);
            } else {
                s->work.wait(lock);
            }
            continue;
        }
        watch = true;
        job->inside.fetch_add(1, std::memory_order_relaxed);
        lock.unlock();
        work_on(*job);
        lock.lock();
        if (job->inside.fetch_sub(1, std::memory_order_release) == 1) job->done.notify_all();
    }
}

PoolState& pool() {
    PoolState* s = g_pool.load(std::memory_order_acquire);
    if (s) return *s;
    static std::once_flag once;
    std::call_once(once, [] {
        g_pool.store(new PoolState, std::memory_order_release);
        register_fork_lock({[](void*) { g_pool.load()->m.lock(); },
                            [](void*) { g_pool.load()->m.unlock(); },
                            // The child has none of the workers: it abandons the old state,
                            // jobs included, and starts workers of its own when needed.
                            [](void*) { g_pool.store(new PoolState, std::memory_order_release); },
                            nullptr});
    });
    return *g_pool.load(std::memory_order_acquire);
}

// Starts workers up to the limit; returns how many can take tasks.
unsigned start_workers(PoolState& s) {
    const unsigned override_limit = g_limit_override.load(std::memory_order_relaxed);
    s.limit = override_limit ? override_limit : default_workers();
    while (s.started < s.limit) {
        try {
            std::thread(worker_main, &s, s.started).detach();
        } catch (const std::system_error&) {
            break;
        }
        ++s.started;
    }
    return std::min(s.started, s.limit);
}

}  // namespace

// ---- fork locks ----

void register_fork_lock(const ForkLock& lock) {
    ForkLocks& f = fork_locks();
    std::lock_guard guard(f.m);
    if (f.count == ForkLocks::kMax) std::terminate();  // a fixed set of locks, registered once each
    f.locks[f.count++] = lock;
}

uint64_t fork_generation() noexcept { return g_fork_generation.load(std::memory_order_relaxed); }

void register_fork_mutex(std::mutex& m) {
    auto lock = [](void* p) { static_cast<std::mutex*>(p)->lock(); };
    auto unlock = [](void* p) { static_cast<std::mutex*>(p)->unlock(); };
    register_fork_lock({lock, unlock, unlock, &m});
}

std::mutex& pattern_code_mutex() {
    static std::mutex* m = [] {
        auto* fresh = new std::mutex;
        register_fork_mutex(*fresh);
        return fresh;
    }();
    return *m;
}

// ---- controller ----

Controller::Controller() : previous_(t_current), generation_(fork_generation()), waits_() {
    t_current = this;
    t_owned = this;
}

Controller::Controller(Poll poll, bool pause_workers)
    : poll_(poll), pause_workers_(pause_workers), previous_(t_current), generation_(fork_generation()), waits_() {
    ticker().add(this);
    t_current = this;
    t_owned = this;
}

Controller::~Controller() {
    if (generation_ == fork_generation()) {
        if (poll_) ticker().remove(this);
        waits_.~Waits();
    }
    t_current = previous_;
    t_owned = previous_;
}

Controller* Controller::current() noexcept { return t_current; }

const std::atomic<uint32_t>* Controller::watched() const noexcept {
    return t_owned == this && !t_in_task ? &due_ : &flags_;
}

bool in_pool_task() noexcept { return t_in_task; }

void Controller::stop() noexcept {
    std::lock_guard lock(waits_.m);
    flags_.fetch_or(kStop, std::memory_order_relaxed);
    flags_.fetch_and(~kPause, std::memory_order_relaxed);
    waits_.cv.notify_all();
}

void Controller::reached() {
    if (t_owned == this && !t_in_task) {
        if (poll_due()) poll_now();
        return;
    }
    const uint32_t f = asked();
    if (f & kStop) throw Stopped{};
    if (f & kPause) park();
}

void Controller::park() {
    std::unique_lock lock(waits_.m);
    --busy_;
    waits_.cv.notify_all();
    waits_.cv.wait(lock, [&] { return !(flags_.load(std::memory_order_relaxed) & kPause); });
    ++busy_;
    if (flags_.load(std::memory_order_relaxed) & kStop) throw Stopped{};
}

bool Controller::enter() {
    std::unique_lock lock(waits_.m);
    waits_.cv.wait(lock, [&] { return !(flags_.load(std::memory_order_relaxed) & kPause); });
    if (flags_.load(std::memory_order_relaxed) & kStop) return false;
    ++busy_;
    return true;
}

void Controller::leave() noexcept {
    std::lock_guard lock(waits_.m);
    --busy_;
    waits_.cv.notify_all();
}

void Controller::poll_now() {
    due_.store(0, std::memory_order_relaxed);
    if (!poll_ || stopped()) return;
    if (pause_workers_) {
        std::unique_lock lock(waits_.m);
        flags_.fetch_or(kPause, std::memory_order_relaxed);
        waits_.cv.wait(lock, [&] { return busy_ == 0; });
    }
    Verdict verdict;
    try {
        verdict = (*poll_)();
    } catch (...) {
        stop();
        throw;
    }
    if (verdict == Verdict::Continue) {
        if (pause_workers_) {
            std::lock_guard lock(waits_.m);
            flags_.fetch_and(~kPause, std::memory_order_relaxed);
            waits_.cv.notify_all();
        }
        return;
    }
    stop();
    throw Interrupted{verdict};
}

// ---- running tasks ----

namespace {

// Every task of the job has been claimed and the caller has none left to
// run: what remains is at most one task on each worker, a few microseconds
// of work. Waiting for it asleep costs more than that: the last worker's
// wake-up of the caller takes tens of microseconds, longer still when the
// caller's processor has gone idle under a hypervisor. So the caller first
// watches the job awake for a bounded time. Returns whether the job ended
// meanwhile; called and returning with the pool's mutex held.
bool finish_awake(Job& job, std::unique_lock<std::mutex>& lock) {
    constexpr auto kWatch = std::chrono::microseconds(200);
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kWatch;
    bool ended = false;
    for (unsigned n = 1;; ++n) {
        if (job.finished.load(std::memory_order_acquire) == job.count &&
            job.inside.load(std::memory_order_acquire) == 0) {
            ended = true;
            break;
        }
        if (n % 32 == 0) {
            if (std::chrono::steady_clock::now() >= until) break;
            // A worker that shares this processor may be the one with the
            // last task: it goes first.
            sched_yield();
        }
        pause_briefly();
    }
    lock.lock();
    return ended;
}

// Code that a poll ran forked, and this is the child: the workers that had
// the job's tasks do not exist here, and the state that listed the job has
// been abandoned, its mutex held by the fork.
[[noreturn]] void forked_while_running() { throw ForkedDuringCall(); }

}  // namespace

void run_tasks(size_t count, FunctionRef<void(size_t)> task, Claims claims) {
    if (count == 0) return;
    Checkpoint check;
    // Inside a task of the pool, with no worker, or with more tasks than a
    // range can number: in order, on the calling thread.
    auto run_here = [&] {
        for (size_t i = 0; i < count; ++i) {
            check();
            task(i);
        }
    };
    if (t_in_task || count > UINT32_MAX) return run_here();
    std::optional<Controller> local;
    Controller* control = t_current;
    if (!control) control = &local.emplace();

    PoolState& s = pool();
    std::unique_lock lock(s.m);
    const unsigned workers = start_workers(s);
    if (workers == 0) {
        lock.unlock();
        return run_here();
    }
    Job job(count, task, control, claims == Claims::InOrder ? 1 : workers + 1);
    s.jobs.push_back(&job);
    s.posted.fetch_add(1, std::memory_order_relaxed);
    s.work.notify_all();
    lock.unlock();

    // The caller runs its job's tasks too, so that the job goes on even
    // while every worker waits on another call's job, paused for that
    // call's poll (which may itself wait for this call to let go of a
    // lock). It claims them without the pool's mutex: taking that mutex
    // between tasks of a few microseconds kept a woken worker waiting for
    // it, tens of microseconds into a short job.
    const uint64_t generation = fork_generation();
    size_t ran = 0;
    for (size_t i; !control->stopped() && fork_generation() == generation && claim(job, &job.ranges[0], i); ++ran)
        run_on_caller(job, i);
    if (fork_generation() != generation) forked_while_running();
    job.finished.fetch_add(ran, std::memory_order_acq_rel);
    lock.lock();

    std::exception_ptr interrupted;
    bool watched = false;  // the caller has watched the job's last tasks awake
    for (;;) {
        if (job.finished.load(std::memory_order_acquire) == count && job.inside == 0) break;
        if (control->stopped()) {
            // Skip what nobody has claimed yet; claimed tasks end at their
            // next checkpoint.
            size_t dropped = 0;
            for (size_t k = 0; k < job.range_count; ++k) dropped += job.ranges[k].drop();
            job.finished.fetch_add(dropped, std::memory_order_acq_rel);
            if (job.finished.load(std::memory_order_acquire) == count && job.inside == 0) break;
        }
        if (!watched && !interrupted && !control->stopped()) {
            watched = true;
            if (finish_awake(job, lock)) continue;
        }
        job.done.wait_for(lock, std::chrono::milliseconds(5));
        if (control->poll_due() && !interrupted) {
            lock.unlock();
            try {
                control->poll_now();
            } catch (...) {
                interrupted = std::current_exception();
            }
            if (fork_generation() != generation) forked_while_running();
            lock.lock();
        }
    }
    std::erase(s.jobs, &job);
    lock.unlock();
    if (interrupted) std::rethrow_exception(interrupted);
    if (job.error) std::rethrow_exception(job.error);
}

void set_worker_limit(unsigned n) { g_limit_override.store(n, std::memory_order_relaxed); }

unsigned worker_limit() {
    const unsigned n = g_limit_override.load(std::memory_order_relaxed);
    return n ? n : default_workers();
}

}  // namespace tablomir
