#pragma once
// Long calls: running engine work with or without the interpreter, while
// the thread that handles signals (the main thread) runs the interpreter's
// signal handlers at the poll interval. A handler that raises ends the call
// with its exception: the engine work stops at its next checkpoint, nothing
// it built is kept, and the caller returns NULL.

#include "py.hpp"

#include "../engine/structs/book.hpp"
#include "../engine/structs/sheet.hpp"

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace tablomir::py {

// Whether the interpreter runs signal handlers on this thread. Asked with
// the thread attached.
inline bool handles_signals() { return _PyOS_IsMainThread() != 0; }

// Takes the interpreter back. Where an exiting interpreter ends the thread
// instead, the stack unwinds from here with thread_exiting() true.
inline void reattach(PyThreadState* state) {
    t_reattaching = true;
    PyEval_RestoreThread(state);
    t_reattaching = false;
}

// The result of a call that a signal handler may end: nullopt then, with
// the handler's exception set.
template <class F>
using CallResult = std::optional<std::invoke_result_t<F&>>;

// Runs `work()` with the interpreter released (no Python object may be
// used), and takes it back, also when `work` throws: its exception is
// rethrown once attached. On the main thread the poll takes the
// interpreter for a moment to run the signal handlers; the call's other
// threads keep working meanwhile, so `work` must hold no lock that Python
// code could need.
template <class F>
CallResult<F> detached(F&& work) {
    const bool signals = handles_signals();
    PyThreadState* state = PyEval_SaveThread();
    CallResult<F> result;
    std::exception_ptr error;
    try {
        if (signals) {
            auto poll = [&]() -> Controller::Verdict {
                // The main thread: an exiting interpreter does not end it here.
                PyEval_RestoreThread(state);
                const int raised = PyErr_CheckSignals();
                state = PyEval_SaveThread();
                return raised < 0 ? Controller::Verdict::Cancel : Controller::Verdict::Continue;
            };
            Controller control(poll, false);
            result.emplace(work());
        } else {
            result.emplace(work());
        }
    } catch (const Interrupted&) {
        // The handler's exception is set in the thread's state.
    } catch (...) {
        error = std::current_exception();
    }
    reattach(state);
    if (error) std::rethrow_exception(error);
    return result;
}

// Runs `work()` holding the interpreter; on the main thread the poll runs
// the signal handlers in place, so `work` must hold no lock that Python
// code could need.
template <class F>
CallResult<F> attached(F&& work) {
    if (!handles_signals()) return work();
    auto poll = [] { return PyErr_CheckSignals() < 0 ? Controller::Verdict::Cancel : Controller::Verdict::Continue; };
    try {
        Controller control(poll, false);
        return work();
    } catch (const Interrupted&) {
        return std::nullopt;
    }
}

// Runs `f(hold)` over a writable sheet, holding the interpreter and the
// sheet's reader lock. On the main thread the poll lets go of the lock
// while the signal handlers run, with every thread working for the call
// stopped at a checkpoint, so that a handler may use the sheet (or wait for
// a thread that writes it) without a deadlock; when the sheet was written
// meanwhile, `f` starts over.
template <class F>
auto on_sheet(const SheetHandle& sheet, F&& f) -> std::optional<std::invoke_result_t<F&, const SheetHold&>> {
    if (!handles_signals()) {
        const SheetHold hold(sheet);
        return f(hold);
    }
    for (;;) {
        SheetHold hold(sheet);
        auto poll = [&]() -> Controller::Verdict {
            hold.let_go();
            const int raised = PyErr_CheckSignals();
            const bool unchanged = hold.take_again();
            if (raised < 0) return Controller::Verdict::Cancel;
            return unchanged ? Controller::Verdict::Continue : Controller::Verdict::Restart;
        };
        try {
            Controller control(poll, true);
            return f(std::as_const(hold));
        } catch (const Interrupted& interrupted) {
            if (interrupted.verdict == Controller::Verdict::Cancel) return std::nullopt;
        }
    }
}

// Runs `f(hold)` over a book and all its sheets with the interpreter
// released, holding their reader locks. On the main thread the poll takes
// the interpreter back and lets go of the locks while the signal handlers
// run, with every thread working for the call stopped at a checkpoint, so
// that a handler may use the book without a deadlock; when the book or a
// sheet was written meanwhile, `f` starts over.
template <class F>
auto on_book_detached(const BookHandle& book, F&& f) -> std::optional<std::invoke_result_t<F&, const BookHold&>> {
    const bool signals = handles_signals();
    PyThreadState* state = PyEval_SaveThread();
    std::optional<std::invoke_result_t<F&, const BookHold&>> result;
    std::exception_ptr error;
    try {
        for (bool done = false; !done;) {
            BookHold hold(book);
            if (!signals) {
                result.emplace(f(std::as_const(hold)));
                break;
            }
            auto poll = [&]() -> Controller::Verdict {
                hold.let_go();
                PyEval_RestoreThread(state);
                const int raised = PyErr_CheckSignals();
                state = PyEval_SaveThread();
                const bool unchanged = hold.take_again();
                if (raised < 0) return Controller::Verdict::Cancel;
                return unchanged ? Controller::Verdict::Continue : Controller::Verdict::Restart;
            };
            try {
                Controller control(poll, true);
                result.emplace(f(std::as_const(hold)));
                done = true;
            } catch (const Interrupted& interrupted) {
                if (interrupted.verdict == Controller::Verdict::Cancel) done = true;
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    reattach(state);
    if (error) std::rethrow_exception(error);
    return result;
}

}  // namespace tablomir::py

