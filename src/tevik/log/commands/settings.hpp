#pragma once
// The viewer package's settings, read by name.
#include <string>
#include <string_view>

#include "tevik/py/json.hpp"

namespace tevik::log::commands::settings {

// Version of the API document.
inline constexpr std::string_view api_version = "1.0.0";
// Name of the parse cache in an extraction directory.
inline constexpr std::string_view CACHED_RESULT_FILE = "results_cache.json";
// Name of the run health file in an extraction directory.
inline constexpr std::string_view TEVIK_HEALTH_FILE = "tevik_health.json";
// Base address of the results service; sections get no link while it is empty.
inline constexpr std::string_view ADVERTISED_URL = "";

// Environment root: $VIRTUAL_ENV, else the installation prefix. Shared archives
// lie below its "users" folder.
std::string VENV_PATH();
// Per-user archive root: $TEVIK_ARCHIVES_DIR, else ~/.tevik.
std::string USER_ARCHIVES_DIRECTORY();
// The logging configuration applied when the logs command loads.
const Json& LOGGING();

} // namespace tevik::log::commands::settings
