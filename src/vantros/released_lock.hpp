// The interpreter lock let go for a read, and taken back briefly when the
// read needs Python: to run signal handlers, to report its progress, or to
// call a file object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>

#include "py_ref.hpp"
#include "read_options.hpp"

namespace vantros {

// A Python exception taken while the lock was held; it stays with the
// ReleasedLock until the lock is back for good and it can be raised.
struct PythonRaised : std::exception {
    const char* what() const noexcept override { return "Python exception"; }
};

// A read ended because its Cancellation was set.
struct ReadCancelled : std::exception {
    const char* what() const noexcept override { return "the read was cancelled"; }
};

class ReleasedLock {
public:
    // How often a read on the main thread takes the lock to run the signal
    // handlers: a few milliseconds of reading.
    static constexpr std::uint64_t check_every_bytes = std::uint64_t{4} << 20;

    // Let go of the lock; `main_thread`: this is the thread that runs the
    // signal handlers.
    // `cancelled` (may be null): a flag that ends the read when set.
    // `progress` (may be null, else borrowed for the read): a callable given
    // the share of the file read so far (a float, 0 .. 1) when it has grown,
    // at the read's checks; what it raises ends the read.
    ReleasedLock(bool main_thread, const std::atomic<bool>* cancelled, PyObject* progress = nullptr) noexcept
        : main_thread_(main_thread), cancelled_(cancelled), progress_(progress), saved_(PyEval_SaveThread()) {}
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;
    // Not noexcept, here and in end(): at finalization the interpreter ends a
    // daemon thread that asks for the lock with pthread_exit(), whose forced
    // unwind must pass (it would end the process at a noexcept frame).
    ~ReleasedLock() noexcept(false) {
        if (saved_ != nullptr) {
            PyThreadState* const state = saved_;
            saved_ = nullptr;
            PyEval_RestoreThread(state);
        }
    }

    // Takes the lock back for good and sets a Python exception taken on the way, if any.
    void end() {
        PyThreadState* const state = saved_;
        saved_ = nullptr;
        PyEval_RestoreThread(state);
        if (type_ != nullptr) PyErr_Restore(type_, value_, traceback_);
        type_ = value_ = traceback_ = nullptr;
    }

    // Runs `call` with the lock held; a pending Python exception afterwards
    // is taken and thrown on as PythonRaised.
    // (A thread that the interpreter ends while it takes the lock back, as
    // it does with daemon threads at exit, unwinds from here: saved_ is
    // cleared first so that the destructor does not take the lock again.)
    template <class Call>
    void with_lock(Call&& call) {
        PyThreadState* const state = saved_;
        saved_ = nullptr;
        PyEval_RestoreThread(state);
        call();
        const bool raised = PyErr_Occurred() != nullptr;
        if (raised) {
            Py_CLEAR(type_);
            Py_CLEAR(value_);
            Py_CLEAR(traceback_);
            PyErr_Fetch(&type_, &value_, &traceback_);
        }
        saved_ = PyEval_SaveThread();
        if (raised) throw PythonRaised();
    }

    // The reader's interrupt check: ends the read when its cancellation is
    // set; on the main thread, runs the signal handlers, and one that raises
    // (KeyboardInterrupt) ends the read.
    // With a progress callable, it is given the share read so far when that
    // has grown (on any thread).
    static void check_signals(void* context) {
        auto& self = *static_cast<ReleasedLock*>(context);
        if (self.cancelled_ != nullptr && self.cancelled_->load(std::memory_order_relaxed)) throw ReadCancelled();
        const double share = self.progress_ != nullptr ? self.read_so_far_.share() : 0.0;
        const bool report = share > self.reported_;
        if (!self.main_thread_ && !report) return;
        self.with_lock([&self, share, report] {
            if (self.main_thread_ && PyErr_CheckSignals() != 0) return;
            if (report) {
                self.reported_ = share;
                const tarvel::PyRef value(PyFloat_FromDouble(share));
                if (value) const tarvel::PyRef returned(PyObject_CallOneArg(self.progress_, value.get()));
            }
        });
    }

    bool main_thread() const noexcept { return main_thread_; }

    tarvel::ReadOptions options() noexcept {
        tarvel::ReadOptions options;
        options.on_interrupt = {&check_signals, this};
        options.check_every_bytes = check_every_bytes;
        if (progress_ != nullptr) options.progress = &read_so_far_;
        return options;
    }

private:
    bool main_thread_;
    const std::atomic<bool>* cancelled_;
    PyObject* progress_;
    tarvel::ReadProgress read_so_far_;
    double reported_ = 0.0;  // the share last given to progress_
    PyThreadState* saved_;
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

}  // namespace vantros
