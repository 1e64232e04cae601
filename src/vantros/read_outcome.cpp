/*
 * Runs one read with the interpreter lock let go and gathers how it ended in a ReadOutcome. A path
 * goes to the parallel reader; a file object is read through a FileObjectSource that shares the
 * same ReleasedLock. Failures are caught and kept, to be raised later with the lock held.
 */
#include "read_outcome.hpp"

#include "cancellation.hpp"
#include "file_object_source.hpp"
#include "py_ref.hpp"

namespace vantros {

namespace {

// The seam between the plan of a split read and its read: calls `call` with the lock held.
struct BetweenPasses {
    ReleasedLock* lock;
    PyObject* call;

    static void run(void* context) {
        auto& self = *static_cast<BetweenPasses*>(context);
        // The returned object goes out of scope inside the lambda, so its reference is dropped
        // while the lock is held.
        self.lock->with_lock([&self] { const tarvel::PyRef returned(PyObject_CallNoArgs(self.call)); });
    }
};

}  // namespace

ReadOutcome read_without_lock(const ReadRequest& request) {
    ReadOutcome outcome;
    ReleasedLock lock(request.main_thread, request.cancel == Py_None ? nullptr : cancellation_flag(request.cancel),
                      request.progress == Py_None ? nullptr : request.progress);
    const tarvel::ReadOptions options = lock.options();
    // Declared outside the lambda, so that a file whose read threw still reaches close(), after
    // lock.end().
    std::optional<FileObjectSource> file;
    BetweenPasses seam{&lock, request.between_passes};
    tarvel::ParallelPlan plan{request.threads, request.range_bytes};
    if (request.between_passes != Py_None) plan.between_passes = {&BetweenPasses::run, &seam};
    catch_call_failure(
        [&] {
            if (request.is_path) {
                outcome.result =
                    tarvel::read_plot_matrix_parallel(request.path, options, request.matrix, plan, &outcome.stats);
            } else {
                file.emplace(request.source, request.use_readinto, lock);
                outcome.result = tarvel::read_plot_matrix(*file, request.size_hint, options, request.matrix);
            }
        },
        outcome);
    lock.end();
    if (file) file->close();
    return outcome;
}

}  // namespace vantros
