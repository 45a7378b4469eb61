#pragma once
// The argument parser of one subcommand: its positional arguments and options, the parse of a
// command line into Options, and its help text.
//
// Rules, as users of well-kept command-line tools expect them:
//   --name value, --name=value, -n value, -nvalue and -n=value all give a value; short switches
//   group ("-ab"); "--" ends the options; options and positionals may interleave; a repeated option
//   keeps its last value. Long options must be spelled out in full: abbreviations are refused as
//   unrecognized arguments, so adding an option never changes what an existing command line means.
//   -h/--help is there in every parser.
#include <deque>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tevik/cli/options.hpp"
#include "tevik/py/json.hpp"

namespace tevik::cli {

// A command line the parser refuses; the host prints the usage line and the message, exit status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Argument {
public:
    enum class Kind { text, integer, store_true, store_false };

    // Names starting with '-' make an option, one name without makes a positional argument.
    explicit Argument(std::vector<std::string> names);

    // Setters, chained from ArgumentParser::add_argument.
    Argument& dest(std::string name);
    Argument& help(std::string text);
    Argument& metavar(std::string text);
    Argument& default_value(Json value);
    // The value goes through int(); text defaults are converted too when the option is absent.
    Argument& as_int();
    // A switch: no value; given it stores true (store_true) or false (store_false).
    Argument& store_true();
    Argument& store_false();
    // A positional argument that may be left out (zero or one value).
    Argument& optional();

    const std::vector<std::string>& flags() const { return flags_; }
    bool positional() const { return flags_.empty(); }
    const std::string& dest() const { return dest_; }
    const std::string& help() const { return help_; }
    Kind kind() const { return kind_; }
    bool takes_value() const { return kind_ == Kind::text || kind_ == Kind::integer; }
    bool is_optional() const { return optional_; }
    // The default when none was set: false for store_true, true for store_false, else null.
    Json default_value() const;
    // The placeholder shown for the value: the metavar, else the dest (upper-cased for options).
    std::string shown_metavar() const;
    // How errors name the argument: "-p/--port", or the positional's placeholder.
    std::string display_name() const;
    // "-p PORT, --port PORT" as the help lists it.
    std::string invocation() const;

private:
    std::vector<std::string> flags_;
    std::string dest_;
    std::string help_;
    std::optional<std::string> metavar_;
    std::optional<Json> default_;
    Kind kind_ = Kind::text;
    bool optional_ = false;
};

class ArgumentParser {
public:
    // `usage` replaces the generated usage line; "{prog}" in it becomes `prog`.
    ArgumentParser(std::string prog, std::optional<std::string> usage = std::nullopt, std::string description = {});

    // add_argument("archive"), add_argument("-p", "--port"): defines and returns the argument for
    // further setting. A name defined twice is a programming error (std::logic_error).
    template <class... Names>
    Argument& add_argument(std::string first, Names&&... rest) {
        return add({std::move(first), std::string(std::forward<Names>(rest))...});
    }

    struct Parsed {
        Options options;
        bool help = false; // -h/--help came before anything wrong; options are then incomplete
    };
    // UsageError for a command line the definitions refuse.
    Parsed parse(std::span<const std::string> args) const;

    const std::string& prog() const { return prog_; }
    // For a terminal `width` columns wide; both end with a line break.
    std::string format_usage(int width) const;
    std::string format_help(int width) const;

private:
    Argument& add(std::vector<std::string> names);
    const Argument* find_flag(std::string_view flag) const;

    std::string prog_;
    std::optional<std::string> usage_;
    std::string description_;
    std::deque<Argument> arguments_; // stable addresses for the chained setters
};

} // namespace tevik::cli
