#pragma once
// The settled result of one task: its value, or the failure it ended with.
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tevik::runtime {

template <class T>
class Outcome {
public:
    Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    explicit Outcome(std::exception_ptr error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    // Null when the task succeeded.
    std::exception_ptr error() const noexcept { return ok() ? nullptr : std::get<1>(state_); }

    // The value, or the task's failure rethrown.
    T& value() & {
        rethrow();
        return std::get<0>(state_);
    }
    const T& value() const& {
        rethrow();
        return std::get<0>(state_);
    }
    T&& value() && {
        rethrow();
        return std::get<0>(std::move(state_));
    }

private:
    void rethrow() const {
        if (!ok()) std::rethrow_exception(std::get<1>(state_));
    }
    std::variant<T, std::exception_ptr> state_;
};

template <>
class Outcome<void> {
public:
    Outcome() = default;
    explicit Outcome(std::exception_ptr error) : error_(std::move(error)) {}

    bool ok() const noexcept { return !error_; }
    std::exception_ptr error() const noexcept { return error_; }
    void value() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::exception_ptr error_;
};

// True for the failure a cancelled asynchronous operation ends with (also when
// wrapped in boost::asio::multiple_exceptions).
bool is_cancellation(std::exception_ptr error);

// For catch-alls that move on: cancellation must still end the task.
inline void rethrow_if_cancelled(std::exception_ptr error) {
    if (is_cancellation(error)) std::rethrow_exception(error);
}

namespace detail {

// Calls fn and keeps whatever it ends with.
template <class F>
auto settle_call(F&& fn) -> Outcome<std::remove_cvref_t<std::invoke_result_t<F&&>>> {
    using R = std::remove_cvref_t<std::invoke_result_t<F&&>>;
    try {
        if constexpr (std::is_void_v<R>) {
            std::invoke(std::forward<F>(fn));
            return Outcome<void>();
        } else {
            return Outcome<R>(std::invoke(std::forward<F>(fn)));
        }
    } catch (...) {
        return Outcome<R>(std::current_exception());
    }
}

} // namespace detail
} // namespace tevik::runtime
