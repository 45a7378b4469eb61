/*
 * Keeps level names in two maps under module_lock(): number to name for display and name to number
 * for parsing. addLevelName writes both, so naming a level again re-points that name at the newest
 * level. "FATAL" and "WARN" parse to a level but are never returned as a name.
 */
#include "tevik/logging/levels.hpp"

#include "tevik/py/errors.hpp"
#include "tevik/py/value.hpp"

namespace tevik::logging {

namespace {

struct LevelNames {
    std::map<int, std::string> to_name{{CRITICAL, "CRITICAL"}, {ERROR, "ERROR"}, {WARNING, "WARNING"},
                                       {INFO, "INFO"},         {DEBUG, "DEBUG"}, {NOTSET, "NOTSET"}};
    std::map<std::string, int> to_level{{"CRITICAL", CRITICAL}, {"FATAL", CRITICAL},  {"ERROR", ERROR},
                                        {"WARN", WARNING},      {"WARNING", WARNING}, {"INFO", INFO},
                                        {"DEBUG", DEBUG},       {"NOTSET", NOTSET}};
};

LevelNames& names() {
    static LevelNames* table = new LevelNames();
    return *table;
}

} // namespace

std::recursive_mutex& module_lock() {
    // Never destroyed: threads may still log while the process exits.
    static auto* lock = new std::recursive_mutex();
    return *lock;
}

void addLevelName(int level, const std::string& name) {
    std::lock_guard guard(module_lock());
    names().to_name[level] = name;
    names().to_level[name] = level;
}

std::string getLevelName(int level) {
    std::lock_guard guard(module_lock());
    auto it = names().to_name.find(level);
    if (it != names().to_name.end()) return it->second;
    // A level without a name is shown by number; getLevelName(15) gives "Level 15".
    return "Level " + std::to_string(level);
}

std::map<std::string, int> getLevelNamesMapping() {
    std::lock_guard guard(module_lock());
    // Returns a copy, so the caller can read it without holding the lock.
    return names().to_level;
}

int checkLevel(const Json& level) {
    // Booleans are refused outright and end in the TypeError below.
    if (level.is_number_integer() && !level.is_boolean()) {
        auto value = level.get<std::int64_t>();
        // Values outside the 32-bit range, such as 3000000000, raise OverflowError.
        if (value >= INT32_MIN && value <= INT32_MAX) return static_cast<int>(value);
        throw py::OverflowError("Python int too large to convert to C int");
    }
    if (level.is_string()) {
        std::lock_guard guard(module_lock());
        // The name must match exactly, so "info" raises ValueError.
        auto it = names().to_level.find(level.get<std::string>());
        if (it == names().to_level.end()) throw py::ValueError("Unknown level: " + py::repr(level));
        return it->second;
    }
    throw py::TypeError("Level not an integer or a valid string: " + py::repr(level));
}

} // namespace tevik::logging
