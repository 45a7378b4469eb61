#pragma once
// A section's log saved as a file in /tmp for its download: the span copied into a fresh file
// of its own, then renamed to the section's name there. A part of the server module, in a file
// of its own.
#include <string>
#include <string_view>

#include "tevik/log/commands/windows.hpp"
#include "tevik/os/fd.hpp"
#include "tevik/py/json.hpp"

namespace tevik::log::commands {

// Where saves go, and the name prefix of their temporary files there (six letters or digits
// follow it, so that no save, whose name ends in ".log", has such a name): a viewer that starts
// removes those whose writer is gone.
inline constexpr std::string_view SAVE_DIR = "/tmp";
inline constexpr std::string_view SAVE_TEMP_PREFIX = "tevik.logsave.";

// A section_id as one file name directly in /tmp: separators and NUL become "_".
std::string saved_log_name(const std::string& section_id);

// A section's log as saved: its file in /tmp, and the descriptor it was written through.
struct SavedLog {
    std::string path;
    os::UniqueFd file;
};

// Copies the span into a fresh file of its own in /tmp (never through a link, readable by the
// owner only), then renames it over the section's name there. The name must take a file as a
// file written in place would: a folder there is refused with EISDIR, a link, a FIFO or any
// other non-file with EINVAL (OSError), and nothing is created at the name first. The descriptor
// stays open, so a later save under the same name cannot change what this one sends. Blocking:
// run it on the pool. A stop of the viewer (job_cancelled()) ends the copy at its next piece;
// a failure, a stop or the process's normal exit leaves no file behind, and the file of a
// writer that was killed is its owner's no more (see TemporaryFile).
SavedLog save_log(const SpanCopy& copy, const Json& section_id);

} // namespace tevik::log::commands
