/*
 * Implements the loop-thread lock as a shared State holding a held flag and a first-in, first-out
 * list of waiters. lock() takes a free lock at once; otherwise it suspends through async_initiate,
 * and enqueue stores the handler. Destroying or assigning over a Guard calls State::release, which
 * posts the lock straight to the oldest waiter in a new guard while held stays true. A cancelled
 * waiter is removed and completed with operation_aborted. Guards share the State, so it outlives
 * the AsyncLock while a guard or a posted handoff exists.
 */
#include "tevik/runtime/async_lock.hpp"

#include <cstdint>
#include <list>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tevik/runtime/loop.hpp"

namespace tevik::runtime {

namespace asio = boost::asio;
using boost::system::error_code;

struct AsyncLock::State : std::enable_shared_from_this<State> {
    using Handler = asio::any_completion_handler<void(error_code, Guard)>;

    // Each waiter keeps its handler's executor, so its completion runs there, and its slot, so
    // release can disconnect it before handing over the lock.
    struct Waiter {
        std::uint64_t id;
        Handler handler;
        asio::any_io_executor executor;
        asio::cancellation_slot slot;
    };

    bool held = false;
    // Grows by one on each enqueue, so each id names one waiter and cancel can find it in the
    // list.
    std::uint64_t next_id = 0;
    std::list<Waiter> waiters;

    template <class CompletionHandler>
    void enqueue(CompletionHandler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::any_io_executor(asio::get_associated_executor(handler, io().get_executor()));
        const auto id = next_id++;
        waiters.push_back({id, Handler(std::move(handler)), executor, slot});
        if (slot.is_connected()) {
            // The handler holds only a weak pointer, since the slot can outlive the State; a
            // cancellation after the State is gone does nothing.
            slot.assign([weak = weak_from_this(), id](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                if (auto state = weak.lock()) state->cancel(id);
            });
        }
    }

    // Runs inside the waiter's cancellation handler, so its slot is left alone.
    void cancel(std::uint64_t id) {
        // A waiter that already got the lock is no longer listed, so the search finds nothing and
        // returns.
        for (auto it = waiters.begin(); it != waiters.end(); ++it) {
            if (it->id != id) continue;
            auto handler = std::move(it->handler);
            auto executor = it->executor;
            waiters.erase(it);
            // Posted rather than called, so the waiter never resumes inside the cancellation
            // signal's emit.
            asio::post(executor, [handler = std::move(handler)]() mutable {
                std::move(handler)(asio::error::operation_aborted, Guard());
            });
            return;
        }
    }

    // Hands the lock straight to the first waiter, so nobody can overtake it
    // between this release and that waiter's resumption.
    void release() {
        if (waiters.empty()) {
            held = false;
            return;
        }
        Waiter next = std::move(waiters.front());
        waiters.pop_front();
        // Disconnected first: this waiter now owns the lock, and a later cancellation must not
        // pull it out of the queue.
        if (next.slot.is_connected()) next.slot.clear();
        // If this never runs (the loop is torn down), the guard inside passes the lock on.
        asio::post(next.executor, [handler = std::move(next.handler), guard = Guard(shared_from_this())]() mutable {
            std::move(handler)(error_code(), std::move(guard));
        });
    }
};

AsyncLock::Guard& AsyncLock::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        // Gives up what this guard held before taking the other's state; the moved-from guard is
        // left empty.
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

AsyncLock::Guard::~Guard() { release(); }

void AsyncLock::Guard::release() noexcept {
    // Moving the state out empties the guard, so a second release, such as the destructor after
    // assignment, does nothing.
    if (auto state = std::move(state_)) state->release();
}

AsyncLock::AsyncLock() : state_(std::make_shared<State>()) {}

AsyncLock::~AsyncLock() = default;

asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
    // No waiter can be queued while held is false, because release clears held only when the queue
    // is empty.
    if (!state_->held) {
        state_->held = true;
        co_return Guard(state_);
    }
    // Named: g++ 12 destroys a capturing lambda temporary twice when it sits
    // in a co_await expression.
    auto enqueue = [state = state_](auto handler) { state->enqueue(std::move(handler)); };
    // Resumes with the guard that release posts, or throws operation_aborted when cancel removes
    // this waiter.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, Guard)>(
        std::move(enqueue), asio::use_awaitable);
}

bool AsyncLock::locked() const noexcept { return state_->held; }

} // namespace tevik::runtime
