#pragma once
// Terminal colour: the ANSI palette and the formatters that colour a record's message.
//
//   Palette::paint("abc", {Style::BOLD, FgColour::RED})  // ESC[1m ESC[31m abc ESC[0m ESC[39m
//   FgColour::CYAN.apply("x")                            // ESC[36m x ESC[0m ESC[39m
//   FgColour::lookup("RED")                              // the member; "red" gives none
//
// The formatters never print colour themselves: they set the record field
// `coloured_message` and a template that names "%(coloured_message)s" shows it.
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tevik/logging/formatter.hpp"

namespace tevik::log {

// One member of Style, FgColour or BgColour: its name and its escape text (one or two
// Select Graphic Rendition sequences). mix and paint take members of any of the three,
// mixed freely, and none entries, which they skip.
class Palette {
public:
    using Entry = std::optional<Palette>;

    constexpr Palette(std::string_view name, std::string_view value) : name_(name), value_(value) {}

    constexpr std::string_view name() const { return name_; }
    constexpr std::string_view value() const { return value_; }
    friend constexpr bool operator==(const Palette& a, const Palette& b) { return a.value_ == b.value_; }

    // value, msg, Style::RESET: every text is wrapped, the empty one too.
    std::string apply(std::string_view msg) const;
    // The members' values in argument order; no reset.
    static std::string mix(std::initializer_list<Entry> colours);
    // msg unchanged without a member; else mix(colours), msg, Style::RESET.
    static std::string paint(std::string_view msg, std::initializer_list<Entry> colours);

private:
    std::string_view name_;
    std::string_view value_;
};

namespace detail {
// What the three enumerations share: the palette operations and look-up by exact name.
template <class Enumeration>
struct PaletteEnum {
    static std::string mix(std::initializer_list<Palette::Entry> colours) { return Palette::mix(colours); }
    static std::string paint(std::string_view msg, std::initializer_list<Palette::Entry> colours) {
        return Palette::paint(msg, colours);
    }
    // The member whose name is exactly `name` (case-sensitive), else none.
    static Palette::Entry lookup(std::string_view name) {
        for (const Palette& member : Enumeration::members())
            if (member.name() == name) return member;
        return std::nullopt;
    }
};
} // namespace detail

struct Style : detail::PaletteEnum<Style> {
    static constexpr Palette BOLD{"BOLD", "\x1b[1m"};
    static constexpr Palette LIGHT{"LIGHT", "\x1b[2m"};
    // Two sequences: reset all attributes, then the default foreground colour.
    static constexpr Palette RESET{"RESET", "\x1b[0m\x1b[39m"};
    static std::span<const Palette> members();
};

struct FgColour : detail::PaletteEnum<FgColour> {
    static constexpr Palette BLACK{"BLACK", "\x1b[30m"};
    static constexpr Palette RED{"RED", "\x1b[31m"};
    static constexpr Palette GREEN{"GREEN", "\x1b[32m"};
    static constexpr Palette YELLOW{"YELLOW", "\x1b[33m"};
    static constexpr Palette BLUE{"BLUE", "\x1b[34m"};
    static constexpr Palette MAGENTA{"MAGENTA", "\x1b[35m"};
    static constexpr Palette CYAN{"CYAN", "\x1b[36m"};
    static constexpr Palette WHITE{"WHITE", "\x1b[37m"};
    static constexpr Palette BRIGHT_BLACK{"BRIGHT_BLACK", "\x1b[90m"};
    static constexpr Palette BRIGHT_RED{"BRIGHT_RED", "\x1b[91m"};
    static constexpr Palette BRIGHT_GREEN{"BRIGHT_GREEN", "\x1b[92m"};
    static constexpr Palette BRIGHT_YELLOW{"BRIGHT_YELLOW", "\x1b[93m"};
    static constexpr Palette BRIGHT_BLUE{"BRIGHT_BLUE", "\x1b[94m"};
    static constexpr Palette BRIGHT_MAGENTA{"BRIGHT_MAGENTA", "\x1b[95m"};
    static constexpr Palette BRIGHT_CYAN{"BRIGHT_CYAN", "\x1b[96m"};
    static constexpr Palette BRIGHT_WHITE{"BRIGHT_WHITE", "\x1b[97m"};
    static std::span<const Palette> members();
};

struct BgColour : detail::PaletteEnum<BgColour> {
    static constexpr Palette BLACK{"BLACK", "\x1b[40m"};
    static constexpr Palette RED{"RED", "\x1b[41m"};
    static constexpr Palette GREEN{"GREEN", "\x1b[42m"};
    static constexpr Palette YELLOW{"YELLOW", "\x1b[43m"};
    static constexpr Palette BLUE{"BLUE", "\x1b[44m"};
    static constexpr Palette MAGENTA{"MAGENTA", "\x1b[45m"};
    static constexpr Palette CYAN{"CYAN", "\x1b[46m"};
    static constexpr Palette WHITE{"WHITE", "\x1b[47m"};
    static constexpr Palette BRIGHT_BLACK{"BRIGHT_BLACK", "\x1b[100m"};
    static constexpr Palette BRIGHT_RED{"BRIGHT_RED", "\x1b[101m"};
    static constexpr Palette BRIGHT_GREEN{"BRIGHT_GREEN", "\x1b[102m"};
    static constexpr Palette BRIGHT_YELLOW{"BRIGHT_YELLOW", "\x1b[103m"};
    static constexpr Palette BRIGHT_BLUE{"BRIGHT_BLUE", "\x1b[104m"};
    static constexpr Palette BRIGHT_MAGENTA{"BRIGHT_MAGENTA", "\x1b[105m"};
    static constexpr Palette BRIGHT_CYAN{"BRIGHT_CYAN", "\x1b[106m"};
    static constexpr Palette BRIGHT_WHITE{"BRIGHT_WHITE", "\x1b[107m"};
    static std::span<const Palette> members();
};

// Colours a record by the names in its fields `colour`, `bg_colour` and `style` (any case;
// a missing field names nothing; a field that is not text fails with TypeError).
//
// The logging Formatter is a virtual base, so a formatter can combine the colouring step
// with a template of its own (the coloured screen and task-log formatters): the most
// derived class initialises the Formatter with its template, and formatMessage colours
// before any template is filled in.
class ColourizingFormatter : public virtual logging::Formatter {
public:
    explicit ColourizingFormatter(std::optional<std::string> fmt = std::nullopt,
                                  std::optional<std::string> datefmt = std::nullopt, const std::string& style = "%",
                                  bool validate = true)
        : logging::Formatter(std::move(fmt), std::move(datefmt), style, validate) {}

