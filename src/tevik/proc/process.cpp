#include "tevik/proc/process.hpp"

#include <fcntl.h>
#include <sys/single_threaded.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <new>
#include <vector>

#include "tevik/logging/handler.hpp"
#include "tevik/logging/record.hpp"
#include "tevik/logging/stream.hpp"
#include "tevik/os/fd.hpp"
#include "tevik/os/io.hpp"
#include "tevik/os/status.hpp"
#include "tevik/proc/hooks.hpp"
#include "tevik/py/errors.hpp"

namespace tevik::proc {

struct Process::State {
    std::mutex mutex;
    pid_t pid = 0;
    std::optional<int> exitcode;
};

namespace detail {
void run_exit_callbacks();
} // namespace detail

namespace {

// This process's place in the tree of processes and its live children. Never destroyed:
// the exit sequence uses it.
struct Family {
    std::mutex mutex;
    std::string identity; // "" for the main process, "2:1" for the first child of its second
    int started = 0;
    std::vector<std::shared_ptr<Process::State>> children;
};

Family& family() {
    static auto* instance = new Family();
    return *instance;
}

int exitcode_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return 1;
}

// Reaps the child; `wait` blocks until it ends. Runs under the state's mutex.
void reap(Process::State& state, bool wait) {
    if (state.exitcode || state.pid == 0) return;
    int status = 0;
    const pid_t r = os::retry_eintr([&] { return ::waitpid(state.pid, &status, wait ? 0 : WNOHANG); });
    if (r == state.pid) state.exitcode = exitcode_of(status);
    if (r < 0 && errno == ECHILD) state.exitcode = 1; // reaped elsewhere: its status is lost
}

void forget_child(const std::shared_ptr<Process::State>& state) {
    auto& f = family();
    std::lock_guard lock(f.mutex);
    f.children.erase(std::remove(f.children.begin(), f.children.end(), state), f.children.end());
}

void join_live_children() {
    std::vector<std::shared_ptr<Process::State>> children;
    {
        auto& f = family();
        std::lock_guard lock(f.mutex);
        children.swap(f.children);
    }
    for (auto& child : children) {
        std::lock_guard lock(child->mutex);
        reap(*child, true);
    }
}

// The end of a process: its children before its finalisers, so that a child that
// consolidates into this process's file has done so before this process consolidates.
void exit_function() {
    join_live_children();
    run_finalizers();
}

void flush_before_fork() {
    for (const auto& handler : logging::detail::all_handlers()) {
        try {
            handler->flush();
        } catch (...) {
            // A handler that cannot flush fails its own next write; the fork goes on.
        }
    }
    std::fflush(nullptr);
}

[[noreturn]] void run_child(const std::function<void()>& target, const std::string& name, const std::string& id) {
    logging::detail::reinit_locks_after_fork();
    detail::reinit_hooks_after_fork();
    auto& f = *new (&family()) Family();
    f.identity = id;
    logging::set_process_name(name);
    clear_finalizers();
    run_after_forkers();
    int code = 0;
    try {
        target();
    } catch (...) {
        code = 1;
        std::string text = "Process " + name + ":\n" + logging::exception_text(std::current_exception()) + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
    }
    exit_function();
    std::fflush(nullptr);
    ::_exit(code);
}

} // namespace

namespace detail {

void at_normal_exit() {
    exit_function();
    run_exit_callbacks();
}

} // namespace detail

Process::Process(std::function<void()> target, std::string name) : target_(std::move(target)), name_(std::move(name)) {}

Process::~Process() = default;

void Process::start() {
    if (state_) throw py::AssertionError("cannot start a process twice");
    std::string id;
    {
        auto& f = family();
        std::lock_guard lock(f.mutex);
        int n = ++f.started;
        id = f.identity.empty() ? std::to_string(n) : f.identity + ":" + std::to_string(n);
    }
    if (name_.empty()) name_ = "Process-" + id;
    flush_before_fork();
    auto state = std::make_shared<State>();
    pid_t pid = ::fork();
    if (pid < 0) py::raise_os_error(errno);
    if (pid == 0) run_child(target_, name_, id);
    state->pid = pid;
    state_ = state;
    detail::install_exit_sequence();
    auto& f = family();
    std::lock_guard lock(f.mutex);
    f.children.push_back(std::move(state));
}

void Process::join() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        reap(*state_, true);
    }
    forget_child(state_);
}

std::optional<int> Process::exitcode() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    reap(*state_, false);
    return state_->exitcode;
}

std::optional<pid_t> Process::pid() const {
    if (!state_) return std::nullopt;
    return state_->pid;
}

std::string current_process_name() { return logging::process_name(); }

int active_thread_count() {
    // glibc's flag holds while the process has never had a second thread (a fork's child
    // starts over): no system call for the common single-threaded job.
    if (__libc_single_threaded) return 1;
    // The task directory's link count is 2 plus the number of threads: one fstat, no
    // reading. Its descriptor is opened once per process (pid and descriptor in one word);
    // one inherited from the parent stays unused.
    static std::atomic<std::uint64_t> opened{0};
    auto pid = static_cast<std::uint32_t>(logging::current_pid());
    std::uint64_t seen = opened.load();
    if (seen >> 32 != pid) {
        os::UniqueFd fresh = os::open_or_raise("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::uint64_t mine = (std::uint64_t{pid} << 32) | static_cast<std::uint32_t>(fresh.get());
        if (opened.compare_exchange_strong(seen, mine)) {
            fresh.release(); // the process's from now on
            seen = mine;
        } // else another thread was first: `seen` holds its descriptor, and this one closes
    }
    const struct stat st = os::fstat_or_raise(static_cast<int>(seen & 0xffffffffu), "/proc/self/task");
    return static_cast<int>(st.st_nlink) - 2;
}

} // namespace tevik::proc
