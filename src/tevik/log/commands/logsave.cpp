#include "tevik/log/commands/logsave.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "tevik/log/commands/tempdir.hpp"
#include "tevik/os/io.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/posixpath.hpp"
#include "tevik/runtime/pool.hpp"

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
            ? std::optional(py::posixpath::join(std::string(SAVE_DIR), saved_log_name(section_id.get<std::string>())))
            : std::nullopt;
    TemporaryFile fresh(std::string(SAVE_DIR), SAVE_TEMP_PREFIX);
    const std::string& shown = path.value_or(fresh.name());
    const TextSink write = [&](std::string_view piece) {
        // A stop ends the copy at its next piece: a span of gigabytes would hold the exit past
        // its grace, and the file would outlive its owner.
        if (runtime::job_cancelled()) throw boost::system::system_error(boost::asio::error::operation_aborted);
        os::write_all(fresh.fd(), piece, shown);
    };
    if (!copy(write)) throw py::TypeError("the section's span is empty");
    if (!path) throw py::TypeError("section_id is not text");
    require_file_name(*path);
    return {*path, fresh.rename_to(*path)};
}

} // namespace tevik::log::commands
