#include "tevik/os/io.hpp"

#include <fcntl.h>

#include "tevik/py/errors.hpp"

namespace tevik::os {

UniqueFd open_or_raise(const std::string& path, int flags, mode_t mode) {
    UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), flags, mode); }));
    if (!fd) py::raise_os_error(errno, path);
    return fd;
}

void write_all(int fd, std::string_view bytes, std::optional<std::string_view> filename) {
    while (!bytes.empty()) {
        const ssize_t wrote = write_some(fd, bytes.data(), bytes.size());
        if (wrote < 0) py::raise_os_error(errno, filename);
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

void close_or_raise(UniqueFd& fd, std::optional<std::string_view> filename) {
    if (const int error = fd.close()) py::raise_os_error(error, filename);
}

} // namespace tevik::os
