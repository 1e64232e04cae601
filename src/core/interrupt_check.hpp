// What a read does when one of its system calls is interrupted by a signal.
#pragma once

namespace tarvel {

// The caller's say in an interrupted system call. Each time open() or read()
// of the plot file fails with EINTR, the core calls the check and then repeats the system call. The check may throw
// to end the read instead (a caller that runs signal handlers throws what a
// handler raised): the exception leaves read_plot_file as it is, after the
// file has been closed and everything the read held released. Without a
// check (the default) an interrupted call is simply repeated.
struct InterruptCheck {
    void (*check)(void* context) = nullptr;
    void* context = nullptr;

    void operator()() const {
        if (check != nullptr) check(context);
    }
};

}  // namespace tarvel
