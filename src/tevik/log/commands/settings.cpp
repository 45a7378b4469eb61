#include "tevik/log/commands/settings.hpp"

#include <cstdlib>

#include "tevik/py/posixpath.hpp"

#ifndef TEVIK_INSTALL_PREFIX
#define TEVIK_INSTALL_PREFIX "/usr/local"
#endif

namespace tevik::log::commands::settings {

namespace {

std::string environment_or(const char* name, std::string fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

} // namespace

std::string VENV_PATH() { return environment_or("VIRTUAL_ENV", TEVIK_INSTALL_PREFIX); }

std::string USER_ARCHIVES_DIRECTORY() {
    return environment_or("TEVIK_ARCHIVES_DIR", py::posixpath::expanduser("~/.tevik"));
}

const Json& LOGGING() {
    // The console lines of the logs command go out at INFO through its own handler;
    // everything else keeps the framework's defaults.
    static const Json config = {
        {"version", 1},
        {"disable_existing_loggers", false},
        {"loggers", {{"tevik.log.commands", {{"level", "INFO"}, {"propagate", false}}}}},
    };
    return config;
}

} // namespace tevik::log::commands::settings