    // _apply_colour(record), then the framework's template substitution.
    std::string formatMessage(logging::LogRecord& record) const override;
    // Sets `coloured_message`: the found members painted around `message`, or `message`
    // itself; true when any field named a member.
    virtual bool _apply_colour(logging::LogRecord& record) const;
};

// Adds a colour by level for records that carry no colour field of their own.
class ColouredLogLevelFormatter : public ColourizingFormatter {
public:
    // Level number to a colouring of the message text.
    using LevelMap = std::map<int, std::function<std::string(std::string_view)>>;
    // DEBUG cyan, WARNING yellow, ERROR red, CRITICAL bold red; INFO has no entry.
    static const LevelMap& DEFAULT_LEVEL_MAP();

    explicit ColouredLogLevelFormatter(std::optional<std::string> fmt = std::nullopt,
                                       std::optional<std::string> datefmt = std::nullopt,
                                       const std::string& style = "%", bool validate = true)
        : logging::Formatter(std::move(fmt), std::move(datefmt), style, validate) {}

    // An explicit colour, background or style wins (false); else the level's entry colours
    // the message (true); no entry: false and the message stays plain.
    bool _apply_colour(logging::LogRecord& record) const override;

    // Read at every record: a subclass sets its own in its constructor, an object may be
    // given another one.
    LevelMap LEVEL_MAP = DEFAULT_LEVEL_MAP();
};

} // namespace tevik::log
