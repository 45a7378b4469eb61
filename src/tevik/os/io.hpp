#pragma once
// Checked opens, whole-buffer writes, whole-file reads and checked closes, their failures
// raised as OSError naming the file.
//
//   os::UniqueFd fd = os::open_or_raise(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
//   os::write_all(fd.get(), text, path);
//   os::close_or_raise(fd, path); // a delayed write error surfaces here
//   os::Pipe pipe;                // both ends close-on-exec
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "tevik/os/fd.hpp"

namespace tevik::os {

// open() of `path` with `flags` (and `mode` for a file it creates), EINTR retried; OSError
// naming `path` when it fails.
UniqueFd open_or_raise(const std::string& path, int flags, mode_t mode = 0);

// Writes every byte of `bytes`, retrying EINTR and short writes. OSError with the system's
// error (and `filename`, when given) on a failure; what was written before stays written.
void write_all(int fd, std::string_view bytes, std::optional<std::string_view> filename = std::nullopt);

// Every byte of the file at `path`, read in chunks. OSError naming `path` when it cannot be
// opened or read (EISDIR for a directory).
std::string read_file(const std::string& path);

// Closes `fd` now; OSError when the system reports a failure. Nothing for no descriptor.
void close_or_raise(UniqueFd& fd, std::optional<std::string_view> filename = std::nullopt);

// Both ends of a pipe, close-on-exec, closed unless taken; OSError when none can be made.
struct Pipe {
    Pipe();
    UniqueFd read_end;
    UniqueFd write_end;
};

} // namespace tevik::os
