/*
 * Checks ArgumentParser on command lines, help and usage text. viewer_parser builds a parser
 * holding every kind of argument a subcommand declares, and a table-driven test either compares
 * chosen fields of the parsed options or expects a UsageError with an exact text. Further tests
 * cover where help stops parsing, integer defaults given as text, naming of missing positionals,
 * definitions refused at declaration time with std::logic_error, the typed lookups of Options, and
 * the wrapping of help and usage to a given width.
 */
#include "tevik/cli/parser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "support/failure.hpp"
#include "tevik/py/errors.hpp"

namespace tevik::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The kinds of arguments a subcommand declares: an optional positional with a metavar, switches
// both ways, text options with and without defaults, an integer option with a short name.
ArgumentParser viewer_parser() {
    // The arguments are the program path, a usage template whose {prog} is replaced, and a
    // description whose layout is kept as written.
    ArgumentParser parser(
        "tevik logs view", "{prog} [archive] [options]",
        "\nOpens archive zip files.\n\nExamples:\n    # the newest archive\n    $ tevik logs view --latest\n    ");
    parser.add_argument("archive").optional().metavar("[archive/runinfo_dir]").help("Archive zip file to open. ");
    // The dest comes from the long name, so the value is stored as "latest", with false as its
    // default.
    parser.add_argument("-l", "--latest").store_true().help("Open the last archive file.");
    parser.add_argument("--host")
        .default_value("localhost")
        .metavar("[host]")
        .help("Host interface to bind to.\nDefault to: localhost");
    // The short name takes its value separately, attached ("-p8080"), after "=", or after bundled
    // switches ("-lp 9").
    parser.add_argument("-p", "--port").as_int().default_value(0).metavar("[port]").help("Interface port to bind to.");
    // There is no default, so the value is null unless given, and has() reports it as absent.
    parser.add_argument("--hostname").metavar("[hostname]").help("Displayed hostname.");
    parser.add_argument("--no-browser").dest("open_browser").store_false().help("Do not open a browser.");
    // The empty default is still a value: has("job_uid") is true even when the option is not
    // given.
    parser.add_argument("--job-uid").default_value("").help("Specify job_uid.");
    return parser;
}

struct ParseCase {
    std::vector<std::string> args;
    // Only the listed fields are compared; any others may hold anything.
    Json expected;     // the fields that must hold these values
    // An empty text means the parse must succeed.
    std::string error; // else the usage error's text
};

TEST(ArgumentParser, ParsesCommandLines) {
    // A negative number after an option is taken as its value, a repeated option keeps its last
    // value, "--" makes what follows positional, a lone "-" is positional, prefixes are not
    // accepted as abbreviations, and switches refuse values given either after "=" or attached, as
    // in "-lq".
    const ParseCase cases[] = {
        {{},
         {{"archive", nullptr},
          {"latest", false},
          {"host", "localhost"},
          {"port", 0},
          {"hostname", nullptr},
          {"open_browser", true},
          {"job_uid", ""}},
         ""},
        {{"a.zip"}, {{"archive", "a.zip"}}, ""},
        {{"--latest", "--no-browser"}, {{"latest", true}, {"open_browser", false}}, ""},
        {{"--port", "8080"}, {{"port", 8080}}, ""},
        {{"--port=8080"}, {{"port", 8080}}, ""},
        {{"-p", "8080"}, {{"port", 8080}}, ""},
        {{"-p8080"}, {{"port", 8080}}, ""},
        {{"-p=8080"}, {{"port", 8080}}, ""},
        {{"--port", "-1"}, {{"port", -1}}, ""}, // a negative number is a value, not an option
        {{"-lp", "9"}, {{"latest", true}, {"port", 9}}, ""},
        {{"--host="}, {{"host", ""}}, ""},
        {{"--host", "a", "--host", "b"}, {{"host", "b"}}, ""},
        {{"--host", "a=b"}, {{"host", "a=b"}}, ""},
        {{"a.zip", "--latest"}, {{"archive", "a.zip"}, {"latest", true}}, ""},
        {{"--", "--latest"}, {{"archive", "--latest"}, {"latest", false}}, ""},
        {{"-"}, {{"archive", "-"}}, ""},
        {{"--port", "abc"}, {}, "argument -p/--port: invalid int value: 'abc'"},
        {{"--port="}, {}, "argument -p/--port: invalid int value: ''"},
        {{"--port", "1.5"}, {}, "argument -p/--port: invalid int value: '1.5'"},
        {{"--port"}, {}, "argument -p/--port: expected one argument"},
        {{"--host", "--latest"}, {}, "argument --host: expected one argument"},
        {{"--host", "--"}, {}, "argument --host: expected one argument"},
        {{"--bogus", "a.zip"}, {}, "unrecognized arguments: --bogus"},
        {{"a.zip", "b.zip", "-x"}, {}, "unrecognized arguments: b.zip -x"},
        {{"--lat"}, {}, "unrecognized arguments: --lat"}, // no abbreviations
        {{"--latest=yes"}, {}, "argument -l/--latest: ignored explicit argument 'yes'"},
        {{"-lq"}, {}, "argument -l/--latest: ignored explicit argument 'q'"},
    };
    // One parser serves every case, so parsing must leave it unchanged.
    const auto parser = viewer_parser();
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        if (!c.error.empty()) {
            EXPECT_FAILS_WITH(parser.parse(c.args), UsageError, c.error);
            continue;
        }
        auto parsed = parser.parse(c.args);
        EXPECT_FALSE(parsed.help);
        // Each expected dest is looked up in the parsed options; the dest is streamed as well so a
        // mismatch names its field.
        for (const auto& [dest, value] : c.expected.items()) EXPECT_EQ(parsed.options.get(dest), value) << dest;
    }
}

