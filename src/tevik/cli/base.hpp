#pragma once
// The command-line host: commands with subcommands (`tevik logs view ...`), their help, and the
// exit statuses of a well-kept tool: 0 done or help shown, 1 the command failed, 2 bad usage.
//
// A subcommand is a class derived from Subcommand that declares, as static members, `name` and
// `help`, and optionally `usage` ("{prog}" stands for "tevik logs view") and `description`. Its
// constructor takes a SubcommandInfo, hands it to Subcommand and then adds its arguments to
// `parser`. A command is a class derived from CommandWithSubcommands that declares the static
// members `name`, `help` and `SUBCOMMANDS` (a list of subcommand<T>() entries).
#include <concepts>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tevik/cli/options.hpp"
#include "tevik/cli/parser.hpp"

namespace tevik::cli {

// What the host builds a subcommand with; its fields come from the class's static members.
struct SubcommandInfo {
    std::string prog; // "tevik logs view"
    std::string name;
    std::string help;
    std::optional<std::string> usage;
    std::string description;
};

class Subcommand {
public:
    explicit Subcommand(const SubcommandInfo& info);
    virtual ~Subcommand() = default;
    Subcommand(const Subcommand&) = delete;
    Subcommand& operator=(const Subcommand&) = delete;

    // Called once with the parsed command line; whatever it throws reaches the host.
    virtual void run(const Options& args) = 0;

    const SubcommandInfo& info() const { return info_; }

    ArgumentParser parser;

private:
    SubcommandInfo info_;
};

// Base of a command group; the host reads its static members (see above).
class CommandWithSubcommands {
public:
    virtual ~CommandWithSubcommands() = default;
};

struct SubcommandEntry {
    std::string name;
    std::string help;
    std::optional<std::string> usage;
    std::string description;
    // Built only when the subcommand is chosen, so one subcommand's set-up never stands in
    // another's way.
    std::function<std::unique_ptr<Subcommand>(const SubcommandInfo&)> make;
};

template <std::derived_from<Subcommand> T>
SubcommandEntry subcommand() {
    SubcommandEntry entry{std::string(T::name), std::string(T::help), std::nullopt, {}, {}};
    if constexpr (requires { T::usage; }) entry.usage = std::string(T::usage);
    if constexpr (requires { T::description; }) entry.description = std::string(T::description);
    entry.make = [](const SubcommandInfo& info) -> std::unique_ptr<Subcommand> { return std::make_unique<T>(info); };
    return entry;
}

struct CommandEntry {
    std::string name;
    std::string help;
    std::vector<SubcommandEntry> subcommands;
};

template <std::derived_from<CommandWithSubcommands> T>
CommandEntry command() {
    return {std::string(T::name), std::string(T::help),
            std::vector<SubcommandEntry>(std::begin(T::SUBCOMMANDS), std::end(T::SUBCOMMANDS))};
}

class Host {
public:
    explicit Host(std::string prog = "tevik");

    void add(CommandEntry command);
    template <std::derived_from<CommandWithSubcommands> T>
    void add() {
        add(command<T>());
    }

    // Runs one command line (`args` without the program name) and returns the exit status: 0,
    // 1 for a failure (said on `err`), 2 for a command line it cannot read, and for a command
    // that a stop signal ended (os::Stopped) 128 and the signal's number, saying nothing.
    int main(std::span<const std::string> args, std::ostream& out, std::ostream& err) const;
    // The same on the process's argv and standard streams.
    int main(int argc, const char* const* argv) const;

private:
    std::string prog_;
    std::vector<CommandEntry> commands_;
};

} // namespace tevik::cli
