/*
 * Tests the ANSI colour palette and the two formatters that colour log messages. Palette,
 * FgColour, BgColour and Style each build escape text through paint, mix and apply, and each also
 * offers a member table and a lookup by name. ColouredLogLevelFormatter and ColourizingFormatter
 * write a "coloured_message" entry into a record's extra fields, which a format template can then
 * use. Expected texts are written with "ESC" in place of the escape byte, and esc() turns them
 * back before each comparison.
 */
#include "tevik/log/colour.hpp"

#include <gtest/gtest.h>

#include "support/failure.hpp"
#include "tevik/logging/logging.hpp"
#include "tevik/py/errors.hpp"

namespace tevik::log {
namespace {

// "\x1b[31m" reads as "ESC[31m" in these tables.
std::string esc(std::string text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Each "ESC" becomes byte 0x1b and the index skips two more characters, because the loop's
        // own increment adds the third. For example, "ESC[0m" becomes "\x1b[0m".
        if (text.compare(i, 3, "ESC") == 0) {
            out += '\x1b';
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

TEST(Palette, PaintMixAndApply) {
    // An empty optional, which paint and mix skip wherever it appears in the list.
    const std::optional<Palette> none;
    struct Case {
        std::string got;
        const char* expected;
    };
    // Codes come out in the order given. The closing "ESC[0mESC[39m" is added after the text
    // whenever at least one code is present. An empty or all-empty list returns the bare text, and
    // mix returns only the codes, with no text and no closing part.
    const Case cases[] = {
        {Palette::paint("abc", {Style::BOLD, FgColour::RED}), "ESC[1mESC[31mabcESC[0mESC[39m"},
        {Palette::paint("abc", {FgColour::RED, BgColour::WHITE, Style::BOLD}), "ESC[31mESC[47mESC[1mabcESC[0mESC[39m"},
        {Palette::paint("abc", {}), "abc"},
        {Palette::paint("abc", {none, none}), "abc"},
        {Palette::paint("", {FgColour::GREEN}), "ESC[32mESC[0mESC[39m"},
        {Palette::paint("x", {none, FgColour::BLUE, none, BgColour::BRIGHT_WHITE}), "ESC[34mESC[107mxESC[0mESC[39m"},
        {Palette::paint("x", {Style::RESET}), "ESC[0mESC[39mxESC[0mESC[39m"},
        {FgColour::paint("x", {Style::LIGHT}), "ESC[2mxESC[0mESC[39m"},
        {Palette::mix({}), ""},
        {Palette::mix({none}), ""},
        {BgColour::mix({FgColour::BRIGHT_BLACK, none, BgColour::BLACK}), "ESC[90mESC[40m"},
        {FgColour::CYAN.apply("text"), "ESC[36mtextESC[0mESC[39m"},
        {FgColour::CYAN.apply(""), "ESC[36mESC[0mESC[39m"},
    };
    // Streaming the unconverted text shows the readable "ESC" form in a failure message.
    for (const auto& c : cases) EXPECT_EQ(c.got, esc(c.expected)) << c.expected;
}

TEST(Palette, EveryMemberHasItsEscapeText) {
    EXPECT_EQ(Style::RESET.value(), esc("ESC[0mESC[39m"));
    ASSERT_EQ(FgColour::members().size(), 16u);
    ASSERT_EQ(BgColour::members().size(), 16u);
    // Each background code is the foreground code plus 10, so 31 becomes 41 and 97 becomes 107.
    // Members at the same index share a name.
    const int fg[] = {30, 31, 32, 33, 34, 35, 36, 37, 90, 91, 92, 93, 94, 95, 96, 97};
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(FgColour::members()[i].value(), "\x1b[" + std::to_string(fg[i]) + "m");
        EXPECT_EQ(BgColour::members()[i].value(), "\x1b[" + std::to_string(fg[i] + 10) + "m");
        EXPECT_EQ(FgColour::members()[i].name(), BgColour::members()[i].name());
    }
}

TEST(Palette, LookupIsByExactName) {
    EXPECT_EQ(FgColour::lookup("RED"), FgColour::RED);
    EXPECT_EQ(BgColour::lookup("BRIGHT_CYAN"), BgColour::BRIGHT_CYAN);
    EXPECT_EQ(Style::lookup("RESET"), Style::RESET);
    // Lookup matches the name exactly and case-sensitively, and only among the class's own
    // members, so FgColour has no RESET.
    EXPECT_FALSE(FgColour::lookup("red"));
    EXPECT_FALSE(FgColour::lookup("PURPLE"));
    EXPECT_FALSE(FgColour::lookup("RESET"));
    EXPECT_FALSE(Style::lookup("RED"));
}

logging::LogRecord record_at(int level, std::string message, Json fields = Json::object()) {
    logging::LogRecord record("tevik.x", level, "x.cpp", 1, message, Json::array(), nullptr);
    record.message = std::move(message);
    record.extra = std::move(fields);
    return record;
}

// Reads the entry a formatter leaves in extra; at() throws if it is absent.
std::string coloured(const logging::LogRecord& record) { return record.extra.at("coloured_message"); }

TEST(ColouringFormatters, ColouredMessageByLevelAndFields) {
    struct Case {
        int level;
        Json fields;
        const char* by_level;  // ColouredLogLevelFormatter
        const char* by_fields; // ColourizingFormatter
    };
    // These cases show that field names match case-insensitively, that "bright red" with a space
    // matches nothing, and that an unknown colour falls back to the level for by_level but leaves
    // plain text for by_fields. Codes come out as colour, then background, then style, whatever
    // the keys' order. Level 25 has no entry in the map.
    const Case cases[] = {
        {logging::DEBUG, Json::object(), "ESC[36mmsgESC[0mESC[39m", "msg"},
        {logging::INFO, Json::object(), "msg", "msg"},
        {logging::WARNING, Json::object(), "ESC[33mmsgESC[0mESC[39m", "msg"},
        {logging::ERROR, Json::object(), "ESC[31mmsgESC[0mESC[39m", "msg"},
        {logging::CRITICAL, Json::object(), "ESC[1mESC[31mmsgESC[0mESC[39m", "msg"},
        {25, Json::object(), "msg", "msg"},
        {logging::INFO, {{"colour", "red"}}, "ESC[31mmsgESC[0mESC[39m", "ESC[31mmsgESC[0mESC[39m"},
        {logging::INFO, {{"colour", "rEd"}}, "ESC[31mmsgESC[0mESC[39m", "ESC[31mmsgESC[0mESC[39m"},
        {logging::INFO, {{"colour", "bright_red"}}, "ESC[91mmsgESC[0mESC[39m", "ESC[91mmsgESC[0mESC[39m"},
        {logging::INFO, {{"colour", "bright red"}}, "msg", "msg"},
        {logging::ERROR, {{"colour", "green"}}, "ESC[32mmsgESC[0mESC[39m", "ESC[32mmsgESC[0mESC[39m"},
        {logging::ERROR, {{"bg_colour", "yellow"}}, "ESC[43mmsgESC[0mESC[39m", "ESC[43mmsgESC[0mESC[39m"},
        {logging::DEBUG, {{"colour", "nosuch"}}, "ESC[36mmsgESC[0mESC[39m", "msg"},
        {logging::INFO, {{"style", "reset"}}, "ESC[0mESC[39mmsgESC[0mESC[39m", "ESC[0mESC[39mmsgESC[0mESC[39m"},
        {logging::INFO,
         {{"style", "Bold"}, {"bg_colour", "WHITE"}, {"colour", "red"}},
         "ESC[31mESC[47mESC[1mmsgESC[0mESC[39m",
         "ESC[31mESC[47mESC[1mmsgESC[0mESC[39m"},
    };
    ColouredLogLevelFormatter by_level("%(coloured_message)s");
    ColourizingFormatter by_fields("%(coloured_message)s");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields.dump() + " at " + std::to_string(c.level));
        // Each formatter gets a fresh record, since formatMessage writes into the record's extra.
        auto r1 = record_at(c.level, "msg", c.fields);
        EXPECT_EQ(by_level.formatMessage(r1), esc(c.by_level));
        auto r2 = record_at(c.level, "msg", c.fields);
        EXPECT_EQ(by_fields.formatMessage(r2), esc(c.by_fields));
    }
    auto empty = record_at(logging::DEBUG, "");
    EXPECT_EQ(by_level.formatMessage(empty), esc("ESC[36mESC[0mESC[39m"));
}

TEST(ColouringFormatters, TruthOfApplyColour) {
    ColouredLogLevelFormatter f;
    auto explicit_colour = record_at(logging::ERROR, "m", {{"colour", "blue"}});
    // An explicit colour field makes the level formatter report false, even though it still
    // colours the message by that field.
    EXPECT_FALSE(f._apply_colour(explicit_colour));
    auto by_level = record_at(logging::ERROR, "m");
    EXPECT_TRUE(f._apply_colour(by_level));
    auto plain = record_at(logging::INFO, "m");
    // INFO has no level colour, so this returns false, yet it still stores the plain message as
    // coloured_message.
    EXPECT_FALSE(f._apply_colour(plain));
    EXPECT_EQ(coloured(plain), "m");
    EXPECT_TRUE(ColourizingFormatter()._apply_colour(explicit_colour));
}

TEST(ColouringFormatters, ColourOnlyThroughTheTemplate) {
    ColouredLogLevelFormatter f("%(levelname)s %(message)s");
    auto r = record_at(logging::ERROR, "m");
    // A template without coloured_message shows no escapes, but the coloured text is still stored
    // in extra.
    EXPECT_EQ(f.formatMessage(r), "ERROR m");
    EXPECT_EQ(coloured(r), esc("ESC[31mmESC[0mESC[39m"));
    // format() sets the message and colours only the message, not the rest of the line.
    logging::LogRecord full("tevik.x", logging::WARNING, "x.cpp", 1, "hi %s", Json::array({"you"}), nullptr);
    EXPECT_EQ(ColouredLogLevelFormatter("%(levelname)s: %(coloured_message)s").format(full),
              esc("WARNING: ESC[33mhi youESC[0mESC[39m"));
}

TEST(ColouringFormatters, LevelMapPerClassAndPerObject) {
    struct Magenta : ColouredLogLevelFormatter {
        Magenta() : logging::Formatter("%(coloured_message)s") {
            // Replacing LEVEL_MAP in the constructor leaves only INFO coloured, so DEBUG comes out
            // plain.
            LEVEL_MAP = {{logging::INFO, [](std::string_view m) { return FgColour::MAGENTA.apply(m); }}};
        }
    };
    auto info = record_at(logging::INFO, "m");
    EXPECT_EQ(Magenta().formatMessage(info), esc("ESC[35mmESC[0mESC[39m"));
    auto debug = record_at(logging::DEBUG, "m");
    EXPECT_EQ(Magenta().formatMessage(debug), "m");

    ColouredLogLevelFormatter object("%(coloured_message)s");
    object.LEVEL_MAP.erase(logging::ERROR);
    auto error = record_at(logging::ERROR, "m");
    EXPECT_EQ(object.formatMessage(error), "m");
    EXPECT_EQ(ColouredLogLevelFormatter("%(coloured_message)s").formatMessage(error), esc("ESC[31mmESC[0mESC[39m"));
}

TEST(ColouringFormatters, Failures) {
    ColouredLogLevelFormatter f("%(coloured_message)s");
    auto no_message = record_at(logging::INFO, "m");
    // With the message cleared, formatMessage raises KeyError.
    no_message.message.reset();
    EXPECT_THROW(f.formatMessage(no_message), py::KeyError);
    auto not_text = record_at(logging::INFO, "m", {{"colour", nullptr}});
    // A null colour fails with Python's text for calling upper on None.
    EXPECT_FAILS_WITH(f.formatMessage(not_text), py::TypeError, "'NoneType' object has no attribute 'upper'");
}

} // namespace
} // namespace tevik::log