TEST(ArgumentParser, HelpStopsParsingWhereItStands) {
    const auto parser = viewer_parser();
    // Once help is seen, the rest is not parsed: "abc" after it never reaches the int conversion.
    EXPECT_TRUE(parser.parse(std::vector<std::string>{"-h", "--port", "abc"}).help);
    EXPECT_TRUE(parser.parse(std::vector<std::string>{"a.zip", "--help"}).help);
    // Here the bad value comes first, so the error is raised before "-h" is reached.
    EXPECT_THROW(parser.parse(std::vector<std::string>{"--port", "abc", "-h"}), UsageError);
    // After "--" it is an archive named --help.
    auto parsed = parser.parse(std::vector<std::string>{"--", "--help"});
    EXPECT_FALSE(parsed.help);
    EXPECT_EQ(parsed.options.get_str("archive"), "--help");
}

// A text default is converted only when the default is actually used.
TEST(ArgumentParser, TextDefaultsOfIntegerOptionsAreConvertedOnlyWhenUsed) {
    // A default read from the configuration store arrives as text.
    ArgumentParser parser("prog");
    parser.add_argument("--port").as_int().default_value("8080");
    EXPECT_EQ(parser.parse({}).options.get_int("port"), 8080);

    ArgumentParser broken("prog");
    broken.add_argument("--port").as_int().default_value("eighty");
    // A given value overrides the unconvertible default without error.
    EXPECT_EQ(broken.parse(std::vector<std::string>{"--port", "1"}).options.get_int("port"), 1);
    // With nothing given, the bad default fails as the option's own invalid value would, naming
    // "--port".
    EXPECT_FAILS_WITH(broken.parse({}), UsageError, "argument --port: invalid int value: 'eighty'");
}

TEST(ArgumentParser, RequiredPositionalsAreNamedWhenMissing) {
    ArgumentParser parser("prog");
    parser.add_argument("source");
    parser.add_argument("target").metavar("DEST");
    parser.add_argument("extra").optional();
    // The missing positionals are named in declaration order, using the metavar where one is set,
    // so "target" shows as DEST.
    EXPECT_FAILS_WITH(parser.parse({}), UsageError, "the following arguments are required: source, DEST");
    auto parsed = parser.parse(std::vector<std::string>{"a", "b"}).options;
    EXPECT_EQ(parsed.get_str("target"), "b");
    // An optional positional with no default is absent, not null-valued.
    EXPECT_FALSE(parsed.has("extra"));
}

