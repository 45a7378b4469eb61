#pragma once
// Warnings into the log: the display hook log_warning writes each shown warning to the
// logger "warnings" at WARNING, and the deprecation warnings of the framework's own
// modules and of the main program show on every occurrence.
//
//   log::enable_warnings_to_log();
//   log::enable_deprecation_warnings();
#include <cstdint>
#include <optional>
#include <string>

#include "tevik/py/warnings.hpp"

namespace tevik::log {

// Puts an "always" filter for DeprecationWarning from modules matching `module` at the
// front of the filter list, then drops every later copy of an equal filter.
void enable_deprecation_warnings(const std::string& module = "tevik\\..*|__main__");

// Keeps the current display hook in the channel's slot "_oldshowwarning" and installs
// log_warning. Calling it again keeps log_warning itself in the slot.
void enable_warnings_to_log();

// The display hook. Logs "file:line:\nCategory: message\n" plus "  source line\n" when one
// is known (`line`, else the source-line cache) at WARNING on the logger "warnings", the
// text taken literally; then writes the same text to `file` when one is given, ignoring an
// OSError of that write.
void log_warning(const std::string& message, const py::WarningCategory& category, const std::string& filename,
                 std::int64_t lineno, const py::warnings::File& file = {},
                 const std::optional<std::string>& line = std::nullopt);

} // namespace tevik::log
