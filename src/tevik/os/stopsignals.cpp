#include "tevik/os/stopsignals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "tevik/py/errors.hpp"

namespace tevik::os {

namespace {

constexpr std::array<int, 3> kStopSignals{SIGINT, SIGTERM, SIGHUP};

// Set by the handler: the first stop signal caught since the catch began.
std::atomic<int> caught{0};
// The pipe that the handler writes a byte to, made once and kept for the process's life, so
// that the handler never sees a descriptor closed under it.
std::atomic<int> wake_write{-1};
int wake_read = -1;
// A StartStopSignals lives.
std::atomic<bool> catching{false};
// The signal that ended the start (a Stopped was thrown), for the exit.
std::atomic<int> ending{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "used in a signal handler");

void note_stop_signal(int signal) {
    const int saved = errno;
    int none = 0;
    caught.compare_exchange_strong(none, signal);
    if (const int fd = wake_write.load(); fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1); // a full pipe wakes anyway
    }
    errno = saved;
}

void make_wake_pipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) py::raise_os_error(errno);
        wake_read = fds[0];
        wake_write.store(fds[1]);
    });
}

void drain_wake_pipe() {
    char bytes[64];
    while (::read(wake_read, bytes, sizeof bytes) > 0) {}
}

void end_by_the_stop_signal() {
    const int signal = ending.load();
    if (signal == 0) return;
    std::fflush(nullptr);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal); // the exit goes on with 128 and the signal where this did not end it
}

} // namespace

StartStopSignals::StartStopSignals() {
    make_wake_pipe();
    drain_wake_pipe();
    caught.store(0);
    struct sigaction action {};
    action.sa_handler = note_stop_signal;
    // What the start waits in (a write to a full pipe, a lock) is not cut short: it goes on to
    // its next stop point.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) ::sigaction(kStopSignals[i], &action, &former_[i]);
    catching.store(true);
}

StartStopSignals::~StartStopSignals() {
    catching.store(false);
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) ::sigaction(kStopSignals[i], &former_[i], nullptr);
    caught.store(0);
    drain_wake_pipe();
}

int caught_stop_signal() noexcept { return catching.load() ? caught.load() : 0; }

void stop_point() {
    if (const int signal = caught_stop_signal()) throw detail::stopping(signal);
}

int stop_descriptor() noexcept { return catching.load() ? wake_read : -1; }

void end_as_stopped_at_exit() {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(end_by_the_stop_signal); });
}

namespace detail {

Stopped stopping(int signal) noexcept {
    ending.store(signal);
    return Stopped(signal);
}

void wait_or_stop(int done) {
    for (;;) {
        stop_point();
        std::array<pollfd, 2> waits{{{done, POLLIN, 0}, {stop_descriptor(), POLLIN, 0}}};
        const int ready = ::poll(waits.data(), waits.size(), -1);
        if (ready < 0 && errno != EINTR) py::raise_os_error(errno);
        stop_point();
        if (ready > 0 && waits[0].revents != 0) return;
    }
}

} // namespace detail

} // namespace tevik::os
