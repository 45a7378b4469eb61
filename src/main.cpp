// The `tevik` executable.
#include <iostream>

#include "tevik/cli/base.hpp"
#include "tevik/log/commands/logs.hpp"

int main(int argc, char** argv) {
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
