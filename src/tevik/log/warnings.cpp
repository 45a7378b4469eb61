#include "tevik/log/warnings.hpp"

#include <algorithm>

#include "tevik/logging/logger.hpp"
#include "tevik/py/linecache.hpp"
#include "tevik/py/text.hpp"

namespace tevik::log {

namespace {

// Named "warnings", not after this module's path: that is where warnings have always gone.
logging::Logger& logger() {
    static const auto instance = logging::getLogger("warnings");
    return *instance;
}

} // namespace

void enable_deprecation_warnings(const std::string& module) {
    py::warnings::filterwarnings("always", "", py::DeprecationWarning, module);
    std::vector<py::warnings::Filter> unique;
    for (auto& filter : py::warnings::filters())
        if (std::find(unique.begin(), unique.end(), filter) == unique.end()) unique.push_back(std::move(filter));
    py::warnings::set_filters(std::move(unique));
}

void enable_warnings_to_log() {
    py::warnings::set_slot("_oldshowwarning", py::warnings::showwarning());
    py::warnings::set_showwarning(log_warning);
}

void log_warning(const std::string& message, const py::WarningCategory& category, const std::string& filename,
                 std::int64_t lineno, const py::warnings::File& file, const std::optional<std::string>& line) {
    std::string text = filename + ":" + std::to_string(lineno) + ":\n" + category.name + ": " + message + "\n";
    std::string source = line ? *line : py::linecache::getline(filename, lineno);
    if (!source.empty()) text += "  " + py::strip(source) + "\n";
    logger().warning(text);
    if (!file) return;
    try {
        file(text);
    } catch (const py::OSError&) {
        // The warning is in the log already; a broken extra output must not fail the caller.
    }
}

} // namespace tevik::log
