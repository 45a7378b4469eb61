/*
 * Thin stat and fstat wrappers that raise OSError naming the path when the call fails; file_size
 * follows links through stat_or_raise and converts st_size to a fixed 64-bit type.
 */
#include "tevik/os/status.hpp"

#include <cerrno>

#include "tevik/py/errors.hpp"

namespace tevik::os {

struct stat stat_or_raise(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) py::raise_os_error(errno, path);
    return status;
}

struct stat fstat_or_raise(int fd, const std::string& path) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) py::raise_os_error(errno, path);
    return status;
}

std::int64_t file_size(const std::string& path) { return static_cast<std::int64_t>(stat_or_raise(path).st_size); }

} // namespace tevik::os
