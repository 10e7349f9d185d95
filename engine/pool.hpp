#pragma once
// The process-wide worker pool, and the link between a long engine call and
// the thread that made it.
//
// The pool runs the tasks of a job (`run_tasks`) on worker threads while the
// calling thread waits; results never depend on which thread ran a task.
// Its threads and queues live in one state object that a forked child
// abandons and replaces, so a child process gets a pool of its own, and
// that is never destroyed, so threads still working when the process exits
// never meet freed memory.
//
// A long call can be stopped or paused from outside: its caller installs a
// Controller with a poll function, and every long loop passes checkpoints
// (`Checkpoint`, `checkpoint()`) between its items. At an interval the
// calling thread runs the poll function at its next checkpoint or while it
// waits for the pool; the poll decides whether the call goes on, starts over
// or ends. Threads working for the call keep going meanwhile, or stop at
// their next checkpoint while the poll runs when the controller asks for it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace tablomir {

// A reference to a callable that the callee does not keep.
template <class Signature>
class FunctionRef;

template <class R, class... A>
class FunctionRef<R(A...)> {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, A...>)
    FunctionRef(F&& f) noexcept  // NOLINT: converts implicitly, like a function pointer
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
    R operator()(A... a) const { return call_(object_, std::forward<A>(a)...); }

private:
    void* object_;
    R (*call_)(void*, A...);
};

class Controller {
public:
    // What the poll function decides.
    enum class Verdict {
        Continue,  // the call goes on
        Restart,   // the call's data changed while the poll ran: start it over
        Cancel,    // end the call; the poll has recorded why
    };
    using Poll = FunctionRef<Verdict()>;

    // Installs the controller on the calling thread until it is destroyed.
    // Without a poll function it only carries the stop of its call's jobs.
    // With `pause_workers`, every thread working for the call waits at a
    // checkpoint while the poll runs, so that the poll may let go of locks
    // that the call's data depends on.
    Controller();
    Controller(Poll poll, bool pause_workers);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // The controller installed on this thread (by its caller, or by the
    // pool for the job a worker runs), or null.
    static Controller* current() noexcept;

    // What a checkpoint on this thread watches: nonzero when something is
    // asked of it. The calling thread is asked to poll; the threads working
    // for it are asked to pause or stop.
    const std::atomic<uint32_t>* watched() const noexcept;
    // Checkpoint slow path. On the calling thread: polls when due (which may
    // throw Interrupted). On a worker: waits while paused, throws Stopped
    // once the call ends.
    void reached();

    // Asks every thread working for the call to stop at its next checkpoint.
    void stop() noexcept;
    bool stopped() const noexcept { return asked() & kStop; }

    // The calling thread's side of a poll while it waits for the pool.
    bool poll_due() const noexcept { return due_.load(std::memory_order_relaxed) != 0; }
    void poll_now();

    // For the pool: a worker enters and leaves a task of this call. `enter`
    // returns false when the call has stopped.
    bool enter();
    void leave() noexcept;

    // Set by the ticker at the poll interval.
    void mark_poll_due() noexcept { due_.store(1, std::memory_order_relaxed); }

private:
    static constexpr uint32_t kPause = 2, kStop = 4;
    uint32_t asked() const noexcept { return flags_.load(std::memory_order_relaxed); }
    void park();

    std::optional<Poll> poll_;
    bool pause_workers_ = false;
    Controller* previous_ = nullptr;
    uint64_t generation_;
    std::atomic<uint32_t> flags_{0};  // kPause, kStop: for the workers
    std::atomic<uint32_t> due_{0};    // a poll is due: for the calling thread
    // What the call's workers wait on. A child forked during the call
    // finds these as the fork left them, waited on by threads that do not
    // exist in it, and never destroys them: destroying a condition variable
    // waits until its waiters have left.
    struct Waits {
        std::mutex m;
        std::condition_variable cv;
    };
    union {
        Waits waits_;
    };
    int busy_ = 0;  // workers inside a task of this call and not parked
};

// Thrown on the calling thread when its controller's poll ends the call.
struct Interrupted {
    Controller::Verdict verdict;
};

// Thrown on a worker at a checkpoint of a call that has ended; the pool
// catches it.
struct Stopped {};

// Thrown in a forked child whose fork came from code that a poll ran while
// the call's job was on the pool: the child cannot finish that call, since
// the threads that had the job's tasks are not in it. The child's next
// call starts a pool of its own.
struct ForkedDuringCall : std::runtime_error {
    ForkedDuringCall() : std::runtime_error("the process forked while a parallel call was running") {}
};

// A checkpoint of the calling thread's or the worker's current call, read
// once, for loops that pass one per item.
class Checkpoint {
public:
    Checkpoint() noexcept : c_(Controller::current()), watched_(c_ ? c_->watched() : &kNothing) {}
    [[gnu::always_inline]] void operator()() const {
        if (watched_->load(std::memory_order_relaxed)) [[unlikely]]
            c_->reached();
    }

private:
    static constexpr std::atomic<uint32_t> kNothing{0};
    Controller* c_;
    const std::atomic<uint32_t>* watched_;
};

inline void checkpoint() { Checkpoint()(); }

// How the threads of a job share out its tasks.
enum class Claims {
    // Each thread runs a stretch of neighbouring tasks, and a thread whose
    // stretch runs out takes over the back half of the longest one left:
    // for jobs whose tasks read neighbouring parts of their data.
    Stretches,
    // Every thread claims the lowest task left: for jobs whose later tasks
    // an early result lets them skip.
    InOrder,
};

// Runs task(i) for every i < count on the pool's workers and the calling
// thread, and returns when all have run. The calling thread polls its
// controller, when one is installed, at the checkpoints of its own tasks
// and while it waits for the workers'. The first exception a task throws
// is rethrown here once every task has returned (tasks not yet started are
// then skipped). Called from a task of the pool itself, it runs the tasks
// in order on the calling thread.
void run_tasks(size_t count, FunctionRef<void(size_t)> task, Claims claims = Claims::Stretches);

// Whether the calling thread is running a task of the pool.
bool in_pool_task() noexcept;

// The number of workers that take tasks: by default one fewer than the
// processors the process may run on, since the calling thread runs tasks of
// its own job too. For tests; 0 restores the default.
void set_worker_limit(unsigned n);
unsigned worker_limit();

// Counts forks: a child process sees a higher number than its parent had.
uint64_t fork_generation() noexcept;

// Locks that a fork must not copy while another thread holds them: taken
// before a fork and released after it in both processes, in the order of
// registration. Each is registered once, at first use, for the life of the
// process.
struct ForkLock {
    void (*acquire)(void*);
    void (*release_parent)(void*);
    void (*release_child)(void*);
    void* object;
};
void register_fork_lock(const ForkLock& lock);
// The same for a plain mutex: the thread that forks holds it in both
// processes afterwards, and unlocks it in each.
void register_fork_mutex(std::mutex& m);

// The lock that every call into the pattern engine's code allocator (JIT
// compilation, freeing compiled code) holds, so that no fork copies that
// allocator's own lock while another thread holds it.
std::mutex& pattern_code_mutex();

}  // namespace tablomir
