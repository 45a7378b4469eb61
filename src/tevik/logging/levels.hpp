#pragma once
// Level numbers and their names, and the lock that guards the framework's shared state.
#include <map>
#include <mutex>
#include <string>

#include "tevik/py/json.hpp"

namespace tevik::logging {

inline constexpr int NOTSET = 0;
inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;
inline constexpr int CRITICAL = 50;

// Names a level (also a new one); the name maps back to the level.
void addLevelName(int level, const std::string& name);
// The level's name, or "Level N" for a level without one.
std::string getLevelName(int level);
// Every level name with its number. Library API, as in Python; nothing here calls it.
std::map<std::string, int> getLevelNamesMapping();
// A level given as a number or a registered name; ValueError "Unknown level: 'X'" for an
// unknown name, TypeError for any other value.
int checkLevel(const Json& level);

// The framework's one lock over the logger tree, level names and the handler registry.
// Re-entrant: configuration creates loggers and handlers while it holds it.
std::recursive_mutex& module_lock();

} // namespace tevik::logging
