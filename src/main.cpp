// The `tevik` executable.
#include <iostream>

#include "tevik/cli/base.hpp"
#include "tevik/log/commands/logs.hpp"
#include "tevik/os/stopsignals.hpp"

int main(int argc, char** argv) {
    // First, so that it runs last: a command whose start a stop signal ended ends the process
    // by that signal, once the exit hooks have removed what the start left.
    tevik::os::end_as_stopped_at_exit();
    namespace commands = tevik::log::commands;
    tevik::cli::Host host("tevik");
    try {
        commands::load();
        host.add<commands::LogsCommand>();
    } catch (const std::exception& error) {
        // The other commands stay usable when the logs command cannot be loaded.
        std::cerr << "tevik: warning: the logs command is not available: " << error.what() << "\n";
    }
    return host.main(argc, argv);
}