// Each of these is refused when it is declared: a long name already in use, the reserved -h, a
// short name longer than one letter, "=" in a name, a positional name mixed with an option name,
// and a switch action on a positional.
TEST(ArgumentParser, RefusesDefinitionsThatCannotWork) {
    ArgumentParser parser("prog");
    parser.add_argument("-p", "--port");
    EXPECT_THROW(parser.add_argument("--port"), std::logic_error);
    EXPECT_THROW(parser.add_argument("-h"), std::logic_error);
    EXPECT_THROW(parser.add_argument("-ab"), std::logic_error);
    EXPECT_THROW(parser.add_argument("--x=y"), std::logic_error);
    EXPECT_THROW(parser.add_argument("name", "--name"), std::logic_error);
    EXPECT_THROW(parser.add_argument("name").store_true(), std::logic_error);
}

TEST(Options, TypedLookupsRefuseTheWrongKind) {
    auto options = viewer_parser().parse(std::vector<std::string>{"--port", "7"}).options;
    EXPECT_EQ(options.get_int("port"), 7);
    // The option has no default and was not given, so the text lookup returns nullopt rather than
    // throwing.
    EXPECT_EQ(options.get_str("hostname"), std::nullopt);
    EXPECT_FALSE(options.has("hostname"));
    EXPECT_TRUE(options.has("job_uid")); // the empty text is a value
    EXPECT_TRUE(options.get_bool("open_browser"));
    // Typed lookups throw TypeError when the stored kind differs, while get throws KeyError for a
    // name that is not a dest.
    EXPECT_THROW(options.get_str("port"), py::TypeError);
    EXPECT_THROW(options.get_int("host"), py::TypeError);
    EXPECT_THROW(options.get_bool("host"), py::TypeError);
    EXPECT_THROW(options.get("no_browser"), py::KeyError); // the dest, not the flag
}

TEST(ArgumentParser, HelpShowsUsageDescriptionArgumentsAndWrapsToTheWidth) {
    // Help is formatted at an explicit width of 80 instead of the terminal's.
    const std::string help = viewer_parser().format_help(80);
    EXPECT_TRUE(help.starts_with("usage: tevik logs view [archive] [options]\n\nOpens archive zip files.\n"));
    // The description keeps its layout; help texts are reflowed.
    EXPECT_THAT(help, HasSubstr("\nExamples:\n    # the newest archive\n    $ tevik logs view --latest\n\n"));
    EXPECT_THAT(help, HasSubstr("positional arguments:\n  [archive/runinfo_dir]\n"));
    EXPECT_THAT(help, HasSubstr("  -h, --help            show this help message and exit\n"));
    EXPECT_THAT(help, HasSubstr("  -l, --latest          Open the last archive file.\n"));
    // The option text is too wide for the 24-column label area, so its help starts on the next
    // line, indented 24 spaces.
    EXPECT_THAT(help, HasSubstr("  -p [port], --port [port]\n                        Interface port to bind to.\n"));
    EXPECT_THAT(help, HasSubstr("Host interface to bind to. Default to: localhost\n"));
    // With no metavar, the value is shown as the dest in capitals.
    EXPECT_THAT(help, HasSubstr("  --job-uid JOB_UID     Specify job_uid.\n"));
    EXPECT_THAT(help, Not(HasSubstr("{prog}")));

    const std::string narrow = viewer_parser().format_help(40);
    // At width 40 the help text is reflowed within the 24-space indent.
    EXPECT_THAT(narrow, HasSubstr("  --host [host]         Host interface\n"
                                  "                        to bind to.\n"));
    // Beyond the usage line, which the subcommand wrote itself.
    std::istringstream lines(narrow.substr(narrow.find('\n') + 1));
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 40u) << line;
}

TEST(ArgumentParser, GeneratesAUsageLineWhenNoneIsGiven) {
    ArgumentParser parser("tevik logs list");
    parser.add_argument("-v", "--verbose").store_true();
    parser.add_argument("--limit").as_int().metavar("N");
    parser.add_argument("first");
    parser.add_argument("rest").optional();
    // The generated usage lists -h first, then the options in declaration order, then the
    // positionals, with an optional one in brackets.
    EXPECT_EQ(parser.format_usage(80), "usage: tevik logs list [-h] [-v] [--limit N] first [rest]\n");
    // Too wide: continues under the first item, two columns short of the terminal's edge.
    EXPECT_EQ(parser.format_usage(40),
              "usage: tevik logs list [-h] [-v]\n"
              "                       [--limit N]\n"
              "                       first [rest]\n");
}

} // namespace
} // namespace tevik::cli
