#pragma once
// Process hooks of the process facility: the after-fork registry (callbacks that a child
// started by proc::Process runs before its own work), exit finalisers with priorities, and
// exit callbacks run once at normal process exit.
//
//   auto key = proc::register_after_fork(handler, [](TaskLogHandler& h) { h.reopen(); });
//   proc::Finalize(handler, [h = handler.get()] { h->close(); }, /*exitpriority=*/-9999);
//   proc::register_exit_callback(closeManagedHandlers);
//
// Only proc::Process runs the after-fork callbacks: a plain fork() (a fork and exec of some
// program) runs none of them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace tevik::proc {

// ---- after-fork registry ----

using RegistrationKey = std::uint64_t;

// The identity of an object: the address of the most derived object, whatever the pointer's
// static type.
template <class T>
const void* identity(const T* object) {
    if constexpr (std::is_polymorphic_v<T>)
        return dynamic_cast<const void*>(object);
    else
        return object;
}

struct AfterForkEntry {
    RegistrationKey key;
    std::shared_ptr<void> object;
    const void* identity;
};

namespace detail {
RegistrationKey register_after_fork(std::weak_ptr<void> object, const void* identity,
                                    std::function<void(const std::shared_ptr<void>&)> callback);
}

// Adds an entry of a new key, the callback and the object; returns the key. The registry
// holds the object weakly: an entry whose object is gone is skipped and dropped.
template <class T>
RegistrationKey register_after_fork(const std::shared_ptr<T>& object, std::function<void(T&)> callback) {
    return detail::register_after_fork(
        std::static_pointer_cast<void>(std::const_pointer_cast<std::remove_const_t<T>>(object)), identity(object.get()),
        [callback = std::move(callback)](const std::shared_ptr<void>& o) { callback(*static_cast<T*>(o.get())); });
}

// The live entries, in the order of their keys.
std::vector<AfterForkEntry> after_fork_entries();
// Removes the entry of `key`; false when there is none.
bool remove_after_fork(RegistrationKey key);
// Runs every live entry's callback with its object, in key order. A callback that fails is
// reported on standard error and the others still run.
void run_after_forkers();

// ---- exit finalisers ----

// A callback tied to an object (kept alive until it runs), run at the end of the process
// by falling exit priority; equal priorities run the later registered first.
class Finalize {
public:
    Finalize(std::shared_ptr<void> object, std::function<void()> callback, int exitpriority);
};

// Runs the finalisers of priority `minpriority` or more (all when none), each once, and
// forgets them. Failures are reported on standard error and the others still run.
void run_finalizers(std::optional<int> minpriority = std::nullopt);
// Forgets every finaliser without running it (a child drops what it inherited).
void clear_finalizers();
std::size_t finalizer_count();

// ---- exit callbacks ----

// Runs `callback` once at normal process exit (exit() or the end of main), the last
// registered first. A failing callback is reported on standard error.
void register_exit_callback(std::function<void()> callback);

namespace detail {
// Makes sure the process's exit sequence runs at normal exit.
void install_exit_sequence();
// In the child of a fork: fresh locks, as a vanished thread may have held one.
void reinit_hooks_after_fork();
// Reports a failure of a hook on standard error: "Exception in <what>: Kind: text".
void report_failure(const char* what) noexcept;
} // namespace detail

} // namespace tevik::proc
