#include "tevik/log/commands/logsave.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

#include "tevik/os/io.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/posixpath.hpp"

namespace tevik::log::commands {

namespace {

// A regular file only: a FIFO or a device would stall the loop.
void require_regular(int fd, const std::string& path) {
    if (const int error = os::not_regular_error(fd)) py::raise_os_error(error, path);
}

} // namespace

std::string saved_log_name(const std::string& section_id) {
    std::string name = section_id;
    for (char& c : name)
        if (c == '/' || c == '\0') c = '_';
    return name + ".log";
}

SavedLog save_log(const SpanCopy& copy, const Json& section_id) {
    const std::optional<std::string> path =
        section_id.is_string()
            ? std::optional(py::posixpath::join("/tmp", saved_log_name(section_id.get<std::string>())))
            : std::nullopt;
    std::string fresh = "/tmp/tevik.logsave.XXXXXX";
    os::UniqueFd file(::mkostemp(fresh.data(), O_CLOEXEC | O_NOFOLLOW)); // O_EXCL and 0600
    if (!file) py::raise_os_error(errno, path.value_or("/tmp"));
    try {
        const std::string& shown = path.value_or(fresh);
        const TextSink write = [&](std::string_view piece) { os::write_all(file.get(), piece, shown); };
        if (!copy(write)) throw py::TypeError("the section's span is empty");
        if (!path) throw py::TypeError("section_id is not text");
        os::UniqueFd named = os::open_or_raise(*path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        require_regular(named.get(), *path);
        os::close_or_raise(named, *path);
        if (::rename(fresh.c_str(), path->c_str()) != 0) py::raise_os_error(errno, *path);
    } catch (...) {
        ::unlink(fresh.c_str());
        throw;
    }
    return {*path, std::move(file)};
}

} // namespace tevik::log::commands
