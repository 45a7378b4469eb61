/*
 * Implements the argument parser. Argument checks its names and derives its dest when it is built,
 * and its setters are chained off the reference that ArgumentParser::add returns. parse reads the
 * tokens in one pass. It first sets every dest to its default, sends non-option tokens to the
 * positionals in definition order, resolves options through find_flag, and collects unknown tokens
 * as extras. After the pass it reports missing positionals before extras, then converts integer
 * defaults that are text. format_usage and format_help build the usage line and the sectioned
 * help, with the built-in -h listed ahead of the defined options.
 */
#include "tevik/cli/parser.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "tevik/cli/help.hpp"
#include "tevik/py/convert.hpp"
#include "tevik/py/errors.hpp"
#include "tevik/py/value.hpp"

namespace tevik::cli {

namespace {

// The help line for -h/--help. No Argument defines that option, so format_help adds this entry
// itself.
constexpr std::string_view kHelpText = "show this help message and exit";

bool is_help_flag(std::string_view text) { return text == "-h" || text == "--help"; }

// "-1" and "-.5" are values, not options: no option here is spelled like a number.
bool looks_negative_number(std::string_view text) {
    // A lone "-" is neither a number nor an option, so looks_like_option treats it as a value.
    if (text.size() < 2 || text[0] != '-') return false;
    std::string_view rest = text.substr(1);
    auto dot = rest.find('.');
    auto digits = [](std::string_view part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // With no dot, every character after the dash must be a digit: "-12" is a number, "-1x" is
    // not.
    if (dot == std::string_view::npos) return digits(rest);
    // all_of is true on an empty part, so "-.5" counts as a number, while "-5." and "-." do not,
    // because at least one digit must follow the dot.
    return digits(rest.substr(0, dot)) && rest.size() > dot + 1 && digits(rest.substr(dot + 1));
}

// An option starts with '-', is longer than one character and is not a negative number, so "-1"
// stays a value for a positional or an option.
bool looks_like_option(std::string_view text) {
    return text.size() > 1 && text[0] == '-' && !looks_negative_number(text);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so text from `to` is never scanned again, even
    // when `to` contains `from`.
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

// The description keeps its own line breaks and indentation (it holds examples); only the
// blank lines around it and the blanks ending its lines go.
std::string tidy_description(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // `<=` makes a trailing "\n" produce one last empty line, and empty text produce one empty
    // line; the trimming below drops both.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        // Only trailing blanks are stripped, including the '\r' of CRLF text; leading indentation
        // stays.
        std::string line(text.substr(start, end - start));
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    while (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    // Each kept line gets its own "\n", so a non-empty result ends with a line break, and a blank
    // description gives "", which format_help skips.
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

} // namespace

// ---- Argument ---------------------------------------------------------------------------------

Argument::Argument(std::vector<std::string> names) {
    // A name list must not be empty.
    if (names.empty()) throw std::logic_error("an argument needs a name");
    // The first name decides whether this is an option or a positional, and every other name must
    // agree with it.
    const bool option = names.front().starts_with('-');
    for (const auto& name : names) {
        // Every name must be non-empty, and none may hold '=' because parse splits inline values
        // at it. Option names must be at least two characters, and a single-dash name must be
        // exactly two, like "-p".
        if (name.empty() || name.starts_with('-') != option || (option && name.size() < 2) ||
            (option && !name.starts_with("--") && name.size() != 2) || name.find('=') != std::string::npos)
            throw std::logic_error("bad argument name '" + name + "'");
    }
    if (!option) {
        if (names.size() != 1) throw std::logic_error("a positional argument has one name");
        // A positional's dest is its name as written, with dashes left in place.
        dest_ = names.front();
        return;
    }
    flags_ = std::move(names);
    // The dest comes from the first long flag, else from the first short flag, with dashes turned
    // into underscores: ("-p", "--server-port") gives "server_port", and ("-v") gives "v".
    auto chosen = std::find_if(flags_.begin(), flags_.end(), [](const auto& f) { return f.starts_with("--"); });
    std::string base = chosen != flags_.end() ? chosen->substr(2) : flags_.front().substr(1);
    std::replace(base.begin(), base.end(), '-', '_');
    dest_ = base;
}

Argument& Argument::dest(std::string name) {
    dest_ = std::move(name);
    return *this;
}

Argument& Argument::help(std::string text) {
    help_ = std::move(text);
    return *this;
}

Argument& Argument::metavar(std::string text) {
    metavar_ = std::move(text);
    return *this;
}

Argument& Argument::default_value(Json value) {
    default_ = std::move(value);
    return *this;
}

Argument& Argument::as_int() {
    kind_ = Kind::integer;
    return *this;
}

Argument& Argument::store_true() {
    // Only options can be switches, because a positional always consumes a token.
    if (positional()) throw std::logic_error("a positional argument cannot be a switch");
    kind_ = Kind::store_true;
    return *this;
}

Argument& Argument::store_false() {
    if (positional()) throw std::logic_error("a positional argument cannot be a switch");
    kind_ = Kind::store_false;
    return *this;
}

Argument& Argument::optional() {
    // Only positionals can be marked optional.
    if (!positional()) throw std::logic_error("options are optional already");
    optional_ = true;
    return *this;
}

Json Argument::default_value() const {
    // An explicit default wins, even for a switch. Otherwise a switch defaults to the opposite of
    // the value it stores when given.
    if (default_) return *default_;
    if (kind_ == Kind::store_true) return false;
    if (kind_ == Kind::store_false) return true;
    return nullptr;
}

std::string Argument::shown_metavar() const {
    if (metavar_) return *metavar_;
    if (positional()) return dest_;
    // Options show their dest upper-cased, so "server_port" appears as SERVER_PORT; positionals
    // keep the dest as it is.
    std::string upper = dest_;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper;
}

std::string Argument::display_name() const {
    if (positional()) return shown_metavar();
    std::string out;
    // The flags are joined with '/' in definition order, for example "-p/--port".
    for (const auto& flag : flags_) out += (out.empty() ? "" : "/") + flag;
    return out;
}

std::string Argument::invocation() const {
    if (positional()) return shown_metavar();
    std::string out;
    for (const auto& flag : flags_) {
        if (!out.empty()) out += ", ";
        out += flag;
        // The placeholder follows every flag of a value-taking option ("-p PORT, --port PORT");
        // switches list bare flags.
        if (takes_value()) out += " " + shown_metavar();
    }
    return out;
}

// ---- ArgumentParser ---------------------------------------------------------------------------

ArgumentParser::ArgumentParser(std::string prog, std::optional<std::string> usage, std::string description)
    : prog_(std::move(prog)), usage_(std::move(usage)), description_(std::move(description)) {}

Argument& ArgumentParser::add(std::vector<std::string> names) {
    // The Argument constructor validates the names first, so a badly formed name throws before the
    // duplicate checks.
    Argument argument(std::move(names));
    for (const auto& flag : argument.flags()) {
        // -h and --help are reserved even though no Argument holds them.
        if (is_help_flag(flag) || find_flag(flag)) throw std::logic_error("option " + flag + " is defined twice");
    }
    // Only positionals are compared by dest; option dests are not checked here.
    for (const auto& other : arguments_) {
        if (argument.positional() && other.positional() && other.dest() == argument.dest())
            throw std::logic_error("positional argument " + argument.dest() + " is defined twice");
    }
    arguments_.push_back(std::move(argument));
    // The storage is a deque, so push_back leaves earlier elements in place and the returned
    // reference stays valid while later arguments are added.
    return arguments_.back();
}

// Only exact matches are found, so an abbreviated long option is never resolved.
const Argument* ArgumentParser::find_flag(std::string_view flag) const {
    for (const auto& argument : arguments_) {
        const auto& flags = argument.flags();
        if (std::find(flags.begin(), flags.end(), flag) != flags.end()) return &argument;
    }
    return nullptr;
}

ArgumentParser::Parsed ArgumentParser::parse(std::span<const std::string> args) const {
    Parsed parsed;
    // Every dest is seeded with its default, so Options holds every dest even when it is absent.
    // Later sets overwrite it, which is why a repeated option keeps its last value.
    for (const auto& argument : arguments_) parsed.options.set(argument.dest(), argument.default_value());

    std::set<std::string> given;
    // Integer arguments go through py::int_from_text, and a failure there becomes a UsageError
    // quoting the text. Recording the dest in `given` keeps the final default pass from converting
    // it again.
    auto store = [&](const Argument& argument, const std::string& value) {
        if (argument.kind() == Argument::Kind::integer) {
            try {
                parsed.options.set(argument.dest(), py::int_from_text(value));
            } catch (const py::Exception&) {
                throw UsageError("argument " + argument.display_name() +
                                 ": invalid int value: " + py::repr_text(value));
            }
        } else {
            parsed.options.set(argument.dest(), value);
        }
        given.insert(argument.dest());
    };
    auto flip = [&](const Argument& argument) {
        // A store_true switch sets true and a store_false switch sets false.
        parsed.options.set(argument.dest(), argument.kind() == Argument::Kind::store_true);
        given.insert(argument.dest());
    };
    auto expected_value = [](const Argument& argument) {
        return UsageError("argument " + argument.display_name() + ": expected one argument");
    };

    std::vector<const Argument*> positionals;
    for (const auto& argument : arguments_) {
        if (argument.positional()) positionals.push_back(&argument);
    }
    std::size_t next_positional = 0;
    std::vector<std::string> extras;
    bool options_ended = false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& token = args[i];
        // Only the first "--" ends the options; every later "--" is a plain value.
        if (!options_ended && token == "--") {
            options_ended = true;
            continue;
        }
        if (options_ended || !looks_like_option(token)) {
            // Positional slots are filled one token at a time in definition order. Once they are
            // full, further values become extras and are reported after the loop.
            if (next_positional < positionals.size())
                store(*positionals[next_positional++], token);
            else
                extras.push_back(token);
            continue;
        }

        // Split into the flag and a value given in the same token, if any.
        std::string flag = token;
        std::optional<std::string> inline_value;
        // A long token splits at its first '=': "--port=8080" gives flag "--port" and value
        // "8080", and "--port=" gives an empty value.
        if (token.starts_with("--")) {
            auto eq = token.find('=');
            if (eq != std::string::npos) {
                flag = token.substr(0, eq);
                inline_value = token.substr(eq + 1);
            }
        } else if (token.size() > 2 && !find_flag(token)) {
            // A short token longer than two characters is split after the flag letter: "-p8080"
            // gives "-p" with "8080".
            flag = token.substr(0, 2);
            inline_value = token.substr(2);
        }

        // Help returns at once, so later tokens, the missing-positional check and the extras check
        // are all skipped. "--help=x" is not help; it falls through and ends up as an extra.
        if (is_help_flag(flag) && !inline_value) {
            parsed.help = true;
            return parsed;
        }
        const Argument* argument = find_flag(flag);
        if (!argument) {
            // Unknown flags are set aside rather than thrown, so a later -h still wins and missing
            // positionals are reported before them.
            extras.push_back(token);
            continue;
        }

        if (argument->takes_value()) {
            if (inline_value) {
                // "-p=8080" means 8080, as "--port=8080" does.
                if (!token.starts_with("--") && inline_value->starts_with('=')) inline_value->erase(0, 1);
                store(*argument, *inline_value);
            } else if (i + 1 < args.size() && !looks_like_option(args[i + 1]) && args[i + 1] != "--") {
                store(*argument, args[++i]);
            } else {
                throw expected_value(*argument);
            }
            continue;
        }

        if (!inline_value) {
            flip(*argument);
            continue;
        }
        // A long switch given a value, such as "--verbose=1", is refused with the value quoted.
        if (token.starts_with("--"))
            throw UsageError("argument " + argument->display_name() + ": ignored explicit argument " +
                             py::repr_text(*inline_value));
        // Grouped short switches: "-ab" is "-a -b"; a value option may end the group ("-abp80").
        flip(*argument);
        std::string rest = *inline_value;
        while (!rest.empty()) {
            std::string next = "-" + rest.substr(0, 1);
            rest.erase(0, 1);
            // "-h" inside a group asks for help just as on its own.
            if (next == "-h") {
                parsed.help = true;
                return parsed;
            }
            const Argument* grouped = find_flag(next);
            if (!grouped)
                throw UsageError("argument " + argument->display_name() + ": ignored explicit argument " +
                                 py::repr_text(next.substr(1) + rest));
            if (grouped->takes_value()) {
                if (!rest.empty())
                    store(*grouped, rest.starts_with('=') ? rest.substr(1) : rest);
                else if (i + 1 < args.size() && !looks_like_option(args[i + 1]) && args[i + 1] != "--")
                    store(*grouped, args[++i]);
                else
                    throw expected_value(*grouped);
                // The rest of the group has been used as the value, so no letters remain to read
                // as switches.
                break;
            }
            flip(*grouped);
            // Tracking the last switch lets an error name the switch just before the unknown
            // letter.
            argument = grouped;
        }
    }

    std::vector<std::string> missing;
    // Only the positionals that received no token and are not optional count as missing. For
    // example, with positionals "archive" and an optional "dest" and no tokens, the error is "the
    // following arguments are required: archive".
    for (std::size_t p = next_positional; p < positionals.size(); ++p) {
        if (!positionals[p]->is_optional()) missing.push_back(positionals[p]->display_name());
    }
    if (!missing.empty()) {
        std::string names;
        for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
        throw UsageError("the following arguments are required: " + names);
    }
    if (!extras.empty()) {
        std::string joined;
        // Extras are reported in the order they appeared, joined with spaces.
        for (const auto& extra : extras) joined += (joined.empty() ? "" : " ") + extra;
        throw UsageError("unrecognized arguments: " + joined);
    }

    // Defaults written as text (say from the configuration store) get the same conversion as
    // a value typed on the command line.
    for (const auto& argument : arguments_) {
        // Only integer arguments left unset are converted, and only when their default is text.
        // Bad default text therefore raises the same UsageError as bad typed text, while numeric
        // and null defaults stay as they are.
        if (argument.kind() == Argument::Kind::integer && !given.contains(argument.dest())) {
            const Json& value = parsed.options.get(argument.dest());
            if (value.is_string()) store(argument, value.get<std::string>());
        }
    }
    return parsed;
}

std::string ArgumentParser::format_usage(int width) const {
    // A custom usage replaces the generated one entirely; only "{prog}" inside it is substituted.
    if (usage_) return "usage: " + replace_all(*usage_, "{prog}", prog_) + "\n";
    // The generated line lists [-h] first, then each option by its first flag in brackets, then
    // the positionals, with optional ones bracketed.
    std::vector<std::string> items{"[-h]"};
    for (const auto& argument : arguments_) {
        if (argument.positional()) continue;
        std::string item = argument.flags().front();
        if (argument.takes_value()) item += " " + argument.shown_metavar();
        items.push_back("[" + item + "]");
    }
    for (const auto& argument : arguments_) {
        if (argument.positional())
            items.push_back(argument.is_optional() ? "[" + argument.shown_metavar() + "]" : argument.shown_metavar());
    }
    // Two columns are kept free, with a floor of 20: a width of 80 gives 78, and a width of 10
    // gives 20.
    return usage_line(prog_, items, std::max(width - 2, 20));
}

std::string ArgumentParser::format_help(int width) const {
    const int text_width = std::max(width - 2, 20);
    std::string out = format_usage(width);
    std::string description = tidy_description(description_);
    if (!description.empty()) out += "\n" + description;

    EntrySection positionals{"positional arguments", {}};
    // The -h entry always leads the options section, ahead of the defined options.
    EntrySection options{"options", {{"-h, --help", std::string(kHelpText)}}};
    for (const auto& argument : arguments_)
        (argument.positional() ? positionals : options).entries.emplace_back(argument.invocation(), argument.help());
    out += entry_sections({positionals, options}, text_width);
    return out;
}

} // namespace tevik::cli
