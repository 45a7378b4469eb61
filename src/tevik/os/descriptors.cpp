#include "tevik/os/descriptors.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "tevik/py/errors.hpp"

namespace tevik::os {
namespace {

rlimit descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) py::raise_os_error(errno);
    return limit;
}

} // namespace

std::optional<std::size_t> open_descriptors() noexcept {
    // Read with the C library's calls, nothing thrown: with no descriptor left to list them
    // with, an exception's own checks (a sanitizer's, say) may need one too.
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return std::nullopt;
    std::size_t count = 0;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") ++count;
    }
    const bool read = errno == 0;
    ::closedir(dir);
    if (!read || count == 0) return std::nullopt;
    // Less the one that lists them.
    return count - 1;
}

std::size_t raise_descriptor_limit(std::size_t wanted) {
    rlimit limit = descriptor_limit();
    if (limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    const auto asked = static_cast<rlim_t>(wanted);
    if (limit.rlim_cur < asked) {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? asked : std::min(asked, limit.rlim_max);
        // Refused past the system's own ceiling (fs.nr_open): the limit then stays as it was.
        ::setrlimit(RLIMIT_NOFILE, &limit);
        limit = descriptor_limit();
    }
    return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(limit.rlim_cur);
}

} // namespace tevik::os
