/*
 * Runs a two-level command line: the host offers its registered commands, then the chosen
 * command's subcommands, builds only the chosen subcommand, has its parser read the remaining
 * arguments and runs it. Level holds one level's choices and writes its help, usage and errors;
 * its choose either returns the status to end with or sets the index of the choice. Host::main
 * turns every outcome of building, parsing and running into an exit status: 0, 1, 2, or the status
 * a stop signal asks for.
 */
#include "tevik/cli/base.hpp"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "tevik/cli/help.hpp"
#include "tevik/os/stopsignals.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/value.hpp"

namespace tevik::cli {

namespace {

// Exit statuses: 2 for a command line that cannot be read, 1 for a command that failed.
constexpr int kUsageError = 2;
constexpr int kFailed = 1;

bool is_help_flag(std::string_view text) { return text == "-h" || text == "--help"; }

// One level of the command tree: "tevik" choosing a command, or "tevik logs" choosing a subcommand.
struct Level {
    std::string prog;
    std::string help;        // shown under the usage line
    std::string choice_word; // "command" or "subcommand"
    std::vector<std::pair<std::string, std::string>> choices;

    std::string usage(int width) const {
        // The usage text is kept two columns narrower than the terminal and never narrower than
        // 20, so a very narrow terminal still gets readable lines.
        return usage_line(prog, {"[-h]", "<" + choice_word + ">", "..."}, std::max(width - 2, 20));
    }

    std::string format_help(int width) const {
        const int text_width = std::max(width - 2, 20);
        std::string out = usage(width);
        if (!help.empty()) {
            out += "\n";
            for (const auto& line : wrap(help, text_width)) out += line + "\n";
        }
        out += entry_sections(
            {{choice_word + "s", choices}, {"options", {{"-h, --help", "show this help message and exit"}}}},
            text_width);
        return out;
    }

    int usage_error(std::ostream& err, int width, const std::string& message) const {
        err << usage(width) << prog << ": error: " << message << "\n";
        return kUsageError;
    }

    // Where the choice is, or a usage error; `index` is set when the command line goes on.
    std::optional<int> choose(std::span<const std::string> args, std::ostream& out, std::ostream& err, int width,
                              std::size_t& index) const {
        // No arguments at this level is a usage error (status 2), e.g. plain "tevik" reports that
        // a command is required.
        if (args.empty()) return usage_error(err, width, "the following arguments are required: " + choice_word);
        if (is_help_flag(args.front())) {
            out << format_help(width);
            return 0;
        }
        // A lone "-" is not treated as an option, so it falls through to the choice lookup and is
        // reported as an invalid choice rather than an unrecognized argument.
        if (args.front().starts_with('-') && args.front() != "-")
            return usage_error(err, width, "unrecognized arguments: " + args.front());
        auto found = std::find_if(choices.begin(), choices.end(),
                                  [&](const auto& choice) { return choice.first == args.front(); });
        if (found == choices.end()) {
            std::string names;
            // The choices are listed in registration order, each quoted by repr_text, e.g.
            // "(choose from 'logs')".
            for (const auto& choice : choices) names += (names.empty() ? "" : ", ") + py::repr_text(choice.first);
            return usage_error(err, width,
                               "argument " + choice_word + ": invalid choice: " + py::repr_text(args.front()) +
                                   " (choose from " + names + ")");
        }
        // The index is a position in `choices`, which the caller fills in the same order as its
        // own list, so the caller can index that list directly.
        index = static_cast<std::size_t>(found - choices.begin());
        return std::nullopt;
    }
};

// "tevik: error: ..." text: a general failure by its text, a named kind with its kind.
std::string failure_text(const std::exception& error) {
    // A py::Exception of a named kind is written through describe; a plain "Exception" and every
    // other std::exception is written by its what() text alone.
    if (auto* own = dynamic_cast<const py::Exception*>(&error); own && std::string_view(own->kind()) != "Exception")
        return py::describe(error);
    return error.what();
}

} // namespace

Subcommand::Subcommand(const SubcommandInfo& info) : parser(info.prog, info.usage, info.description), info_(info) {}

Host::Host(std::string prog) : prog_(std::move(prog)) {}

// Names must be unique because choose stops at the first match; registration order is also the
// order in which commands appear in help.
void Host::add(CommandEntry command) {
    auto same = [&](const CommandEntry& other) { return other.name == command.name; };
    if (std::any_of(commands_.begin(), commands_.end(), same))
        throw std::logic_error("command " + command.name + " is registered twice");
    commands_.push_back(std::move(command));
}

int Host::main(std::span<const std::string> args, std::ostream& out, std::ostream& err) const {
    const int width = terminal_width();

    // The top level is rebuilt from commands_ on each call, so commands added later are offered
    // too.
    Level top{prog_, {}, "command", {}};
    for (const auto& command : commands_) top.choices.emplace_back(command.name, command.help);
    std::size_t chosen = 0;
    // A returned status (0 after help, 2 after a usage error) ends the run; otherwise `chosen`
    // holds the command's index. The same variable is reused for the subcommand index below.
    if (auto status = top.choose(args, out, err, width, chosen)) return *status;
    const CommandEntry& command = commands_[chosen];

    Level group{prog_ + " " + command.name, command.help, "subcommand", {}};
    for (const auto& entry : command.subcommands) group.choices.emplace_back(entry.name, entry.help);
    // The subcommand level reads the arguments after the command name, and the subcommand's parser
    // reads those after both names (subspan(2)).
    if (auto status = group.choose(args.subspan(1), out, err, width, chosen)) return *status;
    const SubcommandEntry& entry = command.subcommands[chosen];

    // The subcommand's prog joins all three words, e.g. "tevik logs view", and is used in its
    // usage and error lines.
    const SubcommandInfo info{group.prog + " " + entry.name, entry.name, entry.help, entry.usage, entry.description};
    std::unique_ptr<Subcommand> subcommand;
    try {
        // The subcommand is built inside the try, so a failing constructor is reported like any
        // other failure instead of escaping main.
        subcommand = entry.make(info);
        auto parsed = subcommand->parser.parse(args.subspan(2));
        if (parsed.help) {
            out << subcommand->parser.format_help(width);
            return 0;
        }
        subcommand->run(parsed.options);
        return 0;
    } catch (const os::Stopped& stop) {
        // A stop signal ended the command's start: nothing to say, and the signal's status.
        return stop.exit_status();
    } catch (const UsageError& error) {
        // `subcommand` is still null when make() threw, so the usage line is printed only when a
        // parser exists.
        if (subcommand) err << subcommand->parser.format_usage(width);
        err << info.prog << ": error: " << error.what() << "\n";
        return kUsageError;
    } catch (const std::exception& error) {
        // General failures carry the program name rather than the subcommand's prog, unlike usage
        // errors.
        err << prog_ << ": error: " << failure_text(error) << "\n";
        return kFailed;
    } catch (...) {
        // No command ends on an uncaught exception, whatever a library throws.
        err << prog_ << ": error: unknown failure\n";
        return kFailed;
    }
}

int Host::main(int argc, const char* const* argv) const {
    // Drops argv[0]; std::min(argc, 1) keeps the range valid when argc is 0.
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    return main(args, std::cout, std::cerr);
}

} // namespace tevik::cli
