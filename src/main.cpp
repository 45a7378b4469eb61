// The `tevik` executable.
#include <iostream>
#include <string_view>

namespace {

constexpr std::string_view kHelp =
    "usage: tevik <command> [options]\n"
    "\n"
    "tevik: the test-automation framework's command line.\n"
    "\n"
    "commands:\n"
    "  logs        view and list job results and their logs\n"
    "\n"
    "options:\n"
    "  -h, --help  show this help message and exit\n";

} // namespace

int main(int argc, char** argv) {
    if (argc <= 1) {
        std::cout << kHelp;
        return 0;
    }
    std::string_view first = argv[1];
    if (first == "-h" || first == "--help" || first == "help") {
        std::cout << kHelp;
        return 0;
    }
    std::cerr << "tevik: error: unknown command '" << first << "'\n" << kHelp;
    return 2;
}
