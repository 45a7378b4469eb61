#include "tevik/os/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tevik/os/fd.hpp"
#include "tevik/os/io.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/posixpath.hpp"

extern char** environ;

namespace tevik::os {
namespace {

bool is_executable_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Owns the spawn attributes and file actions for one start.
struct SpawnSetup {
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// Where `output` sends descriptor `target` in the child; the pipe, when there is one.
void route(SpawnSetup& setup, Output output, int target, std::optional<Pipe>& pipe, const std::string& program) {
    int error = 0;
    if (output == Output::pipe) {
        pipe.emplace();
        error = ::posix_spawn_file_actions_adddup2(&setup.actions, pipe->write_end.get(), target);
    } else if (output == Output::null) {
        error = ::posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_WRONLY, 0);
    }
    if (error != 0) py::raise_os_error(error, program);
}

struct Started {
    pid_t pid;
    std::optional<Pipe> out, err;
};

// Fills `started`; its pipes keep the write ends until it goes.
void start(const std::vector<std::string>& command, SpawnOptions options, Started& started) {
    if (command.empty()) throw py::ValueError("no command to start");
    const std::string& program = command.front();
    const std::string path = which(program);
    if (path.empty()) {
        const bool exists = program.find('/') != std::string::npos && ::access(program.c_str(), F_OK) == 0;
        py::raise_os_error(exists ? EACCES : ENOENT, program);
    }

    SpawnSetup setup;
    route(setup, options.out, STDOUT_FILENO, started.out, program);
    route(setup, options.err, STDERR_FILENO, started.err, program);
    // Only the standard streams go to the child: never a listening socket or another pipe.
    if (int error = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) py::raise_os_error(error, program);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, signal);
    ::posix_spawnattr_setsigmask(&setup.attributes, &none);
    ::posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    ::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);

    std::vector<char*> envp;
    if (!options.env.empty()) {
        const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const auto set = [&](const std::string& own) { return name_of(own) == name_of(*entry); };
            if (std::none_of(options.env.begin(), options.env.end(), set)) envp.push_back(*entry);
        }
        for (auto& entry : options.env) envp.push_back(entry.data());
        envp.push_back(nullptr);
    }

    char** const environment = envp.empty() ? environ : envp.data();
    if (int error =
            ::posix_spawn(&started.pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), environment))
        py::raise_os_error(error, program);
}

void reap_in_background(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        retry_eintr([&] { return ::waitpid(pid, &status, 0); });
    }).detach();
}

// ---- children still owned, ended at a normal exit --------------------------------------

// Never destroyed, so the exit hook always finds it. Entries carry the process that started
// the child: a forked copy of this process leaves its parent's children alone.
struct Registry {
    std::mutex mutex;
    // Children still owned.
    std::map<pid_t, pid_t> pids;
    // Children killed by their owner, which the reaper thread waits for in turn: one thread
    // for all of them, however many follows end at once.
    std::deque<std::pair<pid_t, pid_t>> killed;
    pid_t reaper = 0;     // the process whose reaper thread runs
    bool reaping = false; // the reaper waits for one child now
    std::condition_variable work;
    std::condition_variable reaped;
};

void end_registered();

Registry& registry() {
    static Registry* const instance = [] {
        auto* r = new Registry;
        std::atexit(end_registered);
        return r;
    }();
    return *instance;
}

void reap_killed() {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    for (;;) {
        r.work.wait(lock, [&r] { return !r.killed.empty(); });
        const pid_t pid = r.killed.front().first;
        r.killed.pop_front();
        r.reaping = true;
        lock.unlock();
        int status = 0;
        retry_eintr([&] { return ::waitpid(pid, &status, 0); });
        lock.lock();
        r.reaping = false;
        r.reaped.notify_all();
    }
}

// Hands a killed child to the reaper thread; it is no longer owned.
void reap_killed_later(pid_t pid) {
    auto& r = registry();
    const std::lock_guard lock(r.mutex);
    const pid_t self = ::getpid();
    r.pids.erase(pid);
    r.killed.emplace_back(pid, self);
    if (r.reaper != self) {
        try {
            std::thread(reap_killed).detach();
            r.reaper = self;
        } catch (...) {
            // No thread to be had now: the next hand-over tries again, and the exit reaps it.
        }
    }
    r.work.notify_one();
}

