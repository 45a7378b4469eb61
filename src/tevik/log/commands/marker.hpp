#pragma once
// A marker file that lies in a directory while a piece of work runs (the parse's ".parsing").
#include <string>
#include <string_view>

#include "tevik/runtime/loop.hpp"

namespace tevik::log::commands {

// Runs `method` while the marker file `flag_name` lies in `dir`: the marker is created (or
// its time set to now) first, a failure there is raised and the method does not run; it is
// removed on every outcome, an already missing marker being ignored.
runtime::Task<void> file_flag(std::string_view flag_name, std::string dir, runtime::Task<void> method);

} // namespace tevik::log::commands
