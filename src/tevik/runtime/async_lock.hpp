#pragma once
// Mutual exclusion between tasks of the loop, so that one archive is
// extracted once while a second request waits without blocking the loop.
// Waiters get the lock in the order they asked for it. Use it from the loop
// thread only.
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tevik::runtime {

class AsyncLock {
    struct State;

public:
    // Holds the lock until destroyed (or assigned over). An empty guard holds nothing.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        ~Guard();
        bool owns_lock() const noexcept { return state_ != nullptr; }

    private:
        friend class AsyncLock;
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void release() noexcept;
        std::shared_ptr<State> state_;
    };

    AsyncLock();
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;
    // A guard may outlive the lock; waiters left then still get their turn.
    ~AsyncLock();

    // Completes at once when the lock is free; otherwise waits behind the
    // earlier callers. A cancelled wait fails with operation_aborted and
    // leaves the queue.
    boost::asio::awaitable<Guard> lock();

    bool locked() const noexcept;

private:
    std::shared_ptr<State> state_;
};

} // namespace tevik::runtime