// At most this long the exit waits for the one child the reaper is waiting for: a child stuck
// in the kernel must not hold the exit.
constexpr auto kReaperGrace = std::chrono::seconds(2);

void end_registered() {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    const pid_t self = ::getpid();
    std::vector<pid_t> dying;
    for (const auto& [pid, parent] : r.pids)
        if (parent == self) dying.push_back(pid);
    r.pids.clear();
    // Every child is signalled before any is waited for: they die side by side, so the exit
    // takes about one child's death, not one for each (milliseconds apiece with many follows).
    for (const pid_t pid : dying) ::kill(pid, SIGKILL);
    // The reaper's backlog is waited for here, with them, so that none outlives the exit.
    for (const auto& [pid, parent] : r.killed)
        if (parent == self) dying.push_back(pid);
    r.killed.clear();
    for (const pid_t pid : dying) {
        int status = 0;
        retry_eintr([&] { return ::waitpid(pid, &status, 0); });
    }
    if (r.reaper == self) r.reaped.wait_for(lock, kReaperGrace, [&r] { return !r.reaping; });
}

void enlist(pid_t pid) {
    auto& r = registry();
    const std::lock_guard lock(r.mutex);
    r.pids[pid] = ::getpid();
}

void delist(pid_t pid) {
    auto& r = registry();
    const std::lock_guard lock(r.mutex);
    r.pids.erase(pid);
}

} // namespace

std::string which(std::string_view name) {
    if (name.empty()) return {};
    if (name.find('/') != std::string_view::npos)
        return is_executable_file(std::string(name)) ? std::string(name) : std::string();
    const char* value = std::getenv("PATH");
    const std::string search = value ? value : "/bin:/usr/bin";
    std::size_t start = 0;
    while (start <= search.size()) {
        auto end = search.find(':', start);
        if (end == std::string::npos) end = search.size();
        const std::string dir = search.substr(start, end - start);
        start = end + 1;
        // An empty entry would mean the current directory: a program planted there must not run.
        if (dir.empty()) continue;
        const std::string candidate = py::posixpath::join(dir, name);
        if (is_executable_file(candidate)) return candidate;
    }
    return {};
}

pid_t spawn_detached(const std::vector<std::string>& command) {
    Started started{};
    start(command, {}, started);
    const pid_t pid = started.pid;
    // Not waited for, but reaped when it ends, so it never lingers as a zombie.
    reap_in_background(pid);
    return pid;
}

Child Child::spawn(const std::vector<std::string>& command, SpawnOptions options) {
    Started started{};
    start(command, options, started);
    Child child;
    child.pid_ = started.pid;
    enlist(child.pid_);
    for (auto [pipe, fd] : {std::pair{&started.out, &child.out_}, std::pair{&started.err, &child.err_}}) {
        if (!*pipe) continue;
        *fd = std::move((*pipe)->read_end);
        ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
    }
    return child; // the write ends close with `started`
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        end();
        pid_ = std::exchange(other.pid_, -1);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
        status_ = std::exchange(other.status_, std::nullopt);
    }
    return *this;
}

Child::~Child() { end(); }

std::optional<int> Child::poll() {
    if (status_ || pid_ < 0) return status_;
    int status = 0;
    const pid_t done = retry_eintr([&] { return ::waitpid(pid_, &status, WNOHANG); });
    if (done == 0) return std::nullopt;
    // Reaped now (or, failing that, not ours to wait for any more): it has ended either way.
    status_ = done == pid_ ? status : -1;
    delist(pid_);
    return status_;
}

void Child::end() noexcept {
    out_.reset();
    err_.reset();
    if (pid_ < 0) return;
    if (!poll()) {
        ::kill(pid_, SIGKILL);
        // Delisted before the reaper may free the pid for reuse: the exit hook must never
        // signal a stranger.
        if (!poll()) reap_killed_later(pid_);
    }
    pid_ = -1;
}

} // namespace tevik::os
