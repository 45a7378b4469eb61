#include "tevik/os/descriptors.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "tevik/os/directory.hpp"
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
    try {
        // Less the one that lists them.
        return list_directory("/proc/self/fd").size() - 1;
    } catch (...) {
        return std::nullopt;
    }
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
