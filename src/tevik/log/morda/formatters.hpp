#pragma once
// The line formatters: every line of a record's text (message, exception, stack) becomes
// one full line with its own header.
//
//   screen:   "%(asctime)s: %%%(morda_appname)s-%(morda_msgname)s: %(message)s"
//   task log: "%(seqnum)s: %(hostname)s: %(asctime)s: %%%(morda_appname)s-%(morda_sev)s-"
//             "%(morda_msgname)s: %(tags)s%(message)s"
//
// Constructing any of them installs MordaLogRecord as the record factory of the process.
#include <ctime>
#include <optional>
#include <string>

#include "tevik/log/colour.hpp"
#include "tevik/log/morda/record.hpp"
#include "tevik/logging/formatter.hpp"

namespace tevik::log {

// Epoch seconds to the calendar time that log lines print (local time).
std::tm get_time(double seconds);

class MordaLogFormatter : public virtual logging::Formatter {
public:
    explicit MordaLogFormatter(std::optional<std::string> fmt = std::nullopt,
                               std::optional<std::string> datefmt = std::nullopt, const std::string& style = "%");

    // The message with the exception and stack texts appended (each after one "\n"), set as
    // the record's `message`, then one rendered line per part, joined with "\n". TypeError
    // for a record that is not a MordaLogRecord.
    std::string format(logging::LogRecord& record) const override;
};

class ScreenFormatter : public MordaLogFormatter {
public:
    static constexpr const char* TIMESTAMP_FORMAT = "%Y-%m-%dT%H:%M:%S";
    static constexpr const char* MESSAGE_FORMAT = "%(asctime)s: %%%(morda_appname)s-%(morda_msgname)s: %(message)s";

    ScreenFormatter();
};

class ColouredScreenFormatter : public ColouredLogLevelFormatter, public ScreenFormatter {
public:
    static constexpr const char* MESSAGE_FORMAT =
        "%(asctime)s: %%%(morda_appname)s-%(morda_msgname)s: %(coloured_message)s";

    ColouredScreenFormatter();
};

class TaskLogFormatter : public ScreenFormatter {
public:
    static constexpr const char* MESSAGE_FORMAT =
        "%(seqnum)s: %(hostname)s: %(asctime)s: %%%(morda_appname)s-%(morda_sev)s-%(morda_msgname)s: "
        "%(tags)s%(message)s";

    TaskLogFormatter();
};

class ColouredTaskLogFormatter : public ColouredLogLevelFormatter, public TaskLogFormatter {
public:
    static constexpr const char* MESSAGE_FORMAT =
        "%(seqnum)s: %(hostname)s: %(asctime)s: %%%(morda_appname)s-%(morda_sev)s-%(morda_msgname)s: "
        "%(tags)s%(coloured_message)s";

    ColouredTaskLogFormatter();
};

} // namespace tevik::log
