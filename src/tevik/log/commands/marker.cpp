/*
 * Runs a piece of work while a marker file lies in a directory. file_flag creates or touches the
 * marker, awaits the method, keeps any failure it throws, removes the marker, and only then
 * rethrows that failure, so the marker is gone on every outcome.
 */
#include "tevik/log/commands/marker.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>

#include "tevik/os/fd.hpp"
#include "tevik/os/io.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/posixpath.hpp"

namespace tevik::log::commands {
namespace {

void touch(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the marker's name is a symbolic link, so nothing outside
    // `dir` is created or touched through it.
    const os::UniqueFd fd = os::open_or_raise(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    // A null time sets both times to now, so an old marker left at the name reads as fresh.
    if (::futimens(fd.get(), nullptr) != 0) py::raise_os_error(errno, path);
}

void remove_marker(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) py::raise_os_error(errno, path);
}

} // namespace

runtime::Task<void> file_flag(std::string_view flag_name, std::string dir, runtime::Task<void> method) {
    // Joined to an empty directory the marker would land in the working directory.
    if (dir.empty()) throw py::FileNotFoundError("No directory for the marker '" + std::string(flag_name) + "'");
    const std::string marker = py::posixpath::join(dir, flag_name);
    touch(marker);
    // Any failure, cancellation included, is held here so that the removal below still runs before
    // it propagates.
    std::exception_ptr failure;
    try {
        co_await std::move(method);
    } catch (...) {
        failure = std::current_exception();
    }
    // If this removal fails, its error is raised in place of the method's failure.
    remove_marker(marker);
    if (failure) std::rethrow_exception(failure);
}

} // namespace tevik::log::commands
