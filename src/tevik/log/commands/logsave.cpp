#include "tevik/log/commands/logsave.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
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

// The name must take a file as a file written in place would: none there yet, or a regular file
// that may be written. It is looked at, never created: a failure after this leaves nothing
// there. What is no file is refused as reading refuses it (os::not_regular_error): a folder with
// EISDIR, anything else (a link, a FIFO, a device, a socket) with EINVAL.
void require_file_name(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) return;
        py::raise_os_error(errno, path);
    }
    if (S_ISDIR(status.st_mode)) py::raise_os_error(EISDIR, path);
    if (!S_ISREG(status.st_mode)) py::raise_os_error(EINVAL, path);
    if (::access(path.c_str(), W_OK) != 0) py::raise_os_error(errno, path);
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
        require_file_name(*path);
        if (::rename(fresh.c_str(), path->c_str()) != 0) py::raise_os_error(errno, *path);
    } catch (...) {
        ::unlink(fresh.c_str());
        throw;
    }
    return {*path, std::move(file)};
}

} // namespace tevik::log::commands
