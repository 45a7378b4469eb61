#pragma once
// The process facility: a Process runs a function in a forked child.
//
//   proc::Process worker([] { run_checks(); }, "checker");
//   worker.start();
//   worker.join();
//   if (worker.exitcode() != 0) ...
//
// The child, before the function: fresh logging locks, no inherited finalisers, the
// after-fork callbacks (hooks.hpp). After it (also when it throws): its own live children
// joined, its finalisers by falling priority, then _exit with 0, or 1 when the function
// threw (reported on standard error as "Process <name>:" and the failure).
// The parent flushes every logging handler before it forks, so that no buffered text is
// written twice. At normal exit a process joins its live children and runs its finalisers
// and exit callbacks.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tevik::proc {

class Process {
public:
    // Without a name: "Process-N", N counting this process's children from 1 ("Process-2:1"
    // for a child's first child).
    explicit Process(std::function<void()> target, std::string name = {});
    // A started child is not waited for here; the process joins it before it ends.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Forks and runs the target in the child. AssertionError when started twice; OSError
    // when the fork fails.
    void start();
    // Waits for the child's end; nothing to do before start or after an earlier join.
    void join();
    // None while the child runs or before start; 0, 1, or minus the signal that ended it.
    std::optional<int> exitcode();
    std::optional<pid_t> pid() const;
    const std::string& name() const { return name_; }

    struct State;

private:
    std::function<void()> target_;
    std::string name_;
    std::shared_ptr<State> state_;
};

// The name of this process: "MainProcess", or the name of the Process that started it.
std::string current_process_name();

// The number of threads of this process that are alive now.
int active_thread_count();

} // namespace tevik::proc
