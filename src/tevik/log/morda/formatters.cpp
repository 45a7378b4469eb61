/*
 * Builds the formatters around a local-time converter and the record factory. The base constructor
 * points `converter` at get_time and installs make_morda_record for the whole process, so records
 * created afterwards are MordaLogRecords that `format` can split into one rendered line per
 * message line.
 */
#include "tevik/log/morda/formatters.hpp"

#include "tevik/py/errors.hpp"

namespace tevik::log {

std::tm get_time(double seconds) { return logging::localtime_converter(seconds); }

MordaLogFormatter::MordaLogFormatter(std::optional<std::string> fmt, std::optional<std::string> datefmt,
                                     const std::string& style)
    : logging::Formatter(std::move(fmt), std::move(datefmt), style) {
    converter = get_time;
    logging::setLogRecordFactory(make_morda_record);
}

std::string MordaLogFormatter::format(logging::LogRecord& record) const {
    auto* morda = dynamic_cast<MordaLogRecord*>(&record);
    // A plain LogRecord has no parts to iterate, so it is rejected.
    if (!morda) throw py::TypeError("'LogRecord' object is not iterable");
    std::string text = record.getMessage();
    if (usesTime()) record.asctime = formatTime(record, datefmt);
    append_exception_and_stack(record, text);
    // `message` must hold the full text before iterate, because the parts are split from it.
    record.message = std::move(text);
    std::string out;
    bool first = true;
    // Each line is rendered with the same format string, so every part gets its own header.
    morda->iterate([&](logging::LogRecord& line) {
        if (!first) out += '\n';
        first = false;
        out += formatMessage(line);
    });
    return out;
}

ScreenFormatter::ScreenFormatter() : logging::Formatter(MESSAGE_FORMAT, TIMESTAMP_FORMAT) {}

ColouredScreenFormatter::ColouredScreenFormatter() : logging::Formatter(MESSAGE_FORMAT, TIMESTAMP_FORMAT) {}

TaskLogFormatter::TaskLogFormatter() : logging::Formatter(MESSAGE_FORMAT, TIMESTAMP_FORMAT) {}

ColouredTaskLogFormatter::ColouredTaskLogFormatter() : logging::Formatter(MESSAGE_FORMAT, TIMESTAMP_FORMAT) {}

} // namespace tevik::log
