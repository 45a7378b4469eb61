#pragma once
// Child processes: the one way this program starts another. A child gets the process's
// environment (with the entries its start sets), its standard input, and no descriptor beyond
// the standard streams (never a listening socket or another child's pipe). Guarantees:
// - spawn_detached: the child runs beside us, is not waited for, and is reaped when it ends.
// - Child: owned by one object; when the owner lets it go (or the process exits normally)
//   a child still running is killed and reaped, so it never outlives its use or lingers as
//   a zombie. A normal exit kills every child still owned at once and waits for them, and for
//   those killed before it, so that none outlives the process.
//
//     auto child = os::Child::spawn({"tail", "-c", "+0", "-f", path}, {.out = os::Output::pipe});
//     ... read child.stdout_fd() (non-blocking), test child.poll() ...
//     // leaving the scope kills and reaps it
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tevik/os/fd.hpp"

namespace tevik::os {

// The first executable regular file named `name` in the directories of $PATH ("/bin:/usr/bin"
// when it is unset; empty entries are skipped rather than meaning the current directory), or
// "" when there is none. A name with a '/' is checked as it stands.
std::string which(std::string_view name);

// Starts `command` (program first, looked up with which()) and returns its process id at
// once; a thread of its own reaps it when it ends. OSError ("[Errno 2] No such file or
// directory: 'name'") when it cannot start.
pid_t spawn_detached(const std::vector<std::string>& command);

// Where a child's standard output or standard error goes.
enum class Output {
    inherit, // ours
    pipe,    // a pipe whose read end the Child holds
    null,    // /dev/null
};

struct SpawnOptions {
    Output out = Output::inherit;
    Output err = Output::inherit;
    // "NAME=value" entries of the child's environment, in place of ours of that name.
    std::vector<std::string> env = {};
};

class Child {
public:
    // Starts `command` as spawn_detached does, with the streams of `options`. A piped
    // output's read end is non-blocking and close-on-exec. OSError when it cannot start.
    static Child spawn(const std::vector<std::string>& command, SpawnOptions options = {});

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // end(): a child still running is killed and reaped.
    ~Child();

    pid_t pid() const { return pid_; }
    // Read ends of the piped streams; -1 when not piped, once taken, or after end().
    int stdout_fd() const { return out_.get(); }
    int stderr_fd() const { return err_.get(); }
    // The read end of the piped standard output, for a caller that waits on it through a
    // descriptor object of its own (an event loop's): one descriptor, not a copy beside ours.
    // The child is still killed and reaped with this object.
    UniqueFd take_stdout() noexcept { return std::move(out_); }

    // The wait status once the child has ended (it is then reaped); empty while it runs.
    // Never blocks.
    std::optional<int> poll();

    // Kills a child still running (SIGKILL: nothing of it needs a clean shutdown), closes
    // the pipes and reaps it: at once when it is already gone, else on the one reaper thread
    // of all children, so the caller never waits. Safe to call again; never throws.
    void end() noexcept;

private:
    Child() = default;

    pid_t pid_ = -1;
    UniqueFd out_;
    UniqueFd err_;
    std::optional<int> status_;
};

} // namespace tevik::os
