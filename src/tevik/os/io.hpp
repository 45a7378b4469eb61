#pragma once
// Whole-buffer writes and checked closes, their failures raised as OSError naming the file.
//
//   os::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
//   if (!fd) py::raise_os_error(errno, path);
//   os::write_all(fd.get(), text, path);
//   os::close_or_raise(fd, path); // a delayed write error surfaces here
#include <optional>
#include <string_view>

#include "tevik/os/fd.hpp"

namespace tevik::os {

// Writes every byte of `bytes`, retrying EINTR and short writes. OSError with the system's
// error (and `filename`, when given) on a failure; what was written before stays written.
void write_all(int fd, std::string_view bytes, std::optional<std::string_view> filename = std::nullopt);

// Closes `fd` now; OSError when the system reports a failure. Nothing for no descriptor.
void close_or_raise(UniqueFd& fd, std::optional<std::string_view> filename = std::nullopt);

} // namespace tevik::os
